// A tool script from a tools tree on disk, prepared, run and reformatted by
// the tool runner with the agent engine of a real quvex-agent started on this
// host, recording into a real run directory and its manifest.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/agentengine_testsupport.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/tool/privilege/privilege.h"
#include "quarv-engine/tool/runner.h"
#include "quarv-engine/tool/scripted/engineobject.h"
#include "quarv-engine/tool/scripted/scripted.h"
#include "quarv-engine/tool/test_fakes.h"

namespace lumetra::tool::scripted {
namespace {

namespace fs = std::filesystem;
using JSON = nlohmann::ordered_json;
using tool::testing::LogCapture;
using tool::testing::RecordingNotifier;
using tool::testing::RunFixture;

// The tool: counts the words of its "text" parameter with a shell on the
// target, in a temporary directory of the agent, keeps the count as a run
// file, and summarises it when reformatting. Asked for CPU cycles, it
// reports them bound to a series of its own.
constexpr const char* kToolScript = R"JS(// Word counter used by the runner's end-to-end test.
const words = require('./lib/words.js');

var rawPath = '';

var tool = {
  name: 'e2efixture',
  version: '1.0',
  description: { short: 'Word counter', long: 'Counts words with a shell on the target.' },
  parameters: [
    { id: 'text', label: 'Text', description: '', required: true, config: { type: 'input' } },
    { id: 'stage', label: 'Stage', description: '', required: true, config: { type: 'input' } },
  ],
  capabilityInterfaceVersion: '1.0',
  probe: async function (engine, context) {
    var wc = await engine.execCommand(['sh', '-c', 'command -v wc'], {});
    return { available: wc.rc === 0, capabilities: { 'counter.cpu_cycles': words.cycles('available', []) }, advice: [] };
  },
  validate: function (engine, context) {
    return [{ level: 'warning', messageCode: 'engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE',
              metadata: { capability: 'e2efixture.letters' } }];
  },
  run: async function (engine, context) {
    var stage = context.params.stage;
    await engine.startProgressTracker(stage);
    var dir = await engine.createTempDir();
    engine.log('info', 'counting in ' + dir);
    await engine.updateProgress(stage, 'counting', 25);
    var p = await engine.startProcess(
        ['sh', '-c', 'printf "%s\\n" "$1" > "$2/input.txt" && wc -w < "$2/input.txt"', 'sh', context.params.text, dir],
        { stdout: { redirect: 'STREAM' } });
    var out = '';
    for await (const chunk of p.stdout) out += chunk;
    var done = await p.wait();
    if (done.exitCode !== 0) throw new Error('counting failed with exit code ' + done.exitCode);
    var raw = await engine.createRunFile('raw/count.txt', { name: 'e2efixture/raw', version: '1.0' });
    await raw.append(out.trim() + '\n');
    await raw.close();
    rawPath = raw.path();
    await engine.updateProgress(stage, 'counted', 100);
    await engine.endProgress(stage);
    if (context.capabilityRequest) {
      await engine.addToolCapability('series.words', { name: 'tool_capabilities/counter', version: '1.0' },
                                     { state: 'collected', payload: { key_type: 1, series_id: 7 } });
      var cycles = words.cycles('collected', ['series.words']);
      await engine.addToolCapability('counter.cpu_cycles', cycles.componentType,
                                     { state: cycles.state, payload: cycles.payload });
    }
  },
  reformat: async function (engine, context) {
    var count = parseInt(await engine.readHostFile(rawPath), 10);
    var summary = await engine.createRunFile('summary.json', { name: 'e2efixture/summary', version: '1.0' });
    await summary.append(JSON.stringify(words.summary(context.params.text, count, engine.toolsRoot())) + '\n');
    await summary.close();
  },
  onStop: function () {},
  onCancel: function () {},
};
)JS";

constexpr const char* kHelperScript = R"JS(module.exports = {
  cycles: function (state, series) {
    return { componentType: { name: 'tool_capabilities/cpu_counter', version: '1.0' }, state: state,
             payload: { title: 'CPU Cycles', units: 'cycles',
                        bindings: series.map(function (s) { return { seriesCapabilityId: s }; }) } };
  },
  summary: function (text, count, root) { return { words: count, first: text.split(' ')[0], toolsRoot: root }; },
};
)JS";

// Records output files in the run the way a recipe run does: the file is
// made at its place in the run, then entered in the manifest.
class RunFiles final : public FileCollector, public ComponentPathProvider {
 public:
  explicit RunFiles(run::RunManifestUpdater* updater) : updater_(updater) {}
  Result<std::string> AddComponent(const std::string& entity_dir, const std::string& type,
                                   const std::string& file_name) override {
    std::string path = (fs::path(entity_dir) / file_name).lexically_normal().string();
    if (Error err = updater_->AddComponent(path, cdf::ComponentType{type, "1.0"})) return err;
    return updater_->ComponentPath(path);
  }
  Result<std::string> ComponentPath(const std::string& entity_dir, const std::string& file_name) override {
    return updater_->ComponentPath((fs::path(entity_dir) / file_name).lexically_normal().string());
  }
  Error QueueFileRetrieval(const std::string&, const std::string&, const std::string&, const std::string&,
                           const tool::TransferOptions&) override {
    return errors::New("this test retrieves no files");
  }

 private:
  run::RunManifestUpdater* updater_;
};

// The user-message file of the run.
class RunStore final : public run::ComponentStore {
 public:
  explicit RunStore(run::RunManifestUpdater* updater) : updater_(updater) {}
  Result<std::string> StoreComponent(std::string_view rel, const cdf::ComponentType& type) override {
    if (Error err = updater_->AddComponent(rel, type)) return err;
    std::string path = updater_->ComponentPath(rel);
    fs::create_directories(fs::path(path).parent_path());
    return path;
  }

 private:
  run::RunManifestUpdater* updater_;
};

std::string Text(const Error& e) { return errors::TextOf(e); }

class ToolRunOnRealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(agent_.Client(), nullptr);
    // The tools tree: the tool's file and a helper it requires.
    tools_root_ = tools_.path + "/tools";
    fs::create_directories(tools_root_ + "/e2efixture/lib");
    std::ofstream(tools_root_ + "/e2efixture/e2efixture.js") << kToolScript;
    std::ofstream(tools_root_ + "/e2efixture/lib/words.js") << kHelperScript;
    const std::string file = tools_root_ + "/e2efixture/e2efixture.js";
    auto source = LoadFromSource(agenttest::Slurp(file), file);
    ASSERT_TRUE(source.ok()) << Text(source.error());
    registry_.RegisterTool(*source);

    store_ = std::make_unique<RunStore>(run_.Updater());
    auto closer = writer_->Open(*store_);
    ASSERT_TRUE(closer.ok()) << Text(closer.error());
    close_messages_ = *closer;

    // The engine as recipe execution builds it.
    conn_ = agent::NewAgentConn(agent_.Client());
    auto [ctx, cancel] = Context::WithCancel(tool::testing::WithCapture(Context::Background(), logs_));
    ctx_ = ctx;
    cancel_ctx_ = cancel;
    auto [cctx, release] = conn_->BindContext(Context::WithoutCancel(ctx));
    release_ = release;
    AgentEngineOptions o;
    o.client = agent_.Client();
    o.notifier = notifier_;
    o.userMessageWriter = writer_;
    o.execCtx = ctx;
    o.cleanupCtx = cctx;
    o.targetPlatform = {"x86_64", "Linux"};
    o.privilegeSession = std::make_shared<privilege::PrivilegeSessionImpl>(agent_.Client(), "Linux");
    engine_ = std::make_shared<AgentEngine>(std::move(o));

    locality_.Name = kTargetLocality;
    locality_.Engine = engine_;
    locality_.FileCollector = std::make_shared<RunFiles>(run_.Updater());
    locality_.CapabilityPublisher = run_.publisher;
    locality_.ToolsRoot = tools_root_;
  }
  void TearDown() override {
    if (cancel_ctx_) cancel_ctx_();
    if (release_) release_(nullptr);
  }

  IntegrationContext Invocation(int index, const std::string& text, const std::string& stage) {
    IntegrationContext c;
    c.Name = "e2efixture";
    c.Version = "1.0";
    c.InvocationIndex = index;
    c.OutputEntityDir = OutputEntityDir(c.Name, index);
    c.Params = scriptutils::ValueMap{{"text", text}, {"stage", stage}};
    c.Ctx = ctx_;
    c.DefaultEngineLocality = locality_;
    return c;
  }

  // The temporary directories the runs logged, in log order.
  std::vector<std::string> CountingDirs() const {
    std::vector<std::string> out;
    for (const auto& e : logs_->Entries()) {
      if (e.message.rfind("counting in ", 0) == 0) out.push_back(e.message.substr(12));
    }
    return out;
  }

  // The stage events of one tracker, as "kind message percent error".
  std::vector<std::string> StageEvents(const std::string& stage) const {
    std::vector<std::string> out;
    for (const auto& e : notifier_->Events()) {
      if (e.info.Name != stage) continue;
      std::string line = e.kind;
      if (e.kind == "progress") {
        line += " " + e.progress.Message + " " + std::to_string(e.progress.Sent) + "/" + std::to_string(e.progress.Max);
        line += e.progress.Unit == notifiers::ProgressUnit::Percent ? "%" : "?";
      }
      if (e.kind == "end") line += " [" + e.err + "]";
      out.push_back(line);
    }
    return out;
  }

  tool::testing::RealAgent agent_;
  agenttest::TempDir tools_;
  std::string tools_root_;
  Registry registry_;
  RunFixture run_;
  std::unique_ptr<RunStore> store_;
  std::shared_ptr<run::ConcreteUserMessageWriter> writer_ = std::make_shared<run::ConcreteUserMessageWriter>();
  run::Closer close_messages_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<agent::AgentConn> conn_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_ctx_;
  agent::CancelCauseFunc release_;
  std::shared_ptr<AgentEngine> engine_;
  EngineLocality locality_;
  cmdsync::Signal stop_, cancel_;
};

TEST_F(ToolRunOnRealAgent, PreparesRunsAndReformatsIntoTheRun) {
  // One plain invocation and one asked for CPU cycles.
  std::vector<IntegrationContext> ctxs{Invocation(0, "alpha beta gamma", "count.plain"),
                                       Invocation(1, "one two three four five", "count.cycles")};
  ctxs[1].CapabilityRequest =
      std::make_shared<capabilities::CapabilityRequest>(capabilities::CapabilityRequest{{"counter.cpu_cycles"}, {}});

  // What recipe execution does first for an invocation with a request: its
  // tools-used entry, then the request, stored in canonical form.
  ASSERT_EQ(run_.Updater()->AddToolOutput("e2efixture", "1.0", 1), nullptr);
  ASSERT_EQ(PersistCounterRequest(ctxs[1]), nullptr);

  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  for (const auto& e : prep.Errors) ASSERT_EQ(e, nullptr) << Text(e);
  ASSERT_TRUE(prep.Prepared.has_value());
  // Both discoveries were probed through the agent.
  for (const auto& c : ctxs) {
    ASSERT_NE(c.Discovery, nullptr);
    EXPECT_TRUE(c.Discovery->Available);
    EXPECT_EQ(c.Discovery->Capabilities.count("counter.cpu_cycles"), 1u);
  }
  EXPECT_EQ(agent_.Recorder().Count("ExecCommand"), 2);

  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, std::move(*prep.Prepared), run_.Updater());
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) EXPECT_EQ(e, nullptr) << Text(e);

  // The outputs of the run and of the reformat, in the run and its manifest.
  EXPECT_EQ(run_.Read("tool/e2efixture/0/raw/count.txt"), "3\n");
  EXPECT_EQ(run_.Read("tool/e2efixture/1/raw/count.txt"), "5\n");
  EXPECT_EQ(run_.Read("tool/e2efixture/0/summary.json"),
            "{\"words\":3,\"first\":\"alpha\",\"toolsRoot\":\"" + tools_root_ + "\"}\n");
  EXPECT_EQ(run_.Read("tool/e2efixture/1/summary.json"),
            "{\"words\":5,\"first\":\"one\",\"toolsRoot\":\"" + tools_root_ + "\"}\n");
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"tool/e2efixture/0/raw/count.txt", "e2efixture/raw"},
           {"tool/e2efixture/0/summary.json", "e2efixture/summary"},
           {"tool/e2efixture/1/raw/count.txt", "e2efixture/raw"},
           {"tool/e2efixture/1/summary.json", "e2efixture/summary"},
           {"tool/e2efixture/1/requests/counter_collection.json", "tool_requests/counter_collection"},
           {"tool/e2efixture/1/capabilities/series.words.json", "tool_capabilities/counter"},
           {"tool/e2efixture/1/capabilities/counter.cpu_cycles.json", "tool_capabilities/cpu_counter"}}) {
    auto entry = run_.Entry(path);
    ASSERT_TRUE(entry.has_value()) << path;
    EXPECT_EQ(entry->ComponentType.Name, type) << path;
  }
  // The request, and the counter outcome that was held back until the
  // reformat had ended.
  EXPECT_EQ(run_.Read("tool/e2efixture/1/requests/counter_collection.json"),
            "{\"required\":[\"counter.cpu_cycles\"],\"optional\":[]}\n");
  EXPECT_EQ(run_.Read("tool/e2efixture/1/capabilities/counter.cpu_cycles.json"),
            "{\"payload\":{\"bindings\":[{\"seriesCapabilityId\":\"series.words\"}],\"title\":\"CPU Cycles\","
            "\"units\":\"cycles\"},\"state\":\"collected\"}\n");
  // The runner entered the invocation without a request as a tool used,
  // after the one recipe execution entered.
  auto used = run_.Manifest().ToolsUsed;
  ASSERT_EQ(used.size(), 2u);
  for (const auto& u : used) {
    EXPECT_EQ(u.Tool, "e2efixture");
    EXPECT_EQ(u.Version, "1.0");
  }
  EXPECT_EQ(used[0].Invocation, 1);
  EXPECT_EQ(used[1].Invocation, 0);

  // Each run's stage was started, moved and ended.
  for (const char* stage : {"count.plain", "count.cycles"}) {
    EXPECT_EQ(StageEvents(stage), (std::vector<std::string>{"start", "progress counting 25/100%",
                                                            "progress counted 100/100%", "end []"}))
        << stage;
  }

  // The validation warning of each invocation reached the run's user messages.
  ASSERT_EQ(close_messages_(), nullptr);
  std::istringstream lines(run_.Read(run::kUserMessagesPath));
  int warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    auto j = JSON::parse(line);
    EXPECT_EQ(j["severity"], "warning") << line;
    EXPECT_NE(j["message"].get<std::string>().find("Optional tool capability e2efixture.letters is unavailable"),
              std::string::npos)
        << line;
    ++warnings;
  }
  EXPECT_EQ(warnings, 2);

  // The processes ran on the agent, each in a temporary directory of its own
  // that holds what the shell wrote there until the engine is cleaned up.
  for (const char* m : {"CreateTempDir", "StartProcess", "StreamStdout", "WaitProcess"}) {
    EXPECT_EQ(agent_.Recorder().Count(m), 2) << m;
  }
  auto logged = tool::testing::LoggedMethods(agent_.Log());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "StartProcess"), 2) << agent_.Log();
  auto dirs = CountingDirs();
  ASSERT_EQ(dirs.size(), 2u) << logs_->AllText();
  std::set<std::string> inputs;
  for (const auto& d : dirs) inputs.insert(agenttest::Slurp(d + "/input.txt"));
  EXPECT_EQ(inputs, (std::set<std::string>{"alpha beta gamma\n", "one two three four five\n"}));
  agent_.Recorder().Clear();
  engine_->Cleanup();
  for (const auto& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_EQ(agent_.Recorder().Count("Rm"), 2);
  EXPECT_EQ(agent_.Recorder().Count("ReleaseProcessHandles"), 1);
}

}  // namespace
}  // namespace lumetra::tool::scripted
