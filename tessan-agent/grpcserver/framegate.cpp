#include "tessan-agent/grpcserver/framegate.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/oserror.h"

#ifndef TCP_CM_INQ
#define TCP_CM_INQ 36
#endif

namespace lumetra::grpcserver {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
// What the gate holds of the peer's bytes that the framework has not been
// given yet, per connection: a frame not yet whole.
constexpr size_t kAheadBytes = 64 * 1024;
// What a connection whose answer has gone may still send, read to be
// dropped, before it is cut.
constexpr size_t kDropBytes = 64 * 1024;

// Of `open` calls of one connection, those that count against the bound
// the connections share.
size_t Shared(size_t open) { return open > kCallsEachConnectionHolds ? open - kCallsEachConnectionHolds : 0; }
// Of the inflated bytes one connection's calls hold, those that count
// against the bound the connections share.
uint64_t SharedInflated(uint64_t held) {
  return held > kInflatedEachConnectionHolds ? held - kInflatedEachConnectionHolds : 0;
}

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kPing = 0x6, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
// The gate's own ping, sent when it lets a waiting call in: the peer's
// answer is what the framework is woken by (and is not given to it).
constexpr unsigned char kWakePing[] = {0, 0, 8, kPing, 0, 0, 0, 0, 0, 'g', 'a', 't', 'e', 'w', 'a', 'k', 'e'};
constexpr size_t kPingBytes = 8;

uint32_t StreamOf(const unsigned char* h) {
  return (static_cast<uint32_t>(h[5] & 0x7f) << 24) | (static_cast<uint32_t>(h[6]) << 16) |
         (static_cast<uint32_t>(h[7]) << 8) | h[8];
}
size_t LengthOf(const unsigned char* h) {
  return (static_cast<size_t>(h[0]) << 16) | (static_cast<size_t>(h[1]) << 8) | h[2];
}

// Why the gate ended connections, as the log counts them.
constexpr const char* kBadFrames = "malformed or oversized frames";
constexpr const char* kLargeHeaders = "a header block over the bound";
constexpr const char* kSecondCall = "a call after their call without the token";
constexpr const char* kTooManyCalls = "more calls at once than allowed";
constexpr const char* kTooManyCallsInAll = "a call over the agent's bound on calls at once";
constexpr const char* kTooManyLogStreams = "more log streams at once than allowed";
constexpr const char* kChatty = "too many bytes before their first call";
constexpr const char* kLargeMessage = "a compressed request inflating past the bound";
constexpr const char* kTooMuchInflated = "compressed requests inflating past the agent's bound in all";
constexpr const char* kRapidReset = "more calls reset by the peer than allowed";
constexpr const char* kRapidResetInAll = "a reset over the agent's bound on resets";
constexpr const char* kTooManyLarge = "a large request over the agent's bound on such requests";

// The messages of one gzip-encoded call as they pass: each is a byte that
// says whether it is compressed, its length in four, then its bytes, which
// are inflated into nothing to learn their size.
class Inflation {
 public:
  Inflation() = default;
  Inflation(const Inflation&) = delete;
  Inflation& operator=(const Inflation&) = delete;
  ~Inflation() { reset(); }

  // The most one message of the call has inflated to so far: what the
  // framework holds of it once it inflates the message itself.
  uint64_t Held() const { return held_; }
  // What of Held() is counted in the connection's and the agent's bounds.
  uint64_t charged = 0;

  // False once a message inflates past kMaxMessageBytes.
  bool Feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (prefixLen_ < 5) {
        prefix_[prefixLen_++] = *p++;
        --n;
        if (prefixLen_ == 5) {
          left_ = (static_cast<size_t>(prefix_[1]) << 24) | (static_cast<size_t>(prefix_[2]) << 16) |
                  (static_cast<size_t>(prefix_[3]) << 8) | prefix_[4];
          inflating_ = (prefix_[0] & 1) != 0 && start();
          out_ = 0;
          if (left_ == 0) next();
        }
        continue;
      }
      const size_t k = std::min(n, left_);
      if (inflating_ && !inflate(p, k)) return false;
      p += k;
      n -= k;
      left_ -= k;
      if (left_ == 0) next();
    }
    return true;
  }

 private:
  bool start() {
    if (!z_) {
      z_ = std::make_unique<z_stream>();
      std::memset(z_.get(), 0, sizeof(z_stream));
      if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
        z_.reset();
        return false;
      }
    } else if (inflateReset(z_.get()) != Z_OK) {
      return false;
    }
    return true;
  }
  bool inflate(const unsigned char* p, size_t n) {
    unsigned char sink[16384];
    z_->next_in = const_cast<unsigned char*>(p);
    z_->avail_in = static_cast<uInt>(n);
    while (z_->avail_in > 0) {
      z_->next_out = sink;
      z_->avail_out = sizeof sink;
      const int rc = ::inflate(z_.get(), Z_NO_FLUSH);
      out_ += sizeof sink - z_->avail_out;
      held_ = std::max(held_, out_);
      if (out_ > kMaxMessageBytes) return false;
      // The end of the stream, or bytes that are not gzip: the framework
      // answers those.
      if (rc != Z_OK) {
        inflating_ = false;
        break;
      }
    }
    return true;
  }
  void next() {
    prefixLen_ = 0;
    inflating_ = false;
  }
  void reset() {
    if (z_) inflateEnd(z_.get());
    z_.reset();
  }

  unsigned char prefix_[5] = {};
  size_t prefixLen_ = 0;
  size_t left_ = 0;
  bool inflating_ = false;
  uint64_t out_ = 0;
  uint64_t held_ = 0;
  std::unique_ptr<z_stream> z_;
};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string_view other = a.size() == b.size() ? b : a;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ other[i]);
  return diff == 0;
}

// What a gate's connections share: its options, the calls they hold past
// the few of each, and the connections ended by reason, not logged yet.
struct FrameGate::State {
  Options options;
  std::mutex mu;  // calls, inflated, resets, ended
  size_t calls = 0;
  // The inflated bytes of calls in progress past what each connection
  // holds of them on its own.
  uint64_t inflated = 0;
  // The bytes past what each connection holds on its own that may still be
  // inflated, refilled as time passes: a connection the gate ends leaves
  // its calls to the framework, which the next connection must not add to
  // without bound.
  double inflating = static_cast<double>(kMaxInflatedInAll);
  std::chrono::steady_clock::time_point inflatingAt = std::chrono::steady_clock::now();
  // The resets of calls in progress the connections may still make past
  // their own few, refilled as time passes.
  double resets = static_cast<double>(kResetBurstInAll);
  std::chrono::steady_clock::time_point resetsAt = std::chrono::steady_clock::now();
  std::map<std::string, int64_t> ended;
  std::chrono::steady_clock::time_point lastLog{};
  // The calls on the server's threads, of all connections, and the
  // connections whose next call waits for one of them, in the order they
  // came; those let in, for the gate's thread to wake.
  size_t handling = 0;
  std::deque<std::weak_ptr<Conn>> waiters;
  std::vector<std::weak_ptr<Conn>> toWake;
  // The calls given to the framework before their request had ended.
  size_t large = 0;
  bool stopping = false;
  std::condition_variable cv;  // toWake, stopping

  void Count(const char* why) {
    std::lock_guard<std::mutex> lock(mu);
    ++ended[why];
  }
};

struct FrameGate::Conn : std::enable_shared_from_this<FrameGate::Conn> {
  std::shared_ptr<State> state;
  int fd = -1;
  // The socket `fd` held when adopted: a number the framework has closed,
  // and another socket has taken since, is no longer this connection.
  dev_t dev = 0;
  ino_t ino = 0;
  // The framework's reads and writes of the connection, one at a time.
  std::mutex mu;
  // Ended by the gate: the framework gets nothing more. Released: the
  // framework has closed it, its calls no longer count.
  bool ended = false;
  bool released = false;
  // Why the parse of the peer's frames ends the connection.
  const char* why = nullptr;
  // From the peer: the first `ready` bytes are for the framework, the rest
  // wait for their frames to complete; `parsed` bytes have been walked.
  std::string in;
  size_t ready = 0, parsed = 0;
  // What is left of the DATA frame passing: its padding's length still to
  // come, its message bytes, then its padding.
  size_t passThrough = 0;
  bool padLengthNext = false;
  size_t padding = 0;
  uint32_t dataStream = 0;
  // The DATA frame passing ends its stream; is its held call's, not given
  // to the framework yet.
  bool dataEnds = false;
  bool dataHeld = false;
  // The gzip-encoded calls in progress, by stream, and the bytes their
  // messages inflate to that count against the bounds.
  std::map<uint32_t, std::unique_ptr<Inflation>> gzip;
  uint64_t inflated = 0;
  // The resets of calls in progress the peer may still make, refilled as
  // time passes.
  double resets = static_cast<double>(kResetBurst);
  std::chrono::steady_clock::time_point resetsAt = std::chrono::steady_clock::now();
  bool preface = false;
  uint64_t readBeforeCall = 0;
  // The header blocks parsed but not given to the framework yet, in the
  // order they came, each with the frames of its stream that came after
  // it: the first waits for its request's end or for a place on the
  // server's threads, the others behind it.
  struct Held {
    uint32_t stream;
    bool opens;     // opens its call (else trailers, or a block of a stream over)
    bool threaded;  // runs on one of the server's threads
    // Waits for its request's end, which has not come; given to the
    // framework before it (counted in the state's `large`).
    bool halfSent;
    bool large = false;
    // Its last frame has not come whole.
    bool partial = false;
    std::string bytes;
  };
  std::deque<Held> held;
  size_t heldBytes = 0;
  // The block just parsed waits (Admit decided so).
  bool holdBlock = false;
  // The calls of this connection given to the framework before their
  // request ended, until it ends them.
  std::set<uint32_t> large;
  // Guarded by the state's lock: this connection's calls on the server's
  // threads; whether its first waiting call needs a place, is in the
  // state's queue, has been given one; whether it is given no more.
  size_t handling = 0;
  bool needsPlace = false, queued = false, granted = false, gone = false;
  // The calls given a place, until the framework ends them.
  std::set<uint32_t> handled;
  // The gate's own frames not sent yet, and a wake-up to send once the
  // framework's frame being written is whole.
  std::string out;
  bool wakePending = false;
  size_t blockStart = 0;
  // A header block in progress.
  bool inBlock = false;
  uint32_t blockStream = 0;
  bool blockOpens = false;
  bool blockEnds = false;  // the block's HEADERS frame ends its stream
  std::string block;
  nghttp2_hd_inflater* hpack = nullptr;
  bool authenticated = false;
  bool called = false;
  // After a call without the token: nothing more the peer sends is given
  // to the framework, and the connection ends once that call has been
  // answered.
  bool draining = false;
  uint32_t drainStream = 0;
  bool answering = false;  // the frame that ends its answer is passing
  bool answered = false;
  // The answer has gone and the connection's sending side is shut: what
  // the peer still sends is read only to be dropped, so that closing resets
  // nothing the peer has not read yet.
  bool finishing = false;
  size_t dropped = 0;
  uint32_t lastStream = 0;
  std::set<uint32_t> open;
  std::set<uint32_t> logStreams;  // the open calls that read the agent's log
  // Where the framework's frames to the peer stand.
  unsigned char head[kFrameHeader];
  size_t headLen = 0;
  size_t skip = 0;
  // The system tells, with each read, what is left to read (TCP_INQ).
  bool inq = false;

  ~Conn() {
    if (hpack) nghttp2_hd_inflate_del(hpack);
  }
};

namespace {

using Conn = FrameGate::Conn;

// The adopted connections of every gate, by descriptor.
struct Registry {
  std::mutex mu;  // adoption and release
  std::unordered_map<int, std::shared_ptr<Conn>> byFd;
  // Read without the lock: while nothing is adopted, every read and write
  // goes straight to the system.
  std::atomic<size_t> size{0};
  // The connection each descriptor below kSlots holds, read by every read
  // and write without the lock: a descriptor's slot is set when it is
  // adopted and cleared when the program closes it (GatedClose), before
  // its number can be another's. A higher descriptor is looked up in
  // `byFd` and checked to hold its socket still.
  static constexpr int kSlots = 8192;
  std::unique_ptr<std::atomic<std::shared_ptr<Conn>>[]> slots{new std::atomic<std::shared_ptr<Conn>>[kSlots]};
};

Registry& Adopted() {
  // Reads and writes go on while the program exits: never destroyed.
  static Registry* r = new Registry;
  return *r;
}

ssize_t SysRecvmsg(int fd, msghdr* msg, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_recvmsg, fd, msg, flags));
}
ssize_t SysSendmsg(int fd, const msghdr* msg, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_sendmsg, fd, msg, flags));
}

// Whether `fd` holds the socket `c` was adopted with.
bool Holds(const Conn& c) {
  struct stat st {};
  return ::fstat(c.fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
}

void GrantPlaces(FrameGate::State& st);

// Lets go of `c`, whose descriptor the framework has closed: its calls no
// longer count.
void Release(const std::shared_ptr<Conn>& c) {
  {
    Registry& r = Adopted();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.byFd.find(c->fd);
    if (it != r.byFd.end() && it->second == c) {
      r.byFd.erase(it);
      r.size.store(r.byFd.size(), std::memory_order_relaxed);
      if (c->fd < Registry::kSlots) r.slots[c->fd].store(nullptr, std::memory_order_release);
    }
  }
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->released) return;
  c->released = true;
  std::lock_guard<std::mutex> shared(c->state->mu);
  c->state->calls -= Shared(c->open.size());
  c->state->inflated -= SharedInflated(c->inflated);
  c->state->handling -= c->handling;
  c->handling = 0;
  c->state->large -= c->large.size();
  c->large.clear();
  c->gone = true;
  c->granted = false;
  c->queued = false;
  GrantPlaces(*c->state);
}

// The adopted connection `fd` holds now, if any.
std::shared_ptr<Conn> Lookup(int fd) {
  Registry& r = Adopted();
  if (fd < 0 || r.size.load(std::memory_order_relaxed) == 0) return nullptr;
  if (fd < Registry::kSlots) return r.slots[fd].load(std::memory_order_acquire);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.byFd.find(fd);
    if (it == r.byFd.end()) return nullptr;
    c = it->second;
  }
  if (Holds(*c)) return c;
  // The framework closed it and the number is another descriptor's now.
  Release(c);
  return nullptr;
}

// Ends `c` (its lock held): the socket is shut down both ways, and the
// framework's reads and writes of it fail from now on.
void End(Conn& c, const char* why) {
  if (c.ended) return;
  c.ended = true;
  {
    // Its calls keep their places until the framework lets go of them; it
    // is given no more.
    std::lock_guard<std::mutex> lock(c.state->mu);
    c.gone = true;
  }
  ::shutdown(c.fd, SHUT_RDWR);
  if (why) c.state->Count(why);
  if (c.state->options.OnEnded) c.state->options.OnEnded(c.fd);
}

// Opens call `stream` of `c` in the count of calls (the state's lock held),
// or closes one.
void Opened(Conn& c, uint32_t stream) {
  if (!c.open.insert(stream).second) return;
  if (c.open.size() > kCallsEachConnectionHolds && !c.released) ++c.state->calls;
}

// Counts `now` as what call `g` holds inflated; false when that takes the
// connection past what it holds on its own and the agent past its bound
// of all connections' (then nothing is counted).
bool Charge(Conn& c, Inflation& g, uint64_t now) {
  if (now <= g.charged) return true;
  const uint64_t more = now - g.charged;
  if (c.released) {
    g.charged = now;
    return true;
  }
  std::lock_guard<std::mutex> lock(c.state->mu);
  FrameGate::State& st = *c.state;
  const uint64_t shared = SharedInflated(c.inflated + more) - SharedInflated(c.inflated);
  if (shared > 0) {
    if (st.inflated + shared > kMaxInflatedInAll) return false;
    const auto t = std::chrono::steady_clock::now();
    st.inflating = std::min(static_cast<double>(kMaxInflatedInAll),
                            st.inflating + std::chrono::duration<double>(t - st.inflatingAt).count() *
                                               static_cast<double>(kInflatedPerSecondInAll));
    st.inflatingAt = t;
    if (st.inflating < static_cast<double>(shared)) return false;
    st.inflating -= static_cast<double>(shared);
  }
  st.inflated += shared;
  c.inflated += more;
  g.charged = now;
  return true;
}

// The places on the server's threads (the state's lock held for all of
// these). Gives the connections waiting places, in the order they came,
// while there are any.
void GrantPlaces(FrameGate::State& st) {
  bool woke = false;
  while (st.handling < kMaxCallsHandled && !st.waiters.empty()) {
    const std::shared_ptr<Conn> w = st.waiters.front().lock();
    st.waiters.pop_front();
    if (!w || w->gone || !w->queued) continue;
    w->queued = false;
    w->granted = true;
    ++w->handling;
    ++st.handling;
    st.toWake.push_back(w);
    woke = true;
  }
  if (woke) st.cv.notify_all();
}

// Puts `c`, whose first waiting call needs a place, in the queue when its
// own calls leave it room.
void Queue(Conn& c) {
  if (c.queued || c.gone || c.handling >= kCallsHandledEachConnection) return;
  c.queued = true;
  c.state->waiters.push_back(c.weak_from_this());
}

// A place for `c`'s next call: taken when there is one and no connection
// waits for one; else the call waits.
bool TakePlace(Conn& c) {
  FrameGate::State& st = *c.state;
  if (!c.gone && c.handling < kCallsHandledEachConnection && st.handling < kMaxCallsHandled && st.waiters.empty()) {
    ++c.handling;
    ++st.handling;
    return true;
  }
  c.needsPlace = true;
  Queue(c);
  return false;
}

// Call `stream` of `c`, whose header block has just been parsed: given to
// the framework now, or to wait behind the calls waiting already; a call
// that `halfSent` waits for its request's end.
void Admit(Conn& c, uint32_t stream, bool threaded, bool halfSent) {
  if (c.held.empty() && !halfSent && (!threaded || TakePlace(c))) {
    if (threaded) c.handled.insert(stream);
    return;
  }
  c.held.push_back({stream, true, threaded, halfSent, false, false, {}});
  c.holdBlock = true;
}

// The last header block held of `stream`, with which its frames wait; null
// when the stream's frames pass.
Conn::Held* HeldFor(Conn& c, uint32_t stream) {
  for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) {
    if (it->stream == stream) return &*it;
  }
  return nullptr;
}

// Moves `n` bytes of `in` at `at` to what `h` holds; they were parsed.
void Hold(Conn& c, Conn::Held& h, size_t at, size_t n) {
  h.bytes.append(c.in, at, n);
  c.in.erase(at, n);
  c.parsed -= n;
  c.heldBytes += n;
}

// A call given to the framework before its request ended no longer counts
// as one (`c`'s lock held, not the state's).
void LargeEnded(Conn& c, uint32_t stream) {
  if (c.large.empty() || c.large.erase(stream) == 0 || c.released) return;
  std::lock_guard<std::mutex> lock(c.state->mu);
  --c.state->large;
}

// The peer has sent the whole request of call `stream` (or reset it).
void RequestEnded(Conn& c, uint32_t stream) {
  LargeEnded(c, stream);
  for (auto& h : c.held) {
    if (h.opens && h.stream == stream) h.halfSent = false;
  }
}

// The first call held has not ended its request and the gate holds all it
// may of the connection's calls: it is given to the framework before its
// end, as one of the agent's kMaxLargeRequests. False when there are that
// many.
bool TakeLarge(Conn& c) {
  Conn::Held& h = c.held.front();
  if (!c.released) {
    std::lock_guard<std::mutex> lock(c.state->mu);
    if (c.state->large >= kMaxLargeRequests) return false;
    ++c.state->large;
    c.large.insert(h.stream);
  }
  h.large = true;
  return true;
}

// A call of `c` that had a place has ended (`c`'s lock held, not the
// state's).
void PlaceFreed(Conn& c) {
  FrameGate::State& st = *c.state;
  std::lock_guard<std::mutex> lock(st.mu);
  // Released: its places went back with it.
  if (c.handling == 0) return;
  --c.handling;
  --st.handling;
  if (c.needsPlace) Queue(c);
  GrantPlaces(st);
}

// Gives the framework the header blocks of `c` held that may go, each
// with its stream's frames, up to the first that still waits (for its
// request's end, its place, or the rest of its last frame), after what
// has passed so far (`c`'s lock held).
void Advance(Conn& c) {
  // A DATA frame given to the framework is coming: what is let go goes
  // after its end.
  const bool midFrame = c.passThrough > 0 && !c.dataHeld;
  if (c.held.empty() || midFrame) {
    c.ready = c.inBlock ? c.blockStart : c.parsed;
    return;
  }
  FrameGate::State& st = *c.state;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    while (!c.held.empty()) {
      const Conn::Held& w = c.held.front();
      if (w.halfSent && !w.large) break;
      // A call the peer has reset meanwhile needs no thread.
      const bool wants = w.opens && w.threaded && c.open.count(w.stream) > 0;
      if (c.needsPlace) {
        if (!c.granted) break;
        c.granted = false;
        c.needsPlace = false;
        if (wants) {
          c.handled.insert(w.stream);
        } else {
          --c.handling;
          --st.handling;
          GrantPlaces(st);
        }
      } else if (wants) {
        if (!TakePlace(c)) break;
        c.handled.insert(w.stream);
      }
      out += w.bytes;
      c.heldBytes -= w.bytes.size();
      // Its DATA frame in progress: the rest of it passes as it comes, and
      // what is held after it waits for its end.
      const bool partial = w.partial;
      c.held.pop_front();
      if (partial) {
        c.dataHeld = false;
        break;
      }
    }
  }
  if (!out.empty()) {
    // The blocks came before the one in progress, if any.
    const size_t at = c.inBlock ? c.blockStart : c.parsed;
    c.in.insert(at, out);
    c.parsed += out.size();
    if (c.inBlock) c.blockStart += out.size();
  }
  c.ready = c.inBlock ? c.blockStart : c.parsed;
}

// Sends the gate's ping, which wakes the framework once the peer answers
// it, where the framework's frames to the peer are whole (`c`'s lock
// held).
void Wake(Conn& c) {
  if (c.ended || c.finishing) return;
  if (c.skip != 0 || c.headLen != 0) {
    c.wakePending = true;
    return;
  }
  c.wakePending = false;
  // One is on its way.
  if (!c.out.empty()) return;
  const ssize_t m = ::send(c.fd, kWakePing, sizeof kWakePing, MSG_NOSIGNAL | MSG_DONTWAIT);
  const size_t sent = m > 0 ? static_cast<size_t>(m) : 0;
  if (sent < sizeof kWakePing) {
    c.out.assign(reinterpret_cast<const char*>(kWakePing) + sent, sizeof kWakePing - sent);
  }
}

void Closed(Conn& c, uint32_t stream) {
  if (c.handled.erase(stream) > 0) PlaceFreed(c);
  LargeEnded(c, stream);
  const auto g = c.gzip.find(stream);
  const uint64_t charged = g != c.gzip.end() ? g->second->charged : 0;
  if (!c.released && ((c.open.count(stream) > 0 && c.open.size() > kCallsEachConnectionHolds) || charged > 0)) {
    std::lock_guard<std::mutex> lock(c.state->mu);
    if (c.open.count(stream) > 0 && c.open.size() > kCallsEachConnectionHolds) --c.state->calls;
    c.state->inflated -= SharedInflated(c.inflated) - SharedInflated(c.inflated - charged);
  }
  c.inflated -= charged;
  c.open.erase(stream);
  c.logStreams.erase(stream);
  if (g != c.gzip.end()) c.gzip.erase(g);
}

// Takes one reset of a call in progress from what `c` may make, and past
// its own few from what all connections may (as HTTP/2 servers bound rapid
// resets: the framework goes on holding a call the peer has reset until it
// has let go of it, which the gate cannot see). Null when allowed, else why
// the connection ends.
const char* TakeReset(Conn& c) {
  const auto now = std::chrono::steady_clock::now();
  const auto refill = [&](double* tokens, std::chrono::steady_clock::time_point* at, double rate, double burst) {
    const double seconds = std::chrono::duration<double>(now - *at).count();
    *tokens = std::min(burst, *tokens + seconds * rate);
    *at = now;
  };
  refill(&c.resets, &c.resetsAt, kResetsPerSecond, static_cast<double>(kResetBurst));
  if (c.resets < 1) return kRapidReset;
  if (static_cast<double>(kResetBurst) - c.resets >= static_cast<double>(kResetsEachConnectionMakes)) {
    std::lock_guard<std::mutex> lock(c.state->mu);
    refill(&c.state->resets, &c.state->resetsAt, kResetsPerSecondInAll, static_cast<double>(kResetBurstInAll));
    if (c.state->resets < 1) return kRapidResetInAll;
    c.state->resets -= 1;
  }
  c.resets -= 1;
  return nullptr;
}

bool HeaderBlock(FrameGate::Conn& c, uint32_t stream, bool opens);

// Where the header block just parsed ([blockStart, parsed) of `in`) goes:
// held when its call waits, or behind a block held before it; else on to
// the framework.
void PlaceBlock(Conn& c) {
  if (c.holdBlock) {
    c.holdBlock = false;
  } else if (!c.held.empty()) {
    c.held.push_back({c.blockStream, false, false, false, false, false, {}});
  } else {
    return;
  }
  Hold(c, c.held.back(), c.blockStart, c.parsed - c.blockStart);
}

void WatchServer(FrameGate::Conn& c, const char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (c.skip > 0) {
      const size_t k = std::min(c.skip, n - i);
      c.skip -= k;
      i += k;
      if (c.skip == 0 && c.answering) c.answered = true;
      continue;
    }
    const size_t k = std::min(kFrameHeader - c.headLen, n - i);
    std::memcpy(c.head + c.headLen, data + i, k);
    c.headLen += k;
    i += k;
    if (c.headLen < kFrameHeader) break;
    c.headLen = 0;
    c.skip = LengthOf(c.head);
    const uint8_t type = c.head[3], flags = c.head[4];
    const uint32_t stream = StreamOf(c.head);
    if (((type == kHeaders || type == kData) && (flags & kEndStream)) || type == kRstStream) {
      Closed(c, stream);
      // The answer has been written once the whole frame has.
      if (c.draining && stream == c.drainStream) {
        c.answering = c.skip > 0;
        c.answered = c.skip == 0;
      }
    }
  }
}

bool ParseClient(FrameGate::Conn& c) {
  if (c.draining) return true;
  if (!c.preface) {
    if (c.in.size() < kPreface.size()) {
      if (kPreface.substr(0, c.in.size()) == c.in) return true;
      c.why = kBadFrames;
      return false;
    }
    if (std::string_view(c.in).substr(0, kPreface.size()) != kPreface) {
      c.why = kBadFrames;
      return false;
    }
    c.preface = true;
    c.parsed = c.ready = kPreface.size();
  }
  for (;;) {
    // A message's bytes pass as they come: only header blocks are held.
    if (c.passThrough > 0) {
      size_t k = std::min(c.passThrough, c.in.size() - c.parsed);
      if (k == 0) break;
      auto* at = reinterpret_cast<const unsigned char*>(c.in.data() + c.parsed);
      if (c.padLengthNext) {
        c.padLengthNext = false;
        c.padding = at[0];
        if (c.padding >= c.passThrough) {
          c.why = kBadFrames;
          return false;
        }
        k = 1;
      } else if (auto g = c.gzip.find(c.dataStream); g != c.gzip.end()) {
        // The message's bytes, short of the padding.
        const size_t message = c.passThrough > c.padding ? c.passThrough - c.padding : 0;
        if (std::min(k, message) > 0 && !g->second->Feed(at, std::min(k, message))) {
          c.why = kLargeMessage;
          return false;
        }
        if (!Charge(c, *g->second, g->second->Held())) {
          c.why = kTooMuchInflated;
          return false;
        }
      }
      Conn::Held* owner = c.dataHeld ? HeldFor(c, c.dataStream) : nullptr;
      if (c.dataHeld && owner == nullptr) {
        c.why = kBadFrames;
        return false;
      }
      c.parsed += k;
      if (owner) Hold(c, *owner, c.parsed - k, k);
      c.passThrough -= k;
      if (c.passThrough == 0) {
        if (owner) owner->partial = false;
        c.dataHeld = false;
        if (c.dataEnds) RequestEnded(c, c.dataStream);
      }
      c.ready = c.parsed;
      continue;
    }
    if (c.in.size() - c.parsed < kFrameHeader) break;
    const auto* h = reinterpret_cast<const unsigned char*>(c.in.data() + c.parsed);
    const size_t len = LengthOf(h);
    if (h[3] == kData) {
      if (c.inBlock) {
        c.why = kBadFrames;
        return false;
      }
      const uint32_t stream = StreamOf(h);
      const bool ends = (h[4] & kEndStream) != 0;
      // A held call's DATA waits with it.
      Conn::Held* owner = HeldFor(c, stream);
      c.passThrough = len;
      c.padLengthNext = (h[4] & kPadded) != 0 && len > 0;
      c.padding = 0;
      c.dataStream = stream;
      c.dataEnds = ends;
      c.dataHeld = owner != nullptr && len > 0;
      c.parsed += kFrameHeader;
      if (owner) {
        Hold(c, *owner, c.parsed - kFrameHeader, kFrameHeader);
        owner->partial = len > 0;
      }
      c.ready = c.parsed;
      if (len == 0 && ends) RequestEnded(c, stream);
      continue;
    }
    if (len > kMaxFrameBytes) {
      c.why = kBadFrames;
      return false;
    }
    if (c.in.size() - c.parsed < kFrameHeader + len) break;
    if (h[3] == kPing && (h[4] & kAck) && len == kPingBytes && !c.inBlock &&
        std::memcmp(h + kFrameHeader, kWakePing + kFrameHeader, kPingBytes) == 0) {
      // The answer to the gate's own ping.
      c.in.erase(c.parsed, kFrameHeader + len);
      continue;
    }
    const uint8_t type = h[3], flags = h[4];
    const uint32_t stream = StreamOf(h);
    const auto* payload = h + kFrameHeader;
    const size_t frameStart = c.parsed;
    c.parsed += kFrameHeader + len;
    if (c.inBlock) {
      if (type != kContinuation || stream != c.blockStream) {
        c.why = kBadFrames;
        return false;
      }
      if (c.block.size() + len > kMaxHeaderBlockBytes) {
        c.why = kLargeHeaders;
        return false;
      }
      c.block.append(reinterpret_cast<const char*>(payload), len);
      if (flags & kEndHeaders) {
        c.inBlock = false;
        if (!HeaderBlock(c, c.blockStream, c.blockOpens)) return false;
        PlaceBlock(c);
        if (c.blockEnds) RequestEnded(c, c.blockStream);
        if (c.draining) {
          // Nothing after the call is let through.
          c.in.resize(c.parsed);
          c.ready = c.parsed;
          return true;
        }
      }
    } else if (type == kHeaders) {
      if (stream == 0 || (stream & 1) == 0) {
        c.why = kBadFrames;
        return false;
      }
      size_t off = 0, pad = 0;
      if (flags & kPadded) {
        if (len < 1) {
          c.why = kBadFrames;
          return false;
        }
        pad = payload[0];
        off = 1;
      }
      if (flags & kPriority) off += 5;
      if (off + pad > len) {
        c.why = kBadFrames;
        return false;
      }
      if (len - off - pad > kMaxHeaderBlockBytes) {
        c.why = kLargeHeaders;
        return false;
      }
      c.block.assign(reinterpret_cast<const char*>(payload + off), len - off - pad);
      c.blockStart = frameStart;
      c.blockStream = stream;
      c.blockOpens = stream > c.lastStream;
      c.blockEnds = (flags & kEndStream) != 0;
      if (c.blockOpens) c.lastStream = stream;
      if (flags & kEndHeaders) {
        if (!HeaderBlock(c, stream, c.blockOpens)) return false;
        PlaceBlock(c);
        if (c.blockEnds) RequestEnded(c, stream);
        if (c.draining) {
          c.in.resize(c.parsed);
          c.ready = c.parsed;
          return true;
        }
      } else {
        c.inBlock = true;
      }
    } else if (type == kContinuation) {
      c.why = kBadFrames;
      return false;
    } else if (type == kRstStream) {
      // A call the framework has not ended yet, however long ago it began:
      // its handler and buffers are still the framework's to let go of. A
      // reset of a call the framework has ended costs nothing.
      if (c.open.count(stream) > 0) {
        if (const char* why = TakeReset(c)) {
          c.why = why;
          return false;
        }
      }
      Closed(c, stream);
      RequestEnded(c, stream);
    }
    // The frames of a held call's stream wait with it; the others', and
    // the connection's own, pass.
    if (!c.inBlock && stream != 0 && type != kHeaders && type != kContinuation) {
      if (Conn::Held* owner = HeldFor(c, stream)) Hold(c, *owner, frameStart, c.parsed - frameStart);
    }
    if (!c.inBlock) c.ready = c.parsed;
  }
  return true;
}

bool HeaderBlock(FrameGate::Conn& c, uint32_t stream, bool opens) {
  int authorizations = 0;
  bool tokenMatches = false;
  bool gzip = false;
  bool logStream = false;
  bool lockCall = false;
  bool oneRequest = false;
  size_t listBytes = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(c.block.data());
  size_t left = c.block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(c.hpack, &nv, &flags, in, left, 1);
    if (used < 0) {
      c.why = kBadFrames;
      return false;
    }
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      listBytes += nv.namelen + nv.valuelen + 32;
      if (listBytes > kMaxHeaderListBytes) {
        c.why = kLargeHeaders;
        return false;
      }
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (name == "grpc-encoding") {
        gzip = value == "gzip";
      } else if (name == ":path") {
        logStream = value == kLogStreamMethod;
        lockCall = value == kLockMethod;
        oneRequest = c.state->options.OneRequestMethods.count(value) > 0;
      } else if (name == "authorization") {
        ++authorizations;
        tokenMatches = !c.state->options.Bearer.empty() && ConstantTimeEqual(value, c.state->options.Bearer);
      }
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(c.hpack);
      break;
    }
    if (used == 0 && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) {
      c.why = kBadFrames;
      return false;
    }
  }
  c.block.clear();
  // Trailers, or a block on a stream that is over: the framework answers.
  if (!opens) return true;
  // The count of calls all connections share is decided and taken at once.
  std::lock_guard<std::mutex> shared(c.state->mu);
  if (c.open.size() >= kMaxConcurrentCalls) {
    c.why = kTooManyCalls;
    return false;
  }
  // Past the few a connection holds whatever the others do, the calls of
  // all connections share a bound: the call past it ends its own
  // connection.
  if (c.open.size() >= kCallsEachConnectionHolds && c.state->calls >= kMaxCallsInAll) {
    c.why = kTooManyCallsInAll;
    return false;
  }
  if (logStream) {
    // Each holds a server thread while it is open: a connection that
    // opens more than a client reading the log needs is ended before the
    // framework makes a thread for every one of them.
    if (c.logStreams.size() >= kMaxLogStreamsPerConnection) {
      c.why = kTooManyLogStreams;
      return false;
    }
    c.logStreams.insert(stream);
  }
  // More than one value, which the framework would take the first of:
  // no client of the agent sends that.
  if (authorizations > 1) {
    c.why = kBadFrames;
    return false;
  }
  const bool token = authorizations == 1 && tokenMatches;
  if (token) {
    if (!c.called) {
      c.called = true;
      if (c.state->options.OnFirstCall) c.state->options.OnFirstCall(c.fd);
    }
    if (!c.authenticated) {
      c.authenticated = true;
      if (c.state->options.OnAuthenticated) c.state->options.OnAuthenticated(c.fd);
    }
    Opened(c, stream);
    // A call that runs on a thread and whose one request has not ended
    // takes no place until it has.
    Admit(c, stream, !lockCall, !lockCall && oneRequest && !c.blockEnds);
    if (gzip) c.gzip[stream] = std::make_unique<Inflation>();
    return true;
  }
  // A connection that has shown the token belongs to the token's holder
  // (channels of one process share connections): the framework refuses
  // its calls without it one by one.
  // Its request is never read (nor inflated): the framework refuses the
  // call on its headers.
  if (c.authenticated) {
    Opened(c, stream);
    Admit(c, stream, !lockCall, false);
    return true;
  }
  if (c.called) {
    c.why = kSecondCall;
    return false;
  }
  // The connection's one call without the token: answered, and the last
  // thing read from it.
  c.called = true;
  if (c.state->options.OnFirstCall) c.state->options.OnFirstCall(c.fd);
  Opened(c, stream);
  Admit(c, stream, !lockCall, false);
  c.draining = true;
  c.drainStream = stream;
  return true;
}

}  // namespace

namespace {

size_t Capacity(const msghdr* msg) {
  size_t n = 0;
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); ++i) n += msg->msg_iov[i].iov_len;
  return n;
}

// The count of bytes left to read that a read's control message tells
// (TCP_CM_INQ), where it has one.
int* InqOf(msghdr* msg) {
  if (msg->msg_control == nullptr || msg->msg_controllen == 0) return nullptr;
  for (cmsghdr* h = CMSG_FIRSTHDR(msg); h != nullptr; h = CMSG_NXTHDR(msg, h)) {
    if (h->cmsg_level == SOL_TCP && h->cmsg_type == TCP_CM_INQ && h->cmsg_len == CMSG_LEN(sizeof(int))) {
      return reinterpret_cast<int*>(CMSG_DATA(h));
    }
  }
  return nullptr;
}

// Gives the framework what is ready of the peer's bytes, as much as its
// buffers hold. Where the framework learns from each read what is left
// (TCP_INQ), it is told of what the gate still has for it too, so that it
// reads again without waiting for the socket.
ssize_t Deliver(Conn& c, msghdr* msg, size_t cap, bool readNow, size_t controlCap) {
  const size_t k = std::min(c.ready, cap);
  size_t done = 0;
  for (size_t i = 0; done < k && i < static_cast<size_t>(msg->msg_iovlen); ++i) {
    const size_t part = std::min(msg->msg_iov[i].iov_len, k - done);
    std::memcpy(msg->msg_iov[i].iov_base, c.in.data() + done, part);
    done += part;
  }
  c.in.erase(0, k);
  c.ready -= k;
  c.parsed -= k;
  c.blockStart = c.blockStart > k ? c.blockStart - k : 0;
  if (!readNow) {
    msg->msg_flags = 0;
    msg->msg_controllen = 0;
  }
  if (c.inq) {
    int* inq = readNow ? InqOf(msg) : nullptr;
    if (inq == nullptr && controlCap >= CMSG_SPACE(sizeof(int))) {
      // Nothing was read from the system this time: what it holds is asked.
      int left = 0;
      if (::ioctl(c.fd, SIOCINQ, &left) != 0) left = 1;
      msg->msg_controllen = controlCap;
      cmsghdr* h = CMSG_FIRSTHDR(msg);
      h->cmsg_level = SOL_TCP;
      h->cmsg_type = TCP_CM_INQ;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &left, sizeof left);
      msg->msg_controllen = CMSG_SPACE(sizeof(int));
      inq = reinterpret_cast<int*>(CMSG_DATA(h));
    }
    if (inq != nullptr && c.ready > 0) {
      int left = 0;
      std::memcpy(&left, inq, sizeof left);
      left += static_cast<int>(std::min<size_t>(c.ready, kAheadBytes));
      std::memcpy(inq, &left, sizeof left);
    }
  }
  return static_cast<ssize_t>(k);
}

ssize_t Fail(int e) {
  errno = e;
  return -1;
}

ssize_t Recv(Conn& c, msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(c.mu);
  // What would show the peer's bytes without their passing the gate.
  if (flags & (MSG_PEEK | MSG_OOB)) return Fail(EOPNOTSUPP);
  if (c.ended) return Fail(ECONNRESET);
  const size_t cap = Capacity(msg);
  if (cap == 0) return 0;
  const size_t controlCap = msg->msg_control ? msg->msg_controllen : 0;
  // Never waits under the lock, which the framework's writes take too.
  const int sysFlags = (flags & ~MSG_WAITALL) | MSG_DONTWAIT;
  if (c.finishing) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      c.dropped += static_cast<size_t>(n);
      if (c.dropped > kDropBytes) {
        End(c, nullptr);
        return Fail(ECONNRESET);
      }
    }
  }
  bool readNow = false;
  for (;;) {
    Advance(c);
    if (c.ready > 0) return Deliver(c, msg, cap, readNow, controlCap);
    // After the call without the token nothing more is read.
    if (c.draining) return Fail(EAGAIN);
    if (!c.held.empty() && c.heldBytes >= kHeldBytes && c.held.front().halfSent && !c.held.front().large) {
      // The calls held fill what the gate holds: the first goes on before
      // its request ends.
      if (!TakeLarge(c)) {
        End(c, kTooManyLarge);
        return Fail(ECONNRESET);
      }
      continue;
    }
    const size_t held = c.in.size() + c.heldBytes;
    const size_t room = held < kAheadBytes ? kAheadBytes - held : 0;
    // Calls wait for places: the rest stays in the socket until they have
    // them.
    if (room == 0 && !c.held.empty()) return Fail(EAGAIN);
    if (room == 0) {
      // A header block in frames so small that their headers fill the
      // bound: no client sends that.
      c.why = kLargeHeaders;
      End(c, c.why);
      return Fail(ECONNRESET);
    }
    const size_t want = std::min(cap, room);
    // Read into a buffer of the thread's and append what came: the
    // connection's own would be cleared over the whole of `want` first,
    // however little the peer sent.
    thread_local const std::unique_ptr<char[]> scratch(new char[kAheadBytes]);
    iovec iov{scratch.get(), want};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = controlCap > 0 ? msg->msg_control : nullptr;
    m.msg_controllen = controlCap;
    ssize_t n;
    do {
      n = SysRecvmsg(c.fd, &m, sysFlags);
    } while (n < 0 && errno == EINTR);
    const int e = errno;
    if (n > 0) c.in.append(scratch.get(), static_cast<size_t>(n));
    if (n < 0) return Fail(e);
    // The peer has gone: what it left of a frame is of no use.
    if (n == 0) return 0;
    readNow = true;
    msg->msg_flags = m.msg_flags;
    msg->msg_controllen = m.msg_controllen;
    if (InqOf(msg) != nullptr) c.inq = true;
    if (!c.called) c.readBeforeCall += static_cast<uint64_t>(n);
    if (!ParseClient(c)) {
      End(c, c.why);
      return Fail(ECONNRESET);
    }
    if (!c.called && c.readBeforeCall > kMaxBytesBeforeCall) {
      End(c, kChatty);
      return Fail(ECONNRESET);
    }
  }
}

ssize_t Send(Conn& c, const msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.ended) return Fail(EPIPE);
  // The answer has gone: what the framework writes after it (its
  // acknowledgements, its goodbye) is not sent.
  if (c.finishing) return static_cast<ssize_t>(Capacity(msg));
  // The gate's own frame goes first, whole.
  if (!c.out.empty()) {
    ssize_t m;
    do {
      m = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (m < 0 && errno == EINTR);
    if (m > 0) c.out.erase(0, static_cast<size_t>(m));
    if (!c.out.empty()) return m < 0 ? -1 : Fail(EAGAIN);
  }
  ssize_t n;
  do {
    n = SysSendmsg(c.fd, msg, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  // The frames of what was sent, for the calls they end.
  size_t left = static_cast<size_t>(n);
  for (size_t i = 0; left > 0 && i < static_cast<size_t>(msg->msg_iovlen); ++i) {
    const size_t part = std::min(msg->msg_iov[i].iov_len, left);
    WatchServer(c, static_cast<const char*>(msg->msg_iov[i].iov_base), part);
    left -= part;
  }
  if (c.draining && c.answered && !c.finishing && c.skip == 0 && c.headLen == 0) {
    // The call without the token has had its answer, and what was sent
    // ends at a frame's end: the peer is told the connection takes no more
    // calls (so that its next one goes to a new connection, not to this
    // one as it closes), and that it ends.
    c.finishing = true;
    const uint32_t last = c.drainStream;
    const char goaway[] = {0, 0, 8, 0x7, 0, 0, 0, 0, 0,
                           static_cast<char>((last >> 24) & 0x7f), static_cast<char>((last >> 16) & 0xff),
                           static_cast<char>((last >> 8) & 0xff), static_cast<char>(last & 0xff), 0, 0, 0, 0};
    (void)::send(c.fd, goaway, sizeof goaway, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
  }
  if (c.wakePending) Wake(c);
  return n;
}

// Set while the gate looks whether the program routes its reads and writes
// through it.
thread_local int tProbe = 0;
constexpr int kProbing = 1, kReadSeen = 2, kWriteSeen = 4, kCloseSeen = 8;

}  // namespace

ssize_t GatedRecvmsg(int fd, msghdr* msg, int flags) {
  if (fd < 0 && tProbe != 0) {
    tProbe |= kReadSeen;
    return Fail(EBADF);
  }
  // Error-queue reads carry no bytes of the peer.
  if (!(flags & MSG_ERRQUEUE)) {
    if (auto c = Lookup(fd)) return Recv(*c, msg, flags);
  }
  return SysRecvmsg(fd, msg, flags);
}

namespace {

// Lets go of the connection `fd` holds, whose number the system is about
// to close or give another descriptor: the number is the socket's until
// then, so a socket that takes it next is never taken for the connection.
void Closing(int fd) {
  Registry& r = Adopted();
  if (fd >= 0 && fd < Registry::kSlots && r.slots[fd].load(std::memory_order_acquire) == nullptr) return;
  if (fd >= 0 && r.size.load(std::memory_order_relaxed) > 0) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.byFd.find(fd);
      if (it != r.byFd.end()) c = it->second;
    }
    if (c) Release(c);
  }
}

}  // namespace

int GatedClose(int fd) {
  if (fd < 0 && tProbe != 0) {
    tProbe |= kCloseSeen;
    return static_cast<int>(Fail(EBADF));
  }
  Closing(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

int GatedDup3(int oldfd, int newfd, int flags) {
  // Closes `newfd` first, unless it fails before (a bad descriptor, the
  // same one).
  if (oldfd != newfd && ::fcntl(oldfd, F_GETFD) != -1) Closing(newfd);
  return static_cast<int>(::syscall(SYS_dup3, oldfd, newfd, flags));
}

int GatedDup2(int oldfd, int newfd) {
  if (oldfd == newfd) return ::fcntl(oldfd, F_GETFD) == -1 ? -1 : newfd;
  return GatedDup3(oldfd, newfd, 0);
}

ssize_t GatedSendmsg(int fd, const msghdr* msg, int flags) {
  if (fd < 0 && tProbe != 0) {
    tProbe |= kWriteSeen;
    return Fail(EBADF);
  }
  if (auto c = Lookup(fd)) return Send(*c, msg, flags);
  return SysSendmsg(fd, msg, flags);
}

Result<std::unique_ptr<FrameGate>> FrameGate::New(Options options) {
  // The program's own recvmsg and sendmsg are the gate's (framehooks.cpp);
  // one another library put first (a sanitizer's) would leave every
  // connection unchecked.
  tProbe = kProbing;
  msghdr m{};
  (void)::recvmsg(-1, &m, 0);
  (void)::sendmsg(-1, &m, 0);
  (void)::close(-1);
  const int seen = tProbe;
  tProbe = 0;
  if (seen != (kProbing | kReadSeen | kWriteSeen | kCloseSeen)) {
    return errors::New("this program's socket reads, writes and closes do not pass through the frame gate");
  }
  std::unique_ptr<FrameGate> g(new FrameGate());
  g->state_ = std::make_shared<State>();
  g->state_->options = std::move(options);
  FrameGate* self = g.get();
  g->thread_ = std::thread([self] { self->run(); });
  return g;
}

FrameGate::~FrameGate() { Stop(); }

void FrameGate::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  const std::vector<std::shared_ptr<Conn>> mine = ownConnections();
  // They stay adopted until the framework closes them: its reads of them
  // fail.
  for (const auto& c : mine) {
    std::lock_guard<std::mutex> lock(c->mu);
    End(*c, nullptr);
  }
  sweep(true);
}

Error FrameGate::Adopt(int fd) {
  auto c = std::make_shared<Conn>();
  c->state = state_;
  c->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return util::NewSysError("fstat", "", e);
  }
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  if (nghttp2_hd_inflate_new(&c->hpack) != 0) {
    c->hpack = nullptr;
    ::close(fd);
    return errors::New("cannot make a header decoder");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      ::close(fd);
      return errors::New("the frame gate has stopped");
    }
  }
  std::shared_ptr<Conn> before;
  {
    Registry& r = Adopted();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& slot = r.byFd[fd];
    // The number was a connection's that the framework has closed since.
    before = std::move(slot);
    slot = std::move(c);
    r.size.store(r.byFd.size(), std::memory_order_relaxed);
    if (fd < Registry::kSlots) r.slots[fd].store(slot, std::memory_order_release);
  }
  if (before) Release(before);
  return nullptr;
}

size_t FrameGate::Connections() {
  Registry& r = Adopted();
  std::lock_guard<std::mutex> lock(r.mu);
  size_t n = 0;
  for (const auto& [fd, c] : r.byFd) n += c->state == state_ ? 1 : 0;
  return n;
}

bool FrameGate::AtLimit(size_t limit) {
  if (Connections() < limit) return false;
  sweep(false);
  return Connections() >= limit;
}

std::vector<std::shared_ptr<FrameGate::Conn>> FrameGate::ownConnections() const {
  std::vector<std::shared_ptr<Conn>> mine;
  Registry& r = Adopted();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& [fd, c] : r.byFd) {
    if (c->state == state_) mine.push_back(c);
  }
  return mine;
}

void FrameGate::sweep(bool now) {
  const std::vector<std::shared_ptr<Conn>> mine = ownConnections();
  for (const auto& c : mine) {
    if (!Holds(*c)) Release(c);
  }
  State& s = *state_;
  std::map<std::string, int64_t> ended;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.ended.empty()) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - s.lastLog < std::chrono::seconds(1)) return;
    s.lastLog = t;
    ended.swap(s.ended);
  }
  for (const auto& [why, count] : ended) {
    logging::ProcessLogger()
        ->WithFields({{"closed", count}, {"reason", why}})
        .Warn("Closed connections at their frames");
  }
}

void FrameGate::run() {
  // Wakes the connections let in, and once a second: the connections the
  // framework has closed no longer count, and what the gate cut short is
  // logged.
  State& s = *state_;
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.cv.wait_until(lock, next, [&] { return s.stopping || !s.toWake.empty(); });
    if (s.stopping) break;
    std::vector<std::weak_ptr<Conn>> wake;
    wake.swap(s.toWake);
    lock.unlock();
    for (const auto& w : wake) {
      if (auto c = w.lock()) {
        std::lock_guard<std::mutex> cl(c->mu);
        Wake(*c);
      }
    }
    if (std::chrono::steady_clock::now() >= next) {
      sweep(false);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    lock.lock();
  }
}

}  // namespace lumetra::grpcserver
