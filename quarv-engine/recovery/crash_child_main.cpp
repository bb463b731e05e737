// The recipe job of the recovery crash tests, as a process of its own:
//   recovery_crash_child <runs dir> <recipe file> <agent port> <agent token> <remote file>
// Its one stage registers a pending component, prints "receiving <run id>",
// receives the remote file into it from the agent, prints "received" and
// then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/receivefile.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/runtime/testsupport.h"
#include "quarv-engine/target/target.h"

using namespace lumetra;

namespace {

// Runs a job whose stage blocks once its work is done, so that a parent process can kill it at a
// moment of its choosing. main turns the arguments into a run store and a configuration and hands
// StartRecipeJob a Factory, which builds the ReceivingStage on the job's own collection state.
// Progress leaves through Say, which flushes after each line: a piped stdout is block buffered, so
// the parent would otherwise wait for text that a SIGKILL then discards. The stage returns only
// with an error, so a process that ends by itself has failed.
void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// pause returns after a handled signal, hence the loop. Being noreturn, this lets Execute end
// without a return value.
[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

class ReceivingStage final : public recipe::Stage {
 public:
  ReceivingStage(std::shared_ptr<recipe::CollectionState> state, int port, std::string token, std::string remote)
      : state_(std::move(state)), port_(port), token_(std::move(token)), remote_(std::move(remote)) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return "failure_retrieve_output_files"; }
  std::string Name() const override { return "Retrieving recipe artifacts (required)"; }
  recipe::StageResult Execute(recipe::StageContext& ctx) override {
    const std::string path = "tool/crash/0/big.bin";
    auto& updater = state_->RunManifestUpdater;
    if (Error err = updater->AddComponentWithFlags(path, cdf::ComponentType{"file", "1.0"},
                                                   run::ComponentFlags{true, false})) {
      return {nullptr, err};
    }
    // Registrations are synced before the run ID is printed, so a failure here ends the stage
    // before the parent starts its countdown to the kill.
    if (Error err = updater->SyncRegistrations()) return {nullptr, err};
    auto cc = grpcconnection::Connect("127.0.0.1", port_, std::chrono::seconds(10), nullptr,
                                      agent::AgentDialOptions(token_));
    if (!cc.ok()) return {nullptr, cc.error()};
    // The client uses the connection held by cc, which is declared first and so outlives it.
    targetagentproto::TargetAgentClient client((*cc)->Conn());
    Say("receiving " + ctx.RunID.Value);
    // A short pause per chunk spreads the transfer over a second or so.
    Error err = agent::ReceiveFile(ctx.Context, remote_, updater->ComponentPath(path), false, client,
                                   [](int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(700)); });
    if (err) return {nullptr, err};
    // The pending mark is cleared only after the whole file has arrived. A kill before this point
    // leaves the entry pending, which is the state recovery has to clean up.
    if (Error e = updater->ClearPending(path)) return {nullptr, e};
    Say("received");
    WaitForever();
  }

 private:
  std::shared_ptr<recipe::CollectionState> state_;
  int port_;
  std::string token_;
  std::string remote_;
};

class Factory final : public recipe::runtime::StageFactory {
 public:
  Factory(int port, std::string token, std::string remote)
      : port_(port), token_(std::move(token)), remote_(std::move(remote)) {}
  recipe::runtime::BuiltStages BuildStages(recipe::runtime::StageConfiguration& config,
                                           std::shared_ptr<notifiers::StageNotifier>) override {
    // The stage and the execution context get the same collection state. main does not set it in
    // the configuration, so it is read here, when the stages are built, and not in the
    // constructor.
    return {{std::make_shared<ReceivingStage>(config.CollectionState, port_, token_, remote_)},
            std::make_shared<recipe::runtime::testing::StoringExecutionContext>(config.CollectionState)};
  }

 private:
  int port_;
  std::string token_;
  std::string remote_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five arguments plus the program name make six.
  if (argc != 6) {
    std::fprintf(stderr, "usage: recovery_crash_child <runs dir> <recipe file> <port> <token> <remote file>\n");
    return 2;
  }
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(argv[1], {});
  if (!runs.ok()) {
    // Errors go to stdout as well, since that is the stream the parent captures and shows when a
    // wait fails.
    Say("error: " + errors::TextOf(runs.error()));
    return 1;
  }
  auto config = std::make_shared<recipe::runtime::StageConfiguration>();
  auto rc = std::make_shared<recipe::RecipeCtx>();
  rc->Metadata = recipe::RecipeMetadata{"crash_recipe", "1.0.0", "1.0"};
  rc->RecipePath = argv[2];
  rc->Target = std::make_shared<target::LocalTarget>();
  rc->TargetName = "local";
  config->Ctx = rc;
  config->RunCollection = *runs;
  auto factory = std::make_shared<Factory>(std::stoi(argv[3]), argv[4], argv[5]);
  auto job = recipe::runtime::StartRecipeJob(Context::Background(), config, factory,
                                             std::make_shared<recipe::NullStageNotifier>(),
                                             cmdsync::NewCommandStateMap(), false);
  // Only reached when the stage failed before blocking.
  Say("ended: " + errors::TextOf(job->Result()));
  return 1;
}
