#include "quarv-engine/recovery/recovery.h"

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace lumetra::recovery {

namespace fs = std::filesystem;

std::string RecoveredResult(const std::string& stored) {
  if (stored == run::kRunResultInProgress) return "failure_incomplete_run";
  if (stored == run::kRunResultInProgressPhase1Complete) return "failure_incomplete_run_phase1_complete";
  return "";
}

std::unique_ptr<RecoveryManager> NewRecoveryManager(RecoveryDeps deps) {
  return std::make_unique<RecoveryManager>(std::move(deps));
}

Error RecoveryManager::Run(const Context& ctx) { return recoverStaleRuns(ctx); }

namespace {

// The name the receiver of a file gives its temporary file.
bool IsTransferTemporary(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  std::error_code ec;
  return name.size() == 11 && name.rfind(".tmp-", 0) == 0 && e.is_regular_file(ec) && !e.is_symlink(ec);
}

// The final name a writers' shared temporary name (".<base>.<pid>-<random>.tmp")
// was made for, or empty for any other name.
std::string SharedTemporaryBase(const std::string& name) {
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= suffix.size() + 2 || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  const size_t dot = name.rfind('.', name.size() - suffix.size() - 1);
  if (dot == std::string::npos || dot < 2) return "";
  std::string base = name.substr(1, dot - 1);
  return util::TempNameWriter(name, base) > 0 ? base : "";
}

}  // namespace

std::pair<int, Error> RemoveTransferLeftovers(const std::string& run_dir) {
  int removed = 0;
  Error first;
  std::error_code ec;
  // Links are not followed: only files inside the run itself are touched.
  fs::recursive_directory_iterator it(run_dir, fs::directory_options::none, ec);
  if (ec) return {0, errors::New("list " + run_dir + ": " + ec.message())};
  // A failed step (a folder that cannot be opened) leaves the iterator at
  // its end, so its error is read after every step, not in the loop's test.
  // The receiver's temporary files under the shared names go by their
  // writer: only those whose writer no longer runs, swept folder by folder
  // once the walk is done.
  std::set<std::pair<std::string, std::string>> shared;
  for (const fs::recursive_directory_iterator end; it != end;) {
    if (std::string base = SharedTemporaryBase(it->path().filename().string()); !base.empty()) {
      shared.emplace(it->path().parent_path().string(), std::move(base));
    }
    if (IsTransferTemporary(*it)) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) {
        ++removed;
      } else if (rm && !first) {
        first = errors::New("remove " + it->path().string() + ": " + rm.message());
      }
    }
    it.increment(ec);
    if (ec) {
      if (!first) first = errors::New("list " + run_dir + ": " + ec.message());
      break;
    }
  }
  for (const auto& [folder, base] : shared) {
    const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) removed += util::SweepDeadTempsAt(dir.get(), base);
  }
  return {removed, first};
}

Error RecoveryManager::recoverStaleRuns(const Context& caller) {
  const auto& runs = deps_.RunCollection;
  const auto& gate = deps_.Gate;
  // The repair's own locks and leases do not wait for the repair.
  const Context ctx = run::RecoveryGate::Exempt(caller);
  struct Finish {
    run::RecoveryGate* gate;
    ~Finish() {
      if (gate) gate->Finish();
    }
  } finish{gate.get()};
  // Only the runs whose metadata may say they are in progress are visited:
  // the others are never leased or described, which keeps the repair over a
  // large store short. Each one visited is checked again in full under its
  // lease.
  auto ids = runs->ListRunsMaybeInProgress(ctx);
  if (!ids.ok()) return ids.error();
  if (gate) gate->SetPending(*ids);
  auto log = logx::FromContext(ctx);
  for (const auto& id : *ids) {
    if (ctx.Done()) break;
    struct Visit {
      run::RecoveryGate* gate;
      const run::RunID& id;
      ~Visit() {
        if (gate) gate->Visited(id);
      }
    } visit{gate.get(), id};
    auto lease = runs->LeaseRun(ctx, id);
    // Held by a live recipe job (of this or another process).
    if (!lease.ok() || !*lease) continue;
    const run::ReleaseFunc release = *lease;
    const auto run_log = log.WithField("runId", id.Value);
    // A directory that a listing of the runs would not show is left alone.
    if (!runs->entryLooksValid(ctx, id.Value)) {
      release();
      continue;
    }

    auto description = runs->RunDescription(ctx, id);
    if (!description.ok()) {
      release();
      run_log.WithError(description.error()).Warn("Could not get description");
      continue;
    }
    const std::string result = RecoveredResult(description->RunResult);
    if (result.empty()) {
      release();
      continue;
    }

    auto [removed, remove_err] = runs->RemovePendingManifestEntries(id);
    if (remove_err) {
      run_log.WithError(remove_err).Warn("Could not remove stale pending manifest entries");
    } else if (removed) {
      run_log.Info("Removed stale pending manifest entries");
    }
    if (auto [n, err] = RemoveTransferLeftovers(runs->GetRunPath(id)); err) {
      run_log.WithError(err).Warn("Could not remove temporary files of interrupted transfers");
    } else if (n > 0) {
      run_log.WithField("files", n).Info("Removed temporary files of interrupted transfers");
    }

    // A run that cannot be marked stays as it is until the next start; the
    // other runs are still repaired and the daemon still starts.
    if (Error err = runs->UpdateRunResult(ctx, id, result, message::New("engine.run.INCOMPLETE"))) {
      release();
      run_log.WithError(err).Error("Could not mark stale run as failed");
      continue;
    }
    if (Error err = runs->SetRunEndTime(ctx, id)) {
      release();
      run_log.WithError(err).Error("Could not set the end time of stale run");
      continue;
    }
    release();
    run_log.Info("Recovered stale run, marked as failure");
  }
  return nullptr;
}

void RecoveryManager::StartInBackground(const Context& ctx) {
  auto self = std::make_shared<RecoveryManager>(deps_);
  std::thread([self, ctx] {
    if (Error err = self->recoverStaleRuns(ctx)) {
      logx::FromContext(ctx).WithError(err).Error("Could not list runs to recover interrupted runs");
    }
    self->backfillRunSizes(ctx);
  }).detach();
}

void RecoveryManager::StartRunSizeBackfill(const Context& ctx) {
  auto self = std::make_shared<RecoveryManager>(deps_);
  std::thread([self, ctx] { self->backfillRunSizes(ctx); }).detach();
}

void RecoveryManager::backfillRunSizes(const Context& ctx) {
  const auto& runs = deps_.RunCollection;
  auto log = logx::FromContext(ctx);
  auto ids = runs->ListRuns(ctx);
  if (!ids.ok()) {
    log.WithError(ids.error()).Warn("Could not list runs for size reconciliation");
    return;
  }
  int64_t updated = 0;
  for (const auto& id : *ids) {
    if (ctx.Done()) return;
    auto [rewritten, err] = runs->PersistRunSize(ctx, id);
    if (err) {
      log.WithError(err).WithField("runId", id.Value).Warn("Could not backfill run size");
      continue;
    }
    if (rewritten) ++updated;
  }
  log.WithFields({{"runCount", static_cast<int64_t>(ids->size())}, {"numRunsUpdated", updated}})
      .Info("Run size reconciliation complete");
}

}  // namespace lumetra::recovery
