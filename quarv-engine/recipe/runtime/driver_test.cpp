// The stage driver over stages that record what happens to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/testsupport.h"

namespace lumetra::recipe::runtime {
namespace {

using testing::FakeStage;
using testing::Journal;
using testing::RecordingNotifier;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Describes one fake stage of a table case. The table fills the fields by position, so reordering
// them would change what the cases mean: in {"two", false, false, 0, false, true} the last value
// is ends_context.
struct StageSpec {
  std::string name;
  bool always = false;
  bool fails = false;
  // Command value written while the stage runs (0: none).
  cmdsync::CommandStateType command = 0;
  // Stores the reason "agent connection lost" in the command state before the command itself is
  // set.
  bool with_cancel_error = false;
  // Ends the driver's context while the stage runs; the stage itself
  // returns normally.
  bool ends_context = false;
};

// Expected outcome of one driver call. The events are what the notifier hears, while the journal
// is what the stages themselves went through, clean-ups included. The result is "success" or the
// failure type of the stage that decided the run, such as "failure_two".
struct Case {
  std::string title;
  std::vector<StageSpec> stages;
  std::vector<std::string> events;
  std::vector<std::string> journal;
  std::string result;
  std::string error;  // the error's text, "" for none
};

TEST(DriveRecipeExecutionStages, Table) {
  const std::string canceled = message::New("engine.common.USER_CANCELED")->Text();
  // The end of the context is recorded as a user's cancel caused by it.
  const std::string context_canceled =
      errors::TextOf(message::WithCause(message::New("engine.common.USER_CANCELED"), errors::Canceled()));
  // Guards the table: if both texts were equal, the context cases could not tell a user's cancel
  // from the bare context error.
  ASSERT_NE(context_canceled, errors::TextOf(errors::Canceled()));
  // In the first case X fails, so "normal" is skipped without an event and the numbering jumps
  // from 3/5 to 5/5. Y runs because it always executes, and its own failure replaces that of X in
  // the result. Clean-ups go backwards through the stages that were executed, so a skipped stage
  // has none. In the cancel cases the running stage still gets its end event after the cancelled
  // one, and the result names that stage even if it returned without an error.
  const std::vector<Case> cases = {
      {"failures skip all but the always-executing stages; the last failure counts",
       {{"ok"}, {"X", false, true}, {"Y", true, true}, {"normal"}, {"done", true}},
       {"start 1/5 ok", "end 1/5 ok", "start 2/5 X", "end 2/5 X", "start 3/5 Y", "end 3/5 Y", "start 5/5 done",
        "end 5/5 done"},
       {"execute ok", "execute X", "execute Y", "execute done", "cleanup done", "cleanup Y", "cleanup X",
        "cleanup ok"},
       "failure_Y",
       "Y failed"},
      {"an empty list succeeds without events", {}, {}, {}, "success", ""},
      {"a cancel ends the list after the running stage, even before always-executing ones",
       {{"one"}, {"two", false, false, cmdsync::kCommandCancel}, {"three"}, {"four", true}},
       {"start 1/4 one", "end 1/4 one", "start 2/4 two", "cancelled 2/4 two", "end 2/4 two"},
       {"execute one", "execute two", "cleanup two", "cleanup one"},
       "failure_two",
       canceled},
      {"a cancel with a reason gives the reason",
       {{"one"}, {"two", false, true, cmdsync::kCommandCancel, true}, {"three", true}},
       {"start 1/3 one", "end 1/3 one", "start 2/3 two", "cancelled 2/3 two", "end 2/3 two"},
       {"execute one", "execute two", "cleanup two", "cleanup one"},
       "failure_two",
       "agent connection lost"},
      {"a cancel during the last stage still cancels the run",
       {{"one"}, {"last", false, false, cmdsync::kCommandCancel}},
       {"start 1/2 one", "end 1/2 one", "start 2/2 last", "cancelled 2/2 last", "end 2/2 last"},
       {"execute one", "execute last", "cleanup last", "cleanup one"},
       "failure_last",
       canceled},
      {"the end of the context ends the list like a cancel, as the user's cancel",
       {{"one"}, {"two", false, false, 0, false, true}, {"three"}, {"four", true}},
       {"start 1/4 one", "end 1/4 one", "start 2/4 two", "cancelled 2/4 two", "end 2/4 two"},
       {"execute one", "execute two", "cleanup two", "cleanup one"},
       "failure_two",
       context_canceled},
      {"a stage that failed as the context ended is cancelled by the user",
       {{"one", false, true, 0, false, true}, {"two", true}},
       {"start 1/2 one", "cancelled 1/2 one", "end 1/2 one"},
       {"execute one", "cleanup one"},
       "failure_one",
       context_canceled},
      // The daemon's stop stores its reason before the context ends; a lost
      // link that follows the end stores none (its handler's rule).
      {"a reason stored before the context ended is the run's",
       {{"one", false, true, cmdsync::kCommandCancel, true, true}, {"two", true}},
       {"start 1/2 one", "cancelled 1/2 one", "end 1/2 one"},
       {"execute one", "cleanup one"},
       "failure_one",
       "agent connection lost"},
      {"a stop alone changes nothing",
       {{"one", false, false, cmdsync::kCommandStop}, {"two"}},
       {"start 1/2 one", "end 1/2 one", "start 2/2 two", "end 2/2 two"},
       {"execute one", "execute two", "cleanup two", "cleanup one"},
       "success",
       ""},
  };
  // Journal, notifier, context and command state are made anew for each case, so a cancel in one
  // cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto journal = std::make_shared<Journal>();
    auto notifier = std::make_shared<RecordingNotifier>();
    auto [job_ctx, end_context] = Context::WithCancel(Context::Background());
    std::vector<std::shared_ptr<recipe::Stage>> stages;
    for (const auto& s : c.stages) {
      auto st = std::make_shared<FakeStage>(s.name, journal);
      st->always = s.always;
      // Named after the stage, so the result shows which stage decided it: Y gives "failure_Y".
      st->error_type = "failure_" + s.name;
      if (s.fails) st->fail = errors::New(s.name + " failed");
      // Stages without a command or a context end get no hook and just return their preset
      // outcome.
      if (s.command != 0 || s.ends_context) {
        // end_context is a structured binding, which a C++17 lambda cannot capture by name; the
        // init-capture copies it instead.
        st->during = [s, end = end_context](recipe::StageContext& ctx) {
          // The order of these three steps matters: the reason must be in place before the cancel
          // or the context's end can be noticed, as the case with a reason stored beforehand
          // expects.
          if (s.with_cancel_error) ctx.CommandState->SetCancelError(errors::New("agent connection lost"));
          if (s.command != 0) ctx.CommandState->Set(s.command);
          if (s.ends_context) end();
        };
      }
      stages.push_back(st);
    }
    recipe::StageContext ctx;
    ctx.Context = job_ctx;
    ctx.CommandState = std::make_shared<cmdsync::CommandState>();
    ctx.StageNotifier = notifier;
    auto [result, err] = DriveRecipeExecutionStages(stages, ctx);
    EXPECT_EQ(result, c.result);
    // A null error reads as "<nil>", so the empty text in the table is translated before
    // comparing.
    EXPECT_EQ(errors::TextOf(err), c.error.empty() ? "<nil>" : c.error);
    // Events and journal are compared separately, so the table does not check how the two
    // interleave.
    EXPECT_THAT(notifier->Lines(), ElementsAreArray(c.events));
    EXPECT_THAT(journal->Lines(), ElementsAreArray(c.journal));
  }
}

// Here the stage both fails and sees a cancel, and the two errors must stay apart: the driver
// returns the user's cancel, while the end event and the stage context keep the stage's own
// "interrupted".
TEST(DriveRecipeExecutionStages, CancelledEndCarriesTheStageErrorAndCleanupsRunBeforeReturn) {
  auto journal = std::make_shared<Journal>();
  auto notifier = std::make_shared<RecordingNotifier>();
  auto first = std::make_shared<FakeStage>("first", journal);
  auto second = std::make_shared<FakeStage>("second", journal);
  second->fail = errors::New("interrupted");
  // The cancel comes through the command state alone; this test sets up no cancellable context.
  second->during = [](recipe::StageContext& ctx) { ctx.CommandState->Set(cmdsync::kCommandCancel); };
  recipe::StageContext ctx;
  ctx.CommandState = std::make_shared<cmdsync::CommandState>();
  ctx.StageNotifier = notifier;
  auto [result, err] = DriveRecipeExecutionStages({first, second}, ctx);
  // Checked by message code rather than by text, so the wording of the message can change without
  // breaking this test.
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.common.USER_CANCELED");
  // The clean-ups have run by the time the driver returned.
  EXPECT_THAT(journal->Lines(), ElementsAre("execute first", "execute second", "cleanup second", "cleanup first"));
  auto events = notifier->Events();
  // Start and end of the first stage, then start, cancelled and end of the second, which puts the
  // end under test at index 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].kind, "end");
  EXPECT_EQ(events[4].error, "interrupted");
  // The stage's own failure is what the context records.
  EXPECT_EQ(errors::TextOf(ctx.Failure.Err), "interrupted");
}

}  // namespace
}  // namespace lumetra::recipe::runtime
