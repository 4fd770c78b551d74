// CBridgeFactory: the per-model factory that creates and destroys the bridge command
// object, keeps the two GPIO settings and the bridge's stream state.
#pragma once

#include "platform/kernel/kernel.h"
#include "fx3_bridge.h"
#include "usb_device.h"

class CDeviceSettings;

#define BRIDGE_STREAM_IDLE 0
#define BRIDGE_STREAM_STREAMING 6

class CBridgeFactory {
 public:
  CBridgeFactory();

  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  // PASSIVE_LEVEL. Reads GpioI2CEnable and DecoderGpioI2c (default 1 each).
  NTSTATUS ReadGpioSettings(CDeviceSettings* settings);
  // IRQL <= DISPATCH_LEVEL. No USB device: STATUS_INVALID_PARAMETER. Else 0, with
  // *bridge null when the allocation failed (the caller tests the pointer).
  NTSTATUS CreateBridge(CUsbDevice* usbDevice, CDeviceSettings* settings, CFx3Bridge** bridge);
  // Closes and deletes the bridge, clears the field; 0.
  NTSTATUS DestroyBridge(CFx3Bridge** bridge);
  void SetStreamState(ULONG state);
  NTSTATUS GetStreamState(PULONG state);

  ULONG StreamState;
  ULONG GpioI2CEnable;
  ULONG DecoderGpioI2c;

 protected:
  ~CBridgeFactory() = default;
};
