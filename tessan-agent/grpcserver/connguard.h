#pragma once
// Connections that have not yet carried a call with the agent's token. Each
// holds a descriptor in the agent; without a bound, anyone who can reach the
// port could hold them all. A connection is closed when no call with a valid
// token has come over it within the grace time, and the oldest such
// connections are closed once there are more than the limit: first the
// oldest of those whose one call without the token has been made, then the
// oldest of those that have begun no call (whatever else they have sent),
// and only then the oldest of the rest. A connection that has carried one
// authenticated call is never closed here.
// A connection's first call without the token (refused, or a health check)
// is answered and ends it: the frame gate gives the framework nothing more
// from the peer and ends the connection once the answer has been written to
// the peer, however long the answer takes; the grace time still bounds the
// connection. A further call without the token that reaches the framework
// all the same ends it at once, unserved.
// The count of connections the server refused over its bound on
// connections is logged here too.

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
  // The same for the connection on the framework's descriptor `fd`.
  void Authenticated(int fd);
  // A call has begun on the connection on the framework's descriptor `fd`:
  // its frames have been seen, token or not.
  void CallBegun(int fd);
  // A call without a valid token came over the connection `peer`: a
  // `refused` call, and one that is not (a health check), is counted in the
  // log (once a second at most), and the
  // connection is the first closed over the limit. A second such call on the connection
  // ends it at once, whatever it names: true when this call did. `call`
  // names the call (its framework context) where it is known: the same
  // call reported again is not a second one.
  bool Unauthenticated(const std::string& peer, bool refused, const void* call = nullptr);
  // The frame gate has ended the connection on the framework's descriptor
  // `fd`: it is no longer watched. A later connection that has been given
  // the same number since is kept: only a connection whose socket is shut
  // down is dropped.
  void Ended(int fd);
  // A new connection was refused: the agent held as many as it takes.
  // Counted in the log (once a second at most).
  void RefusedOverLimit();
  // Ends the watch; the connections left are not closed.
  void Stop();

  size_t Watched();

 private:
  struct Entry {
    int copy = -1;
    uint64_t serial = 0;
    bool called = false;  // has carried a call without the token
    bool begun = false;   // a call's frames have been seen
    const void* firstCall = nullptr;  // that call, where known
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    int fd;
    uint64_t serial;
  };
  void run();
  // The connection to close when one more is over the limit. Under mu_.
  std::map<int, Entry>::iterator victim();
  // Ends the connection behind `e` (its copy is closed too). Under mu_.
  static void cut(const Entry& e);

  const std::chrono::steady_clock::duration grace_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  uint64_t nextSerial_ = 1;
  size_t evicted_ = 0;  // closed over the limit, not logged yet
  size_t refusedCalls_ = 0;  // calls without the token, not logged yet
  size_t healthChecks_ = 0;  // health checks without the token, not logged yet
  size_t overLimit_ = 0;     // connections refused over the bound, not logged yet
  std::map<int, Entry> watched_;  // by the framework's descriptor
  std::deque<Due> due_;           // in order of acceptance
  std::thread thread_;
};

}  // namespace lumetra::grpcserver
