/*
 * Streams a list of runs as one compact JSON object, appending straight to the caller's string.
 * AppendRunListingJSON walks the runs and picks a path for each: AppendRun writes the members one
 * after another, while a run with renderer output goes through its own JSON tree. Every object
 * being written has a bool that Key reads and clears to place the commas. Parameter values and the
 * target pass through Normalized, which sorts nested keys. The first Error ends the walk and
 * leaves the text written so far in the string.
 */
#include "quarv-cli/cmd/run/listjson.h"

#include <algorithm>
#include <string_view>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::runcmd {
namespace {

using util::OrderedJSON;

// `first` belongs to one open object and must be true right after its brace: the first call then
// gives "a": and the next one ,"b":.
void Key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  util::AppendJSONString(out, key);
  out += ':';
}

void Text(std::string& out, std::string_view key, const std::string& value, bool& first) {
  Key(out, key, first);
  util::AppendJSONString(out, value);
}

// A value as the run's normalized tree holds it: object members in key
// order, integers as doubles.
Error Normalized(std::string& out, const OrderedJSON& v) {
  switch (v.type()) {
    case OrderedJSON::value_t::object: {
      const auto& members = v.get_ref<const OrderedJSON::object_t&>();
      // Sorts pointers, so no member is copied; {"z":1,"a":2} comes out with "a" first. They stay
      // valid because `v` is not changed here.
      std::vector<const OrderedJSON::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : sorted) {
        Key(out, m->first, first);
        if (Error err = Normalized(out, m->second)) return err;
      }
      out += '}';
      return nullptr;
    }
    case OrderedJSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = Normalized(out, e)) return err;
      }
      out += ']';
      return nullptr;
    }
    case OrderedJSON::value_t::number_integer:
    // Going through double rounds integers beyond 2^53: 9007199254740993 becomes 9007199254740992.
    case OrderedJSON::value_t::number_unsigned: return util::AppendJSONNumber(out, v.get<double>());
    default: return util::AppendJSON(out, v);
  }
}

Error Number(std::string& out, std::string_view key, double value, bool& first) {
  Key(out, key, first);
  return util::AppendJSONNumber(out, value);
}

// One run without renderer tables: its members in key order.
Error AppendRun(std::string& out, const clijson::CLIRunDescription& r) {
  // The calls below are the output order and nothing sorts them afterwards, so a new member has to
  // be put at its place in byte order, as "end_time" stands before "engine_version".
  bool first = true;
  out += '{';
  if (!r.AndroidActivityArguments.empty()) Text(out, "android_activity_arguments", r.AndroidActivityArguments, first);
  if (!r.AndroidActivityName.empty()) Text(out, "android_activity_name", r.AndroidActivityName, first);
  if (!r.AndroidPackageName.empty()) Text(out, "android_package_name", r.AndroidPackageName, first);
  Text(out, "cmdline", r.Cmdline, first);
  Text(out, "end_time", r.EndTime, first);
  Text(out, "engine_version", r.EngineVersion, first);
  Key(out, "env", first);
  // An unset environment gives null, one that is set but empty gives {}.
  if (!r.Env) {
    out += "null";
  } else {
    out += '{';
    bool inner = true;
    for (const auto& [name, value] : *r.Env) Text(out, name, value, inner);  // a std::map: in key order
    out += '}';
  }
  Text(out, "group", r.Group, first);
  Key(out, "host_source_code_paths", first);
  out += "{\"paths\":";
  if (!r.HostSourceCodePaths.Paths) {
    out += "null";
  } else {
    out += '[';
    bool inner = true;
    for (const auto& p : *r.HostSourceCodePaths.Paths) {
      if (!inner) out += ',';
      inner = false;
      util::AppendJSONString(out, p);
    }
    out += ']';
  }
  out += '}';
  Text(out, "id", r.ID, first);
  Text(out, "list_error_message", r.LoadErrorMessage, first);
  Text(out, "name", r.Name, first);
  Key(out, "parameters", first);
  if (!r.Parameters) {
    out += "null";
  } else {
    out += '{';
    bool inner = true;
    // Names are written in iteration order; just the values get their nested keys sorted.
    for (const auto& [name, value] : *r.Parameters) {
      Key(out, name, inner);
      if (Error err = Normalized(out, value)) return err;
    }
    out += '}';
  }
  if (Error err = Number(out, "pid", static_cast<double>(r.Pid), first)) return err;
  Text(out, "recipe_name", r.RecipeName, first);
  Text(out, "run_error", r.RunError, first);
  Text(out, "run_result", r.RunResult, first);
  // An unset size drops the member altogether, while a size of 0 is still written.
  if (r.SizeBytes) {
    if (Error err = Number(out, "size_bytes", static_cast<double>(*r.SizeBytes), first)) return err;
  }
  Text(out, "start_time", r.StartTime, first);
  Key(out, "target", first);
  if (Error err = Normalized(out, r.Target.ToJSON())) return err;
  Text(out, "target_name", r.TargetName, first);
  if (Error err = Number(out, "timeout", static_cast<double>(r.Timeout), first)) return err;
  Text(out, "working_dir", r.WorkingDir, first);
  Text(out, "workload_type", r.WorkloadType, first);
  out += '}';
  return nullptr;
}

}  // namespace

Error AppendRunListingJSON(std::string& out, const std::vector<clijson::CLIRunDescription>& runs) {
  // With no runs the result is {"runs":[]}.
  out += "{\"runs\":[";
  bool first = true;
  for (const auto& r : runs) {
    if (!first) out += ',';
    first = false;
    // Renderer tables become members of the run and may replace fixed
    // ones: such a run takes the tree's own way.
    Error err = r.RendererOutput.empty() ? AppendRun(out, r) : util::AppendJSON(out, r.ToJSON());
    if (err) return err;
  }
  out += "]}";
  return nullptr;
}

}  // namespace lumetra::runcmd
