#pragma once
// The run store: one directory per run, kept in a primary runs directory and
// optionally in secondary runs directories searched after it.
//
//   <runs>/<run ID>/                      the run (metadata.json, manifest.json, ...)
//   <parent of primary>/locks/<run ID>/   "lockfile", "leasefile", "render/"
//
// The collection keeps no mutable state of its own: threads and processes
// coordinate through the per-run file locks. After a daemon start every lock
// and lease of a run first waits until the repair of interrupted runs has
// visited that run (see RecoveryGate). The run lock ("lockfile") is taken shared
// by readers and exclusive by writers of the run's files for one operation
// (tried at once and then every 250 ms for up to 10 s); the run lease
// ("leasefile", exclusive, tried every 50 ms for up to 200 ms) is held by
// whoever owns the run as a whole (recipe execution while the run executes,
// deletion, stale-run recovery). Whoever needs both takes the lease first.
//
// metadata.json and manifest.json are always replaced atomically (temporary
// file, flush, rename), so a reader or a crash never sees a torn file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/categorization.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/recoverygate.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::run {

class RunRenderFS;

// What ImportRun does through replaceable operations (tests swap them); an
// empty one selects the default.
struct ImportDeps {
  std::function<Result<std::string>(const std::string& zip_path)> getRunIDFromZip;
  std::function<Result<uint64_t>(const std::string& zip_path)> estimatedUnzipSize;
  // (parent, pattern whose last "*" becomes a random part) -> new 0700
  // directory; when empty, a folder under the shared temporary names
  // (util/fd/rename.h) beneath the store's descriptor.
  std::function<Result<std::string>(const std::string& parent, const std::string& pattern)> mkdirTemp;
  std::function<Error(const std::string& zip_path, const std::string& dst)> unzip;
  // Never replaces an existing path.
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // Bytes available to this process on the file system holding the path.
  std::function<Result<uint64_t>(const std::string& path)> freeSpace;
};

// The outcome word of a run, chosen by recipe execution.
using RunResult = std::string;
// While a run holds one of these it is executing and its size is not recorded.
inline constexpr const char* kRunResultInProgress = "in_progress";
inline constexpr const char* kRunResultInProgressPhase1Complete = "in_progress_phase1_complete";

// Waits of the run lock and the run lease.
inline constexpr std::chrono::milliseconds kRunLockTimeout{10000};
inline constexpr std::chrono::milliseconds kRunLockRetryInterval{250};
inline constexpr std::chrono::milliseconds kRunLeaseTimeout{200};
inline constexpr std::chrono::milliseconds kRunLeaseRetryInterval{50};

inline constexpr const char* kLockFileName = "lockfile";
inline constexpr const char* kLeaseFileName = "leasefile";

// Where RunCollection's members are defined:
// - collection.cpp: construction, the run paths, creating, loading, listing
//   and deleting runs, the manifest and metadata files.
// - descriptions.cpp: run descriptions (ListRunDescriptions, RunDescription,
//   RunDescriptionsForExport), the newest run, a run's recipe name and
//   component.
// - metadata_updates.cpp: changes to one run's metadata (UpdateFields,
//   RenameRun, SetRunEndTime, UpdateRunResult, UpdateWorkingDir) and the run
//   size (CheckRunSize, PersistRunSize).
// - updates.cpp: UpdateRun and UpdateRuns, the categorization file and the
//   host's source-code paths.
// - locks.cpp: the run lock and the run lease (LeaseRun, lockRun).
// - exportimport.cpp: ExportRun and ImportRun.

// Creates a run store's directory when missing: private to its user (0700),
// its missing parents with the usual 0755.
Error MakeStoreRoot(const std::string& root);

class RunCollection : public std::enable_shared_from_this<RunCollection> {
 public:
  // The primary path and each secondary path are made absolute; nothing is
  // created or examined on disk.
  static Result<std::shared_ptr<RunCollection>> NewRunCollectionWithSecondaryPaths(
      std::string_view primary, const std::vector<std::string>& secondaries);

  const std::string& PrimaryPath() const { return primary_path_; }
  const std::vector<std::string>& AllPaths() const { return all_paths_; }

  // ---- runs ----

  // A builder for a fresh run ID in the primary directory.
  Result<run::RunBuilder> RunBuilder() const;
  // Creates the run directory, its entity directories, manifest.json and
  // metadata.json. Returns the builder's ID, or the placeholder ID with the
  // error (what was created stays). The caller holds the run's lease.
  std::pair<RunID, Error> CreateRun(const run::RunBuilder& builder, const cdf::Metadata& metadata) const;
  // Runs of the primary directory in name order, then of each secondary
  // directory; a directory is a run when its shared lock can be taken and
  // both metadata.json and manifest.json read.
  Result<std::vector<RunID>> ListRuns(const Context& ctx) const;
  // Whether ListRuns can read the primary directory, without reading any
  // run: creates it when missing and fails as ListRuns does otherwise.
  Error CheckListable() const;
  // Makes the primary directory and everything of this user below it
  // private (folders 0700, files 0600 at most) when the directory is still
  // open to group or others, as a store made by an older engine is. Nothing
  // happens for a private or missing directory.
  Error MakePrivate() const;
  // The runs of ListRuns's directories, in its order, that may still be
  // marked in progress, found from each run's metadata.json alone, without
  // locks: a run is left out when that file cannot be read, or when it is
  // empty or holds one top-level "run.result" string that is neither
  // in-progress result. Every other run is given (a file that does not
  // parse, a result that is no string), so the caller, which checks each
  // run again under its lease, misses none that ListRuns would list as in
  // progress. Fails as ListRuns does.
  Result<std::vector<RunID>> ListRunsMaybeInProgress(const Context& ctx) const;
  // What ListRuns and RunDescription of each listed run give, in one pass:
  // every run is looked at under its shared lock; a run whose files are
  // unchanged since its description was cached (same stamp) is answered
  // from the cache, any other is read once, its metadata and manifest once
  // each. A run that ListRuns lists but whose description fails comes with
  // that error. The description of an unchanged run is the same shared
  // object from one listing to the next. A run whose metadata.json and
  // manifest.json are both there but one of them cannot be read or parsed,
  // which ListRuns leaves out, comes as Unreadable with that read failure,
  // so that callers can report it (a run missing one of the files, as one
  // being created is, stays out).
  struct ListedRun {
    RunID ID;
    Result<std::shared_ptr<const run::RunDescription>> Description;
    bool Unreadable = false;
  };
  Result<std::vector<ListedRun>> ListRunDescriptions(const Context& ctx) const;
  // The run's model. Stale renders of the run are cleared first.
  Result<std::shared_ptr<cdf::OnDiskModel>> LoadRun(const RunID& id) const;
  std::string GetRunPath(const RunID& id) const;
  // Writes the builder's manifest ("failed to create manifest for run: %w").
  Error UpdateManifest(const run::RunBuilder& builder) const;
  Error CreateEntityDirs(const run::RunBuilder& builder) const;
  // Drops the pending entries of the manifest; (true, write error) when
  // there were any, (false, nil) without writing otherwise.
  std::pair<bool, Error> RemovePendingManifestEntries(const RunID& id) const;
  // Takes the lease, then the exclusive lock, removes the run and then its
  // lock directory.
  Error DeleteRun(const Context& ctx, const RunID& id) const;
  // One error slot per ID, in order (null where deletion succeeded).
  std::vector<Error> DeleteRuns(const Context& ctx, const std::vector<RunID>& ids) const;
  struct DeleteAllResult {
    std::vector<RunID> ids;
    std::vector<Error> errors;
    Error err;  // the listing failed; nothing was deleted
  };
  DeleteAllResult DeleteAllRuns(const Context& ctx) const;

  // ---- locks and leases ----

  Result<ReleaseFunc> LockRun(const Context& ctx, const RunID& id) const { return lockRun(ctx, id, false); }
  Result<ReleaseFunc> RLockRun(const Context& ctx, const RunID& id) const { return lockRun(ctx, id, true); }
  // The run lock of an existing run: engine.run.DOES_NOT_EXIST,
  // engine.run.CREATE_LOCK, or engine.run.BUSY after up to 10 s (or when the
  // context ends first).
  Result<ReleaseFunc> lockRun(const Context& ctx, const RunID& id, bool shared) const;
  // The run's lease, also before the run exists. An ID that is empty or
  // holds ".", "/" or "\" is engine.run.DOES_NOT_EXIST; engine.run.BUSY
  // after 200 ms.
  Result<ReleaseFunc> LeaseRun(const Context& ctx, const RunID& id) const;
  // <parent of the primary directory>/locks/<run ID>.
  std::string getLockDir(const RunID& id) const;
  Result<FileLock> newFileLock(const RunID& id) const;
  Result<FileLock> newLease(const RunID& id) const;

  // ---- metadata updates (exclusive lock, read-modify-write) ----

  // Sets the result; with a run error also the error text (the catalogue
  // text when the error carries a catalogue message).
  Error UpdateRunResult(const Context& ctx, const RunID& id, const RunResult& result, const Error& run_error) const;
  // Sets the end time to now unless it is already set.
  Error SetRunEndTime(const Context& ctx, const RunID& id) const;
  // Sets the working directory of a "Launch" run that has none.
  Error UpdateWorkingDir(const Context& ctx, const RunID& id, const std::string& dir) const;
  // Sets the name and records the size again (a size failure is logged).
  Error RenameRun(const Context& ctx, const RunID& id, const std::string& name) const;
  // Records the run size when it changed; (true, nil) when written.
  std::pair<bool, Error> PersistRunSize(const Context& ctx, const RunID& id) const;
  // As PersistRunSize; the caller holds the exclusive lock.
  std::pair<bool, Error> persistRunSizeLocked(const Context& ctx, const RunID& id) const;
  // Bytes of every file of the run except below <run>/render; the caller
  // holds a lock.
  Result<uint64_t> calculateRunSizeLocked(const Context& ctx, const RunID& id) const;
  // The size once metadata.json holds that very size, given the size walked
  // while it held the old value (or none).
  static Result<uint64_t> adjustSizeForMetadata(uint64_t size, const cdf::Metadata& metadata);

  // ---- export and import ----

  // Writes the run (without its render outputs) to <dst>/<run ID>.zip under
  // the run's shared lock. The archive is written beside its final name and
  // renamed at the end: a failed or cancelled export leaves an older archive
  // untouched and no partial one. Links and special files are skipped.
  // With `mask_env` (archives made to be handed to others) the environment
  // values of metadata.json ("run.workload.env") are stored as
  // kRedactedEnvValue, and so are those values where they stand as an
  // argument in a command line of the collected process list
  // (kProcessListPath); every other byte of every file goes as it is, so
  // each file stays as valid as it was. The run itself is not changed.
  Error ExportRun(const Context& ctx, const RunID& id, const std::string& dst_dir, bool mask_env = false) const;
  // Validates the archive, extracts it into a temporary directory inside the
  // primary runs directory and moves the run into place under its own ID, or
  // under a fresh one when that is taken or is no run ID. The archive's
  // declared size is checked against the import limit (ImportLimit:
  // engine.run.IMPORT_TOO_LARGE) and the free space first (space that
  // cannot be measured refuses the import), entries that
  // share their data are refused (engine.run.ZIP_ENTRIES_OVERLAP), and no
  // entry is written past its declared size.
  std::pair<RunID, Error> ImportRun(const std::string& zip_path) const;
  ImportDeps importDeps;
  // The ceiling of the extracted size ImportRun accepts; 0 (the default)
  // means kDefaultImportMaxBytes. Set before the collection is shared.
  void SetImportMaxBytes(uint64_t bytes) { import_max_bytes_ = bytes; }
  // The extracted size ImportRun accepts: `ceiling`, 0 meaning
  // kDefaultImportMaxBytes. What the entries declare is held to it and to
  // the store's free space, whatever the archive's own size.
  static uint64_t ImportLimit(uint64_t ceiling);
  // The repair of interrupted runs that run locks, leases and LoadRun wait
  // for (none: nothing waits). Set before the collection is shared.
  void SetRecoveryGate(std::shared_ptr<const RecoveryGate> gate) { recovery_gate_ = std::move(gate); }
  // Waits until `id` no longer waits for its repair (or `ctx` ends).
  void awaitRecovery(const Context& ctx, const RunID& id) const {
    if (recovery_gate_) recovery_gate_->Wait(ctx, id);
  }
  static constexpr uint64_t kDefaultImportMaxBytes = uint64_t{64} << 30;

  // ---- descriptions and recipe lookups ----

  // Under the run's shared lock: metadata, manifest and categorization.
  Result<run::RunDescription> RunDescription(const Context& ctx, const RunID& id) const;
  // One record per listed run, newest first (greater ID first on equal start
  // times); runs that vanish meanwhile are left out. Environment values are
  // replaced by kRedactedEnvValue.
  Result<std::vector<nlohmann::ordered_json>> RunDescriptionsForExport(const Context& ctx) const;
  // The first run with a recipe name is the reference; every later run must
  // have exactly that name (engine.run.DIFFERENT_RECIPES).
  Error CheckRunsUseSameRecipeNameOnly(const std::vector<RunID>& ids) const;
  // The run started last (the later one in the list on equal times).
  Result<RunID> GetNewestRun(const std::vector<RunID>& ids) const;
  Result<std::string> GetRecipeName(const RunID& id) const;
  // The component recipe/source/recipe.js of the run.
  Result<cdf::Component> LoadRecipeComponent(const RunID& id) const;
  Result<std::string> GetRecipeComponentPath(const RunID& id) const;
  // engine.run.DOES_NOT_EXIST for the first missing run.
  Error EnsureRunsExist(const std::vector<RunID>& ids) const;

  // ---- categorization and run updates ----

  // Normalises the update, then applies it under the run's exclusive lock:
  // source-code.json is written first when the update holds a host-path
  // operation, then categorization.json when it holds a categorization
  // operation; the stored run size is recomputed last (a failure there is
  // only logged). An update without operations touches nothing.
  Error UpdateRun(const Context& ctx, const RunID& id, const RunUpdate& update) const;
  // UpdateRun for each ID in order; one error slot per ID.
  std::vector<Error> UpdateRuns(const Context& ctx, const std::vector<RunID>& ids, const RunUpdate& update) const;
  // The run's group and tags (engine.run.READ_CATEGORIZATION {runID, path}).
  Result<RunCategorization> readCategorization(const RunID& id) const;
  Error writeCategorization(const RunID& id, const std::string& group, const std::vector<std::string>& tags) const;
  Error updateHostSourceCodePaths(const RunID& id, const HostSourceCodePath& paths) const;
  std::string getSourceCodePath(const RunID& id) const;

  // ---- render directories ----

  Result<RunRenderFS> NewRunRenderFS(const RunID& id) const;

  // ---- run files, for the other operations of the run store ----

  // The first runs directory holding the ID (found), else the primary one.
  std::pair<std::string, bool> runBasePath(const RunID& id) const;
  bool runExists(const RunID& id) const;
  std::pair<RunID, Error> getNextRunID() const;
  // Makes the primary runs directory when it is missing. Whether it is
  // there is asked as util::OpenUserFolder finds a folder: a link another
  // user controls on the way is refused, never followed to see whether
  // what it names exists. Fails with the refusal, or with the making's
  // error wrapped as "failed to create run directory".
  Error create() const;
  // The primary runs directory, opened once as create() finds it (made
  // first when missing): what a listing reads, beneath this descriptor.
  Result<util::UniqueFd> openPrimaryForListing() const;
  std::string getManifestPath(const RunID& id) const;
  std::string getMetadataPath(const RunID& id) const;
  std::string getCategorizationPath(const RunID& id) const;
  Result<cdf::Manifest> readManifest(const RunID& id) const;
  Error writeManifest(const RunID& id, const cdf::Manifest& manifest) const;
  // Replaces manifest.json with already encoded content.
  Error writeManifestBytes(const RunID& id, std::string_view encoded) const;
  Result<cdf::Metadata> readMetadata(const RunID& id) const;
  // readManifest and readMetadata of the run directory `run_path`, already
  // resolved.
  Result<cdf::Manifest> readManifestIn(const RunID& id, const std::string& run_path) const;
  Result<cdf::Metadata> readMetadataIn(const RunID& id, const std::string& run_path) const;
  // Both replace metadata.json atomically (mode 0600).
  Error writeMetadata(const RunID& id, const cdf::Metadata& metadata) const;
  Error writeMetadataAtomic(const RunID& id, const cdf::Metadata& metadata) const;
  bool metadataExists(const RunID& id) const;
  bool manifestExists(const RunID& id) const;
  bool entryLooksValid(const Context& ctx, const std::string& name) const;
  // The listing check of entryLooksValid on a run directory already
  // resolved, under a lock the caller holds; gives what it read. Listed
  // when both files were read, or the metadata failed only on a time.
  struct ListingRead {
    bool listed = false;
    Result<cdf::Metadata> metadata = Error();
    Result<cdf::Manifest> manifest = Error();
  };
  // `log` takes the warning about a time that cannot be read.
  ListingRead readForListingLocked(const logging::FieldLogger& log, const RunID& id,
                                   const std::string& run_path) const;

 private:
  RunCollection(std::string primary, std::vector<std::string> all)
      : primary_path_(std::move(primary)), all_paths_(std::move(all)) {}
  // A listing's description of the run in `run_path` under the lock the
  // caller holds: from the cache when the run's files still have `stamp`
  // (taken under that lock before anything is read), else read as
  // readForListingLocked reads it (and cached when it succeeds). Sets
  // *listed as readForListingLocked does. The cache entry is marked as
  // seen by `listing` (DescriptionCache::BeginListing). Logs through
  // `log`, made before the listing's threads start.
  Result<std::shared_ptr<const run::RunDescription>> describeLocked(const logging::FieldLogger& log, const RunID& id,
                                                                    const std::string& run_path,
                                                                    const DescriptionStamp& stamp,
                                                                    uint64_t listing, bool* listed) const;
  // Runs one field update under the exclusive lock (see UpdateRunResult).
  template <typename F>
  Error UpdateFields(const Context& ctx, const RunID& id, F&& change) const;
  // The read-and-compare part of a size update. Sets *due when a write is
  // needed.
  Error CheckRunSize(const Context& ctx, const RunID& id, bool* due, cdf::Metadata* md, uint64_t* walked) const;

  std::string primary_path_;
  std::vector<std::string> all_paths_;
  uint64_t import_max_bytes_ = 0;
  std::shared_ptr<const RecoveryGate> recovery_gate_;
  std::shared_ptr<DescriptionCache> descriptions_ = std::make_shared<DescriptionCache>();
};

// The run collection's RunWriter, one per recorded run.
class ConcreteRunWriter final : public RunWriter {
 public:
  explicit ConcreteRunWriter(std::shared_ptr<const RunCollection> collection) : collection_(std::move(collection)) {}
  Error WriteEntityDirs(const run::RunBuilder& builder) override;
  Error WriteManifest(const run::RunBuilder& builder) override;

 private:
  std::shared_ptr<const RunCollection> collection_;
};

}  // namespace lumetra::run
