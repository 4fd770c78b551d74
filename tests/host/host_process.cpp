#include "tests/host/host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kx::test {
namespace {

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool HostProcess::Launch(const std::string& program, const std::vector<std::string>& args, std::string* error,
                         bool withErrors) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    if (withErrors) ::dup2(pipeFds[1], STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  pid_ = pid;
  out_ = pipeFds[0];
  return true;
}

bool HostProcess::ReadSome(int timeoutMs) {
  pollfd p{out_, POLLIN, 0};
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
    while ((end = output_.find('\n', scanned_)) != std::string::npos) {
      bool found = output_.substr(scanned_, end - scanned_).find(text) != std::string::npos;
      scanned_ = end + 1;
      if (found) return true;
    }
    int left = MsLeft(deadline);
    if (left == 0 || out_ < 0 || !ReadSome(left)) return false;
  }
}

int HostProcess::Stop(int signal, int timeoutMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  // The host closes its output when it exits; read up to there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool open = true;
  while (open) {
    int left = MsLeft(deadline);
    if (left == 0) break;
    open = ReadSome(left);
  }
  int status = -1;
  if (open) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else {
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return status;
}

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
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

bool AsOtherUser(gid_t gid, const std::function<bool()>& body, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = BecomeUser(uid, gid) && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kx::test
