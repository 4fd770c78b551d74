// What the tool's end-to-end tests need to follow a running qmtool through its test
// hook folder (the model it writes, the screenshots it saves).
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace kx::test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `done` holds, waking whenever a file in `dir` is written or moved in
// (the model and the screenshot are), for at most `timeoutMs` of real time.
template <typename F>
bool WaitFor(const std::string& dir, F done, int timeoutMs) {
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return done();
  ::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool held;
  while (!(held = done())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500))) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof(events)) > 0) {
      }
    }
  }
  ::close(watch);
  return held;
}

}  // namespace kx::test
