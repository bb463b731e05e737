/*
 * Turns protocol run descriptions into the forms that the command line prints in full or as short
 * summaries. A listing is converted run by run, and a run that cannot be read stays in the list as
 * an entry holding its ID and LoadErrorMessage. That message then drives the later steps:
 * UnreadableRunsWarning collects it, and the summary shows it in place of the name. A full
 * description is written by ToJSON, which lifts the renderer tables to the top level and then
 * sorts keys and unifies numbers.
 */
#include "quarv-cli/service/clijson/runs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarv-engine/message/message.h"

namespace lumetra::clijson {
namespace {

// Compared with the workload type in the run's metadata, so the text must match it exactly.
constexpr const char* kAndroidLaunch = "Android Launch";
// Table name, and so top-level member name, under which an error sent in place of extra data is
// shown.
constexpr const char* kRunExtraErrorTable = "run_extra_error";

// The value with object keys sorted at every depth and every number as a
// double, as a run is written.
util::OrderedJSON Normalize(util::OrderedJSON v) {
  // The value is taken over by the caller's move and emptied on the way, so callers must use the
  // result and not the argument.
  if (v.is_object()) {
    // Moves the members over in key order: no copies of the values, and no
    // lookup per key in an object that keeps insertion order.
    auto& members = v.get_ref<util::OrderedJSON::object_t&>();
    // Pointers are sorted because the members have const keys and cannot be swapped in place.
    std::vector<util::OrderedJSON::object_t::value_type*> sorted;
    sorted.reserve(members.size());
    for (auto& m : members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    util::OrderedJSON out = util::OrderedJSON::object();
    auto& into = out.get_ref<util::OrderedJSON::object_t&>();
    into.reserve(sorted.size());
    // Appends without looking for duplicates, which is fine because the keys come from an object
    // where they are already distinct.
    for (auto* m : sorted) into.emplace_back(m->first, Normalize(std::move(m->second)));
    return out;
  }
  if (v.is_array()) {
    // Array order carries meaning, so just the elements are normalised and nothing is moved
    // around.
    for (auto& e : v) e = Normalize(std::move(e));
    return v;
  }
  // A double holds integers exactly up to 2^53; beyond that they are rounded to the nearest
  // double.
  if (v.is_number_integer() || v.is_number_unsigned()) return util::OrderedJSON(v.get<double>());
  return v;
}

CLITableWithDescription TableFromProto(const quarv::TableWithDescription& table) {
  CLITableWithDescription out;
  // Column names are kept as a list because the rows below are keyed and sorted by name, so this
  // is where the column order survives.
  for (const auto& col : table.description().columns().columns()) out.Description.push_back(col.name());
  // Without a chunk the table still lists its columns but has no rows.
  if (table.has_chunk()) {
    for (const auto& row : table.chunk().rows()) {
      std::map<std::string, util::OrderedJSON> r;
      for (const auto& [name, value] : row.fields()) r[name] = PlainJSONValue(value);
      out.Chunk.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

// Unwraps a protocol Value into the JSON it stands for, recursing through structs and lists: a
// number 3 becomes 3, not {"Kind":{"NumberValue":3}} as in ProtoRecordJSON.
util::OrderedJSON PlainJSONValue(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue: return util::OrderedJSON(value.number_value());
    case google::protobuf::Value::kStringValue: return util::OrderedJSON(value.string_value());
    case google::protobuf::Value::kBoolValue: return util::OrderedJSON(value.bool_value());
    case google::protobuf::Value::kStructValue: {
      util::OrderedJSON obj = util::OrderedJSON::object();
      // Protocol maps iterate in no fixed order, so the keys are sorted first. Pointers avoid
      // copying nested values and stay valid because value outlives the loop.
      std::map<std::string, const google::protobuf::Value*> sorted;
      for (const auto& [k, v] : value.struct_value().fields()) sorted[k] = &v;
      for (const auto& [k, v] : sorted) obj[k] = PlainJSONValue(*v);
      return obj;
    }
    case google::protobuf::Value::kListValue: {
      util::OrderedJSON arr = util::OrderedJSON::array();
      for (const auto& v : value.list_value().values()) arr.push_back(PlainJSONValue(v));
      return arr;
    }
    // An explicit null and a value with no kind set both become null.
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET: break;
  }
  return nullptr;
}

util::OrderedJSON CLITableWithDescription::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["description"] = util::ToJSONValue(Description);
  j["chunk"] = util::ToJSONValue(Chunk);
  return j;
}

util::OrderedJSON CLIHostSourceCodePaths::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["paths"] = util::ToJSONValue(Paths);
  return j;
}

util::OrderedJSON CLIRunDescription::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  // Room for every member: growing the object copies its members (their
  // keys are const, so they are not moved), the target and parameters too.
  j.get_ref<util::OrderedJSON::object_t&>().reserve(32);
  // The order of these assignments does not show in the output, since Normalize sorts the members
  // at the end.
  j["id"] = ID;
  j["engine_version"] = EngineVersion;
  // The member is called "list_error_message" although the field is LoadErrorMessage; readers of
  // the JSON depend on the former.
  j["list_error_message"] = LoadErrorMessage;
  j["name"] = Name;
  j["start_time"] = StartTime;
  j["end_time"] = EndTime;
  j["recipe_name"] = RecipeName;
  j["parameters"] = util::ToJSONValue(Parameters);
  j["workload_type"] = WorkloadType;
  j["cmdline"] = Cmdline;
  util::PutOmitEmpty(j, "android_package_name", AndroidPackageName);
  util::PutOmitEmpty(j, "android_activity_name", AndroidActivityName);
  util::PutOmitEmpty(j, "android_activity_arguments", AndroidActivityArguments);
  j["working_dir"] = WorkingDir;
  j["env"] = util::ToJSONValue(Env);
  j["pid"] = Pid;
  j["target"] = Target.ToJSON();
  j["target_name"] = TargetName;
  j["timeout"] = Timeout;
  j["run_result"] = RunResult;
  j["run_error"] = RunError;
  j["group"] = Group;
  util::PutOmitEmpty(j, "size_bytes", SizeBytes);
  util::PutOmitEmpty(j, "renderer_output", RendererOutput);
  j["host_source_code_paths"] = HostSourceCodePaths.ToJSON();

  // Renderer tables become members of the run itself.
  if (j.contains("renderer_output")) {
    // Has to be a copy: adding members to j can move its storage, and a reference into it would
    // then dangle.
    util::OrderedJSON tables = j["renderer_output"];
    // Assignment by name means that a table sharing its name with a run member takes that member's
    // place.
    for (const auto& [name, table] : tables.items()) j[name] = table;
    j.erase("renderer_output");
  }
  // Comes last so that the lifted tables are sorted in with the other members and their numbers
  // become doubles too.
  return Normalize(std::move(j));
}

Result<std::string> CLIRunDescription::MarshalJSON() const {
  auto text = util::SerializeJSON(ToJSON());
  if (!text.ok()) return errors::Wrap("failed to json.Marshal CLIRunDescription", text.error());
  return text;
}

util::OrderedJSON CLIRunListing::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["runs"] = util::ToJSONValue(Runs);
  return j;
}

util::OrderedJSON CLIRunSummary::ToJSON() const {
  // Not normalised, so the members are printed in the order given here.
  util::OrderedJSON j = util::OrderedJSON::object();
  j["id"] = ID;
  j["name"] = Name;
  j["start_time"] = StartTime;
  j["end_time"] = EndTime;
  j["recipe_name"] = RecipeName;
  j["cmdline"] = Cmdline;
  j["run_result"] = RunResult;
  j["target"] = Target;
  j["group"] = Group;
  return j;
}

std::map<std::string, CLITableWithDescription> extractTablesFromRunExtra(const quarv::RunExtra& extra) {
  std::map<std::string, CLITableWithDescription> out;
  for (const auto& [name, table] : extra.extra()) out[name] = TableFromProto(table);
  return out;
}

// Gives either a complete description or an error; a description that is partly filled when a step
// fails is dropped.
Result<CLIRunDescription> CLIRunDescriptionFromProto(const std::string& run_id, const quarv::RunDescription& desc) {
  const quarv::RunMetadata& md = desc.metadata();  // the empty default when absent
  CLIRunDescription out;
  out.ID = run_id;
  out.EngineVersion = md.engine_version();
  out.Name = md.name();
  out.StartTime = md.start_time();
  out.EndTime = md.end_time();
  out.RecipeName = md.recipe_name();
  // Creates the map even when the run has no parameters, whereas Env below stays unset when empty.
  out.Parameters.emplace();
  for (const auto& [k, v] : md.parameters()) (*out.Parameters)[k] = PlainJSONValue(v);
  out.WorkloadType = md.workload_type();
  out.Cmdline = md.cmdline();
  // An unset launch workload reads as its default instance, so the three fields become empty
  // strings and ToJSON leaves them out.
  out.AndroidPackageName = md.android_launch_workload().package_name();
  out.AndroidActivityName = md.android_launch_workload().activity_name();
  out.AndroidActivityArguments = md.android_launch_workload().activity_arguments();
  out.WorkingDir = md.working_dir();
  if (!md.env().empty()) out.Env = std::map<std::string, std::string>(md.env().begin(), md.env().end());
  out.Pid = md.pid();
  out.TargetName = md.target_name();
  out.Timeout = md.timeout();
  out.RunResult = md.run_result();
  out.RunError = md.run_error();
  out.Group = md.group();
  // The presence check keeps an unknown size apart from a size of 0.
  if (md.has_size_bytes()) out.SizeBytes = md.size_bytes();
  out.HostSourceCodePaths.Paths.emplace(desc.host_source_code_paths().paths().begin(),
                                        desc.host_source_code_paths().paths().end());

  // Extras are taken in order, and a table name that occurs again replaces the earlier table.
  for (const auto& extra : desc.extra()) {
    switch (extra.some_case()) {
      case quarv::RunExtraOrError::kValue:
        for (auto& [name, table] : extractTablesFromRunExtra(extra.value())) out.RendererOutput[name] = std::move(table);
        break;
      case quarv::RunExtraOrError::kError: {
        CLITableWithDescription t;
        // The error takes the shape of a table with one column and one row, so it prints in the
        // same way as real data.
        t.Description = {"message"};
        t.Chunk.push_back({{"message", util::OrderedJSON(extra.error().message())}});
        out.RendererOutput[kRunExtraErrorTable] = std::move(t);
        break;
      }
      case quarv::RunExtraOrError::SOME_NOT_SET:
      default: return errors::New("unkown RunExtraOrError type");
    }
  }

  // A run without a target is an error even though all else was read; in a listing it becomes an
  // entry with a load error.
  if (!md.has_target()) return errors::New("target is nil");
  auto target = target::JSONTargetFromProto(&md.target());
  if (!target.ok()) return target.error();
  out.Target = std::move(target).value();
  return out;
}

Result<CLIRunDescription> CLIRunDescriptionFromListedRunProto(const quarv::ListedRun* listed) {
  if (!listed) return errors::New("listed is nil");
  switch (listed->item_case()) {
    case quarv::ListedRun::kDescription: return CLIRunDescriptionFromProto(listed->id(), listed->description());
    // The service reported that it could not read the run. That is still a success here: the
    // description has an ID and a message, and its target stays empty.
    case quarv::ListedRun::kListError: {
      CLIRunDescription out;
      out.ID = listed->id();
      out.LoadErrorMessage = listed->list_error().message();
      return out;
    }
    case quarv::ListedRun::ITEM_NOT_SET: break;
  }
  return CLIRunDescription{};
}

// Keeps one entry per listed run, in order. A failed conversion becomes an entry of its own, so
// one bad run does not hide the others.
Result<std::vector<CLIRunDescription>> CLIRunListingFromProto(const quarv::RunListing& listing) {
  std::vector<CLIRunDescription> out;
  out.reserve(static_cast<size_t>(listing.runs_size()));
  for (const auto& run : listing.runs()) {
    auto d = CLIRunDescriptionFromListedRunProto(&run);
    if (!d.ok()) {
      CLIRunDescription failed;
      failed.ID = run.id();
      failed.LoadErrorMessage = "failed to list run with ID " + run.id() + ": " + d.error()->Text();
      out.push_back(std::move(failed));
      continue;
    }
    out.push_back(std::move(d).value());
  }
  return out;
}

Error UnreadableRunsWarning(const std::vector<CLIRunDescription>& runs) {
  size_t count = 0;
  std::string joined;
  for (const auto& r : runs) {
    if (r.LoadErrorMessage.empty()) continue;
    // Puts the separator before each message but the first: two messages "a" and "b" give a count
    // of 2 and "a; b".
    if (count++ > 0) joined += "; ";
    joined += r.LoadErrorMessage;
  }
  if (count == 0) return nullptr;
  return message::WithMetadata(message::New("cli.cmd.run.list.UNREADABLE_RUNS"),
                               {{"count", std::to_string(count)}, {"runs", joined}});
}

CLIRunSummary CLIRunSummaryFromRunDescription(const CLIRunDescription& desc) {
  CLIRunSummary s;
  s.ID = desc.ID;
  // Shows the reason in the name column, since an unreadable run has no name to show.
  s.Name = desc.LoadErrorMessage.empty() ? desc.Name : desc.LoadErrorMessage;
  s.StartTime = desc.StartTime;
  s.EndTime = desc.EndTime;
  s.RecipeName = desc.RecipeName;
  // An Android launch is identified by package and activity, joined as in "com.example.app/.Main",
  // and not by its command line.
  s.Cmdline = desc.WorkloadType == kAndroidLaunch ? desc.AndroidPackageName + "/" + desc.AndroidActivityName
                                                   : desc.Cmdline;
  s.RunResult = desc.RunResult;
  // Runs with a load error have no target, so the column stays blank for them instead of showing a
  // host error.
  if (!desc.Target.Empty()) {
    auto host = target::DisplayHost(desc.Target);
    // The summary has no way to return an error, so a host that cannot be displayed puts the error
    // text in the column and the row is kept.
    s.Target = host.ok() ? *host : "<ERROR: " + host.error()->Text() + ">";
  }
  s.Group = desc.Group;
  return s;
}

std::vector<CLIRunSummary> CLIRunSummaryListingFromRunListing(const std::vector<CLIRunDescription>& runs) {
  std::vector<CLIRunSummary> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(CLIRunSummaryFromRunDescription(r));
  return out;
}

void SortCLIRunSummariesNewestFirst(std::vector<CLIRunSummary>& summaries) {
  // Times are compared as text, so the order is by time just when their format sorts that way.
  // Runs without a start time go last, and equal ones keep their order: "", "A", "B" becomes "B",
  // "A", "".
  std::stable_sort(summaries.begin(), summaries.end(), [](const CLIRunSummary& a, const CLIRunSummary& b) {
    // Testing a first makes two empty times compare as equal; answering true for such a pair would
    // break the strict ordering that stable_sort requires.
    if (a.StartTime.empty()) return false;
    if (b.StartTime.empty()) return true;
    return a.StartTime > b.StartTime;
  });
}

}  // namespace lumetra::clijson
