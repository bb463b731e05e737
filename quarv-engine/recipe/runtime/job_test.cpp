// Recipe jobs on a temporary run store with stages that record what happens
// to them: the run directory they leave, the run log, the command state,
// the detaching of background transfers and the job's failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/testsupport.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tool/tool.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::recipe::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeStage;
using testing::Journal;
using testing::RecordingNotifier;
using testing::StoringExecutionContext;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Reads in binary so that tests can compare a file byte for byte. A file that cannot be opened
// gives an empty string, which nlohmann's parse then rejects with an exception, so a missing JSON
// file still fails the test that wanted it.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses one JSON value per line and throws on a line that is not complete JSON, so reading a log
// also checks its framing. A missing log gives an empty vector; check the size before indexing or
// calling back() on the result.
std::vector<nlohmann::json> JSONLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Read(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Builds the stages that `make` gives, with an execution context that
// stores components in the job's run.
class RecordingFactory final : public StageFactory {
 public:
  // Runs on the job's thread, and the lambdas tests put here capture their locals by reference.
  // That holds only because each test waits for the job to end before those locals go away. Left
  // unset, it gives an empty stage list.
  std::function<std::vector<std::shared_ptr<recipe::Stage>>(StageConfiguration&)> make;
  Error store_failure;
  // Atomic because the job's thread counts here while the test's thread reads.
  std::atomic<int> builds = 0;

  BuiltStages BuildStages(StageConfiguration& config, std::shared_ptr<notifiers::StageNotifier>) override {
    ++builds;
    // The context gets the collection state rather than a run id because the job builds its stages
    // before it creates the run. For the same reason a stage must take the id from its
    // StageContext when it executes, not while `make` is running.
    auto exec = std::make_shared<StoringExecutionContext>(config.CollectionState);
    exec->store_failure = store_failure;
    BuiltStages out;
    if (make) out.Stages = make(config);
    out.ExecutionContext = exec;
    return out;
  }
};

// The directory is declared first because recipe_path is initialised from it, and so it is also
// destroyed last, after the run collection that works inside it.
struct JobFixture {
  testsupport::TempDir dir{"recipe-job"};
  std::shared_ptr<run::RunCollection> runs;
  std::string recipe_path = dir / "scripts/my_recipe.js";
  // The two-byte UTF-8 characters and the final newline make a re-encoded, trimmed or
  // newline-converted copy differ from the original.
  std::string recipe_text = "export default { name: 'my_recipe' };\n// \xc3\xa9t\xc3\xa9\n";
  std::shared_ptr<cmdsync::CommandStateMap> commands = cmdsync::NewCommandStateMap();
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<RecordingNotifier> caller = std::make_shared<RecordingNotifier>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  // With no argument the store goes under the fixture's own directory. A test may name another
  // path, even one that cannot hold runs: opening the collection is still expected to succeed, and
  // the failure shows only when a run is created.
  explicit JobFixture(const std::string& runs_dir = "") {
    auto c = run::RunCollection::NewRunCollectionWithSecondaryPaths(runs_dir.empty() ? dir / "runs" : runs_dir, {});
    EXPECT_TRUE(c.ok());
    runs = *c;
    fs::create_directories(dir / "scripts");
    std::ofstream(recipe_path, std::ios::binary) << recipe_text;
  }

  // Builds a new configuration on each call, and with it a new CollectionState, which must not be
  // shared between jobs. Changes a test makes to it must come before StartRecipeJob, which derives
  // the text mask from the recipe context at once.
  std::shared_ptr<StageConfiguration> Config() const {
    auto config = std::make_shared<StageConfiguration>();
    auto recipe = std::make_shared<recipe::Recipe>();
    recipe->Name = "my_recipe";
    config->Recipe = recipe;
    auto rc = std::make_shared<recipe::RecipeCtx>();
    rc->Metadata = recipe::RecipeMetadata{"my_recipe", "1.2.3", "2.0"};
    // The surrounding blanks and tab are deliberate: categorization.json is expected to hold just
    // "nightly".
    rc->GroupName = "  nightly \t";
    rc->RecipePath = recipe_path;
    rc->OutputDir = "/tmp/out";
    rc->Target = std::make_shared<target::LocalTarget>();
    rc->TargetName = "local";
    auto w = std::make_shared<tool::WorkloadLaunch>();
    w->RawCommand = "./app --fast";
    w->Command = {"./app", "--fast"};
    // This value has to turn up in the run's metadata and nowhere in its log.
    w->Environment = {{"API_TOKEN", "s3cret"}};
    rc->OrigWorkload = w;
    config->Ctx = rc;
    config->RunCollection = runs;
    config->ToolDeploymentType = 1;
    return config;
  }

  // All stages of a fixture write to one journal, so the order of executions and clean-ups across
  // stages can be checked as a single list.
  std::shared_ptr<FakeStage> Stage(const std::string& name) const { return std::make_shared<FakeStage>(name, journal); }

  // The id of the run the caller was told about ("" when none).
  std::string CreatedRun() {
    // The job announces the run before it opens the log, so an id is found here even for a run
    // that never got a log file. It stays empty when creating the run failed.
    for (const auto& e : caller->Events())
      if (e.kind == "created") return e.runID;
    return "";
  }
  std::string RunDir(const std::string& id) const { return runs->GetRunPath(run::RunID{id}); }
  nlohmann::json Metadata(const std::string& id) const {
    return nlohmann::json::parse(Read(RunDir(id) + "/metadata.json"));
  }
};

// A timeout is reported but does not end the wait: Result() then blocks on the same signal without
// a limit. No test therefore returns while its job could still touch the test's locals.
Error WaitResult(const std::shared_ptr<RecipeJob>& job) {
  EXPECT_TRUE(job->Done().WaitFor(60s)) << "the job did not end";
  return job->Result();
}

TEST(RecipeJob, SuccessfulRunLeavesACompleteRunDirectory) {
  JobFixture f;
  auto config = f.Config();
  // Starts non-null, so the later check for null passes only if the stage really ran and its write
  // was accepted.
  Error stop_while_running = errors::New("not tried");
  f.factory->make = [&](StageConfiguration&) {
    auto first = f.Stage("Connecting to target");
    first->during = [&](recipe::StageContext& ctx) {
      // The run's command state exists while the stages run.
      stop_while_running = f.commands->Write(ctx.RunID, cmdsync::kCommandStop);
    };
    auto second = f.Stage("Running recipe");
    return std::vector<std::shared_ptr<recipe::Stage>>{first, second};
  };
  auto job = StartRecipeJob(Context::Background(), config, f.factory, f.caller, f.commands, false);
  ASSERT_EQ(WaitResult(job), nullptr);
  // The signal is closed only through the detachable notifier, which is not made when the caller
  // does not detach.
  EXPECT_FALSE(job->Phase1Done().IsClosed());
  EXPECT_EQ(stop_while_running, nullptr);

  const std::string id = f.CreatedRun();
  ASSERT_FALSE(id.empty());
  // The run is announced before the first stage starts, and stages are numbered from 1, so two
  // stages give 1/2 and 2/2.
  EXPECT_THAT(f.caller->Lines(), ElementsAre("created", "start 1/2 Connecting to target", "end 1/2 Connecting to target",
                                             "start 2/2 Running recipe", "end 2/2 Running recipe"));
  // No race here: the command state is removed when the arranged actions run inside RunRecipe, and
  // the job publishes its result only after RunRecipe has returned.
  Error after = f.commands->Write(run::RunID{id}, cmdsync::kCommandStop);
  EXPECT_EQ(errors::TextOf(after), "recipe command state for run {" + id + "} does not exist");

  const std::string dir = f.RunDir(id);
  auto md = f.Metadata(id);
  EXPECT_EQ(md["run.result"], "success");
  EXPECT_EQ(md["run.error"], "");
  EXPECT_NE(md["run.end_time"], "0001-01-01T00:00:00Z");
  // The size is recorded as RunRecipe's last step, after the end time and result, yet still before
  // the job counts as done.
  ASSERT_TRUE(md.contains("run.size_bytes"));
  EXPECT_GT(md["run.size_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(md["run.recipe_name"], "my_recipe");
  EXPECT_EQ(md["run.workload.type"], "Launch");
  // The run keeps the environment for its readers; the logs do not.
  EXPECT_EQ(md["run.workload.env"]["API_TOKEN"], "s3cret");

  // The stored copy is named recipe.js whatever the source file was called; here it was
  // my_recipe.js.
  EXPECT_EQ(Read(dir + "/recipe/source/recipe.js"), f.recipe_text);
  EXPECT_EQ(nlohmann::json::parse(Read(dir + "/recipe/version.json")), nlohmann::json({{"version", "1.2.3"}}));
  EXPECT_EQ(nlohmann::json::parse(Read(dir + "/categorization.json"))["group"], "nightly");
  EXPECT_TRUE(fs::exists(dir + "/user_messages/user_messages.json"));

  // Every component is in the manifest, none pending.
  auto manifest = nlohmann::json::parse(Read(dir + "/manifest.json"));
  std::set<std::string> paths;
  for (const auto& e : manifest["entries"]) {
    paths.insert(e["path"].get<std::string>());
    // An entry without a "pending" member counts as finished. Deferred manifest changes are
    // written when the updater is closed, just before the end time is set.
    EXPECT_FALSE(e.value("pending", false)) << e.dump();
  }
  for (const char* p : {"metadata.json", "categorization.json", "recipe/source/recipe.js", "recipe/version.json",
                        "source-code.json", "log.json", "user_messages/user_messages.json"}) {
    EXPECT_TRUE(paths.count(p)) << p << " missing from " << manifest.dump();
  }

  auto log = JSONLines(dir + "/log.json");
  ASSERT_GE(log.size(), 4u);
  // This entry was logged before the run or its directory existed. Finding it first in the file
  // shows that the hook kept the early entries and wrote them out, in order, once log.json was
  // opened.
  EXPECT_EQ(log[0]["message"], "Starting run using " + terminology::GetProductFullName() + " Engine " +
                                   versions::EffectiveVersionString());
  EXPECT_EQ(log[1]["message"], "Recipe run starting");
  const auto& starting = log[1]["context"];
  EXPECT_EQ(starting["Recipe Name"], "my_recipe");
  EXPECT_EQ(starting["Output"], "/tmp/out");
  EXPECT_EQ(starting["DeploymentType"], 1);
  EXPECT_EQ(starting["Workload"]["RawCommand"], "./app --fast");
  EXPECT_EQ(starting["Workload"]["Environment"]["API_TOKEN"], "<redacted>");
  // Searches the raw text, so the value is caught in any record or field and not just in the
  // workload entry.
  EXPECT_EQ(Read(dir + "/log.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(log.back()["message"], "Recipe run complete");
  int stage_starts = 0;
  for (const auto& l : log) {
    if (l["message"] != "Stage started") continue;
    ++stage_starts;
    EXPECT_EQ(l["context"]["event"], "stage_start");
    EXPECT_EQ(l["context"]["totalStagesCount"], 2);
    // Comparing with the running count checks the order too: the first start must carry 1 and the
    // second 2.
    EXPECT_EQ(l["context"]["stageNum"], stage_starts);
    EXPECT_TRUE(l["context"].contains("stageName"));
  }
  EXPECT_EQ(stage_starts, 2);
  bool created = false, finalized = false;
  for (const auto& l : log) {
    if (l["message"] == "New run created at '" + dir + "'") created = true;
    if (l["message"] == "Finalized recipe run metadata") {
      finalized = true;
      EXPECT_EQ(l["context"]["run_result"], "success");
      EXPECT_EQ(l["context"]["run_id"], id);
    }
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(finalized);
}

TEST(RecipeJob, FailingStageIsRecordedWithItsResultAndError) {
  JobFixture f;
  f.factory->make = [&](StageConfiguration&) {
    auto s = f.Stage("Checking target platform support");
    // The failing stage's error type becomes the run's result, with no translation in between.
    s->error_type = "failure_target_platform_unsupported";
    s->fail = message::New("engine.run.INCOMPLETE");
    auto release = f.Stage("Releasing target lock");
    // After the failure "Running recipe" is skipped, while this stage still executes because it
    // says it always does.
    release->always = true;
    return std::vector<std::shared_ptr<recipe::Stage>>{s, f.Stage("Running recipe"), release};
  };
  auto job = StartRecipeJob(Context::Background(), f.Config(), f.factory, f.caller, f.commands, false);
  Error err = WaitResult(job);
  ASSERT_NE(err, nullptr);
  const std::string id = f.CreatedRun();
  auto md = f.Metadata(id);
  EXPECT_EQ(md["run.result"], "failure_target_platform_unsupported");
  // The catalogue text of the stage's message.
  EXPECT_THAT(md["run.error"].get<std::string>(), ::testing::StartsWith("The system interrupted the run before it could complete."));
  // Clean-ups run in reverse order of execution: stages 1 and 3 ran, so 3 cleans up before 1. The
  // skipped stage 2 leaves no trace at all.
  EXPECT_THAT(f.journal->Lines(),
              ElementsAre("execute Checking target platform support", "execute Releasing target lock",
                          "cleanup Releasing target lock", "cleanup Checking target platform support"));
  auto log = JSONLines(f.RunDir(id) + "/log.json");
  std::vector<std::string> messages;
  for (const auto& l : log) messages.push_back(l["message"]);
  EXPECT_THAT(messages, ::testing::Contains("Stage failed"));
  EXPECT_THAT(messages, ::testing::Contains("Recipe run failed"));
  // This closing record is written for failed runs as well, so its presence says nothing about
  // success.
  EXPECT_EQ(messages.back(), "Recipe run complete");
}

// Every text of a run goes through one mask: its records on their way to
// log.json and the daemon's log, the stage errors its caller is told, the
// job's error and the error its metadata keeps. A secret parameter's value
// is masked anywhere, an environment value where it stands as a word; each
// log line stays JSON, every other word stays, and a message keeps its key.
TEST(RecipeJob, EveryTextOfARunMasksSecretsAndEnvironmentValues) {
  JobFixture f;
  // Both values share the prefix "MK8-", so one search for it finds a leak of either.
  const std::string secret = "MK8-secret-4711", env = "MK8-env-4712";
  auto config = f.Config();
  parameters::Parameters params;
  parameters::InputParameter key;
  key.ID = "api_key";
  key.Custom = parameters::StringMap{{"secret", "true"}};
  params.Input.push_back(key);
  config->Ctx->ParamValues.Params = std::make_shared<const parameters::Parameters>(params);
  config->Ctx->ParamValues.Values.Input = {secret};
  // The workload is copied and replaced because the context gives access to it only as const.
  auto workload = std::make_shared<tool::WorkloadLaunch>(
      *std::static_pointer_cast<const tool::WorkloadLaunch>(config->Ctx->OrigWorkload));
  // "true" is an environment value that is also an ordinary word, which tests the word rule: "flag
  // true" must be masked and "trueish" kept. The name MK8FLAGX has no hyphen after MK8, so it does
  // not trip the search for leaks.
  workload->Environment = {{"API_TOKEN", env}, {"MK8FLAGX", "true"}};
  config->Ctx->OrigWorkload = workload;

  // The daemon's log is what the run's logger writes to the process's
  // standard error.
  const std::string daemon_log = f.dir / "daemon.log";
  // Keeps a duplicate of the real standard error, since the redirection below affects the whole
  // process. It is put back only after the job has ended, because the job's thread logs until
  // then.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  {
    const int fd = ::open(daemon_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
    ::close(fd);
  }
  f.factory->make = [&](StageConfiguration&) {
    auto s = f.Stage("Running recipe");
    s->during = [&](recipe::StageContext& sc) {
      // One record carries the values in a structured field, next to "=" and across a line break,
      // so masking is tried on nested JSON as well as on the message text.
      logx::FromContext(sc.Context)
          .WithField("detail", nlohmann::ordered_json{{"argv", {"--key=" + secret, "API_TOKEN=" + env}}})
          .Info("workload printed API_TOKEN=" + env + "\nkey " + secret + "; flag true; trueish");
    };
    // The secrets sit both in the wrapped cause and in the message's metadata, two places that
    // masking must reach without losing the message's code.
    s->fail = message::WithMetadata(
        message::Wrap("engine.run.INCOMPLETE", errors::New("Error: stage throws with key " + secret + " and token " + env)),
        {{"detail", "key " + secret}});
    return std::vector<std::shared_ptr<recipe::Stage>>{s};
  };
  auto job = StartRecipeJob(Context::Background(), config, f.factory, f.caller, f.commands, false);
  Error err = WaitResult(job);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ASSERT_NE(err, nullptr);
  const std::string log = Read(f.RunDir(f.CreatedRun()) + "/log.json");
  for (const auto& [what, text] : {std::pair<std::string, std::string>{"log.json", log}, {"daemon log", Read(daemon_log)}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text.find("MK8-"), std::string::npos) << text;
    // Guards the check above against passing for the wrong reason: the failure must be in the
    // text, with its secret replaced, rather than absent.
    EXPECT_THAT(text, HasSubstr("stage throws with key ********"));
  }
  // What the caller is told and what the run records: the stage's end, the
  // job's error (its key and metadata kept) and the run's metadata.
  EXPECT_EQ(errors::TextOf(err).find("MK8-"), std::string::npos) << errors::TextOf(err);
  EXPECT_THAT(errors::TextOf(err), HasSubstr("stage throws with key ********"));
  ASSERT_NE(message::IsMessage(err), nullptr);
  EXPECT_EQ(message::IsMessage(err)->Code(), "engine.run.INCOMPLETE");
  EXPECT_EQ(message::IsMessage(err)->GetMetadata().at("detail"), "key ********");
  bool ended = false;
  for (const auto& e : f.caller->Events()) {
    if (e.kind != "end" || e.error.empty()) continue;
    ended = true;
    EXPECT_EQ(e.error.find("MK8-"), std::string::npos) << e.error;
  }
  // Without this the loop would pass even if no stage end with an error had reached the caller.
  EXPECT_TRUE(ended);
  // The run keeps its own environment; the error it records is masked.
  EXPECT_EQ(f.Metadata(f.CreatedRun())["run.error"].get<std::string>().find("MK8-"), std::string::npos);
  auto lines = JSONLines(f.RunDir(f.CreatedRun()) + "/log.json");
  bool printed = false;
  for (const auto& l : lines) {
    // The message is compared after parsing, so the line break is a real one again. Of the last
    // two words "true" has become the mask and "trueish" is untouched.
    if (l.value("message", "") != "workload printed API_TOKEN=********\nkey ********; flag ********; trueish") continue;
    printed = true;
    EXPECT_EQ(l["context"].value("detail", nlohmann::json()), nlohmann::json::parse(R"({"argv":["--key=********","API_TOKEN=********"]})"));
  }
  EXPECT_TRUE(printed) << log;
}

TEST(RecipeJob, CancelCommandEndsTheRunAsCancelled) {
  JobFixture f;
  f.factory->make = [&](StageConfiguration&) {
    auto s = f.Stage("Running recipe");
    s->error_type = "failure_recipe_stage";
    s->during = [&](recipe::StageContext& ctx) {
      // The stage reports no error of its own; the driver sees the command when it reads the
      // command state after Execute returns. A failed ASSERT here leaves only this lambda, not the
      // test.
      ASSERT_EQ(f.commands->Write(ctx.RunID, cmdsync::kCommandCancel), nullptr);
      // The channel turns the command into the cancel signal.
      EXPECT_TRUE(ctx.CommandStateChannel->CancelChan.WaitFor(30s));
    };
    return std::vector<std::shared_ptr<recipe::Stage>>{s, f.Stage("Waiting for transfers")};
  };
  auto job = StartRecipeJob(Context::Background(), f.Config(), f.factory, f.caller, f.commands, false);
  Error err = WaitResult(job);
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.common.USER_CANCELED");
  auto md = f.Metadata(f.CreatedRun());
  // A cancelled run has no result name of its own: it takes the error type of the stage during
  // which the cancel was seen.
  EXPECT_EQ(md["run.result"], "failure_recipe_stage");
  EXPECT_EQ(md["run.error"], "The operation was canceled.");
  // The cancel ends the list after the current stage, but the clean-up that stage returned still
  // runs.
  EXPECT_THAT(f.journal->Lines(), ElementsAre("execute Running recipe", "cleanup Running recipe"));
}

// A run log hook and a context whose logger also records every entry, so
// that a test sees the log of a run that never got a log file.
struct RecordedLog {
  std::shared_ptr<logging::DeferredFileOpenLogHook> hook =
      std::make_shared<logging::DeferredFileOpenLogHook>(std::make_shared<logging::JSONLinesFormatter>());
  std::shared_ptr<testsupport::LogRecorder> seen = std::make_shared<testsupport::LogRecorder>();
  Context ctx = Context::Background();
  RecordedLog() {
    auto logger = logx::HookAwareLogger(hook);
    // The recorder is added before the logger is handed to the context, which holds it as const.
    logger->AddHook(seen);
    ctx = logx::WithLogger(Context::Background(), std::shared_ptr<const logging::Logger>(logger));
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : seen->All()) out.push_back(e.message);
    return out;
  }
};

TEST(RecipeJob, RunStoreThatCannotHoldRunsFailsTheJobBeforeAnyStage) {
  testsupport::TempDir dir{"recipe-job-file"};
  const std::string not_a_dir = dir / "runs";
  // A regular file at this path keeps run directories from being created below it, whatever rights
  // the user running the test has.
  std::ofstream(not_a_dir) << "a file where the runs directory belongs";
  JobFixture f(not_a_dir);
  f.factory->make = [&](StageConfiguration&) {
    return std::vector<std::shared_ptr<recipe::Stage>>{f.Stage("Connecting to target")};
  };
  auto config = f.Config();
  RecordedLog log;
  // Calls the body directly, on this thread, so that the recording logger can be passed in. The
  // "Starting run" entry belongs to StartRecipeJob and is thus not among the messages.
  Error err = RunRecipe(log.ctx, log.hook, *config, *f.factory, f.caller, *f.commands);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("failed to create new run, "));
  EXPECT_TRUE(f.caller->Events().empty());
  EXPECT_TRUE(f.journal->Lines().empty());
  auto messages = log.Messages();
  // The list is exact: the body returns as soon as creation fails, so there is no "Finalized"
  // record, and no size is recorded because the id is still the placeholder.
  EXPECT_THAT(messages, ElementsAre("Recipe run starting", "Recipe run failed", "Recipe run complete"));
  // The failure is reported against the placeholder id, and the run store
  // stays a file.
  EXPECT_EQ(log.seen->All()[1].data.at("error"), err->Text());
  EXPECT_TRUE(fs::is_regular_file(not_a_dir));
}

TEST(RecipeJob, LogThatCannotBeOpenedMarksTheRunIncomplete) {
  JobFixture f;
  // Makes the registration of log.json fail after the run has been created, which is why the run
  // exists and can be marked incomplete.
  f.factory->store_failure = errors::New("disk full");
  f.factory->make = [&](StageConfiguration&) {
    return std::vector<std::shared_ptr<recipe::Stage>>{f.Stage("Connecting to target")};
  };
  auto job = StartRecipeJob(Context::Background(), f.Config(), f.factory, f.caller, f.commands, false);
  Error err = WaitResult(job);
  EXPECT_EQ(errors::TextOf(err), "failed to begin logging: disk full");
  const std::string id = f.CreatedRun();
  ASSERT_FALSE(id.empty());
  auto md = f.Metadata(id);
  EXPECT_EQ(md["run.result"], "failure_incomplete_run");
  EXPECT_EQ(md["run.error"], "failed to begin logging: disk full");
  EXPECT_NE(md["run.end_time"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(md.contains("run.size_bytes"));
  EXPECT_TRUE(f.journal->Lines().empty());
  // The early return still goes through the arranged actions, so the command state is gone and a
  // command for this run is refused.
  EXPECT_NE(f.commands->Write(run::RunID{id}, cmdsync::kCommandCancel), nullptr);
}

TEST(RecipeJob, LeaseIsHeldWhileTheRunExecutesAndReleasedAfter) {
  JobFixture f;
  Error lease_while_running;
  f.factory->make = [&](StageConfiguration&) {
    auto s = f.Stage("Running recipe");
    s->during = [&](recipe::StageContext& ctx) {
      auto lease = ctx.RunCollection->LeaseRun(ctx.Context, ctx.RunID);
      // A lease obtained here would be the failure, so it is turned into an error without a
      // message code, which the check for BUSY then rejects.
      lease_while_running = lease.ok() ? errors::New("lease was free") : lease.error();
    };
    return std::vector<std::shared_ptr<recipe::Stage>>{s};
  };
  auto job = StartRecipeJob(Context::Background(), f.Config(), f.factory, f.caller, f.commands, false);
  ASSERT_EQ(WaitResult(job), nullptr);
  auto m = message::IsMessage(lease_while_running);
  ASSERT_TRUE(m) << errors::TextOf(lease_while_running);
  EXPECT_EQ(m->Code(), "engine.run.BUSY");
  // The job's lease is released before its result is published, so a new one can be taken at once.
  auto lease = f.runs->LeaseRun(Context::Background(), run::RunID{f.CreatedRun()});
  ASSERT_TRUE(lease.ok());
  (*lease)();
}

struct DetachCase {
  std::string title;
  bool detach;
  bool background_remains;
  // Expected to be true only when both flags above are.
  bool phase1_closes;
};

TEST(RecipeJob, Phase1DoneClosesOnlyForADetachingCallerWithBackgroundWork) {
  const std::vector<DetachCase> cases = {
      {"detaching with background transfers left", true, true, true},
      {"detaching without background transfers", true, false, false},
      {"not detaching", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    JobFixture f;
    auto config = f.Config();
    // Holds the last stage open until the test has looked at the job, so that Phase1Done can be
    // seen closed while Done is not.
    cmdsync::Signal release_last;
    bool done_before_phase1 = true;
    std::shared_ptr<RecipeJob> job;
    // The last stage reads `job` on the job's thread, possibly before StartRecipeJob has returned
    // here. Holding the lock across the start makes that stage wait until the handle has been
    // assigned.
    std::mutex job_mu;
    f.factory->make = [&](StageConfiguration& cfg) {
      auto wait = f.Stage("Waiting for transfers");
      // StartRecipeJob sets this callback before it starts the thread, so it is present by the
      // time a stage runs. The pointer stays valid because the job's thread shares ownership of
      // the configuration.
      wait->during = [&, cfg_ptr = &cfg](recipe::StageContext&) { cfg_ptr->OnPhase1TransferComplete(c.background_remains); };
      auto background = f.Stage("Retrieving recipe artifacts (background)");
      auto later = f.Stage("Later stage");
      later->during = [&](recipe::StageContext&) {
        std::lock_guard lk(job_mu);
        done_before_phase1 = job->Done().IsClosed();
        // The caller can now be released while the job still runs.
        release_last.WaitFor(30s);
      };
      return std::vector<std::shared_ptr<recipe::Stage>>{wait, background, later};
    };
    {
      std::lock_guard lk(job_mu);
      job = StartRecipeJob(Context::Background(), config, f.factory, f.caller, f.commands, c.detach);
    }
    if (c.phase1_closes) {
      ASSERT_TRUE(job->Phase1Done().WaitFor(30s));
      EXPECT_FALSE(job->Done().IsClosed());
    }
    release_last.Close();
    ASSERT_EQ(WaitResult(job), nullptr);
    EXPECT_FALSE(done_before_phase1);
    // Checked again after the job has ended, so that a close that came late in the two other cases
    // would be noticed.
    EXPECT_EQ(job->Phase1Done().IsClosed(), c.phase1_closes);
    auto lines = f.caller->Lines();
    if (c.detach) {
      // The background stage never reaches a detaching caller; after the
      // detach nothing does.
      for (const auto& l : lines) EXPECT_EQ(l.find("(background)"), std::string::npos) << l;
    }
    const bool later_seen = std::find(lines.begin(), lines.end(), "start 3/3 Later stage") != lines.end();
    // Detaching happens in stage 1, so with background work left the caller never hears of stage
    // 3. In the other two cases it does.
    EXPECT_EQ(later_seen, !c.phase1_closes);
    // The run log still has every stage.
    auto log = JSONLines(f.RunDir(f.CreatedRun()) + "/log.json");
    int starts = 0;
    for (const auto& l : log) starts += l["message"] == "Stage started";
    // The logging notifier is a separate member of the composite and is not cut off by the detach,
    // so all three starts are logged.
    EXPECT_EQ(starts, 3);
  }
}

TEST(RecipeJob, CancelOfTheJobContextFailsTheRunningStage) {
  JobFixture f;
  std::shared_ptr<RecipeJob> job;
  // Delays the cancel until the stage is executing; an earlier one could end the context before
  // the run is created.
  cmdsync::Signal started;
  f.factory->make = [&](StageConfiguration&) {
    auto s = f.Stage("Collecting");
    s->error_type = "failure_collect_target_info";
    s->during = [&](recipe::StageContext& ctx) {
      started.Close();
      ctx.Context.WaitFor(30s);
      // The channel reports the end of the job's context as a cancel.
      EXPECT_TRUE(ctx.CommandStateChannel->CancelChan.WaitFor(30s));
    };
    // Adds to the fake stage what a real one does when its context ends: it returns the context's
    // error. The driver must still report a user's cancel instead of that plain error.
    struct Failing final : recipe::Stage {
      std::shared_ptr<FakeStage> inner;
      bool AlwaysExecute() const override { return false; }
      std::string ErrorType() const override { return inner->ErrorType(); }
      std::string Name() const override { return inner->Name(); }
      recipe::StageResult Execute(recipe::StageContext& ctx) override {
        auto r = inner->Execute(ctx);
        r.Err = ctx.Context.Err();
        return r;
      }
    };
    auto failing = std::make_shared<Failing>();
    failing->inner = s;
    return std::vector<std::shared_ptr<recipe::Stage>>{failing};
  };
  job = StartRecipeJob(Context::Background(), f.Config(), f.factory, f.caller, f.commands, false);
  ASSERT_TRUE(started.WaitFor(30s));
  job->Cancel();
  Error err = WaitResult(job);
  // The returned error answers to both questions: its chain contains the context's cancellation,
  // while its outermost message carries the user-cancel code.
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  EXPECT_EQ(message::IsMessage(err) ? message::IsMessage(err)->Code() : "", "engine.common.USER_CANCELED")
      << errors::TextOf(err);
  // The run's end is recorded although the job's context has ended, as a
  // cancel by the user rather than the stage's failure.
  auto md = f.Metadata(f.CreatedRun());
  EXPECT_EQ(md["run.result"], "failure_collect_target_info");
  EXPECT_EQ(md["run.error"], "The operation was canceled.");
  EXPECT_NE(md["run.end_time"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(md.contains("run.size_bytes"));
}

}  // namespace
}  // namespace lumetra::recipe::runtime

namespace lumetra::recipe::runtime {
namespace {

TEST(RecipeJob, ConfigurationWithoutRecipeContextFailsWithoutARun) {
  auto factory = std::make_shared<RecordingFactory>();
  // An empty configuration still gets a job handle; the refusal arrives through Result().
  // RunRecipe checks its inputs before it builds stages, hence zero builds.
  auto job = StartRecipeJob(Context::Background(), std::make_shared<StageConfiguration>(), factory,
                            std::make_shared<RecordingNotifier>(), cmdsync::NewCommandStateMap(), false);
  EXPECT_EQ(errors::TextOf(WaitResult(job)), "recipe job needs a recipe context and a run collection");
  EXPECT_EQ(factory->builds, 0);
}

}  // namespace
}  // namespace lumetra::recipe::runtime
