// The agent link against physical limits of this host, in one run:
//  1. ReceiveFile of a large incompressible file from a local quvex-agent,
//     the call gzip-compressed (the default) and not, against `cat file >
//     /dev/null` and `cat file > copy && sync copy` of the same file, and
//     into a memory file system against cat into it (the stream alone);
//  2. StartProcess -> pid through the agent and its group controller against
//     posix_spawn of the same command, plainly and in a session of its own
//     (POSIX_SPAWN_SETSID: the agent starts every workload in a new session,
//     which where the scheduler groups processes by session moves the new
//     process to a group of its own before it runs its program), with the
//     controller program beside
//     the agent and, alternating with it, through an agent that lies alone
//     and runs itself as the controller; beside them the first start of a
//     freshly launched agent;
//  3. the round trips of calls that start nothing (WaitProcess of an unknown
//     pid, GetVersion, the health check) against the same health check of a
//     bare gRPC server and stub on the loopback interface, the floor of any
//     call.
// With 2 and 3 it prints the floor of a start: the bare health check's
// round trip plus a spawn in a session of its own, as a ratio to the plain
// spawn, and the controller program's start as a ratio to that floor.
// Beside the times it prints memory: the agent's peak resident size over the
// file rounds and, from a fresh peak, over the starts and calls; this
// process's own peak (the client, and with the calls the bare server, the
// peer they are measured against); and the compared agent's peak where
// there is one.
// A plain program: bench_agent_link [size in MiB, default 1024] [spawns, default 300].
// BENCH_AGENT_LINK_AGENT names another agent program to measure (with its
// controller program and launch script beside it), such as an earlier build
// kept for a comparison. BENCH_AGENT_LINK_COMPARE names one more, whose
// StartProcess -> pid, GetVersion and WaitProcess of an unknown pid
// alternate with the measured agent's at the end, call by call, both with
// their controller programs: the two meet the same load in one run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/healthproto/health.grpc.pb.h"
#include "api/healthproto/health_service.h"
#include "bench/process_memory.h"
#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/receivefile.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace lumetra;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pid of the process whose argument 0 is `argv0`, or -1.
pid_t PidOfProgram(const std::string& argv0) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string first;
    if (std::getline(in, first, '\0') && first == argv0) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The processor time a process has used itself, in microseconds.
double ProcessorMicros(pid_t pid) {
  const double seconds = bench::StatProcessorSeconds("/proc/" + std::to_string(pid) + "/stat");
  return seconds < 0 ? -1 : seconds * 1e6;
}

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long StatusKiBOf(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Starts a new peak window of process `pid` (writing 5 to its clear_refs).
bool ResetPeakOf(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int spawns = std::max(1, argc > 2 ? std::stoi(argv[2]) : 300);
  const size_t bytes = mib << 20;

  std::string tmpl = (fs::temp_directory_path() / "bench-agent-link-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  ::setenv("TMPDIR", work.c_str(), 1);

  // A tools tree with the agent and its launch script, launched as the
  // engine launches it.
  conductor::LocalCommandRunner runner;
  conductor::genericTargetFilesystem tfs(cdf::HostFileSystem(), cdf::HostFileSystem());
  auto platform = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner, &tfs);
  if (!platform.ok()) return 1;
  // `alone`: the agent's file under a second name in a folder of its own
  // (a hard link when the file systems allow, else a copy), without the
  // controller program beside it.
  std::string agent_argv0;
  const char* agent_env = std::getenv("BENCH_AGENT_LINK_AGENT");
  const std::string agent_binary = agent_env && *agent_env ? agent_env : QUVEX_AGENT_BINARY;
  const std::string launch_script = agent_env && *agent_env
                                        ? (fs::path(agent_binary).parent_path() / "verify-and-launch.sh").string()
                                        : std::string(LAUNCH_SCRIPT);
  auto launch = [&](const std::string& tools, bool alone, const std::string& binary = "",
                    const std::string& script = "") -> std::shared_ptr<grpcconnection::ClientConnection> {
    const std::string& agent_file = binary.empty() ? agent_binary : binary;
    fs::create_directories(tools);
    const std::string dir = agent::GetAgentPath(tools, "host", *platform);
    if (dir.empty()) return nullptr;
    fs::create_directories(dir);
    if (alone) {
      std::error_code ec;
      fs::create_hard_link(agent_file, dir + "/quvex-agent", ec);
      if (ec) fs::copy_file(agent_file, dir + "/quvex-agent");
    } else {
      fs::create_symlink(agent_file, dir + "/quvex-agent");
    }
    fs::copy_file(script.empty() ? launch_script : script, dir + "/verify-and-launch.sh");
    auto launched = agent::LaunchAgent(*platform, dir, "host");
    if (!launched.ok()) {
      std::fprintf(stderr, "launch: %s\n", launched.error()->Text().c_str());
      return nullptr;
    }
    if (!alone && binary.empty() && agent_argv0.empty()) agent_argv0 = dir + "/quvex-agent";
    auto cc = grpcconnection::Connect("127.0.0.1", launched->port, std::chrono::seconds(5), nullptr,
                                      agent::AgentDialOptions(launched->token));
    if (!cc.ok()) {
      std::fprintf(stderr, "connect: %s\n", cc.error()->Text().c_str());
      return nullptr;
    }
    return *cc;
  };
  auto cc = launch(work + "/tools", false);
  if (!cc) return 1;
  targetagentproto::TargetAgentClient client(cc->Conn());

  // Incompressible content: gzip can only cost here.
  const std::string src = work + "/src.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  auto cat = [&] {
    const auto t0 = Clock::now();
    int rc = std::system(("cat '" + src + "' > /dev/null").c_str());
    return rc == 0 ? Seconds(Clock::now() - t0) : -1.0;
  };
  // The same bytes written to a file of the same disk and synced: the
  // limit of the destination side.
  auto copy_sync = [&] {
    const std::string dst = work + "/copy.bin";
    const auto t0 = Clock::now();
    int rc = std::system(("cat '" + src + "' > '" + dst + "' && sync '" + dst + "'").c_str());
    const double s = Seconds(Clock::now() - t0);
    fs::remove(dst);
    return rc == 0 ? s : -1.0;
  };
  // The stream alone: the same bytes into a memory file system.
  const std::string shm = fs::exists("/dev/shm") ? "/dev/shm/bench-agent-link-" + std::to_string(::getpid()) : "";
  auto cat_shm = [&] {
    const std::string dst = shm + "-cat.bin";
    const auto t0 = Clock::now();
    int rc = std::system(("cat '" + src + "' > '" + dst + "'").c_str());
    const double s = Seconds(Clock::now() - t0);
    fs::remove(dst);
    return rc == 0 ? s : -1.0;
  };
  auto receive = [&](const std::string& call_compression, const std::string& dst_base = "") {
    const std::string dst = (dst_base.empty() ? work : dst_base) + "/dst.bin";
    const auto t0 = Clock::now();
    Error err = agent::ReceiveFile(Context::Background(), src, dst, false, client, nullptr, call_compression);
    const double s = Seconds(Clock::now() - t0);
    fs::remove(dst);
    if (err) {
      std::fprintf(stderr, "receive: %s\n", err->Text().c_str());
      return -1.0;
    }
    return s;
  };

  cat();  // page cache warm for every reader
  // Each round times every way once, in the same order; each figure is the
  // median of its rounds, each ratio the median of its rounds' ratios, so
  // that a drift in the machine's speed meets both sides of a ratio alike.
  constexpr int kFileRounds = 5;
  std::vector<double> cat_s, copy_s, gzip_s, plain_s, cat_shm_s, shm_s;
  if (!shm.empty()) fs::create_directories(shm);
  for (int round = 0; round < kFileRounds; ++round) {
    cat_s.push_back(cat());
    copy_s.push_back(copy_sync());
    gzip_s.push_back(receive("gzip"));
    plain_s.push_back(receive("identity"));
    if (!shm.empty()) {
      cat_shm_s.push_back(cat_shm());
      shm_s.push_back(receive("identity", shm));
    }
  }
  if (!shm.empty()) fs::remove_all(shm);
  for (const auto* v : {&gzip_s, &plain_s, &shm_s}) {
    if (std::any_of(v->begin(), v->end(), [](double x) { return x < 0; })) return 1;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  // Round by round a / b, then the median.
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return Percentile(r, 0.5);
  };
  auto rate = [&](const std::vector<double>& s) { return mb / Percentile(s, 0.5); };
  std::printf("file of %zu MiB, median of %d alternating rounds\n", mib, kFileRounds);
  std::printf("  cat > /dev/null           %8.1f MB/s\n", rate(cat_s));
  std::printf("  cat > file && sync file   %8.1f MB/s\n", rate(copy_s));
  std::printf("  ReceiveFile, call gzip    %8.1f MB/s  (%.3f of cat, %.3f of cat+sync)\n", rate(gzip_s),
              ratio(cat_s, gzip_s), ratio(copy_s, gzip_s));
  std::printf("  ReceiveFile, no call gzip %8.1f MB/s  (%.3f of cat, %.3f of cat+sync)\n", rate(plain_s),
              ratio(cat_s, plain_s), ratio(copy_s, plain_s));
  std::printf("  gzip on / off             %.3f\n", ratio(plain_s, gzip_s));
  if (!shm.empty()) {
    std::printf("  cat > memory file         %8.1f MB/s\n", rate(cat_shm_s));
    std::printf("  ReceiveFile, memory file  %8.1f MB/s  (%.3f of cat > memory file)\n", rate(shm_s),
                ratio(cat_shm_s, shm_s));
  }
  // The agent's peak over the file rounds, then a fresh window for the
  // starts and calls.
  const pid_t agent_pid = PidOfProgram(agent_argv0);
  {
    const long agent_peak = agent_pid > 0 ? StatusKiBOf(agent_pid, "VmHWM") : -1;
    std::printf("  peak RSS: agent %.1f MiB, this process (the client) %.1f MiB\n", MiB(agent_peak),
                MiB(StatusKiBOf(::getpid(), "VmHWM")));
    if (agent_pid > 0 && !ResetPeakOf(agent_pid)) std::printf("  (the agent's peak could not be reset)\n");
  }
  fs::remove(src);

  // StartProcess -> pid through the agent, against posix_spawn; the agent
  // that runs itself as the controller alternates with the other one, so
  // both meet the same load.
  auto alone_cc = launch(work + "/tools-alone", true);
  if (!alone_cc) return 1;
  targetagentproto::TargetAgentClient alone(alone_cc->Conn());
  auto start_us = [&](targetagentproto::TargetAgentClient& c, const std::string& exe) -> double {
    ::StartProcessRequest req;
    req.add_command(exe);
    const auto t0 = Clock::now();
    auto r = c.StartProcess(Context::Background(), req);
    const auto t1 = Clock::now();
    if (!r.ok()) {
      std::fprintf(stderr, "StartProcess: %s\n", r.error()->Text().c_str());
      return -1;
    }
    ::WaitProcessRequest w;
    w.set_pid(r->pid());
    (void)c.WaitProcess(Context::Background(), w);
    ::ReleaseProcessHandlesRequest rel;
    rel.add_pids(r->pid());
    (void)c.ReleaseProcessHandles(Context::Background(), rel);
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  };
  const std::string exe = "/bin/true";
  // The first start of a freshly launched agent, whose controller server
  // (when it has one) was started with it.
  double first_us = -1;
  {
    auto first_cc = launch(work + "/tools-first", false);
    if (!first_cc) return 1;
    targetagentproto::TargetAgentClient first(first_cc->Conn());
    first_us = start_us(first, exe);
    ::ShutdownRequest sd;
    sd.set_force(true);
    (void)first.Shutdown(Context::Background(), sd);
    first_cc->Close();
    if (first_us < 0) return 1;
  }
  auto call_us = [&](targetagentproto::TargetAgentClient& c) {
    ::WaitProcessRequest w;
    w.set_pid(999999999);
    const auto t0 = Clock::now();
    (void)c.WaitProcess(Context::Background(), w);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto version_us = [&] {
    const auto t0 = Clock::now();
    auto r = client.GetVersion(Context::Background(), {});
    const auto t1 = Clock::now();
    return r.ok() ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1.0;
  };
  healthproto::HealthClient agent_health(cc->Conn());
  auto agent_health_us = [&] {
    const auto t0 = Clock::now();
    auto r = agent_health.Check(Context::Background(), {});
    const auto t1 = Clock::now();
    return r.ok() ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1.0;
  };
  // The floor of a unary call on loopback: the framework's own health
  // service and stub, with nothing of ours on either side, served as the
  // agent serves (synchronous server, the same pollers) from this process.
  grpc::ServerBuilder bare_builder;
  int bare_port = 0;
  bare_builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bare_port);
  bare_builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
  bare_builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 8);
  struct BareHealth final : grpc::health::v1::Health::Service {
    grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                       grpc::health::v1::HealthCheckResponse* resp) override {
      resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    }
  } bare_service;
  bare_builder.RegisterService(&bare_service);
  std::unique_ptr<grpc::Server> bare_server = bare_builder.BuildAndStart();
  if (!bare_server || bare_port == 0) {
    std::fprintf(stderr, "bare server: cannot listen on the loopback interface\n");
    return 1;
  }
  auto bare_stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(bare_port), grpc::InsecureChannelCredentials()));
  auto bare_us = [&] {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    const auto t0 = Clock::now();
    grpc::Status st = bare_stub->Check(&ctx, req, &resp);
    const auto t1 = Clock::now();
    return st.ok() ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1.0;
  };
  if (bare_us() < 0 || version_us() < 0 || agent_health_us() < 0) {
    std::fprintf(stderr, "a call that starts nothing failed\n");
    return 1;
  }
  posix_spawnattr_t in_session;
  ::posix_spawnattr_init(&in_session);
  ::posix_spawnattr_setflags(&in_session, POSIX_SPAWN_SETSID);
  // posix_spawn of `exe` -> pid, in a session of its own when `attr` says so.
  auto spawn_once = [&](const posix_spawnattr_t* attr) -> double {
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    const auto s0 = Clock::now();
    int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, attr, args, environ);
    const auto s1 = Clock::now();
    if (rc != 0) return -1;
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::micro>(s1 - s0).count();
  };
  // Every way once per round, the order turned round from one round to the
  // next, so that none always follows the same one.
  std::vector<double> agent_us, alone_us, spawn_us, session_spawn_us, call_floor_us, version_call_us,
      health_call_us, bare_call_us;
  for (int i = 0; i < spawns; ++i) {
    auto agents = [&] {
      double a = start_us(client, exe), b = start_us(alone, exe);
      if (a < 0 || b < 0) return false;
      agent_us.push_back(a);
      alone_us.push_back(b);
      return true;
    };
    auto spawned = [&] {
      const double plain = spawn_once(nullptr), session = spawn_once(&in_session);
      if (plain < 0 || session < 0) return false;
      spawn_us.push_back(plain);
      session_spawn_us.push_back(session);
      return true;
    };
    auto calls = [&] {
      call_floor_us.push_back(call_us(client));
      version_call_us.push_back(version_us());
      health_call_us.push_back(agent_health_us());
      bare_call_us.push_back(bare_us());
      return version_call_us.back() >= 0 && health_call_us.back() >= 0 && bare_call_us.back() >= 0;
    };
    const bool ok = i % 2 == 0 ? agents() && calls() && spawned() : spawned() && calls() && agents();
    if (!ok) return 1;
  }
  ::posix_spawnattr_destroy(&in_session);
  // Taken before the bare server goes: its peak is part of this process's.
  const long self_peak = StatusKiBOf(::getpid(), "VmHWM");
  bare_server->Shutdown();
  const double a50 = Percentile(agent_us, 0.5), a99 = Percentile(agent_us, 0.99);
  const double l50 = Percentile(alone_us, 0.5), l99 = Percentile(alone_us, 0.99);
  const double s50 = Percentile(spawn_us, 0.5), s99 = Percentile(spawn_us, 0.99);
  const double n50 = Percentile(session_spawn_us, 0.5), n99 = Percentile(session_spawn_us, 0.99);
  const double c50 = Percentile(call_floor_us, 0.5), c99 = Percentile(call_floor_us, 0.99);
  const double v50 = Percentile(version_call_us, 0.5), v99 = Percentile(version_call_us, 0.99);
  const double h50 = Percentile(health_call_us, 0.5), h99 = Percentile(health_call_us, 0.99);
  const double g50 = Percentile(bare_call_us, 0.5), g99 = Percentile(bare_call_us, 0.99);
  // Whether the scheduler groups processes by session here: where it does,
  // a new session's first run waits for its new group to be picked.
  std::string autogroup = "unknown";
  {
    std::ifstream in("/proc/sys/kernel/sched_autogroup_enabled");
    std::string v;
    if (in >> v) autogroup = v == "0" ? "off" : "on";
  }
  std::printf("StartProcess -> pid, %d alternating runs of %s (session scheduling groups: %s)\n", spawns,
              exe.c_str(), autogroup.c_str());
  std::printf("  controller program        p50 %8.1f us  p99 %8.1f us\n", a50, a99);
  std::printf("  agent as controller       p50 %8.1f us  p99 %8.1f us\n", l50, l99);
  std::printf("  posix_spawn               p50 %8.1f us  p99 %8.1f us\n", s50, s99);
  std::printf("  posix_spawn, new session  p50 %8.1f us  p99 %8.1f us\n", n50, n99);
  std::printf("  ratio program / posix_spawn p50 %.1f  p99 %.1f\n", a50 / s50, a99 / s99);
  std::printf("  ratio agent / posix_spawn   p50 %.1f  p99 %.1f\n", l50 / s50, l99 / s99);
  std::printf("  ratio program / posix_spawn, new session p50 %.1f  p99 %.1f\n", a50 / n50, a99 / n99);
  // The least a start through any agent can cost: one call's round trip
  // (the bare health check) and a spawn into a session of its own, beside
  // the plain spawn; and how far the controller program is above it.
  const double floor50 = g50 + n50;
  std::printf("  floor (bare gRPC health check + posix_spawn, new session) p50 %8.1f us\n", floor50);
  std::printf("  floor ratio floor / posix_spawn p50 %.2f  (program / floor p50 %.2f)\n", floor50 / s50,
              a50 / floor50);
  std::printf("  first start, fresh agent  %8.1f us\n", first_us);
  std::printf("calls that start nothing, %d alternating runs each\n", spawns);
  std::printf("  WaitProcess, unknown pid  p50 %8.1f us  p99 %8.1f us\n", c50, c99);
  std::printf("  GetVersion                p50 %8.1f us  p99 %8.1f us\n", v50, v99);
  std::printf("  agent health check        p50 %8.1f us  p99 %8.1f us\n", h50, h99);
  std::printf("  bare gRPC health check    p50 %8.1f us  p99 %8.1f us\n", g50, g99);
  std::printf("  ratio WaitProcess / bare  p50 %.1f  p99 %.1f\n", c50 / g50, c99 / g99);
  std::printf("  ratio GetVersion / bare   p50 %.1f  p99 %.1f\n", v50 / g50, v99 / g99);
  std::printf("  ratio agent check / bare  p50 %.1f  p99 %.1f\n", h50 / g50, h99 / g99);
  std::printf("  peak RSS over the starts and calls: agent %.1f MiB (now %.1f MiB); this process (bare server "
              "and clients) %.1f MiB\n",
              MiB(agent_pid > 0 ? StatusKiBOf(agent_pid, "VmHWM") : -1),
              MiB(agent_pid > 0 ? StatusKiBOf(agent_pid, "VmRSS") : -1), MiB(self_peak));

  // What the agent itself spends (its own processor time, not that of the
  // controllers or workloads): robust where the round trips are noisy.
  if (agent_pid > 0) {
    const char* calls_env = std::getenv("BENCH_AGENT_LINK_CALLS");
    const int calls = calls_env ? std::max(1, std::atoi(calls_env)) : std::max(2000, spawns);
    double before = ProcessorMicros(agent_pid);
    const double self_before = ProcessorMicros(::getpid());
    const auto wall_before = Clock::now();
    for (int i = 0; i < calls; ++i) (void)call_us(client);
    const double per_call = (ProcessorMicros(agent_pid) - before) / calls;
    const double caller_per_call = (ProcessorMicros(::getpid()) - self_before) / calls;
    const double wall_per_call = std::chrono::duration<double, std::micro>(Clock::now() - wall_before).count() / calls;
    before = ProcessorMicros(agent_pid);
    for (int i = 0; i < spawns; ++i) {
      if (start_us(client, exe) < 0) return 1;
    }
    const double per_start = (ProcessorMicros(agent_pid) - before) / spawns;
    std::printf("  agent processor time      per call starting nothing %6.1f us, per start and wait %6.1f us\n",
                per_call, per_start);
    std::printf("  caller processor time     per call starting nothing %6.1f us (mean round trip %6.1f us)\n",
                caller_per_call, wall_per_call);
  }

  // The other agent, start by start against this one.
  if (const char* other_env = std::getenv("BENCH_AGENT_LINK_COMPARE"); other_env && *other_env) {
    const std::string other_binary = other_env;
    auto other_cc = launch(work + "/tools-compare", false, other_binary,
                           (fs::path(other_binary).parent_path() / "verify-and-launch.sh").string());
    if (!other_cc) return 1;
    targetagentproto::TargetAgentClient other(other_cc->Conn());
    const pid_t other_pid =
        PidOfProgram(agent::GetAgentPath(work + "/tools-compare", "host", *platform) + "/quvex-agent");
    if (agent_pid > 0) (void)ResetPeakOf(agent_pid);
    std::vector<double> this_us, other_us;
    for (int i = 0; i < spawns; ++i) {
      const bool first = i % 2 == 0;
      const double a = start_us(first ? client : other, exe), b = start_us(first ? other : client, exe);
      if (a < 0 || b < 0) return 1;
      this_us.push_back(first ? a : b);
      other_us.push_back(first ? b : a);
    }
    // The calls that start nothing, the same way: the two agents' calls
    // one after the other, the order turned round from one pair to the next.
    auto version_of = [](targetagentproto::TargetAgentClient& c) {
      const auto t0 = Clock::now();
      auto r = c.GetVersion(Context::Background(), {});
      const auto t1 = Clock::now();
      return r.ok() ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1.0;
    };
    const int calls = std::max(1000, spawns);
    std::vector<double> this_version, other_version, this_wait, other_wait;
    for (int i = 0; i < calls; ++i) {
      const bool first = i % 2 == 0;
      auto& a = first ? client : other;
      auto& b = first ? other : client;
      const double va = version_of(a), vb = version_of(b);
      if (va < 0 || vb < 0) return 1;
      const double wa = call_us(a), wb = call_us(b);
      this_version.push_back(first ? va : vb);
      other_version.push_back(first ? vb : va);
      this_wait.push_back(first ? wa : wb);
      other_wait.push_back(first ? wb : wa);
    }
    auto pairs = [&](const char* what, int n, const std::vector<double>& mine, const std::vector<double>& theirs) {
      const double t50 = Percentile(mine, 0.5), t99 = Percentile(mine, 0.99);
      const double o50 = Percentile(theirs, 0.5), o99 = Percentile(theirs, 0.99);
      std::printf("%s against %s, %d alternating runs\n", what, other_binary.c_str(), n);
      std::printf("  this agent                p50 %8.1f us  p99 %8.1f us\n", t50, t99);
      std::printf("  other agent               p50 %8.1f us  p99 %8.1f us\n", o50, o99);
      std::vector<double> pair_ratio;
      for (size_t i = 0; i < mine.size(); ++i) pair_ratio.push_back(mine[i] / theirs[i]);
      std::printf("  ratio this / other        p50 %.3f  p99 %.3f  (median of the pairs' ratios %.3f)\n", t50 / o50,
                  t99 / o99, Percentile(pair_ratio, 0.5));
    };
    pairs("StartProcess -> pid", spawns, this_us, other_us);
    pairs("GetVersion", calls, this_version, other_version);
    pairs("WaitProcess, unknown pid", calls, this_wait, other_wait);
    // Both served the same calls from their first (the other) or a fresh
    // (this) peak window.
    std::printf("peak RSS over the compared runs: this agent %.1f MiB, other agent %.1f MiB\n",
                MiB(agent_pid > 0 ? StatusKiBOf(agent_pid, "VmHWM") : -1),
                MiB(other_pid > 0 ? StatusKiBOf(other_pid, "VmHWM") : -1));
    ::ShutdownRequest sd;
    sd.set_force(true);
    (void)other.Shutdown(Context::Background(), sd);
    other_cc->Close();
  }

  for (auto* c : {&alone}) {
    ::ShutdownRequest sd;
    sd.set_force(true);
    (void)c->Shutdown(Context::Background(), sd);
  }
  alone_cc->Close();
  ::ShutdownRequest sd;
  sd.set_force(true);
  (void)client.Shutdown(Context::Background(), sd);
  cc->Close();
  std::fflush(stdout);
  // The agents remove their port files as they end, maybe meanwhile.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
