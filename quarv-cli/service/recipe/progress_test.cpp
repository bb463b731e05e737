// The progress client against a quarv.Quarv service in this process that
// plays scripted streams and records the stop and cancel commands it gets;
// and the flag helpers of the recipe commands.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <optional>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/recipe/recipe.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::service::recipe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;

// One step of a script: a message to send, or a wait until the service has
// received `wait_commands` stop or cancel commands.
struct Step {
  // When this is set the step is a send, and the play loop goes on to the next step without
  // looking at `wait_commands`.
  std::optional<quarv::RecipeResponse> msg;
  // This counts the commands received since the service was created, not since this step began,
  // because the list is never cleared. A script that waits for 1 and later for 2 therefore waits
  // for one further command the second time.
  size_t wait_commands = 0;
};

// The start command's call stays open while its script plays, and stop and cancel commands arrive
// as separate calls on other server threads. `mu_` guards the recorded commands, and `cv_` wakes a
// script that waits for them. The script, `supports_stop` and `end_with` are read without the
// lock, so a test sets them before it starts a run.
class ScriptedQuarv final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::vector<Step> script;
  // Left empty, the run description goes out with its `supports_stop` field unset, which differs
  // from an explicit false.
  std::optional<bool> supports_stop;
  // What the start command's call ends with after the script.
  std::function<Error()> end_with;

  // One method serves both directions: a stop or cancel is recorded and answered with an empty
  // stream, and any other command plays the script. An error returned from here becomes the end of
  // the call as the client sees it.
  Error RecipeIssueCommand(const quarv::RecipeCommand& req, quarvproto::RecipeIssueCommandServer& stream) override {
    if (req.has_stop_command() || req.has_cancel_command()) {
      std::lock_guard lock(mu_);
      commands_.push_back(std::string(req.has_stop_command() ? "stop " : "cancel ") +
                          (req.has_stop_command() ? req.stop_command().id().value() : req.cancel_command().id().value()));
      cv_.notify_all();
      return nullptr;
    }
    {
      // The scope drops the lock before the script plays. The mutex is not recursive, so a wait
      // step taking it again on this same thread would deadlock, and a stop command could not be
      // recorded meanwhile.
      std::lock_guard lock(mu_);
      started_ = req.start_command();
    }
    for (const auto& step : script) {
      if (step.msg) {
        // A failed send ends the script early with that error, and `end_with` is then not
        // consulted.
        if (Error err = stream.Send(*step.msg)) return err;
        continue;
      }
      std::unique_lock lock(mu_);
      // The predicate also covers a command that arrived before the wait began, whose notification
      // is already gone. After 30 seconds the script simply goes on, so a missing command shows up
      // in the test's own check of `Commands()` and not as a hang.
      cv_.wait_for(lock, 30s, [&] { return commands_.size() >= step.wait_commands; });
    }
    return end_with ? end_with() : nullptr;
  }
  Error GetRunDescription(const Context&, const quarv::GetRunDescriptionRequest& req,
                          quarv::RunDescription* resp) override {
    // The counter is atomic because server threads raise it while the test thread may read it. It
    // lets a test tell how often the client asked for a description.
    ++descriptions;
    if (supports_stop) resp->mutable_metadata()->set_supports_stop(*supports_stop);
    (void)req;
    return nullptr;
  }
  // Returns a copy made under the lock, so a caller can compare it while further commands may
  // still be recorded.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::atomic<int> descriptions = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> commands_;
  quarv::RecipeStartCommand started_;
};

// Takes the message by value and hands back the stamped copy. The default id is the one the tests
// expect in run IDs and in recorded commands such as "stop r1".
quarv::RecipeResponse WithID(quarv::RecipeResponse m, const std::string& id = "r1") {
  m.mutable_id()->set_value(id);
  return m;
}
Step Start(const std::string& id = "r1") {
  quarv::RecipeResponse m;
  // Calling the mutable accessor is enough to make the empty submessage present, and its presence
  // is what tells the client the kind of message.
  m.mutable_recipe_start();
  return {WithID(m, id)};
}
Step StageStart(const std::string& name) {
  quarv::RecipeResponse m;
  m.mutable_stage_start()->set_stage_name(name);
  return {WithID(m)};
}
// The numbers are passed on unchecked, so a test can send a `max` of 0 or name a stage that was
// never started.
Step Progress(const std::string& name, int64_t count, int64_t max) {
  quarv::RecipeResponse m;
  auto* p = m.mutable_stage_progress();
  p->set_stage_name(name);
  p->set_count(count);
  p->set_max(max);
  return {WithID(m)};
}
Step StageFinish(const std::string& name, bool ok = true) {
  quarv::RecipeResponse m;
  m.mutable_stage_finish()->set_stage_name(name);
  m.mutable_stage_finish()->set_return_code(ok ? quarv::StatusCode::SUCCESS : quarv::StatusCode::ERROR);
  return {WithID(m)};
}
Step Finish(bool ok, bool background = false, const Error& err = nullptr) {
  quarv::RecipeResponse m;
  auto* f = m.mutable_recipe_finish();
  f->set_return_code(ok ? quarv::StatusCode::SUCCESS : quarv::StatusCode::ERROR);
  f->set_background_transfers_remaining(background);
  // Without `err` the error field stays absent, which is how a script plays a failed run that
  // gives no details.
  if (err) *f->mutable_error() = *message::BuildErrorChain(err);
  return {WithID(m)};
}
// The message carries only the reason for the change, not the new value. The client has to fetch
// that through `GetRunDescription`, where `supports_stop` supplies the answer.
Step StopSupportChanged() {
  quarv::RecipeResponse m;
  m.mutable_run_metadata_changed()->set_reason(quarv::RUN_METADATA_CHANGE_REASON_STOP_SUPPORT);
  return {WithID(m)};
}
Step WaitCommands(size_t n) { return {std::nullopt, n}; }

// An output stream that may be read while another task writes to it.
class SyncOut {
 public:
  std::ostream& stream() { return out_; }
  std::string Text() {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }

 private:
  // The lock sits in the buffer's two output functions. No put area is ever set up, so each
  // character passes through `overflow` or `xsputn`, and nothing waits in an unlocked buffer where
  // `Text()` would miss it.
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int overflow(int c) override {
      std::lock_guard lock(mu);
      if (c != EOF) text.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  } buf_;
  // Declared after `buf_` because members are built in order and the stream is given the buffer's
  // address; it is also destroyed first.
  std::ostream out_{&buf_};
};

// Each test talks to the fake over a real gRPC connection on the loopback interface, so streaming,
// status codes and parallel calls behave as they do against a daemon. `fake_` stays reachable for
// setting scripts and reading what was recorded.
class ProgressClient : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC writes the chosen number into `port` during
    // `BuildAndStart`, so the client's address can be put together only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service_ = quarvproto::RegisterQuarvServer(builder, fake_);
    server_ = builder.BuildAndStart();
    client_ = std::make_unique<quarvproto::QuarvClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  }
  void TearDown() override { server_->Shutdown(); }

  struct Outcome {
    RunResponse resp;
    Error err;
    std::string out;
    std::string display;
  };
  // Runs one whole command and blocks until its stream has ended, so a test that must act during
  // the run calls this on another thread. `display` is new for each call, but `out_` belongs to
  // the fixture and is not emptied: after several plays `out` holds the text of all of them.
  Outcome Play(bool json, std::function<void(RecipeCommandCallback)> reg = nullptr,
               std::optional<bool> terminal = std::nullopt) {
    quarv::RecipeCommand cmd;
    cmd.mutable_start_command()->set_name("demo");
    auto stream = client_->RecipeIssueCommand(Context::Background(), cmd);
    // EXPECT is used because the fatal ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(stream.ok());
    StreamOptions o;
    o.JSON = json;
    std::ostringstream display;
    o.DisplayOut = &display;
    o.DisplayTerminal = terminal;
    // Without a `reg` the callbacks are collected, so a test can count how often the client
    // registered one.
    o.Register = reg ? reg : [this](RecipeCommandCallback cb) { callbacks_.push_back(std::move(cb)); };
    auto [resp, err] = streamProgressResponses(**stream, "demo", out_.stream(), *client_, o);
    return {resp, err, out_.Text(), display.str()};
  }
  // Each line must be a complete JSON record with a text stage and a numeric progress. Anything
  // else makes the JSON library throw, which fails the test.
  static std::vector<std::pair<std::string, int64_t>> Lines(const std::string& out) {
    std::vector<std::pair<std::string, int64_t>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      lines.emplace_back(j["data"]["stage"], j["data"]["progress"]);
    }
    return lines;
  }

  std::shared_ptr<ScriptedQuarv> fake_ = std::make_shared<ScriptedQuarv>();
  // Declared before `server_` so that it is destroyed after it; a gRPC server refers to its
  // registered services without owning them.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<quarvproto::QuarvClient> client_;
  SyncOut out_;
  std::vector<RecipeCommandCallback> callbacks_;
};

TEST_F(ProgressClient, JSONLinesOfAMainRoad) {
  // Five messages give four lines, since the finish is returned as the response and not written.
  // The progress of 1 out of 3 is cut to the whole number 33, and the stage's finish writes 100.
  fake_->script = {Start(), StageStart("Collect"), Progress("Collect", 1, 3), StageFinish("Collect"), Finish(true)};
  auto o = Play(true);
  ASSERT_EQ(o.err, nullptr) << errors::TextOf(o.err);
  using L = std::pair<std::string, int64_t>;
  EXPECT_EQ(Lines(o.out), (std::vector<L>{{"Recipe started: demo value:\"r1\"", 0},
                                          {"Collect", 0},
                                          {"Collect", 33},
                                          {"Collect", 100}}));
  EXPECT_EQ(o.resp.Stage, "Recipe completed: demo");
  EXPECT_EQ(o.resp.Progress, 100);
  ASSERT_TRUE(o.resp.HasRunID());
  EXPECT_EQ(o.resp.RunID->value(), "r1");
  auto j = o.resp.ToJSON();
  EXPECT_EQ(j["run_id"]["value"], "r1");
  EXPECT_FALSE(j.contains("estimated_remaining_seconds"));
  EXPECT_EQ(callbacks_.size(), 1u);
  EXPECT_TRUE(o.display.empty()) << "JSON mode draws nothing";
}

TEST_F(ProgressClient, OddMessages) {
  quarv::RecipeResponse stdio;
  stdio.mutable_stdio_written()->set_data("x");
  // Eight messages give six lines: the one for "Ghost" and the final finish write nothing. The
  // stdio message is not a progress message and comes out as "invalid message" at 100, and the
  // stage that failed still ends at 100 like one that succeeded.
  fake_->script = {Start(),          StageStart("A"), StageStart("A"), {WithID(stdio)}, Progress("Ghost", 1, 2),
                   Progress("A", 5, 0), StageFinish("A", false), Finish(true)};
  auto o = Play(true);
  ASSERT_EQ(o.err, nullptr);
  using L = std::pair<std::string, int64_t>;
  // A repeated start writes a line; the progress of a stage without a
  // tracker writes none; a progress without a total is 0.
  EXPECT_EQ(Lines(o.out), (std::vector<L>{{"Recipe started: demo value:\"r1\"", 0},
                                          {"A", 0},
                                          {"A", 0},
                                          {"invalid message", 100},
                                          {"A", 0},
                                          {"A", 100}}));
}

TEST_F(ProgressClient, TextDisplayKeepsOneTrackerPerStageAndEndsOpenStages) {
  fake_->script = {Start(), StageStart("A"), StageStart("A"), StageFinish("A"), StageStart("B"), Finish(true)};
  auto o = Play(false);
  ASSERT_EQ(o.err, nullptr);
  EXPECT_TRUE(o.out.empty()) << o.out;
  // The last drawing: one line per stage, A done, B (never finished) failed.
  const std::string last = o.display.substr(o.display.rfind("A - ["));
  // The pattern must match the text right to its end, so the repeated start of A may not add a
  // line of its own. The carriage return and the erase-line sequence before B show that this mode
  // redraws in place. An open stage has an empty bar and no percentage.
  EXPECT_THAT(last, ::testing::MatchesRegex("A - \\[#{30}\\] 100\\.00% \\([0-9.]+s\\) done\n\r\x1b\\[2KB - \\[ {30}\\] "
                                            "\\([0-9.]+s\\) FAILED\n"));
}

TEST_F(ProgressClient, TextDisplayWithoutATerminalWritesEachStageOnceWithoutCursorMovement) {
  fake_->script = {Start(), StageStart("A"), Progress("A", 1, 3), StageFinish("A"), StageStart("B"), Finish(true)};
  // The last argument says that the output is no terminal. The whole display is checked here, not
  // just its tail, so a line for the intermediate 33 percent would fail the match.
  auto o = Play(false, nullptr, false);
  ASSERT_EQ(o.err, nullptr);
  EXPECT_EQ(o.display.find('\x1b'), std::string::npos) << ::testing::PrintToString(o.display);
  EXPECT_EQ(o.display.find('\r'), std::string::npos) << ::testing::PrintToString(o.display);
  EXPECT_THAT(o.display, ::testing::MatchesRegex("A - \\[#{30}\\] 100\\.00% \\([0-9.]+s\\) done\n"
                                                 "B - \\[ {30}\\] \\([0-9.]+s\\) FAILED\n"))
      << ::testing::PrintToString(o.display);
}

// The response comes back filled in beside the error. It keeps the run ID and the last known
// stage: the failure line when a finish arrived, and "A" when the stream just stopped after that
// stage's start.
TEST_F(ProgressClient, EndsWithoutSuccessAreFailures) {
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string code, cause, stage;
  };
  std::vector<Case> cases = {
      {"failed finish without error chain", {Start(), Finish(false)}, "common.UNKNOWN_ERROR",
       "recipe run failed without error details", "Recipe failed: demo"},
      {"failed finish with its error", {Start(), Finish(false, false, message::New("engine.common.USER_CANCELED"))},
       "engine.common.USER_CANCELED", "(no cause)", "Recipe failed: demo"},
      {"stream without finish", {Start(), StageStart("A")}, "common.UNKNOWN_ERROR",
       "the engine ended the run stream without a result", "A"},
  };
  // Both output modes go through the same table, because the error and the response must not
  // depend on how progress is shown.
  for (bool json : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (json ? " (json)" : " (text)"));
      fake_->script = c.script;
      auto o = Play(json);
      EXPECT_EQ(CodeOf(o.err), c.code);
      EXPECT_EQ(CauseTextOf(o.err), c.cause);
      EXPECT_EQ(o.resp.Stage, c.stage);
      ASSERT_TRUE(o.resp.HasRunID());
    }
  }
}

TEST_F(ProgressClient, ALostDaemonIsSaidSoOtherReceiveErrorsAreKept) {
  fake_->script = {Start(), StageStart("A")};
  // The status is sent only after the script, so the client has already seen a running stage when
  // the connection error reaches it.
  fake_->end_with = [] { return rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "Socket closed"); };
  auto o = Play(true);
  ASSERT_NE(o.err, nullptr);
  // The lost daemon is reported as a plain error, not as a catalogued message with a code.
  EXPECT_EQ(message::IsMessage(o.err), nullptr);
  EXPECT_THAT(o.err->Text(), HasSubstr("daemon ended before the run finished (the connection to it closed: Socket closed)"));
  EXPECT_EQ(o.resp.Stage, "error");

  // Only the unavailable status is reworded here. An internal error keeps its own text and must
  // not claim that the daemon went away.
  fake_->end_with = [] { return rpc::NewStatus(grpc::StatusCode::INTERNAL, "broken"); };
  o = Play(true);
  ASSERT_NE(o.err, nullptr);
  EXPECT_THAT(o.err->Text(), ::testing::Not(HasSubstr("daemon ended"))) << o.err->Text();
  EXPECT_THAT(o.err->Text(), HasSubstr("broken"));
}

TEST_F(ProgressClient, BackgroundTransfersMarkEveryTrackerDone) {
  // Neither stage gets a finish message. With the background flag set, the successful finish marks
  // the open trackers as done, whereas without it a stage left open is drawn as FAILED.
  fake_->script = {Start(), StageStart("A"), StageStart("B"), Finish(true, true)};
  auto o = Play(false);
  ASSERT_EQ(o.err, nullptr);
  EXPECT_TRUE(o.resp.BackgroundTransfersRemaining);
  EXPECT_EQ(o.resp.Stage, kBackgroundTransfersLine);
  const std::string last = o.display.substr(o.display.rfind("A - ["));
  EXPECT_THAT(last, HasSubstr("A - [" + std::string(30, '#') + "] 100.00%"));
  EXPECT_THAT(last, HasSubstr("B - [" + std::string(30, '#') + "] 100.00%"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("FAILED")));
}

TEST_F(ProgressClient, StopBeforeTheStartAndAfterStopSupportEnds) {
  fake_->supports_stop = false;
  // The waits fix the order of events. The script halts after the start until the early stop
  // arrives, then announces the change and the "After" stage, and halts again until the cancel
  // comes. Only then does the run finish, so the test needs the run on its own thread.
  fake_->script = {Start(), WaitCommands(1), StopSupportChanged(), StageStart("After"), WaitCommands(2), Finish(true)};
  std::mutex mu;
  std::vector<RecipeCommandCallback> registered;
  std::thread reader([&] {
    // A stop typed before the run started is handed over at registration.
    auto o = Play(true, [&](RecipeCommandCallback cb) {
      // At this point no run ID is known yet. The client has to keep the stop and send it once the
      // start message names the run, which the recorded "stop r1" proves.
      cb(RecipeCommandStop);
      std::lock_guard lock(mu);
      registered.push_back(std::move(cb));
    });
    EXPECT_EQ(o.err, nullptr);
  });
  // Once the stage after the stop-support change was written, s sends
  // nothing and c still cancels.
  for (int i = 0; i < 3000 && out_.Text().find("\"After\"") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_THAT(out_.Text(), HasSubstr("\"After\""));
  RecipeCommandCallback cb;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(registered.size(), 1u);
    // The callback is copied out under the lock and called after the lock is released.
    cb = registered[0];
  }
  // This second stop must be dropped, since the description fetched after the change said that
  // stop is not supported. Had it been sent, the recorded list would hold another entry before the
  // cancel.
  cb(RecipeCommandStop);
  cb(RecipeCommandCancel);
  reader.join();
  EXPECT_EQ(fake_->Commands(), (std::vector<std::string>{"stop r1", "cancel r1"}));
  // One change message leads to one description request, and the early stop was sent without
  // asking for one.
  EXPECT_EQ(fake_->descriptions.load(), 1);
}

TEST(ActivityDisplay, TheIndicatorBouncesBetweenTheEdgesAndFinishedLinesShowTheirText) {
  DisplayOptions o;
  o.BarLength = 6;  // three steps of room for the three-character indicator
  o.Separator = " - ";
  o.Activity = ActivityStyle{"|", ".", "<#>", "ok", "bad"};
  Tracker t("job");
  // The separator, then a blank before the bar.
  const std::vector<std::string> expected = {"job -  |<#>...|", "job -  |.<#>..|", "job -  |..<#>.|",
                                             "job -  |...<#>|", "job -  |..<#>.|", "job -  |.<#>..|",
                                             "job -  |<#>...|"};
  // The indicator moves one cell per frame and turns at each edge. With 6 cells and a width of 3
  // its offsets run 0, 1, 2, 3, 2, 1, 0, so the pattern repeats every 6 frames.
  for (size_t frame = 0; frame < expected.size(); ++frame) {
    EXPECT_EQ(RenderActivityLine(t, o, frame), expected[frame]) << frame;
  }
  Tracker done("a"), failed("b");
  done.MarkAsDone();
  failed.MarkAsErrored();
  // A finished tracker shows its text in place of the bar, so the frame number passed here leaves
  // no trace in the line.
  EXPECT_EQ(RenderActivityLine(done, o, 3), "a - ok");
  EXPECT_EQ(RenderActivityLine(failed, o, 3), "b - bad");

  // The default look: edges, empty part and indicator of the block style.
  DisplayOptions d;
  d.Separator = "";
  d.Activity = ActivityStyle{};
  // The default bar has 30 cells: 3 for the indicator and 27 empty ones. The blank before the bar
  // is there even though the separator is empty.
  EXPECT_EQ(RenderActivityLine(Tracker("x"), d, 0),
            "x \u2551\u2592\u2588\u2592" + [] {
              std::string s;
              for (int i = 0; i < 27; ++i) s += "\u2591";
              return s;
            }() + "\u2551");
}

TEST(ActivityDisplay, AutoStopEndsTheDrawingAfterTheLastTrackerFinishes) {
  SyncOut out;
  DisplayOptions o;
  o.RefreshInterval = 5ms;
  o.Separator = "";
  o.Activity = ActivityStyle{"|", ".", "#", "", " failed"};
  o.AutoStop = true;
  ProgressDisplay display(out.stream(), o);
  // The tracker is shared: the display draws it from its own task while the test changes its
  // state.
  auto t = std::make_shared<Tracker>("Detecting...");
  display.AppendTracker(t);
  display.Render();
  EXPECT_TRUE(display.IsRenderInProgress());
  // A loaded machine may start the drawing task late: finish the tracker
  // only once a running frame has been drawn.
  for (int i = 0; i < 3000 && out.Text().find("Detecting... |") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // This covers about four refresh intervals of 5 ms, enough to notice a display that stops while
  // its tracker is still running.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(display.IsRenderInProgress());
  t->MarkAsErrored();
  display.Wait();  // returns without Stop
  EXPECT_FALSE(display.IsRenderInProgress());
  const std::string text = out.Text();
  ASSERT_GE(text.size(), 20u);
  // The expected ending is exactly 20 characters long: 12 for the title, 7 for " failed" and 1 for
  // the line break. It also proves that nothing is drawn after the final line.
  EXPECT_EQ(text.substr(text.size() - 20), "Detecting... failed\n");
  EXPECT_THAT(text, HasSubstr("Detecting... |"));
}

TEST(ProgressTexts, ETAAndStageMessages) {
  // Units start at the largest one that is not zero, and the smaller ones are then kept even at 0:
  // 3600 gives "1h0m0s", and 90 gives "1m30s" without hours.
  for (const auto& [secs, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0s"}, {45, "45s"}, {90, "1m30s"}, {3600, "1h0m0s"}, {3661, "1h1m1s"}}) {
    EXPECT_EQ(formatETASeconds(secs), text);
  }
  struct Case {
    std::optional<std::string> message;
    std::optional<uint64_t> eta;
    std::string text;
  };
  // The message is trimmed, and a blank one counts as none. An estimate of 0 is left out, and the
  // parentheses appear only if at least one part remains.
  for (const auto& c : std::vector<Case>{{"  3 of 10 files  ", 90, "Collecting (3 of 10 files; ~1m30s remaining)"},
                                         {std::nullopt, std::nullopt, "Collecting"},
                                         {"   ", 0, "Collecting"},
                                         {"", 45, "Collecting (~45s remaining)"},
                                         {"x", 0, "Collecting (x)"}}) {
    quarv::StageProgress p;
    p.set_stage_name("Collecting");
    if (c.message) p.set_message(*c.message);
    if (c.eta) p.set_estimated_remaining_seconds(*c.eta);
    EXPECT_EQ(formatStageProgressMessage(p), c.text);
  }
}

// ProcessRunRecipe with the real target store, recipe files and runner, the
// scripted service as the daemon and a login that always succeeds.
class ProcessRun : public ProgressClient {
 protected:
  struct Connector final : client::ClientConnector {
    // Has to point at the fixture's client before `Process` runs, because it is dereferenced
    // without a check. Callers receive a copy of the client.
    quarvproto::QuarvClient* client = nullptr;
    Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig&) override { return *client; }
  };
  struct Login final : targetlogin::TargetLoginService {
    Error LoginToTarget(const Context&, const target::TargetPtr&, const grpcserver::GrpcServerConfig&) override {
      return nullptr;
    }
  };

  void SetUp() override {
    // The base part comes first, since `client_`, which the connector needs below, is created
    // there.
    ProgressClient::SetUp();
    // HOME and the XDG directories are moved into the temporary directory, so the target store
    // reads the file written below and not the settings of the user who runs the tests.
    env_.Set("HOME", dir_.Join("home"));
    env_.Set("XDG_CONFIG_HOME", dir_.Join("home/.config"));
    env_.Set("XDG_DATA_HOME", dir_.Join("home/.local/share"));
    env_.Set("XDG_STATE_HOME", dir_.Join("home/.local/state"));
    std::filesystem::create_directories(dir_.Join("home/.config/quvexd"));
    std::filesystem::create_directories(dir_.Join("bin/recipes"));
    testsupport::WriteFile(dir_.Join("home/.config/quvexd/targets.json"),
                           R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    testsupport::WriteFile(dir_.Join("bin/recipes/demo.js"), R"JS(var recipe = {
  Name: "demo", Title: "demo", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [],
};
)JS");
    const std::string exe = dir_.Join("bin/quvex");
    // The executable is only a path here and is never created. What counts is its directory, which
    // holds the `recipes` folder with the demo recipe.
    packages::testhooks::SetExecutablePath([exe]() -> Result<std::string> { return exe; });
    serverconfig::RegisterDefaults(configstore::Global());
    connector_.client = client_.get();
  }
  void TearDown() override {
    // The hook is global to the process, so it is reset here; otherwise later tests would be given
    // a path inside this test's temporary directory.
    packages::testhooks::SetExecutablePath(nullptr);
    ProgressClient::TearDown();
  }

  Error Process(bool json, std::string& out) {
    // The output mode is taken from the global configuration, not from the options. It outlasts
    // this call, so each call sets it anew.
    configstore::Global().SetDefault("json", json);
    std::ostringstream text;
    RunOptions o;
    o.Out = &text;
    o.Targets = target::NewDefaultTargetManager();
    o.Login = std::make_shared<Login>();
    // This PID value selects a system-wide workload, so the run needs neither a command nor a
    // process to attach to.
    o.Workload.PID = -1;
    recipeparser::FileRecipeReader reader;
    RecipeRunner runner;
    Error err = ProcessRunRecipe(connector_, reader, runner, "demo", quarv::NONE, o);
    out = text.str();
    return err;
  }

  clitest::TempDir dir_{"process-run"};
  clitest::ScopedEnv env_;
  Connector connector_;
};

TEST_F(ProcessRun, TextEndsWithTheBackgroundLineAndTheRunID) {
  fake_->script = {Start(), StageStart("A"), Finish(true, true)};
  std::string out;
  Error err = Process(false, out);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(out, std::string(kBackgroundTransfersLine) + "\nRun ID: r1\n");
}

TEST_F(ProcessRun, FailuresPrintTheLastRecordOnlyForAnExistingRun) {
  quarv::RecipeResponse early;
  // This makes an ID that is present but empty, as for a run refused before it was created. It
  // must count as no run ID, so that no last record is printed.
  early.mutable_id();
  early.mutable_recipe_finish()->set_return_code(quarv::StatusCode::ERROR);
  *early.mutable_recipe_finish()->mutable_error() = *message::BuildErrorChain(message::New("engine.run.INVALID_NAME"));
  struct Case {
    std::string name;
    bool json;
    std::vector<Step> script;
    std::string code;
    std::string last;  // the last line written; "" for none
  };
  std::vector<Case> cases = {
      {"failed finish without details (json)", true, {Start(), Finish(false)}, "common.UNKNOWN_ERROR",
       "Recipe failed: demo"},
      {"stream without finish (json)", true, {Start(), StageStart("A")}, "common.UNKNOWN_ERROR", "A"},
      {"failed finish without details (text)", false, {Start(), Finish(false)}, "common.UNKNOWN_ERROR",
       "Run ID: r1"},
      {"failure before the run exists (json)", true, {{early}}, "engine.run.INVALID_NAME", ""},
      {"failure before the run exists (text)", false, {{early}}, "engine.run.INVALID_NAME", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script = c.script;
    std::string out;
    Error err = Process(c.json, out);
    EXPECT_EQ(CodeOf(err), c.code);
    if (c.last.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    // Drops the final line break and then keeps what follows the last one left, or the whole text
    // if there is none. "x\nRun ID: r1\n" gives "Run ID: r1".
    std::string last = out.substr(0, out.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    if (c.json) {
      auto j = nlohmann::json::parse(last);
      // The record has the code "0" even for a failed run: it only reports the last state, and the
      // failure travels in the returned error.
      EXPECT_EQ(j["code"], "0");
      EXPECT_EQ(j["data"]["stage"], c.last);
      EXPECT_EQ(j["data"]["run_id"]["value"], "r1");
    } else {
      EXPECT_EQ(last, c.last);
    }
  }
}

TEST(RecipeFlags, ParametersAndEnvironment) {
  // A single "true" becomes a boolean and other single values stay text, even "5" and the empty
  // one. A repeated name becomes a list of texts, which turns an earlier boolean back into its
  // text: "c=true" and "c=false" give "true" and "false".
  auto params = ParseInputParameters({"n=5", "on=true", "x=", "a=1", "a=2", "a=3", "b=x", "b=true", "c=true", "c=false"});
  ASSERT_TRUE(params.ok());
  auto& p = *params;
  EXPECT_EQ(p["n"].string_value(), "5");
  EXPECT_EQ(p["on"].kind_case(), google::protobuf::Value::kBoolValue);
  EXPECT_TRUE(p["on"].bool_value());
  EXPECT_EQ(p["x"].kind_case(), google::protobuf::Value::kStringValue);
  EXPECT_EQ(p["x"].string_value(), "");
  auto texts = [](const google::protobuf::Value& v) {
    std::vector<std::string> out;
    for (const auto& i : v.list_value().values()) out.push_back(i.string_value());
    return out;
  };
  EXPECT_EQ(texts(p["a"]), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(texts(p["b"]), (std::vector<std::string>{"x", "true"}));
  EXPECT_EQ(texts(p["c"]), (std::vector<std::string>{"true", "false"}));

  // A bare name is refused, not taken as an empty value.
  for (const std::vector<std::string>& bare : {std::vector<std::string>{"x"}, {"n=5", "hunter2"}, {""}}) {
    auto r = ParseInputParameters(bare);
    ASSERT_FALSE(r.ok()) << bare.back();
    EXPECT_EQ(CodeOf(r.error()), "cli.cmd.recipe.common.PARAM_WITHOUT_VALUE");
    EXPECT_EQ(MetaOf(r.error(), "param"), bare.back());
  }

  google::protobuf::Value number;
  number.set_number_value(1);
  // A value that is already a number can't be extended into a list, so the assignment is refused
  // and the number is not silently replaced.
  auto refused = assignParamValue("v", &number);
  EXPECT_EQ(CodeOf(refused.error()), "common.UNKNOWN_ERROR");
  EXPECT_EQ(CauseTextOf(refused.error()), "cannot assign string value 'v' to existing non-string type");

  auto env = ParseEnvVars({"A=", "B=x=y", "A=2"});
  ASSERT_TRUE(env.ok());
  // Entries are split at the first equals sign, so "B=x=y" keeps "x=y" as its value. Unlike
  // parameters, a repeated variable is not collected: the last value wins.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}}));
  for (const std::string bad : {"=1", "noequals"}) {
    auto e = ParseEnvVars({"A=1", bad});
    EXPECT_EQ(CodeOf(e.error()), "cli.cmd.validation.INVALID_ENV_VAR");
    EXPECT_EQ(MetaOf(e.error(), "envVarString"), bad);
  }
  // A NUL in a value (or a name) is refused, naming only the name.
  const std::string secret = "hunter2";
  // The literals with a NUL inside need the explicit length of 7, because converting a plain
  // literal stops at the first NUL. When the NUL is in the name itself, only the part before it is
  // reported, here "TOK".
  const std::vector<std::pair<std::string, std::string>> nul_cases = {
      {std::string("TOKEN=") + secret + '\0' + "tail", "TOKEN"},
      {std::string("TOKEN=\0", 7), "TOKEN"},
      {std::string("TOK\0EN=", 7) + secret, "TOK"},
  };
  for (const auto& [bad, name] : nul_cases) {
    auto e = ParseEnvVars({"A=1", bad});
    ASSERT_FALSE(e.ok()) << name;
    EXPECT_EQ(CodeOf(e.error()), "cli.cmd.validation.ENV_VAR_WITH_NUL");
    EXPECT_EQ(MetaOf(e.error(), "envVarName"), name);
    EXPECT_EQ(errors::TextOf(e.error()).find(secret), std::string::npos);
  }
}

// A file of assignments is refused by what is wrong with it, and a bad line
// by its number: its text (a value typed without its name) is never shown.
TEST(RecipeFlags, AssignmentsFilesAreRefusedByTheirFaultAndBadLinesByNumber) {
  clitest::TempDir dir("assignments");
  const std::string secret = "hunter2-" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string contents;
    std::string code;  // empty: read
    std::string line;
  };
  // Blank lines are skipped but still counted, so the bad line after "A=1" and a blank one is
  // number 3. Both LF and CRLF end a line. The size limit is inclusive: "A=" and the limit minus 2
  // characters are just accepted, and one byte over the limit is refused.
  const std::vector<Case> cases = {
      {"lines", "A=1\r\n\nB=" + secret + "\nC=\n", "", ""},
      {"bare secret", "A=1\n\n" + secret + "\nB=2\n", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_LINE", "3"},
      {"no name", "=" + secret + "\n", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_LINE", "1"},
      {"last line unended", "A=1\r\n" + secret, "cli.cmd.recipe.common.ASSIGNMENTS_FILE_LINE", "2"},
      {"too large", std::string(kMaxAssignmentsFileBytes + 1, 'a'), "cli.cmd.recipe.common.ASSIGNMENTS_FILE_TOO_LARGE",
       "(absent)"},
      {"exactly the limit", "A=" + std::string(kMaxAssignmentsFileBytes - 2, 'a'), "", ""},
      // Values go on as protocol-buffer text: UTF-8 only.
      {"lone continuation byte", "A=1\nB=" + secret + "\x80\n", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_NOT_UTF8", "2"},
      {"overlong form", "B=" + secret + "\xC0\xAF\n", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_NOT_UTF8", "1"},
      {"surrogate", "A=1\n\nB=" + secret + "\xED\xA0\x80\n", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_NOT_UTF8",
       "3"},
      {"truncated sequence", "B=" + secret + "\xE2\x82", "cli.cmd.recipe.common.ASSIGNMENTS_FILE_NOT_UTF8", "1"},
      {"valid multi-byte", "B=" + secret + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, which is how the checks after the loop find
    // "surrogate" and "lines" again.
    const std::string path = dir.Write(c.name, c.contents);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe is filled from a second thread because it holds only a limited amount. Writing the
    // large cases on this thread would block before the reader had started.
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.contents.size()) {
        // A write may take only part of the data, so the offset moves by what was really written.
        const ssize_t n = ::write(fds[1], c.contents.data() + off, c.contents.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    // The path "-" selects the passed descriptor in place of a file. Reading ends when the writer
    // closes its end of the pipe.
    auto from_stdin = ReadAssignmentsFile("--env-file", "-", fds[0]);
    writer.join();
    ::close(fds[0]);
    auto from_file = ReadAssignmentsFile("--param-file", path);
    // Both sources must give the same result for the same bytes; only the reported path differs.
    for (const auto* r : {&from_stdin, &from_file}) {
      if (c.code.empty()) {
        ASSERT_TRUE(r->ok()) << errors::TextOf(r->error());
        continue;
      }
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(CodeOf(r->error()), c.code);
      EXPECT_EQ(MetaOf(r->error(), "line"), c.line);
      EXPECT_EQ(MetaOf(r->error(), "path"), r == &from_stdin ? "-" : path);
      // Joins the message as shown to the user with the raw error text, so a leaked value would be
      // found in either of them.
      const std::string shown = message::LookupMessage(r->error()).first.String() + errors::TextOf(r->error());
      EXPECT_THAT(shown, ::testing::Not(HasSubstr(secret))) << shown;
    }
  }
  // The line is named by its name, never its value.
  auto bad = ReadAssignmentsFile("--param-file", dir.Join("surrogate"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(MetaOf(bad.error(), "name"), "\"B\"");
  EXPECT_EQ(MetaOf(bad.error(), "flag"), "--param-file");
  auto lines = ReadAssignmentsFile("--env-file", dir.Join("lines"));
  ASSERT_TRUE(lines.ok());
  // The blank line is gone and the carriage return is stripped, while the assignment with an empty
  // value is kept.
  EXPECT_EQ(*lines, (std::vector<std::string>{"A=1", "B=" + secret, "C="}));

  auto missing = ReadAssignmentsFile("--env-file", dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(missing.error()), "cli.cmd.recipe.common.ASSIGNMENTS_FILE");
  EXPECT_EQ(MetaOf(missing.error(), "path"), dir.Join("none"));
}

TEST(RecipeFlags, WorkloadsOfTheStartCommand) {
  Workload launch;
  launch.Command = "ls -l";
  launch.Environment = {{"SECRET", "v"}};
  launch.WorkingDir = "/w";
  launch.UseShell = true;
  launch.Timeout = 9;
  RecipeExecutionCtx ctx;
  ctx.Workload = launch;
  ctx.RecipeName = "demo";
  ctx.TargetName = "here";
  ctx.Target = std::make_shared<target::LocalTarget>();
  auto s = StartCommand(ctx);
  ASSERT_TRUE(s.workload().has_launch_workload());
  EXPECT_EQ(s.workload().launch_workload().environment().at("SECRET"), "v");
  EXPECT_TRUE(s.has_timeout());
  EXPECT_EQ(s.timeout(), 9u);
  // The field is set even though it holds no paths, so the receiver can tell an empty list from
  // one that was not given.
  EXPECT_TRUE(s.has_host_source_code_paths());
  EXPECT_EQ(s.host_source_code_paths().paths_size(), 0);
  EXPECT_TRUE(s.has_no_cleanup_working_area());
  EXPECT_TRUE(s.has_detach_background_transfers());
  EXPECT_TRUE(s.has_target());
  EXPECT_EQ(s.target_name(), "here");
  // With false as the second argument the environment is left out, while the start command above
  // carries it for the same workload.
  EXPECT_TRUE(workloadToProto(launch, false).launch_workload().environment().empty());

  Workload attach = launch;
  // The copy still has its command line, so this shows that a process ID takes precedence over it:
  // 42 attaches to that process, and -1 below covers the whole system.
  attach.PID = 42;
  auto a = workloadToProto(attach, true);
  ASSERT_TRUE(a.has_attach_workload());
  EXPECT_EQ(a.attach_workload().pid(), 42);
  Workload wide = launch;
  wide.PID = -1;
  EXPECT_TRUE(workloadToProto(wide, true).has_system_wide_workload());
  Workload android = launch;
  // The Android flag also wins over the command that was copied along.
  android.AndroidLaunch = true;
  android.AndroidPackageName = "p";
  android.AndroidActivityName = "a";
  auto an = workloadToProto(android, true);
  ASSERT_TRUE(an.has_android_launch_workload());
  EXPECT_EQ(an.android_launch_workload().package_name(), "p");
}

TEST(RecipeFlags, DeploymentType) {
  EXPECT_EQ(*DeploymentTypeFromFlags(false, false), quarv::NONE);
  EXPECT_EQ(*DeploymentTypeFromFlags(true, false), quarv::AUTO);
  EXPECT_EQ(*DeploymentTypeFromFlags(false, true), quarv::AUTO_FORCE);
  // The two flags exclude each other, so giving both is an error and neither one takes precedence.
  auto both = DeploymentTypeFromFlags(true, true);
  EXPECT_EQ(CodeOf(both.error()), "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS");
  EXPECT_EQ(MetaOf(both.error(), "cmd"), "recipe run");
}

}  // namespace
}  // namespace lumetra::service::recipe
