// The server's parts without the program: log buffer, port announcement,
// interceptors, conversions, and a server on one end of a socket pair (the
// root worker's form).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "google/protobuf/descriptor.pb.h"
#include "google/rpc/error_details.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "quarv-engine/message/message.h"
#include "tessan-agent/grpcserver/conversions.h"
#include "tessan-agent/grpcserver/server.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::grpcserver {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumetra-grpcserver-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

Context WithBearer(const std::string& token) {
  return rpc::AppendToOutgoingMetadata(Context::Background(), kAuthorizationKey, BearerValue(token));
}

logging::Entry Entry(int i) {
  logging::Entry e;
  e.message = std::to_string(i);
  return e;
}

TEST(LogBuffer, KeepsTheNewest512InOrder) {
  LogBuffer buf;
  for (int i = 0; i < 600; ++i) buf.Put(Entry(i));
  EXPECT_EQ(buf.Size(), 512u);
  for (int i = 88; i < 600; ++i) {
    auto e = buf.Next(nullptr);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->message(), std::to_string(i));
  }
  buf.Close();
  EXPECT_FALSE(buf.Next(nullptr));
  buf.Put(Entry(1));  // after Close: dropped, logging goes on
  EXPECT_EQ(buf.Size(), 0u);
}

TEST(LogBuffer, HookFillsItAndAStopEndsAWaitingReader) {
  auto buf = std::make_shared<LogBuffer>(4);
  LogBufferHook hook(buf);
  EXPECT_EQ(hook.Levels().size(), 7u);
  logging::Entry e;
  e.message = "hello";
  e.level = logging::Level::Error;
  EXPECT_EQ(hook.Fire(e), nullptr);
  auto got = buf->Next(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), "hello");
  EXPECT_EQ(got->level(), "error");

  std::atomic<bool> stop{false};
  std::thread reader([&] { EXPECT_FALSE(buf->Next([&] { return stop.load(); })); });
  std::this_thread::sleep_for(50ms);
  stop = true;
  buf->Wake();
  reader.join();
}

// A reader that waits (past its gathering pause) is woken by the next entry,
// and entries put in bursts while it sends or gathers all reach it in order.
TEST(LogBuffer, AWaitingReaderGetsEveryLaterEntryInOrder) {
  LogBuffer buf;
  constexpr int kBursts = 20, kPerBurst = 5;
  std::vector<std::string> got;  // the reader's until it is joined
  std::atomic<int> count{0};
  std::thread reader([&] {
    while (count.load() < kBursts * kPerBurst) {
      auto e = buf.Next(nullptr);
      if (!e) return;
      got.push_back(e->message());
      ++count;
    }
  });
  int n = 0;
  for (int b = 0; b < kBursts; ++b) {
    // Every other pause is longer than the gathering time, so the reader
    // is sometimes asleep for good when the burst comes.
    std::this_thread::sleep_for(b % 2 ? LogBuffer::kGatherTime * 3 : 1ms);
    for (int i = 0; i < kPerBurst; ++i) buf.Put(Entry(n++));
  }
  // Each entry must come without a further Put or Wake: a lost wake-up
  // would leave the reader waiting here.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (count.load() == n) break;
    std::this_thread::sleep_for(5ms);
  }
  const int beforeClose = count.load();
  buf.Close();
  reader.join();
  EXPECT_EQ(beforeClose, n) << "the reader waited on for entries in the buffer";
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(PortWriter, FileIsAtomicPrivateAndRemovable) {
  TempDir dir;
  FilePortWriter w(dir.path, "tok");
  EXPECT_EQ(w.Path(), dir.path + "/quvex-agent_" + std::to_string(::getpid()) + ".port");
  ASSERT_EQ(w.Write(40517), nullptr);
  std::ifstream in(w.Path());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "40517\ntok\n");
  struct stat st {};
  ASSERT_EQ(::stat(w.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(w.Write(40518), nullptr);  // replaced in one step
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(w.Remove(), nullptr);
  EXPECT_EQ(w.Remove(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(w.Path()));

  ::setenv("TMPDIR", dir.path.c_str(), 1);
  FilePortWriter fromEnv("", "");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(std::filesystem::path(fromEnv.Path()).parent_path(), dir.path);
}

TEST(PortWriter, CompositeRunsEveryMemberAndJoinsFailures) {
  TempDir dir;
  std::ostringstream out;
  CompositePortWriter w({std::make_shared<FilePortWriter>(dir.path + "/missing", "tok"), nullptr,
                         std::make_shared<TerminalPortWriter>(&out, "tok")});
  Error err = w.Write(1234);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(out.str(), "1234\ntok\n");
  EXPECT_EQ(w.Remove(), nullptr);
}

TEST(Token, IsFortyThreeURLSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewAgentToken();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(std::regex_match(*t, std::regex("[A-Za-z0-9_-]{43}"))) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Admission, ShutdownIsExemptAndRestrictionRefusesOthers) {
  EXPECT_TRUE(ExemptOnlyShutdown("/TargetAgent/Shutdown"));
  EXPECT_TRUE(ExemptOnlyShutdown("/x.Y/Shutdown"));
  EXPECT_FALSE(ExemptOnlyShutdown("Shutdown"));
  EXPECT_FALSE(ExemptOnlyShutdown("/TargetAgent/GetVersion"));

  AdmissionInterceptor gate;
  auto unary = gate.Unary();
  ::google::protobuf::Empty req, resp;
  std::promise<void> entered, release;
  std::thread running([&] {
    Error err = unary(Context::Background(), req, &resp, {"/TargetAgent/WaitProcess"},
                      [&](const Context&, const rpc::ProtoMessage&, rpc::ProtoMessage*) -> Error {
                        entered.set_value();
                        release.get_future().wait();
                        return nullptr;
                      });
    EXPECT_EQ(err, nullptr);
  });
  entered.get_future().wait();
  EXPECT_EQ(gate.InProgress(), 1);
  gate.Restrict();
  bool ran = false;
  auto handler = [&](const Context&, const rpc::ProtoMessage&, rpc::ProtoMessage*) -> Error {
    ran = true;
    return nullptr;
  };
  Error refused = unary(Context::Background(), req, &resp, {"/TargetAgent/GetVersion"}, handler);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(rpc::StatusOf(refused)->Code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rpc::StatusOf(refused)->Message(), "server is restricting new RPCs");
  EXPECT_FALSE(ran);
  EXPECT_EQ(unary(Context::Background(), req, &resp, {"/TargetAgent/Shutdown"}, handler), nullptr);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(gate.Wait(50ms));
  release.set_value();
  EXPECT_TRUE(gate.Wait(60s));
  running.join();
}

TEST(Masking, SecretsAreReplacedInTheLoggedCopy) {
  ::StartProcessRequest sp;
  sp.add_command("env");
  (*sp.mutable_environment())["API_KEY"] = "s3cret";
  auto masked = MaskSecrets(sp);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->ShortDebugString().find("s3cret"), std::string::npos);
  EXPECT_NE(masked->ShortDebugString().find("API_KEY"), std::string::npos);
  EXPECT_EQ(sp.environment().at("API_KEY"), "s3cret");

  ::ExecCommandRequest ec;
  (*ec.mutable_environment())["X"] = "s3cret";
  EXPECT_EQ(MaskSecrets(ec)->ShortDebugString().find("s3cret"), std::string::npos);
  ::StdinChunk in;
  in.set_data("s3cret");
  EXPECT_EQ(MaskSecrets(in)->ShortDebugString().find("s3cret"), std::string::npos);
  ::ElevatePrivilegesRequest ep;
  ep.mutable_proof()->mutable_sudo_password()->set_value("s3cret");
  EXPECT_EQ(MaskSecrets(ep)->ShortDebugString().find("s3cret"), std::string::npos);
  EXPECT_FALSE(MaskSecrets(::KillProcessRequest()));
}

std::string Key(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Text() : "";
}

TEST(Conversions, LaunchRequests) {
  ::StartProcessRequest plain;
  plain.add_command("ls");
  auto sp = StartProcessFromProto(&plain);
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(sp->Stdout.Mode, process::RedirectMode::NONE);
  EXPECT_EQ(sp->Stdout.FilePath, "");
  EXPECT_EQ(sp->Stderr.Mode, process::RedirectMode::NONE);
  EXPECT_FALSE(sp->LaunchCommand.TemporaryDirectory);

  EXPECT_TRUE(message::IsMessage(StartProcessFromProto(nullptr).error()));
  for (auto cmd : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    ::ExecCommandRequest req;
    for (auto& w : cmd) req.add_command(w);
    auto m = message::IsMessage(LaunchCommandFromProto(&req).error());
    ASSERT_TRUE(m);
    EXPECT_NE(m->Text().find("agent.api.MISSING_COMMAND"), std::string::npos) << m->Text();
  }
  ::ExecCommandRequest nul;
  nul.add_command("echo");
  nul.add_command(std::string("a\0b", 3));
  Error err = LaunchCommandFromProto(&nul).error();
  ASSERT_TRUE(message::IsMessage(err));
  EXPECT_NE(err->Text().find("agent.api.INVALID_LAUNCH_REQUEST"), std::string::npos);
  EXPECT_NE(err->Text().find("invalid argument: contains a NUL character"), std::string::npos) << err->Text();
}

TEST(Conversions, ResultsAndProofs) {
  std::vector<systeminfo::ProcessInfo> none;
  auto list = ProcessInfoToProto(&none);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->processes_size(), 0);
  EXPECT_FALSE(ProcessInfoToProto(nullptr).ok());
  // Bytes that are not UTF-8 in a process's texts arrive as U+FFFD, so that
  // the engine can parse the list.
  std::vector<systeminfo::ProcessInfo> odd{{7, "r\xffoot", "sh\xfe", "sh -c x bad\xff\xfe \xc3\xa9"}};
  auto odd_list = ProcessInfoToProto(&odd);
  ASSERT_TRUE(odd_list.ok());
  ASSERT_EQ(odd_list->processes_size(), 1);
  EXPECT_EQ(odd_list->processes(0).pid(), 7);
  EXPECT_EQ(odd_list->processes(0).user(), "r\xef\xbf\xbdoot");
  EXPECT_EQ(odd_list->processes(0).name(), "sh\xef\xbf\xbd");
  EXPECT_EQ(odd_list->processes(0).command_line(), "sh -c x bad\xef\xbf\xbd\xef\xbf\xbd \xc3\xa9");
  ::ProcessList parsed;
  EXPECT_TRUE(parsed.ParseFromString(odd_list->SerializeAsString()));
  EXPECT_EQ(TargetInfoToProto(nullptr).error()->Text(), "missing TargetInfo");
  systeminfo::TargetInfo ti;
  auto t = TargetInfoToProto(&ti);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->has_cpu_topology());

  fsutil::FileInfo fi;
  fi.Path = "/x";
  fi.Mode = 0640;
  EXPECT_EQ(fileInfoToProto(fi).error(), "");
  EXPECT_EQ(fileInfoToProto(fi).mode(), 0640u);

  ::PrivilegeProof proof;
  proof.set_no_passwd_sudo(false);
  EXPECT_EQ(*PrivilegeProofProtoToMech(proof), ProofMechanism::NoPasswdSudo);
  proof.mutable_sudo_password();
  EXPECT_EQ(*PrivilegeProofProtoToMech(proof), ProofMechanism::SudoPassword);
  EXPECT_FALSE(PrivilegeProofProtoToMech(::PrivilegeProof()).ok());

  EXPECT_EQ(launchFailureStatus(nullptr), nullptr);
  Error st = launchFailureStatus(errors::New("boom"));
  auto status = rpc::StatusOf(st);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status->Message(), "boom");
  auto details = status->Details();
  ASSERT_EQ(details.size(), 1u);
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(details[0].UnpackTo(&info));
  EXPECT_EQ(info.domain(), "quarv.execution");
  EXPECT_EQ(info.reason(), "LAUNCH_FAILURE");
  EXPECT_EQ(info.metadata().at("failureReason"), "unknown");
}

// A server on one end of a socket pair (the root worker's form), with the
// log buffer `buffer`; the other end is `peer`.
struct PairServer {
  TempDir locks;
  int sv[2] = {-1, -1};
  Result<std::unique_ptr<GrpcServer>> server = errors::New("not made");
  int peer = -1;

  explicit PairServer(std::shared_ptr<LogBuffer> buffer) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    ServerOptions opts;
    opts.LockRoot = locks.path + "/lock";
    opts.ProcessManager.ControllerExecutable = QUVEX_AGENT_BINARY;
    server = NewServer(EstablishedConnTransportConfig{sv[0], false}, std::move(buffer),
                       std::make_shared<NullPortWriter>(), opts);
    peer = sv[1];
  }
  // A client on the peer's end, which it takes over.
  targetagentproto::TargetAgentClient Client() const {
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    auto channel = grpc::CreateInsecureChannelFromFd("socketpair", peer);
    return targetagentproto::TargetAgentClient(std::make_shared<const rpc::ClientConn>(channel));
  }
};

TEST(Server, OnOneEndOfASocketPairServesAndOutlivesThePeer) {
  PairServer pair(std::make_shared<LogBuffer>());
  auto& server = pair.server;
  ASSERT_TRUE(server.ok()) << server.error()->Text();
  EXPECT_EQ((*server)->Listener().Name().rfind("udsListener(path=", 0), 0u);
  auto served = (*server)->Start();

  {
    targetagentproto::TargetAgentClient client = pair.Client();
    auto v = client.GetVersion(Context::Background(), {});
    ASSERT_TRUE(v.ok()) << v.error()->Text();
    EXPECT_EQ(v->version(), versions::EffectiveVersionString());
  }
  // The peer is gone; the server goes on until it is stopped.
  EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
  (*server)->Stop(false);
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(served.get(), nullptr);
}

// A server's stop ends its log streams, but what was logged before the stop
// still reaches them: the entries of the last calls before a shutdown would
// otherwise be missing from the caller's log.
TEST(Server, StopSendsTheLogEntriesQueuedBeforeIt) {
  auto buffer = std::make_shared<LogBuffer>();
  PairServer pair(buffer);
  auto& server = pair.server;
  ASSERT_TRUE(server.ok()) << server.error()->Text();
  auto served = (*server)->Start();
  targetagentproto::TargetAgentClient client = pair.Client();
  auto logs = client.StreamLogs(Context::Background(), {});
  ASSERT_TRUE(logs.ok()) << logs.error()->Text();
  buffer->Put(Entry(0));
  auto first = (*logs)->Recv();
  ASSERT_TRUE(first.ok()) << first.error()->Text();
  EXPECT_EQ(first->message(), "0");
  // The reader has emptied the queue and waits for more; these come just
  // before the stop.
  for (int i = 1; i <= 3; ++i) buffer->Put(Entry(i));
  (*server)->Stop(false);
  std::vector<std::string> after;
  for (;;) {
    auto e = (*logs)->Recv();
    if (!e.ok()) break;
    after.push_back(e->message());
  }
  EXPECT_EQ(after, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(served.get(), nullptr);
}

TEST(Server, LockRootThatCannotBeMadeStopsStartUp) {
  TempDir dir;
  std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  ServerOptions opts;
  opts.LockRoot = file + "/lock";
  auto server = NewServer(TCPTransportConfig{"127.0.0.1", 0}, nullptr, nullptr, opts);
  ASSERT_FALSE(server.ok());
  auto m = message::IsMessage(server.error());
  ASSERT_TRUE(m);
  EXPECT_NE(server.error()->Text().find("common.PATH_CREATION_FAILED"), std::string::npos) << server.error()->Text();

  auto badHost = NewServer(TCPTransportConfig{"256.1.1.1", 0}, nullptr, nullptr, {});
  ASSERT_FALSE(badHost.ok());
  EXPECT_NE(badHost.error()->Text().find("agent.lifecycle.STARTUP_FAILED"), std::string::npos);
  EXPECT_NE(badHost.error()->Text().find("failed to listen on host \"256.1.1.1\" port 0"), std::string::npos)
      << badHost.error()->Text();
}

// A server on a loopback port that requires `token`.
struct TokenServer {
  TempDir locks;
  Result<std::unique_ptr<GrpcServer>> server = errors::New("not made");
  std::shared_future<Error> served;
  int port = 0;

  explicit TokenServer(const std::string& token, std::chrono::milliseconds grace = kUnauthenticatedGrace) {
    ServerOptions opts;
    opts.Token = token;
    opts.LockRoot = locks.path + "/lock";
    opts.ProcessManager.ControllerExecutable = QUVEX_AGENT_BINARY;
    opts.UnauthenticatedGrace = grace;
    server = NewServer(TCPTransportConfig{"127.0.0.1", 0}, std::make_shared<LogBuffer>(), nullptr, opts);
    if (!server.ok()) return;
    port = (*server)->Listener().Address().port.value_or(0);
    served = (*server)->Start();
  }
  ~TokenServer() {
    if (server.ok()) (*server)->Stop(true);
  }
};

// A plain TCP connection to the loopback port; -1 on failure.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client over one connection of its own: it cannot reconnect, so a call
// that works after a wait shows that this very connection was kept.
targetagentproto::TargetAgentClient OneConnectionClient(int port) {
  int fd = ConnectLoopback(port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto channel = grpc::CreateInsecureChannelFromFd("loopback", fd);
  return targetagentproto::TargetAgentClient(std::make_shared<const rpc::ClientConn>(channel));
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections that never send an authenticated call are closed after the
// grace time, however many there are, and the descriptors they held come
// back; a connection that authenticated stays, idle as it may be.
TEST(Server, IdleConnectionsWithoutTheTokenAreClosed) {
  constexpr int kIdle = 2000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * kIdle + 512;
  if (lim.rlim_cur < need) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
      GTEST_SKIP() << "the descriptor limit " << lim.rlim_max << " is below " << need;
    }
    rlimit raised = lim;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{lim};

  const std::string token = *NewAgentToken();
  TokenServer ts(token, 1000ms);
  ASSERT_TRUE(ts.server.ok()) << ts.server.error()->Text();
  ASSERT_GT(ts.port, 0);
  auto client = OneConnectionClient(ts.port);
  auto first = client.GetVersion(WithBearer(token), {});
  ASSERT_TRUE(first.ok()) << first.error()->Text();
  const size_t before = OpenDescriptors();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ConnectLoopback(ts.port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // Every idle connection is closed by the agent: its client end reads the
  // end of the stream.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  size_t ended = 0;
  std::vector<bool> done(idle.size(), false);
  while (ended < idle.size() && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < idle.size(); ++i) {
      if (done[i]) continue;
      pollfd p{idle[i], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char buf[256];
        ssize_t n = ::recv(idle[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          done[i] = true;
          ++ended;
        }
      }
    }
    if (ended < idle.size()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ended, idle.size()) << "connections still open after the grace time";
  for (int fd : idle) ::close(fd);
  // The agent's ends are closed too: the count comes back to what it was
  // (the framework may keep a few descriptors of its own).
  size_t now = OpenDescriptors();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       now > before + 16 && std::chrono::steady_clock::now() < until; now = OpenDescriptors()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(now, before + 16);

  // The authenticated connection has idled far beyond the grace time.
  auto again = client.GetVersion(WithBearer(token), {});
  ASSERT_TRUE(again.ok()) << again.error()->Text();
}

std::vector<std::string> ListedServices(int port, const std::string& token, grpc::Status* status) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = ::grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 60s);
  if (!token.empty()) cc.AddMetadata("authorization", BearerValue(token));
  auto stream = stub->ServerReflectionInfo(&cc);
  ::grpc::reflection::v1alpha::ServerReflectionRequest req;
  req.set_list_services("");
  std::vector<std::string> names;
  if (stream->Write(req)) {
    ::grpc::reflection::v1alpha::ServerReflectionResponse resp;
    if (stream->Read(&resp)) {
      for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
    }
    // A symbol of the agent's own schema is described too.
    ::grpc::reflection::v1alpha::ServerReflectionRequest sym;
    sym.set_file_containing_symbol("TargetAgent");
    if (!names.empty() && stream->Write(sym) && stream->Read(&resp)) {
      const auto& files = resp.file_descriptor_response().file_descriptor_proto();
      google::protobuf::FileDescriptorProto file;
      if (files.empty() || !file.ParseFromString(files[0]) || file.name() != targetagentproto::kSchemaFile) {
        names.push_back("<no schema for TargetAgent>");
      }
    }
  }
  stream->WritesDone();
  *status = stream->Finish();
  return names;
}

TEST(Server, ReflectionListsTheServicesOnlyWithTheToken) {
  const std::string token = *NewAgentToken();
  TokenServer ts(token);
  ASSERT_TRUE(ts.server.ok()) << ts.server.error()->Text();
  grpc::Status status;
  auto names = ListedServices(ts.port, token, &status);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(names, (std::vector<std::string>{"TargetAgent", "grpc.health.v1.Health", "tether.Tether",
                                             "grpc.reflection.v1alpha.ServerReflection"}));

  for (const std::string& wrong : {std::string(), std::string("not-the-token")}) {
    SCOPED_TRACE(wrong.empty() ? "no token" : "wrong token");
    grpc::Status refused;
    EXPECT_TRUE(ListedServices(ts.port, wrong, &refused).empty());
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED) << refused.error_message();
  }
}

}  // namespace
}  // namespace lumetra::grpcserver
