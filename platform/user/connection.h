// The client's end of kshost's socket: one request, one reply, at a time per
// connection. Every user-mode object that reaches the driver (the device
// enumerator, the filter binding, the capture client) goes through one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wire/protocol.h"
#include "platform/kernel/types.h"

namespace kx::user {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Reply {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::vector<uint8_t> payload;
  UniqueFd fd;  // set when the host passed one (AllocateFrames)
};

// A span of request bytes; a request payload is the concatenation of its parts.
struct Bytes {
  const void* data;
  size_t size;
};

class Connection {
 public:
  // Connects to the host's socket. STATUS_DEVICE_NOT_CONNECTED when nothing listens
  // there or the host refuses this user; STATUS_ACCESS_DENIED when this user may not
  // reach the socket, or a user other than root and this one serves it (nothing is
  // sent to that one). With STATUS_ACCESS_DENIED, `owner` (when given) gets the uid
  // of the user the socket belongs to (the serving process's, else the socket
  // file's), or kUnknownOwner.
  static constexpr uint32_t kUnknownOwner = 0xFFFFFFFF;
  static NTSTATUS Open(const std::string& socketPath, std::shared_ptr<Connection>* out, uint32_t* owner = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The image name this connection's requests carry (the driver recognises host
  // applications by it). Longer names are cut to what the header holds.
  void SetImageName(const std::string& name);
  std::string ImageName() const;

  // Sends one request and waits for its reply. The returned status is the
  // transport's: STATUS_SUCCESS when a well-formed reply came (its own status is in
  // `reply->status`), STATUS_DEVICE_NOT_CONNECTED when the host went away,
  // STATUS_INVALID_BUFFER_SIZE for a request larger than the protocol allows,
  // STATUS_DEVICE_DATA_ERROR for a reply that does not match the request.
  // `reply->payload` keeps its capacity: a Reply used again costs no allocation.
  // STATUS_INVALID_PARAMETER for more than kMaxParts payload parts.
  static constexpr size_t kMaxParts = 7;
  NTSTATUS Call(wire::Code code, std::initializer_list<Bytes> payload, Reply* reply);

 private:
  explicit Connection(int fd);
  NTSTATUS Receive(const wire::RequestHeader& request, int flags, Reply* reply);

  mutable std::mutex mutex_;
  std::vector<uint8_t> buffer_;  // every reply is received here, under mutex_
  UniqueFd fd_;
  uint32_t sequence_ = 0;
  std::string imageName_;
};

// The image name a process's requests carry unless it sets another: $KX_IMAGE_NAME,
// or the program's own file name.
std::string DefaultImageName();

// The connection the COM objects use (CoCreateInstance and what it leads to). Opened
// on first use from wire::DefaultSocketPath() unless a program or test installs its own.
NTSTATUS DefaultConnection(std::shared_ptr<Connection>* out);
void SetDefaultConnection(std::shared_ptr<Connection> connection);

}  // namespace kx::user
