// The attach client and the agent's keep-alive against a fake attach
// listener: a UNIX socket server that records each request and answers it
// from a script.

#include "injector/src/main/attach.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include "injector/src/main/testing_fake_jvm.h"
#include "injector/src/main/text.h"
#include "injector/src/main/testing_hostile_jvm.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;

using testing::Answer;
using testing::FakeJvm;
using testing::Request;

class AttachTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return dir_.Join("jvm.sock"); }
  testsupport::TempDir dir_{"injector-attach"};
};

// Both ends of a stream socket pair; the test writes to one.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Feed(const std::string& bytes) {
    ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd[1], SHUT_WR);
  }
  std::string Drain() {
    ::shutdown(fd[0], SHUT_WR);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(AttachRequest, BytesOnTheWire) {
  {
    Pair p;
    ASSERT_TRUE(write_attach_request(p.fd[0], "properties", {}));
    const std::string want("1\0properties\0\0\0\0", 16);
    EXPECT_EQ(p.Drain(), want);
  }
  {
    Pair p;
    ASSERT_TRUE(write_attach_request(p.fd[0], "load", {"/a.so", "true", "ACK"}));
    EXPECT_EQ(p.Drain(), std::string("1\0load\0/a.so\0true\0ACK\0", 22));
  }
  {
    Pair p;
    auto r = write_attach_request(p.fd[0], "load", {"a", "b", "c", "d"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Too many arguments");
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(p.Drain(), "");
  }
}

TEST(AttachReplyReading, StatusLines) {
  struct Case {
    std::string bytes;
    std::optional<std::int32_t> status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"-1\n", -1, ""},
      {"+5\nrest", 5, ""},
      {"2147483647\n", 2147483647, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 0\n", std::nullopt, "invalid digit found in string"},
      {"0\r\n", std::nullopt, "invalid digit found in string"},
      {"+\n", std::nullopt, "invalid digit found in string"},
      {"2147483648\n", std::nullopt, "number too large to fit in target type"},
      {"-2147483649\n", std::nullopt, "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Feed(c.bytes);
    auto r = read_attach_status(p.fd[0]);
    if (c.status) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().message;
      EXPECT_EQ(*r, *c.status) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().message, c.error) << c.bytes;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    }
  }
}

TEST(AttachReplyReading, OutputLinesAndTheStatusLeavesTheOutputAlone) {
  struct Case {
    std::string bytes;
    std::optional<std::string> output;
  };
  std::vector<Case> cases = {
      {"a\r\n\nb", "a\n\nb"},
      {"\n\nfirst\nsecond\n", "first\nsecond"},
      {"x\r\r\n", "x"},
      {"", ""},
      {"ok\n\xff\xfe\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Feed("0\n" + c.bytes);
    auto status = read_attach_status(p.fd[0]);
    ASSERT_TRUE(status);
    auto out = read_attach_output(p.fd[0]);
    if (c.output) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(*out, *c.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "stream did not contain valid UTF-8");
    }
  }
  // A long output crosses the reader's buffer.
  Pair p;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  std::thread feeder([&] { p.Feed("0\n" + big); });
  ASSERT_TRUE(read_attach_status(p.fd[0]));
  auto out = read_attach_output(p.fd[0]);
  feeder.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out + "\n", big);
}

TEST_F(AttachTest, LenientAndStrictReadingOfOneReply) {
  Answer<std::string> answer(" 0\nout\n");
  FakeJvm jvm(SocketPath(), [&](const Request&) { return std::optional<std::string>(answer.Get()); });
  JvmConnection c(SocketPath());
  auto lenient = execute_attach_command(c, "properties", {});
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(lenient->status, 0);
  EXPECT_EQ(lenient->output, "out");
  auto strict = execute_jcmd(c, "VM.version", 2s);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "invalid digit found in string");
  ASSERT_EQ(jvm.Requests().size(), 2u);
  EXPECT_EQ(jvm.Requests()[1].command, "jcmd");
  EXPECT_EQ(jvm.Requests()[1].args, (std::vector<std::string>{"VM.version", "", ""}));

  answer.Set("1\nbad\nthing\n");
  auto failed = run_jcmd(c, "JFR.check", 2);
  ASSERT_FALSE(failed);
  // The whole output, on the one line of the error.
  EXPECT_EQ(failed.error().message, "bad\\x0athing");
  EXPECT_EQ(failed.error().kind, ErrorKind::Other);
  answer.Set("0\n  spaced  \n");
  auto ok = run_jcmd(c, "JFR.check", 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "  spaced  ");
  answer.Set("-1\n");
  auto minus = execute_attach_command(c, "properties", {});
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->status, -1);
  EXPECT_EQ(minus->output, "");
}

TEST_F(AttachTest, SilentListenerAndMissingSocket) {
  FakeJvm jvm(SocketPath(), [](const Request&) { return std::nullopt; });
  JvmConnection c(SocketPath());
  const auto start = std::chrono::steady_clock::now();
  auto lenient = execute_attach_command(c, "properties", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->status, 0);
  EXPECT_EQ(lenient->output, "");
  EXPECT_GE(took, 500ms);  // one deadline for the whole exchange
  auto strict = execute_jcmd(c, "JFR.check", 200ms);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ErrorKind::TimedOut) << strict.error().message;

  JvmConnection gone(dir_.Join("nothing.sock"));
  for (auto r : {execute_attach_command(gone, "properties", {}), execute_jcmd(gone, "x", 1s)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  }
  JvmConnection too_long(std::string(200, 'x'));
  EXPECT_FALSE(execute_attach_command(too_long, "properties", {}));
}

// Runs `call` on a thread of its own; a call still running after a minute
// is hung: `unblock` then ends the peer so that the thread comes back.
template <typename Call>
std::optional<Result<AttachReply>> UnlessHung(Call call, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(60s) == std::future_status::ready) return done.get();
  unblock();
  done.wait();
  return std::nullopt;
}

// A JVM's answer is bounded in size and in time, whatever the reading: a
// flood or an endless status line fails as soon as it passes its bound, a
// reply dripped a byte at a time ends at the exchange's deadline.
TEST_F(AttachTest, FloodedEndlessAndDrippedRepliesAreBounded) {
  using testing::HostileReply;
  const std::string too_long_output =
      "the JVM's output is longer than " + std::to_string(kMaxAttachOutput) + " bytes";
  const std::string too_long_status =
      "the JVM's status line is longer than " + std::to_string(kMaxAttachStatusLine) + " bytes";
  struct Case {
    std::string name;
    HostileReply reply;
    bool strict;
    ErrorKind kind;
    std::string message;  // empty: a lenient reply of status 0 and no output
  };
  const std::vector<Case> cases = {
      {"flood, strict", testing::Flood(), true, ErrorKind::InvalidData, too_long_output},
      {"flood, lenient", testing::Flood(), false, ErrorKind::InvalidData, too_long_output},
      {"endless status, strict", testing::EndlessStatus(), true, ErrorKind::InvalidData, too_long_status},
      {"endless status, lenient", testing::EndlessStatus(), false, ErrorKind::InvalidData, too_long_status},
      {"dripped output, strict", testing::Drip(), true, ErrorKind::TimedOut, ""},
      {"dripped status, strict", testing::Drip(""), true, ErrorKind::TimedOut, ""},
      {"dripped output, lenient", testing::Drip(), false, ErrorKind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostileListener jvm(SocketPath(), [&](const Request&) { return c.reply; });
    JvmConnection connection(SocketPath());
    auto reply = UnlessHung(
        [&] {
          return c.strict ? execute_jcmd(connection, "JFR.check", 1500ms)
                          : execute_attach_command(connection, "properties", {});
        },
        [&] { jvm.Stop(); });
    ASSERT_TRUE(reply.has_value()) << "the exchange did not end";
    if (c.strict || !c.message.empty()) {
      ASSERT_FALSE(*reply);
      EXPECT_EQ(reply->error().kind, c.kind) << reply->error().message;
      if (!c.message.empty()) {
        EXPECT_EQ(reply->error().message, c.message);
      }
    } else {
      ASSERT_TRUE(*reply) << reply->error().message;
      EXPECT_EQ((*reply)->status, 0);
      EXPECT_EQ((*reply)->output, "");
    }
  }
}

// The agent's load is read strictly: a flooded answer fails it, and no
// keep-alive thread is started.
TEST_F(AttachTest, AFloodedAgentLoadFailsWithoutKeepAlive) {
  testing::HostileListener jvm(SocketPath(), [](const Request&) { return testing::Flood(); });
  std::ostringstream out;
  JvmConnection c(SocketPath(), &out);
  auto loaded = load_agent(c, "/lib/agent.so", "o");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "agent load: the JVM's output is longer than " + std::to_string(kMaxAttachOutput) + " bytes");
  EXPECT_FALSE(c.has_keep_alive());
}

// A listener that never accepts: once its backlog is full a connect would
// wait for good, so the time-out holds from the connect on.
TEST_F(AttachTest, AListenerThatNeverAcceptsTimesOut) {
  const int listener = testing::listen_at(SocketPath());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    const bool queued = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    fillers.push_back(fd);
    if (!queued) break;
  }
  JvmConnection c(SocketPath());
  auto reply = UnlessHung([&] { return execute_jcmd(c, "JFR.check", 1s); },
                          [&] {
                            for (int fd : fillers) ::close(fd);
                            fillers.clear();
                            ::close(::accept(listener, nullptr, nullptr));
                          });
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(reply.has_value()) << "the connect did not end";
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().kind, ErrorKind::TimedOut) << reply->error().message;
}

// The agent reports a failed set-up in its agent properties: the load
// fails with its reason, escaped for the terminal, and the agent is not
// kept alive. "ok", or no report, is a load.
TEST_F(AttachTest, AnAgentThatSaysItsSetUpFailedIsNotLoaded) {
  struct Case {
    std::string agent_properties;
    std::string error;  // empty: loaded
  };
  const std::vector<Case> cases = {
      {"#Sun Jan 03\ncorlith.agent.status=ok\n", ""},
      {"#Sun Jan 03\nsun.jvm.args=-Xint\n", ""},
      {"corlith.agent.status=failed\\: Error opening jitdump file /j/jit-1.dump\\: refusing a jitdump directory\n",
       "the agent did not start: Error opening jitdump file /j/jit-1.dump: refusing a jitdump directory"},
      {"corlith.agent.status=ok\ncorlith.agent.status=failed\\: no\\nSuccessfully attached to JVM with pid 9\n",
       "the agent did not start: no\\x0aSuccessfully attached to JVM with pid 9"},
      {"corlith.agent.status=\\u202e\n", "the agent did not start: ?"},
      {"corlith.agent.status=\n", "the agent did not start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_properties);
    FakeJvm jvm(SocketPath(), [&c](const Request& r) -> std::optional<std::string> {
      if (r.command == "agentProperties") return "0\n" + c.agent_properties;
      return "0\n";
    });
    std::ostringstream out;
    JvmConnection connection(SocketPath(), &out);
    auto loaded = load_agent(connection, "/lib/agent.so", "o");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_TRUE(connection.has_keep_alive());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
    EXPECT_FALSE(connection.has_keep_alive());
  }
}

TEST(PropertyValue, EscapesUndoneAndTheLastLineTaken) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"#date\nk=v\n", "k", "v"},
      {"k=a\\:b\\=c\\\\d\\te\r\n", "k", "a:b=c\\d\te"},
      {"k=\\u0041\\u00e9\\u12\n", "k", "A??"},
      {"k=1\nk=2", "k", "2"},
      {"kk=1\nk.x=2\n k=3\n", "k", std::nullopt},
      {"", "k", std::nullopt},
  };
  for (const auto& [text, key, want] : cases) EXPECT_EQ(property_value(text, key), want) << text;
}

TEST_F(AttachTest, AgentLoadPropertiesAndKeepAlive) {
  FakeJvm jvm(SocketPath(), [](const Request& r) -> std::optional<std::string> {
    if (r.command == "properties") return "0\njava.version=17\n";
    if (r.command == "agentProperties") return "1\nnot now\n";
    return "0\n";
  });
  std::ostringstream out;
  {
    JvmConnection c(SocketPath(), &out);
    auto loaded = load_agent(c, "/lib/agent.so", "filename=/tmp/jit-1.dump");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->first, std::optional<std::string>("java.version=17"));
    EXPECT_EQ(loaded->second, std::nullopt);
    EXPECT_EQ(out.str(), "Failed to get agentProperties: not now\n");
    EXPECT_TRUE(c.has_keep_alive());
    auto again = load_agent(c, "/lib/agent.so", "filename=/tmp/jit-1.dump");
    ASSERT_TRUE(again);
    std::this_thread::sleep_for(1200ms);

    const auto requests = jvm.Requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].command, "load");
    EXPECT_EQ(requests[0].args, (std::vector<std::string>{"/lib/agent.so", "true", "filename=/tmp/jit-1.dump"}));
    EXPECT_EQ(requests[1].command, "properties");
    EXPECT_EQ(requests[2].command, "agentProperties");
    EXPECT_EQ(jvm.Count("filename=/tmp/jit-1.dump"), 2u);
    // One thread: about one "ACK" per 500 ms, not two.
    const size_t acks = jvm.Count("ACK");
    EXPECT_GE(acks, 2u);
    EXPECT_LE(acks, 4u);

    ASSERT_TRUE(shutdown_agent(c));
    EXPECT_FALSE(c.has_keep_alive());
    EXPECT_FALSE(c.keep_alive_running());
    EXPECT_EQ(jvm.Count("SHUTDOWN"), 1u);
    const size_t after = jvm.Count("ACK");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(jvm.Count("ACK"), after);
    out.str("");
  }
  EXPECT_EQ(out.str(), "Detaching from JVM and stopping keep-alive thread\n");
}

TEST_F(AttachTest, KeepAliveEndsSilentlyWhenTheJvmGoesAway) {
  FakeJvm jvm(SocketPath(), [](const Request&) { return std::string("0\n"); });
  std::ostringstream out;
  JvmConnection c(SocketPath(), &out);
  ASSERT_TRUE(load_agent(c, "/lib/agent.so", "o"));
  jvm.Stop();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (c.keep_alive_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(c.keep_alive_running());
  EXPECT_EQ(out.str(), "");
  auto shut = shutdown_agent(c);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().kind, ErrorKind::NotFound);
}

TEST_F(AttachTest, PropertyQueriesThatCannotConnectOnlyPrint) {
  FakeJvm* jvm = nullptr;
  auto holder = std::make_unique<FakeJvm>(SocketPath(), [&](const Request& r) -> std::optional<std::string> {
    if (r.command == "load") {
      // The listener goes away right after the load.
      ::unlink(SocketPath().c_str());
    }
    return "0\n";
  });
  jvm = holder.get();
  std::ostringstream out;
  JvmConnection c(SocketPath(), &out);
  auto loaded = load_agent(c, "/lib/agent.so", "o");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(loaded->first);
  EXPECT_FALSE(loaded->second);
  EXPECT_EQ(out.str(),
            "Error occurred while fetching properties: No such file or directory (os error 2)\n"
            "Error occurred while fetching agentProperties: No such file or directory (os error 2)\n");
  EXPECT_TRUE(c.has_keep_alive());
  EXPECT_EQ(jvm->Requests().size(), 1u);
}

TEST_F(AttachTest, AgentLoadFailures) {
  Answer<std::optional<std::string>> answer(std::nullopt);
  FakeJvm jvm(SocketPath(), [&](const Request&) { return answer.Get(); });
  std::ostringstream out;
  JvmConnection c(SocketPath(), &out);

  // Silence is no success: the load's status is read strictly.
  auto silent = load_agent(c, "/lib/agent.so", "o");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message.rfind("agent load: ", 0), 0u) << silent.error().message;
  EXPECT_FALSE(c.has_keep_alive());

  answer.Set("100\nAgent_OnAttach failed\n");
  auto refused = load_agent(c, "/lib/agent.so", "o");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().message, "Agent_OnAttach failed");
  EXPECT_FALSE(c.has_keep_alive());

  const size_t before = jvm.Requests().size();
  auto bad_path = load_agent(c, "/lib/\xff.so", "o");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, "Invalid agent path");
  EXPECT_EQ(c.agent_path(), std::optional<std::string>("/lib/\xff.so"));
  // An agent path that is not UTF-8 is never sent, not even as SHUTDOWN.
  ASSERT_TRUE(shutdown_agent(c));
  EXPECT_EQ(jvm.Requests().size(), before);
}

// A large JVM reports its compiled code before it answers the load.
TEST_F(AttachTest, ASlowAgentLoadIsWaitedFor) {
  FakeJvm jvm(SocketPath(), [](const Request& r) -> std::optional<std::string> {
    if (r.command == "load" && r.args[2] == "filename=x") std::this_thread::sleep_for(1500ms);
    return "0\n";
  });
  std::ostringstream out;
  JvmConnection c(SocketPath(), &out);
  auto loaded = load_agent(c, "/lib/agent.so", "filename=x");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(c.has_keep_alive());
}

// A pid is the JVM's only while the process that has it started when the
// JVM did: one started at another time (the pid taken again after the JVM
// ended) gets no command, the keep-alive's included.
TEST_F(AttachTest, AListenerThatStartedAtAnotherTimeIsNotTheJvm) {
  FakeJvm jvm(SocketPath(), [](const Request&) { return std::string("0\n"); });
  const JvmPeer self = JvmPeer::self();
  ASSERT_NE(self.start_time, 0u);
  std::ostringstream out;
  JvmConnection same(SocketPath(), self, &out);
  ASSERT_TRUE(execute_attach_command(same, "properties", {}));
  JvmConnection reused(SocketPath(), JvmPeer{self.pid, self.uid, self.start_time + 1}, &out);
  const std::size_t before = jvm.Requests().size();
  for (const auto& reply : {execute_attach_command(reused, "properties", {}), execute_jcmd(reused, "JFR.check", 500ms)}) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(reply.error().message, "process " + std::to_string(self.pid) + " is no longer the JVM that was attached");
  }
  EXPECT_FALSE(load_agent(reused, "/lib/agent.so", "o"));
  EXPECT_FALSE(reused.has_keep_alive());
  for (std::size_t i = before; i < jvm.Raw().size(); ++i) EXPECT_EQ(jvm.Raw()[i], "");
}

// A listener at the JVM's socket that is not the JVM (another process
// listens there, or one of another user) gets no command and gives no
// reply that lenient reading could take for the JVM's: every exchange, the
// agent's load and its shutdown are refused before a byte is written, even
// though the listener would answer nothing at all.
TEST_F(AttachTest, ASilentListenerThatIsNotTheJvmIsRefusedBeforeAnyReading) {
  const JvmPeer self = JvmPeer::self();
  struct Case {
    const char* name;
    bool other_process_listens;
    JvmPeer expected;
  };
  const Case cases[] = {
      {"another process listens", true, self},
      {"another user is expected", false, JvmPeer{self.pid, self.uid + 1, 0}},
      {"another process is expected", false, JvmPeer{static_cast<std::int32_t>(::getppid()), self.uid, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(SocketPath().c_str());
    const int listener = FakeJvm::Bind(SocketPath());
    std::int32_t listening_pid = self.pid;
    if (c.other_process_listens) {
      // The kernel names the process that called listen() as the peer.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(::listen(listener, 16) == 0 ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      listening_pid = child;
    } else {
      ASSERT_EQ(::listen(listener, 16), 0);
    }
    FakeJvm jvm(SocketPath(), [](const Request&) { return std::nullopt; }, listener);
    std::ostringstream out;
    JvmConnection connection(SocketPath(), c.expected, &out);
    const std::string refusal = "the attach socket is not the JVM's: it is served by process " +
                                std::to_string(listening_pid) + " of user " + std::to_string(self.uid) +
                                ", not by process " + std::to_string(c.expected.pid) + " of user " +
                                std::to_string(c.expected.uid);
    for (const auto& reply : {execute_attach_command(connection, "agentProperties", {}),
                              execute_attach_command(connection, "properties", {})}) {
      ASSERT_FALSE(reply) << "status " << reply->status << ", output \"" << reply->output << "\"";
      EXPECT_EQ(reply.error().kind, ErrorKind::ConnectionRefused);
      EXPECT_EQ(reply.error().message, refusal);
    }
    auto loaded = load_agent(connection, "/lib/agent.so", "o");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ErrorKind::ConnectionRefused) << loaded.error().message;
    EXPECT_FALSE(connection.has_keep_alive());
    EXPECT_FALSE(shutdown_agent(connection));
    EXPECT_EQ(out.str(), "");
    jvm.Stop();
    for (const auto& bytes : jvm.Raw()) EXPECT_EQ(bytes, "");
  }
}

TEST_F(AttachTest, ShutdownWithoutAgentSendsNothingAndReleaseAlwaysPrints) {
  FakeJvm jvm(SocketPath(), [](const Request&) { return std::string("0\n"); });
  std::ostringstream out;
  {
    JvmConnection c(SocketPath(), &out);
    ASSERT_TRUE(shutdown_agent(c));
    JvmConnection moved(std::move(c));
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_TRUE(jvm.Requests().empty());
  EXPECT_EQ(out.str(), "Detaching from JVM and stopping keep-alive thread\n");
}

}  // namespace
}  // namespace lumetra::injector
