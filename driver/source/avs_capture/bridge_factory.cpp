// CBridgeFactory: creates and destroys the bridge, keeps its GPIO settings and the
// stream state.

#include "bridge_factory.h"

#include <new>

#include "device_settings.h"

namespace {
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
}

// Starts idle, with both GPIO settings at 1, the same defaults that ReadGpioSettings falls back
// to.
CBridgeFactory::CBridgeFactory() {
  StreamState = BRIDGE_STREAM_IDLE;
  GpioI2CEnable = 1;
  DecoderGpioI2c = 1;
}

// Runs the destructor, then returns the memory to the pool only when bit 0 of flags is set; with
// bit 0 set the object is gone on return.
void CBridgeFactory::Destroy(ULONG flags) {
  this->~CBridgeFactory();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

NTSTATUS CBridgeFactory::ReadGpioSettings(CDeviceSettings* settings) {
  if (!settings) return STATUS_INVALID_PARAMETER;
  // Each read starts from 1, so a value ReadDword leaves untouched stays at the default instead of
  // inheriting another setting's value.
  ULONG value = 1;
  settings->ReadDword("GpioI2CEnable", &value);
  GpioI2CEnable = value;
  value = 1;
  settings->ReadDword("DecoderGpioI2c", &value);
  DecoderGpioI2c = value;
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeFactory::CreateBridge(CUsbDevice* usbDevice, CDeviceSettings* settings, CFx3Bridge** bridge) {
  if (!usbDevice || !bridge) return STATUS_INVALID_PARAMETER;
  *bridge = nullptr;
  // Above DISPATCH_LEVEL nothing is allocated, yet the call still succeeds with *bridge null, so
  // the caller must test the pointer rather than the status.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_SUCCESS;
  *bridge = new (NonPagedPool, kTag) CFx3Bridge(usbDevice);
  return STATUS_SUCCESS;
}

// A null slot or empty field is a no-op that still succeeds; clearing the field makes a repeated
// call harmless.
NTSTATUS CBridgeFactory::DestroyBridge(CFx3Bridge** bridge) {
  if (bridge && *bridge) {
    (*bridge)->Close();
    (*bridge)->Destroy(1);
    *bridge = nullptr;
  }
  return STATUS_SUCCESS;
}

void CBridgeFactory::SetStreamState(ULONG state) { StreamState = state; }

NTSTATUS CBridgeFactory::GetStreamState(PULONG state) {
  if (!state) return STATUS_INVALID_PARAMETER;
  *state = StreamState;
  return STATUS_SUCCESS;
}
