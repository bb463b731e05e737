// Recipe runs from start to end on this host as the target: a recipe script
// parsed by the recipe parser, the run stage list, the core package's agent
// deployed into a temporary deploy root and a tool integration of a
// temporary extension package that writes files on the target and hands
// them to the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/runtime/mandatory.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recipe/runtime/testsupport.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingNotifier;

std::string Text(const Error& e) { return errors::TextOf(e); }

// A file that cannot be opened reads as an empty string, so comparing two missing files would
// succeed; the main test checks a size for that reason. Binary mode keeps the bytes unchanged.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blank lines, such as one at the end, are skipped. A line that is not valid JSON makes parse
// throw, which fails the calling test.
std::vector<nlohmann::json> JSONLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Polls every 20 milliseconds and returns false at the limit without failing the test, so a caller
// can clean up first. The steady clock keeps the limit independent of changes to the system time.
bool WaitForFile(const fs::path& p, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The tool: writes three files in a temporary directory of the target's
// agent, keeps copies in the marks directory for comparison, and hands them
// to the run as an immediate, a background and a compressed output. With
// the parameter "wait" it then runs until stopped or cancelled.
std::string ToolScript(const fs::path& marks) {
  // The marks path is pasted into single-quoted JavaScript strings, so it must hold no quote or
  // backslash. In the first shell command the extra sh is $0, which makes the temporary directory
  // $1 and the marks directory $2. The waiting file is written after all three outputs were
  // emitted. The short sleeps are awaited, which gives onStop and onCancel a chance to set their
  // flags.
  return R"JS(var state = { stopped: false, cancelled: false };
var tool = {
  name: 'e2etool',
  version: '1.0',
  description: { short: 'e2e', long: '' },
  parameters: [ { id: 'wait', label: 'Wait', description: '', required: false, config: { type: 'input' } } ],
  probe: async function (engine, context) { return { available: true, capabilities: {}, advice: [] }; },
  validate: function (engine, context) { return []; },
  run: async function (engine, context) {
    var dir = await engine.createTempDir();
    var r = await engine.execCommand(['sh', '-c',
        'head -c 300000 /dev/urandom > "$1/a.bin" && head -c 200000 /dev/urandom > "$1/b.bin" && ' +
        'head -c 100000 /dev/urandom > "$1/c.bin" && cp "$1"/a.bin "$1"/b.bin "$1"/c.bin "$2"/',
        'sh', dir, ')JS" +
         marks.string() + R"JS('], {});
    if (r.rc !== 0) throw new Error('writing failed: ' + r.stderr);
    await engine.emitOutput(dir + '/a.bin', 'a.bin', { name: 'e2e/a', version: '1.0' }, { immediateRetrieval: true });
    await engine.emitOutput(dir + '/b.bin', 'b.bin', { name: 'e2e/b', version: '1.0' }, { backgroundTransfer: true });
    await engine.emitOutput(dir + '/c.bin', 'c.bin', { name: 'e2e/c', version: '1.0' }, { compressed: true });
    if (context.params.wait === 'yes') {
      await engine.execCommand(['sh', '-c', 'echo > "$1"/waiting', 'sh', ')JS" +
         marks.string() + R"JS('], {});
      while (!state.stopped && !state.cancelled) await engine.execCommand(['sleep', '0.05'], {});
    }
  },
  reformat: async function (engine, context) {},
  onStop: function () { state.stopped = true; },
  onCancel: function () { state.cancelled = true; },
};
)JS";
}

// The recipe: runs the tool on the requested workload; `fail` makes a
// second run stage throw.
std::string RecipeScript(bool wait, bool fail) {
  // The text is joined from pieces so that the two switches can change it: wait becomes the tool's
  // parameter, and fail adds a stage behind the one that runs the tool.
  std::string s = R"JS(var recipe = {
  Name: "e2e", Title: "e2e", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "Running the tool", Description: "", Exec: function (api) {
      api.logInfo("running the tool");
      api.writeUserMessage("warn", "the tool is about to run");
      api.runTools({toolConfigs: [{name: "e2etool", params: {wait: ")JS";
  s += wait ? "yes" : "no";
  s += R"JS("}, workload: api.getWorkload(), env: {}}]});
    }},
)JS";
  // Placed after the tool's stage, so outputs have already been handed to the run when this one
  // throws.
  if (fail) s += R"JS(    {Name: "Failing", Description: "", Exec: function (api) { throw new Error("stage broke"); }},
)JS";
  s += R"JS(  ],
  ReadyStages: [], RenderStages: [],
};
)JS";
  return s;
}

// Gives each test its own deploy root, run directory and extension package. The configurations
// made within one test share the sessions, packages, runs and commands, so a second run meets the
// same target as the first.
class RecipeRunOnThisHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional tells a variable that was not set from one set to an empty value, so TearDown
    // can restore either. TMPDIR then points to a directory of this test, where TearDown looks for
    // the agents' port files.
    if (const char* t = std::getenv("TMPDIR")) oldTmpdir_ = t;
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    root_ = fs::path(dir_.path());
    marks_ = root_ / "marks";
    fs::create_directories(marks_);
    fs::create_directories(root_ / "deploy");
    const fs::path integrations = root_ / "ext/e2e/tool-integrations";
    fs::create_directories(integrations);
    fs::create_directories(root_ / "ext/e2e/tools");
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before the package manager is created.
    std::ofstream(integrations / "e2etool.js") << ToolScript(marks_);
    auto c = run::RunCollection::NewRunCollectionWithSecondaryPaths((root_ / "runs").string(), {});
    // A failed assertion leaves SetUp early with sessions_ still null, which is why TearDown
    // checks it.
    ASSERT_TRUE(c.ok());
    runs_ = *c;
    targetsession::ProviderOptions o;
    o.ToolsDir = (root_ / "deploy").string();
    // The connection creator gets the same directory as the session provider, so the agent is
    // looked for where it is deployed.
    o.AgentConnectionCreator = agent::NewConnectionCreator(o.ToolsDir);
    sessions_ = targetsession::NewTargetSessionProvider(o);
    // The core package supplies the agent, and the ext directory supplies the tool integration
    // written above.
    pm_ = std::make_shared<packages::PackageManager>(CORE_PACKAGE_DIR, (root_ / "ext").string());
  }
  void TearDown() override {
    // Sessions are closed first; the loop below then ends agent processes that are still running.
    if (sessions_) (void)sessions_->Shutdown();
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      // The prefix has 12 characters and the suffix 5, and the digits between them are the process
      // ID. For quvex-agent_1234.port, 21 characters long, substr(12, 4) yields 1234.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
    if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Writes the script to a file, parses it and builds a configuration for this host. A parse
  // failure is recorded and null returned, so callers check the pointer before they use it.
  std::shared_ptr<StageConfiguration> Config(const std::string& recipe_text,
                                             std::shared_ptr<const tool::Workload> workload = nullptr) {
    // The running number gives every configuration its own file, so a second one in the same test
    // does not overwrite the first.
    const fs::path path = root_ / ("recipe" + std::to_string(recipes_++) + ".js");
    std::ofstream(path, std::ios::binary) << recipe_text;
    recipeparser::RecipeParserJS parser;
    auto parsed = parser.ParseRecipe(path.string(), recipe_text);
    // EXPECT is used because the fatal ASSERT forms cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(parsed.ok()) << Text(parsed.error());
    if (!parsed.ok()) return nullptr;
    auto config = std::make_shared<StageConfiguration>();
    config->Recipe = std::make_shared<recipe::Recipe>(std::move(*parsed));
    auto rc = std::make_shared<recipe::RecipeCtx>();
    rc->Metadata = recipe::RecipeMetadata{"e2e", "1.0.0", "1.0"};
    rc->RecipePath = path.string();
    rc->Target = std::make_shared<target::LocalTarget>();
    rc->TargetName = "local";
    // Without a workload from the caller the run is system-wide, so no process is attached to and
    // no PID validation stage is added.
    rc->OrigWorkload = workload ? workload : std::make_shared<tool::WorkloadSystemWide>();
    rc->ToolVersions = {{"e2etool", "1.0"}};
    config->Ctx = rc;
    config->RunCollection = runs_;
    config->ToolDeploymentType = tool::deployer::kToolDeployAuto;
    config->TargetSessions = sessions_;
    config->PackageManager = pm_;
    // Needed for the compressed output, which the main test looks for as c.bin.zst.
    config->FeatureFlags.RunComponentCompression = true;
    return config;
  }

  // What a finished job left behind. Without a created event the ID, the directory and the
  // metadata stay empty.
  struct Outcome {
    Error err;
    std::string runID;
    fs::path runDir;
    nlohmann::json metadata;
  };
  // Passes the fixture's command map, so a test can send a command to the running job by its run
  // ID.
  std::shared_ptr<RecipeJob> Start(const std::shared_ptr<StageConfiguration>& config,
                                   const std::shared_ptr<RecordingNotifier>& caller, bool detach = false) {
    return StartRecipeJob(Context::Background(), config, std::make_shared<RunStageFactory>(), caller, commands_,
                          detach);
  }
  // Takes the job's result before it reads any file, so metadata.json is read in its final state.
  // The run ID comes from the created event the caller was sent.
  Outcome Finish(const std::shared_ptr<RecipeJob>& job, const std::shared_ptr<RecordingNotifier>& caller) {
    Outcome o;
    o.err = job->Result();
    for (const auto& e : caller->Events()) {
      if (e.kind == "created") o.runID = e.runID;
    }
    if (!o.runID.empty()) {
      o.runDir = runs_->GetRunPath(run::RunID{o.runID});
      o.metadata = nlohmann::json::parse(Slurp(o.runDir / "metadata.json"));
    }
    return o;
  }
  // What a target preparation does before a recipe is checked on it.
  void DeployAgent() {
    // The readiness list connects to the agent before its own deployment stages, so the agent has
    // to be in the deploy root beforehand.
    auto [result, err] = DeployMandatoryTools(Context::Background(), std::make_shared<target::LocalTarget>(),
                                              tool::deployer::kToolDeployAuto, pm_, sessions_);
    ASSERT_EQ(err, nullptr) << Text(err);
  }
  // Waits for the created event for up to 6000 rounds of 10 milliseconds, about a minute, and
  // returns an empty string if none came.
  std::string RunIDOf(const std::shared_ptr<RecordingNotifier>& caller) {
    for (int i = 0; i < 6000; ++i) {
      for (const auto& e : caller->Events()) {
        if (e.kind == "created") return e.runID;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // Members are destroyed in reverse order, so the directories declared here outlive the managers
  // that work in them.
  testsupport::TempDir dir_{"recipe-e2e"};
  testsupport::TempDir ports_{"recipe-e2e-ports"};
  std::optional<std::string> oldTmpdir_;
  fs::path root_, marks_;
  int recipes_ = 0;
  std::shared_ptr<run::RunCollection> runs_;
  std::shared_ptr<targetsession::TargetSessionProvider> sessions_;
  std::shared_ptr<packages::PackageManager> pm_;
  // Shared by all jobs of a test; entries are addressed by run ID.
  std::shared_ptr<cmdsync::CommandStateMap> commands_ = cmdsync::NewCommandStateMap();
};

// Follows one successful run through everything it leaves behind: the deployed agent, metadata,
// log, recipe copy, outputs, manifest and the events sent to the caller.
TEST_F(RecipeRunOnThisHost, MainRoad) {
  auto config = Config(RecipeScript(false, false));
  ASSERT_NE(config, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  auto job = Start(config, caller);
  Outcome o = Finish(job, caller);
  ASSERT_EQ(o.err, nullptr) << Text(o.err);
  ASSERT_FALSE(o.runID.empty());

  // The agent bundle deployed into the deploy root.
  bool extracted = false;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "deploy")) {
    // The marker lies two levels down, in a directory below quvex-agent, hence the two parent_path
    // steps before the name is compared.
    if (e.path().filename() == ".extracted" && e.path().parent_path().parent_path().filename() == "quvex-agent") {
      extracted = true;
    }
  }
  EXPECT_TRUE(extracted);

  EXPECT_EQ(o.metadata.value("run.result", ""), "success");
  EXPECT_FALSE(o.metadata.value("run.end_time", "").empty());
  EXPECT_TRUE(o.metadata.contains("run.size_bytes"));
  // The default is false, so a missing key fails as well.
  EXPECT_EQ(o.metadata.value("run.supports_stop", false), true);

  auto log = JSONLines(o.runDir / "log.json");
  ASSERT_FALSE(log.empty());
  // rfind with position 0 matches at the start alone, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(log.front()["message"].get<std::string>().rfind("Starting run using ", 0), 0u);
  EXPECT_EQ(log.back()["message"], "Recipe run complete");

  EXPECT_EQ(Slurp(o.runDir / "recipe/source/recipe.js"), Slurp(config->Ctx->RecipePath));
  // The script's user message, in the run's message file.
  EXPECT_THAT(Slurp(o.runDir / "user_messages/user_messages.json"), HasSubstr("the tool is about to run"));
  bool logged_line = false;
  for (const auto& line : log) logged_line = logged_line || line["message"] == "running the tool";
  EXPECT_TRUE(logged_line);
  // Read from the collection state in the configuration, the same object the target information
  // stage gets its paths from.
  const auto& info_paths = config->CollectionState->TargetInfoCollector.TargetCollectionPath;
  ASSERT_EQ(info_paths.size(), 3u);
  for (const auto& p : info_paths) EXPECT_GT(fs::file_size(p), 0u) << p;
  EXPECT_TRUE(fs::exists(o.runDir / stages::kTargetPIDsComponentPath));

  // The tool's outputs, byte for byte.
  EXPECT_EQ(Slurp(o.runDir / "tool/e2etool/0/a.bin"), Slurp(marks_ / "a.bin"));
  EXPECT_EQ(Slurp(o.runDir / "tool/e2etool/0/b.bin"), Slurp(marks_ / "b.bin"));
  const fs::path restored = root_ / "c.restored";
  // The third output is stored compressed, so it is unpacked with the zstd command before the
  // comparison. The command must be installed on the host, and the quotes keep the shell from
  // splitting the paths.
  ASSERT_EQ(std::system(("zstd -q -d -f -o '" + restored.string() + "' '" +
                         (o.runDir / "tool/e2etool/0/c.bin.zst").string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(Slurp(restored), Slurp(marks_ / "c.bin"));
  // Guards the comparisons above: two missing files would both read as empty and compare equal.
  EXPECT_EQ(Slurp(marks_ / "a.bin").size(), 300000u);

  auto manifest = nlohmann::json::parse(Slurp(o.runDir / "manifest.json"));
  ASSERT_TRUE(manifest["toolsUsed"].is_array());
  ASSERT_EQ(manifest["toolsUsed"].size(), 1u);
  EXPECT_EQ(manifest["toolsUsed"][0]["tool"], "e2etool");
  EXPECT_EQ(manifest["toolsUsed"][0]["version"], "1.0");
  EXPECT_EQ(manifest["toolsUsed"][0]["invocation"], 0);
  // An entry without the key counts as settled. One still pending would mean that the run ended
  // before its transfer was entered as complete.
  for (const auto& entry : manifest["entries"]) EXPECT_FALSE(entry.value("pending", false)) << entry.dump();

  // Every stage started and ended in list order, and both retrievals ran.
  std::vector<std::string> lines = caller->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "created");
  std::vector<std::string> starts, ends;
  int count = 0;
  for (const auto& e : caller->Events()) {
    if (e.info.Num == 0) continue;  // the transfer manager's own stages
    // The comma joins both assignments under the one condition, so count ends as the total that
    // came with the last started stage.
    if (e.kind == "start") starts.push_back(e.info.Name), count = e.info.Count;
    if (e.kind == "end") ends.push_back(e.info.Name);
  }
  // As many starts as the announced total means that no stage of the list was left out.
  EXPECT_EQ(static_cast<int>(starts.size()), count);
  // Stages run one after another, so the order of the ends must equal that of the starts.
  EXPECT_EQ(starts, ends);
  EXPECT_EQ(starts.front(), "Establishing connection to target");
  EXPECT_EQ(starts.back(), "Waiting for transfers to complete");
  // The transfer manager reports its stages with position 0 of 0, outside the list's numbering;
  // the loop above skips them for that reason.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "start 0/0 Retrieving recipe artifacts (required)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "start 0/0 Retrieving recipe artifacts (background)"), lines.end());
}

TEST_F(RecipeRunOnThisHost, DetachedCallerIsReleasedBeforeBackgroundTransfers) {
  auto config = Config(RecipeScript(false, false));
  ASSERT_NE(config, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  // The last argument starts the job detached, so the caller may go once the first phase is over.
  auto job = Start(config, caller, true);
  // The signal closes first; the job's result follows.
  while (!job->Phase1Done().WaitFor(10ms)) ASSERT_FALSE(job->Done().IsClosed());
  Outcome o = Finish(job, caller);
  ASSERT_EQ(o.err, nullptr) << Text(o.err);
  // The caller was released before the background transfers began, so it must have seen none of
  // their events.
  for (const auto& l : caller->Lines()) EXPECT_EQ(l.find("(background)"), std::string::npos) << l;
  // The background output arrives all the same, because Finish waits for the whole job and not
  // just for the first phase.
  EXPECT_EQ(Slurp(o.runDir / "tool/e2etool/0/b.bin"), Slurp(marks_ / "b.bin"));
  EXPECT_EQ(o.metadata.value("run.result", ""), "success");
}

TEST_F(RecipeRunOnThisHost, FailingStageReleasesTheLockAndDropsOutputs) {
  auto config = Config(RecipeScript(false, true));
  ASSERT_NE(config, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  // Start is called inside the argument list, as the test needs no access to the job while it
  // runs.
  Outcome o = Finish(Start(config, caller), caller);
  ASSERT_NE(o.err, nullptr);
  EXPECT_THAT(Text(o.err), HasSubstr("stage broke"));
  EXPECT_EQ(o.metadata.value("run.result", ""), "failure_recipe_stage");
  // After a failed run the fetched outputs are rolled back.
  EXPECT_FALSE(fs::exists(o.runDir / "tool/e2etool/0/a.bin"));
  auto lines = caller->Lines();
  // The release stage has to run even though an earlier stage threw, or the target would stay
  // locked.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("Releasing target lock") != std::string::npos; }),
            lines.end());

  // The lock is free: a second run on the target goes through.
  auto again = Config(RecipeScript(false, false));
  auto caller2 = std::make_shared<RecordingNotifier>();
  Outcome second = Finish(Start(again, caller2), caller2);
  EXPECT_EQ(second.err, nullptr) << Text(second.err);
  EXPECT_EQ(second.metadata.value("run.result", ""), "success");
}

TEST_F(RecipeRunOnThisHost, CancelDuringTheToolRun) {
  auto config = Config(RecipeScript(true, false));
  ASSERT_NE(config, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  auto job = Start(config, caller);
  // Commands are addressed by run ID, so the test needs it while the run is still going.
  const std::string id = RunIDOf(caller);
  ASSERT_FALSE(id.empty());
  // The file appears once the tool has emitted its outputs and is about to loop, so the cancel
  // surely meets a running tool.
  ASSERT_TRUE(WaitForFile(marks_ / "waiting"));
  ASSERT_EQ(commands_->Write(run::RunID{id}, cmdsync::kCommandCancel), nullptr);
  Outcome o = Finish(job, caller);
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(testsupport::CodeOf(o.err), "engine.common.USER_CANCELED");
  // The result is the same as for a script that throws; a cancel is told apart by the error code
  // and the error text.
  EXPECT_EQ(o.metadata.value("run.result", ""), "failure_recipe_stage");
  EXPECT_EQ(o.metadata.value("run.error", ""), "The operation was canceled.");

  // A cancelled run must give the lock back too, which a complete second run shows.
  auto again = Config(RecipeScript(false, false));
  auto caller2 = std::make_shared<RecordingNotifier>();
  Outcome second = Finish(Start(again, caller2), caller2);
  EXPECT_EQ(second.err, nullptr) << Text(second.err);
}

TEST_F(RecipeRunOnThisHost, AttachedWorkloadEndStopsTheTools) {
  // The child is the workload to be profiled: a process that does nothing and that the test can
  // end whenever it likes.
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  // The child replaces itself with sleep. Should that fail, it leaves through _exit, so that it
  // does not go on to run the test framework's code a second time.
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto attach = std::make_shared<tool::WorkloadAttach>();
  // A positive PID adds the validation stage to the list, which the last check of this test looks
  // for.
  attach->PID = sleeper;
  auto config = Config(RecipeScript(true, false), attach);
  ASSERT_NE(config, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  auto job = Start(config, caller);
  // The result is kept and asserted later, so the sleeper is killed and reaped and the job
  // finished even if the wait failed. Reaping matters: a killed child that nobody waited for still
  // occupies its PID.
  const bool waiting = WaitForFile(marks_ / "waiting");
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  Outcome o = Finish(job, caller);  // ends once the run saw the workload end
  ASSERT_TRUE(waiting);
  // The end of the workload stops the tools in an orderly way, so the run counts as a success,
  // unlike a cancel.
  EXPECT_EQ(o.err, nullptr) << Text(o.err);
  EXPECT_EQ(o.metadata.value("run.result", ""), "success");
  bool stopped = false;
  for (const auto& line : JSONLines(o.runDir / "log.json")) {
    if (line["message"] == "Workload monitor stopping tools") {
      stopped = true;
      // The reason sets this stop apart from one with another cause.
      EXPECT_EQ(line["context"]["reason"], "profiled workload ended");
    }
  }
  EXPECT_TRUE(stopped);
  auto lines = caller->Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("Validating selected PID matches a process running on the target") !=
                                  std::string::npos;
                         }),
            lines.end());
}

// ---- readiness and parameters on this host ----

// A script stage of the test: counts its runs and does what `body` says.
class ScriptFake final : public recipe::ParameterOptionsStage {
 public:
  // RequiresTools answers with the given flag, and recipe information deploys tools just when some
  // option stage says true.
  ScriptFake(std::string name, bool requires_tools = false) : name_(std::move(name)), requiresTools_(requires_tools) {}
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& sc) override {
    // Counted before the body is called, so a stage that fails is counted too.
    ++runs;
    // Without a body the stage succeeds and does nothing.
    if (body) return body(exec, sc);
    return {};
  }
  std::string Name() const override { return name_; }
  bool RequiresTools() const override { return requiresTools_; }
  std::function<recipe::StageResult(recipe::ExecutionContext*, recipe::StageContext&)> body;
  // Atomic, so a test may read it from a thread other than the one that ran the stage.
  std::atomic<int> runs{0};

 private:
  std::string name_;
  bool requiresTools_;
};

// A provider whose sessions cannot reach their agent.
class NoAgentSession final : public targetsession::TargetSession {
 public:
  // Wraps a real session and forwards to it. TargetAgent alone is replaced, so connecting,
  // platform and tools directory work and the failure is confined to the agent.
  explicit NoAgentSession(std::shared_ptr<targetsession::TargetSession> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Error CloseTargetAgent() override { return inner_->CloseTargetAgent(); }
  Result<std::shared_ptr<targetsession::TargetConnection>> Connect(
      const Context& ctx, const std::vector<targetsession::ConnectOptions>& options) override {
    return inner_->Connect(ctx, options);
  }
  std::string ResolveToolsDir() override { return inner_->ResolveToolsDir(); }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context&) override {
    // Returned without asking the inner session, even if an agent is running on the target.
    return Error(message::New("engine.agent.connection.TRANSPORT_ERROR"));
  }
  Result<conductor::TargetPlatform> TargetPlatform() override { return inner_->TargetPlatform(); }

 private:
  std::shared_ptr<targetsession::TargetSession> inner_;
};
class NoAgentProvider final : public targetsession::TargetSessionProvider {
 public:
  // Leaves the host session and the shutdown to the wrapped provider, so just the sessions to
  // targets lose their agent.
  explicit NoAgentProvider(std::shared_ptr<targetsession::TargetSessionProvider> inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override { return inner_->HostSession(); }
  Error Shutdown() override { return inner_->Shutdown(); }
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr& t) override {
    auto s = inner_->TargetSession(t);
    if (!s.ok()) return s.error();
    // A session that could be opened is wrapped anew on each call, while an error from the inner
    // provider has already been passed on unchanged. The explicit base pointer is the type the
    // result holds.
    return std::shared_ptr<targetsession::TargetSession>(std::make_shared<NoAgentSession>(*s));
  }

 private:
  std::shared_ptr<targetsession::TargetSessionProvider> inner_;
};

// Makes a probe that reports a fixed output. The output is captured by value, so the stage can run
// more than once and outlive this call.
std::shared_ptr<ScriptFake> ReadyStage(const std::string& name, recipe::ReadyOutput output) {
  auto s = std::make_shared<ScriptFake>(name);
  s->body = [output](recipe::ExecutionContext* exec, recipe::StageContext& sc) -> recipe::StageResult {
    // The stage sees the target the list connected.
    if (!exec->TargetInfo().has_value()) return {nullptr, errors::New("no target information")};
    // In CheckRecipeReady this notifier is the collector whose merged output becomes the verdict.
    sc.ReadinessNotifier->OnReadinessProbed(output);
    return {};
  };
  return s;
}

recipe::ReadyAdvice Advice(const std::string& severity, const std::string& tool) {
  // The message just has to be present; the checks look at severity and tool name.
  return recipe::ReadyAdvice{tool, severity, message::New("engine.common.USER_CANCELED")};
}

TEST_F(RecipeRunOnThisHost, ReadinessVerdicts) {
  // The check connects to the agent before it deploys, so without this step it would end at the
  // connection.
  DeployAgent();
  auto config = Config(RecipeScript(false, false));
  ASSERT_NE(config, nullptr);
  // The stages are changed on a copy of the parsed recipe, which then serves both checks of this
  // test.
  auto recipe = std::make_shared<recipe::Recipe>(*config->Recipe);
  // The collector raises this probe to warning because of its advice, rank 1 against 0. The second
  // probe stays ready, as a message has rank 0, so the combined status is warning.
  auto first = ReadyStage("First", {"ready", {Advice("warning", "a")}});
  auto second = ReadyStage("Second", {"ready", {Advice("message", "b")}});
  recipe->ReadyStages = {first, second};
  config->Recipe = recipe;
  auto ready = CheckRecipeReady(Context::Background(), *config);
  ASSERT_TRUE(ready.ok()) << Text(ready.error());
  EXPECT_EQ(ready->Status, "warning");
  ASSERT_EQ(ready->Advice.size(), 2u);
  // The advice keeps the order in which the probes reported.
  EXPECT_EQ(ready->Advice[0].ToolName, "a");
  EXPECT_EQ(ready->Advice[1].ToolName, "b");
  EXPECT_EQ(first->runs.load(), 1);
  // Nothing was recorded as a run.
  EXPECT_FALSE(fs::exists(root_ / "runs") && !fs::is_empty(root_ / "runs"));

  // Without its agent the target is reported, not failed.
  auto blocked = Config(RecipeScript(false, false));
  blocked->Recipe = recipe;
  blocked->TargetSessions = std::make_shared<NoAgentProvider>(sessions_);
  auto unreachable = CheckRecipeReady(Context::Background(), *blocked);
  ASSERT_TRUE(unreachable.ok()) << Text(unreachable.error());
  // The failed agent connection is one of the results that CheckRecipeReady turns into a verdict,
  // so the call succeeds and the trouble shows in the status.
  EXPECT_EQ(unreachable->Status, "error");
  ASSERT_FALSE(unreachable->Advice.empty());
  EXPECT_EQ(unreachable->Advice[0].AdviceSeverity, "error");
  // Still 1 from the first check: the list ended before it came to the recipe's probes.
  EXPECT_EQ(first->runs.load(), 1);
}

TEST_F(RecipeRunOnThisHost, ReadinessOfALockedTargetTimesOut) {
  // A run holds the target lock while its tool waits.
  auto running = Config(RecipeScript(true, false));
  ASSERT_NE(running, nullptr);
  auto caller = std::make_shared<RecordingNotifier>();
  auto job = Start(running, caller);
  const std::string id = RunIDOf(caller);
  // Asserted after the job has been cancelled and has finished, so a failed wait does not leave a
  // run behind.
  const bool waiting = WaitForFile(marks_ / "waiting");

  auto config = Config(RecipeScript(false, false));
  const auto asked = std::chrono::steady_clock::now();
  // The lock wait is cut to one second so that the test need not sit through the default.
  auto ready = CheckRecipeReady(Context::Background(), *config, std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - asked;
  // Ends the waiting tool. Without it the job's result below would not arrive.
  if (!id.empty()) (void)commands_->Write(run::RunID{id}, cmdsync::kCommandCancel);
  (void)job->Result();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(ready.ok());
  // A busy target says nothing about the recipe's readiness, so it is returned as an error and not
  // as a verdict.
  EXPECT_EQ(testsupport::CodeOf(ready.error()), "engine.recipe.TARGET_BUSY");
  EXPECT_EQ(testsupport::MetaOf(ready.error(), "timeout"), "1s");
  // A lower bound alone: it shows that the check really waited for the lock, and a slow host
  // cannot break it.
  EXPECT_GE(took, std::chrono::seconds(1));
}

TEST_F(RecipeRunOnThisHost, ParameterOptionsAndValidationOnTheTarget) {
  DeployAgent();
  auto config = Config(RecipeScript(false, false));
  ASSERT_NE(config, nullptr);
  auto recipe = std::make_shared<recipe::Recipe>(*config->Recipe);
  // Two single-select parameters, so that ForParameters lays out two option slots, one for each
  // stage made below.
  recipe->Parameters.SingleSelect.resize(2);
  std::vector<std::shared_ptr<ScriptFake>> options;
  for (int i = 0; i < 2; ++i) {
    auto s = std::make_shared<ScriptFake>("Options " + std::to_string(i + 1));
    // The index is captured by value, since the loop variable is gone by the time the stage runs.
    s->body = [i](recipe::ExecutionContext* exec, recipe::StageContext& sc) -> recipe::StageResult {
      auto info = exec->TargetInfo();
      if (!info) return {nullptr, errors::New("no target information")};
      // Each stage fills its own slot: for i = 1 that is slot 1, with the value cpu1 and the
      // target's OS family as the second field.
      sc.ParameterOptions.SingleSelectOptions[static_cast<size_t>(i)] =
          std::vector<parameters::ParameterOption>{{"cpu" + std::to_string(i), info->Os.OSFamily, "", {}}};
      return {};
    };
    options.push_back(s);
    recipe->ParameterOptionsStages.push_back(s);
  }
  auto validation = std::make_shared<ScriptFake>("validation");
  validation->body = [](recipe::ExecutionContext*, recipe::StageContext& sc) -> recipe::StageResult {
    // Checks against the options computed before the list ran.
    for (size_t i = 0; i < sc.ParameterOptions.SingleSelectOptions.size(); ++i) {
      // A slot still unset becomes an error. The empty error list checked below therefore shows
      // that both options were there when validation ran.
      if (!sc.ParameterOptions.SingleSelectOptions[i]) {
        sc.ParameterValidationResult.Errors.push_back(
            {"p" + std::to_string(i), "", message::New("engine.common.USER_CANCELED")});
      }
    }
    sc.ParameterValidationResult.ValidationCompleted = true;
    return {};
  };
  recipe->ParameterValidationStage = validation;
  config->Recipe = recipe;

  // The options of the recipe-information call.
  auto pipeline = NewParameterPipeline();
  auto [call, cancel_call] = Context::WithCancel(Context::Background());
  // EvaluateOptions takes its stage context from the caller, so the test fills it in. Null
  // notifiers stand where nothing is checked.
  recipe::StageContext sc;
  sc.Context = call;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<recipe::NullRenderNotifier>();
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  auto support = std::make_shared<TargetSupportCollector>();
  // Receives the outcome of the platform check, which the recipe information list reports instead
  // of failing on it.
  sc.TargetSupportNotifier = support;
  // Lays out the slots from the parameters before a stage writes to them by index.
  sc.ParameterOptions = recipe::ParameterOptions::ForParameters(recipe->Parameters);
  auto computed = pipeline->EvaluateOptions(call, config.get(), &sc);
  ASSERT_TRUE(computed.ok()) << Text(computed.error());
  ASSERT_TRUE(computed->SingleSelectOptions[1].has_value());
  // Slot 1 was written by the second stage, so this also shows that the stages do not mix up their
  // slots.
  EXPECT_EQ((*computed->SingleSelectOptions[1])[0].Value, "cpu1");
  ASSERT_TRUE(support->PlatformSupport.has_value());
  EXPECT_EQ(support->PlatformSupport->Result, deploymentsupport::kPlatformSupported);
  EXPECT_EQ(options[0]->runs.load(), 1);

  // Validation computes the options once more, itself, and skips the
  // option stages in its own list.
  auto& log = testsupport::LogRecorder::Process();
  // Empties the recorder, so the later Take returns just what validation logged.
  log.Take();
  ValidationStageFactoryImpl factory(false);
  auto validated = pipeline->Validate(call, factory, *config);
  ASSERT_TRUE(validated.ok()) << Text(validated.error());
  EXPECT_TRUE(validated->ValidationCompleted);
  EXPECT_TRUE(validated->Errors.empty());
  // One run from EvaluateOptions and one from Validate make 2. Had the option stages also run in
  // validation's own list, it would be 3.
  EXPECT_EQ(options[0]->runs.load(), 2);
  EXPECT_EQ(options[1]->runs.load(), 2);
  EXPECT_EQ(validation->runs.load(), 1);
  // Exactly one entry: the skip is logged once for the list and not once per option stage.
  EXPECT_EQ(testsupport::LogRecorder::With(log.Take(), "parameter options stages skipped during validation").size(),
            1u);
}

}  // namespace
}  // namespace lumetra::recipe::runtime
