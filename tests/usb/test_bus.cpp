// The bus against a scriptable fake device: what each URB does, when it completes in
// virtual time, and that every way a transfer can end (data, fault, abort, cancel,
// removal) completes it exactly once.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "tests/usb/fake_device.h"
#include "tests/usb/urb_client.h"

namespace usbtest {
namespace {

// Pipe indexes of interface 0 in the fake's descriptors.
constexpr size_t kOutPipe = 0;
constexpr size_t kInPipe = 1;
constexpr size_t kStreamPipe = 2;
// Index 3 is the isochronous pipe. Its packet size is 0 in setting 0, so only setting 1 can carry
// isochronous reads.
constexpr size_t kIsoPipe = 3;

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15, and so on. Different seeds and sizes
// let a misplaced or merged chunk show.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Uses the `pdo`, fake device and configuration `c` that FakeDeviceTest provides. Configure must
// run before Post, because Post takes pipe handles from `c`.
class BusTest : public FakeDeviceTest {
 protected:
  // A read posted on a pipe with its own buffer.
  struct Read {
    // The request's URB is sizeof(URB) bytes, enough for a bulk transfer. `id` and `log` let tests
    // check completion order.
    explicit Read(size_t size, int id = 0, CompletionLog* log = nullptr) : buffer(size), request(sizeof(URB), id, log) {}
    std::vector<uint8_t> buffer;  // outlives the request, which cancels itself if still pending
    Request request;
    // Meaningful only once the read has completed, when the bus has written the bytes moved into
    // TransferBufferLength.
    ULONG Got() { return request.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength; }
  };
  // Reads the buffer's full size. The send must return STATUS_PENDING even when data is already
  // queued: TransferSizeIsNotLimitedByMaximumTransferSize feeds the pipe before posting.
  void Post(Read& r, size_t pipe) {
    BuildBulk(r.request, c.Pipe(pipe), r.buffer.data(), static_cast<ULONG>(r.buffer.size()), true);
    ASSERT_EQ(r.request.Send(pdo), STATUS_PENDING);
  }
};

// Only the instance ID comes from the test fixture. The vendor and product IDs are read from the
// fake's device descriptor.
TEST_F(BusTest, PlugTakesTheIdentityFromTheDeviceDescriptor) {
  const kx::io::PdoIdentity* id = kx::io::IdentityOf(pdo);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->vendorId, 0x3E1D);
  EXPECT_EQ(id->productId, 0xB5E2);
  EXPECT_EQ(id->instanceId, u"fake1");
}

// Each row asks for `asked` bytes of one descriptor. It expects the device's bytes up to that
// limit, or a stall with nothing moved.
TEST_F(BusTest, DescriptorRequestsReturnAsMuchAsWasAskedFor) {
  const std::vector<uint8_t> device = fake->DeviceDescriptor();
  const std::vector<uint8_t> configuration = fake->ConfigurationDescriptor(0);
  const std::vector<uint8_t> serial = fake->StringDescriptor(3, 0x0409);
  struct Row {
    const char* name;
    UCHAR type, index;
    USHORT language;
    ULONG asked;
    USBD_STATUS usbd;
    std::vector<uint8_t> expected;
  } rows[] = {
      {"device", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, USBD_STATUS_SUCCESS, device},
      {"device, first 8 bytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 8, USBD_STATUS_SUCCESS,
       std::vector<uint8_t>(device.begin(), device.begin() + 8)},
      {"device, large buffer", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 255, USBD_STATUS_SUCCESS, device},
      {"configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, USBD_STATUS_SUCCESS,
       std::vector<uint8_t>(configuration.begin(), configuration.begin() + 9)},
      {"whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 265, USBD_STATUS_SUCCESS, configuration},
      {"language table", USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, USBD_STATUS_SUCCESS, {4, 3, 0x09, 0x04}},
      {"serial", USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409, 255, USBD_STATUS_SUCCESS, serial},
      {"serial, length only", USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409, 4, USBD_STATUS_SUCCESS,
       std::vector<uint8_t>(serial.begin(), serial.begin() + 4)},
      {"serial in another language", USB_STRING_DESCRIPTOR_TYPE, 3, 0x0407, 255, USBD_STATUS_STALL_PID, {}},
      {"unknown string", USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, 255, USBD_STATUS_STALL_PID, {}},
      {"second configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 265, USBD_STATUS_STALL_PID, {}},
      {"unknown type", 0x21, 0, 0, 255, USBD_STATUS_STALL_PID, {}},
  };
  // Each request gets a fresh buffer of exactly `asked` bytes, prefilled with 0xEE. Only the first
  // `got` bytes are compared, `got` being what the bus reports it moved.
  for (const Row& row : rows) {
    Request r;
    std::vector<uint8_t> buffer(row.asked, 0xEE);
    BuildDescriptor(r, row.type, row.index, row.language, buffer.data(), row.asked);
    NTSTATUS status = SendAndSettle(r, pdo);
    EXPECT_EQ(r.usbd(), row.usbd) << row.name;
    // A stall maps to STATUS_UNSUCCESSFUL, and a successful USBD status to STATUS_SUCCESS.
    EXPECT_EQ(status, USBD_SUCCESS(row.usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << row.name;
    ULONG got = r.urb()->UrbControlDescriptorRequest.TransferBufferLength;
    // Asking for more than exists returns only the descriptor's own length: 255 bytes asked of the
    // device descriptor give its 18. A stall must move nothing, so its expected bytes are empty.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), row.expected) << row.name;
  }
}

// After Configure, every pipe of interface 0 has a distinct handle. Selecting setting 1 keeps each
// endpoint at the same index but changes packet sizes and replaces every handle.
TEST_F(BusTest, SelectionReportsEveryPipeAndAlternateSettingsRenewHandles) {
  Configure();
  // The fake recorded configuration value 1 as selected.
  EXPECT_EQ(fake->ConfigurationValue(), 1);
  EXPECT_NE(c.handle, nullptr);
  ASSERT_EQ(c.interfaces.size(), 2u);
  PUSBD_INTERFACE_INFORMATION i0 = c.Interface(0);
  EXPECT_EQ(i0->InterfaceNumber, 0);
  EXPECT_EQ(i0->Class, 0xFF);
  // Interface 1 has subclass 1 and no endpoints.
  EXPECT_EQ(c.Interface(1)->SubClass, 1);
  EXPECT_EQ(c.Interface(1)->NumberOfPipes, 0u);
  ASSERT_EQ(i0->NumberOfPipes, 4u);
  // Per pipe: endpoint, type, packet size in settings 0 and 1, and interval. The isochronous pipe
  // has a packet size of 0 in setting 0.
  struct Expected {
    UCHAR address;
    USBD_PIPE_TYPE type;
    USHORT alt0Packet, alt1Packet;
    UCHAR interval;
  } expected[] = {
      {kOut, UsbdPipeTypeBulk, 512, 512, 0},
      {kIn, UsbdPipeTypeBulk, 512, 512, 0},
      {kStream, UsbdPipeTypeBulk, 512, 512, 0},
      {kIso, UsbdPipeTypeIsochronous, 0, kIsoPacket, 1},
  };
  std::vector<USBD_PIPE_HANDLE> first;
  for (size_t p = 0; p < 4; ++p) {
    const USBD_PIPE_INFORMATION& pipe = c.PipeInfo(0, p);
    EXPECT_EQ(pipe.EndpointAddress, expected[p].address) << "pipe " << p;
    EXPECT_EQ(pipe.PipeType, expected[p].type) << "pipe " << p;
    EXPECT_EQ(pipe.MaximumPacketSize, expected[p].alt0Packet) << "pipe " << p;
    EXPECT_EQ(pipe.Interval, expected[p].interval) << "pipe " << p;
    EXPECT_EQ(pipe.MaximumTransferSize, 0xFFFFu) << "kept as the driver set it";
    EXPECT_NE(pipe.PipeHandle, nullptr);
    // Each handle must differ from every handle before it.
    for (USBD_PIPE_HANDLE h : first) EXPECT_NE(h, pipe.PipeHandle);
    first.push_back(pipe.PipeHandle);
  }

  ASSERT_EQ(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS);
  // Configure recorded no interface selection; the alternate setting recorded exactly (interface
  // 0, setting 1).
  EXPECT_EQ(fake->InterfaceSelections(), (std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}}));
  for (size_t p = 0; p < 4; ++p) {
    const USBD_PIPE_INFORMATION& pipe = c.PipeInfo(0, p);
    EXPECT_EQ(pipe.EndpointAddress, expected[p].address) << "same index, same endpoint in setting 1";
    EXPECT_EQ(pipe.MaximumPacketSize, expected[p].alt1Packet) << "pipe " << p;
    EXPECT_NE(pipe.PipeHandle, first[p]);
  }
  // A handle of the replaced setting names no pipe any more.
  Request r;
  uint8_t byte = 0;
  BuildBulk(r, first[kOutPipe], &byte, 1, false);
  EXPECT_EQ(SendAndSettle(r, pdo), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.usbd(), USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Each row sends one ill-formed request, and the bus must complete it once with the listed
// statuses without touching the device. The out pipe must still work afterwards.
TEST_F(BusTest, MalformedRequestsFailCleanly) {
  Configure(true);
  std::vector<uint8_t> buffer(64 * 1024);
  std::vector<uint8_t> otherConfiguration = c.configuration;
  otherConfiguration[5] = 7;  // bConfigurationValue no configuration has
  // Builds a well-formed select-configuration URB for interfaces 0 and 1 in setting 0 from `d` and
  // copies it into the request. It then cuts `dropBytes` off its Length, and frees the pool copy
  // once copied.
  auto selectConfiguration = [&](Request& r, PUSB_CONFIGURATION_DESCRIPTOR d, size_t dropBytes) {
    std::vector<USBD_INTERFACE_LIST_ENTRY> list = {
        {USBD_ParseConfigurationDescriptorEx(d, d, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(d, d, 1, 0, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(d, list.data());
    ASSERT_NE(urb, nullptr);
    memcpy(r.urb(), urb, urb->UrbHeader.Length);
    r.urb()->UrbHeader.Length = static_cast<USHORT>(urb->UrbHeader.Length - dropBytes);
    ExFreePool(urb);
  };
  struct Row {
    const char* name;
    std::function<NTSTATUS(Request&)> send;
    NTSTATUS status;
    USBD_STATUS usbd;  // USBD_STATUS_PENDING: the URB's status is not the bus's to set
  };
  const Row rows[] = {
      {"no URB", [&](Request& r) { return r.SendControl(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr); },
       STATUS_INVALID_PARAMETER, USBD_STATUS_PENDING},
      {"unknown control code", [&](Request& r) { return r.SendControl(pdo, 0x220FFF, r.urb()); },
       STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_PENDING},
      {"header shorter than a header",
       [&](Request& r) {
         // 4 bytes cannot hold a whole URB header.
         r.urb()->UrbHeader.Length = 4;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_PENDING},
      {"unknown function",
       [&](Request& r) {
         r.urb()->UrbHeader.Length = sizeof(URB);
         r.urb()->UrbHeader.Function = 0x7F;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
      {"bulk URB cut short",
       [&](Request& r) {
         BuildBulk(r, c.Pipe(kInPipe), buffer.data(), 512, true);
         // A Length of 40 bytes is less than the bulk URB the request claims to be.
         r.urb()->UrbHeader.Length = 40;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"bulk on no pipe",
       [&](Request& r) {
         BuildBulk(r, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer.data(), 512, true);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"bulk on the isochronous pipe",
       [&](Request& r) {
         // A valid handle, but of the wrong pipe type for a bulk function.
         BuildBulk(r, c.Pipe(kIsoPipe), buffer.data(), 512, true);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"bulk without a buffer",
       [&](Request& r) {
         BuildBulk(r, c.Pipe(kInPipe), nullptr, 512, true);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"isochronous on a bulk pipe",
       [&](Request& r) {
         BuildIsoch(r, c.Pipe(kStreamPipe), buffer.data(), 4, kIsoPacket);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"isochronous packets past the URB",
       [&](Request& r) {
         BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
         // Length covers only 3 packet descriptors while NumberOfPackets stays 4.
         r.urb()->UrbHeader.Length = GET_ISO_URB_SIZE(3);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"isochronous without packets",
       [&](Request& r) {
         BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
         r.urb()->UrbIsochronousTransfer.NumberOfPackets = 0;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"isochronous offsets that do not rise",
       [&](Request& r) {
         BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
         // Packet 2 starts where packet 1 starts, so the offsets do not strictly rise.
         r.urb()->UrbIsochronousTransfer.IsoPacket[2].Offset = r.urb()->UrbIsochronousTransfer.IsoPacket[1].Offset;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"isochronous packet past the buffer",
       [&](Request& r) {
         BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
         // Offsets run i × kIsoPacket, so with room for three packets the fourth starts exactly at
         // the buffer's end.
         r.urb()->UrbIsochronousTransfer.TransferBufferLength = 3 * kIsoPacket;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select interface with a foreign configuration handle",
       [&](Request& r) {
         UsbBuildSelectInterfaceRequest(r.urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(4),
                                        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x10), 0, 0);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select interface of a setting the device lacks",
       [&](Request& r) {
         // Setting 5 is not in the descriptors.
         UsbBuildSelectInterfaceRequest(r.urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(4), c.handle, 0, 5);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select interface too short for its pipes",
       [&](Request& r) {
         // Room for 3 pipes while interface 0 has 4.
         UsbBuildSelectInterfaceRequest(r.urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(3), c.handle, 0, 0);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select interface whose Length runs past the URB",
       [&](Request& r) {
         UsbBuildSelectInterfaceRequest(r.urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(4), c.handle, 0, 0);
         // GET_SELECT_INTERFACE_REQUEST_SIZE(4) covers the whole URB including its header. An
         // interface entry of that Length, starting after the header, therefore ends past the URB.
         r.urb()->UrbSelectInterface.Interface.Length = GET_SELECT_INTERFACE_REQUEST_SIZE(4);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select configuration missing an interface",
       [&](Request& r) {
         // Interface 1 has no pipes, so GET_USBD_INTERFACE_SIZE(0) is exactly its entry. Cutting
         // that many bytes keeps interface 0 and loses interface 1.
         selectConfiguration(r, c.Descriptor(), GET_USBD_INTERFACE_SIZE(0));
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"select configuration of a value the device lacks",
       [&](Request& r) {
         // The copy carries bConfigurationValue 7, which names no configuration of the device.
         selectConfiguration(r, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(otherConfiguration.data()), 0);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
      {"abort of no pipe",
       [&](Request& r) {
         BuildAbort(r, reinterpret_cast<USBD_PIPE_HANDLE>(0x20));
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"descriptor request without a buffer",
       [&](Request& r) {
         BuildDescriptor(r, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, 18);
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"vendor request longer than a control transfer",
       [&](Request& r) {
         r.urb()->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
         r.urb()->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
         r.urb()->UrbControlVendorClassRequest.TransferBuffer = buffer.data();
         // One past 0xFFFF, the largest length a setup packet's 16-bit wLength can carry.
         r.urb()->UrbControlVendorClassRequest.TransferBufferLength = 0x10000;
         return r.Send(pdo);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    // 4096 bytes is enough for every URB the rows build. It is zeroed so rows that set few fields
    // leave the rest empty.
    Request r(4096);
    memset(r.urb(), 0, r.bytes());
    // Preset to USBD_STATUS_PENDING, so the rows where the bus must leave the URB's status alone
    // can check that it stayed unchanged.
    r.urb()->UrbHeader.Status = USBD_STATUS_PENDING;
    // Even a request rejected at once returns STATUS_PENDING, and reports its result through
    // completion.
    EXPECT_EQ(row.send(r), STATUS_PENDING) << row.name;
    // Settles the bus without moving the clock, as AWaitingReadWakesWhenTheDeviceReportsAChange
    // shows, so each row has completed before its checks.
    kx::clock::Quiesce();
    EXPECT_EQ(r.completions(), 1) << row.name;
    EXPECT_EQ(r.status(), row.status) << row.name;
    EXPECT_EQ(r.usbd(), row.usbd) << row.name;
  }
  // None of it touched the device or its pipes.
  EXPECT_EQ(fake->InterfaceSelections().size(), 1u);
  EXPECT_TRUE(fake->Aborted().empty());
  Request r;
  uint8_t byte = 0x5A;
  BuildBulk(r, c.Pipe(kOutPipe), &byte, 1, false);
  EXPECT_EQ(SendAndSettle(r, pdo), STATUS_SUCCESS);
}

// A 256 KiB write and a 4 MiB read each move in a single transfer, even though the pipes report a
// MaximumTransferSize of 0xFFFF.
TEST_F(BusTest, TransferSizeIsNotLimitedByMaximumTransferSize) {
  Configure();
  ASSERT_EQ(c.PipeInfo(0, kOutPipe).MaximumTransferSize, 0xFFFFu);
  std::vector<uint8_t> command = Pattern(256 * 1024, 1);
  Request out;
  BuildBulk(out, c.Pipe(kOutPipe), command.data(), static_cast<ULONG>(command.size()), false);
  EXPECT_EQ(SendAndSettle(out, pdo), STATUS_SUCCESS);
  EXPECT_EQ(out.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, command.size());
  // The fake saw one write holding all 256 KiB, not a series of chunks.
  EXPECT_EQ(fake->Written(kOut), (std::vector<std::vector<uint8_t>>{command})) << "handed over whole";

  std::vector<uint8_t> stream = Pattern(4 << 20, 3);
  // The data is queued before the read is posted. The read still pends and completes only once the
  // bus runs.
  fake->Feed(kStream, stream);
  Read in(stream.size());
  Post(in, kStreamPipe);
  kx::clock::Quiesce();
  ASSERT_TRUE(in.request.done());
  EXPECT_EQ(in.request.status(), STATUS_SUCCESS);
  // One read takes all 4 MiB, since its buffer is exactly that size.
  EXPECT_EQ(in.Got(), stream.size());
  EXPECT_EQ(in.buffer, stream);
}

// Data due at start + 10 ms completes a waiting read at exactly that tick, not one tick before.
// Completion runs at DISPATCH_LEVEL on the bus thread.
TEST_F(BusTest, ReadsWaitForDataInVirtualTimeAndCompleteAtDispatchLevel) {
  Configure();
  const Ticks start = kx::clock::Now();
  std::vector<uint8_t> reply = Pattern(100, 9);
  fake->Feed(kIn, reply, start + kx::ms(10));
  Read r(512);
  Post(r, kInPipe);
  // One tick short of the due time.
  kx::clock::Advance(kx::ms(10) - 1);
  EXPECT_FALSE(r.request.done()) << "the data is not there before its time";
  kx::clock::Advance(1);
  ASSERT_TRUE(r.request.done());
  EXPECT_EQ(r.request.completions(), 1);
  EXPECT_EQ(r.request.status(), STATUS_SUCCESS);
  EXPECT_EQ(r.Got(), reply.size());
  EXPECT_EQ(std::vector<uint8_t>(r.buffer.begin(), r.buffer.begin() + r.Got()), reply);
  EXPECT_EQ(r.request.completionIrql(), DISPATCH_LEVEL);
  EXPECT_NE(r.request.completionThread(), std::this_thread::get_id()) << "completed on the bus thread";
}

// A read waiting on an empty pipe completes as soon as the device reports new data, with no time
// passing.
TEST_F(BusTest, AWaitingReadWakesWhenTheDeviceReportsAChange) {
  Configure();
  Read r(512);
  Post(r, kInPipe);
  // Settles first, so the read is known to be waiting before the data arrives.
  kx::clock::Quiesce();
  EXPECT_FALSE(r.request.done());
  const Ticks before = kx::clock::Now();
  fake->Feed(kIn, Pattern(10, 0));  // notifies the listener
  kx::clock::Quiesce();
  ASSERT_TRUE(r.request.done());
  EXPECT_EQ(r.Got(), 10u);
  EXPECT_EQ(kx::clock::Now(), before) << "no time had to pass";
}

// Six stream reads each get one fed chunk, one per virtual millisecond, in posting order. A read
// on the IN pipe waits throughout.
TEST_F(BusTest, ReadsOfAPipeCompleteInOrderWhileOtherPipesWait) {
  Configure();
  CompletionLog log;
  Read waiting(512, 99, &log);
  Post(waiting, kInPipe);  // never fed: must not hold up the stream pipe
  const size_t sizes[] = {512, 100, 4096, 1, 700, 2048};
  std::vector<std::unique_ptr<Read>> reads;
  const Ticks start = kx::clock::Now();
  for (size_t k = 0; k < std::size(sizes); ++k) {
    // Chunk k is due at k + 1 ms and every chunk has its own size, so a read that took two chunks,
    // or a chunk split across reads, would show.
    fake->Feed(kStream, Pattern(sizes[k], static_cast<uint8_t>(k)), start + kx::ms(static_cast<int64_t>(k) + 1));
    reads.push_back(std::make_unique<Read>(4096, static_cast<int>(k), &log));
    Post(*reads.back(), kStreamPipe);
  }
  for (size_t k = 0; k < reads.size(); ++k) {
    kx::clock::Advance(kx::ms(1));
    std::vector<int> expected;
    // After k + 1 ms, reads 0 to k and nothing else have completed.
    for (size_t j = 0; j <= k; ++j) expected.push_back(static_cast<int>(j));
    EXPECT_EQ(log.Ids(), expected) << "after " << k + 1 << " ms";
    EXPECT_EQ(reads[k]->Got(), sizes[k]);
    EXPECT_EQ(std::vector<uint8_t>(reads[k]->buffer.begin(), reads[k]->buffer.begin() + sizes[k]),
              Pattern(sizes[k], static_cast<uint8_t>(k)));
  }
  EXPECT_FALSE(waiting.request.done());
}

// A request sent from a layer thread at PASSIVE_LEVEL is carried out on that thread
// while the bus is idle: done, at DISPATCH_LEVEL, when IoCallDriver returns. It still
// queues behind a transfer of its pipe that waits, and then completes on the bus thread.
TEST_F(BusTest, ARequestFromALayerThreadRunsThereButNeverOvertakesItsPipe) {
  Configure();
  std::vector<uint8_t> command = Pattern(64, 5);
  Request out;
  bool doneOnReturn = false;
  std::thread::id caller;
  // The send and the done check both run inside the call, so `doneOnReturn` sees the request's
  // state as the send returned.
  ASSERT_TRUE(kx::Call([&] {
    caller = std::this_thread::get_id();
    BuildBulk(out, c.Pipe(kOutPipe), command.data(), static_cast<ULONG>(command.size()), false);
    EXPECT_EQ(out.Send(pdo), STATUS_PENDING);
    doneOnReturn = out.done();
  }));
  EXPECT_TRUE(doneOnReturn);
  EXPECT_EQ(out.status(), STATUS_SUCCESS);
  EXPECT_EQ(out.completionIrql(), DISPATCH_LEVEL);
  // Carried out on the calling thread itself.
  EXPECT_EQ(out.completionThread(), caller);
  EXPECT_EQ(fake->Written(kOut), (std::vector<std::vector<uint8_t>>{command}));

  CompletionLog log;
  Read first(512, 1, &log), second(512, 2, &log);
  const Ticks start = kx::clock::Now();
  // The first read's data is due in 10 ms.
  fake->Feed(kIn, Pattern(10, 1), start + kx::ms(10));
  Post(first, kInPipe);
  kx::clock::Quiesce();
  fake->Feed(kIn, Pattern(20, 2));  // readable at once, but the first read waits
  // Posted from a layer thread while the first read on the same pipe still waits. It must queue
  // rather than take the data that is ready.
  ASSERT_TRUE(kx::Call([&] { Post(second, kInPipe); }));
  EXPECT_TRUE(log.Ids().empty()) << "nothing before the first read's data";
  kx::clock::Advance(kx::ms(10));
  EXPECT_EQ(log.Ids(), (std::vector<int>{1, 2}));
  EXPECT_EQ(first.Got(), 10u);
  EXPECT_EQ(second.Got(), 20u);
  EXPECT_NE(second.request.completionThread(), caller) << "it waited: the bus thread completed it";
}

// Covers a stall and a transfer error, in both directions. The faulted transfer fails with its
// statuses and moves nothing, and the next transfer on the same pipe succeeds.
TEST_F(BusTest, ADeviceFaultFailsThatTransferOnly) {
  Configure();
  struct Row {
    Result fault;
    NTSTATUS status;
    USBD_STATUS usbd;
  } rows[] = {
      {Result::Stall, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
      {Result::Error, STATUS_DEVICE_DATA_ERROR, USBD_STATUS_XACT_ERROR},
  };
  for (const Row& row : rows) {
    for (bool in : {false, true}) {
      const size_t pipe = in ? kInPipe : kOutPipe;
      // Arms a fault that only the next transfer on that endpoint meets, as the second request
      // shows.
      fake->FailNext(in ? kIn : kOut, row.fault);
      // Data is queued before the failing read. The failed read leaves it for the next read, which
      // then moves all 8 bytes.
      if (in) fake->Feed(kIn, Pattern(8, 1));
      std::vector<uint8_t> data(8, 0x11);
      Request failed;
      BuildBulk(failed, c.Pipe(pipe), data.data(), 8, in);
      EXPECT_EQ(SendAndSettle(failed, pdo), row.status);
      EXPECT_EQ(failed.usbd(), row.usbd);
      EXPECT_EQ(failed.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
      // The pipe is not halted: the next transfer goes through (and gets the data).
      Request next;
      BuildBulk(next, c.Pipe(pipe), data.data(), 8, in);
      EXPECT_EQ(SendAndSettle(next, pdo), STATUS_SUCCESS) << (in ? "IN" : "OUT");
      EXPECT_EQ(next.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    }
  }
}

// An abort of the IN pipe cancels its four pending reads in posting order and completes only after
// them. The stream pipe's read stays pending, and the IN pipe works afterwards.
TEST_F(BusTest, AbortCompletesEveryPendingTransferOfThePipeOnceBeforeItself) {
  Configure();
  CompletionLog log;
  std::vector<std::unique_ptr<Read>> reads;
  for (int k = 0; k < 4; ++k) {
    reads.push_back(std::make_unique<Read>(512, k, &log));
    Post(*reads.back(), kInPipe);
  }
  Read other(512, 50, &log);
  Post(other, kStreamPipe);
  // Settles so all five reads are queued before the abort.
  kx::clock::Quiesce();
  Request abort(sizeof(URB), 100, &log);
  BuildAbort(abort, c.Pipe(kInPipe));
  EXPECT_EQ(SendAndSettle(abort, pdo), STATUS_SUCCESS);
  EXPECT_EQ(abort.usbd(), USBD_STATUS_SUCCESS);
  // The abort's own id, 100, comes after every read it cancelled.
  EXPECT_EQ(log.Ids(), (std::vector<int>{0, 1, 2, 3, 100}));
  for (auto& r : reads) {
    EXPECT_EQ(r->request.status(), STATUS_CANCELLED);
    EXPECT_EQ(r->request.usbd(), USBD_STATUS_CANCELED);
  }
  // The fake heard of an abort of kIn only.
  EXPECT_EQ(fake->Aborted(), std::vector<uint8_t>{kIn});
  EXPECT_FALSE(other.request.done()) << "another pipe's transfer is not touched";

  // The pipe keeps working, and nothing completes a second time.
  fake->Feed(kIn, Pattern(20, 2));
  Read after(512);
  Post(after, kInPipe);
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(after.request.status(), STATUS_SUCCESS);
  EXPECT_EQ(after.Got(), 20u);
  // Time passing after the abort completes none of the cancelled reads again.
  for (auto& r : reads) EXPECT_EQ(r->request.completions(), 1);
}

// Cancelling the middle one of three reads completes that read alone. The other two then take fed
// data in posting order.
TEST_F(BusTest, CancellingOneIrpLeavesTheOthersInOrder) {
  Configure();
  CompletionLog log;
  std::vector<std::unique_ptr<Read>> reads;
  for (int k = 0; k < 3; ++k) {
    reads.push_back(std::make_unique<Read>(512, k, &log));
    Post(*reads.back(), kInPipe);
  }
  kx::clock::Quiesce();
  // Returns true because the IRP was still pending and had a cancel routine.
  EXPECT_TRUE(IoCancelIrp(reads[1]->request.irp()));
  kx::clock::Quiesce();
  EXPECT_EQ(reads[1]->request.status(), STATUS_CANCELLED);
  EXPECT_EQ(reads[1]->request.usbd(), USBD_STATUS_CANCELED);
  EXPECT_FALSE(IoCancelIrp(reads[1]->request.irp())) << "a completed IRP has no cancel routine";
  fake->Feed(kIn, Pattern(5, 0));
  fake->Feed(kIn, Pattern(6, 0));
  kx::clock::Quiesce();
  // The cancelled read completes first; reads 0 and 2 follow once data is fed.
  EXPECT_EQ(log.Ids(), (std::vector<int>{1, 0, 2}));
  // Read 0 takes the 5-byte chunk and read 2 the 6-byte one, skipping the cancelled slot.
  EXPECT_EQ(reads[0]->Got(), 5u);
  EXPECT_EQ(reads[2]->Got(), 6u);
  for (auto& r : reads) EXPECT_EQ(r->request.completions(), 1);
}

// Two 8-packet isochronous reads take 1 ms each, back to back. Start frames are counted in
// milliseconds, and each packet lands in its own place.
TEST_F(BusTest, IsochronousReadsTakeOneServiceIntervalPerPacket) {
  Configure(true);
  const ULONG packets = 8;  // bInterval 1: 125 us each, 1 ms per read
  std::vector<std::unique_ptr<Request>> reads;
  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(packets * kIsoPacket));
  const Ticks start = kx::clock::Now();
  for (int k = 0; k < 2; ++k) {
    reads.push_back(std::make_unique<Request>(GET_ISO_URB_SIZE(packets)));
    BuildIsoch(*reads.back(), c.Pipe(kIsoPipe), buffers[k].data(), packets, kIsoPacket);
    ASSERT_EQ(reads.back()->Send(pdo), STATUS_PENDING);
  }
  // One tick short of 1 ms, which is 8 × 125 us.
  kx::clock::Advance(kx::ms(1) - 1);
  EXPECT_FALSE(reads[0]->done());
  kx::clock::Advance(1);
  ASSERT_TRUE(reads[0]->done());
  EXPECT_FALSE(reads[1]->done()) << "the second read follows the first back to back";
  kx::clock::Advance(kx::ms(1));
  ASSERT_TRUE(reads[1]->done());
  // The fake is called once per read, at the moment each read ends.
  EXPECT_EQ(fake->IsochCalls(), (std::vector<Ticks>{start + kx::ms(1), start + kx::ms(2)}));
  for (int k = 0; k < 2; ++k) {
    struct _URB_ISOCH_TRANSFER& u = reads[k]->urb()->UrbIsochronousTransfer;
    EXPECT_EQ(reads[k]->status(), STATUS_SUCCESS);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_SUCCESS);
    // Frame numbers are virtual milliseconds, so read k starts at frame (start + k ms) / 1 ms.
    EXPECT_EQ(u.StartFrame, static_cast<ULONG>((start + kx::ms(k)) / kx::ms(1)));
    EXPECT_EQ(u.ErrorCount, 0u);
    EXPECT_EQ(u.TransferBufferLength, packets * kIsoPacket);
    for (ULONG i = 0; i < packets; ++i) {
      EXPECT_EQ(u.IsoPacket[i].Length, kIsoPacket);
      EXPECT_EQ(u.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
      // The first byte of each packet is expected to be its running number across both reads: read
      // 1, packet 3 holds 8 + 3 = 11.
      EXPECT_EQ(buffers[k][i * kIsoPacket], k * packets + i) << "packet " << i << " landed at its offset";
    }
  }
}

// A packet's room is the gap to the next offset, or to TransferBufferLength for the last packet. A
// packet larger than its room is cut to fit and marked as an overrun.
TEST_F(BusTest, IsochronousPacketsAreClampedToTheirRoom) {
  Configure(true);
  struct Row {
    const char* name;
    uint32_t deviceBytes;                // what the device sends per packet
    std::vector<ULONG> offsets;          // the transfer's packet layout
    ULONG transferLength;
    Result fault;
    NTSTATUS status;
    USBD_STATUS usbd;
    // The length each packet is expected to report after the transfer, clamped to its room.
    std::vector<ULONG> lengths;
    std::vector<USBD_STATUS> packetStatus;
  } rows[] = {
      {"short packets", 100, {0, 1024, 2048}, 3072, Result::Ok, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
       {100, 100, 100}, {USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS}},
      {"a packet with less room than the device sends", 1024, {0, 512, 1536}, 2560, Result::Ok, STATUS_SUCCESS,
       USBD_STATUS_SUCCESS, {512, 1024, 1024},
       {USBD_STATUS_BUFFER_OVERRUN, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS}},
      {"every packet overrun", 1024, {0, 10, 20}, 30, Result::Ok, STATUS_UNSUCCESSFUL,
       USBD_STATUS_ISOCH_REQUEST_FAILED, {10, 10, 10},
       {USBD_STATUS_BUFFER_OVERRUN, USBD_STATUS_BUFFER_OVERRUN, USBD_STATUS_BUFFER_OVERRUN}},
      {"device error", 1024, {0, 1024, 2048}, 3072, Result::Error, STATUS_UNSUCCESSFUL,
       USBD_STATUS_ISOCH_REQUEST_FAILED, {0, 0, 0},
       {USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISOCH_REQUEST_FAILED}},
  };
  // In the second row, offsets 0, 512 and 1536 with a length of 2560 give rooms of 512, 1024 and
  // 1024. Only the first 1024-byte packet is cut, to 512, and the transfer succeeds. In the third
  // row every room is 10, every packet overruns, and the whole transfer fails.
  for (const Row& row : rows) {
    fake->SetIsochPacketBytes(row.deviceBytes);
    // Only the device-error row arms a fault. It fails every packet and moves nothing.
    if (row.fault != Result::Ok) fake->FailNext(kIso, row.fault);
    const ULONG packets = static_cast<ULONG>(row.offsets.size());
    // 16 spare bytes of 0xEE after the transfer's length show any write past it.
    std::vector<uint8_t> buffer(row.transferLength + 16, 0xEE);
    Request r(GET_ISO_URB_SIZE(packets));
    BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), packets, kIsoPacket);
    struct _URB_ISOCH_TRANSFER& u = r.urb()->UrbIsochronousTransfer;
    // The row's length and offsets replace what BuildIsoch set, so the bus clamps against these
    // values.
    u.TransferBufferLength = row.transferLength;
    for (ULONG i = 0; i < packets; ++i) u.IsoPacket[i].Offset = row.offsets[i];
    ASSERT_EQ(r.Send(pdo), STATUS_PENDING);
    kx::clock::Advance(kx::ms(1));
    ASSERT_TRUE(r.done()) << row.name;
    EXPECT_EQ(r.status(), row.status) << row.name;
    EXPECT_EQ(u.Hdr.Status, row.usbd) << row.name;
    ULONG errors = 0;
    for (ULONG i = 0; i < packets; ++i) {
      EXPECT_EQ(u.IsoPacket[i].Length, row.lengths[i]) << row.name << " packet " << i;
      EXPECT_EQ(u.IsoPacket[i].Status, row.packetStatus[i]) << row.name << " packet " << i;
      errors += !USBD_SUCCESS(u.IsoPacket[i].Status);
    }
    // ErrorCount must equal the number of packets whose status is not success.
    EXPECT_EQ(u.ErrorCount, errors) << row.name;
    EXPECT_EQ(buffer[row.transferLength], 0xEE) << row.name << ": nothing written past the buffer";
  }
}

// Setting 0 rejects isochronous reads. In setting 1, a start frame that has already passed is
// refused and a future one is waited for.
TEST_F(BusTest, IsochronousNeedsBandwidthAndAStartFrameNotPassed) {
  Configure();
  std::vector<uint8_t> buffer(4 * kIsoPacket);
  Request r(GET_ISO_URB_SIZE(4));
  BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
  // The pipe's packet size in setting 0 is 0.
  EXPECT_EQ(SendAndSettle(r, pdo), STATUS_INVALID_PARAMETER) << "setting 0 reserves no bandwidth";
  ASSERT_EQ(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS);
  // Makes Now / 1 ms at least 5, so the frame one before it cannot wrap below zero.
  kx::clock::Advance(kx::ms(5));
  BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
  // Clearing ASAP makes the bus use StartFrame as given.
  r.urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
  r.urb()->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(kx::clock::Now() / kx::ms(1)) - 1;
  EXPECT_EQ(SendAndSettle(r, pdo), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.usbd(), USBD_STATUS_BAD_START_FRAME);
  // A frame still ahead is waited for: four packets of 125 us from its start.
  const ULONG frame = static_cast<ULONG>(kx::clock::Now() / kx::ms(1)) + 2;
  const Ticks end = frame * kx::ms(1) + kx::us(500);
  BuildIsoch(r, c.Pipe(kIsoPipe), buffer.data(), 4, kIsoPacket);
  r.urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
  r.urb()->UrbIsochronousTransfer.StartFrame = frame;
  ASSERT_EQ(r.Send(pdo), STATUS_PENDING);
  // One tick before the computed end.
  kx::clock::Advance(end - kx::clock::Now() - 1);
  EXPECT_FALSE(r.done());
  kx::clock::Advance(1);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.status(), STATUS_SUCCESS);
  // The start frame asked for is kept in the URB.
  EXPECT_EQ(r.urb()->UrbIsochronousTransfer.StartFrame, frame);
}

// Every transfer kind, plus the idle request, is left pending. Device removal completes each once
// with device-gone, and every request after it fails the same way.
TEST_F(BusTest, SurpriseRemovalFailsEverythingPendingOnceAndEverythingAfter) {
  Configure(true);
  CompletionLog log;
  Read in1(512, 1, &log), in2(512, 2, &log), stream(4096, 3, &log);
  Post(in1, kInPipe);
  Post(in2, kInPipe);
  Post(stream, kStreamPipe);
  std::vector<uint8_t> isoBuffer(8 * kIsoPacket);
  Request iso(GET_ISO_URB_SIZE(8), 4, &log);
  BuildIsoch(iso, c.Pipe(kIsoPipe), isoBuffer.data(), 8, kIsoPacket);
  ASSERT_EQ(iso.Send(pdo), STATUS_PENDING);
  // A callback that does nothing; only its presence matters here.
  USB_IDLE_CALLBACK_INFO info = {[](PVOID) {}, nullptr};
  Request idle(0, 5, &log);
  ASSERT_EQ(idle.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_TRUE(log.Ids().empty());

  fake->Remove();
  kx::clock::Quiesce();
  // Five completions: the four transfers and the idle request.
  EXPECT_EQ(log.Ids().size(), 5u);
  for (Request* r : {&in1.request, &in2.request, &stream.request, &iso}) {
    EXPECT_EQ(r->completions(), 1);
    EXPECT_EQ(r->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r->usbd(), USBD_STATUS_DEVICE_GONE);
  }
  EXPECT_EQ(idle.status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(kx::usb::IdleNotificationPending(pdo));

  // Whatever comes later fails the same way.
  std::vector<uint8_t> buffer(512);
  // One builder per request kind: descriptor, bulk, abort and interface selection.
  std::vector<std::function<void(Request&)>> later = {
      [&](Request& r) { BuildDescriptor(r, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18); },
      [&](Request& r) { BuildBulk(r, c.Pipe(kOutPipe), buffer.data(), 4, false); },
      [&](Request& r) { BuildAbort(r, c.Pipe(kInPipe)); },
      [&](Request& r) { UsbBuildSelectInterfaceRequest(r.urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(4), c.handle, 0, 0); },
  };
  for (auto& build : later) {
    Request r;
    // Zeroed so each builder starts from an empty URB.
    memset(r.urb(), 0, r.bytes());
    build(r);
    EXPECT_EQ(SendAndSettle(r, pdo), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.usbd(), USBD_STATUS_DEVICE_GONE);
  }
  Request idleAgain;
  ASSERT_EQ(idleAgain.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_EQ(idleAgain.status(), STATUS_DEVICE_NOT_CONNECTED);
  // Preset to a nonzero value, so a written 0 shows.
  ULONG port = 0xFF;
  Request status;
  status.SendControl(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  // A removed port reports neither enabled nor connected.
  EXPECT_EQ(port, 0u);

  kx::clock::Advance(kx::sec(10));
  EXPECT_EQ(log.Ids().size(), 5u) << "nothing completes twice";
}

// Deleting the PDO completes its pending reads with device-gone and stops the bus listening to the
// device.
TEST_F(BusTest, DeleteDeviceFailsWhatIsLeftAndLetsGoOfTheBackend) {
  Configure();
  Read a(512), b(512);
  Post(a, kInPipe);
  Post(b, kStreamPipe);
  kx::clock::Quiesce();
  // With reads waiting, a listener is registered on the fake.
  ASSERT_TRUE(fake->HasListener());
  kx::usb::DeleteDevice(pdo);
  EXPECT_EQ(a.request.completions(), 1);
  EXPECT_EQ(b.request.completions(), 1);
  EXPECT_EQ(a.request.status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(b.request.usbd(), USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(fake->HasListener());
}

// Records calls of the idle callback: how many, with which context, and whether `cancelFrom`'s IRP
// was already done right after the callback cancelled it and let the bus settle.
struct IdleProbe {
  int calls = 0;
  PVOID context = nullptr;
  Request* cancelFrom = nullptr;  // when set, the callback cancels this request's IRP
  bool doneInside = false;
  // The context passed in is the probe itself, as the tests register it.
  static void Callback(PVOID context) {
    auto* self = static_cast<IdleProbe*>(context);
    self->calls++;
    self->context = context;
    if (self->cancelFrom) {
      IoCancelIrp(self->cancelFrom->irp());
      // Settles inside the callback, so a bus that completed the cancelled IRP while the callback
      // runs would be caught.
      kx::clock::Quiesce();
      self->doneInside = self->cancelFrom->done();
    }
  }
};

// The idle request pends however much time passes, and its callback runs only through
// InvokeIdleCallback. A second idle request is refused as busy, and cancelling the first completes
// it once and clears its pending state.
TEST_F(BusTest, IdleNotificationPendsUntilCancelledAndCallsBackWhenAsked) {
  IdleProbe probe;
  USB_IDLE_CALLBACK_INFO info = {&IdleProbe::Callback, &probe};
  Request idle;
  ASSERT_EQ(idle.SendIdle(pdo, &info), STATUS_PENDING);
  // 60 virtual seconds.
  kx::clock::Advance(kx::sec(60));
  EXPECT_FALSE(idle.done());
  EXPECT_EQ(probe.calls, 0) << "only the test decides when the device may suspend";
  EXPECT_TRUE(kx::usb::IdleNotificationPending(pdo));

  EXPECT_TRUE(kx::usb::InvokeIdleCallback(pdo));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.context, &probe);
  kx::clock::Quiesce();
  EXPECT_FALSE(idle.done()) << "the request stays with the stack after the callback";

  Request second;
  ASSERT_EQ(second.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_EQ(second.status(), STATUS_DEVICE_BUSY) << "one idle request per device";

  EXPECT_TRUE(IoCancelIrp(idle.irp()));
  kx::clock::Quiesce();
  EXPECT_EQ(idle.completions(), 1);
  EXPECT_EQ(idle.status(), STATUS_CANCELLED);
  EXPECT_FALSE(kx::usb::IdleNotificationPending(pdo));
  // With the request gone there is no callback to invoke, and the count stays 1.
  EXPECT_FALSE(kx::usb::InvokeIdleCallback(pdo));
  EXPECT_EQ(probe.calls, 1);
}

// While the port is suspended, an idle request fails with STATUS_POWER_STATE_INVALID; once the
// port resumes, it pends. The fake hears each change of state once.
TEST_F(BusTest, ASuspendedPortRefusesAnIdleRequestAndTheBackendHearsEachChange) {
  USB_IDLE_CALLBACK_INFO info = {[](PVOID) {}, nullptr};
  kx::usb::SetPortSuspended(pdo, true);
  // The second identical call changes nothing, so the fake sees true then false, not true twice.
  kx::usb::SetPortSuspended(pdo, true);
  EXPECT_TRUE(kx::usb::PortSuspended(pdo));
  Request asleep;
  ASSERT_EQ(asleep.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_EQ(asleep.status(), STATUS_POWER_STATE_INVALID) << "the device sleeps already";
  EXPECT_FALSE(kx::usb::IdleNotificationPending(pdo));

  kx::usb::SetPortSuspended(pdo, false);
  EXPECT_FALSE(kx::usb::PortSuspended(pdo));
  Request awake;
  ASSERT_EQ(awake.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_FALSE(awake.done());
  EXPECT_EQ(fake->PortChanges(), (std::vector<bool>{true, false}));
}

// An idle request cancelled from inside its own callback completes only after the callback
// returns.
TEST_F(BusTest, IdleCancelledFromItsCallbackCompletesAfterTheCallback) {
  IdleProbe probe;
  USB_IDLE_CALLBACK_INFO info = {&IdleProbe::Callback, &probe};
  Request idle;
  probe.cancelFrom = &idle;
  ASSERT_EQ(idle.SendIdle(pdo, &info), STATUS_PENDING);
  kx::clock::Quiesce();
  EXPECT_TRUE(kx::usb::InvokeIdleCallback(pdo));
  EXPECT_FALSE(probe.doneInside) << "the callback's context must stay valid while it runs";
  kx::clock::Quiesce();
  EXPECT_EQ(idle.completions(), 1);
  EXPECT_EQ(idle.status(), STATUS_CANCELLED);
}

// Missing information, an input one byte short and a null callback each fail the idle request with
// STATUS_INVALID_PARAMETER, and none is left pending.
TEST_F(BusTest, IdleNotificationChecksItsInput) {
  USB_IDLE_CALLBACK_INFO good = {[](PVOID) {}, nullptr};
  USB_IDLE_CALLBACK_INFO noRoutine = {nullptr, nullptr};
  struct Row {
    const char* name;
    USB_IDLE_CALLBACK_INFO* info;
    ULONG length;
  } rows[] = {
      {"no information", nullptr, sizeof(USB_IDLE_CALLBACK_INFO)},
      {"input shorter than the information", &good, sizeof(USB_IDLE_CALLBACK_INFO) - 1},
      {"no callback", &noRoutine, sizeof(USB_IDLE_CALLBACK_INFO)},
  };
  for (const Row& row : rows) {
    Request r;
    ASSERT_EQ(r.SendIdle(pdo, row.info, row.length), STATUS_PENDING) << row.name;
    kx::clock::Quiesce();
    EXPECT_EQ(r.completions(), 1) << row.name;
    EXPECT_EQ(r.status(), STATUS_INVALID_PARAMETER) << row.name;
  }
  EXPECT_FALSE(kx::usb::IdleNotificationPending(pdo));
}

// Each vendor or class function, with its direction and reserved bits, must yield the matching
// bmRequestType in the setup packet the fake receives.
TEST_F(BusTest, VendorAndClassRequestsBecomeTheRightSetupPacket) {
  struct Row {
    USHORT function;
    bool in;
    UCHAR reservedBits;
    // bmRequestType: bit 7 is the direction, bits 6 and 5 the type (class 1, vendor 2), bits 4 to
    // 0 the recipient (device 0, interface 1, endpoint 2), with the reserved bits added in. Class
    // endpoint OUT with 0x10 gives 0x20 | 0x02 | 0x10 = 0x32.
    uint8_t requestType;
  } rows[] = {
      {URB_FUNCTION_VENDOR_DEVICE, true, 0, 0xC0},    {URB_FUNCTION_VENDOR_INTERFACE, false, 0, 0x41},
      {URB_FUNCTION_VENDOR_ENDPOINT, true, 0, 0xC2},  {URB_FUNCTION_CLASS_DEVICE, false, 0, 0x20},
      {URB_FUNCTION_CLASS_INTERFACE, true, 0, 0xA1},  {URB_FUNCTION_CLASS_ENDPOINT, false, 0x10, 0x32},
  };
  for (const Row& row : rows) {
    Request r;
    memset(r.urb(), 0, r.bytes());
    uint8_t data[16] = {};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& u = r.urb()->UrbControlVendorClassRequest;
    // The URB's length is that of the vendor-or-class request only.
    u.Hdr.Length = sizeof(u);
    u.Hdr.Function = row.function;
    u.TransferFlags = row.in ? USBD_TRANSFER_DIRECTION_IN : 0;
    u.TransferBuffer = data;
    u.TransferBufferLength = sizeof(data);
    u.RequestTypeReservedBits = row.reservedBits;
    u.Request = 0x42;
    u.Value = 0x1234;
    u.Index = 0x0002;
    EXPECT_EQ(SendAndSettle(r, pdo), STATUS_SUCCESS);
    // The last setup packet the fake saw belongs to this request.
    SetupPacket s = fake->Setups().back();
    EXPECT_EQ(s.requestType, row.requestType) << "function " << row.function;
    EXPECT_EQ(s.request, 0x42);
    EXPECT_EQ(s.value, 0x1234);
    EXPECT_EQ(s.index, 0x0002);
    EXPECT_EQ(s.length, sizeof(data));
    // The fake answers an IN request with 3 bytes, while an OUT request moves all 16.
    EXPECT_EQ(u.TransferBufferLength, row.in ? 3u : sizeof(data)) << "bytes the device moved";
  }
}

// The PDO itself answers port status, start, capabilities and a device power change. An unknown
// PnP request and wait-wake come back STATUS_NOT_SUPPORTED.
TEST_F(BusTest, ThePdoAnswersPnpPowerAndPortStatusAtTheBottomOfTheStack) {
  ULONG port = 0;
  Request status;
  EXPECT_EQ(status.SendControl(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  // Builds a bare IRP sized for the PDO's stack and presets it to STATUS_NOT_SUPPORTED. It fills
  // only the next stack location, then frees the IRP as soon as IoCallDriver returns.
  auto send = [&](UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) fill(next);
    NTSTATUS s = IoCallDriver(pdo, irp);
    IoFreeIrp(irp);
    return s;
  };
  EXPECT_EQ(send(IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(send(IRP_MJ_PNP, 0x18, nullptr), STATUS_NOT_SUPPORTED) << "a request the bus does not know keeps its status";
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  EXPECT_EQ(send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                 [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
  EXPECT_EQ(send(IRP_MJ_POWER, IRP_MN_SET_POWER,
                 [](PIO_STACK_LOCATION s) {
                   s->Parameters.Power.Type = DevicePowerState;
                   s->Parameters.Power.State.DeviceState = PowerDeviceD1;
                 }),
            STATUS_SUCCESS);
  EXPECT_EQ(send(IRP_MJ_POWER, IRP_MN_WAIT_WAKE, nullptr), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace usbtest
