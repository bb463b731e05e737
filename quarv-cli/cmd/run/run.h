#pragma once
// The `run` command group: listing, describing, renaming, deleting,
// exporting, importing, updating and rendering the daemon's runs, and
// printing a run's log.

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/clijson/runs.h"
#include "quarv-cli/service/run/run.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::runcmd {

// The daemon calls the commands make; tests hand in their own.
struct Services {
  std::shared_ptr<service::run::Lister> lister = std::make_shared<service::run::ListService>();
  std::shared_ptr<service::run::Info> info = std::make_shared<service::run::InfoService>();
  std::shared_ptr<service::run::Deleter> deleter = std::make_shared<service::run::DeleteService>();
  std::shared_ptr<service::run::Exporter> exporter = std::make_shared<service::run::ExportService>();
  std::shared_ptr<service::run::Importer> importer = std::make_shared<service::run::ImportService>();
  std::shared_ptr<service::run::Renamer> renamer = std::make_shared<service::run::RenameService>();
  std::shared_ptr<service::run::Updater> updater = std::make_shared<service::run::UpdateService>();
};

std::unique_ptr<cli::Command> NewRunCommand(std::shared_ptr<client::ClientConnector> connector,
                                            Services services = {});

// ---- list and info

// The run table (heavy box lines, sorted by start time) and "<n> run(s)
// found".
void printRuns(const std::vector<clijson::CLIRunSummary>& runs, std::ostream& out);
// A run's sections: Run, Error, Recipe, Target, Source Code Paths and the
// renderer tables.
void printRun(const clijson::CLIRunDescription& run, std::ostream& out);
void printRendererTables(const std::map<std::string, clijson::CLITableWithDescription>& tables, std::ostream& out);

struct CPUCoreKey {
  std::string ClusterID;
  std::string MIDR;
  std::string Name;
  bool operator==(const CPUCoreKey&) const = default;
};
// One line per distinct core kind with its count, sorted by name, MIDR and
// cluster.
void printSummary(const std::vector<std::map<std::string, util::OrderedJSON>>& rows, std::ostream& out);

// A value as text: texts as they are, lists and objects as compact JSON,
// numbers and booleans in their plain form, null as "".
std::string displayValue(const util::OrderedJSON& v);

// ---- logs

// The log of a run, one line per record: "[time][SEVERITY] message", then
// the context as written; lines that are no JSON object as they are.
Error printFormattedLog(std::istream& in, std::ostream& out);

// Where the log of `run_id` is: below the configured data directory, else
// below a legacy runs directory when those are enabled. An ID that could
// name another path fails.
Result<std::string> RunLogPath(const std::string& run_id);

}  // namespace lumetra::runcmd
