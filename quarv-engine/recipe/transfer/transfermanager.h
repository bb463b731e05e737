#pragma once
// Brings the output files of a recipe run from the target into the run
// directory. Requests are immediate (started when they arrive) or deferred
// (started at the flush), and belong to phase 1 (needed before the run may
// be reported complete) or to the background phase. A request registers its
// component as pending, lists its files through the agent, fetches them
// with at most four files streaming at a time, then clears the pending mark
// or removes the entry. After a failed run only log components are fetched
// and every other file already fetched is deleted with its entry.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/conductor/filetransfer.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/recipe/transfer/transferprogress.h"
#include "quarv-engine/run/updater.h"

namespace lumetra::recipe {

// Gives the run's current agent connection; may give none.
using AgentConnSupplier = std::function<std::shared_ptr<agent::AgentConn>()>;

inline constexpr const char* kRetrievingRecipeArtifacts = "Retrieving recipe artifacts";
inline constexpr int kTransferSlots = 4;
// How many deferred requests are listed at the same time during a flush.
inline constexpr int kFlushListingConcurrency = 16;

// Carries the one outcome of a request to whoever waits for it.
class transferRequestCompletion {
 public:
  void complete(const Error& err);
  Error wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

std::shared_ptr<transferRequestCompletion> newTransferRequestCompletion();

struct TransferRequest {
  conductor::FileTransfer FileTransfer;
  // Relative to the run directory; empty: no manifest entry.
  std::string ManifestRelativePath;
  AgentConnSupplier AgentSupplier;
  bool ImmediateRetrieval = false;
  bool BackgroundTransfer = false;
  bool Compressed = false;
  std::shared_ptr<transferRequestCompletion> completion;
};

transferPhase transferPhaseForRequest(const TransferRequest& r);
bool isTransferMandatory(const TransferRequest& r);

// Counts the files of one started request and finishes the request once
// every file has ended.
class TransferManager;
class transferRequestCompletionTracker {
 public:
  transferRequestCompletionTracker(TransferManager* t, TransferRequest request, int total, bool failed)
      : t_(t), request_(std::move(request)), total_(total), failed_(failed) {}
  void done(bool success);

 private:
  TransferManager* t_;
  TransferRequest request_;
  int total_;
  int completed_ = 0;
  bool failed_;
  std::mutex mu_;
};

// A counter that can be waited on until it reaches zero.
class waitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class TransferManager {
 public:
  explicit TransferManager(std::shared_ptr<run::RunManifestUpdater> updater);
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Runs the listen loop on the calling task until the flush is done or the
  // run is cancelled. A second call returns at once. `logger` null: the
  // process logger; `ch` and `notifier` may be null.
  void Listen(std::shared_ptr<const logging::Logger> logger, cmdsync::CommandStateChannel* ch,
              std::shared_ptr<notifiers::StageNotifier> notifier);
  // Hands a request to the loop; returns once its pending entry is made and
  // it is started (immediate) or queued (deferred); failures of the transfer
  // reach the request's completion only. A request the manager does not
  // (yet, or any more) accept is refused: the error is returned, also given
  // to the completion, and no manifest entry is made.
  Error AddTransfer(TransferRequest t);
  // Copies the file(s) of `t` to its local path and waits for them.
  Error CopyFromTargetAndWait(const conductor::FileTransfer& t, AgentConnSupplier supplier);
  // Ends the manager: starts the deferred requests (only log components
  // after a failed run, and then rolls back what was fetched), waits for
  // every transfer and returns the catalogue message of what failed, none
  // when all went well or the run had failed.
  Error FlushTransfers(bool run_succeeded);

  // Set before FlushTransfers; called at most once, with true when
  // background files are still to come.
  std::function<void(bool)> OnPhase1TransferComplete;

  // Closed once the loop listens.
  cmdsync::Signal ListeningStarted;

 private:
  friend class transferRequestCompletionTracker;
  struct AddTransferMessage {
    TransferRequest t;
    cmdsync::Signal confirm;
    Error refused;
  };
  struct fileJob {
    conductor::FileTransfer file;
    int64_t size = 0;
    Context ctx = Context::Background();
    bool counted = false;  // joins baseWg
    transferPhase phase = kPhase1;
    bool compressed = false;
    std::shared_ptr<const targetagentproto::TargetAgentClient> client;
    std::shared_ptr<transferRequestCompletionTracker> tracker;
    std::string manifestRelativePath;
  };

  void loop(const cmdsync::Signal& cancel);
  void handleAdd(AddTransferMessage& m);
  Error addPendingManifestEntry(const TransferRequest& t);
  void startTransferRequest(const TransferRequest& t);
  void startConcreteTransfer(fileJob job);
  void workerLoop();
  void runFile(fileJob& job);
  void finishTransferRequest(const TransferRequest& t, bool success);
  void recordTransferError(const Error& err, transferPhase phase, const conductor::FileTransfer& t);
  void flush(bool run_succeeded, const cmdsync::Signal& cancel);
  void flushDeferred(const std::vector<TransferRequest>& reqs, bool run_succeeded);
  void rollbackTransfer(const conductor::FileTransfer& t);
  void removeDeferredPendingManifestEntries();
  void cancelled();
  void startPhaseStage(transferPhase phase);
  void endPhaseStage(transferPhase phase, const Error& result);
  void stopWorkers();

  std::shared_ptr<run::RunManifestUpdater> manifestUpdater_;

  // The loop's mailbox.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AddTransferMessage*> adds_;
  std::optional<bool> flushRequest_;
  bool listenCalled_ = false;
  cmdsync::Signal listeningDone_;
  cmdsync::Signal transfersComplete_;
  Error flushResult_;

  int phase1TransferCount_ = 0;
  int backgroundTransferCount_ = 0;
  std::vector<TransferRequest> deferredPhase1Transfers_;
  std::vector<TransferRequest> deferredBackgroundTransfers_;
  struct completedTransfer {
    conductor::FileTransfer file;
    std::string manifestRelativePath;
  };
  std::vector<completedTransfer> completedTransfers_;
  std::mutex completedTransfersMu_;
  // Non-log transfers run under base, log components under mandatory.
  Context baseCtx_ = Context::Background();
  Context::CancelFunc cancelBase_;
  Context mandatoryCtx_ = Context::Background();
  Context::CancelFunc cancelMandatory_;
  waitGroup baseWg_, phase1Wg_, backgroundWg_;
  std::atomic<int64_t> pendingBackgroundConcreteTransfers_{0};
  transferErrors transferErrors_;
  std::shared_ptr<transferSlotManager> transferSlots_;
  std::shared_ptr<notifiers::StageNotifier> notifier_;
  std::shared_ptr<LoggingFileRetrievalObserver> observer_;
  std::map<transferPhase, bool> startedPhaseStages_;
  std::unique_ptr<multiPhaseProgressTracker> stageProgressTrackers_;

  // File transfers wait here for a worker; phase 1 first, each phase in
  // arrival order.
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<fileJob> phase1Jobs_, backgroundJobs_;
  bool stopWorkers_ = false;
  std::vector<std::thread> workers_;
};

std::shared_ptr<TransferManager> NewTransferManager(std::shared_ptr<run::RunManifestUpdater> updater);

// The description of a phase's transfer stage.
notifiers::StageInfo transferPhaseStageInfo(transferPhase phase);

}  // namespace lumetra::recipe
