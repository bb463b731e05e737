// The source-content functions reading target files through a real
// quvex-agent on this machine: contents with an empty host path, and a
// query over a stopped agent that ends when its context is cancelled.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/launch.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/recipe/runtime/mandatory.h"
#include "quarv-engine/renderimpls/source_fixture.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::renderimpls {
namespace {

namespace fs = std::filesystem;
using testing::Table;

// Reads target files through a live agent process, first started directly on this machine and then
// over SSH, using runs whose sources have no host mapping, so the agent is the only way to the
// content. The fixture points TMPDIR at its own directory, deploys the tools and creates the
// target session provider that the SQL functions use. The agent's port file then reveals its pid,
// which lets a test stop the process and check that a waiting query ends on cancellation.
class SourceContentAgentTest : public testing::RenderFixture {
 protected:
  void SetUp() override {
    // The agent writes its port file, named after its pid, into TMPDIR.
    if (const char* t = std::getenv("TMPDIR")) oldTmpdir_ = t;
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    // TMPDIR is already set at this point, since an agent process inherits the environment as it
    // is when the process starts.
    RenderFixture::SetUp();
    targetsession::ProviderOptions o;
    o.ToolsDir = tools_.path();
    o.AgentConnectionCreator = agent::NewConnectionCreator(tools_.path());
    targetSessions_ = targetsession::NewTargetSessionProvider(o);
    auto core = std::make_shared<const packages::PackageManager>(CORE_PACKAGE_DIR, "");
    // The agent has to be deployed into the tools directory before a query can start it, so a
    // failure here ends the setup.
    auto [result, err] = recipe::runtime::DeployMandatoryTools(Context::Background(), local_,
                                                               tool::deployer::kToolDeployNone, core, targetSessions_);
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  }
  void TearDown() override {
    // A test may leave its agent stopped. Agents are killed before the session and provider are
    // torn down, so neither is left dealing with a process that cannot answer.
    for (int pid : AgentPids()) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
    RenderFixture::TearDown();
    if (targetSessions_) targetSessions_->Shutdown();
    // An unset variable and an empty one are different states, so the old value is restored only
    // if there was one.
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
      // The prefix is 12 characters and ".port" is 5, together the 17 subtracted. For
      // quvex-agent_4312.port, 21 characters long, substr(12, 4) yields 4312.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) pids.push_back(std::stoi(n.substr(12, n.size() - 17)));
    }
    return pids;
  }
  // A run on the local target whose sources have no host mapping.
  run::RunID TargetRun(const std::vector<std::string>& paths) {
    // Storing a local target makes the run's files reachable. No source-code.json is added, so
    // host locations stay NULL.
    editMetadata = [](cdf::Metadata& md) {
      md.TargetConfig = nlohmann::ordered_json::parse(R"({"type":"local","value":{}})");
    };
    std::vector<testing::Sym> syms;
    // Each path gets its own symbol, because the source_files table is built from the symbols'
    // paths.
    for (size_t i = 0; i < paths.size(); ++i) syms.push_back({int64_t(i + 1), "f" + std::to_string(i), 3, "x", paths[i]});
    return MakeRun({testing::SymbolsFile(syms)});
  }
  std::shared_ptr<render::Session> Attribute(const run::RunID& run) {
    auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                           {"SourceCodeAttribution", std::string("sca"), testing::SymbolInputs({"source_files"})}});
    EXPECT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    for (const auto& st : s.Statuses) EXPECT_EQ(st, nullptr) << errors::TextOf(st);
    return s.Session;
  }

  // These directories are removed when the fixture object is destroyed, which happens after
  // TearDown, so they outlast the agents that use them.
  testsupport::TempDir ports_{"source-agent-ports"};
  testsupport::TempDir tools_{"source-agent-tools"};
  testsupport::TempDir files_{"source-agent-files"};
  std::shared_ptr<target::LocalTarget> local_ = std::make_shared<target::LocalTarget>();
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> oldTmpdir_;
};

TEST_F(SourceContentAgentTest, TargetFilesReadThroughTheAgent) {
  // The apostrophe, comma, space and double quotes check that the path reaches the agent unchanged
  // through CSV, SQL and the request.
  const std::string a = files_.path() + "/it's a, \"file\".c";
  run::testing::WriteFile(a, "int on_target;\n");
  auto run = TargetRun({a});
  auto s = Attribute(run);
  ASSERT_NE(s, nullptr);
  // Confirms that the content below cannot have come from a host file.
  EXPECT_EQ(Query(*s, "SELECT host_location FROM source_files"), (Table{{"NULL"}}));
  EXPECT_EQ(Query(*s, "SELECT source_file_id, content, CAST(failure_reasons AS VARCHAR) FROM load_source_contents('" +
                          run.Value + "', [1])"),
            (Table{{"1", "int on_target;\n", "[]"}}));
  EXPECT_EQ(Query(*s, "SELECT load_source_content('" + run.Value + "', 1)"), (Table{{"int on_target;\n"}}));
}

TEST_F(SourceContentAgentTest, CancelledQueryEndsAReadFromAStoppedAgent) {
  const std::string a = files_.path() + "/a.c";
  const std::string b = files_.path() + "/b.c";
  run::testing::WriteFile(a, "int a;\n");
  run::testing::WriteFile(b, "int b;\n");
  auto run = TargetRun({a, b});
  auto s = Attribute(run);
  ASSERT_NE(s, nullptr);
  // The agent is up and connected.
  EXPECT_EQ(Query(*s, "SELECT load_source_content('" + run.Value + "', 1)"), (Table{{"int a;\n"}}));
  // The read above started the agent, so exactly one port file is expected. More than one would
  // leave it unclear which process to stop.
  const auto pids = AgentPids();
  ASSERT_EQ(pids.size(), 1u);
  // SIGSTOP freezes the process but leaves its connections open, so a read waits for an answer
  // instead of failing at once.
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);

  // File 2 has not been read, so the cache cannot answer for the agent. Both the single and the
  // batch function have to react to cancellation.
  for (const std::string& sql : {"SELECT load_source_content('" + run.Value + "', 2)",
                                "SELECT * FROM load_source_contents('" + run.Value + "', [2])"}) {
    SCOPED_TRACE(sql);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The thread holds its own copy of the cancel function and waits 300 ms, giving the query time
    // to get as far as waiting for the agent.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    // The stopped agent never answers: the query ends only because it was
    // cancelled.
    auto accessor = query::NewNativeRowTableAccessor(ctx, *s->Database(), sql, 0);
    // Cancellation may surface when the accessor is created or when the first chunk is fetched, so
    // both places are checked.
    Error err = accessor.ok() ? nullptr : accessor.error();
    if (accessor.ok()) {
      auto chunk = (*accessor)->NextChunk();
      if (!chunk.ok()) err = chunk.error();
      (*accessor)->Close();
    }
    // The thread has to be joined before it leaves scope, as destroying a joinable std::thread
    // terminates the program.
    canceller.join();
    EXPECT_NE(err, nullptr);
  }
  // The session closes although the agent is still stopped.
  storage_.CloseRenderSession(s->ID());
}

// The same read over a real sshd on loopback, the agent started through
// the shipped launch script.
class SourceContentSshdTest : public testing::RenderFixture {};

TEST_F(SourceContentSshdTest, TargetFileReadThroughTheSshAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  // Declared first and so destroyed last: the key and the server remain available until the
  // provider and the sessions are done with them.
  conductor::testing::TestHome home;
  conductor::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(home.Key() + ".pub");
  testsupport::TempDir tools("source-sshd-tools");
  conductor::LocalCommandRunner local;
  auto host = conductor::buildTargetPlatform(conductor::kArchX86_64, conductor::kOSLinux, conductor::kHostGate, &local,
                                             nullptr);
  ASSERT_TRUE(host.ok());
  // The directory depends on the platform, so the agent has to be placed under the one built for
  // this host or the connection creator would not find it.
  const std::string agent_dir = agent::GetAgentPath(tools.path(), "target", *host);
  ASSERT_FALSE(agent_dir.empty());
  fs::create_directories(agent_dir);
  // The binary and its launch script are placed in the same directory by hand, since this test
  // does not run the deployment used by the other fixture.
  fs::create_symlink(QUVEX_AGENT_BINARY, agent_dir + "/quvex-agent");
  fs::copy_file(LAUNCH_SCRIPT, agent_dir + "/verify-and-launch.sh");
  targetsession::ProviderOptions o;
  o.ToolsDir = tools.path();
  o.AgentConnectionCreator = agent::NewConnectionCreator(tools.path());
  auto provider = targetsession::NewTargetSessionProvider(o);
  auto ssh = std::make_shared<target::SSHTarget>(
      std::vector<target::SSHHostConfig>{conductor::testing::Hop("127.0.0.1", sshd.port(), home.Key())});
  auto stored = target::JSONTargetFromEngine(ssh);
  ASSERT_TRUE(stored.ok());
  // The target goes through the same JSON form a run stores, so parsing it back is part of what is
  // tested.
  const util::OrderedJSON config = target::JSONTarget{*stored}.ToJSON();

  testsupport::TempDir files("source-sshd-files");
  const std::string path = files.path() + "/over ssh.c";
  run::testing::WriteFile(path, "int over_ssh;\n");
  // Set before the session starts, so its functions get the provider that can open SSH targets.
  targetSessions_ = provider;
  editMetadata = [&](cdf::Metadata& md) { md.TargetConfig = config; };
  auto run = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", path}})});
  auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                           {"SourceCodeAttribution", std::string("sca"), testing::SymbolInputs({"source_files"})}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_NE(s.Session, nullptr);
  EXPECT_EQ(Query(*s.Session, "SELECT content, CAST(failure_reasons AS VARCHAR) FROM "
                                                      "load_source_contents('" + run.Value + "', [1])"),
            (Table{{"int over_ssh;\n", "[]"}}));
  // Sessions close first, while the provider they use is still up; only then is it shut down and
  // expected to report no error.
  storage_.CloseAllRenderSessions();
  EXPECT_EQ(provider->Shutdown(), nullptr);
}

}  // namespace
}  // namespace lumetra::renderimpls
