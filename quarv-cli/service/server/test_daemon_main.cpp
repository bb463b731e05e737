// A stand-in for the engine daemon in the runner and client tests. It takes
// the command line a background start gives the daemon
// (`daemon start --block --server-hostname H --server-port P ... [--daemon-child]`)
// and behaves as TEST_DAEMON_MODE says:
//
//   serve        serve Quarv over mutual TLS with the user's local authority,
//                write the PID file; with --daemon-child also take the
//                lifetime lock and write daemon.json, as the real child does
//   no-pid-file  serve, but write no PID file
//   wrong-pid    serve, but write a PID file naming the parent process
//   exit         end at once with exit status 3
//   silent       never listen; wait to be killed
//   linger       as serve, but a Shutdown call is answered and ignored
//   late         as serve, but for the first 1.5 s after making its
//                certificate the port answers every connection by closing
//                it; the number of connections is then written to the file
//                TEST_DAEMON_ATTEMPTS
//
// Every call's client context is appended to the file TEST_DAEMON_CALL_LOG
// (when set) as "<method> <client> <version>". The server stops on SIGTERM,
// SIGINT or the Shutdown call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-engine/clientcontext/clientcontext.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace {

using namespace lumetra;

std::atomic<bool> g_stop{false};
bool g_linger = false;

void OnSignal(int) { g_stop = true; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class FakeQuarv final : public quarvproto::UnimplementedQuarvServer {
 public:
  Error GetVersion(const Context&, const ::google::protobuf::Empty&, ::quarv::ServiceVersion* resp) override {
    resp->set_version("test-daemon-1");
    return nullptr;
  }
  Error Shutdown(const Context&, const ::google::protobuf::Empty&, ::google::protobuf::Empty*) override {
    if (!g_linger) g_stop = true;
    // Tests wait for this line to know that a stop command reached us.
    std::fputs("shutdown requested\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  Error GetProductTelemetryPreference(const Context&, const ::google::protobuf::Empty&,
                                      ::quarv::ProductTelemetryPreference* resp) override {
    resp->set_enabled(true);
    return nullptr;
  }
};

rpc::UnaryServerInterceptor CallLog(std::string path) {
  return [path = std::move(path)](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                  const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    if (!path.empty()) {
      static std::mutex mu;
      auto [client, ok] = clientcontext::FromContext(ctx);
      std::lock_guard lock(mu);
      std::ofstream(path, std::ios::app) << info.full_method << " " << (ok ? client.Client : "-") << " "
                                         << (ok && !client.Version.empty() ? client.Version : "-") << "\n";
    }
    return handler(ctx, req, resp);
  };
}

int Fail(const std::string& what, const Error& err) {
  std::cerr << "test daemon: " << what << ": " << errors::TextOf(err) << "\n";
  return 2;
}

}  // namespace

// Listens on host:port (IPv4) for `period`, closing every connection at
// once; the number of connections, or -1 when the port cannot be had.
int CloseEveryConnection(const std::string& host, int64_t port, std::chrono::milliseconds period) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  int attempts = 0;
  const auto end = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ++attempts;
      ::close(c);
    }
  }
  ::close(fd);
  return attempts;
}

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int64_t port = 0;
  bool daemon_child = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server-hostname" && i + 1 < argc) host = argv[++i];
    else if (a == "--server-port" && i + 1 < argc) port = std::stoll(argv[++i]);
    else if (a == "--daemon-child") daemon_child = true;
  }
  std::string mode = Env("TEST_DAEMON_MODE").empty() ? "serve" : Env("TEST_DAEMON_MODE");
  if (mode == "linger") {
    g_linger = true;
    mode = "serve";
  }
  const bool late = mode == "late";
  if (late) mode = "serve";

  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);

  if (mode == "exit") return 3;
  if (mode == "silent") {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }

  daemonstate::Lock lifetime;
  if (mode == "serve" && daemon_child) {
    auto lock = daemonstate::AcquireLifetimeLock();
    if (!lock.ok()) return Fail("lifetime lock", lock.error());
    lifetime = std::move(*lock);
    auto store = daemonstate::NewStore();
    if (!store.ok()) return Fail("store", store.error());
    if (Error err = store->Write(host, port)) return Fail("record", err);
  }

  auto config_dir = userdirs::ConfigDir();
  if (!config_dir.ok()) return Fail("config dir", config_dir.error());
  auto manager = tlsconfig::NewManager(*config_dir);
  if (!manager.ok()) return Fail("authority", manager.error());
  auto tls = (*manager)->GenerateServerCredentials(host);
  if (!tls.ok()) return Fail("server certificate", tls.error());
  if (late) {
    int attempts = CloseEveryConnection(host, port, std::chrono::milliseconds(1500));
    if (attempts < 0) return Fail("late listen", errors::New("cannot listen on the port"));
    std::ofstream(Env("TEST_DAEMON_ATTEMPTS")) << attempts << "\n";
  }

  rpc::ServerOptions opts;
  opts.unary = {clientcontext::UnaryServerInterceptor, CallLog(Env("TEST_DAEMON_CALL_LOG"))};
  ::grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto service = quarvproto::RegisterQuarvServer(builder, std::make_shared<FakeQuarv>(), opts);
  int bound = 0;
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
  builder.AddListeningPort(address, tlsconfig::GrpcServerCredentials(*tls), &bound);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) return Fail("listen", errors::New("cannot listen on " + address));

  if (mode == "serve") {
    if (Error err = pidfiles::SavePid(::getpid(), host, port)) return Fail("PID file", err);
  } else if (mode == "wrong-pid") {
    if (Error err = pidfiles::SavePid(::getppid(), host, port)) return Fail("PID file", err);
  }

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown();
  server->Wait();
  if (mode == "serve") pidfiles::DeletePid(host, port);
  if (lifetime.Held()) {
    (void)lifetime.Release();
    if (auto store = daemonstate::NewStore(); store.ok()) (void)store->Remove();
  }
  return 0;
}
