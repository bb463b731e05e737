// `quvex daemon start --block` as a real process: its TLS authority and
// client-certificate check (with `openssl s_client` and a gRPC client), its
// PID file, its reaction to SIGTERM while a call is in progress, its
// services, and its start-up failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/authproto/auth_service.h"
#include "api/quarvproto/quarv_service.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

extern char** environ;

namespace lumetra {
namespace {

using testsupport::CanBind;
using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::WaitForSignalWatcher;
// A socket listening on `port` for as long as the object lives.
struct Occupied : testsupport::Listener {
  explicit Occupied(int port) : Listener(port) { EXPECT_TRUE(ok()) << "port " << port; }
};

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace refl = ::grpc::reflection::v1alpha;







// One run of the program with its own user directories; output (standard
// output and standard error) goes to a file. A process still running when
// the object goes away is killed.
class Quvex {
 public:
  Quvex(const clitest::TempDir& home, std::vector<std::string> args, const std::string& binary = QUVEX_BINARY,
        const std::map<std::string, std::string>& extra_env = {}, const std::string& out_name = "quvex.out")
      : out_path_(home.Join(out_name)) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (name.rfind("QUVEXD_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "LUMETRA_CLIENT_CONTEXT") continue;
      env[name] = entry.substr(eq + 1);
    }
    env["HOME"] = home.path();
    env["XDG_CONFIG_HOME"] = home.Join("config");
    env["XDG_DATA_HOME"] = home.Join("data");
    env["XDG_STATE_HOME"] = home.Join("state");
    for (const auto& [k, v] : extra_env) env[k] = v;
    // Started by posix_spawn: the test process has threads (its clients').
    testsupport::SpawnSpec spec;
    spec.argv = std::move(args);
    spec.argv.insert(spec.argv.begin(), binary);
    spec.env.emplace();
    for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);
    spec.workdir = home.path();
    spec.Open(STDOUT_FILENO, out_path_, O_WRONLY | O_CREAT | O_TRUNC).Dup(STDOUT_FILENO, STDERR_FILENO);
    spec.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    pid_ = testsupport::Spawn(spec);
    // One that cannot start has ended, as an exec failure would.
    if (pid_ < 0) exit_code_ = 127;
  }
  ~Quvex() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_path_); }
  void Signal(int sig) const {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, sig), 0);
  }

  // The exit code once the process has ended (a signal gives 128 + its
  // number); nullopt when it is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  bool Running() { return !Wait(0ms).has_value(); }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = FreePort(); }

  std::string ConfigDir() const { return home_.Join("config/quvexd"); }
  std::string PidPath() const { return home_.Join("state/quvexd/quvexd_127-0-0-1_" + std::to_string(port_) + ".pid"); }

  std::unique_ptr<Quvex> StartDaemon(std::vector<std::string> extra = {}, const std::string& binary = QUVEX_BINARY,
                                     const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> args = {"daemon", "start", "--block", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Quvex>(home_, args, binary, extra_env);
  }

  // A client certificate of the daemon's authority (waits for it).
  tlsconfig::Certificate ClientCertificate() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    EXPECT_EQ(tlsconfig::WaitForAuthority(ctx, ConfigDir(), 20ms), nullptr);
    cancel();
    auto manager = tlsconfig::NewManager(ConfigDir());
    auto cert = (*manager)->GenerateClientCertificate("daemon process test");
    EXPECT_TRUE(cert.ok());
    return *cert;
  }
  std::shared_ptr<grpc::Channel> Channel() {
    auto cert = ClientCertificate();
    auto root = (*tlsconfig::NewManager(ConfigDir()))->RootCertificatePEM();
    auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *root, cert);
    EXPECT_TRUE(creds.ok());
    grpc::ChannelArguments args;
    tlsconfig::ApplyServerName(*creds, &args);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), tlsconfig::GrpcChannelCredentials(*creds),
                                     args);
  }
  static quarvproto::QuarvClient Client(std::shared_ptr<grpc::Channel> ch) {
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        std::move(ch), std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  }
  // Waits until the daemon has written its PID file, which it does once it
  // listens, and reacts to signals; returns a client connected to it.
  quarvproto::QuarvClient WaitReady(Quvex& daemon) {
    for (int i = 0; i < 1200 && daemon.Running() && !fs::exists(PidPath()); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(fs::exists(PidPath())) << "the daemon never listened; its output:\n" << daemon.Output();
    // The signal watcher comes right after the PID file.
    EXPECT_TRUE(WaitForSignalWatcher(daemon.pid()));
    return Client(Channel());
  }
  // GetVersion with a generous deadline.
  static Result<quarv::ServiceVersion> Version(const quarvproto::QuarvClient& client) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = client.GetVersion(ctx, {});
    cancel();
    return r;
  }

  clitest::TempDir home_;
  int port_ = 0;
};

int RunShell(const std::string& command, const std::string& out_file) {
  int st = std::system(("timeout 20 " + command + " > '" + out_file + "' 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(DaemonProcessTest, AuthorityFilesAndClientCertificates) {
  auto daemon = StartDaemon();
  {
    auto client = WaitReady(*daemon);
    auto version = Version(client);
    ASSERT_TRUE(version.ok()) << errors::TextOf(version.error());
    EXPECT_EQ(version->version(), ENGINE_VERSION);
  }

  struct FileMode {
    std::string name;
    mode_t mode;
  };
  for (const auto& f : std::vector<FileMode>{{"root_ca.pem", 0644}, {"root_ca.key", 0600}, {"root_ca.lock", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat((ConfigDir() + "/tls/" + f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 0777, f.mode) << f.name;
  }

  // Our client certificate as files for openssl, and one from a stranger.
  auto cert = ClientCertificate();
  const std::string cert_file = home_.Write("client.pem", cert.CertificatePEM);
  const std::string key_file = home_.Write("client.key", cert.PrivateKeyPEM);
  const std::string stranger_key = home_.Join("stranger.key");
  const std::string stranger_cert = home_.Join("stranger.pem");
  ASSERT_EQ(RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=stranger "
                     "-days 1 -keyout '" +
                         stranger_key + "' -out '" + stranger_cert + "'",
                     home_.Join("gen.out")),
            0)
      << ReadFile(home_.Join("gen.out"));
  // ALPN "h2" as gRPC clients offer it, so that the daemon keeps an accepted
  // connection open.
  const std::string connect = "openssl s_client -alpn h2 -connect 127.0.0.1:" + std::to_string(port_) + " -CAfile '" +
                              ConfigDir() + "/tls/root_ca.pem' ";
  const std::string ours = " -cert '" + cert_file + "' -key '" + key_file + "'";
  struct Case {
    std::string name;
    std::string args;
    bool accepted;
  };
  // -ign_eof keeps the client reading until the server ends the connection,
  // so that a refusal after a TLS 1.3 handshake shows as a failure too.
  std::vector<Case> cases = {
      {"TLS 1.2 with our certificate", "-tls1_2" + ours, true},
      {"TLS 1.3 with our certificate", "-tls1_3" + ours, true},
      {"TLS 1.2 without a certificate", "-tls1_2", false},
      {"TLS 1.3 without a certificate", "-tls1_3 -ign_eof", false},
      {"a certificate of another authority",
       "-tls1_3 -ign_eof -cert '" + stranger_cert + "' -key '" + stranger_key + "'", false},
      {"TLS 1.1 with our certificate", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0" + ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = home_.Join("s_client.out");
    int rc = RunShell(connect + c.args + " < /dev/null", out);
    const std::string text = ReadFile(out);
    if (c.accepted) {
      EXPECT_EQ(rc, 0) << text;
      EXPECT_THAT(text, HasSubstr("Verify return code: 0 (ok)"));
    } else {
      EXPECT_NE(rc, 0) << text;
      EXPECT_NE(rc, 124) << "the connection was left open: " << text;
      // The client offered the connection; the daemon refused it.
      EXPECT_THAT(text, Not(HasSubstr("no protocols available")));
    }
  }

  // A gRPC client that presents no certificate gets no answer.
  {
    grpc::SslCredentialsOptions anonymous;
    anonymous.pem_root_certs = *(*tlsconfig::NewManager(ConfigDir()))->RootCertificatePEM();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("127.0.0.1");
    auto stranger =
        Client(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(anonymous), args));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
    EXPECT_FALSE(stranger.GetVersion(ctx, {}).ok());
    cancel();
  }

  EXPECT_TRUE(daemon->Running());
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
  EXPECT_FALSE(fs::exists(PidPath()));
}

// Sends one reflection request on an open stream and reads its answer.
refl::ServerReflectionResponse Ask(
    grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>& stream,
    const refl::ServerReflectionRequest& req) {
  refl::ServerReflectionResponse resp;
  EXPECT_TRUE(stream.Write(req));
  EXPECT_TRUE(stream.Read(&resp));
  return resp;
}

TEST_F(DaemonProcessTest, PidFileAndSigtermDuringACall) {
  auto daemon = StartDaemon({"--log-level", "debug"});
  WaitReady(*daemon);
  auto ch = Channel();
  ASSERT_TRUE(Version(Client(ch)).ok());

  // The PID file: exact name, the process id and nothing else.
  EXPECT_EQ(ReadFile(PidPath()), std::to_string(daemon->pid()));

  // A call in progress: a server-reflection conversation.
  auto reflection = refl::ServerReflection::NewStub(ch);
  grpc::ClientContext rc;
  auto stream = reflection->ServerReflectionInfo(&rc);
  refl::ServerReflectionRequest list;
  list.set_list_services("");
  auto services = Ask(*stream, list);
  std::set<std::string> names;
  for (const auto& s : services.list_services_response().service()) names.insert(s.name());
  for (const char* want : {"quarv.Quarv", "auth.Auth", "grpc.health.v1.Health"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  // The three schemas are all in the daemon.
  struct Symbol {
    std::string symbol;
    std::string file;
  };
  for (const auto& s : std::vector<Symbol>{{"quarv.Quarv", "quarvproto/quarv.proto"},
                                           {"auth.Auth", "authproto/auth.proto"},
                                           {"errors.ErrorMessage", "errorsproto/errors.proto"}}) {
    refl::ServerReflectionRequest req;
    req.set_file_containing_symbol(s.symbol);
    auto resp = Ask(*stream, req);
    // The answer holds the file and those it imports that this stream has
    // not been sent yet.
    std::set<std::string> files;
    for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto file;
      ASSERT_TRUE(file.ParseFromString(bytes));
      files.insert(file.name());
    }
    EXPECT_TRUE(files.count(s.file)) << s.symbol << ": " << ::testing::PrintToString(files);
  }

  daemon->Signal(SIGTERM);
  EXPECT_FALSE(daemon->Wait(500ms).has_value()) << "the daemon did not wait for the call in progress";
  EXPECT_TRUE(fs::exists(PidPath()));
  // The call goes on.
  refl::ServerReflectionRequest again;
  again.set_file_by_filename("quarvproto/quarv.proto");
  EXPECT_GT(Ask(*stream, again).file_descriptor_response().file_descriptor_proto_size(), 0);
  // A second signal changes nothing.
  daemon->Signal(SIGTERM);
  EXPECT_FALSE(daemon->Wait(300ms).has_value());
  // New connections are no longer accepted.
  {
    auto fresh = Client(Channel());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    EXPECT_FALSE(fresh.GetVersion(ctx, {}).ok());
    cancel();
  }

  // The call finishes; then the daemon stops.
  stream->WritesDone();
  refl::ServerReflectionResponse rest;
  while (stream->Read(&rest)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  stream.reset();
  reflection.reset();
  ch.reset();
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
  EXPECT_FALSE(fs::exists(PidPath()));
  const std::string out = daemon->Output();
  EXPECT_THAT(out, HasSubstr("msg=\"gRPC server received shutdown signal\" component=engine pid=" +
                             std::to_string(daemon->pid())));
  EXPECT_THAT(out, HasSubstr("signal=terminated"));
  EXPECT_THAT(out, HasSubstr("msg=\"Attempting graceful shutdown\""));
}

TEST_F(DaemonProcessTest, ShutdownCallAndTheSavedTelemetryPreference) {
  auto first = StartDaemon();
  {
    // The connection is closed at the end of this scope: a graceful stop
    // waits for the open connections of its clients to end.
    WaitReady(*first);
    auto ch = Channel();
    auto client = Client(ch);
    ASSERT_TRUE(Version(client).ok());
    auto token = authproto::AuthClient(std::make_shared<rpc::ClientConn>(ch)).GetArrowToken(Context::Background(), {});
    ASSERT_TRUE(token.ok()) << errors::TextOf(token.error());
    EXPECT_EQ(token->value().size(), 43u);

    quarv::ProductTelemetryPreference pref;
    pref.set_enabled(false);
    ASSERT_TRUE(client.SetProductTelemetryPreference(Context::Background(), pref).ok());
    auto got = client.GetProductTelemetryPreference(Context::Background(), {});
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->enabled());
    EXPECT_TRUE(got->configured());

    EXPECT_TRUE(client.Shutdown(Context::Background(), {}).ok());
  }
  EXPECT_EQ(first->Wait(30s), 0) << first->Output();
  EXPECT_FALSE(fs::exists(PidPath()));
  const std::string config_file = ConfigDir() + "/" + terminology::GetProductBinaryName() + ".yml";
  EXPECT_FALSE(YAML::LoadFile(config_file)["telemetry-enabled"].as<bool>());

  // The next daemon starts with the saved preference.
  auto second = StartDaemon();
  {
    auto client = WaitReady(*second);
    ASSERT_TRUE(Version(client).ok());
    auto got = client.GetProductTelemetryPreference(Context::Background(), {});
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->enabled());
    EXPECT_TRUE(got->configured());
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(30s), 0) << second->Output();
}

TEST_F(DaemonProcessTest, BadLogSettingsOnlyWarn) {
  // A log file whose folder cannot be made (a file stands in the way).
  const std::string blocker = home_.Write("not-a-dir", "x");
  auto daemon = StartDaemon({"--log-level", "verbose", "--log-file", blocker + "/daemon.log"});
  {
    auto client = WaitReady(*daemon);
    ASSERT_TRUE(Version(client).ok()) << daemon->Output();
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0);
  const std::string out = daemon->Output();
  EXPECT_THAT(out, HasSubstr("Warning. Non-fatal error: Could not set log level: unrecognized log level: verbose\n"
                             "Continuing...\n"));
  EXPECT_THAT(out, HasSubstr("Warning. Non-fatal error: Could not set log file. Error: "));
  // The log stayed where it was.
  EXPECT_THAT(out, HasSubstr("msg=\"gRPC server is listening with configuration\""));
}

TEST_F(DaemonProcessTest, BusyHTTPPortFailsBeforeTheGRPCPortOpens) {
  const int http_port = FreePort();
  Occupied busy(http_port);
  auto daemon = StartDaemon({"--http-port", std::to_string(http_port)});
  EXPECT_EQ(daemon->Wait(30s), 1);
  const std::string out = daemon->Output();
  EXPECT_THAT(out, HasSubstr("http server failed to listen: listen tcp 127.0.0.1:" + std::to_string(http_port)));
  EXPECT_THAT(out, HasSubstr("cannot start a new server"));
  EXPECT_THAT(out, Not(HasSubstr("gRPC server is listening")));
  EXPECT_TRUE(CanBind(port_));
  EXPECT_FALSE(fs::exists(PidPath()));
}

TEST_F(DaemonProcessTest, BusyGRPCPortFailsTheStart) {
  Occupied busy(port_);
  auto daemon = StartDaemon();
  EXPECT_EQ(daemon->Wait(30s), 1);
  const std::string out = daemon->Output();
  EXPECT_THAT(out, HasSubstr("gRPC server failed to listen: listen tcp 127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(out, HasSubstr("cannot start a new server"));
  // The catalogue message tells it; no line of the framework's own log does.
  EXPECT_THAT(out, HasSubstr("[Code]: cli.service.server.CANNOT_START_NEW_SERVER"));
  EXPECT_THAT(out, Not(HasSubstr("chttp2_server")));
  EXPECT_THAT(out, Not(HasSubstr("No address added")));
  EXPECT_FALSE(fs::exists(PidPath()));
}

// The HTTP query endpoint of a real daemon, driven with curl: every answer
// carries the CORS headers and a JSON error, the token is checked before the
// method, and the body is bounded.
TEST_F(DaemonProcessTest, HTTPQueryEndpointAnswersWithCORSAndJSONErrors) {
  const int http_port = FreePort();
  auto daemon = StartDaemon({"--http-port", std::to_string(http_port)});
  std::string token;
  {
    WaitReady(*daemon);
    auto ch = Channel();
    auto got = authproto::AuthClient(std::make_shared<rpc::ClientConn>(ch)).GetArrowToken(Context::Background(), {});
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    token = got->value();
  }
  const std::string big = home_.Write("big.sql", "SELECT 1" + std::string(1 << 20, ' '));
  const std::string auth = "-H 'Authorization: Bearer " + token + "'";
  struct Case {
    std::string name;
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PUT", "-X PUT " + auth, 405, "method not allowed"},
      {"PUT without a token", "-X PUT", 401, "unauthorized"},
      {"unknown method", "-X FOO " + auth, 401, "unauthorized"},
      {"DELETE", "-X DELETE " + auth, 405, "method not allowed"},
      {"POST without a body", "-X POST " + auth, 400, "missing sql"},
      {"body over 1 MiB", "-X POST " + auth + " --data-binary @'" + big + "'", 413,
       "request body too large: the SQL text may be at most 1048576 bytes"},
  };
  const std::string headers = home_.Join("curl.headers"), body = home_.Join("curl.body"), out = home_.Join("curl.out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunShell("curl -s -m 15 -o '" + body + "' -D '" + headers + "' -w '%{http_code}' " + c.args +
                           " 'http://127.0.0.1:" + std::to_string(http_port) + "/query?session_id=s'",
                       out),
              0);
    EXPECT_EQ(ReadFile(out), std::to_string(c.status));
    const std::string h = ReadFile(headers);
    EXPECT_THAT(h, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
    EXPECT_THAT(h, HasSubstr("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"));
    EXPECT_THAT(h, HasSubstr("Content-Type: application/json\r\n"));
    if (c.status == 401) { EXPECT_THAT(h, HasSubstr("WWW-Authenticate: Bearer\r\n")); }
    EXPECT_THAT(ReadFile(body), HasSubstr("\"message\":\"" + c.message + "\""));
  }
  // A query reaches the daemon's render-session storage, which knows no
  // session s9.
  ASSERT_EQ(RunShell("curl -s -m 15 -o '" + body + "' -w '%{http_code}' " + auth + " 'http://127.0.0.1:" +
                         std::to_string(http_port) + "/query?session_id=s9&sql=select%201'",
                     out),
            0);
  EXPECT_EQ(ReadFile(out), "500");
  EXPECT_THAT(ReadFile(body), HasSubstr("\"message\":\"session with id 's9' does not exist\""));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
}

// A PID file left by a crashed daemon whose id now names another program:
// `daemon stop --force` signals nothing and removes the stale file.
TEST_F(DaemonProcessTest, StopForceSparesAProcessThatIsNotOurDaemon) {
  pid_t sleeper = 0;
  const char* argv[] = {"sleep", "300", nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  fs::create_directories(fs::path(PidPath()).parent_path());
  std::ofstream(PidPath()) << sleeper;

  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"});
  EXPECT_EQ(stop.Wait(60s), 1);
  const std::string out = stop.Output();
  EXPECT_THAT(out, HasSubstr("refusing to kill process " + std::to_string(sleeper)));
  EXPECT_THAT(out, HasSubstr("runs /usr/bin/sleep"));
  EXPECT_THAT(out, Not(HasSubstr("complete")));
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0) << "the unrelated process was killed";
  EXPECT_FALSE(fs::exists(PidPath()));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A daemon started from another copy of quvex: `daemon stop --force` from
// this copy does not kill it and keeps its PID file, saying why; the copy
// that started it still finds and stops it.
TEST_F(DaemonProcessTest, StopForceKeepsThePidFileOfADaemonOfAnotherCopy) {
  const std::string copy = home_.Join("other-copy/quvex");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(QUVEX_BINARY, copy);
  fs::permissions(copy, fs::perms(0755));
  auto daemon = StartDaemon({}, copy);
  WaitReady(*daemon);

  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"});
  EXPECT_EQ(stop.Wait(60s), 1);
  const std::string out = stop.Output();
  EXPECT_THAT(out, HasSubstr("refusing to kill process " + std::to_string(daemon->pid())));
  EXPECT_THAT(out, HasSubstr("it is a daemon that still runs and was not stopped; its PID file was kept"));
  EXPECT_THAT(out, Not(HasSubstr("complete")));
  EXPECT_TRUE(daemon->Running());
  EXPECT_TRUE(fs::exists(PidPath()));

  Quvex own(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"}, copy);
  EXPECT_EQ(own.Wait(60s), 0) << own.Output();
  EXPECT_TRUE(daemon->Wait(30s).has_value());
  EXPECT_FALSE(fs::exists(PidPath()));
}

// A daemon whose program file was removed since it started and that answers
// nothing (stopped by SIGSTOP): `daemon stop` fails saying it runs and how to
// end it, rather than that no daemon was found; `daemon stop --force` from
// another copy ends it, since no copy can be the one that started it.
TEST_F(DaemonProcessTest, ADaemonWhoseProgramFileIsGoneCanBeStopped) {
  const std::string copy = home_.Join("gone/quvex");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(QUVEX_BINARY, copy);
  fs::permissions(copy, fs::perms(0755));
  auto daemon = StartDaemon({}, copy);
  WaitReady(*daemon);
  ASSERT_TRUE(fs::remove(copy));
  daemon->Signal(SIGSTOP);

  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop"});
  EXPECT_EQ(stop.Wait(120s), 1) << stop.Output();
  EXPECT_THAT(stop.Output(), HasSubstr("(process " + std::to_string(daemon->pid()) + ") runs but does not respond"));
  EXPECT_THAT(stop.Output(), HasSubstr("daemon stop --force"));
  EXPECT_THAT(stop.Output(), Not(HasSubstr("No responsive")));
  EXPECT_TRUE(daemon->Running());

  Quvex force(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"});
  EXPECT_EQ(force.Wait(60s), 0) << force.Output();
  EXPECT_THAT(force.Output(), HasSubstr("gRPC daemon complete."));
  EXPECT_EQ(daemon->Wait(30s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(PidPath()));
}

// The daemon closes a run store that an older engine left open to every
// local user before it serves anything from it.
TEST_F(DaemonProcessTest, StartMakesAnOpenRunStorePrivate) {
  const std::string runs = home_.Join("data/quvexd/runs");
  const std::string run = runs + "/0123456789ab";
  fs::create_directories(run + "/collector/cr-collect-target-pids");
  {
    std::ofstream(run + "/metadata.json") << R"({"run.parameters":{"api_key":"param-marker-4410"}})";
    std::ofstream(run + "/collector/cr-collect-target-pids/cr-collect-target-pids-pids.json") << "{}";
  }
  for (const std::string& d : {home_.path(), home_.Join("data"), home_.Join("data/quvexd"), runs, run,
                               run + "/collector", run + "/collector/cr-collect-target-pids"}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  for (const std::string& f : {run + "/metadata.json",
                               run + "/collector/cr-collect-target-pids/cr-collect-target-pids-pids.json"}) {
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
  }
  const bool second_user = ::geteuid() == 0 && testsupport::RunUnprivileged([&] {
    return ::access((run + "/metadata.json").c_str(), R_OK) == 0;
  });

  auto daemon = StartDaemon();
  auto client = WaitReady(*daemon);
  ASSERT_TRUE(Version(client).ok()) << daemon->Output();
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(runs), 0700u);
  EXPECT_EQ(mode(run), 0700u);
  EXPECT_EQ(mode(run + "/collector/cr-collect-target-pids"), 0700u);
  EXPECT_EQ(mode(run + "/metadata.json"), 0600u);
  EXPECT_EQ(mode(run + "/collector/cr-collect-target-pids/cr-collect-target-pids-pids.json"), 0600u);
  if (second_user) {
    // The test's gRPC client has threads by now: the check is a program.
    EXPECT_FALSE(testsupport::RunUnprivilegedProgram({"/bin/sh", "-c", "test -r \"$1\"", "sh", run + "/metadata.json"}));
  }
}

// The daemon's log and the logs earlier daemons left in the state folder are
// its user's alone: another local user reads none of them.
TEST_F(DaemonProcessTest, DaemonLogsArePrivateToTheirUser) {
  const std::string state = home_.Join("state/quvexd");
  fs::create_directories(state);
  const std::string old_log = state + "/2025-Mar-07_14-05-09.log";
  std::ofstream(old_log) << "level=info msg=\"log-marker-7731\"\n";
  for (const std::string& d : {home_.path(), home_.Join("state"), state}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(::chmod(old_log.c_str(), 0644), 0);
  // As root, the second user must be able to read the old log before the
  // daemon starts, or the check after it proves nothing.
  const bool second_user =
      ::geteuid() == 0 && testsupport::RunUnprivileged([&] { return ::access(old_log.c_str(), R_OK) == 0; });

  const std::string log = state + "/now.log";
  auto daemon = StartDaemon({"--log-file", log});
  auto client = WaitReady(*daemon);
  ASSERT_TRUE(Version(client).ok()) << daemon->Output();
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(mode(old_log), 0600u);
  EXPECT_THAT(ReadFile(log), HasSubstr("daemon"));
  if (second_user) {
    for (const std::string& f : {log, old_log}) {
      // The test's gRPC client has threads by now: the check is a program
      // (a shell that opens the file for reading).
      EXPECT_FALSE(testsupport::RunUnprivilegedProgram({"/bin/sh", "-c", "exec < \"$1\"", "sh", f})) << f;
    }
  }
}

// Root under sudo, with the invoking user's home, logs into that user's
// state folder: the folders it makes there and its log file are the user's.
// The log is made first thing; whether the daemon then serves (its TLS
// material goes to the home the user database names) does not matter here.
TEST_F(DaemonProcessTest, UnderSudoTheLogInTheUsersHomeIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
  const std::string logs = home_.Join("state/quvexd/logs");
  const std::string log = logs + "/now.log";
  std::string config_env = terminology::GetEnvVarPrefix() + "_CONFIG_DIR";
  std::transform(config_env.begin(), config_env.end(), config_env.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto daemon = StartDaemon({"--log-file", log}, QUVEX_BINARY,
                            {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {config_env, ConfigDir()}});
  for (int i = 0; i < 2400 && ReadFile(log).find("Launching") == std::string::npos; ++i) {
    if (!daemon->Running() && ReadFile(log).find("Launching") == std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_THAT(ReadFile(log), HasSubstr("Launching")) << daemon->Output();
  for (const std::string& p : {home_.Join("state"), home_.Join("state/quvexd"), logs, log}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The user's own command can read and write the log the daemon left them.
  EXPECT_TRUE(testsupport::RunUnprivileged([&] { return ::access(log.c_str(), R_OK | W_OK) == 0; }));
}

// Once it serves, the daemon holds its state folder, not the folder it was
// started from; paths it was given relative to that folder were made
// absolute before, and stay where they were meant.
TEST_F(DaemonProcessTest, ServingDaemonWorksInItsStateFolder) {
  auto daemon = StartDaemon({"--log-file", "relative.log", "--data-dir", "relative-data"});
  auto client = WaitReady(*daemon);
  ASSERT_TRUE(Version(client).ok()) << daemon->Output();
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(daemon->pid()) + "/cwd", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(cwd, fs::canonical(home_.Join("state/quvexd")));
  EXPECT_TRUE(fs::is_directory(home_.Join("relative-data/runs")));
  EXPECT_FALSE(fs::exists(home_.Join("state/quvexd/relative-data")));
  EXPECT_FALSE(fs::exists(home_.Join("state/quvexd/relative.log")));
  Quvex list(home_, {"-p", std::to_string(port_), "--json", "run", "list"});
  EXPECT_EQ(list.Wait(60s), 0) << list.Output();
  EXPECT_FALSE(fs::exists(home_.Join("state/quvexd/relative-data")));
  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop"});
  EXPECT_EQ(stop.Wait(60s), 0) << stop.Output();
  EXPECT_TRUE(daemon->Wait(30s).has_value());
  EXPECT_THAT(ReadFile(home_.Join("relative.log")), HasSubstr("gRPC server is listening"));
}

// The daemon writes no core file (its memory holds tokens and keys): its
// soft limit is 0, and the hard limit it was started with stays.
TEST_F(DaemonProcessTest, TheDaemonWritesNoCoreFile) {
  // The daemon starts with core files allowed, so that its own limit shows.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &own), 0);
  if (own.rlim_max == 0) GTEST_SKIP() << "core files are off for this whole test (hard limit 0)";
  const struct rlimit before = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);
  // A sanitizer build turns core files off by itself unless told not to.
  const char* asan = ::getenv("ASAN_OPTIONS");
  testsupport::ScopedEnv keep_cores("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                                        "disable_coredump=0");
  auto daemon = StartDaemon();
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
  WaitReady(*daemon);
  std::istringstream limits(ReadFile("/proc/" + std::to_string(daemon->pid()) + "/limits"));
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, "0") << ReadFile("/proc/" + std::to_string(daemon->pid()) + "/limits");
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
}

// The forwarding-socket folders of a killed daemon go: at the next start,
// and at `daemon stop --force`, which kills the daemon that holds them.
TEST_F(DaemonProcessTest, FoldersOfAKilledDaemonsForwardingSocketsAreRemoved) {
  const std::string tmp = home_.Join("tmp");
  fs::create_directories(tmp);
  testsupport::ScopedEnv env("TMPDIR", tmp);
  auto left = [&](const std::string& name) {
    fs::create_directories(tmp + "/" + name);
    std::ofstream(tmp + "/" + name + "/owner") << "";
    return tmp + "/" + name;
  };
  const std::string before = left("lumetra-grpc-before");
  auto daemon = StartDaemon();
  WaitReady(*daemon);
  EXPECT_FALSE(fs::exists(before)) << "left by an earlier daemon, removed at start";
  const std::string during = left("lumetra-grpc-during");
  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"});
  EXPECT_EQ(stop.Wait(60s), 0) << stop.Output();
  EXPECT_EQ(daemon->Wait(30s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(during)) << stop.Output();
}

TEST_F(DaemonProcessTest, StopForceKillsTheDaemon) {
  auto daemon = StartDaemon();
  WaitReady(*daemon);
  Quvex stop(home_, {"-p", std::to_string(port_), "daemon", "stop", "--force"});
  EXPECT_EQ(stop.Wait(60s), 0) << stop.Output();
  EXPECT_THAT(stop.Output(), HasSubstr("gRPC daemon complete."));
  EXPECT_EQ(daemon->Wait(30s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(PidPath()));
}

// Connections held open by a peer: `count` connections to 127.0.0.1:`port`
// opened as fast as the peer can, as `user` (this user when absent), held
// until Release. The peer reports how many it opened once it has opened
// them.
class ConnectionFlood {
 public:
  ConnectionFlood(const clitest::TempDir& home, const std::string& name, int port, int count,
                  std::optional<std::pair<uid_t, gid_t>> user)
      : out_(home.Join(name + ".out")) {
    static const char* kPeer = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
failures = []
# A loaded machine can refuse a connection now and then (a full accept
# queue): it is asked again, within 20 s for all the connections together,
# and what still fails is told.
asking_until = time.monotonic() + 20
for _ in range(count):
    while True:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
        except OSError as error:
            s.close()
            if time.monotonic() < asking_until:
                time.sleep(0.05)
                continue
            failures.append(repr(error))
            break
        held.append(s)
        break
print("opened", len(held), *failures[:3], flush=True)
sys.stdin.read()
for s in held:
    s.close()
)";
    int release[2];
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    testsupport::SpawnSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", kPeer, std::to_string(port), std::to_string(count)};
    spec.user = user;
    spec.Dup(release[0], STDIN_FILENO);
    spec.Open(STDOUT_FILENO, out_, O_WRONLY | O_CREAT | O_TRUNC).Dup(STDOUT_FILENO, STDERR_FILENO);
    pid_ = testsupport::Spawn(spec);
    ::close(release[0]);
    release_ = release[1];
  }
  ~ConnectionFlood() { Release(); }

  // How many connections the peer opened, once it has opened them all.
  int WaitOpened() {
    for (int i = 0; i < 2400; ++i) {
      const std::string out = ReadFile(out_);
      if (auto at = out.find("opened "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        return std::stoi(out.substr(at + 7));
      }
      if (pid_ < 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the peer never opened its connections: " << ReadFile(out_);
    return -1;
  }
  // Closes every connection and waits for the peer to end.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int release_ = -1;
};

// Starts `start` with a soft limit of `soft` open files, as a user's shell
// with the usual limit would.
template <typename Start>
auto WithSoftFileLimit(rlim_t soft, Start start) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = soft;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto started = start();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  return started;
}

struct FloodCase {
  std::string name;
  bool other_user;
  bool fixed_port;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class DaemonFloodTest : public DaemonProcessTest, public ::testing::WithParamInterface<FloodCase> {};

// A local peer fills the daemon's descriptors with idle connections, more of
// them than the soft limit the daemon was started with: another user's are
// refused before the framework sees them, so the owner is served during the
// flood; this user's are bounded, and the owner is served at once after it
// ends. Either way the daemon keeps accepting, and it raised its soft limit.
TEST_P(DaemonFloodTest, IdleConnectionsPastTheSoftLimitLeaveTheOwnerServed) {
  const FloodCase& c = GetParam();
  constexpr rlim_t kSoft = 1024;
  constexpr int kConnections = 1100;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kSoft + kConnections) {
    GTEST_SKIP() << "the hard limit of open files (" << lim.rlim_max << ") leaves the peer too few connections";
  }
  if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to start it";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the peer is a python3 program";

  std::unique_ptr<Quvex> daemon;
  std::vector<std::string> client_args = {"run", "list"};
  int port = 0;
  pid_t daemon_pid = 0;
  if (c.fixed_port) {
    daemon = WithSoftFileLimit(kSoft, [&] { return StartDaemon(); });
    WaitReady(*daemon);
    port = port_;
    daemon_pid = daemon->pid();
    client_args = {"-p", std::to_string(port_), "run", "list"};
  } else {
    // The first command starts the daemon on a port of its choosing.
    auto first = WithSoftFileLimit(kSoft, [&] { return std::make_unique<Quvex>(home_, client_args); });
    ASSERT_EQ(first->Wait(120s), 0) << first->Output();
    const YAML::Node record = YAML::LoadFile(home_.Join("state/quvexd/daemon.json"));
    port = record["server_port"].as<int>();
    port_ = port;
    daemon_pid = static_cast<pid_t>(std::stol(ReadFile(PidPath())));
  }
  // A daemon the test started in the background goes with the test,
  // whatever fails on the way; one stopped below is not signalled.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_at_end{c.fixed_port ? 0 : daemon_pid};
  const std::string limits = ReadFile("/proc/" + std::to_string(daemon_pid) + "/limits");
  const std::string hard = lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +" + hard + " +" + hard)) << limits;

  std::optional<std::pair<uid_t, gid_t>> peer;
  if (c.other_user) peer = std::make_pair(uid_t{65534}, gid_t{65534});
  ConnectionFlood flood(home_, "flood", port, kConnections, peer);
  ASSERT_EQ(flood.WaitOpened(), kConnections);
  if (c.other_user) {
    Quvex during(home_, client_args, QUVEX_BINARY, {}, "during.out");
    EXPECT_EQ(during.Wait(120s), 0) << during.Output();
    EXPECT_THAT(during.Output(), HasSubstr("0 runs found"));
  }
  flood.Release();
  Quvex after(home_, client_args, QUVEX_BINARY, {}, "after.out");
  EXPECT_EQ(after.Wait(120s), 0) << after.Output();
  EXPECT_THAT(after.Output(), HasSubstr("0 runs found"));
  const std::string log = ReadFile(home_.Join("quvex.out"));
  EXPECT_THAT(log, Not(HasSubstr("Failed accept4")));

  std::vector<std::string> stop_args = {"daemon", "stop"};
  if (c.fixed_port) stop_args = {"-p", std::to_string(port), "daemon", "stop"};
  Quvex stop(home_, stop_args, QUVEX_BINARY, {}, "stop.out");
  EXPECT_EQ(stop.Wait(60s), 0) << stop.Output();
  if (stop.Wait(0ms) == 0) kill_at_end.pid = 0;
  if (daemon) {
    EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, DaemonFloodTest,
                         ::testing::Values(FloodCase{"OtherUserFixedPort", true, true},
                                           FloodCase{"OtherUserAutomaticPort", true, false},
                                           FloodCase{"SameUserFixedPort", false, true},
                                           FloodCase{"SameUserAutomaticPort", false, false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// A daemon that holds its port but answers nothing (here: stopped by a
// signal) is named as such, with its process id and the command that stops
// it, instead of a failed start of another one.
class DaemonNotAnsweringTest : public DaemonProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonNotAnsweringTest, IsToldWithItsPidAndHowToStopIt) {
  const bool fixed_port = GetParam();
  {
    std::unique_ptr<Quvex> daemon;
    std::vector<std::string> client_args = {"run", "list"};
    if (fixed_port) {
      daemon = StartDaemon();
      WaitReady(*daemon);
      client_args = {"-p", std::to_string(port_), "run", "list"};
    } else {
      Quvex first(home_, client_args, QUVEX_BINARY, {}, "first.out");
      ASSERT_EQ(first.Wait(120s), 0) << first.Output();
      port_ = YAML::LoadFile(home_.Join("state/quvexd/daemon.json"))["server_port"].as<int>();
    }
    const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(PidPath())));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    Quvex client(home_, client_args, QUVEX_BINARY, {}, "client.out");
    const auto code = client.Wait(120s);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(code, 1);
    const std::string out = client.Output();
    const std::string stop = fixed_port ? "daemon stop --force --server-port " + std::to_string(port_) : "daemon stop --force";
    EXPECT_THAT(out, HasSubstr("the daemon with process id " + std::to_string(pid) + " is running at 127.0.0.1:" +
                               std::to_string(port_) + " but is not answering; stop it with `" + stop + "`"));
    EXPECT_THAT(out, HasSubstr("cli.service.client.DAEMON_NOT_ANSWERING"));
    EXPECT_THAT(out, Not(HasSubstr("cannot start a new server")));

    // The command it names stops that daemon.
    std::vector<std::string> stop_args = {"daemon", "stop", "--force"};
    if (fixed_port) stop_args.insert(stop_args.end(), {"--server-port", std::to_string(port_)});
    Quvex stopped(home_, stop_args, QUVEX_BINARY, {}, "stop.out");
    EXPECT_EQ(stopped.Wait(60s), 0) << stopped.Output();
    if (daemon) {
      EXPECT_EQ(daemon->Wait(30s), 128 + SIGKILL);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, DaemonNotAnsweringTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FixedPort" : "AutomaticPort");
                         });

}  // namespace
}  // namespace lumetra
