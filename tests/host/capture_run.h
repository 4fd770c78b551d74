// What the end-to-end tests of kshost and the capture path share: a build's kshost and
// drivers, found through the list each build writes (capture-e2e.txt); kshost started
// from them, and a fixture around it; the pictures a capture's video file holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/host/host_process.h"

namespace kx::test {

// The build a test's kshost comes from: this one, or the 32-bit one (its directory in
// $KX_X86_BUILD_DIR, else the one this build was configured with).
enum class HostBuild { Native, X86 };

// What one build offers: its kshost, the test minidriver, the capture driver and the
// status pictures' folder.
struct CaptureBuild {
  std::string kshost, testDriver, driver, driversDir;
};

// The driver a test loads into kshost.
enum class Driver { Test, Capture };

// The build of `which`, with its kshost and the driver the test needs built; false with
// the reason in `why` when it is not there or this machine cannot run it.
bool FindCaptureBuild(HostBuild which, Driver needs, CaptureBuild* out, std::string* why);

// The name a test is instantiated under for its build: "SameBuild" or "Host32Bit".
std::string BuildName(const ::testing::TestParamInfo<HostBuild>& info);

// Starts `kshost` with `args` serving `socket` and waits up to `startMs` for it to
// serve; a fatal failure when it does not.
void LaunchHost(HostProcess& host, const std::string& kshost, std::vector<std::string> args,
                const std::string& socket, int startMs);
// The same with the build's capture driver and its status pictures' folder.
void LaunchCaptureHost(HostProcess& host, const CaptureBuild& build, const std::vector<std::string>& args,
                       const std::string& socket, int startMs);

// A fresh folder under /tmp named from `prefix` ("capture-e2e"), that others may walk
// through (a socket's own mode decides who reaches it); empty when none could be made.
std::string MakeRunDir(const std::string& prefix);

// A test against kshost of its parameter's build, in a folder of its own that holds
// the host's socket. A host still running at the end is stopped and has to exit 0.
class HostBuildTest : public ::testing::TestWithParam<HostBuild> {
 protected:
  // `folder` names the folder under /tmp, `driver` is the one the test loads into
  // kshost, `stopMs` bounds the host's stop.
  HostBuildTest(const char* folder, Driver driver, int stopMs) : folder_(folder), driver_(driver), stopMs_(stopMs) {}
  // Skips the test when the build is not there; a test's own SetUp goes on only when
  // neither this skipped nor failed.
  void SetUp() override;
  void TearDown() override;

  CaptureBuild build_;
  std::string dir_, socket_;
  HostProcess host_;

 private:
  const char* folder_;
  Driver driver_;
  int stopMs_;
};

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);

// The frames of a 4:2:2 YUV4MPEG2 file, each back in YUY2 order (Y0 U Y1 V).
std::vector<Bytes> Yuy2FramesOf(const std::string& path, uint32_t* width, uint32_t* height);

// The source's frame number every line of a YUY2 frame carries, or -1 when a line
// carries another or none (a status picture, a frame of another stride).
int64_t FrameNumber(const Bytes& frame, uint32_t width, uint32_t height);

// The number the summary line gives before `label` ("... 12 frames 640x480", "lost
// before the driver: 3"); -1 when it is not there.
inline long long NumberIn(const std::string& output, const std::string& label, bool after) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return -1;
  if (after) return std::atoll(output.c_str() + at + label.size());
  const size_t space = output.rfind(' ', at - 1);
  return std::atoll(output.c_str() + (space == std::string::npos ? 0 : space + 1));
}

}  // namespace kx::test
