// Run descriptions and recipe lookups.

#include "quarv-engine/run/descriptions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/recipemigration/recipemigration.h"
#include "quarv-engine/target/jsontarget.h"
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
// read under the run's lock, which the caller still holds.
Result<run::RunDescription> Describe(const RunCollection& runs, const RunID& id, const std::string& run_path,
                                     const cdf::Metadata& md, const cdf::Manifest& manifest) {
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
  d.RecipeName = recipemigration::GetMigratedName(id.Value, md.RecipeName, md.EngineVersion);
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


std::shared_ptr<const RunDescription> DescriptionCache::Find(const std::string& run_path,
                                                             const DescriptionStamp& stamp) const {
  // A run whose files are missing is never answered from here.
  if (!stamp.metadata.present || !stamp.manifest.present) return nullptr;
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_path);
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.description;
}

std::shared_ptr<const RunDescription> DescriptionCache::Put(const std::string& run_path,
                                                            const DescriptionStamp& stamp,
                                                            RunDescription description) {
  auto shared = std::make_shared<const RunDescription>(std::move(description));
  if (!stamp.metadata.present || !stamp.manifest.present) return shared;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(run_path, Entry{stamp, shared});
  return shared;
}

void DescriptionCache::Retain(const std::vector<std::string>& run_paths) {
  std::unordered_map<std::string, bool> keep;
  for (const auto& p : run_paths) keep.emplace(p, true);
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = keep.count(it->first) ? std::next(it) : entries_.erase(it);
  }
}

size_t DescriptionCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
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
    auto d = Describe(*this, id, run_path, *md, *manifest);
    if (d.ok()) descriptions_->Put(run_path, stamp, *d);
    return d;
  }();
  (void)(*release)();
  return out;
}

Result<std::shared_ptr<const run::RunDescription>> RunCollection::describeLocked(const Context& ctx, const RunID& id,
                                                                               const std::string& run_path,
                                                                               bool* listed) const {
  // Taken before the files are read: a file replaced meanwhile leaves an
  // entry that no later stamp matches.
  const DescriptionStamp stamp = StampRunFiles(run_path);
  if (auto hit = descriptions_->Find(run_path, stamp)) {
    *listed = true;
    return hit;
  }
  auto read = readForListingLocked(ctx, id, run_path);
  *listed = read.listed;
  if (!read.listed) return read.metadata.ok() ? read.manifest.error() : read.metadata.error();
  if (!read.metadata.ok()) return read.metadata.error();
  auto d = Describe(*this, id, run_path, *read.metadata, *read.manifest);
  if (!d.ok()) return d.error();
  return descriptions_->Put(run_path, stamp, std::move(*d));
}

Result<std::vector<RunCollection::ListedRun>> RunCollection::ListRunDescriptions(const Context& ctx) const {
  struct stat st {};
  if (::stat(primary_path_.c_str(), &st) != 0) {
    if (auto err = create()) return errors::Wrap("failed to list runs", err);
  }
  std::vector<ListedRun> out;
  std::vector<std::string> seen;
  for (size_t i = 0; i < all_paths_.size(); ++i) {
    std::vector<fsops::DirEntry> entries;
    Error err = fsops::ReadDir(all_paths_[i], &entries);
    if (err && i == 0) return errors::New("failed to list runs from " + all_paths_[i]);
    out.reserve(out.size() + entries.size());
    seen.reserve(seen.size() + entries.size());
    for (const auto& e : entries) {
      if (!e.is_dir) continue;
      const RunID id{e.name};
      // Only names of the run-ID form are runs (the lock refuses the rest).
      if (!IsRunIDForm(id.Value)) continue;
      // The copy the run's other operations use: the first runs directory
      // holding the ID.
      std::string run_path = i == 0 ? fsops::Child(primary_path_, e.name) : GetRunPath(id);
      // Every run is described under its shared lock, cached or not, so a
      // run that a writer holds delays the listing (up to the lock's time
      // limit, after which the run is left out) instead of showing the
      // state the writer is replacing. The lock also refuses runs that are gone.
      auto release = RLockRun(ctx, id);
      if (!release.ok()) continue;
      bool listed = false;
      auto description = describeLocked(ctx, id, run_path, &listed);
      (void)(*release)();
      if (listed) out.push_back(ListedRun{id, std::move(description)});
      seen.push_back(std::move(run_path));
    }
  }
  // Runs gone from the store leave the cache.
  descriptions_->Retain(seen);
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
