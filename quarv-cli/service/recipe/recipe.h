#pragma once
// Recipe runs from the command line: the workload and parameter flags of
// `recipe run` (shared with `recipe ready` and `recipe validate-parameters`),
// the start command sent to the daemon, and the progress client that
// follows the run's stream with a terminal display or JSON lines and turns
// the stop and cancel keys into commands for the run.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/interrupt/interrupt.h"
#include "quarv-cli/service/recipe/display.h"
#include "quarv-cli/service/targetlogin/targetlogin.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::service::recipe {

// The workload that the flags describe. PID -1 is system-wide, any other
// negative value a launch, a positive value an attach.
struct Workload {
  std::string Command;
  std::map<std::string, std::string> Environment;
  std::string WorkingDir;
  int32_t PID = -2;
  uint32_t Timeout = 0;
  bool UseShell = false;
  bool AndroidLaunch = false;
  std::string AndroidPackageName;
  std::string AndroidActivityName;
  std::string AndroidActivityArguments;
};

// Everything a run or a readiness check hands to the daemon.
struct RecipeExecutionCtx {
  target::TargetPtr Target;
  std::string TargetName;
  std::string GroupName;
  std::string RunName;
  std::string RecipeName;
  recipe::Workload Workload;
  std::string ToolInstallPath;
  std::string Output;
  quarv::ToolDeploy ToolDeploymentType = quarv::NONE;
  std::map<std::string, google::protobuf::Value> Params;
  std::vector<std::string> HostSourceCodePaths;
  bool NoCleanupWorkingArea = false;
  bool DetachBackgroundTransfers = false;
};

// The progress state of a run, and the data of each JSON line.
struct RunResponse {
  std::string Stage;
  int64_t Progress = 0;
  std::optional<quarv::RunId> RunID;
  bool BackgroundTransfersRemaining = false;
  std::optional<uint64_t> EstimatedRemainingSeconds;

  util::OrderedJSON ToJSON() const;
  bool HasRunID() const { return RunID && !RunID->value().empty(); }
};

// An integer flag that counts how often it was set (decimal text only).
class CountedFlag {
 public:
  int64_t Value() const;
  int Count() const { return count_->load(); }
  bool Repeated() const { return Count() > 1; }
  std::string String() const { return std::to_string(Value()); }
  std::string Type() const { return "int64"; }
  cli::Flag* flag() const { return flag_; }

 private:
  friend std::shared_ptr<CountedFlag> NewCountedInt64Flag(cli::FlagSet&, const std::string&, int64_t,
                                                          const std::string&);
  cli::Flag* flag_ = nullptr;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// Registers the flag on `flags`.
std::shared_ptr<CountedFlag> NewCountedInt64Flag(cli::FlagSet& flags, const std::string& name, int64_t def,
                                                 const std::string& usage);

// Whether both --android-package and --android-activity were given;
// cli.cmd.validation.FLAG_REQUIRES_FLAG when only part of them (or only the
// arguments) were.
Result<bool> ValidateAndroidLaunchFlags(const cli::FlagSet& flags);
// The workload kind of the flags, checked; `cmd` is "recipe run" or "recipe
// ready".
Result<Workload> ValidateWorkloadFlags(const cli::FlagSet& flags, int64_t pid, const std::string& workload,
                                       const std::string& cmd);
Result<quarv::ToolDeploy> DeploymentTypeFromFlags(bool deploy, bool force);
Result<std::map<std::string, std::string>> ParseEnvVars(const std::vector<std::string>& values);
// The longest --param-file or --env-file read.
inline constexpr size_t kMaxAssignmentsFileBytes = 1 << 20;
// The lines of a --param-file or --env-file (`path`, or standard input for
// "-"), each of them one name=value as a --param or --env flag takes it;
// empty lines (and a carriage return before a line feed) are dropped, so
// values never have to appear on the command line, where every local user
// sees them. An unreadable file gives cli.cmd.recipe.common.ASSIGNMENTS_FILE,
// one of more than kMaxAssignmentsFileBytes ASSIGNMENTS_FILE_TOO_LARGE
// (`limit`), a line without a name and "=" ASSIGNMENTS_FILE_LINE (`line`, its
// number: the line itself is never shown); all with metadata `flag`, `path`.
Result<std::vector<std::string>> ReadAssignmentsFile(const std::string& flag, const std::string& path, int stdin_fd = 0);
// The values of the array flag `name` after those of the file flag
// `file_flag` when it was given.
Result<std::vector<std::string>> AssignmentsFromFlags(const cli::FlagSet& flags, const std::string& name,
                                                      const std::string& file_flag);
// name=value texts as a map; a name given again makes a list of its values.
// A text without "=" gives cli.cmd.recipe.common.PARAM_WITHOUT_VALUE
// (metadata `param`).
Result<std::map<std::string, google::protobuf::Value>> ParseInputParameters(const std::vector<std::string>& values);
Result<google::protobuf::Value> assignParamValue(const std::string& text, const google::protobuf::Value* existing);
quarv::RecipeWorkload workloadToProto(const Workload& w, bool include_environment);
// The start command of a run.
quarv::RecipeStartCommand StartCommand(const RecipeExecutionCtx& ctx);

// ---- progress

// "45s", "1m30s", "1h0m0s".
std::string formatETASeconds(uint64_t seconds);
// The stage name, with the trimmed message and the estimate in brackets.
std::string formatStageProgressMessage(const quarv::StageProgress& p);
// `terminal` false: the display writes each stage once, when it ends,
// without cursor movement (for an output that is a pipe or a file).
std::unique_ptr<ProgressDisplay> buildPrettyProgressWriter(std::ostream& out, bool terminal = true);
using TrackerMap = std::map<std::string, std::shared_ptr<Tracker>>;
void completeStageTracker(const std::string& stage, TrackerMap& trackers);
void markStageTrackerError(const std::string& stage, TrackerMap& trackers);
// Sends a stop (only while `supports_stop` holds) or a cancel for the run.
void RecipeServiceStdinHandler(const quarvproto::QuarvClient& client, RecipeCommand cmd, const std::string& run_id,
                               const std::shared_ptr<std::atomic<bool>>& supports_stop);
// Re-reads the run's stop support; keeps the flag when that fails.
void refreshRunStopSupport(const quarvproto::QuarvClient& client, const quarv::RunId* id, std::atomic<bool>& flag);

using RecipeStream = rpc::StreamReader<quarv::RecipeResponse>;

struct StreamOptions {
  bool JSON = false;
  // Where the terminal display draws (standard output by default).
  std::ostream* DisplayOut = nullptr;
  // Whether the display draws on a terminal; absent: whether standard
  // output is one when the display draws there, true for a given stream.
  std::optional<bool> DisplayTerminal;
  // Registers the stop and cancel callback (the process-wide command
  // manager by default).
  std::function<void(RecipeCommandCallback)> Register;
};

// Follows the run's stream to its end: the final record and the run's
// error. A finish that failed gives its error (a generic one when the
// engine sent none); a stream that ends without a finish fails too.
std::pair<RunResponse, Error> streamProgressResponses(RecipeStream& stream, const std::string& recipe_name,
                                                      std::ostream& out, const quarvproto::QuarvClient& client,
                                                      const StreamOptions& options);
std::pair<RunResponse, Error> streamProgressResponses(RecipeStream& stream, const std::string& recipe_name,
                                                      std::ostream& out, const quarvproto::QuarvClient& client);

// ---- the run

class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::pair<RunResponse, Error> SendRecipeRunToEngine(const quarvproto::QuarvClient& client,
                                                              const lumetra::recipe::Recipe& recipe,
                                                              const RecipeExecutionCtx& ctx, std::ostream& out) = 0;
};

class RecipeRunner final : public Runner {
 public:
  std::pair<RunResponse, Error> SendRecipeRunToEngine(const quarvproto::QuarvClient& client,
                                                      const lumetra::recipe::Recipe& recipe,
                                                      const RecipeExecutionCtx& ctx, std::ostream& out) override;
};

// What `recipe run` collected from its flags.
struct RunOptions {
  std::string RunName;
  std::string GroupName;
  recipe::Workload Workload;
  std::vector<std::string> Params;
  std::ostream* Out = nullptr;
  std::shared_ptr<target::TargetManagerService> Targets;
  std::shared_ptr<targetlogin::TargetLoginService> Login;
  std::vector<std::string> SourcePaths;
  bool NoCleanup = false;
  bool BackgroundTransfer = false;
  std::string TargetName;
};

inline constexpr const char* kBackgroundTransfersLine =
    "Required transfers completed; remaining transfers will continue in the background.";

Error ProcessRunRecipe(client::ClientConnector& connector, const recipeparser::RecipeReader& reader, Runner& runner,
                       const std::string& recipe_arg, quarv::ToolDeploy deployment, const RunOptions& options);

// ---- readiness

// How `recipe ready` reaches the daemon.
class Ready {
 public:
  virtual ~Ready() = default;
  virtual Result<quarv::RecipeReadyResponse> ReadyRecipe(const quarvproto::QuarvClient& client,
                                                         const lumetra::recipe::Recipe& recipe,
                                                         const RecipeExecutionCtx& ctx) = 0;
};

// Sends the readiness request: the workload without environment and a
// timeout of 0.
class RecipeReady final : public Ready {
 public:
  Result<quarv::RecipeReadyResponse> ReadyRecipe(const quarvproto::QuarvClient& client,
                                                 const lumetra::recipe::Recipe& recipe,
                                                 const RecipeExecutionCtx& ctx) override;
};

// What `recipe ready` collected from its flags.
struct ReadyOptions {
  recipe::Workload Workload;
  std::vector<std::string> Params;
  std::ostream* Out = nullptr;
  std::shared_ptr<target::TargetManagerService> Targets;
  std::shared_ptr<targetlogin::TargetLoginService> Login;
  std::string TargetName;
};

// A heading for the status (none for a ready target without advice), then
// each advice with its tool, severity word, text and actions, one empty
// line between two advices.
void printReadyReport(std::ostream& out, const quarv::RecipeReadyResponse& resp);
Error printJSONReadyReport(std::ostream& out, const quarv::RecipeReadyResponse& resp);

// A not-ready verdict is a report, not a failure.
Error ProcessReadyRecipe(client::ClientConnector& connector, const recipeparser::RecipeReader& reader, Ready& ready,
                         const std::string& recipe_arg, const ReadyOptions& options);

}  // namespace lumetra::service::recipe
