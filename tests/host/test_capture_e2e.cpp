// The capture client end to end, in real time: kxcapture of this build against the
// kshost executable (of this build, and of the 32-bit build when it is there) with a
// simulated board; ffprobe reads the files, and the test reads back what the pictures
// and samples carry. Waits have generous bounds and assert what happens, never how
// fast; no frame-rate or drop assertions.
#include "tests/host/capture_e2e.h"

#include <fcntl.h>
#include <sys/file.h>

#include <functional>

namespace kx::test {
namespace {

TEST_P(CaptureEndToEnd, TheTestPinsFramesReachTheVideoFileInOrder) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  // The test filter lets this image name go without its input pin; its audio-like
  // queue pin never completes a frame, so no audio file is written.
  RunResult run = Capture({"--seconds", "2", "--quiet"}, {"KX_IMAGE_NAME=" TESTDRV_OPTIONAL_INPUT_HOST ".exe"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  EXPECT_NE(run.output.find("50 frames 64x48 at 25 fps"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("dropped (driver)"), std::string::npos) << run.output;
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.y4m", "frame-0001.png"})) << run.output;

  auto video = Probe(Out("capture.y4m"));
  EXPECT_EQ(video["width"], "64");
  EXPECT_EQ(video["height"], "48");
  EXPECT_EQ(video["r_frame_rate"], "25/1");
  EXPECT_EQ(video["nb_read_frames"], "50");
  EXPECT_EQ(video["pix_fmt"], "yuv422p");
  auto picture = Probe(Out("frame-0001.png"));
  EXPECT_EQ(picture["codec_name"], "png");
  EXPECT_EQ(picture["width"], "64");
  EXPECT_EQ(picture["pix_fmt"], "rgb24");

  // The test pin writes its picture number into each frame's first eight bytes.
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 50u);
  int64_t last = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t picture = 0;
    std::memcpy(&picture, frames[i].data(), sizeof(picture));
    EXPECT_GT(picture, last) << "frame " << i;
    last = picture;
  }
}

TEST_P(CaptureEndToEnd, FailuresAreOneLineAndLeaveNoFile) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  const std::vector<std::string> optional = {"KX_IMAGE_NAME=" TESTDRV_OPTIONAL_INPUT_HOST ".exe"};
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  } rows[] = {
      {"no such device", {"--device", "Nonesuch"}, optional, "no capture device named 'Nonesuch'"},
      {"a size the pin does not offer", {"--size", "640x480"}, optional, "the video format was refused"},
      {"the required input pin missing", {"--seconds", "1"}, {"KX_IMAGE_NAME=capture.exe"}, "the required input pin 0"},
      {"a stream file that is not there", {"--replay", "/nonexistent/stream.bin"}, optional, "cannot read"},
  };
  for (const Row& row : rows) {
    RunResult run = Capture(row.args, row.env);
    EXPECT_EQ(run.Exit(), 1) << row.name << ": " << run.output;
    EXPECT_NE(run.output.find(row.says), std::string::npos) << row.name << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << row.name << ": " << run.output;
    EXPECT_TRUE(OutFiles().empty()) << row.name;
  }
  RunResult nobody = RunProgram({KXCAPTURE_PATH, "--socket", dir_ + "/none.sock", "--out", out_}, kCaptureMs);
  EXPECT_EQ(nobody.Exit(), 1);
  EXPECT_NE(nobody.output.find("cannot reach kshost"), std::string::npos) << nobody.output;
  // An empty folder is refused before anything is reached (it would be the root).
  RunResult empty = Capture({"--out", ""}, optional);
  EXPECT_EQ(empty.Exit(), 2) << empty.output;
  EXPECT_NE(empty.output.find("--out needs a folder"), std::string::npos) << empty.output;
  EXPECT_EQ(std::count(empty.output.begin(), empty.output.end(), '\n'), 1) << empty.output;
}

// A board line whose source the board cannot send stops kshost before it serves.
TEST_P(CaptureEndToEnd, KshostRefusesASourceItHasNoTimingFor) {
  RunResult run = RunProgram({build_.kshost, "--socket", dir_ + "/refused.sock", "--board",
                              "variant=first input=vga:1024x768p86:48000"},
                             kStartMs);
  EXPECT_EQ(run.Exit(), 2) << run.output;
  EXPECT_NE(run.output.find("kshost: input 'vga:1024x768p86:48000': the simulated source has no published timing "
                            "(CEA-861, VESA DMT) for 1024x768 progressive at 86 Hz"),
            std::string::npos)
      << run.output;
}

TEST_P(CaptureEndToEnd, BoardControlReachesTheBoardBehindTheDevice) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  Connect();
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  uint32_t board = 0;
  ASSERT_EQ(user::FindBoard(*connection_, entries[0].devicePath, &board), STATUS_SUCCESS);
  EXPECT_EQ(board, 1u);
  EXPECT_EQ(user::FindBoard(*connection_, u"\\\\?\\usb#nothing", &board), STATUS_NOT_FOUND);

  namespace wb = wire::board;
  wb::InputRecord input;
  std::string error;
  ASSERT_TRUE(wb::ParseInput("component:720x480i59.94", &input, &error)) << error;
  EXPECT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_SUCCESS);
  // A mode the board has no published timing for is refused, and kshost says why.
  ASSERT_TRUE(wb::ParseInput("vga:800x600p87", &input, &error)) << error;
  EXPECT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(host_.WaitForLine("board 1: input refused: the simulated source has no published timing (CEA-861, "
                                "VESA DMT) for 800x600 progressive at 87 Hz",
                                kStartMs))
      << host_.output();
  input.width = 0;
  EXPECT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_INVALID_PARAMETER);
  wb::FaultRecord fault{};
  fault.kind = static_cast<uint32_t>(wb::FaultKind::TransferShort);
  fault.pipe = static_cast<uint32_t>(wb::Pipe::Stream);
  EXPECT_EQ(user::InjectBoardFault(*connection_, 1, fault), STATUS_SUCCESS);
  fault.kind = wb::kLastFaultKind + 1;
  EXPECT_EQ(user::InjectBoardFault(*connection_, 1, fault), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(user::ReplayOnBoard(*connection_, 1, "/nonexistent/stream.bin"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(user::SetBoardInput(*connection_, 7, input), STATUS_NO_SUCH_DEVICE);
  // A record whose length disagrees with the message is refused whole.
  wire::BoardControlRequest request{1, 12};
  wb::ControlHeader head{static_cast<uint32_t>(wb::Action::Remove), 8};
  uint32_t extra = 0;
  user::Reply reply;
  ASSERT_EQ(connection_->Call(wire::Code::BoardControl,
                              {{&request, sizeof(request)}, {&head, sizeof(head)}, {&extra, sizeof(extra)}}, &reply),
            STATUS_SUCCESS);
  EXPECT_EQ(reply.status, STATUS_INVALID_BUFFER_SIZE);

  // Removal: the board goes, and the device with it.
  EXPECT_EQ(user::RemoveBoard(*connection_, 1), STATUS_SUCCESS);
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(user::RemoveBoard(*connection_, 1), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(host_.WaitForLine("board 1: removed", kStartMs)) << host_.output();
}

// The second board detects its source itself: the client waits for the driver's input
// report and takes its size and rate; unplugged, the driver sends its no-signal picture.
TEST_P(CaptureEndToEnd, TheSecondBoardDetectsItsSourceAndStreamsIt) {
  // A small mode, so that a loaded machine (or a sanitizer build) keeps up in real time.
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  RunResult run = Capture({"--seconds", "1"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_NE(run.output.find("640x480 at 60 fps"), std::string::npos) << run.output;
  // The last progress line says how the files' lengths compare: a second each.
  const size_t progress = run.output.rfind(" a/v ");
  ASSERT_NE(progress, std::string::npos) << run.output;
  EXPECT_EQ(run.output.substr(progress, run.output.find('\n', progress) - progress), " a/v +0 ms") << run.output;
  auto video = Probe(Out("capture.y4m"));
  EXPECT_EQ(video["width"], "640");
  EXPECT_EQ(video["height"], "480");
  EXPECT_EQ(video["r_frame_rate"], "60/1");
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 60u);
  // Every frame is the source's picture (no status picture), in the source's order.
  int64_t last = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t number = FrameNumber(frames[i], width, height);
    ASSERT_GE(number, 0) << "frame " << i << " is not the source's picture";
    EXPECT_GT(number, last) << "frame " << i;
    last = number;
  }

  wire::board::InputRecord none;
  std::string error;
  ASSERT_TRUE(wire::board::ParseInput("none", &none, &error)) << error;
  ASSERT_EQ(user::SetBoardInput(*connection_, 1, none), STATUS_SUCCESS);
  std::filesystem::remove_all(out_);
  // Unplugged on purpose: the no-signal picture is what is asked for.
  run = Capture({"--input", "none", "--wait", "0", "--size", "640x480", "--fps", "60", "--seconds", "0.2", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty());
  // Once the driver has seen the source go, every frame is the no-signal picture.
  EXPECT_LT(FrameNumber(frames.back(), width, height), 0);
}

// Two boards of one name: --list numbers them, and --device takes that number, the
// instance id or the interface path; the two capture at once, each its own source.
TEST_P(CaptureEndToEnd, TwoBoardsOfOneNameAreToldApartByNumberInstanceAndPath) {
  ASSERT_NO_FATAL_FAILURE(
      LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000", {"--board", "variant=1 input=hdmi:1280x720p60:48000"}));
  if (IsSkipped()) return;
  const RunResult list = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
  ASSERT_EQ(list.Exit(), 0) << list.output;
  for (const char* line : {"1: Kestrano HD Capture\n", "2: Kestrano HD Capture\n"}) {
    EXPECT_NE(list.output.find(line), std::string::npos) << list.output;
  }
  // The second board's interface path, as the list gives it.
  const size_t second = list.output.find("2: Kestrano HD Capture\n  ");
  ASSERT_NE(second, std::string::npos) << list.output;
  const size_t from = second + std::strlen("2: Kestrano HD Capture\n  ");
  const std::string path = list.output.substr(from, list.output.find('\n', from) - from);

  const struct Row {
    const char* first;
    std::string second;
  } rows[] = {{"1", "2"}, {"kx0001", "KX0002"}, {"1", path}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.second);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    HostProcess captures[2];
    const std::string outs[2] = {out_ + "/a", out_ + "/b"};
    const std::string devices[2] = {row.first, row.second};
    for (int i = 0; i < 2; ++i) {
      std::string error;
      ASSERT_TRUE(captures[i].Launch(KXCAPTURE_PATH,
                                     {"--socket", socket_, "--out", outs[i], "--device", devices[i], "--seconds", "0.5",
                                      "--quiet"},
                                     &error, true))
          << error;
    }
    const uint32_t widths[2] = {640, 1280};
    for (int i = 0; i < 2; ++i) {
      const RunResult run = captures[i].Finish(kCaptureMs);
      ASSERT_EQ(run.Exit(), 0) << run.output;
      EXPECT_EQ(Probe(outs[i] + "/capture.y4m")["width"], std::to_string(widths[i])) << run.output;
    }
  }
  const RunResult none = Capture({"--device", "3", "--seconds", "0.5", "--quiet"});
  EXPECT_EQ(none.Exit(), 1);
  EXPECT_NE(none.output.find("(there are: 1 Kestrano HD Capture (kx0001), 2 Kestrano HD Capture (kx0002))"),
            std::string::npos)
      << none.output;
}

// Boards the configuration names each keep their own settings (their driver key, with
// their board index): each captures its own source, the first board after the second.
TEST_P(CaptureEndToEnd, BoardsGivenInstanceIdsEachHaveTheirOwnSettings) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000 instance=kxA",
                                           {"--board", "variant=first input=hdmi:1280x720p60:48000 instance=kxB"}));
  if (IsSkipped()) return;
  const struct Row {
    const char* device;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {{"kxA", {}, " frames 640x480 at 60 fps"}, {"kxB", {"--size", "1280x720"}, " frames 1280x720 at 60 fps"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    std::filesystem::remove_all(out_);
    std::vector<std::string> args = {"--device", row.device, "--seconds", "0.5", "--quiet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult run = Capture(args);
    ASSERT_EQ(run.Exit(), 0) << run.output;
    EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
  }
}

// The client routes the crossbar to the input it is asked for, before it waits for the
// signal: the component source is captured, and the list shows the inputs and routes.
TEST_P(CaptureEndToEnd, TheCrossbarRoutesTheAnalogInputAndTheListShowsIt) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=component:1280x720p60:48000"));
  if (IsSkipped()) return;
  auto list = [this] {
    RunResult run = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
    EXPECT_EQ(run.Exit(), 0) << run.output;
    return run.output;
  };
  std::string listed = list();
  EXPECT_NE(listed.find("    input 0 HDMI video (SerialDigital) (routed to video)\n"
                        "    input 1 component video (YRYBY)\n"
                        "    input 2 HDMI audio (SPDIFDigital) (routed to audio)\n"
                        "    route: video from input 0, audio from input 2\n"),
            std::string::npos)
      << listed;
  // The board's crossbar offers no VGA input: said in one line, nothing captured.
  RunResult refused = Capture({"--input", "vga", "--seconds", "0.2", "--quiet"});
  EXPECT_EQ(refused.Exit(), 1) << refused.output;
  EXPECT_NE(refused.output.find("kxcapture: the device has no vga input"), std::string::npos) << refused.output;
  EXPECT_TRUE(OutFiles().empty());

  RunResult run = Capture({"--input", "component", "--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_NE(run.output.find("1280x720 at 60 fps"), std::string::npos) << run.output;
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(FrameNumber(frames[i], width, height), 0) << "frame " << i << " is not the source's picture";
  }
  // The component input has no audio of its own on a board without the codec.
  listed = list();
  EXPECT_NE(listed.find("    input 1 component video (YRYBY) (routed to video)\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("    route: video from input 1, audio from none\n"), std::string::npos) << listed;
}

// The board-parameter set's power level is the board's, not one user's: a second user
// the host admits through its group is refused it by the driver, root is not.
TEST_P(CaptureEndToEnd, OnlyAPrivilegedUserMovesTheBoardsPowerLevel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 47011;
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1", {"--group", std::to_string(kGroup)}));
  if (IsSkipped()) return;
  // PROPSETID_KrelParameter, PARAM_VALUE: {selector, value} as instance and data.
  static const GUID kParameterSet = {0xA1DFC885, 0x1DFB, 0x4A70, {0x8F, 0x99, 0xA5, 0xCB, 0xAF, 0x52, 0xAC, 0xC4}};
  constexpr uint32_t kParamValue = 5, kPowerLevel = 200, kVolume = 37;
  auto set = [this](const std::u16string& path, uint32_t selector, uint32_t value) -> NTSTATUS {
    std::shared_ptr<user::Connection> connection;
    NTSTATUS status = user::Connection::Open(socket_, &connection);
    if (status != STATUS_SUCCESS) return status;
    connection->SetImageName("capture-e2e");
    std::unique_ptr<user::Filter> filter;
    status = user::Filter::Open(connection, path, &filter);
    if (status != STATUS_SUCCESS) return status;
    uint32_t record[2] = {selector, value};
    return filter->Property(KSPROPERTY_TYPE_SET, kParameterSet, kParamValue, record, sizeof(record), record,
                            sizeof(record), nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  // The capture filter is the one that has the set.
  std::u16string path;
  for (const user::InterfaceEntry& entry : entries) {
    if (set(entry.devicePath, kPowerLevel, 0) == STATUS_SUCCESS) path = entry.devicePath;
  }
  ASSERT_FALSE(path.empty()) << "no capture filter takes the power level from root";

  EXPECT_TRUE(AsOtherUser(kGroup, [&] { return set(path, kPowerLevel, 2) == STATUS_PRIVILEGE_NOT_HELD; }))
      << "the group's member is refused the power level";
  EXPECT_TRUE(AsOtherUser(kGroup, [&] { return set(path, kVolume, 0x30) == STATUS_SUCCESS; }))
      << "the group's member keeps the volume";
  EXPECT_EQ(set(path, kPowerLevel, 2), STATUS_SUCCESS) << "root moves it";
  EXPECT_EQ(set(path, kPowerLevel, 0), STATUS_SUCCESS);
}

// The hardware-access set writes chip registers for the board's owner only: a second
// user the host admits through its group is refused a register write, the board keeps
// its value, and the same user still reads it.
TEST_P(CaptureEndToEnd, OnlyAPrivilegedUserWritesTheBoardsRegisters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 47013;
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1", {"--group", std::to_string(kGroup)}));
  if (IsSkipped()) return;
  // PROPSETID_HwAccess, HWACCESS_I2C: the 100-byte request {bus, 8-bit address, write
  // count, 32 write bytes, read count, 64 read bytes} as instance and data.
  static const GUID kHwAccess = {0x0093B5C3, 0xA92B, 0x4DCE, {0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1}};
  constexpr uint32_t kI2c = 2;
  constexpr uint8_t kFpga = 0x20, kLedLevel = 0x81;
  // One I2C request to the FPGA: a write of `value` to the LED level register, or a
  // read of it into *read.
  auto fpga = [this](const std::u16string& path, uint32_t flags, int value, uint8_t* read) -> NTSTATUS {
    std::shared_ptr<user::Connection> connection;
    NTSTATUS status = user::Connection::Open(socket_, &connection);
    if (status != STATUS_SUCCESS) return status;
    connection->SetImageName("tool-e2e");
    std::unique_ptr<user::Filter> filter;
    status = user::Filter::Open(connection, path, &filter);
    if (status != STATUS_SUCCESS) return status;
    uint8_t request[100] = {0, kFpga, 1, kLedLevel};
    if (value >= 0) {
      request[2] = 2;
      request[4] = static_cast<uint8_t>(value);
    } else {
      request[35] = 1;
    }
    status = filter->Property(flags, kHwAccess, kI2c, request, sizeof(request), request, sizeof(request), nullptr);
    if (read) *read = request[36];
    return status;
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  std::u16string path;
  uint8_t before = 0;
  for (const user::InterfaceEntry& entry : entries) {
    if (fpga(entry.devicePath, KSPROPERTY_TYPE_GET, -1, &before) == STATUS_SUCCESS) path = entry.devicePath;
  }
  ASSERT_FALSE(path.empty()) << "no capture filter answers the hardware-access set";
  const uint8_t other = static_cast<uint8_t>(before ^ 0x5A);

  EXPECT_TRUE(AsOtherUser(kGroup, [&] {
    return fpga(path, KSPROPERTY_TYPE_SET, other, nullptr) == STATUS_PRIVILEGE_NOT_HELD;
  })) << "the group's member is refused the register write";
  EXPECT_TRUE(AsOtherUser(kGroup, [&] {
    uint8_t now = 0;
    return fpga(path, KSPROPERTY_TYPE_GET, -1, &now) == STATUS_SUCCESS && now == before;
  })) << "the group's member reads the register, unchanged";
  EXPECT_EQ(fpga(path, KSPROPERTY_TYPE_SET, other, nullptr), STATUS_SUCCESS) << "root writes it";
  uint8_t after = 0;
  EXPECT_EQ(fpga(path, KSPROPERTY_TYPE_GET, -1, &after), STATUS_SUCCESS);
  EXPECT_EQ(after, other);
}

TEST_P(CaptureEndToEnd, AReplayedStreamFileIsWhatTheBoardSends) {
  // A recording of the board's own stream from frame 3000 on: live frames of this
  // short capture never get that far.
  sim::StreamConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.input_present = true;
  sim::StreamGenerator generator;
  ASSERT_TRUE(generator.Configure(config, 0));
  generator.Start(0);
  const int64_t period = 10'000'000 / 60;
  Bytes recording;
  Bytes chunk(1 << 20);
  for (int64_t k = 3000; k < 3000 + 150; ++k) {
    for (size_t n; (n = generator.Read(chunk.data(), chunk.size(), k * period + period)) > 0;) {
      if (k > 3000) recording.insert(recording.end(), chunk.begin(), chunk.begin() + n);
    }
  }
  const std::string file = dir_ + "/stream.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(recording.data()), recording.size());

  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(kBoard));
  if (IsSkipped()) return;
  if (!DriverCaptures()) GTEST_SKIP() << "the capture driver offers no capture filter yet";
  RunResult run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "1", "--quiet", "--replay", file});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty()) << run.output;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t number = FrameNumber(frames[i], width, height);
    EXPECT_GE(number, 3000) << "frame " << i << " comes from the recording";
  }

  // A file without a block is refused; after any replay (played out or not), the
  // next capture gets the board's own picture.
  const std::string empty = dir_ + "/empty.bin";
  std::ofstream(empty).close();
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
  } rows[] = {
      {"an empty file", {"--replay", empty}, 1},
      {"/dev/zero", {"--replay", "/dev/zero"}, 1},
      {"a file played out", {"--seconds", "3", "--replay", file}, 0},
      {"a replay its client left", {"--seconds", "0.5", "--replay", file}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--size", "640x480", "--fps", "60", "--quiet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    run = Capture(args);
    EXPECT_EQ(run.Exit(), row.exit) << run.output << host_.output();
    if (row.exit) {
      EXPECT_NE(run.output.find("cannot replay"), std::string::npos) << run.output;
    }
    std::filesystem::remove_all(out_);
    run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "0.5", "--quiet"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
    ASSERT_FALSE(frames.empty()) << run.output;
    const int64_t number = FrameNumber(frames.back(), width, height);
    EXPECT_GE(number, 0);
    EXPECT_LT(number, 3000) << "the board's own picture";
  }

  // A client that sets a replay and goes before it streams takes its replay with it.
  {
    std::shared_ptr<user::Connection> armer;
    ASSERT_EQ(user::Connection::Open(socket_, &armer), STATUS_SUCCESS);
    ASSERT_EQ(user::ReplayOnBoard(*armer, 1, file), STATUS_SUCCESS);
  }
  std::filesystem::remove_all(out_);
  run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty()) << run.output;
  EXPECT_LT(FrameNumber(frames.front(), width, height), 3000) << "the board's own picture";
}


// A 60 s capture of the 640x480 source into `out`, once 30 of its frames are written.
void LaunchLongCapture(const std::string& socket, const std::string& out, HostProcess* client) {
  std::string error;
  ASSERT_TRUE(client->Launch(KXCAPTURE_PATH, {"--socket", socket, "--out", out, "--seconds", "60", "--quiet"}, &error,
                             true))
      << error;
  const uint64_t frameBytes = 6 + uint64_t{640} * 480 * 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (PartialVideoBytes(out) < 30 * frameBytes && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
  ASSERT_GE(PartialVideoBytes(out), 30 * frameBytes) << client->output();
}

// A sound file's header holds its sizes.
void ExpectWavSizes(const std::string& path) {
  Bytes wav = ReadFile(path);
  ASSERT_GT(wav.size(), 44u);
  auto le32 = [&](size_t o) { return uint32_t{wav[o]} | wav[o + 1] << 8 | wav[o + 2] << 16 | uint32_t{wav[o + 3]} << 24; };
  EXPECT_EQ(le32(4), wav.size() - 8);
  EXPECT_EQ(le32(40), wav.size() - 44 - (wav.size() % 2));
}

// What `act` does under a running capture ends it soon after (the old way ended on the
// video's 10 s stop; the bound only tells the two apart), with exit 1 and the line
// "the capture ended early: `why`".
void ExpectTheCaptureEndsAtOnce(HostProcess& client, const std::function<void()>& act, const std::string& why) {
  const auto acted = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(act());
  const int status = client.Stop(0, kCaptureMs);
  const auto ended = std::chrono::steady_clock::now() - acted;
  ASSERT_TRUE(WIFEXITED(status)) << client.output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << client.output();
  EXPECT_NE(client.output().find("the capture ended early: " + why + "\n"), std::string::npos) << client.output();
  EXPECT_LT(ended, std::chrono::seconds(5)) << client.output();
}

// When the stream stops under a capture (kshost ends, the board goes, a transfer
// fails), the files keep what came, complete with their headers, and the client
// says why it ended early and exits 1.
TEST_P(CaptureEndToEnd, AStreamThatStopsKeepsWhatCameAndSaysWhy) {
  if (::access(build_.driver.c_str(), R_OK) != 0) GTEST_SKIP() << "no capture driver built at " << build_.driver;
  enum class Stop { HostEnds, BoardRemoved, TransferFails };
  const struct Row {
    const char* name;
    Stop stop;
    const char* says;
  } rows[] = {
      {"kshost ends", Stop::HostEnds, "the capture ended early: "},
      {"the board is removed", Stop::BoardRemoved, "the capture ended early: the device was removed\n"},
      {"a stream transfer fails", Stop::TransferFails, "the capture ended early: "},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string socket = dir_ + "/kshost-" + std::to_string(++index) + ".sock";
    std::filesystem::remove_all(out_);
    HostProcess host;
    ASSERT_NO_FATAL_FAILURE(
        LaunchCaptureHost(host, build_, {"--board", "variant=1 input=hdmi:640x480p60:48000"}, socket, kStartMs));
    // The client's standard error joins its output. Some frames written, then the stream stops.
    HostProcess client;
    ASSERT_NO_FATAL_FAILURE(LaunchLongCapture(socket, out_, &client));
    int hostStatus = 0;
    if (row.stop == Stop::HostEnds) {
      hostStatus = host.Stop(SIGTERM, kStopMs);
    } else {
      std::shared_ptr<user::Connection> connection;
      ASSERT_EQ(user::Connection::Open(socket, &connection), STATUS_SUCCESS);
      if (row.stop == Stop::BoardRemoved) {
        EXPECT_EQ(user::RemoveBoard(*connection, 1), STATUS_SUCCESS);
      } else {
        wire::board::FaultRecord fault{};
        fault.kind = static_cast<uint32_t>(wire::board::FaultKind::TransferFail);
        fault.pipe = static_cast<uint32_t>(wire::board::Pipe::Stream);
        fault.nth = 1;
        EXPECT_EQ(user::InjectBoardFault(*connection, 1, fault), STATUS_SUCCESS);
      }
    }
    // Signal 0 only waits for the client's end.
    const int status = client.Stop(0, kCaptureMs);
    ASSERT_TRUE(WIFEXITED(status)) << client.output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << client.output();
    EXPECT_NE(client.output().find(row.says), std::string::npos) << client.output();
    if (row.stop != Stop::HostEnds) hostStatus = host.Stop(SIGTERM, kStopMs);
    EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0) << host.output();

    // The files are complete: the video holds every frame the summary counts, the
    // audio file's header its sizes.
    unsigned long long frames = 0;
    const size_t at = client.output().find(" frames 640x480");
    ASSERT_NE(at, std::string::npos) << client.output();
    frames = std::strtoull(client.output().c_str() + client.output().rfind(' ', at - 1) + 1, nullptr, 10);
    EXPECT_GE(frames, 30u);
    EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"], std::to_string(frames));
    uint32_t width = 0, height = 0;
    std::vector<Bytes> pictures = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
    ASSERT_EQ(pictures.size(), frames);
    EXPECT_GE(FrameNumber(pictures.back(), width, height), 0) << "whole pictures only";
    ExpectWavSizes(Out("capture.wav"));
    EXPECT_GT(std::atof(Probe(Out("capture.wav"))["duration"].c_str()), 0.3);
  }
}

// A board removed under a capture ends it at once (well before the video's 10 s
// stop) saying so, its files whole; board control plugs the board back, as the same
// instance on a new device number, and the next capture of it gives right files.
TEST_P(CaptureEndToEnd, ABoardRemovedMidCaptureAndPluggedBackCapturesAgain) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  const RunResult before = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
  ASSERT_EQ(before.Exit(), 0) << before.output;
  HostProcess client;
  ASSERT_NO_FATAL_FAILURE(LaunchLongCapture(socket_, out_, &client));

  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(ExpectTheCaptureEndsAtOnce(
      client, [&] { ASSERT_EQ(user::RemoveBoard(*connection_, 1), STATUS_SUCCESS); }, "the device was removed"));
  uint32_t width = 0, height = 0;
  std::vector<Bytes> pictures = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  EXPECT_GE(pictures.size(), 30u) << client.output();
  ASSERT_FALSE(pictures.empty());
  EXPECT_GE(FrameNumber(pictures.back(), width, height), 0) << "whole pictures only";

  uint32_t plugged = 0;
  EXPECT_EQ(user::PlugBoard(*connection_, 7, &plugged), STATUS_NO_SUCH_DEVICE) << "no board was removed from 7";
  ASSERT_EQ(user::PlugBoard(*connection_, 1, &plugged), STATUS_SUCCESS);
  EXPECT_GT(plugged, 1u) << "a new device number";
  EXPECT_EQ(user::PlugBoard(*connection_, 1, &plugged), STATUS_NO_SUCH_DEVICE) << "plugged back once";
  EXPECT_TRUE(host_.WaitForLine("board 1: plugged back as ", kStartMs)) << host_.output();
  // The same instance: the list shows the same device as before the removal.
  const RunResult after = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
  ASSERT_EQ(after.Exit(), 0) << after.output;
  EXPECT_EQ(after.output, before.output);

  std::filesystem::remove_all(out_);
  const RunResult again = Capture({"--size", "640x480", "--fps", "60", "--seconds", "1", "--quiet"});
  ASSERT_EQ(again.Exit(), 0) << again.output << host_.output();
  pictures = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);
  ASSERT_EQ(pictures.size(), 60u) << again.output;
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_GE(FrameNumber(pictures[i], width, height), 0) << "frame " << i << " is the source's picture";
  }
}

// A stream that stops for good under a capture (every transfer of the stream pipe
// fails from then on, and the driver gives each up) ends it at once, well before the
// video's 10 s stop, saying so, with the whole frames that came in its files.
TEST_P(CaptureEndToEnd, AStreamThatFailsForGoodEndsTheCaptureAtOnceSayingSo) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  HostProcess client;
  ASSERT_NO_FATAL_FAILURE(LaunchLongCapture(socket_, out_, &client));

  ASSERT_NO_FATAL_FAILURE(Connect());
  wire::board::FaultRecord fault{};
  fault.kind = static_cast<uint32_t>(wire::board::FaultKind::TransferFailAlways);
  fault.pipe = static_cast<uint32_t>(wire::board::Pipe::Stream);
  fault.nth = 1;
  ASSERT_NO_FATAL_FAILURE(ExpectTheCaptureEndsAtOnce(
      client, [&] { ASSERT_EQ(user::InjectBoardFault(*connection_, 1, fault), STATUS_SUCCESS); },
      "the device's stream failed"));

  // The files hold the whole frames the summary counts, and the sound's header its sizes.
  const size_t at = client.output().find(" frames 640x480");
  ASSERT_NE(at, std::string::npos) << client.output();
  const unsigned long long frames =
      std::strtoull(client.output().c_str() + client.output().rfind(' ', at - 1) + 1, nullptr, 10);
  EXPECT_GE(frames, 30u);
  uint32_t width = 0, height = 0;
  std::vector<Bytes> pictures = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(pictures.size(), frames) << client.output();
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_GE(FrameNumber(pictures[i], width, height), 0) << "frame " << i << " is the source's picture";
  }
  ExpectWavSizes(Out("capture.wav"));
}

// Brightness through the picture-control interface of the bound capture filter, as a
// capture application sets it; the driver saves it, and a host started again from
// the same registry file restores it.
TEST_P(CaptureEndToEnd, BrightnessSetThroughTheProcAmpSurvivesAHostRestart) {
  const std::string registry = dir_ + "/registry.txt";
  {
    // The model's service parameters: colour adjustment on, so that gets read back.
    std::ofstream file(registry);
    file << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\B5E2]\n"
         << "\"COLOR_ADJ_EN\"=dword:00000001\n";
  }
  const std::vector<std::string> options = {"--registry", registry};
  auto bind = [&](CComPtr<IAMVideoProcAmp>& procAmp) {
    Connect();
    user::SetDefaultConnection(connection_);
    CComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               reinterpret_cast<void**>(&devices)),
              S_OK);
    CComPtr<IEnumMoniker> monikers;
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
    CComPtr<IMoniker> moniker;
    ASSERT_EQ(monikers->Next(1, &moniker, nullptr), S_OK);
    CComPtr<IBaseFilter> filter;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    ASSERT_EQ(filter.QueryInterface(IID_IAMVideoProcAmp, &procAmp), S_OK);
  };
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60", options));
  {
    CComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_NO_FATAL_FAILURE(bind(procAmp));
    LONG minimum = 0, maximum = 0, step = 0, defaultValue = 1, caps = 0;
    ASSERT_EQ(procAmp->GetRange(VideoProcAmp_Brightness, &minimum, &maximum, &step, &defaultValue, &caps), S_OK);
    EXPECT_EQ(minimum, -128);
    EXPECT_EQ(maximum, 127);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(defaultValue, 0);
    EXPECT_EQ(caps, VideoProcAmp_Flags_Manual);
    ASSERT_EQ(procAmp->Set(VideoProcAmp_Brightness, -25, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 128, VideoProcAmp_Flags_Manual),
              HRESULT_FROM_NT(STATUS_INVALID_PARAMETER));
    LONG value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, -25);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
  }
  user::SetDefaultConnection(nullptr);
  connection_.reset();
  int status = host_.Stop(SIGTERM, kStopMs);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();

  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60", options));
  {
    CComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_NO_FATAL_FAILURE(bind(procAmp));
    LONG value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, -25);
  }
  user::SetDefaultConnection(nullptr);
  CoUninitialize();
}

// A disk that fills: the capture ends at the first failed write, keeps what went in
// whole with its headers, says why and exits 1. A 40 MB file system when this runs
// as root, else a file-size limit on the client (a write past it fails as well).
TEST_P(CaptureEndToEnd, AFullDiskEndsTheCaptureAndKeepsWhatWentIn) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  std::filesystem::create_directories(out_);
  const bool mounted = ::geteuid() == 0 && std::system(("mount -t tmpfs -o size=40m tmpfs " + out_ + " 2>/dev/null").c_str()) == 0;
  const std::string limit = mounted ? "" : "ulimit -f 40000; ";
  RunResult run = RunProgram({"/bin/sh", "-c", limit + "exec \"$0\" \"$@\"", KXCAPTURE_PATH, "--socket", socket_, "--out",
                              out_, "--seconds", "60", "--quiet"},
                             kCaptureMs);
  const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
  auto video = Probe(Out("capture.y4m"));
  auto audio = Probe(Out("capture.wav"));
  Bytes wav = ReadFile(Out("capture.wav"));
  if (mounted) std::system(("umount " + out_).c_str());
  EXPECT_EQ(run.Exit(), 1) << run.output;
  EXPECT_NE(run.output.find(mounted ? "failed: No space left on device" : "failed: File too large"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("kxcapture: the capture ended early: writing "), std::string::npos) << run.output;
  const long long frames = NumberIn(run.output, " frames 640x480", false);
  EXPECT_GT(frames, 20);
  EXPECT_LT(frames, 60 * 60) << "it stopped at the first failed write";
  EXPECT_EQ(video["nb_read_frames"], std::to_string(frames));
  ASSERT_EQ(static_cast<long long>(numbers.size()), frames);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_GE(numbers[i], 0) << "frame " << i << " is whole";
  ASSERT_GT(wav.size(), 44u);
  auto le32 = [&](size_t o) { return uint32_t{wav[o]} | wav[o + 1] << 8 | wav[o + 2] << 16 | uint32_t{wav[o + 3]} << 24; };
  EXPECT_EQ(le32(4), wav.size() - 8);
  EXPECT_EQ(le32(40), wav.size() - 44);
  EXPECT_GT(std::atof(audio["duration"].c_str()), 0.3);
}

// A closed terminal (SIGHUP), kill's SIGTERM, SIGUSR1, a timer's SIGALRM and Ctrl-C end
// the capture with its files kept whole. A capture killed outright leaves its hidden part files; the
// next capture into the folder keeps them under names of their own (test_capture_crash_e2e.cpp
// tells how), and one after that keeps the earlier files.
TEST_P(CaptureEndToEnd, SignalsEndTheCaptureWithItsFilesAndKilledPartsAreKept) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  const uint64_t frameBytes = 6 + uint64_t{640} * 480 * 2;
  auto start = [&](HostProcess& client) {
    std::string error;
    EXPECT_TRUE(client.Launch(KXCAPTURE_PATH, {"--socket", socket_, "--out", out_, "--seconds", "60", "--quiet"},
                              &error, true))
        << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (PartialVideoBytes(out_) < 10 * frameBytes && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
    EXPECT_GE(PartialVideoBytes(out_), 10 * frameBytes) << client.output();
  };
  const int signals[] = {SIGHUP, SIGTERM, SIGUSR1, SIGALRM, SIGINT};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove_all(out_);
    HostProcess client;
    start(client);
    const int status = client.Stop(signal, kCaptureMs);
    ASSERT_TRUE(WIFEXITED(status)) << client.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << client.output();
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.wav", "capture.y4m", "frame-0001.png"}));
    EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"],
              std::to_string(NumberIn(client.output(), " frames 640x480", false)));
  }
  std::filesystem::remove_all(out_);
  {
    HostProcess client;
    start(client);
    client.Stop(SIGKILL, kCaptureMs);
  }
  std::vector<std::string> left = OutFiles();
  ASSERT_EQ(left.size(), 2u) << "the video's and the audio's part files";
  for (const std::string& name : left) EXPECT_EQ(name.substr(name.size() - 5), ".part") << name;
  // Started the moment the other was killed, the capture finds the device free.
  RunResult run = Capture({"--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  std::vector<std::string> names = OutFiles();
  ASSERT_EQ(names.size(), 5u) << run.output;
  for (size_t i : {0, 1}) {
    EXPECT_EQ(names[i].rfind("capture-interrupted-", 0), 0u) << names[i];
    std::filesystem::remove(Out(names[i].c_str()));
  }
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.wav", "capture.y4m", "frame-0001.png"}));

  // The next capture into the folder keeps these under names of their own (one tag for
  // the three), says so, and writes its own under the usual names.
  const Bytes earlier = ReadFile(Out("capture.y4m"));
  run = Capture({"--seconds", "0.2", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  names = OutFiles();
  ASSERT_EQ(names.size(), 6u) << run.output;
  const std::string kept = names[1];  // capture-TAG.y4m, after capture-TAG.wav
  ASSERT_EQ(kept.rfind("capture-", 0), 0u) << kept;
  const std::string tag = kept.substr(8, kept.size() - 8 - 4);
  EXPECT_EQ(names, (std::vector<std::string>{"capture-" + tag + ".wav", "capture-" + tag + ".y4m", "capture.wav",
                                             "capture.y4m", "frame-0001-" + tag + ".png", "frame-0001.png"}));
  EXPECT_NE(run.output.find("kxcapture: the earlier capture in " + out_ + " is kept as " + kept + ", capture-" + tag +
                            ".wav, frame-0001-" + tag + ".png\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ReadFile(Out(kept.c_str())), earlier);
  EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"], "12");
}

// A user kshost does not admit can neither stall a capture nor make it lose its files
// through the folder it writes to: their locks on root's folder and on a part file a
// killed capture left there are never waited for, and folders they made under the
// capture's names in a shared folder only move each file beside its name, where the
// capture says it is.
TEST_P(CaptureEndToEnd, AnotherUsersLocksAndFoldersInTheOutputFolderNeitherStallNorLoseACapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  const std::vector<std::string> names = {"capture.wav", "capture.y4m", "frame-0001.png"};
  {
    SCOPED_TRACE("locks on root's folder");
    ASSERT_TRUE(std::filesystem::create_directories(out_));
    ASSERT_EQ(::chmod(out_.c_str(), 0755), 0);
    const std::string stale = Out(".capture.y4m.0badc0de.part");
    std::ofstream(stale) << "killed";
    ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);
    ChildProcess outsider(kNobody, kNobody, [&](const std::function<void()>& ready, const std::function<void()>& wait) {
      const int folder = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY);
      const int part = ::open(stale.c_str(), O_RDONLY);
      const bool held = folder >= 0 && part >= 0 && ::flock(folder, LOCK_EX) == 0 && ::flock(part, LOCK_SH) == 0;
      ready();
      wait();
      return held;
    });
    ASSERT_TRUE(outsider.WaitReady(kStartMs));
    const RunResult run = Capture({"--seconds", "1", "--quiet"});
    EXPECT_TRUE(outsider.Finish()) << "the outsider held both locks";
    EXPECT_EQ(run.Exit(), 0) << run.output;
    std::vector<std::string> left = names;
    left.insert(left.begin(), ".capture.y4m.0badc0de.part");
    EXPECT_EQ(OutFiles(), left) << "the part the outsider holds stays";
  }
  {
    SCOPED_TRACE("folders under the capture's names in a shared folder");
    std::filesystem::remove_all(out_);
    ASSERT_EQ(::mkdir(out_.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 01777), 0);
    ASSERT_TRUE(AsOtherUser(kNobody, [&] {
      for (const std::string& name : names) {
        if (::mkdir(Out(name.c_str()).c_str(), 0755) != 0) return false;
      }
      return true;
    }));
    const RunResult run = Capture({"--seconds", "1", "--quiet"});
    EXPECT_EQ(run.Exit(), 1) << run.output;
    const long long frames = NumberIn(run.output, " frames 640x480", false);
    EXPECT_GE(frames, 60) << run.output;
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      const std::string says = "kxcapture: cannot put " + Out(name.c_str()) + " in place (Is a directory): it is kept as ";
      const size_t at = run.output.find(says);
      ASSERT_NE(at, std::string::npos) << run.output;
      const size_t end = run.output.find('\n', at);
      kept.push_back(run.output.substr(at + says.size(), end - at - says.size()));
      EXPECT_TRUE(std::filesystem::is_regular_file(kept.back())) << kept.back();
    }
    EXPECT_EQ(Probe(kept[1])["nb_read_frames"], std::to_string(frames)) << "the video, whole";
    EXPECT_GT(std::atof(Probe(kept[0])["duration"].c_str()), 0.9) << "the sound, whole";
    EXPECT_EQ(OutFiles().size(), 6u) << "the outsider's folders and the three files kept, no part file";
  }
}

// What the command line takes, refused in one line before anything is reached: an
// option's value is never the next option, numbers are decimal (spaces around them
// refused alike), and the files' folder is a folder or can be made.
TEST(CaptureCommandLine, ValuesAreNeverOptionsAndNumbersAreDecimal) {
  const struct Row {
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{"--out", "--null"}, "kxcapture: --out needs a value"},
      {{"--seconds", "--quiet"}, "kxcapture: --seconds needs a value"},
      {{"--seconds", "0x10"}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--seconds", "5 "}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--seconds", " 5"}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--fps", "1e2"}, "kxcapture: --fps takes a decimal number"},
      {{"--wait", "0x1"}, "kxcapture: --wait takes a decimal number"},
      {{"--size", " 640x480"}, "kxcapture: --size takes WxH"},
      {{"--input", "--list"}, "kxcapture: --input needs a value"},
      {{"--fps", "0"}, "kxcapture: --fps takes a decimal number"},
      {{"--bogus"}, "kxcapture: --bogus is not an option"},
      {{"--size", "abc"}, "kxcapture: --size takes WxH"},
      {{"--out", ""}, "kxcapture: --out needs a folder"},
      {{"--out", "/dev/null"}, "kxcapture: --out takes a folder: /dev/null is not a folder"},
      {{"--out", "/nonexistent/capture"}, "kxcapture: --out takes a folder: /nonexistent/capture is no folder"},
      // Checked also where nothing else would run.
      {{"--check", "--fps", "0"}, "kxcapture: --fps takes a decimal number"},
  };
  char dir[] = "/tmp/capture-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (const Row& row : rows) {
    std::vector<std::string> args = {KXCAPTURE_PATH, "--socket", std::string(dir) + "/none.sock"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult run = RunProgram(args, kStartMs);
    EXPECT_EQ(run.Exit(), 2) << run.output;
    EXPECT_EQ(run.output.rfind(row.says, 0), 0u) << run.output;
    // One line, which says where the options are listed.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_NE(run.output.find("(--help lists the options)\n"), std::string::npos) << run.output;
  }
  // Options that are right pass the check, and nothing is reached.
  RunResult checked = RunProgram({KXCAPTURE_PATH, "--socket", std::string(dir) + "/none.sock", "--check", "--fps", "30",
                                  "--out", std::string(dir) + "/new"},
                                 kStartMs);
  EXPECT_EQ(checked.Exit(), 0) << checked.output;
  EXPECT_EQ(checked.output, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing written, no folder named after an option";
  std::filesystem::remove_all(dir);
}

// A socket another user serves is named as that user's and refused, not taken for a
// host that is not running.
TEST(CaptureCommandLine, AnotherUsersSocketIsNamedAndRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char dir[] = "/tmp/capture-other-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0777);
  const std::string path = std::string(dir) + "/kshost.sock";
  // A listener of user nobody's: the client leaves it before a word.
  ChildProcess other(kNobody, kNobody, [&](const std::function<void()>& ready, const std::function<void()>& wait) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) return false;
    ready();
    wait();
    return true;
  });
  ASSERT_TRUE(other.WaitReady()) << "the other user's listener is up";
  for (const char* mode : {"--list", "--quiet"}) {
    RunResult run = RunProgram({KXCAPTURE_PATH, "--socket", path, mode, "--out", std::string(dir) + "/out"}, kStartMs);
    EXPECT_EQ(run.Exit(), 1) << run.output;
    EXPECT_NE(run.output.find("kxcapture: kshost's socket at " + path +
                              " belongs to user nobody (uid 65534): kxcapture refuses a host that is neither root's "
                              "nor this user's"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("is it running"), std::string::npos) << run.output;
  }
  other.Kill();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
