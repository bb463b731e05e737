#pragma once
// The daemon's own accept loop on its gRPC port. The framework's listener
// gives up for good on the first accept that fails for want of a
// descriptor; this one never does, and it decides about each connection
// before the framework reads a byte of it:
//
// - a connection whose peer's socket is on this host is taken only when
//   the kernel names one of the served users as the socket's owner (the
//   daemon's own user, root, the user sudo started it for); another user's
//   connection, and one to a loopback address whose peer's owner cannot
//   be found, is reset before anything is read. A peer on another host is
//   let through to the mutual TLS check;
// - each served user (all peers on other hosts count as one) holds at most
//   a bounded number of connections at once, counted as the framework
//   holds them: a connection is counted for as long as its descriptor still
//   holds the socket it was handed over with;
// - when no descriptor is left, a spare one kept for the purpose is given up
//   to accept the waiting connection and reset it, so the queue is drained
//   and accepting goes on once descriptors are free again.
//
// Refusals are counted in the log, a line a second at most.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

// The users whose local connections the daemon serves: its own effective
// user, root, and the user sudo started it for.
std::vector<uid_t> ServedLocalUsers();

// How many connections one user may hold at once with the descriptors this
// process may have: a quarter of what is left after room for the daemon's
// own work, at least 16 and at most 512.
size_t ConnectionsPerUserLimit();

class ConnectionAcceptor {
 public:
  struct Options {
    std::vector<uid_t> served_users;
    size_t per_user_limit = 0;
  };
  // Takes a connection over; `fd` is the caller's from then on.
  using HandOver = std::function<void(int fd)>;

  // Takes ownership of the listening socket `listen_fd`.
  ConnectionAcceptor(int listen_fd, Options options, HandOver hand_over);
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Starts accepting on a task of its own. `on_failure` is called once when
  // the listening socket itself fails.
  Error Start(std::function<void(const Error&)> on_failure);
  // Stops accepting and closes the listening socket; waits for the task.
  void Stop();

  int ListenFd() const { return listen_fd_; }

  struct State;

 private:
  int listen_fd_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumetra::grpcserver
