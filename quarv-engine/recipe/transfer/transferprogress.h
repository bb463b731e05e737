#pragma once
// The companions of the transfer manager: the slots that bound how many
// files stream at once, the byte progress of the two transfer phases, the
// error store that becomes the flush result, and the log lines of every
// transfer event.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/conductor/filetransfer.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/progress/eta.h"

namespace lumetra::recipe {

// 0: files the run needs before it may be reported complete; 1: files that
// may still arrive afterwards.
enum transferPhase : int { kPhase1 = 0, kBackground = 1 };

// ---- slots ----

struct transferSlotRequest {
  bool granted = false;
};

// Grants at most `max` slots; waiting phase-1 requests always go before
// waiting background ones, each phase in arrival order.
class transferSlotManager {
 public:
  explicit transferSlotManager(int max) : max_(max) {}
  // None: the caller holds a slot and must Release it exactly once. An ended
  // context gives its error (nothing queued when it had ended already).
  Error Acquire(const Context& ctx, transferPhase phase);
  Error Release();
  int Active() const;

 private:
  void dispatchAvailableLocked();
  // Withdraws a waiting request; false when it had been granted meanwhile.
  bool cancelQueuedRequest(transferPhase phase, const std::shared_ptr<transferSlotRequest>& req);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int max_;
  int active_ = 0;
  std::deque<std::shared_ptr<transferSlotRequest>> phase1Queue_;
  std::deque<std::shared_ptr<transferSlotRequest>> backgroundQueue_;
};

std::shared_ptr<transferSlotManager> newTransferSlotManager(int max);

// ---- logging ----

class LoggingFileRetrievalObserver {
 public:
  explicit LoggingFileRetrievalObserver(std::shared_ptr<const logging::Logger> logger);
  void OnListen() const;
  void OnDeferredTransferRequest(const conductor::FileTransfer& t) const;
  void OnImmediateTransferRequest(const conductor::FileTransfer& t) const;
  void OnTransferStarted(const conductor::FileTransfer& t) const;
  void OnTransferSuccess(const conductor::FileTransfer& t) const;
  void OnTransferError(const conductor::FileTransfer& t, const Error& err) const;
  void OnTransferSkipped(const conductor::FileTransfer& t, const std::string& reason) const;
  void OnTransferProgress(const conductor::FileTransfer& t, int64_t transferred, int64_t size) const;
  void OnTransferRollback(const conductor::FileTransfer& t) const;
  void OnRollbackError(const conductor::FileTransfer& t, const Error& err) const;
  void OnTransfersFlushed(size_t deferred) const;
  void OnEndListen() const;
  const std::shared_ptr<const logging::Logger>& Logger() const { return logger_; }

 private:
  std::shared_ptr<const logging::Logger> logger_;
};

// ---- progress ----

class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void Progress(int64_t bytes) = 0;
};

class MultiTransferProgress final : public TransferProgress {
 public:
  explicit MultiTransferProgress(std::vector<TransferProgress*> transfers) : transfers_(std::move(transfers)) {}
  void Progress(int64_t bytes) override;

 private:
  std::vector<TransferProgress*> transfers_;
};

// The periodic log line of one file; used by one transfer task only.
class SpecificTransferTracker final : public TransferProgress {
 public:
  using Clock = std::chrono::steady_clock;
  SpecificTransferTracker(const LoggingFileRetrievalObserver* observer, conductor::FileTransfer transfer,
                          int64_t file_size, std::function<Clock::time_point()> now = nullptr);
  void Progress(int64_t bytes) override;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  const LoggingFileRetrievalObserver* observer_;
  conductor::FileTransfer transfer_;
  int64_t transferred_ = 0;
  int64_t fileSize_;
  std::function<Clock::time_point()> now_;
  Clock::time_point lastUpdate_;
};

inline constexpr std::chrono::seconds kFileProgressInterval{5};
inline constexpr std::chrono::milliseconds kStageProgressInterval{250};

// The byte progress of one phase. Nothing is reported until every request of
// the phase has added its size.
class StageProgressTracker final : public TransferProgress {
 public:
  using Clock = std::chrono::steady_clock;
  StageProgressTracker(std::function<void(const notifiers::StageProgress&)> report,
                       std::function<Clock::time_point()> now = nullptr);
  void Progress(int64_t bytes) override;
  void SetGoalCount(int goal);
  void AddBytesToTotal(int64_t bytes);
  void reportCurrent();

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  bool goalReachedLocked() const { return goalCount_ > 0 && count_ == goalCount_; }
  notifiers::StageProgress snapshotForReportLocked(Clock::time_point now);

  std::mutex mu_;
  int count_ = 0;
  int goalCount_ = 0;
  int64_t transferred_ = 0;
  int64_t totalBytes_ = 0;
  std::optional<Clock::time_point> lastUpdate_;
  std::function<void(const notifiers::StageProgress&)> report_;
  std::function<Clock::time_point()> now_;
  progress::ETAEstimator eta_;
};

class multiPhaseProgressTracker {
 public:
  using Report = std::function<void(transferPhase, const notifiers::StageProgress&)>;
  explicit multiPhaseProgressTracker(Report report, std::function<StageProgressTracker::Clock::time_point()> now = nullptr);
  StageProgressTracker& GetFromPhase(transferPhase phase) { return phase == kBackground ? background : phase1; }
  void SetGoalCounts(int phase1_count, int background_count);
  void SetBackground();
  void reportIfActive(transferPhase phase, const notifiers::StageProgress& p);

  StageProgressTracker phase1;
  StageProgressTracker background;

 private:
  std::mutex mu_;
  Report report_;
  transferPhase active_ = kPhase1;
};

std::unique_ptr<multiPhaseProgressTracker> newMultiPhaseProgressTracker(multiPhaseProgressTracker::Report report);

// ---- errors ----

struct transferErrorKey {
  std::string remotePath;
  std::string localPath;
  std::string String() const { return remotePath + " -> " + localPath; }
  auto operator<=>(const transferErrorKey&) const = default;
};

inline transferErrorKey newTransferErrorKey(std::string remote, std::string local) {
  return {std::move(remote), std::move(local)};
}

// Ordered by key, so the joined text of several errors is reproducible.
using transferErrorMap = std::map<transferErrorKey, Error>;

class transferErrors {
 public:
  void add(transferPhase phase, const Error& err, const conductor::FileTransfer& t);
  transferErrorMap phase1Copy() const;
  transferErrorMap backgroundCopy() const;
  transferErrorMap combined() const;

 private:
  mutable std::mutex mu;
  transferErrorMap phase1;
  transferErrorMap background;
};

inline constexpr const char* kRetrieveFileKey = "engine.recipe.stages.retrieve_agent_files.RETRIEVE_FILE";
inline constexpr const char* kRetrieveFilesKey = "engine.recipe.stages.retrieve_agent_files.RETRIEVE_FILES";

std::map<std::string, std::string> transferErrorMetadata(const transferErrorMap& errs);
// None when the run failed or nothing went wrong.
message::Message transferErrorMessage(bool run_succeeded, const transferErrorMap& errs);

}  // namespace lumetra::recipe
