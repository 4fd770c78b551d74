// The capture client end to end when the disk stops taking writes for a while (the
// writer's seam, KXCAPTURE_WRITE_STALL, holds its writes up as a frozen file system
// would): every sample of the source's sound reaches the file, and the video frames
// dropped for the disk are counted exactly, their slots repeating the picture before,
// so picture and sound stay in step. In real time, against the kshost executable of
// this build and of the 32-bit build.
#include "tests/host/capture_e2e.h"

namespace kx::test {
namespace {

class CaptureDisk : public CaptureEndToEnd {};

TEST_P(CaptureDisk, AStalledDiskCostsCountedFramesAndNoSound) {
  const struct Row {
    const char* stall;  // after:seconds
    const char* seconds;
    uint64_t frames;
  } rows[] = {{"1:2", "4", 240}, {"1:5", "7", 420}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stall);
    RunResult run;
    ASSERT_NO_FATAL_FAILURE(CaptureOn(kBoard, {"--seconds", row.seconds, "--size", "640x480", "--fps", "60"}, &run,
                                      {std::string("KXCAPTURE_WRITE_STALL=") + row.stall}));
    if (IsSkipped()) return;
    ASSERT_EQ(run.Exit(), 0) << run.output;
    const long long disk = NumberIn(run.output, " frames dropped: the disk could not keep up", false);
    // The driver keeps a buffer for every frame the writer does not hold: a stall of
    // two seconds outlasts the writer's buffers by far.
    EXPECT_GT(disk, 60) << run.output;
    EXPECT_NE(run.output.find(" MB/s needed, "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("lost in the driver"), std::string::npos) << run.output;

    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_EQ(numbers.size(), row.frames);
    long long repeats = 0;
    for (size_t i = 1; i < numbers.size(); ++i) repeats += numbers[i] == numbers[i - 1];
    EXPECT_EQ(repeats, disk + NumberIn(run.output, " dropped (driver)", false)) << run.output;
    const Bytes wav = ReadFile(Out("capture.wav"));
    EXPECT_EQ(TrackOf(wav).missing, 0) << DescribeCounterBreaks(wav, 48000);
    ExpectInStep(numbers, wav, 60, 1, 1, NumberIn(run.output, "lost before the driver: ", true), run.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureDisk, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
