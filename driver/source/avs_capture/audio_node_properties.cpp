// The audio filter's volume and mute node handlers. The layer has checked the items'
// minimum property and data sizes.

#include "driver/source/avs_capture/audio_node_properties.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/hw_access.h"

namespace {

// Result of OpenNodeRequest: Device and LineInput are filled before any failure is returned, and
// Receiver is non-null on success only when LineInput is TRUE.
struct NodeCall {
  NTSTATUS Status;
  CCaptureDevice* Device;
  CRXADV7604* Receiver;  // set for the line input
  BOOLEAN LineInput;
};

// Fails with STATUS_UNSUCCESSFUL on a null IRP, request or data buffer, or when the IRP yields no
// device; the analog input also needs the second receiver object.
NodeCall OpenNodeRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  NodeCall call{STATUS_UNSUCCESSFUL, nullptr, nullptr, FALSE};
  if (!irp || !request || !data) return call;
  call.Device = GetDeviceFromIrp(irp);
  if (!call.Device) return call;
  call.LineInput = call.Device->m_InputType == kInputTypeAnalog;
  if (call.LineInput) {
    call.Receiver = call.Device->m_pHdmiReceiver2;
    if (!call.Receiver) {
      call.Status = STATUS_INSUFFICIENT_RESOURCES;
      return call;
    }
  }
  call.Status = STATUS_SUCCESS;
  return call;
}

// With no KS device the settings object is built on a null physical device object.
void Save(CCaptureDevice* device, KREL_DEVICE_VALUE id, ULONG value) {
  CDeviceSettings settings(device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr);
  settings.Write(id, value);
}

// memcpy reads the first LONG of the buffer without needing it to be aligned.
LONG ValueOf(PVOID data) {
  LONG value;
  memcpy(&value, data, sizeof(value));
  return value;
}

void Answer(PVOID data, ULONG value) { memcpy(data, &value, sizeof(value)); }

// A namespace-scope object, so the codec calls, which take pointers, get a stable address.
constexpr ULONG kBothChannels = CRXADV7604::kRxCodecBothChannels;

}  // namespace

NTSTATUS AudioVolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const NodeCall call = OpenNodeRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  if (!call.LineInput) {
    Answer(data, kVolumeDefault);
    return STATUS_SUCCESS;
  }
  // The level read from the codec is also written to the registry, so "TVol" follows the codec on
  // every get.
  const ULONG level = call.Receiver->TI3101GetVolume(&kBothChannels);
  Answer(data, level);
  Save(call.Device, KrelTVol, level);
  return STATUS_SUCCESS;
}

NTSTATUS AudioVolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const NodeCall call = OpenNodeRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const LONG level = ValueOf(data);
  // Only the levels the node advertises reach the codec or the registry.
  if (level < kVolumeMinimum || level > kVolumeMaximum) return STATUS_INVALID_PARAMETER;
  // Checked after the range test, so an out-of-range value reports STATUS_INVALID_PARAMETER even
  // while the device is held.
  if (HeldAgainstRequester(irp, call.Device)) return STATUS_DEVICE_BUSY;
  if (!call.LineInput) {
    // Nothing is saved for non-analog inputs; the caller's buffer is overwritten with 0.
    Answer(data, 0);
    return STATUS_SUCCESS;
  }
  Save(call.Device, KrelTVol, static_cast<ULONG>(level));
  // The range check keeps the level within 1..11, so this narrowing never changes it (e.g. 11
  // stays 11).
  const UCHAR byte = static_cast<UCHAR>(level);
  call.Receiver->TI3101SetVolume(&byte, &kBothChannels);
  return STATUS_SUCCESS;
}

NTSTATUS AudioMuteGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const NodeCall call = OpenNodeRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  if (!call.LineInput) {
    Answer(data, kMuteDefault);
    return STATUS_SUCCESS;
  }
  const ULONG muted = call.Receiver->TI3101GetMute(&kBothChannels);
  Answer(data, muted);
  Save(call.Device, KrelMute, muted);
  return STATUS_SUCCESS;
}

NTSTATUS AudioMuteSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const NodeCall call = OpenNodeRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const LONG value = ValueOf(data);
  if (value < kMuteMinimum || value > kMuteMaximum) return STATUS_INVALID_PARAMETER;
  if (HeldAgainstRequester(irp, call.Device)) return STATUS_DEVICE_BUSY;
  if (!call.LineInput) {
    Answer(data, 0);
    return STATUS_SUCCESS;
  }
  // Only 0 or 1 reach this line, so the UCHAR cast keeps the value; unlike the volume set, the
  // codec is written before the registry.
  const ULONG mute = static_cast<UCHAR>(value);
  call.Receiver->TI3101SetMute(&mute, &kBothChannels);
  Save(call.Device, KrelMute, static_cast<ULONG>(value));
  return STATUS_SUCCESS;
}
