// Tool runs, probes and localities of the execution context against a real
// quvex-agent started on this host, with tool-integration scripts from a
// temporary extension package and a real run directory with its transfer
// manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/execution/runexecution.h"
#include "quarv-engine/recipe/transfer/transfer_testsupport.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/tool/agentengine_testsupport.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::CodeOf;
using testsupport::MetaOf;

std::string Text(const Error& e) { return errors::TextOf(e); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForFile(const fs::path& p, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A tool script; `body` holds its probe, run and callbacks.
std::string ToolScript(const std::string& name, const std::string& extra, const std::string& body) {
  return "var state = { stopped: false, cancelled: false };\nvar tool = {\n  name: '" + name +
         "',\n  version: '1.0',\n  description: { short: '" + name + "', long: '' },\n  parameters: [],\n" + extra +
         body +
         "  validate: function (engine, context) { return []; },\n"
         "  reformat: async function (engine, context) {},\n"
         "  onStop: function () { state.stopped = true; },\n"
         "  onCancel: function () { state.cancelled = true; },\n};\n";
}

const char* kAvailableProbe =
    "  probe: async function (engine, context) { return { available: true, capabilities: {}, advice: [] }; },\n";

// A host whose connection fails as often as asked, then gives the agent.
class FakeHostSession final : public targetsession::TargetSession {
 public:
  FakeHostSession(conductor::TargetPlatform platform, std::shared_ptr<agent::AgentConn> conn)
      : platform_(std::move(platform)), conn_(std::move(conn)) {}
  Error Close() override { return nullptr; }
  Error CloseTargetAgent() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetConnection>> Connect(
      const Context&, const std::vector<targetsession::ConnectOptions>& options) override {
    ++connects;
    if (options.empty() || options[0].PlatformGate != conductor::kHostGate) return errors::New("not the host gate");
    if (failures.fetch_sub(1) > 0) return errors::New("host unreachable");
    return targetsession::NewLocalTargetConnection();
  }
  std::string ResolveToolsDir() override { return "/host/tools"; }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context&) override { return conn_; }
  Result<conductor::TargetPlatform> TargetPlatform() override { return platform_; }

  std::atomic<int> failures{0};
  std::atomic<int> connects{0};

 private:
  conductor::TargetPlatform platform_;
  std::shared_ptr<agent::AgentConn> conn_;
};

class FakeHostProvider final : public targetsession::TargetSessionProvider {
 public:
  explicit FakeHostProvider(std::shared_ptr<FakeHostSession> s) : session(std::move(s)) {}
  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override {
    return std::shared_ptr<targetsession::TargetSession>(session);
  }
  Error Shutdown() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr&) override {
    return errors::New("no targets here");
  }
  std::shared_ptr<FakeHostSession> session;
};

class CountingMetadataNotifier final : public run::MetadataUpdateNotifier {
 public:
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override {
    if (reason == 1) ++changes;
  }
  std::atomic<int> changes{0};
};

class ToolRunsOnRealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(agent_.Client(), nullptr);
    const auto id = conductor::identifyLocalTarget();
    auto p = conductor::buildTargetPlatform(id.Arch, id.Os, conductor::kTargetGate, &runner_, &fs_);
    ASSERT_TRUE(p.ok()) << Text(p.error());
    platform_ = std::make_shared<conductor::TargetPlatform>(*p);
    conn_ = agent::NewAgentConn(agent_.Client());

    marks_ = fs::path(pkgs_.path()) / "marks";
    fs::create_directories(marks_);
    fs::create_directories(fs::path(pkgs_.path()) / "core/tools");
    const fs::path integrations = fs::path(pkgs_.path()) / "ext/fixtures/tool-integrations";
    fs::create_directories(integrations);
    std::ofstream(integrations / "t.js") << ToolScript("t", "", std::string(kAvailableProbe) +
                                                                    "  run: async function (engine, context) {},\n");
    std::ofstream(integrations / "nostop.js")
        << ToolScript("nostop", "  supportsStop: false,\n",
                      std::string(kAvailableProbe) + "  run: async function (engine, context) {},\n");
    // Runs until stopped or cancelled; marks that it started.
    std::ofstream(integrations / "waiter.js") << ToolScript(
        "waiter", "",
        std::string(kAvailableProbe) + "  run: async function (engine, context) {\n"
                                       "    await engine.execCommand(['sh', '-c', 'echo started > \"$1\"', 'sh', '" +
            (marks_ / "waiter").string() +
            "'], {});\n"
            "    while (!state.stopped && !state.cancelled) await engine.execCommand(['sleep', '0.05'], {});\n"
            "  },\n");
    // A probe that makes a temporary directory, names it in a mark and waits
    // until it is cancelled.
    std::ofstream(integrations / "prober.js") << ToolScript(
        "prober", "",
        "  probe: async function (engine, context) {\n"
        "    var dir = await engine.createTempDir();\n"
        "    await engine.execCommand(['sh', '-c', 'printf %s \"$1\" > \"$2\"', 'sh', dir, '" +
            (marks_ / "prober").string() +
            "'], {});\n"
            "    while (!state.cancelled) await engine.execCommand(['sleep', '0.05'], {});\n"
            "    return { available: false, capabilities: {}, advice: [] };\n"
            "  },\n"
            "  run: async function (engine, context) {},\n");
    // Asks for the host locality and runs a command there.
    std::ofstream(integrations / "hostuser.js") << ToolScript(
        "hostuser", "",
        std::string(kAvailableProbe) + "  run: async function (engine, context) {\n"
                                       "    var host = engine.withLocality('host');\n"
                                       "    var r = await host.execCommand(['true'], {});\n"
                                       "    if (r.rc !== 0) throw new Error('host command failed');\n"
                                       "  },\n");
    pm_ = std::make_shared<packages::PackageManager>((fs::path(pkgs_.path()) / "core").string(),
                                                     (fs::path(pkgs_.path()) / "ext").string());
    host_ = std::make_shared<FakeHostSession>(*platform_, conn_);

    auto [ctx, cancel] = Context::WithCancel(
        logx::WithLogger(Context::Background(), std::shared_ptr<const logging::Logger>(Logger())));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }

  std::shared_ptr<logging::Logger> Logger() {
    if (!logger_) {
      logger_ = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Info, nullptr);
      logger_->AddHook(log_);
    }
    return logger_;
  }

  // The context of a run on `rig` (null: a flow without a run).
  std::shared_ptr<RunExecutionContext> Exec(testing::Rig* rig) {
    auto e = std::make_shared<RunExecutionContext>();
    e->RecipeCtx = std::make_shared<RecipeCtx>();
    e->AgentSupplier = [c = conn_] { return c; };
    auto platform = platform_;
    e->TargetPlatform = [platform] { return platform; };
    e->ToolPathsSupplier = [] { return tool::deployer::BaseToolDeploymentPaths{"/target/tools"}; };
    e->PackageManager = pm_;
    e->TargetSessions = std::make_shared<FakeHostProvider>(host_);
    e->StageNotifier = std::make_shared<recipe::NullStageNotifier>();
    if (rig) e->Collector = rig->collector;
    return e;
  }

  static std::vector<tool::IntegrationContext> Invocations(const std::vector<std::string>& names) {
    std::vector<tool::IntegrationContext> out;
    for (const auto& n : names) {
      tool::IntegrationContext c;
      c.Name = n;
      c.Version = "1.0";
      c.Params = scriptutils::ValueMap{};
      c.Workload = std::make_shared<tool::WorkloadSystemWide>();
      out.push_back(std::move(c));
    }
    return out;
  }

  tool::testing::RealAgent agent_;
  testsupport::TempDir pkgs_{"toolruns-packages"};
  fs::path marks_;
  conductor::LocalCommandRunner runner_;
  conductor::genericTargetFilesystem fs_{cdf::HostFileSystem(), cdf::HostFileSystem()};
  std::shared_ptr<const conductor::TargetPlatform> platform_;
  std::shared_ptr<agent::AgentConn> conn_;
  std::shared_ptr<packages::PackageManager> pm_;
  std::shared_ptr<FakeHostSession> host_;
  std::shared_ptr<testsupport::LogRecorder> log_ = std::make_shared<testsupport::LogRecorder>();
  std::shared_ptr<logging::Logger> logger_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
};

TEST_F(ToolRunsOnRealAgent, LocalitiesAndCopies) {
  testing::Rig rig;
  rig.Listen();
  auto exec = Exec(&rig);
  host_->failures = 1;
  auto locs = exec->buildEngineLocalities(ctx_, false);
  ASSERT_TRUE(locs.ok()) << Text(locs.error());

  auto gpu = locs->Resolve("gpu");
  ASSERT_FALSE(gpu.ok());
  EXPECT_EQ(CodeOf(gpu.error()), "engine.tool.locality.UNSUPPORTED");
  EXPECT_EQ(MetaOf(gpu.error(), "locality"), "gpu");

  struct CopyCase {
    std::string source, destination, code;
  };
  Error e = locs->Target.CopyFrom("host", "/a", "/b");
  EXPECT_EQ(CodeOf(e), "engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY");
  EXPECT_EQ(MetaOf(e, "sourceLocality"), "host");
  EXPECT_EQ(MetaOf(e, "destinationLocality"), "target");
  e = locs->Target.CopyFrom("target", "/a", "/b");
  EXPECT_EQ(CodeOf(e), "engine.tool.copy_from.UNSUPPORTED_DESTINATION_LOCALITY");
  EXPECT_EQ(MetaOf(e, "sourceLocality"), "target");
  EXPECT_EQ(MetaOf(e, "destinationLocality"), "target");

  // The failing host connection fails the request; the next one connects.
  auto first = locs->Resolve("host");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(Text(first.error()), "host unreachable");
  auto host = locs->Resolve("host");
  ASSERT_TRUE(host.ok()) << Text(host.error());
  EXPECT_EQ(host->Name, "host");
  EXPECT_EQ(host->ToolsRoot, "/host/tools");
  EXPECT_EQ(host_->connects.load(), 2);
  ASSERT_TRUE(locs->Resolve("host").ok());
  EXPECT_EQ(host_->connects.load(), 2);  // made once, then kept

  e = host->CopyFrom("gpu", "/a", "/b");
  EXPECT_EQ(CodeOf(e), "engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY");
  EXPECT_EQ(MetaOf(e, "destinationLocality"), "host");

  // From the target into the host engine's temporary directory.
  const std::string data = testing::RandomBytes(3 << 20, 5);
  const fs::path source = rig.target / "capture/data.bin";
  testing::WriteFile(source, data);
  auto tmp = host->Engine->CreateTempDir();
  ASSERT_TRUE(tmp.ok()) << Text(tmp.error());
  const std::string copy = *tmp + "/copy.bin";
  ASSERT_EQ(host->CopyFrom("target", source.string(), copy), nullptr);
  EXPECT_EQ(Slurp(copy), data);

  // Anywhere else is refused, and nothing is copied.
  const std::string outside = "/tmp/toolruns-outside-" + std::to_string(::getpid()) + ".bin";
  e = host->CopyFrom("target", source.string(), outside);
  EXPECT_EQ(Text(e), "copy destination \"" + outside + "\" is outside the run and the tool's temporary directories");
  EXPECT_FALSE(fs::exists(outside));

  locs->Cleanup();
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_TRUE(locs->Ctx.Done());
}

TEST_F(ToolRunsOnRealAgent, InvocationNumbersAndStopSupport) {
  testing::Rig rig;
  rig.Listen();
  auto notifier = std::make_shared<CountingMetadataNotifier>();
  rig.state->RunMetadataUpdater = std::make_shared<run::RunMetadataUpdater>(rig.id, rig.runs, notifier);
  auto exec = Exec(&rig);
  auto supportsStop = [&]() -> std::optional<bool> {
    auto m = nlohmann::json::parse(Slurp(rig.runDir / "metadata.json"));
    if (!m.contains("run.supports_stop")) return std::nullopt;
    return m["run.supports_stop"].get<bool>();
  };
  ASSERT_EQ(supportsStop(), std::nullopt);

  auto both = Invocations({"t", "nostop"});
  std::vector<Error> errs;
  auto cleanup = exec->RunToolIntegrations(ctx_, nullptr, both, errs);
  ASSERT_TRUE(cleanup);
  cleanup();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], nullptr) << Text(errs[0]);
  EXPECT_EQ(errs[1], nullptr) << Text(errs[1]);
  EXPECT_EQ(both[0].OutputEntityDir, "tool/t/0");
  EXPECT_EQ(both[1].OutputEntityDir, "tool/nostop/0");
  EXPECT_EQ(supportsStop(), std::optional<bool>(false));
  EXPECT_EQ(notifier->changes.load(), 1);

  // Tools that all support stop do not turn the run back.
  auto two = Invocations({"t", "t"});
  cleanup = exec->RunToolIntegrations(ctx_, nullptr, two, errs);
  cleanup();
  EXPECT_EQ(two[0].OutputEntityDir, "tool/t/1");
  EXPECT_EQ(two[1].OutputEntityDir, "tool/t/2");
  EXPECT_EQ(two[1].InvocationIndex, 2);
  EXPECT_EQ(supportsStop(), std::optional<bool>(false));
  EXPECT_EQ(notifier->changes.load(), 1);

  // Concurrent callers never share a number.
  std::vector<tool::IntegrationContext> a = Invocations({"t", "t"}), b = Invocations({"t", "t"});
  std::vector<Error> ea, eb;
  std::thread other([&] {
    auto c = exec->RunToolIntegrations(ctx_, nullptr, b, eb);
    if (c) c();
  });
  auto c = exec->RunToolIntegrations(ctx_, nullptr, a, ea);
  if (c) c();
  other.join();
  std::set<std::string> dirs = {a[0].OutputEntityDir, a[1].OutputEntityDir, b[0].OutputEntityDir,
                                b[1].OutputEntityDir};
  EXPECT_EQ(dirs, (std::set<std::string>{"tool/t/3", "tool/t/4", "tool/t/5", "tool/t/6"}));

  // A first run of tools that all support stop records true.
  testing::Rig fresh;
  fresh.Listen();
  auto exec2 = Exec(&fresh);
  auto one = Invocations({"t"});
  cleanup = exec2->RunToolIntegrations(ctx_, nullptr, one, errs);
  cleanup();
  EXPECT_EQ(one[0].OutputEntityDir, "tool/t/0");
  auto m = nlohmann::json::parse(Slurp(fresh.runDir / "metadata.json"));
  EXPECT_EQ(m.value("run.supports_stop", false), true);
}

TEST_F(ToolRunsOnRealAgent, UserStopReachesToolsWithoutWorkloadMonitor) {
  testing::Rig rig;
  rig.Listen();
  auto exec = Exec(&rig);
  auto state = std::make_shared<cmdsync::CommandState>();
  auto channel = cmdsync::NewCommandStateChannel(state, 10ms, ctx_);
  auto waiters = Invocations({"waiter"});
  std::vector<Error> errs;
  std::function<void()> cleanup;
  std::thread runner([&] { cleanup = exec->RunToolIntegrations(ctx_, channel.get(), waiters, errs); });
  ASSERT_TRUE(WaitForFile(marks_ / "waiter"));
  state->Set(cmdsync::kCommandStop);
  runner.join();
  if (cleanup) cleanup();
  channel->Close();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], nullptr) << Text(errs[0]);
  EXPECT_TRUE(testsupport::LogRecorder::With(log_->All(), "Workload monitor stopping tools").empty());
}

TEST_F(ToolRunsOnRealAgent, WorkloadEndStopsTools) {
  testing::Rig rig;
  rig.Listen();
  auto exec = Exec(&rig);
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto waiters = Invocations({"waiter"});
  auto attach = std::make_shared<tool::WorkloadAttach>();
  attach->PID = sleeper;
  waiters[0].Workload = attach;
  std::vector<Error> errs;
  std::function<void()> cleanup;
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    cleanup = exec->RunToolIntegrations(ctx_, nullptr, waiters, errs);
    returned = true;
  });
  const bool started = WaitForFile(marks_ / "waiter");
  // The workload is still there: the tool keeps running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(returned.load());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  runner.join();  // returns once the tool saw the workload end
  if (cleanup) cleanup();
  ASSERT_TRUE(started);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], nullptr) << Text(errs[0]);
  auto stopping = testsupport::LogRecorder::With(log_->All(), "Workload monitor stopping tools");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0].data.at("reason"), "profiled workload ended");
}

TEST_F(ToolRunsOnRealAgent, CancelledProbeIsStoppedAndCleanedUp) {
  // A probe outside a run: no collector behind its localities.
  auto exec = Exec(nullptr);
  auto [caller, cancel_caller] = Context::WithCancel(ctx_);
  auto probes = Invocations({"prober"});
  std::vector<tool::ProbeResult> results;
  std::vector<Error> errs;
  std::thread prober([&] { exec->ProbeToolsFromIntegrations(caller, nullptr, probes, results, errs); });
  const bool started = WaitForFile(marks_ / "prober");
  cancel_caller();
  prober.join();
  ASSERT_TRUE(started);
  const std::string dir = Slurp(marks_ / "prober");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0], nullptr);
  // The engine removed the probe's temporary directory before returning.
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(ToolRunsOnRealAgent, FailingHostConnectionFailsOnlyTheToolThatAskedForIt) {
  testing::Rig rig;
  rig.Listen();
  auto exec = Exec(&rig);
  host_->failures = 1;
  auto mixed = Invocations({"hostuser", "t"});
  std::vector<Error> errs;
  auto cleanup = exec->RunToolIntegrations(ctx_, nullptr, mixed, errs);
  if (cleanup) cleanup();
  ASSERT_EQ(errs.size(), 2u);
  ASSERT_NE(errs[0], nullptr);
  EXPECT_THAT(Text(errs[0]), HasSubstr("host unreachable"));
  EXPECT_EQ(errs[1], nullptr) << Text(errs[1]);

  // The next request connects the host.
  auto again = Invocations({"hostuser"});
  cleanup = exec->RunToolIntegrations(ctx_, nullptr, again, errs);
  if (cleanup) cleanup();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], nullptr) << Text(errs[0]);
  EXPECT_EQ(host_->connects.load(), 2);
}

TEST_F(ToolRunsOnRealAgent, LostAgentEndsTheLocalities) {
  auto exec = Exec(nullptr);
  auto conn = agent::NewAgentConn(agent_.Client());
  exec->AgentSupplier = [conn] { return conn; };
  auto locs = exec->buildEngineLocalities(ctx_, false);
  ASSERT_TRUE(locs.ok()) << Text(locs.error());
  EXPECT_FALSE(locs->Ctx.Done());
  conn->Abort();
  ASSERT_TRUE(locs->Ctx.WaitFor(30s));
  EXPECT_TRUE(errors::Is(agent::Cause(locs->Ctx), agent::ErrAgentConnectionLost()))
      << Text(agent::Cause(locs->Ctx));
  locs->Cleanup();
}

TEST_F(ToolRunsOnRealAgent, NoAgentFailsEveryInvocation) {
  auto exec = Exec(nullptr);
  exec->AgentSupplier = [] { return std::shared_ptr<agent::AgentConn>(); };
  auto two = Invocations({"t", "t"});
  std::vector<Error> errs;
  auto cleanup = exec->RunToolIntegrations(ctx_, nullptr, two, errs);
  EXPECT_FALSE(cleanup);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(Text(errs[0]), "cannot run tools: no agent connection to the target");
  EXPECT_EQ(Text(errs[1]), "cannot run tools: no agent connection to the target");
}

}  // namespace
}  // namespace lumetra::recipe
