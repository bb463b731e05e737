// The quvex-agent program against peers without its token that try to make
// it spend without bound: a raw HTTP/2 client written frame by frame opens
// calls as fast as it can, or sends a header block that never ends, from
// many connections at once. The agent's threads and resident memory are
// watched before, during and after, and an engine's established channel
// must keep being answered.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include <grpcpp/generic/generic_stub.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include "quarv-engine/testsupport/net.h"
#include "tessan-agent/cmd/agent_test_util.h"
#include "tessan-agent/grpcserver/api.h"
#include "tessan-agent/grpcserver/framegate.h"
#include "tessan-agent/grpcserver/server.h"

namespace lumetra::agenttest {
namespace {

constexpr const char* kAgent = QUVEX_AGENT_BINARY;
constexpr int kConnections = 256;

// ---- HTTP/2 frames written by hand ----

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out->push_back(static_cast<char>((n >> 16) & 0xff));
  out->push_back(static_cast<char>((n >> 8) & 0xff));
  out->push_back(static_cast<char>(n & 0xff));
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(flags));
  out->push_back(static_cast<char>((stream >> 24) & 0x7f));
  out->push_back(static_cast<char>((stream >> 16) & 0xff));
  out->push_back(static_cast<char>((stream >> 8) & 0xff));
  out->push_back(static_cast<char>(stream & 0xff));
  out->append(payload);
}

// An HPACK string literal, not Huffman-coded.
void AppendHpackString(std::string* out, const std::string& s) {
  size_t n = s.size();
  if (n < 127) {
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back(static_cast<char>(127));
    n -= 127;
    while (n >= 128) {
      out->push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out->push_back(static_cast<char>(n));
  }
  out->append(s);
}

// A header field as a literal without indexing with a new name: the block
// means the same whatever the server's table holds.
void AppendHeader(std::string* out, const std::string& name, const std::string& value) {
  out->push_back('\0');
  AppendHpackString(out, name);
  AppendHpackString(out, value);
}

// With `token`, the block carries it.
std::string RequestHeaderBlock(const std::string& path, const std::string& token = "") {
  std::string block;
  AppendHeader(&block, ":method", "POST");
  AppendHeader(&block, ":scheme", "http");
  AppendHeader(&block, ":path", path);
  AppendHeader(&block, ":authority", "localhost");
  AppendHeader(&block, "content-type", "application/grpc");
  AppendHeader(&block, "te", "trailers");
  if (!token.empty()) AppendHeader(&block, "authorization", "Bearer " + token);
  return block;
}

std::string Preface(bool ackSettings) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  AppendFrame(&out, kSettings, 0, 0, "");
  // Acknowledging the server's settings unread: from then on the server
  // may hold the client to them.
  if (ackSettings) AppendFrame(&out, kSettings, kAck, 0, "");
  return out;
}

enum class Flood {
  kStreamsAcked,    // HEADERS + empty message with END_STREAM, settings acknowledged
  kStreamsUnacked,  // the same, the server's settings never acknowledged
  kHealthStreams,   // the same on the health check, which needs no token
  kContinuation,    // HEADERS without END_HEADERS, then 16 KB CONTINUATION frames of one endless value
  kContinuationFields,  // the same, each CONTINUATION frame full of complete header fields
  kIdle,            // the connection preface and settings, then nothing
  kChattyIdle,      // the same with settings and a window update past what an idle client sends, then nothing
};

const char* FloodName(Flood f) {
  switch (f) {
    case Flood::kStreamsAcked: return "StreamsAcked";
    case Flood::kStreamsUnacked: return "StreamsUnacked";
    case Flood::kHealthStreams: return "HealthStreams";
    case Flood::kContinuation: return "Continuation";
    case Flood::kContinuationFields: return "ContinuationFields";
    case Flood::kIdle: return "Idle";
    case Flood::kChattyIdle: return "ChattyIdle";
  }
  return "?";
}

// What one connection of a flood writes, built before the flooder forks:
// the opening once, then `repeat` for ever. The stream ids of `repeat` are
// rewritten per copy by the flooder (at `idOffsets`).
struct FloodBytes {
  std::string opening;
  std::string repeat;
  std::vector<size_t> idOffsets;  // where a stream id starts in `repeat`
  size_t framesPerStream = 2;     // consecutive offsets of one stream
};

// With `token`, every call of the flood carries it.
FloodBytes BuildFlood(Flood f, const std::string& token = "") {
  FloodBytes b;
  b.opening = Preface(f != Flood::kStreamsUnacked);
  if (f == Flood::kIdle) return b;
  if (f == Flood::kChattyIdle) {
    // Settings the server takes as they are (its own initial window,
    // again and again): pings would be answered with a GOAWAY.
    std::string settings;
    for (int i = 0; i < 24; ++i) settings += std::string("\x00\x04\x00\x00\xff\xff", 6);
    AppendFrame(&b.opening, kSettings, 0, 0, settings);
    AppendFrame(&b.opening, kWindowUpdate, 0, 0, std::string("\x00\x0f\x00\x00", 4));
    return b;
  }
  if (f == Flood::kContinuationFields) {
    AppendFrame(&b.opening, kHeaders, 0, 1, RequestHeaderBlock("/TargetAgent/GetVersion", token));
    std::string fields;
    while (fields.size() < 16384 - 128) AppendHeader(&fields, "x-filler", std::string(100, 'a'));
    for (int i = 0; i < 4; ++i) AppendFrame(&b.repeat, kContinuation, 0, 1, fields);
    return b;
  }
  if (f == Flood::kContinuation) {
    // One header whose value never ends: the server must hold the block
    // until its end to decode it.
    std::string first;
    first.push_back('\0');
    AppendHpackString(&first, "x-filler");
    first.push_back(static_cast<char>(127));
    for (int i = 0; i < 4; ++i) first.push_back(static_cast<char>(0xff));
    first.push_back(static_cast<char>(0x0f));
    std::string block = RequestHeaderBlock("/TargetAgent/GetVersion", token) + first;
    AppendFrame(&b.opening, kHeaders, 0, 1, block);
    const std::string filler(16384, 'a');
    for (int i = 0; i < 4; ++i) AppendFrame(&b.repeat, kContinuation, 0, 1, filler);
    return b;
  }
  const std::string path = f == Flood::kHealthStreams ? "/grpc.health.v1.Health/Check" : "/TargetAgent/GetVersion";
  const std::string block = RequestHeaderBlock(path, token);
  const std::string message(5, '\0');  // an empty message, uncompressed
  for (int i = 0; i < 32; ++i) {
    b.idOffsets.push_back(b.repeat.size() + 5);
    AppendFrame(&b.repeat, kHeaders, kEndHeaders, 1, block);
    b.idOffsets.push_back(b.repeat.size() + 5);
    AppendFrame(&b.repeat, kData, kEndStream, 1, message);
  }
  return b;
}

double MonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The flooder's loop over `conns` connections to `port` for `seconds`, a
// connection that the agent ends made again. Runs in a forked child: it
// uses only system calls on memory prepared before the fork. Its exit code
// tells how far it got (0: it flooded; 2: it never got a connection).
[[noreturn]] void FloodLoop(int port, const FloodBytes& b, std::string* repeats, int conns, double seconds,
                            pollfd* fds, size_t* sent, uint32_t* nextId, char* scratch, size_t scratchSize,
                            const sockaddr_in* source) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const double end = MonotonicSeconds() + seconds;
  bool connected = false;
  auto open = [&](int i) {
    fds[i].fd = -1;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if ((source && ::bind(s, reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return;
    }
    connected = true;
    int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)!::send(s, b.opening.data(), b.opening.size(), MSG_NOSIGNAL);
    int flags = ::fcntl(s, F_GETFL);
    (void)::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    fds[i] = {s, static_cast<short>(b.repeat.empty() ? POLLIN : POLLIN | POLLOUT), 0};
    sent[i] = 0;
    nextId[i] = 3;
  };
  for (int i = 0; i < conns; ++i) open(i);
  while (MonotonicSeconds() < end) {
    if (::poll(fds, static_cast<nfds_t>(conns), 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < conns; ++i) {
      if (fds[i].fd < 0) {
        open(i);
        continue;
      }
      bool dead = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
      if (!dead && (fds[i].revents & POLLIN)) {
        ssize_t n = ::recv(fds[i].fd, scratch, scratchSize, 0);
        dead = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (!dead && !b.repeat.empty() && (fds[i].revents & POLLOUT)) {
        if (sent[i] == 0) {
          // A HEADERS and the frames after it share their stream.
          const size_t per = b.framesPerStream;
          for (size_t k = 0; k < b.idOffsets.size(); ++k) {
            const uint32_t id = nextId[i] + 2 * static_cast<uint32_t>(k / per);
            char* at = repeats[i].data() + b.idOffsets[k];
            at[0] = static_cast<char>((id >> 24) & 0x7f);
            at[1] = static_cast<char>((id >> 16) & 0xff);
            at[2] = static_cast<char>((id >> 8) & 0xff);
            at[3] = static_cast<char>(id & 0xff);
          }
          nextId[i] += 2 * static_cast<uint32_t>(b.idOffsets.size() / per);
        }
        const std::string& repeat = repeats[i];
        ssize_t n = ::send(fds[i].fd, repeat.data() + sent[i], repeat.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) {
          sent[i] = (sent[i] + static_cast<size_t>(n)) % repeat.size();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          dead = true;
        }
        // Stream ids run out after about a billion calls: start over.
        if (nextId[i] > 0x7ffffff0u) dead = true;
      }
      if (dead) {
        ::close(fds[i].fd);
        open(i);
      }
    }
  }
  ::_exit(connected ? 0 : 2);
}

struct Usage {
  size_t threads = 0;
  size_t rssKiB = 0;
  size_t fds = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  u.fds = FdCount(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoul(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stoul(line.substr(6));
  }
  return u;
}

// What a flood may cost the agent at most, and what it may keep after.
struct Bounds {
  size_t threads;
  size_t rssKiB;
  size_t settledRssKiB;  // kept once the flood is over
};

struct FloodOutcome {
  Usage before, peak, after;
  int flooderExit = -1;
  int answered = 0, failed = 0;
  std::string firstFailure;
  bool breached = false;  // a bound was passed: the flood was ended early
};

// Floods the agent `a` from a child (as `uid`/`gid` when not 0) for
// `seconds`, while an established channel keeps asking GetVersion. Once the
// agent passes a bound by far the flood ends and the agent is killed, so
// that a failing run cannot take the host with it.
struct FloodPeer {
  uid_t uid = 0;  // 0: the test's own user
  gid_t gid = 0;
  int connections = kConnections;
  // The engine's calls each on a new connection instead of the one
  // established before the flood.
  bool freshConnections = false;
  // An IPv4 address of this host the flood's sockets are bound to ("": the
  // kernel's choice, a loopback address).
  std::string source{};
};

FloodOutcome RunFlood(AgentProcess& a, const FloodBytes& bytes, double seconds, Bounds bounds, FloodPeer peer = {}) {
  FloodOutcome out;
  targetagentproto::TargetAgentClient client(Dial(a.Port()));
  {
    // The engine's connection is established and authenticated first.
    auto v = client.GetVersion(WithToken(a.Token()), {});
    EXPECT_TRUE(v.ok()) << v.error()->Text();
  }
  // Let the start's threads settle.
  std::this_thread::sleep_for(300ms);
  out.before = UsageOf(a.Pid());

  const int conns = peer.connections;
  std::vector<pollfd> fds(conns);
  std::vector<size_t> sent(conns);
  std::vector<uint32_t> ids(conns);
  std::vector<char> scratch(1 << 16);
  // Each connection rewrites the stream ids of a copy of its own.
  std::vector<std::string> repeats(conns, bytes.repeat);
  const int port = a.Port();
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (!peer.source.empty()) { EXPECT_EQ(::inet_pton(AF_INET, peer.source.c_str(), &source.sin_addr), 1); }
  pid_t child = ::fork();
  if (child == 0) {
    if (peer.uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(peer.gid) != 0 || ::setuid(peer.uid) != 0)) {
      ::_exit(121);
    }
    FloodLoop(port, bytes, repeats.data(), conns, seconds, fds.data(), sent.data(), ids.data(),
              scratch.data(), scratch.size(), peer.source.empty() ? nullptr : &source);
  }
  EXPECT_GT(child, 0);
  if (child <= 0) return out;

  std::atomic<bool> flooding{true};
  std::thread caller([&] {
    while (flooding.load()) {
      Context ctx = WithToken(a.Token());
      auto [dctx, cancel] = Context::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(10s));
      auto v = peer.freshConnections ? targetagentproto::TargetAgentClient(Dial(a.Port())).GetVersion(dctx, {})
                                     : client.GetVersion(dctx, {});
      cancel();
      if (v.ok()) {
        ++out.answered;
      } else {
        if (out.failed++ == 0) out.firstFailure = v.error()->Text();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  out.peak = out.before;
  for (;;) {
    int st = 0;
    if (::waitpid(child, &st, WNOHANG) == child) {
      out.flooderExit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    Usage u = UsageOf(a.Pid());
    out.peak.threads = std::max(out.peak.threads, u.threads);
    out.peak.rssKiB = std::max(out.peak.rssKiB, u.rssKiB);
    out.peak.fds = std::max(out.peak.fds, u.fds);
    if (u.threads > out.before.threads + 2 * bounds.threads || u.rssKiB > out.before.rssKiB + 2 * bounds.rssKiB) {
      out.breached = true;
      ::kill(child, SIGKILL);
      ::kill(a.Pid(), SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
  flooding.store(false);
  caller.join();
  if (out.breached) return out;
  // The flood is over: the agent gives back what it took.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    out.after = UsageOf(a.Pid());
    if (out.after.threads > out.before.threads + 2 * bounds.threads ||
        out.after.rssKiB > out.before.rssKiB + 2 * bounds.rssKiB) {
      out.breached = true;
      ::kill(a.Pid(), SIGKILL);
      break;
    }
    if ((out.after.rssKiB <= out.before.rssKiB + bounds.settledRssKiB &&
         out.after.threads <= out.before.threads + bounds.threads) ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

FloodOutcome RunFlood(AgentProcess& a, Flood kind, double seconds, Bounds bounds, FloodPeer peer = {},
                      const std::string& token = "") {
  return RunFlood(a, BuildFlood(kind, token), seconds, bounds, peer);
}

void ExpectBounded(AgentProcess& a, const FloodOutcome& o, Bounds bounds, const std::string& name) {
  SCOPED_TRACE(name);
  // Not ended by the memory group's limit (nor otherwise).
  EXPECT_EQ(a.Wait(0s), -1) << "the agent ended during the flood";
  std::printf("%s: threads %zu -> %zu -> %zu, resident MiB %zu -> %zu -> %zu, GetVersion %d answered %d failed\n",
              name.c_str(), o.before.threads, o.peak.threads, o.after.threads, o.before.rssKiB / 1024,
              o.peak.rssKiB / 1024, o.after.rssKiB / 1024, o.answered, o.failed);
  EXPECT_FALSE(o.breached);
  EXPECT_EQ(o.flooderExit, 0);
  EXPECT_LE(o.peak.threads, o.before.threads + bounds.threads) << o.before.threads;
  EXPECT_LE(o.peak.rssKiB, o.before.rssKiB + bounds.rssKiB) << o.before.rssKiB;
  if (o.breached) return;
  EXPECT_LE(o.after.rssKiB, o.before.rssKiB + bounds.settledRssKiB) << o.before.rssKiB;
  EXPECT_GT(o.answered, 0);
  EXPECT_EQ(o.failed, 0) << o.firstFailure;
}

// A peer of another user reaches nothing.
constexpr Bounds kOtherUserBounds{64, 256 * 1024, 50 * 1024};

// The memory a flooded agent's group allows: far above what a bounded
// agent takes, far below what the host has.
constexpr uint64_t kFloodGroupLimit = 3ull << 30;

class FloodedAgent : public ::testing::TestWithParam<Flood> {
 protected:
  TempDir work_, ports_, locks_;
  std::unique_ptr<ControlGroup> group_;
  // Makes the memory group a flood's agent runs in; the reason when none
  // can be made.
  std::string MakeGroup() {
    std::string why;
    group_ = ControlGroup::Memory(kFloodGroupLimit, &why);
    return group_ ? "" : why;
  }
  std::unique_ptr<AgentProcess> Launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"};
    args.insert(args.end(), extra.begin(), extra.end());
    AgentOptions o{args, work_.path};
    if (group_) o.cgroupProcs = group_->Procs();
    auto a = AgentProcess::Start(kAgent, o);
    if (!a || !a->ReadAnnouncement()) {
      ADD_FAILURE() << "no announcement" << (a ? "; stderr: " + a->Err() : "");
      return nullptr;
    }
    return a;
  }
  std::string Log() const { return Slurp(AgentLogFile(work_.path)); }
};

// A peer of another local user is refused before the framework reads a byte
// of its connection, however it floods.
TEST_P(FloodedAgent, PeerOfAnotherUserIsRefusedBeforeTheFrameworkReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  FloodOutcome o = RunFlood(*a, GetParam(), 3.0, kOtherUserBounds, {user->first, user->second});
  ExpectBounded(*a, o, kOtherUserBounds, FloodName(GetParam()));
  if (o.breached) return;
  EXPECT_NE(Log().find("Refused connections of other users"), std::string::npos);
}

// A flood of idle connections of the agent's own user, more than the agent
// keeps without a call: the engine's new connections, each carrying its
// first call, are never the ones closed to make room.
TEST_F(FloodedAgent, IdleConnectionsDoNotEvictOnesWhoseFirstCallIsOnItsWay) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  FloodPeer peer;
  peer.connections = 2 * kConnections;
  peer.freshConnections = true;
  // The agent holds these connections for a while: what it keeps after is
  // not the point here (the sanitizers' allocator keeps what was freed).
  constexpr Bounds kIdleBounds{64, 256 * 1024, 256 * 1024};
  FloodOutcome o = RunFlood(*a, Flood::kIdle, 4.0, kIdleBounds, peer);
  ExpectBounded(*a, o, kIdleBounds, "Idle");
  EXPECT_NE(Log().find("too many of them"), std::string::npos);
}

// The same with connections that send more than an idle client before
// going quiet (settings, a window update): still none of the engine's new
// connections, each carrying its first call, is closed to make room.
TEST_F(FloodedAgent, ChattyConnectionsWithoutACallDoNotEvictOnesWhoseFirstCallIsOnItsWay) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  FloodPeer peer;
  peer.connections = 2 * kConnections;
  peer.freshConnections = true;
  constexpr Bounds kIdleBounds{64, 256 * 1024, 256 * 1024};
  FloodOutcome o = RunFlood(*a, Flood::kChattyIdle, 4.0, kIdleBounds, peer);
  ExpectBounded(*a, o, kIdleBounds, "ChattyIdle");
  EXPECT_NE(Log().find("too many of them"), std::string::npos);
}

// A raw connection of the agent's own user that sends `calls` without the
// token: how long the agent takes to end it (nullopt: not within 10 s).
std::optional<std::chrono::milliseconds> TimeToEnd(int port, const std::string& calls) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return std::nullopt;
  }
  const std::string bytes = Preface(true) + calls;
  (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> ended;
  while (std::chrono::steady_clock::now() - start < 10s) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    if (::recv(s, buf, sizeof buf, 0) <= 0) {
      ended = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      break;
    }
  }
  ::close(s);
  return ended;
}

std::string Call(uint32_t stream, const std::string& path) {
  std::string out;
  AppendFrame(&out, kHeaders, kEndHeaders, stream, RequestHeaderBlock(path));
  AppendFrame(&out, kData, kEndStream, stream, std::string(5, '\0'));
  return out;
}

// Without the token a connection carries one call: the agent ends it once
// the answer has gone, long before an idle connection's grace.
TEST_F(FloodedAgent, AConnectionEndsAtItsFirstCallWithoutTheToken) {
  auto a = Launch();
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    std::string calls;
  } cases[] = {
      {"refused call", Call(1, "/TargetAgent/GetVersion")},
      {"refused stream", Call(1, "/tether.Tether/Hold")},
      {"two refused calls", Call(1, "/TargetAgent/GetVersion") + Call(3, "/TargetAgent/StartProcess")},
      {"health check", Call(1, "/grpc.health.v1.Health/Check")},
      {"health check, then a refused call", Call(1, "/grpc.health.v1.Health/Check") + Call(3, "/TargetAgent/GetVersion")},
      {"unknown method", Call(1, "/nowhere.Nothing/Call")},
      {"unknown method of the agent's service", Call(1, "/TargetAgent/NoSuchMethod")},
      {"unknown method, then a health check", Call(1, "/TargetAgent/NoSuchMethod") +
                                                  Call(3, "/grpc.health.v1.Health/Check")},
  };
  // A connection without a call stays for its grace (5 s): the measure the
  // other connections' ends are held to on this machine, now.
  auto idle = TimeToEnd(a->Port(), "");
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(idle->count(), 4000);
  for (const auto& c : cases) {
    auto ended = TimeToEnd(a->Port(), c.calls);
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_LT(*ended * 2, *idle) << c.name << ": " << ended->count() << " ms against " << idle->count() << " ms";
  }
  targetagentproto::TargetAgentClient client(Dial(a->Port()));
  auto v = client.GetVersion(WithToken(a->Token()), {});
  EXPECT_TRUE(v.ok()) << v.error()->Text();
}

// The frames of `got` the server sent: whether one is a HEADERS frame that
// ends stream `stream` (the call's status).
bool Answered(const std::string& got, uint32_t stream) {
  for (size_t at = 0; at + 9 <= got.size();) {
    const size_t len = (static_cast<size_t>(static_cast<uint8_t>(got[at])) << 16) |
                       (static_cast<size_t>(static_cast<uint8_t>(got[at + 1])) << 8) |
                       static_cast<uint8_t>(got[at + 2]);
    const uint32_t id = (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 5]) & 0x7f) << 24) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 6])) << 16) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 7])) << 8) |
                        static_cast<uint8_t>(got[at + 8]);
    if (got[at + 3] == kHeaders && (got[at + 4] & kEndStream) && id == stream) return true;
    at += 9 + len;
  }
  return false;
}

// A raw connection to the agent `a` that sends `opening`, then `next` as
// soon as stream 1 has been answered (when `next` is not empty), and reads
// until the agent ends the connection or `limit` passes.
struct RawExchange {
  std::string got;
  bool ended = false;
  bool sentNext = false;
};
RawExchange Exchange(int port, const std::string& opening, const std::string& next, std::chrono::seconds limit) {
  RawExchange out;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(s, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
  const auto start = std::chrono::steady_clock::now();
  while (!out.ended && std::chrono::steady_clock::now() - start < limit) {
    if (!next.empty() && !out.sentNext && Answered(out.got, 1)) {
      out.sentNext = ::send(s, next.data(), next.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(next.size());
    }
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      out.ended = true;
    } else {
      out.got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return out;
}

// A connection without the token gets one call: a second one, whatever it
// names, ends the connection before it is answered, however soon after the
// first it comes; the first is answered however long its answer takes.
void ExpectOneCallAnsweredThenEnded(AgentProcess& a, std::chrono::seconds limit) {
  const char* kHealth = "/grpc.health.v1.Health/Check";
  const char* kRefused = "/TargetAgent/GetVersion";
  const char* kUnknown = "/TargetAgent/NoSuchMethod";
  const std::pair<const char*, const char*> cases[] = {
      {kHealth, kHealth},  {kHealth, kRefused},  {kHealth, kUnknown},
      {kRefused, kHealth}, {kRefused, kRefused}, {kRefused, kUnknown},
      {kUnknown, kHealth}, {kUnknown, kRefused}, {kUnknown, kUnknown},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first) + ", then " + second);
    RawExchange x = Exchange(a.Port(), Preface(true) + Call(1, first), Call(3, second), limit);
    EXPECT_TRUE(Answered(x.got, 1)) << "the first call was not answered";
    EXPECT_TRUE(x.ended) << "the connection was kept";
    if (x.sentNext) { EXPECT_FALSE(Answered(x.got, 3)) << "the second call was answered"; }
  }
  targetagentproto::TargetAgentClient client(Dial(a.Port()));
  auto [ctx, cancel] = Context::WithTimeout(WithToken(a.Token()),
                                            std::chrono::duration_cast<Context::Clock::duration>(limit));
  auto v = client.GetVersion(ctx, {});
  cancel();
  EXPECT_TRUE(v.ok()) << v.error()->Text();
}

TEST_F(FloodedAgent, ASecondCallWithoutTheTokenEndsTheConnectionUnanswered) {
  auto a = Launch();
  ASSERT_TRUE(a);
  ExpectOneCallAnsweredThenEnded(*a, 10s);
}

// The same on an agent that runs a sliver of the time: the answer to the
// one call is never cut short by a clock, it ends the connection when it
// has gone.
TEST_F(FloodedAgent, OnASlowAgentTheOneCallWithoutTheTokenIsStillAnswered) {
  auto a = Launch();
  ASSERT_TRUE(a);
  std::string why;
  auto slow = SlowDown(*a, &why);
  if (!slow) GTEST_SKIP() << why;
  ExpectOneCallAnsweredThenEnded(*a, 120s);
}

// The frames of `got` the server sent on `stream`, each header block
// decoded into its fields (in one decoder, as the connection's blocks
// share its table).
struct ServerFrame {
  uint8_t type = 0, flags = 0;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> fields;
};
std::vector<ServerFrame> FramesOf(const std::string& got, uint32_t stream) {
  std::vector<ServerFrame> out;
  nghttp2_hd_inflater* hd = nullptr;
  EXPECT_EQ(nghttp2_hd_inflate_new(&hd), 0);
  for (size_t at = 0; at + 9 <= got.size();) {
    const auto* h = reinterpret_cast<const uint8_t*>(got.data() + at);
    const size_t len = (static_cast<size_t>(h[0]) << 16) | (static_cast<size_t>(h[1]) << 8) | h[2];
    if (at + 9 + len > got.size()) break;
    const uint32_t id = (static_cast<uint32_t>(h[5] & 0x7f) << 24) | (static_cast<uint32_t>(h[6]) << 16) |
                        (static_cast<uint32_t>(h[7]) << 8) | h[8];
    ServerFrame f{h[3], h[4], got.substr(at + 9, len), {}};
    if (f.type == kHeaders) {
      // The server pads no block and gives no priority.
      auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
      size_t left = f.payload.size();
      for (;;) {
        nghttp2_nv nv{};
        int flags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(hd, &nv, &flags, in, left, 1);
        if (used < 0) {
          ADD_FAILURE() << "undecodable header block";
          break;
        }
        in += used;
        left -= static_cast<size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          f.fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(hd);
          break;
        }
        if (used == 0 && left == 0) break;
      }
    }
    if (id == stream) out.push_back(std::move(f));
    at += 9 + len;
  }
  nghttp2_hd_inflate_del(hd);
  return out;
}

// A health check without the token, on the agent at full speed and slowed
// to a sliver: its whole answer reaches the peer (the SERVING message and
// the trailers with status 0), then the connection ends.
TEST_F(FloodedAgent, AHealthCheckWithoutTheTokenIsAnsweredWhole) {
  auto a = Launch();
  ASSERT_TRUE(a);
  std::unique_ptr<ControlGroup> slow;
  for (bool slowed : {false, true}) {
    SCOPED_TRACE(slowed ? "slowed" : "full speed");
    if (slowed) {
      std::string why;
      slow = SlowDown(*a, &why);
      if (!slow) GTEST_SKIP() << why;
    }
    RawExchange x = Exchange(a->Port(), Preface(true) + Call(1, "/grpc.health.v1.Health/Check"), "", 120s);
    EXPECT_TRUE(x.ended) << "the connection was kept";
    std::string message, status;
    bool ended = false;
    for (const auto& f : FramesOf(x.got, 1)) {
      if (f.type == kData) message += f.payload;
      for (const auto& [name, value] : f.fields) {
        if (name == "grpc-status") status = value;
      }
      ended = ended || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream));
    }
    // Uncompressed, two bytes long: field 1 (status) = 1 (SERVING).
    EXPECT_EQ(message, std::string("\0\0\0\0\x02\x08\x01", 7));
    EXPECT_EQ(status, "0");
    EXPECT_TRUE(ended) << "the answer has no end";
  }
}

// A call to a method the agent does not have is refused without the token
// and UNIMPLEMENTED with it; a connection with the token stays.
TEST_F(FloodedAgent, UnknownMethodsAreRefusedWithoutTheTokenAndUnimplementedWithIt) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials());
  auto call = [&](const std::string& method, bool token) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext cc;
    if (token) cc.AddMetadata("authorization", "Bearer " + a->Token());
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&cc, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get().error_code();
  };
  EXPECT_EQ(call("/TargetAgent/NoSuchMethod", true), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(call("/nowhere.Nothing/Call", true), grpc::StatusCode::UNIMPLEMENTED);
  // The connection has shown the token: it is still served.
  targetagentproto::TargetAgentClient client(std::make_shared<const rpc::ClientConn>(channel));
  auto v = client.GetVersion(WithToken(a->Token()), {});
  EXPECT_TRUE(v.ok()) << v.error()->Text();
  auto fresh = grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials());
  channel = fresh;
  EXPECT_EQ(call("/TargetAgent/NoSuchMethod", false), grpc::StatusCode::UNAUTHENTICATED);
}

// Refused calls are counted in the log, a line a second at most, instead of
// a line each.
TEST_F(FloodedAgent, RefusalsAreCountedNotLoggedOneByOne) {
  auto a = Launch();
  ASSERT_TRUE(a);
  constexpr int kCalls = 200;
  struct Case {
    const char* name;
    std::function<void()> call;  // one call without the token on a new connection
    std::regex counted;
    std::vector<std::string> notLogged;
  } cases[] = {
      {"refused calls",
       [&] {
         targetagentproto::TargetAgentClient client(Dial(a->Port()));
         auto v = client.GetVersion(Context::Background(), {});
         ASSERT_FALSE(v.ok());
         EXPECT_EQ(CodeOf(v.error()), grpc::StatusCode::UNAUTHENTICATED) << v.error()->Text();
       },
       std::regex("Refused calls without a valid agent token\" refused=([0-9]+)"), {"Refused a call without"}},
      {"health checks",
       [&] {
         healthproto::HealthClient client(Dial(a->Port()));
         auto h = client.Check(Context::Background(), {});
         ASSERT_TRUE(h.ok()) << h.error()->Text();
       },
       std::regex("Answered health checks without a valid agent token\" answered=([0-9]+)"),
       {"grpc.health.v1.Health/Check"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kCalls; ++i) c.call();
    int counted = 0, lines = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counted < kCalls && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      const std::string log = Log();
      counted = lines = 0;
      for (auto it = std::sregex_iterator(log.begin(), log.end(), c.counted); it != std::sregex_iterator(); ++it) {
        counted += std::stoi((*it)[1]);
        ++lines;
      }
    }
    EXPECT_EQ(counted, kCalls) << Log();
    EXPECT_LT(lines, 30);
    for (const auto& text : c.notLogged) EXPECT_EQ(Log().find(text), std::string::npos) << text;
  }
}

// Fills `ss` with `host` and `port` as SockaddrOf does, an IPv6 literal
// with a scope ("fe80::1%lo") scoped to that interface; 0 when `host` is no
// literal or its interface is not there.
socklen_t ScopedSockaddrOf(const std::string& host, int port, sockaddr_storage* ss) {
  const size_t pct = host.find('%');
  if (pct == std::string::npos) return testsupport::SockaddrOf(host, port, ss);
  const socklen_t n = testsupport::SockaddrOf(host.substr(0, pct), port, ss);
  const unsigned scope = ::if_nametoindex(host.substr(pct + 1).c_str());
  if (n == 0 || ss->ss_family != AF_INET6 || scope == 0) return 0;
  reinterpret_cast<sockaddr_in6*>(ss)->sin6_scope_id = scope;
  return n;
}

// Whether a connection of user `uid` to `host`:`port` is served: the agent
// answers the connection preface with its settings, or resets a refused one
// before reading from it. With `source`, the connection's socket is bound to
// that address of this host ("fe80::1%lo": with its scope); with `device`,
// to that device (SO_BINDTODEVICE) before. Made in a forked child that only
// makes system calls.
bool ServedAs(uid_t uid, gid_t gid, int port, const std::string& source = "",
              const std::string& host = "127.0.0.1", const std::string& device = "") {
  const std::string preface = Preface(false);
  sockaddr_storage to{}, from{};
  const socklen_t toLen = ScopedSockaddrOf(host, port, &to);
  const socklen_t fromLen = source.empty() ? 0 : ScopedSockaddrOf(source, 0, &from);
  EXPECT_GT(toLen, 0u) << host;
  EXPECT_TRUE(source.empty() || fromLen > 0) << source;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(121);
    int s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 ||
        (!device.empty() &&
         ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) ||
        (fromLen > 0 && ::bind(s, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
      ::_exit(122);
    }
    (void)!::send(s, preface.data(), preface.size(), MSG_NOSIGNAL);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(123);
    char buf[64];
    ::_exit(::recv(s, buf, sizeof buf, 0) >= 9 ? 0 : 1);
  }
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child || !WIFEXITED(st)) return false;
  EXPECT_LE(WEXITSTATUS(st), 1) << "the child could not try";
  return WEXITSTATUS(st) == 0;
}

// The host's own first address of `family` that is neither on the loopback
// interface nor link-local; "" when it has none.
std::string HostAddress(int family) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string out;
  for (ifaddrs* i = all; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// Another local user's socket bound to another address of this host, not
// the loopback one, is still this host's: its flood is refused before the
// framework reads, like one from the loopback address.
TEST_P(FloodedAgent, PeerOfAnotherUserOnAnotherAddressOfTheHostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  const std::string source = HostAddress(AF_INET);
  if (source.empty()) GTEST_SKIP() << "this host has no IPv4 address besides loopback";
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  FloodPeer peer{user->first, user->second};
  peer.source = source;
  FloodOutcome o = RunFlood(*a, GetParam(), 3.0, kOtherUserBounds, peer);
  ExpectBounded(*a, o, kOtherUserBounds, std::string(FloodName(GetParam())) + " from " + source);
  if (o.breached) return;
  EXPECT_NE(Log().find("Refused connections of other users"), std::string::npos);
}

// Whoever owns a peer's socket decides, whatever address of this host the
// socket is bound to: in a network namespace of the test's own whose
// loopback interface also holds an address outside loopback of each
// family, and from the host's own addresses.
TEST_F(FloodedAgent, PeersOfThisHostAreServedByOwnerWhateverTheirAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  struct Case {
    std::string host, source;
    bool inNamespace;
    // The socket's device (SO_BINDTODEVICE, which any user may set), and
    // the address the peers connect to when not `host` (an agent on a
    // wildcard address).
    std::string device = "";
    std::string target = "";
  };
  std::vector<Case> cases = {{"127.0.0.1", "10.213.0.7", true}, {"::1", "fd42:213::7", true},
                             {"127.0.0.1", "127.0.0.9", true},
                             // Bound to a device: the kernel finds such a
                             // socket only by its device.
                             {"127.0.0.1", "127.0.0.1", true, "lo"}, {"::1", "::1", true, "lo"},
                             {"0.0.0.0", "10.213.0.7", true, "lo", "10.213.0.7"},
                             {"::", "fd42:213::7", true, "lo", "fd42:213::7"},
                             {"10.213.0.7", "10.213.0.7", true, "lo"},
                             // Link-local, scoped to the loopback interface.
                             {"::1", "fe80::1%lo", true}, {"::", "fe80::1%lo", true, "", "fe80::1%lo"},
                             {"fe80::1%lo", "fe80::1%lo", true}};
  // A device of the namespace's own besides loopback, where one can be made.
  bool dummy = false;
  if (auto v4 = HostAddress(AF_INET); !v4.empty()) cases.push_back({"127.0.0.1", v4, false});
  if (auto v6 = HostAddress(AF_INET6); !v6.empty()) cases.push_back({"::1", v6, false});
  std::string noNamespace;
  auto tryCase = [&](const Case& c) {
    SCOPED_TRACE(c.host + " from " + c.source + (c.device.empty() ? "" : " on " + c.device) +
                 (c.inNamespace ? " in a namespace" : ""));
    TempDir work, ports, locks;
    auto a = AgentProcess::Start(kAgent, {{"start", "--host", c.host, "--port-file-dir", ports.path, "--lock-root",
                                           locks.path + "/lock"},
                                          work.path});
    ASSERT_TRUE(a && a->ReadAnnouncement()) << (a ? a->Err() : "");
    const std::string target = c.target.empty() ? c.host : c.target;
    EXPECT_FALSE(ServedAs(user->first, user->second, a->Port(), c.source, target, c.device));
    EXPECT_TRUE(ServedAs(::geteuid(), ::getegid(), a->Port(), c.source, target, c.device));
  };
  // The namespace is the thread's: the agent and the peers are forked from
  // it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      noNamespace = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up && ip addr add 10.213.0.7/32 dev lo && "
                    "ip -6 addr add fd42:213::7/128 dev lo nodad && ip -6 addr add fe80::1/64 dev lo nodad") != 0) {
      noNamespace = "cannot set up the namespace's addresses with ip";
      return;
    }
    dummy = std::system("ip link add lumv0 type veth peer name lumv1 2>/dev/null && "
                        "ip addr add 10.213.1.1/24 dev lumv0 && ip link set lumv0 up && ip link set lumv1 up") == 0;
    if (dummy) {
      cases.push_back({"0.0.0.0", "10.213.1.1", true, "lumv0", "10.213.1.1"});
      cases.push_back({"10.213.1.1", "10.213.1.1", true, "lumv0"});
    }
    for (const auto& c : cases) {
      if (c.inNamespace) tryCase(c);
    }
  }).join();
  if (!dummy && noNamespace.empty()) std::printf("no veth pair could be made: its rows are left out\n");
  for (const auto& c : cases) {
    if (!c.inNamespace) tryCase(c);
  }
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
}

// Refused connections leave nothing that keeps the agent from stopping:
// SIGTERM ends it as it does without them.
TEST_F(FloodedAgent, StopsOnSigtermAfterRefusedConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  auto a = Launch();
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ServedAs(user->first, user->second, a->Port()));
  // Past the listener's wait of a second for the refusals' log line.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  EXPECT_EQ(a->Wait(30s), 0) << "still running after SIGTERM";
  EXPECT_NE(Log().find("Server stopped"), std::string::npos) << Log();
}

// The user sudo started the agent for is served as the agent's own user is
// (the engine's link through SSH forwarding comes from that user's
// session); any other user is not.
TEST_F(FloodedAgent, TheUserSudoStartedItForIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool served;
  } cases[] = {
      {"started for that user", {"SUDO_UID=" + std::to_string(user->first)}, true},
      {"started for another", {"SUDO_UID=" + std::to_string(user->first + 1)}, false},
      {"not started through sudo", {"SUDO_UID="}, false},
      {"a malformed variable", {"SUDO_UID=" + std::to_string(user->first) + "x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work, ports, locks;
    auto a = AgentProcess::Start(
        kAgent, {{"start", "--port-file-dir", ports.path, "--lock-root", locks.path + "/lock"}, work.path, false, 0, 0,
                 c.env});
    ASSERT_TRUE(a && a->ReadAnnouncement());
    EXPECT_EQ(ServedAs(user->first, user->second, a->Port()), c.served);
    // The agent's own user always is.
    EXPECT_TRUE(ServedAs(::geteuid(), ::getegid(), a->Port()));
  }
}

// The streams of `got` (the server's frames) that were answered: HEADERS
// frames that end their stream.
std::set<uint32_t> AnsweredStreams(const std::string& got) {
  std::set<uint32_t> out;
  for (size_t at = 0; at + 9 <= got.size();) {
    const size_t len = (static_cast<size_t>(static_cast<uint8_t>(got[at])) << 16) |
                       (static_cast<size_t>(static_cast<uint8_t>(got[at + 1])) << 8) |
                       static_cast<uint8_t>(got[at + 2]);
    const uint32_t id = (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 5]) & 0x7f) << 24) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 6])) << 16) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 7])) << 8) |
                        static_cast<uint8_t>(got[at + 8]);
    if (got[at + 3] == kHeaders && (got[at + 4] & kEndStream)) out.insert(id);
    at += 9 + len;
  }
  return out;
}

// What one connection got for `bytes` sent as fast as the agent reads them.
struct OneConnection {
  std::string got;    // the server's bytes
  bool ended = false; // the agent ended the connection in the time given
};

// Sends `bytes` on one connection to `port` as user `uid` (0: the test's
// own) from a forked child that only makes system calls, and collects what
// comes back.
OneConnection SendOnOneConnection(uid_t uid, gid_t gid, int port, const std::string& bytes, double seconds = 10) {
  OneConnection out;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return out;
  }
  std::vector<char> buf(1 << 16);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(121);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
      ::_exit(122);
    }
    size_t sent = 0;
    const double end = MonotonicSeconds() + seconds;
    while (MonotonicSeconds() < end) {
      pollfd p{s, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if ((p.revents & POLLOUT) && sent < bytes.size()) {
        ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ::_exit(0);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ::_exit(0);
        if (n > 0 && ::write(pipefd[1], buf.data(), static_cast<size_t>(n)) != n) ::_exit(124);
      }
    }
    ::_exit(3);
  }
  ::close(pipefd[1]);
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.got.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  EXPECT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3)) << "the child could not try: " << st;
  out.ended = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return out;
}

// A call on `stream` with the agent's token, its headers only: the call
// waits for its request.
std::string OpenCallWithToken(uint32_t stream, const std::string& path, const std::string& token) {
  std::string block = RequestHeaderBlock(path);
  AppendHeader(&block, "authorization", "Bearer " + token);
  std::string out;
  AppendFrame(&out, kHeaders, kEndHeaders, stream, block);
  return out;
}

// Without the token a connection carries one call however many come at
// once, from the agent's own user or from the user sudo started it for
// (served, but without the token): the rest are never read, the
// connection ends, and the agent's memory barely moves.
TEST_F(FloodedAgent, AConnectionWithoutTheTokenCarriesOneCallOfThousands) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto user = EnsureUser(kPlainUser);
  if (!user) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  constexpr int kCalls = 2000;
  const char* paths[] = {"/TargetAgent/GetVersion", "/grpc.health.v1.Health/Check", "/TargetAgent/NoSuchMethod",
                         "/nowhere.Nothing/Call"};
  struct Case {
    const char* name;
    int first;  // the path of every call
    bool sudoUser;
  } cases[] = {
      {"refused calls, own user", 0, false},  {"health checks, own user", 1, false},
      {"unknown methods, own user", 2, false}, {"refused calls, the sudo user", 0, true},
      {"health checks, the sudo user", 1, true}, {"methods of no service, the sudo user", 3, true},
  };
  const std::regex refusedLine("Refused calls without a valid agent token\" refused=([0-9]+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    AgentOptions o{{"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"}, work.path};
    o.cgroupProcs = group_->Procs();
    o.env = {"SUDO_UID=" + std::to_string(user->first)};
    auto a = AgentProcess::Start(kAgent, o);
    ASSERT_TRUE(a && a->ReadAnnouncement()) << (a ? a->Err() : "");
    std::string bytes = Preface(true);
    for (int i = 0; i < kCalls; ++i) bytes += Call(1 + 2 * static_cast<uint32_t>(i), paths[c.first]);
    std::this_thread::sleep_for(200ms);
    const Usage before = UsageOf(a->Pid());
    OneConnection got = c.sudoUser ? SendOnOneConnection(user->first, user->second, a->Port(), bytes)
                                   : SendOnOneConnection(0, 0, a->Port(), bytes);
    const Usage after = UsageOf(a->Pid());
    // Past the second within which refusals are counted in the log.
    std::this_thread::sleep_for(1500ms);
    const std::string log = Slurp(AgentLogFile(work.path));
    int refused = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), refusedLine); it != std::sregex_iterator(); ++it) {
      refused += std::stoi((*it)[1]);
    }
    // A health check the agent took is logged as a call.
    size_t health = 0;
    for (size_t at = log.find("Health/Check"); at != std::string::npos; at = log.find("Health/Check", at + 1)) ++health;
    const auto answered = AnsweredStreams(got.got);
    std::printf("%s: %zu of %d calls answered, %d refused, %zu log mentions of the health check, "
                "resident MiB %zu -> %zu\n",
                c.name, answered.size(), kCalls, refused, health, before.rssKiB / 1024, after.rssKiB / 1024);
    EXPECT_TRUE(got.ended) << "the connection was kept";
    // The agent took one call of the connection, or none.
    EXPECT_LE(answered.size(), 1u);
    if (!answered.empty()) { EXPECT_EQ(*answered.begin(), 1u); }
    EXPECT_LE(refused, 1);
    EXPECT_LE(health, 4u);
    // The calls come to some 300 KB: the agent keeps none of them.
    EXPECT_LE(after.rssKiB, before.rssKiB + 32 * 1024);
    EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
    targetagentproto::TargetAgentClient client(Dial(a->Port()));
    auto v = client.GetVersion(WithToken(a->Token()), {});
    EXPECT_TRUE(v.ok()) << v.error()->Text();
  }
}

// Header blocks the way an HTTP/2 library writes them: Huffman-coded,
// with fields indexed in the table the blocks of one connection share.
class HpackEncoder {
 public:
  HpackEncoder() { EXPECT_EQ(nghttp2_hd_deflate_new(&d_, 4096), 0); }
  ~HpackEncoder() { nghttp2_hd_deflate_del(d_); }
  std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(d_, nv.data(), nv.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(d_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nv.data(), nv.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

std::vector<std::pair<std::string, std::string>> CallFields(const std::string& path) {
  return {{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "localhost"},
          {"content-type", "application/grpc"}, {"te", "trailers"}};
}

// However the token's header is written, the frame gate reads it as the
// framework does: spelled right (Huffman-coded, indexed, split across
// CONTINUATION frames, in a padded block with a priority) a connection
// carries all its calls; spelled wrong (another case, another scheme, a
// space, another launch's token) it carries one call at most and ends, and
// with a second value beside the right one it ends unserved.
TEST_F(FloodedAgent, TheTokenCountsHoweverItsHeaderIsWrittenAndOnlyWhenRight) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string right = "Bearer " + a->Token();
  constexpr int kCalls = 3;
  enum Form { kIndexed, kSplit, kPaddedWithPriority };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    Form form;
    bool served;
  } cases[] = {
      {"Huffman-coded and indexed", {{"authorization", right}}, kIndexed, true},
      {"split across CONTINUATION frames", {{"authorization", right}}, kSplit, true},
      {"padded, with a priority", {{"authorization", right}}, kPaddedWithPriority, true},
      {"lower-case scheme", {{"authorization", "bearer " + a->Token()}}, kIndexed, false},
      {"a space after it", {{"authorization", right + " "}}, kIndexed, false},
      {"quoted", {{"authorization", "Bearer \"" + a->Token() + "\""}}, kIndexed, false},
      {"another launch's token", {{"authorization", "Bearer " + std::string(a->Token().size(), 'A')}}, kIndexed,
       false},
      {"a wrong value beside the right one", {{"authorization", right}, {"authorization", "Bearer x"}}, kIndexed,
       false},
      {"the token under another header", {{"x-authorization", right}}, kIndexed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HpackEncoder enc;
    std::string bytes = Preface(true);
    for (int i = 0; i < kCalls; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      auto fields = CallFields("/TargetAgent/GetVersion");
      fields.insert(fields.end(), c.extra.begin(), c.extra.end());
      const std::string block = enc.Block(fields);
      if (c.form == kSplit) {
        const size_t half = block.size() / 2;
        AppendFrame(&bytes, kHeaders, 0, id, block.substr(0, half));
        AppendFrame(&bytes, kContinuation, kEndHeaders, id, block.substr(half));
      } else if (c.form == kPaddedWithPriority) {
        std::string payload;
        payload.push_back(static_cast<char>(7));                // pad length
        payload.append(std::string("\x00\x00\x00\x00\x10", 5));  // depends on 0, weight 16
        payload += block;
        payload.append(7, '\0');
        AppendFrame(&bytes, kHeaders, kEndHeaders | 0x8 | 0x20, id, payload);
      } else {
        AppendFrame(&bytes, kHeaders, kEndHeaders, id, block);
      }
      AppendFrame(&bytes, kData, kEndStream, id, std::string(5, '\0'));
    }
    OneConnection got = SendOnOneConnection(0, 0, a->Port(), bytes, c.served ? 2.0 : 10.0);
    const auto answered = AnsweredStreams(got.got);
    if (c.served) {
      EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
      EXPECT_FALSE(got.ended) << "the connection was ended";
    } else {
      EXPECT_LE(answered.size(), 1u);
      EXPECT_TRUE(got.ended) << "the connection was kept";
    }
  }
}

// A connection with the token holds a bounded number of calls at once: a
// peer that opens thousands of calls without ending any (or their
// requests) is held to its share of the server's threads, the agent's
// threads and memory stay bounded, while a client that keeps to the limit
// the agent announces has all of its calls answered (its calls past its
// share let in as others end).
TEST_F(FloodedAgent, AConnectionHoldsABoundedNumberOfCallsAtOnce) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(200ms);
  const Usage before = UsageOf(a->Pid());
  constexpr int kCalls = 5000;
  const char* paths[] = {"/TargetAgent/GetVersion", "/TargetAgent/StreamLogs", "/tether.Tether/Hold"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string bytes = Preface(true);
    for (int i = 0; i < kCalls; ++i) bytes += OpenCallWithToken(1 + 2 * static_cast<uint32_t>(i), path, a->Token());
    // The agent's most while the calls come and until the connection ends.
    std::atomic<bool> sending{true};
    Usage peak = before;
    std::thread sampler([&] {
      while (sending.load()) {
        const Usage u = UsageOf(a->Pid());
        peak.threads = std::max(peak.threads, u.threads);
        peak.rssKiB = std::max(peak.rssKiB, u.rssKiB);
        std::this_thread::sleep_for(5ms);
      }
    });
    OneConnection got = SendOnOneConnection(0, 0, a->Port(), bytes);
    sending.store(false);
    sampler.join();
    std::printf("%s: threads %zu -> %zu, resident MiB %zu -> %zu\n", path, before.threads, peak.threads,
                before.rssKiB / 1024, peak.rssKiB / 1024);
    // The connection's calls past its share of the server's threads wait
    // in the gate, and what it sends after them in its socket: a thread
    // each for its share at most, and what their headers hold.
    (void)got;
    EXPECT_LE(peak.threads, before.threads + grpcserver::kCallsHandledEachConnection + 64);
    EXPECT_LE(peak.rssKiB, before.rssKiB + 512 * 1024);
    EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
  }
  // The framework's client keeps to the announced limit: 400 calls at once
  // on one channel are all answered. By a new agent: the tethers of the
  // flood above have ended, and a tether's end stops the agent.
  a = Launch();
  ASSERT_TRUE(a);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  constexpr int kConcurrent = 400;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<grpc::ByteBuffer> responses(kConcurrent);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  std::string firstFailure;
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer req(&empty, 1);
  for (int i = 0; i < kConcurrent; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->AddMetadata("authorization", "Bearer " + a->Token());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 60s);
    stub.UnaryCall(contexts.back().get(), "/TargetAgent/GetVersion", grpc::StubOptions(), &req, &responses[i],
                   [&](grpc::Status st) {
                     std::lock_guard<std::mutex> lock(mu);
                     ++done;
                     if (st.ok()) ++ok;
                     if (!st.ok() && firstFailure.empty()) firstFailure = st.error_message();
                     cv.notify_all();
                   });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, 90s, [&] { return done == kConcurrent; });
  EXPECT_EQ(done, kConcurrent);
  EXPECT_EQ(ok, kConcurrent) << firstFailure;
}

// The agent's own user floods it (a relay of that user admits anyone),
// without the token and with it: the agent stays within its bounds however
// the frames come, and the engine's established channel is answered.
TEST_P(FloodedAgent, FloodOfTheAgentsOwnUserIsBounded) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  // Every connection the flood makes is served; the agent holds 256 of
  // them without a call at most, each with no more than its bounded header
  // block. Under the sanitizers' allocator what was freed is kept a while.
  constexpr Bounds kOwnUserBounds{64, 384 * 1024, 384 * 1024};
  // With the token the calls are served: the server's threads besides.
  constexpr Bounds kWithTokenBounds{static_cast<size_t>(grpcserver::kMaxServerThreads) + 64, 1024 * 1024,
                                    768 * 1024};
  for (bool withToken : {false, true}) {
    auto a = Launch();
    ASSERT_TRUE(a);
    const Bounds bounds = withToken ? kWithTokenBounds : kOwnUserBounds;
    FloodOutcome o = RunFlood(*a, GetParam(), 3.0, bounds, {}, withToken ? a->Token() : "");
    ExpectBounded(*a, o, bounds,
                  std::string("own user, ") + FloodName(GetParam()) + (withToken ? ", with the token" : ""));
  }
}

// A StreamLogs call on `stream` with the token, its empty request sent and
// ended: the call streams the log until the client goes.
std::string LogStreamCall(uint32_t stream, const std::string& token) {
  std::string out = OpenCallWithToken(stream, "/TargetAgent/StreamLogs", token);
  AppendFrame(&out, kData, kEndStream, stream, std::string(5, '\0'));
  return out;
}

// Each log stream holds a server thread: a connection holds a few at once,
// and one more ends that connection.
TEST_F(FloodedAgent, AConnectionOpeningMoreLogStreamsThanItMayIsEnded) {
  auto a = Launch();
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    size_t streams;
    bool ended;
  } cases[] = {
      {"as many as a connection may hold", grpcserver::kMaxLogStreamsPerConnection, false},
      {"one more than a connection may hold", grpcserver::kMaxLogStreamsPerConnection + 1, true},
      {"many more", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Preface(true);
    for (size_t i = 0; i < c.streams; ++i) bytes += LogStreamCall(1 + 2 * static_cast<uint32_t>(i), a->Token());
    // A kept connection is held for three seconds, then let go.
    OneConnection got = SendOnOneConnection(0, 0, a->Port(), bytes, 3);
    EXPECT_EQ(got.ended, c.ended);
    EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
  }
  // Counted in the log, a line a second at most.
  for (int i = 0; i < 50 && Log().find("more log streams at once than allowed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(Log().find("more log streams at once than allowed"), std::string::npos);
}

// Across connections, each with as many log streams as it may: the agent
// serves its bound of them, and the rest are refused at once, whichever
// come first.
TEST_F(FloodedAgent, TheAgentServesABoundedNumberOfLogStreamsInAll) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const size_t kChannels = grpcserver::kMaxLogStreams / grpcserver::kMaxLogStreamsPerConnection + 2;
  std::vector<std::shared_ptr<const rpc::ClientConn>> conns;
  std::vector<std::shared_ptr<targetagentproto::TargetAgent_StreamLogsClient>> streams;
  std::vector<Context::CancelFunc> cancels;
  for (size_t i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    conns.push_back(std::make_shared<const rpc::ClientConn>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials(), own)));
    targetagentproto::TargetAgentClient client(conns.back());
    for (size_t k = 0; k < grpcserver::kMaxLogStreamsPerConnection; ++k) {
      auto [ctx, cancel] = Context::WithCancel(WithToken(a->Token()));
      cancels.push_back(cancel);
      auto s = client.StreamLogs(ctx, {});
      ASSERT_TRUE(s.ok()) << s.error()->Text();
      streams.push_back(*s);
    }
  }
  const size_t kOver = streams.size() - static_cast<size_t>(grpcserver::kMaxLogStreams);
  // Each read on a thread of its own (a call may go out only once it is
  // read from): a served stream reads entries until it is cancelled, a
  // refused one ends at once.
  std::mutex mu;
  std::condition_variable cv;
  size_t refused = 0, ended = 0;
  std::string otherText;
  std::vector<std::thread> readers;
  for (auto& s : streams) {
    readers.emplace_back([&, s] {
      for (;;) {
        auto e = s->Recv();
        if (e.ok()) continue;  // an entry
        auto st = rpc::StatusOf(e.error());
        std::lock_guard<std::mutex> lock(mu);
        ++ended;
        if (st && st->Code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
        } else if (otherText.empty()) {
          otherText = e.error()->Text();
        }
        cv.notify_all();
        return;
      }
    });
  }
  size_t refusedThen = 0, endedThen = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    // The wait ends early only when the bound is kept.
    cv.wait_for(lock, 60s, [&] { return ended >= kOver; });
    refusedThen = refused;
    endedThen = ended;
  }
  // The served ones were all still open, at once, when the others had been
  // refused.
  EXPECT_EQ(refusedThen, kOver);
  EXPECT_EQ(endedThen, kOver) << otherText;
  for (auto& cancel : cancels) cancel();
  for (auto& t : readers) t.join();
  EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
}

// The agent's own user, with the token, floods the agent: more connections
// than it takes, each opening long calls (log streams, waits for the target
// lock; never a tether, whose end stops the agent), or a few connections
// each opening as many as the agent lets a connection hold. However it comes, the
// agent holds no more connections and server threads than its bounds and
// its memory stays bounded; once the flood is over, a new connection is
// served.
TEST_F(FloodedAgent, FloodsWithTheTokenStayWithinTheAgentsBounds) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kMany = 2 * static_cast<int>(grpcserver::kMaxConnections);
  // Threads: the server's bound and the agent's own few. Memory: what the
  // bounded connections and calls hold, and what connections ended for
  // going over the bound on calls leave while the flood makes them again;
  // under the sanitizers' allocator (its quarantine, its redzones) that
  // came to 0.8 GiB at most here.
  constexpr Bounds kBounds{static_cast<size_t>(grpcserver::kMaxServerThreads) + 64, 2048 * 1024, 2048 * 1024};
  // A connection that opens more log streams than it may is ended before
  // the framework makes a thread for each: the agent's log streams, and
  // the agent's own few threads. Memory: connections ended and made again;
  // under the sanitizers' allocator that came to 0.45 GiB above the start
  // here, where a thread made for every call came to 1.0 to 1.3 GiB.
  constexpr Bounds kLogStreamChurnBounds{static_cast<size_t>(grpcserver::kMaxLogStreams) + 64, 1024 * 1024,
                                         1024 * 1024};
  struct Case {
    const char* name;
    int connections;
    int calls;  // opened on each connection, none ever ended
    const char* path;
    Bounds bounds = kBounds;
    // The engine's calls on its established connection are all answered:
    // those of the flood that pass the bound on calls of all connections
    // end the flood's connections, not the engine's.
    bool engineServed = false;
  } cases[] = {
      {"many connections holding log streams", kMany, 4, "/TargetAgent/StreamLogs"},
      {"many connections waiting for the target lock", kMany, 4, "/TargetAgent/HoldLock"},
      {"a few connections, each with all the log streams it may", 8, 1000, "/TargetAgent/StreamLogs",
       kLogStreamChurnBounds, true},
      {"a few connections, each waiting for the lock as often as it may", 8, 1000, "/TargetAgent/HoldLock", kBounds,
       true},
      {"as many connections as it takes, each waiting for the lock often", static_cast<int>(grpcserver::kMaxConnections),
       1000, "/TargetAgent/HoldLock", kBounds, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    AgentOptions ao{{"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"}, work.path};
    ao.cgroupProcs = group_->Procs();
    auto a = AgentProcess::Start(kAgent, ao);
    ASSERT_TRUE(a && a->ReadAnnouncement()) << (a ? a->Err() : "");
    FloodBytes bytes;
    bytes.opening = Preface(true);
    for (int i = 0; i < c.calls; ++i) {
      // Its request sent and ended: the call runs until the client goes.
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      bytes.opening += OpenCallWithToken(id, c.path, a->Token());
      AppendFrame(&bytes.opening, kData, kEndStream, id, std::string(5, '\0'));
    }
    FloodPeer peer;
    peer.connections = c.connections;
    FloodOutcome o = RunFlood(*a, bytes, 4.0, c.bounds, peer);
    std::printf("%s: threads %zu -> %zu, descriptors %zu -> %zu, resident MiB %zu -> %zu -> %zu, "
                "GetVersion %d answered %d failed\n",
                c.name, o.before.threads, o.peak.threads, o.before.fds, o.peak.fds, o.before.rssKiB / 1024,
                o.peak.rssKiB / 1024, o.after.rssKiB / 1024, o.answered, o.failed);
    EXPECT_FALSE(o.breached);
    EXPECT_EQ(o.flooderExit, 0);
    EXPECT_EQ(a->Wait(0s), -1) << "the agent ended during the flood";
    EXPECT_LE(o.peak.threads, o.before.threads + c.bounds.threads);
    // Four descriptors a connection at most, and a few of the framework's.
    EXPECT_LE(o.peak.fds, o.before.fds + 4 * grpcserver::kMaxConnections + 64);
    EXPECT_LE(o.peak.rssKiB, o.before.rssKiB + c.bounds.rssKiB);
    if (o.breached) continue;
    EXPECT_LE(o.after.rssKiB, o.before.rssKiB + c.bounds.settledRssKiB);
    if (c.engineServed) {
      EXPECT_GT(o.answered, 0);
      EXPECT_EQ(o.failed, 0) << o.firstFailure;
    }
    if (c.connections > static_cast<int>(grpcserver::kMaxConnections)) {
      EXPECT_NE(Slurp(AgentLogFile(work.path)).find("Refused connections: the agent holds as many as it takes"),
                std::string::npos);
    }
    // The flood's connections are gone: a new one is served once the
    // calls they left have ended.
    Error last;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      targetagentproto::TargetAgentClient client(Dial(a->Port()));
      auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()),
                                                std::chrono::duration_cast<Context::Clock::duration>(10s));
      auto v = client.GetVersion(ctx, {});
      cancel();
      last = v.ok() ? nullptr : v.error();
      if (!last) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(last) << last->Text();
  }
}

constexpr uint8_t kRstStream = 3;

// A request message of `inflated` bytes, gzip-compressed with its five-byte
// prefix: one length-delimited field of a number no request of the agent
// has (kept as an unknown field), its bytes all alike, so that it shrinks
// to a few kilobytes.
std::string CompressedRequest(size_t inflated) {
  std::string message;
  message.push_back(static_cast<char>(((1000 << 3 | 2) & 0x7f) | 0x80));
  message.push_back(static_cast<char>(1000 >> 4));
  size_t len = inflated - 2 - 4;
  for (int i = 0; i < 4; ++i) {
    message.push_back(static_cast<char>(((len >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0)));
  }
  message.append(len, 'a');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, message.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(message.data());
  z.avail_in = static_cast<uInt>(message.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  std::string framed(1, '\1');
  for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((out.size() >> shift) & 0xff));
  return framed + out;
}

// The agent's own user, with the token, floods it with what escapes a
// count of the calls it sees: calls reset by the client as soon as they
// are opened (unary and streaming, on one connection and on sixteen), and
// gzip-compressed requests of a few kilobytes each inflating to nearly the
// bound on a message, many at once. Each flood comes twice; the agent
// stays within its bounds, answers the engine's established channel during
// and after, and gives back what the flood took.
TEST_F(FloodedAgent, ResetsAndCompressedRequestsWithTheTokenStayWithinTheAgentsBounds) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  // Threads: the server's bound and the agent's own few. Memory: what the
  // inflated requests in progress hold at most (kMaxInflatedInAll and
  // kInflatedEachConnectionHolds for each of the connections), about twice
  // over (the framework's inflated copy and the parsed message), and what
  // ended connections leave in the sanitizers' allocator.
  // Under the sanitizers' allocator (its quarantine) what was freed stays
  // resident: the most one flood here added was 0.6 GiB, and a second burst
  // adds less than the first.
  constexpr Bounds kBounds{static_cast<size_t>(grpcserver::kMaxServerThreads) + 64, 1024 * 1024, 768 * 1024};
  const std::string request = CompressedRequest(grpcserver::kMaxMessageBytes - 1024);
  struct Case {
    const char* name;
    int connections;
    const char* path;
    size_t gzipCalls;  // 0: calls reset as they open
  } cases[] = {
      {"GetVersion reset at once, one connection", 1, "/TargetAgent/GetVersion", 0},
      {"GetVersion reset at once, 16 connections", 16, "/TargetAgent/GetVersion", 0},
      {"StreamLogs reset at once, 16 connections", 16, "/TargetAgent/StreamLogs", 0},
      {"ExecCommand reset at once, 16 connections", 16, "/TargetAgent/ExecCommand", 0},
      {"64 gzip GetVersion requests on one connection", 1, "/TargetAgent/GetVersion", 64},
      {"256 gzip GetVersion requests on 16 connections", 16, "/TargetAgent/GetVersion", 16},
      {"1,000 gzip GetVersion requests on one connection", 1, "/TargetAgent/GetVersion", 1000},
      {"1,000 gzip ExecCommand requests on 16 connections", 16, "/TargetAgent/ExecCommand", 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    AgentOptions ao{{"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"}, work.path};
    ao.cgroupProcs = group_->Procs();
    auto a = AgentProcess::Start(kAgent, ao);
    ASSERT_TRUE(a && a->ReadAnnouncement()) << (a ? a->Err() : "");
    FloodBytes bytes;
    bytes.opening = Preface(true);
    if (c.gzipCalls == 0) {
      // HEADERS, its request ended, and at once RST_STREAM: the stream
      // ids are rewritten for every copy.
      bytes.framesPerStream = 3;
      for (int i = 0; i < 32; ++i) {
        bytes.idOffsets.push_back(bytes.repeat.size() + 5);
        bytes.repeat += OpenCallWithToken(1, c.path, a->Token());
        bytes.idOffsets.push_back(bytes.repeat.size() + 5);
        AppendFrame(&bytes.repeat, kData, kEndStream, 1, std::string(5, '\0'));
        bytes.idOffsets.push_back(bytes.repeat.size() + 5);
        AppendFrame(&bytes.repeat, kRstStream, 0, 1, std::string("\0\0\0\x08", 4));
      }
    } else {
      for (size_t i = 0; i < c.gzipCalls; ++i) {
        const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
        std::string block = RequestHeaderBlock(c.path);
        AppendHeader(&block, "authorization", "Bearer " + a->Token());
        AppendHeader(&block, "grpc-encoding", "gzip");
        AppendFrame(&bytes.opening, kHeaders, kEndHeaders, id, block);
        AppendFrame(&bytes.opening, kData, kEndStream, id, request);
      }
    }
    FloodPeer peer;
    peer.connections = c.connections;
    for (int burst = 1; burst <= 2; ++burst) {
      FloodOutcome o = RunFlood(*a, bytes, 3.0, kBounds, peer);
      ExpectBounded(*a, o, kBounds, std::string(c.name) + ", burst " + std::to_string(burst));
      if (o.breached) break;
    }
  }
}

// A raw connection to the agent, read as the test goes.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `done` holds of what came, the agent ends the connection,
  // or `limit` passes (a bound for a failing run only).
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(got_)) {
      if (ended_ || std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
      } else {
        got_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  bool Ended() const { return ended_; }
  const std::string& Got() const { return got_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool ended_ = false;
};

// Calls with the token that the agent still holds (waits for the target
// lock) are reset by their client after they have waited: each reset
// counts against the connection's budget however long its call ran, so a
// burst of them is let through and many more end the connection; the
// engine's established channel is answered after.
TEST_F(FloodedAgent, ResetsOfCallsThatWaitedCountAgainstTheBudget) {
  auto a = Launch();
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    size_t calls;
    bool ended;
  } cases[] = {
      {"fewer than a burst", grpcserver::kResetBurst - 28, false},
      {"many more than a burst", 4 * grpcserver::kResetBurst, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(a->Port());
    std::string opens = Preface(true);
    for (size_t i = 0; i < c.calls; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      opens += OpenCallWithToken(id, "/TargetAgent/HoldLock", a->Token());
      AppendFrame(&opens, kData, kEndStream, id, std::string(5, '\0'));
    }
    ASSERT_TRUE(conn.Send(opens));
    // The first wait is granted the lock: the calls have reached the
    // framework. Then they wait a while longer.
    EXPECT_TRUE(conn.ReadUntil([](const std::string& got) { return got.size() > 64; }, 30s));
    std::this_thread::sleep_for(1500ms);
    std::string resets;
    for (size_t i = 0; i < c.calls; ++i) {
      AppendFrame(&resets, kRstStream, 0, 1 + 2 * static_cast<uint32_t>(i), std::string("\0\0\0\x08", 4));
    }
    ASSERT_TRUE(conn.Send(resets));
    // Kept: read for a few seconds and let go; ended: the agent ends it.
    (void)conn.ReadUntil([](const std::string&) { return false; }, c.ended ? 30s : 3s);
    EXPECT_EQ(conn.Ended(), c.ended);
    targetagentproto::TargetAgentClient client(Dial(a->Port()));
    auto v = client.GetVersion(WithToken(a->Token()), {});
    EXPECT_TRUE(v.ok()) << v.error()->Text();
  }
  for (int i = 0; i < 50 && Log().find("more calls reset by the peer than allowed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(Log().find("more calls reset by the peer than allowed"), std::string::npos);
  EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
}

// Whether the server's frames in `got` answer the ping of `payload`.
bool PingAnswered(const std::string& got, const std::string& payload) {
  for (size_t at = 0; at + 9 <= got.size();) {
    const size_t len = (static_cast<size_t>(static_cast<uint8_t>(got[at])) << 16) |
                       (static_cast<size_t>(static_cast<uint8_t>(got[at + 1])) << 8) |
                       static_cast<uint8_t>(got[at + 2]);
    if (at + 9 + len > got.size()) break;
    if (got[at + 3] == 6 && (got[at + 4] & kAck) && got.compare(at + 9, len, payload) == 0) return true;
    at += 9 + len;
  }
  return false;
}

// Calls with the token whose request never ends, more than the server's
// threads let in, on connections that each hold their share: once the
// agent has read them all (a ping sent after them is answered), the
// engine's established channel is answered while every one of them is
// open; then one connection ends its calls' requests and each of its calls
// is answered.
TEST_F(FloodedAgent, HalfSentCallsWithTheTokenLeaveTheEngineItsCalls) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  constexpr size_t kConns = grpcserver::kMaxCallsHandled / grpcserver::kCallsHandledEachConnection + 2;
  constexpr size_t kCalls = grpcserver::kCallsHandledEachConnection;
  // The request of GetVersion and of the health check: one empty message.
  const std::string request(5, '\0');
  const std::string ping = "halfsent";
  struct Case {
    const char* name;
    const char* path;
    size_t sent;  // of the request's bytes
  } cases[] = {
      {"GetVersion, its headers only", "/TargetAgent/GetVersion", 0},
      {"GetVersion, part of its request", "/TargetAgent/GetVersion", 3},
      {"a health check, part of its request", "/grpc.health.v1.Health/Check", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Launch();
    ASSERT_TRUE(a);
    targetagentproto::TargetAgentClient engine(Dial(a->Port()));
    {
      auto v = engine.GetVersion(WithToken(a->Token()), {});
      ASSERT_TRUE(v.ok()) << v.error()->Text();
    }
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i < kConns; ++i) {
      conns.push_back(std::make_unique<RawConn>(a->Port()));
      std::string bytes = Preface(true);
      for (size_t k = 0; k < kCalls; ++k) {
        const uint32_t id = 1 + 2 * static_cast<uint32_t>(k);
        bytes += OpenCallWithToken(id, c.path, a->Token());
        if (c.sent > 0) AppendFrame(&bytes, kData, 0, id, request.substr(0, c.sent));
      }
      AppendFrame(&bytes, 6, 0, 0, ping);
      ASSERT_TRUE(conns.back()->Send(bytes));
    }
    // A bound for a failing run only.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (size_t i = 0; i < kConns; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      EXPECT_TRUE(conns[i]->ReadUntil([&](const std::string& got) { return PingAnswered(got, ping); },
                                      std::max(left, 1s)))
          << "connection " << i << " was not read past its calls";
      EXPECT_TRUE(AnsweredStreams(conns[i]->Got()).empty()) << "connection " << i;
    }
    for (int i = 0; i < 5; ++i) {
      auto [ctx, cancel] =
          Context::WithTimeout(WithToken(a->Token()), std::chrono::duration_cast<Context::Clock::duration>(30s));
      auto v = engine.GetVersion(ctx, {});
      cancel();
      EXPECT_TRUE(v.ok()) << v.error()->Text();
    }
    std::string rest;
    for (size_t k = 0; k < kCalls; ++k) {
      AppendFrame(&rest, kData, kEndStream, 1 + 2 * static_cast<uint32_t>(k), request.substr(c.sent));
    }
    ASSERT_TRUE(conns.front()->Send(rest));
    EXPECT_TRUE(conns.front()->ReadUntil(
        [&](const std::string& got) { return AnsweredStreams(got).size() == kCalls; }, 60s))
        << AnsweredStreams(conns.front()->Got()).size() << " of " << kCalls << " answered";
    for (size_t i = 1; i < kConns; ++i) EXPECT_FALSE(conns[i]->Ended()) << "connection " << i;
    EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
  }
}

// Calls with the token whose requests are larger than the agent holds of
// a connection and never end go on before their end, each taking a place,
// as many as the agent allows in all: the connection of one more is ended,
// and the engine's established channel is answered with all of them open.
TEST_F(FloodedAgent, LargeHalfSentRequestsAreBoundedAndLeaveTheEngineItsCalls) {
  if (auto why = MakeGroup(); !why.empty()) GTEST_SKIP() << why;
  auto a = Launch();
  ASSERT_TRUE(a);
  targetagentproto::TargetAgentClient engine(Dial(a->Port()));
  {
    auto v = engine.GetVersion(WithToken(a->Token()), {});
    ASSERT_TRUE(v.ok()) << v.error()->Text();
  }
  // A message that says it is 1 MiB, of which more than the agent holds
  // comes, in frames of 8 KiB.
  std::string request;
  AppendFrame(&request, kData, 0, 1, std::string("\0\0\x10\0\0", 5));
  for (size_t n = 0; n <= grpcserver::kHeldBytes; n += 8192) AppendFrame(&request, kData, 0, 1, std::string(8192, 'x'));
  const std::string ping = "largereq";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i <= grpcserver::kMaxLargeRequests; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    conns.push_back(std::make_unique<RawConn>(a->Port()));
    std::string bytes = Preface(true) + OpenCallWithToken(1, "/TargetAgent/GetVersion", a->Token()) + request;
    AppendFrame(&bytes, 6, 0, 0, ping);
    ASSERT_TRUE(conns.back()->Send(bytes));
    // A bound for a failing run only.
    const bool read = conns.back()->ReadUntil([&](const std::string& got) { return PingAnswered(got, ping); }, 60s);
    if (i < grpcserver::kMaxLargeRequests) {
      EXPECT_TRUE(read) << "not read past its request";
    } else {
      EXPECT_FALSE(read);
      EXPECT_TRUE(conns.back()->Ended()) << "one large request more was kept";
    }
  }
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] =
        Context::WithTimeout(WithToken(a->Token()), std::chrono::duration_cast<Context::Clock::duration>(30s));
    auto v = engine.GetVersion(ctx, {});
    cancel();
    EXPECT_TRUE(v.ok()) << v.error()->Text();
  }
  for (size_t i = 0; i < grpcserver::kMaxLargeRequests; ++i) {
    EXPECT_FALSE(conns[i]->Ended()) << "connection " << i;
    EXPECT_TRUE(AnsweredStreams(conns[i]->Got()).empty()) << "connection " << i;
  }
  for (int i = 0; i < 50 && Log().find("a large request over the agent's bound") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(Log().find("a large request over the agent's bound"), std::string::npos);
  EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodedAgent,
                         ::testing::Values(Flood::kStreamsAcked, Flood::kStreamsUnacked, Flood::kHealthStreams,
                                           Flood::kContinuation, Flood::kContinuationFields),
                         [](const ::testing::TestParamInfo<Flood>& info) { return FloodName(info.param); });

}  // namespace
}  // namespace lumetra::agenttest
