/*
 * Retrieves files from a target into a run directory and keeps the run's manifest in step with
 * what is on disk. Callers pass requests to the thread inside Listen, which starts them at once or
 * keeps them for the flush; starting one lists the remote path and queues a job for each file, and
 * worker threads receive the files. FlushTransfers ends the intake, waits for both phases and
 * returns the combined error. A failed run cancels and rolls back everything except log files,
 * while a cancellation stops those as well. Listening must have started before any request or
 * flush is accepted.
 */
#include "quarv-engine/recipe/transfer/transfermanager.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "quarv-engine/agent/receivefile.h"
#include "quarv-engine/cdf/component.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::recipe {

namespace {

constexpr const char* kUnknownError = "common.UNKNOWN_ERROR";
constexpr const char* kUserCanceled = "engine.common.USER_CANCELED";

Error unknown(Error cause) { return message::Wrap(kUnknownError, std::move(cause)); }

// "%w" with the prefix, keeping the cause.
Error wrapf(const std::string& prefix, const Error& cause) {
  return errors::WithCauses(prefix + errors::TextOf(cause), {cause});
}

}  // namespace

// ---- completion ----

std::shared_ptr<transferRequestCompletion> newTransferRequestCompletion() {
  return std::make_shared<transferRequestCompletion>();
}

// The first result stays and later ones are ignored, so several paths may report the same request
// without changing what a waiter sees.
void transferRequestCompletion::complete(const Error& err) {
  std::lock_guard lk(mu_);
  if (done_) return;
  done_ = true;
  err_ = err;
  cv_.notify_all();
}

Error transferRequestCompletion::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
  return err_;
}

// ---- wait group ----

void waitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}

// Returns at once when nothing was ever added, so a phase without files does not block the flush.
void waitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

// ---- requests ----

transferPhase transferPhaseForRequest(const TransferRequest& r) {
  return r.BackgroundTransfer ? kBackground : kPhase1;
}

// The component type's name alone decides. Mandatory requests run under their own context, are
// still fetched after a failed run and are never rolled back.
bool isTransferMandatory(const TransferRequest& r) { return cdf::IsLogComponentType(r.FileTransfer.ComponentType.Name); }

notifiers::StageInfo transferPhaseStageInfo(transferPhase phase) {
  return {std::string(kRetrievingRecipeArtifacts) + (phase == kBackground ? " (background)" : " (required)"), 0, 0};
}

// Each file of a request reports here once, and the last report finishes the request. With three
// files of which one failed, the third report finishes it as failed, so the manifest entry goes
// even though two files arrived.
void transferRequestCompletionTracker::done(bool success) {
  std::lock_guard lk(mu_);
  if (!success) failed_ = true;
  ++completed_;
  if (completed_ == total_) t_->finishTransferRequest(request_, !failed_);
}

// ---- the manager ----

std::shared_ptr<TransferManager> NewTransferManager(std::shared_ptr<run::RunManifestUpdater> updater) {
  return std::make_shared<TransferManager>(std::move(updater));
}

TransferManager::TransferManager(std::shared_ptr<run::RunManifestUpdater> updater)
    : manifestUpdater_(std::move(updater)), transferSlots_(newTransferSlotManager(kTransferSlots)) {
  // An observer without a logger stands in until Listen supplies one, because AddTransfer may have
  // to report a refusal before that.
  observer_ = std::make_shared<LoggingFileRetrievalObserver>(nullptr);
}

TransferManager::~TransferManager() { stopWorkers(); }

void TransferManager::stopWorkers() {
  {
    // The flag changes under the mutex the workers wait with, so none can test it, miss the
    // notification and sleep on. A second call, from the destructor after Listen, finds no workers
    // and does nothing.
    std::lock_guard lk(jobsMu_);
    stopWorkers_ = true;
  }
  jobsCv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

// Runs on the caller's thread and returns after a flush or a cancellation. A manager listens once;
// a second call returns straight away.
void TransferManager::Listen(std::shared_ptr<const logging::Logger> logger, cmdsync::CommandStateChannel* ch,
                             std::shared_ptr<notifiers::StageNotifier> notifier) {
  {
    std::lock_guard lk(mu_);
    if (listenCalled_) return;
    listenCalled_ = true;
  }
  {
    std::lock_guard lk(mu_);
    observer_ = std::make_shared<LoggingFileRetrievalObserver>(std::move(logger));
  }
  // Two contexts keep the kinds of file apart. A failed run cancels only the base context, so log
  // files still arrive under the mandatory one, while a user's cancellation ends both.
  std::tie(baseCtx_, cancelBase_) = Context::WithCancel(Context::Background());
  std::tie(mandatoryCtx_, cancelMandatory_) = Context::WithCancel(Context::Background());
  // Takes the place of the cancel signal when there is no channel; nothing closes it, so the code
  // below needs no null case.
  cmdsync::Signal never;
  const cmdsync::Signal cancel = ch ? ch->CancelChan : never;
  if (cancel.IsClosed()) {
    {
      // Closed before ListeningStarted, so a caller released by that signal already finds the
      // manager finished and is refused instead of waiting for an answer.
      std::lock_guard lk(mu_);
      listeningDone_.Close();
    }
    ListeningStarted.Close();
    cancelBase_();
    cancelMandatory_();
    return;
  }
  notifier_ = notifier ? std::move(notifier) : std::make_shared<NullStageNotifier>();
  stageProgressTrackers_ = newMultiPhaseProgressTracker(
      [n = notifier_](transferPhase phase, const notifiers::StageProgress& p) {
        n->OnStageProgress(transferPhaseStageInfo(phase), p);
      });
  for (int i = 0; i < kTransferSlots; ++i) workers_.emplace_back([this] { workerLoop(); });
  // The cancel watcher: cancels every transfer at once and wakes the loop.
  auto forget = cancel.AfterClose([this, cb = cancelBase_, cm = cancelMandatory_] {
    cb();
    cm();
    // Taking the lock before notifying keeps the wake-up from falling between the loop's test of
    // its condition and its sleep.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  observer_->OnListen();
  // Announced only now because handling a request uses the contexts, the notifier, the progress
  // trackers and the workers set up above.
  ListeningStarted.Close();
  loop(cancel);
  // The watcher refers to this manager, so it is removed before the workers are stopped and the
  // method returns.
  forget();
  stopWorkers();
  cancelBase_();
  cancelMandatory_();
}

// Waiting requests come first, then a flush, then a cancellation. Everything added before a flush
// is therefore part of it, and a flush that arrives together with a cancellation is still
// answered.
void TransferManager::loop(const cmdsync::Signal& cancel) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !adds_.empty() || flushRequest_ || cancel.IsClosed(); });
    if (!adds_.empty()) {
      AddTransferMessage* m = adds_.front();
      adds_.pop_front();
      // Handling an immediate request lists files over the network, so the lock is released and
      // other callers can queue meanwhile.
      lk.unlock();
      handleAdd(*m);
      // The message lives on the stack of the caller blocked in AddTransfer, so it must not be
      // touched after this.
      m->confirm.Close();
      lk.lock();
      continue;
    }
    if (flushRequest_) {
      // Closed under the same lock that found the queue empty. A later AddTransfer is refused
      // rather than queued where nobody would confirm it.
      listeningDone_.Close();
      bool ok = *flushRequest_;
      lk.unlock();
      flush(ok, cancel);
      return;
    }
    // Cancelled with no flush pending.
    listeningDone_.Close();
    lk.unlock();
    cancelled();
    return;
  }
}

// Blocks until the listener has taken the request, which for an immediate one includes the listing
// but not the file's arrival. Null means accepted only; later failures come from the flush or the
// request's completion.
Error TransferManager::AddTransfer(TransferRequest t) {
  AddTransferMessage m{t, {}, nullptr};
  std::shared_ptr<LoggingFileRetrievalObserver> observer;
  {
    std::lock_guard lk(mu_);
    if (!ListeningStarted.IsClosed() || !listenCalled_) {
      m.refused = errors::New("transfer manager has not started listening yet");
    } else if (listeningDone_.IsClosed()) {
      m.refused = errors::New("transfer manager is no longer listening");
    }
    if (m.refused) {
      observer = observer_;
    } else {
      // A pointer to a local variable is queued, which works because this call does not return
      // before the listener confirms.
      adds_.push_back(&m);
      cv_.notify_all();
    }
  }
  if (m.refused) {
    observer->Logger()->Errorf("[TransferManager] Transfer refused: '{}' -> '{}': {}", t.FileTransfer.RemotePath,
                               t.FileTransfer.LocalPath, m.refused->Text());
    // Without this, a caller waiting on the completion of a refused request would never wake.
    if (t.completion) t.completion->complete(m.refused);
    return m.refused;
  }
  m.confirm.Wait();
  return m.refused;
}

// Needs no flush, because the request is immediate. It leaves the manifest path empty, so no entry
// is made, and it returns when the request is finished.
Error TransferManager::CopyFromTargetAndWait(const conductor::FileTransfer& t, AgentConnSupplier supplier) {
  TransferRequest r;
  r.FileTransfer = t;
  r.AgentSupplier = std::move(supplier);
  r.ImmediateRetrieval = true;
  r.completion = newTransferRequestCompletion();
  if (Error err = AddTransfer(r)) return err;
  return r.completion->wait();
}

// Blocks until both phases are over. One flush is served per manager; a second one, or one after a
// cancellation, gets an error immediately.
Error TransferManager::FlushTransfers(bool run_succeeded) {
  if (!ListeningStarted.IsClosed()) return unknown(errors::New("TransferManager has not started listening yet"));
  {
    std::lock_guard lk(mu_);
    if (listeningDone_.IsClosed() || flushRequest_)
      return unknown(errors::New(
          "TransferManager is no longer listening; FlushTransfers might have already been called, or a "
          "cancellation request may have been received"));
    flushRequest_ = run_succeeded;
    cv_.notify_all();
  }
  transfersComplete_.Wait();
  std::lock_guard lk(mu_);
  return flushResult_;
}

Error TransferManager::addPendingManifestEntry(const TransferRequest& t) {
  // An empty manifest path marks a file that the manifest does not list.
  if (t.ManifestRelativePath.empty()) return nullptr;
  return manifestUpdater_->AddComponentWithFlags(t.ManifestRelativePath, t.FileTransfer.ComponentType,
                                                 run::ComponentFlags{true, t.Compressed});
}

// Registers the pending entry before anything is transferred. If that fails, the request is
// dropped, its completion gets the error and it is not counted towards its phase.
void TransferManager::handleAdd(AddTransferMessage& m) {
  const TransferRequest& t = m.t;
  const transferPhase phase = transferPhaseForRequest(t);
  if (Error err = addPendingManifestEntry(t)) {
    Error e = wrapf("failed to register component transfer: ", err);
    recordTransferError(e, phase, t.FileTransfer);
    if (t.completion) t.completion->complete(e);
    return;
  }
  (phase == kBackground ? backgroundTransferCount_ : phase1TransferCount_)++;
  if (t.ImmediateRetrieval) {
    startPhaseStage(phase);
    observer_->OnImmediateTransferRequest(t.FileTransfer);
    startTransferRequest(t);
  } else {
    (phase == kBackground ? deferredBackgroundTransfers_ : deferredPhase1Transfers_).push_back(t);
    observer_->OnDeferredTransferRequest(t.FileTransfer);
  }
}

void TransferManager::recordTransferError(const Error& err, transferPhase phase, const conductor::FileTransfer& t) {
  observer_->OnTransferError(t, err);
  transferErrors_.add(phase, err, t);
}

// Lists the remote path and makes one job for each usable file. Called by the listener for
// immediate requests and by several threads at once during a flush.
void TransferManager::startTransferRequest(const TransferRequest& t) {
  const transferPhase phase = transferPhaseForRequest(t);
  const bool mandatory = isTransferMandatory(t);
  const Context& ctx = mandatory ? mandatoryCtx_ : baseCtx_;
  auto& tracker = stageProgressTrackers_->GetFromPhase(phase);
  // Every request that comes through here reports its size to the phase's tracker once, and one
  // that fetches nothing reports zero bytes.
  auto giveUp = [&](const Error& err) {
    recordTransferError(err, phase, t.FileTransfer);
    finishTransferRequest(t, false);
    tracker.AddBytesToTotal(0);
  };

  std::shared_ptr<agent::AgentConn> conn;
  if (!t.AgentSupplier) return giveUp(unknown(errors::New("transfer request has no agent supplier configured")));
  conn = t.AgentSupplier();
  if (!conn) return giveUp(unknown(errors::New("transfer request agent supplier returned nil agent connection")));
  auto client = conn->Client();
  if (!client) return giveUp(unknown(errors::New("transfer request agent connection has no client")));

  ::ListFilesRequest req;
  req.add_paths(t.FileTransfer.RemotePath);
  auto listed = client->ListFiles(ctx, req);
  if (!listed.ok()) return giveUp(unknown(listed.error()));
  if (listed->responses_size() != 1)
    return giveUp(unknown(errors::New(fmt::format("expected 1 file info, got {}", listed->responses_size()))));
  const auto& infos = listed->responses(0).fileinfos();

  // Both paths need the wildcard. If only the remote one has it, a listing without matches counts
  // as a missing file below.
  const bool globbed = t.FileTransfer.LocalPath.find('*') != std::string::npos &&
                       t.FileTransfer.RemotePath.find('*') != std::string::npos;
  if (globbed && infos.size() == 1 && infos[0].error() == "file does not exist") {
    observer_->OnTransferSkipped(t.FileTransfer, "glob expansion has no matches");
    // No error is recorded, but the request still ends unsuccessfully, so its pending entry is
    // removed and a waiter is told that it did not complete.
    finishTransferRequest(t, false);
    tracker.AddBytesToTotal(0);
    return;
  }

  bool failed = false;
  int64_t bytes = 0;
  std::vector<const ::FileInfo*> kept;
  // One bad record does not stop the rest. With a good a.bin and an unreadable b.bin, a.bin is
  // still fetched, but `failed` makes the request as a whole end as unsuccessful. Directories and
  // excluded files are left out without counting as failures.
  for (const auto& info : infos) {
    conductor::FileTransfer rec{info.path(), t.FileTransfer.LocalPath, {}, t.FileTransfer.ComponentType};
    if (info.is_dir()) {
      observer_->OnTransferSkipped(rec, "directory skipped");
      continue;
    }
    if (!info.error().empty()) {
      // A missing log file is not reported as an error, although its request still ends as failed
      // and loses its manifest entry.
      if (!mandatory)
        recordTransferError(errors::New("file does not exist on target: " + util::QuoteText(info.error())), phase,
                            rec);
      failed = true;
      continue;
    }
    auto excluded = util::MatchesAny(info.path(), t.FileTransfer.Exclude);
    if (!excluded.ok()) {
      recordTransferError(wrapf("error checking if file should be excluded: ", excluded.error()), phase, rec);
      failed = true;
      continue;
    }
    if (*excluded) {
      observer_->OnTransferSkipped(rec, "remote path matches exclusion list");
      continue;
    }
    kept.push_back(&info);
    bytes += info.size();
  }
  tracker.AddBytesToTotal(bytes);

  // The tracker knows the full number of files before the first job is queued, so a file that
  // finishes quickly cannot end the request early.
  auto completion = std::make_shared<transferRequestCompletionTracker>(this, t, static_cast<int>(kept.size()), failed);
  // With no files nothing would ever report to the tracker, so the request is finished directly.
  // This also covers listings in which everything was skipped.
  if (kept.empty()) {
    finishTransferRequest(t, false);
    return;
  }
  for (const auto* info : kept) {
    auto local = util::RemapGlobbedPath(t.FileTransfer.LocalPath, info->path(), t.FileTransfer.RemotePath);
    if (!local.ok()) {
      conductor::FileTransfer rec{info->path(), t.FileTransfer.LocalPath, {}, t.FileTransfer.ComponentType};
      recordTransferError(wrapf("error remapping globbed path: ", local.error()), phase, rec);
      // The file still counts towards the tracker's total, so its failure has to be reported or
      // the request would never finish.
      completion->done(false);
      continue;
    }
    std::string path = *local;
    // Only the file on disk gets the suffix; the manifest entry keeps the requested path.
    if (t.Compressed) path += ".zst";
    fileJob job;
    job.file = conductor::FileTransfer{info->path(), path, {}, t.FileTransfer.ComponentType};
    job.size = info->size();
    job.ctx = ctx;
    // Log files are left out of the base group, so a failed run does not wait for them before it
    // rolls back.
    job.counted = !mandatory;
    job.phase = phase;
    job.compressed = t.Compressed;
    job.client = client;
    job.tracker = completion;
    job.manifestRelativePath = t.ManifestRelativePath;
    startConcreteTransfer(std::move(job));
  }
}

void TransferManager::startConcreteTransfer(fileJob job) {
  // The groups are raised before the job can be seen by a worker. Otherwise a wait could pass, or
  // the count drop, before this file was included.
  if (job.counted) baseWg_.Add(1);
  if (job.phase == kBackground) {
    backgroundWg_.Add(1);
    ++pendingBackgroundConcreteTransfers_;
  } else {
    phase1Wg_.Add(1);
  }
  {
    std::lock_guard lk(jobsMu_);
    (job.phase == kBackground ? backgroundJobs_ : phase1Jobs_).push_back(std::move(job));
  }
  jobsCv_.notify_one();
}

void TransferManager::workerLoop() {
  for (;;) {
    fileJob job;
    {
      std::unique_lock lk(jobsMu_);
      // A stop does not discard jobs: workers leave only when both queues are empty, because each
      // job must still report to its tracker and wait groups.
      jobsCv_.wait(lk, [&] { return stopWorkers_ || !phase1Jobs_.empty() || !backgroundJobs_.empty(); });
      // Required files go first, and a background job is taken only while no phase 1 job waits.
      auto& q = !phase1Jobs_.empty() ? phase1Jobs_ : backgroundJobs_;
      if (q.empty()) return;  // stopping with nothing left
      job = std::move(q.front());
      q.pop_front();
    }
    runFile(job);
  }
}

// Receives one file under a transfer slot. Whatever goes wrong, the end is always reached, so the
// tracker and the wait groups hear of each job once.
void TransferManager::runFile(fileJob& job) {
  bool success = false;
  if (Error slotErr = transferSlots_->Acquire(job.ctx, job.phase)) {
    recordTransferError(wrapf("error acquiring transfer slot for target (maybe context was cancelled?): ", slotErr),
                        job.phase, job.file);
  } else {
    observer_->OnTransferStarted(job.file);
    // The pending registration is on disk before any byte of the file, so a
    // crash leaves either a complete file or an entry that recovery drops.
    Error err = job.manifestRelativePath.empty() ? nullptr : manifestUpdater_->SyncRegistrations();
    if (!err) {
      SpecificTransferTracker file(observer_.get(), job.file, job.size);
      // Each received chunk is passed to both the file's own tracker and the tracker of its phase.
      MultiTransferProgress progress({&file, &stageProgressTrackers_->GetFromPhase(job.phase)});
      err = agent::ReceiveFile(job.ctx, job.file.RemotePath, job.file.LocalPath, job.compressed, *job.client,
                               [&progress](int64_t n) { progress.Progress(n); });
    }
    if (err) {
      recordTransferError(wrapf("transfer failed ", err), job.phase, job.file);
    } else {
      observer_->OnTransferSuccess(job.file);
      // Workers add to this list at the same time. It is what a failed run goes through to remove
      // files that had already arrived.
      std::lock_guard lk(completedTransfersMu_);
      completedTransfers_.push_back({job.file, job.manifestRelativePath});
      success = true;
    }
    if (Error rel = transferSlots_->Release()) {
      recordTransferError(rel, job.phase, job.file);
      success = false;
    }
  }
  // Comes before the wait groups go down: once a wait ends, the manifest has been updated and any
  // error from that update is already recorded.
  job.tracker->done(success);
  if (job.phase == kBackground) {
    --pendingBackgroundConcreteTransfers_;
    backgroundWg_.Done();
  } else {
    phase1Wg_.Done();
  }
  if (job.counted) baseWg_.Done();
}

// Brings the manifest to the request's final state, clearing the pending mark on success and
// removing the entry otherwise. The completion is told afterwards and gets only a general error;
// the detailed ones are in the recorded transfer errors.
void TransferManager::finishTransferRequest(const TransferRequest& t, bool success) {
  if (!t.ManifestRelativePath.empty()) {
    Error err = success ? manifestUpdater_->ClearPending(t.ManifestRelativePath)
                        : manifestUpdater_->RemoveComponent(t.ManifestRelativePath);
    if (err) recordTransferError(wrapf("failed to update manifest entry: ", err), transferPhaseForRequest(t), t.FileTransfer);
  }
  if (t.completion)
    t.completion->complete(success ? nullptr : errors::New("transfer did not complete: " + t.FileTransfer.RemotePath));
}

void TransferManager::flushDeferred(const std::vector<TransferRequest>& reqs, bool run_succeeded) {
  // The threads share one index, so each request is taken exactly once.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < reqs.size();) {
      const auto& r = reqs[i];
      if (run_succeeded || isTransferMandatory(r)) {
        startTransferRequest(r);
      } else {
        stageProgressTrackers_->GetFromPhase(transferPhaseForRequest(r)).AddBytesToTotal(0);
        // After a failed run an ordinary request is not started, but it is still finished so that
        // its pending entry goes and any waiter wakes.
        finishTransferRequest(r, false);
      }
    }
  };
  const size_t n = std::min<size_t>(reqs.size(), kFlushListingConcurrency);
  std::vector<std::thread> pool;
  // The calling thread does a share of the work, so the count starts at 1: three requests under a
  // higher limit use two new threads. The join below makes sure all jobs are queued before the
  // caller waits on a wait group.
  for (size_t i = 1; i < n; ++i) pool.emplace_back(work);
  if (n > 0) work();
  for (auto& th : pool) th.join();
}

void TransferManager::rollbackTransfer(const conductor::FileTransfer& t) {
  observer_->OnTransferRollback(t);
  // Removed beneath its folder, through no link another user controls.
  if (Error rm = util::RemoveUserFile(t.LocalPath); rm && !util::IsNotExist(rm)) observer_->OnRollbackError(t, rm);
}

// Runs on the listener thread after the intake has closed, so the deferred lists and the request
// counts no longer change. Phase 1 is complete before deferred background requests start.
void TransferManager::flush(bool run_succeeded, const cmdsync::Signal& cancel) {
  stageProgressTrackers_->SetGoalCounts(phase1TransferCount_, backgroundTransferCount_);
  observer_->OnTransfersFlushed(deferredPhase1Transfers_.size() + deferredBackgroundTransfers_.size());
  if (!run_succeeded) {
    // Cancels the ordinary transfers and waits until their jobs have ended, so no further file can
    // join the list that is rolled back next.
    cancelBase_();
    baseWg_.Wait();
    std::vector<completedTransfer> done;
    {
      std::lock_guard lk(completedTransfersMu_);
      done = completedTransfers_;
    }
    // The manifest names only files that are on disk: a rolled-back file
    // takes its entry with it.
    std::set<std::string> removed;
    for (const auto& c : done) {
      if (cdf::IsLogComponentType(c.file.ComponentType.Name)) continue;
      rollbackTransfer(c.file);
      if (!c.manifestRelativePath.empty() && removed.insert(c.manifestRelativePath).second) {
        if (Error err = manifestUpdater_->RemoveComponent(c.manifestRelativePath))
          observer_->OnRollbackError(c.file, wrapf("failed to update manifest entry: ", err));
      }
    }
  }
  startPhaseStage(kPhase1);
  flushDeferred(deferredPhase1Transfers_, run_succeeded);
  phase1Wg_.Wait();
  Error phase1Result = transferErrorMessage(run_succeeded, transferErrors_.phase1Copy());
  // Told only when the run succeeded and phase 1 had no error. The argument says whether
  // background work remains, either not yet started or still in progress.
  if (run_succeeded && !phase1Result && OnPhase1TransferComplete)
    OnPhase1TransferComplete(!deferredBackgroundTransfers_.empty() || pendingBackgroundConcreteTransfers_ > 0);
  endPhaseStage(kPhase1, phase1Result);
  // In a successful run nothing above cancels the base context, so a cancelled one here means that
  // the user asked to stop.
  if (run_succeeded && baseCtx_.Done()) {
    // Cancelled after phase 1: the background requests are not started.
    removeDeferredPendingManifestEntries();
  } else {
    if (backgroundTransferCount_ > 0) startPhaseStage(kBackground);
    stageProgressTrackers_->SetBackground();
    flushDeferred(deferredBackgroundTransfers_, run_succeeded);
  }
  backgroundWg_.Wait();
  endPhaseStage(kBackground, transferErrorMessage(run_succeeded, transferErrors_.backgroundCopy()));
  Error result = transferErrorMessage(run_succeeded, transferErrors_.combined());
  // A cancellation replaces whatever errors were gathered, many of which it may have caused
  // itself.
  if (cancel.IsClosed()) result = message::New(kUserCanceled);
  observer_->OnEndListen();
  {
    // Stored before the signal closes, because FlushTransfers reads it as soon as that wait ends.
    std::lock_guard lk(mu_);
    flushResult_ = result;
  }
  transfersComplete_.Close();
}

void TransferManager::removeDeferredPendingManifestEntries() {
  for (const auto* list : {&deferredPhase1Transfers_, &deferredBackgroundTransfers_}) {
    for (const auto& r : *list) {
      if (Error err = manifestUpdater_->RemovePendingComponent(r.ManifestRelativePath))
        recordTransferError(wrapf("failed to remove pending manifest entry: ", err), transferPhaseForRequest(r),
                            r.FileTransfer);
    }
  }
}

// Ends listening when no flush was requested. Nobody waits for a result, since a flush that comes
// later is refused because listening is done.
void TransferManager::cancelled() {
  {
    // Requests that arrived with the cancellation are refused.
    std::lock_guard lk(mu_);
    for (auto* m : adds_) {
      m->refused = errors::New("transfer manager is no longer listening");
      if (m->t.completion) m->t.completion->complete(m->refused);
      m->confirm.Close();
    }
    adds_.clear();
  }
  // Jobs already queued still pass through the workers and end there under their cancelled
  // contexts. Waiting for them lets their own manifest updates finish before the deferred entries
  // are removed.
  phase1Wg_.Wait();
  backgroundWg_.Wait();
  removeDeferredPendingManifestEntries();
  observer_->OnEndListen();
  Error canceled = message::New(kUserCanceled);
  endPhaseStage(kPhase1, canceled);
  endPhaseStage(kBackground, canceled);
}

// Starts a stage once, whether the first immediate request or the flush gets here first. It is
// called only from the listener thread, so the flags need no lock.
void TransferManager::startPhaseStage(transferPhase phase) {
  if (startedPhaseStages_[phase]) return;
  notifier_->OnStageStart(transferPhaseStageInfo(phase));
  startedPhaseStages_[phase] = true;
}

void TransferManager::endPhaseStage(transferPhase phase, const Error& result) {
  // A stage that never started gets no end, and the reset below prevents a second one, so the
  // notifier sees starts and ends in pairs.
  if (!startedPhaseStages_[phase]) return;
  notifier_->OnStageEnd(transferPhaseStageInfo(phase), result);
  startedPhaseStages_[phase] = false;
}

}  // namespace lumetra::recipe
