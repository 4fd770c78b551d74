// The filter factories of a started device: the capture filter in the form the link
// and the settings call for, the audio capture filter with ENABLE_AUDIO_CAP, and the
// crossbar.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/crossbar.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/usb_device.h"

namespace {

constexpr size_t Align8(size_t bytes) { return (bytes + 7) & ~static_cast<size_t>(7); }

// The factory's cached pin data as a graph builder reads it, with every medium's Id
// the device's instance number. The descriptors stay shared and constant between
// devices; each filter writes the Id into its own copy (capture_filter.cpp). Without
// memory for the copy the descriptor is cached as it stands.
void UpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor, ULONG instanceNumber) {
  const ULONG pins = descriptor->PinDescriptors ? descriptor->PinDescriptorsCount : 0;
  size_t mediums = 0;
  for (ULONG i = 0; i < pins; ++i) {
    const KSPIN_DESCRIPTOR& d = PinDescriptorAt(descriptor, i)->PinDescriptor;
    if (d.Mediums) mediums += d.MediumsCount;
  }
  const size_t pinsAt = Align8(sizeof(KSFILTER_DESCRIPTOR));
  const size_t mediumsAt = pinsAt + Align8(pins * sizeof(KSPIN_DESCRIPTOR_EX));
  const size_t bytes = mediumsAt + mediums * sizeof(KSPIN_MEDIUM);
  auto* block = bytes <= 0xFFFFFFFFu && KeGetCurrentIrql() <= DISPATCH_LEVEL
                    ? static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, bytes, KREL_POOL_TAG))
                    : nullptr;
  if (!block) {
    KsFilterFactoryUpdateCacheData(factory, nullptr);
    return;
  }
  auto* copy = reinterpret_cast<KSFILTER_DESCRIPTOR*>(block);
  auto* pinCopies = reinterpret_cast<KSPIN_DESCRIPTOR_EX*>(block + pinsAt);
  auto* mediumCopies = reinterpret_cast<KSPIN_MEDIUM*>(block + mediumsAt);
  *copy = *descriptor;
  copy->PinDescriptors = pinCopies;
  copy->PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  for (ULONG i = 0; i < pins; ++i) {
    pinCopies[i] = *PinDescriptorAt(descriptor, i);
    KSPIN_DESCRIPTOR& d = pinCopies[i].PinDescriptor;
    if (!d.Mediums) continue;
    for (ULONG m = 0; m < d.MediumsCount; ++m) {
      mediumCopies[m] = d.Mediums[m];
      mediumCopies[m].Id = instanceNumber;
    }
    d.Mediums = mediumCopies;
    mediumCopies += d.MediumsCount;
  }
  KsFilterFactoryUpdateCacheData(factory, copy);
  ExFreePoolWithTag(block, KREL_POOL_TAG);
}

NTSTATUS CreateFactory(PDEVICE_OBJECT fdo, const KSFILTER_DESCRIPTOR* descriptor, ULONG instanceNumber,
                       PKSFILTERFACTORY* result) {
  PKSFILTERFACTORY factory = nullptr;
  const NTSTATUS status = KsCreateFilterFactory(fdo, descriptor, nullptr, nullptr, KSCREATE_ITEM_FREEONSTOP, nullptr,
                                                nullptr, &factory);
  if (!NT_SUCCESS(status)) return status;
  UpdateCacheData(factory, descriptor, instanceNumber);
  *result = factory;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CCaptureDevice::CreateFilterFactories() {
  PDEVICE_OBJECT fdo = m_pKsDevice ? m_pKsDevice->FunctionalDeviceObject : nullptr;
  if (!fdo) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  // DisableAudioOutPin offers no capture filter: its pin 3 would have to carry VBI in
  // the audio pin's place, a form no descriptor has. Audio and crossbar still come.
  if (!m_DisableAudioOutPin) {
    KREL_CAPTURE_FILTER_CHOICE choice{};
    choice.SuperSpeed = m_SuperSpeed;
    choice.SmartCapture = m_ENABLE_SMART_VIDEO_CAP;
    choice.EnableU2 = m_ENABLE_U2;
    choice.HaveUsbDevice = m_pUsbDevice != nullptr;
    choice.ProductId = m_pUsbDevice ? m_pUsbDevice->DeviceDescriptor.idProduct : 0;
    status = CreateFactory(fdo, CaptureFilterDescriptorFor(choice), m_InstanceNumber, &m_pCaptureFilterFactory);
    if (!NT_SUCCESS(status)) return status;
  }
  if (m_ENABLE_AUDIO_CAP) {
    status = CreateFactory(fdo, &AudioFilterDescriptor, m_InstanceNumber, &m_pAudioFilterFactory);
    if (!NT_SUCCESS(status)) return status;
  }
  return CreateFactory(fdo, &CrossbarFilterDescriptor, m_InstanceNumber, &m_pCrossbarFilterFactory);
}
