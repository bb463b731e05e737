// The execution context's own operations, without a target: a render's
// context over stored runs, flows without a run, host files, user messages
// and the rule for copy destinations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/migration.h"
#include "quarv-engine/recipe/execution/runexecution.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/logging/logx/logx.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Text(const Error& e) { return errors::TextOf(e); }

run::ToolCapabilities Caps(const std::string& id) {
  run::ToolCapabilities c;
  c[id] = run::ToolCapability{"collected", std::nullopt, cdf::ComponentType{"tool_capabilities/counter", "1.0"}};
  return c;
}

TEST(RunExecutionContext, FlowWithoutRunCollectsAndStoresNothing) {
  RunExecutionContext exec;
  Error queued = exec.QueueFileRetrieval("/t/perf.data", "tool/t/0/perf.data", cdf::ComponentType{"n", "1"}, {});
  EXPECT_EQ(Text(queued), "cannot collect file '/t/perf.data': no Collector configured for run");
  auto stored = exec.StoreComponent("log.json", cdf::ComponentType{"log-json", "0.1"});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(Text(stored.error()), "cannot store component 'log.json': no Collector configured for run");

  NoRunFileCollector none;
  EXPECT_EQ(Text(none.QueueFileRetrieval("tool/t/0", "/t/out.bin", "out.bin", "c", {})),
            "cannot collect file '/t/out.bin': no Collector configured for run");
  auto added = none.AddComponent("tool/t/0", "c", "out.txt");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(Text(added.error()), "cannot store component 'tool/t/0/out.txt': no Collector configured for run");
  bool wrote = false;
  Error published = none.PublishCapabilityComponent("tool/t/0", "c", "requests/counter_collection.json",
                                                    [&](const std::string&) -> Error {
                                                      wrote = true;
                                                      return nullptr;
                                                    });
  EXPECT_EQ(Text(published),
            "cannot store component 'tool/t/0/requests/counter_collection.json': no Collector configured for run");
  EXPECT_FALSE(wrote);
}

// Two stored runs. Run 0 recorded its tool under the old name "oldperf"
// (invocations 0 and 3), which a later tool version renamed to "perf"; run
// 1 recorded no tools-used list and a tool since renamed from "legacy" to
// "sampler".
class ToolCapabilitiesOfRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    run::RunDescription r0, r1;
    r0.ToolsUsed = {cdf::ToolUsed{"oldperf", "1.0", 0}, cdf::ToolUsed{"oldperf", "1.0", 3}};
    exec_.RunDescriptions = {r0, r1};
    ASSERT_FALSE(exec_.RunDescriptions[1].ToolsUsed.Filled());
    run::RunCapabilities c0, c1;
    c0.CapabilitiesPerTool["tool/oldperf/0"] = Caps("counter.cycles");
    c0.CapabilitiesPerTool["tool/t/3"] = Caps("never.read");
    c1.CapabilitiesPerTool["tool/legacy/1"] = Caps("sampler.rate");
    auto rename = cdf::PathMigrationFromDeclaration(cdf::kRenameToolMigrationType, "oldperf", "perf", "1.0.0", "", "");
    ASSERT_TRUE(rename.has_value());
    c0.Migrations.push_back(*rename);
    auto rename1 = cdf::PathMigrationFromDeclaration(cdf::kRenameToolMigrationType, "legacy", "sampler", "1.0.0", "", "");
    ASSERT_TRUE(rename1.has_value());
    c1.Migrations.push_back(*rename1);
    exec_.RunCapabilities = {c0, c1};
  }
  RunExecutionContext exec_;
};

TEST_F(ToolCapabilitiesOfRuns, IndexOutOfBounds) {
  for (int64_t i : {int64_t{2}, int64_t{-1}, int64_t{7}}) {
    auto r = exec_.GetToolCapabilities(i, "perf", 0);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(Text(r.error()),
              "GetToolCapabilities: run index " + std::to_string(i) + " out of bounds for 2 runs");
  }
  // Fewer descriptions than capability lists count as out of bounds too.
  exec_.RunDescriptions.pop_back();
  auto r = exec_.GetToolCapabilities(1, "sampler", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), "GetToolCapabilities: run index 1 out of bounds for 2 runs");
}

TEST_F(ToolCapabilitiesOfRuns, LookUps) {
  // The current name finds the entry recorded under the old one, and the
  // capabilities under the old path.
  auto migrated = exec_.GetToolCapabilities(0, "perf", 0);
  ASSERT_TRUE(migrated.ok()) << Text(migrated.error());
  EXPECT_EQ(migrated->count("counter.cycles"), 1u);
  auto direct = exec_.GetToolCapabilities(0, "oldperf", 0);
  ASSERT_TRUE(direct.ok()) << Text(direct.error());
  EXPECT_EQ(direct->count("counter.cycles"), 1u);

  // Listed but without capabilities: empty, no error.
  auto listed = exec_.GetToolCapabilities(0, "perf", 3);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  // Not listed: an error even though the map has the key.
  auto missing = exec_.GetToolCapabilities(0, "t", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Text(missing.error()), "GetToolCapabilities: tool \"t\" invocation 3 not found for run index 0");

  // Run 1 has no tools-used list: straight to the map, migrated path
  // included; a key found nowhere is empty.
  auto under_old_path = exec_.GetToolCapabilities(1, "sampler", 1);
  ASSERT_TRUE(under_old_path.ok()) << Text(under_old_path.error());
  EXPECT_EQ(under_old_path->count("sampler.rate"), 1u);
  auto nowhere = exec_.GetToolCapabilities(1, "other", 0);
  ASSERT_TRUE(nowhere.ok());
  EXPECT_TRUE(nowhere->empty());
}

// A run whose manifest holds an empty tools-used list ("toolsUsed": [])
// used no tool: every look-up fails, even one the capabilities map has.
TEST_F(ToolCapabilitiesOfRuns, RecordedEmptyListFindsNothing) {
  auto manifest = util::DecodeJSON<cdf::Manifest>(R"({"entries":[],"toolsUsed":[]})");
  ASSERT_TRUE(manifest.ok());
  exec_.RunDescriptions[1].ToolsUsed = manifest->ToolsUsed;
  for (const auto& [tool, invocation] : {std::pair<std::string, int64_t>{"sampler", 1}, {"legacy", 1}, {"other", 0}}) {
    auto r = exec_.GetToolCapabilities(1, tool, invocation);
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_EQ(Text(r.error()), "GetToolCapabilities: tool \"" + tool + "\" invocation " + std::to_string(invocation) +
                                   " not found for run index 1");
  }
}

TEST(RunExecutionContext, SuppliersReadAtEveryCall) {
  RunExecutionContext exec;
  EXPECT_FALSE(exec.TargetInfo().has_value());
  EXPECT_TRUE(exec.GetDiscoveryCacheContext().Empty());
  EXPECT_EQ(exec.ToolsDir(), "");
  EXPECT_EQ(exec.GetTool("perf", "1.0"), "");
  EXPECT_EQ(exec.TelemetrySpecifications(), &telemetry::ProcessCatalog());

  std::shared_ptr<const target::Description> described;
  exec.TargetInfoSupplier = [&] { return described; };
  EXPECT_FALSE(exec.TargetInfo().has_value());
  auto d = std::make_shared<target::Description>();
  d->PrimaryCPUName = "Cortex-X4";
  described = d;
  ASSERT_TRUE(exec.TargetInfo().has_value());
  EXPECT_EQ(exec.TargetInfo()->PrimaryCPUName, "Cortex-X4");

  auto conn = std::make_shared<agent::AgentConn>();
  exec.AgentSupplier = [conn] { return conn; };
  exec.ToolPathsSupplier = [] { return tool::deployer::BaseToolDeploymentPaths{"/opt/tools"}; };
  auto live = exec.GetDiscoveryCacheContext();
  EXPECT_EQ(live.Connection, conn);
  EXPECT_EQ(live.ToolsDir, "/opt/tools");
  conn->Abort();
  ASSERT_TRUE(conn->AgentContext().WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(exec.GetDiscoveryCacheContext().Empty());

  auto rc = std::make_shared<RecipeCtx>();
  rc->ToolVersions = {{"perf", "2.1"}};
  exec.RecipeCtx = rc;
  EXPECT_EQ(exec.ToolVersions(), (std::map<std::string, std::string>{{"perf", "2.1"}}));
}

class RecordingWriter final : public run::UserMessageWriter {
 public:
  void Write(std::string_view level, std::string_view message) override {
    lines.push_back(std::string(level) + "|" + std::string(message));
  }
  std::vector<std::string> lines;
};

TEST(RunExecutionContext, UserMessages) {
  auto recorder = std::make_shared<testsupport::LogRecorder>();
  auto logger = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Info, nullptr);
  logger->AddHook(recorder);
  const Context ctx = logx::WithLogger(Context::Background(), std::shared_ptr<const logging::Logger>(logger));

  RunExecutionContext exec;
  exec.WriteUserMessage(ctx, "warn", "disk nearly full");
  auto writer = std::make_shared<RecordingWriter>();
  exec.UsrMessageWriter = writer;
  exec.WriteUserMessage(ctx, "warn", "disk nearly full");
  EXPECT_THAT(writer->lines, ElementsAre("warn|disk nearly full"));
  auto entries = recorder->All();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, logging::Level::Error);
  EXPECT_EQ(entries[0].message, "user message requested with no user message writer configured");
  EXPECT_EQ(entries[1].level, logging::Level::Info);
  EXPECT_EQ(entries[1].message, "writing user message");
  EXPECT_EQ(entries[1].data.at("messageLevel"), "warn");
  EXPECT_EQ(entries[1].data.at("message"), "disk nearly full");
}

TEST(RunExecutionContext, TelemetrySpecificationsAreTheProcessCatalog) {
  RunExecutionContext exec;
  const TelemetrySpecificationLookup* lookup = exec.TelemetrySpecifications();
  ASSERT_NE(lookup, nullptr);
  // The shipped tables know no CPU.
  EXPECT_EQ(lookup->SpecificationText("anything"), std::nullopt);

  const std::string doc = R"({"product_configuration":{"product_name":"Fixture Core"},"metrics":{}})";
  auto catalog = telemetry::TelemetryCatalog::FromTables(R"({"Fixture-1":)" + doc + "}", "[]", "");
  ASSERT_TRUE(catalog.ok()) << Text(catalog.error());
  telemetry::InstallProcessCatalog(*catalog);
  const TelemetrySpecificationLookup* installed = exec.TelemetrySpecifications();
  ASSERT_NE(installed, nullptr);
  auto text = installed->SpecificationText("Fixture-1");
  ASSERT_TRUE(text.has_value());
  auto parsed = telemetry::ParseTelemetryJSON(*text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->ProductConfiguration.ProductName, "Fixture Core");
  EXPECT_EQ(installed->SpecificationText("fixture-1"), std::nullopt);
  telemetry::InstallProcessCatalog(nullptr);
  EXPECT_EQ(exec.TelemetrySpecifications()->SpecificationText("Fixture-1"), std::nullopt);
}

// Root reading a host file for a recipe takes no link another user planted
// on the way (at the file or for its folder) to a file only root may read.
TEST(RunExecutionContext, HostFilesAreReadThroughNoLinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user's links";
  constexpr uid_t kUser = 65534;
  testsupport::TempDir dir{"exec-host-link"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string vault = (fs::path(dir.path()) / "vault").string();
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::string secret = vault + "/secret";
  std::ofstream(secret) << "root only";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string home = (fs::path(dir.path()) / "home").string();
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  struct Case {
    const char* name;
    std::string link, target, read;
  };
  for (const Case& c : {Case{"file", home + "/file", secret, home + "/file"},
                        Case{"folder", home + "/folder", vault, home + "/folder/secret"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    ASSERT_EQ(::lchown(c.link.c_str(), kUser, kUser), 0);
    RunExecutionContext exec;
    auto read = exec.ReadHostFile(c.read);
    EXPECT_FALSE(read.ok()) << "read through the user's link: " << (read.ok() ? *read : "");
  }
}

TEST(RunExecutionContext, HostFilesAreReadWholeUpToTheLimit) {
  testsupport::TempDir dir{"exec-host-files"};
  const std::string small = (fs::path(dir.path()) / "small.txt").string();
  std::ofstream(small, std::ios::binary) << std::string("a\0b", 3);
  RunExecutionContext exec;
  auto read = exec.ReadHostFile(small);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::string("a\0b", 3));

  // /proc files report no size and still read whole.
  auto status = exec.ReadHostFile("/proc/self/status");
  ASSERT_TRUE(status.ok()) << Text(status.error());
  EXPECT_THAT(*status, HasSubstr("Name:"));

  auto zero = exec.ReadHostFile("/dev/zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(Text(zero.error()), "host file \"/dev/zero\" is larger than 64 MiB");

  auto absent = exec.ReadHostFile((fs::path(dir.path()) / "absent").string());
  ASSERT_FALSE(absent.ok());
  EXPECT_THAT(Text(absent.error()), HasSubstr("No such file or directory"));
}

TEST(CopyDestination, OnlyInsideAllowedDirectories) {
  testsupport::TempDir dir{"exec-copy-dest"};
  const fs::path tmp = fs::path(dir.path()) / "agent-tmp";
  const fs::path runDir = fs::path(dir.path()) / "run";
  fs::create_directories(tmp);
  fs::create_directories(runDir);
  fs::create_symlink("/etc", tmp / "escape");
  const std::vector<std::string> allowed = {tmp.string(), runDir.string()};
  struct Case {
    std::string dest;
    bool ok;
  };
  const std::vector<Case> cases = {
      {(tmp / "copy.bin").string(), true},
      {(tmp / "sub/../copy.bin").string(), true},
      {(runDir / "tool/t/0/x").string(), true},
      {(tmp / "../outside.bin").string(), false},
      {(tmp / "escape/passwd").string(), false},
      {tmp.string(), false},
      {"/tmp/x", false},
      {"relative/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Error err = checkCopyDestination(c.dest, allowed);
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.dest << ": " << Text(err);
    } else {
      ASSERT_NE(err, nullptr) << c.dest;
      EXPECT_EQ(Text(err), "copy destination \"" + c.dest +
                               "\" is outside the run and the tool's temporary directories");
    }
  }
}

}  // namespace
}  // namespace lumetra::recipe
