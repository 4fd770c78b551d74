// CFx3Bridge: command packets to the bridge firmware and their replies.

#include "fx3_bridge.h"

#include <new>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/lfe3.h"

namespace {

// Pool tag for every allocation in this file (packets, test reads, their buffers and URBs); each
// free must pass the same tag.
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
// The packet size the throughput test reports when the stream pipe is not there.

enum : UCHAR {
  // First byte of each command packet. Bus 0 and bus 1 have separate I2C write and read codes, and
  // the I2C methods choose between them by their bus argument.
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

// Linear search of kAcceptedCodes. SendCommand uses it as a gate, so a packet whose first byte is
// not in the table is answered with STATUS_SUCCESS and no USB traffic.
BOOLEAN Accepted(UCHAR code) {
  for (UCHAR accepted : kAcceptedCodes)
    if (accepted == code) return TRUE;
  return FALSE;
}

// The throughput test's waits: before the reads go out and after they are stopped,
// and for the aborted reads to come back (aborting again after each).
constexpr LONGLONG kSpeedTestSettle = -1000000;      // 100 ms, relative
// Relative waits are negative and counted in 100 ns units: -50000000 × 100 ns = 5 s, and the
// settle value of -1000000 is 100 ms.
constexpr LONGLONG kSpeedTestStopWait = -50000000;   // 5 s, relative
// Marks a read's IRP before submission: a sent IRP is re-initialised by the USB path.
constexpr ULONG_PTR kReadNotSent = ~static_cast<ULONG_PTR>(0);

// Blocks the calling thread in a non-alertable wait, so every caller must be at an IRQL where
// waiting is allowed.
void SleepRelative(LONGLONG interval) {
  LARGE_INTEGER due;
  due.QuadPart = interval;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

// 1..512 bytes, big-endian in the packet.
BOOLEAN FlashCountValid(UCHAR countHigh, UCHAR countLow, PULONG count) {
  *count = (ULONG)countHigh << 8 | countLow;
  // Example: countHigh 0x02 and countLow 0x00 give 512, while 0x00, 0x00 gives 0 and is refused.
  return *count >= 1 && *count <= FX3_FLASH_MAX_COUNT;
}

}  // namespace

// Bit 0 of flags decides whether the memory is freed after destruction. Without it only the
// destructor runs. When freeing, the object must have come from pool tagged kTag.
void CFx3BridgeBase::Destroy(ULONG flags) {
  this->~CFx3BridgeBase();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// One read of the throughput test: the transfer record, shared by its submitter and
// its IRP in flight; whoever drops the last reference frees it.
struct SpeedTestRead {
  StreamTransfer Transfer;
  // One reference belongs to the submitter while it is inside SubmitSpeedTestTransfer, and one to
  // the IRP in flight. The holder that brings the count to 0 frees the read.
  volatile LONG References;
  volatile LONG Generation;  // counts submissions, so a submitter tells its own refusal
};

// TestState 1 means no test is running and 0 means running. TestIdleEvent starts signalled because
// no reads are out yet; StopSpeedTestTransfers waits on it.
CFx3Bridge::CFx3Bridge(CUsbDevice* usbDevice) {
  UsbDevice = usbDevice;
  Opened = 0;
  TestState = 1;
  KeInitializeMutex(&BridgeMutex, 0);
  KeInitializeEvent(&TestIdleEvent, NotificationEvent, TRUE);
  KeInitializeMutex(&TestMutex, 0);
  KeInitializeSpinLock(&TestLock);
}

CFx3Bridge::~CFx3Bridge() {
  // No test read may complete into a bridge that is gone.
  if (SpeedTestReadsInFlight() > 0) {
    // Setting TestState first makes each completion see "stopping" and release its read instead of
    // sending it again.
    TestState = 1;
    StopSpeedTestTransfers();
  }
  Opened = 0;
}

void CFx3Bridge::Destroy(ULONG flags) {
  this->~CFx3Bridge();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// Pipe indices are chosen once per open: while Opened is set, a later call keeps the earlier
// choice. The three layouts are a single-interface configuration, one with an interface of
// subclass 1 (the -1 arguments match any number, setting, class and protocol), and all others.
// Every layout uses interface 0 for both commands and streaming.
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

// Only clears Opened, so the next SelectPipes chooses pipes again; no pipe is touched.
NTSTATUS CFx3Bridge::Close() {
  Opened = 0;
  return STATUS_SUCCESS;
}

// Writes the packet to CommandPipe and, when a reply is wanted, reads exactly replyLength bytes
// from ResponsePipe. Both transfers happen under BridgeMutex, so one command's reply cannot be
// taken by another. A failed or short reply read leaves the buffer zeroed, so a caller that
// ignores the status sees zeros rather than stale bytes.
NTSTATUS CFx3Bridge::SendCommand(const UCHAR* packet, ULONG packetLength, PUCHAR reply, ULONG replyLength) {
  if (packetLength == 0 || !packet || !Accepted(packet[0])) return STATUS_SUCCESS;
  if (!UsbDevice) return STATUS_INSUFFICIENT_RESOURCES;
  // The mutex and the request's 5 s wait may only be waited for at PASSIVE_LEVEL;
  // the synchronous path's own refusal gives the status.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    if (reply && replyLength) memset(reply, 0, replyLength);
    return STATUS_UNSUCCESSFUL;
  }
  // The wait has no timeout: a caller waits as long as the command in progress takes.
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

// Joins head and tail into one zeroed pool buffer so the firmware gets a single bulk packet; tail
// may be null only when tailLength is 0. Example: a 2-byte I2CWrite becomes a 3 + 2 = 5 byte
// packet.
NTSTATUS CFx3Bridge::Send(const UCHAR* head, ULONG headLength, const UCHAR* tail, ULONG tailLength, PUCHAR reply,
                          ULONG replyLength) {
  // Non-paged pool can be taken up to DISPATCH_LEVEL, but SendCommand then refuses anything above
  // PASSIVE_LEVEL.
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

// Requires the device's bcdDevice to be at least FX3_REGISTER_TABLE_REVISION. The packet is code
// 15 and a count byte, followed by count entries of 5 bytes each; for example, count 3 sends 2 +
// 15 = 17 bytes. The one-byte reply is read and dropped, so the call returns only after the
// firmware answers.
NTSTATUS CFx3Bridge::WriteRegisterTable(ULONG count, const UCHAR* entries) {
  if (!UsbDevice || UsbDevice->DeviceDescriptor.bcdDevice < FX3_REGISTER_TABLE_REVISION ||
      count > FX3_REGISTER_TABLE_MAX)
    return STATUS_UNSUCCESSFUL;
  if (count && !entries) return STATUS_INVALID_PARAMETER;
  const UCHAR head[] = {kCmdFlashEraseSector, (UCHAR)count};
  UCHAR discarded = 0;
  return Send(head, sizeof(head), entries, count * 5, &discarded, 1);
}

// Reports capability value 1 without asking the device.
NTSTATUS CFx3Bridge::GetStreamCaps(PUCHAR caps) {
  if (caps) *caps = 1;
  return STATUS_SUCCESS;
}

// Returns the interface and pipe indices SelectPipes chose for streaming.
NTSTATUS CFx3Bridge::GetStreamPipe(PUCHAR interfaceIndex, PULONG pipeIndex) {
  if (interfaceIndex) *interfaceIndex = StreamInterface;
  if (pipeIndex) *pipeIndex = StreamPipe;
  return STATUS_SUCCESS;
}

// Taking BridgeMutex keeps the interface from switching settings during a command transfer.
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

// address is the 8-bit form; the packet carries the 7-bit form, so 0xA0 becomes 0x50. Only 0xA0 on
// bus 0 gets the EEPROM mode, and every other write uses mode 1. The packet is the code, address
// and mode, followed by length data bytes.
NTSTATUS CFx3Bridge::I2CWrite(UCHAR address, UCHAR length, const UCHAR* data, ULONG bus) {
  if (!data || length == 0) return STATUS_INVALID_PARAMETER;
  if (bus > 1) return STATUS_UNSUCCESSFUL;
  const UCHAR mode = (address == 0xA0 && bus == 0) ? FX3_I2C_MODE_EEPROM : 1;
  const UCHAR head[] = {bus == 0 ? kCmdI2cWrite0 : kCmdI2cWrite1, (UCHAR)(address >> 1), mode};
  return Send(head, sizeof(head), data, length, nullptr, 0);
}

// The packet is the code, 7-bit address, write count and read count, followed by the bytes to
// write; the reply of readLength bytes lands in readBuffer. Any failure after the first check,
// including a bad parameter, leaves readBuffer zeroed.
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

// Array mode writes count bytes at the given selector and page, with the count carried big-endian.
// Status mode sends only data[0], but it still needs a count that passes FlashCountValid.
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
    // Status mode always returns one byte, and a failure zeroes only that byte. So a caller with a
    // 1-byte buffer may pass any valid count.
    count = 1;
    status = Send(head, sizeof(head), nullptr, 0, output, 1);
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) memset(output, 0, count);
  return status;
}

// The mode argument picks the scope here: array mode erases the given sector, and status mode
// sends the whole-chip erase for the selector.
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

// ---- the USB throughput test --------------------------------------------------------

NTSTATUS CFx3Bridge::RunSpeedTest(ULONG run) {
  // run 1 starts the test and 0 stops it; any other value does nothing and reports success.
  // TestMutex serialises start and stop, so the test's state flags change under one caller at a
  // time.
  if (run != 0 && run != 1) return STATUS_SUCCESS;
  PKSDEVICE ksDevice = UsbDevice ? UsbDevice->KsDevice : nullptr;
  auto* device = ksDevice ? static_cast<CCaptureDevice*>(ksDevice->Context) : nullptr;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  // Start and stop both block in waits, so only PASSIVE_LEVEL callers go on.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&TestMutex, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = run ? StartSpeedTest(device) : StopSpeedTest(device);
  KeReleaseMutex(&TestMutex, FALSE);
  return status;
}

NTSTATUS CFx3Bridge::StartSpeedTest(CCaptureDevice* device) {
  if (TestState == 0) return STATUS_SUCCESS;  // running: its level and reads stay as they are
  SavedPowerLevel = device->m_PowerLevel;
  // Set before anything can fail. If the FPGA steps below fail, the board stays lowered, and a
  // later stop still restores SavedPowerLevel.
  TestStarted = 1;
  device->LowerPowerLevel(kPowerChipsStandby);
  if (!device->m_pFpga) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = device->m_pFpga->SetInterPattern(1);
  if (!NT_SUCCESS(status)) return status;
  status = device->m_pFpga->SetWorkMode();
  if (!NT_SUCCESS(status)) return status;
  // Counters are reset only here, so a stopped test's results stay readable until the next start.
  InterlockedExchange(&TestGoodCount, 0);
  InterlockedExchange(&TestBadCount, 0);
  // TestState becomes 0 before the reads go out, so their completions send them again rather than
  // treat the test as stopped.
  TestState = 0;
  return StartSpeedTestTransfers();
}

NTSTATUS CFx3Bridge::StopSpeedTest(CCaptureDevice* device) {
  // The order matters: first flip TestState so completions stop resubmitting, then abort and wait
  // out the reads, then let the stream settle before the FPGA pattern is switched off.
  TestState = 1;
  StopSpeedTestTransfers();
  SleepRelative(kSpeedTestSettle);
  if (!device->m_pFpga) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = device->m_pFpga->SetInterPattern(0);
  if (!NT_SUCCESS(status)) return status;
  device->CheckFpgaRecovery();
  // Only a start lowered the board: a stop without one leaves its level alone.
  if (TestStarted) {
    TestStarted = 0;
    device->RaisePowerLevel(SavedPowerLevel);
    if (device->m_ENABLE_PS) device->ArmPowerDown();
  }
  return STATUS_SUCCESS;
}

// BridgeMutex is held while the reads are submitted, so no command packet goes out in between.
// Each read is counted in TestTransfersOutstanding before it is sent. The 0→1 step clears
// TestIdleEvent under TestLock; this pairs with the 1→0 step in FreeSpeedTestTransfer, which sets
// it.
NTSTATUS CFx3Bridge::StartSpeedTestTransfers() {
  KeWaitForSingleObject(&BridgeMutex, Executive, KernelMode, FALSE, nullptr);
  if (!UsbDevice) {
    KeReleaseMutex(&BridgeMutex, FALSE);
    return STATUS_SUCCESS;
  }
  SleepRelative(kSpeedTestSettle);
  for (ULONG i = 0; i < FX3_SPEED_TEST_READS; ++i) {
    SpeedTestRead* read = AllocateSpeedTestRead();
    if (!read) {
      // The reads already out keep running.
      KeReleaseMutex(&BridgeMutex, FALSE);
      return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&TestLock, &irql);
    // Counting before the submit matters: a read that completes and is freed at once would
    // otherwise decrement before its increment.
    if (InterlockedIncrement(&UsbDevice->TestTransfersOutstanding) == 1) KeClearEvent(&TestIdleEvent);
    KeReleaseSpinLock(&TestLock, irql);
    SubmitSpeedTestTransfer(read);
  }
  KeReleaseMutex(&BridgeMutex, FALSE);
  return STATUS_SUCCESS;
}

// The loop ends only when every read has been freed. The wait is alertable, and a timeout or an
// alert aborts the pipe again before the next wait.
void CFx3Bridge::StopSpeedTestTransfers() {
  if (!UsbDevice) return;
  UsbDevice->AbortPipe(StreamPipe, StreamInterface);
  // Nothing may go while a read still points at the bridge: one resubmitted in the
  // race with the abort is aborted again after each wait.
  while (SpeedTestReadsInFlight() > 0) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kSpeedTestStopWait;
    const NTSTATUS waited = KeWaitForSingleObject(&TestIdleEvent, Executive, KernelMode, TRUE, &timeout);
    if (waited != STATUS_SUCCESS && SpeedTestReadsInFlight() > 0) UsbDevice->AbortPipe(StreamPipe, StreamInterface);
  }
}

LONG CFx3Bridge::SpeedTestReadsInFlight() {
  if (!UsbDevice) return 0;
  // Read under the lock the last free signals under: once 0 is seen here, that free
  // has left the bridge.
  KIRQL irql;
  KeAcquireSpinLock(&TestLock, &irql);
  const LONG reads = InterlockedCompareExchange(&UsbDevice->TestTransfersOutstanding, 0, 0);
  KeReleaseSpinLock(&TestLock, irql);
  return reads;
}

// Builds a read from a FX3_SPEED_TEST_READ_BYTES buffer, its own IRP (stack size from the USB
// device, at least 1) and a URB. Each step runs only if the one before succeeded, and a failure
// frees whatever was already allocated.
SpeedTestRead* CFx3Bridge::AllocateSpeedTestRead() {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  auto* read = static_cast<SpeedTestRead*>(ExAllocatePoolZero(NonPagedPool, sizeof(SpeedTestRead), kTag));
  if (!read) return nullptr;
  StreamTransfer& t = read->Transfer;
  const ULONG urbBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  t.Data = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, FX3_SPEED_TEST_READ_BYTES, kTag));
  t.Irp = t.Data ? IoAllocateIrp(static_cast<CCHAR>(UsbDevice->StackSize ? UsbDevice->StackSize : 1), FALSE)
                 : nullptr;
  t.Urb = t.Irp ? static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, urbBytes, kTag)) : nullptr;
  if (!t.Data || !t.Irp || !t.Urb) {
    if (t.Irp) IoFreeIrp(t.Irp);
    if (t.Data) ExFreePoolWithTag(t.Data, kTag);
    ExFreePoolWithTag(read, kTag);
    return nullptr;
  }
  t.Owner = this;
  t.Context.UrbLength = urbBytes;
  read->References = 1;  // the first submission's
  return read;
}

// A fresh read holds 1 reference; the submit adds the IRP's to make 2, and the release at the end
// brings it back to 1 for the completion to drop. On a refusal both references go, the count
// reaches 0, and the read is freed here. If the completion has already run and sent the read
// again, Generation differs and no extra release happens.
NTSTATUS CFx3Bridge::SubmitSpeedTestTransfer(SpeedTestRead* read) {
  StreamTransfer& t = read->Transfer;
  t.Status = 0;
  t.Owner = this;
  t.Context.Callback = OnSpeedTestTransferComplete;
  t.Context.CallbackContext = read;
  t.Context.Irp = t.Irp;
  t.Context.Urb = t.Urb;
  InterlockedIncrement(&read->References);  // the IRP's, dropped by its completion
  const LONG generation = InterlockedIncrement(&read->Generation);
  // Marks the IRP as unsent; the IRP is re-initialised when sent, so seeing the marker afterwards
  // means the read never left.
  t.Irp->IoStatus.Information = kReadNotSent;
  const NTSTATUS status = UsbDevice->BulkRead64KAsync(StreamPipe, StreamInterface, t.Data, &t.Context);
  // A read refused before it left (no bulk stream pipe, a device error) never reaches
  // its completion: its IRP's reference goes here, so it is freed, not left waiting.
  const BOOLEAN refused = !NT_SUCCESS(status) && InterlockedCompareExchange(&read->Generation, 0, 0) == generation &&
                          t.Irp->IoStatus.Information == kReadNotSent;
  if (refused) ReleaseSpeedTestRead(read);
  ReleaseSpeedTestRead(read);
  return refused ? status : STATUS_SUCCESS;
}

// The call that makes the count 0 frees the read, so a holder must not touch it after giving up
// its reference.
void CFx3Bridge::ReleaseSpeedTestRead(SpeedTestRead* read) {
  if (InterlockedDecrement(&read->References) == 0) FreeSpeedTestTransfer(read);
}

// Frees the buffers first, then decrements TestTransfersOutstanding and sets TestIdleEvent at 0,
// under TestLock. SpeedTestReadsInFlight reads the count under the same lock, so a stopper that
// sees 0 knows this call has finished.
void CFx3Bridge::FreeSpeedTestTransfer(SpeedTestRead* read) {
  StreamTransfer& t = read->Transfer;
  if (t.Irp) IoFreeIrp(t.Irp);
  if (t.Data) ExFreePoolWithTag(t.Data, kTag);
  if (t.Urb) ExFreePoolWithTag(t.Urb, kTag);
  ExFreePoolWithTag(read, kTag);
  KIRQL irql;
  KeAcquireSpinLock(&TestLock, &irql);
  if (InterlockedDecrement(&UsbDevice->TestTransfersOutstanding) == 0) KeSetEvent(&TestIdleEvent, 0, FALSE);
  KeReleaseSpinLock(&TestLock, irql);
}

// A completion counts as good when it delivered bytes and bad when it delivered none, unless it
// was aborted. While the test runs and the IRP succeeded, the read goes out again at once;
// otherwise its reference is dropped.
void CFx3Bridge::OnSpeedTestTransferComplete(PVOID context, NTSTATUS status, ULONG count, UsbTransferContext*) {
  auto* read = static_cast<SpeedTestRead*>(context);
  auto* self = static_cast<CFx3Bridge*>(read->Transfer.Owner);
  const BOOLEAN stopping = self->TestState != 0;
  // A read the stop aborted says nothing of the connection.
  const BOOLEAN aborted = status == STATUS_CANCELLED || (stopping && !NT_SUCCESS(status));
  if (!aborted) InterlockedIncrement(count ? &self->TestGoodCount : &self->TestBadCount);
  if (read->Transfer.Irp->IoStatus.Status < 0 || stopping || !read->Transfer.Data) {
    self->ReleaseSpeedTestRead(read);
    return;
  }
  self->SubmitSpeedTestTransfer(read);  // hands the completion's reference on
}

// InterlockedCompareExchange(x, 0, 0) serves as an atomic read. The two counters are read one
// after the other, so they may come from slightly different moments. packetSize is the stream
// pipe's maximum packet size.
NTSTATUS CFx3Bridge::GetSpeedTestResult(PULONG packetSize, PULONG good, PULONG bad, PUCHAR running) {
  if (!packetSize || !good || !bad || !running) return STATUS_INVALID_PARAMETER;
  PUSBD_PIPE_INFORMATION pipe = UsbDevice ? UsbDevice->Pipe(StreamPipe, StreamInterface) : nullptr;
  *packetSize = pipe ? pipe->MaximumPacketSize : FX3_SPEED_TEST_DEFAULT_PACKET;
  *good = static_cast<ULONG>(InterlockedCompareExchange(&TestGoodCount, 0, 0));
  *bad = static_cast<ULONG>(InterlockedCompareExchange(&TestBadCount, 0, 0));
  *running = TestState == 0;
  return STATUS_SUCCESS;
}

// TestState 0 means a test is running.
BOOLEAN CFx3Bridge::IsSpeedTestRunning() { return TestState == 0; }
