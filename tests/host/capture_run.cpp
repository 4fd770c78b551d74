/*
 * Finds a build's kshost and drivers through the four-line list that build writes, checks that
 * this machine can start that kshost, and launches it on a socket, waiting for the line in which
 * it names that socket. HostBuildTest::SetUp does this lookup and makes the test's folder before
 * any test launches host_. TearDown stops host_ before it removes the folder that holds the
 * socket. The rest reads what a capture wrote: a whole file in one read, the frames of a 4:2:2
 * YUV4MPEG2 file rebuilt in YUY2 order, and the frame number stamped on every line of a frame.
 */
#include "tests/host/capture_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/stream_format.h"

namespace kx::test {

// The list holds, one per line and in this order, the kshost path, the test minidriver, the
// capture driver and the drivers' folder; a missing line makes the build count as absent.
bool FindCaptureBuild(HostBuild which, Driver needs, CaptureBuild* out, std::string* why) {
  std::string dir = KX_BUILD_DIR;
  if (which == HostBuild::X86) {
    const char* env = std::getenv("KX_X86_BUILD_DIR");
    // An unset or empty KX_X86_BUILD_DIR falls back to the directory this build was configured
    // with.
    dir = env && *env ? env : KX_X86_BUILD_DIR;
    // The comma expression stores the reason and then returns false; the same form is used below.
    if (dir.empty()) return *why = "this build is the 32-bit one; the 64-bit build's tests run against it", false;
  }
  const std::string build = (which == HostBuild::X86 ? "the 32-bit build at " : "the build at ") + dir;
  std::ifstream list(dir + "/capture-e2e.txt");
  if (!list || !std::getline(list, out->kshost) || !std::getline(list, out->testDriver) ||
      !std::getline(list, out->driver) || !std::getline(list, out->driversDir)) {
    *why = which == HostBuild::X86 ? "no 32-bit build at " + dir + " (build the x86 preset, or set KX_X86_BUILD_DIR)"
                                   : "no list of what the build at " + dir + " offers";
    return false;
  }
  if (::access(out->kshost.c_str(), X_OK) != 0) return *why = build + " has no kshost built yet", false;
  // Only the driver this test loads has to be built.
  const std::string& driver = needs == Driver::Test ? out->testDriver : out->driver;
  if (::access(driver.c_str(), R_OK) != 0) return *why = build + " has no driver built at " + driver, false;
  // Starting kshost is the last check, so a 32-bit build on a kernel that cannot run it skips the
  // test instead of failing it.
  return MachineRuns(out->kshost, why);
}

std::string BuildName(const ::testing::TestParamInfo<HostBuild>& info) {
  return info.param == HostBuild::Native ? "SameBuild" : "Host32Bit";
}

void LaunchHost(HostProcess& host, const std::string& kshost, std::vector<std::string> args,
                const std::string& socket, int startMs) {
  args.insert(args.end(), {"--socket", socket});
  std::string error;
  ASSERT_TRUE(host.Launch(kshost, args, &error)) << error;
  // The host counts as serving once any whole line of its output contains "socket " followed by
  // the path.
  ASSERT_TRUE(host.WaitForLine("socket " + socket, startMs)) << host.output();
}

void LaunchCaptureHost(HostProcess& host, const CaptureBuild& build, const std::vector<std::string>& args,
                       const std::string& socket, int startMs) {
  // The capture driver and its folder come first, and the caller's arguments (such as --board)
  // follow them.
  std::vector<std::string> all = {"--driver", build.driver, "--drivers-dir", build.driversDir};
  all.insert(all.end(), args.begin(), args.end());
  LaunchHost(host, build.kshost, std::move(all), socket, startMs);
}

std::string MakeRunDir(const std::string& prefix) {
  std::string dir = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer and creates the folder with mode 0700; the chmod to
  // 0755 lets other users pass through it.
  if (!::mkdtemp(dir.data())) return {};
  ::chmod(dir.c_str(), 0755);
  return dir;
}

void HostBuildTest::SetUp() {
  std::string why;
  // GTEST_SKIP returns from SetUp and leaves dir_ empty, so TearDown has no folder to remove.
  if (!FindCaptureBuild(GetParam(), driver_, &build_, &why)) GTEST_SKIP() << why;
  dir_ = MakeRunDir(folder_);
  ASSERT_FALSE(dir_.empty());
  socket_ = dir_ + "/kshost.sock";
}

void HostBuildTest::TearDown() {
  if (host_.pid() > 0) {
    // Stop returns -1 when the host had to be killed; as a status, -1 is not a normal exit, so the
    // expectation fails.
    const int status = host_.Stop(SIGTERM, stopMs_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// One read of the file's size: the captures are hundreds of MB, and a byte at a time
// costs minutes in the sanitizers' unoptimized builds.
Bytes ReadFile(const std::string& path) {
  // Opening at the end makes tellg give the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  Bytes bytes(size > 0 ? static_cast<size_t>(size) : 0);
  in.seekg(0);
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    // A short read keeps only the bytes that actually arrived.
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  return bytes;
}

std::vector<Bytes> Yuy2FramesOf(const std::string& path, uint32_t* width, uint32_t* height) {
  const Bytes file = ReadFile(path);
  std::vector<Bytes> frames;
  auto newline = std::find(file.begin(), file.end(), '\n');
  if (newline == file.end()) return frames;
  const std::string header(file.begin(), newline);
  unsigned w = 0, h = 0;
  // A header without both W and H, or without C422, yields no frames and leaves *width and *height
  // unchanged.
  if (std::sscanf(header.c_str(), "YUV4MPEG2 W%u H%u", &w, &h) != 2 || header.find("C422") == std::string::npos) {
    return frames;
  }
  *width = w;
  *height = h;
  const size_t luma = size_t{w} * h;
  // Each frame: "FRAME\n", then the Y, U and V planes.
  size_t at = static_cast<size_t>(newline - file.begin()) + 1;
  // Each frame takes 6 + 2·W·H bytes: 640x480 gives a Y plane of 307200, U and V planes of 153600
  // each, and a step of 614406. A partial frame at the end is dropped.
  while (at + 6 + 2 * luma <= file.size()) {
    const uint8_t* y = file.data() + at + 6;
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 2;
    Bytes frame(2 * luma);
    for (size_t i = 0; i < luma / 2; ++i) {
      // Two neighbouring luma samples share one U and one V, which gives one four-byte YUY2 group.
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

int64_t FrameNumber(const Bytes& frame, uint32_t width, uint32_t height) {
  int64_t number = -1;
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t f = 0;
    uint16_t line = 0;
    // Line y starts at y·width·2 bytes. Its stamp must name line y, and every line must carry the
    // same frame number; a height of 0 gives -1.
    if (!sim::stream::ReadStamp(frame.data() + size_t{y} * width * 2, &f, &line) || line != y) return -1;
    if (number >= 0 && f != number) return -1;
    number = f;
  }
  return number;
}

}  // namespace kx::test
