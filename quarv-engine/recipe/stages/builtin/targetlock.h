#pragma once
// The exclusive target lock: held by an open HoldLock stream to the target
// agent from the moment the agent grants it until it is released. While the
// lock is held the stream is still watched: if it ends before the release,
// exclusive access is gone and the run is cancelled.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"

namespace lumetra::recipe::stages {

inline constexpr const char* kFailureTargetLock = "failure_target_lock";

// How long a run, a parameter validation or a recipe's information waits
// for a target whose lock another run holds.
inline constexpr std::chrono::seconds kTargetLockWait{60};

// The holder of the target lock as the agent names it in the header of a
// waiting HoldLock call; empty fields when it does not (an older agent, or
// a holder it cannot see). Only plain values are taken.
struct TargetLockHolder {
  std::string pid;
  std::string uid;
  std::string user;
};
TargetLockHolder LockHolderFromHeader(const std::multimap<std::string, std::string>& header);

// The error of a wait for the target lock given up after `waited`:
// engine.recipe.TARGET_BUSY naming the holder when it is known,
// engine.recipe.TARGET_BUSY_HOLDER_UNKNOWN otherwise, each with
// engine.recipe.TARGET_LOCK_TIMEOUT as its cause.
Error TargetBusyError(std::chrono::nanoseconds waited, const TargetLockHolder& holder);

// "1s", "10s", "2m5s", "1h0m0s", "500ms".
std::string shortDurationText(std::chrono::nanoseconds d);

class TargetLockStage final : public Stage {
 public:
  // `lock_duration` of 0 or less waits for the lock without limit.
  TargetLockStage(stages::AgentConnSupplier agent, std::chrono::nanoseconds lock_duration);
  ~TargetLockStage() override;
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureTargetLock; }
  // Returns Release as clean-up whatever happens.
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Acquiring target lock"; }

  // Ends the lock stream, which makes the agent give up the lock. Safe to
  // call before Execute, twice, and from several places.
  void Release();

 private:
  struct Hold;
  stages::AgentConnSupplier agentSupplier_;
  std::chrono::nanoseconds lockDuration_;
  std::mutex mu_;
  std::shared_ptr<Hold> hold_;
};
std::shared_ptr<TargetLockStage> NewTargetLockStage(AgentConnSupplier agent, std::chrono::nanoseconds lock_duration);

class ReleaseTargetLockStage final : public Stage {
 public:
  explicit ReleaseTargetLockStage(std::function<void()> release) : releaseTargetLock_(std::move(release)) {}
  bool AlwaysExecute() const override { return true; }
  std::string ErrorType() const override { return kFailureTargetLock; }
  StageResult Execute(StageContext&) override {
    if (releaseTargetLock_) releaseTargetLock_();
    return {};
  }
  std::string Name() const override { return "Releasing target lock"; }

 private:
  std::function<void()> releaseTargetLock_;
};
std::shared_ptr<ReleaseTargetLockStage> NewReleaseTargetLockStage(std::function<void()> release);

}  // namespace lumetra::recipe::stages
