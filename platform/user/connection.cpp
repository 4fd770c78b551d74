/*
 * Talks to the host over a Unix seqpacket socket, one message per request and per reply. Open
 * connects, keeps the socket only when its serving process runs as root or as this user, and sets
 * a receive time-out; Call frames each request with a sequence number and the image name, and
 * Receive checks the reply against them and adopts any passed descriptor. One mutex per connection
 * serializes the whole exchange, and a process-wide default connection is opened lazily for the
 * COM objects.
 */
#include "platform/user/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kx::user {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The receive buffer is sized once for the largest reply the protocol allows and never grows.
Connection::Connection(int fd) : buffer_(wire::kMaxReplyBytes), fd_(fd), imageName_(DefaultImageName()) {}
Connection::~Connection() = default;

NTSTATUS Connection::Open(const std::string& socketPath, std::shared_ptr<Connection>* out, uint32_t* owner) {
  out->reset();
  if (owner) *owner = kUnknownOwner;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed address supplies.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) return STATUS_OBJECT_NAME_INVALID;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return STATUS_INSUFFICIENT_RESOURCES;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Only a permission refusal counts as access denied; any other failure, such as no file or
    // nobody listening, reads as no host.
    if (errno != EACCES && errno != EPERM) return STATUS_DEVICE_NOT_CONNECTED;
    struct stat info;
    if (owner && ::stat(socketPath.c_str(), &info) == 0) *owner = info.st_uid;
    return STATUS_ACCESS_DENIED;
  }
  // Only a host run by root or by this user hears what this process sends (its image
  // name and uid among it): a socket another user serves is left before a word.
  ucred server{};
  socklen_t length = sizeof(server);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || length != sizeof(server) ||
      (server.uid != 0 && server.uid != ::geteuid())) {
    // The peer's uid is reported only when the credential query filled the whole structure.
    if (owner && length == sizeof(server)) *owner = server.uid;
    return STATUS_ACCESS_DENIED;
  }
  // A host that stops answering must not hold a client forever: the longest wait a
  // request may ask for, and some more.
  timeval limit{static_cast<time_t>(wire::kMaxWaitMs / 1000 + 30), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  out->reset(new Connection(fd.release()));
  return STATUS_SUCCESS;
}

void Connection::SetImageName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps one byte of the header's field free; Call copies into a zeroed header, so the name
  // always ends with a zero byte there.
  imageName_ = name.substr(0, wire::kMaxImageNameBytes - 1);
}

std::string Connection::ImageName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return imageName_;
}

NTSTATUS Connection::Call(wire::Code code, std::initializer_list<Bytes> payload, Reply* reply) {
  size_t payloadLength = 0;
  for (const Bytes& part : payload) payloadLength += part.size;
  // Both limits are checked before the lock, so an oversized request costs no wait and sends
  // nothing.
  if (payloadLength > wire::kMaxRequestBytes - sizeof(wire::RequestHeader)) return STATUS_INVALID_BUFFER_SIZE;
  if (payload.size() > kMaxParts) return STATUS_INVALID_PARAMETER;

  std::lock_guard<std::mutex> lock(mutex_);
  wire::RequestHeader header{};
  header.magic = wire::kMagic;
  header.version = wire::kVersion;
  header.code = static_cast<uint16_t>(code);
  // Each request gets the next number; Receive accepts only a reply that echoes it together with
  // the code.
  header.sequence = ++sequence_;
  header.payloadLength = static_cast<uint32_t>(payloadLength);
  std::memcpy(header.imageName, imageName_.data(), imageName_.size());

  // Gathered from where the parts are: one message, no copy.
  iovec io[1 + kMaxParts];
  io[0] = {&header, sizeof(header)};
  size_t parts = 1;
  for (const Bytes& part : payload) {
    // Empty parts are skipped; they add nothing to the payload length.
    if (part.size) io[parts++] = {const_cast<void*>(part.data), part.size};
  }
  msghdr msg{};
  msg.msg_iov = io;
  msg.msg_iovlen = parts;
  const auto length = static_cast<ssize_t>(sizeof(header) + payloadLength);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
    sent = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != length) {
    // A host that refused this peer has said why before closing; report that.
    Reply refusal;
    // A refusal, if any, is already queued, so this read does not wait; an ordinary reply here
    // still means the exchange failed.
    NTSTATUS status = Receive(header, MSG_DONTWAIT, &refusal);
    return NT_SUCCESS(status) ? STATUS_DEVICE_NOT_CONNECTED : status;
  }
  return Receive(header, 0, reply);
}

NTSTATUS Connection::Receive(const wire::RequestHeader& request, int flags, Reply* reply) {
  // Callers hold mutex_ while this buffer is filled and copied out.
  std::vector<uint8_t>& buffer = buffer_;
  iovec io{buffer.data(), buffer.size()};
  // Sized for four descriptors; a larger set sets MSG_CTRUNC and fails the reply below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return STATUS_DEVICE_NOT_CONNECTED;

  // Take ownership of every descriptor that came, so none leaks whatever follows.
  std::vector<UniqueFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
  // Checked only after the descriptors are owned, so each early return closes them.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < sizeof(wire::ReplyHeader)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  wire::ReplyHeader header;
  std::memcpy(&header, buffer.data(), sizeof(header));
  if (header.magic != wire::kMagic || header.version != wire::kVersion ||
      header.payloadLength != static_cast<size_t>(n) - sizeof(header)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // The host's word on the connection itself (a refused peer) comes with code 0.
  if (header.code == 0) return NT_SUCCESS(header.status) ? STATUS_DEVICE_DATA_ERROR : header.status;
  bool hasFd = (header.flags & wire::kReplyHasFd) != 0;
  // A reply must carry exactly the descriptor its flag announces; surplus ones close with `fds`.
  if (header.code != request.code || header.sequence != request.sequence || fds.size() != (hasFd ? 1u : 0u)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  reply->status = header.status;
  reply->payload.assign(buffer.begin() + sizeof(header), buffer.begin() + n);
  reply->fd = hasFd ? std::move(fds[0]) : UniqueFd();
  return STATUS_SUCCESS;
}

std::string DefaultImageName() {
  const char* name = std::getenv("KX_IMAGE_NAME");
  if (name && *name) return name;
  return program_invocation_short_name;
}

namespace {
std::mutex g_defaultMutex;
std::shared_ptr<Connection> g_default;
}  // namespace

NTSTATUS DefaultConnection(std::shared_ptr<Connection>* out) {
  std::lock_guard<std::mutex> lock(g_defaultMutex);
  if (!g_default) {
    // On failure g_default stays empty, so the next call tries to open again.
    NTSTATUS status = Connection::Open(wire::DefaultSocketPath(), &g_default);
    if (!NT_SUCCESS(status)) {
      out->reset();
      return status;
    }
  }
  *out = g_default;
  return STATUS_SUCCESS;
}

void SetDefaultConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(g_defaultMutex);
  // Holders of the previous connection keep it through their own shared_ptr; only later
  // DefaultConnection calls see the new one.
  g_default = std::move(connection);
}

}  // namespace kx::user
