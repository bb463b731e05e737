#pragma once
// The agent's look at each TCP connection's HTTP/2 frames as the framework
// reads them. The framework reads and writes the peer's socket itself; the
// program routes its socket reads and writes (recvmsg, sendmsg) and its
// closes (close, dup2, dup3) through the gate (framehooks.cpp, compiled
// into every program that links this library), which checks the bytes of the connections it has adopted on the
// framework's own threads before the framework sees them:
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
//   holds few calls (the engine's own) is not ended however many the
//   others hold. In all, the connections hold at most kMaxCallsInAll +
//   kCallsEachConnectionHolds calls each;
// - the server's threads are one pool all connections share: a call that
//   runs on one of them (every method but the lock's, whose waits hold no
//   thread) is given to the framework only while its connection's such
//   calls are fewer than kCallsHandledEachConnection and all connections'
//   fewer than kMaxCallsHandled. Until then the call waits in the gate
//   with its stream's frames and the header blocks after it (as below; its
//   bytes within the gate's bound, the rest in the socket), and the
//   connections waiting are let in one
//   call at a time in the order they came to wait, so that a connection
//   that floods waits behind the others' calls instead of taking the
//   threads they need. A call counts until the framework ends it (or the
//   peer resets it). The gate pings the peer when it lets a call in, so
//   that the framework reads again;
// - a call with the token of a method whose client sends one request (its
//   handler reads that request before anything else) takes no place until
//   the peer has sent its whole request: its header block, and the frames
//   of its stream after it, wait in the gate until its request ends. While
//   a header block waits (for its request or for a place) the frames of
//   the streams already given to the framework, and the connection's own
//   frames (settings, pings, its window), pass ahead of it; only its own
//   stream's frames wait with it, and every later header block waits behind
//   it, since the framework decodes header blocks in the order they were
//   sent. So a connection that never ends a request holds its own later
//   calls, never another connection's. The calls waiting so are among the
//   kMaxConcurrentCalls a connection may hold (a client may open as many
//   before it sends their requests), and once the gate holds kHeldBytes of
//   them the first is given to the framework before its request has ended
//   (a request larger than that needs its place from then), as one of
//   kMaxLargeRequests of all connections at once; one more ends its
//   connection;
// - the inflated bytes of calls in progress are bounded per connection and
//   in all (kInflatedEachConnectionHolds, kMaxInflatedInAll), counted until
//   the framework ends the call;
// - a peer that resets calls in progress faster than kResetsPerSecond
//   (after a burst of kResetBurst), or past the agent's bound on resets of
//   all connections, is ended: a call in progress is one the framework
//   still holds (it has not ended it), however long ago it began;
// - a connection holds at most kMaxLogStreamsPerConnection calls that read
//   the agent's log at once; one more ends the connection;
//
// What the gate cut short is counted in the log, a line a second at most.
//
// The framework is given the bytes of the peer's complete frames as they
// come; the gate holds back a frame not yet whole (a header block until its
// last frame), which the framework could not act on before more comes
// anyway, and the header blocks of calls that wait (above) with their
// streams' frames. A connection the gate ends is shut down and the framework's read
// or write of it fails; nothing read from it after is given to the
// framework.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// The bytes the gzip-compressed requests of calls in progress inflate to
// (the largest message of each call, which the framework inflates whole
// before its handler sees it): what each connection holds whatever the
// others do, and what all connections hold past that at most. A message
// that would take its connection past both ends that connection.
inline constexpr uint64_t kInflatedEachConnectionHolds = 256 * 1024;
inline constexpr uint64_t kMaxInflatedInAll = 64ull * 1024 * 1024;
// Past what each connection holds, all connections' requests inflate to
// kMaxInflatedInAll at once and kInflatedPerSecondInAll a second after:
// the calls of a connection the gate has ended are still the framework's
// to finish.
inline constexpr uint64_t kInflatedPerSecondInAll = 64ull * 1024 * 1024;
// The calls running on the server's threads at once: each connection's,
// and all connections' (below the framework's pool, which keeps a few
// threads that wait for work besides).
inline constexpr size_t kCallsHandledEachConnection = 16;
inline constexpr size_t kMaxCallsHandled = 224;
// The bytes of one connection's calls waiting in the gate for their
// request's end, or behind one that does, that the gate holds before it
// gives the first of them to the framework (below the protocol's first
// window of a connection, 64 KiB, so that the peer can always send the
// rest of that request).
inline constexpr size_t kHeldBytes = 32 * 1024;
// The calls of all connections given to the framework before their request
// ended: each holds one of kMaxCallsHandled.
inline constexpr size_t kMaxLargeRequests = 64;
// The one method whose calls wait for their answer without a thread.
inline constexpr std::string_view kLockMethod = "/TargetAgent/HoldLock";
// Resets by the peer of calls the framework has not ended: the framework
// goes on with such a call (its handler, its buffers) until it lets go of
// it, so a connection may
// reset kResetBurst at once and kResetsPerSecond after; its resets past
// the first kResetsEachConnectionMakes of a burst also share a bound of
// all connections (kResetBurstInAll at once, kResetsPerSecondInAll after).
// A reset past either ends the connection that made it.
inline constexpr size_t kResetBurst = 128;
inline constexpr double kResetsPerSecond = 32;
inline constexpr size_t kResetsEachConnectionMakes = 8;
inline constexpr size_t kResetBurstInAll = 512;
inline constexpr double kResetsPerSecondInAll = 128;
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
    // The methods (by path) whose client sends one request, which their
    // handler reads before anything else: such a call needs a place once
    // its request has come whole.
    std::set<std::string, std::less<>> OneRequestMethods;
    // Told when a connection (by its descriptor) has begun its first call,
    // and when it has shown the token. Called on the framework's thread
    // that reads the connection.
    std::function<void(int fd)> OnFirstCall;
    std::function<void(int fd)> OnAuthenticated;
    // Told when the gate has ended a connection (its socket is shut down).
    std::function<void(int fd)> OnEnded;
  };

  // Fails when the program's socket reads, writes and closes do not pass
  // through the gate: then it could check nothing.
  static Result<std::unique_ptr<FrameGate>> New(Options options);
  ~FrameGate();
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  // Takes connection `fd` (a connected socket) under the gate: what the
  // framework reads from it and writes to it from now on is checked, for
  // as long as `fd` holds this socket. On failure `fd` is closed.
  Error Adopt(int fd);
  // Ends every connection; the framework's reads of them fail from now on.
  void Stop();

  // Connections adopted whose sockets the framework still holds, those
  // ended too.
  size_t Connections();
  // Whether Connections() has reached `limit`, after letting go of those
  // the framework has closed since it last looked.
  bool AtLimit(size_t limit);

  struct Conn;
  struct State;

 private:
  FrameGate() = default;
  void run();
  // Lets go of the connections whose descriptors no longer hold their
  // sockets, and logs the counts (`now`: whenever the last line went).
  void sweep(bool now);
  // This gate's adopted connections now.
  std::vector<std::shared_ptr<Conn>> ownConnections() const;

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// What the program's recvmsg and sendmsg do: a descriptor the gate has not
// adopted (or whose number a socket since has taken) is read and written as
// the system does.
ssize_t GatedRecvmsg(int fd, msghdr* msg, int flags);
ssize_t GatedSendmsg(int fd, const msghdr* msg, int flags);
// What the program's close does: an adopted descriptor's connection is let
// go of before the system closes it.
int GatedClose(int fd);
// What dup2 and dup3 do: the same for the descriptor they replace.
int GatedDup2(int oldfd, int newfd);
int GatedDup3(int oldfd, int newfd, int flags);

}  // namespace lumetra::grpcserver
