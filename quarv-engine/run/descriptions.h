#pragma once
// Read-only descriptions of stored runs: one run in full, every run for
// support packages, and the recipe lookups that pick the recipe rendering a
// set of runs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/nullable_list.h"
#include "quarv-engine/run/listingcache.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/util/mask.h"

namespace lumetra::run {

struct RunDescription {
  std::string ID;
  std::string EngineVersion;
  std::string Name;
  std::string StartTime;  // UTC, RFC 3339, whole seconds, "Z"
  std::string EndTime;
  std::string RecipeName;  // after recipe-name migration
  nlohmann::json Parameters;
  std::string WorkloadType;
  std::string Cmdline;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  bool UseShell = false;
  std::string AndroidPackageName;
  std::string AndroidActivityName;
  std::string AndroidActivityArguments;
  std::string Group;
  std::vector<std::string> Tags;
  int64_t Pid = 0;
  target::TargetPtr Target;  // null: the run has no target
  std::string TargetName;
  uint32_t Timeout = 0;
  std::string RunResult;
  std::string RunError;
  std::optional<uint64_t> SizeBytes;
  // Filled when the run's manifest has a tools-used list, even an empty one.
  cdf::NullableList<cdf::ToolUsed> ToolsUsed;
  bool SupportsStop = true;
};

// What the descriptions of runs were made from: the identity, size and
// times of each file a description reads (absent files included). Every
// write of those files, by the run store or anyone else, replaces the file
// or at least changes its change time, so an equal stamp means unchanged
// files.
struct DescriptionStamp {
  struct File {
    bool present = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const File&) const = default;
  };
  File metadata, manifest, categorization;
  bool operator==(const DescriptionStamp&) const = default;
};

// The run directory's stamp, taken before its files are read.
DescriptionStamp StampRunFiles(const std::string& run_path);
// The same for the run directory `run_dir` named relative to the directory
// `dir_fd`.
DescriptionStamp StampRunFilesAt(int dir_fd, const std::string& run_dir);

// Descriptions of runs by run directory, each with the stamp of the files it
// was made from; a listing answers unchanged runs from here without reading
// or parsing their files. Entries are shared, never changed: while a run's
// files keep their stamp every lookup gives the very same description
// object, so what a caller derives from it (a reply message) can be kept
// beside it and reused as long as the pointer is the same. Thread-safe.
class DescriptionCache {
 public:
  // The mark of a full listing about to begin (ListingCache::BeginListing).
  uint64_t BeginListing() { return entries_.BeginListing(); }
  // The description made from files with this very stamp, if any. The
  // run's entry counts as seen by `listing` (0: none).
  std::shared_ptr<const RunDescription> Find(const std::string& run_path, const DescriptionStamp& stamp,
                                             uint64_t listing = 0) const;
  // Keeps `description` for the stamp, seen by `listing`, and gives it back
  // shared.
  std::shared_ptr<const RunDescription> Put(const std::string& run_path, const DescriptionStamp& stamp,
                                            RunDescription description, uint64_t listing = 0);
  // Keeps only the runs that the full listing `listing` (or a later one)
  // saw.
  void RetainListed(uint64_t listing) { entries_.RetainListed(listing); }
  size_t Size() const { return entries_.Size(); }

 private:
  struct Entry {
    DescriptionStamp stamp;
    std::shared_ptr<const RunDescription> description;
  };
  ListingCache<Entry> entries_;
};

// Environment values in exported descriptions (support packages): the
// names stay, the values never leave the engine.
inline constexpr const char* kRedactedEnvValue = util::kMaskedValue;

// The process list a run collects from its target, below the run folder.
inline constexpr const char* kProcessListPath = "collector/cr-collect-target-pids/cr-collect-target-pids-pids.json";

// `line` with every one of `values` that stands as a word of it (whole, with
// neither a letter, a digit nor one of "-_./" right before or after it:
// between separators, quotes, the "=" of NAME=value) as kRedactedEnvValue,
// the longest value first where several start at one place; the rest of the
// line as it was.
std::string MaskCommandLineValues(const std::string& line, const std::vector<std::string>& values);

}  // namespace lumetra::run
