// kshost's socket: a Unix-domain SOCK_SEQPACKET socket that only the host's own user
// and root may use (with a group named, its members too, as unprivileged
// requesters). One thread and one Session per connection. No user can take every
// connection: each uid but root holds a bounded number, the group's members leave
// room for root and the host's own user, and a connection that sends no request
// soon after it is accepted is dropped. Nor all the memory: a member's frame memory
// across their connections is bounded too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/kshost_core.h"
#include "host/server_session.h"

namespace kx::host {

struct ServerOptions {
  std::string socketPath;
  bool admitGroup = false;  // --group
  gid_t group = 0;
  bool verbose = false;     // a trace line per connection and request
  std::function<void(const std::string&)> log;
  size_t maxConnections = 32;
  // Connections one uid other than root may hold at once.
  size_t maxPerUser = 8;
  // Of maxConnections, those only root and the host's own user may take.
  size_t reservedForPrivileged = 8;
  // A connection that has sent no request this long after it was accepted is
  // dropped. Clients send their first request as soon as they connect; between
  // requests a client may be idle as long as it likes (a tool waiting for its user).
  std::chrono::milliseconds firstRequestTimeout{10'000};
};

// Who is on the other end, as the kernel says (SO_PEERCRED, SO_PEERGROUPS).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

enum class Admission { Refused, Unprivileged, Privileged };
// Root and the host's own user are privileged; members of the admitted group (by
// primary or supplementary group) unprivileged; anyone else is refused.
Admission Admit(const PeerCredentials& peer, uid_t hostUser, const ServerOptions& options);

class Server {
 public:
  Server(kshost::Host& host, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket (replacing a stale one nobody listens on) and starts
  // accepting. false with a message on failure.
  bool Start(std::string* error);
  // Stops accepting, ends every connection (a waiting request returns), closes what
  // the clients left open and removes the socket file.
  void Stop();

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(Connection* connection);
  void Reap(bool all);
  void SettleGoneClients();
  const char* Full(uid_t uid, bool privileged) const;
  void Log(const std::string& line) const;

  kshost::Host& host_;
  ServerOptions options_;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  // The frame memory of each user, across their connections.
  std::shared_ptr<FrameMemoryLedger> ledger_ = std::make_shared<FrameMemoryLedger>();
  uint64_t nextConnection_ = 1;
};

}  // namespace kx::host
