#pragma once
// The JSON forms in which the command line prints runs: one run in full
// (CLIRunDescription), a listing of them, and the one-line summary of a run.
//
// A run in full is written with sorted keys at every depth, and every table
// that a renderer added to the run appears as a member of the run object
// under the table's name ({"description": [columns], "chunk": [rows]}), so a
// table named like a fixed member replaces it. Numbers are written as
// double-precision values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-cli/service/target/jsontarget.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::clijson {

// A target in its stored JSON form ({"type": ..., "value": ...}).
using CLITarget = target::JSONTarget;

// The plain JSON value of a protocol value: number, text, true or false,
// null, list or object; an unset value is null.
util::OrderedJSON PlainJSONValue(const google::protobuf::Value& value);

// One table of a run: its column names in order and its rows.
struct CLITableWithDescription {
  std::vector<std::string> Description;
  std::vector<std::map<std::string, util::OrderedJSON>> Chunk;

  util::OrderedJSON ToJSON() const;  // {"description": [...], "chunk": [...]}
  bool operator==(const CLITableWithDescription&) const = default;
};

struct CLIHostSourceCodePaths {
  std::optional<std::vector<std::string>> Paths;  // null when never filled
  util::OrderedJSON ToJSON() const;                // {"paths": [...]}
};

// One run in full.
struct CLIRunDescription {
  std::string ID;                // "id"
  std::string EngineVersion;     // "engine_version"
  std::string LoadErrorMessage;  // "list_error_message": why the run could not be loaded
  std::string Name;
  std::string StartTime;
  std::string EndTime;
  std::string RecipeName;
  std::optional<std::map<std::string, util::OrderedJSON>> Parameters;
  std::string WorkloadType;
  std::string Cmdline;
  std::string AndroidPackageName;        // left out when empty
  std::string AndroidActivityName;       // left out when empty
  std::string AndroidActivityArguments;  // left out when empty
  std::string WorkingDir;
  std::optional<std::map<std::string, std::string>> Env;  // null when the run has none
  int64_t Pid = 0;
  CLITarget Target;
  std::string TargetName;
  uint32_t Timeout = 0;
  std::string RunResult;
  std::string RunError;
  std::string Group;
  std::optional<uint64_t> SizeBytes;                               // left out when unknown
  std::map<std::string, CLITableWithDescription> RendererOutput;  // flattened when written
  CLIHostSourceCodePaths HostSourceCodePaths;

  // The written form described above.
  util::OrderedJSON ToJSON() const;
  // ToJSON as text; "failed to json.Marshal CLIRunDescription: <reason>"
  // for a value that cannot be written (a NaN parameter).
  Result<std::string> MarshalJSON() const;
};

// {"runs": [...]}
struct CLIRunListing {
  std::vector<CLIRunDescription> Runs;
  util::OrderedJSON ToJSON() const;
};

// The short form of one run.
struct CLIRunSummary {
  std::string ID;
  std::string Name;
  std::string StartTime;
  std::string EndTime;
  std::string RecipeName;
  std::string Cmdline;
  std::string RunResult;
  std::string Target;
  std::string Group;

  // id, name, start_time, end_time, recipe_name, cmdline, run_result,
  // target, group
  util::OrderedJSON ToJSON() const;
  bool operator==(const CLIRunSummary&) const = default;
};

// Every table of a run extra by name, rows as maps from column to value.
std::map<std::string, CLITableWithDescription> extractTablesFromRunExtra(const quarv::RunExtra& extra);

// The run's full form. Fails with "unkown RunExtraOrError type" for an extra
// that is neither a value nor an error, with "target is nil" when the
// metadata names no target, and with the failure of turning the target into
// its stored form.
Result<CLIRunDescription> CLIRunDescriptionFromProto(const std::string& run_id, const quarv::RunDescription& desc);

// A listed run: its description, or only id and load error for a run that
// could not be loaded, or an empty description for neither. An absent
// listed run fails with "listed is nil".
Result<CLIRunDescription> CLIRunDescriptionFromListedRunProto(const quarv::ListedRun* listed);

// Every run of the listing in order. A run that cannot be turned into its
// full form (its record names no target, say) does not fail the others: it
// comes as a run that could not be loaded, with only its ID and
// "failed to list run with ID <id>: <failure>" as its load error, like the
// runs the daemon could not read.
Result<std::vector<CLIRunDescription>> CLIRunListingFromProto(const quarv::RunListing& listing);

// The warning cli.cmd.run.list.UNREADABLE_RUNS naming every run of `runs`
// that could not be loaded, with its load error ("count", and "runs": the
// load errors joined by "; "); null when every run was loaded.
Error UnreadableRunsWarning(const std::vector<CLIRunDescription>& runs);

// "name" is the load error when there is one; "cmdline" of an Android
// launch is "<package>/<activity>"; "target" is the display host ("" for
// no target, "<ERROR: ...>" when it cannot be worked out).
CLIRunSummary CLIRunSummaryFromRunDescription(const CLIRunDescription& desc);
std::vector<CLIRunSummary> CLIRunSummaryListingFromRunListing(const std::vector<CLIRunDescription>& runs);

// Stable sort by start time as text, greatest first; runs without a start
// time last.
void SortCLIRunSummariesNewestFirst(std::vector<CLIRunSummary>& summaries);

}  // namespace lumetra::clijson
