// One 8-bit register of a chip behind the bus adapter, the primitive every chip
// driver's register access comes down to: a write of {reg, value}, or a write of
// {reg} followed by a one-byte read. A failure is traced under the caller's name.
#pragma once

#include "platform/kernel/kernel.h"

class CBusAdapter;
class COsServices;

// PASSIVE_LEVEL. 0, or the bus adapter's failure (STATUS_UNSUCCESSFUL without a bus).
NTSTATUS ChipWriteRegister(CBusAdapter* bus, COsServices* services, UCHAR address, ULONG busNumber, UCHAR reg,
                           UCHAR value, const char* caller);
// PASSIVE_LEVEL. `value` is written only on success.
NTSTATUS ChipReadRegister(CBusAdapter* bus, COsServices* services, UCHAR address, ULONG busNumber, UCHAR reg,
                          PUCHAR value, const char* caller);

// The low `bits` bits of a register field as a signed (two's complement) number.
inline LONG SignExtend(LONG value, int bits) {
  const ULONG mask = (1UL << bits) - 1;
  const ULONG sign = 1UL << (bits - 1);
  const ULONG field = static_cast<ULONG>(value) & mask;
  return static_cast<LONG>(field ^ sign) - static_cast<LONG>(sign);
}

inline LONG Clamp(LONG value, LONG lowest, LONG highest) {
  return value < lowest ? lowest : value > highest ? highest : value;
}
