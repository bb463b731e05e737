#pragma once
// Repairing runs that an earlier daemon left unfinished. A run whose daemon
// died stays "in_progress" in its metadata, with components of interrupted
// transfers still pending in its manifest and their temporary files beside
// them. Once per daemon start every such run that no live process holds is
// marked as an incomplete failure with an end time, and loses its pending
// entries and transfer leftovers. The repair runs on a task of its own while
// the daemon already serves; through the run store's recovery gate every
// call on a run waits until the repair has visited that run. A background
// pass then brings the stored size of every run up to date.

#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/collection.h"

namespace lumetra::recovery {

struct RecoveryDeps {
  RecoveryDeps(std::shared_ptr<const run::RunCollection> runs, std::shared_ptr<run::RecoveryGate> gate = nullptr)
      : RunCollection(std::move(runs)), Gate(std::move(gate)) {}
  std::shared_ptr<const run::RunCollection> RunCollection;
  // Told which runs are due and which have been visited; may be null.
  std::shared_ptr<run::RecoveryGate> Gate;
};

// The result an interrupted run gets, by its stored result; empty for a
// run that is not in progress.
std::string RecoveredResult(const std::string& stored);

class RecoveryManager {
 public:
  explicit RecoveryManager(RecoveryDeps deps) : deps_(std::move(deps)) {}

  // Repairs the stale runs. Fails only when the runs cannot be listed: a run
  // that cannot be repaired is logged and left for the next start.
  Error Run(const Context& ctx);
  // Starts the size reconciliation on a task of its own and returns; it
  // stops before its next run once `ctx` ends.
  void StartRunSizeBackfill(const Context& ctx);
  // Starts the repair and then the size reconciliation on a task of their
  // own and returns. A failure to list the runs is logged; the gate is
  // finished in every case. Both stop early once `ctx` ends.
  void StartInBackground(const Context& ctx);

  Error recoverStaleRuns(const Context& ctx);
  void backfillRunSizes(const Context& ctx);

 private:
  RecoveryDeps deps_;
};

std::unique_ptr<RecoveryManager> NewRecoveryManager(RecoveryDeps deps);

// Removes the temporary files that interrupted file retrievals leave in a
// run directory (regular files named ".tmp-" and six more characters);
// gives how many were removed and the first failure.
std::pair<int, Error> RemoveTransferLeftovers(const std::string& run_dir);

}  // namespace lumetra::recovery
