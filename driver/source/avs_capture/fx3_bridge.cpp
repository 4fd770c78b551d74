// CFx3Bridge: command packets to the bridge firmware and their replies.

#include "fx3_bridge.h"

#include <new>

namespace {

constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
// The packet size the throughput test reports when the stream pipe is not there.
constexpr ULONG kSpeedTestDefaultPacketSize = 512;

enum : UCHAR {
  kCmdI2cWrite0 = 1,
  kCmdI2cRead0 = 2,
  kCmdI2cWrite1 = 3,
  kCmdI2cRead1 = 4,
  kCmdSetGpio = 11,
  kCmdReserved12 = 12,
  kCmdFlashWrite = 13,
  kCmdFlashRead = 14,
  kCmdFlashEraseSector = 15,  // also the register table
  kCmdFlashEraseChip = 16,
  kCmdGpifReset = 20,
  kCmdFlashWriteStatus = 21,
  kCmdFlashReadStatus = 22,
  kCmdReserved41 = 41,
  kCmdReserved42 = 42,
  kCmd52 = 0x52,
  kCmd53 = 0x53,
};

// The codes the transport sends; anything else returns 0 without traffic.
const UCHAR kAcceptedCodes[] = {
    kCmdI2cWrite0, kCmdI2cRead0,   kCmdI2cWrite1,        kCmdI2cRead1,       kCmdSetGpio,
    kCmdReserved12, kCmdFlashWrite, kCmdFlashRead,       kCmdFlashEraseSector, kCmdFlashEraseChip,
    kCmdGpifReset, kCmdFlashWriteStatus, kCmdFlashReadStatus, kCmdReserved41,  kCmdReserved42,
};

BOOLEAN Accepted(UCHAR code) {
  for (UCHAR accepted : kAcceptedCodes)
    if (accepted == code) return TRUE;
  return FALSE;
}

// 1..512 bytes, big-endian in the packet.
BOOLEAN FlashCountValid(UCHAR countHigh, UCHAR countLow, PULONG count) {
  *count = (ULONG)countHigh << 8 | countLow;
  return *count >= 1 && *count <= FX3_FLASH_MAX_COUNT;
}

}  // namespace

void CFx3BridgeBase::Destroy(ULONG flags) {
  this->~CFx3BridgeBase();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

CFx3Bridge::CFx3Bridge(CUsbDevice* usbDevice) {
  UsbDevice = usbDevice;
  Opened = 0;
  TestState = 1;
  KeInitializeMutex(&BridgeMutex, 0);
  KeInitializeEvent(&TestIdleEvent, NotificationEvent, TRUE);
}

CFx3Bridge::~CFx3Bridge() { Opened = 0; }

void CFx3Bridge::Destroy(ULONG flags) {
  this->~CFx3Bridge();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

NTSTATUS CFx3Bridge::SelectPipes() {
  if (Opened) return STATUS_SUCCESS;
  PUSB_CONFIGURATION_DESCRIPTOR configuration = UsbDevice ? UsbDevice->SelectedConfiguration() : nullptr;
  if (!configuration) return STATUS_UNSUCCESSFUL;
  if (configuration->bNumInterfaces == 1) {
    CommandPipe = 0;
    ResponsePipe = 1;
    StreamPipe = 5;
  } else if (USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, 1, -1)) {
    CommandPipe = 0;
    ResponsePipe = 1;
    StreamPipe = 2;
  } else {
    CommandPipe = 3;
    ResponsePipe = 0;
    StreamPipe = 1;
  }
  CommandInterface = 0;
  StreamInterface = 0;
  Opened = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CFx3Bridge::Close() {
  Opened = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CFx3Bridge::SendCommand(const UCHAR* packet, ULONG packetLength, PUCHAR reply, ULONG replyLength) {
  if (packetLength == 0 || !packet || !Accepted(packet[0])) return STATUS_SUCCESS;
  if (!UsbDevice) return STATUS_INSUFFICIENT_RESOURCES;
  // The mutex and the request's 5 s wait may only be waited for at PASSIVE_LEVEL;
  // the synchronous path's own refusal gives the status.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    if (reply && replyLength) memset(reply, 0, replyLength);
    return STATUS_UNSUCCESSFUL;
  }
  KeWaitForSingleObject(&BridgeMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = UsbDevice->BulkTransferSync(CommandPipe, CommandInterface, (PVOID)packet, packetLength);
  if (NT_SUCCESS(status) && replyLength != 0 && reply) {
    ULONG received = 0;
    status = UsbDevice->BulkTransferSync(ResponsePipe, CommandInterface, reply, replyLength, &received);
    // A short reply carries no answer the caller could tell from data.
    if (NT_SUCCESS(status) && received < replyLength) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) memset(reply, 0, replyLength);
  }
  KeReleaseMutex(&BridgeMutex, FALSE);
  return status;
}

NTSTATUS CFx3Bridge::Send(const UCHAR* head, ULONG headLength, const UCHAR* tail, ULONG tailLength, PUCHAR reply,
                          ULONG replyLength) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  auto* packet = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, headLength + tailLength, kTag));
  if (!packet) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(packet, head, headLength);
  if (tailLength) memcpy(packet + headLength, tail, tailLength);
  NTSTATUS status = SendCommand(packet, headLength + tailLength, reply, replyLength);
  ExFreePoolWithTag(packet, kTag);
  return status;
}

NTSTATUS CFx3Bridge::SetGpio(UCHAR gpio, UCHAR direction, UCHAR value) {
  const UCHAR head[] = {kCmdSetGpio, gpio, direction, value};
  return Send(head, sizeof(head), nullptr, 0, nullptr, 0);
}

NTSTATUS CFx3Bridge::WriteRegisterTable(ULONG count, const UCHAR* entries) {
  if (!UsbDevice || UsbDevice->DeviceDescriptor.bcdDevice < FX3_REGISTER_TABLE_REVISION ||
      count > FX3_REGISTER_TABLE_MAX)
    return STATUS_UNSUCCESSFUL;
  if (count && !entries) return STATUS_INVALID_PARAMETER;
  const UCHAR head[] = {kCmdFlashEraseSector, (UCHAR)count};
  UCHAR discarded = 0;
  return Send(head, sizeof(head), entries, count * 5, &discarded, 1);
}

NTSTATUS CFx3Bridge::GetStreamCaps(PUCHAR caps) {
  if (caps) *caps = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CFx3Bridge::GetStreamPipe(PUCHAR interfaceIndex, PULONG pipeIndex) {
  if (interfaceIndex) *interfaceIndex = StreamInterface;
  if (pipeIndex) *pipeIndex = StreamPipe;
  return STATUS_SUCCESS;
}

NTSTATUS CFx3Bridge::SelectAltSetting(ULONG interfaceIndex, ULONG setting) {
  if (!UsbDevice) return STATUS_INSUFFICIENT_RESOURCES;
  KeWaitForSingleObject(&BridgeMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = UsbDevice->SelectAltSetting(interfaceIndex, setting);
  KeReleaseMutex(&BridgeMutex, FALSE);
  return status;
}

NTSTATUS CFx3Bridge::Command52(UCHAR value) {
  const UCHAR packet[] = {kCmd52, value};
  UCHAR reply = 0;
  NTSTATUS status = SendCommand(packet, sizeof(packet), &reply, 1);
  return (NTSTATUS)(((ULONG)status & ~0xFFu) | reply);
}

NTSTATUS CFx3Bridge::Command53(PUCHAR value) {
  const UCHAR packet[] = {kCmd53};
  UCHAR reply = 0;
  SendCommand(packet, sizeof(packet), value ? value : &reply, 1);
  return STATUS_SUCCESS;
}

NTSTATUS CFx3Bridge::I2CWrite(UCHAR address, UCHAR length, const UCHAR* data, ULONG bus) {
  if (!data || length == 0) return STATUS_INVALID_PARAMETER;
  if (bus > 1) return STATUS_UNSUCCESSFUL;
  const UCHAR mode = (address == 0xA0 && bus == 0) ? FX3_I2C_MODE_EEPROM : 1;
  const UCHAR head[] = {bus == 0 ? kCmdI2cWrite0 : kCmdI2cWrite1, (UCHAR)(address >> 1), mode};
  return Send(head, sizeof(head), data, length, nullptr, 0);
}

NTSTATUS CFx3Bridge::I2CRead(UCHAR address, UCHAR writeLength, const UCHAR* writeData, UCHAR readLength,
                             PUCHAR readBuffer, ULONG bus) {
  if (!readBuffer || readLength == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (writeLength && !writeData) {
    status = STATUS_INVALID_PARAMETER;
  } else if (bus > 1) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    const UCHAR head[] = {bus == 0 ? kCmdI2cRead0 : kCmdI2cRead1, (UCHAR)(address >> 1), writeLength, readLength};
    status = Send(head, sizeof(head), writeData, writeLength, readBuffer, readLength);
  }
  if (!NT_SUCCESS(status)) memset(readBuffer, 0, readLength);
  return status;
}

NTSTATUS CFx3Bridge::WriteFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                                const UCHAR* data, ULONG mode) {
  ULONG count;
  if (!data || !FlashCountValid(countHigh, countLow, &count)) return STATUS_INVALID_PARAMETER;
  if (mode == FX3_FLASH_MODE_ARRAY) {
    const UCHAR head[] = {kCmdFlashWrite, selector, pageHigh, pageLow, countHigh, countLow};
    return Send(head, sizeof(head), data, count, nullptr, 0);
  }
  if (mode == FX3_FLASH_MODE_STATUS) {
    const UCHAR head[] = {kCmdFlashWriteStatus, data[0]};
    return Send(head, sizeof(head), nullptr, 0, nullptr, 0);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CFx3Bridge::ReadFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                               PUCHAR output, ULONG mode) {
  ULONG count;
  if (!output || !FlashCountValid(countHigh, countLow, &count)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (mode == FX3_FLASH_MODE_ARRAY) {
    const UCHAR head[] = {kCmdFlashRead, selector, pageHigh, pageLow, countHigh, countLow};
    status = Send(head, sizeof(head), nullptr, 0, output, count);
  } else if (mode == FX3_FLASH_MODE_STATUS) {
    const UCHAR head[] = {kCmdFlashReadStatus};
    count = 1;
    status = Send(head, sizeof(head), nullptr, 0, output, 1);
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) memset(output, 0, count);
  return status;
}

NTSTATUS CFx3Bridge::EraseFlash(UCHAR selector, UCHAR sector, ULONG mode) {
  if (mode == FX3_FLASH_MODE_ARRAY) {
    const UCHAR head[] = {kCmdFlashEraseSector, selector, sector};
    return Send(head, sizeof(head), nullptr, 0, nullptr, 0);
  }
  if (mode == FX3_FLASH_MODE_STATUS) {
    const UCHAR head[] = {kCmdFlashEraseChip, selector};
    return Send(head, sizeof(head), nullptr, 0, nullptr, 0);
  }
  // Nothing was erased: reporting success would hide it from the caller.
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CFx3Bridge::ResetGpif() {
  const UCHAR head[] = {kCmdGpifReset};
  return Send(head, sizeof(head), nullptr, 0, nullptr, 0);
}

// The throughput test's reads land with their own work; until then it does not run.
NTSTATUS CFx3Bridge::RunSpeedTest(ULONG run) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CFx3Bridge::GetSpeedTestResult(PULONG packetSize, PULONG good, PULONG bad, PUCHAR running) {
  if (!packetSize || !good || !bad || !running) return STATUS_INVALID_PARAMETER;
  PUSBD_PIPE_INFORMATION pipe = UsbDevice ? UsbDevice->Pipe(StreamPipe, StreamInterface) : nullptr;
  *packetSize = pipe ? pipe->MaximumPacketSize : kSpeedTestDefaultPacketSize;
  *good = TestGoodCount;
  *bad = TestBadCount;
  *running = TestState == 0 ? 1 : 0;
  return STATUS_SUCCESS;
}

BOOLEAN CFx3Bridge::IsSpeedTestRunning() { return TestState == 0; }
