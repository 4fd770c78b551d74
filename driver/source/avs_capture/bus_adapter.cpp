// CBusAdapter: chip register access through the device's CI2CAccess.

#include "bus_adapter.h"

namespace {
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
}

void CBusAdapterBase::Destroy(ULONG flags) {
  this->~CBusAdapterBase();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

CBusAdapter::CBusAdapter(CI2CAccess* access) { Access = access; }

void CBusAdapter::Destroy(ULONG flags) {
  this->~CBusAdapter();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

NTSTATUS CBusAdapter::I2CSubSend(UCHAR address, const UCHAR* prefix, LONG prefixLength, const UCHAR* data,
                                 LONG dataLength, ULONG bus) {
  // Each length on its own first: a negative prefix must not make room for more data.
  if (!data || dataLength <= 0 || dataLength > BUS_ADAPTER_MAX_SEND) return STATUS_INVALID_PARAMETER;
  // A nonzero prefix length needs a prefix pointer; a zero one allows null.
  if (prefixLength < 0 || prefixLength > BUS_ADAPTER_MAX_SEND || (prefixLength && !prefix))
    return STATUS_INVALID_PARAMETER;
  // Both lengths are already at most 60, so the sum cannot overflow; prefix 1 plus data 60 gives
  // 61 and is refused.
  if (prefixLength + dataLength > BUS_ADAPTER_MAX_SEND) return STATUS_INVALID_PARAMETER;
  // Arguments are checked before the access object, so bad arguments report
  // STATUS_INVALID_PARAMETER even when Access is null.
  if (!Access) return STATUS_UNSUCCESSFUL;
  // For a one-byte register prefix and four data bytes, buffer[0] holds the register, buffer[1..4]
  // the data, and one 5-byte write goes out.
  UCHAR buffer[BUS_ADAPTER_MAX_SEND];
  if (prefixLength) memcpy(buffer, prefix, (size_t)prefixLength);
  memcpy(buffer + prefixLength, data, (size_t)dataLength);
  return Access->Write(address, prefixLength + dataLength, buffer, bus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CBusAdapter::I2CSubRecv(UCHAR address, const UCHAR* writeBytes, LONG writeLength, PUCHAR readBuffer,
                                 LONG readLength, ULONG bus) {
  // Only the read length must be positive; these lengths get no upper bound here and go straight
  // to WriteRead.
  if (!readBuffer || readLength <= 0) return STATUS_INVALID_PARAMETER;
  if (writeLength < 0 || (writeLength && !writeBytes)) return STATUS_INVALID_PARAMETER;
  if (!Access) return STATUS_UNSUCCESSFUL;
  // The bytes read land directly in the caller's buffer, with no copy through a local buffer.
  return Access->WriteRead(address, writeLength, writeBytes, readLength, readBuffer, bus) ? STATUS_SUCCESS
                                                                                          : STATUS_UNSUCCESSFUL;
}

// Always succeeds; without an access object Lock and Unlock do nothing, so callers can pair them
// unconditionally.
NTSTATUS CBusAdapter::Lock() {
  if (Access) Access->Lock();
  return STATUS_SUCCESS;
}

NTSTATUS CBusAdapter::Unlock() {
  if (Access) Access->Unlock();
  return STATUS_SUCCESS;
}
