/*
 * Relays stage and run events to other notifiers, or writes them to a log. The composite repeats a
 * call on its members in turn, and the log notifier builds its stage lines on the fields that
 * stageLog gathers. The detachable wrapper first drops stage events of the background retrieval,
 * then hands the rest to forward, which delivers them under a mutex. Detach takes the same mutex
 * to set a flag that is not cleared again, so it can be called from another thread while events
 * arrive.
 */
#include "quarv-engine/recipe/notifiers.h"

#include <fmt/format.h>

#include "quarv-engine/run/collection.h"

namespace lumetra::recipe {

using notifiers::StageInfo;
using notifiers::StageProgress;

// ---- composite ----

void CompositeStageNotifier::OnStageStart(const StageInfo& info) {
  // Members are dereferenced unchecked, so the list must hold no null pointers. An empty list
  // makes this call, like those below, do nothing.
  for (const auto& n : notifiers_) n->OnStageStart(info);
}
void CompositeStageNotifier::OnStageProgress(const StageInfo& info, const StageProgress& progress) {
  for (const auto& n : notifiers_) n->OnStageProgress(info, progress);
}
void CompositeStageNotifier::OnStageEnd(const StageInfo& info, const Error& err) {
  for (const auto& n : notifiers_) n->OnStageEnd(info, err);
}
void CompositeStageNotifier::OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) {
  for (const auto& n : notifiers_) n->OnRunCreated(id, runs);
}
void CompositeStageNotifier::OnRunMetadataChanged(run::RunMetadataUpdateReason reason) {
  for (const auto& n : notifiers_) n->OnRunMetadataChanged(reason);
}
void CompositeStageNotifier::OnStageCancelled(const StageInfo& info) {
  for (const auto& n : notifiers_) n->OnStageCancelled(info);
}

// ---- run log ----

logging::FieldLogger LoggingStageNotifier::stageLog(const StageInfo& info, const char* event) const {
  logging::Fields f{{"event", event}, {"stageName", info.Name}};
  // A stage given as 2 of 3 gets stageNum 2 and totalStagesCount 3; with a count of 0 both keys
  // are left out rather than logged as 0.
  if (info.Count > 0) {
    f["stageNum"] = info.Num;
    f["totalStagesCount"] = info.Count;
  }
  return log_.WithFields(f);
}

void LoggingStageNotifier::OnStageStart(const StageInfo& info) { stageLog(info, "stage_start").Info("Stage started"); }

void LoggingStageNotifier::OnStageEnd(const StageInfo& info, const Error& err) {
  auto l = stageLog(info, "stage_end");
  if (err) {
    l.WithError(err).Error("Stage failed");
  } else {
    l.Info("Stage completed successfully");
  }
}

void LoggingStageNotifier::OnStageCancelled(const StageInfo& info) {
  stageLog(info, "stage_cancelled").Warn("Stage interrupted by cancellation");
}

void LoggingStageNotifier::OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) {
  // A null collection is allowed: the line is still written, with an empty path between the
  // quotes.
  const std::string path = runs ? runs->GetRunPath(id) : std::string();
  log_.WithField("run_id", id.Value).Info(fmt::format("New run created at '{}'", path));
}

// ---- detachable wrapper ----

namespace {
// Compares the whole text, so a stage is held back only if it is announced under exactly this
// constant; a name that merely starts alike passes.
bool IsBackgroundRetrieval(const StageInfo& info) { return info.Name == kBackgroundRetrievalStageName; }
}  // namespace

void BackgroundTransferDetachableNotifier::Detach() {
  // The mutex is not recursive, so the wrapped notifier must not call Detach, or send an event
  // back through this wrapper, from inside a handler.
  std::lock_guard lk(mu_);
  detached_ = true;
}

template <typename F>
void BackgroundTransferDetachableNotifier::forward(F&& f) {
  // Check and call stay under one lock. If the lock were released between them, Detach could
  // return and the event would still arrive afterwards. The lock also delivers events one at a
  // time, even when they come from several threads.
  std::lock_guard lk(mu_);
  if (!detached_ && notifier_) f(*notifier_);
}

void BackgroundTransferDetachableNotifier::OnStageStart(const StageInfo& info) {
  if (IsBackgroundRetrieval(info)) return;
  forward([&](notifiers::StageNotifier& n) { n.OnStageStart(info); });
}
void BackgroundTransferDetachableNotifier::OnStageProgress(const StageInfo& info, const StageProgress& progress) {
  if (IsBackgroundRetrieval(info)) return;
  forward([&](notifiers::StageNotifier& n) { n.OnStageProgress(info, progress); });
}
void BackgroundTransferDetachableNotifier::OnStageEnd(const StageInfo& info, const Error& err) {
  if (IsBackgroundRetrieval(info)) return;
  forward([&](notifiers::StageNotifier& n) { n.OnStageEnd(info, err); });
}
void BackgroundTransferDetachableNotifier::OnStageCancelled(const StageInfo& info) {
  if (IsBackgroundRetrieval(info)) return;
  forward([&](notifiers::StageNotifier& n) { n.OnStageCancelled(info); });
}
void BackgroundTransferDetachableNotifier::OnRunCreated(const run::RunID& id,
                                                        const std::shared_ptr<const run::RunCollection>& runs) {
  // Run events name no stage, so only Detach can stop them.
  forward([&](notifiers::StageNotifier& n) { n.OnRunCreated(id, runs); });
}
void BackgroundTransferDetachableNotifier::OnRunMetadataChanged(run::RunMetadataUpdateReason reason) {
  forward([&](notifiers::StageNotifier& n) { n.OnRunMetadataChanged(reason); });
}

}  // namespace lumetra::recipe
