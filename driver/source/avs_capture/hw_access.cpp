// The hardware-access property set: raw board access and a few stored values.

#include "driver/source/avs_capture/hw_access.h"

#include <cstring>

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/idle_manager.h"

// Checks the load-driver privilege against the IRP's requestor mode, so the answer depends on
// whether the request came from user mode or kernel mode, not on the thread's own token alone.
BOOLEAN RequesterPrivileged(PIRP irp) {
  return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode);
}

// TRUE only when both the IRP and the device exist, another filter than the one this IRP targets
// holds the device, and the requester lacks the privilege. A null IRP or device therefore never
// counts as held, and a privileged requester is never held back.
BOOLEAN HeldAgainstRequester(PIRP irp, CCaptureDevice* device) {
  return irp && device && device->HeldByAnotherFilter(KsGetFilterFromIrp(irp)) && !RequesterPrivileged(irp);
}

namespace {

// What an item needs before its own work (see the check order in the header).
enum : ULONG {
  // Flags are ORed into one `needs` mask and tested by Begin in a fixed order. Data and size
  // checks come first, then privilege, then the device objects, then power, whatever order the
  // bits are ORed in.
  kNeedNothing = 0,
  kNeedData = 0x01,     // a data buffer that holds the data record
  kPrivileged = 0x02,   // a requester with the privilege
  kNeedFactory = 0x04,  // the bridge factory
  kNeedBridge = 0x08,   // the bridge command object
  kNeedD0 = 0x10,       // the device in D0
};

// A request once the checks every item shares have passed.
struct HwCall {
  NTSTATUS Status;  // the first check that failed, or success
  CCaptureDevice* Device;
  const UCHAR* In;  // the instance record (null for an item without one)
  UCHAR* Out;       // the data buffer, room for the data record; null when not needed
};

// Checks 1 to 5 of the header's order for an item whose instance record has
// `instanceBytes` bytes and whose data record `dataBytes`.
HwCall Begin(PIRP irp, PKSIDENTIFIER request, PVOID data, ULONG instanceBytes, ULONG dataBytes, ULONG needs) {
  // The starting status covers the first failures: a null IRP or identifier, and a missing data
  // buffer when one is needed, all return STATUS_INVALID_PARAMETER.
  HwCall call{STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr};
  if (!irp || !request) return call;
  // Cleared before any later check, so every failure that follows reports zero bytes returned.
  // Each handler sets the count again only on its own success path.
  irp->IoStatus.Information = 0;
  const PropertyBuffers buffers = PropertyBuffersOf(irp, request, data);
  const BOOLEAN wantsData = (needs & kNeedData) != 0;
  // Only items that answer into or read from the data buffer demand one; for the others a missing
  // data buffer is not an error and Out stays null.
  if (wantsData && !buffers.Data) return call;
  // The instance size is always checked, even for items that need no data buffer. For example, a
  // value set with a 2-byte instance fails here with STATUS_INVALID_BUFFER_SIZE before any
  // privilege check.
  if (buffers.InstanceBytes < instanceBytes || (wantsData && buffers.DataBytes < dataBytes)) {
    call.Status = STATUS_INVALID_BUFFER_SIZE;
    return call;
  }
  if ((needs & kPrivileged) && !RequesterPrivileged(irp)) {
    call.Status = STATUS_PRIVILEGE_NOT_HELD;
    return call;
  }
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  // Set before the three object checks so that a missing device, factory or bridge all give
  // STATUS_INSUFFICIENT_RESOURCES. Only the D0 check overrides it with STATUS_UNSUCCESSFUL.
  call.Status = STATUS_INSUFFICIENT_RESOURCES;
  if (!device) return call;
  if ((needs & kNeedFactory) && !device->m_pBridgeFactory) return call;
  if ((needs & kNeedBridge) && !device->m_pBridge) return call;
  if ((needs & kNeedD0) && device->m_DevicePowerState != PowerDeviceD0) {
    call.Status = STATUS_UNSUCCESSFUL;
    return call;
  }
  call.Status = STATUS_SUCCESS;
  call.Device = device;
  // An item declared with zero instance bytes, such as the GPIF reset, gets a null In even if the
  // client sent an instance.
  call.In = instanceBytes ? buffers.Instance : nullptr;
  call.Out = wantsData ? buffers.Data : nullptr;
  return call;
}

// memcpy reads the four bytes in machine order without assuming the buffer is 4-byte aligned.
// Property buffers from clients need not be aligned.
ULONG Read32(const UCHAR* at) {
  ULONG value;
  memcpy(&value, at, sizeof(value));
  return value;
}
void Write32(UCHAR* at, ULONG value) { memcpy(at, &value, sizeof(value)); }

// A get that answers one 32-bit value.
NTSTATUS AnswerValue(PIRP irp, UCHAR* out, ULONG value) {
  Write32(out, value);
  irp->IoStatus.Information = kHwValueBytes;
  return STATUS_SUCCESS;
}

// The 32-bit value of a set (instance offset 0).
HwCall BeginValueSet(PIRP irp, PKSIDENTIFIER request, PVOID data, ULONG needs) {
  // Both the instance and the data sizes are one 32-bit value. The data size matters only when
  // `needs` includes kNeedData; the set's value is read from the instance at offset 0.
  return Begin(irp, request, data, kHwValueBytes, kHwValueBytes, needs);
}
HwCall BeginValueGet(PIRP irp, PKSIDENTIFIER request, PVOID data, ULONG needs = kNeedNothing) {
  // kNeedData is always added, so a get cannot run without a buffer for its answer, whatever the
  // caller passes.
  return Begin(irp, request, data, kHwValueBytes, kHwValueBytes, needs | kNeedData);
}

// Collapses every hardware failure code to STATUS_UNSUCCESSFUL. The client sees success or failure
// but not which bridge or chip error occurred.
NTSTATUS HardwareResult(NTSTATUS status) { return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

// A stored preference that a running stream would follow: taken at once, unless the
// requester has no privilege and another open's pin holds the device; then it waits in
// `pending` until the device is next free. Under the pin-slot mutex, so that a slot's
// release cannot pass it by and a claim cannot slip in before it is taken.
template <class Take>
void SetPreference(PIRP irp, CCaptureDevice* device, volatile LONG* pending, LONG value, Take take) {
  // Both the check and the take run under the pin-slot mutex, so the held state cannot change
  // between them.
  KeWaitForSingleObject(&device->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
  if (HeldAgainstRequester(irp, device)) {
    // The value waits; any earlier pending value is overwritten, so only the latest deferred set
    // survives.
    InterlockedExchange(pending, value);
  } else {
    // A direct take also clears any older pending value, so a stale deferred value cannot later
    // overwrite this one.
    InterlockedExchange(pending, CCaptureDevice::kNoPendingValue);
    take(value);
  }
  KeReleaseMutex(&device->m_PinSlotMutex, FALSE);
}


// ---- I2C ----------------------------------------------------------------------------------

constexpr UCHAR kExpanderAddress = 0xE8;
// The register-address byte of the expander's output port 1, the first of the two written bytes
// that ReceiverPowerSelect looks for.
constexpr UCHAR kExpanderOutputPort1 = 3;
constexpr UCHAR kReceiversDownBit = 0x80;
// m_BoardIndex value that selects the second board's receiver; index 0 selects the first board's
// chips, and any other index powers nothing.
constexpr ULONG kSecondBoard = 1;

// An I2C get writes before it reads: more than the register-address byte, or a get
// without a read part, changes the chip.
BOOLEAN I2cGetWrites(const I2cRequest& in) { return in.WriteCount > 1 || in.ReadCount == 0; }

// An expander port-1 write with bit 7 set holds the receivers down; one with bit 7
// clear lets them up again. Each move happens once, whatever is repeated.
void ReceiverPowerSelect(CCaptureDevice* device, const I2cRequest& in) {
  // Only an exact two-byte write to the expander's port 1 counts. For example, {3, 0x80} to 0xE8
  // means down, {3, 0x00} means up, and {3, 0x80, 0x00} (three bytes) is ignored.
  if (in.WriteCount != 2 || in.Address != kExpanderAddress || in.WriteBytes[0] != kExpanderOutputPort1) return;
  const BOOLEAN down = (in.WriteBytes[1] & kReceiversDownBit) != 0;
  // Repeating the current state returns early. Two writes of 0x80 in a row power the chips down
  // only once, and the held flag is unchanged.
  if (down == (device->m_ReceiversHeldDown != 0)) return;
  if (device->m_BoardIndex == kSecondBoard) {
    // The chip calls take 0 to power down and 1 to power up; missing chip objects are skipped
    // without error.
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) rx->PowerChipSel(down ? 0 : 1, nullptr);
  } else if (device->m_BoardIndex == 0) {
    if (device->m_pDigitizer) device->m_pDigitizer->PowerSet(down ? 0 : 1, nullptr);
    if (device->m_pHdmiReceiver1) device->m_pHdmiReceiver1->PowerChipSel(down ? 0 : 1, nullptr);
    if (CTXIT6613* tx = device->m_pHdmiTransmitter) {
      if (down) {
        // On the first board the transmitter is not powered down; going down only stops its timer,
        // and coming up powers it on.
        tx->StopTimer();
      } else {
        tx->PowerSet(1, nullptr);
      }
    }
  }
  // Recorded even when some chip objects were missing, so the next matching write is compared
  // against the requested state, not the chips' real power.
  device->m_ReceiversHeldDown = down ? 1 : 0;
}

// ---- LED programs -------------------------------------------------------------------------

struct LedWrite {
  UCHAR Reg;
  UCHAR Value;
};
struct LedProgram {
  UCHAR Mode;
  // A program has either a write list with its count or a member function in Fixed, never both;
  // HwLedModeSet tests Fixed first.
  const LedWrite* Writes;  // null: the FPGA object's own program
  ULONG Count;
  NTSTATUS (CLFE3::*Fixed)();
};

// clang-format off
const LedWrite kLed00[] = {{0x80, 0xF1}, {0x81, 0x00}, {0x86, 0x11}};
const LedWrite kLed01[] = {{0x80, 0x31}, {0x81, 0x64}, {0x86, 0x11}};
const LedWrite kLed10[] = {{0x80, 0x11}, {0x81, 0x64}, {0x86, 0x11}};
const LedWrite kLed11[] = {{0x80, 0x21}, {0x81, 0x64}, {0x86, 0x11}};
const LedWrite kLed12[] = {{0x80, 0x12}, {0x81, 0x00}, {0x83, 0x00}, {0x84, 0xC8}, {0x86, 0x21},
                           {0x80, 0x12}, {0x81, 0x46}, {0x83, 0x00}, {0x84, 0xC8}, {0x86, 0x22}};
const LedWrite kLed14[] = {{0x80, 0x12}, {0x81, 0x00}, {0x83, 0x00}, {0x84, 0x32}, {0x86, 0x21},
                           {0x80, 0x12}, {0x81, 0x46}, {0x83, 0x00}, {0x84, 0x32}, {0x86, 0x22}};
const LedWrite kLed15[] = {{0x80, 0x22}, {0x81, 0x00}, {0x83, 0x00}, {0x84, 0x32}, {0x86, 0x21},
                           {0x80, 0x22}, {0x81, 0x64}, {0x83, 0x00}, {0x84, 0x32}, {0x86, 0x22}};
// Fill the three trailing fields of a LedProgram: the list, its element count and no fixed method.
// FIXED does the opposite.
#define WRITES(list) list, RTL_NUMBER_OF(list), nullptr
#define FIXED(method) nullptr, 0, &CLFE3::method
// Searched linearly by Mode and the first match is used. A mode absent from the table, such as
// 0x02, matches nothing and HwLedModeSet returns success.
const LedProgram kLedPrograms[] = {
    {0x00, WRITES(kLed00)},
    {0x01, WRITES(kLed01)},
    {0x10, WRITES(kLed10)},
    {0x11, WRITES(kLed11)},
    {0x12, WRITES(kLed12)},
    {0x13, FIXED(SetLedPattern13)},
    {0x14, WRITES(kLed14)},
    {0x15, WRITES(kLed15)},
    {0x16, FIXED(SetLedPattern16)},
    {0x17, FIXED(SetLedPattern17)},
    {0x18, FIXED(SetLedPattern18)},
};
#undef WRITES
#undef FIXED
// clang-format on

// ---- the throughput test ---------------------------------------------------------------


// Audio rates of the second board's receiver codes.
struct AudioRateRow {
  USHORT Code;
  ULONG Hz;
};
// clang-format off
const AudioRateRow kAudioRates[] = {
    {1, 32000}, {2, 44100}, {3, 48000}, {4, 88200}, {5, 96000}, {6, 176400}, {7, 192000},
};
// The first board's receiver reports the channel status's sampling-frequency code.
const AudioRateRow kChannelStatusRates[] = {
    {0, 44100}, {2, 48000}, {3, 32000}, {8, 88200}, {10, 96000}, {12, 176400}, {14, 192000},
};
// clang-format on

constexpr ULONG kGpifStepMs = 100;
// Axes 0 and 1 are the only ones accepted; the position get and set reject Axis 2 and above.
constexpr ULONG kPositionAxes = 2;
// Applied to the value of a position set: axis 0 keeps the low 4 bits, axis 1 the low 10 bits.
constexpr ULONG kHorizontalMask = 0xF;
constexpr ULONG kVerticalMask = 0x3FF;
// Always passed as the second argument of SetPosition, whatever item the request named.
constexpr ULONG kPositionSecondArgument = 3;

// FALSE when there is no board descriptor. Otherwise it tests the scaler flag in the descriptor's
// flags byte, which decides where the scaler mode is kept.
BOOLEAN ConverterFitted(const CCaptureDevice* device) {
  return device->m_pBoardDescriptor && (device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] & kBoardFlagScaler);
}

}  // namespace

// Linear lookup in the second board's table; an unknown code, including 0, gives 0 Hz. For
// example, code 3 gives 48000.
ULONG AudioRateHzFromReceiverCode(USHORT code) {
  for (const AudioRateRow& row : kAudioRates) {
    if (row.Code == code) return row.Hz;
  }
  return 0;
}

// The same lookup over the channel-status table, whose codes differ: 3 here means 32000 Hz, while
// receiver code 3 means 48000. An unlisted code such as 1 gives 0.
ULONG AudioRateHzFromChannelStatus(UCHAR code) {
  for (const AudioRateRow& row : kChannelStatusRates) {
    if (row.Code == code) return row.Hz;
  }
  return 0;
}

// ---- stored values ------------------------------------------------------------------------

NTSTATUS HwStoreOptionSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kNeedNothing);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // Stored as given, with no range check and no effect on hardware.
  call.Device->m_StoredOption = Read32(call.In);
  return STATUS_SUCCESS;
}

NTSTATUS HwNopSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Runs the shared checks and reports their result; the value itself is discarded.
  return BeginValueSet(irp, request, data, kNeedNothing).Status;
}

NTSTATUS HwStandardDetectGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // The field is read and written through interlocked calls. The compare-exchange with 0 and 0
  // reads the value and leaves it unchanged either way.
  auto* flag = reinterpret_cast<volatile LONG*>(&call.Device->m_StandardDetectEnable);
  return AnswerValue(irp, call.Out, static_cast<ULONG>(InterlockedCompareExchange(flag, 0, 0)));
}

NTSTATUS HwStandardDetectSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kNeedNothing);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  auto* flag = reinterpret_cast<volatile LONG*>(&call.Device->m_StandardDetectEnable);
  // Any 32-bit value is stored as sent; nothing limits it to 0 or 1.
  InterlockedExchange(flag, static_cast<LONG>(Read32(call.In)));
  return STATUS_SUCCESS;
}

NTSTATUS HwVideoStandardGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  return AnswerValue(irp, call.Out, call.Device->m_DecoderVideoStandard);
}

NTSTATUS HwInputVolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // The instance and the data buffer both carry a full InputVolumeInfo; the answer rewrites the
  // data buffer in place.
  const HwCall call = Begin(irp, request, data, sizeof(InputVolumeInfo), sizeof(InputVolumeInfo), kNeedData);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  InputVolumeInfo in;
  memcpy(&in, call.In, sizeof(in));
  // Only sub-ids 1 and 2 are served; anything else fails before the data buffer is touched.
  if (in.SubId != 1 && in.SubId != 2) return STATUS_INVALID_PARAMETER;
  const CCaptureDevice* device = call.Device;
  UCHAR* out = call.Out;
  Write32(out + offsetof(InputVolumeInfo, InputType), in.InputType);
  Write32(out + offsetof(InputVolumeInfo, SubId), in.SubId);
  // The Zero field and the four bytes after it are cleared, which covers eight bytes.
  Write32(out + offsetof(InputVolumeInfo, Zero), 0);
  Write32(out + offsetof(InputVolumeInfo, Zero) + 4, 0);
  // Input types pick a stored volume: 1 the T volume, 2, 3 and 9 the L volume, 4 the F volume. Any
  // other type leaves the Volume bytes as the client sent them but still succeeds.
  switch (in.InputType) {
    case 1:
      Write32(out + offsetof(InputVolumeInfo, Volume), device->m_TVol);
      break;
    case 2:
    case 3:
    case 9:
      Write32(out + offsetof(InputVolumeInfo, Volume), device->m_LVol);
      break;
    case 4:
      Write32(out + offsetof(InputVolumeInfo, Volume), device->m_FVol);
      break;
    default:
      break;  // the client's own bytes stay
  }
  irp->IoStatus.Information = sizeof(InputVolumeInfo);
  return STATUS_SUCCESS;
}

// Shared by the get and the set, which differ only in whether a data buffer is required. Both
// accept only a value of 1 or 2 and change nothing.
static NTSTATUS CheckSubId(PIRP irp, PKSIDENTIFIER request, PVOID data, ULONG needs) {
  const HwCall call = Begin(irp, request, data, kCheckSubIdBytes, kCheckSubIdBytes, needs);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const ULONG value = Read32(call.In);
  if (value != 1 && value != 2) return STATUS_INVALID_PARAMETER;
  // Only the get, which has a data buffer, reports bytes returned; the set returns 0 bytes.
  if (call.Out) irp->IoStatus.Information = kCheckSubIdBytes;
  return STATUS_SUCCESS;
}
NTSTATUS HwCheckSubIdGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return CheckSubId(irp, request, data, kNeedData);
}
NTSTATUS HwCheckSubIdSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return CheckSubId(irp, request, data, kNeedNothing);
}

NTSTATUS HwLtcsGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // A value waiting for the device is the one the next capture takes.
  const LONG pending = InterlockedCompareExchange(&call.Device->m_PendingLtcs, 0, 0);
  // A deferred value wins over the stored m_LTCS until it is taken, so a get right after a
  // deferred set echoes the new value.
  return AnswerValue(irp, call.Out,
                     pending != CCaptureDevice::kNoPendingValue ? static_cast<ULONG>(pending) : call.Device->m_LTCS);
}

NTSTATUS HwLtcsSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kNeedNothing);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const ULONG value = Read32(call.In);
  CCaptureDevice* device = call.Device;
  // The receivers' colour output follows it whenever they are programmed again.
  SetPreference(irp, device, &device->m_PendingLtcs, value <= 2 ? static_cast<LONG>(value) : 1,
                [device](LONG ltcs) { device->m_LTCS = static_cast<ULONG>(ltcs); });
  return STATUS_SUCCESS;
}

NTSTATUS HwScalerNeededGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // Read interlocked, like the standard-detect flag; the value is answered as stored.
  return AnswerValue(irp, call.Out, static_cast<ULONG>(InterlockedCompareExchange(&call.Device->m_ScalerNeeded, 0, 0)));
}

NTSTATUS HwUsb3StatusGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // Any nonzero m_SuperSpeed is reported as 1.
  return AnswerValue(irp, call.Out, call.Device->m_SuperSpeed ? 1 : 0);
}

NTSTATUS HwXferSizeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  return AnswerValue(irp, call.Out, call.Device->m_PacketsPerTransfer);
}

NTSTATUS HwDriverVersionGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, kDriverVersionBytes, kDriverVersionBytes, kNeedData);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // NUL-terminated and cut to the record; the bytes after the NUL are zero.
  memset(call.Out, 0, kDriverVersionBytes);
  const size_t length = strlen(g_DriverVersionText);
  // At most kDriverVersionBytes - 1 characters are copied into the zeroed record, so it always
  // ends in a NUL. For example, a 40-character text in a 32-byte record keeps 31 characters.
  memcpy(call.Out, g_DriverVersionText, length < kDriverVersionBytes ? length : kDriverVersionBytes - 1);
  irp->IoStatus.Information = kDriverVersionBytes;
  return STATUS_SUCCESS;
}

// ---- I2C ----------------------------------------------------------------------------------

NTSTATUS HwI2cSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Writes need the privilege and the bridge factory. No data buffer is needed because the record
  // comes in the instance.
  const HwCall call = Begin(irp, request, data, sizeof(I2cRequest), sizeof(I2cRequest), kPrivileged | kNeedFactory);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  I2cRequest in;
  memcpy(&in, call.In, sizeof(in));
  // The write count is checked against kI2cMaxWrite before the bytes are used; the read part of
  // the record plays no role in a set.
  if (in.WriteCount > kI2cMaxWrite) return STATUS_INVALID_PARAMETER;
  CCaptureDevice* device = call.Device;
  // Runs before the write and regardless of its outcome, so the chip power moves even if the I2C
  // write then fails.
  ReceiverPowerSelect(device, in);
  CI2CAccess* i2c = device->m_pI2CAccess;
  // Without an I2C access object the set fails the same way as a refused write.
  if (!i2c || !i2c->Write(in.Address, in.WriteCount, in.WriteBytes, in.Bus)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS HwI2cGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Whether the get writes registers decides who may send it: the record is looked at
  // only once it lies whole in the instance.
  BOOLEAN writes = FALSE;
  // This peek runs before Begin's size checks. It only decides whether the privilege is demanded;
  // Begin still validates the IRP, request and sizes.
  if (irp && request) {
    const PropertyBuffers buffers = PropertyBuffersOf(irp, request, data);
    if (buffers.InstanceBytes >= sizeof(I2cRequest)) {
      I2cRequest peek;
      memcpy(&peek, buffers.Instance, sizeof(peek));
      writes = I2cGetWrites(peek);
    }
  }
  // A read-only get (one address byte and a nonzero read count) needs no privilege. Any other form
  // is treated as a write and needs it.
  const HwCall call = Begin(irp, request, data, sizeof(I2cRequest), sizeof(I2cRequest),
                            kNeedData | kNeedFactory | (writes ? kPrivileged : kNeedNothing));
  if (!NT_SUCCESS(call.Status)) return call.Status;
  I2cRequest in;
  memcpy(&in, call.In, sizeof(in));
  // Both counts are bounded before any transfer, which also bounds the later memset of the read
  // area.
  if (in.WriteCount > kI2cMaxWrite || in.ReadCount > kI2cMaxRead) return STATUS_INVALID_PARAMETER;
  CI2CAccess* i2c = call.Device->m_pI2CAccess;
  // The read bytes land in the data buffer at the record's ReadBytes offset; the rest of the data
  // record keeps what the client sent.
  UCHAR* readBytes = call.Out + offsetof(I2cRequest, ReadBytes);
  BOOLEAN done = FALSE;
  if (i2c) {
    // Without a read part the request is a plain write.
    done = in.ReadCount == 0 ? i2c->Write(in.Address, in.WriteCount, in.WriteBytes, in.Bus)
                             : i2c->WriteRead(in.Address, in.WriteCount, in.WriteBytes, in.ReadCount, readBytes,
                                              in.Bus);
  }
  if (!done) {
    // Only ReadCount bytes are cleared, so a failed plain write (ReadCount 0) clears nothing.
    memset(readBytes, 0, in.ReadCount);
    return STATUS_UNSUCCESSFUL;
  }
  irp->IoStatus.Information = sizeof(I2cRequest);
  return STATUS_SUCCESS;
}

// ---- bridge GPIO ----------------------------------------------------------------------------

NTSTATUS HwFx3GpioSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(Fx3GpioRequest), sizeof(Fx3GpioRequest), kPrivileged | kNeedBridge | kNeedD0);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  Fx3GpioRequest in;
  memcpy(&in, call.In, sizeof(in));
  // The bridge status is passed back unchanged rather than collapsed by HardwareResult.
  return call.Device->m_pBridge->SetGpio(in.Gpio, in.Direction, in.Value);
}

NTSTATUS HwFx3GpioGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Begin still runs, so a bad buffer, a missing device or a device not in D0 report their own
  // status before STATUS_NOT_SUPPORTED.
  const HwCall call = Begin(irp, request, data, sizeof(Fx3GpioRequest), sizeof(Fx3GpioRequest), kNeedData | kNeedD0);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // The bridge firmware has no GPIO read: a success here would pass the client's own
  // bytes off as the line's state.
  return STATUS_NOT_SUPPORTED;
}

// ---- SPI flash ------------------------------------------------------------------------------

// The count and mode of a program or read request: 1..512 bytes of the array, or the
// one status byte.
static BOOLEAN FlashRequestValid(const SpiFlashRequest& in) {
  // The count is big-endian over two bytes. For example, CountHigh 0x02 and CountLow 0x00 give
  // 512; 0x02 and 0x01 give 513, which the array mode refuses.
  const ULONG count = static_cast<ULONG>(in.CountHigh) << 8 | in.CountLow;
  if (in.RegisterMode == FX3_FLASH_MODE_ARRAY) return count >= 1 && count <= kSpiMaxCount;
  // Status-register mode accepts only a count of 1; modes other than 0 and 1 are refused outright.
  if (in.RegisterMode == FX3_FLASH_MODE_STATUS) return count == 1;
  return FALSE;
}

NTSTATUS HwSpiFlashSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(SpiFlashRequest), sizeof(SpiFlashRequest), kPrivileged | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // The 520-byte record is copied whole, so the bridge reads its data from the copy.
  auto* in = static_cast<SpiFlashRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SpiFlashRequest), KREL_POOL_TAG));
  // The pool copy fails as STATUS_INSUFFICIENT_RESOURCES before the request is validated.
  if (!in) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(in, call.In, sizeof(*in));
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // An invalid count or mode skips the bridge call but still frees the copy and returns
  // STATUS_INVALID_PARAMETER.
  if (FlashRequestValid(*in)) {
    status = HardwareResult(call.Device->m_pBridge->WriteFlash(in->Selector, in->PageHigh, in->PageLow, in->CountHigh,
                                                                in->CountLow, in->Data, in->RegisterMode));
  }
  // Freed on every path after the allocation, whether or not the bridge was called.
  ExFreePoolWithTag(in, KREL_POOL_TAG);
  return status;
}

NTSTATUS HwSpiFlashGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, sizeof(SpiFlashRequest), sizeof(SpiFlashRequest),
                            kNeedData | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // Only the fields around the data are read; the data goes straight to the reply.
  SpiFlashRequest head;
  // Each field is read as one byte at its offset, so the request is never copied whole onto the
  // stack.
  head.Selector = call.In[offsetof(SpiFlashRequest, Selector)];
  head.PageHigh = call.In[offsetof(SpiFlashRequest, PageHigh)];
  head.PageLow = call.In[offsetof(SpiFlashRequest, PageLow)];
  head.CountHigh = call.In[offsetof(SpiFlashRequest, CountHigh)];
  head.CountLow = call.In[offsetof(SpiFlashRequest, CountLow)];
  head.RegisterMode = call.In[offsetof(SpiFlashRequest, RegisterMode)];
  if (!FlashRequestValid(head)) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status =
      call.Device->m_pBridge->ReadFlash(head.Selector, head.PageHigh, head.PageLow, head.CountHigh, head.CountLow,
                                        call.Out + offsetof(SpiFlashRequest, Data), head.RegisterMode);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  irp->IoStatus.Information = sizeof(SpiFlashRequest);
  return STATUS_SUCCESS;
}

NTSTATUS HwSpiEraseSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(SpiFlashRequest), sizeof(SpiFlashRequest), kPrivileged | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const UCHAR selector = call.In[offsetof(SpiFlashRequest, Selector)];
  const UCHAR mode = call.In[offsetof(SpiFlashRequest, EraseMode)];
  const UCHAR sector = call.In[offsetof(SpiFlashRequest, Sector)];
  // Mode 0 erases one sector and mode 1 the chip; the sector byte is passed in both cases, and
  // other modes are refused before the bridge is called.
  if (mode != FX3_FLASH_MODE_ARRAY && mode != FX3_FLASH_MODE_STATUS) return STATUS_INVALID_PARAMETER;
  return HardwareResult(call.Device->m_pBridge->EraseFlash(selector, sector, mode));
}

// ---- the throughput test ------------------------------------------------------------------

NTSTATUS HwUsbXferTestSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(UsbXferTest), sizeof(UsbXferTest), kPrivileged | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  UsbXferTest in;
  memcpy(&in, call.In, sizeof(in));
  CCaptureDevice* device = call.Device;
  // A pin's attach and its RUN check take the same mutex: no stream starts between
  // the check and the test's start.
  KeWaitForSingleObject(&device->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  // With any pin streaming the test is neither started nor stopped, and the set fails with
  // STATUS_INSUFFICIENT_RESOURCES.
  if (InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0) == 0) {
    // The time-out (0 s means 60 s) stops the test through the device's work item.
    if (in.Run == 1) {
      // Only Run 1 arms the timer; every other value cancels it, including values that
      // RunSpeedTest itself ignores.
      device->ArmUsbTestTimer(in.Seconds);
    } else {
      device->CancelUsbTestTimer();
    }
    // Only an exact STATUS_SUCCESS counts; any other success code from the bridge is reported as a
    // failure.
    status = device->m_pBridge->RunSpeedTest(in.Run) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  KeReleaseMutex(&device->m_PinSlotMutex, FALSE);
  return status;
}

NTSTATUS HwUsbXferTestGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(UsbXferTest), sizeof(UsbXferTest), kNeedData | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // Run is taken from the client's instance, not from the bridge. It only matters when fetching
  // the result fails: a Run of 0 then cancels the time-out.
  const UCHAR run = call.In[offsetof(UsbXferTest, Run)];
  ULONG packetSize = 0, good = 0, bad = 0;
  UCHAR running = 0;
  if (call.Device->m_pBridge->GetSpeedTestResult(&packetSize, &good, &bad, &running) != STATUS_SUCCESS) {
    if (run == 0) call.Device->CancelUsbTestTimer();
    return STATUS_UNSUCCESSFUL;
  }
  Write32(call.Out + offsetof(UsbXferTest, PacketSize), packetSize);
  Write32(call.Out + offsetof(UsbXferTest, Good), good);
  Write32(call.Out + offsetof(UsbXferTest, Bad), bad);
  // The data record's Run byte is overwritten with the bridge's running flag, 1 while the test
  // runs.
  call.Out[offsetof(UsbXferTest, Run)] = running;
  irp->IoStatus.Information = sizeof(UsbXferTest);
  return STATUS_SUCCESS;
}

// ---- selective suspend ------------------------------------------------------------------------

NTSTATUS HwIdleHoldSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kPrivileged);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  // With selective suspend off the set succeeds and the hold count is untouched.
  if (!device->m_SSEnable) return STATUS_SUCCESS;
  // A value of 1 releases and every other value holds.
  const BOOLEAN release = Read32(call.In) == 1;
  // A release without a hold leaves the count at 0; a hold stops at the largest count.
  LONG count = InterlockedCompareExchange(&device->m_IdleHoldCount, 0, 0);
  for (;;) {
    // The compare-exchange loop retries until its own step lands. A release at 0 and a hold at
    // 0x7FFFFFFF leave the count unchanged but still go on to the idle manager below.
    if (release ? count <= 0 : count == 0x7FFFFFFF) break;
    const LONG next = release ? count - 1 : count + 1;
    const LONG seen = InterlockedCompareExchange(&device->m_IdleHoldCount, next, count);
    if (seen == count) break;
    count = seen;
  }
  // The last release lets the device idle again; a hold brings it back to D0.
  CIdleManager* idle = device->m_pIdleManager;
  if (!idle) return STATUS_SUCCESS;
  // After a release, SetBusy(1) is called only when the count reads 0 again. For example, two
  // holds then one release leave 1 and make no call.
  if (release) return InterlockedCompareExchange(&device->m_IdleHoldCount, 0, 0) == 0 ? idle->SetBusy(1) : STATUS_SUCCESS;
  // Every hold calls SetBusy(0), even when the count was already at its limit.
  return idle->SetBusy(0);
}

// ---- bridge stream state, LEDs, GPIF ------------------------------------------------------

NTSTATUS HwBridgeOptionGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data, kNeedFactory);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  ULONG state = 0;
  // GetStreamState's return is not checked; on failure the answer is whatever it left in `state`,
  // starting from 0.
  call.Device->m_pBridgeFactory->GetStreamState(&state);
  return AnswerValue(irp, call.Out, state);
}

NTSTATUS HwBridgeOptionSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Unlike the other value sets, this one also demands a data buffer of at least kHwValueBytes,
  // though the value is read from the instance.
  const HwCall call = BeginValueSet(irp, request, data, kNeedData | kPrivileged | kNeedFactory);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  call.Device->m_pBridgeFactory->SetStreamState(Read32(call.In));
  return STATUS_SUCCESS;
}

NTSTATUS HwLedModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, kLedModeBytes, kLedModeBytes, kPrivileged | kNeedD0);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CLFE3* fpga = call.Device->m_pFpga;
  if (!fpga) return STATUS_INSUFFICIENT_RESOURCES;
  // Only the first instance byte selects the program.
  const UCHAR mode = call.In[0];
  for (const LedProgram& program : kLedPrograms) {
    if (program.Mode != mode) continue;
    // A fixed program is one call on the FPGA object, its result collapsed to success or failure.
    if (program.Fixed) return HardwareResult((fpga->*program.Fixed)());
    // Every write is tried, so that one refused slot leaves the others set.
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < program.Count; ++i) {
      const NTSTATUS written = fpga->WriteRegister(program.Writes[i].Reg, program.Writes[i].Value);
      // Only the first failure changes the status, and the loop continues, so the remaining
      // registers are still written.
      if (NT_SUCCESS(status) && !NT_SUCCESS(written)) status = STATUS_UNSUCCESSFUL;
    }
    return status;
  }
  return STATUS_SUCCESS;  // a mode without a program changes nothing
}

NTSTATUS HwGpifResetSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, 0, 0, kPrivileged);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  CFx3Bridge* bridge = device->m_pBridge;
  CLFE3* fpga = device->m_pFpga;
  // Every step runs; the first that failed is the answer.
  NTSTATUS status = bridge ? HardwareResult(bridge->ResetGpif()) : STATUS_INSUFFICIENT_RESOURCES;
  // 100 ms pass between the GPIF reset and idle mode, and again before work mode.
  SleepMs(kGpifStepMs);
  const NTSTATUS idle = fpga ? HardwareResult(fpga->SetIdleMode()) : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = idle;
  SleepMs(kGpifStepMs);
  const NTSTATUS work = fpga ? HardwareResult(fpga->SetWorkMode()) : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = work;
  return status;
}

// ---- audio, scaler -------------------------------------------------------------------------------

NTSTATUS HwAudioSampleRateGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  CBrixVDecoderIT6603* firstRx = device->m_pHdmiReceiver1;
  if (!rx && !firstRx) return STATUS_INSUFFICIENT_RESOURCES;
  // An instance value other than 1 succeeds with nothing written and zero bytes returned.
  if (Read32(call.In) != 1) return STATUS_SUCCESS;
  ULONG hz = 0;
  // The second board asks its receiver for a rate code, and the first board reads the
  // channel-status code from byte 2 of the input audio info. A failed read, an unknown code or
  // another board index answers 0 Hz.
  if (device->m_BoardIndex == kSecondBoard) {
    USHORT code = 0;
    if (rx && NT_SUCCESS(rx->HAL_MwRxGetAudioSampFreq(&code))) hz = AudioRateHzFromReceiverCode(code);
  } else if (device->m_BoardIndex == 0 && firstRx) {
    UCHAR info[3] = {};
    firstRx->GetInputAudioInfo(info);
    hz = AudioRateHzFromChannelStatus(info[2]);
  }
  return AnswerValue(irp, call.Out, hz);
}

NTSTATUS HwUserScalerGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // A preference waiting for the device is the one the next capture takes.
  const LONG pending = InterlockedCompareExchange(&call.Device->m_PendingUserScaler, 0, 0);
  // A deferred preference is answered as is, without asking the device.
  if (pending != CCaptureDevice::kNoPendingValue) return AnswerValue(irp, call.Out, static_cast<ULONG>(pending));
  UCHAR enabled = 0;
  const NTSTATUS status = call.Device->GetUserEnableScaler(&enabled);
  // The answer is 1 only when the query succeeded and reported enabled. Bytes-returned is set and
  // the query's own status returned even when it failed.
  Write32(call.Out, NT_SUCCESS(status) && enabled ? 1 : 0);
  irp->IoStatus.Information = kHwValueBytes;
  return status;
}

NTSTATUS HwUserScalerSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kNeedNothing);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  // Taking it checks the input again, which settles a running stream anew.
  SetPreference(irp, device, &device->m_PendingUserScaler, Read32(call.In) != 0 ? 1 : 0,
                [device](LONG enabled) { device->TakeUserScaler(static_cast<UCHAR>(enabled)); });
  return STATUS_SUCCESS;
}

NTSTATUS HwScalerModeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueGet(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  // With the scaler flag in the board descriptor the stored mode is answered; otherwise the FPGA's
  // own scaler enable is.
  if (ConverterFitted(device)) return AnswerValue(irp, call.Out, device->m_SCALER_OP_MODE);
  if (!device->m_pFpga) return STATUS_INSUFFICIENT_RESOURCES;
  return AnswerValue(irp, call.Out, device->m_pFpga->getEnableFPGAScaler());
}

NTSTATUS HwScalerModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = BeginValueSet(irp, request, data, kPrivileged);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  const ULONG value = Read32(call.In);
  // Mode 2 is always stored. Modes 0 and 1 are stored only with a converter, and go to the FPGA
  // otherwise. Values above 2 change nothing and still succeed.
  if (value == 2 || (value <= 1 && ConverterFitted(device))) {
    device->m_SCALER_OP_MODE = value;
  } else if (value <= 1) {
    if (!device->m_pFpga) return STATUS_INSUFFICIENT_RESOURCES;
    device->m_pFpga->setEnableFPGAScaler(value);
  }
  return STATUS_SUCCESS;
}

// ---- board descriptor, host controller, picture position ------------------------------------------

NTSTATUS HwHwInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // The instance needs only four bytes, while the data buffer must hold kHwInfoBytes.
  const HwCall call = Begin(irp, request, data, kHwValueBytes, kHwInfoBytes, kNeedData | kNeedFactory | kNeedBridge);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  // One page pair from the bridge flash; the descriptor is its last 32 bytes.
  auto* page = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, FX3_FLASH_MAX_COUNT, KREL_POOL_TAG));
  if (!page) return STATUS_INSUFFICIENT_RESOURCES;
  // Counts 512 >> 8 = 2 and 512 & 0xFF = 0 ask for one full 512-byte read, whose bytes 480 to 511
  // hold the descriptor.
  const NTSTATUS read = call.Device->m_pBridge->ReadFlash(
      FX3_BOARD_FLASH_SELECTOR, FX3_BOARD_DESCRIPTOR_PAGE_HIGH, FX3_BOARD_DESCRIPTOR_PAGE_LOW,
      FX3_FLASH_MAX_COUNT >> 8, FX3_FLASH_MAX_COUNT & 0xFF, page, FX3_FLASH_MODE_ARRAY);
  // Copied before the status is checked. A failed read leaves zeros in the pooled page, so the
  // client receives zeros and a failure status.
  memcpy(call.Out, page + FX3_BOARD_DESCRIPTOR_OFFSET, kHwInfoBytes);
  ExFreePoolWithTag(page, KREL_POOL_TAG);
  if (!NT_SUCCESS(read)) return STATUS_UNSUCCESSFUL;
  irp->IoStatus.Information = kHwInfoBytes;
  return STATUS_SUCCESS;
}

NTSTATUS HwU3HostInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, sizeof(U3HostInfo), sizeof(U3HostInfo), kNeedData);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  const CCaptureDevice* device = call.Device;
  // Copied byte-wise because the record's fields need not be aligned; the values are the last ones
  // stored by the set.
  memcpy(call.Out + offsetof(U3HostInfo, VendorId), &device->m_HostControllerVendorId, sizeof(USHORT));
  memcpy(call.Out + offsetof(U3HostInfo, ProductId), &device->m_HostControllerProductId, sizeof(USHORT));
  call.Out[offsetof(U3HostInfo, SystemDriver)] = device->m_HostControllerDriverFlag;
  irp->IoStatus.Information = sizeof(U3HostInfo);
  return STATUS_SUCCESS;
}

NTSTATUS HwU3HostInfoSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Requires a data buffer of the record's size as well as the privilege, though the values come
  // from the instance.
  const HwCall call = Begin(irp, request, data, sizeof(U3HostInfo), sizeof(U3HostInfo), kNeedData | kPrivileged);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  U3HostInfo in;
  memcpy(&in, call.In, sizeof(in));
  CCaptureDevice* device = call.Device;
  device->m_HostControllerVendorId = in.VendorId;
  device->m_HostControllerProductId = in.ProductId;
  // All three fields are written before the interlocked flag, which is a full barrier, so a reader
  // that sees the flag also sees them.
  device->m_HostControllerDriverFlag = in.SystemDriver;
  // The first capture's wait for this report ends.
  InterlockedExchange(&device->m_HostInfoReceived, 1);
  return STATUS_SUCCESS;
}

NTSTATUS HwPicturePositionGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call = Begin(irp, request, data, sizeof(PicturePositionRequest), kHwValueBytes, kNeedData);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CRXADV7604* rx = call.Device->m_pHdmiReceiver2;
  // Only the second receiver has position controls; without it both the get and the set fail
  // before the request is read.
  if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
  PicturePositionRequest in;
  memcpy(&in, call.In, sizeof(in));
  // An axis of 2 or more clears the answer but still reports zero bytes returned and fails.
  if (in.Axis >= kPositionAxes) {
    Write32(call.Out, 0);
    return STATUS_UNSUCCESSFUL;
  }
  return AnswerValue(irp, call.Out, static_cast<ULONG>(rx->GetPosition(in.Axis, in.Item)));
}

NTSTATUS HwPicturePositionSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const HwCall call =
      Begin(irp, request, data, sizeof(PicturePositionRequest), kHwValueBytes, kNeedData | kPrivileged);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CRXADV7604* rx = call.Device->m_pHdmiReceiver2;
  if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
  PicturePositionRequest in;
  memcpy(&in, call.In, sizeof(in));
  if (in.Axis >= kPositionAxes) return STATUS_UNSUCCESSFUL;
  // This item's value comes from the data buffer.
  const ULONG value = Read32(call.Out) & (in.Axis == 0 ? kHorizontalMask : kVerticalMask);
  return HardwareResult(rx->SetPosition(in.Axis, kPositionSecondArgument, static_cast<LONG>(value)));
}
