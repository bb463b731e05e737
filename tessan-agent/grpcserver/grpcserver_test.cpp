// The server's parts without the program: log buffer, port announcement,
// interceptors, conversions, and a server on one end of a socket pair (the
// root worker's form).

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "google/protobuf/descriptor.pb.h"
#include "google/rpc/error_details.pb.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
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

// A child of the test that runs until it is killed and reaped.
struct Child {
  pid_t pid = -1;
  // `program` null: the child goes on in this program (a copy of the test,
  // which counts as an agent since it runs the same file as the caller).
  explicit Child(const char* program = nullptr) {
    pid = ::fork();
    if (pid == 0) {
      if (program) ::execl(program, program, "30", static_cast<char*>(nullptr));
      for (;;) ::pause();
    }
  }
  ~Child() { Reap(); }
  void Reap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  // Ended and reaped: the pid names no process (until the system reuses it).
  static pid_t Dead() {
    Child c;
    pid_t p = c.pid;
    c.Reap();
    return p;
  }
};

// Waits (bounded) until `pid` runs `program` after its exec.
bool Execed(pid_t pid, const std::string& program) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && std::filesystem::equivalent(exe, program, ec)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DeadAgents, RunsAnAgentLooksAtTheProcessBehindThePid) {
  const uid_t me = ::geteuid();
  EXPECT_TRUE(RunsAnAgent(::getpid(), me));
  EXPECT_FALSE(RunsAnAgent(::getpid(), me + 1)) << "a process of another user wrote no file of this one";
  Child copy;
  EXPECT_TRUE(RunsAnAgent(copy.pid, me)) << "a process of this program";
  Child sleeper("/bin/sleep");
  ASSERT_TRUE(Execed(sleeper.pid, "/bin/sleep"));
  EXPECT_FALSE(RunsAnAgent(sleeper.pid, me)) << "another program";
  EXPECT_FALSE(RunsAnAgent(Child::Dead(), me));
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500; ++i) {
    std::ifstream status("/proc/" + std::to_string(zombie) + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    if (text.find("State:\tZ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(RunsAnAgent(zombie, me)) << "a zombie";
  int st;
  ::waitpid(zombie, &st, 0);
}

// At start the files of agents that are gone are removed, and nothing that
// is not provably such a file.
TEST(DeadAgents, LeftoversOfDeadAgentsAreRemovedAndNothingElse) {
  TempDir dir;
  TempDir elsewhere;
  const std::string agent = terminology::GetAgentBinaryName();
  auto write = [&](const std::string& name, const std::string& text = "1\ntok\n") {
    const std::string path = dir.path + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  };
  auto portName = [&](pid_t pid) { return agent + "_" + std::to_string(pid) + ".port"; };
  const pid_t dead = Child::Dead();
  const pid_t dead2 = Child::Dead();
  Child live;
  Child sleeper("/bin/sleep");
  ASSERT_TRUE(Execed(sleeper.pid, "/bin/sleep"));

  const std::string temp = elsewhere.path + "/.result.Ab3dE9";
  std::ofstream(temp) << "partial";
  const std::vector<std::string> removed = {
      write(portName(dead)),
      write("." + portName(dead) + ".4815162342.tmp"),
      write("." + portName(dead) + "." + std::to_string(dead) + "-4815162342.tmp"),
      write(agent + "_" + std::to_string(dead) + ".tempfiles", temp + std::string(1, '\0')),
      write(portName(sleeper.pid)),  // the pid runs another program now
      write(portName(::getpid())),   // nothing of this process is there yet
  };
  std::vector<std::string> kept = {
      write(portName(live.pid)),
      write(portName(dead) + ".bak"),
      write("0" + portName(dead)),
      write(agent + "_0" + std::to_string(dead) + ".port"),
      write("." + portName(dead) + ".12ab.tmp"),
      write("." + portName(dead) + "." + std::to_string(dead2) + "-12.tmp"),
      write("other_" + std::to_string(dead) + ".port"),
  };
  const std::string young = write(portName(dead2));
  const auto before = std::chrono::system_clock::now() + 5s;
  struct timespec later[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(before) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), later, 0), 0);
  kept.push_back(young);
  const std::string linkTarget = elsewhere.path + "/target";
  std::ofstream(linkTarget) << "keep";
  const std::string link = dir.path + "/" + agent + "_" + std::to_string(dead2) + ".tempfiles";
  ASSERT_EQ(::symlink(linkTarget.c_str(), link.c_str()), 0);
  kept.push_back(link);
  kept.push_back(linkTarget);
  if (::geteuid() == 0) {
    const std::string foreign = write("." + portName(dead2) + ".1.tmp");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  RemoveLeftoversOfDeadAgents(dir.path, before);
  for (const auto& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_FALSE(std::filesystem::exists(temp));
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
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

// A log stream or lock hold that has ended leaves nothing behind for the
// server's stop to end: an engine reconnecting for hours costs nothing.
TEST(Server, EndedLogStreamsAndLockHoldsAreForgotten) {
  PairServer pair(std::make_shared<LogBuffer>());
  auto& server = pair.server;
  ASSERT_TRUE(server.ok()) << server.error()->Text();
  auto served = (*server)->Start();
  targetagentproto::TargetAgentClient client = pair.Client();
  const auto& api = (*server)->API();
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto logs = client.StreamLogs(ctx, {});
    ASSERT_TRUE(logs.ok()) << logs.error()->Text();
    auto lock = client.HoldLock(ctx, {});
    ASSERT_TRUE(lock.ok()) << lock.error()->Text();
    ASSERT_TRUE((*lock)->Recv().ok());
    cancel();
    (void)(*logs)->Recv();
    (void)(*lock)->Recv();
  }
  // The handlers see their calls' ends a moment later.
  for (int i = 0; i < 200 && (api->EndingAtClose() > 0 || api->OpenLogStreams() > 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(api->EndingAtClose(), 0u);
  // A call still open is ended by the stop.
  auto logs = client.StreamLogs(Context::Background(), {});
  ASSERT_TRUE(logs.ok());
  for (int i = 0; i < 200 && api->EndingAtClose() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(api->EndingAtClose(), 1u);
  (*server)->Stop(false);
  while ((*logs)->Recv().ok()) {
  }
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

// Over the limit, the connection closed to make room is chosen by what it
// has done, not by how much it has sent: one that has had its call without
// the token goes first, then the oldest that has begun no call (however
// many bytes it has sent), and one that has begun a call only when every
// other has too.
TEST(UnauthenticatedConnections, OverTheLimitTheConnectionClosedIsChosenByItsCalls) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // Whether the agent's side of a connection has been ended: its client
  // reads the end of the stream.
  auto ended = [](int client) {
    for (int i = 0; i < 20; ++i) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buf[512];
        ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      }
    }
    return false;
  };
  enum Did { kNothing, kBytes, kCallBegun, kCallWithoutToken };
  struct Case {
    const char* name;
    Did oldest, second;
    int cut;  // which of the two older ones is closed
  } cases[] = {
      {"the oldest has sent bytes but begun no call", kBytes, kNothing, 0},
      {"neither has sent anything", kNothing, kNothing, 0},
      {"both have sent bytes", kBytes, kBytes, 0},
      {"the oldest has begun a call", kCallBegun, kNothing, 1},
      {"the oldest has begun a call, the second sent bytes", kCallBegun, kBytes, 1},
      {"the second has had its call without the token", kNothing, kCallWithoutToken, 1},
      {"both have begun calls", kCallBegun, kCallBegun, 0},
  };
  // More than a client sends before its first call: settings, pings.
  const std::string chatter(256, 'r');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnauthenticatedConnections guard(60s, 2);
    std::vector<int> clients, served;
    for (int i = 0; i < 3; ++i) {
      int cl = ConnectLoopback(port);
      ASSERT_GE(cl, 0);
      int sv = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(sv, 0);
      clients.push_back(cl);
      served.push_back(sv);
      const Did did = i == 0 ? c.oldest : i == 1 ? c.second : kNothing;
      if (did == kBytes) {
        ASSERT_EQ(::send(cl, chatter.data(), chatter.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chatter.size()));
      }
      // What was sent has arrived before the next connection comes.
      std::this_thread::sleep_for(20ms);
      guard.Accepted(sv);
      if (did == kCallBegun) guard.CallBegun(sv);
      if (did == kCallWithoutToken) {
        guard.CallBegun(sv);
        guard.Unauthenticated("fd:" + std::to_string(sv), true);
      }
    }
    EXPECT_EQ(guard.Watched(), 2u);
    EXPECT_TRUE(ended(clients[static_cast<size_t>(c.cut)]));
    EXPECT_FALSE(ended(clients[static_cast<size_t>(1 - c.cut)]));
    EXPECT_FALSE(ended(clients[2]));
    guard.Stop();
    for (int fd : clients) ::close(fd);
    for (int fd : served) ::close(fd);
  }
  ::close(lfd);
}

// A connection's relay tells that it has ended it: the connection is no
// longer watched, while one that has since been given the same number and
// whose relay is alive stays watched.
TEST(UnauthenticatedConnections, AnEndedRelayStopsTheWatchOfItsConnectionOnly) {
  UnauthenticatedConnections guard(60s, 8);
  int ended[2], alive[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, alive), 0);
  guard.Accepted(ended[0]);
  guard.Accepted(alive[0]);
  EXPECT_EQ(guard.Watched(), 2u);
  // Told while the relay is alive: a connection that took the number.
  guard.Ended(alive[0]);
  EXPECT_EQ(guard.Watched(), 2u);
  // The relay shuts its side, as the gate does when it ends a connection.
  ASSERT_EQ(::shutdown(ended[1], SHUT_WR), 0);
  guard.Ended(ended[0]);
  EXPECT_EQ(guard.Watched(), 1u);
  // A number never watched, or not a descriptor.
  guard.Ended(-1);
  guard.Ended(alive[1]);
  EXPECT_EQ(guard.Watched(), 1u);
  guard.Stop();
  for (int fd : {ended[0], ended[1], alive[0], alive[1]}) ::close(fd);
}

// A client whose bytes reach the server one at a time (a relay that sends
// each on its own, the answers back as they come) is served: the frame gate
// passes the header block whole once its last byte has come.
TEST(Server, ACallWhoseBytesComeOneAtATimeIsAnswered) {
  const std::string token = *NewAgentToken();
  TokenServer ts(token);
  ASSERT_TRUE(ts.server.ok()) << ts.server.error()->Text();
  ASSERT_GT(ts.port, 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int upstream = ConnectLoopback(ts.port);
  ASSERT_GE(upstream, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  std::atomic<size_t> relayed{0};
  std::thread relay([&] {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{sv[1], POLLIN, 0}, {upstream, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
      if (p[2].revents) return;
      if (p[0].revents) {
        const ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
          if (::send(upstream, buf + i, 1, MSG_NOSIGNAL) != 1) return;
          ++relayed;
          // Each byte on its own: the server reads it before the next comes
          // (or with a few others, which is no harm).
          std::this_thread::sleep_for(50us);
        }
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0 || ::send(sv[1], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  });
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  auto channel = grpc::CreateInsecureChannelFromFd("relay", sv[0]);
  targetagentproto::TargetAgentClient client(std::make_shared<const rpc::ClientConn>(channel));
  auto [ctx, cancel] = Context::WithTimeout(WithBearer(token), 60s);
  auto v = client.GetVersion(ctx, {});
  EXPECT_TRUE(v.ok()) << v.error()->Text();
  if (v.ok()) {
    EXPECT_EQ(v->version(), versions::EffectiveVersionString());
  }
  // The call went through the relay, a byte at a time.
  EXPECT_GT(relayed.load(), 100u);
  cancel();
  (void)!::write(stop[1], "x", 1);
  relay.join();
  for (int fd : {sv[1], upstream, stop[0], stop[1]}) ::close(fd);
}

// A connection whose only call is a lock stream has shown the token as any
// other call's connection has: it stays after the grace time.
TEST(Server, ALockStreamAuthenticatesItsConnection) {
  const std::string token = *NewAgentToken();
  TokenServer ts(token, 300ms);
  ASSERT_TRUE(ts.server.ok()) << ts.server.error()->Text();
  ASSERT_GT(ts.port, 0);
  auto client = OneConnectionClient(ts.port);
  auto [ctx, cancel] = Context::WithCancel(WithBearer(token));
  auto lock = client.HoldLock(ctx, {});
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE((*lock)->Recv().ok());
  std::this_thread::sleep_for(1500ms);
  auto after = client.GetVersion(WithBearer(token), {});
  EXPECT_TRUE(after.ok()) << after.error()->Text();
  cancel();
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
