/*
 * HostProcess forks and execs a program with its standard output, and optionally its errors, on a
 * pipe, and collects what it reads into output_ while it waits for a line or for the program to
 * end. It kills the program when a deadline passes or when the object goes away. RunProgram is
 * Launch followed by Finish. MachineRuns, BecomeUser and StagedProgram get a program ready to run
 * as user nobody. ChildProcess forks a body function that can report that it is ready and then
 * block until the parent releases it, over two pipes. AsOtherUser runs such a body under another
 * uid and group.
 */
#include "tests/host/host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace kx::test {
namespace {

// A deadline that has passed gives 0, which the callers take as a signal to stop waiting.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In a forked child, where only async-signal-safe calls may be made: `what` and errno's
// number as one line on the output, then the exit with `code`.
[[noreturn]] void FailChild(const char* what, int code) {
  const int error = errno;
  char line[96];
  size_t n = 0;
  // Sixteen bytes are held back for errno's digits (at most 10) and the newline.
  for (const char* c = what; *c && n < sizeof(line) - 16; ++c) line[n++] = *c;
  char digits[12];
  size_t d = 0;
  // The digits are collected least significant first and written back in reverse, so errno 13
  // becomes "31" and then "13". The d == 0 condition writes "0" for errno 0.
  for (unsigned v = static_cast<unsigned>(error); d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  (void)!::write(STDOUT_FILENO, line, n);
  ::_exit(code);
}

}  // namespace

// The program is killed and reaped so it does not outlive the object.
HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool HostProcess::Launch(const std::string& program, const std::vector<std::string>& args, std::string* error,
                         bool withErrors, const std::vector<std::string>& env, int gid) {
  // A program launched again: the last one's output is read, its pipe goes.
  if (pid_ > 0) {
    *error = "the last program launched still runs";
    return false;
  }
  // The earlier output stays in output_; moving scanned_ to its end makes WaitForLine look only at
  // the new program's lines.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  scanned_ = output_.size();
  int pipeFds[2];
  // Both ends close on exec, so other children do not inherit them. The copy that dup2 makes on
  // stdout does not carry the flag, so the program keeps it.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Built before the fork: the child of a process with threads may not allocate.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A setting of `env` replaces this process's of the same name.
  auto named = [&env](const char* var) {
    const char* eq = std::strchr(var, '=');
    const size_t length = eq ? static_cast<size_t>(eq - var) + 1 : std::strlen(var);
    for (const std::string& mine : env) {
      if (mine.compare(0, length, var, length) == 0) return true;
    }
    return false;
  };
  // This process's variables that env does not set are kept; env's own settings are added after
  // them.
  for (char** e = environ; *e; ++e) {
    if (!named(*e)) envp.push_back(*e);
  }
  for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    if (withErrors) ::dup2(pipeFds[1], STDERR_FILENO);
    // A gid of 0 or more runs the program as nobody in that group. Exit codes 126 and 127 tell a
    // failed switch of user from a failed execve, and the reason goes down the output pipe.
    if (gid >= 0 && !BecomeUser(kNobody, static_cast<gid_t>(gid))) FailChild("cannot become user nobody: errno ", 126);
    ::execve(program.c_str(), argv.data(), envp.data());
    FailChild("cannot execve the program: errno ", 127);
  }
  ::close(pipeFds[1]);
  // The parent no longer holds the write end, so the read end reports end-of-file once the
  // program's copies of it are closed.
  pid_ = pid;
  out_ = pipeFds[0];
  return true;
}

bool HostProcess::ReadSome(int timeoutMs) {
  pollfd p{out_, POLLIN, 0};
  // A timeout or a failed poll counts as still open; only end-of-file or a read error return
  // false, and callers treat false as closed.
  if (::poll(&p, 1, timeoutMs) <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(out_, buffer, sizeof(buffer));
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool HostProcess::WaitForLine(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Only whole lines count, so a line is matched once it is complete.
    size_t end;
    // scanned_ moves only past complete lines, so an unfinished last line is searched again once
    // more of it has been read.
    while ((end = output_.find('\n', scanned_)) != std::string::npos) {
      bool found = output_.substr(scanned_, end - scanned_).find(text) != std::string::npos;
      scanned_ = end + 1;
      if (found) return true;
    }
    int left = MsLeft(deadline);
    // out_ is -1 when nothing was launched; in that case the wait ends at once.
    if (left == 0 || out_ < 0 || !ReadSome(left)) return false;
  }
}

int HostProcess::Stop(int signal, int timeoutMs) {
  // With no program running, this returns -1 without sending a signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  // The host closes its output when it exits; read up to there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool open = true;
  // End-of-file on the pipe is taken to mean the program has exited, so waitpid then collects its
  // real status without blocking for long.
  while (open) {
    int left = MsLeft(deadline);
    if (left == 0) break;
    open = ReadSome(left);
  }
  int status = -1;
  // The pipe is still open at the deadline, so the program is killed and the status stays -1.
  if (open) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else {
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return status;
}

RunResult HostProcess::Finish(int timeoutMs) {
  // Signal 0 only checks that the program is there.
  const int status = Stop(0, timeoutMs);
  return {status, output_};
}

RunResult RunProgram(const std::vector<std::string>& args, int timeoutMs, const std::vector<std::string>& env,
                     int gid) {
  HostProcess program;
  std::string error;
  if (args.empty()) return {-1, "nothing to run"};
  // The program's errors go to the same pipe, so the output holds both streams.
  if (!program.Launch(args[0], {args.begin() + 1, args.end()}, &error, true, env, gid)) return {-1, error};
  return program.Finish(timeoutMs);
}

// Only whether the spawn succeeds counts; the --help run's exit status and output are thrown away.
bool MachineRuns(const std::string& program, std::string* why) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string help = "--help";
  char* argv[] = {const_cast<char*>(program.c_str()), help.data(), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    *why = program + " cannot be started on this machine: " + std::strerror(error) +
           (error == ENOEXEC ? " (its kernel runs no 32-bit programs)" : "");
    return false;
  }
  ::waitpid(pid, nullptr, 0);
  return true;
}

bool BecomeUser(uid_t uid, gid_t gid) {
  // Supplementary groups and the gid are dropped while the process still has the privilege to do
  // so; setuid comes last because after it the groups can no longer change.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

StagedProgram::StagedProgram(const std::string& program, const std::string& dir, gid_t gid) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(dir) / "bin";
  std::error_code error;
  auto stage = [&](const fs::path& from) {
    const fs::path to = bin / from.filename();
    // The copy and its mode 0755 let another user read and run the program from a folder that user
    // can reach.
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) return false;
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, error);
    return !error;
  };
  // create_directories returns false without an error when the folder already exists, so only an
  // error stops the staging.
  if (!fs::create_directories(bin, error) && error) {
    why_ = "cannot make " + bin.string() + " to stage " + program + " for another user: " + error.message();
    return;
  }
  ::chmod(bin.c_str(), 0755);
  if (!stage(program)) {
    why_ = "cannot stage " + program + " in " + bin.string() + " for another user: " + error.message();
    return;
  }
  path_ = (bin / fs::path(program).filename()).string();
  // The libraries ldd resolves outside the system's folders: the build's own.
  const RunResult ldd = RunProgram({"/usr/bin/ldd", program}, 60'000);
  std::istringstream lines(ldd.Exit() == 0 ? ldd.output : std::string());
  bool libraries = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" => /");
    if (arrow == std::string::npos) continue;
    // In a line such as "libx.so.1 => /b/lib/libx.so.1 (0x...)", the path starts 4 characters
    // after " =>" and ends before " (".
    const std::string library = line.substr(arrow + 4, line.find(" (", arrow + 4) - arrow - 4);
    bool system = false;
    // Libraries under the system folders are left for the loader to find as usual; any other
    // library is copied next to the program.
    for (const char* folder : {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/"}) {
      system = system || library.rfind(folder, 0) == 0;
    }
    if (system) continue;
    if (!stage(library)) {
      why_ = "cannot stage " + library + " (which " + program + " loads) for another user: " + error.message();
      return;
    }
    libraries = true;
  }
  // LD_LIBRARY_PATH is set only when some library was copied, so the staged copy loads its
  // libraries from bin.
  if (libraries) env_.push_back("LD_LIBRARY_PATH=" + bin.string());
  // A run of --help as nobody in gid proves the staged program starts. When it fails, why_ records
  // the exit status and the first line of output.
  const RunResult run = RunProgram({path_, "--help"}, 60'000, env_, static_cast<int>(gid));
  if (run.Exit() != 0) {
    const std::string said = run.output.substr(0, run.output.find('\n'));
    why_ = "user nobody cannot run " + path_ + " (staged from " + program + "), exit " + std::to_string(run.Exit()) +
           (said.empty() ? "" : ": " + said);
  }
}

ChildProcess::ChildProcess(const Body& body) : ChildProcess(0, 0, body, false) {}

ChildProcess::ChildProcess(uid_t uid, gid_t gid, const Body& body) : ChildProcess(uid, gid, body, true) {}

// The child writes one byte on ready when the body calls tell, and wait blocks it on release until
// the parent closes that pipe. The child exits 0 only when the user switch (if one was asked for)
// and the body both succeed.
ChildProcess::ChildProcess(uid_t uid, gid_t gid, const Body& body, bool otherUser) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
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
    ::_exit((!otherUser || BecomeUser(uid, gid)) && body(tell, wait) ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    return;
  }
  ready_ = ready[0];
  release_ = release[1];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (ready_ >= 0) ::close(ready_);
  if (release_ >= 0) ::close(release_);
}

// A read of 0, meaning the child exited without calling tell, also gives false.
bool ChildProcess::WaitReady(int timeoutMs) {
  pollfd p{ready_, POLLIN, 0};
  char byte = 0;
  return pid_ > 0 && ::poll(&p, 1, timeoutMs) == 1 && ::read(ready_, &byte, 1) == 1;
}

bool ChildProcess::Finish(int timeoutMs) {
  if (pid_ <= 0) return false;
  ::close(release_);
  release_ = -1;
  // The child's end of the ready pipe closes as it exits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ended = false;
  while (!ended) {
    pollfd p{ready_, POLLIN, 0};
    const int polled = ::poll(&p, 1, timeoutMs < 0 ? -1 : MsLeft(deadline));
    // A poll cut short by a signal is retried with the time that remains.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char byte = 0;
    // A byte the body wrote with tell that nobody consumed is read and skipped. Only end-of-file,
    // when the child's end closes, means the child has ended.
    ended = ::read(ready_, &byte, 1) <= 0;
  }
  // A child still running at the deadline is killed, and the call fails.
  if (!ended) {
    Kill();
    return false;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool AsOtherUser(gid_t gid, const std::function<bool()>& body, uid_t uid) {
  // The body ignores tell and wait and runs straight through, and Finish gives true only if it
  // returned true as the given user.
  return ChildProcess(uid, gid, [&](const std::function<void()>&, const std::function<void()>&) { return body(); })
      .Finish();
}

}  // namespace kx::test
