// CI2CAccess: the device's one I2C lock. Every register access of every chip thread,
// property handler and power path holds its access mutex for exactly one bridge
// command/response pair. Lengths over 64 bytes, negative ones and a zero read length
// are refused without traffic.
#pragma once

#include "platform/kernel/kernel.h"
#include "fx3_bridge.h"
#include "usb_device.h"

class CCaptureDevice;

#define I2C_ACCESS_MAX_LENGTH 64

class CI2CAccess {
 public:
  CI2CAccess(CUsbDevice* usbDevice, CFx3Bridge* bridge, CCaptureDevice* device);

  // Not interlocked: taken and dropped only on the device's start and teardown paths.
  virtual LONG AddRef();
  // Frees the object (IRQL <= DISPATCH_LEVEL) when the count reaches 0.
  virtual LONG Release();
  // PASSIVE_LEVEL or APC_LEVEL. `address` is the 8-bit (write form) address; `bus` 0
  // or 1. TRUE when the bridge command succeeded.
  virtual BOOLEAN Read(UCHAR address, LONG length, PUCHAR buffer, ULONG bus);
  virtual BOOLEAN Write(UCHAR address, LONG length, const UCHAR* buffer, ULONG bus);
  // A write length of 0 is a plain read.
  virtual BOOLEAN WriteRead(UCHAR address, LONG writeLength, const UCHAR* writeBuffer, LONG readLength,
                            PUCHAR readBuffer, ULONG bus);

  void Lock();
  void Unlock();

  KMUTEX AccessMutex;
  LONG ReferenceCount;
  CUsbDevice* UsbDevice;
  CFx3Bridge* Bridge;
  CCaptureDevice* Device;

 private:
  ~CI2CAccess() = default;
};
