/*
 * Checks the connection code against real gRPC servers on the loopback interface, and also the
 * folder sweep, the blocking-dialer wrapper and the closing error at process exit. Server puts an
 * agent behind the error-handling interceptors on a port the system picks; tests reach it directly
 * or through CountingDialer, which sends the traffic over the forwarding bridge. Agents and
 * dialers are called on other threads than the test's, so what they record is kept under a mutex
 * or in an atomic. GatedDialer stands in for the network where a test has to decide when a dial
 * finishes.
 */
#include "quarv-engine/grpcconnection/grpcconnection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <grpc/compression.h>
#include <gtest/gtest.h>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/descriptors.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"

// The encoding a call was received with, as the framework's own tests read it.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace lumetra::grpcconnection {
namespace {

using namespace std::chrono_literals;

// One method succeeds and the other fails with a catalogue message that has metadata, so a single
// agent shows both how replies and how errors travel. The text "9.9.9" only has to be recognisable
// on the client's side.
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

// Records the encoding each RetrieveFile call came with, as the framework
// tells the server's side of the call, and answers with one chunk.
class EncodingAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  Error RetrieveFile(const ::FileRequest&, targetagentproto::TargetAgent_RetrieveFileServer& stream) override {
    // Stays "?" if the framework has no name for the algorithm, which then shows up as a mismatch
    // in the test.
    const char* name = "?";
    grpc_compression_algorithm_name(
        grpc_call_test_only_get_compression_algorithm(rpc::ServerContextOf(stream.context())->c_call()), &name);
    {
      std::lock_guard<std::mutex> lk(mu);
      // Recorded before the chunk is sent, so a client that has received the chunk can count on
      // the entry being there.
      seen.push_back(name);
    }
    ::FileContent chunk;
    chunk.set_content("x");
    return stream.Send(chunk);
  }
  // Returns a copy made under the lock, because handlers may be adding entries on the server's
  // threads.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// A running server for the length of a test. Both error-handling interceptors are needed for a
// handler's catalogue message to reach the client in a form it can rebuild.
struct Server {
  explicit Server(std::shared_ptr<targetagentproto::TargetAgentServer> impl = std::make_shared<VersionAgent>()) {
    rpc::ServerOptions opts;
    opts.unary.push_back(message::ErrorHandlingServerInterceptor);
    opts.stream.push_back(message::ErrorHandlingServerStreamInterceptor);
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one; the number is written to port when BuildAndStart
    // binds it, so port is not usable before then.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = targetagentproto::RegisterTargetAgentServer(b, std::move(impl), opts);
    server = b.BuildAndStart();
  }
  // A deadline of now cancels calls still open instead of waiting for them, so a test that failed
  // halfway does not hang here.
  ~Server() { server->Shutdown(std::chrono::system_clock::now()); }
  int port = 0;
  // Declared before server and therefore destroyed after it: the builder was given the service
  // without ownership, and the server may use it until it is gone.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

// Dials TCP and counts what it was asked for.
class CountingDialer final : public conductor::TCPDialer {
 public:
  // The call is recorded before dialling, so failed dials are counted as well. The lock is not
  // held during the dial, which may take up to 5 seconds.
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

// 2000 and 10000 take the whole-second branch, 1500 leaves "500", trimmed to "5", and 300 lies
// below one second and stays in milliseconds.
TEST(ShortDurationTest, WholeSecondsAndFractions) {
  EXPECT_EQ(ShortDuration(2000ms), "2s");
  EXPECT_EQ(ShortDuration(10000ms), "10s");
  EXPECT_EQ(ShortDuration(1500ms), "1.5s");
  EXPECT_EQ(ShortDuration(300ms), "300ms");
}

// The second half follows an error across the wire: the agent's message is turned into a status by
// the server's interceptor and rebuilt by the client's default one, with code and metadata intact.
TEST(ConnectTest, DirectConnectionAnswersAndReportsCatalogueMessages) {
  Server srv;
  auto conn = Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  EXPECT_EQ((*conn)->Target(), "127.0.0.1:" + std::to_string(srv.port));
  // Asked without triggering a connection attempt: a positive timeout means that Connect itself
  // has already waited for READY.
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
  // The channel may open more than one stream, and each one is a dial of its own, so every
  // recorded call is compared and their number is left open.
  for (const auto& c : calls) EXPECT_EQ(c, "tcp " + addr);

  // The forwarding socket sits in a directory only its owner can enter, and
  // both go away with the connection.
  const std::string sock = (*conn)->ForwardingSocket();
  // The path is taken before Close and must not be empty, or the folder checks below would look at
  // the wrong place.
  ASSERT_FALSE(sock.empty());
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Close waits for the bridge's tasks and removes the folder before it returns, so the next line
  // can check for the folder without a delay.
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sock).parent_path()));
}

// A connection to the forwarding socket that comes while the process has
// no descriptor left is ended at once rather than left waiting (its
// accept loop neither gives up nor spins), and calls go through the bridge
// again once descriptors are free.
TEST(ConnectTest, ForwardingSocketGoesOnAcceptingAfterTheDescriptorsRanOut) {
  Server srv;
  auto conn = NewConnector(std::make_shared<CountingDialer>())->Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  const std::string path = (*conn)->ForwardingSocket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Made before the descriptors are used up, since socket() needs one itself.
  const int starved = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(starved, 0);
  bool readable = false;
  // Starts at 1, a value that fails the last check, so a poll that timed out cannot pass as an
  // ended connection.
  ssize_t n = 1;
  int e = 0;
  {
    testsupport::DescriptorsTaken taken(0);
    ASSERT_TRUE(taken.ok());
    // Connecting to a unix socket succeeds as soon as the connection is queued at the listener,
    // even while the bridge has no descriptor to accept it with.
    ASSERT_EQ(::connect(starved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd p{starved, POLLIN, 0};
    // Waits up to 60 seconds. An end of stream and a reset both make poll report the socket, so 1
    // means that the bridge has dealt with the connection.
    readable = ::poll(&p, 1, 60000) == 1;
    char c;
    if (readable) n = ::recv(starved, &c, 1, 0);
    // Saved at once, before the end of the scope and the checks after it can change errno; it is
    // looked at only when n is negative.
    e = errno;
  }
  ::close(starved);
  EXPECT_TRUE(readable) << "the connection was left waiting";
  // Zero is an orderly end and ECONNRESET an abrupt one; either shows that the connection was
  // ended.
  EXPECT_TRUE(n == 0 || (n < 0 && e == ECONNRESET));

  // The descriptors are free again here, so this call shows that the accept loop has survived the
  // shortage.
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), "9.9.9");
  EXPECT_EQ((*conn)->Close(), nullptr);
}

// Bridge folders whose owner no process holds any more (a killed daemon's)
// are swept; a live bridge's folder, one held by another process, one still
// being made, one without an owner file, links and other users' folders stay.
TEST(ForwardingDirectories, OnlyThoseOfEndedProcessesAreRemoved) {
  testsupport::TempDir tmp("grpc-sweep");
  // The sweep and the bridge both take their base folder from TMPDIR, so the whole test stays
  // inside tmp and cannot touch real bridge folders.
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  // Builds a folder as a bridge leaves it, with a plain file in place of the socket. The owner
  // file is created but not locked, which is the state a killed process leaves behind.
  auto make = [&](const std::string& name, bool owner) {
    const std::string dir = tmp.Join(name);
    std::filesystem::create_directories(dir);
    if (owner) testsupport::WriteFile(dir + "/owner", "");
    testsupport::WriteFile(dir + "/s", "");
    return dir;
  };
  const std::string held = make("lumetra-grpc-aaaaaa", true);
  const std::string ended = make("lumetra-grpc-bbbbbb", true);
  const std::string no_owner = make("lumetra-grpc-cccccc", false);
  // Its owner file is not locked either, so the "new-" in the name is all that keeps it from being
  // swept.
  const std::string making = make("lumetra-grpc-new-dddddd", true);
  // The link has a sweepable name and its target an unlocked owner file. A sweep that followed
  // links would remove it, so this case depends on the check of the entry itself.
  const std::string target = make("elsewhere", true);
  std::filesystem::create_directory_symlink(target, tmp.Join("lumetra-grpc-link00"));
  std::string theirs;
  // Only root can give a folder away, so for other users this case is left out and theirs stays
  // empty.
  if (::geteuid() == 0) {
    theirs = make("lumetra-grpc-eeeeee", true);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  // Another process holds the first folder's owner lock until it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A separate process is needed because the test ends the lock by killing its holder. The fork
  // comes before the bridge below is made, so the child has no copy of that bridge's owner
  // descriptor.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The child opens the file itself, so the lock belongs to its own file description and ends
    // with the child.
    const int fd = ::open((held + "/owner").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // The child writes its byte only after it has the lock. Without this wait the first sweep could
  // run earlier and remove the folder meant to be held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // And a live bridge of this process.
  Server srv;
  auto conn = NewConnector(std::make_shared<CountingDialer>())->Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  const std::string live = std::filesystem::path((*conn)->ForwardingSocket()).parent_path();
  // Shows that the live bridge really sits in the swept folder under a sweepable name; elsewhere
  // its survival would prove nothing.
  ASSERT_EQ(live.rfind(tmp.Join(kForwardingDirPrefix), 0), 0u) << live;

  // The exact list is compared, so removing one folder too many fails as surely as missing one.
  EXPECT_EQ(RemoveForwardingDirectoriesOfEndedProcesses(), std::vector<std::string>{ended});
  for (const std::string& d : {held, no_owner, making, target, live}) EXPECT_TRUE(std::filesystem::exists(d)) << d;
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.Join("lumetra-grpc-link00")));
  if (!theirs.empty()) { EXPECT_TRUE(std::filesystem::exists(theirs)); }

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops the lock when its holder dies, and waitpid has made sure of that death. The
  // same folder that was kept a moment ago is now the one removed.
  EXPECT_EQ(RemoveForwardingDirectoriesOfEndedProcesses(), std::vector<std::string>{held});
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(live));
  ::close(ready[0]);
  ::close(ready[1]);
}

// With a timeout of 0 Connect does not wait, so a port where nobody listens is still no error. The
// failure comes with the first call, as UNAVAILABLE.
TEST(ConnectTest, ZeroTimeoutReturnsUnconnectedAndFirstCallFails) {
  const int port = testsupport::FreePort();
  auto conn = Connect("127.0.0.1", port, 0ms);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  targetagentproto::TargetAgentClient client((*conn)->Conn());
  // An upper bound so that the test cannot hang; the expected status is UNAVAILABLE, not the one
  // of an expired deadline.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto v = client.GetVersion(ctx, {});
  cancel();
  ASSERT_FALSE(v.ok());
  ASSERT_TRUE(v.error()->GrpcStatusCode().has_value()) << v.error()->Text();
  EXPECT_EQ(*v.error()->GrpcStatusCode(), static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE));
}

// Runs once without and once with a dialer. Through the bridge the channel's own connect to the
// unix socket works and the dial behind it fails, yet both ways must end in the same message after
// the same wait.
TEST(ConnectTest, RefusedPortTimesOutAfterTheWholeWait) {
  for (bool with_dialer : {false, true}) {
    const int port = testsupport::FreePort();
    std::shared_ptr<CountingDialer> dialer;
    if (with_dialer) dialer = std::make_shared<CountingDialer>();
    const auto start = std::chrono::steady_clock::now();
    // A null dialer is allowed and gives a direct connection.
    auto conn = NewConnector(dialer)->Connect("127.0.0.1", port, 2000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    auto m = message::IsMessage(conn.error());
    ASSERT_TRUE(m) << conn.error()->Text();
    EXPECT_EQ(m->Code(), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
    EXPECT_EQ(m->GetMetadata().at("timeout"), "2s");
    EXPECT_EQ(m->GetMetadata().at("serverAddress"), "127.0.0.1:" + std::to_string(port));
    // No cause is attached: the message is made new and does not wrap the error of the wait.
    EXPECT_EQ(m->Unwrap(), nullptr);
    // A refused connection must not cut the wait short. The 100 ms of slack allow for the deadline
    // being kept on the system clock while the test measures with the steady one.
    EXPECT_GE(took, 1900ms) << "with dialer " << with_dialer;
  }
}

TEST(ConnectTest, CallerCredentialsReplaceTheInsecureDefault) {
  // A TLS client never completes a handshake with a plain-text server, so
  // the caller's credentials must be the ones in use.
  Server srv;
  auto tls = Connect("127.0.0.1", srv.port, 1000ms, nullptr,
                     {WithTransportCredentials(grpc::SslCredentials(grpc::SslCredentialsOptions()))});
  ASSERT_FALSE(tls.ok());
  auto m = message::IsMessage(tls.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  EXPECT_EQ(m->GetMetadata().at("timeout"), "1s");
  // The counter-check: the same server answers without those credentials, so the failure above was
  // not due to the server.
  auto plain = Connect("127.0.0.1", srv.port, 5000ms);
  EXPECT_TRUE(plain.ok());
}

TEST(ConnectTest, ClosedConnectionRefusesCallsAndSecondCloseReportsIt) {
  Server srv;
  auto conn = Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(conn.ok());
  // The client is made before Close and keeps the ClientConn, so its later call is refused by the
  // closing check among the interceptors.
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
  // Read reports an end of stream and Write accepts everything, because only the number of Close
  // calls matters. The counter is held by reference, so the dialer has to outlive the connection.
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

// A connection straight to the loopback interface sends its calls
// uncompressed; one through a dialer (how SSH and ADB targets are reached)
// keeps gzip. A call that names an algorithm gets it on either.
TEST(ConnectTest, CallCompressionFollowsTheLink) {
  auto agent = std::make_shared<EncodingAgent>();
  Server srv(agent);
  auto direct = Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(direct.ok()) << direct.error()->Text();
  auto tunnelled = NewConnector(std::make_shared<CountingDialer>())->Connect("127.0.0.1", srv.port, 5000ms);
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error()->Text();

  struct Case {
    std::shared_ptr<ClientConnection> conn;
    std::string asked;     // the call's own choice, empty for the link's
    std::string expected;  // what the agent is told
  };
  const std::vector<Case> cases = {
      {*direct, "", "identity"},   {*direct, "gzip", "gzip"},         {*direct, "identity", "identity"},
      {*tunnelled, "", "gzip"},    {*tunnelled, "identity", "identity"}, {*tunnelled, "gzip", "gzip"},
  };
  for (const auto& c : cases) {
    targetagentproto::TargetAgentClient client(c.conn->Conn());
    ::FileRequest req;
    req.set_path("/f");
    rpc::CallOptions opts;
    opts.compression = c.asked;
    auto stream = client.RetrieveFile(Context::Background(), req, opts);
    ASSERT_TRUE(stream.ok()) << stream.error()->Text();
    // Waiting for the chunk makes the calls run strictly one after another, which is what lets
    // seen[i] be matched with cases[i] below.
    auto chunk = (*stream)->Recv();
    ASSERT_TRUE(chunk.ok()) << chunk.error()->Text();
    EXPECT_EQ(chunk->content(), "x");
  }
  auto seen = agent->Seen();
  // Has to hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].expected) << "call " << i << (cases[i].conn == *direct ? " direct" : " tunnelled")
                                          << ", asked for \"" << cases[i].asked << "\"";
  }
}

TEST(WrapBlockingDialerTest, CancelledDialClosesTheConnectionThatArrivesLate) {
  auto dialer = std::make_shared<GatedDialer>();
  auto dial = WrapBlockingDialer(dialer);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The wrapped dial blocks its caller, so it runs on a thread of its own. ctx is copied under a
  // new name because a structured binding cannot be captured directly before C++20.
  auto fut = std::async(std::launch::async, [&, c = ctx] { return dial(c, "127.0.0.1:1"); });
  {
    // Cancelling before Dial was entered would test a different case, so the test waits for it
    // first.
    std::unique_lock<std::mutex> lk(dialer->mu);
    dialer->cv.wait(lk, [&] { return dialer->entered; });
  }
  cancel();
  // released is still false here, so get() can return only if the wrapper gives up on the context
  // without waiting for the dial.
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
  // The wait above lasts at most 5000 steps of 1 ms. Exactly one close is expected: the caller got
  // an error and no connection, so the dialling task has to do it.
  EXPECT_EQ(dialer->closes.load(), 1);
}

// The opposite case: the context never ends, and the connection is handed over. Finding the
// listener's port in the remote address shows that it is the one that was dialled.
TEST(WrapBlockingDialerTest, ResultOfAFinishedDialIsReturned) {
  testsupport::Listener l;
  ASSERT_TRUE(l.ok());
  auto dialer = std::make_shared<CountingDialer>();
  auto r = WrapBlockingDialer(dialer)(Context::Background(), "127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_NE((*r)->RemoteAddress().find(std::to_string(l.port())), std::string::npos);
  (*r)->Close();
}

// Runs after the process's static objects made after its registration are
// destroyed, as a thread still closing a connection at exit does.
void CloseErrorAfterStaticsWent() {
  const Error closing = ErrClientConnClosing();
  // _Exit leaves at once without running further handlers, since calling exit from inside an exit
  // handler is undefined. Code 3 then differs from the 0 the test expects.
  if (!closing || closing->Text().find("the client connection is closing") == std::string::npos) std::_Exit(3);
}

TEST(ClientConnectionSentinels, StillReadableWhileTheProcessExits) {
  // A fresh process, so that the sentinel is made after the handler is
  // registered and its static storage would be destroyed before the handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through exit, not _exit, because only exit runs the registered handler. Code 0
  // means that the handler could still read the error's text.
  EXPECT_EXIT(
      {
        std::atexit(CloseErrorAfterStaticsWent);
        (void)ErrClientConnClosing();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumetra::grpcconnection
