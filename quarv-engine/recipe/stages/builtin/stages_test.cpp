// The connection, platform and deployment stages against this host as the
// target, with the core package's real agent bundle deployed into a
// temporary deploy root.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/mandatory.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/recipe/stages/builtin/targetlock.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/recipe/stages/builtin/workloadoptions.h"
#include "quarv-engine/recipe/stages/builtin/androidactivity.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/util/jsonfile.h"
#include "api/targetagentproto/targetagent_service.h"
#include <sys/stat.h>
#include <cstdlib>
#include "quarv-engine/cmdsync/cmdsync.h"
#include <signal.h>
#include <chrono>
#include <fstream>
#include <thread>
#include "quarv-engine/testsupport/fullfs.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe::stages {
namespace {

namespace fs = std::filesystem;
namespace deployer = tool::deployer;
using deploymentsupport::ToolBundleInfo;
using testsupport::CodeOf;
using testsupport::MetaOf;

// Names both the agent's directory under a tools directory and the tool in advice and error
// metadata. The fixture that looks for running agents spells its own file name prefix, so a change
// here does not carry over to it.
const std::string kAgent = "quvex-agent";

// A session that counts the closes of its agent connection.
class CountingSession final : public targetsession::TargetSession {
 public:
  // Wraps a session that already exists; the other methods only forward, so the stages work with
  // the real session and its real tools directory.
  explicit CountingSession(std::shared_ptr<targetsession::TargetSession> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  // The count rises before the call is forwarded, so a close counts even when the inner session
  // returns an error. The deployment tests read it as the number of requests, not of connections
  // really closed.
  Error CloseTargetAgent() override {
    ++agentCloses;
    return inner_->CloseTargetAgent();
  }
  Result<std::shared_ptr<targetsession::TargetConnection>> Connect(
      const Context& ctx, const std::vector<targetsession::ConnectOptions>& options) override {
    return inner_->Connect(ctx, options);
  }
  std::string ResolveToolsDir() override { return inner_->ResolveToolsDir(); }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context& ctx) override {
    return inner_->TargetAgent(ctx);
  }
  Result<conductor::TargetPlatform> TargetPlatform() override { return inner_->TargetPlatform(); }
  std::atomic<int> agentCloses{0};

 private:
  std::shared_ptr<targetsession::TargetSession> inner_;
};

// The daemon's provider over a temporary tools directory, counting what is
// asked of it.
class CountingProvider final : public targetsession::TargetSessionProvider {
 public:
  // The same directory goes to the provider and to the agent connection creator, so the launcher
  // looks for the agent in the place where the deployment stage puts it.
  explicit CountingProvider(const std::string& tools_dir) {
    targetsession::ProviderOptions o;
    o.ToolsDir = tools_dir;
    o.AgentConnectionCreator = agent::NewConnectionCreator(tools_dir);
    inner_ = targetsession::NewTargetSessionProvider(o);
  }
  // The request is counted before the inner provider is asked, so a failed attempt counts too. A
  // test that expects zero therefore proves that nobody even asked for the host.
  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override {
    ++hostSessions;
    auto s = inner_->HostSession();
    if (!s.ok()) return s.error();
    // Kept under its concrete type so a test can read the counter, while the caller gets the same
    // object as a plain session. Both share ownership.
    host = std::make_shared<CountingSession>(*s);
    return std::shared_ptr<targetsession::TargetSession>(host);
  }
  Error Shutdown() override { return inner_->Shutdown(); }
  // Wraps each session it hands out and remembers only the latest: a later successful call
  // replaces the pointer, and the new wrapper starts counting at zero. After a failure the
  // previous pointer stays.
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr& t) override {
    auto s = inner_->TargetSession(t);
    if (!s.ok()) return s.error();
    target = std::make_shared<CountingSession>(*s);
    return std::shared_ptr<targetsession::TargetSession>(target);
  }
  std::atomic<int> hostSessions{0};
  std::shared_ptr<CountingSession> host;
  std::shared_ptr<CountingSession> target;

 private:
  std::shared_ptr<targetsession::TargetSessionProvider> inner_;
};

// Keeps every readiness output in order of arrival. The list is never cleared, so a size check
// covers all stages that ran with the same context before it.
class RecordingReadiness final : public ReadinessNotifier {
 public:
  void OnReadinessProbed(const ReadyOutput& o) override { outputs.push_back(o); }
  std::vector<ReadyOutput> outputs;
};
// Keeps only the verdict of each support check. A stage that reports an unsupported platform as
// its own error adds nothing here, which the platform test relies on.
class RecordingSupport final : public TargetSupportNotifier {
 public:
  void OnTargetSupportChecked(const deploymentsupport::PlatformSupport& s) override { results.push_back(s.Result); }
  std::vector<int> results;
};
class CountingStageNotifier final : public notifiers::StageNotifier {
 public:
  void OnStageStart(const notifiers::StageInfo&) override {}
  void OnStageProgress(const notifiers::StageInfo&, const notifiers::StageProgress&) override { ++progress; }
  void OnStageEnd(const notifiers::StageInfo&, const Error&) override {}
  std::atomic<int> progress{0};
};

// Gives each caller a fresh command state and fresh recorders. The command channel and the cached
// process list are left unset: a test in which stop or cancel must reach a waiting stage creates
// the channel itself, and the process list comes from the stage that collects it.
StageContext NewStageContext() {
  StageContext c;
  c.CommandState = std::make_shared<cmdsync::CommandState>();
  c.ReadinessNotifier = std::make_shared<RecordingReadiness>();
  c.TargetSupportNotifier = std::make_shared<RecordingSupport>();
  c.StageNotifier = std::make_shared<CountingStageNotifier>();
  return c;
}
// The unchecked cast is valid only for contexts from NewStageContext, which installs a
// RecordingReadiness. With another notifier in the context this would be undefined behaviour.
RecordingReadiness& Readiness(StageContext& c) { return static_cast<RecordingReadiness&>(*c.ReadinessNotifier); }

// Only names, error types and flags are asked, and no stage is executed, which is why most
// suppliers can be null and the tools directory need not exist.
TEST(BuiltinStages, TableOfNamesRunResultsAndFlags) {
  auto sessions = std::make_shared<CountingProvider>("/nonexistent");
  auto connect = NewTargetConnectStage(std::make_shared<target::LocalTarget>(), sessions);
  auto arch = NewTargetArchitectureStage(connect->TargetSessionSupplier);
  auto host = NewHostArchitectureStage(sessions, nullptr);
  auto support = NewTargetPlatformSupportStage(nullptr, nullptr, {}, nullptr, true, kFailureCheckPlatformSupport);
  auto resolve = NewToolBundleResolutionStage(nullptr, nullptr, nullptr, nullptr);
  auto deploy_t = NewToolDeploymentStage(deployer::kToolDeployAuto, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         "target", nullptr);
  auto deploy_h = NewToolDeploymentStage(deployer::kToolDeployAuto, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         "host", nullptr);
  struct Row {
    std::shared_ptr<Stage> stage;
    std::string name, error;
  };
  // The host and the target architecture stage share one error type, so a run result alone does
  // not tell which side failed. The two deployment stages differ only in the locality passed in,
  // which picks the word in their name.
  const std::vector<Row> rows = {
      {connect, "Establishing connection to target", "failure_connect_ssh"},
      {arch, "Identifying target architecture", "failure_identify_target_architecture"},
      {host, "Identifying host architecture", "failure_identify_target_architecture"},
      {support, "Checking target platform support", "failure_check_platform_support"},
      {resolve, "Resolving tool bundles", "failure_tool_deployment"},
      {deploy_t, "Reconciling target tool deployment", "failure_tool_deployment"},
      {deploy_h, "Reconciling host tool deployment", "failure_tool_deployment"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.stage->Name(), r.name);
    EXPECT_EQ(r.stage->ErrorType(), r.error) << r.name;
    EXPECT_FALSE(r.stage->AlwaysExecute()) << r.name;
  }
  // The run result follows the stage's state when it is asked.
  support->StageError = "failure_target_platform_unsupported";
  EXPECT_EQ(support->ErrorType(), "failure_target_platform_unsupported");
  // Runs through all fifteen pairs of mode and result. Only ENSURE with the result DEPLOY means
  // that tools are missing; AUTO with DEPLOY, for example, stays a deployment failure. One stage
  // serves all three results of a mode, so the error type has to be worked out at each call and
  // not once at construction.
  for (auto mode : {deployer::kToolDeployNone, deployer::kToolDeployAuto, deployer::kToolDeployAutoForce,
                    deployer::kToolDeployCheck, deployer::kToolDeployEnsure}) {
    auto s = NewToolDeploymentStage(mode, nullptr, nullptr, nullptr, nullptr, nullptr, "target", nullptr);
    for (const auto& result : {deployer::kReconcileNoAction, deployer::kReconcileDeploy, deployer::kReconcileDeployed}) {
      s->Result = result;
      const bool missing = mode == deployer::kToolDeployEnsure && result == deployer::kReconcileDeploy;
      EXPECT_EQ(s->ErrorType(), missing ? "failure_tools_missing" : "failure_tool_deployment") << mode << result;
    }
  }
}

// The stored command lines go through the run's mask, and the file is the
// run's own (0600).
TEST(BuiltinStages, PIDListCommandLinesGoThroughTheMask) {
  testsupport::TempDir dir("pid-list-mask");
  ::ProcessList list;
  auto* p = list.add_processes();
  p->set_pid(7);
  p->set_name("quvex");
  p->set_user("me");
  p->set_command_line("quvex recipe run r --param api_key=key-marker-5120");
  const std::string path = dir.Join("pids.json");
  ASSERT_EQ(WritePIDList(list, path, [](std::string s) {
              const std::string secret = "key-marker-5120";
              // The search restarts at the beginning after each replacement and ends because the
              // asterisks do not contain the secret. A replacement text that contained it would
              // loop forever.
              for (size_t at; (at = s.find(secret)) != std::string::npos;) s.replace(at, secret.size(), "********");
              return s;
            }),
            nullptr);
  auto doc = nlohmann::json::parse(testsupport::ReadFile(path));
  EXPECT_EQ(doc["processes"][0]["command_line"], "quvex recipe run r --param api_key=********");
  EXPECT_EQ(doc["processes"][0]["name"], "quvex");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A process list that cannot be written says why in the message the user
// reads, not only in the log: here the disk of the runs is full.
TEST(BuiltinStages, PIDListOnAFullDiskNamesTheCause) {
  testsupport::TempDir dir("pid-list-full");
  testsupport::FullFilesystem full(dir.Join("full"));
  // Where the small file system cannot be set up, the test is skipped with the helper's reason
  // instead of failing for something the stage did not do.
  if (!full.Ready()) GTEST_SKIP() << full.Reason();
  ::ProcessList list;
  auto* p = list.add_processes();
  p->set_pid(42);
  p->set_name(std::string(70000, 'x'));  // more than the file system holds
  const std::string path = full.Dir() + "/pids.json";
  Error err = WritePIDList(list, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), "engine.recipe.stages.collect_target_pid_stage.WRITE_PID_FILE");
  EXPECT_EQ(MetaOf(err, "path"), path);
  EXPECT_EQ(MetaOf(err, "cause"), "no space left on device");
  // The cause is checked twice, in the metadata above and in the text looked up here, so a message
  // template that no longer prints the cause fails the test even though the metadata is still
  // right.
  auto [entry, lookup_err] = message::LookupMessage(err);
  ASSERT_FALSE(lookup_err) << errors::TextOf(lookup_err);
  EXPECT_THAT(entry.Explanation, ::testing::HasSubstr("`" + path + "`: no space left on device."));
}

TEST(BuiltinStages, RequiredToolsStartWithTheAgentAndRepeatNothing) {
  const ToolInfo agent{kAgent, agent::CurrentAgentVersion()};
  EXPECT_EQ(AgentTool(), agent);
  const std::vector<ToolBundleInfo> bundles = {
      {"a", "1", "target"}, {"h", "1", "host"}, {"a", "1", "target"}, {"a", "2", "target"}, {"b", "1", "Target"}};
  // Of the five bundles the first and third are the same tool and version, so one of them goes;
  // version 2 of the same tool counts as another tool and stays. The last bundle is in neither
  // list, because the locality is compared with its exact case.
  EXPECT_EQ(requiredToolsForLocality(bundles, "target"),
            (std::vector<ToolInfo>{agent, {"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(requiredToolsForLocality(bundles, "host"), (std::vector<ToolInfo>{agent, {"h", "1"}}));
  // Even with no bundle declared the list holds the agent, so a target deployment always has at
  // least that one tool to reconcile.
  EXPECT_EQ(requiredToolsForLocality({}, "target"), (std::vector<ToolInfo>{agent}));
  // Repeats already in the list stay; new ones are not added twice.
  EXPECT_EQ(appendUniqueTools({{"x", "1"}, {"x", "1"}}, {{"y", "1"}, {"x", "1"}, {"y", "1"}}),
            (std::vector<ToolInfo>{{"x", "1"}, {"x", "1"}, {"y", "1"}}));
}

// This host as target, its session from a provider over a temporary tools
// directory.
class BuiltinStageLocalTarget : public ::testing::Test {
 protected:
  // Builds the stages without executing them. The architecture stage gets the connection stage's
  // supplier and not a session, because no session exists until Connect has run.
  void SetUp() override {
    sessions_ = std::make_shared<CountingProvider>(tools_.path());
    connect_ = NewTargetConnectStage(std::make_shared<target::LocalTarget>(), sessions_);
    arch_ = NewTargetArchitectureStage(connect_->TargetSessionSupplier);
  }
  // Runs before the members are destroyed, so the provider shuts down while the tools directory
  // still exists.
  void TearDown() override { sessions_->Shutdown(); }

  // The architecture stage reads the session through the connection stage's supplier, so the order
  // matters. A failed ASSERT leaves only this helper, not the test that called it, so the test's
  // next use of a supplier may then meet a null pointer.
  void Connect() {
    ASSERT_EQ(connect_->Execute(ctx_).Err, nullptr);
    ASSERT_EQ(arch_->Execute(ctx_).Err, nullptr);
  }
  // Hands the stage the suppliers themselves rather than their present values, and only builds it;
  // the test executes it. The bundle list is captured by copy because the stage outlives this
  // call.
  std::shared_ptr<ToolDeploymentStage> Deploy(deployer::ToolDeploymentMode mode,
                                               std::vector<ToolBundleInfo> bundles, const std::string& locality,
                                               std::shared_ptr<const packages::PackageManager> pm) {
    return NewToolDeploymentStage(mode, arch_->PlatformConfigurationSupplier, connect_->CommandRunnerSupplier,
                                  connect_->TargetFilesystemSupplier, connect_->TargetSessionSupplier,
                                  [bundles] { return bundles; }, locality, std::move(pm));
  }
  // Usable only after Connect, since the supplier returns null before that and is dereferenced
  // here. The path is the tools directory, then the agent's name, then its version.
  std::string AgentDir() {
    return connect_->TargetSessionSupplier()->ResolveToolsDir() + "/" + kAgent + "/" + agent::CurrentAgentVersion();
  }

  // Declared first and therefore destroyed last, after the provider and the stages that work with
  // this directory.
  testsupport::TempDir tools_{"builtin-stages-tools"};
  std::shared_ptr<CountingProvider> sessions_;
  std::shared_ptr<TargetConnectStage> connect_;
  std::shared_ptr<TargetArchitectureStage> arch_;
  // Reads the real core package from a path set by the build. Tests that need a second bundle make
  // a package of their own and pass that manager instead.
  std::shared_ptr<const packages::PackageManager> core_ =
      std::make_shared<packages::PackageManager>(CORE_PACKAGE_DIR, "");
  // GoogleTest builds a new fixture for each test, so the recorders start empty. Within one test
  // they collect from every stage that runs with this context.
  StageContext ctx_ = NewStageContext();
};

TEST_F(BuiltinStageLocalTarget, ConnectionAndArchitectureSupplyTheHostsWords) {
  // Asked before Connect on purpose: the suppliers must answer with null or empty values while
  // nothing has run, and not fail.
  EXPECT_EQ(connect_->TargetSessionSupplier(), nullptr);
  EXPECT_EQ(arch_->TargetPlatformSupplier(), nullptr);
  EXPECT_EQ(arch_->PlatformConfigurationSupplier().OS, "");
  Connect();
  EXPECT_NE(connect_->TargetSessionSupplier(), nullptr);
  EXPECT_NE(connect_->CommandRunnerSupplier(), nullptr);
  EXPECT_NE(connect_->TargetFilesystemSupplier(), nullptr);
  // The expected architecture is identified separately rather than written as a literal, so the
  // test holds on any machine. The operating system word has a capital letter here, while the
  // agent's own description uses a lower-case one.
  const auto id = conductor::identifyLocalTarget();
  EXPECT_EQ(arch_->PlatformConfigurationSupplier().Architecture, id.Arch);
  EXPECT_EQ(arch_->PlatformConfigurationSupplier().OS, "Linux");
  ASSERT_NE(arch_->TargetPlatformSupplier(), nullptr);
  EXPECT_EQ(arch_->TargetPlatformSupplier()->OS, "Linux");

  // Without host bundles the host is never asked for.
  auto host = NewHostArchitectureStage(sessions_, [] { return std::vector<ToolBundleInfo>{{"a", "1", "target"}}; });
  EXPECT_EQ(host->Execute(ctx_).Err, nullptr);
  auto host_none = NewHostArchitectureStage(sessions_, nullptr);
  EXPECT_EQ(host_none->Execute(ctx_).Err, nullptr);
  // Covers both stages run above, the one with only a target bundle and the one with no bundle
  // supplier at all. Since requests are counted before they are forwarded, zero means that neither
  // tried.
  EXPECT_EQ(sessions_->hostSessions, 0);
  EXPECT_EQ(host->TargetSessionSupplier(), nullptr);
  EXPECT_EQ(host->CommandRunnerSupplier(), nullptr);
  EXPECT_EQ(host->PlatformConfigurationSupplier().OS, "");
  // With one, the host session is connected and identified.
  auto host_needed =
      NewHostArchitectureStage(sessions_, [] { return std::vector<ToolBundleInfo>{{"h", "1", "host"}}; });
  EXPECT_EQ(host_needed->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(sessions_->hostSessions, 1);
  EXPECT_NE(host_needed->CommandRunnerSupplier(), nullptr);
  EXPECT_EQ(host_needed->PlatformConfigurationSupplier().OS, "Linux");
}

TEST_F(BuiltinStageLocalTarget, PlatformSupportOfTheRecipe) {
  Connect();
  const auto id = conductor::identifyLocalTarget();
  // Always differs from the machine running the test: on x86_64 it becomes aarch64, and on
  // anything else x86_64. A fixed word would turn into a supported platform on some hosts.
  const std::string other_arch = id.Arch == "x86_64" ? "aarch64" : "x86_64";
  auto recipe_for = [](std::vector<DeploymentDeclaration> d) {
    auto r = std::make_shared<Recipe>();
    r->Name = "my-recipe";
    r->Deployments = std::move(d);
    return r;
  };
  // Only the other architecture.
  auto other = recipe_for({DeploymentDeclaration{{PlatformConfigurationFilter{other_arch, "Linux"}}, {}}});
  // The flag after the recipe decides what an unsupported platform means: with true the stage
  // fails and reports readiness advice, with false it succeeds and only tells the support
  // notifier.
  auto s = NewTargetPlatformSupportStage(arch_->PlatformConfigurationSupplier, core_, {}, other, true,
                                         kFailureCheckPlatformSupport);
  Error err = s->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "engine.recipe.UNSUPPORTED_PLATFORM_FOR_RECIPE");
  EXPECT_EQ(MetaOf(err, "recipe"), "my-recipe");
  EXPECT_EQ(MetaOf(err, "OS"), "Linux");
  EXPECT_EQ(MetaOf(err, "Architecture"), id.Arch);
  // The stage was built with the general check failure and switched to this word on reaching the
  // verdict, so the run result separates an unsupported platform from a check that could not be
  // made.
  EXPECT_EQ(s->ErrorType(), "failure_target_platform_unsupported");
  ASSERT_EQ(Readiness(ctx_).outputs.size(), 1u);
  EXPECT_EQ(Readiness(ctx_).outputs[0].Status, "error");
  ASSERT_EQ(Readiness(ctx_).outputs[0].Advice.size(), 1u);
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].ToolName, "");
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].AdviceSeverity, "error");
  EXPECT_EQ(CodeOf(Readiness(ctx_).outputs[0].Advice[0].AdviceMessage),
            "engine.recipe.UNSUPPORTED_PLATFORM_FOR_RECIPE");

  // Not failing: the verdict goes to the target-support notifier.
  auto info = NewTargetPlatformSupportStage(arch_->PlatformConfigurationSupplier, core_, {}, other, false,
                                            kFailureCheckPlatformSupport);
  EXPECT_EQ(info->Execute(ctx_).Err, nullptr);
  // Both stages ran with the same context, so exactly one entry shows that the failing stage
  // before did not use this notifier.
  EXPECT_EQ(static_cast<RecordingSupport&>(*ctx_.TargetSupportNotifier).results,
            std::vector<int>{deploymentsupport::kPlatformUnsupported});

  // This platform is supported.
  auto here = recipe_for({DeploymentDeclaration{{PlatformConfigurationFilter{id.Arch, "Linux"}}, {}}});
  EXPECT_EQ(NewTargetPlatformSupportStage(arch_->PlatformConfigurationSupplier, core_, {}, here, true,
                                          kFailureCheckPlatformSupport)
                ->Execute(ctx_)
                .Err,
            nullptr);

  // An unknown tool integration fails the evaluation itself.
  Dependency dep;
  dep.Type = "tool";
  dep.Name = "no-such-integration";
  dep.Version = "9.9";
  dep.RequiredWhen.Type = "always";
  // The deployment names no platform filter but does have a dependency. The lookup of the
  // integration is reached, so an empty filter list does not by itself count as an unsupported
  // platform.
  auto unknown = recipe_for({DeploymentDeclaration{{}, {dep}}});
  auto u = NewTargetPlatformSupportStage(arch_->PlatformConfigurationSupplier, core_, {}, unknown, true,
                                         kFailureCheckPlatformSupport);
  err = u->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "engine.recipe.FIND_TOOL_INTEGRATION");
  EXPECT_EQ(MetaOf(err, "toolIntegration"), "no-such-integration");
  EXPECT_EQ(MetaOf(err, "version"), "9.9");
  EXPECT_EQ(MetaOf(err, "recipe"), "my-recipe");
  // No verdict was reached, so the error type stays the one given at construction, unlike in the
  // unsupported case above.
  EXPECT_EQ(u->ErrorType(), "failure_check_platform_support");
  // The resolution stage reports the same.
  auto r = NewToolBundleResolutionStage(arch_->PlatformConfigurationSupplier, core_, nullptr, unknown);
  EXPECT_EQ(CodeOf(r->Execute(ctx_).Err), "engine.recipe.FIND_TOOL_INTEGRATION");
  // After a failed resolution the supplier gives an empty list, so a deployment stage fed from it
  // would see no recipe bundles rather than half of them.
  EXPECT_TRUE(r->ToolBundlesSupplier().empty());
}

TEST_F(BuiltinStageLocalTarget, AgentBundleDeployedWithoutRecipeBundles) {
  Connect();
  std::vector<notifiers::StageProgress> progress;
  auto d = Deploy(deployer::kToolDeployAuto, {}, "target", core_);
  d->ProgressCallback = [&](const notifiers::StageProgress& p) { progress.push_back(p); };
  ASSERT_EQ(d->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(d->Result, deployer::kReconcileDeployed);
  ASSERT_FALSE(d->ToolsToDeploy.empty());
  // The agent is put first although no bundle was declared. The progress test with two bundles
  // depends on this order as well.
  EXPECT_EQ(d->ToolsToDeploy[0], AgentTool());
  EXPECT_TRUE(fs::exists(AgentDir() + "/.extracted"));
  EXPECT_TRUE(fs::exists(AgentDir() + "/quvex-agent"));
  // The freshly deployed agent invalidates the side's agent connection.
  EXPECT_EQ(sessions_->target->agentCloses, 1);
  // At least a first report with nothing sent and a last one with everything sent. How many come
  // between depends on the size of the bundle, so only the lower bound is fixed.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().Sent, 0);
  EXPECT_GT(progress.front().Max, 0);
  EXPECT_EQ(progress.back().Sent, progress.back().Max);
  for (const auto& p : progress) EXPECT_EQ(p.Unit, notifiers::ProgressUnit::Bytes);

  // Nothing to change the second time, and nothing to close.
  auto again = Deploy(deployer::kToolDeployAuto, {}, "target", core_);
  ASSERT_EQ(again->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(again->Result, deployer::kReconcileNoAction);
  EXPECT_EQ(sessions_->target->agentCloses, 1);

  // Forcing closes the connection before deploying, and only then.
  auto force = Deploy(deployer::kToolDeployAutoForce, {}, "target", core_);
  ASSERT_EQ(force->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(force->Result, deployer::kReconcileDeployed);
  // One close from the first deployment plus one from this one. A forced deployment that closed
  // both before and after its work would give three.
  EXPECT_EQ(sessions_->target->agentCloses, 2);
}

TEST_F(BuiltinStageLocalTarget, HostStageWithoutHostBundlesDoesNothing) {
  Connect();
  int progress = 0;
  // requiredToolsForLocality would name the agent even for an empty list, yet the host side must
  // not get an agent when no host bundle needs one. The stage therefore has to see that no bundle
  // has its locality before it builds its list; the target side, in contrast, deploys the agent
  // with no bundles at all.
  auto d = Deploy(deployer::kToolDeployAuto, {{"a", "1", "target"}}, "host", core_);
  d->ProgressCallback = [&](const notifiers::StageProgress&) { ++progress; };
  ASSERT_EQ(d->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(d->Result, deployer::kReconcileNoAction);
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(d->ToolsToDeploy.empty());
}

// A core package of this test: the real agent bundle and one more tool.
class BuiltinStageTwoBundles : public BuiltinStageLocalTarget {
 protected:
  // Lays out a package directory by hand: the real agent bundle at the same relative path as in
  // the core package, and a packed tool beside it. The package manager is created last, when all
  // files are in place.
  void SetUp() override {
    BuiltinStageLocalTarget::SetUp();
    const auto id = conductor::identifyLocalTarget();
    const std::string agent_rel = AGENT_BUNDLE_RELATIVE;
    fs::create_directories(fs::path(pkg_ / agent_rel).parent_path());
    fs::copy_file(std::string(CORE_PACKAGE_DIR) + "/" + agent_rel, pkg_ / agent_rel);
    fs::create_directories(pkg_ / "tool-integrations");
    pkg_.Write("staging/payload.bin", std::string(300000, 'x'));
    // The bundle lies under its name and version, in a file named for this host's system and
    // architecture. A name for another platform would not serve the local target.
    const std::string rel = "tools/t/1.0/" + deployer::getToolDeployFileName("t", id.Os, id.Arch);
    fs::create_directories(fs::path(pkg_ / rel).parent_path());
    // The quotes keep the paths whole in the shell, and -C puts the payload at the root of the
    // archive, so that it ends up directly in the tool's version directory.
    ASSERT_EQ(std::system(("tar -czf '" + (pkg_ / rel) + "' -C '" + (pkg_ / "staging") + "' payload.bin").c_str()),
              0);
    // The sizes are those of the packed files, because progress counts archive bytes. The payload
    // of 300000 equal characters packs into far fewer, so its own length would give a wrong total.
    agentSize_ = static_cast<int64_t>(fs::file_size(pkg_ / agent_rel));
    toolSize_ = static_cast<int64_t>(fs::file_size(pkg_ / rel));
    pm_ = std::make_shared<packages::PackageManager>(pkg_.path(), "");
  }
  testsupport::TempDir pkg_{"builtin-stages-pkg"};
  std::shared_ptr<const packages::PackageManager> pm_;
  int64_t agentSize_ = 0;
  int64_t toolSize_ = 0;
};

TEST_F(BuiltinStageTwoBundles, ProgressCountsBytesAcrossBundles) {
  Connect();
  std::vector<notifiers::StageProgress> progress;
  auto d = Deploy(deployer::kToolDeployAuto, {{"t", "1.0", "target"}, {"t", "1.0", "target"}}, "target", pm_);
  d->ProgressCallback = [&](const notifiers::StageProgress& p) { progress.push_back(p); };
  ASSERT_EQ(d->Execute(ctx_).Err, nullptr) << errors::TextOf(d->Execute(ctx_).Err);
  EXPECT_EQ(d->Result, deployer::kReconcileDeployed);
  // Declared twice, deployed once.
  EXPECT_EQ(d->ToolsToDeploy, (std::vector<ToolInfo>{AgentTool(), {"t", "1.0"}}));
  // With an agent bundle of 100 bytes and a tool bundle of 20, each report has a maximum of 120,
  // and the bytes sent pass through exactly 100 and end at 120. A counter that started again for
  // the second bundle would break the rule that the value never falls.
  const int64_t total = agentSize_ + toolSize_;
  ASSERT_GE(progress.size(), 3u);
  int64_t last = -1;
  bool saw_first_done = false;
  for (const auto& p : progress) {
    EXPECT_EQ(p.Max, total);
    EXPECT_GE(p.Sent, last);
    last = p.Sent;
    // The agent is deployed first, so the moment its bundle is complete shows as exactly its size.
    // This fails if the last report of the first bundle is left out.
    if (p.Sent == agentSize_) saw_first_done = true;
  }
  EXPECT_TRUE(saw_first_done);
  EXPECT_EQ(progress.back().Sent, total);
  // Checks the unpacked length, which shows that the archive was extracted whole and not merely
  // copied.
  EXPECT_EQ(testsupport::ReadFile(connect_->TargetSessionSupplier()->ResolveToolsDir() + "/t/1.0/payload.bin").size(),
            300000u);
}

TEST_F(BuiltinStageTwoBundles, CheckAndEnsureOnlyReport) {
  Connect();
  auto check = Deploy(deployer::kToolDeployCheck, {{"t", "1.0", "target"}}, "target", pm_);
  ASSERT_EQ(check->Execute(ctx_).Err, nullptr);
  // CHECK reports through its result alone: no error, no advice and nothing written. ENSURE below
  // finds the same state and turns it into a failure.
  EXPECT_EQ(check->Result, deployer::kReconcileDeploy);
  EXPECT_FALSE(fs::exists(AgentDir()));
  EXPECT_TRUE(Readiness(ctx_).outputs.empty());

  auto ensure = Deploy(deployer::kToolDeployEnsure, {{"t", "1.0", "target"}}, "target", pm_);
  Error err = ensure->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_EQ(ensure->Result, deployer::kReconcileDeploy);
  EXPECT_EQ(ensure->ErrorType(), "failure_tools_missing");
  ASSERT_EQ(Readiness(ctx_).outputs.size(), 1u);
  // Two tools are missing, the agent and the declared one, but only the first of the list, the
  // agent, is reported.
  ASSERT_EQ(Readiness(ctx_).outputs[0].Advice.size(), 1u);
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].ToolName, kAgent);
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].AdviceSeverity, "error");
  EXPECT_EQ(CodeOf(Readiness(ctx_).outputs[0].Advice[0].AdviceMessage), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_FALSE(fs::exists(AgentDir()));
}

TEST(MandatoryToolDeployment, DeployCheckEnsureAndUnreachable) {
  testsupport::TempDir tools("mandatory-tools");
  // All local calls below share this directory, so their order is part of the test: the first two
  // need it empty, the third fills it, and the later ones must find the agent there.
  auto sessions = std::make_shared<CountingProvider>(tools.path());
  auto core = std::make_shared<const packages::PackageManager>(CORE_PACKAGE_DIR, "");
  auto local = std::make_shared<target::LocalTarget>();
  const Context ctx = Context::Background();

  auto [check, check_err] = runtime::DeployMandatoryTools(ctx, local, deployer::kToolDeployCheck, core, sessions);
  EXPECT_EQ(check_err, nullptr);
  EXPECT_EQ(check, deployer::kReconcileDeploy);
  auto [ensure, ensure_err] = runtime::DeployMandatoryTools(ctx, local, deployer::kToolDeployEnsure, core, sessions);
  // Here the result says no action although the agent is missing, while the deployment stage keeps
  // DEPLOY in the same case. Callers have to look at the error and not at the result alone.
  EXPECT_EQ(ensure, deployer::kReconcileNoAction);
  EXPECT_EQ(CodeOf(ensure_err), "tool_integrations.common.TOOL_NOT_DEPLOYED");

  // NONE deploys like AUTO; nothing is left to do the second time.
  auto [first, first_err] = runtime::DeployMandatoryTools(ctx, local, deployer::kToolDeployNone, core, sessions);
  EXPECT_EQ(first_err, nullptr) << errors::TextOf(first_err);
  EXPECT_EQ(first, deployer::kReconcileDeployed);
  // The provider remembers the session it handed out for the target, which gives the test access
  // to the directory the deployment used.
  const std::string agent_dir =
      sessions->target->ResolveToolsDir() + "/" + kAgent + "/" + agent::CurrentAgentVersion();
  EXPECT_TRUE(fs::exists(agent_dir + "/.extracted"));
  auto [second, second_err] = runtime::DeployMandatoryTools(ctx, local, deployer::kToolDeployAuto, core, sessions);
  EXPECT_EQ(second_err, nullptr);
  EXPECT_EQ(second, deployer::kReconcileNoAction);
  // The same call failed above on the empty directory; it passes now only because the agent was
  // deployed in between.
  auto [ens2, ens2_err] = runtime::DeployMandatoryTools(ctx, local, deployer::kToolDeployEnsure, core, sessions);
  EXPECT_EQ(ens2_err, nullptr);
  EXPECT_EQ(ens2, deployer::kReconcileNoAction);

  // A target that cannot be reached.
  target::SSHHostConfig hop;
  hop.Host = "127.0.0.1";
  hop.Port = testsupport::FreePort();  // nothing listens there
  hop.Username = "nobody";
  auto ssh = std::make_shared<target::SSHTarget>(std::vector<target::SSHHostConfig>{hop});
  auto [unreach, unreach_err] = runtime::DeployMandatoryTools(ctx, ssh, deployer::kToolDeployAuto, core, sessions);
  // The result for an unreachable target is the same as for one that needs nothing, so only the
  // error tells them apart.
  EXPECT_EQ(unreach, deployer::kReconcileNoAction);
  EXPECT_NE(unreach_err, nullptr);
  sessions->Shutdown();
}

// A real agent deployed from the core bundle into a private tools directory
// and started through its launch script; agents left over are killed.
class BuiltinStageAgent : public BuiltinStageLocalTarget {
 protected:
  // TMPDIR is changed before any agent can start, because a started agent inherits it and leaves
  // its port file there, where AgentPids looks. The old value is kept as an optional, so that a
  // variable that was not set can be told from an empty one and removed again afterwards.
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) oldTmpdir_ = t;
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    BuiltinStageLocalTarget::SetUp();
  }
  // The sessions are shut down first, then leftover agents are killed while the directory with
  // their port files still exists. The environment belongs to the whole process, so it has to be
  // put back for the tests that follow.
  void TearDown() override {
    BuiltinStageLocalTarget::TearDown();
    for (int pid : AgentPids()) ::kill(pid, SIGKILL);
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::vector<int> AgentPids() {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        // The prefix has 12 characters and the suffix 5. For quvex-agent_4321.port with its 21
        // characters the piece starts at 12 and is 4 long, which gives 4321. A name without digits
        // between the two would make stoi throw.
        pids.push_back(std::stoi(n.substr(12, n.size() - 12 - 5)));
      }
    }
    return pids;
  }
  // Only puts the agent on disk. It is started when a connecting stage runs, so AgentPids is empty
  // until then.
  void DeployAgent() {
    Connect();
    auto d = Deploy(deployer::kToolDeployAuto, {}, "target", core_);
    ASSERT_EQ(d->Execute(ctx_).Err, nullptr);
  }
  // The context is a parameter because a later loss of the connection is reported in that
  // context's command state; a test that watches for it has to pass the one it reads. A failure is
  // recorded without leaving the helper, so the stage is returned in either case.
  std::shared_ptr<ConnectingToTargetAgentStage> ConnectAgent(StageContext& c) {
    auto a = NewConnectingToTargetAgentStage(connect_->TargetSessionSupplier);
    Error err = a->Execute(c).Err;
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    return a;
  }
  testsupport::TempDir ports_{"builtin-stages-ports"};
  std::optional<std::string> oldTmpdir_;
};

TEST_F(BuiltinStageAgent, NotDeployedAgentGivesOneAgentAdvice) {
  Connect();
  auto a = NewConnectingToTargetAgentStage(connect_->TargetSessionSupplier);
  EXPECT_EQ(a->Name(), "Connecting to target agent");
  EXPECT_EQ(a->ErrorType(), "failure_connect_to_agent");
  EXPECT_FALSE(a->AlwaysExecute());
  Error err = a->Execute(ctx_).Err;
  ASSERT_NE(err, nullptr);
  // A failed connection leaves the supplier at null, so stages that depend on it can tell that
  // there is no agent.
  EXPECT_EQ(a->AgentConnSupplier(), nullptr);
  ASSERT_EQ(Readiness(ctx_).outputs.size(), 1u);
  EXPECT_EQ(Readiness(ctx_).outputs[0].Status, "error");
  ASSERT_EQ(Readiness(ctx_).outputs[0].Advice.size(), 1u);
  // The readiness advice uses the short word here, while the metadata of the run's error below
  // carries the full tool name. The two are separate texts and have to be changed separately.
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].ToolName, "agent");
  EXPECT_EQ(Readiness(ctx_).outputs[0].Advice[0].AdviceSeverity, "error");
  ASSERT_NE(message::IsMessage(err), nullptr);
  // Readiness reports what the launcher found; the run's failure says the
  // agent is not deployed on the target and how to deploy it, with the
  // launcher's finding beneath.
  EXPECT_EQ(CodeOf(Readiness(ctx_).outputs[0].Advice[0].AdviceMessage),
            "engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
  EXPECT_EQ(CodeOf(err), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_EQ(MetaOf(err, "locality"), "target");
  EXPECT_EQ(MetaOf(err, "tool"), kAgent);
  ASSERT_EQ(err->Causes().size(), 1u);
  EXPECT_EQ(CodeOf(err->Causes()[0]), "engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
}

TEST_F(BuiltinStageAgent, ConnectionPublishedAndItsLossCancelsTheRun) {
  DeployAgent();
  auto a = ConnectAgent(ctx_);
  auto conn = a->AgentConnSupplier();
  ASSERT_NE(conn, nullptr);
  // Makes a real call over the published connection, since a pointer that is not null does not yet
  // show that the agent answers.
  auto v = conn->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ(v->version(), agent::CurrentAgentVersion());
  EXPECT_EQ(ctx_.CommandState->Read(), cmdsync::kCommandNone);

  const auto pids = AgentPids();
  // Exactly one agent must be running, so that the process killed next is surely the one behind
  // this connection.
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // The loss is noticed in the background, so the state is polled: at most 3000 rounds of 10 ms,
  // or 30 seconds, ending as soon as the run is cancelled.
  for (int i = 0; i < 3000 && ctx_.CommandState->Read() != cmdsync::kCommandCancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ctx_.CommandState->Read(), cmdsync::kCommandCancel);
  // The tether's own error explains the cancellation.
  EXPECT_EQ(CodeOf(ctx_.CommandState->CancelError()), "engine.agent.connection.TRANSPORT_ERROR");
}

TEST_F(BuiltinStageAgent, LockIsExclusiveTimesOutAndObeysStopAndCancel) {
  DeployAgent();
  auto a = ConnectAgent(ctx_);
  // Zero means no time limit. The waiters below that also use zero end only because of a command.
  auto lock_stage = NewTargetLockStage(a->AgentConnSupplier, std::chrono::nanoseconds(0));
  EXPECT_EQ(lock_stage->Name(), "Acquiring target lock");
  EXPECT_EQ(lock_stage->ErrorType(), "failure_target_lock");
  EXPECT_FALSE(lock_stage->AlwaysExecute());
  lock_stage->Release();  // before Execute: nothing to do
  auto first = lock_stage->Execute(ctx_);
  ASSERT_EQ(first.Err, nullptr) << errors::TextOf(first.Err);
  ASSERT_TRUE(first.Cleanup);

  // A second holder waits; with a limit it gives up, told that the target
  // is busy and, by this agent, that its own process holds the lock.
  auto timed = NewTargetLockStage(a->AgentConnSupplier, std::chrono::seconds(1));
  auto t = timed->Execute(ctx_);
  EXPECT_EQ(CodeOf(t.Err), "engine.recipe.TARGET_BUSY");
  EXPECT_EQ(MetaOf(t.Err, "timeout"), "1s");
  const std::string holder = MetaOf(t.Err, "holderPid");
  // Any process number is accepted, as long as it is not empty and has digits only.
  EXPECT_TRUE(!holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos) << holder;
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // The agent was started by this process, so the holder is its effective user, written for
  // example as alice (uid 1000).
  EXPECT_EQ(MetaOf(t.Err, "holderUser"), std::string(me->pw_name) + " (uid " + std::to_string(::geteuid()) + ")");
  // The busy message wraps the plain timeout error, and both carry the limit. Code that looks for
  // the timeout can still find it one level down.
  if (auto top = message::IsMessage(t.Err)) {
    EXPECT_EQ(CodeOf(top->Unwrap()), "engine.recipe.TARGET_LOCK_TIMEOUT");
    EXPECT_EQ(MetaOf(top->Unwrap(), "timeout"), "1s");
  } else {
    ADD_FAILURE() << errors::TextOf(t.Err);
  }
  // A clean-up is returned even though the stage failed. It has to be called, because the request
  // for the lock is still open at the agent and could otherwise be granted later to a stage that
  // has given up.
  ASSERT_TRUE(t.Cleanup);
  t.Cleanup();

  // Stop and cancel while waiting.
  for (auto [cmd, code] : {std::pair{cmdsync::kCommandStop, "engine.common.USER_STOPPED"},
                           std::pair{cmdsync::kCommandCancel, "engine.common.USER_CANCELED"}}) {
    // Each round gets its own context, since a command, once set, stays in the command state and
    // would stop the next waiter at once.
    StageContext c = NewStageContext();
    // The channel turns the command state into signals that a waiting stage can watch. The context
    // only borrows it through a raw pointer, so it has to live until Execute has returned.
    auto channel = cmdsync::NewCommandStateChannel(c.CommandState, std::chrono::milliseconds(10), c.Context);
    c.CommandStateChannel = channel.get();
    auto waiting = NewTargetLockStage(a->AgentConnSupplier, std::chrono::nanoseconds(0));
    // The delay gives Execute time to be waiting for the lock when the command comes. The thread
    // uses the round's context by reference and is therefore joined before the round ends.
    std::thread commander([&, cmd = cmd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.CommandState->Set(cmd);
    });
    auto w = waiting->Execute(c);
    commander.join();
    EXPECT_EQ(CodeOf(w.Err), code);
    w.Cleanup();
  }

  // Released once, from the release stage and again from the clean-up.
  auto release = NewReleaseTargetLockStage([lock_stage] { lock_stage->Release(); });
  EXPECT_EQ(release->Name(), "Releasing target lock");
  EXPECT_TRUE(release->AlwaysExecute());
  EXPECT_EQ(release->ErrorType(), "failure_target_lock");
  EXPECT_EQ(release->Execute(ctx_).Err, nullptr);
  first.Cleanup();
  lock_stage->Release();

  // The waiting streams were closed: the next holder gets the lock. It
  // holds it in a run whose commands reach its stages.
  StageContext granted = NewStageContext();
  auto granted_channel =
      cmdsync::NewCommandStateChannel(granted.CommandState, std::chrono::milliseconds(10), granted.Context);
  granted.CommandStateChannel = granted_channel.get();
  // A limit instead of an endless wait: if the lock had not been released, the test would fail
  // after a minute rather than hang.
  auto next = NewTargetLockStage(a->AgentConnSupplier, std::chrono::seconds(60));
  auto n = next->Execute(granted);
  EXPECT_EQ(n.Err, nullptr) << errors::TextOf(n.Err);

  // Stop after the grant: the stop signal closes, nothing fails and the lock
  // stays held, so another holder still waits in vain.
  granted.CommandState->Set(cmdsync::kCommandStop);
  for (int i = 0; i < 500 && !granted_channel->StopChan.IsClosed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(granted_channel->StopChan.IsClosed());
  // Runs with the fixture's context on purpose. In the stopped run's context the waiter would end
  // with the stop error and say nothing about whether the lock is still held.
  auto still = NewTargetLockStage(a->AgentConnSupplier, std::chrono::seconds(1));
  EXPECT_EQ(CodeOf(still->Execute(ctx_).Err), "engine.recipe.TARGET_BUSY");
  // The command is still stop. Had the stop made the holder lose its lock, the run would have been
  // cancelled instead.
  EXPECT_EQ(granted.CommandState->Read(), cmdsync::kCommandStop);
  // The holder lets go first, then the stage that waited in vain closes its request. Its clean-up
  // was dropped with the temporary result, so Release does that work.
  n.Cleanup();
  still->Release();
}

// An agent whose lock is held elsewhere: it never grants, and names the
// holder in its header as it likes (an older agent sends none at all).
class BusyLockAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  explicit BusyLockAgent(std::optional<rpc::Metadata> header) : header_(std::move(header)) {}
  // A header that is not set sends nothing, while an empty one is really sent; the two are
  // separate cases in the table. The handler then waits until the caller gives up, because
  // returning early would look like a failed call and not like a lock that is held.
  Error HoldLock(const google::protobuf::Empty&, targetagentproto::TargetAgent_HoldLockServer& stream) override {
    if (header_) (void)stream.SendHeader(*header_);
    stream.context().Wait();
    return stream.context().Err();
  }

 private:
  std::optional<rpc::Metadata> header_;
};

TEST(TargetLockStage, GivesUpNamingTheHolderOnlyFromPlainHeaderValues) {
  struct Case {
    const char* name;
    std::optional<rpc::Metadata> header;
    std::string code, pid, user;
  };
  const std::string busy = "engine.recipe.TARGET_BUSY", unknown = "engine.recipe.TARGET_BUSY_HOLDER_UNKNOWN";
  // The process number decides. Without a usable one the holder is unknown and the user is left
  // out too, as with 000 and the user alice. With one, the user text has three levels: name and
  // uid, then uid alone, then unknown. A uid of 0x1 is not a plain number and a name with spaces,
  // quotes or braces is no plain name, so each is treated as if it had not been sent.
  const std::vector<Case> cases = {
      {"older agent: no header", std::nullopt, unknown, "", ""},
      {"holder it cannot see: empty header", rpc::Metadata{}, unknown, "", ""},
      {"pid, uid and user",
       rpc::Metadata{{"lock-holder-pid", "4321"}, {"lock-holder-uid", "1000"}, {"lock-holder-user", "alice"}}, busy,
       "4321", "alice (uid 1000)"},
      {"pid and uid", rpc::Metadata{{"lock-holder-pid", "4321"}, {"lock-holder-uid", "1000"}}, busy, "4321",
       "with uid 1000"},
      {"pid alone", rpc::Metadata{{"lock-holder-pid", "4321"}}, busy, "4321", "unknown"},
      {"pid zero", rpc::Metadata{{"lock-holder-pid", "000"}, {"lock-holder-user", "alice"}}, unknown, "", ""},
      {"pid not a number", rpc::Metadata{{"lock-holder-pid", "12a"}}, unknown, "", ""},
      {"pid negative", rpc::Metadata{{"lock-holder-pid", "-1"}}, unknown, "", ""},
      {"pid too long", rpc::Metadata{{"lock-holder-pid", "123456789012"}}, unknown, "", ""},
      {"user with spaces and quotes",
       rpc::Metadata{{"lock-holder-pid", "7"}, {"lock-holder-uid", "0x1"}, {"lock-holder-user", "root\" or 'x'"}},
       busy, "7", "unknown"},
      {"user with braces", rpc::Metadata{{"lock-holder-pid", "7"}, {"lock-holder-user", "{holderPid}"}}, busy, "7",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto impl = std::make_shared<BusyLockAgent>(c.header);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one. The variable is filled when the server starts, so
    // it is read only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The server uses the service without owning it. Declared before the server, it is destroyed
    // after it.
    auto service = targetagentproto::RegisterTargetAgentServer(builder, impl);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    auto conn = agent::NewAgentConn(
        std::make_shared<const targetagentproto::TargetAgentClient>(std::make_shared<rpc::ClientConn>(ch)));
    auto stage = NewTargetLockStage([conn] { return conn; }, std::chrono::milliseconds(300));
    StageContext ctx = NewStageContext();
    auto r = stage->Execute(ctx);
    EXPECT_EQ(CodeOf(r.Err), c.code) << errors::TextOf(r.Err);
    EXPECT_EQ(MetaOf(r.Err, "timeout"), "300ms");
    // MetaOf answers with this word when the error has no such entry, so the unknown cases check
    // that the key is missing and not merely empty.
    EXPECT_EQ(MetaOf(r.Err, "holderPid"), c.pid.empty() ? "(absent)" : c.pid);
    EXPECT_EQ(MetaOf(r.Err, "holderUser"), c.user.empty() ? "(absent)" : c.user);
    if (auto top = message::IsMessage(r.Err)) { EXPECT_EQ(CodeOf(top->Unwrap()), "engine.recipe.TARGET_LOCK_TIMEOUT"); }
    // The text a user reads says the target is busy, and names no one it
    // was not told of.
    const auto text = message::LookupMessage(r.Err).first.Message;
    EXPECT_THAT(text, ::testing::StartsWith("The target is busy: after 300ms its lock is still held by ")) << text;
    if (!c.pid.empty()) { EXPECT_THAT(text, ::testing::HasSubstr("process " + c.pid + " of user " + c.user)) << text; }
    ASSERT_TRUE(r.Cleanup);
    // The clean-up ends the open call, which lets the handler return. Shutdown waits for running
    // calls, so in the opposite order it would wait for a handler that nobody has released.
    r.Cleanup();
    server->Shutdown();
  }
}

TEST_F(BuiltinStageAgent, LockLostAfterTheGrantCancelsTheRun) {
  DeployAgent();
  StageContext c = NewStageContext();
  // Connection and lock share this context, so whichever notices the loss first cancels the same
  // run.
  auto a = ConnectAgent(c);
  auto lock_stage = NewTargetLockStage(a->AgentConnSupplier, std::chrono::nanoseconds(0));
  auto r = lock_stage->Execute(c);
  ASSERT_EQ(r.Err, nullptr);
  const auto pids = AgentPids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // Execute has long returned its success, so the loss can reach the run only through the command
  // state. The wait is again at most 30 seconds.
  for (int i = 0; i < 3000 && c.CommandState->Read() != cmdsync::kCommandCancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c.CommandState->Read(), cmdsync::kCommandCancel);
  EXPECT_EQ(CodeOf(c.CommandState->CancelError()), "engine.agent.connection.TRANSPORT_ERROR");
  r.Cleanup();
}

// Units start at the largest one needed and go down to seconds, zeros included: 125 seconds become
// 2m5s, and one hour becomes 1h0m0s. Below a second the text is in milliseconds.
TEST(BuiltinStageLockText, ShortDurations) {
  EXPECT_EQ(shortDurationText(std::chrono::seconds(1)), "1s");
  EXPECT_EQ(shortDurationText(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(shortDurationText(std::chrono::seconds(125)), "2m5s");
  EXPECT_EQ(shortDurationText(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(shortDurationText(std::chrono::milliseconds(500)), "500ms");
}

// Records, at every manifest write, whether the process list component was
// pending and whether its file existed; entity directories are created.
class RecordingRunWriter final : public run::RunWriter {
 public:
  // Creates the parent directory of each component, because the process list is later written into
  // it and opening the file would otherwise fail.
  Error WriteEntityDirs(const run::RunBuilder& builder) override {
    for (const auto& c : builder.Components()) fs::create_directories(fs::path(c.AbsolutePath).parent_path());
    return nullptr;
  }
  // Writes no manifest, but notes the state at this very moment. Asking later would not show
  // whether the component was registered before its file appeared. The lock is there because the
  // writes may come from another thread than the test's.
  Error WriteManifest(const run::RunBuilder& builder) override {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& c : builder.Components()) {
      if (c.RelativePath == kTargetPIDsComponentPath) writes.push_back({c.Pending, fs::exists(c.AbsolutePath)});
    }
    return nullptr;
  }
  std::mutex mu;
  std::vector<std::pair<bool, bool>> writes;  // (pending, file existed)
};

// Keeps the order of keys as stored. Text that is not valid JSON throws, which GoogleTest reports
// as a failure of the test.
util::OrderedJSON ReadJSON(const std::string& path) {
  return util::OrderedJSON::parse(testsupport::ReadFile(path));
}

TEST_F(BuiltinStageAgent, TargetInformationWrittenAsThreeComponents) {
  DeployAgent();
  auto a = ConnectAgent(ctx_);
  testsupport::TempDir run("builtin-stages-run");
  TargetCollectorOutputs announced;
  std::vector<std::string> paths;
  // The paths are captured by reference and still empty here. The stage asks for them when it
  // executes, so the loop below can fill them from the announced outputs, and the last part of the
  // test can take one away again.
  auto info = NewCollectTargetInfoStage([&] { return paths; },
                                        [&](const TargetCollectorOutputs& o) { announced = o; }, a->AgentConnSupplier);
  EXPECT_EQ(info->Name(), "Collecting target information");
  EXPECT_EQ(info->ErrorType(), "failure_collect_target_info");
  EXPECT_FALSE(info->AlwaysExecute());
  // Nothing has been executed yet, so the announcement must have been made while the stage was
  // being built.
  ASSERT_EQ(announced.Name, "cr-collect-target-info");
  ASSERT_EQ(announced.Outputs.size(), 3u);
  // The order is fixed: system, cluster, processors. The stage matches paths to contents by
  // position, and the reads further down rely on the same order.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"cr-collect-target-info-os.json", "cr-collect-target-info-os", "1.1"},
      {"cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster", "1.0"},
      {"cr-collect-target-info-cpus.json", "cr-collect-target-info-cpus", "1.0"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(announced.Outputs[i].Filename, std::get<0>(expected[i]));
    EXPECT_EQ(announced.Outputs[i].ComponentType.Name, std::get<1>(expected[i]));
    EXPECT_EQ(announced.Outputs[i].ComponentType.SchemaVersion, std::get<2>(expected[i]));
    paths.push_back(run.Join("collector/cr-collect-target-info/" + announced.Outputs[i].Filename));
  }
  fs::create_directories(run.Join("collector/cr-collect-target-info"));
  EXPECT_EQ(info->InfoSupplier(), nullptr);
  Error err = info->Execute(ctx_).Err;
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  auto desc = info->InfoSupplier();
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->Os.OSFamily, "linux");

  auto os = ReadJSON(paths[0]);
  // The file holds the family as a number, while the description in memory holds the word linux.
  EXPECT_EQ(os["os_family"], 1);
  EXPECT_EQ(os["kernel_version"], desc->Os.KernelVersion);
  EXPECT_EQ(os["os_description"], desc->Os.OSDescription);
  auto clusters = ReadJSON(paths[1]);
  ASSERT_TRUE(clusters.is_array());
  EXPECT_EQ(clusters.size(), desc->ClusterInfo.size());
  auto cpus = ReadJSON(paths[2]);
  ASSERT_TRUE(cpus.is_array());
  ASSERT_EQ(cpus.size(), desc->CPUs.size());
  EXPECT_FALSE(cpus.empty());
  for (size_t i = 0; i < cpus.size(); ++i) {
    EXPECT_EQ(cpus[i]["core_number"], desc->CPUs[i].CoreNumber);
    EXPECT_EQ(cpus[i]["cluster_id"], desc->CPUs[i].ClusterID);
    EXPECT_EQ(cpus[i]["name"], desc->CPUs[i].Name);
  }
  for (const auto& p : paths) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Without output paths (readiness) nothing is written and the stage passes.
  auto ready = NewCollectTargetInfoStage(nullptr, nullptr, a->AgentConnSupplier);
  EXPECT_EQ(ready->Execute(ctx_).Err, nullptr);
  EXPECT_NE(ready->InfoSupplier(), nullptr);

  // Paths that cannot be written: all three are tried, all three reported.
  const std::string blocker = run.Write("blocker", "x");
  err = info->WriteTargetInfo({blocker + "/os.json", blocker + "/cluster.json", blocker + "/cpus.json"});
  EXPECT_EQ(CodeOf(err), "engine.recipe.stages.collect_target_info_stage.WRITE_INFO_FILES");
  EXPECT_EQ(MetaOf(err, "locations"),
            "`" + blocker + "/os.json`, `" + blocker + "/cluster.json`, `" + blocker + "/cpus.json`");
  const std::string cause = testsupport::CauseTextOf(err);
  // One line per failed file, joined by line breaks: three causes have two breaks between them.
  EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 2) << cause;
  for (const char* name : {"/os.json", "/cluster.json", "/cpus.json"}) {
    EXPECT_THAT(cause, ::testing::HasSubstr(name));
  }

  // Two paths is a configuration fault.
  paths.pop_back();
  // The same stage runs again and asks its supplier anew, so it now sees two paths although it
  // succeeded with three before.
  err = info->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "common.UNKNOWN_ERROR");
  EXPECT_EQ(testsupport::CauseTextOf(err),
            "error in CollectTargetInfoStage: output files are not configured properly - expecting 3 files");
}

// Starts `sh -c <script>` as `uid` (this test's user when 0) in a process
// group of its own, waiting until the shell runs its program rather than
// the forked copy of the test.
pid_t StartShell(const std::string& script, uid_t uid) {
  // The child leaves only through exec or _exit, so it never runs the test program's own exit
  // handlers or the remaining tests. When fork fails the wait is skipped and -1 is returned, which
  // callers have to check.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Groups and group id go before the user id, because after setuid the process no longer has
    // the right to change them. If one step fails the child exits, so that it never runs as the
    // wrong user.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec the child still carries the test program's name, and a listing taken then would
  // show the wrong command line. The wait ends after at most 10 seconds, and the pid is returned
  // even if the name was never seen.
  for (int i = 0; pid > 0 && i < 1000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sh") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// On this host the run keeps the command lines of its owner's processes
// (root's, or under sudo those of the user whose store holds the run) and
// of the workload's tree; another user's processes keep pid, name and user.
TEST_F(BuiltinStageAgent, LocalProcessListKeepsOnlyTheOwnersAndTheWorkloadsCommandLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's processes need root to start";
  constexpr uid_t kOther = 65534;
  DeployAgent();
  auto a = ConnectAgent(ctx_);
  // The colon is a shell command that does nothing with its arguments, so the marker appears in
  // the shell's command line without any effect. It also gives the shell something to do after the
  // sleep, so it stays as the parent instead of being replaced by it.
  const pid_t other = StartShell("sleep 300; : MK8-other-4713", kOther);
  const pid_t own = StartShell("sleep 301; : MK8-own-4714", 0);
  const pid_t workload = StartShell("sleep 302; : MK8-work-4715", kOther);
  // Every shell goes with its sleep, whatever the test's way out.
  struct Reap {
    std::vector<pid_t> pids;
    ~Reap() {
      for (pid_t pid : pids) {
        // A failed fork leaves -1, and its negation would send the signal to process 1; with 0 it
        // would go to the test's own group. For a real pid the negative value reaches the shell
        // and its sleep together.
        if (pid <= 0) continue;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{{other, own, workload}};
  ASSERT_GT(other, 0);
  ASSERT_GT(own, 0);
  ASSERT_GT(workload, 0);
  struct Case {
    std::string what;
    uid_t run_owner;
    bool other_kept, own_kept;
  };
  // In root's run the shell of the other user loses its command line and root's own keeps it;
  // under the other owner it is the reverse. The workload's is kept in both.
  const std::vector<Case> cases = {{"root's run", 0, false, true}, {"a run under sudo", kOther, true, false}};
  std::vector<Error> errs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir run("builtin-stages-owner");
    auto builder = std::make_shared<run::RunBuilder>(run::RunID{"r1"}, run.path(), run.Join("r1"));
    auto updater = std::make_shared<run::RunManifestUpdater>(builder, std::make_shared<RecordingRunWriter>());
    fs::create_directories(run.Join("r1"));
    // The owner of the run directory is the only thing that differs between the two cases, so the
    // change in what is kept must come from it.
    ASSERT_EQ(::chown(run.Join("r1").c_str(), c.run_owner, c.run_owner), 0);
    auto pids = NewCollectTargetPIDStage(a->AgentConnSupplier, updater, nullptr, static_cast<int32_t>(workload));
    Error err = pids->Execute(ctx_).Err;
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
    const std::string text = testsupport::ReadFile(run.Join("r1/") + kTargetPIDsComponentPath);
    auto doc = nlohmann::json::parse(text);
    std::map<int, nlohmann::json> by_pid;
    for (const auto& p : doc["processes"]) by_pid[p["pid"].get<int>()] = p;
    for (const auto& [pid, kept, marker] : {std::tuple{other, c.other_kept, "MK8-other-4713"},
                                           std::tuple{own, c.own_kept, "MK8-own-4714"},
                                           std::tuple{workload, true, "MK8-work-4715"}}) {
      ASSERT_TRUE(by_pid.count(pid)) << marker;
      const auto& p = by_pid[pid];
      EXPECT_EQ(p["name"], "sh") << marker;
      EXPECT_FALSE(p["username"].get<std::string>().empty()) << marker;
      // Searches the whole file and not only the process's own entry, so a marker that turned up
      // in any other field would be found too.
      EXPECT_EQ(text.find(marker) != std::string::npos, kept) << marker << " in " << p.dump();
    }
    // The workload's own child (its sleep) is of its tree.
    bool child_kept = false;
    for (const auto& [pid, p] : by_pid) {
      // The child's pid is not known here, so it is found by its command line, which only the
      // workload's sleep has. In root's run it belongs to another user and is kept only because it
      // descends from the workload.
      if (p["command_line"] == "sleep 302") child_kept = true;
    }
    EXPECT_TRUE(child_kept);
  }
}

TEST_F(BuiltinStageAgent, ProcessListWrittenAndAttachPidChecked) {
  DeployAgent();
  auto a = ConnectAgent(ctx_);
  testsupport::TempDir run("builtin-stages-pids");
  auto builder = std::make_shared<run::RunBuilder>(run::RunID{"r1"}, run.path(), run.Join("r1"));
  auto writer = std::make_shared<RecordingRunWriter>();
  auto updater = std::make_shared<run::RunManifestUpdater>(builder, writer);

  // A process of this test for the agent to list.
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The listing must see the program, not the forked copy of this one that
  // has yet to exec.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Built without a mask and without a workload pid; both are optional.
  auto pids = NewCollectTargetPIDStage(a->AgentConnSupplier, updater);
  EXPECT_EQ(pids->Name(), "Collecting target information (running processes)");
  EXPECT_EQ(pids->ErrorType(), "failure_collect_target_info");
  // The list has to be taken while the child still runs. The error is checked only after the child
  // is killed and reaped, since a failed ASSERT leaves the test and would leave the child behind.
  Error err = pids->Execute(ctx_).Err;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  // Makes sure that the last change of the manifest has reached the writer before its records are
  // read.
  ASSERT_EQ(updater->Flush(), nullptr);

  const std::string file = run.Join("r1/") + kTargetPIDsComponentPath;
  auto doc = ReadJSON(file);
  bool found = false;
  for (const auto& p : doc["processes"]) {
    if (p["pid"] == child) {
      found = true;
      EXPECT_EQ(p["name"], "sleep");
      EXPECT_FALSE(p["username"].get<std::string>().empty());
      EXPECT_THAT(p["command_line"].get<std::string>(), ::testing::HasSubstr("sleep 30"));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(builder->IsComponentPending(kTargetPIDsComponentPath));
  {
    // Registered as pending on disk before the file existed; cleared after.
    std::lock_guard<std::mutex> l(writer->mu);
    // The first and last entries are read next, which is not allowed on an empty vector.
    ASSERT_FALSE(writer->writes.empty());
    EXPECT_EQ(writer->writes.front(), std::make_pair(true, false));
    EXPECT_EQ(writer->writes.back(), std::make_pair(false, true));
  }
  // The collecting stage leaves its list in the context, and the validating stage reads it there
  // without asking the agent. It therefore has to run later and with the same context.
  ASSERT_NE(ctx_.CachedAgentProcessList, nullptr);

  // The PID check over the cached list.
  auto self = NewValidateTargetPIDStage(static_cast<int32_t>(::getpid()));
  EXPECT_EQ(self->Name(), "Validating selected PID matches a process running on the target");
  EXPECT_EQ(self->ErrorType(), "failure_collect_target_info");
  EXPECT_EQ(self->Execute(ctx_).Err, nullptr);
  auto gone = NewValidateTargetPIDStage(child);
  err = gone->Execute(ctx_).Err;
  // The child was listed while it ran, so the cached list still has it.
  EXPECT_EQ(err, nullptr);
  // Still fits the 32-bit pid type but lies far above the largest pid Linux gives out, so it
  // cannot belong to a running process.
  auto none = NewValidateTargetPIDStage(2147483600);
  err = none->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "engine.recipe.stages.validate_target_pid_stage.PID_NOT_FOUND");
  EXPECT_EQ(MetaOf(err, "pid"), "2147483600");

  // A target that could not list processes fails the check with that error.
  StageContext c = NewStageContext();
  // This context holds only the stored error and no list, so the check has to pass that error on
  // instead of saying that the pid was not found.
  c.CachedAgentProcessListErr = message::New("agent.system_info.UNSUPPORTED_PLATFORM");
  EXPECT_EQ(CodeOf(NewValidateTargetPIDStage(1)->Execute(c).Err), "agent.system_info.UNSUPPORTED_PLATFORM");
  // Without a manifest updater the stage cannot record anything.
  EXPECT_EQ(testsupport::CauseTextOf(NewCollectTargetPIDStage(a->AgentConnSupplier, nullptr)->Execute(c).Err),
            "PID collector has no manifest updater");
  updater->Close();
}

TEST(BuiltinStageTargetInfo, FilesFromADescription) {
  target::Description d;
  d.Os = {"linux", "Debian", "6.1"};
  // A description without clusters or processors gives an empty array and not null, so a reader of
  // the files can rely on an array.
  EXPECT_EQ(targetInfoClusterJSON(d).dump(), "[]");
  EXPECT_EQ(targetInfoCPUsJSON(d).dump(), "[]");
  d.ClusterInfo = {{0, "little"}, {1, "big"}};
  d.CPUs = {{0, 0, "0x41", "Cortex-A55"}, {4, 1, "0x41", "Cortex-A78"}};
  // The comparison is by text, so the order of the keys counts. Sorted keys would put cluster_id
  // before core_number in the processor entry below.
  EXPECT_EQ(targetInfoClusterJSON(d).dump(), R"([{"id":0,"name":"little"},{"id":1,"name":"big"}])");
  EXPECT_EQ(targetInfoCPUsJSON(d)[1].dump(), R"({"core_number":4,"cluster_id":1,"midr":"0x41","name":"Cortex-A78"})");
  // The family is passed in as a number of its own; the word linux from the description does not
  // appear in the file.
  EXPECT_EQ(targetInfoOSJSON(d, 1).dump(), R"({"os_family":1,"os_description":"Debian","kernel_version":"6.1"})");
}

TEST(BuiltinStageTargetInfo, UnwritableDirectoryAttemptsAllThree) {
  testsupport::TempDir dir("builtin-stages-unwritable");
  // Paths under a regular file cannot be created, whoever runs the test.
  const std::string blocker = dir.Write("file", "x");
  const std::vector<std::string> paths = {blocker + "/os.json", blocker + "/cluster.json", blocker + "/cpus.json"};
  int errors_seen = 0;
  // Each path is tried on its own and each failure adds one, so three shows that no failure kept
  // the others from being tried.
  for (const auto& p : paths) errors_seen += marshallAndWrite(p, util::OrderedJSON::array()) ? 1 : 0;
  EXPECT_EQ(errors_seen, 3);
  Error err = marshallAndWrite(paths[0], util::OrderedJSON::array());
  EXPECT_THAT(errors::TextOf(err), ::testing::StartsWith("failed to write collector file - "));
}

TEST(BuiltinStageAndroidActivity, DeviceAnswersAsTable) {
  // Builds a call that succeeded with the given exit code and output. A call that itself failed is
  // a different case and is written out as an error in the table.
  auto answer = [](int rc, std::string out, std::string err = "") {
    ::CommandResult r;
    r.set_rc(rc);
    r.set_stdout(std::move(out));
    r.set_stderr(std::move(err));
    return Result<::CommandResult>(r);
  };
  const char* kFailed = "engine.recipe.stages.validate_android_activity_stage.CHECK_FAILED";
  const char* kUnresolved = "engine.recipe.stages.validate_android_activity_stage.ACTIVITY_UNRESOLVED";
  struct Case {
    std::string name;
    Result<::CommandResult> answer;
    std::string activity;
    std::string code;   // "" for no advice
    std::string cause;  // "" when not checked
  };
  // A name with a leading dot is short for the package plus that name, so .Main and com.x.Main are
  // equal in both request and answer. The priority line may be missing, but if there are two lines
  // the first has to be it, and three lines are refused even when the last would match. The quoted
  // cause shows the line break as an escape, so it stays on one line.
  const std::vector<Case> cases = {
      {"short form", answer(0, "priority=0\ncom.x/.Main\n"), ".Main", "", ""},
      {"qualified request", answer(0, "priority=0\ncom.x/.Main"), "com.x.Main", "", ""},
      {"one line", answer(0, "com.x/com.x.Main"), ".Main", "", ""},
      {"three lines", answer(0, "priority=0\nx\ncom.x/.Main"), ".Main", kFailed, ""},
      {"first line not priority", answer(0, "prio\ncom.x/.Main"), ".Main", kFailed, ""},
      {"other package", answer(0, "priority=0\ncom.y/.Main"), ".Main", kFailed,
       "unexpected activity resolution output: \"priority=0\\ncom.y/.Main\""},
      {"no slash", answer(0, "priority=0\ncom.x.Main"), ".Main", kFailed, ""},
      {"empty activity", answer(0, "com.x/"), ".Main", kFailed, ""},
      {"other activity", answer(0, "com.x/.Other"), ".Main", kFailed, ""},
      {"unresolved", answer(0, "  No activity found\n"), ".Main", kUnresolved, ""},
      {"exit code", answer(1, "", "boom"), ".Main", kFailed, "activity resolution exited with code 1: boom"},
      {"call failed", Result<::CommandResult>(errors::New("link down")), ".Main", kFailed, "link down"},
  };
  for (const auto& c : cases) {
    // Null means that the activity is confirmed. Anything else is a message with package and
    // activity as they were requested, not in expanded form.
    auto m = androidActivityCheckMessage(c.answer, "com.x", c.activity);
    if (c.code.empty()) {
      EXPECT_EQ(m, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->Code(), c.code) << c.name;
    EXPECT_EQ(MetaOf(m, "package"), "com.x") << c.name;
    EXPECT_EQ(MetaOf(m, "activity"), c.activity) << c.name;
    if (!c.cause.empty()) { EXPECT_EQ(testsupport::CauseTextOf(m), c.cause) << c.name; }
  }
}

TEST(BuiltinStageAndroidActivity, StageAdvisesAndSucceeds) {
  auto wl = std::make_shared<tool::WorkloadAndroidLaunch>();
  wl->PackageName = "com.x";
  wl->ActivityName = ".Main";
  std::shared_ptr<const tool::Workload> resolved = wl;
  // The workload is passed by address, because in a run an earlier stage fills it in. The variable
  // has to live as long as the stage may execute.
  auto stage = NewValidateAndroidActivityStage(nullptr, &resolved);
  EXPECT_EQ(stage->Name(), "Checking Android activity");
  EXPECT_EQ(stage->ErrorType(), "failure_evaluate_workload_options");
  EXPECT_FALSE(stage->AlwaysExecute());
  StageContext c = NewStageContext();
  // Without an agent the check cannot be made: advice, not failure.
  EXPECT_EQ(stage->Execute(c).Err, nullptr);
  ASSERT_EQ(Readiness(c).outputs.size(), 1u);
  EXPECT_EQ(Readiness(c).outputs[0].Status, "error");
  ASSERT_EQ(Readiness(c).outputs[0].Advice.size(), 1u);
  EXPECT_EQ(Readiness(c).outputs[0].Advice[0].ToolName, "");
  EXPECT_EQ(CodeOf(Readiness(c).outputs[0].Advice[0].AdviceMessage),
            "engine.recipe.stages.validate_android_activity_stage.CHECK_FAILED");
}

// A runner on which every command fails: no shell can be found with it.
class FailingRunner final : public conductor::CommandRunner {
 public:
  conductor::CommandOutput RunCommand(const std::string&) override {
    return {"", "not found", errors::New("exit status 127")};
  }
};

TEST_F(BuiltinStageLocalTarget, WorkloadResolvedOnTheTarget) {
  Connect();
  auto req = std::make_shared<tool::WorkloadLaunch>();
  // The raw text keeps its quotes, while the split form has two words, the second with the space
  // inside. The shell branch below has to use the raw text, or the quoting would be lost.
  req->RawCommand = "echo 'a b'";
  req->Command = {"echo", "a b"};
  req->Environment = {{"K", "V"}};
  std::shared_ptr<const tool::Workload> resolved;
  auto stage = NewWorkloadOptionsStage(req, &resolved, connect_->TargetSessionSupplier, connect_->CommandRunnerSupplier,
                                       "failure_evaluate_workload_options");
  EXPECT_EQ(stage->Name(), "Evaluating workload options");
  EXPECT_EQ(stage->ErrorType(), "failure_evaluate_workload_options");
  ASSERT_EQ(stage->Execute(ctx_).Err, nullptr);
  auto* launch = dynamic_cast<const tool::WorkloadLaunch*>(resolved.get());
  ASSERT_NE(launch, nullptr);
  // No working directory: the target user's home.
  ASSERT_NE(std::getenv("HOME"), nullptr);
  // Both sides are resolved first, so a home directory reached through a symbolic link does not
  // count as a difference.
  EXPECT_EQ(fs::weakly_canonical(launch->WorkingDir), fs::weakly_canonical(std::getenv("HOME")));
  EXPECT_EQ(launch->RawCommand, "echo 'a b'");
  EXPECT_EQ(launch->Command, req->Command);
  EXPECT_EQ(launch->Environment, req->Environment);

  // Through the shell: the shell, "-c" and the command.
  req->UseShell = true;
  // The stage shares the request, so changes made after it was built are seen at its next
  // execution.
  req->WorkingDir = "/w";
  ASSERT_EQ(stage->Execute(ctx_).Err, nullptr);
  // The second execution replaced the resolved workload, so the earlier pointer must not be used
  // any more and is fetched again.
  launch = dynamic_cast<const tool::WorkloadLaunch*>(resolved.get());
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->WorkingDir, "/w");
  ASSERT_EQ(launch->Command.size(), 3u);
  EXPECT_EQ(launch->Command[1], "-c");
  EXPECT_THAT(launch->Command[2], ::testing::HasSubstr("echo 'a b'"));
  EXPECT_TRUE(launch->UseShell);

  // No shell passes on this runner.
  auto failing = std::make_shared<FailingRunner>();
  auto no_shell = NewWorkloadOptionsStage(req, &resolved, connect_->TargetSessionSupplier,
                                          [failing] { return std::shared_ptr<conductor::CommandRunner>(failing); },
                                          "failure_evaluate_workload_options");
  Error err = no_shell->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "engine.conductor.shellresolution.NO_SHELL_FOUND");
  // The stage was built with the general word for workload options and changed it on this failure,
  // so the run result names the missing shell.
  EXPECT_EQ(no_shell->ErrorType(), "failure_no_shell_available");
  ASSERT_EQ(Readiness(ctx_).outputs.size(), 1u);
  ASSERT_EQ(Readiness(ctx_).outputs[0].Advice.size(), 1u);
  EXPECT_EQ(CodeOf(Readiness(ctx_).outputs[0].Advice[0].AdviceMessage),
            "engine.conductor.shellresolution.NO_SHELL_FOUND");

  // Other workloads are copied; none requested leaves nothing.
  auto attach = std::make_shared<tool::WorkloadAttach>();
  attach->PID = 42;
  // An attach request needs neither a session nor a command runner, so both suppliers can be null.
  ASSERT_EQ(NewWorkloadOptionsStage(attach, &resolved, nullptr, nullptr, "x")->Execute(ctx_).Err, nullptr);
  ASSERT_NE(dynamic_cast<const tool::WorkloadAttach*>(resolved.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const tool::WorkloadAttach*>(resolved.get())->PID, 42);
  // A fresh pointer, because the earlier one still holds the attach workload and could not show
  // that nothing was set.
  std::shared_ptr<const tool::Workload> untouched;
  ASSERT_EQ(NewWorkloadOptionsStage(nullptr, &untouched, nullptr, nullptr, "x")->Execute(ctx_).Err, nullptr);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(BuiltinStageAgent, HostAgentNotDeployedListsWhatIsMissing) {
  Connect();
  const std::vector<ToolBundleInfo> bundles = {{"x", "1", "host"}, {"t", "2", "target"}, {"x", "1", "host"}};
  // Has to run before the stage under test, which takes the host's session, file system and
  // platform from its suppliers.
  auto host = NewHostArchitectureStage(sessions_, [bundles] { return bundles; });
  ASSERT_EQ(host->Execute(ctx_).Err, nullptr);
  auto stage = NewConnectingToHostAgentStage([bundles] { return bundles; }, arch_->PlatformConfigurationSupplier,
                                             connect_->TargetFilesystemSupplier, connect_->TargetSessionSupplier,
                                             host->PlatformConfigurationSupplier, host->TargetFilesystemSupplier,
                                             host->TargetSessionSupplier);
  EXPECT_EQ(stage->Name(), "Connecting to host agent");
  EXPECT_EQ(stage->ErrorType(), "failure_connect_to_agent");
  Error err = stage->Execute(ctx_).Err;
  EXPECT_EQ(CodeOf(err), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_EQ(MetaOf(err, "locality"), "host");
  EXPECT_EQ(MetaOf(err, "tool"), kAgent);
  EXPECT_EQ(stage->Agent, nullptr);
  ASSERT_EQ(Readiness(ctx_).outputs.size(), 1u);
  const auto& advice = Readiness(ctx_).outputs[0].Advice;
  // Three pieces of advice for four tools counted with the agent, since the host bundle is
  // declared twice and reported once. The agent comes first, then the missing target tool, then
  // the host tool, so both sides are listed although the host connection is what failed.
  ASSERT_EQ(advice.size(), 3u);
  EXPECT_EQ(advice[0].ToolName, kAgent);
  EXPECT_EQ(MetaOf(advice[0].AdviceMessage, "locality"), "host");
  // The run's error and the first advice have to name the same directory, so the user is not sent
  // to two places.
  EXPECT_EQ(MetaOf(advice[0].AdviceMessage, "deployPath"), MetaOf(err, "deployPath"));
  EXPECT_THAT(MetaOf(err, "deployPath"), ::testing::EndsWith("/" + kAgent + "/" + agent::CurrentAgentVersion()));
  EXPECT_EQ(advice[1].ToolName, "t");
  EXPECT_EQ(MetaOf(advice[1].AdviceMessage, "locality"), "target");
  EXPECT_EQ(MetaOf(advice[1].AdviceMessage, "deployPath"),
            connect_->TargetSessionSupplier()->ResolveToolsDir() + "/t/2");
  EXPECT_EQ(advice[2].ToolName, "x");
  EXPECT_EQ(MetaOf(advice[2].AdviceMessage, "locality"), "host");
  for (const auto& a : advice) EXPECT_EQ(a.AdviceSeverity, "error");

  // Without host bundles the host agent is never asked for.
  StageContext c = NewStageContext();
  // Most suppliers are null here. Calling an empty one would throw, so passing shows that the
  // stage returns as soon as it finds no host bundle.
  auto none = NewConnectingToHostAgentStage([] { return std::vector<ToolBundleInfo>{{"t", "2", "target"}}; }, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, host->TargetSessionSupplier);
  EXPECT_EQ(none->Execute(c).Err, nullptr);
  EXPECT_EQ(none->Agent, nullptr);
  EXPECT_TRUE(Readiness(c).outputs.empty());
}

TEST_F(BuiltinStageTwoBundles, ResolvedBundlesFeedTheDeployment) {
  Connect();
  auto recipe = std::make_shared<Recipe>();
  recipe->Name = "bundles";
  Dependency dep;
  dep.Type = "tool_bundle";
  dep.Name = "t";
  dep.Version = "1.0";
  dep.Locality = "target";
  dep.RequiredWhen.Type = "always";
  // The same dependency is listed twice, and the deployment at the end must still handle the tool
  // once.
  recipe->Deployments = {DeploymentDeclaration{{}, {dep, dep}}};
  auto resolve = NewToolBundleResolutionStage(arch_->PlatformConfigurationSupplier, pm_, nullptr, recipe);
  // Before the resolution has run the supplier gives an empty list, which a deployment stage would
  // read as nothing declared. The resolution therefore has to run first.
  EXPECT_TRUE(resolve->ToolBundlesSupplier().empty());
  Error err = resolve->Execute(ctx_).Err;
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_FALSE(resolve->ToolBundlesSupplier().empty());
  EXPECT_EQ(resolve->ToolBundlesSupplier()[0], (ToolBundleInfo{"t", "1.0", "target"}));
  // Gets the resolution stage's supplier directly, as a run would connect the two, instead of a
  // list fixed by the test.
  auto d = NewToolDeploymentStage(deployer::kToolDeployAuto, arch_->PlatformConfigurationSupplier,
                                  connect_->CommandRunnerSupplier, connect_->TargetFilesystemSupplier,
                                  connect_->TargetSessionSupplier, resolve->ToolBundlesSupplier, "target", pm_);
  ASSERT_EQ(d->Execute(ctx_).Err, nullptr);
  // The recipe never mentions the agent; the deployment stage adds it in front of what the
  // resolution found.
  EXPECT_EQ(d->ToolsToDeploy, (std::vector<ToolInfo>{AgentTool(), {"t", "1.0"}}));
  EXPECT_TRUE(fs::exists(connect_->TargetSessionSupplier()->ResolveToolsDir() + "/t/1.0/.extracted"));
}

}  // namespace
}  // namespace lumetra::recipe::stages
