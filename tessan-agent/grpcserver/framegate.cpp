#include "tessan-agent/grpcserver/framegate.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcserver {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
// What is read from the peer ahead of the framework, per connection.
constexpr size_t kAheadBytes = 64 * 1024;
// What is held for the peer on the way back, per connection: only the
// framework's own writes (the answers to calls let through) fill it, and
// one read of this size carries a large transfer in a quarter of the
// wake-ups that kAheadBytes would take.
constexpr size_t kBackBytes = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A short answer from the framework is read without being taken from its
// end of the pair (a peek), and taken only once the gate next writes to
// the framework, or next reads from it: taking the bytes tells the
// framework's end it may write again, which wakes the framework. Told
// together with the next call's bytes, that is one wake-up instead of two
// for every call. Longer reads are taken at once.
constexpr size_t kDeferredBytes = 4096;
// The tag of an ended connection's end of the pair while the framework
// still holds its own.
constexpr uint64_t kReleasing = 1ull << 62;

// Of `open` calls of one connection, those that count against the bound
// the connections share.
size_t Shared(size_t open) { return open > kCallsEachConnectionHolds ? open - kCallsEachConnectionHolds : 0; }

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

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

// The messages of one gzip-encoded call as they pass: each is a byte that
// says whether it is compressed, its length in four, then its bytes, which
// are inflated into nothing to learn their size.
class Inflation {
 public:
  Inflation() = default;
  Inflation(const Inflation&) = delete;
  Inflation& operator=(const Inflation&) = delete;
  ~Inflation() { reset(); }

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
  std::unique_ptr<z_stream> z_;
};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string_view other = a.size() == b.size() ? b : a;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ other[i]);
  return diff == 0;
}

struct FrameGate::Conn {
  int peer = -1;       // the client's socket
  int inner = -1;      // the gate's end of the pair
  int framework = -1;  // the framework's end, by number
  // From the peer: the first `ready` bytes are let through, the rest waits
  // for the frames to complete; `parsed` bytes have been walked.
  std::string in;
  size_t ready = 0, parsed = 0;
  // What is left of the DATA frame being let through: its padding's
  // length still to come, its message bytes, then its padding.
  size_t passThrough = 0;
  bool padLengthNext = false;
  size_t padding = 0;
  uint32_t dataStream = 0;
  // The gzip-encoded calls in progress, by stream.
  std::map<uint32_t, std::unique_ptr<Inflation>> gzip;
  bool preface = false;
  uint64_t readBeforeCall = 0;
  // A header block in progress: where its first frame starts in `in`.
  bool inBlock = false;
  uint32_t blockStream = 0;
  bool blockOpens = false;
  std::string block;
  nghttp2_hd_inflater* hpack = nullptr;
  bool authenticated = false;
  bool called = false;
  // After a call without the token: nothing more is read from the peer,
  // and the connection ends once that call has been answered.
  bool draining = false;
  uint32_t drainStream = 0;
  bool answering = false;  // the frame that ends its answer is passing
  bool answered = false;
  // The answer has gone and the gate's side is shut: what the peer still
  // sends is read only to be dropped, so that closing resets nothing the
  // peer has not read yet.
  bool finishing = false;
  size_t dropped = 0;
  uint32_t lastStream = 0;
  std::set<uint32_t> open;
  std::set<uint32_t> logStreams;  // the open calls that read the agent's log
  // To the peer, from the framework, and where its frames stand: the bytes
  // of `out` from `outSent` on wait for the peer.
  std::string out;
  size_t outSent = 0;
  size_t waiting() const { return out.size() - outSent; }
  unsigned char head[kFrameHeader];
  size_t headLen = 0;
  size_t skip = 0;
  // The framework's bytes read by a peek and not yet taken (SO_PEEK_OFF
  // moves on past them), where the gate's end allows peeking so.
  bool peeks = false;
  size_t deferred = 0;
  // The last read from the framework was long: the next is not a peek.
  bool bulk = false;
  // Peeked bytes stay readable: the framework's end is watched for what
  // arrives (edge-triggered), and each wake-up reads until nothing is left
  // or the bound on what waits for the peer is reached, after which the
  // watch is changed (which looks again).
  uint32_t innerEdge() const { return peeks ? static_cast<uint32_t>(EPOLLET) : 0u; }
  bool innerUnread = false;
  uint32_t events[2] = {0, 0};

  ~Conn() {
    if (hpack) nghttp2_hd_inflate_del(hpack);
    if (peer >= 0) {
      ::shutdown(peer, SHUT_RDWR);
      ::close(peer);
    }
    if (inner >= 0) {
      ::shutdown(inner, SHUT_RDWR);
      ::close(inner);
    }
  }
};

Result<std::unique_ptr<FrameGate>> FrameGate::New(Options options) {
  std::unique_ptr<FrameGate> g(new FrameGate(std::move(options)));
  g->relay_ = std::make_unique<char[]>(std::max(kAheadBytes, kBackBytes));
  g->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (g->epoll_ < 0) return util::NewSysError("epoll_create1", "", errno);
  g->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g->wake_ < 0) return util::NewSysError("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = ~0ull;
  if (::epoll_ctl(g->epoll_, EPOLL_CTL_ADD, g->wake_, &ev) != 0) return util::NewSysError("epoll_ctl", "", errno);
  FrameGate* self = g.get();
  g->thread_ = std::thread([self] { self->run(); });
  return g;
}

FrameGate::~FrameGate() {
  Stop();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void FrameGate::Stop() {
  // The first call stops the task and waits for it.
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  conns_.clear();
  for (const auto& [inner, calls] : releasing_) ::close(inner);
  releasing_.clear();
  logCounts(true);
}

size_t FrameGate::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size() + releasing_.size();
}

Result<int> FrameGate::Adopt(int fd) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    int e = errno;
    ::close(fd);
    return util::NewSysError("socketpair", "", e);
  }
  auto c = std::make_shared<Conn>();
  c->peer = fd;
  c->framework = sv[0];
  c->inner = sv[1];
  const int zero = 0;
  c->peeks = ::setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0;
  if (nghttp2_hd_inflate_new(&c->hpack) != 0) {
    c->hpack = nullptr;
    ::close(sv[0]);
    return errors::New("cannot make a header decoder");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(sv[0]);
    return util::NewSysError("fcntl", "", e);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_.load()) {
    ::close(sv[0]);
    return errors::New("the frame gate has stopped");
  }
  Conn& ref = *c;
  conns_[fd] = std::move(c);
  epoll_event ev{};
  for (int side = 0; side < 2; ++side) {
    ev.events = EPOLLIN | (side == 1 ? ref.innerEdge() : 0u);
    ev.data.u64 = (static_cast<uint64_t>(fd) << 1) | static_cast<uint64_t>(side);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, side == 0 ? ref.peer : ref.inner, &ev) != 0) {
      int e = errno;
      ::close(sv[0]);
      conns_.erase(fd);
      return util::NewSysError("epoll_ctl", "", e);
    }
    ref.events[side] = EPOLLIN;
  }
  return sv[0];
}

void FrameGate::run() {
  std::vector<epoll_event> events(256);
  while (!stopped_.load()) {
    // Counts not logged yet are logged within a second.
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), ended_.empty() ? -1 : 1000);
    if (n < 0 && errno != EINTR) break;
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == ~0ull) continue;
      if (tag & kReleasing) {
        // Only the framework's closing its side (the end of the socket)
        // is told for these.
        released(static_cast<int>(tag & ~kReleasing));
        continue;
      }
      const int key = static_cast<int>(tag >> 1);
      const bool innerSide = (tag & 1) != 0;
      auto it = conns_.find(key);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      const uint32_t ev = events[i].events;
      bool alive = true;
      if (innerSide) {
        if (ev & EPOLLOUT) alive = flushToServer(c);
        if (alive && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) alive = serverReadable(c);
      } else {
        if (ev & EPOLLOUT) alive = flushToClient(c);
        if (alive && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) alive = clientReadable(c);
        // A peer that has gone while nothing more is read from it.
        if (alive && (ev & (EPOLLHUP | EPOLLERR)) && c.draining && !c.finishing) alive = false;
      }
      // A call without the token has had its answer: the connection ends.
      if (alive && c.draining && c.answered && c.waiting() == 0 && !c.finishing) {
        c.finishing = true;
        ::shutdown(c.peer, SHUT_WR);
        alive = clientReadable(c);
      }
      if (!alive) {
        end(key, nullptr);
        continue;
      }
      rearm(c);
    }
    logCounts(false);
  }
}

void FrameGate::rearm(Conn& c) {
  uint32_t want[2];
  want[0] = (c.finishing || (!c.draining && c.in.size() < kAheadBytes) ? EPOLLIN : 0u) | (c.waiting() == 0 ? 0u : EPOLLOUT);
  want[1] = (c.waiting() < kBackBytes ? EPOLLIN : 0u) | (c.ready > 0 ? EPOLLOUT : 0u);
  for (int side = 0; side < 2; ++side) {
    // Changing the watch looks at the descriptor again: so it is, even
    // unchanged, when the framework's end still holds bytes not read.
    const bool again = side == 1 && c.innerUnread && (want[1] & EPOLLIN) && c.innerEdge();
    if (want[side] == c.events[side] && !again) continue;
    epoll_event ev{};
    ev.events = want[side] | (side == 1 ? c.innerEdge() : 0u);
    ev.data.u64 = (static_cast<uint64_t>(c.peer) << 1) | static_cast<uint64_t>(side);
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, side == 0 ? c.peer : c.inner, &ev) == 0) {
      c.events[side] = want[side];
      if (side == 1 && (want[1] & EPOLLIN)) c.innerUnread = false;
    }
  }
}

void FrameGate::end(int key, const char* why) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->peer, nullptr);
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->inner, nullptr);
  Conn& c = *it->second;
  const int framework = c.framework;
  // The framework holds the connection (and its calls) until it has seen
  // its end and closed its side: until then it still counts.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = kReleasing | static_cast<uint64_t>(c.inner);
  if (c.inner >= 0 && ::shutdown(c.inner, SHUT_WR) == 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.inner, &ev) == 0) {
    releasing_[c.inner] = Shared(c.open.size());
    c.inner = -1;
  } else {
    calls_ -= Shared(c.open.size());
  }
  conns_.erase(it);
  if (why) ++ended_[why];
  if (options_.OnEnded) options_.OnEnded(framework);
}

void FrameGate::opened(Conn& c, uint32_t stream) {
  if (c.open.insert(stream).second && c.open.size() > kCallsEachConnectionHolds) ++calls_;
}

void FrameGate::closed(Conn& c, uint32_t stream) {
  if (c.open.size() > kCallsEachConnectionHolds && c.open.count(stream) > 0) --calls_;
  c.open.erase(stream);
  c.logStreams.erase(stream);
  c.gzip.erase(stream);
}

void FrameGate::released(int inner) {
  auto it = releasing_.find(inner);
  if (it == releasing_.end()) return;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, inner, nullptr);
  ::close(inner);
  calls_ -= it->second;
  releasing_.erase(it);
}

bool FrameGate::clientReadable(Conn& c) {
  if (c.finishing) {
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(c.peer, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.dropped += static_cast<size_t>(n);
      if (c.dropped > kAheadBytes) return false;
    }
  }
  if (c.draining) return true;
  char* buf = relay_.get();
  while (c.in.size() < kAheadBytes) {
    // As much as the bound leaves room for, in one read.
    const size_t want = kAheadBytes - c.in.size();
    const ssize_t n = ::recv(c.peer, buf, want, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;  // the peer has gone
    }
    c.in.append(buf, static_cast<size_t>(n));
    if (!c.called) c.readBeforeCall += static_cast<uint64_t>(n);
    if (!parseClient(c)) return false;
    if (!c.called && c.readBeforeCall > kMaxBytesBeforeCall) {
      ++ended_[kChatty];
      return false;
    }
    // A short read has taken what there was; the next readiness tells of
    // more.
    if (c.draining || static_cast<size_t>(n) < want) break;
  }
  return flushToServer(c);
}

bool FrameGate::take(Conn& c) {
  // The relay buffer: whatever it held has been handled by now.
  char* buf = relay_.get();
  const size_t room = std::max(kAheadBytes, kBackBytes);
  while (c.deferred > 0) {
    const ssize_t n = ::recv(c.inner, buf, std::min(c.deferred, room), 0);
    if (n < 0 && errno == EINTR) continue;
    // The bytes were there when peeked, and only this task reads them.
    if (n <= 0) return false;
    c.deferred -= static_cast<size_t>(n);
  }
  return true;
}

bool FrameGate::flushToServer(Conn& c) {
  const bool sending = c.ready > 0;
  size_t done = 0;
  while (done < c.ready) {
    const ssize_t n = ::send(c.inner, c.in.data() + done, c.ready - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (done > 0) {
    c.in.erase(0, done);
    c.ready -= done;
    c.parsed -= done;
  }
  // The answer read before goes with the new bytes' wake-up.
  return !sending || take(c);
}

bool FrameGate::serverReadable(Conn& c) {
  char* buf = relay_.get();
  // The framework has gone while its last bytes wait for the peer.
  if (c.waiting() >= kBackBytes) {
    c.innerUnread = true;
    return flushToClient(c) && c.waiting() < kBackBytes;
  }
  // Whether all the framework had written has been read: if not, its end
  // is looked at again once there is room (an edge-triggered watch tells
  // only of what arrives later).
  bool drained = false;
  while (c.waiting() < kBackBytes) {
    // What was peeked before is taken before more is read.
    if (!take(c)) return false;
    const size_t want = kBackBytes - c.waiting();
    const bool peek = c.peeks && !c.bulk;
    const ssize_t n = ::recv(c.inner, buf, want, peek ? MSG_PEEK : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
      break;
    }
    if (n <= 0) {
      // The framework is done with the connection: what it wrote last goes
      // out if the peer takes it now.
      (void)flushToClient(c);
      return false;
    }
    watchServer(c, buf, static_cast<size_t>(n));
    size_t sent = 0;
    if (c.waiting() == 0) {
      // Straight on to the peer, kept only for what it does not take now.
      const ssize_t w = ::send(c.peer, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      sent = w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (c.outSent >= kBackBytes / 2) {
      // What the peer took goes once it is half the bound, not on every
      // partial send.
      c.out.erase(0, c.outSent);
      c.outSent = 0;
    }
    c.out.append(buf + sent, static_cast<size_t>(n) - sent);
    c.bulk = static_cast<size_t>(n) >= kDeferredBytes;
    if (peek) {
      c.deferred = static_cast<size_t>(n);
      if (c.bulk && !take(c)) return false;
    }
    if (static_cast<size_t>(n) < want) {
      drained = true;
      break;
    }
  }
  c.innerUnread = !drained;
  // Bytes left in the framework's end count against what it may write:
  // they stay only while it may still write most of its buffer, so that a
  // write of its own always succeeds in part and wakes the gate, which
  // takes them then. Its descriptor is polled, nothing else.
  if (c.deferred > 0) {
    pollfd p{c.framework, POLLOUT, 0};
    if ((::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) && !take(c)) return false;
  }
  return flushToClient(c);
}

bool FrameGate::flushToClient(Conn& c) {
  size_t done = 0;
  while (done < c.waiting()) {
    const ssize_t n = ::send(c.peer, c.out.data() + c.outSent + done, c.waiting() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  c.outSent += done;
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  }
  return true;
}

void FrameGate::watchServer(Conn& c, const char* data, size_t n) {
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
      closed(c, stream);
      // The answer has been written once the whole frame has.
      if (c.draining && stream == c.drainStream) {
        c.answering = c.skip > 0;
        c.answered = c.skip == 0;
      }
    }
  }
}

bool FrameGate::parseClient(Conn& c) {
  if (c.draining) return true;
  if (!c.preface) {
    if (c.in.size() < kPreface.size()) {
      if (kPreface.substr(0, c.in.size()) == c.in) return true;
      ++ended_[kBadFrames];
      return false;
    }
    if (std::string_view(c.in).substr(0, kPreface.size()) != kPreface) {
      ++ended_[kBadFrames];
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
          ++ended_[kBadFrames];
          return false;
        }
        k = 1;
      } else if (auto g = c.gzip.find(c.dataStream); g != c.gzip.end()) {
        // The message's bytes, short of the padding.
        const size_t message = c.passThrough > c.padding ? c.passThrough - c.padding : 0;
        if (std::min(k, message) > 0 && !g->second->Feed(at, std::min(k, message))) {
          ++ended_[kLargeMessage];
          return false;
        }
      }
      c.parsed += k;
      c.passThrough -= k;
      c.ready = c.parsed;
      continue;
    }
    if (c.in.size() - c.parsed < kFrameHeader) break;
    const auto* h = reinterpret_cast<const unsigned char*>(c.in.data() + c.parsed);
    const size_t len = LengthOf(h);
    if (h[3] == kData) {
      if (c.inBlock) {
        ++ended_[kBadFrames];
        return false;
      }
      c.parsed += kFrameHeader;
      c.ready = c.parsed;
      c.passThrough = len;
      c.padLengthNext = (h[4] & kPadded) != 0 && len > 0;
      c.padding = 0;
      c.dataStream = StreamOf(h);
      continue;
    }
    if (len > kMaxFrameBytes) {
      ++ended_[kBadFrames];
      return false;
    }
    if (c.in.size() - c.parsed < kFrameHeader + len) break;
    const uint8_t type = h[3], flags = h[4];
    const uint32_t stream = StreamOf(h);
    const auto* payload = h + kFrameHeader;
    c.parsed += kFrameHeader + len;
    if (c.inBlock) {
      if (type != kContinuation || stream != c.blockStream) {
        ++ended_[kBadFrames];
        return false;
      }
      if (c.block.size() + len > kMaxHeaderBlockBytes) {
        ++ended_[kLargeHeaders];
        return false;
      }
      c.block.append(reinterpret_cast<const char*>(payload), len);
      if (flags & kEndHeaders) {
        c.inBlock = false;
        if (!headerBlock(c, c.blockStream, c.blockOpens)) return false;
        if (c.draining) {
          // Nothing after the call is let through.
          c.in.resize(c.parsed);
          c.ready = c.parsed;
          return true;
        }
      }
    } else if (type == kHeaders) {
      if (stream == 0 || (stream & 1) == 0) {
        ++ended_[kBadFrames];
        return false;
      }
      size_t off = 0, pad = 0;
      if (flags & kPadded) {
        if (len < 1) {
          ++ended_[kBadFrames];
          return false;
        }
        pad = payload[0];
        off = 1;
      }
      if (flags & kPriority) off += 5;
      if (off + pad > len) {
        ++ended_[kBadFrames];
        return false;
      }
      if (len - off - pad > kMaxHeaderBlockBytes) {
        ++ended_[kLargeHeaders];
        return false;
      }
      c.block.assign(reinterpret_cast<const char*>(payload + off), len - off - pad);
      c.blockStream = stream;
      c.blockOpens = stream > c.lastStream;
      if (c.blockOpens) c.lastStream = stream;
      if (flags & kEndHeaders) {
        if (!headerBlock(c, stream, c.blockOpens)) return false;
        if (c.draining) {
          c.in.resize(c.parsed);
          c.ready = c.parsed;
          return true;
        }
      } else {
        c.inBlock = true;
      }
    } else if (type == kContinuation) {
      ++ended_[kBadFrames];
      return false;
    } else if (type == kRstStream) {
      closed(c, stream);
    }
    if (!c.inBlock) c.ready = c.parsed;
  }
  return true;
}

bool FrameGate::headerBlock(Conn& c, uint32_t stream, bool opens) {
  int authorizations = 0;
  bool tokenMatches = false;
  bool gzip = false;
  bool logStream = false;
  size_t listBytes = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(c.block.data());
  size_t left = c.block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(c.hpack, &nv, &flags, in, left, 1);
    if (used < 0) {
      ++ended_[kBadFrames];
      return false;
    }
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      listBytes += nv.namelen + nv.valuelen + 32;
      if (listBytes > kMaxHeaderListBytes) {
        ++ended_[kLargeHeaders];
        return false;
      }
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (name == "grpc-encoding") {
        gzip = value == "gzip";
      } else if (name == ":path") {
        logStream = value == kLogStreamMethod;
      } else if (name == "authorization") {
        ++authorizations;
        tokenMatches = !options_.Bearer.empty() && ConstantTimeEqual(value, options_.Bearer);
      }
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(c.hpack);
      break;
    }
    if (used == 0 && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) {
      ++ended_[kBadFrames];
      return false;
    }
  }
  c.block.clear();
  // Trailers, or a block on a stream that is over: the framework answers.
  if (!opens) return true;
  if (c.open.size() >= kMaxConcurrentCalls) {
    ++ended_[kTooManyCalls];
    return false;
  }
  // Past the few a connection holds whatever the others do, the calls of
  // all connections share a bound: the call past it ends its own
  // connection.
  if (c.open.size() >= kCallsEachConnectionHolds && calls_ >= kMaxCallsInAll) {
    ++ended_[kTooManyCallsInAll];
    return false;
  }
  if (logStream) {
    // Each holds a server thread while it is open: a connection that
    // opens more than a client reading the log needs is ended before the
    // framework makes a thread for every one of them.
    if (c.logStreams.size() >= kMaxLogStreamsPerConnection) {
      ++ended_[kTooManyLogStreams];
      return false;
    }
    c.logStreams.insert(stream);
  }
  // More than one value, which the framework would take the first of:
  // no client of the agent sends that.
  if (authorizations > 1) {
    ++ended_[kBadFrames];
    return false;
  }
  const bool token = authorizations == 1 && tokenMatches;
  if (token) {
    if (!c.called) {
      c.called = true;
      if (options_.OnFirstCall) options_.OnFirstCall(c.framework);
    }
    if (!c.authenticated) {
      c.authenticated = true;
      if (options_.OnAuthenticated) options_.OnAuthenticated(c.framework);
    }
    opened(c, stream);
    if (gzip) c.gzip[stream] = std::make_unique<Inflation>();
    return true;
  }
  // A connection that has shown the token belongs to the token's holder
  // (channels of one process share connections): the framework refuses
  // its calls without it one by one.
  // Its request is never read (nor inflated): the framework refuses the
  // call on its headers.
  if (c.authenticated) {
    opened(c, stream);
    return true;
  }
  if (c.called) {
    ++ended_[kSecondCall];
    return false;
  }
  // The connection's one call without the token: answered, and the last
  // thing read from it.
  c.called = true;
  if (options_.OnFirstCall) options_.OnFirstCall(c.framework);
  opened(c, stream);
  c.draining = true;
  c.drainStream = stream;
  return true;
}

void FrameGate::logCounts(bool now) {
  if (ended_.empty()) return;
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - lastLog_ < std::chrono::seconds(1)) return;
  lastLog_ = t;
  for (const auto& [why, count] : ended_) {
    logging::ProcessLogger()
        ->WithFields({{"closed", count}, {"reason", why}})
        .Warn("Closed connections at their frames");
  }
  ended_.clear();
}

}  // namespace lumetra::grpcserver
