// The frame gate on the program's own socket reads and writes: descriptors
// it has not adopted pass as the system has them, a number another socket
// has taken is not gated, header blocks that come a byte at a time reach the
// reader whole, and a connection the gate has ended gives nothing more.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessan-agent/grpcserver/framegate.h"

namespace lumetra::grpcserver {
namespace {

constexpr char kBearer[] = "Bearer the-token";

// A connected loopback TCP pair: the client's end, and the accepted end
// (non-blocking), as the agent takes a connection.
struct TcpPair {
  int client = -1, served = -1;
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (l >= 0) ::close(l);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      served = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      const int one = 1;
      (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ::close(l);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
    if (served >= 0) ::close(served);
  }
};

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const size_t n = payload.size();
  f.push_back(static_cast<char>((n >> 16) & 0xff));
  f.push_back(static_cast<char>((n >> 8) & 0xff));
  f.push_back(static_cast<char>(n & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>((stream >> 16) & 0xff));
  f.push_back(static_cast<char>((stream >> 8) & 0xff));
  f.push_back(static_cast<char>(stream & 0xff));
  return f + payload;
}

// A header field as a literal without indexing, of short name and value.
std::string Field(const std::string& name, const std::string& value) {
  std::string f(1, '\0');
  f.push_back(static_cast<char>(name.size()));
  f += name;
  f.push_back(static_cast<char>(value.size()));
  return f + value;
}

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPing = 0x6, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

const std::string kConnectionStart = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, "");

std::string CallBlock(const std::string& path = "/TargetAgent/GetVersion") {
  return Field(":method", "POST") + Field(":scheme", "http") + Field(":path", path) +
         Field(":authority", "agent") + Field("content-type", "application/grpc") + Field("te", "trailers") +
         Field("authorization", kBearer);
}

// Reads what the gate gives `fd`'s reader now, into `got`: the bytes read,
// 0 at the end, -1 with errno.
ssize_t ReadInto(int fd, std::string& got, size_t cap = 65536, int* inq = nullptr) {
  std::string buf(cap, '\0');
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &m, 0);
  if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
  if (inq != nullptr) {
    *inq = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); n > 0 && h != nullptr; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level == SOL_TCP && h->cmsg_type == TCP_CM_INQ) std::memcpy(inq, CMSG_DATA(h), sizeof(int));
    }
  }
  return n;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

std::unique_ptr<FrameGate> NewGate(std::set<std::string, std::less<>> oneRequest = {}) {
  FrameGate::Options o;
  o.Bearer = kBearer;
  o.OneRequestMethods = std::move(oneRequest);
  auto g = FrameGate::New(std::move(o));
  return g.ok() ? std::move(*g) : nullptr;
}

ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// With a connection adopted (so that every read and write looks the
// descriptor up), another descriptor's reads and writes are the system's:
// control messages, flags and lengths as they are.
TEST(FrameGate, DescriptorsNotAdoptedPassAsTheSystemHasThem) {
  auto gate = NewGate();
  ASSERT_TRUE(gate);
  TcpPair adopted;
  ASSERT_GE(adopted.served, 0);
  ASSERT_EQ(gate->Adopt(adopted.served), nullptr);
  adopted.served = -1;

  struct Case {
    const char* name;
    std::function<void(int writer, int reader)> check;
  };
  const std::vector<Case> cases = {
      {"a descriptor passed with SCM_RIGHTS",
       [](int writer, int reader) {
         int p[2];
         ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
         char byte = 'x';
         iovec iov{&byte, 1};
         alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
         msghdr m{};
         m.msg_iov = &iov;
         m.msg_iovlen = 1;
         m.msg_control = control;
         m.msg_controllen = sizeof control;
         cmsghdr* h = CMSG_FIRSTHDR(&m);
         h->cmsg_level = SOL_SOCKET;
         h->cmsg_type = SCM_RIGHTS;
         h->cmsg_len = CMSG_LEN(sizeof(int));
         std::memcpy(CMSG_DATA(h), &p[1], sizeof(int));
         ASSERT_EQ(::sendmsg(writer, &m, MSG_NOSIGNAL), 1);
         char got = 0;
         iovec in{&got, 1};
         alignas(cmsghdr) char back[CMSG_SPACE(sizeof(int))] = {};
         msghdr r{};
         r.msg_iov = &in;
         r.msg_iovlen = 1;
         r.msg_control = back;
         r.msg_controllen = sizeof back;
         ASSERT_EQ(::recvmsg(reader, &r, MSG_CMSG_CLOEXEC), 1);
         EXPECT_EQ(got, 'x');
         EXPECT_EQ(r.msg_flags & MSG_CTRUNC, 0);
         cmsghdr* g = CMSG_FIRSTHDR(&r);
         ASSERT_NE(g, nullptr);
         EXPECT_EQ(g->cmsg_level, SOL_SOCKET);
         EXPECT_EQ(g->cmsg_type, SCM_RIGHTS);
         int fd = -1;
         std::memcpy(&fd, CMSG_DATA(g), sizeof fd);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(InodeOf(fd), InodeOf(p[1]));
         EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
         ::close(fd);
         ::close(p[0]);
         ::close(p[1]);
       }},
      {"a peek leaves the bytes",
       [](int writer, int reader) {
         ASSERT_EQ(::send(writer, "abc", 3, MSG_NOSIGNAL), 3);
         char buf[8] = {};
         iovec iov{buf, sizeof buf};
         msghdr m{};
         m.msg_iov = &iov;
         m.msg_iovlen = 1;
         ASSERT_EQ(::recvmsg(reader, &m, MSG_PEEK), 3);
         EXPECT_EQ(std::string(buf, 3), "abc");
         std::memset(buf, 0, sizeof buf);
         ASSERT_EQ(::recvmsg(reader, &m, 0), 3);
         EXPECT_EQ(std::string(buf, 3), "abc");
       }},
      {"a read that may not wait, of nothing",
       [](int, int reader) {
         char buf[8];
         iovec iov{buf, sizeof buf};
         msghdr m{};
         m.msg_iov = &iov;
         m.msg_iovlen = 1;
         errno = 0;
         EXPECT_EQ(::recvmsg(reader, &m, MSG_DONTWAIT), -1);
         EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
       }},
      {"a read of no bytes",
       [](int writer, int reader) {
         ASSERT_EQ(::send(writer, "y", 1, MSG_NOSIGNAL), 1);
         msghdr m{};
         EXPECT_EQ(::recvmsg(reader, &m, 0), 0);
         char c = 0;
         EXPECT_EQ(::recv(reader, &c, 1, MSG_DONTWAIT), 1);
         EXPECT_EQ(c, 'y');
       }},
      {"bytes that are no HTTP/2",
       [](int writer, int reader) {
         const std::string junk = "GET / HTTP/1.1\r\n\r\n";
         iovec iov{const_cast<char*>(junk.data()), junk.size()};
         msghdr m{};
         m.msg_iov = &iov;
         m.msg_iovlen = 1;
         ASSERT_EQ(::sendmsg(writer, &m, MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
         std::string got;
         ASSERT_EQ(ReadInto(reader, got), static_cast<ssize_t>(junk.size()));
         EXPECT_EQ(got, junk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    c.check(sv[0], sv[1]);
    ::close(sv[0]);
    ::close(sv[1]);
  }
  gate->Stop();
}

// Once the framework has closed an adopted connection, its number taken by
// another socket is read as the system has it, while the adopted socket
// itself refused the same bytes.
TEST(FrameGate, ANumberTakenByAnotherSocketIsNotGated) {
  auto gate = NewGate();
  ASSERT_TRUE(gate);
  const std::string junk = "GET / HTTP/1.1\r\n\r\n";
  TcpPair first;
  ASSERT_GE(first.served, 0);
  const int number = first.served;
  ASSERT_EQ(gate->Adopt(number), nullptr);
  EXPECT_EQ(gate->Connections(), 1u);
  ASSERT_EQ(::send(first.client, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  ASSERT_TRUE(Readable(number));
  std::string got;
  errno = 0;
  EXPECT_EQ(ReadInto(number, got), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(got, "");

  // The framework closes it; a socket of another kind takes the number.
  ::close(number);
  first.served = -1;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The lowest free number is the closed one's, most often; else it is
  // taken on purpose.
  if (sv[1] != number) {
    ASSERT_EQ(::dup3(sv[1], number, O_CLOEXEC), number);
    ::close(sv[1]);
  }
  ASSERT_EQ(::send(sv[0], junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  ASSERT_EQ(ReadInto(number, got), static_cast<ssize_t>(junk.size()));
  EXPECT_EQ(got, junk);
  ASSERT_EQ(::send(number, "ok", 2, MSG_NOSIGNAL), 2);
  char back[2] = {};
  EXPECT_EQ(::recv(sv[0], back, 2, 0), 2);
  // The closed connection no longer counts.
  EXPECT_FALSE(gate->AtLimit(1));
  EXPECT_EQ(gate->Connections(), 0u);
  ::close(sv[0]);
  ::close(number);
  gate->Stop();
}

// The bytes of a call that come one at a time reach the reader whole: only
// the frame not yet complete is held, never one the reader could act on,
// and nothing is lost. A reader whose buffer is smaller than what is ready
// is told (by TCP_INQ) that more waits, so that it reads again.
TEST(FrameGate, AHeaderBlockComingAByteAtATimeReachesTheReaderWhole) {
  const std::string block = CallBlock();
  const std::string whole = Frame(kHeaders, kEndHeaders, 1, block);
  const std::string split = Frame(kHeaders, 0, 1, block.substr(0, 20)) +
                            Frame(kContinuation, 0, 1, block.substr(20, 30)) +
                            Frame(kContinuation, kEndHeaders, 1, block.substr(50));
  const std::string message = Frame(kData, kEndStream, 1, std::string("\0\0\0\0\0", 5));
  struct Case {
    const char* name;
    std::string call;
    size_t readerBuffer;
  };
  const std::vector<Case> cases = {
      {"one HEADERS frame", whole, 65536},
      {"HEADERS and CONTINUATION frames", split, 65536},
      {"a reader's buffer smaller than the block", split, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = NewGate();
    ASSERT_TRUE(gate);
    TcpPair conn;
    ASSERT_GE(conn.served, 0);
    const int one = 1;
    const bool inqKnown = ::setsockopt(conn.served, SOL_TCP, TCP_INQ, &one, sizeof one) == 0;
    ASSERT_EQ(gate->Adopt(conn.served), nullptr);
    const std::string sent = kConnectionStart + c.call + message;
    const size_t blockStart = kConnectionStart.size();
    const size_t blockEnd = blockStart + c.call.size();
    std::string got;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(::send(conn.client, sent.data() + i, 1, MSG_NOSIGNAL), 1);
      ASSERT_TRUE(Readable(conn.served));
      // As the framework reads: until the gate says there is nothing now.
      for (;;) {
        int inq = -1;
        errno = 0;
        const ssize_t n = ReadInto(conn.served, got, c.readerBuffer, &inq);
        if (n < 0) {
          ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "at byte " << i << ": " << std::strerror(errno);
          break;
        }
        ASSERT_GT(n, 0) << "the gate told of an end at byte " << i;
        // Told of nothing more while the gate still had bytes for it, a
        // reader that trusts the count would wait for the socket forever.
        if (inqKnown && inq == 0) break;
      }
      ASSERT_EQ(got, sent.substr(0, got.size())) << "at byte " << i;
      if (i + 1 < blockEnd) {
        EXPECT_LE(got.size(), blockStart) << "part of the header block given at byte " << i;
      } else {
        EXPECT_GE(got.size(), blockEnd) << "the whole block held at byte " << i;
      }
    }
    EXPECT_EQ(got, sent);
    // The gate's end of the call is an answer's business: the framework's
    // write passes and arrives as written.
    const std::string answer = Frame(kHeaders, kEndHeaders | kEndStream, 1, Field(":status", "200"));
    iovec iov{const_cast<char*>(answer.data()), answer.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ASSERT_EQ(::sendmsg(conn.served, &m, MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    std::string back(answer.size(), '\0');
    ASSERT_EQ(::recv(conn.client, back.data(), back.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(back, answer);
    gate->Stop();
  }
}

// A connection the gate ends mid-read gives its reader nothing of that read
// nor anything the peer sends after, its writes fail, and its peer sees the
// end.
TEST(FrameGate, AnEndedConnectionGivesTheReaderNothingMore) {
  const std::string ping = Frame(kPing, 0, 0, std::string(8, 'p'));
  struct Case {
    const char* name;
    std::string bytes;  // sent after the connection's start, at once
  };
  const std::vector<Case> cases = {
      {"a CONTINUATION frame after no HEADERS", ping + Frame(kContinuation, kEndHeaders, 1, Field("a", "b")) + ping},
      {"a frame over the bound", ping + Frame(kSettings, 0, 0, std::string(kMaxFrameBytes + 1, '\0')) + ping},
      {"a header block over the bound",
       ping + Frame(kHeaders, 0, 1, std::string(kMaxFrameBytes, '\0')) +
           Frame(kContinuation, 0, 1, std::string(kMaxFrameBytes, '\0')) + ping},
      {"an authorization field twice",
       ping + Frame(kHeaders, kEndHeaders, 1, CallBlock() + Field("authorization", kBearer)) + ping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = NewGate();
    ASSERT_TRUE(gate);
    TcpPair conn;
    ASSERT_GE(conn.served, 0);
    const int served = conn.served;
    ASSERT_EQ(gate->Adopt(served), nullptr);
    ASSERT_EQ(::send(conn.client, kConnectionStart.data(), kConnectionStart.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kConnectionStart.size()));
    std::string got;
    ASSERT_TRUE(Readable(served));
    ASSERT_EQ(ReadInto(served, got), static_cast<ssize_t>(kConnectionStart.size()));
    ASSERT_EQ(::send(conn.client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ASSERT_TRUE(Readable(served));
    // The frames ahead of the fault may be given before it is read; none
    // after it, and the fault itself never.
    ssize_t n;
    do {
      errno = 0;
      n = ReadInto(served, got);
    } while (n > 0 || (n < 0 && errno == EAGAIN && Readable(served)));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LE(got.size(), kConnectionStart.size() + ping.size());
    EXPECT_EQ(got, (kConnectionStart + c.bytes).substr(0, got.size()));
    // The peer sees the end; what it sends after is never given.
    char buf[64];
    ssize_t r;
    do {
      r = ::recv(conn.client, buf, sizeof buf, 0);
    } while (r > 0);
    EXPECT_LE(r, 0);
    (void)::send(conn.client, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const size_t before = got.size();
    errno = 0;
    EXPECT_EQ(ReadInto(served, got), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(got.size(), before);
    msghdr m{};
    iovec iov{const_cast<char*>(ping.data()), ping.size()};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    errno = 0;
    EXPECT_EQ(::sendmsg(served, &m, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    // Ended, it counts until the framework closes it.
    EXPECT_EQ(gate->Connections(), 1u);
    gate->Stop();
  }
}

// A peer's reset of a call the framework has not ended leaves the call to
// the framework: a connection resets a burst of such calls (and more as
// time passes), and is ended once it goes on faster, however long the
// calls had waited before, while resets of calls already answered cost
// nothing.
TEST(FrameGate, AConnectionResettingCallsInProgressPastItsBudgetIsEnded) {
  constexpr uint8_t kRstStream = 0x3;
  const std::string cancel("\0\0\0\x08", 4);
  struct Case {
    const char* name;
    size_t calls;
    bool answeredFirst;  // the server ends each call before the peer resets it
    bool ended;
    bool afterWaiting = false;  // every call is opened first, and reset once it has waited
  } cases[] = {
      {"a burst of resets", kResetBurst, false, false},
      // Sent in far less time than the budget takes to refill by as much.
      {"twice the burst", 2 * kResetBurst, false, true},
      {"many times the burst", 8 * kResetBurst, false, true},
      {"resets of answered calls", 4 * kResetBurst, true, false},
      // The framework still holds them, however long they have waited.
      {"a burst of resets of calls that have waited", kResetBurst, false, false, true},
      {"resets of calls that have waited", 4 * kResetBurst, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = NewGate();
    ASSERT_TRUE(gate);
    TcpPair conn;
    ASSERT_GE(conn.served, 0);
    const int served = conn.served;
    ASSERT_EQ(gate->Adopt(served), nullptr);
    std::string got;
    std::string sent = kConnectionStart;
    ASSERT_EQ(::send(conn.client, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(Readable(served));
    ASSERT_EQ(ReadInto(served, got), static_cast<ssize_t>(sent.size()));
    bool reset = false;
    size_t endedAt = 0;  // the reset that ended the connection
    if (c.afterWaiting) {
      std::string opens;
      for (size_t i = 0; i < c.calls; ++i) {
        // Waits for a lock, which hold no thread: a client giving them up.
        opens += Frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * static_cast<uint32_t>(i),
                       CallBlock(std::string(kLockMethod)));
      }
      for (size_t at = 0; at < opens.size();) {
        const ssize_t n = ::send(conn.client, opens.data() + at, opens.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
        while (got.size() < kConnectionStart.size() + at) {
          ASSERT_TRUE(Readable(served));
          ASSERT_GT(ReadInto(served, got), 0) << std::strerror(errno);
        }
      }
      sent += opens;
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    for (size_t i = 0; i < c.calls && !reset; ++i) {
      const uint32_t stream = 1 + 2 * static_cast<uint32_t>(i);
      const std::string open =
          c.afterWaiting ? std::string() : Frame(kHeaders, kEndHeaders | kEndStream, stream, CallBlock());
      ASSERT_EQ(::send(conn.client, open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
      sent += open;
      while (got.size() < sent.size()) {
        ASSERT_TRUE(Readable(served));
        ASSERT_GT(ReadInto(served, got), 0) << std::strerror(errno);
      }
      if (c.answeredFirst) {
        // The server's trailers end the call.
        const std::string trailers = Frame(kHeaders, kEndHeaders | kEndStream, stream, Field("grpc-status", "0"));
        iovec iov{const_cast<char*>(trailers.data()), trailers.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ASSERT_EQ(::sendmsg(served, &m, MSG_NOSIGNAL), static_cast<ssize_t>(trailers.size()));
      }
      const std::string rst = Frame(kRstStream, 0, stream, cancel);
      ASSERT_EQ(::send(conn.client, rst.data(), rst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rst.size()));
      sent += rst;
      while (got.size() < sent.size()) {
        ASSERT_TRUE(Readable(served));
        errno = 0;
        if (ReadInto(served, got) <= 0) {
          EXPECT_EQ(errno, ECONNRESET);
          reset = true;
          endedAt = i;
          break;
        }
      }
    }
    EXPECT_EQ(reset, c.ended);
    if (c.ended) {
      // Never before the burst is spent.
      EXPECT_GE(endedAt, kResetBurst);
    } else {
      EXPECT_EQ(got, sent);
    }
    gate->Stop();
  }
}

// A connection's one call without the token is given to the reader and
// nothing the peer sends after it; once its answer has gone whole, the peer
// is told that the connection takes no more calls (a GOAWAY naming that
// call's stream) and the connection ends, so that a client's next call goes
// to a new connection instead of failing on this one.
TEST(FrameGate, TheOneCallWithoutTheTokenIsAnsweredAndTheConnectionSaysGoodbye) {
  std::string noToken = CallBlock();
  noToken.resize(noToken.size() - Field("authorization", kBearer).size());
  const std::string call = Frame(kHeaders, kEndHeaders | kEndStream, 1, noToken);
  const std::string after = Frame(kHeaders, kEndHeaders | kEndStream, 3, CallBlock());
  const std::string answer = Frame(kHeaders, kEndHeaders | kEndStream, 1, Field(":status", "200"));
  const std::string goaway = Frame(0x7, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8));
  struct Case {
    const char* name;
    std::vector<size_t> writes;  // the answer's bytes, in writes of these lengths
  };
  const std::vector<Case> cases = {
      {"the answer in one write", {answer.size()}},
      {"the answer's frame over two writes", {5, answer.size() - 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = NewGate();
    ASSERT_TRUE(gate);
    TcpPair conn;
    ASSERT_GE(conn.served, 0);
    ASSERT_EQ(gate->Adopt(conn.served), nullptr);
    const std::string sent = kConnectionStart + call + after;
    ASSERT_EQ(::send(conn.client, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    std::string got;
    ASSERT_TRUE(Readable(conn.served));
    while (got.size() < kConnectionStart.size() + call.size()) {
      errno = 0;
      const ssize_t n = ReadInto(conn.served, got);
      if (n < 0 && errno == EAGAIN) {
        ASSERT_TRUE(Readable(conn.served));
        continue;
      }
      ASSERT_GT(n, 0) << std::strerror(errno);
    }
    // The call after it is never given.
    errno = 0;
    EXPECT_EQ(ReadInto(conn.served, got), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(got, kConnectionStart + call);
    size_t off = 0;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      iovec iov{const_cast<char*>(answer.data() + off), c.writes[i]};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      ASSERT_EQ(::sendmsg(conn.served, &m, MSG_NOSIGNAL), static_cast<ssize_t>(c.writes[i]));
      off += c.writes[i];
      if (i + 1 < c.writes.size()) {
        // Mid-frame: the connection goes on.
        pollfd p{conn.client, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char part[64];
        ASSERT_EQ(::recv(conn.client, part, sizeof part, MSG_DONTWAIT), static_cast<ssize_t>(c.writes[i]));
      }
    }
    std::string back = answer.substr(0, c.writes.size() > 1 ? c.writes[0] : 0);
    char buf[256];
    for (;;) {
      const ssize_t r = ::recv(conn.client, buf, sizeof buf, 0);
      if (r <= 0) {
        EXPECT_EQ(r, 0) << std::strerror(errno);
        break;
      }
      back.append(buf, static_cast<size_t>(r));
    }
    EXPECT_EQ(back, answer + goaway);
    // What the framework writes after is not sent; the peer's close ends
    // the connection for the reader.
    iovec iov{const_cast<char*>(answer.data()), answer.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    EXPECT_EQ(::sendmsg(conn.served, &m, MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    ::shutdown(conn.client, SHUT_WR);
    ASSERT_TRUE(Readable(conn.served));
    EXPECT_EQ(ReadInto(conn.served, got), 0);
    EXPECT_EQ(got, kConnectionStart + call);
    gate->Stop();
  }
}

// A gate that stops ends its connections: a read of one fails, even with
// bytes it had taken for the reader.
TEST(FrameGate, AStoppedGateEndsItsConnections) {
  auto gate = NewGate();
  ASSERT_TRUE(gate);
  TcpPair conn;
  ASSERT_GE(conn.served, 0);
  ASSERT_EQ(gate->Adopt(conn.served), nullptr);
  const std::string sent = kConnectionStart + Frame(kPing, 0, 0, std::string(8, 'p'));
  ASSERT_EQ(::send(conn.client, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(Readable(conn.served));
  std::string got;
  // A small buffer: the rest waits in the gate.
  ASSERT_EQ(ReadInto(conn.served, got, 4), 4);
  gate->Stop();
  errno = 0;
  EXPECT_EQ(ReadInto(conn.served, got), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(got, sent.substr(0, 4));
  char c;
  EXPECT_EQ(::recv(conn.client, &c, 1, 0), 0);
}

}  // namespace

namespace {

// A connection under the gate whose frames a test writes as its peer and
// reads as the framework.
struct GatedConn {
  TcpPair pair;
  std::string got;   // what the framework has read
  std::string sent;  // what the peer has sent
  explicit GatedConn(FrameGate& gate) {
    if (pair.served < 0 || gate.Adopt(pair.served) != nullptr) return;
    ok = Send(kConnectionStart) && ReadUpTo(sent.size());
  }
  bool ok = false;
  bool Send(const std::string& bytes) {
    sent += bytes;
    return ::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads as the framework until it has `n` bytes.
  bool ReadUpTo(size_t n) {
    while (got.size() < n) {
      if (!Readable(pair.served) || ReadInto(pair.served, got) <= 0) return false;
    }
    return true;
  }
  // The framework ends call `stream`.
  bool Answer(uint32_t stream) {
    const std::string trailers = Frame(kHeaders, kEndHeaders | kEndStream, stream, Field("grpc-status", "0"));
    iovec iov{const_cast<char*>(trailers.data()), trailers.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    return ::sendmsg(pair.served, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(trailers.size());
  }
  // What the peer has been sent up to `bytes` in all.
  std::string peerGot;
  bool PeerReads(size_t bytes) {
    while (peerGot.size() < bytes) {
      if (!Readable(pair.client)) return false;
      char buf[4096];
      const ssize_t n = ::recv(pair.client, buf, sizeof buf, 0);
      if (n <= 0) return false;
      peerGot.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the framework can read nothing now, all the peer sent having
  // come to the gate.
  bool NothingMore() {
    std::string more;
    const ssize_t n = ReadInto(pair.served, more);
    got += more;
    return n < 0 && errno == EAGAIN;
  }
};

std::string Call(uint32_t stream, const std::string& path = "/TargetAgent/GetVersion") {
  return Frame(kHeaders, kEndHeaders | kEndStream, stream, CallBlock(path));
}

}  // namespace

// The calls that run on the server's threads are given to the framework
// only while their connection's are fewer than its share: the next waits
// in the gate, with its stream's frames and the header blocks after it,
// until one of the connection's calls ends (the connection's own frames
// pass ahead of it); then the gate pings the peer, whose answer wakes the
// framework's read and is not given to it. A wait for a lock, which holds
// no thread, passes while the connection is at its share.
TEST(FrameGate, ACallPastItsConnectionsShareOfTheThreadsWaitsInTheGate) {
  auto gate = NewGate();
  ASSERT_TRUE(gate);
  GatedConn c(*gate);
  ASSERT_TRUE(c.ok);
  std::string calls;
  uint32_t stream = 1;
  for (size_t i = 0; i < kCallsHandledEachConnection; ++i, stream += 2) calls += Call(stream);
  calls += Call(stream, std::string(kLockMethod));
  stream += 2;
  ASSERT_TRUE(c.Send(calls));
  const size_t given = c.sent.size();
  const uint32_t waiting = stream;
  const std::string ping = Frame(kPing, 0, 0, std::string(8, 'p'));
  ASSERT_TRUE(c.Send(Call(waiting) + ping));
  ASSERT_TRUE(c.ReadUpTo(given + ping.size()));
  EXPECT_TRUE(c.NothingMore());
  EXPECT_EQ(c.got, c.sent.substr(0, given) + ping);
  // The framework ends the first call: the waiting one is let in.
  ASSERT_TRUE(c.Answer(1));
  const std::string trailers = Frame(kHeaders, kEndHeaders | kEndStream, 1, Field("grpc-status", "0"));
  const std::string wake = Frame(kPing, 0, 0, "gatewake");
  ASSERT_TRUE(c.PeerReads(trailers.size() + wake.size()));
  EXPECT_EQ(c.peerGot, trailers + wake);
  const std::string ack = Frame(kPing, 0x1, 0, "gatewake");
  const std::string after = Frame(kPing, 0, 0, std::string(8, 'q'));
  ASSERT_TRUE(c.Send(ack + after));
  const std::string expected = c.sent.substr(0, given) + ping + Call(waiting) + after;
  ASSERT_TRUE(c.ReadUpTo(expected.size()));
  EXPECT_EQ(c.got, expected);
}

// All connections' calls on the server's threads are bounded, and the
// connections that wait for a place get one in the order they came: a
// connection that holds its share and more waiting is let in after one
// that waited for its first call, however soon its own call ends.
TEST(FrameGate, ConnectionsWaitingForAThreadAreLetInInTheOrderTheyCame) {
  auto gate = NewGate();
  ASSERT_TRUE(gate);
  static_assert(kMaxCallsHandled % kCallsHandledEachConnection == 0);
  std::vector<std::unique_ptr<GatedConn>> full;
  for (size_t i = 0; i < kMaxCallsHandled / kCallsHandledEachConnection; ++i) {
    full.push_back(std::make_unique<GatedConn>(*gate));
    GatedConn& c = *full.back();
    ASSERT_TRUE(c.ok);
    std::string calls;
    for (uint32_t k = 0; k < kCallsHandledEachConnection; ++k) calls += Call(1 + 2 * k);
    ASSERT_TRUE(c.Send(calls));
    ASSERT_TRUE(c.ReadUpTo(c.sent.size()));
  }
  // The flooder's next call waits for its own calls; the engine's first
  // for any place.
  GatedConn& flooder = *full.front();
  const size_t flooderGiven = flooder.sent.size();
  ASSERT_TRUE(flooder.Send(Call(1 + 2 * kCallsHandledEachConnection)));
  GatedConn engine(*gate);
  ASSERT_TRUE(engine.ok);
  const size_t engineGiven = engine.sent.size();
  ASSERT_TRUE(engine.Send(Call(1)));
  EXPECT_TRUE(flooder.NothingMore());
  EXPECT_TRUE(engine.NothingMore());
  EXPECT_EQ(flooder.got.size(), flooderGiven);
  EXPECT_EQ(engine.got.size(), engineGiven);
  // The flooder's first call ends: the place is the engine's.
  ASSERT_TRUE(flooder.Answer(1));
  const std::string wake = Frame(kPing, 0, 0, "gatewake");
  ASSERT_TRUE(engine.PeerReads(wake.size()));
  EXPECT_EQ(engine.peerGot, wake);
  ASSERT_TRUE(engine.Send(Frame(kPing, 0x1, 0, "gatewake")));
  ASSERT_TRUE(engine.ReadUpTo(engine.sent.size() - wake.size()));
  EXPECT_EQ(engine.got, engine.sent.substr(0, engine.sent.size() - wake.size()));
  EXPECT_TRUE(flooder.NothingMore());
  EXPECT_EQ(flooder.got.size(), flooderGiven);
  // Another of its calls ends: now the flooder's.
  ASSERT_TRUE(flooder.Answer(3));
  const std::string trailers1 = Frame(kHeaders, kEndHeaders | kEndStream, 1, Field("grpc-status", "0"));
  const std::string trailers3 = Frame(kHeaders, kEndHeaders | kEndStream, 3, Field("grpc-status", "0"));
  ASSERT_TRUE(flooder.PeerReads(trailers1.size() + trailers3.size() + wake.size()));
  EXPECT_EQ(flooder.peerGot, trailers1 + trailers3 + wake);
  ASSERT_TRUE(flooder.Send(Frame(kPing, 0x1, 0, "gatewake")));
  ASSERT_TRUE(flooder.ReadUpTo(flooder.sent.size() - wake.size()));
  EXPECT_EQ(flooder.got, flooder.sent.substr(0, flooder.sent.size() - wake.size()));
}

namespace {

constexpr uint8_t kRstStream = 0x3, kWindowUpdate = 0x8;
const std::string kGetVersion = "/TargetAgent/GetVersion";
const std::string kStoreFile = "/TargetAgent/StoreFile";
// A request message of two bytes, with its prefix.
const std::string kMessage = std::string("\0\0\0\0\x02", 5) + "ab";

// A call's headers without the end of its request.
std::string Open(uint32_t stream, const std::string& path = kGetVersion) {
  return Frame(kHeaders, kEndHeaders, stream, CallBlock(path));
}

std::unique_ptr<FrameGate> OneRequestGate() { return NewGate({kGetVersion}); }

// A GetVersion call's header block as a client writes it: the first puts
// its fields in the decoder's table, each later one names them there.
std::string IndexedCallBlock(bool first) {
  const std::pair<std::string, std::string> fields[] = {{":path", kGetVersion},
                                                        {":authority", "agent"},
                                                        {"content-type", "application/grpc"},
                                                        {"te", "trailers"},
                                                        {"authorization", kBearer}};
  // :method POST and :scheme http, from the static table.
  std::string b = "\x83\x86";
  if (first) {
    for (const auto& [name, value] : fields) {
      std::string f = Field(name, value);
      f[0] = '\x40';
      b += f;
    }
    return b;
  }
  // The last put in is the table's first (62).
  for (int i = 0; i < 5; ++i) b.push_back(static_cast<char>(0x80 | (66 - i)));
  return b;
}

}  // namespace

// A call whose one request has not ended waits in the gate: its header
// block, and its stream's frames after it, reach the framework once the
// request ends. The frames of streams already given to the framework, and
// the connection's own, pass ahead of it; a later header block, of a call
// that would not wait itself, waits behind it, so that the framework
// decodes header blocks in the order they were sent.
TEST(FrameGate, AHalfSentCallWaitsInTheGateWhileOtherStreamsFramesPassAhead) {
  const std::string window = std::string("\0\0\x10\0", 4);
  // Before: stream 1 (a stream of requests, given at once), then stream 3
  // (one request, not ended).
  const std::string before = Open(1, kStoreFile) + Open(3) + Frame(kData, 0, 3, kMessage.substr(0, 3));
  // Frames that pass ahead of the held call, and frames that wait.
  const std::string passing1 = Frame(kData, 0, 1, kMessage);
  const std::string ping = Frame(kPing, 0, 0, std::string(8, 'p'));
  const std::string connWindow = Frame(kWindowUpdate, 0, 0, window);
  const std::string window3 = Frame(kWindowUpdate, 0, 3, window);
  const std::string later5 = Open(5, kStoreFile) + Frame(kData, 0, 5, kMessage);
  const std::string passing1End = Frame(kData, kEndStream, 1, "");
  struct Case {
    const char* name;
    std::string end;  // what ends call 3's request
  } cases[] = {
      {"DATA that ends the stream", Frame(kData, kEndStream, 3, kMessage.substr(3))},
      {"an empty DATA frame that ends the stream",
       Frame(kData, 0, 3, kMessage.substr(3)) + Frame(kData, kEndStream, 3, "")},
      {"trailers", Frame(kData, 0, 3, kMessage.substr(3)) +
                       Frame(kHeaders, kEndHeaders | kEndStream, 3, Field("x-end", "yes"))},
      {"trailers in a HEADERS and a CONTINUATION",
       Frame(kData, 0, 3, kMessage.substr(3)) + Frame(kHeaders, kEndStream, 3, Field("x-end", "yes")) +
           Frame(kContinuation, kEndHeaders, 3, Field("x-more", "no"))},
      {"a reset", Frame(kRstStream, 0, 3, std::string("\0\0\0\x08", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = OneRequestGate();
    ASSERT_TRUE(gate);
    GatedConn conn(*gate);
    ASSERT_TRUE(conn.ok);
    const size_t start = conn.got.size();
    ASSERT_TRUE(conn.Send(before + passing1 + ping + window3 + connWindow + later5 + passing1End));
    const std::string ahead = Open(1, kStoreFile) + passing1 + ping + connWindow + passing1End;
    ASSERT_TRUE(conn.ReadUpTo(start + ahead.size()));
    EXPECT_TRUE(conn.NothingMore());
    EXPECT_EQ(conn.got.substr(start), ahead);
    // The request ends: the held call, its frames, and the block behind it
    // with its own, in the order they came.
    ASSERT_TRUE(conn.Send(c.end));
    const std::string held = Open(3) + Frame(kData, 0, 3, kMessage.substr(0, 3)) + window3;
    // What ends it is 3's own frames and follows them; 5's come after.
    std::string expected = ahead + held;
    if (std::string(c.name).rfind("trailers", 0) == 0) {
      // The trailers are a header block after 5's: they wait behind it.
      const std::string data = Frame(kData, 0, 3, kMessage.substr(3));
      expected += data + later5 + c.end.substr(data.size());
    } else {
      expected += c.end + later5;
    }
    ASSERT_TRUE(conn.ReadUpTo(start + expected.size()));
    EXPECT_TRUE(conn.NothingMore());
    EXPECT_EQ(conn.got.substr(start), expected);
  }
}

// Calls whose requests have not ended take no place on the server's
// threads: connections holding many more of them than the threads let in
// leave the places to another connection's call, given at once, and a call
// that ends its request after them takes a place as any call does.
TEST(FrameGate, HalfSentCallsTakeNoPlaceOnTheServersThreads) {
  auto gate = OneRequestGate();
  ASSERT_TRUE(gate);
  std::vector<std::unique_ptr<GatedConn>> flood;
  for (size_t i = 0; i < kMaxCallsHandled / kCallsHandledEachConnection + 2; ++i) {
    flood.push_back(std::make_unique<GatedConn>(*gate));
    GatedConn& c = *flood.back();
    ASSERT_TRUE(c.ok);
    std::string calls;
    for (uint32_t k = 0; k < 2 * kCallsHandledEachConnection; ++k) {
      calls += Open(1 + 2 * k) + Frame(kData, 0, 1 + 2 * k, kMessage.substr(0, 4));
    }
    ASSERT_TRUE(c.Send(calls));
    EXPECT_TRUE(c.NothingMore());
    EXPECT_EQ(c.got, kConnectionStart);
  }
  GatedConn engine(*gate);
  ASSERT_TRUE(engine.ok);
  ASSERT_TRUE(engine.Send(Call(1) + Open(3) + Frame(kData, kEndStream, 3, kMessage)));
  ASSERT_TRUE(engine.ReadUpTo(engine.sent.size()));
  EXPECT_EQ(engine.got, engine.sent);
  // The first flood connection ends its first call's request: it goes on,
  // and the second still waits.
  GatedConn& first = *flood.front();
  ASSERT_TRUE(first.Send(Frame(kData, kEndStream, 1, kMessage.substr(4))));
  const std::string given = Open(1) + Frame(kData, 0, 1, kMessage.substr(0, 4)) +
                            Frame(kData, kEndStream, 1, kMessage.substr(4));
  ASSERT_TRUE(first.ReadUpTo(kConnectionStart.size() + given.size()));
  EXPECT_TRUE(first.NothingMore());
  EXPECT_EQ(first.got, kConnectionStart + given);
}

// What a connection's half-sent calls may hold is bounded: they are among
// the calls it may hold at once, and one more ends the connection; once the
// gate holds kHeldBytes of them, the first goes on before its request ends
// (the rest of its frame in progress passing as it comes), as one of the
// agent's kMaxLargeRequests, and a connection whose call would be one more
// is ended.
TEST(FrameGate, WhatHalfSentCallsHoldIsBounded) {
  {
    SCOPED_TRACE("calls");
    auto gate = OneRequestGate();
    ASSERT_TRUE(gate);
    GatedConn c(*gate);
    ASSERT_TRUE(c.ok);
    std::string calls;
    for (uint32_t k = 0; k < kMaxConcurrentCalls; ++k) {
      calls += Frame(kHeaders, kEndHeaders, 1 + 2 * k, IndexedCallBlock(k == 0));
    }
    ASSERT_LT(calls.size(), kHeldBytes);
    ASSERT_TRUE(c.Send(calls));
    EXPECT_TRUE(c.NothingMore());
    ASSERT_TRUE(c.Send(Frame(kHeaders, kEndHeaders, 1 + 2 * kMaxConcurrentCalls, IndexedCallBlock(false))));
    ASSERT_TRUE(Readable(c.pair.served));
    std::string more;
    errno = 0;
    EXPECT_LT(ReadInto(c.pair.served, more), 0);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(c.got, kConnectionStart);
  }
  {
    SCOPED_TRACE("bytes");
    auto gate = OneRequestGate();
    ASSERT_TRUE(gate);
    // A request of kHeldBytes and more, in frames of 8 KiB.
    const std::string chunk(8192, 'x');
    std::string request;
    for (size_t n = 0; n < kHeldBytes; n += chunk.size()) request += Frame(kData, 0, 1, chunk);
    std::vector<std::unique_ptr<GatedConn>> conns;
    for (size_t i = 0; i < kMaxLargeRequests; ++i) {
      conns.push_back(std::make_unique<GatedConn>(*gate));
      GatedConn& c = *conns.back();
      ASSERT_TRUE(c.ok);
      ASSERT_TRUE(c.Send(Open(1) + request));
      ASSERT_TRUE(c.ReadUpTo(c.sent.size())) << "connection " << i;
      EXPECT_EQ(c.got, c.sent);
    }
    GatedConn over(*gate);
    ASSERT_TRUE(over.ok);
    ASSERT_TRUE(over.Send(Open(1) + request));
    ASSERT_TRUE(Readable(over.pair.served));
    std::string more;
    errno = 0;
    EXPECT_LT(ReadInto(over.pair.served, more), 0);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(over.got, kConnectionStart);
    // One of them ends its request: a large request has room again.
    ASSERT_TRUE(conns.front()->Send(Frame(kData, kEndStream, 1, "")));
    ASSERT_TRUE(conns.front()->ReadUpTo(conns.front()->sent.size()));
    GatedConn again(*gate);
    ASSERT_TRUE(again.ok);
    ASSERT_TRUE(again.Send(Open(1) + request));
    ASSERT_TRUE(again.ReadUpTo(again.sent.size()));
    EXPECT_EQ(again.got, again.sent);
  }
}

// A connection's descriptor closed by the program, however it is closed,
// is let go of before its number can be another socket's: that socket's
// reads are the system's (bytes the gate would end a connection for pass
// as they are).
TEST(FrameGate, ANumberClosedAndTakenByAnotherSocketIsThatSockets) {
  struct Case {
    const char* name;
    std::function<int(int other, int number)> reuse;  // the number, now `other`'s socket
  } cases[] = {
      {"close", [](int other, int number) {
         ::close(number);
         return ::fcntl(other, F_DUPFD, number);
       }},
      {"dup2 onto it", [](int other, int number) { return ::dup2(other, number); }},
      {"dup3 onto it", [](int other, int number) { return ::dup3(other, number, O_CLOEXEC); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = NewGate();
    ASSERT_TRUE(gate);
    TcpPair adopted, other;
    ASSERT_GE(adopted.served, 0);
    ASSERT_GE(other.served, 0);
    const int number = adopted.served;
    ASSERT_EQ(gate->Adopt(number), nullptr);
    ASSERT_EQ(c.reuse(other.served, number), number);
    adopted.served = -1;
    const std::string bytes = "not a connection preface";
    ASSERT_EQ(::send(other.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    while (got.size() < bytes.size()) {
      ASSERT_TRUE(Readable(number));
      ASSERT_GT(ReadInto(number, got), 0) << std::strerror(errno);
    }
    EXPECT_EQ(got, bytes);
    ::close(number);
  }
}

}  // namespace lumetra::grpcserver
