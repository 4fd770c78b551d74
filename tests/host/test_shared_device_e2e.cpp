// One device, two users, end to end in real time: root captures through kxcapture
// while a member of kshost's group (a real second uid) asks the same device for
// another picture size, re-routes its crossbar (before root's pin too), sets its
// stored preferences and picture controls or holds its video pin, and while root's
// own second capture asks for another input. The running capture keeps every picture
// of its source; the other user is told that the device is in use. kshost of this
// build (and of the 32-bit build when it is there) with the capture driver and a
// simulated board. Waits have generous bounds and assert what happens, never how fast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/hw_access.h"
#include "host/capture/capture_formats.h"
#include "host/capture/crossbar_route.h"
#include "platform/user/capture.h"
#include "platform/user/connection.h"
#include "tests/host/capture_run.h"

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kStopMs = 60'000;
constexpr int kCaptureMs = 180'000;
constexpr char kSource[] = "variant=1 input=hdmi:1280x720p60:48000";
constexpr uint32_t kWidth = 1280, kHeight = 720;
// Four seconds of root's 720p60 capture.
constexpr char kSeconds[] = "4";
constexpr size_t kFrames = 240;

// A raw client of the member: the device's capture filter and, on it, a video pin of
// the size at the interval. The status of the pin's creation.
struct RawClient {
  std::shared_ptr<user::Connection> connection;
  std::unique_ptr<user::Filter> filter;
  std::u16string path;
  std::unique_ptr<user::Pin> pin;

  NTSTATUS Open(const std::string& socket) {
    NTSTATUS status = user::Connection::Open(socket, &connection);
    if (!NT_SUCCESS(status)) return status;
    // A host the capture filter lets go without its analog-video-in pin, as kxcapture is.
    connection->SetImageName("ffmpeg.exe");
    std::vector<user::InterfaceEntry> entries;
    status = user::EnumerateInterfaces(*connection, KSCATEGORY_CAPTURE, &entries);
    if (!NT_SUCCESS(status)) return status;
    for (const user::InterfaceEntry& entry : entries) {
      std::unique_ptr<user::Filter> candidate;
      if (!NT_SUCCESS(user::Filter::Open(connection, entry.devicePath, &candidate)) || VideoPin(*candidate) < 0) {
        continue;
      }
      filter = std::move(candidate);
      path = entry.devicePath;
      return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }

  // The id of the filter's YUY2 video output pin, or -1; its YUY2 ranges in *ranges.
  static int VideoPin(user::Filter& filter, std::vector<KS_DATARANGE_VIDEO>* ranges = nullptr) {
    uint32_t count = 0;
    if (!NT_SUCCESS(filter.PinCount(&count))) return -1;
    for (uint32_t id = 0; id < count; ++id) {
      user::PinInfo info;
      if (!NT_SUCCESS(filter.DescribePin(id, &info)) || info.dataFlow != KSPIN_DATAFLOW_OUT) continue;
      bool video = false;
      for (const Bytes& bytes : info.ranges) {
        KS_DATARANGE_VIDEO range;
        if (!kxcapture::ReadVideoRange(bytes, &range)) continue;
        video = true;
        if (ranges) ranges->push_back(range);
      }
      if (video) return static_cast<int>(id);
    }
    return -1;
  }

  // A set or get of a record that is the request's instance and its data, as the
  // engineering tool sends the driver's own sets; the data comes back in `record`.
  template <class Record>
  NTSTATUS Ask(const GUID& set, ULONG id, ULONG flags, Record* record) {
    std::vector<uint8_t> request(sizeof(KSPROPERTY) + sizeof(Record));
    const KSPROPERTY header{set, id, flags};
    memcpy(request.data(), &header, sizeof(header));
    memcpy(request.data() + sizeof(header), record, sizeof(Record));
    return filter->Property(request.data(), static_cast<uint32_t>(request.size()), record, sizeof(Record), nullptr);
  }
  NTSTATUS ProcAmp(ULONG flags, ULONG id, LONG* value) {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = id;
    record.Property.Flags = flags;
    record.Value = *value;
    const NTSTATUS status = filter->Property(&record, sizeof(record), &record, sizeof(record), nullptr);
    *value = record.Value;
    return status;
  }

  // A pin of the first output pin type of `category`, in the format the filter picks
  // for its first range.
  NTSTATUS CreatePinOf(const GUID& category, std::unique_ptr<user::Pin>* out) {
    uint32_t count = 0;
    NTSTATUS status = filter->PinCount(&count);
    if (!NT_SUCCESS(status)) return status;
    for (uint32_t id = 0; id < count; ++id) {
      user::PinInfo info;
      if (!NT_SUCCESS(filter->DescribePin(id, &info)) || info.dataFlow != KSPIN_DATAFLOW_OUT ||
          !(info.category == category) || info.ranges.empty()) {
        continue;
      }
      Bytes format;
      status = filter->Intersect(id, info.ranges[0], &format);
      return NT_SUCCESS(status) ? user::Pin::Create(*filter, id, format, out) : status;
    }
    return STATUS_NOT_FOUND;
  }

  // As a client asks: each range of the pin in its order until one gives the picture.
  NTSTATUS CreateVideoPin(uint32_t width, uint32_t height, int64_t interval) {
    std::vector<KS_DATARANGE_VIDEO> ranges;
    const int id = VideoPin(*filter, &ranges);
    if (id < 0) return STATUS_NOT_FOUND;
    NTSTATUS status = STATUS_NO_MATCH;
    for (const KS_DATARANGE_VIDEO& range : ranges) {
      Bytes format;
      status = filter->Intersect(static_cast<uint32_t>(id), kxcapture::VideoRequest(range, width, height, interval),
                                 &format);
      if (status == STATUS_NO_MATCH) continue;
      if (NT_SUCCESS(status)) status = user::Pin::Create(*filter, static_cast<uint32_t>(id), format, &pin);
      if (status != STATUS_NO_MATCH) return status;
    }
    return status;
  }
};

class SharedDeviceEndToEnd : public HostBuildTest {
 protected:
  static constexpr gid_t kGroup = 47021;

  SharedDeviceEndToEnd() : HostBuildTest("shared-device-e2e", Driver::Capture, kStopMs) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    HostBuildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    out_ = dir_ + "/root";
    memberOut_ = dir_ + "/member";
    ::mkdir(memberOut_.c_str(), 0777);
    ::chmod(memberOut_.c_str(), 0777);
    // The member's kxcapture runs from the test's folder: the build's may be out of its reach.
    memberKxcapture_ = StagedProgram(KXCAPTURE_PATH, dir_, kGroup);
    // The model's colour adjustment on, so that the picture controls' gets read back.
    const std::string registry = dir_ + "/registry.txt";
    {
      std::ofstream file(registry);
      file << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\B5E2]\n"
           << "\"COLOR_ADJ_EN\"=dword:00000001\n";
    }
    // The host traces every request: a frame root's capture waits for shows it streams.
    LaunchCaptureHost(host_, build_,
                      {"--board", kSource, "--group", std::to_string(kGroup), "--registry", registry, "--verbose"},
                      socket_, kStartMs);
  }

  std::vector<std::string> Kxcapture(std::vector<std::string> args, const std::string& out,
                                     const std::string& kxcapture = KXCAPTURE_PATH) const {
    args.insert(args.begin(), {kxcapture, "--socket", socket_, "--out", out});
    return args;
  }
  // Root's capture of the source, running until Finish.
  std::unique_ptr<HostProcess> StartRootCapture(const char* seconds = kSeconds,
                                               std::vector<std::string> more = {}) const {
    std::vector<std::string> options = {"--size", "1280x720", "--fps", "60", "--seconds", seconds, "--quiet"};
    options.insert(options.end(), more.begin(), more.end());
    const std::vector<std::string> args = Kxcapture(options, out_);
    auto root = std::make_unique<HostProcess>();
    std::string error;
    EXPECT_TRUE(root->Launch(args[0], {args.begin() + 1, args.end()}, &error, true)) << error;
    return root;
  }
  // Until root's capture has its first frame: its pins run. (Root is the only client of
  // uid 0 until then; kxcapture names itself ffmpeg.exe.)
  bool RootStreams() { return host_.WaitForLine("uid 0) [ffmpeg.exe] Exchange -> 0x00000000", kCaptureMs); }
  // Reads the host's trace on another thread until root's capture has closed its
  // connection, so that the host never waits on a full pipe meanwhile; the host's output
  // is the test's again once this ends.
  class TraceReader {
   public:
    TraceReader(HostProcess& host, pid_t root)
        : thread_([&host, root] {
            host.WaitForLine("(pid " + std::to_string(root) + ", uid 0): closed", kCaptureMs);
          }) {}
    ~TraceReader() { End(); }
    void End() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::thread thread_;
  };

  // Root's kxcapture with `args` into out_, to its end, kshost's trace read meanwhile; a
  // capture that could not start answers with the reason as its output.
  RunResult RootCapture(const std::vector<std::string>& args) {
    const std::vector<std::string> command = Kxcapture(args, out_);
    HostProcess capture;
    RunResult run;
    if (!capture.Launch(command[0], {command.begin() + 1, command.end()}, &run.output, true)) return run;
    TraceReader trace(host_, capture.pid());
    run = capture.Finish(kCaptureMs);
    trace.End();
    return run;
  }
  // Why the member cannot run kxcapture here, in one line; empty when it can.
  const std::string& MemberCannotCapture() const { return memberKxcapture_.why(); }
  // The member's kxcapture with `args`, to its end.
  RunResult MemberCapture(const std::vector<std::string>& args) const {
    return RunProgram(Kxcapture(args, memberOut_, memberKxcapture_.path()), kCaptureMs, memberKxcapture_.env(),
                      static_cast<int>(kGroup));
  }
  // Root's capture ended well and every frame of its file is a picture of the source,
  // with none of the source's pictures left out but the periods the summary counts as
  // lost before the driver (a stream that settled anew under the capture skips others).
  void ExpectEveryRootFrameFromTheSource(RunResult run, size_t expected = kFrames) {
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    uint32_t width = 0, height = 0;
    const std::vector<Bytes> frames = Yuy2FramesOf(out_ + "/capture.y4m", &width, &height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    ASSERT_EQ(frames.size(), expected) << run.output;
    size_t others = 0;
    int64_t last = -1, skipped = 0, repeats = 0;
    for (const Bytes& frame : frames) {
      const int64_t number = FrameNumber(frame, width, height);
      if (number < 0) {
        ++others;
        continue;
      }
      if (number == last) ++repeats;
      if (last >= 0 && number > last + 1) skipped += number - last - 1;
      last = number;
    }
    EXPECT_EQ(others, 0u) << "frames of root's capture that are not the source's picture";
    // A period the driver had no whole picture for repeats the frame before it, and is
    // counted as dropped; the source's pictures left out are those and the lost ones.
    const int64_t lost = NumberIn(run.output, "lost before the driver: ", true);
    const int64_t dropped = NumberIn(run.output, " dropped (driver)", false);
    ASSERT_GE(lost, 0) << run.output;
    ASSERT_GE(dropped, 0) << run.output;
    EXPECT_EQ(repeats, dropped) << "repeated frames are the driver's drops" << run.output;
    EXPECT_EQ(skipped, lost + repeats) << "source pictures root's capture left out" << run.output;
  }

  // A kxcapture that ended on the device in use by another capture.
  static void ExpectToldInUse(const RunResult& run) {
    EXPECT_EQ(run.Exit(), 1) << run.output;
    EXPECT_NE(run.output.find("is in use by another capture"), std::string::npos) << run.output;
  }
  // The crossbar routes the video output from `input`, as kxcapture --list shows it.
  void ExpectRoute(int input) const {
    const RunResult list = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
    EXPECT_EQ(list.Exit(), 0) << list.output;
    EXPECT_NE(list.output.find("    route: video from input " + std::to_string(input) + ","), std::string::npos)
        << list.output;
  }
  // `body` run as a member of kshost's group with its own connection to the device.
  bool AsMember(const std::function<bool(RawClient&)>& body) const {
    return AsOtherUser(kGroup, [this, &body] {
      RawClient client;
      return NT_SUCCESS(client.Open(socket_)) && body(client);
    });
  }

  std::string out_, memberOut_;
  StagedProgram memberKxcapture_;
};

// A member's pin of another size, through a raw client and through kxcapture, is
// refused while root's 720p capture runs: root's frames stay the source's pictures, and
// the member is told the device is in use.
TEST_P(SharedDeviceEndToEnd, AnotherSizeFromAnotherUserLeavesARunningCaptureAlone) {
  if (!MemberCannotCapture().empty()) GTEST_SKIP() << MemberCannotCapture();
  std::unique_ptr<HostProcess> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());

  EXPECT_TRUE(AsMember([](RawClient& client) {
    const NTSTATUS status = client.CreateVideoPin(1920, 1080, 166667);
    client.pin.reset();  // a pin the device took goes at once, as a probing client's does
    return status == STATUS_DEVICE_BUSY;
  })) << "a 1080p pin is refused with STATUS_DEVICE_BUSY";
  const RunResult member = MemberCapture({"--size", "1920x1080", "--seconds", "1", "--quiet"});
  ExpectToldInUse(member);
  EXPECT_EQ(std::count(member.output.begin(), member.output.end(), '\n'), 1) << member.output;

  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
}

// A member's route of the crossbar to the component input is refused while root
// captures the HDMI input: root's capture runs to its end and the route stays.
TEST_P(SharedDeviceEndToEnd, AnotherUsersRouteCannotSwitchTheInputOfARunningCapture) {
  if (!MemberCannotCapture().empty()) GTEST_SKIP() << MemberCannotCapture();
  std::unique_ptr<HostProcess> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());

  EXPECT_TRUE(AsMember([](RawClient& client) {
    std::unique_ptr<user::Filter> crossbar;
    if (!NT_SUCCESS(kxcapture::OpenCrossbar(client.connection, client.path, &crossbar))) return false;
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.Property.Set = PROPSETID_VIDCAP_CROSSBAR;
    route.Property.Id = KSPROPERTY_CROSSBAR_ROUTE;
    route.Property.Flags = KSPROPERTY_TYPE_SET;
    route.IndexInputPin = 1;  // the component input
    route.IndexOutputPin = 0;
    return crossbar->Property(&route, sizeof(route), &route, sizeof(route), nullptr) == STATUS_DEVICE_BUSY;
  })) << "the route is refused with STATUS_DEVICE_BUSY";
  const RunResult member = MemberCapture({"--input", "component", "--seconds", "1", "--quiet"});
  ExpectToldInUse(member);

  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
  ExpectRoute(0);
}

// Before root's pin holds the device, a member routing the crossbar in a loop to the
// component input (where no source is) cannot take root's input between root's route
// and its pin: root's route holds while root's capture has its crossbar open, and root
// captures its HDMI source to the end. Once root's capture has gone, the member routes
// again.
TEST_P(SharedDeviceEndToEnd, AMemberRoutingInALoopCannotTakeRootsInputBeforeRootsPinStarts) {
  ChildProcess member(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>&) {
    RawClient client;
    std::unique_ptr<user::Filter> crossbar;
    if (!NT_SUCCESS(client.Open(socket_)) ||
        !NT_SUCCESS(kxcapture::OpenCrossbar(client.connection, client.path, &crossbar))) {
      ready();
      return false;
    }
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.Property.Set = PROPSETID_VIDCAP_CROSSBAR;
    route.Property.Id = KSPROPERTY_CROSSBAR_ROUTE;
    route.Property.Flags = KSPROPERTY_TYPE_SET;
    route.IndexOutputPin = 0;
    // Until root's capture has come and gone: routed, refused, then routed again.
    int refused = 0, routedAfter = 0;
    bool told = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureMs);
    while (routedAfter == 0 && std::chrono::steady_clock::now() < deadline) {
      route.IndexInputPin = 1;  // the component input
      const NTSTATUS status = crossbar->Property(&route, sizeof(route), &route, sizeof(route), nullptr);
      if (status == STATUS_DEVICE_BUSY) {
        ++refused;
      } else if (NT_SUCCESS(status) && !told) {
        ready();
        told = true;
      } else if (NT_SUCCESS(status) && refused > 0) {
        ++routedAfter;
      } else if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "member: the route answered 0x%08X\n", static_cast<unsigned>(status));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!told) ready();
    return refused > 0 && routedAfter > 0;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));

  std::unique_ptr<HostProcess> root = StartRootCapture("2");
  TraceReader trace(host_, root->pid());
  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  EXPECT_TRUE(member.Finish(kCaptureMs)) << "the member was refused while root's route held, and routed after";
  ExpectEveryRootFrameFromTheSource(run, 120);
}

// While root captures, a member's stored preferences are taken without touching root's
// stream (the scaler preference each half second, which used to settle the stream
// anew), and its picture controls and colour range are refused while root's pin holds
// the device; root's own second capture asks for another input and is told the device
// is in use, the route left alone. Root's capture keeps every picture, and root reads
// back its own picture controls.
TEST_P(SharedDeviceEndToEnd, NeitherAMembersSetsNorRootsSecondCaptureChangeWhatRootsCaptureRunsOn) {
  std::unique_ptr<HostProcess> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());

  EXPECT_TRUE(AsMember([](RawClient& client) {
    bool ok = true;
    auto expect = [&ok](const char* what, NTSTATUS got, NTSTATUS wanted) {
      if (got == wanted) return;
      std::fprintf(stderr, "member: %s answered 0x%08X, not 0x%08X\n", what, static_cast<unsigned>(got),
                   static_cast<unsigned>(wanted));
      ok = false;
    };
    for (uint32_t round = 0; round < 3; ++round) {
      uint32_t value = round % 2 == 0 ? 1 : 0;
      expect("the scaler preference", client.Ask(PROPSETID_HwAccess, HWACCESS_USER_SCALER, KSPROPERTY_TYPE_SET, &value),
             STATUS_SUCCESS);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (ULONG item : {HWACCESS_LTCS, HWACCESS_STANDARD_DETECT, HWACCESS_STORE_OPTION}) {
      uint32_t value = 2;
      expect("a stored value", client.Ask(PROPSETID_HwAccess, item, KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
    }
    LONG brightness = -128, contrast = 0;
    expect("brightness", client.ProcAmp(KSPROPERTY_TYPE_SET, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness),
           STATUS_DEVICE_BUSY);
    expect("contrast", client.ProcAmp(KSPROPERTY_TYPE_SET, KSPROPERTY_VIDEOPROCAMP_CONTRAST, &contrast),
           STATUS_DEVICE_BUSY);
    ParamRequest range{PARAMSEL_RGB_COLOR_RANGE, 1};
    expect("the colour range", client.Ask(PROPSETID_KrelParameter, PARAM_VALUE, KSPROPERTY_TYPE_SET, &range),
           STATUS_DEVICE_BUSY);
    expect("a brightness get", client.ProcAmp(KSPROPERTY_TYPE_GET, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness),
           STATUS_SUCCESS);
    return ok;
  })) << "the member's sets answered as they should (see its lines above)";

  const RunResult second = RunProgram(Kxcapture({"--input", "component", "--seconds", "1", "--null", "--quiet"}, out_),
                                      kCaptureMs);
  ExpectToldInUse(second);

  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
  ExpectRoute(0);
  RawClient client;
  ASSERT_TRUE(NT_SUCCESS(client.Open(socket_)));
  for (ULONG id : {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_CONTRAST}) {
    LONG value = 77;
    ASSERT_EQ(client.ProcAmp(KSPROPERTY_TYPE_GET, id, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, id == KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS ? 0 : 128) << "control " << id;
  }
}

// A member holding the video pin in PAUSE keeps root's capture out, and root is told
// the device is in use by another capture, by whom and that --force-route does not
// change that, not that a resource failed; asked to route all the same, root is told
// the same and the input stays. Once the member lets go, root captures.
TEST_P(SharedDeviceEndToEnd, APausedPinOfAnotherUserIsReportedAsACaptureInUse) {
  ChildProcess member(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>& wait) {
    RawClient client;
    const bool held = NT_SUCCESS(client.Open(socket_)) && NT_SUCCESS(client.CreateVideoPin(kWidth, kHeight, 166667)) &&
                      NT_SUCCESS(client.pin->SetState(KSSTATE_PAUSE));
    ready();
    wait();
    return held;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));

  const std::vector<std::string> args = {"--size", "1280x720", "--fps", "60", "--seconds", "1", "--quiet"};
  const std::string holder = "uid " + std::to_string(kNobody);
  const std::string holds = "(ffmpeg.exe) holds its video pin in PAUSE, which --force-route does not change";
  const RunResult refused = RunProgram(Kxcapture(args, out_), kCaptureMs);
  ExpectToldInUse(refused);
  EXPECT_NE(refused.output.find(holder), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find(holds), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("did not get ready"), std::string::npos) << refused.output;
  EXPECT_FALSE(std::filesystem::exists(out_ + "/capture.y4m"));
  const RunResult forced =
      RunProgram(Kxcapture({"--input", "component", "--force-route", "--wait", "0", "--seconds", "1", "--quiet"}, out_),
                 kCaptureMs);
  ExpectToldInUse(forced);
  EXPECT_NE(forced.output.find(holds), std::string::npos) << forced.output;
  ExpectRoute(0);
  ASSERT_TRUE(member.Finish()) << "the member held the pin in PAUSE";

  const RunResult run = RootCapture(args);
  EXPECT_EQ(run.Exit(), 0) << run.output << host_.output();
}

// Pins of a member that hold nothing of the device (a 1280x720 video pin that never
// left STOP) or hold no slot root's capture takes (a VBI pin in PAUSE, held as the
// driver holds it, from ACQUIRE to STOP) are no capture: root's plain capture routes
// and captures beside them, every frame its source's.
TEST_P(SharedDeviceEndToEnd, AMembersIdlePinsAreNoCaptureInUse) {
  ChildProcess member(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>& wait) {
    RawClient idle, vbi;
    std::unique_ptr<user::Pin> vbiPin;
    const bool made = NT_SUCCESS(idle.Open(socket_)) && NT_SUCCESS(idle.CreateVideoPin(kWidth, kHeight, 166667)) &&
                      NT_SUCCESS(vbi.Open(socket_)) && NT_SUCCESS(vbi.CreatePinOf(PINNAME_VIDEO_VBI, &vbiPin)) &&
                      NT_SUCCESS(vbiPin->SetState(KSSTATE_PAUSE));
    if (!made) std::fprintf(stderr, "member: the idle pins were not made\n");
    ready();
    wait();
    KSSTATE state = KSSTATE_RUN;
    const bool stayed = made && NT_SUCCESS(idle.pin->GetState(&state)) && state == KSSTATE_STOP &&
                        NT_SUCCESS(vbiPin->GetState(&state)) && state == KSSTATE_PAUSE;
    return made && stayed;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));

  std::unique_ptr<HostProcess> root = StartRootCapture();
  TraceReader trace(host_, root->pid());
  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
  EXPECT_TRUE(member.Finish(kCaptureMs)) << "the member's pins stayed as they were";
}

// Whether process `pid` is in the system call `number`, waiting there, within `timeoutMs`.
bool InSystemCall(pid_t pid, long number, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    if (!file) return false;  // the process is gone
    // A number while it is in a system call, "running" while it runs.
    long now = -1;
    if ((file >> now) && now == number) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A member's client killed while it waits for a frame gives its pin back at once: root's
// capture started right after finds the device free, not in use until the member's
// wait would have ended.
TEST_P(SharedDeviceEndToEnd, AClientKilledWhileItWaitsFreesTheDeviceAtOnce) {
  ChildProcess member(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>& wait) {
    RawClient client;
    const bool held = NT_SUCCESS(client.Open(socket_)) && NT_SUCCESS(client.CreateVideoPin(kWidth, kHeight, 166667)) &&
                      NT_SUCCESS(client.pin->SetState(KSSTATE_PAUSE)) && NT_SUCCESS(client.pin->AllocateFrames(4)) &&
                      NT_SUCCESS(client.pin->QueueAllFrames());
    ready();
    if (!held) return false;
    // A paused pin completes nothing: the wait lasts its minute.
    user::Frame frame;
    client.pin->WaitFrame(60'000, &frame);
    wait();
    return true;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));
  // Blocked reading kshost's answer to its wait.
  ASSERT_TRUE(InSystemCall(member.pid(), SYS_recvmsg, kStartMs)) << "the member's client never waited";
  member.Kill();

  const RunResult run = RootCapture({"--size", "1280x720", "--fps", "60", "--seconds", "1", "--quiet"});
  EXPECT_EQ(run.Exit(), 0) << run.output;
}

// A member's frame memory is bounded across all of their connections and counted until
// it is gone: past the user's bound kshost refuses it with STATUS_QUOTA_EXCEEDED, the
// descriptor it passes reads only (no member resizes or writes the memory), and when the
// pin goes the memory goes with it, however long the member keeps that descriptor and
// its mapping. Root's capture runs on meanwhile.
TEST_P(SharedDeviceEndToEnd, AMembersFrameMemoryIsBoundedAcrossConnectionsAndGoesWithItsPin) {
  ChildProcess member(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>& wait) {
    bool ok = true;
    auto check = [&ok](bool that, const char* what) {
      if (!that) std::fprintf(stderr, "member: %s\n", what);
      ok = ok && that;
    };
    // Three connections, a video pin on each (made before root's capture holds the
    // device), and 256 MiB of frames asked for on each once root's capture runs.
    RawClient clients[3];
    for (RawClient& client : clients) {
      check(NT_SUCCESS(client.Open(socket_)) && NT_SUCCESS(client.CreateVideoPin(kWidth, kHeight, 166667)),
            "a video pin on each connection");
    }
    ready();
    wait();
    if (!ok) return false;
    user::UniqueFd fds[3];
    auto allocate = [&](int i) {
      const wire::AllocateFramesRequest request{clients[i].pin->handle(), 4, 64u << 20, 0};
      user::Reply reply;
      NTSTATUS status =
          clients[i].connection->Call(wire::Code::AllocateFrames, {{&request, sizeof(request)}}, &reply);
      fds[i] = std::move(reply.fd);
      return NT_SUCCESS(status) ? reply.status : status;
    };
    auto size = [&](int i) {
      struct stat info{};
      return ::fstat(fds[i].get(), &info) == 0 ? info.st_size : -1;
    };
    check(allocate(0) == STATUS_SUCCESS && allocate(1) == STATUS_SUCCESS, "512 MiB across two connections");
    check(allocate(2) == STATUS_QUOTA_EXCEEDED, "more on a third is refused");
    const int fd = fds[0].get();
    check((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY && ::ftruncate(fd, 0) != 0 &&
              ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED,
          "the descriptor reads only");
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int again = ::open(self.c_str(), O_RDWR);
    check(again < 0 && errno == EACCES, "nor is the memory opened again to write");
    if (again >= 0) ::close(again);
    void* mapping = ::mmap(nullptr, 256u << 20, PROT_READ, MAP_SHARED, fd, 0);
    check(mapping != MAP_FAILED, "the memory maps to read");
    // The pin goes; the member keeps the descriptor and the mapping.
    clients[0].pin.reset();
    check(size(0) == 0, "the memory went with its pin");
    check(allocate(2) == STATUS_SUCCESS, "and is the member's no more");
    if (mapping != MAP_FAILED) ::munmap(mapping, 256u << 20);
    return ok;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));
  // The member's pins in STOP hold nothing: root routes and captures beside them.
  std::unique_ptr<HostProcess> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());
  EXPECT_TRUE(member.Finish(kCaptureMs)) << "the member's memory is bounded and goes with its pin";

  const RunResult run = root->Finish(kCaptureMs);
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
  // Read already, or still to come.
  const std::string refused = ": frame memory refused: uid " + std::to_string(kNobody) + " holds 512 MiB";
  EXPECT_TRUE(host_.output().find(refused) != std::string::npos || host_.WaitForLine(refused, kCaptureMs))
      << host_.output();
}

INSTANTIATE_TEST_SUITE_P(Bitness, SharedDeviceEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86),
                         BuildName);

}  // namespace
}  // namespace kx::test
