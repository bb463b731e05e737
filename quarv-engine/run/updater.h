#pragma once
// Keeping a recording run's files in step with what it collects.
//
// RunManifestUpdater wraps the run's builder: every change (a file
// registered for transfer, a transfer finished or failed, a component
// published by a tool, a tool invocation recorded) is applied and
// manifest.json rewritten before the call returns, so that after every
// successful call the file equals the builder. A failed write leaves the
// builder as it was. Calls from several threads that overlap are grouped:
// their changes go into one manifest write, and each call still returns
// only once a write holding its change is on disk (or failed).
//
// RunMetadataUpdater folds the stop support of the run's tools into
// run.supports_stop of metadata.json.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/collection.h"

namespace lumetra::run {

class RunManifestUpdater {
 public:
  // `builder` is the run's builder, shared with the recipe's collection
  // state; from now on it changes only through this updater, which replaces
  // its value after each successful manifest write. The declarations start
  // with one per component already in the builder.
  RunManifestUpdater(std::shared_ptr<RunBuilder> builder, std::shared_ptr<RunWriter> writer);

  RunManifestUpdater(const RunManifestUpdater&) = delete;
  RunManifestUpdater& operator=(const RunManifestUpdater&) = delete;

  // AddComponentWithFlags with both flags clear.
  Error AddComponent(std::string_view path, const cdf::ComponentType& type);
  // Empty path: nothing. Otherwise refuses a destination whose compression
  // setting could collide with an earlier declaration
  // (engine.run.COMPONENT_COMPRESSION_CONFLICT) or that lies outside the run
  // directory, then adds the component and writes the manifest; the
  // declaration is recorded once that write succeeded.
  Error AddComponentWithFlags(std::string_view path, const cdf::ComponentType& type, ComponentFlags flags);
  Error AddToolOutput(const std::string& tool, const std::string& version, int64_t invocation);
  Error RemoveToolOutput(const std::string& tool, int64_t invocation);
  // The run directory joined with the normalised path; no ".zst" is added.
  std::string ComponentPath(std::string_view path) const;
  // Empty path: nothing. Otherwise clears the pending flag of the first
  // pending component with the path and writes the manifest (also when
  // nothing was pending).
  Error ClearPending(std::string_view path);
  // Empty path: nothing. Otherwise removes the first component with the path
  // and writes the manifest.
  Error RemoveComponent(std::string_view path);
  // Empty path: nothing. Otherwise removes the first component with the path
  // if it is pending, and writes the manifest in any case.
  Error RemovePendingComponent(std::string_view path);
  // Creates every entity directory of the builder through the writer.
  Error WriteEntityDirs();

  // Every destination declared so far (path and compression), in order.
  std::vector<cdf::ManifestEntry> Declarations() const;

 private:
  struct Change {
    std::function<void(RunBuilder&)> apply;
    std::optional<cdf::ManifestEntry> declaration;  // recorded on commit
    bool done = false;
    Error err;
  };

  // Applies the change to the staged state and waits until a manifest
  // write that holds it has finished; leads that write when no other call
  // is writing.
  Error Submit(std::unique_lock<std::mutex>& lk, std::function<void(RunBuilder&)> apply,
               std::optional<cdf::ManifestEntry> declaration);
  void LeadWrite(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<RunBuilder> builder_;  // committed: equals manifest.json
  std::shared_ptr<RunWriter> writer_;
  std::vector<cdf::ManifestEntry> declarations_;
  RunBuilder staged_;                        // builder_ plus the changes in log_
  std::deque<std::shared_ptr<Change>> log_;  // staged, not yet written
  bool writing_ = false;
};

// ---- compression collisions ----

// The path passed through NormalizePath and cleaned once more.
std::string cleanDeclarationPath(std::string_view path);
// engine.run.COMPONENT_COMPRESSION_CONFLICT (metadata "first", "second")
// for the first declaration that conflicts with the new one, else null.
Error validateComponentCompression(const std::vector<cdf::ManifestEntry>& declarations, std::string_view path,
                                   bool compressed);
// Different compression settings and destinations (or storage paths) that
// cannot be proven apart.
bool componentCompressionConflict(const cdf::ManifestEntry& a, const cdf::ManifestEntry& b);
// True when no file can match both destination patterns, as far as the
// segment-wise checks can prove (case ignored).
bool destinationsProvablyDisjoint(std::string_view a, std::string_view b);
// Two segments without "?", "[", "{" and with at most one "*" each.
bool destinationSegmentsDisjoint(std::string_view s, std::string_view t);

// ---- stop support ----

using RunMetadataUpdateReason = int;
inline constexpr RunMetadataUpdateReason RunMetadataUpdateReasonSupportsStop = 1;

class MetadataUpdateNotifier {
 public:
  virtual ~MetadataUpdateNotifier() = default;
  virtual void OnRunMetadataChanged(RunMetadataUpdateReason reason) = 0;
};

class RunMetadataUpdater {
 public:
  RunMetadataUpdater(RunID id, std::shared_ptr<const RunCollection> writer,
                     std::shared_ptr<MetadataUpdateNotifier> notifier = nullptr)
      : run_id_(std::move(id)), writer_(std::move(writer)), notifier_(std::move(notifier)) {}

  // Under the run's exclusive lock: run.supports_stop becomes the stored
  // value AND `supports_stop` (just `supports_stop` when none is stored).
  // Writes and notifies only when the value changes.
  Error AccumulateSupportsStop(const Context& ctx, bool supports_stop);

 private:
  RunID run_id_;
  std::shared_ptr<const RunCollection> writer_;
  std::shared_ptr<MetadataUpdateNotifier> notifier_;
};

}  // namespace lumetra::run
