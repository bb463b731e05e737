#pragma once
// The agent's look at each TCP connection's HTTP/2 frames before the
// framework reads them. The framework is handed one end of a socket pair;
// one task relays the bytes of every connection between its socket and
// that pair, reading the peer's frames as they come:
//
// - a call (a HEADERS frame that opens a stream) is let through only once
//   its whole header block has come and been decoded; a block larger than
//   kMaxHeaderBlockBytes, or decoding to more than kMaxHeaderListBytes, or
//   holding more than one "authorization" field, ends the connection;
// - a connection that has not shown the token gets one call: the first call
//   without it (refused, a health check, a method of no service of the
//   agent) goes through so that it is answered, and nothing the peer sends
//   after it is read: the connection ends once it has been answered. On a
//   connection that has shown the token, the framework's interceptors
//   refuse a call without it;
// - before its first call a connection may send kMaxBytesBeforeCall bytes
//   (its preface, settings, pings), no more;
// - a gzip-compressed request is inflated as it passes (into nothing) and
//   the connection ends once one message inflates past kMaxMessageBytes,
//   the framework's own limit, which it applies only once it has inflated
//   the whole message;
// - a connection holds at most kMaxConcurrentCalls calls at once (the
//   framework announces the same limit, so a client that keeps to the
//   protocol never meets it); one more ends the connection. Each
//   connection may hold kCallsEachConnectionHolds calls whatever the others
//   hold; its calls beyond those share kMaxCallsInAll with the other
//   connections' calls beyond theirs, and a call past that shared bound
//   ends the connection that made it, never another: a connection that
//   holds few calls (the engine's own) is served however many the others
//   hold. In all, the connections hold at most kMaxCallsInAll +
//   kCallsEachConnectionHolds calls each;
// - a connection holds at most kMaxLogStreamsPerConnection calls that read
//   the agent's log at once; one more ends the connection;
//
// What the gate cut short is counted in the log, a line a second at most.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

// The largest frame other than a message's (DATA) the gate takes: the
// protocol's initial frame size. DATA frames pass as they come.
inline constexpr size_t kMaxFrameBytes = 16384;
inline constexpr size_t kMaxHeaderBlockBytes = 16 * 1024;
inline constexpr size_t kMaxHeaderListBytes = 32 * 1024;
// Room for the connection's preface, settings and pings besides its first
// header block.
inline constexpr size_t kMaxBytesBeforeCall = kMaxHeaderBlockBytes + 4096;
// The largest request message, inflated (the framework's receive limit).
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr uint32_t kMaxConcurrentCalls = 1024;
// The calls all connections hold at once beyond the few each may hold
// whatever the others do: each holds the framework's state and its headers
// (up to kMaxHeaderListBytes) until it ends.
inline constexpr size_t kMaxCallsInAll = 2048;
// What every connection may hold outside that shared bound: the engine's
// tether, its log stream, a lock it waits for and a few calls besides.
inline constexpr size_t kCallsEachConnectionHolds = 8;
// The agent's log is read by one call per connection (two engines of one
// process may share a connection); each such call holds a server thread.
inline constexpr std::string_view kLogStreamMethod = "/TargetAgent/StreamLogs";
inline constexpr size_t kMaxLogStreamsPerConnection = 4;

// Whether `a` and `b` are equal, compared in full whatever differs first
// (the length of a valid value is no secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

class FrameGate {
 public:
  struct Options {
    // The value the "authorization" header must have; empty: no call is
    // taken for authenticated.
    std::string Bearer;
    // Told when a connection (by the framework's descriptor) has begun its
    // first call, and when it has shown the token. Called on the gate's
    // task.
    std::function<void(int fd)> OnFirstCall;
    std::function<void(int fd)> OnAuthenticated;
    // Told when the gate has ended a connection (its end of the pair is
    // closed). Called on the gate's task.
    std::function<void(int fd)> OnEnded;
  };

  static Result<std::unique_ptr<FrameGate>> New(Options options);
  ~FrameGate();
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  // Takes over connection `fd`; returns the descriptor the framework reads
  // and writes instead (non-blocking). On failure `fd` is closed.
  Result<int> Adopt(int fd);
  // Ends every connection and the gate's task.
  void Stop();

  // Connections relayed now, and those ended whose end the framework has
  // not yet closed.
  size_t Connections();

 private:
  struct Conn;
  explicit FrameGate(Options options) : options_(std::move(options)) {}
  void run();
  // Reads and relays what `c` has ready; false once it is to be ended.
  bool clientReadable(Conn& c);
  bool serverReadable(Conn& c);
  bool flushToServer(Conn& c);
  bool flushToClient(Conn& c);
  // Takes from the pair what was peeked from the framework; false when
  // the connection is to be ended.
  bool take(Conn& c);
  // Walks the complete frames of the peer's bytes; false once the
  // connection is to be ended.
  bool parseClient(Conn& c);
  bool headerBlock(Conn& c, uint32_t stream, bool opens);
  void watchServer(Conn& c, const char* data, size_t n);
  void rearm(Conn& c);
  // Opens call `stream` of `c`, or closes one, in the count of calls.
  void opened(Conn& c, uint32_t stream);
  void closed(Conn& c, uint32_t stream);
  void end(int key, const char* why);
  // The framework has closed its end of an ended connection's pair.
  void released(int inner);
  void logCounts(bool now);

  Options options_;
  // What one read takes, in either direction (the task's alone): as much
  // as a connection's bound leaves room for, in one system call.
  std::unique_ptr<char[]> relay_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // conns_ between Adopt and the task
  std::map<int, std::shared_ptr<Conn>> conns_;  // by the peer's socket
  // Ended connections' ends of their pairs until the framework closes its
  // own, with their calls that counted against kMaxCallsInAll.
  std::map<int, size_t> releasing_;
  // Open calls of all connections beyond the kCallsEachConnectionHolds of
  // each, those above too.
  size_t calls_ = 0;
  // Ended connections by reason, not logged yet.
  std::map<std::string, int64_t> ended_;
  std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace lumetra::grpcserver
