// The bus with the simulated board behind it, driven with URBs alone: every interface
// layout read and configured, bridge commands over the command and response pipes, the
// stream pulled through bulk and isochronous reads in virtual time, and the board's
// faults and removal as the bus reports them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/sim_usb_adapter.h"
#include "platform/kernel/kx.h"
#include "sim/board.h"
#include "sim/stream_decoder.h"
#include "tests/usb/urb_client.h"

namespace usbtest {
namespace {

// Packs an I2C write for the bridge's command pipe: the write command byte, the 8-bit address
// shifted to its 7-bit form (0x90 becomes 0x48), a 1, then the data bytes in order. The I2C read
// packets in this file do the same address shift by hand.
std::vector<uint8_t> I2cWrite(uint8_t address8, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p = {sim::kCmdI2cWrite0, static_cast<uint8_t>(address8 >> 1), 1};
  for (uint8_t b : data) p.push_back(b);
  return p;
}

// The helpers depend on call order. Plug creates the board and the PDO, and Configure fills `c`.
// Only after that can SelectedPipes, Command or StartStream find pipe handles, since all of them
// read the descriptor and the handles stored in `c`.
class BoardTest : public UsbTest {
 protected:
  // Each call builds a fresh board from `config`. SerialStringIsReadThroughItsOwnLength compares
  // its serial with the default config's.
  void Plug(const sim::BoardConfig& config = {}) {
    board = std::make_shared<sim::Board>(config);
    kx::io::PdoIdentity id;
    id.instanceId = u"board1";
    // The backend and the test share one board, so the test can inject faults, set input and read
    // GPIO or GPIF state behind the bus. An ASSERT in this void helper ends only the helper, and
    // the caller goes on with `pdo` still null.
    ASSERT_EQ(kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(board), id, &pdo), STATUS_SUCCESS);
  }
  // The bus forgets the board (nothing when the test already deleted it).
  void TearDown() override {
    if (pdo) kx::usb::DeleteDevice(pdo);
  }
  // The configuration is read first because selection is built from the descriptor that
  // ReadConfiguration stored in `c`.
  void Configure() {
    ASSERT_EQ(ReadConfiguration(pdo, &c), STATUS_SUCCESS);
    ASSERT_EQ(SelectConfiguration(pdo, &c), STATUS_SUCCESS);
  }
  // The pipe indexes of interface 0 the driver's pipe selection picks: by the number
  // of interfaces, then by an interface of subclass 1.
  struct Pipes {
    // These are indexes into interface 0's pipe array, not endpoint addresses. The layout test
    // checks that each index reaches the board's matching endpoint.
    size_t command, response, stream;
  };
  Pipes SelectedPipes() {
    // Needs at least ReadConfiguration first, since the indexes are chosen from the descriptor
    // held in `c`.
    PUSB_CONFIGURATION_DESCRIPTOR d = c.Descriptor();
    if (d->bNumInterfaces == 1) return {0, 1, 5};
    // The -1 arguments match any interface number, setting, class and protocol, so the result is
    // non-null as soon as any interface has subclass 1.
    if (USBD_ParseConfigurationDescriptorEx(d, d, -1, -1, -1, 1, -1)) return {0, 1, 2};
    // A layout with several interfaces and none of subclass 1, whose command pipe sits last at
    // index 3.
    return {3, 0, 1};
  }
  // One command on the command pipe and, when `replyLength` is nonzero, its reply.
  NTSTATUS Command(const std::vector<uint8_t>& packet, std::vector<uint8_t>* reply = nullptr, size_t replyLength = 0,
                   USBD_STATUS* usbd = nullptr) {
    Pipes pipes = SelectedPipes();
    // A copy, because the bulk builder takes a writable buffer and `packet` is const.
    std::vector<uint8_t> bytes = packet;
    Request out;
    BuildBulk(out, c.Pipe(pipes.command), bytes.data(), static_cast<ULONG>(bytes.size()), false);
    NTSTATUS status = SendAndSettle(out, pdo);
    // Only the command stage's USBD status is reported. A failing reply read shows only in the
    // returned NTSTATUS.
    if (usbd) *usbd = out.usbd();
    // A failed command skips the reply read and leaves `reply` untouched. A caller that passes a
    // nonzero `replyLength` must also pass a non-null `reply`.
    if (!NT_SUCCESS(status) || replyLength == 0) return status;
    reply->assign(replyLength, 0);
    Request in;
    BuildBulk(in, c.Pipe(pipes.response), reply->data(), static_cast<ULONG>(replyLength), true);
    status = SendAndSettle(in, pdo);
    // The bus writes the number of bytes it moved back into TransferBufferLength, so the reply
    // shrinks to what came. A 1-byte read of an absent I2C chip ends up empty.
    reply->resize(in.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
    return status;
  }
  // Gives the board its input at the current virtual time, then sets kWorkBit in the FPGA's
  // kSysCtl register with one I2C write on the command pipe.
  void StartStream(const sim::InputSignal& input) {
    board->SetInput(input, kx::clock::Now());
    ASSERT_EQ(Command(I2cWrite(sim::kFpgaAddress, {sim::Fpga::kSysCtl, sim::Fpga::kWorkBit})), STATUS_SUCCESS);
  }
  // A board configured for streaming (interface 0 in setting 1) whose FPGA sends the
  // input's stream, and a reference decoder for what the reads bring.
  std::unique_ptr<sim::StreamDecoder> Streaming(const sim::BoardConfig& config, const sim::InputSignal& input) {
    Plug(config);
    Configure();
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void, and this one returns the decoder.
    EXPECT_EQ(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS);
    StartStream(input);
    // The decoder takes bytes per line and audio order from the FPGA's StreamConfig, read after
    // the work bit was written.
    const sim::StreamConfig stream = board->FpgaChip().Wanted();
    return std::make_unique<sim::StreamDecoder>(sim::BytesPerLine(stream), stream.audio_order);
  }

  // Shared with the USB backend; null until Plug.
  std::shared_ptr<sim::Board> board;
  // Null until Plug succeeds. TearDown deletes the device only when this is set.
  PDEVICE_OBJECT pdo = nullptr;
  // Holds the descriptors, interface information and pipe handles, refreshed by ReadConfiguration,
  // SelectConfiguration and SelectAlternate.
  Configured c;
};

// ---- every layout --------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  uint16_t product;
  uint16_t bcdUsb;
  sim::PipeLayout layout;
  sim::StreamTransport transport;
  // True when the configuration descriptor is longer than the first 265-byte read, so a second
  // read at wTotalLength is needed.
  bool longConfiguration;
  // Whether interface 0 offers alternate setting 1. Without it, selecting setting 1 must fail.
  bool alternate1;
};

// One case per layout the board can present, across USB 2 and USB 3 and a bulk or isochronous
// stream. subclass1_usb2 and no_endpoints offer no setting 1. no_endpoints stops after checking
// that interface 0 has no pipes.
const LayoutCase kLayouts[] = {
    {"single_usb3", 0xB5E2, sim::kUsb3, sim::PipeLayout::SingleInterface, sim::StreamTransport::Bulk, false, true},
    {"single_usb2", 0x0D4E, sim::kUsb2, sim::PipeLayout::SingleInterface, sim::StreamTransport::Bulk, false, true},
    {"subclass1_usb3", 0x1D4E, sim::kUsb3, sim::PipeLayout::SubclassOne, sim::StreamTransport::Bulk, false, true},
    {"subclass1_usb2", 0x2E5F, sim::kUsb2, sim::PipeLayout::SubclassOne, sim::StreamTransport::Bulk, false, false},
    {"plain_usb3", 0x3D4E, sim::kUsb3, sim::PipeLayout::Plain, sim::StreamTransport::Bulk, false, true},
    {"plain_usb2_long", 0x6B3C, sim::kUsb2, sim::PipeLayout::Plain, sim::StreamTransport::Bulk, true, true},
    {"single_isochronous", 0xB5E2, sim::kUsb3, sim::PipeLayout::SingleInterface,
     sim::StreamTransport::Isochronous, false, true},
    {"single_long", sim::kUnknownProductId, sim::kUsb3, sim::PipeLayout::SingleInterface, sim::StreamTransport::Bulk,
     true, true},
    {"no_endpoints", 0xB5E2, sim::kUsb3, sim::PipeLayout::NoEndpoints, sim::StreamTransport::Bulk, false, false},
};

// gtest calls this to print a case, so failures name the case instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BoardLayoutTest : public BoardTest, public ::testing::WithParamInterface<LayoutCase> {};

// Reads the descriptors and compares them with what the board presents. It then selects the
// configuration and checks that the pipe indexes the driver would pick reach the right endpoints,
// in setting 0 and, where it exists, setting 1.
TEST_P(BoardLayoutTest, DescriptorsReadAndEveryPipeSelected) {
  const LayoutCase& lc = GetParam();
  sim::BoardConfig config;
  config.usb.productId = lc.product;
  config.usb.bcdUsb = lc.bcdUsb;
  config.usb.layout = lc.layout;
  config.usb.stream = lc.transport;
  config.usb.longConfiguration = lc.longConfiguration;
  config.usb.alternateSetting1 = lc.alternate1;
  Plug(config);
  ASSERT_EQ(ReadConfiguration(pdo, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.device.idVendor, sim::kVendorId);
  EXPECT_EQ(c.device.idProduct, lc.product);
  EXPECT_EQ(c.device.bcdUSB, lc.bcdUsb);
  EXPECT_EQ(c.device.bcdDevice, config.usb.bcdDevice);
  // Plug set only the instance ID, so this product ID came from the device descriptor.
  EXPECT_EQ(kx::io::IdentityOf(pdo)->productId, lc.product);
  EXPECT_EQ(c.configuration, board->Face().ConfigurationDescriptor()) << "read byte for byte";
  EXPECT_EQ(c.configurationReads, lc.longConfiguration ? 2 : 1) << "265 bytes first, the whole length when longer";
  if (lc.longConfiguration) {
    EXPECT_GT(c.Descriptor()->wTotalLength, 265);
  }

  ASSERT_EQ(SelectConfiguration(pdo, &c), STATUS_SUCCESS);
  EXPECT_TRUE(board->Configured());
  // One interface-information entry per interface the board presents.
  ASSERT_EQ(c.interfaces.size(), board->Face().InterfaceCount());
  if (lc.layout == sim::PipeLayout::NoEndpoints) {
    // A layout without endpoints stops here, since SelectedPipes would pick indexes that do not
    // exist.
    EXPECT_EQ(c.Interface(0)->NumberOfPipes, 0u);
    return;
  }
  // USB 3 bulk endpoints report 1024-byte packets and USB 2 ones 512. Only the command pipe is
  // checked against this; the stream pipe's size comes from the board for each setting.
  const uint16_t bulkPacket = lc.bcdUsb >= sim::kUsb3 ? 1024 : 512;
  const bool iso = lc.transport == sim::StreamTransport::Isochronous;
  // Runs after each selection, because SelectAlternate replaces the pipe information in `c`.
  // `setting` labels failures and picks the board's stream packet size.
  auto check = [&](uint8_t setting) {
    Pipes p = SelectedPipes();
    const USBD_PIPE_INFORMATION& command = c.PipeInfo(0, p.command);
    const USBD_PIPE_INFORMATION& response = c.PipeInfo(0, p.response);
    const USBD_PIPE_INFORMATION& stream = c.PipeInfo(0, p.stream);
    EXPECT_EQ(command.EndpointAddress, board->Face().Endpoint(sim::Pipe::Command)) << "setting " << int(setting);
    EXPECT_EQ(response.EndpointAddress, board->Face().Endpoint(sim::Pipe::Response)) << "setting " << int(setting);
    EXPECT_EQ(stream.EndpointAddress, board->Face().Endpoint(sim::Pipe::Stream)) << "setting " << int(setting);
    // The command pipe always goes host to device and the response pipe device to host, whatever
    // endpoint numbers the layout uses.
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_OUT(command.EndpointAddress));
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_IN(response.EndpointAddress));
    EXPECT_EQ(command.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(response.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(stream.PipeType, iso ? UsbdPipeTypeIsochronous : UsbdPipeTypeBulk);
    EXPECT_EQ(command.MaximumPacketSize, bulkPacket);
    EXPECT_EQ(stream.MaximumPacketSize, board->Face().StreamPacketSize(setting)) << "setting " << int(setting);
  };
  check(0);
  // Setting 1 must also be what the board records as current for interface 0, not only what `c`
  // holds.
  if (lc.alternate1) {
    ASSERT_EQ(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(board->AlternateSetting(0), 1);
    check(1);
  } else {
    EXPECT_NE(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS) << "no setting 1 to select";
  }
}

// Names each instance after its case, so a run lists
// Layouts/BoardLayoutTest.DescriptorsReadAndEveryPipeSelected/single_usb3 and so on.
INSTANTIATE_TEST_SUITE_P(Layouts, BoardLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Reads the serial in three steps: the language table, then four bytes to learn bLength, then
// exactly bLength bytes.
TEST_F(BoardTest, SerialStringIsReadThroughItsOwnLength) {
  Plug();
  ASSERT_EQ(ReadConfiguration(pdo, &c), STATUS_SUCCESS);
  ASSERT_NE(c.device.iSerialNumber, 0);
  Request r;
  std::vector<uint8_t> languages(255);
  // String index 0 is the language table. Its first ID sits in bytes 2 and 3, after bLength and
  // bDescriptorType.
  BuildDescriptor(r, USB_STRING_DESCRIPTOR_TYPE, 0, 0, languages.data(), 255);
  ASSERT_EQ(SendAndSettle(r, pdo), STATUS_SUCCESS);
  ASSERT_GE(r.urb()->UrbControlDescriptorRequest.TransferBufferLength, 4u);
  // The ID is little-endian, so bytes 0x09 and 0x04 give language 0x0409.
  const USHORT language = static_cast<USHORT>(languages[2] | languages[3] << 8);
  // Four bytes to learn bLength, then bLength bytes.
  std::vector<uint8_t> head(4);
  BuildDescriptor(r, USB_STRING_DESCRIPTOR_TYPE, c.device.iSerialNumber, language, head.data(), 4);
  ASSERT_EQ(SendAndSettle(r, pdo), STATUS_SUCCESS);
  // head[0] is bLength, so the second request asks for no more than the string holds.
  std::vector<uint8_t> whole(head[0]);
  BuildDescriptor(r, USB_STRING_DESCRIPTOR_TYPE, c.device.iSerialNumber, language, whole.data(), head[0]);
  ASSERT_EQ(SendAndSettle(r, pdo), STATUS_SUCCESS);
  auto* s = reinterpret_cast<PUSB_STRING_DESCRIPTOR>(whole.data());
  // The character count comes from the bytes actually transferred, not from the buffer size.
  ULONG n = KxUsbStringCharacters(s, r.urb()->UrbControlDescriptorRequest.TransferBufferLength);
  std::string serial;
  // Each UTF-16 character takes two bytes after the 2-byte header. Taking only the low byte works
  // only for ASCII serials.
  for (ULONG i = 0; i < n; ++i) serial.push_back(static_cast<char>(whole[2 + 2 * i]));
  EXPECT_EQ(serial, sim::BoardConfig{}.usb.serial);
}

// ---- bridge commands ---------------------------------------------------------------------

TEST_F(BoardTest, BridgeCommandsRoundTripOverTheCommandAndResponsePipes) {
  Plug();
  Configure();
  // The serial the flash page must carry, taken from the board rather than from the config.
  const std::string serial = board->Serial();
  // One bridge command: its packet, its reply length (0 for none), the statuses the command stage
  // must end with, and an optional check of the reply.
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    size_t replyLength;
    NTSTATUS status;
    USBD_STATUS usbd;
    std::function<void(const std::vector<uint8_t>&)> checkReply;
  } rows[] = {
      {"flash read of the serial page", {sim::kCmdFlashRead, sim::kFlashSelector, 0x07, 0xFF, 0x02, 0x00}, 512,
       STATUS_SUCCESS, USBD_STATUS_SUCCESS,
       [&](const std::vector<uint8_t>& reply) {
         // The whole 512-byte page comes back, with the serial expected at bytes 224 to 235. The
         // 12-byte span only matches a 12-character serial.
         ASSERT_EQ(reply.size(), 512u);
         EXPECT_EQ(std::string(reply.begin() + 224, reply.begin() + 236), serial);
       }},
      {"FPGA version over I2C", {sim::kCmdI2cRead0, sim::kFpgaAddress >> 1, 1, 1, sim::Fpga::kVersion}, 1,
       STATUS_SUCCESS, USBD_STATUS_SUCCESS,
       [&](const std::vector<uint8_t>& reply) { EXPECT_EQ(reply, std::vector<uint8_t>{0x21}); }},
      {"I2C read of an absent chip: an empty reply", {sim::kCmdI2cRead0, 0x48, 1, 1, 0x00}, 1, STATUS_SUCCESS,
       USBD_STATUS_SUCCESS, [&](const std::vector<uint8_t>& reply) { EXPECT_TRUE(reply.empty()); }},
      {"I2C write to an absent chip stalls", I2cWrite(0x90, {0x00, 0x01}), 0, STATUS_UNSUCCESSFUL,
       USBD_STATUS_STALL_PID, nullptr},
      {"GPIO set", {sim::kCmdSetGpio, 45, 1, 1}, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
      {"command the firmware does not know stalls", {0x52, 1}, 0, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID,
       nullptr},
      {"GPIF reset", {sim::kCmdGpifReset}, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
  };
  // All rows run in order against one board, so a row that stalls must leave the later rows
  // working.
  for (const Row& row : rows) {
    std::vector<uint8_t> reply;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Command(row.packet, &reply, row.replyLength, &usbd), row.status) << row.name;
    EXPECT_EQ(usbd, row.usbd) << row.name;
    if (row.checkReply) row.checkReply(reply);
  }
  // Only the "GPIO set" row drives pin 45, and only the "GPIF reset" row resets, so exactly one
  // reset is expected.
  EXPECT_TRUE(board->GpioLevel(45));
  EXPECT_EQ(board->GpifResets(), 1u);
}

// A response read posted before any command pends, and a virtual second changes nothing. The
// command that follows completes it with the FPGA's version byte.
TEST_F(BoardTest, AResponseReadPostedFirstWaitsForTheCommand) {
  Plug();
  Configure();
  Pipes p = SelectedPipes();
  std::vector<uint8_t> reply(1);
  Request in;
  // A 1-byte read, for the reply to the version read sent below.
  BuildBulk(in, c.Pipe(p.response), reply.data(), 1, true);
  // Plain Send rather than SendAndSettle, so the read is left pending while time moves.
  ASSERT_EQ(in.Send(pdo), STATUS_PENDING);
  kx::clock::Advance(kx::sec(1));
  EXPECT_FALSE(in.done()) << "nothing to read before a command";
  std::vector<uint8_t> packet = {sim::kCmdI2cRead0, sim::kFpgaAddress >> 1, 1, 1, sim::Fpga::kVersion};
  Request out;
  BuildBulk(out, c.Pipe(p.command), packet.data(), static_cast<ULONG>(packet.size()), false);
  EXPECT_EQ(SendAndSettle(out, pdo), STATUS_SUCCESS);
  ASSERT_TRUE(in.done()) << "the command's effect on the device wakes the waiting read";
  EXPECT_EQ(in.status(), STATUS_SUCCESS);
  EXPECT_EQ(reply[0], 0x21);
}

// ---- the stream ------------------------------------------------------------------------------

// Keeps `depth` reads cycling on a pipe and hands what each brought, in completion order,
// to a sink. Each read is checked to complete in the order it was posted.
class Pump {
 public:
  using Sink = std::function<void(Request&, std::vector<uint8_t>&)>;
  using Build = std::function<void(Request&, std::vector<uint8_t>&)>;

  // Posts `depth` reads at once. Each is a Request of `urbBytes` with its index as id, so the log
  // can check ring order. `bufferBytes` sizes every read's buffer.
  Pump(PDEVICE_OBJECT pdo, size_t depth, size_t urbBytes, size_t bufferBytes, Build build, Sink sink)
      : pdo_(pdo), build_(std::move(build)), sink_(std::move(sink)) {
    for (size_t i = 0; i < depth; ++i) {
      buffers_.emplace_back(bufferBytes);
      // The shared log records ids in completion order, and Run compares it with the posting
      // order.
      reads_.push_back(std::make_unique<Request>(urbBytes, static_cast<int>(i), &log_));
      Post(i);
    }
  }
  // Moves the clock by `step` `count` times, collecting and reposting after each.
  void Run(kx::Ticks step, int count) {
    // Each step moves the virtual clock, then drains every read that is done, oldest first.
    for (int k = 0; k < count; ++k) {
      kx::clock::Advance(step);
      // Only the oldest posted read is looked at. A later read that finished early waits its turn
      // here, and the log check below catches it if the bus completed it out of order.
      while (reads_[next_]->done()) {
        Request& r = *reads_[next_];
        // A failed read ends Run at once, since ASSERT returns from this void function.
        ASSERT_EQ(r.status(), STATUS_SUCCESS) << "read " << completed_;
        sink_(r, buffers_[next_]);
        completed_++;
        // Reposted before moving on, so `depth` reads stay queued on the pipe.
        Post(next_);
        next_ = (next_ + 1) % reads_.size();
      }
    }
    std::vector<int> ids = log_.Ids();
    // Completion i must come from read i modulo depth. With 8 reads, completion 9 must be read 1.
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int>(i % reads_.size())) << "completion " << i;
  }
  size_t completed() const { return completed_; }

 private:
  void Post(size_t i) {
    // The build callback rewrites the same URB over the same buffer before each send.
    build_(*reads_[i], buffers_[i]);
    // Each read must pend, because data only comes as virtual time passes.
    ASSERT_EQ(reads_[i]->Send(pdo_), STATUS_PENDING);
  }

  PDEVICE_OBJECT pdo_;
  Build build_;
  Sink sink_;
  CompletionLog log_;
  std::vector<std::vector<uint8_t>> buffers_;  // outlive the reads, which cancel themselves
  // Declared after buffers_, so the reads are destroyed first. A read that still pends cancels
  // before its buffer is freed.
  std::vector<std::unique_ptr<Request>> reads_;
  // Index of the oldest read still posted.
  size_t next_ = 0;
  // Reads collected so far, counted across every Run call.
  size_t completed_ = 0;
};

// What the decoder made of the stream: whole frames, numbered without a gap, each
// followed by the audio of its period with an unbroken sample counter.
void ExpectContinuousStream(const sim::StreamDecoder& decoder, uint32_t width, uint32_t height, size_t minFrames,
                            uint32_t audioRate) {
  ASSERT_GE(decoder.video().size(), minFrames);
  for (size_t i = 0; i < decoder.video().size(); ++i) {
    const sim::DecodedVideo& v = decoder.video()[i];
    EXPECT_TRUE(v.header_ok && v.closed && v.trailer_ok) << "frame " << i;
    EXPECT_TRUE(v.stamped && v.lines_consistent) << "frame " << i;
    // Numbering starts at 0 with the first frame the decoder saw.
    EXPECT_EQ(v.frame_number, i) << "frames arrive in order, none lost";
    EXPECT_EQ(v.lines, height) << "frame " << i;
    // Two bytes a pixel, so 1280 by 720 gives 1,843,200 bytes.
    EXPECT_EQ(v.bytes, size_t{width} * height * 2) << "frame " << i;
  }
  std::vector<sim::stream::AudioSample> samples = decoder.AllSamples();
  ASSERT_FALSE(samples.empty());
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], sim::stream::ExpectedSample(i, audioRate)) << "sample " << i;
  }
}

// The parameter is the size in bytes of each bulk read.
class BoardStreamTest : public BoardTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(BoardStreamTest, BulkReadsCarryEveryFrameInOrder) {
  const ULONG size = GetParam();
  const sim::InputSignal input{.kind = sim::InputKind::Hdmi, .width = 1280, .height = 720};
  std::unique_ptr<sim::StreamDecoder> decoder = Streaming({}, input);
  // The handle is taken after Streaming selected setting 1, so it is the stream pipe's current
  // handle.
  USBD_PIPE_HANDLE stream = c.Pipe(SelectedPipes().stream);
  // Eight reads of `size` bytes each. A plain URB is large enough for a bulk transfer.
  Pump pump(
      pdo, 8, sizeof(URB), size,
      [&](Request& r, std::vector<uint8_t>& b) { BuildBulk(r, stream, b.data(), static_cast<ULONG>(b.size()), true); },
      [&](Request& r, std::vector<uint8_t>& b) {
        ULONG got = r.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // Full, or short where a period's blocks end (the bridge commits what it holds).
        ASSERT_GT(got, 0u) << "a running stream has bytes for every read";
        ASSERT_LE(got, b.size());
        // Only the bytes moved go to the decoder. The rest of the buffer may still hold what an
        // earlier read left there.
        decoder->Feed(b.data(), got);
      });
  // 300 steps of 1 ms.
  pump.Run(kx::ms(1), 300);
  // 300 ms at 60 frames a second, less what the reads in flight still hold.
  ExpectContinuousStream(*decoder, input.width, input.height, 14, input.audioRate);
}

// Read sizes run from 16 KiB to 4 MiB, and one of them, 66536, is not a power of two. The instance
// names are the sizes, such as ReadSizes/BoardStreamTest.BulkReadsCarryEveryFrameInOrder/66536.
INSTANTIATE_TEST_SUITE_P(ReadSizes, BoardStreamTest,
                         ::testing::Values(16384u, 65536u, 65536u + 1000u, 1u << 20, 4u << 20),
                         [](const ::testing::TestParamInfo<ULONG>& info) { return std::to_string(info.param); });

// The same stream over an isochronous pipe: reads of 32 packets, each packet fed to the decoder
// from its own offset and for its own length.
TEST_F(BoardTest, IsochronousReadsCarryEveryFrameInOrder) {
  sim::BoardConfig config;
  config.usb.stream = sim::StreamTransport::Isochronous;
  // A small picture: one 1024-byte packet per 125 us carries 8 MB/s.
  const sim::InputSignal input{.kind = sim::InputKind::Hdmi, .width = 160, .height = 120};
  std::unique_ptr<sim::StreamDecoder> decoder = Streaming(config, input);
  const USBD_PIPE_INFORMATION& pipe = c.PipeInfo(0, SelectedPipes().stream);
  // In setting 1 of this layout the stream pipe has 1024-byte packets, and the arithmetic below
  // rests on that.
  ASSERT_EQ(pipe.MaximumPacketSize, 1024);
  // 32 packets of 125 us make one read last 4 ms.
  const ULONG packets = 32;
  const ULONG packetSize = pipe.MaximumPacketSize;
  USBD_PIPE_HANDLE handle = pipe.PipeHandle;
  // An isochronous URB grows with its packet count, so each gets GET_ISO_URB_SIZE(32) bytes. Each
  // buffer holds 32 × 1024 = 32,768 bytes.
  Pump pump(
      pdo, 8, GET_ISO_URB_SIZE(packets), packets * packetSize,
      [&](Request& r, std::vector<uint8_t>& b) { BuildIsoch(r, handle, b.data(), packets, packetSize); },
      [&](Request& r, std::vector<uint8_t>& b) {
        struct _URB_ISOCH_TRANSFER& u = r.urb()->UrbIsochronousTransfer;
        EXPECT_EQ(u.ErrorCount, 0u);
        for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
          // Packets can come back shorter than their slot. Each is fed from its Offset for its
          // Length, so the unused rest of a slot never reaches the decoder.
          decoder->Feed(b.data() + u.IsoPacket[i].Offset, u.IsoPacket[i].Length);
        }
      });
  pump.Run(kx::ms(1), 300);
  EXPECT_EQ(pump.completed(), 300u / 4) << "32 packets of 125 us: one read per 4 ms, back to back";
  // 160 by 120 at two bytes a pixel is 38,400 bytes a frame.
  ExpectContinuousStream(*decoder, input.width, input.height, 15, input.audioRate);
}

// ---- faults, abort and removal ------------------------------------------------------------

TEST_F(BoardTest, InjectedTransferFaultsEndOneStreamReadEach) {
  Plug();
  Configure();
  StartStream({.kind = sim::InputKind::Hdmi, .width = 640, .height = 480});
  USBD_PIPE_HANDLE stream = c.Pipe(SelectedPipes().stream);
  // What one injected fault makes of a single 64 KiB stream read: its two statuses and the bytes
  // it delivered.
  struct Row {
    sim::TransferFault fault;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG bytes;
  } rows[] = {
      {sim::TransferFault::Stall, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
      {sim::TransferFault::Fail, STATUS_DEVICE_DATA_ERROR, USBD_STATUS_XACT_ERROR, 0},
      {sim::TransferFault::Short, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1000},
  };
  std::vector<uint8_t> buffer(65536);
  for (const Row& row : rows) {
    // One fault on the stream pipe per row, injected just before the read that should meet it.
    board->InjectTransferFault(sim::Pipe::Stream, row.fault, 1, 1000);
    Request r;
    BuildBulk(r, stream, buffer.data(), static_cast<ULONG>(buffer.size()), true);
    ASSERT_EQ(r.Send(pdo), STATUS_PENDING);
    // 40 virtual ms for the read to end. completions() must then be exactly 1.
    kx::clock::Advance(kx::ms(40));
    ASSERT_EQ(r.completions(), 1);
    EXPECT_EQ(r.status(), row.status);
    EXPECT_EQ(r.usbd(), row.usbd);
    EXPECT_EQ(r.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, row.bytes);
    // The next read is whole again.
    BuildBulk(r, stream, buffer.data(), static_cast<ULONG>(buffer.size()), true);
    ASSERT_EQ(r.Send(pdo), STATUS_PENDING);
    kx::clock::Advance(kx::ms(40));
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    // A whole 65536-byte read shows the fault was used up by the one read before it.
    EXPECT_EQ(r.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, buffer.size());
  }
}

// Eight stream reads pend with no input, and an abort of the stream pipe cancels them all. A
// second eight, plus a response read, then pend until the board is removed, and each completes
// once with the device gone.
TEST_F(BoardTest, AbortAndSurpriseRemovalCompleteEveryPendingReadOnce) {
  Plug();
  Configure();
  Pipes p = SelectedPipes();
  // No input and idle mode: the stream pipe has nothing, so the reads wait.
  std::vector<std::unique_ptr<Request>> reads;
  // The buffers outlive both rounds of requests.
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(65536));
  auto postAll = [&] {
    // Drops the first round's requests, which have all completed before the second round posts.
    reads.clear();
    for (size_t i = 0; i < 8; ++i) {
      reads.push_back(std::make_unique<Request>());
      BuildBulk(*reads.back(), c.Pipe(p.stream), buffers[i].data(), 65536, true);
      ASSERT_EQ(reads.back()->Send(pdo), STATUS_PENDING);
    }
  };
  postAll();
  kx::clock::Advance(kx::sec(1));
  // A virtual second with nothing to read leaves all eight pending.
  for (auto& r : reads) ASSERT_FALSE(r->done());
  Request abort;
  BuildAbort(abort, c.Pipe(p.stream));
  EXPECT_EQ(SendAndSettle(abort, pdo), STATUS_SUCCESS);
  for (auto& r : reads) {
    EXPECT_EQ(r->completions(), 1);
    EXPECT_EQ(r->status(), STATUS_CANCELLED);
  }

  postAll();
  std::vector<uint8_t> reply(1);
  Request response;
  BuildBulk(response, c.Pipe(p.response), reply.data(), 1, true);
  ASSERT_EQ(response.Send(pdo), STATUS_PENDING);
  kx::clock::Advance(kx::sec(1));
  // The removal starts on the board side, not through the bus. A virtual second later every
  // pending transfer must have ended.
  board->Remove();
  kx::clock::Advance(kx::sec(1));
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i]->completions(), 1);
    EXPECT_EQ(reads[i]->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(reads[i]->usbd(), USBD_STATUS_DEVICE_GONE);
  }
  EXPECT_EQ(response.completions(), 1);
  EXPECT_EQ(response.status(), STATUS_DEVICE_NOT_CONNECTED);
  kx::usb::DeleteDevice(pdo);
}

}  // namespace
}  // namespace usbtest
