// Run descriptions and recipe lookups.

#include "quarv-engine/run/descriptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/parallel.h"
#include "quarv-engine/run/recipemigration/recipemigration.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::run {
namespace {

Error DoesNotExist(const RunID& id) {
  return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
}

Error NoRuns() { return message::WithCause(message::New("common.UNKNOWN_ERROR"), errors::New("no runs provided")); }

// The stored target record as an engine target; null for no target.
Result<target::TargetPtr> TargetFromConfig(const util::OrderedJSON& config) {
  if (config.is_null()) return target::TargetPtr();
  target::JSONTarget json;
  if (auto err = json.UnmarshalJSONValue(config)) return err;
  if (json.Empty()) return target::TargetPtr();
  return target::EngineTargetFromJSON(json.Value);
}

}  // namespace

namespace {

// The description of the run in `run_path` from its metadata and manifest,
// read under the run's lock, which the caller still holds. A version that
// keeps the recipe name from migrating is logged at `skip_level`.
Result<run::RunDescription> Describe(const RunCollection& runs, const RunID& id, const std::string& run_path,
                                     const cdf::Metadata& md, const cdf::Manifest& manifest,
                                     const logging::FieldLogger& log, logging::Level skip_level) {
  auto cat = runs.readCategorization(id);
  if (!cat.ok()) return cat.error();
  auto tgt = TargetFromConfig(md.TargetConfig);
  if (!tgt.ok()) {
    return message::WithMetadata(
        message::WithCause(message::New("engine.run.PARSE_TARGET"), tgt.error()),
        {{"runID", id.Value}, {"path", util::JoinPath({run_path, cdf::kMetadataFileName})}});
  }
  run::RunDescription d;
  d.ID = id.Value;
  d.EngineVersion = md.EngineVersion;
  d.Name = md.Name;
  d.StartTime = md.StartTime.ToFormattedString();
  d.EndTime = md.EndTime.ToFormattedString();
  auto migrated =
      recipemigration::MigrateName(recipemigration::BuiltinMigrations(), md.RecipeName, md.EngineVersion);
  recipemigration::LogSkippedMigration(log, skip_level, id.Value, md.EngineVersion, migrated.Version);
  d.RecipeName = std::move(migrated.Name);
  d.Parameters = md.Parameters;
  d.WorkloadType = md.WorkloadType;
  d.Cmdline = md.Cmdline;
  d.WorkingDir = md.WorkingDir;
  if (md.Env) d.Env = *md.Env;
  d.UseShell = md.UseShell;
  d.AndroidPackageName = md.AndroidPackageName;
  d.AndroidActivityName = md.AndroidActivityName;
  d.AndroidActivityArguments = md.AndroidActivityArguments;
  d.Group = cat->Group;
  d.Tags = cat->Tags;
  d.Pid = md.Pid;
  d.Target = *tgt;
  d.TargetName = md.TargetName;
  d.Timeout = md.Timeout;
  d.RunResult = md.RunResult;
  d.RunError = md.RunError;
  d.SizeBytes = md.SizeBytes;
  d.ToolsUsed = manifest.ToolsUsed;
  d.SupportsStop = md.SupportsStop.value_or(true);
  return d;
}

}  // namespace

namespace {

DescriptionStamp::File FileStamp(int dir_fd, const std::string& path) {
  DescriptionStamp::File f;
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, 0) != 0) return f;
  f.present = true;
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.ino = static_cast<uint64_t>(st.st_ino);
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  f.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return f;
}

DescriptionStamp StampIn(int dir_fd, const std::string& run_dir) {
  return DescriptionStamp{FileStamp(dir_fd, fsops::Child(run_dir, cdf::kMetadataFileName)),
                          FileStamp(dir_fd, fsops::Child(run_dir, cdf::kManifestFileName)),
                          FileStamp(dir_fd, fsops::Child(run_dir, cdf::kCategorizationFileName))};
}

}  // namespace

DescriptionStamp StampRunFiles(const std::string& run_path) { return StampIn(AT_FDCWD, run_path); }

DescriptionStamp StampRunFilesAt(int dir_fd, const std::string& run_dir) { return StampIn(dir_fd, run_dir); }

std::shared_ptr<const RunDescription> DescriptionCache::Find(const std::string& run_path,
                                                             const DescriptionStamp& stamp, uint64_t listing) const {
  // A run whose files are missing is never answered from here.
  if (!stamp.metadata.present || !stamp.manifest.present) return nullptr;
  return entries_.Find(
      run_path,
      [&](const Entry* e) -> std::shared_ptr<const RunDescription> {
        if (!e || !(e->stamp == stamp)) return nullptr;
        return e->description;
      },
      listing);
}

std::shared_ptr<const RunDescription> DescriptionCache::Put(const std::string& run_path,
                                                            const DescriptionStamp& stamp,
                                                            RunDescription description, uint64_t listing) {
  auto shared = std::make_shared<const RunDescription>(std::move(description));
  if (!stamp.metadata.present || !stamp.manifest.present) return shared;
  entries_.Put(run_path, Entry{stamp, shared}, listing);
  return shared;
}

Result<run::RunDescription> RunCollection::RunDescription(const Context& ctx, const RunID& id) const {
  auto release = RLockRun(ctx, id);
  if (!release.ok()) return release.error();
  Result<run::RunDescription> out = [&]() -> Result<run::RunDescription> {
    if (!runExists(id)) return DoesNotExist(id);
    const std::string run_path = GetRunPath(id);
    const DescriptionStamp stamp = StampRunFiles(run_path);
    if (auto hit = descriptions_->Find(run_path, stamp)) return *hit;
    auto md = readMetadataIn(id, run_path);
    if (!md.ok()) return md.error();
    auto manifest = readManifestIn(id, run_path);
    if (!manifest.ok()) return manifest.error();
    auto d = Describe(*this, id, run_path, *md, *manifest, logx::FromContext(ctx), logging::Level::Warn);
    if (d.ok()) descriptions_->Put(run_path, stamp, *d);
    return d;
  }();
  (void)(*release)();
  return out;
}

Result<std::shared_ptr<const run::RunDescription>> RunCollection::describeLocked(const logging::FieldLogger& log,
                                                                               const RunID& id,
                                                                               const std::string& run_path,
                                                                               const DescriptionStamp& stamp,
                                                                               uint64_t listing, bool* listed) const {
  if (auto hit = descriptions_->Find(run_path, stamp, listing)) {
    *listed = true;
    return hit;
  }
  auto read = readForListingLocked(log, id, run_path);
  *listed = read.listed;
  if (!read.listed) return read.metadata.ok() ? read.manifest.error() : read.metadata.error();
  if (!read.metadata.ok()) return read.metadata.error();
  // One line per run only at debug level: the listing says once how many
  // runs kept their names.
  auto d = Describe(*this, id, run_path, *read.metadata, *read.manifest, log, logging::Level::Debug);
  if (!d.ok()) return d.error();
  return descriptions_->Put(run_path, stamp, std::move(*d), listing);
}

namespace {

// A directory descriptor for the *at calls of one listing; -1 when the
// directory cannot be opened (the listing then names files by full path).
// The folder is found as the store's folders are: through no link another
// user controls.
class DirFd {
 public:
  // An empty path opens nothing.
  explicit DirFd(const std::string& path) : fd_(path.empty() ? -1 : Open(path)) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  static int Open(const std::string& path) {
    auto dir = util::OpenUserFolder(path);
    return dir.ok() ? dir->release() : -1;
  }
  int fd_;
};

// Runs of the primary directory per thread of a listing, at least: below
// this a listing stays on its caller's thread.
constexpr size_t kRunsPerListingThread = 256;

}  // namespace

Result<std::vector<RunCollection::ListedRun>> RunCollection::ListRunDescriptions(const Context& ctx) const {
  if (auto primary = openPrimaryForListing(); !primary.ok()) return primary.error();
  // The runs of the primary directory, and their lock files, are named
  // relative to these: each run then costs a few short lookups instead of
  // walks down the whole path.
  const std::string locks_path = fsops::Child(util::DirPath(primary_path_), "locks");
  const DirFd runs_dir(primary_path_);
  const DirFd locks_dir(locks_path);

  // The runs this listing sees keep their cache entries; the others leave.
  const uint64_t listing = descriptions_->BeginListing();
  // The listing's threads log through this logger, made here: no process-
  // wide logger is first made on one of them while others use it.
  const logging::FieldLogger log = logx::FromContext(ctx);

  // One run: whether its lock was taken (a run whose lock is refused is
  // neither listed nor kept in the cache), and what the listing gives.
  struct Slot {
    RunID id;
    std::string run_path;
    bool locked = false;
    bool listed = false;
    bool unreadable = false;
    Result<std::shared_ptr<const run::RunDescription>> description = Error();
  };
  auto visit = [&](Slot& slot, bool primary, int runs_fd, int locks_fd) {
    // Every run is described under its shared lock, cached or not, so a
    // run that a writer holds delays the listing (up to the lock's time
    // limit, after which the run is left out) instead of showing the
    // state the writer is replacing. An uncontended lock of a run of the
    // primary directory is taken in one attempt; any other takes the
    // ordinary way, which waits, creates a missing lock file and refuses
    // runs that are gone. (A run gone while its lock file stays is left
    // out below: its files are missing.)
    int held = -1;
    if (primary && locks_fd >= 0) {
      awaitRecovery(ctx, slot.id);
      const std::string lock_file = fsops::Child(slot.id.Value, kLockFileName);
      held = TryLockSharedAt(locks_fd, lock_file.c_str());
    }
    ReleaseFunc release;
    if (held < 0) {
      auto locked = RLockRun(ctx, slot.id);
      if (!locked.ok()) return;
      release = std::move(*locked);
    }
    slot.locked = true;
    // Taken before the files are read: a file replaced meanwhile leaves an
    // entry that no later stamp matches.
    const DescriptionStamp stamp =
        primary && runs_fd >= 0 ? StampRunFilesAt(runs_fd, slot.id.Value) : StampRunFiles(slot.run_path);
    slot.description = describeLocked(log, slot.id, slot.run_path, stamp, listing, &slot.listed);
    slot.unreadable = !slot.listed && stamp.metadata.present && stamp.manifest.present;
    if (held >= 0) {
      ::close(held);  // releases the lock
    } else {
      (void)release();
    }
  };

  std::vector<Slot> slots;
  for (size_t i = 0; i < all_paths_.size(); ++i) {
    std::vector<fsops::DirEntry> entries;
    Error err = fsops::ReadDir(all_paths_[i], &entries);
    if (err && i == 0) return fsops::ListFailure(all_paths_[i], err);
    const size_t first = slots.size();
    slots.reserve(slots.size() + entries.size());
    for (auto& e : entries) {
      // Only names of the run-ID form are runs (the lock refuses the rest).
      if (!e.is_dir || !IsRunIDForm(e.name)) continue;
      RunID id{std::move(e.name)};
      // The copy the run's other operations use: the first runs directory
      // holding the ID.
      std::string run_path = i == 0 ? fsops::Child(primary_path_, id.Value) : GetRunPath(id);
      slots.push_back(Slot{std::move(id), std::move(run_path)});
    }
    // The runs of the primary directory, by far the most in a large store,
    // are looked at a range per thread: their time goes to system calls
    // and lock waits, which overlap.
    if (i == 0) {
      // Each thread names the files through descriptors of its own: the
      // threads of one process sharing a descriptor all count references
      // on the one open file behind it, with every call.
      ForEachRange(slots.size() - first, kRunsPerListingThread, [&](size_t begin, size_t end) {
        const bool own = begin != 0;
        const DirFd own_runs(own ? primary_path_ : std::string()), own_locks(own ? locks_path : std::string());
        const int runs_fd = own && own_runs.get() >= 0 ? own_runs.get() : runs_dir.get();
        const int locks_fd = own && own_locks.get() >= 0 ? own_locks.get() : locks_dir.get();
        for (size_t k = first + begin; k < first + end; ++k) visit(slots[k], /*primary=*/true, runs_fd, locks_fd);
      });
    } else {
      for (size_t k = first; k < slots.size(); ++k) visit(slots[k], /*primary=*/false, -1, -1);
    }
  }

  std::vector<ListedRun> out;
  out.reserve(slots.size());
  size_t empty_versions = 0, unparsable_versions = 0;
  for (auto& slot : slots) {
    if (!slot.locked) continue;
    if (!slot.listed) {
      if (slot.unreadable) {
        out.push_back(ListedRun{std::move(slot.id), std::move(slot.description), /*Unreadable=*/true});
      }
      continue;
    }
    if (slot.description.ok()) {
      const std::string& version = (*slot.description)->EngineVersion;
      if (version.empty()) {
        ++empty_versions;
      } else if (!semver::ParseSemVer(version).ok()) {
        ++unparsable_versions;
      }
    }
    out.push_back(ListedRun{std::move(slot.id), std::move(slot.description)});
  }
  if (empty_versions > 0) {
    log.WithField("runs", static_cast<int64_t>(empty_versions))
        .Warnf("GetMigratedName: {} listed run(s) have an empty version, skipping migration attempt", empty_versions);
  }
  if (unparsable_versions > 0) {
    log.WithField("runs", static_cast<int64_t>(unparsable_versions))
        .Warnf("GetMigratedName: {} listed run(s) have a version that cannot be parsed as a semver, skipping "
               "migration attempt",
               unparsable_versions);
  }
  // Runs gone from the store leave the cache.
  descriptions_->RetainListed(listing);
  return out;
}

Result<std::vector<nlohmann::ordered_json>> RunCollection::RunDescriptionsForExport(const Context& ctx) const {
  auto listed = ListRunDescriptions(ctx);
  if (!listed.ok()) return listed.error();
  struct Entry {
    std::string start, id;
    nlohmann::ordered_json record;
  };
  std::vector<Entry> entries;
  for (const auto& run : *listed) {
    if (run.Unreadable) continue;  // not a listed run
    if (!run.Description.ok()) {
      auto m = message::IsMessage(run.Description.error());
      if (m && m->Code() == "engine.run.DOES_NOT_EXIST") continue;
      return run.Description.error();
    }
    const auto& d = *run.Description;
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["id"] = d->ID;
    r["engine_version"] = d->EngineVersion;
    r["name"] = d->Name;
    r["start_time"] = d->StartTime;
    r["end_time"] = d->EndTime;
    r["recipe_name"] = d->RecipeName;
    r["parameters"] = nlohmann::ordered_json(d->Parameters);
    r["workload_type"] = d->WorkloadType;
    r["cmdline"] = d->Cmdline;
    r["pid"] = d->Pid;
    if (d->Target) {
      auto json = target::JSONTargetFromEngine(d->Target);
      if (!json.ok()) return json.error();
      r["target"] = target::JSONTarget{*json}.ToJSON();
    } else {
      r["target"] = nullptr;
    }
    r["target_name"] = d->TargetName;
    r["timeout"] = d->Timeout;
    r["run_result"] = d->RunResult;
    r["run_error"] = d->RunError;
    r["group"] = d->Group;
    r["tags"] = d->Tags;
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& t : d->ToolsUsed) tools.push_back({{"tool", t.Tool}, {"version", t.Version}, {"invocation", t.Invocation}});
    r["tools_used"] = std::move(tools);
    if (d->WorkloadType == "Android Launch") {
      r["android_launch_workload"] = {{"package_name", d->AndroidPackageName},
                                      {"activity_name", d->AndroidActivityName},
                                      {"activity_arguments", d->AndroidActivityArguments}};
    }
    if (!d->WorkingDir.empty()) r["working_dir"] = d->WorkingDir;
    if (!d->Env.empty()) {
      // Workload environments carry tokens and passwords: support packages
      // keep the names only.
      nlohmann::ordered_json env = nlohmann::ordered_json::object();
      for (const auto& [name, value] : d->Env) env[name] = kRedactedEnvValue;
      r["env"] = std::move(env);
    }
    entries.push_back(Entry{d->StartTime, d->ID, std::move(r)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.start != b.start) return a.start > b.start;
    return a.id > b.id;
  });
  std::vector<nlohmann::ordered_json> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.record));
  return out;
}

Result<std::string> RunCollection::GetRecipeName(const RunID& id) const {
  auto d = RunDescription(Context::Background(), id);
  if (!d.ok()) return d.error();
  return d->RecipeName;
}

Error RunCollection::CheckRunsUseSameRecipeNameOnly(const std::vector<RunID>& ids) const {
  if (ids.empty()) return NoRuns();
  std::optional<std::pair<RunID, std::string>> reference;
  for (const auto& id : ids) {
    auto name = GetRecipeName(id);
    if (!name.ok()) return name.error();
    if (!reference) {
      if (!name->empty()) reference = {id, *name};
      continue;
    }
    if (*name != reference->second) {
      return message::WithMetadata(message::New("engine.run.DIFFERENT_RECIPES"), {{"runID1", reference->first.Value},
                                                                                 {"recipe1", reference->second},
                                                                                 {"runID2", id.Value},
                                                                                 {"recipe2", *name}});
    }
  }
  return nullptr;
}

Result<RunID> RunCollection::GetNewestRun(const std::vector<RunID>& ids) const {
  if (ids.empty()) return NoRuns();
  std::optional<std::pair<RunID, std::string>> newest;
  for (const auto& id : ids) {
    auto d = RunDescription(Context::Background(), id);
    if (!d.ok()) return d.error();
    if (!newest || d->StartTime >= newest->second) newest = {id, d->StartTime};
  }
  return newest->first;
}

Result<cdf::Component> RunCollection::LoadRecipeComponent(const RunID& id) const {
  auto model = LoadRun(id);
  if (!model.ok()) return model.error();
  auto c = (*model)->ResolveComponent(kRecipeComponentPath);
  if (!c.ok()) return DoesNotExist(id);
  return c;
}

Result<std::string> RunCollection::GetRecipeComponentPath(const RunID& id) const {
  auto c = LoadRecipeComponent(id);
  if (!c.ok()) return c.error();
  return c->AbsolutePath;
}

Error RunCollection::EnsureRunsExist(const std::vector<RunID>& ids) const {
  for (const auto& id : ids) {
    if (!runExists(id)) return DoesNotExist(id);
  }
  return nullptr;
}

}  // namespace lumetra::run
