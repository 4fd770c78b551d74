// Runs programs for an end-to-end test (kshost, the clients, a display server): starts
// one with a pipe on its standard output, waits (with a generous bound, never a sleep)
// for the lines it prints, and stops it with a signal or runs it to its end.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

namespace kx::test {

constexpr uid_t kNobody = 65534;

// What a program run to its end gave.
struct RunResult {
  int status = -1;  // as waitpid gives it; -1 when it did not end in time
  std::string output;
  int Exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();  // kills a program still running
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts `program` with `args`; false with `error` when it cannot be started.
  // With `withErrors` its standard error comes into the output as well; `env` (NAME=value)
  // comes after this process's environment; with `gid` set it runs as kNobody of that
  // group (root only).
  bool Launch(const std::string& program, const std::vector<std::string>& args, std::string* error,
              bool withErrors = false, const std::vector<std::string>& env = {}, int gid = -1);
  // Reads output until a line containing `text` has come, the program exits or
  // `timeoutMs` of real time passed.
  bool WaitForLine(const std::string& text, int timeoutMs);
  // Sends `signal`, reads the rest of the output and reaps the program. Its exit status
  // (as waitpid gives it), or -1 when it did not end within `timeoutMs` (it is then
  // killed).
  int Stop(int signal, int timeoutMs);
  // Reads the output to its end and reaps the program, killed past `timeoutMs`.
  RunResult Finish(int timeoutMs);
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within `timeoutMs`; false at the end of the output.
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  size_t scanned_ = 0;
};

// Runs `args` (the program first) to its end, killed past `timeoutMs`; its standard
// output and error together in the result's output.
RunResult RunProgram(const std::vector<std::string>& args, int timeoutMs, const std::vector<std::string>& env = {},
                     int gid = -1);

// Whether this machine can start `program` at all (a kernel without 32-bit support
// cannot start a 32-bit one); false with the reason in `why`.
bool MachineRuns(const std::string& program, std::string* why);

// Drops this process to user `uid`, group `gid` and no supplementary groups.
bool BecomeUser(uid_t uid, gid_t gid);

// A body run beside the test in a forked child: it may tell the test that it is ready,
// and then wait until the test lets it end. Killed if it still runs when this goes.
class ChildProcess {
 public:
  using Body = std::function<bool(const std::function<void()>& ready, const std::function<void()>& wait)>;
  // As this process's user.
  explicit ChildProcess(const Body& body);
  // As another user: user `uid`, group `gid`, no supplementary groups (root only).
  ChildProcess(uid_t uid, gid_t gid, const Body& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the body told it is ready within `timeoutMs` (-1: however long it takes);
  // false once it ended without.
  bool WaitReady(int timeoutMs = -1);
  // Lets the body end and reaps the child: whether the body returned true within
  // `timeoutMs` (-1: however long it takes; past it the child is killed).
  bool Finish(int timeoutMs = -1);
  // Ends the child at once, its body wherever it is.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(uid_t uid, gid_t gid, const Body& body, bool otherUser);

  pid_t pid_ = -1;
  int ready_ = -1, release_ = -1;
};

// A program staged for another user: the checkout may lie in a folder only its owner
// enters (a clone in root's home or in mktemp -d), so the program is copied, with the
// shared libraries it loads from outside the system's folders (as ldd resolves them),
// into `dir`/bin, and started from there by kNobody of group `gid` once to see that
// it runs (with --help). `dir` is the caller's fresh folder that every user may enter;
// the copy goes with it.
class StagedProgram {
 public:
  StagedProgram() = default;
  StagedProgram(const std::string& program, const std::string& dir, gid_t gid);
  // Empty when the other user runs the staged program; else why not, in one line.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  // NAME=value settings it runs with: the staged libraries' folder, when there are any.
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string path_, why_;
  std::vector<std::string> env_;
};

// Runs `body` in a forked child as another user (user `uid`, group `gid`, no
// supplementary groups) and returns whether it returned true. Root only.
bool AsOtherUser(gid_t gid, const std::function<bool()>& body, uid_t uid = kNobody);

}  // namespace kx::test
