// CUsbDevice on the USB bus with the simulated board: configuration of every layout,
// the serial-number value, the synchronous path's IRQL check, time-out, stall and
// removal latch, asynchronous bulk and isochronous reads, the data-error latch that
// silences only the stream pipe, alternate settings and pipe validation.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "tests/driver/usb_board_rig.h"

namespace drivertest {
namespace {

// Each test here first plugs the simulated board with Plug or PlugAndOpen, then works through the
// fixture's usb, bridge, board, pdo and openStatus.
class UsbDeviceTest : public UsbBoardRig {};

// ---- configuration ----------------------------------------------------------------

struct LayoutCase {
  const char* name;
  sim::PipeLayout layout;
  sim::StreamTransport transport;
  // Passed to the board as config.usb.longConfiguration; the test then checks the selected
  // descriptor's wTotalLength against the full descriptor the board holds.
  bool longConfiguration;
  // The value SelectedInterfaceHasPipes must return; false only for the no_endpoints layout.
  bool hasPipes;
};

// gtest prints the case by its name through this overload instead of dumping the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Of the six layouts, only no_endpoints expects no pipes and only isochronous streams over an
// isochronous pipe.
const LayoutCase kLayouts[] = {
    {"single", sim::PipeLayout::SingleInterface, sim::StreamTransport::Bulk, false, true},
    {"single_long", sim::PipeLayout::SingleInterface, sim::StreamTransport::Bulk, true, true},
    {"subclass_one", sim::PipeLayout::SubclassOne, sim::StreamTransport::Bulk, false, true},
    {"plain_long", sim::PipeLayout::Plain, sim::StreamTransport::Bulk, true, true},
    {"isochronous", sim::PipeLayout::SingleInterface, sim::StreamTransport::Isochronous, false, true},
    {"no_endpoints", sim::PipeLayout::NoEndpoints, sim::StreamTransport::Bulk, false, false},
};

class UsbLayoutTest : public UsbDeviceTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UsbLayoutTest, OpenSelectsTheConfiguration) {
  sim::BoardConfig config;
  config.usb.layout = GetParam().layout;
  config.usb.stream = GetParam().transport;
  config.usb.longConfiguration = GetParam().longConfiguration;
  // The layout, transport and descriptor length must be set in the config before Plug, since Open
  // reads them from the board.
  Plug(config);
  Open(false);
  ASSERT_EQ(openStatus, STATUS_SUCCESS);
  EXPECT_EQ(usb->Started, 1u);
  EXPECT_TRUE(board->Configured());
  // The descriptor is packed: compare copies, not references into it.
  const USHORT productId = usb->DeviceDescriptor.idProduct, bcdUsb = usb->DeviceDescriptor.bcdUSB;
  EXPECT_EQ(productId, config.usb.productId);
  EXPECT_EQ(bcdUsb, config.usb.bcdUsb);
  // A configuration longer than the first 265-byte read is read again whole.
  ASSERT_NE(usb->SelectedConfiguration(), nullptr);
  const USHORT totalLength = usb->SelectedConfiguration()->wTotalLength;
  EXPECT_EQ(totalLength, board->Face().ConfigurationDescriptor().size());
  // One interface copy is kept for each interface in the board's descriptor.
  ASSERT_EQ(usb->InterfaceCopyCount, board->Face().InterfaceCount());
  for (ULONG i = 0; i < usb->InterfaceCopyCount; ++i) {
    PUSBD_INTERFACE_INFORMATION info = usb->InterfaceCopy(i);
    ASSERT_NE(info, nullptr);
    for (ULONG p = 0; p < info->NumberOfPipes; ++p)
      EXPECT_EQ(info->Pipes[p].MaximumTransferSize, i == 0 ? 0xFFFFu : 0x20000u) << i << "/" << p;
  }
  EXPECT_EQ(usb->SelectedInterfaceHasPipes(), GetParam().hasPipes);
  // A second open is a no-op.
  NTSTATUS again = STATUS_PENDING;
  Run([&] { again = usb->Open(); });
  EXPECT_EQ(again, STATUS_SUCCESS);
}

// The case name becomes the test's suffix, for example
// Layouts/UsbLayoutTest.OpenSelectsTheConfiguration/single_long.
INSTANTIATE_TEST_SUITE_P(Layouts, UsbLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, OpenOfAnUnconfiguredDeviceFails) {
  Plug();
  // Removing the board before Open leaves it unconfigured, so Open must fail and Started must stay
  // at zero.
  board->Remove();
  Open(false);
  EXPECT_EQ(openStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb->Started, 0u);
}

TEST_F(UsbDeviceTest, ReleaseLeavesNothingInPool) {
  // Sampled before Plug, so the later count must come back to it once both objects are destroyed:
  // every kKrel allocation made in between has to be freed.
  const int64_t before = kx::pool::Stats(kKrel).live;
  Plug();
  Open();
  ASSERT_EQ(openStatus, STATUS_SUCCESS);
  Run([&] {
    // The bridge is destroyed before usb, and each pointer is cleared right after its Destroy so
    // nothing later reaches a freed object.
    bridge->Destroy(1);
    bridge = nullptr;
    usb->Destroy(1);
    usb = nullptr;
  });
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
}

// ---- serial number -------------------------------------------------------------------

const GUID kBdaReceiver = {0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};

struct SerialCase {
  const char* name;
  // The serial the simulated board reports; the no_serial case leaves it empty and expects no
  // value.
  std::string serial;
  // Whether the test registers the kBdaReceiver interface on the pdo before Open; without it no
  // value may appear.
  bool bdaInterface;
  std::u16string value;  // empty: none written
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

// After the first group, each serial character becomes its two hex ASCII digits: "12" gives 3132
// followed by zeros, and of "ABCDEFGHIJKLMNOP" only the first twelve, A to L (41 to 4C), are kept.
const SerialCase kSerials[] = {
    {"twelve_digits", "123456789012", true, u"{3E1DB5E2-3132-3334-3536-373839303132}"},
    {"short_is_padded", "12", true, u"{3E1DB5E2-3132-0000-0000-000000000000}"},
    {"longer_is_cut", "ABCDEFGHIJKLMNOP", true, u"{3E1DB5E2-4142-4344-4546-4748494A4B4C}"},
    {"no_serial", "", true, u""},
    {"no_bda_interface", "123456789012", false, u""},
};

class UsbSerialTest : public UsbDeviceTest, public ::testing::WithParamInterface<SerialCase> {
 protected:
  // The value under the interface key's "Capabilities", or empty.
  std::u16string ReadValue() {
    std::u16string text;
    Run([&] {
      // IoGetDeviceInterfaces allocates the list of symbolic links; it is freed with ExFreePool
      // once the key has been read.
      PWSTR links = nullptr;
      if (!NT_SUCCESS(IoGetDeviceInterfaces(&kBdaReceiver, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links)) ||
          !links)
        return;
      UNICODE_STRING link;
      // Only the first link of the list is used; RtlInitUnicodeString stops at its terminator.
      RtlInitUnicodeString(&link, links);
      HANDLE key = nullptr;
      // A list whose first character is zero holds no link, so no key is opened and the returned
      // text stays empty.
      if (links[0] && NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key))) {
        UNICODE_STRING sub;
        RtlInitUnicodeString(&sub, u"Capabilities");
        OBJECT_ATTRIBUTES attributes;
        // The Capabilities subkey is opened relative to the interface key handle, not by a full
        // path.
        InitializeObjectAttributes(&attributes, &sub, OBJ_CASE_INSENSITIVE, key, nullptr);
        HANDLE capabilities = nullptr;
        if (NT_SUCCESS(ZwOpenKey(&capabilities, KEY_READ, &attributes))) {
          UNICODE_STRING name;
          RtlInitUnicodeString(&name, u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}");
          // Aligned to 8 so it can be read as KEY_VALUE_PARTIAL_INFORMATION; 256 bytes hold the
          // header plus a 38-character braced GUID string in UTF-16.
          alignas(8) uint8_t buffer[256] = {};
          ULONG length = 0;
          if (NT_SUCCESS(ZwQueryValueKey(capabilities, &name, KeyValuePartialInformation, buffer, sizeof(buffer),
                                         &length))) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            EXPECT_EQ(info->Type, (ULONG)REG_SZ);
            // assign reads up to the first zero char16_t; the zeroed buffer gives a terminator
            // even when the stored data ends without one.
            text.assign(reinterpret_cast<const char16_t*>(info->Data));
          }
          ZwClose(capabilities);
        }
        ZwClose(key);
      }
      ExFreePool(links);
    });
    return text;
  }
};

TEST_P(UsbSerialTest, OpenPublishesTheSerialValue) {
  sim::BoardConfig config;
  config.usb.serial = GetParam().serial;
  Plug(config);
  if (GetParam().bdaInterface) {
    Run([&] {
      UNICODE_STRING link{};
      // ReadValue looks under this interface's registry key, so the interface has to exist before
      // Open writes the value.
      ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kBdaReceiver, nullptr, &link), STATUS_SUCCESS);
      // The link returned by the registration is not needed and is freed at once.
      RtlFreeUnicodeString(&link);
    });
  }
  Open(false);
  ASSERT_EQ(openStatus, STATUS_SUCCESS);
  EXPECT_EQ(ReadValue(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Serials, UsbSerialTest, ::testing::ValuesIn(kSerials),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, SerialStringSwapsEachPair) {
  sim::BoardConfig config;
  config.usb.serial = "12345";
  Plug(config);
  Open(false);
  UCHAR serial[16] = {};
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = usb->ReadSerialString(serial); });
  ASSERT_EQ(status, STATUS_SUCCESS);
  // For "12345" the serial bytes are '2','1','4','3', then 0,'5': each pair of characters is
  // swapped, the odd last one paired with a zero, and the rest of the 16 bytes stay zero.
  const UCHAR expected[16] = {0x1D, 0x3E, 0xE2, 0xB5, '2', '1', '4', '3', 0, '5', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<UCHAR>(serial, serial + 16), std::vector<UCHAR>(expected, expected + 16));
}

// ---- the synchronous path ---------------------------------------------------------------

TEST_F(UsbDeviceTest, SynchronousRequestAtDispatchLevelIsRefused) {
  PlugAndOpen();
  NTSTATUS status = STATUS_PENDING;
  Run([&] {
    uint8_t packet[] = {20};
    KIRQL old;
    // The synchronous path has to wait for its transfer, so it must refuse outright at
    // DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    status = usb->BulkTransferSync(bridge->CommandPipe, 0, packet, sizeof(packet));
    // IRQL is restored inside the same Run so nothing after it executes raised.
    KeLowerIrql(old);
  });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // An empty command log shows the refused request never reached the board.
  EXPECT_TRUE(board->CommandLog().empty());
}

TEST_F(UsbDeviceTest, HungRequestTimesOutAfterFiveSecondsAndTheIrpIsReused) {
  PlugAndOpen();
  // The response pipe will not complete this transfer, so only the time-out can end the call.
  board->InjectTransferFault(sim::Pipe::Response, sim::TransferFault::Hang);
  uint8_t reply[4];
  NTSTATUS status = STATUS_PENDING;
  const kx::Ticks start = kx::clock::Now();
  Run([&] { status = usb->BulkTransferSync(bridge->ResponsePipe, 0, reply, sizeof(reply)); });
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  // Measured on the virtual clock: the wait lasts at least five seconds before STATUS_IO_TIMEOUT
  // comes back.
  EXPECT_GE(kx::clock::Now() - start, kx::sec(5));
  // A time-out is not taken for removal.
  EXPECT_EQ(usb->DeviceRemoved, 0);
  // The next request on the same IRP goes through.
  Run([&] { status = bridge->ResetGpif(); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  // Exactly one reset reached the board, so the reused IRP carried the request once.
  EXPECT_EQ(board->GpifResets(), 1u);
}

TEST_F(UsbDeviceTest, RemovalLatchesEveryLaterRequest) {
  PlugAndOpen();
  board->Remove();
  NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING, abort = STATUS_PENDING;
  Run([&] {
    first = bridge->ResetGpif();
    second = bridge->ResetGpif();
    abort = usb->AbortPipe(bridge->StreamPipe, 0);
  });
  // The first request may fail with any status; the latched STATUS_DEVICE_NOT_CONNECTED applies
  // from the second request on, the abort included.
  EXPECT_FALSE(NT_SUCCESS(first));
  EXPECT_EQ(usb->DeviceRemoved, 1);
  EXPECT_EQ(second, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(abort, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbDeviceTest, StallFailsOneRequestWithoutLatching) {
  PlugAndOpen();
  // A stall fails one command transfer; the next ResetGpif succeeds, and neither DeviceRemoved nor
  // DeviceError is set.
  board->InjectTransferFault(sim::Pipe::Command, sim::TransferFault::Stall);
  NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
  Run([&] {
    first = bridge->ResetGpif();
    second = bridge->ResetGpif();
  });
  EXPECT_EQ(first, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second, STATUS_SUCCESS);
  EXPECT_EQ(usb->DeviceRemoved, 0);
  EXPECT_EQ(usb->DeviceError, 0);
}

// ---- asynchronous transfers -------------------------------------------------------------

// One caller-owned transfer: IRP, URB and the last completion it saw.
struct AsyncRead {
  // urb holds uint64_t, so its storage is 8-byte aligned and rounded up: 128 bytes give 17
  // elements, 136 bytes.
  explicit AsyncRead(CUsbDevice* usb, ULONG bytes, ULONG urbBytes = 128) : data(bytes), urb(urbBytes / 8 + 1) {
    irp = IoAllocateIrp((CCHAR)usb->StackSize, FALSE);
    context.Callback = &AsyncRead::Done;
    context.CallbackContext = this;
    context.Irp = irp;
    // The URB is built inside urb's storage, so that vector must not be resized while a transfer
    // is pending.
    context.Urb = reinterpret_cast<PURB>(urb.data());
    // Tells the device how many bytes of urb it may use; several tests below shrink it to check
    // refusal.
    context.UrbLength = urbBytes;
  }
  // The IRP is freed here, so a pending transfer must complete or be aborted before the object
  // goes out of scope.
  ~AsyncRead() { IoFreeIrp(irp); }
  // Completion callback: keeps the last status and byte count and counts calls; the transfer
  // argument is not used.
  static void Done(PVOID self, NTSTATUS status, ULONG count, UsbTransferContext* transfer) {
    auto* read = static_cast<AsyncRead*>(self);
    read->status = status;
    read->count = count;
    read->completions++;
  }
  std::vector<uint8_t> data;
  std::vector<uint64_t> urb;
  PIRP irp = nullptr;
  UsbTransferContext context{};
  NTSTATUS status = STATUS_PENDING;
  ULONG count = 0;
  // Counting completions lets the tests prove that a refused submission is never completed.
  int completions = 0;
};

// One data error on the stream must not silence the bridge; the stream pipe stays
// refused until it has been aborted and streaming restarts on it.
TEST_F(UsbDeviceTest, DataErrorRefusesOnlyTheStreamPipeUntilAborted) {
  PlugAndOpen();
  // The next stream read completes with a data error, which sets DeviceError.
  board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Fail);
  AsyncRead read(usb, 0x10000);
  NTSTATUS submit = STATUS_PENDING;
  Run([&] { submit = usb->BulkRead64KAsync(bridge->StreamPipe, 0, read.data.data(), &read.context); });
  EXPECT_EQ(submit, STATUS_PENDING);
  // 100 ms of virtual time lets the failed read complete.
  kx::clock::Advance(kx::ms(100));
  ASSERT_EQ(read.completions, 1);
  EXPECT_EQ(read.status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(usb->DeviceError, 1);

  NTSTATUS command = STATUS_PENDING, refused = STATUS_PENDING, abort = STATUS_PENDING, again = STATUS_PENDING;
  Run([&] {
    // The command goes first to show the bridge still answers, then the stream read is refused,
    // then the abort clears the latch.
    command = bridge->ResetGpif();
    refused = usb->BulkRead64KAsync(bridge->StreamPipe, 0, read.data.data(), &read.context);
    abort = usb->AbortPipe(bridge->StreamPipe, 0);
  });
  EXPECT_EQ(command, STATUS_SUCCESS);
  EXPECT_EQ(refused, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(abort, STATUS_SUCCESS);
  Run([&] { again = usb->BulkRead64KAsync(bridge->StreamPipe, 0, read.data.data(), &read.context); });
  EXPECT_EQ(again, STATUS_PENDING);
  EXPECT_EQ(usb->DeviceError, 0);
  // The pending read is aborted so its second completion arrives before read is destroyed.
  Run([&] { usb->AbortPipe(bridge->StreamPipe, 0); });
  kx::clock::Advance(kx::ms(100));
  EXPECT_EQ(read.completions, 2);
}

TEST_F(UsbDeviceTest, IsochronousReadTakesWholePacketsOnly) {
  sim::BoardConfig config;
  config.usb.stream = sim::StreamTransport::Isochronous;
  PlugAndOpen(config);
  NTSTATUS alt = STATUS_PENDING;
  // Alternate setting 1 of interface 0 is selected first; the stream pipe is then checked to be
  // isochronous.
  Run([&] { alt = bridge->SelectAltSetting(0, 1); });
  ASSERT_EQ(alt, STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = usb->Pipe(bridge->StreamPipe, 0);
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
  const ULONG packetSize = pipe->MaximumPacketSize;
  const ULONG packets = 8;
  // The data buffer holds 8.5 packets and the URB gets 152 + 12 * 8 = 248 bytes.
  AsyncRead read(usb, packetSize * packets + packetSize / 2, 152 + 12 * packets);
  NTSTATUS submit = STATUS_PENDING;
  // Eight packets plus 7 bytes are asked for; only whole packets are taken, so NumberOfPackets
  // must be 8 and the extra 7 bytes are dropped.
  Run([&] { submit = usb->IsochReadAsync(bridge->StreamPipe, 0, read.data.data(), packetSize * packets + 7,
                                         &read.context); });
  EXPECT_EQ(submit, STATUS_PENDING);
  const struct _URB_ISOCH_TRANSFER& urb = read.context.Urb->UrbIsochronousTransfer;
  EXPECT_EQ(urb.NumberOfPackets, packets);
  EXPECT_EQ(urb.TransferFlags, 7u);
  kx::clock::Advance(kx::ms(50));
  ASSERT_EQ(read.completions, 1);
  EXPECT_EQ(read.status, USBD_STATUS_SUCCESS);
  // The completed length can never pass the eight whole packets.
  EXPECT_LE(urb.TransferBufferLength, packetSize * packets);
}

// The packet count comes from the pipe, the URB buffer from the caller: a read whose
// URB would not fit the caller's buffer is refused before a byte of it is written.
TEST_F(UsbDeviceTest, IsochronousReadRefusesAUrbBufferTooSmallForItsPackets) {
  sim::BoardConfig config;
  config.usb.stream = sim::StreamTransport::Isochronous;
  PlugAndOpen(config);
  NTSTATUS alt = STATUS_PENDING;
  Run([&] { alt = bridge->SelectAltSetting(0, 1); });
  ASSERT_EQ(alt, STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = usb->Pipe(bridge->StreamPipe, 0);
  ASSERT_NE(pipe, nullptr);
  const ULONG packetSize = pipe->MaximumPacketSize;
  // The URB's own layout, which differs between the 32-bit and 64-bit builds.
  const ULONG header = sizeof(struct _URB_ISOCH_TRANSFER);
  // Room for the header and eight packet descriptors, the count a read of packetSize * 8 bytes
  // needs.
  const ULONG needed = header + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * 8;
  struct Row {
    const char* name;
    ULONG urbLength;
    NTSTATUS status;
  } rows[] = {
      {"one byte short", needed - 1, STATUS_INVALID_PARAMETER},
      {"room for four packets", header + ULONG(sizeof(USBD_ISO_PACKET_DESCRIPTOR)) * 4, STATUS_INVALID_PARAMETER},
      {"none stated", 0, STATUS_INVALID_PARAMETER},
      {"exactly enough", needed, STATUS_PENDING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The URB buffer is 64 bytes longer than needed and filled with 0xAB, so a write past the
    // allowed length shows up as a changed byte.
    AsyncRead read(usb, packetSize * 8, needed + 64);
    memset(read.urb.data(), 0xAB, read.urb.size() * sizeof(read.urb[0]));
    read.context.UrbLength = row.urbLength;
    // This value matches no row's expected status, so a submit that never ran fails the check.
    NTSTATUS submit = STATUS_PENDING - 1;
    Run([&] { submit = usb->IsochReadAsync(bridge->StreamPipe, 0, read.data.data(), packetSize * 8, &read.context); });
    EXPECT_EQ(submit, row.status);
    const auto* bytes = reinterpret_cast<const uint8_t*>(read.urb.data());
    // A refused read must leave the whole buffer untouched; an accepted one may use only its first
    // needed bytes.
    const size_t untouchedFrom = row.status == STATUS_PENDING ? needed : 0;
    size_t written = 0;
    for (size_t i = untouchedFrom; i < read.urb.size() * sizeof(read.urb[0]); ++i) written += bytes[i] != 0xAB;
    EXPECT_EQ(written, 0u) << "bytes written past what the read may use";
    // The accepted read is aborted so it completes once before read is destroyed.
    if (row.status == STATUS_PENDING) Run([&] { usb->AbortPipe(bridge->StreamPipe, 0); });
    kx::clock::Advance(kx::ms(50));
    EXPECT_EQ(read.completions, row.status == STATUS_PENDING ? 1 : 0);
  }
}

// The bulk read builds its URB in the caller's buffer too: one too small for it is
// refused before a byte is written.
TEST_F(UsbDeviceTest, BulkReadRefusesAUrbBufferTooSmallForItsRequest) {
  PlugAndOpen();
  const ULONG needed = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  // A stated length of zero and one byte short are both refused.
  for (ULONG urbLength : {0u, needed - 1}) {
    SCOPED_TRACE(urbLength);
    AsyncRead read(usb, 64 * 1024, needed + 64);
    memset(read.urb.data(), 0xAB, read.urb.size() * sizeof(read.urb[0]));
    read.context.UrbLength = urbLength;
    NTSTATUS submit = STATUS_PENDING;
    Run([&] { submit = usb->BulkRead64KAsync(bridge->StreamPipe, 0, read.data.data(), &read.context); });
    EXPECT_EQ(submit, STATUS_INVALID_PARAMETER);
    const auto* bytes = reinterpret_cast<const uint8_t*>(read.urb.data());
    size_t written = 0;
    for (size_t i = 0; i < read.urb.size() * sizeof(read.urb[0]); ++i) written += bytes[i] != 0xAB;
    EXPECT_EQ(written, 0u);
    kx::clock::Advance(kx::ms(50));
    EXPECT_EQ(read.completions, 0);
  }
}

TEST_F(UsbDeviceTest, TransfersOnInvalidPipesAreRefusedBeforeAnyIrp) {
  PlugAndOpen();
  AsyncRead read(usb, 64);
  struct Row {
    const char* name;
    ULONG pipe, interface;
  };
  // A pipe index and an interface index past the end of what the opened board has.
  const Row rows[] = {{"pipe_past_end", 99, 0}, {"interface_past_end", 0, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NTSTATUS sync = STATUS_PENDING, async = STATUS_PENDING, isoch = STATUS_PENDING, abort = STATUS_PENDING;
    Run([&] {
      // One context is shared by all four calls; since each must be refused, none of them
      // completes it.
      sync = usb->BulkTransferSync(row.pipe, row.interface, read.data.data(), 64);
      async = usb->BulkTransferAsync(row.pipe, row.interface, read.data.data(), 64, &read.context);
      isoch = usb->IsochReadAsync(row.pipe, row.interface, read.data.data(), 64, &read.context);
      abort = usb->AbortPipe(row.pipe, row.interface);
    });
    EXPECT_EQ(sync, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(async, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(isoch, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(abort, STATUS_UNSUCCESSFUL);
  }
  // The bulk stream pipe is not isochronous.
  NTSTATUS isoch = STATUS_PENDING;
  // In the default config the stream pipe is bulk, so an isochronous read on it must be refused.
  Run([&] { isoch = usb->IsochReadAsync(bridge->StreamPipe, 0, read.data.data(), 64, &read.context); });
  EXPECT_EQ(isoch, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read.completions, 0);
}

TEST_F(UsbDeviceTest, InterfaceWithoutSettingOneStaysAtZero) {
  sim::BoardConfig config;
  // This board has no alternate setting 1, so only setting 0 can be selected.
  config.usb.alternateSetting1 = false;
  PlugAndOpen(config);
  NTSTATUS zero = STATUS_PENDING, one = STATUS_PENDING, bad = STATUS_PENDING;
  Run([&] {
    zero = usb->SelectAltSetting(0, 0);
    one = usb->SelectAltSetting(0, 1);
    // Interface 7 does not exist, so even setting 0 on it must fail.
    bad = usb->SelectAltSetting(7, 0);
  });
  EXPECT_EQ(zero, STATUS_SUCCESS);
  EXPECT_EQ(one, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bad, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace drivertest
