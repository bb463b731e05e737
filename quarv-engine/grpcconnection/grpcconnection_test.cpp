#include "quarv-engine/grpcconnection/grpcconnection.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/net.h"

namespace lumetra::grpcconnection {
namespace {

using namespace std::chrono_literals;

class VersionAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  Error GetVersion(const Context&, const targetagentproto::Empty&, ::GetVersionResponse* resp) override {
    resp->set_version("9.9.9");
    return nullptr;
  }
  Error Shutdown(const Context&, const ::ShutdownRequest&, targetagentproto::Empty*) override {
    return message::WithMetadata(message::New("engine.agent.connection_creator.NEW_AGENT_CONNECTION"),
                                 {{"portNum", "7"}, {"locality", "target"}});
  }
};

struct Server {
  Server() {
    rpc::ServerOptions opts;
    opts.unary.push_back(message::ErrorHandlingServerInterceptor);
    opts.stream.push_back(message::ErrorHandlingServerStreamInterceptor);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = targetagentproto::RegisterTargetAgentServer(b, std::make_shared<VersionAgent>(), opts);
    server = b.BuildAndStart();
  }
  ~Server() { server->Shutdown(std::chrono::system_clock::now()); }
  int port = 0;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

// Dials TCP and counts what it was asked for.
class CountingDialer final : public conductor::TCPDialer {
 public:
  Result<std::shared_ptr<conductor::StreamConn>> Dial(const std::string& network, const std::string& address) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(network + " " + address);
    }
    return conductor::DialTCP(Context::Background(), address, 5000ms);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(AddressTest, FormsHostAndPort) {
  EXPECT_EQ(Address("::1", 5000), "[::1]:5000");
  EXPECT_EQ(Address("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(Address("localhost", 1), "localhost:1");
}

TEST(ShortDurationTest, WholeSecondsAndFractions) {
  EXPECT_EQ(ShortDuration(2000ms), "2s");
  EXPECT_EQ(ShortDuration(10000ms), "10s");
  EXPECT_EQ(ShortDuration(1500ms), "1.5s");
  EXPECT_EQ(ShortDuration(300ms), "300ms");
}

TEST(ConnectTest, DirectConnectionAnswersAndReportsCatalogueMessages) {
  Server srv;
  auto conn = Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  EXPECT_EQ((*conn)->Target(), "127.0.0.1:" + std::to_string(srv.port));
  EXPECT_EQ((*conn)->State(false), GRPC_CHANNEL_READY);
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), "9.9.9");

  auto sd = client.Shutdown(Context::Background(), {});
  ASSERT_FALSE(sd.ok());
  auto m = message::IsMessage(sd.error());
  ASSERT_TRUE(m) << sd.error()->Text();
  EXPECT_EQ(m->Code(), "engine.agent.connection_creator.NEW_AGENT_CONNECTION");
  EXPECT_EQ(m->GetMetadata().at("portNum"), "7");
}

TEST(ConnectTest, DialFunctionReceivesTheAddressUnchanged) {
  Server srv;
  auto dialer = std::make_shared<CountingDialer>();
  auto conn = NewConnector(dialer)->Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  const std::string addr = "127.0.0.1:" + std::to_string(srv.port);
  EXPECT_EQ((*conn)->Target(), "passthrough:///" + addr);
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), "9.9.9");
  auto calls = dialer->Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c, "tcp " + addr);

  // The forwarding socket sits in a directory only its owner can enter, and
  // both go away with the connection.
  const std::string sock = (*conn)->ForwardingSocket();
  ASSERT_FALSE(sock.empty());
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sock).parent_path()));
}

TEST(ConnectTest, ZeroTimeoutReturnsUnconnectedAndFirstCallFails) {
  const int port = testsupport::FreePort();
  auto conn = Connect("127.0.0.1", port, 0ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto v = client.GetVersion(ctx, {});
  cancel();
  ASSERT_FALSE(v.ok());
  ASSERT_TRUE(v.error()->GrpcStatusCode().has_value()) << v.error()->Text();
  EXPECT_EQ(*v.error()->GrpcStatusCode(), static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE));
}

TEST(ConnectTest, RefusedPortTimesOutAfterTheWholeWait) {
  for (bool with_dialer : {false, true}) {
    const int port = testsupport::FreePort();
    std::shared_ptr<CountingDialer> dialer;
    if (with_dialer) dialer = std::make_shared<CountingDialer>();
    const auto start = std::chrono::steady_clock::now();
    auto conn = NewConnector(dialer)->Connect("127.0.0.1", port, 2000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    auto m = message::IsMessage(conn.error());
    ASSERT_TRUE(m) << conn.error()->Text();
    EXPECT_EQ(m->Code(), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
    EXPECT_EQ(m->GetMetadata().at("timeout"), "2s");
    EXPECT_EQ(m->GetMetadata().at("serverAddress"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(m->Unwrap(), nullptr);
    EXPECT_GE(took, 1900ms) << "with dialer " << with_dialer;
  }
}

TEST(ConnectTest, ClosedConnectionRefusesCallsAndSecondCloseReportsIt) {
  Server srv;
  auto conn = Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok());
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  EXPECT_EQ((*conn)->Close(), nullptr);
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error()->Text().find("the client connection is closing"), std::string::npos);
  Error second = (*conn)->Close();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Text(), ErrClientConnClosing()->Text());
}

// A dialer that blocks until released, then hands out a connection whose
// closing is observed.
class GatedDialer final : public conductor::TCPDialer {
 public:
  class Conn final : public conductor::StreamConn {
   public:
    explicit Conn(std::atomic<int>& closes) : closes_(closes) {}
    Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    Result<size_t> Write(const char*, size_t n) override { return n; }
    Error Close() override {
      ++closes_;
      return nullptr;
    }
    std::string LocalAddress() const override { return ""; }
    std::string RemoteAddress() const override { return ""; }

   private:
    std::atomic<int>& closes_;
  };

  Result<std::shared_ptr<conductor::StreamConn>> Dial(const std::string&, const std::string&) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    auto c = std::make_shared<Conn>(closes);
    {
      std::lock_guard<std::mutex> lk(mu);
      returned = true;
      cv.notify_all();
    }
    return std::shared_ptr<conductor::StreamConn>(c);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool returned = false;
  std::atomic<int> closes{0};
};

TEST(WrapBlockingDialerTest, CancelledDialClosesTheConnectionThatArrivesLate) {
  auto dialer = std::make_shared<GatedDialer>();
  auto dial = WrapBlockingDialer(dialer);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return dial(c, "127.0.0.1:1"); });
  {
    std::unique_lock<std::mutex> lk(dialer->mu);
    dialer->cv.wait(lk, [&] { return dialer->entered; });
  }
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::Canceled());
  {
    std::lock_guard<std::mutex> lk(dialer->mu);
    dialer->released = true;
  }
  dialer->cv.notify_all();
  // The dialling task closes the late connection right after Dial returns.
  for (int i = 0; i < 5000 && dialer->closes.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dialer->closes.load(), 1);
}

TEST(WrapBlockingDialerTest, ResultOfAFinishedDialIsReturned) {
  testsupport::Listener l;
  ASSERT_TRUE(l.ok());
  auto dialer = std::make_shared<CountingDialer>();
  auto r = WrapBlockingDialer(dialer)(Context::Background(), "127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_NE((*r)->RemoteAddress().find(std::to_string(l.port())), std::string::npos);
  (*r)->Close();
}

}  // namespace
}  // namespace lumetra::grpcconnection
