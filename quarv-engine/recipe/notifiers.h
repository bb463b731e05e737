#pragma once
// The listeners through which stages hand on what they found (readiness,
// platform support, render declarations) and the reusable stage notifiers:
// the null notifiers, the composite, the run-log notifier and the wrapper
// that cuts a caller off once it no longer waits for the run.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/recipe/execution.h"

namespace lumetra::deploymentsupport {
struct PlatformSupport;
}

namespace lumetra::recipe {

// Receives the platform-support verdict for the connected target.
class TargetSupportNotifier {
 public:
  virtual ~TargetSupportNotifier() = default;
  virtual void OnTargetSupportChecked(const deploymentsupport::PlatformSupport& support) = 0;
};

// The name of the transfer manager's stage for background retrievals.
inline constexpr const char* kBackgroundRetrievalStageName = "Retrieving recipe artifacts (background)";

class NullStageNotifier final : public notifiers::StageNotifier {
 public:
  void OnStageStart(const notifiers::StageInfo&) override {}
  void OnStageProgress(const notifiers::StageInfo&, const notifiers::StageProgress&) override {}
  void OnStageEnd(const notifiers::StageInfo&, const Error&) override {}
  void OnRunCreated(const run::RunID&, const std::shared_ptr<const run::RunCollection>&) override {}
  void OnRunMetadataChanged(run::RunMetadataUpdateReason) override {}
  void OnStageCancelled(const notifiers::StageInfo&) override {}
};

class NullReadinessNotifier final : public ReadinessNotifier {
 public:
  void OnReadinessProbed(const ReadyOutput&) override {}
};

class NullTargetSupportNotifier final : public TargetSupportNotifier {
 public:
  void OnTargetSupportChecked(const deploymentsupport::PlatformSupport&) override {}
};

class NullRenderNotifier final : public RenderNotifier {
 public:
  Error OnRender(const RenderOutput&) override { return nullptr; }
};

// Passes every event to each member in list order, one after the other on
// the caller's task. Holds no lock: its members accept concurrent calls.
class CompositeStageNotifier final : public notifiers::StageNotifier {
 public:
  explicit CompositeStageNotifier(std::vector<std::shared_ptr<notifiers::StageNotifier>> members)
      : notifiers_(std::move(members)) {}

  void OnStageStart(const notifiers::StageInfo& info) override;
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& progress) override;
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override;
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) override;
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override;
  void OnStageCancelled(const notifiers::StageInfo& info) override;

 private:
  std::vector<std::shared_ptr<notifiers::StageNotifier>> notifiers_;
};

// Writes one line per stage event and per created run to the run's log.
// Stage lines carry "event", "stageName" and, for events of a stage list
// (Count above 0), "stageNum" and "totalStagesCount".
class LoggingStageNotifier final : public notifiers::StageNotifier {
 public:
  explicit LoggingStageNotifier(logging::FieldLogger log) : log_(std::move(log)) {}

  void OnStageStart(const notifiers::StageInfo& info) override;
  void OnStageProgress(const notifiers::StageInfo&, const notifiers::StageProgress&) override {}
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override;
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) override;
  void OnRunMetadataChanged(run::RunMetadataUpdateReason) override {}
  void OnStageCancelled(const notifiers::StageInfo& info) override;

 private:
  logging::FieldLogger stageLog(const notifiers::StageInfo& info, const char* event) const;
  logging::FieldLogger log_;
};

// Stands between a run and a caller that may stop listening once the run's
// required transfers are done. Events of the background retrieval stage
// never pass; every other event passes until Detach. The mutex is held
// while an event is forwarded, so no event reaches the wrapped notifier
// once Detach has returned (the wrapped notifier must not block for long:
// the stream notifier only queues).
class BackgroundTransferDetachableNotifier final : public notifiers::StageNotifier {
 public:
  explicit BackgroundTransferDetachableNotifier(std::shared_ptr<notifiers::StageNotifier> wrapped)
      : notifier_(std::move(wrapped)) {}

  // Cuts the caller off for good; later calls change nothing.
  void Detach();

  void OnStageStart(const notifiers::StageInfo& info) override;
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& progress) override;
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override;
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) override;
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override;
  void OnStageCancelled(const notifiers::StageInfo& info) override;

 private:
  template <typename F>
  void forward(F&& f);

  std::mutex mu_;
  std::shared_ptr<notifiers::StageNotifier> notifier_;
  bool detached_ = false;
};

}  // namespace lumetra::recipe
