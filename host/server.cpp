#include "host/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/server_decode.h"

namespace kx::host {

struct Server::Connection {
  int fd = -1;
  uid_t uid = 0;
  bool privileged = false;
  std::string name;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mutex;  // guards `session` against Stop's Interrupt
  std::unique_ptr<Session> session;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// How long a new connection waits at most for a gone client's pins to close.
constexpr std::chrono::seconds kGoneClientSettle{5};

bool ReadCredentials(int fd, PeerCredentials* peer) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return false;
  }
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
#ifdef SO_PEERGROUPS
  gid_t groups[256];
  length = sizeof(groups);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) == 0) {
    peer->groups.assign(groups, groups + length / sizeof(gid_t));
  }
#endif
  return true;
}

// The host's word on a connection it will not serve, sent before closing it.
void SendRefusal(int fd, NTSTATUS status) {
  std::vector<uint8_t> message = EncodeReply(0, 0, status, 0, {});
  ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

bool SendReply(int fd, std::span<const uint8_t> message, int passFd) {
  iovec io{const_cast<uint8_t*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}

// Closes any descriptors a client sent: the protocol takes none.
void DropDescriptors(msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      ::close(fd);
    }
  }
}

// Whether nothing listens at `address` whatever its socket type: only a socket file
// that no socket is bound to refuses every connection.
bool Stale(const sockaddr_un& address) {
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM, SOCK_DGRAM}) {
    int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int why = errno;
    ::close(probe);
    if (result == 0 || why != ECONNREFUSED) return false;
  }
  return true;
}

// After a read of no bytes: whether the client closed its end, or sent an empty
// message (which is answered, as any malformed request is).
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int ready = ::poll(&p, 1, 0);
  return ready < 0 || (ready == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0);
}

}  // namespace

Admission Admit(const PeerCredentials& peer, uid_t hostUser, const ServerOptions& options) {
  if (peer.uid == 0 || peer.uid == hostUser) return Admission::Privileged;
  if (options.admitGroup &&
      (peer.gid == options.group ||
       std::find(peer.groups.begin(), peer.groups.end(), options.group) != peer.groups.end())) {
    return Admission::Unprivileged;
  }
  return Admission::Refused;
}

Server::Server(kshost::Host& host, ServerOptions options) : host_(host), options_(std::move(options)) {}

Server::~Server() { Stop(); }

void Server::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool Server::Start(std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof(address.sun_path)) {
    *error = "socket path must be 1 to " + std::to_string(sizeof(address.sun_path) - 1) + " characters";
    return false;
  }
  std::memcpy(address.sun_path, options_.socketPath.data(), options_.socketPath.size());

  // A socket file of this user's that nothing listens on any more (a host that is
  // gone) is replaced. A live socket of any type, another user's socket and any other
  // kind of file are left alone.
  struct stat info;
  if (::lstat(options_.socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = options_.socketPath + " exists and is not a socket";
      return false;
    }
    if (info.st_uid != ::geteuid()) {
      *error = options_.socketPath + " belongs to uid " + std::to_string(info.st_uid);
      return false;
    }
    if (!Stale(address)) {
      *error = options_.socketPath + " is in use";
      return false;
    }
    ::unlink(options_.socketPath.c_str());
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Owner-only from the moment it exists; the group's bits come after, when asked.
  mode_t old = ::umask(0177);
  int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bindError = errno;
  ::umask(old);
  if (bound != 0) {
    *error = "bind " + options_.socketPath + ": " + std::strerror(bindError);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  if (options_.admitGroup && (::chown(options_.socketPath.c_str(), static_cast<uid_t>(-1), options_.group) != 0 ||
                              ::chmod(options_.socketPath.c_str(), 0660) != 0)) {
    *error = "giving " + options_.socketPath + " to group " + std::to_string(options_.group) + ": " +
             std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(options_.socketPath.c_str());
    return false;
  }
  if (::listen(listenFd_, 16) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(options_.socketPath.c_str());
    return false;
  }
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) {
      ::shutdown(connection->fd, SHUT_RDWR);
      std::lock_guard<std::mutex> sessionLock(connection->mutex);
      if (connection->session) connection->session->Interrupt();
    }
  }
  Reap(true);
  ::unlink(options_.socketPath.c_str());
}

void Server::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// A client that has gone (killed, or its end closed) gives back what it held before
// the next connection is served: its thread, which ends once it reads the end of the
// connection, gets a bounded time to close the client's pins. A capture started the
// moment another was killed then finds the device free.
void Server::SettleGoneClients() {
  const auto deadline = std::chrono::steady_clock::now() + kGoneClientSettle;
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& connection : connections_) {
        if (connection->done) continue;
        pollfd peer{connection->fd, POLLRDHUP, 0};
        if (::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) waiting = true;
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Reap(false);
}

void Server::AcceptLoop() {
  const uid_t hostUser = ::geteuid();
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give connections time to end rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Reap(false);
        continue;
      }
      break;
    }
    SettleGoneClients();

    PeerCredentials peer;
    Admission admission = ReadCredentials(fd, &peer) ? Admit(peer, hostUser, options_) : Admission::Refused;
    std::string name = "connection " + std::to_string(nextConnection_++) + " (pid " + std::to_string(peer.pid) +
                       ", uid " + std::to_string(peer.uid) + ")";
    if (admission == Admission::Refused) {
      Log(name + ": refused");
      SendRefusal(fd, STATUS_ACCESS_DENIED);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const bool privileged = admission == Admission::Privileged;
    const char* full = Full(peer.uid, privileged);
    if (full) {
      Log(name + ": refused, " + full);
      SendRefusal(fd, STATUS_INSUFFICIENT_RESOURCES);
      ::close(fd);
      continue;
    }
    // Until its first request the connection may wait only so long.
    timeval limit{static_cast<time_t>(options_.firstRequestTimeout.count() / 1000),
                  static_cast<suseconds_t>(options_.firstRequestTimeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->uid = peer.uid;
    connection->privileged = privileged;
    connection->name = name;
    SessionOptions session;
    session.privileged = privileged;
    session.uid = peer.uid;
    session.pid = peer.pid;
    // Root and the host's own user can end the host anyway: only each session's bound.
    session.userFrameMemory = privileged ? 0 : kMaxUserFrameMemory;
    session.ledger = ledger_;
    session.log = options_.log;
    session.peer = name;
    session.peerGone = [fd] { return PeerClosed(fd); };
    if (options_.verbose) session.trace = options_.log;
    connection->session = std::make_unique<Session>(host_, std::move(session));
    if (options_.verbose) Log(name + (admission == Admission::Privileged ? ": privileged" : ": unprivileged"));
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

// Locked. Why a new connection of `uid` finds no room, or nullptr when it does.
const char* Server::Full(uid_t uid, bool privileged) const {
  size_t total = 0, ofUser = 0, unprivileged = 0;
  for (const auto& connection : connections_) {
    if (connection->done) continue;
    ++total;
    if (connection->uid == uid) ++ofUser;
    if (!connection->privileged) ++unprivileged;
  }
  if (total >= options_.maxConnections) return "too many connections";
  if (uid != 0 && ofUser >= options_.maxPerUser) return "the user holds too many connections";
  if (!privileged && unprivileged + options_.reservedForPrivileged >= options_.maxConnections) {
    return "the rest are kept for root and the host's user";
  }
  return nullptr;
}

void Server::Serve(Connection* connection) {
  std::vector<uint8_t> buffer(wire::kMaxRequestBytes);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  bool first = true;
  for (;;) {
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(connection->fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Log(connection->name + ": no request within " +
          std::to_string(options_.firstRequestTimeout.count()) + " ms, dropped");
      break;
    }
    if (n < 0 || (n == 0 && PeerClosed(connection->fd))) break;
    DropDescriptors(&msg);
    if (first) {
      // From here on the client may wait between requests as long as it likes.
      timeval none{0, 0};
      ::setsockopt(connection->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
      first = false;
    }

    std::vector<uint8_t> refusal;
    std::span<const uint8_t> reply;
    int passFd = -1;
    if (msg.msg_flags & MSG_TRUNC) {
      // Larger than any request may be: refused as a whole, the stream goes on.
      wire::RequestHeader header{};
      if (static_cast<size_t>(n) >= sizeof(header)) std::memcpy(&header, buffer.data(), sizeof(header));
      uint16_t code = header.code <= wire::kLastCode ? header.code : 0;
      refusal = EncodeReply(code, header.sequence, STATUS_INVALID_BUFFER_SIZE, 0, {});
      reply = refusal;
    } else {
      reply = connection->session->Handle({buffer.data(), static_cast<size_t>(n)}, &passFd);
    }
    bool sent = SendReply(connection->fd, reply, passFd);
    if (passFd >= 0) ::close(passFd);
    if (!sent) break;
  }
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->session.reset();
  }
  // The client learns now that the connection is over, not when it is reaped.
  ::shutdown(connection->fd, SHUT_RDWR);
  if (options_.verbose) Log(connection->name + ": closed");
  connection->done = true;
}

}  // namespace kx::host
