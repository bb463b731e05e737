// The handler record and the target and host handlers, through a daemon
// served over TLS on loopback: a real quvex-agent on this host for target
// information, a stand-in adb program for Android addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/grpcserver/tooldeployer.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using testing::Code;
using testing::TestDaemon;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Touching local_config marks it as present, and that alone makes the target local. A Target with
// nothing set is refused as invalid.
quarv::Target Local() {
  quarv::Target t;
  t.mutable_local_config();
  return t;
}

// Every call asks for a port again, so two calls need not describe the same target. A test that
// needs the same target twice has to carry the port over.
quarv::Target ClosedSSH() {
  testsupport::Listener l(0);  // a port nobody listens on once it is closed
  const int port = testsupport::FreePort();
  quarv::Target t;
  auto* h = t.mutable_ssh_config()->add_hosts();
  h->set_host("127.0.0.1");
  h->set_port(port);
  h->set_username("nobody");
  return t;
}

// ------------------------------------------------------------------ the record

TEST(HandlerRecord, EffectiveFeatureFlags) {
  // The flags given in the configuration and the two flags expected to follow from them:
  // re-rendering turns on full capture support, and custom PMU capture turns on the Drevik
  // timeline.
  struct Case {
    std::string name;
    featureflags::Flags given;
    bool full_capture, drevik;
  };
  featureflags::Flags rerender;
  rerender.Rerendering = true;
  featureflags::Flags pmu;
  pmu.CustomPMUCapture = true;
  featureflags::Flags none;
  std::vector<Case> cases = {{"re-rendering", rerender, true, false}, {"custom PMU", pmu, false, true},
                             {"none", none, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This daemon is never started. It only supplies directories and a configuration, from which
    // the record under test is built directly.
    TestDaemon d([&](GrpcServerConfig& cfg) { cfg.FeatureFlags = c.given; });
    auto cfg = std::make_shared<QuarvServerConfig>(QuarvServerConfig::FromStartConfig(d.config, d.config.ConfigDirectory));
    auto s = NewQuarvServer(Context::Background(), cfg, "", nullptr);
    ASSERT_TRUE(s.ok()) << errors::TextOf(s.error());
    EXPECT_EQ((*s)->feature_flags().FullCaptureSupport, c.full_capture);
    EXPECT_EQ((*s)->feature_flags().DrevikTimeline, c.drevik);
    // The configuration keeps the flags as given.
    EXPECT_EQ(cfg->FeatureFlags, c.given);
    // The reader must see the derived flags, not the given ones, or recipes would be judged by
    // other flags than the handlers use.
    auto reader = std::dynamic_pointer_cast<recipeparser::FileRecipeReader>((*s)->recipe_reader());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->FeatureFlags, (*s)->feature_flags());
  }
}

TEST(HandlerRecord, SecondaryRunPathsOnlyWhereALegacyRunsDirectoryExists) {
  struct Case {
    std::string name;
    bool flag;
    bool legacy_exists;
    size_t paths;
  };
  // The legacy directory counts only when the flag is on and the directory exists, so each of the
  // other two cases removes one of these conditions and expects a single path.
  std::vector<Case> cases = {{"flag on, legacy runs", true, true, 2},
                             {"flag on, nothing there", true, false, 1},
                             {"flag off", false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon d([&](GrpcServerConfig& cfg) { cfg.FeatureFlags.SecondaryRunPaths = c.flag; });
    const std::string legacy = d.dir / "data/tessand/runs";
    // Created before the server is built, because the paths are expected to be settled once
    // NewQuarvServer returns.
    if (c.legacy_exists) {
      fs::create_directories(legacy);
    }
    auto cfg = std::make_shared<QuarvServerConfig>(QuarvServerConfig::FromStartConfig(d.config, d.config.ConfigDirectory));
    auto s = NewQuarvServer(Context::Background(), cfg, "", nullptr);
    ASSERT_TRUE(s.ok());
    const auto& all = (*s)->runs()->AllPaths();
    // The size is asserted first because the elements are indexed below.
    ASSERT_EQ(all.size(), c.paths);
    // The current runs directory comes first in every case; the legacy one is only ever added
    // behind it.
    EXPECT_EQ(all[0], d.config.DataDirectory + "/runs");
    if (c.paths == 2) {
      EXPECT_EQ(all[1], legacy);
    }
  }
}

TEST(HandlerRecord, AnExtensionsDirectoryThatCannotBeMadeOnlyWarns) {
  // The recorder is shared by the whole process, so messages left by earlier tests are taken out
  // before this daemon runs.
  testsupport::LogRecorder::Process().Take();
  TestDaemon d;
  // The data directory is a plain file: nothing can be made below it.
  d.dir.Write("data/quvexd", "not a directory");
  // The daemon's own data goes elsewhere, so the plain file stands in the way of the extensions
  // directory only.
  d.config.DataDirectory = d.dir / "elsewhere";
  d.Start();
  bool warned = false;
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    warned |= e.message == "failed to ensure extensions directory exists";
  }
  EXPECT_TRUE(warned);
  // The path is kept although the directory could not be made, and the daemon goes on answering
  // calls.
  EXPECT_EQ(d.quarv->extensions_dir(), d.dir / "data/quvexd/extensions");
  EXPECT_TRUE(d.Quarv().GetVersion(Context::Background(), {}).ok());
}

TEST(HandlerRecord, SetAdbPathAndShutdown) {
  TestDaemon d;
  d.Start();
  // The name used until a client sets a path; it has no directory part.
  EXPECT_EQ(d.quarv->adb_runner()->Executable(), "adb");
  quarv::SetAdbPathRequest req;
  req.set_path("/opt/platform-tools/adb");
  ASSERT_TRUE(d.Quarv().SetAdbPath(Context::Background(), req).ok());
  EXPECT_EQ(d.quarv->adb_runner()->Executable(), "/opt/platform-tools/adb");
  // An empty path is stored as it is: it does not bring back the default "adb".
  ASSERT_TRUE(d.Quarv().SetAdbPath(Context::Background(), quarv::SetAdbPathRequest()).ok());
  EXPECT_EQ(d.quarv->adb_runner()->Executable(), "");

  // Shutdown answers every time, also once the daemon is stopping.
  google::protobuf::Empty out;
  // Called on the handler object instead of through a client, so the second call does not depend
  // on a connection to a daemon that is already stopping.
  EXPECT_EQ(d.quarv->Shutdown(Context::Background(), {}, &out), nullptr);
  EXPECT_EQ(d.quarv->Shutdown(Context::Background(), {}, &out), nullptr);
  EXPECT_EQ(d.Stop(), nullptr);
}

TEST(HandlerRecord, RecipeLookupHonoursTheExperimentalSwitch) {
  testsupport::TempDir pkg("grpcserver-recipes");
  pkg.Write("recipes/lab.js",
                         "var recipe = {\n  Name: \"lab\", Title: \"lab\", Version: \"1\", api_version: \"1.0\",\n"
                         "  Description: \"\", Status: \"experimental\",\n"
                         "  Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [],\n};\n");
  // A copy of the very same script, so the only difference from the listed recipe is that it lies
  // outside the recipes directory.
  pkg.Write("outside.js", testsupport::ReadFile(pkg / "recipes/lab.js"));
  // Recipes are looked up relative to the executable's path, so pointing this hook into the
  // temporary directory makes its recipes folder the installed one. No file named quvex has to
  // exist for that.
  packages::testhooks::SetExecutablePath([&]() -> Result<std::string> { return pkg / "quvex"; });
  // The hook is process-wide and captures pkg by reference. A failed ASSERT leaves the test early,
  // so the reset has to sit in a destructor, declared after pkg so that it runs before pkg is
  // gone.
  struct Restore {
    ~Restore() { packages::testhooks::SetExecutablePath(nullptr); }
  } restore;

  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "experimental recipes on" : "experimental recipes off");
    TestDaemon d([&](GrpcServerConfig& cfg) { cfg.FeatureFlags.ExperimentalRecipes = on; });
    auto cfg = std::make_shared<QuarvServerConfig>(QuarvServerConfig::FromStartConfig(d.config, d.config.ConfigDirectory));
    auto s = NewQuarvServer(Context::Background(), cfg, "", nullptr);
    ASSERT_TRUE(s.ok());
    auto r = (*s)->getRecipe("lab");
    if (on) {
      ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
      EXPECT_EQ(r->Name, "lab");
    } else {
      ASSERT_FALSE(r.ok());
      // The recipe is found but refused, with a code of its own, so that a user can tell a
      // disabled recipe from a missing one.
      EXPECT_EQ(Code(r.error()), "engine.recipe.EXPERIMENTAL_DISABLED") << errors::TextOf(r.error());
      EXPECT_EQ(message::IsMessage(r.error())->GetMetadata().at("recipe"), "lab");
    }
    // A path to an existing script is not accepted as a recipe name, whichever way the switch is
    // set.
    auto outside = (*s)->getRecipe(pkg / "outside.js");
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(Code(outside.error()), "engine.recipe.DOES_NOT_EXIST");
  }
}

// A stopped daemon stops script code for the process it ran in; a daemon
// the same process starts after it evaluates its recipes.
TEST(HandlerRecord, ADaemonStoppedBeforeInTheProcessLeavesTheNextItsRecipes) {
  testsupport::TempDir pkg("grpcserver-recipes");
  pkg.Write("recipes/plain.js",
            "var recipe = {\n  Name: \"plain\", Title: \"plain\", Version: \"1\", api_version: \"1.0\",\n"
            "  Description: \"\", Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [],\n};\n");
  packages::testhooks::SetExecutablePath([&]() -> Result<std::string> { return pkg / "quvex"; });
  // Same guard as in the test above: the hook must not outlive the directory it points to.
  struct Restore {
    ~Restore() { packages::testhooks::SetExecutablePath(nullptr); }
  } restore;
  {
    // The inner scope destroys the first daemon completely before the second one is set up.
    TestDaemon first;
    first.Start();
    ASSERT_EQ(first.Stop(), nullptr);
  }
  TestDaemon d;
  auto cfg = std::make_shared<QuarvServerConfig>(QuarvServerConfig::FromStartConfig(d.config, d.config.ConfigDirectory));
  auto s = NewQuarvServer(Context::Background(), cfg, "", nullptr);
  ASSERT_TRUE(s.ok());
  // Evaluating a recipe runs its script, which is what would fail if stopping the first daemon
  // still had an effect on the process.
  auto r = (*s)->getRecipe("plain");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Name, "plain");
}

// ------------------------------------------------------------------ handlers

class TargetHandlersTest : public ::testing::Test {
 protected:
  // Each test gets a daemon of its own, already serving, so settings, locks and deployed tools do
  // not carry over from one test to the next.
  void SetUp() override { daemon_.Start(); }
  TestDaemon daemon_;
};

TEST_F(TargetHandlersTest, TargetTestReportsAFailedConnectionInsideTheAnswer) {
  quarv::TargetTestRequest req;
  *req.mutable_target() = ClosedSSH();
  // Collects the trailer of each call made with opts, so the test can also show that non-Android
  // targets add no address.
  rpc::Metadata trailer;
  rpc::CallOptions opts;
  opts.trailer = &trailer;
  auto r = daemon_.Quarv().TargetTest(Context::Background(), req, opts);
  // The call itself succeeds; the refused connection is found only inside the response.
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->connection().status(), quarv::CONNECTION_STATUS_ERROR);
  // The error travels as a chain of messages and is rebuilt here to get at its code. Only the
  // prefix is compared, so the exact SSH failure is left open.
  Error why = message::ReconstructFromChain(r->connection().error());
  EXPECT_THAT(Code(why), HasSubstr("engine.conductor.ssh."));
  EXPECT_EQ(trailer.count(kResolvedADBAddressTrailer), 0u);

  *req.mutable_target() = Local();
  // opts still points at this map, so it is emptied to keep the first call's entries out of the
  // second check.
  trailer.clear();
  r = daemon_.Quarv().TargetTest(Context::Background(), req, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->connection().status(), quarv::CONNECTION_STATUS_OK)
      << errors::TextOf(message::ReconstructFromChain(r->connection().error()));
  EXPECT_EQ(trailer.count(kResolvedADBAddressTrailer), 0u);

  // An unusable target fails the call.
  quarv::TargetTestRequest bad;
  // An SSH configuration without any host cannot be converted, so the handler fails before it
  // opens a session.
  bad.mutable_target()->mutable_ssh_config();
  auto failed = daemon_.Quarv().TargetTest(Context::Background(), bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Code(failed.error()), "common.UNKNOWN_ERROR");
}

TEST_F(TargetHandlersTest, AndroidTargetsReturnTheResolvedBridgeAddress) {
  testsupport::TempDir adb("grpcserver-fakeadb");
  // The daemon runs inside this test process, so the variable reaches the adb program it launches
  // even though the daemon is already started.
  testsupport::ScopedEnv env("FAKE_ADB_DIR", adb.path());
  // The bridge lists the device as emulator-5554 while its ro.serialno property says SER-42. A
  // target that names SER-42 can thus be found only by reading the property, and the address
  // differs visibly from the serial number.
  adb.Write("devices", "emulator-5554\tdevice\n");
  adb.Write("prop/emulator-5554/ro.serialno", "SER-42\n");
  fs::create_directories(adb / "sandbox");
  quarv::SetAdbPathRequest path;
  path.set_path(std::string(LUMETRA_SOURCE_DIR) + "/quarv-engine/conductor/adb/testdata/fake_adb");
  // The path is set before the first Android call, so that no real adb is looked for.
  ASSERT_TRUE(daemon_.Quarv().SetAdbPath(Context::Background(), path).ok());

  quarv::TargetTestRequest req;
  req.mutable_target()->mutable_android_config()->set_serial_number("SER-42");
  rpc::Metadata trailer;
  rpc::CallOptions opts;
  opts.trailer = &trailer;
  auto r = daemon_.Quarv().TargetTest(Context::Background(), req, opts);
  // Only the call's success is required. Whether the connection worked is not checked, because the
  // address has to be returned either way.
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  auto range = trailer.equal_range(kResolvedADBAddressTrailer);
  ASSERT_NE(range.first, range.second) << "no address trailer";
  // The observer may have reported more than once during the call, so the last entry of the range
  // is taken as the current address.
  EXPECT_EQ(std::prev(range.second)->second, "emulator-5554");
  EXPECT_THAT(testsupport::ReadFile(adb / "log"), HasSubstr("devices"));
}

TEST_F(TargetHandlersTest, ListAndroidPackagesRefusesOtherTargetsBeforeAnyLock) {
  auto ssh = TargetFromProto(ClosedSSH());
  ASSERT_TRUE(ssh.ok());
  // Another holder of the target: a call that waited would never answer.
  auto held = daemon_.quarv->target_access()->LockTarget(*ssh, "test");
  quarv::ListAndroidPackagesRequest req;
  *req.mutable_target() = ClosedSSH();
  // ClosedSSH picked a port of its own for the request. Without copying the held target's port,
  // the request could name a different target that nobody holds, and the test would prove nothing.
  req.mutable_target()->mutable_ssh_config()->mutable_hosts(0)->set_port(
      std::dynamic_pointer_cast<const target::SSHTarget>(*ssh)->Jumps[0].Port);
  // If the handler did wait for the lock, the deadline would turn the hang into a failed code
  // comparison after 20 seconds.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto r = daemon_.Quarv().ListAndroidPackages(ctx, req);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_NOT_ANDROID");
  EXPECT_EQ(message::IsMessage(r.error())->GetMetadata().at("targetType"), "ssh");

  quarv::ListAndroidPackagesRequest invalid;
  // The target is present but has no kind set, which differs from naming a kind the handler does
  // not support and has its own code.
  invalid.mutable_target();
  r = daemon_.Quarv().ListAndroidPackages(Context::Background(), invalid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_INVALID");
}

TEST_F(TargetHandlersTest, FindSSHKeysForTheLocalTargetIsUnsupported) {
  // The conversion succeeds here; the refusal comes from the target not being an SSH one, and the
  // metadata names its type.
  auto r = daemon_.Quarv().FindSSHKeysForTarget(Context::Background(), Local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "common.UNSUPPORTED_TARGET_TYPE");
  EXPECT_EQ(message::IsMessage(r.error())->GetMetadata().at("targetType"), "local");

  // A search that finds nothing is reported inside the answer.
  auto none = daemon_.Quarv().FindSSHKeysForTarget(Context::Background(), ClosedSSH());
  // The call succeeds, so a client that looked only at the status would take the missing keys for
  // an empty result.
  ASSERT_TRUE(none.ok()) << errors::TextOf(none.error());
  EXPECT_TRUE(none->has_error());
  EXPECT_EQ(none->private_key_paths().values_size(), 0);
}

TEST_F(TargetHandlersTest, ListPrivateSSHKeysFindsTheUsersKeys) {
  // The daemon's directory serves as the home directory in these tests, so this is where its key
  // search looks.
  fs::create_directories(daemon_.dir / ".ssh");
  ASSERT_TRUE(lumetra::ssh::testing::MakeKey(daemon_.dir / ".ssh/id_plain"));
  // The last argument is the passphrase, which makes this the key that must be reported as
  // protected.
  ASSERT_TRUE(lumetra::ssh::testing::MakeKey(daemon_.dir / ".ssh/id_locked", "ed25519", "pp"));
  auto r = daemon_.Quarv().ListPrivateSSHKeys(Context::Background(), {});
  ASSERT_TRUE(r.ok());
  // Collected into a map so that the comparison does not depend on the order in which the keys are
  // listed.
  std::map<std::string, bool> got;
  for (const auto& k : r->keys()) got[k.path()] = k.has_passphrase();
  EXPECT_EQ(got, (std::map<std::string, bool>{{daemon_.dir / ".ssh/id_locked", true},
                                              {daemon_.dir / ".ssh/id_plain", false}}));
}

TEST_F(TargetHandlersTest, DirectoriesAndSettings) {
  auto dirs = daemon_.Quarv().ListDirectories(Context::Background(), {});
  ASSERT_TRUE(dirs.ok());
  // Both paths lie below the test's own directory, so the calls in this test do not touch the real
  // user's files.
  EXPECT_EQ(dirs->log_dir(), daemon_.dir / "state/quvexd");
  EXPECT_EQ(dirs->default_data_dir(), daemon_.dir / "data/quvexd");

  quarv::GetSettingRequest get;
  get.set_name("profilingFocus");
  auto v = daemon_.Quarv().GetSetting(Context::Background(), get);
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ(v->name(), "profilingFocus");
  // A setting that nobody has stored reads as null, and the call still succeeds.
  EXPECT_EQ(v->value().kind_case(), google::protobuf::Value::kNullValue);

  quarv::Setting set;
  set.set_name("profilingFocus");
  // The request has a name but no value, so the handler refuses it before it reaches the settings
  // file.
  auto refused = daemon_.Quarv().SetSetting(Context::Background(), set);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Code(refused.error()), "engine.settings.INVALID_VALUE");
  EXPECT_EQ(message::IsMessage(refused.error())->GetMetadata().at("name"), "profilingFocus");

  set.mutable_value()->set_string_value("mobile");
  ASSERT_TRUE(daemon_.Quarv().SetSetting(Context::Background(), set).ok());
  // Read back through the same handler as before, which shows that Get and Set agree on the file
  // and that the string survives both conversions.
  v = daemon_.Quarv().GetSetting(Context::Background(), get);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value().string_value(), "mobile");
  EXPECT_TRUE(fs::exists(daemon_.config.ConfigDirectory + "/settings.json"));

  // Another plain string, as well formed as "mobile". It is refused for what it says, so this
  // covers the check made when the setting is written.
  set.mutable_value()->set_string_value("desktop");
  auto bad = daemon_.Quarv().SetSetting(Context::Background(), set);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Code(bad.error()), "engine.settings.INVALID_VALUE");
}

TEST_F(TargetHandlersTest, TargetPrepareWaitsForTheTargetThenChecksAndDeploysTheAgent) {
  auto local = TargetFromProto(Local());
  // Takes the target under another command's name, so the handler below has to queue for it.
  auto held = daemon_.quarv->target_access()->LockTarget(*local, "recipe run");
  quarv::TargetPrepareRequest req;
  *req.mutable_target() = Local();
  req.set_deployment_type(quarv::CHECK);
  // The handler itself, so that its own answer to the cancellation is seen
  // (a client that cancels only sees its own CANCELLED).
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Runs on a second thread because the call blocks until it is cancelled. The response is local
  // to the task, as only the error matters here.
  auto waiting = std::async(std::launch::async, [&] {
    quarv::TargetPrepareResponse resp;
    return daemon_.quarv->TargetPrepare(ctx, req, &resp);
  });
  // Polls for up to 400 times 10 ms, or 4 seconds, until the call is queued. Cancelling earlier
  // could hit it before it waits, and the test would miss the case it is about.
  for (int i = 0; i < 400 && daemon_.quarv->target_access()->WaitingCount(*local) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // EXPECT rather than ASSERT up to the cancellation: an early return would skip cancel, and the
  // destructor of the future would then wait for a task that never ends.
  EXPECT_EQ(daemon_.quarv->target_access()->WaitingCount(*local), 1u);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel();
  Error r = waiting.get();
  EXPECT_EQ(Code(r), "engine.common.USER_CANCELED");
  // The steps below prepare the same target and would queue behind this lock.
  held->Unlock();

  // The daemon's own deployer looks beside the daemon's executable (this test
  // program), where no core package is; the one of the built quvex is used.
  daemon_.quarv->SetToolDeployer(NewPackagedToolDeployer(
      std::make_shared<const packages::PackageManager>(CORE_PACKAGE_DIR, ""), daemon_.quarv->target_sessions()));
  struct Step {
    quarv::ToolDeploy mode;
    quarv::TargetPrepareResult want;
  };
  // Nothing is deployed yet: a check says so, a deployment deploys, and a
  // second check finds the agent in place.
  for (const Step& step : {Step{quarv::CHECK, quarv::DEPLOY}, Step{quarv::AUTO, quarv::DEPLOYED},
                           Step{quarv::CHECK, quarv::NO_ACTION}, Step{quarv::AUTO, quarv::NO_ACTION}}) {
    SCOPED_TRACE(quarv::ToolDeploy_Name(step.mode));
    req.set_deployment_type(step.mode);
    // Unlike the cancelled call, these go through the client and so cover the served path as well.
    auto r = daemon_.Quarv().TargetPrepare(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    EXPECT_EQ(r->result(), step.want) << quarv::TargetPrepareResult_Name(r->result());
  }
  bool launch_script_deployed = false;
  // Searched recursively so that the test does not depend on the folder layout below the tools
  // directory.
  for (const auto& e : fs::recursive_directory_iterator(daemon_.config.DeploymentToolsDir)) {
    if (e.path().filename() == "verify-and-launch.sh") launch_script_deployed = true;
  }
  EXPECT_TRUE(launch_script_deployed);
  // An empty command means that no lock is left on the target, although the handler never unlocks
  // it explicitly.
  EXPECT_EQ(daemon_.quarv->target_access()->GetTargetActiveCommand(*local), "");
}

// The agent of this host, deployed where the daemon's local session looks.
bool DeployLocalAgent(const std::string& tools) {
  conductor::LocalCommandRunner local;
  auto host = conductor::buildTargetPlatform(conductor::kArchX86_64, conductor::kOSLinux, conductor::kHostGate,
                                             &local, nullptr);
  if (!host.ok()) return false;
  // The agent's folder depends on the platform, so the path is computed with the function from the
  // agent's launch code instead of being written out here.
  const std::string agent_dir = agent::GetAgentPath(tools, "target", *host);
  if (agent_dir.empty()) return false;
  fs::create_directories(agent_dir);
  // The binary is only linked, while the launch script is copied in as a real file.
  fs::create_symlink(QUVEX_AGENT_BINARY, agent_dir + "/quvex-agent");
  fs::copy_file(LAUNCH_SCRIPT, agent_dir + "/verify-and-launch.sh");
  return true;
}

TEST_F(TargetHandlersTest, TargetInfoCollectorRunsTheKnownCollectorsThroughTheAgent) {
  fs::create_directories(daemon_.config.DeploymentToolsDir);
  // Puts the agent in place beforehand, because TargetInfoCollector does not deploy one itself.
  ASSERT_TRUE(DeployLocalAgent(daemon_.config.DeploymentToolsDir));
  quarv::TargetInfoRequest req;
  *req.mutable_target() = Local();
  req.add_collectors("cr-collect-target-pids");
  // No collector has this name. It must be skipped without an error, which leaves one entry for
  // the two names requested.
  req.add_collectors("unknown");
  auto r = daemon_.Quarv().TargetInfoCollector(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->info_size(), 1);
  ASSERT_TRUE(r->info().contains("cr-collect-target-pids"));
  const auto& pids = r->info().at("cr-collect-target-pids").pids();
  bool mine = false;
  // The local target is this host and the agent runs on it, so the test's own process is one that
  // is sure to be in the list.
  for (const auto& p : pids.process()) mine |= p.pid() == static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(mine) << "our own process is not listed among " << pids.process_size();

  // Without collectors no task is started, yet the target and the agent are still locked and
  // released. The answer is a success with an empty map.
  quarv::TargetInfoRequest empty;
  *empty.mutable_target() = Local();
  auto e = daemon_.Quarv().TargetInfoCollector(Context::Background(), empty);
  ASSERT_TRUE(e.ok()) << errors::TextOf(e.error());
  EXPECT_EQ(e->info_size(), 0);
  auto local = TargetFromProto(Local());
  // Both calls have returned by now, so the target must be free again.
  EXPECT_EQ(daemon_.quarv->target_access()->GetTargetActiveCommand(*local), "");
}

}  // namespace
}  // namespace lumetra::grpcserver

namespace lumetra::grpcserver {
namespace {

// ------------------------------------------------------------------ Android packages through an agent

// An agent that serves only the lock and the package list, as an Android
// device's agent would.
class PackageAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  // Read at each HoldLock call, so a test can switch a running agent from granting to refusing.
  bool refuse_lock = false;
  Error HoldLock(const google::protobuf::Empty&, targetagentproto::TargetAgent_HoldLockServer& stream) override {
    if (refuse_lock) return rpc::NewStatus(grpc::StatusCode::RESOURCE_EXHAUSTED, "lock held elsewhere");
    if (Error err = stream.Send(LockGranted())) return err;
    // Returning would end the stream and with it the lock, so the call stays open until the client
    // lets go of it.
    stream.context().Wait();
    return nullptr;
  }
  Error ListAndroidPackages(const Context&, const google::protobuf::Empty&, AndroidPackageList* resp) override {
    // The three packages cover what the copy must keep apart: one with activities, one that
    // reports debuggable as false, and one that reports nothing about it. The first leaves
    // debuggable unset as well.
    auto* a = resp->add_packages();
    a->set_name("com.example.first");
    a->add_activities()->set_name(".Main");
    a->add_activities()->set_name(".Settings");
    auto* b = resp->add_packages();
    b->set_name("com.example.second");
    b->set_debuggable(false);
    resp->add_packages()->set_name("com.example.third");  // debuggable not reported
    return nullptr;
  }
};

// A session that always connects and always hands out the one agent connection it was built with,
// so the handler reaches the agent above without a device or adb.
class AgentSession final : public targetsession::TargetSession {
 public:
  explicit AgentSession(std::shared_ptr<agent::AgentConn> a) : agent_(std::move(a)) {}
  Error Close() override { return nullptr; }
  Error CloseTargetAgent() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetConnection>> Connect(
      const Context&, const std::vector<targetsession::ConnectOptions>&) override {
    return targetsession::NewLocalTargetConnection();
  }
  std::string ResolveToolsDir() override { return ""; }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context&) override { return agent_; }
  // Fails on purpose: the test would notice if listing packages began to depend on the platform.
  Result<conductor::TargetPlatform> TargetPlatform() override { return errors::New("not needed"); }

 private:
  std::shared_ptr<agent::AgentConn> agent_;
};

// Gives out the same session for every target, so the serial number in the request serves only to
// make the target an Android one and to identify its lock.
class AgentSessions final : public targetsession::TargetSessionProvider {
 public:
  explicit AgentSessions(std::shared_ptr<targetsession::TargetSession> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override { return s_; }
  Error Shutdown() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr&) override { return s_; }

 private:
  std::shared_ptr<targetsession::TargetSession> s_;
};

TEST(AndroidPackages, CopiedInTheAgentsOrderWithDebuggableOnlyWhereReported) {
  auto impl = std::make_shared<PackageAgent>();
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one, which BuildAndStart writes into port. It therefore
  // has to run before the channel below is created.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto service = targetagentproto::RegisterTargetAgentServer(builder, impl);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto client = std::make_shared<const targetagentproto::TargetAgentClient>(std::make_shared<rpc::ClientConn>(ch));
  // Only the two parts that the handler needs are filled in, so the record can be tested without a
  // daemon around it.
  QuarvServerParts parts;
  parts.TargetSessions =
      std::make_shared<AgentSessions>(std::make_shared<AgentSession>(agent::NewAgentConn(client)));
  // Kept in parts as well, so that the test can look at the same locks the record uses after the
  // call.
  parts.TargetAccess = std::make_shared<target::TargetAccess>();
  QuarvServer record(Context::Background(), std::make_shared<QuarvServerConfig>(), "", nullptr, parts);

  quarv::ListAndroidPackagesRequest req;
  req.mutable_target()->mutable_android_config()->set_serial_number("SER-1");
  quarv::ListAndroidPackagesResponse resp;
  ASSERT_EQ(record.ListAndroidPackages(Context::Background(), req, &resp), nullptr);
  ASSERT_EQ(resp.packages_size(), 3);
  EXPECT_EQ(resp.packages(0).name(), "com.example.first");
  ASSERT_EQ(resp.packages(0).activities_size(), 2);
  EXPECT_EQ(resp.packages(0).activities(1).name(), ".Settings");
  // Absent is not the same as false: has_debuggable has to be checked, as the plain getter returns
  // false in both cases.
  EXPECT_FALSE(resp.packages(0).has_debuggable());
  ASSERT_TRUE(resp.packages(1).has_debuggable());
  EXPECT_FALSE(resp.packages(1).debuggable());
  EXPECT_FALSE(resp.packages(2).has_debuggable());
  auto t = TargetFromProto(req.target());
  // An empty command shows that the successful call released the target.
  EXPECT_EQ(parts.TargetAccess->GetTargetActiveCommand(*t), "");

  // The second call runs on the same record and target, so it must first get the target's lock
  // again before it meets the agent's refusal.
  impl->refuse_lock = true;
  quarv::ListAndroidPackagesResponse refused;
  Error err = record.ListAndroidPackages(Context::Background(), req, &refused);
  // Either form is accepted because the refusal may arrive while the stream is opened, where the
  // handler wraps it, or with the first message, where the agent's own text is returned.
  EXPECT_TRUE(testing::HasCode(err, "engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_AGENT_LOCK_FAILED") ||
              errors::TextOf(err).find("lock held elsewhere") != std::string::npos)
      << errors::TextOf(err);
  // A refused lock must end the call before the list is fetched, leaving the response empty.
  EXPECT_EQ(refused.packages_size(), 0);
  // The deadline bounds the shutdown: a HoldLock call still waiting on its context is cancelled
  // after 5 seconds at the latest.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
}

}  // namespace
}  // namespace lumetra::grpcserver
