// CRXADV7604: register access to the receiver's maps and the codec, with the failure
// count and the "cmd fail" latch, the register-field helpers and register scripts.

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/chip_register.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// The receiver's maps are on the first channel; the codec on the second.
constexpr ULONG kRxBus = 0;
constexpr ULONG kCodecBus = 1;

// Only the codec's address goes to the second channel; every other map, such as the IO, HDMI,
// repeater and InfoFrame maps, goes to the first.
ULONG BusOf(UCHAR map) { return map == RX_CODEC_ADDRESS ? kCodecBus : kRxBus; }

}  // namespace

// Each failed access adds one to m_I2CFailureCount. Once the count returned by the increment
// exceeds RX_FAILURE_LIMIT, the latch is set to 1, and the Latched() checks below then refuse
// every access with STATUS_DEVICE_NOT_READY without touching the bus. Nothing in this file clears
// the count or the latch.
void CRXADV7604::CountFailure() {
  const LONG failures = m_pServices->AtomicIncrement(&m_I2CFailureCount);
  if (failures > RX_FAILURE_LIMIT) m_pServices->AtomicExchange(&m_CmdFailLatch, 1);
}

NTSTATUS CRXADV7604::HAL_I2CReadByte(UCHAR map, UCHAR reg, PUCHAR value) {
  // A null buffer is rejected before the latch check, and it is not counted as a failure.
  if (!value) return STATUS_INVALID_PARAMETER;
  if (Latched()) {
    m_pServices->Trace("%s  cmd fail triggler on", "CRXADV7604::HAL_I2CReadByte");
    return STATUS_DEVICE_NOT_READY;
  }
  // The buffer keeps its content when the read fails.
  const NTSTATUS status = ChipReadRegister(m_pBus, m_pServices, map, BusOf(map), reg, value, "CRXADV7604::HAL_I2CReadByte");
  // Only bus failures are counted; calls refused by the latch are not.
  if (!NT_SUCCESS(status)) CountFailure();
  return status;
}

NTSTATUS CRXADV7604::HAL_I2CWriteByte(UCHAR map, UCHAR reg, UCHAR value) {
  if (Latched()) {
    m_pServices->Trace("%s  cmd fail triggler on", "CRXADV7604::HAL_I2CWriteByte");
    return STATUS_DEVICE_NOT_READY;
  }
  const NTSTATUS status =
      ChipWriteRegister(m_pBus, m_pServices, map, BusOf(map), reg, value, "CRXADV7604::HAL_I2CWriteByte");
  if (!NT_SUCCESS(status)) CountFailure();
  return status;
}

// Shared by the block read and block write. If both buffers are given, readBuffer wins. The
// transfer always goes out on the receiver channel, which is why the codec map is refused. The
// length is split into RX_BLOCK_CHUNK-sized transfers that each restart at their own register.
NTSTATUS CRXADV7604::TransferBlock(UCHAR map, UCHAR reg, PUCHAR readBuffer, const UCHAR* writeBuffer,
                                   USHORT length, const char* name) {
  if (Latched()) {
    m_pServices->Trace("%s  cmd fail triggler on", name);
    return STATUS_DEVICE_NOT_READY;
  }
  if (map == RX_CODEC_ADDRESS) {
    m_pServices->Trace("%s  not support TI3101", name);
    return STATUS_DEVICE_NOT_READY;
  }
  if (!readBuffer && !writeBuffer) return STATUS_INVALID_PARAMETER;
  // One chunk: `count` registers from `first`, at `offset` in the buffer.
  auto chunk = [&](ULONG index, ULONG count) {
    // With a chunk of 16 and reg 0xF8, chunk 1 starts at register 0x08, while its buffer offset is
    // still 16.
    UCHAR first = static_cast<UCHAR>(reg + RX_BLOCK_CHUNK * index);  // register numbers wrap at 8 bits
    const ULONG offset = index * RX_BLOCK_CHUNK;
    const NTSTATUS status =
        readBuffer ? m_pBus->I2CSubRecv(map, &first, 1, readBuffer + offset, static_cast<LONG>(count), kRxBus)
                   : m_pBus->I2CSubSend(map, &first, 1, writeBuffer + offset, static_cast<LONG>(count), kRxBus);
    if (!NT_SUCCESS(status)) {
      m_pServices->Trace(readBuffer ? "%s  I2CSubRecv fail!" : "%s  I2CSubSend fail!", name);
      CountFailure();
    }
    return status;
  };
  // Whole chunks until one fails, then the rest unless the latch is set by then.
  NTSTATUS result = STATUS_SUCCESS;
  const ULONG whole = length / RX_BLOCK_CHUNK;
  // Stops after the first whole chunk that fails. A length of 0 leaves whole and rest at 0, so the
  // call succeeds with no bus traffic.
  for (ULONG i = 0; i < whole && NT_SUCCESS(result); ++i) result = chunk(i, RX_BLOCK_CHUNK);
  const ULONG rest = length % RX_BLOCK_CHUNK;
  if (rest == 0) return result;
  // Failures in the whole chunks may have set the latch since the entry check.
  if (Latched()) {
    m_pServices->Trace("%s  cmd fail triggler on", name);
    return NT_SUCCESS(result) ? STATUS_DEVICE_NOT_READY : result;
  }
  // The tail is sent even after a whole chunk failed, but the first failure is what is returned.
  // With length 40 and a chunk of 16, chunks of 16 go to offsets 0 and 16, and an 8-byte tail goes
  // to offset 32 at reg+32.
  const NTSTATUS last = chunk(whole, rest);
  return NT_SUCCESS(result) ? last : result;
}

NTSTATUS CRXADV7604::HAL_I2CReadBlock(UCHAR map, UCHAR reg, PUCHAR buffer, USHORT length) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  return TransferBlock(map, reg, buffer, nullptr, length, "CRXADV7604::HAL_I2CReadBlock");
}

NTSTATUS CRXADV7604::HAL_I2CWriteBlock(UCHAR map, UCHAR reg, const UCHAR* buffer, USHORT length) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  return TransferBlock(map, reg, nullptr, buffer, length, "CRXADV7604::HAL_I2CWriteBlock");
}

// ---- field helpers ----

UCHAR CRXADV7604::ReadBit(UCHAR map, UCHAR reg, UCHAR bit) {
  // A failed read returns 0, which cannot be told apart from a clear bit.
  UCHAR value = 0;
  if (!NT_SUCCESS(HAL_I2CReadByte(map, reg, &value))) return 0;
  return (value >> bit) & 1;
}

NTSTATUS CRXADV7604::WriteRegisterField(UCHAR map, UCHAR reg, UCHAR mask, UCHAR shift, UCHAR value) {
  UCHAR old = 0;
  // A read that failed gives no old value to keep: writing would clobber the other bits.
  const NTSTATUS read = HAL_I2CReadByte(map, reg, &old);
  if (!NT_SUCCESS(read)) return read;
  // Value bits outside the mask are dropped. With mask 0x78, shift 3, value 0x0F and old 0x85, the
  // result is 0x78 | 0x85 = 0xFD.
  const UCHAR updated = static_cast<UCHAR>((mask & (value << shift)) | (old & ~mask));
  return HAL_I2CWriteByte(map, reg, updated);
}

// The bytes are joined high byte first, with firstMask applied to the first byte and lastMask to
// the last. With count 2, firstMask 0x0F and bytes 0x1A 0x34, the result is 0x0A34. A count of 0
// or more than 4, or a failed read, returns 0.
ULONG CRXADV7604::ReadRegisterField(UCHAR map, UCHAR reg, UCHAR firstMask, UCHAR lastMask, UCHAR shift,
                                    UCHAR count) {
  if (count == 0 || count > 4) return 0;
  UCHAR bytes[4] = {};
  if (!NT_SUCCESS(HAL_I2CReadBlock(map, reg, bytes, count))) return 0;
  bytes[0] &= firstMask;
  bytes[count - 1] &= lastMask;
  ULONG value = 0;
  for (UCHAR i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value >> shift;
}

NTSTATUS CRXADV7604::WriteRegisterField16(UCHAR map, UCHAR reg, UCHAR mask0, UCHAR mask1, UCHAR shift,
                                          USHORT value) {
  UCHAR bytes[2] = {};
  const NTSTATUS read = HAL_I2CReadBlock(map, reg, bytes, 2);
  if (!NT_SUCCESS(read)) return read;
  // The value is split across reg and reg+1. With shift 0, the high byte goes into reg under mask0
  // and the low byte into reg+1 under mask1.
  bytes[0] = static_cast<UCHAR>((mask0 & (value >> (8 - shift))) | (bytes[0] & ~mask0));
  bytes[1] = static_cast<UCHAR>((mask1 & (value << shift)) | (bytes[1] & ~mask1));
  return HAL_I2CWriteBlock(map, reg, bytes, 2);
}

NTSTATUS CRXADV7604::WriteScatteredField(UCHAR map, const RxFieldDescriptor* descriptors, ULONG count,
                                         ULONG value) {
  if (!descriptors) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    const RxFieldDescriptor& d = descriptors[i];
    // A negative Shift moves the value left. Each descriptor does its own read-modify-write on one
    // register.
    const ULONG moved = d.Shift >= 0 ? value >> d.Shift : value << -d.Shift;
    UCHAR old = 0;
    NTSTATUS status = HAL_I2CReadByte(map, d.Register, &old);
    if (NT_SUCCESS(status)) {
      status = HAL_I2CWriteByte(map, d.Register, static_cast<UCHAR>((moved & d.Mask) | (old & ~d.Mask)));
    }
    // Later descriptors are still written after one fails; the first failure is the one returned.
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

NTSTATUS CRXADV7604::WriteRegisterScript(const RxRegisterScript* script) {
  if (!script) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  // The script ends at the entry whose Map is 0. Every entry is written even after a failure, and
  // the first failure is returned.
  for (; script->Map != 0; ++script) {
    const NTSTATUS status = HAL_I2CWriteByte(script->Map, script->Register, script->Value);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}
