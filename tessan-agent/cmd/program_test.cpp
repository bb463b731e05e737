// The quvex-agent program as the engine meets it: started with `start`,
// reached over gRPC with its access token.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <grpcpp/create_channel_posix.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "api/targetagentproto/targetagent.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "tessan-agent/cmd/agent_test_util.h"

namespace lumetra::agenttest {
namespace {

constexpr const char* kAgent = QUVEX_AGENT_BINARY;
constexpr const char* kController = QUVEX_AGENT_GC_BINARY;

using targetagentproto::TargetAgentClient;

class StartedAgent : public ::testing::Test {
 protected:
  TempDir work_;
  TempDir ports_;
  TempDir locks_;

  std::vector<std::string> StartArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<AgentProcess> Launch(std::vector<std::string> extra = {}, bool unprivileged = false,
                                       const std::string& program = kAgent) {
    auto a = AgentProcess::Start(program, {StartArgs(std::move(extra)), work_.path, unprivileged});
    if (!a) return nullptr;
    if (!a->ReadAnnouncement()) {
      ADD_FAILURE() << "no announcement; stderr: " << a->Err();
      return nullptr;
    }
    return a;
  }

  // The streams an engine holds on its control connection: the tether (its
  // first pulse answered), the log stream and the target lock (granted).
  struct HeldStreams {
    std::shared_ptr<tetherproto::Tether_HoldClient> tether;
    std::shared_ptr<targetagentproto::TargetAgent_StreamLogsClient> logs;
    std::shared_ptr<targetagentproto::TargetAgent_HoldLockClient> lock;
  };
  void Hold(const std::shared_ptr<const rpc::ClientConn>& conn, const std::string& token, HeldStreams* out) {
    TargetAgentClient client(conn);
    tetherproto::TetherClient tether(conn);
    auto hold = tether.Hold(WithToken(token));
    ASSERT_TRUE(hold.ok());
    ASSERT_FALSE((*hold)->Send(::tether::PulseRequest()));
    ASSERT_TRUE((*hold)->Recv().ok());
    auto logs = client.StreamLogs(WithToken(token), {});
    ASSERT_TRUE(logs.ok());
    auto lock = client.HoldLock(WithToken(token), {});
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE((*lock)->Recv().ok());
    *out = {*hold, *logs, *lock};
  }

  // A RetrieveFile of /dev/zero that has delivered its first chunk and is
  // then never read again: the handler stays in its send until cancelled.
  std::shared_ptr<targetagentproto::TargetAgent_RetrieveFileClient> StuckRetrieval(TargetAgentClient& client,
                                                                                   const std::string& token) {
    ::FileRequest freq;
    freq.set_path("/dev/zero");
    auto stream = client.RetrieveFile(WithToken(token), freq);
    if (!stream.ok()) {
      ADD_FAILURE() << stream.error()->Text();
      return nullptr;
    }
    auto first = (*stream)->Recv();
    if (!first.ok()) {
      ADD_FAILURE() << first.error()->Text();
      return nullptr;
    }
    return *stream;
  }

  std::string PortFile(pid_t pid) const { return ports_.path + "/quvex-agent_" + std::to_string(pid) + ".port"; }
  std::string Log() const { return Slurp(AgentLogFile(work_.path)); }
};

std::optional<google::rpc::ErrorInfo> ErrorInfoOf(const Error& err) {
  auto st = rpc::StatusOf(err);
  if (!st) return std::nullopt;
  for (const auto& any : st->Details()) {
    google::rpc::ErrorInfo info;
    if (any.UnpackTo(&info)) return info;
  }
  return std::nullopt;
}

TEST_F(StartedAgent, AnnouncesPortAndTokenAndStopsOnSigterm) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string announced = a->ReadLines(2);
  EXPECT_EQ(announced, std::to_string(a->Port()) + "\n" + a->Token() + "\n");
  EXPECT_TRUE(std::regex_match(a->Token(), std::regex("[A-Za-z0-9_-]{43}"))) << a->Token();
  EXPECT_GT(a->Port(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(PortFile(a->Pid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(PortFile(a->Pid())), announced);

  ASSERT_TRUE(LogContains(work_.path, "Server port chosen"));
  std::string logPath = AgentLogFile(work_.path);
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_search(Log(), std::regex("Server port chosen\" port=" + std::to_string(a->Port()))))
      << Log();
  std::regex name(R"(quvex-agent_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_)" + std::to_string(a->Pid()) + R"(\.log)");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(logPath).filename().string(), name)) << logPath;

  TargetAgentClient client(Dial(a->Port()));
  auto v = client.GetVersion(WithToken(a->Token()), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), "1.26.0");

  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  EXPECT_EQ(a->Wait(), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Shutdown signal received"), std::string::npos);
  EXPECT_NE(log.find("Server stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(PortFile(a->Pid())));
  EXPECT_EQ(log.find(a->Token()), std::string::npos) << "the token reached the log";
}

TEST_F(StartedAgent, MissingPortFileDirectoryOnlyWarns) {
  auto a = AgentProcess::Start(kAgent, {{"start", "--port-file-dir", ports_.path + "/missing", "--lock-root",
                                         locks_.path + "/lock"},
                                        work_.path});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ReadAnnouncement()) << a->Err();
  EXPECT_EQ(a->ReadLines(2), std::to_string(a->Port()) + "\n" + a->Token() + "\n");
  EXPECT_TRUE(LogContains(work_.path, "failed to write port file"));
  EXPECT_EQ(Log().find(a->Token()), std::string::npos);
  TargetAgentClient client(Dial(a->Port()));
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
}

TEST_F(StartedAgent, UnwritableWorkingDirectoryFailsBeforeAnnouncing) {
  // AgentProcess keeps the agent's standard error in the working directory:
  // only root can still create it there once the folder is read-only (and
  // the agent then runs as another user, for whom it is not writable).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture the output of an agent in a read-only folder";
  TempDir readonly;
  ASSERT_EQ(::chmod(readonly.path.c_str(), 0555), 0);
  std::string errPath = work_.path + "/stderr";
  auto a = AgentProcess::Start(kAgent, {StartArgs(), readonly.path, /*unprivileged=*/true});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ReadAllOutput(), "");
  EXPECT_EQ(a->Wait(), 1);
  EXPECT_NE(a->Err().find("Could not open log file quvex-agent_"), std::string::npos) << a->Err();
}

TEST_F(StartedAgent, WithoutCommandPrintsHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--port", "1"}}) {
    auto a = AgentProcess::Start(kAgent, {args, work_.path});
    ASSERT_TRUE(a);
    std::string out = a->ReadAllOutput();
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_NE(out.find("Start the"), std::string::npos) << out;
    EXPECT_NE(out.find("start-group-controller"), std::string::npos) << out;
  }
}

// An agent that cannot take its port ends with an error; the line it logs
// about it just before it ends is in its log file.
TEST_F(StartedAgent, LineLoggedJustBeforeAFailedStartIsInTheLog) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto a = AgentProcess::Start(kAgent, {StartArgs({"--port", std::to_string(ntohs(addr.sin_port))}), work_.path});
  ASSERT_TRUE(a);
  EXPECT_NE(a->Wait(), 0);
  ::close(taken);
  EXPECT_NE(Log().find("msg=\"Failed to initialize server\""), std::string::npos) << Log();
}

// A relay between the test's client and the agent that takes the agent's
// bytes through a small receive buffer, slowly for its first `slowFor`:
// what the agent sends to it piles up and leaves in part many times.
// A relay of one connection to the agent that reads the agent's answers
// slowly for a while, or (`trickle`) sends the client's bytes to the agent
// one at a time.
class SlowReadingRelay {
 public:
  SlowReadingRelay(int agentPort, std::chrono::milliseconds slowFor, bool trickle = false)
      : slowFor_(slowFor), trickle_(trickle) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0)
      return;
    socklen_t len = sizeof addr;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, agentPort] { Run(agentPort); });
  }
  ~SlowReadingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int Port() const { return port_; }
  // The client's bytes sent one at a time so far.
  size_t Trickled() const { return trickled_.load(); }

 private:
  void Run(int agentPort) {
    pollfd lp{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&lp, 1, 100) == 0) {
    }
    if (stop_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int agent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (trickle_) (void)::setsockopt(agent, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int small = 4096;
    (void)::setsockopt(agent, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(agentPort));
    if (client < 0 || agent < 0 || ::connect(agent, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (client >= 0) ::close(client);
      if (agent >= 0) ::close(agent);
      return;
    }
    const auto slowUntil = std::chrono::steady_clock::now() + slowFor_;
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {agent, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        const bool oneByOne = trickle_ && i == 0;
        for (ssize_t off = 0; off < n;) {
          const size_t len = oneByOne ? 1 : static_cast<size_t>(n - off);
          const ssize_t w = ::send(p[1 - i].fd, buf + off, len, MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
          // Each byte on its own: the agent reads it before the next comes
          // (or with a few others).
          if (oneByOne) {
            ++trickled_;
            std::this_thread::sleep_for(50us);
          }
        }
        if (i == 1 && std::chrono::steady_clock::now() < slowUntil) std::this_thread::sleep_for(200us);
      }
      if (done) break;
    }
    ::close(client);
    ::close(agent);
  }

  std::chrono::milliseconds slowFor_;
  bool trickle_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> trickled_{0};
  std::thread thread_;
};

// A large file retrieved through a slow reader, in chunks of several
// sizes: every byte comes, in order.
TEST_F(StartedAgent, RetrievalToASlowReaderKeepsEveryByteInOrder) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string path = work_.path + "/big.bin";
  std::string data(8 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& ch : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
  }
  for (uint32_t chunk : {0u, 1u << 20, 1000u}) {
    SlowReadingRelay relay(a->Port(), 500ms);
    ASSERT_GT(relay.Port(), 0);
    TargetAgentClient client(Dial(relay.Port()));
    ::FileRequest freq;
    freq.set_path(path);
    freq.set_chunk_size(chunk);
    auto stream = client.RetrieveFile(WithToken(a->Token()), freq);
    ASSERT_TRUE(stream.ok()) << stream.error()->Text();
    std::string got;
    for (;;) {
      auto c = (*stream)->Recv();
      if (!c.ok()) {
        ASSERT_TRUE(rpc::IsEndOfStream(c.error())) << c.error()->Text();
        break;
      }
      got += c->content();
    }
    ASSERT_EQ(got.size(), data.size()) << chunk;
    EXPECT_TRUE(got == data) << "chunk size " << chunk << ": first difference at "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
  }
}

// The engine's bytes reaching the agent one at a time (as over a slow link)
// are served: a call with the token is answered, and so is a connection's
// one call without it, which then ends that connection.
TEST_F(StartedAgent, CallsWhoseBytesComeOneAtATimeAreAnswered) {
  auto a = Launch();
  ASSERT_TRUE(a);
  {
    SlowReadingRelay relay(a->Port(), 0ms, /*trickle=*/true);
    ASSERT_GT(relay.Port(), 0);
    TargetAgentClient client(Dial(relay.Port()));
    auto v = client.GetVersion(WithToken(a->Token()), {});
    ASSERT_TRUE(v.ok()) << v.error()->Text();
    EXPECT_FALSE(v->version().empty());
    ::StartProcessRequest touch;
    touch.add_command("touch");
    touch.add_command(work_.path + "/trickled");
    auto started = client.StartProcess(WithToken(a->Token()), touch);
    ASSERT_TRUE(started.ok()) << started.error()->Text();
    EXPECT_GT(relay.Trickled(), 200u);
  }
  {
    SlowReadingRelay relay(a->Port(), 0ms, /*trickle=*/true);
    ASSERT_GT(relay.Port(), 0);
    healthproto::HealthClient health(Dial(relay.Port()));
    auto h = health.Check(Context::Background(), {});
    ASSERT_TRUE(h.ok()) << h.error()->Text();
    EXPECT_EQ(h->status(), healthproto::HealthCheckResponse::SERVING);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(work_.path + "/trickled"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(work_.path + "/trickled"));
}

TEST_F(StartedAgent, CallsWithoutTheTokenAreRefused) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  const std::string wrong = std::string(a->Token()).replace(0, 1, a->Token()[0] == 'A' ? "B" : "A");
  struct Case {
    std::string name;
    Context ctx;
  } cases[] = {
      {"none", Context::Background()},
      {"wrong", WithToken(wrong)},
      {"truncated", WithToken(a->Token().substr(0, 42))},
      {"no scheme", rpc::AppendToOutgoingMetadata(Context::Background(), "authorization", a->Token())},
  };
  // Without the token a connection carries one call: each case comes on a
  // connection of its own.
  for (const auto& c : cases) {
    TargetAgentClient fresh(Dial(a->Port()));
    auto v = fresh.GetVersion(c.ctx, {});
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(CodeOf(v.error()), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_EQ(rpc::StatusOf(v.error())->Message(), "missing or invalid agent token");
  }
  // The refusals are counted in the log, without the presented values.
  const std::regex refusal("Refused calls without a valid agent token\" refused=([0-9]+)");
  int refusals = 0;
  for (int i = 0; i < 100 && refusals < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string log = Log();
    refusals = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), refusal); it != std::sregex_iterator(); ++it) {
      refusals += std::stoi((*it)[1]);
    }
  }
  EXPECT_EQ(refusals, 4) << Log();

  ::StartProcessRequest touch;
  touch.add_command("touch");
  touch.add_command(work_.path + "/x");
  auto started = client.StartProcess(Context::Background(), touch);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(CodeOf(started.error()), grpc::StatusCode::UNAUTHENTICATED);

  // The health check needs no token. It comes on a connection of its own
  // (not one the framework shares between channels): a second call without
  // the token on a connection ends that connection instead.
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ownConnection = [&] {
    return std::make_shared<const rpc::ClientConn>(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials(), own));
  };
  healthproto::HealthClient health(ownConnection());
  healthproto::HealthCheckRequest hreq;
  hreq.set_service("no-such-service");
  auto h = health.Check(Context::Background(), hreq);
  ASSERT_TRUE(h.ok()) << h.error()->Text();
  EXPECT_EQ(h->status(), healthproto::HealthCheckResponse::SERVING);

  // An unauthenticated tether does not use up the agent's one tether.
  tetherproto::TetherClient tether(ownConnection());
  {
    auto hold = tether.Hold(Context::Background());
    ASSERT_TRUE(hold.ok());
    (void)(*hold)->Send(::tether::PulseRequest());
    auto ack = (*hold)->Recv();
    ASSERT_FALSE(ack.ok());
    EXPECT_EQ(CodeOf(ack.error()), grpc::StatusCode::UNAUTHENTICATED);
  }
  auto hold = tether.Hold(WithToken(a->Token()));
  ASSERT_TRUE(hold.ok());
  ASSERT_FALSE((*hold)->Send(::tether::PulseRequest()));
  auto ack = (*hold)->Recv();
  EXPECT_TRUE(ack.ok()) << ack.error()->Text();

  EXPECT_FALSE(std::filesystem::exists(work_.path + "/x"));
  EXPECT_EQ(Log().find(wrong), std::string::npos);
}

// Requests come in the encodings the engine sends, none or gzip; another
// is refused before the message is inflated, token or not.
TEST_F(StartedAgent, RequestsInAnEncodingTheEngineDoesNotUseAreRefused) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto stub = ::TargetAgent::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials()));
  struct Case {
    const char* name;
    grpc_compression_algorithm algorithm;
    bool served;
  } cases[] = {
      {"identity", GRPC_COMPRESS_NONE, true},
      {"gzip", GRPC_COMPRESS_GZIP, true},
      {"deflate", GRPC_COMPRESS_DEFLATE, false},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", "Bearer " + a->Token());
    cc.set_compression_algorithm(c.algorithm);
    ::MkdirRequest req;
    // Compressible, and within a name's length.
    req.set_path(work_.path + "/" + c.name + "-" + std::string(200, 'd'));
    google::protobuf::Empty resp;
    grpc::Status st = stub->Mkdir(&cc, req, &resp);
    EXPECT_EQ(st.ok(), c.served) << c.name << ": " << st.error_message();
    EXPECT_EQ(std::filesystem::is_directory(req.path()), c.served) << c.name;
    if (!c.served) { EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name << ": " << st.error_message(); }
  }
}

TEST_F(StartedAgent, SilentTetherExpires) {
  auto a = Launch({"--tether-deadline-ms", "2000"});
  ASSERT_TRUE(a);
  tetherproto::TetherClient tether(Dial(a->Port()));
  auto hold = tether.Hold(WithToken(a->Token()));
  ASSERT_TRUE(hold.ok());
  ASSERT_FALSE((*hold)->Send(::tether::PulseRequest()));
  ASSERT_TRUE((*hold)->Recv().ok());

  // A second tether is refused while the first goes on.
  auto second = tether.Hold(WithToken(a->Token()));
  ASSERT_TRUE(second.ok());
  auto refused = (*second)->Recv();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(rpc::StatusOf(refused.error())->Message(), "controller already tethered");
  ASSERT_FALSE((*hold)->Send(::tether::PulseRequest()));
  ASSERT_TRUE((*hold)->Recv().ok());

  EXPECT_EQ(a->Wait(), 0);
  std::string log = Log();
  EXPECT_NE(log.find("tether missed heartbeats"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Tether expired\" reason=\"tether missed heartbeats\""), std::string::npos) << log;
}

TEST_F(StartedAgent, TetherClosedByTheEngineStopsTheAgent) {
  auto a = Launch();
  ASSERT_TRUE(a);
  tetherproto::TetherClient tether(Dial(a->Port()));
  auto hold = tether.Hold(WithToken(a->Token()));
  ASSERT_TRUE(hold.ok());
  ASSERT_FALSE((*hold)->Send(::tether::PulseRequest()));
  ASSERT_TRUE((*hold)->Recv().ok());
  ASSERT_FALSE((*hold)->CloseSend());
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_NE(Log().find("msg=\"Tether expired\" reason=\"tether closed by controller\""), std::string::npos) << Log();
}

TEST_F(StartedAgent, NoTetherWithinTheFirstDeadline) {
  auto a = Launch({"--first-tether-deadline-ms", "1500"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_NE(Log().find("msg=\"Tether expired\" reason=\"no tether within deadline\""), std::string::npos) << Log();
  EXPECT_FALSE(std::filesystem::exists(PortFile(a->Pid())));
}

TEST_F(StartedAgent, ForcedShutdownStopsHardAfterTheResponseDrain) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  // Retrieving an endless device that the client does not read is a call
  // that never ends by itself: only the hard stop ends it.
  auto stuck = StuckRetrieval(client, a->Token());
  ASSERT_TRUE(stuck);

  ::ShutdownRequest req;
  req.set_force(true);
  auto before = std::chrono::steady_clock::now();
  auto r = client.Shutdown(WithToken(a->Token()), req);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_GE(a->ExitTime() - before, 250ms);
  EXPECT_NE(Log().find("Force stopping gRPC server after draining the shutdown response"), std::string::npos);
}

TEST_F(StartedAgent, ShutdownAnswersWhileTheCallerHoldsItsStreams) {
  // A drain longer than the test may run: an answer that waited for the
  // held streams would not come.
  auto a = Launch({"--drain-ms", "3600000"});
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  HeldStreams held;
  ASSERT_NO_FATAL_FAILURE(Hold(conn, a->Token(), &held));

  auto r = client.Shutdown(WithToken(a->Token()), ::ShutdownRequest());
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  // The log stream ends with the stop, after the entries it had. It is read
  // before the process is waited for: once the agent has exited, a client
  // that still writes to the connection can see the closed socket before the
  // stream's end that was already sent.
  for (;;) {
    auto e = held.logs->Recv();
    if (!e.ok()) {
      EXPECT_TRUE(rpc::IsEndOfStream(e.error())) << e.error()->Text();
      break;
    }
  }
  EXPECT_EQ(a->Wait(), 0);
}

// The streams that never end by themselves (tether, log stream, lock hold)
// are ended by a stop signal: the agent does not wait for them.
TEST_F(StartedAgent, SigtermEndsTheLongLivedStreamsAndStops) {
  // A drain longer than the test may run: a stop that waited for the
  // streams would not end in time, and would say so in the log.
  auto a = Launch({"--drain-ms", "3600000"});
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  HeldStreams held;
  ASSERT_NO_FATAL_FAILURE(Hold(conn, a->Token(), &held));

  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  ASSERT_EQ(a->Wait(), 0) << "still running while the tether is held";
  EXPECT_FALSE(held.tether->Recv().ok());
  std::string log = Log();
  EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Calls still running after the drain"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tether expired"), std::string::npos) << log;
}

// With no call in progress the stop waits for no drain, however long it
// is: with no connection, and with the engine's channel connected and idle.
TEST_F(StartedAgent, SigtermWithNoCallInProgressWaitsForNoDrain) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "an idle connection" : "no connection");
    // Far longer than the wait below: a stop that waited for it fails.
    auto a = Launch({"--drain-ms", "600000"});
    ASSERT_TRUE(a);
    std::shared_ptr<const rpc::ClientConn> conn;
    if (connected) {
      conn = Dial(a->Port());
      auto v = TargetAgentClient(conn).GetVersion(WithToken(a->Token()), {});
      ASSERT_TRUE(v.ok()) << v.error()->Text();
    }
    ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
    EXPECT_EQ(a->Wait(120s), 0) << "the stop waited for the drain";
    EXPECT_EQ(Log().find("Calls still running after the drain"), std::string::npos) << Log();
  }
}

// A call that does not end when asked is cancelled once the drain has
// passed: a stop signal ends the agent in bounded time.
TEST_F(StartedAgent, SigtermWithAStuckCallStopsAfterTheDrain) {
  auto a = Launch({"--drain-ms", "1000"});
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  HeldStreams held;
  ASSERT_NO_FATAL_FAILURE(Hold(conn, a->Token(), &held));
  auto stuck = StuckRetrieval(client, a->Token());
  ASSERT_TRUE(stuck);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  ASSERT_EQ(a->Wait(), 0) << "the stuck call kept the agent running";
  const auto took = a->ExitTime() - before;
  EXPECT_GE(took, 1s) << "the call in progress got no drain";
  EXPECT_NE(Log().find("Calls still running after the drain; stopping with force"), std::string::npos) << Log();
}

// Retrieving a FIFO is refused at once instead of pinning a server thread in
// an open that nothing can interrupt.
TEST_F(StartedAgent, RetrievingAFifoFailsAndLeavesNoThreadBehind) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  const std::string fifo = work_.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::FileRequest freq;
  freq.set_path(fifo);
  auto retrieve40 = [&] {
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
      // A call stuck in the open would end here by its deadline.
      auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), 5s);
      auto stream = client.RetrieveFile(ctx, freq);
      if (!stream.ok()) continue;
      auto chunk = (*stream)->Recv();
      cancel();
      if (chunk.ok()) continue;
      EXPECT_EQ(CodeOf(chunk.error()), grpc::StatusCode::UNKNOWN) << chunk.error()->Text();
      auto st = rpc::StatusOf(chunk.error());
      if (st && st->Message() == "not a regular file: " + fifo) ++refused;
    }
    return refused;
  };
  // The framework grows its pool of serving threads by a few on the first
  // calls; the count is taken once that has happened.
  EXPECT_EQ(retrieve40(), 40);
  const size_t before = ThreadCount(a->Pid());
  ASSERT_GT(before, 0u);
  EXPECT_EQ(retrieve40(), 40);
  // The framework's pool may grow by a spare thread or two as it pleases;
  // a thread pinned per call would leave 40 more behind.
  constexpr size_t kPoolSlack = 2;
  size_t after = ThreadCount(a->Pid());
  for (int i = 0; i < 300 && after > before + kPoolSlack; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ThreadCount(a->Pid());
  }
  EXPECT_LE(after, before + kPoolSlack);
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
}

// Retrieving a terminal that no one types into lasts as long as the call:
// each retrieval ends at its deadline and leaves no thread and no
// descriptor behind, and a stop signal then ends the agent without waiting
// for the drain. As this user, and (as root) by an agent of another user.
class RetrievingAPty : public StartedAgent, public ::testing::WithParamInterface<bool> {};

TEST_P(RetrievingAPty, EndsWithTheCallAndLeavesNothingBehind) {
  const bool unprivileged = GetParam();
  if (unprivileged && ::geteuid() != 0) GTEST_SKIP() << "an agent of another user needs root";
  // The master stays open throughout, so the slave never hangs up.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << std::strerror(errno);
  struct CloseMaster {
    int fd;
    ~CloseMaster() { ::close(fd); }
  } closeMaster{master};
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // The agent's user may open it.
  if (unprivileged) {
    ASSERT_EQ(::chown(slave.c_str(), 65534, 65534), 0) << std::strerror(errno);
  }

  auto a = Launch({}, unprivileged);
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  ::FileRequest freq;
  freq.set_path(slave);
  // `n` retrievals at once, each with a short deadline; how many ended at
  // their deadline.
  auto retrieveAtOnce = [&](int n) {
    std::vector<std::future<grpc::StatusCode>> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), 300ms);
        auto stream = client.RetrieveFile(ctx, freq);
        if (!stream.ok()) return CodeOf(stream.error());
        auto chunk = (*stream)->Recv();
        cancel();
        return chunk.ok() ? grpc::StatusCode::OK : CodeOf(chunk.error());
      }));
    }
    int expired = 0;
    for (auto& c : calls) {
      grpc::StatusCode code = c.get();
      EXPECT_EQ(code, grpc::StatusCode::DEADLINE_EXCEEDED);
      expired += code == grpc::StatusCode::DEADLINE_EXCEEDED;
    }
    return expired;
  };
  // The framework grows its pool of serving threads on the first calls; the
  // counts are taken once that has happened.
  EXPECT_EQ(retrieveAtOnce(10), 10);
  const size_t threadsBefore = ThreadCount(a->Pid());
  const size_t fdsBefore = FdCount(a->Pid());
  ASSERT_GT(threadsBefore, 0u);
  ASSERT_GT(fdsBefore, 0u);
  int expired = 0;
  for (int batch = 0; batch < 5; ++batch) expired += retrieveAtOnce(10);
  EXPECT_EQ(expired, 50);
  // Threads beyond the framework's idle pollers end once idle; a thread and
  // a descriptor pinned per call would leave 50 more of each.
  constexpr size_t kPoolSlack = 8;
  constexpr size_t kFdSlack = 2;
  size_t threads = ThreadCount(a->Pid());
  size_t fds = FdCount(a->Pid());
  for (int i = 0; i < 300 && (threads > threadsBefore + kPoolSlack || fds > fdsBefore + kFdSlack); ++i) {
    std::this_thread::sleep_for(100ms);
    threads = ThreadCount(a->Pid());
    fds = FdCount(a->Pid());
  }
  EXPECT_LE(threads, threadsBefore + kPoolSlack);
  EXPECT_LE(fds, fdsBefore + kFdSlack);
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());

  // Nothing is left for the stop to wait for (the drain is 30 s).
  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  EXPECT_EQ(a->Wait(5s), 0) << "the agent did not end within 5 s of SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Users, RetrievingAPty, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnotherUser" : "ThisUser";
                         });

// A started process runs under the controller program that lies beside the
// agent, and under the agent itself when the agent lies alone; either way the
// controller is made by the program's serving instance (whose command line
// it carries) rather than by an exec of the program for the start.
TEST_F(StartedAgent, ProcessesRunUnderTheControllerProgramBesideTheAgentOrUnderTheAgent) {
  // A second name of the agent's file in a folder of its own (on the build
  // tree's file system, so that it can be a hard link).
  const std::string alone = std::filesystem::path(kAgent).parent_path().string() + "/alone-" + std::to_string(::getpid());
  std::filesystem::create_directories(alone);
  const std::string lonely = alone + "/quvex-agent";
  std::error_code ec;
  std::filesystem::create_hard_link(kAgent, lonely, ec);
  if (ec) std::filesystem::copy_file(kAgent, lonely, ec);
  ASSERT_FALSE(ec) << ec.message();
  struct Case {
    std::string agent, controller;
  };
  for (const Case& c : {Case{kAgent, std::filesystem::canonical(kController).string()},
                        Case{lonely, std::filesystem::canonical(lonely).string()}}) {
    SCOPED_TRACE(c.agent);
    auto a = Launch({}, false, c.agent);
    ASSERT_TRUE(a);
    TargetAgentClient client(Dial(a->Port()));
    Context ctx = WithToken(a->Token());
    const std::string out = work_.path + "/controller.txt";
    const std::string line = work_.path + "/controller-cmdline.txt";
    ::StartProcessRequest start;
    for (const std::string& w :
         {std::string("sh"), std::string("-c"),
          "readlink /proc/$PPID/exe > " + out + "; tr '\\0' ' ' < /proc/$PPID/cmdline > " + line + "; exit 5"}) {
      start.add_command(w);
    }
    auto started = client.StartProcess(ctx, start);
    ASSERT_TRUE(started.ok()) << started.error()->Text();
    ::WaitProcessRequest wait;
    wait.set_pid(started->pid());
    auto waited = client.WaitProcess(ctx, wait);
    ASSERT_TRUE(waited.ok()) << waited.error()->Text();
    // The controller's exit status is the workload's.
    EXPECT_EQ(waited->exit_code(), 5);
    std::string seen = Slurp(out);
    while (!seen.empty() && seen.back() == '\n') seen.pop_back();
    EXPECT_EQ(seen, c.controller);
    const std::string cmdline = Slurp(line);
    EXPECT_NE(cmdline.find(" serve-group-controllers "), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("start-group-controller"), std::string::npos) << cmdline;
    ::ShutdownRequest sd;
    sd.set_force(true);
    (void)client.Shutdown(ctx, sd);
    EXPECT_EQ(a->Wait(), 0);
  }
  std::filesystem::remove_all(alone);
}

// The soft limit of `resource` ("Max core file size", "Max open files") in
// /proc/<pid>/limits, and its hard one; empty strings when not found.
std::pair<std::string, std::string> Limit(const std::string& limits, const std::string& resource) {
  std::istringstream in(limits);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(resource, 0) != 0) continue;
    std::istringstream fields(line.substr(resource.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The agent writes no core dump and may use every descriptor its hard limit
// allows; the programs it starts get the limits it was started with.
TEST_F(StartedAgent, NoCoreDumpsAndAllDescriptorsForTheAgentNotForItsWorkloads) {
  rlimit core{}, nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "core dumps are off here already (hard limit 0)";
  // The test's own limits, which the agent inherits: cores allowed, a soft
  // limit of open files below the hard one where there is room.
  const rlimit savedCore = core, savedNofile = nofile;
  core.rlim_cur = core.rlim_max == RLIM_INFINITY ? 1 << 20 : core.rlim_max;
  if (nofile.rlim_max > 512) nofile.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  // The address and thread sanitizers turn core dumps off in every program
  // they are built into, before the program runs (the agent and its
  // controller program alike); here the agent's own doing is looked at.
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    env.push_back(std::string(name) + "=" + (options ? std::string(options) + ":" : "") + "disable_coredump=0");
  }
  auto a = AgentProcess::Start(kAgent, {StartArgs(), work_.path, false, 0, 0, env});
  ::setrlimit(RLIMIT_CORE, &savedCore);
  ::setrlimit(RLIMIT_NOFILE, &savedNofile);
  ASSERT_TRUE(a && a->ReadAnnouncement());
  const std::string mine = Slurp("/proc/" + std::to_string(a->Pid()) + "/limits");
  EXPECT_EQ(Limit(mine, "Max core file size").first, "0") << mine;
  auto files = Limit(mine, "Max open files");
  EXPECT_EQ(files.first, files.second) << mine;

  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  const std::string out = work_.path + "/workload-limits.txt";
  ::StartProcessRequest start;
  for (const std::string& w : {std::string("sh"), std::string("-c"), "cat /proc/self/limits > " + out}) {
    start.add_command(w);
  }
  auto started = client.StartProcess(ctx, start);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  ::WaitProcessRequest wait;
  wait.set_pid(started->pid());
  auto waited = client.WaitProcess(ctx, wait);
  ASSERT_TRUE(waited.ok()) << waited.error()->Text();
  const std::string theirs = Slurp(out);
  EXPECT_EQ(Limit(theirs, "Max core file size").first, std::to_string(core.rlim_cur)) << theirs;
  EXPECT_EQ(Limit(theirs, "Max open files").first, std::to_string(nofile.rlim_cur)) << theirs;
}

// Names planted for the agent's log, for the pid it will have and the
// seconds it may start in (the plain name and a hundred numbered ones
// each), do not stop it from starting: it takes a name no one guessed.
TEST_F(StartedAgent, PlantedLogNamesDoNotStopTheStart) {
  // The shell's pid is the agent's once it execs it.
  const std::string plant =
      "pid=$$; now=$(date +%s); for t in $now $((now+1)) $((now+2)); do "
      "s=$(date -d @$t +%Y-%m-%d_%H-%M-%S) || exit 99; : > quvex-agent_${s}_$pid.log; i=1; "
      "while [ $i -lt 101 ]; do : > quvex-agent_${s}_${pid}_$i.log; i=$((i+1)); done; done; exec \"$@\"";
  std::vector<std::string> args = {"-c", plant, "sh", kAgent};
  for (const auto& a : StartArgs()) args.push_back(a);
  auto a = AgentProcess::Start("/bin/sh", {args, work_.path});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ReadAnnouncement()) << a->Err();
  TargetAgentClient client(Dial(a->Port()));
  auto v = client.GetVersion(WithToken(a->Token()), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  // Its log is one file beside the planted ones, all of them empty.
  size_t planted = 0, written = 0;
  for (const auto& e : std::filesystem::directory_iterator(work_.path)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("quvex-agent_", 0) != 0) continue;
    if (std::filesystem::file_size(e.path()) == 0) {
      ++planted;
    } else {
      ++written;
      EXPECT_NE(Slurp(e.path().string()).find("Server port chosen"), std::string::npos) << name;
    }
  }
  EXPECT_GE(planted, 303u);
  EXPECT_EQ(written, 1u);
}

TEST_F(StartedAgent, GracefulShutdownRefusesNewCallsAndKillsWhatIgnoresTheInterrupt) {
  auto a = Launch({"--drain-ms", "4000"});
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  Context ctx = WithToken(a->Token());

  ::StartProcessRequest start;
  for (const char* w : {"sh", "-c", "trap '' INT; sleep 100"}) start.add_command(w);
  auto started = client.StartProcess(ctx, start);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  const int workload = started->pid();

  std::thread shutdown([&] {
    auto r = client.Shutdown(ctx, ::ShutdownRequest());
    EXPECT_TRUE(r.ok()) << r.error()->Text();
  });
  // Once admission is restricted, new calls are refused.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    auto v = client.GetVersion(ctx, {});
    if (!v.ok()) {
      EXPECT_EQ(CodeOf(v.error()), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(rpc::StatusOf(v.error())->Message(), "server is restricting new RPCs");
      refused = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  shutdown.join();
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_NE(::kill(workload, 0), 0) << "the workload outlived the drain";
  // A refused call leaves no completion entry.
  std::string log = Log();
  EXPECT_EQ(log.find("grpc.code=Unavailable"), std::string::npos) << log;
}

TEST_F(StartedAgent, ServiceThroughTheServer) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  Context ctx = WithToken(a->Token());

  // A missing executable is a launch failure with its reason.
  ::StartProcessRequest missing;
  missing.add_command("/nonexistent/program");
  auto r1 = client.StartProcess(ctx, missing);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(CodeOf(r1.error()), grpc::StatusCode::UNKNOWN);
  auto details = rpc::StatusOf(r1.error())->Details();
  ASSERT_EQ(details.size(), 1u);
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(details[0].UnpackTo(&info));
  EXPECT_EQ(info.domain(), "quarv.execution");
  EXPECT_EQ(info.reason(), "LAUNCH_FAILURE");
  EXPECT_EQ(info.metadata().at("failureReason"), "not_found") << r1.error()->Text();

  ::StartProcessRequest empty;
  empty.add_command("");
  auto r2 = client.StartProcess(ctx, empty);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(CodeOf(r2.error()), grpc::StatusCode::FAILED_PRECONDITION);
  auto i2 = ErrorInfoOf(r2.error());
  ASSERT_TRUE(i2);
  EXPECT_EQ(i2->domain() + "." + i2->reason(), "agent.api.MISSING_COMMAND");

  ::StartProcessRequest nul;
  nul.add_command("echo");
  nul.add_command(std::string("a\0b", 3));
  auto r3 = client.StartProcess(ctx, nul);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(CodeOf(r3.error()), grpc::StatusCode::FAILED_PRECONDITION);
  auto i3 = ErrorInfoOf(r3.error());
  ASSERT_TRUE(i3);
  EXPECT_EQ(i3->domain() + "." + i3->reason(), "agent.api.INVALID_LAUNCH_REQUEST");
  EXPECT_NE(r3.error()->Text().find("invalid argument: contains a NUL character"), std::string::npos)
      << r3.error()->Text();

  auto aff = client.SetAffinity(ctx, ::AffinityRequest());
  ASSERT_FALSE(aff.ok());
  EXPECT_EQ(CodeOf(aff.error()), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(rpc::StatusOf(aff.error())->Message(), "method SetAffinity not implemented");

  ::ListFilesRequest lf;
  lf.add_paths(work_.path);
  lf.add_paths(work_.path + "/missing");
  auto files = client.ListFiles(ctx, lf);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->responses_size(), 2);
  ASSERT_EQ(files->responses(0).fileinfos_size(), 1);
  EXPECT_TRUE(files->responses(0).fileinfos(0).is_dir());
  EXPECT_EQ(files->responses(0).fileinfos(0).error(), "");
  ASSERT_EQ(files->responses(1).fileinfos_size(), 1);
  EXPECT_NE(files->responses(1).fileinfos(0).error(), "");

  // A process with its output streamed and its exit code waited for.
  ::StartProcessRequest echo;
  for (const char* w : {"sh", "-c", "echo hello; exit 4"}) echo.add_command(w);
  echo.mutable_stdout()->set_redirect(::StreamRedirect::STREAM);
  auto started = client.StartProcess(ctx, echo);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  ::ProcessStreamRequest sreq;
  sreq.set_pid(started->pid());
  auto out = client.StreamStdout(ctx, sreq);
  ASSERT_TRUE(out.ok());
  std::string text;
  for (;;) {
    auto chunk = (*out)->Recv();
    if (!chunk.ok()) {
      EXPECT_TRUE(rpc::IsEndOfStream(chunk.error())) << chunk.error()->Text();
      break;
    }
    text += chunk->data();
  }
  EXPECT_EQ(text, "hello\n");
  ::WaitProcessRequest wreq;
  wreq.set_pid(started->pid());
  auto waited = client.WaitProcess(ctx, wreq);
  ASSERT_TRUE(waited.ok()) << waited.error()->Text();
  EXPECT_EQ(waited->exit_code(), 4);
  EXPECT_EQ(waited->cleanup_failure_reason(), "");

  // A second lock stream gets the lock once the first is cancelled.
  auto [firstCtx, cancelFirst] = Context::WithCancel(ctx);
  auto first = client.HoldLock(firstCtx, {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Recv().ok());
  auto second = client.HoldLock(ctx, {});
  ASSERT_TRUE(second.ok());
  std::atomic<bool> granted{false};
  std::thread waiter([&] { granted = (*second)->Recv().ok(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(granted.load());
  cancelFirst();
  waiter.join();
  EXPECT_TRUE(granted.load());
}

TEST_F(StartedAgent, CleanupFailureOfExecCommandIsReportedNotFailed) {
  auto a = Launch({}, /*unprivileged=*/true);
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  TempDir parent;
  // The agent runs as uid 65534 only when the tests run as root (see
  // AgentProcess); otherwise it is this user, who owns the folder already.
  if (::geteuid() == 0) { ASSERT_EQ(::chown(parent.path.c_str(), 65534, 65534), 0); }
  ::ExecCommandRequest req;
  for (const char* w : {"sh", "-c", "echo out; echo err >&2; chmod 555 \"$1\"; exit 2", "sh"}) req.add_command(w);
  req.add_command(parent.path);
  req.mutable_temporary_directory()->set_environment_variable("WORK_TMP");
  req.mutable_temporary_directory()->set_parent_directory(parent.path);
  auto r = client.ExecCommand(WithToken(a->Token()), req);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->rc(), 2);
  EXPECT_EQ(r->stdout(), "out\n");
  EXPECT_EQ(r->stderr(), "err\n");
  EXPECT_EQ(r->cleanup_failure_reason(), "permission_denied");
}

TEST_F(StartedAgent, SecretsStayOutOfTheLogs) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  Context ctx = WithToken(a->Token());
  auto logs = client.StreamLogs(ctx, {});
  ASSERT_TRUE(logs.ok());

  ::StartProcessRequest req;
  for (const char* w : {"sh", "-c", "read line; test \"$API_KEY\" = \"$line\""}) req.add_command(w);
  (*req.mutable_environment())["API_KEY"] = "s3cret";
  req.set_stdin(::BUFFER);
  auto started = client.StartProcess(ctx, req);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  ::StdinChunk in;
  in.set_pid(started->pid());
  in.set_data("s3cret\n");
  auto wrote = client.WriteToStdin(ctx, in);
  ASSERT_TRUE(wrote.ok()) << wrote.error()->Text();
  ::WaitProcessRequest wreq;
  wreq.set_pid(started->pid());
  auto waited = client.WaitProcess(ctx, wreq);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->exit_code(), 0) << "the process did not get its environment and input";

  ::WaitProcessRequest unknown;
  unknown.set_pid(999999);
  EXPECT_FALSE(client.WaitProcess(ctx, unknown).ok());

  ASSERT_TRUE(LogContains(work_.path, "WaitProcess failed"));
  auto v = client.Shutdown(ctx, ::ShutdownRequest());
  ASSERT_TRUE(v.ok());
  std::string streamed;
  bool failureWithMetadata = false;
  for (;;) {
    auto e = (*logs)->Recv();
    if (!e.ok()) break;
    streamed += e->ShortDebugString() + "\n";
    // A failure's entry keeps its fields, the error as its text.
    if (e->message() == "WaitProcess failed" && e->has_metadata()) {
      const auto& f = e->metadata().fields();
      failureWithMetadata = f.count("error") && !f.at("error").string_value().empty() && f.count("pid") &&
                            f.at("pid").number_value() == 999999.0;
    }
  }
  EXPECT_TRUE(failureWithMetadata) << streamed;
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_NE(streamed.find("StartProcess"), std::string::npos);
  EXPECT_EQ(streamed.find("s3cret"), std::string::npos) << streamed;
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
  EXPECT_NE(Log().find("API_KEY"), std::string::npos);
}

TEST_F(StartedAgent, InvokeRpcCallsARunningAgent) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string portFile = PortFile(a->Pid());
  struct Outcome {
    int status;
    std::string out, err;
  };
  auto invoke = [&](std::vector<std::string> args) {
    auto p = AgentProcess::Start(kAgent, {args, work_.path});
    Outcome o;
    o.out = p->ReadAllOutput();
    o.status = p->Wait();
    o.err = p->Err();
    return o;
  };
  auto viaFile = [&](const std::string& request) {
    return invoke({"invoke-rpc", "--port-file", portFile, "--request", request});
  };

  Outcome v = viaFile("GetVersion={}");
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "{\n  \"version\": \"1.26.0\"\n}\n");

  // The port from -p and the token from the environment.
  ::setenv("QUVEX_AGENT_TOKEN", a->Token().c_str(), 1);
  Outcome env = invoke({"invoke-rpc", "-p", std::to_string(a->Port()), "--request", "GetVersion={}"});
  ::unsetenv("QUVEX_AGENT_TOKEN");
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out, v.out);
  Outcome noToken = invoke({"invoke-rpc", "-p", std::to_string(a->Port()), "--request", "GetVersion={}"});
  EXPECT_EQ(noToken.status, 1);
  EXPECT_NE(noToken.err.find("RPC error: rpc error: code = Unauthenticated"), std::string::npos) << noToken.err;

  struct Case {
    std::string request, err;
  } failures[] = {
      {"GetVersion= {}", "RPC error: GetVersion does not accept arguments\n"},
      {"GetVersion", "invalid request format, expected MethodName={json}\n"},
      {"HoldLock={}", "unsupported request: HoldLock\n"},
      {R"(KillProcess={"foo":1})", "RPC error: failed to decode KillProcess args: json: unknown field \"foo\"\n"},
  };
  for (const auto& c : failures) {
    Outcome o = viaFile(c.request);
    EXPECT_EQ(o.status, 1) << c.request;
    EXPECT_EQ(o.out, "") << c.request;
    EXPECT_TRUE(o.err.size() >= c.err.size() && o.err.compare(o.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << c.request << ": " << o.err;
  }

  // Kills the process group of that id: take one no process can have
  // (process ids stay below pid_max), never a fixed number that a machine
  // with a larger pid_max may have given to someone's group.
  const std::string noGroup = std::to_string(std::stol(Slurp("/proc/sys/kernel/pid_max")));
  Outcome kill = viaFile(R"(KillProcess={"PID":)" + noGroup + "}");
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(kill.out, "{}\n");

  const std::string existing = work_.path + "/existing";
  std::ofstream(existing) << "keep";
  Outcome retrieve =
      viaFile(R"(RetrieveFile={"local_path":")" + existing + R"(","remote_path":"/etc/hostname"})");
  EXPECT_EQ(retrieve.status, 1);
  EXPECT_NE(retrieve.err.find("RPC error: local file already exists: " + existing), std::string::npos)
      << retrieve.err;
  EXPECT_EQ(Slurp(existing), "keep");

  Outcome started = viaFile(R"(StartProcess={"command":["true"]})");
  ASSERT_EQ(started.status, 0) << started.err;
  int pid = nlohmann::json::parse(started.out)["pid"].get<int>();
  Outcome waited = viaFile(R"(WaitProcess={"pid":)" + std::to_string(pid) + "}");
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out, "{\n  \"exitCode\": 0,\n  \"cleanupFailureReason\": \"\"\n}\n");
}

TEST_F(StartedAgent, KilledDuringStartUpLeavesNoPartialPortFile) {
  for (int run = 0; run < 50; ++run) {
    auto a = AgentProcess::Start(kAgent, {StartArgs(), work_.path});
    ASSERT_TRUE(a);
    std::this_thread::sleep_for(std::chrono::microseconds((run * 7919) % 60000));
    ::kill(a->Pid(), SIGKILL);
    a->Wait();
    std::string path = PortFile(a->Pid());
    if (std::filesystem::exists(path)) {
      std::string text = Slurp(path);
      EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+\n[A-Za-z0-9_-]{43}\n)"))) << "run " << run << ": " << text;
      std::filesystem::remove(path);
    }
  }
  // A temporary file cut short by the kill may remain; never under the
  // port file's name.
  for (const auto& e : std::filesystem::directory_iterator(ports_.path)) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind(".", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << name;
  }
}

// Paths of 12 and 64 KiB: every call that fails on one answers with an error
// whose status still fits the transport (the path's start and end kept),
// instead of an answer that never arrives (the call waits for its deadline,
// or ends with the client's complaint about the size of the status).
TEST_F(StartedAgent, ErrorsThatEchoAVeryLongPathAreAnswered) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  for (size_t size : {size_t(12) << 10, size_t(64) << 10}) {
    SCOPED_TRACE(size);
    std::string path = work_.path;
    while (path.size() < size) path += "/" + std::string(200, 'd');
    path += "/last-element";
    // Generous: a call whose answer cannot be delivered ends here instead.
    constexpr auto kDeadline = 20s;
    auto check = [&](const std::string& call, const Error& err) {
      SCOPED_TRACE(call);
      ASSERT_NE(err, nullptr);
      const std::string text = errors::TextOf(err);
      EXPECT_NE(CodeOf(err), grpc::StatusCode::DEADLINE_EXCEEDED) << "no answer: " << text;
      EXPECT_NE(CodeOf(err), grpc::StatusCode::RESOURCE_EXHAUSTED) << "no answer: " << text;
      EXPECT_LT(text.size(), 16384u);
      EXPECT_NE(text.find(path.substr(0, 100)), std::string::npos) << text;
      EXPECT_NE(text.find("bytes left out"), std::string::npos) << text;
    };
    {
      auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), kDeadline);
      ::FileRequest freq;
      freq.set_path(path);
      auto stream = client.RetrieveFile(ctx, freq);
      Error err = stream.ok() ? (*stream)->Recv().error() : stream.error();
      check("RetrieveFile", err);
      EXPECT_NE(errors::TextOf(err).find("/last-element: file name too long"), std::string::npos)
          << errors::TextOf(err);
      cancel();
    }
    {
      auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), kDeadline);
      auto stream = client.StoreFile(ctx);
      ASSERT_TRUE(stream.ok()) << stream.error()->Text();
      ::StoreRequest open;
      open.mutable_open()->set_path(path);
      (void)(*stream)->Send(open);
      check("StoreFile", (*stream)->CloseAndRecv().error());
      cancel();
    }
    struct Unary {
      std::string name;
      std::function<Error(const Context&)> call;
    };
    const std::vector<Unary> unary = {
        {"Mkdir",
         [&](const Context& ctx) {
           ::MkdirRequest r;
           r.set_path(path);
           return client.Mkdir(ctx, r).error();
         }},
        {"Rm",
         [&](const Context& ctx) {
           ::RmRequest r;
           r.set_path(path);
           return client.Rm(ctx, r).error();
         }},
        {"MakeWritable",
         [&](const Context& ctx) {
           ::MakeWritableRequest r;
           r.set_path(path);
           return client.MakeWritable(ctx, r).error();
         }},
        {"Chown",
         [&](const Context& ctx) {
           ::ChownRequest r;
           r.set_path(path);
           r.set_owner("root");
           r.set_recursive(true);
           return client.Chown(ctx, r).error();
         }},
    };
    for (const auto& u : unary) {
      auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), kDeadline);
      check(u.name, u.call(ctx));
      cancel();
    }
  }
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
}

// An invoke-rpc retrieval cut short by the agent's death leaves no file at
// the destination, so the same command succeeds once the agent is back.
TEST_F(StartedAgent, InvokeRpcRetrievalCutShortLeavesNoDestination) {
  auto a = Launch();
  ASSERT_TRUE(a);
  // A sparse file of 1 GiB: cheap to make, long to send.
  const std::string remote = work_.path + "/remote";
  {
    int fd = ::open(remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  const std::string out = work_.path + "/out";
  ASSERT_TRUE(std::filesystem::create_directory(out));
  const std::string dest = out + "/copy";
  const std::string request = R"(RetrieveFile={"local_path":")" + dest + R"(","remote_path":")" + remote + R"("})";

  auto invoke = AgentProcess::Start(kAgent, {{"invoke-rpc", "--port-file", PortFile(a->Pid()), "--request", request},
                                             work_.path});
  ASSERT_TRUE(invoke);
  // Once bytes have arrived (in whatever file the command writes), the
  // command is held still and the agent killed: the transfer is cut short
  // mid-way, whatever the speed of the machine.
  std::string partial;
  for (int i = 0; i < 30000 && partial.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out, ec)) {
      if (e.file_size(ec) > 0) partial = e.path().string();
    }
    if (partial.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(partial.empty()) << "no bytes arrived; " << invoke->Err();
  ASSERT_EQ(::kill(invoke->Pid(), SIGSTOP), 0);
  EXPECT_LT(std::filesystem::file_size(partial), uintmax_t(1) << 30);
  ASSERT_EQ(::kill(a->Pid(), SIGKILL), 0);
  a->Wait();
  ASSERT_EQ(::kill(invoke->Pid(), SIGCONT), 0);
  EXPECT_EQ(invoke->Wait(), 1);
  EXPECT_NE(invoke->Err().find("RPC error: failed receiving from stream"), std::string::npos) << invoke->Err();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();

  // The same command against the agent started anew (the remote file is
  // small now).
  {
    std::ofstream(remote, std::ios::trunc) << "the whole file";
  }
  auto b = Launch();
  ASSERT_TRUE(b);
  auto again = AgentProcess::Start(kAgent, {{"invoke-rpc", "--port-file", PortFile(b->Pid()), "--request", request},
                                            work_.path});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadAllOutput(), "{}\n");
  EXPECT_EQ(again->Wait(), 0) << again->Err();
  EXPECT_TRUE(Slurp(dest) == "the whole file") << std::filesystem::file_size(dest) << " bytes";
  left.clear();
  for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"copy"});
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// An invoke-rpc retrieval killed mid-transfer leaves its temporary file;
// the next retrieval into that folder removes it and puts the whole file in
// place.
TEST_F(StartedAgent, InvokeRpcRetrievalKilledIsSweptByTheNext) {
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string remote = work_.path + "/remote";
  {
    int fd = ::open(remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  const std::string out = work_.path + "/out";
  ASSERT_TRUE(std::filesystem::create_directory(out));
  const std::string dest = out + "/copy";
  const std::string request = R"(RetrieveFile={"local_path":")" + dest + R"(","remote_path":")" + remote + R"("})";
  auto invoke = AgentProcess::Start(kAgent, {{"invoke-rpc", "--port-file", PortFile(a->Pid()), "--request", request},
                                             work_.path});
  ASSERT_TRUE(invoke);
  std::string partial;
  for (int i = 0; i < 30000 && partial.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out, ec)) {
      if (e.file_size(ec) > 0) partial = e.path().string();
    }
    if (partial.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(partial.empty()) << "no bytes arrived; " << invoke->Err();
  ASSERT_EQ(::kill(invoke->Pid(), SIGKILL), 0);
  invoke->Wait();
  ASSERT_TRUE(std::filesystem::exists(partial));
  {
    std::ofstream(remote, std::ios::trunc) << "the whole file";
  }
  auto again = AgentProcess::Start(kAgent, {{"invoke-rpc", "--port-file", PortFile(a->Pid()), "--request", request},
                                            work_.path});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadAllOutput(), "{}\n");
  EXPECT_EQ(again->Wait(), 0) << again->Err();
  EXPECT_TRUE(Slurp(dest) == "the whole file");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"copy"});
}

// What an agent killed during a StoreFile leaves (its port file, with port
// and token, and the transfer's temporary file) is removed when the next
// agent starts; the port file of an agent that still runs stays.
TEST_F(StartedAgent, NextStartRemovesWhatAKilledAgentLeftBehind) {
  auto live = Launch();
  ASSERT_TRUE(live);
  auto a = Launch();
  ASSERT_TRUE(a);
  const std::string dest = work_.path + "/stored";
  TargetAgentClient client(Dial(a->Port()));
  auto [ctx, cancel] = Context::WithCancel(WithToken(a->Token()));
  auto stream = client.StoreFile(ctx);
  ASSERT_TRUE(stream.ok()) << stream.error()->Text();
  ::StoreRequest open;
  open.mutable_open()->set_path(dest);
  ASSERT_EQ((*stream)->Send(open), nullptr);
  ::StoreRequest content;
  content.set_content(std::string(100000, 'x'));
  ASSERT_EQ((*stream)->Send(content), nullptr);
  // The content has reached the temporary file.
  std::string temp;
  for (int i = 0; i < 3000 && temp.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(work_.path, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".stored.", 0) == 0 && e.file_size(ec) == 100000) temp = e.path().string();
    }
    if (temp.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(temp.empty()) << "no temporary file with the content";
  ASSERT_EQ(::kill(a->Pid(), SIGKILL), 0);
  a->Wait();
  cancel();
  const std::string deadPortFile = PortFile(a->Pid());
  ASSERT_TRUE(std::filesystem::exists(deadPortFile));
  ASSERT_TRUE(std::filesystem::exists(temp));
  // Where the killed agent noted its temporary file.
  const std::string record = ports_.path + "/quvex-agent_" + std::to_string(a->Pid()) + ".tempfiles";
  EXPECT_TRUE(std::filesystem::exists(record));

  auto next = Launch();
  ASSERT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(deadPortFile));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(std::filesystem::exists(PortFile(live->Pid())));
  EXPECT_TRUE(std::filesystem::exists(PortFile(next->Pid())));
  std::vector<std::string> ports;
  for (const auto& e : std::filesystem::directory_iterator(ports_.path)) ports.push_back(e.path().filename().string());
  std::sort(ports.begin(), ports.end());
  std::vector<std::string> want = {std::filesystem::path(PortFile(live->Pid())).filename().string(),
                                   std::filesystem::path(PortFile(next->Pid())).filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ports, want);
  EXPECT_NE(AllLogs(work_.path).find("Removed a file left behind by an agent that no longer runs"), std::string::npos);
  EXPECT_NE(AllLogs(work_.path).find("Removed a temporary file of an agent that no longer runs"), std::string::npos);

  // The agent that still runs is still served through its port file.
  TargetAgentClient liveClient(Dial(live->Port()));
  EXPECT_TRUE(liveClient.GetVersion(WithToken(live->Token()), {}).ok());
}

// A root worker started on a socket of the test's (as its parent agent would
// start it) and the connection it dialled.
struct DialledWorker {
  std::unique_ptr<AgentProcess> agent;
  int conn = -1;
  int listener = -1;
  ~DialledWorker() {
    if (listener >= 0) ::close(listener);
  }
};

void StartRootWorker(const std::string& dir, std::vector<std::string> extra_args, std::vector<std::string> env,
                     DialledWorker* out) {
  const std::string path = dir + "/ipc.sock";
  out->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out->listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(out->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(out->listener, 1), 0);
  AgentOptions o;
  o.args = {"start-root-worker", "--ipc-socket", path};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.dir = dir;
  o.env = std::move(env);
  out->agent = AgentProcess::Start(kAgent, o);
  ASSERT_TRUE(out->agent);
  out->conn = ::accept4(out->listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(out->conn, 0);
  ::fcntl(out->conn, F_SETFL, ::fcntl(out->conn, F_GETFL) | O_NONBLOCK);
}

TEST(RootWorker, ServesTheConnectionItDialledAndOutlivesIt) {
  TempDir dir;
  DialledWorker w;
  ASSERT_NO_FATAL_FAILURE(StartRootWorker(dir.path, {"--transport-logging"}, {}, &w));
  auto& a = w.agent;
  const int conn = w.conn;
  {
    auto channel = grpc::CreateInsecureChannelFromFd("root-worker", conn);
    TargetAgentClient client(std::make_shared<const rpc::ClientConn>(channel));
    // The root worker serves only the connection it dialled: no token.
    auto v = client.GetVersion(Context::Background(), {});
    ASSERT_TRUE(v.ok()) << v.error()->Text();
    EXPECT_EQ(v->version(), "1.26.0");
  }
  // The parent's end is closed; the worker sees the end of its connection
  // and goes on until it is stopped.
  ::shutdown(conn, SHUT_RDWR);
  // The end arrives as the end of the stream, or as a reset when the parent
  // left bytes unread.
  auto ended = [&] {
    const std::string& o = a->OutputSoFar();
    return o.find("msg=\"Read 0 bytes\"") != std::string::npos || o.find("msg=\"Read error\"") != std::string::npos;
  };
  for (int i = 0; i < 600 && !ended(); ++i) a->ReadUntil("msg=\"Read 0 bytes\"", 1s);
  EXPECT_TRUE(ended()) << a->OutputSoFar();
  std::string out = a->OutputSoFar();
  EXPECT_NE(out.find("Starting "), std::string::npos);
  EXPECT_EQ(a->Wait(1s), -1);
  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  EXPECT_EQ(a->Wait(), 0);
  out = a->ReadAllOutput();
  EXPECT_NE(out.find("Wrote "), std::string::npos);
  EXPECT_NE(out.find("Server stopped"), std::string::npos);
  // A root worker announces no port: every line is a log line.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
}

// A bare command name run by the root worker never resolves through the
// PATH it was started with: sudo keeps the caller's PATH unless secure_path
// is configured, and that directory may belong to the calling user.
TEST(RootWorker, BareCommandNamesIgnoreThePathItWasGiven) {
  TempDir dir;
  const std::string fake = dir.path + "/bin";
  std::filesystem::create_directory(fake);
  {
    std::ofstream id(fake + "/id");
    id << "#!/bin/sh\necho fake-id\n";
  }
  ::chmod((fake + "/id").c_str(), 0755);
  DialledWorker w;
  ASSERT_NO_FATAL_FAILURE(StartRootWorker(
      dir.path, {}, {"PATH=" + fake + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, &w));
  auto& a = w.agent;
  const int conn = w.conn;
  {
    auto channel = grpc::CreateInsecureChannelFromFd("root-worker", conn);
    TargetAgentClient client(std::make_shared<const rpc::ClientConn>(channel));
    ::ExecCommandRequest req;
    req.add_command("id");
    req.add_command("-u");
    auto r = client.ExecCommand(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error()->Text();
    EXPECT_EQ(r->stdout(), std::to_string(::geteuid()) + "\n");
    ::ExecCommandRequest env;
    env.add_command("/usr/bin/env");
    auto e = client.ExecCommand(Context::Background(), env);
    ASSERT_TRUE(e.ok()) << e.error()->Text();
    EXPECT_NE(e->stdout().find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
              std::string::npos)
        << e->stdout();
  }
  ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
  EXPECT_EQ(a->Wait(), 0);
}

TEST(RootWorker, WithoutItsParentSocketFails) {
  TempDir dir;
  for (std::string socket : {std::string(), dir.path + "/none.sock"}) {
    auto a = AgentProcess::Start(kAgent, {{"start-root-worker", "--ipc-socket", socket}, dir.path});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Wait(), 1);
    EXPECT_NE(a->Err().find("failed to dial parent socket at " + socket), std::string::npos) << a->Err();
  }
}

}  // namespace
}  // namespace lumetra::agenttest
