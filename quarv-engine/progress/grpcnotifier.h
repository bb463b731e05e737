#pragma once
// The stage notifier of a client's RecipeIssueCommand call: every event of
// the run becomes a RecipeResponse on the call's response stream, and the
// call's handler closes the stream with a finish message through it.
//
// Messages are handed to one sender task through a queue, so a client that
// stops reading never holds up the run: the run's events are accepted at
// once, a progress sample not yet sent is replaced by the stage's newer one,
// and every other message keeps its order. A finish message goes through
// the same queue, so it is always the last message on the stream; events
// that arrive after it are dropped.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/notifiers/stage.h"

namespace lumetra::progress {

using RecipeStream = quarvproto::RecipeIssueCommandServer;

// 1 bytes, 2 percent, anything else unknown.
quarv::StageProgressUnit ProtoProgressUnit(notifiers::ProgressUnit unit);
// 1 stop support, anything else unspecified.
quarv::RunMetadataChangeReason ProtoMetadataChangeReason(run::RunMetadataUpdateReason reason);

// The run-start message of a new run.
quarv::RecipeResponse RecipeStartMessage(const std::string& run_id);
// Sends it on `stream` at once.
Error SendRecipeStartMessage(RecipeStream& stream, const std::string& run_id);

class GRPCRecipeStageNotifier final : public notifiers::StageNotifier {
 public:
  // `out` must stay usable until a finish message was sent or Close
  // returned; the handler of the call does one of them before it returns.
  explicit GRPCRecipeStageNotifier(RecipeStream& out);
  // Close().
  ~GRPCRecipeStageNotifier() override;
  GRPCRecipeStageNotifier(const GRPCRecipeStageNotifier&) = delete;
  GRPCRecipeStageNotifier& operator=(const GRPCRecipeStageNotifier&) = delete;

  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) override;
  void OnStageStart(const notifiers::StageInfo& info) override;
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override;
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& progress) override;
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override;
  // Nothing is sent: the stage's end follows.
  void OnStageCancelled(const notifiers::StageInfo&) override {}

  // The finish messages: sent on `stream` after every message accepted
  // before; each returns once its message is sent (or the send failed,
  // which is also logged) and leaves the notifier closed.
  Error SendRecipeFinishMessage(RecipeStream& stream, quarv::StatusCode code, const quarv::ErrorChain* error);
  // Finish with background_transfers_remaining, SUCCESS and no error.
  Error SendDetachedRecipeFinishMessage(RecipeStream& stream);
  Error sendRecipeFinishMessage(RecipeStream& stream, const quarv::RecipeFinish& finish);

  // Stops accepting events, drops the messages not sent yet and waits for
  // a send in progress. Later calls do nothing.
  void Close();

  // The run id that messages carry; empty before OnRunCreated.
  std::string RunID() const;
  // Messages accepted and not sent yet (for diagnostics and tests).
  size_t Queued() const;

 private:
  struct Item {
    quarv::RecipeResponse msg;
    RecipeStream* stream = nullptr;
    std::string progressStage;  // set for progress samples, which may be replaced
    // What a failed send logs.
    std::string failure;
    logging::Fields fields;
    bool done = false;
    Error err;
  };

  quarv::RunId currentIDLocked() const;
  // Queues an item unless the notifier is closed; returns it (null when
  // dropped).
  std::shared_ptr<Item> enqueueLocked(std::shared_ptr<Item> item);
  void enqueue(std::shared_ptr<Item> item);
  void sendLoop();
  void stopAndJoin(bool drop_unsent);

  RecipeStream& out_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string runID_;
  std::deque<std::shared_ptr<Item>> queue_;
  // The newest unsent progress sample of each stage, while no later event
  // of that stage is queued behind it.
  std::map<std::string, std::shared_ptr<Item>> pendingProgress_;
  bool closed_ = false;    // no more messages are accepted
  bool stopping_ = false;  // the sender ends once the queue is empty
  std::thread sender_;
  std::once_flag joined_;
};

}  // namespace lumetra::progress
