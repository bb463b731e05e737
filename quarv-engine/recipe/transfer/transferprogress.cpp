#include "quarv-engine/recipe/transfer/transferprogress.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumetra::recipe {

// ---- slots ----

std::shared_ptr<transferSlotManager> newTransferSlotManager(int max) {
  return std::make_shared<transferSlotManager>(max);
}

Error transferSlotManager::Acquire(const Context& ctx, transferPhase phase) {
  if (Error err = ctx.Err()) return err;
  auto req = std::make_shared<transferSlotRequest>();
  std::unique_lock lk(mu_);
  (phase == kBackground ? backgroundQueue_ : phase1Queue_).push_back(req);
  dispatchAvailableLocked();
  if (req->granted) return nullptr;
  // The context's end wakes the waiter; the callback takes the lock, so it
  // cannot slip in between the check and the wait.
  auto remove = ctx.AfterDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  cv_.wait(lk, [&] { return req->granted || ctx.Done(); });
  lk.unlock();
  remove();
  if (cancelQueuedRequest(phase, req)) return ctx.Err();
  return nullptr;
}

bool transferSlotManager::cancelQueuedRequest(transferPhase phase, const std::shared_ptr<transferSlotRequest>& req) {
  std::lock_guard lk(mu_);
  auto& q = phase == kBackground ? backgroundQueue_ : phase1Queue_;
  auto it = std::find(q.begin(), q.end(), req);
  if (it == q.end()) return false;
  q.erase(it);
  dispatchAvailableLocked();
  return true;
}

void transferSlotManager::dispatchAvailableLocked() {
  bool any = false;
  while (active_ < max_) {
    auto& q = !phase1Queue_.empty() ? phase1Queue_ : backgroundQueue_;
    if (q.empty()) break;
    q.front()->granted = true;
    q.pop_front();
    ++active_;
    any = true;
  }
  if (any) cv_.notify_all();
}

Error transferSlotManager::Release() {
  std::lock_guard lk(mu_);
  if (active_ == 0) return errors::New("transfer slot released without an active acquisition");
  --active_;
  dispatchAvailableLocked();
  return nullptr;
}

int transferSlotManager::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

// ---- logging ----

namespace {
constexpr const char* kPrefix = "[TransferManager] ";
}

LoggingFileRetrievalObserver::LoggingFileRetrievalObserver(std::shared_ptr<const logging::Logger> logger)
    : logger_(logger ? std::move(logger) : logging::ProcessLogger()) {}

void LoggingFileRetrievalObserver::OnListen() const { logger_->Infof("{}Listening for transfer requests", kPrefix); }
void LoggingFileRetrievalObserver::OnDeferredTransferRequest(const conductor::FileTransfer& t) const {
  logger_->Infof("{}Deferred transfer enqueued: '{}' -> '{}'", kPrefix, t.RemotePath, t.LocalPath);
}
void LoggingFileRetrievalObserver::OnImmediateTransferRequest(const conductor::FileTransfer& t) const {
  logger_->Infof("{}Immediate transfer dispatched: '{}' -> '{}'", kPrefix, t.RemotePath, t.LocalPath);
}
void LoggingFileRetrievalObserver::OnTransferStarted(const conductor::FileTransfer& t) const {
  logger_->Infof("{}Transfer started: '{}' -> '{}'", kPrefix, t.RemotePath, t.LocalPath);
}
void LoggingFileRetrievalObserver::OnTransferSuccess(const conductor::FileTransfer& t) const {
  logger_->Infof("{}Transfer succeeded: '{}' -> '{}'", kPrefix, t.RemotePath, t.LocalPath);
}
void LoggingFileRetrievalObserver::OnTransferError(const conductor::FileTransfer& t, const Error& err) const {
  logger_->Infof("{}Transfer failed: '{}' -> '{}': {}", kPrefix, t.RemotePath, t.LocalPath, errors::TextOf(err));
}
void LoggingFileRetrievalObserver::OnTransferSkipped(const conductor::FileTransfer& t, const std::string& reason) const {
  logger_->Infof("{}Transfer skipped: '{}' -> '{}': {}", kPrefix, t.RemotePath, t.LocalPath, reason);
}
void LoggingFileRetrievalObserver::OnTransferProgress(const conductor::FileTransfer& t, int64_t transferred,
                                                      int64_t size) const {
  logger_->Infof("{}Transfer progress: '{}' -> '{}': {}/{} KB", kPrefix, t.RemotePath, t.LocalPath,
                 transferred / 1024, size / 1024);
}
void LoggingFileRetrievalObserver::OnTransferRollback(const conductor::FileTransfer& t) const {
  logger_->Infof("{}Reverting transfer: '{}' -> '{}'", kPrefix, t.RemotePath, t.LocalPath);
}
void LoggingFileRetrievalObserver::OnRollbackError(const conductor::FileTransfer& t, const Error& err) const {
  logger_->Infof("{}Failed to revert transfer: '{}' -> '{}': {}", kPrefix, t.RemotePath, t.LocalPath,
                 errors::TextOf(err));
}
void LoggingFileRetrievalObserver::OnTransfersFlushed(size_t deferred) const {
  logger_->Infof("{}Flushing {} deferred transfers", kPrefix, deferred);
}
void LoggingFileRetrievalObserver::OnEndListen() const { logger_->Infof("{}Listening complete", kPrefix); }

// ---- progress ----

void MultiTransferProgress::Progress(int64_t bytes) {
  for (auto* t : transfers_) t->Progress(bytes);
}

SpecificTransferTracker::SpecificTransferTracker(const LoggingFileRetrievalObserver* observer,
                                                 conductor::FileTransfer transfer, int64_t file_size,
                                                 std::function<Clock::time_point()> now)
    : observer_(observer), transfer_(std::move(transfer)), fileSize_(file_size), now_(std::move(now)) {
  lastUpdate_ = this->now();
}

void SpecificTransferTracker::Progress(int64_t bytes) {
  transferred_ += bytes;
  auto t = now();
  if (t - lastUpdate_ < kFileProgressInterval) return;
  lastUpdate_ = t;
  if (observer_) observer_->OnTransferProgress(transfer_, transferred_, fileSize_);
}

StageProgressTracker::StageProgressTracker(std::function<void(const notifiers::StageProgress&)> report,
                                           std::function<Clock::time_point()> now)
    : report_(std::move(report)), now_(now), eta_(now) {}

void StageProgressTracker::SetGoalCount(int goal) {
  std::lock_guard lk(mu_);
  if (goalCount_ == 0) goalCount_ = goal;
}

void StageProgressTracker::AddBytesToTotal(int64_t bytes) {
  bool report_now = false;
  {
    std::lock_guard lk(mu_);
    if (goalCount_ > 0 && count_ == goalCount_) return;
    totalBytes_ += bytes;
    ++count_;
    if (count_ == goalCount_) {
      logging::ProcessLogger()->Debugf(
          "File sizes of all {} transfers provided, progress updates can now commence", goalCount_);
      report_now = transferred_ > 0;
    }
  }
  if (report_now) reportCurrent();
}

notifiers::StageProgress StageProgressTracker::snapshotForReportLocked(Clock::time_point now) {
  lastUpdate_ = now;
  notifiers::StageProgress p;
  p.Sent = transferred_;
  p.Max = totalBytes_;
  p.Unit = notifiers::ProgressUnit::Bytes;
  p.EstimatedRemainingSeconds = eta_.Update(transferred_, totalBytes_);
  return p;
}

void StageProgressTracker::Progress(int64_t bytes) {
  notifiers::StageProgress p;
  {
    std::lock_guard lk(mu_);
    transferred_ += bytes;
    if (bytes > 0) eta_.Update(transferred_, 0);
    if (!goalReachedLocked()) return;
    auto t = now();
    bool due = !lastUpdate_ || (transferred_ >= totalBytes_ && transferred_ >= 0) ||
               t - *lastUpdate_ >= kStageProgressInterval;
    if (!due) return;
    p = snapshotForReportLocked(t);
  }
  if (report_) report_(p);
}

void StageProgressTracker::reportCurrent() {
  notifiers::StageProgress p;
  {
    std::lock_guard lk(mu_);
    if (!goalReachedLocked()) return;
    p = snapshotForReportLocked(now());
  }
  if (report_) report_(p);
}

multiPhaseProgressTracker::multiPhaseProgressTracker(Report report,
                                                     std::function<StageProgressTracker::Clock::time_point()> now)
    : phase1([this](const notifiers::StageProgress& p) { reportIfActive(kPhase1, p); }, now),
      background([this](const notifiers::StageProgress& p) { reportIfActive(kBackground, p); }, now),
      report_(std::move(report)) {}

std::unique_ptr<multiPhaseProgressTracker> newMultiPhaseProgressTracker(multiPhaseProgressTracker::Report report) {
  return std::make_unique<multiPhaseProgressTracker>(std::move(report));
}

void multiPhaseProgressTracker::SetGoalCounts(int phase1_count, int background_count) {
  phase1.SetGoalCount(phase1_count);
  background.SetGoalCount(background_count);
  phase1.reportCurrent();
}

void multiPhaseProgressTracker::SetBackground() {
  {
    std::lock_guard lk(mu_);
    active_ = kBackground;
  }
  background.reportCurrent();
}

void multiPhaseProgressTracker::reportIfActive(transferPhase phase, const notifiers::StageProgress& p) {
  Report report;
  transferPhase active;
  {
    std::lock_guard lk(mu_);
    report = report_;
    active = active_;
  }
  if (report && phase == active) report(phase, p);
}

// ---- errors ----

void transferErrors::add(transferPhase phase, const Error& err, const conductor::FileTransfer& t) {
  std::lock_guard lk(mu);
  (phase == kBackground ? background : phase1)[newTransferErrorKey(t.RemotePath, t.LocalPath)] = err;
}

transferErrorMap transferErrors::phase1Copy() const {
  std::lock_guard lk(mu);
  return phase1;
}

transferErrorMap transferErrors::backgroundCopy() const {
  std::lock_guard lk(mu);
  return background;
}

transferErrorMap transferErrors::combined() const {
  std::lock_guard lk(mu);
  transferErrorMap out = phase1;
  for (const auto& [k, v] : background) out[k] = v;
  return out;
}

std::map<std::string, std::string> transferErrorMetadata(const transferErrorMap& errs) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : errs) out[k.String()] = errors::TextOf(v);
  return out;
}

message::Message transferErrorMessage(bool run_succeeded, const transferErrorMap& errs) {
  if (!run_succeeded || errs.empty()) return nullptr;
  if (errs.size() == 1) {
    const auto& [k, v] = *errs.begin();
    return message::WithMetadata(message::Wrap(kRetrieveFileKey, v),
                                 {{"filePath", k.remotePath}, {"error", errors::TextOf(v)}});
  }
  auto md = transferErrorMetadata(errs);
  md["numFiles"] = std::to_string(errs.size());
  std::vector<Error> all;
  for (const auto& [k, v] : errs) all.push_back(v);
  return message::WithMetadata(message::Wrap(kRetrieveFilesKey, errors::Join(all)), md);
}

}  // namespace lumetra::recipe
