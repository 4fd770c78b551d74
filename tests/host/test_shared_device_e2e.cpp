// One device, two users, end to end in real time: root captures through kxcapture
// while a member of kshost's group (a real second uid) asks the same device for
// another picture size, re-routes its crossbar or holds its video pin. The running
// capture keeps every picture of its source; the other user is told that the device
// is in use. kshost of this build (and of the 32-bit build when it is there) with the
// capture driver and a simulated board. Waits have generous bounds and assert what
// happens, never how fast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_formats.h"
#include "host/capture/crossbar_route.h"
#include "platform/user/capture.h"
#include "platform/user/connection.h"
#include "sim/stream_format.h"
#include "tests/host/host_process.h"

extern char** environ;

namespace kx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 60'000;
constexpr int kStopMs = 60'000;
constexpr int kCaptureMs = 180'000;
constexpr char kSource[] = "variant=1 input=hdmi:1280x720p60:48000";
constexpr uint32_t kWidth = 1280, kHeight = 720;
// Four seconds of root's 720p60 capture.
constexpr char kSeconds[] = "4";
constexpr size_t kFrames = 240;

// What one build offers the test: its kshost, the capture driver and the status
// pictures' folder.
struct Build {
  std::string kshost, driver, driversDir;
};

enum class HostBuild { Native, X86 };

bool FindBuild(HostBuild which, Build* out, std::string* why) {
  if (which == HostBuild::Native) {
    *out = {KSHOST_PATH, KXCAP_PATH, KXCAP_DRIVERS_DIR};
  } else {
    const char* env = std::getenv("KX_X86_BUILD_DIR");
    std::string dir = env && *env ? env : KX_X86_BUILD_DIR;
    if (dir.empty()) return *why = "this build is the 32-bit one; the 64-bit build's tests run against it", false;
    std::ifstream list(dir + "/capture-e2e.txt");
    std::string testDriver;
    if (!list || !std::getline(list, out->kshost) || !std::getline(list, testDriver) ||
        !std::getline(list, out->driver) || !std::getline(list, out->driversDir)) {
      return *why = "no 32-bit build at " + dir + " (build the x86 preset, or set KX_X86_BUILD_DIR)", false;
    }
    if (::access(out->kshost.c_str(), X_OK) != 0) return *why = "the 32-bit build at " + dir + " has no kshost", false;
    if (!MachineRuns(out->kshost, why)) return false;
  }
  if (::access(out->driver.c_str(), R_OK) != 0) return *why = "no capture driver built at " + out->driver, false;
  return true;
}

// A program running in the background with its standard output and error in a pipe;
// with a group given, as the unprivileged user kNobody of that group.
class Program {
 public:
  struct Result {
    int status = -1;  // as waitpid gives it; -1 when it did not end in time
    std::string output;
    int Exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  };

  Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int gid = -1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.push_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      if (gid >= 0 && !BecomeUser(kNobody, static_cast<gid_t>(gid))) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }

  // Reads the output to its end and reaps the program; killed past `timeoutMs`.
  Result Finish(int timeoutMs = kCaptureMs) {
    Result result;
    if (pid_ <= 0) return result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    bool killed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid_, SIGKILL);
        killed = true;
        break;
      }
      ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = killed ? -1 : status;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A body run by the unprivileged user kNobody of a group in a child process: it tells
// when it is ready and then waits until the test lets it end.
class MemberProcess {
 public:
  using Body = std::function<bool(const std::function<void()>& ready, const std::function<void()>& wait)>;
  MemberProcess(gid_t gid, const Body& body) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto tell = [fd = ready[1]] {
        char byte = 1;
        (void)!::write(fd, &byte, 1);
      };
      auto wait = [fd = release[0]] {
        char byte = 0;
        (void)!::read(fd, &byte, 1);
      };
      ::_exit(BecomeUser(kNobody, gid) && body(tell, wait) ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~MemberProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
    if (release_ >= 0) ::close(release_);
  }
  bool WaitReady(int timeoutMs) {
    pollfd p{ready_, POLLIN, 0};
    char byte = 0;
    return pid_ > 0 && ::poll(&p, 1, timeoutMs) == 1 && ::read(ready_, &byte, 1) == 1;
  }
  // Lets the body end; whether it returned true.
  bool Finish() {
    if (pid_ <= 0) return false;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, release_ = -1;
};

// The frames of a 4:2:2 YUV4MPEG2 file, each back in YUY2 order (Y0 U Y1 V).
std::vector<Bytes> Yuy2FramesOf(const std::string& path, uint32_t* width, uint32_t* height) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> frames;
  auto newline = std::find(file.begin(), file.end(), '\n');
  if (newline == file.end()) return frames;
  const std::string header(file.begin(), newline);
  unsigned w = 0, h = 0;
  if (std::sscanf(header.c_str(), "YUV4MPEG2 W%u H%u", &w, &h) != 2) return frames;
  *width = w;
  *height = h;
  const size_t luma = size_t{w} * h;
  size_t at = static_cast<size_t>(newline - file.begin()) + 1;
  while (at + 6 + 2 * luma <= file.size()) {
    const uint8_t* y = file.data() + at + 6;
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 2;
    Bytes frame(2 * luma);
    for (size_t i = 0; i < luma / 2; ++i) {
      frame[4 * i] = y[2 * i];
      frame[4 * i + 1] = u[i];
      frame[4 * i + 2] = y[2 * i + 1];
      frame[4 * i + 3] = v[i];
    }
    frames.push_back(std::move(frame));
    at += 6 + 2 * luma;
  }
  return frames;
}

// The source's frame number every line of a frame carries, or -1 when a line carries
// another or none (a status picture, a frame of another stride).
int64_t FrameNumber(const Bytes& frame, uint32_t width, uint32_t height) {
  int64_t number = -1;
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t f = 0;
    uint16_t line = 0;
    if (!sim::stream::ReadStamp(frame.data() + size_t{y} * width * 2, &f, &line) || line != y) return -1;
    if (number >= 0 && f != number) return -1;
    number = f;
  }
  return number;
}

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

class SharedDeviceEndToEnd : public ::testing::TestWithParam<HostBuild> {
 protected:
  static constexpr gid_t kGroup = 47021;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string why;
    if (!FindBuild(GetParam(), &build_, &why)) GTEST_SKIP() << why;
    char dir[] = "/tmp/shared-device-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/kshost.sock";
    out_ = dir_ + "/root";
    memberOut_ = dir_ + "/member";
    ::mkdir(memberOut_.c_str(), 0777);
    ::chmod(memberOut_.c_str(), 0777);
    // The host traces every request: a frame root's capture waits for shows it streams.
    std::vector<std::string> args = {"--driver", build_.driver,   "--drivers-dir", build_.driversDir,
                                     "--board",  kSource,         "--group",       std::to_string(kGroup),
                                     "--socket", socket_,         "--verbose"};
    ASSERT_TRUE(host_.Launch(build_.kshost, args, &why)) << why;
    ASSERT_TRUE(host_.WaitForLine("socket " + socket_, kStartMs)) << host_.output();
  }

  void TearDown() override {
    if (host_.pid() > 0) {
      int status = host_.Stop(SIGTERM, kStopMs);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> Kxcapture(std::vector<std::string> args, const std::string& out) const {
    args.insert(args.begin(), {KXCAPTURE_PATH, "--socket", socket_, "--out", out});
    return args;
  }
  // Root's capture of the source, running until Finish.
  std::unique_ptr<Program> StartRootCapture() const {
    return std::make_unique<Program>(
        Kxcapture({"--size", "1280x720", "--fps", "60", "--seconds", kSeconds, "--quiet"}, out_));
  }
  // Until root's capture has its first frame: its pins run. (Root is the only client of
  // uid 0 until then; kxcapture names itself ffmpeg.exe.)
  bool RootStreams() { return host_.WaitForLine("uid 0) [ffmpeg.exe] WaitFrame -> 0x00000000", kCaptureMs); }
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

  // The member's kxcapture with `args`, to its end.
  Program::Result MemberCapture(const std::vector<std::string>& args) const {
    return Program(Kxcapture(args, memberOut_), {}, static_cast<int>(kGroup)).Finish();
  }
  // Root's capture ended well and every frame of its file is a picture of the source.
  void ExpectEveryRootFrameFromTheSource(Program::Result run) {
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    uint32_t width = 0, height = 0;
    const std::vector<Bytes> frames = Yuy2FramesOf(out_ + "/capture.y4m", &width, &height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    ASSERT_EQ(frames.size(), kFrames) << run.output;
    size_t others = 0;
    for (const Bytes& frame : frames) others += FrameNumber(frame, width, height) < 0;
    EXPECT_EQ(others, 0u) << "frames of root's capture that are not the source's picture";
  }

  Build build_;
  std::string dir_, socket_, out_, memberOut_;
  HostProcess host_;
};

// A member's pin of another size, through a raw client and through kxcapture, is
// refused while root's 720p capture runs: root's frames stay the source's pictures, and
// the member is told the device is in use.
TEST_P(SharedDeviceEndToEnd, AnotherSizeFromAnotherUserLeavesARunningCaptureAlone) {
  std::unique_ptr<Program> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());

  EXPECT_TRUE(AsOtherUser(kGroup, [this] {
    RawClient client;
    if (!NT_SUCCESS(client.Open(socket_))) return false;
    const NTSTATUS status = client.CreateVideoPin(1920, 1080, 166667);
    client.pin.reset();  // a pin the device took goes at once, as a probing client's does
    return status == STATUS_DEVICE_BUSY;
  })) << "a 1080p pin is refused with STATUS_DEVICE_BUSY";
  const Program::Result member = MemberCapture({"--size", "1920x1080", "--seconds", "1", "--quiet"});
  EXPECT_EQ(member.Exit(), 1) << member.output;
  EXPECT_NE(member.output.find("is in use by another capture"), std::string::npos) << member.output;
  EXPECT_EQ(std::count(member.output.begin(), member.output.end(), '\n'), 1) << member.output;

  const Program::Result run = root->Finish();
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
}

// A member's route of the crossbar to the component input is refused while root
// captures the HDMI input: root's capture runs to its end and the route stays.
TEST_P(SharedDeviceEndToEnd, AnotherUsersRouteCannotSwitchTheInputOfARunningCapture) {
  std::unique_ptr<Program> root = StartRootCapture();
  ASSERT_TRUE(RootStreams()) << host_.output();
  TraceReader trace(host_, root->pid());

  EXPECT_TRUE(AsOtherUser(kGroup, [this] {
    RawClient client;
    if (!NT_SUCCESS(client.Open(socket_))) return false;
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
  const Program::Result member = MemberCapture({"--input", "component", "--seconds", "1", "--quiet"});
  EXPECT_EQ(member.Exit(), 1) << member.output;
  EXPECT_NE(member.output.find("is in use by another capture"), std::string::npos) << member.output;

  const Program::Result run = root->Finish();
  trace.End();
  ExpectEveryRootFrameFromTheSource(run);
  const Program::Result list = Program({KXCAPTURE_PATH, "--socket", socket_, "--list"}).Finish();
  EXPECT_EQ(list.Exit(), 0) << list.output;
  EXPECT_NE(list.output.find("    route: video from input 0,"), std::string::npos) << list.output;
}

// A member holding the video pin in PAUSE keeps root's capture out, and root is told
// the device is in use by another capture, not that a resource failed; once the member
// lets go, root captures.
TEST_P(SharedDeviceEndToEnd, APausedPinOfAnotherUserIsReportedAsACaptureInUse) {
  MemberProcess member(kGroup, [this](const std::function<void()>& ready, const std::function<void()>& wait) {
    RawClient client;
    const bool held = NT_SUCCESS(client.Open(socket_)) && NT_SUCCESS(client.CreateVideoPin(kWidth, kHeight, 166667)) &&
                      NT_SUCCESS(client.pin->SetState(KSSTATE_PAUSE));
    ready();
    wait();
    return held;
  });
  ASSERT_TRUE(member.WaitReady(kStartMs));

  const std::vector<std::string> args = {"--size", "1280x720", "--fps", "60", "--seconds", "1", "--quiet"};
  const Program::Result refused = Program(Kxcapture(args, out_)).Finish();
  EXPECT_EQ(refused.Exit(), 1) << refused.output;
  EXPECT_NE(refused.output.find("is in use by another capture"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("did not get ready"), std::string::npos) << refused.output;
  EXPECT_FALSE(std::filesystem::exists(out_ + "/capture.y4m"));
  ASSERT_TRUE(member.Finish()) << "the member held the pin in PAUSE";

  Program capture(Kxcapture(args, out_));
  TraceReader trace(host_, capture.pid());
  const Program::Result run = capture.Finish();
  trace.End();
  EXPECT_EQ(run.Exit(), 0) << run.output << host_.output();
}

INSTANTIATE_TEST_SUITE_P(Bitness, SharedDeviceEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86),
                         [](const ::testing::TestParamInfo<HostBuild>& info) {
                           return info.param == HostBuild::Native ? "SameBuild" : "Host32Bit";
                         });

}  // namespace
}  // namespace kx::test
