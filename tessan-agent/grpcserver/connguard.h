#pragma once
// Connections that have not yet carried a call with the agent's token. Each
// holds a descriptor in the agent; without a bound, anyone who can reach the
// port could hold them all. A connection is closed when no call with a valid
// token has come over it within the grace time, and the oldest such
// connections are closed once there are more than the limit. A connection
// that has carried one authenticated call is never closed here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lumetra::grpcserver {

inline constexpr std::chrono::milliseconds kUnauthenticatedGrace{5000};
inline constexpr size_t kMaxUnauthenticatedConnections = 256;

class UnauthenticatedConnections {
 public:
  UnauthenticatedConnections(std::chrono::steady_clock::duration grace, size_t limit);
  ~UnauthenticatedConnections();
  UnauthenticatedConnections(const UnauthenticatedConnections&) = delete;
  UnauthenticatedConnections& operator=(const UnauthenticatedConnections&) = delete;

  // A connection just accepted on descriptor `fd`, before the framework
  // takes it over. A copy of the descriptor is kept while the connection is
  // watched, so that closing it never reaches a later user of the number.
  void Accepted(int fd);
  // A call with a valid token came over the connection the framework names
  // `peer` ("fd:<n>"): it is no longer watched.
  void Authenticated(const std::string& peer);
  // Ends the watch; the connections left are not closed.
  void Stop();

  size_t Watched();

 private:
  struct Entry {
    int copy = -1;
    uint64_t serial = 0;
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    int fd;
    uint64_t serial;
  };
  void run();
  // Ends the connection behind `e` (its copy is closed too). Under mu_.
  static void cut(const Entry& e);

  const std::chrono::steady_clock::duration grace_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  uint64_t nextSerial_ = 1;
  size_t evicted_ = 0;  // closed over the limit, not logged yet
  std::map<int, Entry> watched_;  // by the framework's descriptor
  std::deque<Due> due_;           // in order of acceptance
  std::thread thread_;
};

}  // namespace lumetra::grpcserver
