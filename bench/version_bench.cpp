// What a warm `quvex version` costs next to the engine call it makes.
//
// One daemon is started once (`quvex daemon start`) in private user
// directories and then measured three ways:
//
//   BM_QuvexVersionWarm        the whole program: start, read configuration,
//                              find the daemon, connect over mutual TLS,
//                              GetVersion, print, exit
//   BM_TLSConnectGetVersion    a minimal client: a new mutual-TLS connection
//                              to the daemon and one GetVersion
//   BM_TLSGetVersion           GetVersion on one kept connection
//
// The reported ratio is BM_QuvexVersionWarm over BM_TLSConnectGetVersion
// (both open one connection and make one call). After the benchmarks the
// program times the two again in alternation (15 rounds) and prints their
// medians and that ratio.
//
// QUVEX_BENCH_BINARY names another quvex program to measure (and to start
// the daemon with) instead of the one built beside this benchmark, so that
// two builds can be compared in alternating runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/quarvproto/quarv.grpc.pb.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

extern char** environ;

namespace {

using namespace lumetra;

std::string g_home;
std::string g_host = "127.0.0.1";
int g_port = 0;
tlsconfig::ClientTLSConfig g_tls;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QUVEXD_", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
        entry.rfind("LUMETRA_CLIENT_CONTEXT=", 0) == 0 || entry.rfind("QUVEX_BENCH_BINARY=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + g_home);
  env.push_back("XDG_CONFIG_HOME=" + g_home + "/config");
  env.push_back("XDG_DATA_HOME=" + g_home + "/data");
  env.push_back("XDG_STATE_HOME=" + g_home + "/state");
  return env;
}

const char* QuvexBinary() {
  const char* other = std::getenv("QUVEX_BENCH_BINARY");
  return other && *other ? other : QUVEX_BINARY;
}

// Runs quvex with `args`, output discarded; its exit code.
int RunQuvex(std::vector<std::string> args) {
  std::vector<std::string> env = Environment();
  const std::string binary = QuvexBinary();
  args.insert(args.begin(), binary);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::shared_ptr<grpc::Channel> NewChannel() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  tlsconfig::ApplyServerName(g_tls, &args);
  return grpc::CreateCustomChannel(g_host + ":" + std::to_string(g_port), tlsconfig::GrpcChannelCredentials(g_tls),
                                   args);
}

bool CallGetVersion(quarv::Quarv::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  google::protobuf::Empty req;
  quarv::ServiceVersion resp;
  return stub.GetVersion(&ctx, req, &resp).ok();
}

void BM_QuvexVersionWarm(benchmark::State& state) {
  for (auto _ : state) {
    if (RunQuvex({"version"}) != 0) {
      state.SkipWithError("quvex version failed");
      break;
    }
  }
}
BENCHMARK(BM_QuvexVersionWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TLSConnectGetVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto channel = NewChannel();
    auto stub = quarv::Quarv::NewStub(channel);
    if (!CallGetVersion(*stub)) {
      state.SkipWithError("GetVersion failed");
      break;
    }
  }
}
BENCHMARK(BM_TLSConnectGetVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TLSGetVersion(benchmark::State& state) {
  auto channel = NewChannel();
  auto stub = quarv::Quarv::NewStub(channel);
  for (auto _ : state) {
    if (!CallGetVersion(*stub)) {
      state.SkipWithError("GetVersion failed");
      break;
    }
  }
}
BENCHMARK(BM_TLSGetVersion)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

bool SetUp() {
  char tmpl[] = "/tmp/quvex-version-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  g_home = tmpl;
  if (RunQuvex({"daemon", "start"}) != 0) {
    std::cerr << "daemon start failed\n";
    return false;
  }
  std::ifstream in(g_home + "/state/quvexd/daemon.json");
  auto record = nlohmann::json::parse(in, nullptr, false);
  if (!record.is_object()) return false;
  g_host = record["host"].get<std::string>();
  g_port = record["server_port"].get<int>();

  auto manager = tlsconfig::NewManager(g_home + "/config/quvexd");
  if (!manager.ok()) return false;
  auto root = (*manager)->RootCertificatePEM();
  auto cert = (*manager)->GenerateClientCertificate("bench client");
  if (!root.ok() || !cert.ok()) return false;
  auto tls = tlsconfig::NewClientCredentials(g_host, *root, *cert);
  if (!tls.ok()) return false;
  g_tls = *tls;
  return true;
}

void TearDown() {
  if (RunQuvex({"daemon", "stop"}) != 0) RunQuvex({"daemon", "stop", "--force"});
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!SetUp()) {
    TearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The two side by side, alternating, so that the machine's load falls on
  // both alike.
  using Clock = std::chrono::steady_clock;
  std::vector<double> version_ms, connect_ms;
  auto ms = [](Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    const int rc = RunQuvex({"version"});
    version_ms.push_back(ms(t0));
    t0 = Clock::now();
    auto channel = NewChannel();
    auto stub = quarv::Quarv::NewStub(channel);
    const bool ok = CallGetVersion(*stub);
    connect_ms.push_back(ms(t0));
    if (rc != 0 || !ok) {
      std::cerr << "quvex version or GetVersion failed\n";
      break;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double v = median(version_ms), c = median(connect_ms);
  std::printf("median of %zu alternating rounds: quvex version %.1f ms, TLS connect + GetVersion %.1f ms, ratio %.2f\n",
              version_ms.size(), v, c, v / c);
  TearDown();
  return 0;
}
