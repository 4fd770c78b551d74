// CI2CAccess: the device's serialised I2C access through the bridge.

#include "i2c_access.h"

namespace {

constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');

// A length passes when it lies from `minimum` to 64 inclusive; for example, 65 or -1 fail, and a 0
// read length fails because reads ask for minimum 1.
BOOLEAN LengthValid(LONG length, LONG minimum) { return length >= minimum && length <= I2C_ACCESS_MAX_LENGTH; }

}  // namespace

CI2CAccess::CI2CAccess(CUsbDevice* usbDevice, CFx3Bridge* bridge, CCaptureDevice* device) {
  KeInitializeMutex(&AccessMutex, 0);
  // The creator holds the first reference; Release destroys the object when the count drops to 0.
  ReferenceCount = 1;
  UsbDevice = usbDevice;
  Bridge = bridge;
  Device = device;
}

LONG CI2CAccess::AddRef() { return ++ReferenceCount; }

LONG CI2CAccess::Release() {
  const LONG count = --ReferenceCount;
  if (count > 0) return count;
  this->~CI2CAccess();
  // The object has to come from pool allocated with this same tag.
  ExFreePoolWithTag(this, kTag);
  return 0;
}

void CI2CAccess::Lock() { KeWaitForSingleObject(&AccessMutex, Executive, KernelMode, FALSE, nullptr); }
void CI2CAccess::Unlock() { KeReleaseMutex(&AccessMutex, FALSE); }

BOOLEAN CI2CAccess::Read(UCHAR address, LONG length, PUCHAR buffer, ULONG bus) {
  // A read is WriteRead with no write part, so it shares those checks and the single locked bridge
  // call.
  return WriteRead(address, 0, nullptr, length, buffer, bus);
}

BOOLEAN CI2CAccess::Write(UCHAR address, LONG length, const UCHAR* buffer, ULONG bus) {
  if (!LengthValid(length, 1) || !buffer || !Bridge) return FALSE;
  Lock();
  // The UCHAR cast loses nothing, since LengthValid capped the length at 64.
  NTSTATUS status = Bridge->I2CWrite(address, (UCHAR)length, buffer, bus);
  Unlock();
  return status == STATUS_SUCCESS;
}

BOOLEAN CI2CAccess::WriteRead(UCHAR address, LONG writeLength, const UCHAR* writeBuffer, LONG readLength,
                              PUCHAR readBuffer, ULONG bus) {
  if (!LengthValid(writeLength, 0) || !LengthValid(readLength, 1) || !readBuffer || !Bridge) return FALSE;
  // A null write buffer is accepted only when the write length is 0.
  if (writeLength && !writeBuffer) return FALSE;
  Lock();
  NTSTATUS status = Bridge->I2CRead(address, (UCHAR)writeLength, writeBuffer, (UCHAR)readLength, readBuffer, bus);
  Unlock();
  return status == STATUS_SUCCESS;
}
