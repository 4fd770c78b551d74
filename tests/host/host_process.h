// Runs the kshost executable for an end-to-end test: starts it with a pipe on its
// standard output, waits (with a generous bound, never a sleep) for the lines it
// prints, and stops it with a signal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kx::test {

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();  // kills a host still running
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts `program` with `args`; false with `error` when it cannot be started.
  // With `withErrors` its standard error comes into the output as well.
  bool Launch(const std::string& program, const std::vector<std::string>& args, std::string* error,
              bool withErrors = false);
  // Reads output until a line containing `text` has come, the host exits or
  // `timeoutMs` of real time passed.
  bool WaitForLine(const std::string& text, int timeoutMs);
  // Sends `signal`, reads the rest of the output and reaps the host. Its exit status
  // (as waitpid gives it), or -1 when it did not end within `timeoutMs` (it is then
  // killed).
  int Stop(int signal, int timeoutMs);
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

// Whether this machine can start `program` at all (a kernel without 32-bit support
// cannot start a 32-bit one); false with the reason in `why`.
bool MachineRuns(const std::string& program, std::string* why);

constexpr uid_t kNobody = 65534;

// Drops this process to user `uid`, group `gid` and no supplementary groups.
bool BecomeUser(uid_t uid, gid_t gid);

// Runs `body` in a forked child as another user (user `uid`, group `gid`, no
// supplementary groups) and returns whether it returned true. Root only.
bool AsOtherUser(gid_t gid, const std::function<bool()>& body, uid_t uid = kNobody);

}  // namespace kx::test
