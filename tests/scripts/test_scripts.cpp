// The scripts as a person uses them: scripts/setup, scripts/test, scripts/tool and
// scripts/capture run from a made-up checkout (links to the real scripts) whose build
// folder holds stand-ins for kshost and qmtool beside the real kxcapture, with
// stand-ins for apt-get, dpkg-query, sudo, ninja and cmake first on PATH that record
// their calls. Nothing is installed or built; a run takes well under a second (one
// that waits for the package lock a second more).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/host_process.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 60'000;  // a bound for a loaded machine: a run takes well under a second

// Every package asked about is installed, but those in $FAKE_MISSING.
const char kDpkgQuery[] = R"sh(#!/bin/sh
for p; do
  case $p in -*) continue ;; esac
  case " ${FAKE_MISSING:-} " in *" $p "*) ;; *) echo "$p install ok installed" ;; esac
done
)sh";
// The first $FAKE_LOCKED calls find the package database locked by another install; a
// call whose command is $FAKE_FAILS fails otherwise.
const char kAptGet[] = R"sh(#!/bin/sh
echo "$*" >>"$FAKE_DIR/apt-get.calls"
if [ "$(wc -l <"$FAKE_DIR/apt-get.calls")" -le "${FAKE_LOCKED:-0}" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ "$1" = "${FAKE_FAILS:-}" ]; then
  echo "E: Unable to locate package ffmpeg" >&2
  exit 100
fi
exit 0
)sh";
const char kSudo[] = "#!/bin/sh\nexec \"$@\"\n";
const char kNinja[] = "#!/bin/sh\nexit 0\n";
const char kCmake[] = "#!/bin/sh\necho \"$*\" >>\"$FAKE_DIR/cmake.calls\"\n";
// Serves at once on the socket it is given, until it is stopped.
const char kKshost[] = R"sh(#!/bin/bash
while [ $# -gt 0 ]; do [ "$1" = --socket ] && socket=$2; shift; done
echo "$$" >>"$FAKE_DIR/kshost.pids"
echo "kshost: serving on socket $socket"
exec sleep 600
)sh";
// Runs until it is stopped; $FAKE_QMTOOL "closes" ends it at once (its window closed),
// "ends-kshost" stops the kshost that runs.
const char kQmtool[] = R"sh(#!/bin/bash
echo "qmtool $$ up"
case ${FAKE_QMTOOL:-} in
  closes) exit 0 ;;
  ends-kshost) kill "$(tail -n 1 "$FAKE_DIR/kshost.pids")" ;;
esac
exec sleep 600
)sh";

void Write(const fs::path& path, const std::string& text, bool program = false) {
  std::ofstream(path) << text;
  if (program) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kx-scripts-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const fs::path checkout = dir_ / "checkout";
    fs::create_directories(checkout / "scripts");
    for (const char* script : {"setup", "test", "tool", "capture", "lib-kshost.sh"}) {
      fs::create_symlink(fs::path(KX_SOURCE_DIR) / "scripts" / script, checkout / "scripts" / script);
    }
    const fs::path build = checkout / "build" / "default";
    fs::create_directories(build / "host" / "capture");
    fs::create_directories(build / "Tools" / "QM540_Tool");
    Write(build / "build.ninja", "");  // configured already: no cmake run
    Write(build / "host" / "kshost", kKshost, true);
    Write(build / "Tools" / "QM540_Tool" / "qmtool", kQmtool, true);
    fs::create_symlink(KXCAPTURE_PATH, build / "host" / "capture" / "kxcapture");
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"dpkg-query", kDpkgQuery}, {"apt-get", kAptGet}, {"sudo", kSudo}, {"ninja", kNinja}, {"cmake", kCmake}}) {
      Write(bin / name, text, true);
    }
    fs::create_directories(dir_ / "fake");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_DIR", (dir_ / "fake").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_DIR");
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // NAME=value settings for the runs that follow, in place of those set before.
  void Set(const std::vector<std::string>& settings) {
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    set_.clear();
    for (const std::string& setting : settings) {
      const std::string name = setting.substr(0, setting.find('='));
      ::setenv(name.c_str(), setting.substr(name.size() + 1).c_str(), 1);
      set_.push_back(name);
    }
  }
  std::string Script(const std::string& name) const { return (dir_ / "checkout" / "scripts" / name).string(); }
  RunResult Run(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), Script(script));
    return RunProgram(args, kRunMs);
  }
  std::vector<std::string> Calls(const std::string& tool) const { return Lines(Read(dir_ / "fake" / (tool + ".calls"))); }
  std::vector<pid_t> KshostPids() const {
    std::vector<pid_t> pids;
    for (const std::string& line : Lines(Read(dir_ / "fake" / "kshost.pids"))) pids.push_back(std::stoi(line));
    return pids;
  }

  fs::path dir_;
  std::string oldPath_;
  std::vector<std::string> set_;
};

std::string InstallCall() { return "install -y -qq --no-install-recommends ffmpeg"; }

// A package to install while another install holds the package database: setup waits
// for it (a bounded wait) and goes on once it is free; a lock that outlasts the wait,
// or any other failure of apt-get, fails setup with apt-get's words and its own, and
// scripts/test then stops with them before it builds anything.
TEST_F(Scripts, SetupWaitsForThePackageLockAndScriptsTestStopsWhenSetupFails) {
  const struct Row {
    const char* what;
    std::vector<std::string> settings;
    int exit;
    std::vector<std::string> says;
    std::vector<std::string> aptCalls;
  } kRows[] = {
      {"locked for a while", {"FAKE_LOCKED=1"}, 0,
       {"setup: another install holds the package database; waiting for it (at most 600 s)"},
       {"update -qq", "update -qq", InstallCall()}},
      {"locked past the wait", {"FAKE_LOCKED=9", "KX_SETUP_LOCK_WAIT=0"}, 100,
       {"E: Could not get lock /var/lib/dpkg/lock-frontend",
        "setup: the package database stayed locked for 0 s by another install; run scripts/setup again once it has "
        "ended"},
       {"update -qq"}},
      {"a package not found", {"FAKE_FAILS=install"}, 100,
       {"E: Unable to locate package ffmpeg", "setup: apt-get install failed"},
       {"update -qq", InstallCall()}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    fs::remove(dir_ / "fake" / "apt-get.calls");
    std::vector<std::string> settings = row.settings;
    settings.push_back("FAKE_MISSING=ffmpeg");
    Set(settings);
    RunResult run = Run("setup", {});
    EXPECT_EQ(run.Exit(), row.exit) << run.output;
    for (const std::string& text : row.says) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    EXPECT_EQ(Calls("apt-get"), row.aptCalls);
    if (row.exit == 0) continue;
    fs::remove(dir_ / "fake" / "apt-get.calls");
    run = Run("test", {});
    EXPECT_EQ(run.Exit(), 1) << run.output;
    for (const std::string& text : row.says) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("test: scripts/setup failed (it said why above); nothing was built or tested"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("=="), std::string::npos) << "no build or test step began: " << run.output;
    EXPECT_EQ(Calls("cmake"), std::vector<std::string>{});
  }
}

// Help is asked for, so it is no error; a mistyped option says so in one line before
// kshost starts (kxcapture checks its own options first).
TEST_F(Scripts, HelpExitsZeroAndAMistypedOptionSaysSoBeforeKshostStarts) {
  const struct Row {
    const char* script;
    std::vector<std::string> args;
    int exit;
    const char* says;  // a line of the output
  } kRows[] = {
      {"capture", {"--help"}, 0, "usage: scripts/capture [--board first|second] [--input hdmi|component|vga|none] "
                                 "[--signal MODE] [kxcapture options]"},
      {"tool", {"--help"}, 0, "usage: scripts/tool [--service] [--board SPEC]   (SPEC as kshost --board takes it)"},
      {"tool", {"-h"}, 0, "usage: scripts/tool [--service] [--board SPEC]   (SPEC as kshost --board takes it)"},
      {"tool", {"--board"}, 2, "tool: --board needs a value (a board as kshost --board takes it)"},
      {"tool", {"--board", "--service"}, 2, "tool: --board needs a value (a board as kshost --board takes it)"},
      {"tool", {"--bogus"}, 2, "tool: --bogus is not an option"},
      {"capture", {"--fps", "0"}, 2,
       "kxcapture: --fps takes a decimal number from 1 to 240, not \"0\" (--help lists the options)"},
      {"capture", {"--bogus"}, 2, "kxcapture: --bogus is not an option (--help lists the options)"},
      {"capture", {"--size", "abc"}, 2,
       "kxcapture: --size takes WxH, e.g. 1920x1080, not \"abc\" (--help lists the options)"},
      {"capture", {"--out", "/dev/null"}, 2,
       "kxcapture: --out takes a folder: /dev/null is not a folder (--help lists the options)"},
      // A mode kxcapture cannot read is said before it asks the pin, the list's later
      // modes and an empty one too.
      {"capture", {"--takes", "720p60"}, 2,
       "kxcapture: --takes takes modes WxH{p|i}RATE with a rate from 1 to 240, a comma between them "
       "(1440x900p75,1920x1080i60), not \"720p60\" (--help lists the options)"},
      {"capture", {"--takes", "1920x1080p60,1920x1080i0"}, 2,
       "kxcapture: --takes takes modes WxH{p|i}RATE with a rate from 1 to 240, a comma between them "
       "(1440x900p75,1920x1080i60), not \"1920x1080p60,1920x1080i0\" (--help lists the options)"},
      {"capture", {"--takes", "1920x1080p60,"}, 2,
       "kxcapture: --takes takes modes WxH{p|i}RATE with a rate from 1 to 240, a comma between them "
       "(1440x900p75,1920x1080i60), not \"1920x1080p60,\" (--help lists the options)"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.script) + " " + ::testing::PrintToString(row.args));
    RunResult run = Run(row.script, row.args);
    EXPECT_EQ(run.Exit(), row.exit) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    if (row.says) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), row.says), lines.end()) << run.output;
    }
    EXPECT_EQ(run.output.find("unbound variable"), std::string::npos) << run.output;
    EXPECT_EQ(KshostPids(), std::vector<pid_t>{}) << "kshost was started";
    if (std::string(row.script) == "capture" && row.exit != 0) {
      // One line of kxcapture's, no usage and no kshost lines.
      size_t said = 0;
      for (const std::string& line : lines) said += line.rfind("kxcapture: ", 0) == 0;
      EXPECT_EQ(said, 1u) << run.output;
      EXPECT_EQ(run.output.find("kxcapture failed"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("usage"), std::string::npos) << run.output;
    }
  }
}

// The tool and its kshost end together: Ctrl-C ends both, kshost ending closes the tool
// (which would show a device that is not there), the tool closed stops kshost.
TEST_F(Scripts, TheToolAndItsKshostEndTogether) {
  const struct Row {
    const char* what;
    const char* qmtool;  // FAKE_QMTOOL
    int signal;          // sent to the script once the tool is up; 0: none
    int exit;
    const char* says;
  } kRows[] = {
      {"Ctrl-C", "", SIGINT, 130, nullptr},
      {"kill", "", SIGTERM, 143, nullptr},
      {"kshost ends", "ends-kshost", 0, 1, "tool: kshost ended, so the tool is closed (kshost said:)"},
      {"the tool closed", "closes", 0, 0, nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    fs::remove(dir_ / "fake" / "kshost.pids");
    // A display: no Xvfb of the script's own.
    Set({"DISPLAY=:kx-test", std::string("FAKE_QMTOOL=") + row.qmtool});
    HostProcess script;
    std::string error;
    ASSERT_TRUE(script.Launch(Script("tool"), {}, &error, true)) << error;
    ASSERT_TRUE(script.WaitForLine(" up", kRunMs)) << script.output();
    pid_t tool = 0;
    for (const std::string& line : Lines(script.output())) {
      if (line.rfind("qmtool ", 0) == 0) tool = std::atoi(line.c_str() + 7);
    }
    ASSERT_GT(tool, 0) << script.output();
    const int status = row.signal ? script.Stop(row.signal, kRunMs) : script.Finish(kRunMs).status;
    ASSERT_TRUE(WIFEXITED(status)) << status << script.output();
    EXPECT_EQ(WEXITSTATUS(status), row.exit) << script.output();
    if (row.says) {
      EXPECT_NE(script.output().find(row.says), std::string::npos) << script.output();
    }
    EXPECT_TRUE(Gone(tool)) << "qmtool still runs";
    const std::vector<pid_t> hosts = KshostPids();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_TRUE(Gone(hosts[0])) << "kshost still runs";
  }
}

// The modes a source can send, from kshost's own table, each on one line with the
// boards whose video pin takes it: the real driver's answer on both boards, which is
// more than the pins' advertised ranges say.
TEST_F(Scripts, TheModeListNamesEachModeWithTheBoardsWhosePinsTakeIt) {
  const fs::path build = dir_ / "checkout" / "build" / "default";
  fs::remove(build / "host" / "kshost");
  fs::create_symlink(KSHOST_PATH, build / "host" / "kshost");
  fs::create_directories(build / "driver");
  fs::create_symlink(KXCAP_PATH, build / "driver" / "kxcap64.so");
  fs::create_symlink(KXCAP_DRIVERS_DIR, build / "drivers");
  const RunResult run = Run("capture", {"--signal", "list"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  std::vector<std::string> modes;
  for (const std::string& line : Lines(run.output)) {
    if (!line.empty() && line[0] >= '1' && line[0] <= '9') modes.push_back(line.substr(0, line.find(' ')));
  }
  const RunResult table = RunProgram({KSHOST_PATH, "--modes"}, kRunMs);
  ASSERT_EQ(table.Exit(), 0) << table.output;
  EXPECT_EQ(modes, Lines(table.output)) << "one line for each mode of kshost's table, in its order";
  const std::vector<std::string> lines = Lines(run.output);
  for (const char* line : {
           "mode             boards whose video pin takes it",
           "1920x1080p60     first second",  // the 1920x1080 range's top rate
           "1920x1080i50     first second",  // woven: 25 frames a second
           "1920x1080i120    first second",  // woven: 60, though no range has 120
           "1280x1024p85     first second",  // a graphics mode at the 85 Hz top
           "800x600p56       first second",  // the first board's analog table's rate
           // Past the 60 Hz its range advertises: a capture of it gets 75 frames a second.
           "1440x900p75      first second",
           "1680x1050p85     first second",
           "1920x1080p120    neither board's pin takes it",  // past the rates at any size
           "720x240p60       neither board's pin takes it",  // a size no range has
           "1600x1200p60     neither board's pin takes it",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.output;
  }
}

}  // namespace
}  // namespace kx::test
