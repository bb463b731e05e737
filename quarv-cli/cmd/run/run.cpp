// The `run` group, `run list` and `run info`.

#include "quarv-cli/cmd/run/run.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <ostream>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/completion/completion.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/run/internal.h"
#include "quarv-cli/cmd/run/listjson.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/recipe/display.h"
#include "quarv-cli/service/termtable/termtable.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/text.h"

namespace lumetra::runcmd {

namespace {

// Shown by ConnectDecorated in front of the underlying error. The line breaks and tabs are part of
// the printed text.
constexpr const char* kCouldNotConnect =
    "Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running and accessible, check your "
    "network connection, firewall settings, and\n\tserver address, then try again. If the issue persists, contact "
    "support.";
constexpr const char* kCouldNotList =
    "Could not list the run. Check that you have permission to write to the runs \n\t\tdirectory and then try again. "
    "If the issue continues, contact support.";
constexpr const char* kCouldNotProcessList =
    "Could not process the run list. Check for empty entries or formatting \n\t\tissues and then try again. If the "
    "issue continues, contact support.";

// Puts a blank line before each heading except the first. The caller keeps one flag for the whole
// output and hands it to every call, so optional sections need no spacing of their own.
void Heading(std::ostream& out, const std::string& heading, bool& first) {
  if (!first) out << "\n";
  first = false;
  out << heading << "\n";
}

void Line(std::ostream& out, const std::string& label, const std::string& value) {
  out << "  " << label << ": " << value << "\n";
}

void Item(std::ostream& out, const std::string& value) { out << "  - " << value << "\n"; }

// A row may lack a column, and a const map has no operator[], so a missing column is looked up
// with find and read as null.
util::OrderedJSON Column(const std::map<std::string, util::OrderedJSON>& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? util::OrderedJSON(nullptr) : it->second;
}

// A raw value as Go's default formatting shows it: "<nil>" for a missing one.
std::string RawValue(const std::map<std::string, util::OrderedJSON>& row, const std::string& name) {
  auto it = row.find(name);
  // A missing column and a stored null look the same here. displayValue alone would turn null into
  // an empty text.
  if (it == row.end() || it->second.is_null()) return "<nil>";
  return displayValue(it->second);
}

}  // namespace

// Defined here so that the progress display types are needed only in this source file.
struct Activity::Display {
  std::shared_ptr<service::recipe::Tracker> tracker;
  std::unique_ptr<service::recipe::ProgressDisplay> display;
};

Activity::Activity(const std::string& message) {
  // Progress goes to standard error, descriptor 2, and only when that is a terminal and no JSON
  // was asked for. Otherwise display_ stays null and the destructor has nothing to do.
  if (clijson::JSONOutputRequested() || ::isatty(2) != 1) return;
  display_ = std::make_unique<Display>();
  display_->tracker = std::make_shared<service::recipe::Tracker>(message);
  display_->display = std::make_unique<service::recipe::ProgressDisplay>(std::cerr, service::recipe::DisplayOptions{});
  // The tracker is added before rendering starts, so that the display has it from the beginning.
  display_->display->AppendTracker(display_->tracker);
  display_->display->Render();
}

// The end of the scope ends the display. The tracker gets its final state, errored or done, before
// the display is stopped.
Activity::~Activity() {
  if (!display_) return;
  if (failed_) {
    display_->tracker->MarkAsErrored();
  } else {
    display_->tracker->MarkAsDone();
  }
  display_->display->Stop();
}

// A configuration that cannot be read is returned as the error before the connector is used.
Result<quarvproto::QuarvClient> Connect(client::ClientConnector& connector) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  return connector.QuarvClient(*config);
}

// For commands that explain a failed connection to the user, such as listRuns; runInfo calls
// Connect and passes the plain error on.
Result<quarvproto::QuarvClient> ConnectDecorated(client::ClientConnector& connector) {
  auto c = Connect(connector);
  if (!c.ok()) return clierror::DecorateError(kCouldNotConnect, c.error());
  return c;
}

std::string displayValue(const util::OrderedJSON& v) {
  if (v.is_null()) return "";
  // Returned without the quotes and escapes that dumping the JSON value would add.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return termtable::FormatNumber(v.get<double>());
  // Lists and objects: compact JSON with the object keys in ascending order.
  return nlohmann::json(v).dump();
}

// Works on copies, because every column except Group is lower-cased for display while the caller's
// summaries stay as they are.
void printRuns(const std::vector<clijson::CLIRunSummary>& runs, std::ostream& out) {
  std::vector<clijson::CLIRunSummary> rows;
  for (const auto& r : runs) {
    clijson::CLIRunSummary s = r;
    s.ID = util::LowerASCII(s.ID);
    s.Name = util::LowerASCII(s.Name);
    s.StartTime = util::LowerASCII(s.StartTime);
    s.EndTime = util::LowerASCII(s.EndTime);
    s.RecipeName = util::LowerASCII(s.RecipeName);
    s.RunResult = util::LowerASCII(s.RunResult);
    s.Target = util::LowerASCII(s.Target);
    rows.push_back(std::move(s));
  }
  // Start times are compared as text, and runs with equal start times keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
  // An empty listing prints no table header, only "0 runs found".
  if (!rows.empty()) {
    termtable::Table t;
    t.SetHeader({"ID", "Name", "Group", "Start Time", "End Time", "Recipe Name", "Run Result", "Target Host"});
    for (const auto& s : rows) {
      t.AppendRow({s.ID, s.Name, s.Group, s.StartTime, s.EndTime, s.RecipeName, s.RunResult, s.Target});
    }
    t.Print(out);
  }
  out << rows.size() << (rows.size() == 1 ? " run" : " runs") << " found\n";
  out.flush();
}

// Counts rows that agree in cluster, MIDR and name. Two rows {0, m, A} and one {1, m, A} print "A:
// 2 cores, MIDR m, clusterID 0" and then "A: 1 core, MIDR m, clusterID 1".
void printSummary(const std::vector<std::map<std::string, util::OrderedJSON>>& rows, std::ostream& out) {
  std::vector<std::pair<CPUCoreKey, int>> counts;
  for (const auto& row : rows) {
    // Columns that are missing or null become empty texts, so such rows are still counted and are
    // grouped together.
    CPUCoreKey key{displayValue(Column(row, "cluster_id")), displayValue(Column(row, "midr")),
                   displayValue(Column(row, "name"))};
    // CPUCoreKey offers only equality, so the kinds seen so far are searched one by one.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == key; });
    if (it == counts.end()) {
      counts.emplace_back(key, 1);
    } else {
      ++it->second;
    }
  }
  // All three fields are texts and compare character by character, which puts cluster "10" before
  // cluster "2".
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.first.Name != b.first.Name) return a.first.Name < b.first.Name;
    if (a.first.MIDR != b.first.MIDR) return a.first.MIDR < b.first.MIDR;
    return a.first.ClusterID < b.first.ClusterID;
  });
  for (const auto& [key, n] : counts) {
    out << "  " << key.Name << ": " << n << " core" << (n > 1 ? "s" : "") << ", MIDR " << key.MIDR << ", clusterID "
        << key.ClusterID << "\n";
  }
}

// Prints the tables it knows by name and ignores others in the map. Each block appears only if its
// table has usable rows, so a run without them prints nothing here.
void printRendererTables(const std::map<std::string, clijson::CLITableWithDescription>& tables, std::ostream& out) {
  if (tables.empty()) return;
  if (auto it = tables.find("target_info_cpus"); it != tables.end() && !it->second.Chunk.empty()) {
    out << "\nCPU cores\n";
    printSummary(it->second.Chunk, out);
  }
  // The block describes a single system, so a table with no row or with several is skipped. The
  // fetch error below follows the same rule.
  if (auto it = tables.find("target_info_os"); it != tables.end() && it->second.Chunk.size() == 1) {
    const auto& row = it->second.Chunk[0];
    out << "\nOperating System\n";
    Line(out, "Name", RawValue(row, "os_description"));
    Line(out, "Kernel Version", RawValue(row, "kernel_version"));
  }
  if (auto it = tables.find("run_extra_error"); it != tables.end() && it->second.Chunk.size() == 1) {
    out << "\nRenderer fetch error\n";
    Line(out, "Error message", RawValue(it->second.Chunk[0], "message"));
  }
}

// Writes the sections in a fixed order and leaves out those without content, such as Error for a
// run that has none. Everything goes to one stream, which is flushed at the end.
void printRun(const clijson::CLIRunDescription& run, std::ostream& out) {
  bool first = true;
  Heading(out, "Run", first);
  Line(out, "Name", run.Name);
  Line(out, "ID", run.ID);
  Line(out, "Result", run.RunResult);
  Line(out, "Engine Version", run.EngineVersion);
  if (!run.StartTime.empty()) Line(out, "Start Time", run.StartTime);
  if (!run.EndTime.empty()) Line(out, "End Time", run.EndTime);
  // The size is optional: an absent size prints no line, while a known size of 0 still does.
  if (run.SizeBytes) Line(out, "Run size", util::FormatBytesIEC(*run.SizeBytes));

  if (!run.RunError.empty()) {
    Heading(out, "Error", first);
    Line(out, "Run Error", run.RunError);
  }

  Heading(out, "Recipe", first);
  Line(out, "Name", run.RecipeName);
  Line(out, "Workload Type", run.WorkloadType);
  // The workload type decides which details have a meaning: a process id for an attach, a command
  // and its surroundings for a launch, a package and activity on Android.
  if (run.WorkloadType == "Attach") {
    Line(out, "PID", std::to_string(run.Pid));
  } else if (run.WorkloadType == "Launch") {
    Line(out, "Command", run.Cmdline);
    Line(out, "Working Directory", run.WorkingDir);
    // The environment can be absent or present but empty; both cases are checked so that the label
    // never stands without items below it.
    if (run.Env && !run.Env->empty()) {
      Line(out, "Environment Variables", "");
      for (const auto& [k, v] : *run.Env) Item(out, k + ": " + v);
    }
  } else if (run.WorkloadType == "System Wide") {
    Line(out, "Scope", "whole target");
  } else if (run.WorkloadType == "Android Launch") {
    Line(out, "Package", run.AndroidPackageName);
    Line(out, "Activity", run.AndroidActivityName);
    if (!run.AndroidActivityArguments.empty()) Line(out, "Activity Arguments", run.AndroidActivityArguments);
  } else {
    // A type not listed above still shows its command line, so the section keeps some detail.
    Line(out, "Command", run.Cmdline);
  }
  // A timeout of 0 prints no line; 30 prints as "30s".
  if (run.Timeout != 0) Line(out, "Timeout", std::to_string(run.Timeout) + "s");
  if (run.Parameters && !run.Parameters->empty()) {
    Line(out, "Recipe Parameters", "");
    for (const auto& [k, v] : *run.Parameters) Item(out, k + ": " + displayValue(v));
  }

  Heading(out, "Target", first);
  Line(out, "Name", run.TargetName);
  auto engine_target = target::EngineTargetFromJSON(run.Target.Value);
  // A target that cannot be decoded is reported inside its own section, and the rest of the
  // description is still printed.
  if (!engine_target.ok()) {
    Line(out, "Error", "<ERROR: " + engine_target.error()->Text() + ">");
  } else {
    const std::string host = (*engine_target)->DisplayHost();
    const std::string route = (*engine_target)->String();
    Line(out, "Host", host);
    // The route is shown only when it adds something, so a target whose text equals its host gets
    // a single line.
    if (route != host && !route.empty()) Line(out, "Route", route);
  }

  if (run.HostSourceCodePaths.Paths && !run.HostSourceCodePaths.Paths->empty()) {
    Heading(out, "Source Code Paths", first);
    for (const auto& p : *run.HostSourceCodePaths.Paths) Item(out, p);
  }
  printRendererTables(run.RendererOutput, out);
  out.flush();
}

// Lists the runs as JSON or as a table. Unreadable runs do not stop the listing: the others are
// written first, and the warning about the unreadable ones is then the command's result.
Error listRuns(client::ClientConnector& connector, service::run::Lister& lister, std::ostream& out) {
  auto c = ConnectDecorated(connector);
  if (!c.ok()) return c.error();
  auto runs = lister.ListRuns(*c);
  if (!runs.ok()) return clierror::DecorateError(kCouldNotList, runs.error());
  // Runs whose record cannot be read are named, with the reason, in a
  // warning beside the listing of the others.
  Error unreadable = clijson::UnreadableRunsWarning(*runs);
  if (clijson::JSONOutputRequested()) {
    std::string data;
    Error err = AppendRunListingJSON(data, *runs);
    // Each step runs only if the one before it succeeded, and a failure in either is reported with
    // the same advice about the run list.
    if (err) err = message::Wrap("cli.cmd.common.JSON_MARSHAL_FAILED", err);
    if (!err) err = clijson::MarshalJSONCLIResponseText({data}, out, unreadable, "");
    if (err) return clierror::DecorateError(kCouldNotProcessList, err);
    // The warning is already part of the JSON written above, so it is marked as handled before it
    // is returned. The table path returns it unmarked, since nothing has printed it there.
    return unreadable ? clijson::MarkErrorHandled(unreadable) : nullptr;
  }
  std::vector<clijson::CLIRunDescription> readable;
  readable.reserve(runs->size());
  for (auto& r : *runs) {
    // Moving empties the entries of the listing, so the warning has to be built from them before
    // this loop.
    if (r.LoadErrorMessage.empty()) readable.push_back(std::move(r));
  }
  printRuns(clijson::CLIRunSummaryListingFromRunListing(readable), out);
  return unreadable;
}

Error runInfo(client::ClientConnector& connector, service::run::Info& info, const std::string& run_id,
              std::ostream& out) {
  const bool json = clijson::JSONOutputRequested();
  // Only names of the form the run store gives out name a run; the daemon
  // answers so for any other, and one too long for a request would not
  // even reach it.
  if (!run::IsRunIDForm(run_id)) {
    // Answered without connecting, so a malformed id gives the same error whether or not a daemon
    // can be reached.
    return Error(message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", run_id}}));
  }
  auto c = Connect(connector);
  if (!c.ok()) return c.error();
  ::quarv::GetRunDescriptionRequest req;
  req.mutable_id()->set_value(run_id);
  req.add_extras_request_std(::quarv::EXTRA_TARGET_INFO);
  // The call returns a description and an error together; the description is used only when the
  // error is null.
  auto [desc, err] = info.ListRun(*c, req);
  if (err) return err;
  if (json) return clijson::MarshalJSONCLIResponseValue(desc.ToJSON(), out, nullptr, "");
  printRun(desc, out);
  return nullptr;
}

// Builds the group and hands each subcommand over to it. Render commands are added first, then
// list and info, then the maintenance commands.
std::unique_ptr<cli::Command> NewRunCommand(std::shared_ptr<client::ClientConnector> connector, Services services) {
  auto group = std::make_unique<cli::Command>("run");
  group->short_desc = "Operations related to run management.";
  group->long_desc =
      "This command allows you to manage runs, which store data from previous recipe runs. You can list, rename, "
      "delete, export, and import runs.\nYou can also render runs by specifying a type of renderer.";
  group->annotations[grouping::kGroupAnnotation] = "run";

  for (auto& cmd : NewRenderCommands(connector)) group->AddCommand(std::move(cmd));

  auto list = std::make_unique<cli::Command>("list");
  list->short_desc = "List all previous runs.";
  list->annotations[grouping::kGroupAnnotation] = kRunSub;
  list->args = cli::ExactArgs(0);
  // The lambda holds its own shared pointers, so the connector and the service live as long as the
  // command, beyond the parameters of this function.
  list->run = [connector, lister = services.lister](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    return listRuns(*connector, *lister, cmd.OutOrStdout());
  };
  group->AddCommand(std::move(list));

  auto info = std::make_unique<cli::Command>("info [run_id]");
  info->short_desc = "Show detailed information about a run.";
  info->annotations[grouping::kGroupAnnotation] = kRunSub;
  // Exactly one argument is required, which is what makes reading args[0] in the handler below
  // valid.
  info->args = cli::ExactArgs(1);
  info->valid_args_function = completion::CompleteRunIDs;
  info->run = [connector, svc = services.info](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    return runInfo(*connector, *svc, args[0], cmd.OutOrStdout());
  };
  group->AddCommand(std::move(info));

  for (auto& cmd : NewMaintenanceCommands(connector, services)) group->AddCommand(std::move(cmd));
  return group;
}

}  // namespace lumetra::runcmd
