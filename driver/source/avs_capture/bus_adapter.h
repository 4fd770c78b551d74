// CBusAdapter: the I2C face every chip driver receives. Register prefix and data go
// out as one write; a write-then-read comes back into the caller's buffer. Every
// length is checked on its own and in sum before anything reaches the bus.
#pragma once

#include "platform/kernel/kernel.h"
#include "i2c_access.h"

// The chip drivers' view of a bus: ten operations that default to 0.
class CBusAdapterBase {
 public:
  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  virtual NTSTATUS I2CSubSend(UCHAR address, const UCHAR* prefix, LONG prefixLength, const UCHAR* data,
                              LONG dataLength, ULONG bus) { return 0; }
  virtual NTSTATUS I2CSubRecv(UCHAR address, const UCHAR* writeBytes, LONG writeLength, PUCHAR readBuffer,
                              LONG readLength, ULONG bus) { return 0; }
  virtual NTSTATUS Reserved3() { return 0; }
  virtual NTSTATUS Lock() { return 0; }
  virtual NTSTATUS Unlock() { return 0; }
  virtual NTSTATUS Reserved6() { return 0; }
  virtual NTSTATUS Reserved7() { return 0; }
  virtual NTSTATUS Reserved8() { return 0; }
  virtual NTSTATUS Reserved9() { return 0; }
  virtual NTSTATUS Reserved10() { return 0; }

 protected:
  ~CBusAdapterBase() = default;
};

#define BUS_ADAPTER_MAX_SEND 60

class CBusAdapter : public CBusAdapterBase {
 public:
  explicit CBusAdapter(CI2CAccess* access);

  void Destroy(ULONG flags) override;
  // PASSIVE_LEVEL. Prefix (typically the register number) then data, at most 60
  // bytes together. 0, STATUS_INVALID_PARAMETER or STATUS_UNSUCCESSFUL.
  NTSTATUS I2CSubSend(UCHAR address, const UCHAR* prefix, LONG prefixLength, const UCHAR* data, LONG dataLength,
                      ULONG bus) override;
  // PASSIVE_LEVEL. A write length of 0 makes a plain read.
  NTSTATUS I2CSubRecv(UCHAR address, const UCHAR* writeBytes, LONG writeLength, PUCHAR readBuffer,
                      LONG readLength, ULONG bus) override;
  NTSTATUS Lock() override;
  NTSTATUS Unlock() override;

  CI2CAccess* Access;  // not owning

 private:
  ~CBusAdapter() = default;
};
