// The frame writers driven through the test pin: progressive and interlaced copies,
// the completion rule with signal, size and protection, the field order, the bounds
// of every write and the no-signal frame.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "tests/driver/test_pin.h"

namespace drivertest {
namespace {

// The KS_FRAME_INFO of a completed video frame.
const KS_FRAME_INFO& Info(const TestPin::Completed& frame) {
  return *reinterpret_cast<const KS_FRAME_INFO*>(frame.header.data() + sizeof(KSSTREAM_HEADER));
}
const KSSTREAM_HEADER& Header(const TestPin::Completed& frame) {
  return *reinterpret_cast<const KSSTREAM_HEADER*>(frame.header.data());
}
constexpr ULONG kWoven = KS_VIDEO_FLAG_WEAVE | KS_VIDEO_FLAG_FIELD1FIRST;
// The frame flags of a frame that carries status picture `code`.
constexpr ULONG StatusFlags(ULONG code) { return (code + 1) << KX_FRAME_STATUS_SHIFT; }

std::vector<UCHAR> Pattern(size_t n, unsigned seed) {
  std::vector<UCHAR> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<UCHAR>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return v;
}

class FrameWriter : public ::testing::Test {
 protected:
  // A pin of `frames` buffers of `extent` bytes, attached to the writer.
  void Attach(ULONG frames, ULONG extent, ULONG bytesPerLine, ULONG lines, ULONG stride = 0) {
    pin = std::make_unique<TestPin>(frames, extent);
    pin->bytesPerLine = bytesPerLine;
    pin->lines = lines;
    pin->stride = stride ? stride : bytesPerLine;
    writer.Attach(pin->AsCapturePin());
  }
  // Every write leaves the busy count as it found it.
  void TearDown() override { EXPECT_EQ(writer.GetBusyCount(), 0); }

  void WholeProgressive(const std::vector<UCHAR>& block) {
    writer.WriteProgressiveTopDown(block.data(), static_cast<ULONG>(block.size()), TRUE, TRUE);
  }
  void Field(ULONG code, const std::vector<UCHAR>& bytes, bool bottomUp = false, ULONG calls = 1) {
    const ULONG size = static_cast<ULONG>(bytes.size());
    const ULONG part = size / calls;
    ULONG at = 0;
    for (ULONG i = 0; i < calls; ++i) {
      const ULONG n = i + 1 == calls ? size - at : part;
      if (bottomUp) {
        writer.WriteInterlacedBottomUp(bytes.data() + at, n, code, i == 0, i + 1 == calls);
      } else {
        writer.WriteInterlacedTopDown(bytes.data() + at, n, code, i == 0, i + 1 == calls);
      }
      at += n;
    }
  }

  BareDevice device;
  CVideoFrameWriter writer{device.get(), 1440, 288};
  std::unique_ptr<TestPin> pin;
};

// ---- progressive top-down -----------------------------------------------------------

struct ProgressiveCase {
  const char* name;
  ULONG extent;      // the pin's buffers
  ULONG formatSize;  // the device's frame size (0: not negotiated)
  std::vector<std::vector<ULONG>> blocks;  // each block as the sizes of its calls
  std::vector<ULONG> dataUsed;             // completed frames
  bool abandonFirst = false;               // the first block never gets its closing call
};
void PrintTo(const ProgressiveCase& c, std::ostream* os) { *os << c.name; }

const ProgressiveCase kProgressive[] = {
    {"exact_block_completes", 4096, 0, {{4096}}, {4096}},
    {"short_block_restarts_frame", 4096, 0, {{4080}, {4096}}, {4096}},
    {"block_split_over_calls", 4096, 0, {{1000, 96, 3000}}, {4096}},
    {"longer_block_loses_excess", 4096, 0, {{5000}}, {4096}},
    {"end_sync_at_transfer_start", 4096, 0, {{4096, 0}}, {4096}},
    {"buffer_larger_than_format", 8192, 4096, {{4096}, {4096}}, {4096, 4096}},
    {"format_larger_than_buffer", 4096, 8192, {{8192}}, {4096}},
    // A block the parser abandoned (no closing call) leaves the whole frame to the next.
    {"abandoned_block_then_whole", 4096, 0, {{1000, 1000}, {4096}}, {4096}, true},
};

class Progressive : public FrameWriter, public ::testing::WithParamInterface<ProgressiveCase> {};

TEST_P(Progressive, CompletesWhenTheFrameIsWritten) {
  const ProgressiveCase& c = GetParam();
  device->m_FrameSize = c.formatSize;
  Attach(4, c.extent, 1440, 288);
  std::vector<UCHAR> lastBlock;
  for (size_t b = 0; b < c.blocks.size(); ++b) {
    ULONG total = 0;
    for (ULONG n : c.blocks[b]) total += n;
    lastBlock = Pattern(total, static_cast<unsigned>(b));
    std::vector<ULONG> cuts = c.blocks[b];
    const bool abandoned = c.abandonFirst && b == 0;
    ULONG at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      const bool lastCall = !abandoned && i + 1 == cuts.size();
      writer.WriteProgressiveTopDown(lastBlock.data() + at, cuts[i], i == 0, lastCall);
      at += cuts[i];
    }
  }
  ASSERT_EQ(pin->completed.size(), c.dataUsed.size());
  for (size_t i = 0; i < c.dataUsed.size(); ++i) {
    EXPECT_EQ(pin->completed[i].dataUsed, c.dataUsed[i]) << "frame " << i;
    EXPECT_EQ(pin->completed[i].fieldFlag, kFrameComplete);
    EXPECT_EQ(Info(pin->completed[i]).dwFrameFlags, KS_VIDEO_FLAG_FRAME) << "frame " << i;
  }
  // The last frame carries the start of the last block.
  const auto& data = pin->completed.back().data;
  EXPECT_EQ(0, memcmp(data.data(), lastBlock.data(), data.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Progressive, ::testing::ValuesIn(kProgressive),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameWriter, DropsBytesWithoutPinOrFrameAndRetries) {
  Attach(1, 1024, 1440, 288);
  const auto block = Pattern(1024, 1);
  pin->SetAccepting(false);
  WholeProgressive(block);
  pin->SetAccepting(true);
  pin->SetFramesLeft(0);  // the pin has no frame
  WholeProgressive(block);
  EXPECT_TRUE(pin->completed.empty());
  pin->SetFramesLeft(-1);
  WholeProgressive(block);
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].dataUsed, 1024u);
  writer.Detach();
  WholeProgressive(block);
  EXPECT_EQ(pin->completed.size(), 1u);
}

TEST_F(FrameWriter, ResyncRestartsTheFrameInProgress) {
  Attach(2, 2048, 1440, 288);
  const auto a = Pattern(2048, 1);
  const auto b = Pattern(2048, 2);
  writer.WriteProgressiveTopDown(a.data(), 1500, TRUE, FALSE);
  writer.RequestResync();
  writer.WriteProgressiveTopDown(b.data(), 2048, FALSE, TRUE);
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, b);
  EXPECT_EQ(writer.m_Resync, 0);
}

// ---- the completion rule: signal, input size, protection ------------------------------

struct CompletionCase {
  const char* name;
  ULONG board;
  LONG signal;
  ULONG polledWidth, polledHeight;
  UCHAR hdcp;
  bool macrovision;
  bool expectPicture;
  ULONG expectCode;     // picture drawn, when one is
  bool expectDataUsed;  // DataUsed equals the frame size (else 0)
  LONG pollNotYetRun = 0;  // the stream started and the device thread has not polled yet
  bool otherSize = false;  // the parser found the block of another size than the format's frame
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

const CompletionCase kCompletion[] = {
    {"live_video", 1, 1, 1920, 1080, 0, false, false, 0, true},
    {"signal_lost", 1, 0, 1920, 1080, 0, false, false, 0, false},
    {"out_of_range", 1, 1, 1280, 720, 0, false, true, kStatusOutOfRange, true},
    {"out_of_range_without_signal", 1, 0, 1280, 720, 0, false, true, kStatusOutOfRange, true},
    // Before the first poll of a stream the polled size is not the input's.
    {"before_the_first_poll", 1, 1, 0, 0, 0, false, false, 0, true, 1},
    {"hdcp", 1, 1, 1920, 1080, 1, false, true, kStatusHdcp, true},
    {"macrovision", 1, 1, 1920, 1080, 0, true, true, kStatusContentProtect, true},
    // Nothing reports signal or size on the first board: its video is shown.
    {"first_board_live", 0, 0, 0, 0, 0, false, false, 0, true},
    {"other_board_live", 2, 0, 0, 0, 0, false, false, 0, true},
    {"first_board_hdcp", 0, 0, 0, 0, 1, false, true, kStatusHdcp, true},
    // The stream's own block tells a source of another size on every board, before the
    // first poll too, and before the protection pictures.
    {"larger_block_first_board", 0, 0, 0, 0, 0, false, true, kStatusOutOfRange, true, 0, true},
    {"larger_block_before_the_first_poll", 1, 1, 0, 0, 0, false, true, kStatusOutOfRange, true, 1, true},
    {"larger_block_over_hdcp", 1, 1, 1920, 1080, 1, false, true, kStatusOutOfRange, true, 0, true},
};

class Completion : public FrameWriter, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, AppliesSignalSizeAndProtection) {
  const CompletionCase& c = GetParam();
  constexpr ULONG kWidth = 1920, kHeight = 1080, kSize = kWidth * kHeight * 2;
  device->m_BoardIndex = c.board;
  device->m_SignalPresent = c.signal;
  device->m_PolledWidth = c.polledWidth;
  device->m_PolledHeight = c.polledHeight;
  device->m_PollFresh = c.pollNotYetRun ? 0 : 1;
  device->m_NegotiatedWidth = kWidth;
  device->m_NegotiatedHeight = kHeight;
  device->m_NegotiatedCompression = kFourccYuy2;
  device->m_FrameSize = kSize;
  device->m_ProtectedContent = c.hdcp;
  if (c.macrovision) {
    device->m_MacrovisionDetected = 1;
    device->m_CurrentInput = 1;
    device->m_DetectedInputInfo.Width = 720;
    device->m_DetectedInputInfo.Height = 480;
    device->m_DetectedInputInfo.Refresh = 60;
  }
  // Pictures whose bytes name their code; the black frame.
  kx::Call([&] { LoadStatusImages(device.get()); });
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
    auto* yuy2 = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
    memset(yuy2, 0x40 + code, kStatusPictureYuvBytes);
    device->m_StatusPictures[code * kPictureForms + kPictureYuy2] = yuy2;
  }

  Attach(2, kSize, kWidth * 2, kHeight);
  pin->keepWhole = true;
  const auto block = Pattern(kSize, 3);
  if (c.otherSize) writer.NoteBlockOfAnotherSize();
  WholeProgressive(block);
  ASSERT_EQ(pin->completed.size(), 1u);
  const auto& frame = pin->completed[0];
  EXPECT_EQ(frame.dataUsed, c.expectDataUsed ? kSize : 0u);
  // The picture drawn in place of the source is named in the frame's flags.
  EXPECT_EQ(Info(frame).dwFrameFlags, c.expectPicture ? StatusFlags(c.expectCode) : KS_VIDEO_FLAG_FRAME);
  const size_t pictureAt = 2 * (640 + 1920 * 300);
  if (c.expectPicture) {
    EXPECT_EQ(frame.data[pictureAt], 0x40 + c.expectCode);
    EXPECT_EQ(frame.data[pictureAt - 1], 0x80);  // blacked around it
    EXPECT_EQ(frame.data[0], 0x10);
    EXPECT_EQ(frame.data[pictureAt + 1280 - 1], 0x40 + c.expectCode);
    EXPECT_EQ(frame.data[pictureAt + 1280], 0x10);
  } else {
    EXPECT_EQ(0, memcmp(frame.data.data(), block.data(), kSize));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Completion, ::testing::ValuesIn(kCompletion),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- progressive bottom-up ------------------------------------------------------------

TEST_F(FrameWriter, BottomUpStoresLinesUpsideDown) {
  constexpr ULONG kLine = 12, kLines = 5, kStride = 16;
  Attach(1, kStride * kLines, kLine, kLines, kStride);
  pin->keepWhole = true;
  pin->SetFill(0);
  const auto block = Pattern(kLine * kLines, 4);
  // Cut inside lines: the column carries across calls.
  writer.WriteProgressiveBottomUp(block.data(), 7, TRUE, FALSE);
  writer.WriteProgressiveBottomUp(block.data() + 7, 30, FALSE, FALSE);
  writer.WriteProgressiveBottomUp(block.data() + 37, kLine * kLines - 37, FALSE, TRUE);
  ASSERT_EQ(pin->completed.size(), 1u);
  const auto& frame = pin->completed[0];
  EXPECT_EQ(frame.dataUsed, kLine * kLines);
  for (ULONG line = 0; line < kLines; ++line) {
    const UCHAR* row = frame.data.data() + (kLines - 1 - line) * kStride;
    EXPECT_EQ(0, memcmp(row, block.data() + line * kLine, kLine)) << "line " << line;
    EXPECT_EQ(row[kLine], 0) << "padding of line " << line;
  }
}

// Geometries that do not fit the buffer: every write stays inside it (ASan watches
// the test pin's exact-size buffers) and the frame is never reported complete.
struct BoundsCase {
  const char* name;
  ULONG extent, bytesPerLine, lines, stride;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }
const BoundsCase kBounds[] = {
    {"more_lines_than_buffer", 1000, 100, 20, 100},
    {"stride_past_buffer", 1000, 100, 10, 150},
    {"line_wider_than_buffer", 64, 100, 2, 100},
    {"zero_lines", 1000, 100, 0, 100},
    {"zero_bytes_per_line", 1000, 0, 10, 100},
};

class Bounds : public FrameWriter, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(Bounds, EveryWriteStaysInTheFrame) {
  const BoundsCase& c = GetParam();
  Attach(4, c.extent, c.bytesPerLine, c.lines, c.stride);
  const auto block = Pattern(4000, 5);
  writer.WriteProgressiveBottomUp(block.data(), 4000, TRUE, TRUE);
  Field(kFieldCodeEven, block, true);
  Field(kFieldCodeOdd, block, true);
  Field(kFieldCodeEven, block, false);
  Field(kFieldCodeOdd, block, false);
  for (const auto& frame : pin->completed) EXPECT_LE(frame.dataUsed, c.extent);
}

INSTANTIATE_TEST_SUITE_P(Cases, Bounds, ::testing::ValuesIn(kBounds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- interlaced: weave and field order -------------------------------------------------

struct FieldOrderCase {
  const char* name;
  std::vector<ULONG> codes;
  bool bottomUp;
  ULONG callsPerField;
  std::vector<ULONG> flags;  // completions: 2 complete, 3 dropped
  int64_t drops;
};
void PrintTo(const FieldOrderCase& c, std::ostream* os) { *os << c.name; }

const FieldOrderCase kFieldOrder[] = {
    {"two_frames", {2, 1, 2, 1}, false, 1, {kFrameComplete, kFrameComplete}, 0},
    {"repeated_code_drops", {2, 2, 1}, false, 1, {kFrameDropped, kFrameComplete}, 1},
    {"leading_odd_skipped", {1, 2, 1}, false, 1, {kFrameComplete}, 0},
    {"repeated_code_split_fields", {2, 2, 1}, false, 3, {kFrameDropped, kFrameComplete}, 1},
    {"bottom_up_two_frames", {2, 1, 2, 1}, true, 2, {kFrameComplete, kFrameComplete}, 0},
    {"bottom_up_repeated_code", {2, 2, 1}, true, 1, {kFrameDropped, kFrameComplete}, 1},
};

class FieldOrder : public FrameWriter, public ::testing::WithParamInterface<FieldOrderCase> {};

TEST_P(FieldOrder, FramesStartWithTheEvenField) {
  const FieldOrderCase& c = GetParam();
  constexpr ULONG kLine = 32, kLines = 8;
  Attach(4, kLine * kLines, kLine, kLines);
  const auto field = Pattern(kLine * kLines / 2, 6);
  for (ULONG code : c.codes) Field(code, field, c.bottomUp, c.callsPerField);
  ASSERT_EQ(pin->completed.size(), c.flags.size());
  for (size_t i = 0; i < c.flags.size(); ++i) {
    EXPECT_EQ(pin->completed[i].fieldFlag, c.flags[i]) << "frame " << i;
    // Both fields woven, the even lines first; a frame the field order broke is not.
    EXPECT_EQ(Info(pin->completed[i]).dwFrameFlags, c.flags[i] == kFrameDropped ? 0u : kWoven) << "frame " << i;
    if (c.flags[i] == kFrameDropped) {
      // Top-down: nothing usable; bottom-up: the field written so far.
      EXPECT_EQ(pin->completed[i].dataUsed, c.bottomUp ? kLine * kLines / 2 : 0u);
    } else {
      EXPECT_EQ(pin->completed[i].dataUsed, kLine * kLines);
    }
  }
  // A frame the field order broke counts once as dropped; every completed frame, the
  // dropped one too, takes the next picture number and no other (a period numbered
  // twice would put a picture too many on the capture's time line); the discontinuity
  // went out with it.
  EXPECT_EQ(pin->DropCount(), c.drops);
  EXPECT_EQ(pin->PictureNumber(), static_cast<int64_t>(c.flags.size()));
  EXPECT_FALSE(pin->Discontinuity());
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldOrder, ::testing::ValuesIn(kFieldOrder),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameWriter, InterlacedFieldsAreWoven) {
  constexpr ULONG kLine = 24, kLines = 6;
  for (bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    Attach(1, kLine * kLines, kLine, kLines);
    const auto even = Pattern(kLine * kLines / 2, 7);
    const auto odd = Pattern(kLine * kLines / 2, 8);
    Field(kFieldCodeEven, even, bottomUp, 2);
    Field(kFieldCodeOdd, odd, bottomUp, 3);
    ASSERT_EQ(pin->completed.size(), 1u);
    const auto& frame = pin->completed[0].data;
    for (ULONG line = 0; line < kLines; ++line) {
      const auto& source = line % 2 ? odd : even;
      const ULONG bufferRow = bottomUp ? kLines - 1 - line : line;
      EXPECT_EQ(0, memcmp(frame.data() + bufferRow * kLine, source.data() + (line / 2) * kLine, kLine))
          << "picture line " << line;
    }
    writer.Detach();
  }
}

TEST_F(FrameWriter, StopAndStartResetTheFieldOrder) {
  constexpr ULONG kLine = 16, kLines = 4;
  Attach(2, kLine * kLines, kLine, kLines);
  const auto field = Pattern(kLine * kLines / 2, 9);
  Field(kFieldCodeEven, field);
  writer.Detach();
  writer.ResetFieldOrder();
  writer.Attach(pin->AsCapturePin());
  Field(kFieldCodeOdd, field);  // no frame open: skipped
  Field(kFieldCodeEven, field);
  Field(kFieldCodeOdd, field);
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].fieldFlag, kFrameComplete);
  EXPECT_EQ(pin->DropCount(), 0);
}

// A woven frame one of whose fields the parser found larger than the format's field
// leaves with the out-of-range picture in place of its fields.
TEST_F(FrameWriter, ALargerFieldGivesTheOutOfRangePicture) {
  constexpr ULONG kLine = 32, kLines = 8;
  Attach(2, kLine * kLines, kLine, kLines);
  const auto field = Pattern(kLine * kLines / 2, 10);
  writer.NoteBlockOfAnotherSize();
  Field(kFieldCodeEven, field);
  Field(kFieldCodeOdd, field);
  // The next frame's fields are the format's size again.
  Field(kFieldCodeEven, field);
  Field(kFieldCodeOdd, field);
  ASSERT_EQ(pin->completed.size(), 2u);
  EXPECT_EQ(Info(pin->completed[0]).dwFrameFlags, StatusFlags(kStatusOutOfRange));
  EXPECT_EQ(pin->completed[0].dataUsed, kLine * kLines);
  EXPECT_EQ(Info(pin->completed[1]).dwFrameFlags, kWoven);
}

// ---- blocks the pin has no frame for ----------------------------------------------------

enum class DropWrite { kTopDown, kBottomUp, kInterlacedTopDown, kInterlacedBottomUp };
struct DropCase {
  const char* name;
  DropWrite write;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
const DropCase kDrops[] = {
    {"progressive_top_down", DropWrite::kTopDown},
    {"progressive_bottom_up", DropWrite::kBottomUp},
    {"interlaced_top_down", DropWrite::kInterlacedTopDown},
    {"interlaced_bottom_up", DropWrite::kInterlacedBottomUp},
};

class Drops : public FrameWriter, public ::testing::WithParamInterface<DropCase> {};

// A picture whose block finds the pin without a frame counts as dropped once, however
// many writes the block takes: the picture number counts it, and the next frame
// carries the discontinuity. Its field 1 (interlaced) is skipped, not woven with the
// next field 2.
TEST_P(Drops, ABlockWithoutAFrameCountsOnePicture) {
  const DropCase& c = GetParam();
  constexpr ULONG kLine = 32, kLines = 8, kSize = kLine * kLines;
  const bool interlaced = c.write == DropWrite::kInterlacedTopDown || c.write == DropWrite::kInterlacedBottomUp;
  const BOOLEAN bottomUp = c.write == DropWrite::kBottomUp || c.write == DropWrite::kInterlacedBottomUp;
  Attach(2, kSize, kLine, kLines);
  pin->keepWhole = true;
  // A block in three writes.
  auto block = [&](ULONG code, const std::vector<UCHAR>& bytes) {
    if (interlaced) {
      Field(code, bytes, bottomUp, 3);
      return;
    }
    const ULONG third = static_cast<ULONG>(bytes.size()) / 3;
    for (ULONG i = 0, at = 0; i < 3; ++i) {
      const ULONG n = i == 2 ? static_cast<ULONG>(bytes.size()) - at : third;
      if (bottomUp)
        writer.WriteProgressiveBottomUp(bytes.data() + at, n, i == 0, i == 2);
      else
        writer.WriteProgressiveTopDown(bytes.data() + at, n, i == 0, i == 2);
      at += n;
    }
  };
  const auto lost = Pattern(interlaced ? kSize / 2 : kSize, 11);
  const auto kept = Pattern(interlaced ? kSize / 2 : kSize, 12);
  pin->SetFramesLeft(0);
  block(kFieldCodeEven, lost);
  pin->SetFramesLeft(-1);
  if (interlaced) block(kFieldCodeOdd, lost);  // the lost picture's second field
  EXPECT_TRUE(pin->completed.empty());
  EXPECT_EQ(pin->DropCount(), 1);
  EXPECT_EQ(pin->PictureNumber(), 1);
  EXPECT_TRUE(pin->Discontinuity());

  block(kFieldCodeEven, kept);
  if (interlaced) block(kFieldCodeOdd, kept);
  ASSERT_EQ(pin->completed.size(), 1u);
  const auto& frame = pin->completed[0];
  EXPECT_EQ(frame.fieldFlag, kFrameDropped) << "the discontinuity flag";
  EXPECT_EQ(Info(frame).PictureNumber, 2);
  EXPECT_EQ(Info(frame).DropCount, 1);
  // The frame is the kept picture's, with no line of the lost one.
  const size_t row = bottomUp ? kLines - 1 : 0;
  EXPECT_EQ(0, memcmp(frame.data.data() + row * kLine, kept.data(), kLine));
  if (interlaced) {
    const size_t second = bottomUp ? kLines - 2 : 1;
    EXPECT_EQ(0, memcmp(frame.data.data() + second * kLine, kept.data(), kLine)) << "field 1";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Drops, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- blocks of another size and blocks that lost chunks --------------------------------

class ShortBlocks : public FrameWriter, public ::testing::WithParamInterface<DropCase> {
 protected:
  static constexpr ULONG kLine = 32, kLines = 8, kSize = kLine * kLines;
  bool Interlaced() const {
    return GetParam().write == DropWrite::kInterlacedTopDown || GetParam().write == DropWrite::kInterlacedBottomUp;
  }
  BOOLEAN BottomUp() const {
    return GetParam().write == DropWrite::kBottomUp || GetParam().write == DropWrite::kInterlacedBottomUp;
  }
  // One block (a frame, or a field of `code`) in two writes.
  void Block(ULONG code, const std::vector<UCHAR>& bytes) {
    if (Interlaced()) {
      Field(code, bytes, BottomUp(), 2);
      return;
    }
    const ULONG half = static_cast<ULONG>(bytes.size()) / 2;
    for (ULONG i = 0; i < 2; ++i) {
      const ULONG at = i ? half : 0, n = i ? static_cast<ULONG>(bytes.size()) - half : half;
      if (BottomUp())
        writer.WriteProgressiveBottomUp(bytes.data() + at, n, i == 0, i == 1);
      else
        writer.WriteProgressiveTopDown(bytes.data() + at, n, i == 0, i == 1);
    }
  }
  // A picture: a frame, or its two fields; `shortField` (interlaced: the code of the
  // field) is `cut` bytes short and told as `notice` before its end.
  void Picture(unsigned seed, ULONG shortField = 0, ULONG cut = 0, void (CVideoFrameWriter::*notice)() = nullptr) {
    const ULONG block = Interlaced() ? kSize / 2 : kSize;
    for (ULONG code : Interlaced() ? std::vector<ULONG>{kFieldCodeEven, kFieldCodeOdd} : std::vector<ULONG>{0}) {
      const bool cutHere = cut && code == shortField;
      if (cutHere && notice) (writer.*notice)();
      Block(code, Pattern(cutHere ? block - cut : block, seed));
    }
  }
};

// A block the parser found short by lost chunks leaves its frame incomplete: the period
// counts as one without a picture (picture number and drop count + 1, the next frame
// carries the discontinuity), as one without a buffer does, and the buffer takes the
// next picture. A short block the parser told nothing of (one a settle period cut)
// counts nothing.
TEST_P(ShortBlocks, ThatLostChunksCountAPeriodWithoutAPicture) {
  for (ULONG shortField : Interlaced() ? std::vector<ULONG>{kFieldCodeEven, kFieldCodeOdd} : std::vector<ULONG>{0}) {
    SCOPED_TRACE(testing::Message() << "short field " << shortField);
    Attach(2, kSize, kLine, kLines);
    Picture(1);
    Picture(2, shortField, kLine, &CVideoFrameWriter::NoteBlockLostChunks);
    ASSERT_EQ(pin->completed.size(), 1u);
    EXPECT_EQ(pin->PictureNumber(), 2);
    EXPECT_EQ(pin->DropCount(), 1);
    EXPECT_TRUE(pin->Discontinuity());
    Picture(3);
    Picture(4, shortField, kLine);  // told nothing
    Picture(5);
    ASSERT_EQ(pin->completed.size(), 3u);
    const auto& after = pin->completed[1];
    EXPECT_EQ(Info(after).PictureNumber, 3);
    EXPECT_EQ(Info(after).DropCount, 1);
    EXPECT_EQ(after.fieldFlag, kFrameDropped) << "the discontinuity flag";
    // The buffer holds the next picture, from its first line.
    const size_t row = BottomUp() ? kLines - 1 : 0;
    EXPECT_EQ(0, memcmp(after.data.data() + row * kLine, Pattern(Interlaced() ? kSize / 2 : kSize, 3).data(), kLine));
    EXPECT_EQ(Info(pin->completed[2]).PictureNumber, 4);
    EXPECT_EQ(pin->completed[2].fieldFlag, kFrameComplete);
    EXPECT_EQ(pin->DropCount(), 1);
    writer.Detach();
  }
}

// A whole block the parser found of another size than the format's (smaller by what no
// lost chunks explain, or larger) completes its frame with the out-of-range picture, on
// the first board too, at once; the next picture of the format's size is the source's.
TEST_P(ShortBlocks, OfAnotherSizeGiveTheOutOfRangePicture) {
  for (LONG change : {-static_cast<LONG>(kLine) - 6, static_cast<LONG>(kLine)}) {
    SCOPED_TRACE(change < 0 ? "smaller" : "larger");
    device->m_BoardIndex = 0;
    Attach(2, kSize, kLine, kLines);
    const ULONG block = Interlaced() ? kSize / 2 : kSize;
    writer.NoteBlockOfAnotherSize();
    Block(Interlaced() ? kFieldCodeEven : 0, Pattern(block + change, 1));
    if (Interlaced()) {
      writer.NoteBlockOfAnotherSize();
      Block(kFieldCodeOdd, Pattern(block + change, 2));
    }
    Picture(3);
    ASSERT_EQ(pin->completed.size(), 2u);
    EXPECT_EQ(Info(pin->completed[0]).dwFrameFlags, StatusFlags(kStatusOutOfRange));
    EXPECT_EQ(pin->completed[0].dataUsed, kSize);
    EXPECT_EQ(Info(pin->completed[1]).dwFrameFlags, Interlaced() ? kWoven : KS_VIDEO_FLAG_FRAME);
    EXPECT_EQ(pin->DropCount(), 0);
    writer.Detach();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortBlocks, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the mark of a resynchronisation ---------------------------------------------------

struct MarkCase {
  const char* name;
  bool interlaced;
  // In turn: W a whole picture (a frame, or fields 2 and 1), 2 or 1 a whole field, R a
  // resync, N a block (progressive, or a field 2) the pin has no buffer for, L a
  // progressive block short by lost chunks, S a field 2 short by lost chunks, G periods
  // lost before a field 2 (the writer gives up the field it holds).
  const char* steps;
  // The frames completed: whether each carries the time discontinuity, and whether it
  // left as a dropped frame.
  std::vector<bool> marked;
  std::vector<bool> dropped;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

const MarkCase kMarks[] = {
    {"no_resync_no_mark", false, "WW", {false, false}, {false, false}},
    {"the_first_frame_after", false, "WRWW", {false, true, false}, {false, false, false}},
    {"two_resyncs_one_mark", false, "RRWW", {true, false}, {false, false}},
    // A period that begins no frame passes the mark on, as the sound waits for one.
    {"a_block_without_a_buffer", false, "RNW", {true}, {true}},
    {"a_block_that_lost_chunks", false, "RLW", {true}, {true}},
    {"woven_the_first_frame_after", true, "WRWW", {false, true, false}, {false, false, false}},
    {"woven_a_leading_odd_field", true, "R1W", {true}, {false}},
    {"woven_a_field_without_a_buffer", true, "RN1W", {true}, {true}},
    // A woven frame begins at its first field: when it then comes incomplete it leaves
    // as a dropped frame with its picture number and the mark.
    {"woven_the_field_order_broken", true, "R221W", {true, false, false}, {true, false, false}},
    {"woven_a_field_that_lost_chunks", true, "RS1W", {true, false}, {true, false}},
    // A field given up after periods lost counts with them, and so does the sound: the
    // next frame begun takes the mark.
    {"woven_a_field_given_up", true, "R2GW", {true}, {false}},
};

class Marks : public FrameWriter, public ::testing::WithParamInterface<MarkCase> {};

// After a resynchronisation the first frame the writer begins (where it counts a frame
// begun, with which the sound starts again) carries the time discontinuity, once.
TEST_P(Marks, GoOnTheFirstFrameBegunAfterAResync) {
  const MarkCase& c = GetParam();
  constexpr ULONG kLine = 32, kLines = 8, kSize = kLine * kLines;
  Attach(4, kSize, kLine, kLines);
  const auto frame = Pattern(kSize, 1);
  const auto field = Pattern(kSize / 2, 2);
  const auto shortField = Pattern(kSize / 2 - kLine, 3);
  for (const char* step = c.steps; *step; ++step) {
    switch (*step) {
      case 'W':
        if (c.interlaced) {
          Field(kFieldCodeEven, field);
          Field(kFieldCodeOdd, field);
        } else {
          WholeProgressive(frame);
        }
        break;
      case '2':
        Field(kFieldCodeEven, field);
        break;
      case '1':
        Field(kFieldCodeOdd, field);
        break;
      case 'R':
        writer.RequestResync();
        break;
      case 'N':
        pin->SetFramesLeft(0);
        if (c.interlaced)
          Field(kFieldCodeEven, field);
        else
          WholeProgressive(frame);
        pin->SetFramesLeft(-1);
        break;
      case 'L':
        writer.NoteBlockLostChunks();
        WholeProgressive(Pattern(kSize - kLine, 4));
        break;
      case 'S':
        writer.NoteBlockLostChunks();
        Field(kFieldCodeEven, shortField);
        break;
      case 'G':
        writer.PeriodsLost(kFieldCodeEven);
        break;
    }
  }
  ASSERT_EQ(pin->completed.size(), c.marked.size());
  for (size_t i = 0; i < c.marked.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const auto& done = pin->completed[i];
    EXPECT_EQ((Header(done).OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY) != 0, c.marked[i]);
    // A frame that left dropped, or after pictures counted as dropped, says so.
    EXPECT_EQ(done.fieldFlag == kFrameDropped, c.dropped[i]);
    // The mark is no frame flag of KS_FRAME_INFO.
    EXPECT_EQ(Info(done).dwFrameFlags & kFrameTimeDiscontinuity, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Marks, ::testing::ValuesIn(kMarks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the no-signal frame ------------------------------------------------------------

struct NoSignalCase {
  const char* name;
  ULONG width, height;
  LONG flag;
  bool expectFrame;
  bool expectPicture;
};
void PrintTo(const NoSignalCase& c, std::ostream* os) { *os << c.name; }

const NoSignalCase kNoSignal[] = {
    {"picture_at_640x480", 640, 480, 1, true, true},
    {"picture_centred_720x480", 720, 480, 1, true, true},
    {"small_format_without_picture", 640, 360, 1, true, false},
    {"flag_clear_nothing_completed", 640, 480, 0, false, false},
};

class NoSignal : public FrameWriter, public ::testing::WithParamInterface<NoSignalCase> {};

TEST_P(NoSignal, PaintsAndCompletesOneFrame) {
  const NoSignalCase& c = GetParam();
  const ULONG size = c.width * c.height * 2;
  device->m_NegotiatedWidth = c.width;
  device->m_NegotiatedHeight = c.height;
  device->m_NegotiatedCompression = kFourccYuy2;
  device->m_FrameSize = size;
  device->m_NoSignalFlag = c.flag;
  device->m_BoardIndex = 1;
  device->m_SignalPresent = 0;  // not consulted by the no-signal frame
  kx::Call([&] { LoadStatusImages(device.get()); });
  auto* yuy2 = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
  memset(yuy2, 0x55, kStatusPictureYuvBytes);
  device->m_StatusPictures[kStatusNoSignal * kPictureForms + kPictureYuy2] = yuy2;

  Attach(2, size, c.width * 2, c.height);
  pin->keepWhole = true;
  writer.PaintNoSignalFrame();
  ASSERT_EQ(pin->completed.size(), c.expectFrame ? 1u : 0u);
  if (!c.expectFrame) return;
  const auto& frame = pin->completed[0];
  EXPECT_EQ(frame.dataUsed, size);
  // The picture lasts until the device thread's next one, 50 ms, and says what it is.
  EXPECT_EQ(Header(frame).Duration, 500000);
  EXPECT_EQ(Info(frame).dwFrameFlags, StatusFlags(kStatusNoSignal));
  const size_t at = 2 * ((c.width - 640) / 2);
  if (c.expectPicture) {
    EXPECT_EQ(frame.data[at], 0x55);
    EXPECT_EQ(frame.data[at + 1279], 0x55);
    if (at) {
      EXPECT_EQ(frame.data[at - 1], 0x80);
    }
  } else {
    EXPECT_EQ(frame.data[0], pin->fill);  // the frame keeps its bytes
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSignal, ::testing::ValuesIn(kNoSignal),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- writes that search as they copy ---------------------------------------------------

// Where the payload may begin a sync: the first 0xFF of `count`, or the 0x00 before it.
ULONG ReferenceUntilSync(const UCHAR* b, ULONG count, ULONG readable) {
  ULONG q = 0;
  while (q < count && b[q] != 0xFF) ++q;
  if (q > 0 && q < readable && b[q] == 0xFF && b[q - 1] == 0x00) --q;
  return q;
}

// Runs without 0xFF (long enough for the 64-byte steps) between bytes a sync is made of.
std::vector<UCHAR> SyncDenseBytes(size_t n, std::mt19937& rng) {
  static const UCHAR kAlphabet[] = {0x00, 0xFF, 0xFF, 0x00, 0x80, 0xC0, 0xC1, 0x58};
  std::vector<UCHAR> b;
  while (b.size() < n) {
    b.insert(b.end(), rng() % 200, static_cast<UCHAR>(0x10 + rng() % 0x60));
    for (unsigned i = rng() % 4; i > 0; --i) b.push_back(kAlphabet[rng() % sizeof(kAlphabet)]);
  }
  b.resize(n);
  return b;
}

// Which write searches as it copies.
enum class UntilSyncWrite { kProgressive, kInterlacedTopDown, kInterlacedBottomUp };

struct UntilSyncCase {
  const char* name;
  UntilSyncWrite write;
  ULONG frames, extent, bytesPerLine, lines;
  bool events;  // pin stopping, resyncs and a pin out of frames between the writes
};
void PrintTo(const UntilSyncCase& c, std::ostream* os) { *os << c.name; }
const UntilSyncCase kUntilSync[] = {
    {"frames_to_spare", UntilSyncWrite::kProgressive, 3, 96 * 8, 96, 8, false},
    {"long_frames", UntilSyncWrite::kProgressive, 3, 20000, 1000, 20, false},
    {"one_frame_and_events", UntilSyncWrite::kProgressive, 1, 96 * 8, 96, 8, true},
    {"interlaced_frames_to_spare", UntilSyncWrite::kInterlacedTopDown, 3, 96 * 8, 96, 8, false},
    {"interlaced_long_lines", UntilSyncWrite::kInterlacedTopDown, 3, 20000, 1000, 20, false},
    {"interlaced_one_frame_and_events", UntilSyncWrite::kInterlacedTopDown, 1, 96 * 8, 96, 8, true},
    // More lines than the buffer holds: the last rows of each field are dropped.
    {"interlaced_rows_past_the_buffer", UntilSyncWrite::kInterlacedTopDown, 2, 96 * 8, 96, 12, false},
    // A row the buffer's end cuts through.
    {"interlaced_row_cut_by_the_buffer", UntilSyncWrite::kInterlacedTopDown, 2, 96 * 8 + 40, 96, 12, false},
    {"interlaced_bottom_up", UntilSyncWrite::kInterlacedBottomUp, 3, 96 * 8, 96, 8, false},
    {"interlaced_bottom_up_and_events", UntilSyncWrite::kInterlacedBottomUp, 1, 96 * 8, 96, 8, true},
    {"interlaced_bottom_up_rows_past_the_buffer", UntilSyncWrite::kInterlacedBottomUp, 2, 96 * 8, 96, 12, false},
    {"interlaced_bottom_up_row_cut_by_the_buffer", UntilSyncWrite::kInterlacedBottomUp, 2, 96 * 8 + 40, 96, 12,
     false},
};

class UntilSync : public ::testing::TestWithParam<UntilSyncCase> {};

// A write that searches as it copies takes the payload up to the first byte that may
// begin a sync and leaves frames and writer as the plain write of that many bytes.
TEST_P(UntilSync, TakesThePayloadBeforeASyncAsThePlainWriteWould) {
  const UntilSyncCase& c = GetParam();
  BareDevice device;
  TestPin pinA(c.frames, c.extent), pinB(c.frames, c.extent);
  CVideoFrameWriter a(device.get(), 1440, 288), b(device.get(), 1440, 288);
  for (auto [pin, writer] : {std::pair{&pinA, &a}, std::pair{&pinB, &b}}) {
    pin->bytesPerLine = c.bytesPerLine;
    pin->lines = c.lines;
    pin->stride = c.bytesPerLine;
    pin->keepWhole = true;
    writer->Attach(pin->AsCapturePin());
  }
  const bool interlaced = c.write != UntilSyncWrite::kProgressive;
  const BOOLEAN bottomUp = c.write == UntilSyncWrite::kInterlacedBottomUp;
  ULONG code = kFieldCodeEven;
  auto write = [&](CVideoFrameWriter& w, const UCHAR* bytes, ULONG n, BOOLEAN first, BOOLEAN last) {
    if (!interlaced)
      w.WriteProgressiveTopDown(bytes, n, first, last);
    else if (bottomUp)
      w.WriteInterlacedBottomUp(bytes, n, code, first, last);
    else
      w.WriteInterlacedTopDown(bytes, n, code, first, last);
  };
  auto plain = [&](const UCHAR* bytes, ULONG n, BOOLEAN first, BOOLEAN last) {
    write(a, bytes, n, first, last);
    write(b, bytes, n, first, last);
  };
  std::mt19937 rng(7);
  for (int block = 0; block < 60; ++block) {
    // Fields mostly alternate; now and then one repeats and breaks the order.
    if (block > 0 && rng() % 6 != 0) code = code == kFieldCodeEven ? kFieldCodeOdd : kFieldCodeEven;
    const ULONG blockBytes = interlaced ? c.lines / 2 * c.bytesPerLine : c.extent;
    const auto payload = SyncDenseBytes(blockBytes - 8 + rng() % 16, rng);
    const ULONG size = static_cast<ULONG>(payload.size());
    BOOLEAN first = TRUE;
    for (ULONG at = 0; at < size; first = FALSE) {
      const UCHAR* p = payload.data() + at;
      const ULONG rest = size - at;
      if (c.events && rng() % 16 == 0) {
        const bool accepting = rng() % 2;
        pinA.SetAccepting(accepting), pinB.SetAccepting(accepting);
        if (rng() % 2) a.RequestResync(), b.RequestResync();
        const long left = rng() % 3 == 0 ? 0 : -1;
        pinA.SetFramesLeft(left), pinB.SetFramesLeft(left);
      }
      if (p[0] == 0xFF || (p[0] == 0x00 && rest > 1 && p[1] == 0xFF)) {
        // What the probe decides: written as plain bytes to both.
        const ULONG n = std::min<ULONG>(rest, 1 + rng() % 3);
        plain(p, n, first, FALSE);
        at += n;
        continue;
      }
      const ULONG count = 1 + rng() % rest;
      const ULONG readable = count + rng() % (rest - count + 1);
      const ULONG taken = interlaced ? a.WriteInterlacedUntilSync(bottomUp, p, count, readable, code, first)
                                     : a.WriteProgressiveTopDownUntilSync(p, count, readable, first);
      ASSERT_EQ(taken, ReferenceUntilSync(p, count, readable)) << "block " << block << " at " << at;
      write(b, p, taken, first, FALSE);
      at += taken;
    }
    plain(nullptr, 0, FALSE, TRUE);
  }
  ASSERT_EQ(pinA.completed.size(), pinB.completed.size());
  for (size_t i = 0; i < pinA.completed.size(); ++i) {
    EXPECT_EQ(pinA.completed[i].dataUsed, pinB.completed[i].dataUsed) << "frame " << i;
    EXPECT_EQ(pinA.completed[i].fieldFlag, pinB.completed[i].fieldFlag) << "frame " << i;
    EXPECT_TRUE(pinA.completed[i].data == pinB.completed[i].data) << "frame " << i;
  }
  EXPECT_EQ(a.m_Written, b.m_Written);
  EXPECT_EQ(a.m_Left, b.m_Left);
  EXPECT_EQ(a.m_Line, b.m_Line);
  EXPECT_EQ(a.m_LineLeft, b.m_LineLeft);
  EXPECT_EQ(a.m_FieldBytes, b.m_FieldBytes);
  EXPECT_EQ(a.m_ExpectedFieldCode, b.m_ExpectedFieldCode);
  EXPECT_EQ(a.m_OrderLocked, b.m_OrderLocked);
  EXPECT_EQ(a.GetBusyCount(), 0);
  if (!c.events) {
    EXPECT_FALSE(pinA.completed.empty());
  }
  a.Detach();
  b.Detach();
}

INSTANTIATE_TEST_SUITE_P(Cases, UntilSync, ::testing::ValuesIn(kUntilSync),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
