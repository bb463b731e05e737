#include "quarv-engine/recovery/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace lumetra::recovery {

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
bool IsTransferTemporaryName(const std::string& name) { return name.size() == 11 && name.rfind(".tmp-", 0) == 0; }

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

namespace {

// Removes the receivers' leftovers in the open folder `dir` and in the
// folders below it, each opened beneath its parent's descriptor and never
// through a link, so that a folder of the run swapped for a link meanwhile
// leads nowhere else. The first failure is kept in `first` (`run_dir` names
// the run in it); the walk goes on past it.
// A run's folders lie a few levels deep; a deeper tree (made by whoever owns
// the run) is not walked below this depth, so that the walk's descriptors
// and stack stay bounded.
constexpr int kMaxLeftoverDepth = 256;

void RemoveLeftoversAt(int dir, const std::string& run_dir, int depth, int& removed, Error& first) {
  const auto fail = [&](const char* what, int e) {
    if (!first) first = errors::New(std::string(what) + " " + run_dir + ": " + std::generic_category().message(e));
  };
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
  if (entries == nullptr) {
    fail("list", errno);
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> folders, temporaries;
  // The receiver's temporary files under the shared names go by their
  // writer: only those whose writer no longer runs.
  std::set<std::string> shared;
  errno = 0;
  while (const struct dirent* e = ::readdir(entries)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
      continue;
    }
    if (std::string base = SharedTemporaryBase(name); !base.empty()) shared.insert(std::move(base));
    if (S_ISREG(st.st_mode) && IsTransferTemporaryName(name)) temporaries.push_back(name);
    errno = 0;
  }
  if (errno != 0) fail("list", errno);
  ::closedir(entries);
  for (const auto& name : temporaries) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      fail("remove", errno);
    }
  }
  for (const auto& base : shared) removed += util::SweepDeadTempsAt(dir, base);
  if (!folders.empty() && depth >= kMaxLeftoverDepth) {
    fail("list", ELOOP);
    return;
  }
  for (const auto& name : folders) {
    const util::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      fail("list", errno);
      continue;
    }
    RemoveLeftoversAt(sub.get(), run_dir, depth + 1, removed, first);
  }
}

}  // namespace

std::pair<int, Error> RemoveTransferLeftovers(const std::string& run_dir) {
  // The run's folder is found as the run store's folders are: through no
  // link another user controls.
  auto dir = util::OpenUserFolder(run_dir);
  if (!dir.ok()) return {0, dir.error()};
  int removed = 0;
  Error first;
  RemoveLeftoversAt(dir->get(), run_dir, 0, removed, first);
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
