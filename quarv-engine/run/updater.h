#pragma once
// Keeping a recording run's files in step with what it collects.
//
// RunManifestUpdater wraps the run's builder. Every change (a file
// registered for transfer, a transfer finished or failed, a component
// published by a tool, a tool invocation recorded) is applied in memory at
// once, and every manifest write carries all changes made so far. Changes
// that matter if lost (published components, tool outputs, removal of a
// finished component) are on disk before their call returns; the
// bookkeeping of transfers (pending registrations, clearing or removing
// pending entries) is written at most once per interval, so N transfers cost
// a number of writes that does not grow with N. A registration is made
// durable with SyncRegistrations before any byte of its file is written; a
// clear lost in a crash only leaves an entry pending, which recovery drops.
//
// RunMetadataUpdater folds the stop support of the run's tools into
// run.supports_stop of metadata.json.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // state; from now on it changes only through this updater. The
  // declarations start with one per component already in the builder.
  // Deferred changes are written at most once per `interval` by a
  // background writer (and by SyncRegistrations, Flush and Close).
  RunManifestUpdater(std::shared_ptr<RunBuilder> builder, std::shared_ptr<RunWriter> writer,
                     std::chrono::milliseconds interval = kDefaultDeferredWriteInterval);
  // Flushes (see Close).
  ~RunManifestUpdater();

  RunManifestUpdater(const RunManifestUpdater&) = delete;
  RunManifestUpdater& operator=(const RunManifestUpdater&) = delete;

  static constexpr std::chrono::milliseconds kDefaultDeferredWriteInterval{1000};

  // AddComponentWithFlags with both flags clear.
  Error AddComponent(std::string_view path, const cdf::ComponentType& type);
  // Empty path: nothing. Otherwise refuses a destination whose compression
  // setting could collide with an earlier declaration
  // (engine.run.COMPONENT_COMPRESSION_CONFLICT) or that lies outside the run
  // directory, then adds the component. A pending registration is deferred
  // (SyncRegistrations puts it on disk); any other component is on disk when
  // the call returns, and a failed write leaves the builder as it was.
  Error AddComponentWithFlags(std::string_view path, const cdf::ComponentType& type, ComponentFlags flags);
  // On disk when they return; a failed write leaves the builder as it was.
  Error AddToolOutput(const std::string& tool, const std::string& version, int64_t invocation);
  Error RemoveToolOutput(const std::string& tool, int64_t invocation);
  // The run directory joined with the normalised path; no ".zst" is added.
  std::string ComponentPath(std::string_view path) const;
  // Empty path: nothing. Otherwise clears the pending flag of the first
  // pending component with the path (deferred).
  Error ClearPending(std::string_view path);
  // Empty path: nothing. Otherwise removes the first component with the
  // path: deferred when that component is pending, else on disk on return.
  Error RemoveComponent(std::string_view path);
  // Empty path: nothing. Otherwise removes the first component with the path
  // if it is pending (deferred).
  Error RemovePendingComponent(std::string_view path);
  // Returns once every pending registration made before the call is in
  // manifest.json, writing only when one is not; a failed write is returned
  // (the changes stay in memory for the next write).
  Error SyncRegistrations();
  // Writes every change not yet on disk.
  Error Flush();
  // Flush, then stops the background writer; later deferred changes are
  // written only by SyncRegistrations and Flush.
  Error Close();
  // Creates every entity directory of the builder through the writer.
  Error WriteEntityDirs();

  // Every destination declared so far (path and compression), in order.
  std::vector<cdf::ManifestEntry> Declarations() const;

 private:
  struct Change {
    std::function<void(RunBuilder&)> apply;
    std::optional<cdf::ManifestEntry> declaration;
    bool immediate = false;     // must be on disk before its call returns
    bool registration = false;  // a pending registration
    bool done = false;          // written (or, if immediate, failed)
    Error err;
  };
  using Lock = std::unique_lock<std::mutex>;

  // Applies the change to the builder and logs it; an immediate change then
  // waits for a write holding it.
  Error Submit(Lock& lk, std::shared_ptr<Change> change);
  // Writes the builder as it is now; see the definition for what a failure
  // undoes.
  Error WriteNow(Lock& lk);
  // Waits until `done` or until a write that started after the call failed.
  Error WriteUntil(Lock& lk, const std::function<bool()>& done);
  bool HasDeferred() const { return deferred_in_log_ > 0; }
  void Declare(const cdf::ManifestEntry& declaration);
  void BackgroundWriter();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<RunBuilder> builder_;  // every change so far, written or not
  std::shared_ptr<RunWriter> writer_;
  RunBuilder disk_;                               // what manifest.json holds
  // Declarations that count: written ones and deferred ones (never undone),
  // in order, and the same split by compression setting.
  std::vector<cdf::ManifestEntry> declarations_;
  std::vector<cdf::ManifestEntry> by_compression_[2];
  std::deque<std::shared_ptr<Change>> log_;       // applied, not yet written
  size_t deferred_in_log_ = 0;
  std::shared_ptr<Change> last_registration_;     // the newest registration
  std::shared_ptr<Change> last_deferred_;         // the newest deferred change
  std::vector<std::shared_ptr<Change>> inflight_declarations_;  // immediate, unwritten
  bool writing_ = false;
  uint64_t writes_finished_ = 0;
  Error last_write_error_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_write_;
  bool closed_ = false;
  std::thread background_;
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
