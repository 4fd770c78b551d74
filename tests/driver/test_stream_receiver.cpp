// The stream receiver on the simulated board: transfer sizing, the ring of IN
// transfers, failed and refused submissions, stop, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/source/avs_capture/stream_receiver.h"
#include "platform/kernel/dispatcher.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/test_pin.h"
#include "tests/driver/test_stream_parser_support.h"
#include "tests/driver/usb_board_rig.h"
#include "platform/usb/usbdlib.h"
#include "sim/stream_format.h"

namespace drivertest {
namespace {

class StreamReceiverTest : public UsbBoardRig {
 protected:
  void TearDown() override {
    if (receiver) Run([&] { receiver->Destroy(1); });
    receiver = nullptr;
    UsbBoardRig::TearDown();
  }
  void Make(const sim::BoardConfig& config = {}) {
    PlugAndOpen(config);
    Run([&] { receiver = CStreamReceiver::Create(usb, bridge, pdo, nullptr); });
    ASSERT_NE(receiver, nullptr);
  }
  NTSTATUS Start() {
    NTSTATUS status = STATUS_PENDING;
    Run([&] { status = receiver->Start(); });
    return status;
  }
  void Stop() { Run([&] { receiver->Stop(); }); }
  // With no transfer left, Stop returns without the clock moving.
  void StopWithoutWaiting() {
    const kx::Ticks at = kx::clock::Now();
    Stop();
    EXPECT_EQ(kx::clock::Now(), at);
  }
  LONG Outstanding() const { return receiver->m_Outstanding; }
  PUSBD_PIPE_INFORMATION StreamPipe() const {
    return usb->Pipe(receiver->m_StreamPipe, receiver->m_StreamInterface);
  }

  CStreamReceiver* receiver = nullptr;
};

TEST_F(StreamReceiverTest, EachStartAddsEightTransfersAndStopFreesThemAll) {
  Make();
  const int64_t before = kx::pool::Stats(kKrel).live;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(5));
  EXPECT_EQ(Outstanding(), 8);
  // Without a device the receiver sizes 64 packets of the pipe's packet size.
  ASSERT_NE(StreamPipe(), nullptr);
  EXPECT_EQ(receiver->m_TransferSize, 64u * StreamPipe()->MaximumPacketSize);
  // The video pin following the audio pin: sixteen in all.
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Outstanding(), 16);

  Stop();
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  NTSTATUS waited = STATUS_PENDING;
  Run([&] { waited = receiver->WaitStopped(0); });
  EXPECT_EQ(waited, STATUS_SUCCESS);

  // A second stop finds nothing to wait for.
  StopWithoutWaiting();

  // And the receiver starts again after a stop.
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Outstanding(), 8);
  Stop();
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
}

// Each failed completion retires its transfer; after eight nothing is left and Stop
// returns without waiting.
TEST_F(StreamReceiverTest, EveryTransferFailingEmptiesTheRing) {
  Make();
  for (uint32_t n = 1; n <= 8; ++n) board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Fail, n);
  const int64_t before = kx::pool::Stats(kKrel).live;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(100));
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  StopWithoutWaiting();
}

// A zero-byte completion is resubmitted without reaching the parser.
TEST_F(StreamReceiverTest, AnEmptyCompletionIsResubmittedUnparsed) {
  Make();
  for (uint32_t n = 1; n <= 12; ++n)
    board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Short, n, 0);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(100));
  EXPECT_EQ(Outstanding(), 8);
  EXPECT_EQ(receiver->m_Parser.TransfersParsed, 0u);
  EXPECT_EQ(receiver->m_ErrorCount, 0);
  Stop();
  EXPECT_EQ(Outstanding(), 0);
}

// A start that runs out of memory at any allocation reports it, keeps what it
// submitted running, and a stop then frees everything.
TEST_F(StreamReceiverTest, AStartShortOfMemoryLeavesNothingBehind) {
  Make();
  const int64_t before = kx::pool::Stats(kKrel).live;
  bool succeeded = false;
  for (uint64_t k = 1; k <= 64 && !succeeded; ++k) {
    SCOPED_TRACE(k);
    kx::pool::FailAllocation(k, kKrel);
    NTSTATUS status = Start();
    kx::pool::FailAllocation(0);
    if (status == STATUS_SUCCESS) {
      succeeded = true;
      EXPECT_EQ(Outstanding(), 8);
    } else {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_LT(Outstanding(), 8);
    }
    Stop();
    EXPECT_EQ(Outstanding(), 0);
    EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  }
  EXPECT_TRUE(succeeded);
}

// Transfers the bus fails after taking them (the board pulled out) are freed by
// their completions, each once.
TEST_F(StreamReceiverTest, TransfersFailedByTheBusAreFreedOnce) {
  Make();
  const int64_t before = kx::pool::Stats(kKrel).live;
  board->Remove();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(10));
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  StopWithoutWaiting();
}

// A submission the USB device refuses (its data-error latch) never reaches a
// completion: the receiver frees it at once instead of leaking it into Stop's wait.
// A start none of whose submissions left has no stream running: it fails with the
// refusal.
TEST_F(StreamReceiverTest, ARefusedSubmissionIsFreed) {
  Make();
  ASSERT_NE(StreamPipe(), nullptr);
  const int64_t before = kx::pool::Stats(kKrel).live;
  usb->ErrorPipe = StreamPipe()->PipeHandle;
  usb->ErrorPipeAborted = 0;
  usb->DeviceError = 1;
  EXPECT_EQ(Start(), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  StopWithoutWaiting();
  usb->DeviceError = 0;
  usb->ErrorPipe = nullptr;
}

// The release of the last transfer signals that all are freed. A stop that sees no
// transfer left returns, and the receiver may be freed at once: it must not see the
// count at 0 before that signal has landed. The release here is held inside its
// signal (the dispatcher lock taken from outside) while a stop runs; the stop must
// not get past its wait (which clears the error count) until the release is through.
TEST(StreamReceiverRelease, AStopWaitsForTheLastReleasesSignal) {
  kx::clock::UseVirtualTime();
  CStreamReceiver* receiver = nullptr;
  ASSERT_TRUE(kx::Call([&] { receiver = CStreamReceiver::Create(nullptr, nullptr, nullptr, nullptr); }));
  ASSERT_NE(receiver, nullptr);
  // One transfer outstanding on a started receiver; its IRP came back cancelled.
  auto* transfer =
      static_cast<ReceiverTransfer*>(ExAllocatePoolZero(NonPagedPool, sizeof(ReceiverTransfer), kKrel));
  ASSERT_NE(transfer, nullptr);
  transfer->Transfer.Data = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, 512, kKrel));
  transfer->Transfer.Urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, 512, kKrel));
  transfer->Transfer.Irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(transfer->Transfer.Irp, nullptr);
  transfer->Transfer.Irp->IoStatus.Status = STATUS_CANCELLED;
  transfer->Transfer.Owner = receiver;
  transfer->References = 1;
  receiver->m_Stopping = 0;
  receiver->m_Outstanding = 1;
  receiver->m_ErrorCount = 5;

  std::unique_lock<std::mutex> dispatcher(kx::core::Lock());
  std::thread release([&] {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    CStreamReceiver::OnTransferComplete(transfer, STATUS_CANCELLED, 0, nullptr);
    KeLowerIrql(irql);
  });
  // The count is 0 and the release waits for the lock to set the event.
  while (__atomic_load_n(&receiver->m_Outstanding, __ATOMIC_SEQ_CST) != 0) std::this_thread::yield();
  std::thread stop([&] { receiver->Stop(); });
  // A stop that went by the count would be past its wait within microseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  bool passed = false;
  while (!passed && std::chrono::steady_clock::now() < until) {
    passed = __atomic_load_n(&receiver->m_ErrorCount, __ATOMIC_SEQ_CST) == 0;
    std::this_thread::yield();
  }
  dispatcher.unlock();
  release.join();
  stop.join();
  EXPECT_FALSE(passed) << "the stop got past its wait before the last release had signalled";
  EXPECT_EQ(receiver->m_ErrorCount, 0);
  EXPECT_EQ(KeReadStateEvent(&receiver->m_AllTransfersFreed), 1);
  ASSERT_TRUE(kx::Call([&] { receiver->Destroy(1); }));
}

TEST_F(StreamReceiverTest, AStreamPipeNeitherBulkNorIsochronousFailsTheStart) {
  Make();
  ASSERT_NE(StreamPipe(), nullptr);
  const USBD_PIPE_TYPE type = StreamPipe()->PipeType;
  StreamPipe()->PipeType = UsbdPipeTypeInterrupt;
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Outstanding(), 0);
  StreamPipe()->PipeType = type;
}

// Isochronous: eight transfers of 64 packets cycle on the stream pipe and stop frees
// them.
TEST_F(StreamReceiverTest, IsochronousTransfersCycleAndStop) {
  sim::BoardConfig config;
  config.usb.stream = sim::StreamTransport::Isochronous;
  // The receiver selects alternate setting 0: it must carry the stream's bandwidth.
  config.usb.alternateSetting1 = false;
  Make(config);
  ASSERT_NE(StreamPipe(), nullptr);
  ASSERT_EQ(StreamPipe()->PipeType, UsbdPipeTypeIsochronous);
  const int64_t before = kx::pool::Stats(kKrel).live;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(50));
  EXPECT_EQ(Outstanding(), 8);
  Stop();
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
}

TEST_F(StreamReceiverTest, SinksAttachByPinKind) {
  Make();
  TestPin video(2, 1024, kPinKindVideo), audio(2, 1920, kPinKindAudio), vbi(2, 1024, kPinKindVbi);
  Run([&] {
    receiver->AttachSink(video.AsCapturePin());
    receiver->AttachSink(audio.AsCapturePin());
    receiver->AttachSink(vbi.AsCapturePin());
  });
  EXPECT_EQ(receiver->m_VideoWriter.Pin(), video.AsCapturePin());
  EXPECT_EQ(receiver->m_AudioSink.Pin, audio.AsCapturePin());
  EXPECT_EQ(receiver->m_VbiSink.Pin(), vbi.AsCapturePin());
  Run([&] {
    receiver->MarkGeometryChanged(video.AsCapturePin());
    receiver->MarkGeometryChanged(vbi.AsCapturePin());
  });
  EXPECT_EQ(receiver->m_VideoWriter.m_GeometryChanged, 1);
  EXPECT_EQ(receiver->m_VbiSink.m_GeometryChanged, 1);
  Run([&] {
    receiver->DetachSink(video.AsCapturePin());
    receiver->DetachSink(audio.AsCapturePin());
    receiver->DetachSink(vbi.AsCapturePin());
  });
  EXPECT_EQ(receiver->m_VideoWriter.Pin(), nullptr);
  EXPECT_EQ(receiver->m_AudioSink.Pin, nullptr);
  EXPECT_EQ(receiver->m_VbiSink.Pin(), nullptr);
}

// ---- isochronous packets ----------------------------------------------------------

struct GatherCase {
  const char* name;
  std::vector<std::pair<ULONG, ULONG>> packets;  // (offset, length) as the URB reports
  ULONG describable;                              // packets the URB buffer holds
  std::vector<size_t> kept;                       // which packets make up the stream
};
void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

constexpr ULONG kPacket = 1024, kPackets = 6, kBuffer = kPacket * kPackets;
const GatherCase kGatherCases[] = {
    {"all_full", {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}, {5120, 1024}}, 6,
     {0, 1, 2, 3, 4, 5}},
    {"short_and_empty", {{0, 1024}, {1024, 100}, {2048, 0}, {3072, 7}, {4096, 1}, {5120, 1024}}, 6,
     {0, 1, 3, 4, 5}},
    {"leading_empty", {{0, 0}, {1024, 0}, {2048, 512}, {3072, 0}, {4096, 0}, {5120, 3}}, 6, {2, 5}},
    {"length_past_the_buffer", {{0, 10}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}, {5120, 1025}}, 6,
     {0, 1, 2, 3, 4}},
    {"offset_past_the_buffer", {{0, 10}, {1024, 10}, {kBuffer, 10}, {0xFFFFFFF0u, 0x20}, {4096, 10}, {5120, 10}}, 6,
     {0, 1, 4, 5}},
    {"behind_the_gathered", {{0, 1024}, {1024, 1024}, {512, 100}, {3072, 10}, {4096, 10}, {5120, 10}}, 6,
     {0, 1, 3, 4, 5}},
    {"more_packets_than_the_urb_holds", {{0, 10}, {1024, 10}, {2048, 10}, {3072, 10}, {4096, 10}, {5120, 10}}, 3,
     {0, 1, 2}},
};

class IsochGather : public ::testing::TestWithParam<GatherCase> {};

TEST_P(IsochGather, KeepsEachPacketsActualBytesInOrder) {
  const GatherCase& c = GetParam();
  std::vector<UCHAR> data(kBuffer);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 13 + i / 1024);
  const std::vector<UCHAR> original = data;
  std::vector<UCHAR> expected;
  for (size_t k : c.kept)
    expected.insert(expected.end(), original.begin() + c.packets[k].first,
                    original.begin() + c.packets[k].first + c.packets[k].second);

  const ULONG urbSize = (ULONG)GET_ISO_URB_SIZE(kPackets);
  std::vector<UCHAR> urbBytes(urbSize, 0);
  auto* urb = reinterpret_cast<PURB>(urbBytes.data());
  urb->UrbIsochronousTransfer.NumberOfPackets = kPackets;
  for (ULONG i = 0; i < kPackets; ++i) {
    urb->UrbIsochronousTransfer.IsoPacket[i].Offset = c.packets[i].first;
    urb->UrbIsochronousTransfer.IsoPacket[i].Length = c.packets[i].second;
  }
  const ULONG describable = (ULONG)GET_ISO_URB_SIZE(c.describable);
  const ULONG gathered = CStreamReceiver::GatherIsochPackets(data.data(), kBuffer, urb, describable);
  ASSERT_EQ(gathered, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Table, IsochGather, ::testing::ValuesIn(kGatherCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the stream from the board to the pins ---------------------------------------

struct TransportCase {
  const char* name;
  sim::StreamTransport transport;
};
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
const TransportCase kTransports[] = {
    {"bulk", sim::StreamTransport::Bulk},
    {"isochronous", sim::StreamTransport::Isochronous},
};

class StreamDelivery : public StreamReceiverTest, public ::testing::WithParamInterface<TransportCase> {};

// The simulated FPGA's 160x120 YUY2 stream at 60 Hz with 48 kHz audio reaches the
// pins whole: every video frame carries one frame's stamped lines in order, and the
// audio frames carry the sample counter without a gap.
TEST_P(StreamDelivery, FramesAndAudioArriveWhole) {
  sim::BoardConfig config;
  config.usb.stream = GetParam().transport;
  config.usb.alternateSetting1 = false;
  Make(config);
  constexpr ULONG kWidth = 160, kHeight = 120, kLine = kWidth * 2, kFrame = kLine * kHeight;
  receiver->SetCompression(1, kFrame);  // YUY2: top-down
  receiver->SetFrameSize(kFrame);
  receiver->ResetParser();

  TestPin video(4, kFrame, kPinKindVideo);
  video.stride = video.bytesPerLine = kLine;
  video.lines = kHeight;
  TestPin audio(8, 1920, kPinKindAudio);
  CAudioQueue* queue = CAudioQueue::Create(audio.AsCapturePin());
  ASSERT_NE(queue, nullptr);
  SetTestAudioQueue(audio.AsCapturePin(), queue);
  Run([&] {
    receiver->AttachSink(video.AsCapturePin());
    receiver->AttachSink(audio.AsCapturePin());
  });
  queue->StartDrain();

  sim::StreamConfig stream;
  stream.width = kWidth;
  stream.height = kHeight;
  stream.input_present = true;
  ASSERT_TRUE(board->FpgaChip().Generator().Configure(stream, kx::clock::Now()));
  board->FpgaChip().Generator().Start(kx::clock::Now());
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(500));
  Run([&] { queue->StopDrain(); });
  Stop();
  EXPECT_EQ(Outstanding(), 0);

  ASSERT_GE(video.completed.size(), 20u);
  uint32_t lastFrame = 0;
  for (size_t i = 0; i < video.completed.size(); ++i) {
    const auto& frame = video.completed[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(frame.dataUsed, kFrame);
    uint32_t number = 0;
    for (ULONG line = 0; line < kHeight; ++line) {
      uint32_t n = 0;
      uint16_t l = 0;
      ASSERT_TRUE(sim::stream::ReadStamp(frame.data.data() + line * kLine, &n, &l)) << line;
      ASSERT_EQ(l, line);
      if (line == 0) number = n;
      ASSERT_EQ(n, number) << line;
    }
    if (i > 0) EXPECT_GT(number, lastFrame);
    lastFrame = number;
  }

  ASSERT_GE(audio.completed.size(), 30u);
  std::vector<UCHAR> bytes;
  for (const auto& frame : audio.completed) {
    ASSERT_EQ(frame.dataUsed, 1920u);
    bytes.insert(bytes.end(), frame.data.begin(), frame.data.end());
  }
  // Right channel, little-endian: the 15-bit sample counter.
  for (size_t at = 4; at + 4 <= bytes.size(); at += 4) {
    const unsigned previous = bytes[at - 2] | bytes[at - 1] << 8, counter = bytes[at + 2] | bytes[at + 3] << 8;
    ASSERT_EQ(counter, (previous + 1) & 0x7FFF) << "sample " << at / 4;
  }

  Run([&] {
    receiver->DetachSink(video.AsCapturePin());
    receiver->DetachSink(audio.AsCapturePin());
    queue->Destroy();
  });
  SetTestAudioQueue(audio.AsCapturePin(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamDelivery, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- receivers on a started device --------------------------------------------

class DeviceReceiverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Rig rig = AddBoard();
    device = Context(rig.id);
    ASSERT_NE(device, nullptr);
    kx::Call([&] { receiver = CStreamReceiver::Create(device->m_pUsbDevice, device->m_pBridge, nullptr, device); });
    ASSERT_NE(receiver, nullptr);
  }
  void TearDown() override {
    if (receiver) kx::Call([&] { receiver->Destroy(1); });
    receiver = nullptr;
    DriverTest::TearDown();
  }
  CCaptureDevice* device = nullptr;
  CStreamReceiver* receiver = nullptr;
};

// ---- sizing from the device's fields --------------------------------------------

struct PacketCase {
  const char* name;
  ULONG pkc;
  USHORT hostVendor;
  ULONG width;
  LONG height;  // negative: a top-down format
  UCHAR interlaced;
  ULONG packets;
};
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

const PacketCase kPacketCases[] = {
    {"pkc_8", 8, 0xFFFF, 1920, 1080, 0, 64},
    {"pkc_9000", 9000, 0xFFFF, 1920, 1080, 0, 64},
    {"pkc_16", 16, 0xFFFF, 1920, 1080, 0, 16},
    {"pkc_8192", 8192, 0xFFFF, 640, 480, 0, 8192},
    {"asmedia_host", 0, 0x1B21, 1920, 1080, 0, 64},
    {"via_host", 0, 0x1106, 1920, 1080, 0, 64},
    {"p1080", 0, 0x8086, 1920, 1080, 0, 4096},
    {"i1080", 0, 0x8086, 1920, 1080, 1, 1024},
    {"p720", 0, 0x8086, 1280, 720, 0, 1024},
    {"p576", 0, 0x8086, 720, 576, 0, 64},
    {"i1200", 0, 0x8086, 1920, 1200, 1, 2048},
    {"just_above_2088960", 0, 0x8086, 1045, 1000, 0, 2048},
    {"huge_does_not_wrap", 0, 0x8086, 0x10000, 0x10000, 0, 4096},
    // A top-down format's frame is as large as the bottom-up one.
    {"p576_top_down", 0, 0x8086, 720, -576, 0, 64},
    {"p720_top_down", 0, 0x8086, 1280, -720, 0, 1024},
    {"i1080_top_down", 0, 0x8086, 1920, -1080, 1, 1024},
};

class PacketSizing : public DeviceReceiverTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketSizing, FollowsTheFormatAndHost) {
  const PacketCase& c = GetParam();
  device->m_PKC = c.pkc;
  device->m_HostControllerVendorId = c.hostVendor;
  device->m_NegotiatedWidth = c.width;
  device->m_NegotiatedHeight = c.height;
  device->m_DetectedInputInfo.Interlaced = c.interlaced;
  EXPECT_EQ(receiver->ComputePacketsPerTransfer(), c.packets);
  EXPECT_EQ(device->m_PacketsPerTransfer, c.packets);
}

// The device thread's no-signal timer paints a frame only while the debounced
// no-signal flag is set, the signal state says none and a pin streams.
struct NoSignalCase {
  const char* name;
  LONG flag, state, mask;
  size_t frames;
};
void PrintTo(const NoSignalCase& c, std::ostream* os) { *os << c.name; }
const NoSignalCase kNoSignalCases[] = {
    {"no_signal_streaming", 1, 0, kStreamingVideo, 1},
    {"flag_clear", 0, 0, kStreamingVideo, 0},
    {"state_undecided", 1, 3, kStreamingVideo, 0},
    {"nothing_streams", 1, 0, 0, 0},
    {"audio_only_streams", 1, 0, kStreamingAudio, 1},
};

class NoSignalFrame : public DeviceReceiverTest, public ::testing::WithParamInterface<NoSignalCase> {};

TEST_P(NoSignalFrame, FollowsTheDeviceState) {
  const NoSignalCase& c = GetParam();
  device->m_NegotiatedWidth = 320;
  device->m_NegotiatedHeight = 240;
  device->m_FrameSize = 320 * 240 * 2;
  TestPin video(2, 320 * 240 * 2, kPinKindVideo);
  kx::Call([&] { receiver->AttachSink(video.AsCapturePin()); });
  device->m_NoSignalFlag = c.flag;
  device->m_SignalState = c.state;
  device->m_StreamingPinMask = c.mask;
  kx::Call([&] { receiver->ShowNoSignal(); });
  EXPECT_EQ(video.completed.size(), c.frames);
  if (c.frames) EXPECT_EQ(video.completed[0].dataUsed, 320u * 240 * 2);
  device->m_StreamingPinMask = 0;
  kx::Call([&] { receiver->DetachSink(video.AsCapturePin()); });
}

INSTANTIATE_TEST_SUITE_P(Table, NoSignalFrame, ::testing::ValuesIn(kNoSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, PacketSizing, ::testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sound starts with the picture -----------------------------------------

// A stream of periods, each a video block (a 64 x 8 YUY2 frame, or a field of it with
// codes 2, 1, 2, ...) and the block of its 800 samples; a settle period drops one
// transfer of it. While a video pin streams, the first audio delivered after the
// settle is that of the period whose video block begins the first frame the writer
// delivers: not the audio of a field 1 the writer skips, of a block the dropped
// transfer cut into, nor of a field 2 that found no buffer. Without a video pin the
// audio goes on at once.
struct SoundStartCase {
  const char* name;
  bool interlaced;
  size_t dropped;      // the period the dropped transfer lies in
  bool whole;          // the transfer is that whole period (else a span of its picture)
  bool video;          // a video pin streams
  size_t firstAudio;   // the period whose audio block is the first delivered
  size_t starved = 0;  // the video pin has no buffer until this period has passed (0: it has)
};
void PrintTo(const SoundStartCase& c, std::ostream* os) { *os << c.name; }
const SoundStartCase kSoundStarts[] = {
    {"interlaced_field_1_first", true, 2, true, true, 4},
    {"interlaced_field_2_first", true, 1, true, true, 2},
    {"interlaced_field_2_without_a_buffer", true, 1, true, true, 4, 2},
    {"interlaced_cut_into_field_2", true, 2, false, true, 4},
    {"interlaced_cut_into_field_1", true, 3, false, true, 4},
    {"progressive_cut_into_a_block", false, 2, false, true, 3},
    {"progressive_between_blocks", false, 2, true, true, 3},
    {"interlaced_field_1_first_audio_alone", true, 2, true, false, 3},
    {"progressive_cut_into_a_block_audio_alone", false, 2, false, false, 2},
};

class SoundStart : public DeviceReceiverTest, public ::testing::WithParamInterface<SoundStartCase> {
 protected:
  void Parse(const std::vector<UCHAR>& bytes, size_t from, size_t to, size_t transfer) {
    for (size_t at = from; at < to; at += transfer) {
      const ULONG n = static_cast<ULONG>(std::min(transfer, to - at));
      KIRQL irql;
      KeAcquireSpinLock(&receiver->m_ParseLock, &irql);
      receiver->ParseStream(bytes.data() + at, n);
      KeReleaseSpinLock(&receiver->m_ParseLock, irql);
    }
  }
};

TEST_P(SoundStart, TheFirstAudioIsTheFirstFramesPeriod) {
  const SoundStartCase& c = GetParam();
  constexpr ULONG kLine = 128, kLines = 8, kFrame = kLine * kLines, kSamples = 800;
  const ULONG block = c.interlaced ? kFrame / 2 : kFrame;
  device->m_FrameSize = kFrame;
  device->m_SignalPresent = 1;
  receiver->SetCompression(kFourccYuy2, kFrame);
  receiver->SetFrameSize(kFrame);
  receiver->ResetParser();

  streamtest::StreamBuilder stream;
  std::vector<size_t> starts;
  std::vector<std::vector<UCHAR>> pictures, sounds;
  for (size_t period = 0; period < 8; ++period) {
    starts.push_back(stream.bytes.size());
    pictures.push_back(streamtest::VideoPayload(block, static_cast<uint32_t>(period)));
    std::vector<UCHAR> sound(kSamples * 4);
    for (size_t i = 0; i < kSamples; ++i) {
      const uint32_t index = static_cast<uint32_t>(period * kSamples + i);
      memcpy(&sound[i * 4], &index, 4);
    }
    sounds.push_back(sound);
    stream.Video(static_cast<UCHAR>(period), c.interlaced ? (period % 2 ? 1 : 2) : 0, pictures.back());
    stream.Audio(sounds.back());
  }
  starts.push_back(stream.bytes.size());

  TestPin video(4, kFrame, kPinKindVideo), audio(4, 1920, kPinKindAudio);
  video.stride = video.bytesPerLine = kLine;
  video.lines = kLines;
  video.keepWhole = true;
  CAudioQueue* queue = CAudioQueue::Create(audio.AsCapturePin());
  ASSERT_NE(queue, nullptr);
  SetTestAudioQueue(audio.AsCapturePin(), queue);
  kx::Call([&] {
    if (c.video) receiver->AttachSink(video.AsCapturePin());
    receiver->AttachSink(audio.AsCapturePin());
  });
  device->m_StreamingPinMask = c.video ? kStreamingVideo | kStreamingAudio : kStreamingAudio;

  // Picture bytes 8 after the block's sync and header; the span 100 bytes into them.
  const size_t cutFrom = c.whole ? starts[c.dropped] : starts[c.dropped] + 8 + 100;
  const size_t cutTo = c.whole ? starts[c.dropped + 1] : cutFrom + 200;
  if (c.starved) video.SetFramesLeft(0);
  Parse(stream.bytes, 0, cutFrom, 700);
  kx::Call([&] {
    LARGE_INTEGER due;
    due.QuadPart = -kx::sec(10);
    KeSetTimer(&device->m_FormatSettleTimer, due, nullptr);
  });
  Parse(stream.bytes, cutFrom, cutTo, cutTo - cutFrom);
  kx::Call([&] { KeCancelTimer(&device->m_FormatSettleTimer); });
  const size_t completedBefore = video.completed.size();
  if (c.starved) {
    Parse(stream.bytes, cutTo, starts[c.starved + 1], 700);
    video.SetFramesLeft(-1);
    Parse(stream.bytes, starts[c.starved + 1], stream.bytes.size(), 700);
  } else {
    Parse(stream.bytes, cutTo, stream.bytes.size(), 700);
  }

  queue->Running = 1;
  std::vector<UCHAR> first(kSamples * 4);
  ULONG got = 0;
  EXPECT_TRUE(queue->Read(first.data(), static_cast<ULONG>(first.size()), &got));
  uint32_t index = 0;
  memcpy(&index, first.data(), 4);
  EXPECT_EQ(index, c.firstAudio * kSamples) << "the first sample delivered";
  EXPECT_EQ(first, sounds[c.firstAudio]);

  if (c.video) {
    // The first frame after the settle is the one whose period's audio came first.
    ASSERT_GT(video.completed.size(), completedBefore);
    const std::vector<UCHAR>& frame = video.completed[completedBefore].data;
    ASSERT_EQ(frame.size(), kFrame);
    if (c.interlaced) {
      // Field 2 on the even lines, field 1 of the next period on the odd ones.
      for (ULONG line = 0; line < kLines; ++line) {
        const std::vector<UCHAR>& field = pictures[c.firstAudio + line % 2];
        EXPECT_EQ(0, memcmp(frame.data() + line * kLine, field.data() + line / 2 * kLine, kLine)) << "line " << line;
      }
    } else {
      EXPECT_EQ(frame, pictures[c.firstAudio]);
    }
  }

  device->m_StreamingPinMask = 0;
  kx::Call([&] {
    receiver->DetachSink(video.AsCapturePin());
    receiver->DetachSink(audio.AsCapturePin());
    queue->Destroy();
  });
  SetTestAudioQueue(audio.AsCapturePin(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, SoundStart, ::testing::ValuesIn(kSoundStarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
