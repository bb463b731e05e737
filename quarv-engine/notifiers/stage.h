#pragma once
// The notifier that everything a recipe run does is reported to: its stages
// start, make progress, end or are cancelled; the run directory has been
// created; the run's metadata changed. The run's caller (its response
// stream) and the run log learn of the run through one chain of these.
// Progress stages of the tools report through the same interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/run/updater.h"

namespace lumetra::run {
class RunCollection;
}

namespace lumetra::notifiers {

struct StageInfo {
  std::string Name;
  // 1-based position in the stage list; 0 for events that do not come from
  // the stage driver.
  int Num = 0;
  // Stages in that list; 0 when the sender has no list.
  int Count = 0;
};

// 1 bytes, 2 percent; any other number is an unknown unit.
enum class ProgressUnit : int { Bytes = 1, Percent = 2 };

struct StageProgress {
  int64_t Sent = 0;
  // 0 or less when unknown.
  int64_t Max = 0;
  ProgressUnit Unit = ProgressUnit::Percent;
  std::string Message{};
  std::optional<uint64_t> EstimatedRemainingSeconds{};
};

// Events come from several tasks at once (the job, transfers, tool engines);
// implementations accept concurrent calls and never fail the run. A
// notifier is also the run's metadata-update notifier.
class StageNotifier : public run::MetadataUpdateNotifier {
 public:
  ~StageNotifier() override = default;
  virtual void OnStageStart(const StageInfo& info) = 0;
  virtual void OnStageProgress(const StageInfo& info, const StageProgress& progress) = 0;
  // `err` is null when the stage completed.
  virtual void OnStageEnd(const StageInfo& info, const Error& err) = 0;

  // The events below are of interest to run-level listeners only; a
  // notifier that follows stages alone may leave them out.

  // The run directory of the job exists.
  virtual void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) {
    (void)id;
    (void)runs;
  }
  // The run's metadata.json was rewritten for `reason`.
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override { (void)reason; }
  // The run was cancelled while this stage ran; its OnStageEnd follows.
  virtual void OnStageCancelled(const StageInfo& info) { (void)info; }
};

}  // namespace lumetra::notifiers
