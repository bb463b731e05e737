// The `update_runs` tool: sets or clears the group and the host source paths
// of several runs in one engine call; each run gets its own status.

#include <set>

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

// The pattern is not anchored, so one non-whitespace character anywhere is enough: " a " passes, "
// " and "" do not.
Json NonBlankString() { return Json{{"type", "string"}, {"pattern", "\\S"}}; }

Json InputSchema() {
  // uniqueItems compares the strings as sent, so "a" and " a " both pass here; normalizeRunIDs
  // finds that duplicate after trimming.
  Json ids = Json{{"type", "array"},
                  {"minItems", 1},
                  {"uniqueItems", true},
                  {"items", NonBlankString()},
                  {"description",
                   "IDs of the runs to update. Each ID must be non-blank and unique. Leading and trailing whitespace "
                   "is removed."}};
  Json group = NonBlankString();
  group["description"] =
      "Group name to assign for set. Leading and trailing whitespace is removed. For clear, omit value to remove the "
      "group assignment.";
  Json paths = Json{{"type", "array"},
                    {"minItems", 1},
                    {"items", NonBlankString()},
                    {"description",
                     "Directories on the Lumetra host used to find source code. Set replaces all existing host source "
                     "paths. For clear, omit paths to remove them."}};
  Json update_props = Json::object();
  update_props["group"] = runPropertyUpdateSchema("value", group);
  update_props["host_source_paths"] = runPropertyUpdateSchema("paths", paths);
  Json updates = objectSchema({}, std::move(update_props));
  // Together with the closed property list this means at least one of group and host_source_paths:
  // {} fails, and so does an object holding only an unknown key.
  updates["minProperties"] = 1;
  updates["additionalProperties"] = false;
  updates["description"] =
      "Properties to update on every selected run. Omitted properties keep their current values. Supply at least "
      "one property.";
  Json props = Json::object();
  props["run_ids"] = std::move(ids);
  props["updates"] = std::move(updates);
  Json s = objectSchema({"run_ids", "updates"}, std::move(props));
  s["additionalProperties"] = false;
  return s;
}

// The two embedded error schemas use different identifiers because each carries its own "$id" and
// $defs, and child references are resolved by that identifier. Only "statuses" is required, so
// every answer, failures included, has to supply it.
Json OutputSchema() {
  Json status = Json::object();
  status["run_id"] = Json{{"type", "string"}};
  status["success"] = Json{{"type", "boolean"}};
  status["error"] = toolErrorSchemaWithID(kUpdateRunsStatusErrorSchemaID);
  Json props = Json::object();
  props["statuses"] = Json{{"type", "array"}, {"items", objectSchema({"run_id", "success"}, std::move(status))}};
  props["error"] = toolErrorSchemaWithID(kUpdateRunsErrorSchemaID);
  return objectSchema({"statuses"}, std::move(props));
}

}  // namespace

// Builds the schema of one property update, {"operation": ..., field: ...}, as a closed object
// with two exclusive forms: "set" requires the field and "clear" forbids it. With field "value",
// {"operation":"set","value":"g"} and {"operation":"clear"} pass, while {"operation":"set"}
// matches neither form.
Json runPropertyUpdateSchema(const std::string& field, const Json& field_schema) {
  Json props = Json::object();
  props["operation"] = Json{{"type", "string"}, {"enum", Json::array({"set", "clear"})}};
  props[field] = field_schema;
  Json s = objectSchema({"operation"}, std::move(props));
  s["additionalProperties"] = false;

  // Each form lists its properties again, since additionalProperties looks only at the properties
  // of its own schema object and would otherwise reject the field.
  Json set_props = Json::object();
  set_props["operation"] = Json{{"type", "string"}, {"enum", Json::array({"set"})}};
  set_props[field] = field_schema;
  Json set = objectSchema({"operation", field}, std::move(set_props));
  set["additionalProperties"] = false;

  Json clear_props = Json::object();
  clear_props["operation"] = Json{{"type", "string"}, {"enum", Json::array({"clear"})}};
  clear_props[field] = field_schema;
  Json clear = objectSchema({"operation"}, std::move(clear_props));
  clear["additionalProperties"] = false;
  // Rejects the mere presence of the field, whatever its value. {"operation":"clear","value":"g"}
  // fails here and fails the set form by its operation, so oneOf finds no match.
  clear["not"] = Json{{"required", Json::array({field})}};

  s["oneOf"] = Json::array({std::move(set), std::move(clear)});
  return s;
}

// Returns the trimmed IDs in the order given, or an error at the first bad one. [" a ","b"]
// becomes ["a","b"], and ["a"," a"] fails as a duplicate because the comparison follows the
// trimming. Messages count from zero, so a blank second ID is reported as run_ids[1].
Result<std::vector<std::string>> normalizeRunIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return errors::New("at least one run_id is required");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string id = trimSpace(ids[i]);
    if (id.empty()) return errors::New("run_ids[" + std::to_string(i) + "] is required");
    // The set takes a copy, which leaves id intact for the message and for the move into the
    // result.
    if (!seen.insert(id).second) return errors::New("duplicate run_id " + quoteText(id));
    out.push_back(std::move(id));
  }
  return out;
}

Result<quarv::RunUpdateOperation> runGroupOperation(const std::string& operation,
                                                    const std::optional<std::string>& value) {
  quarv::RunUpdateOperation op;
  if (operation == "set") {
    // A missing value and a blank one end up as the same empty string, so both get the same error.
    // The trimmed text is what goes to the engine.
    const std::string v = value ? trimSpace(*value) : std::string();
    if (v.empty()) return errors::New("updates.group.value is required for set");
    op.mutable_set_group()->set_value(v);
    return op;
  }
  if (operation == "clear") {
    // Presence counts, not content: even an empty value is refused with clear.
    if (value) return errors::New("updates.group.value must be omitted for clear");
    // The message has nothing to fill in; calling the mutable accessor is what marks this
    // operation as chosen.
    op.mutable_clear_group();
    return op;
  }
  return errors::New("updates.group.operation must be set or clear");
}

// Turns one host_source_paths update into an engine operation. Unlike the group name, paths are
// trimmed only to test for blanks and are sent as received, so " /src" keeps its leading space.
Result<quarv::RunUpdateOperation> runSourcePathsOperation(const std::string& operation,
                                                          const std::optional<std::vector<std::string>>& paths) {
  quarv::RunUpdateOperation op;
  if (operation == "set") {
    if (!paths || paths->empty()) return errors::New("updates.host_source_paths.paths is required for set");
    // All paths are checked before the operation is filled, and the first blank one is named by
    // its index.
    for (size_t i = 0; i < paths->size(); ++i) {
      if (trimSpace((*paths)[i]).empty()) {
        return errors::New("updates.host_source_paths.paths[" + std::to_string(i) + "] is required");
      }
    }
    auto* value = op.mutable_set_host_source_code_paths()->mutable_value();
    for (const auto& p : *paths) value->add_paths(p);
    return op;
  }
  if (operation == "clear") {
    // An empty list also counts as present, so clear with "paths":[] is refused.
    if (paths) return errors::New("updates.host_source_paths.paths must be omitted for clear");
    op.mutable_clear_host_source_code_paths();
    return op;
  }
  return errors::New("updates.host_source_paths.operation must be set or clear");
}

// Translates the "updates" object into engine operations, the group first and the paths second,
// whatever their order in the input. The first invalid property ends the translation, so no
// partial list is returned.
Result<std::vector<quarv::RunUpdateOperation>> runUpdateOperations(const Json& updates) {
  const auto group = updates.is_object() ? updates.find("group") : updates.end();
  const auto paths = updates.is_object() ? updates.find("host_source_paths") : updates.end();
  // A property that is present but not an object counts as absent: {"group":5} alone gives the "at
  // least one property" error.
  const bool has_group = updates.is_object() && group != updates.end() && group->is_object();
  const bool has_paths = updates.is_object() && paths != updates.end() && paths->is_object();
  if (!has_group && !has_paths) return errors::New("at least one property in updates is required");
  std::vector<quarv::RunUpdateOperation> ops;
  if (has_group) {
    std::optional<std::string> value;
    if (auto v = group->find("value"); v != group->end() && v->is_string()) value = v->get<std::string>();
    auto op = runGroupOperation(group->value("operation", std::string()), value);
    if (!op.ok()) return op.error();
    ops.push_back(*op);
  }
  if (has_paths) {
    std::optional<std::vector<std::string>> list;
    if (auto v = paths->find("paths"); v != paths->end() && v->is_array()) {
      list.emplace();
      // A non-string element becomes an empty string and is not skipped, so later elements keep
      // their index and the blank check reports the right position.
      for (const auto& p : *v) list->push_back(p.is_string() ? p.get<std::string>() : std::string());
    }
    auto op = runSourcePathsOperation(paths->value("operation", std::string()), list);
    if (!op.ok()) return op.error();
    ops.push_back(*op);
  }
  return ops;
}

Error UpdateRunsTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "update_runs";
  def.description =
      "Updates group assignments and host source paths for one or more existing Lumetra runs. Use set to assign a "
      "group or replace host source paths, and clear to remove them. Omitted properties keep their current values. "
      "Runs are updated independently; inspect every returned status. Combined property updates are not atomic: host "
      "source paths may be changed even if the group update fails.";
  def.annotations = Json{{"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", false}};
  def.input_schema = InputSchema();
  def.output_schema = OutputSchema();
  // The handler outlives this call, so it captures its own shared pointer, which keeps the client
  // alive, and not a reference to deps.
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    // For failures that concern the whole call: no run has a status, but the required "statuses"
    // is still sent as an empty array.
    const auto failed = [](const Error& err) {
      return ToolErrorResponse(Json{{"statuses", Json::array()}, {"error", ErrorTree(err)}});
    };
    if (!engine) return failed(errors::New("engine client is not available"));
    std::vector<std::string> raw;
    if (auto it = req.arguments.find("run_ids"); it != req.arguments.end() && it->is_array()) {
      // Elements that are not strings become empty, which makes normalizeRunIDs refuse them by
      // index.
      for (const auto& id : *it) raw.push_back(id.is_string() ? id.get<std::string>() : std::string());
    }
    auto ids = normalizeRunIDs(raw);
    if (!ids.ok()) return failed(ids.error());
    // A missing "updates" is read as an empty object, which runUpdateOperations refuses.
    auto ops = runUpdateOperations(req.arguments.value("updates", Json::object()));
    if (!ops.ok()) return failed(ops.error());

    quarv::UpdateRunsRequest request;
    for (const auto& id : *ids) request.add_run_ids()->set_value(id);
    // The patch is shared: every operation applies to every run ID in the request.
    for (const auto& op : *ops) *request.mutable_patch()->add_operations() = op;
    auto resp = engine->UpdateRuns(ctx, request);
    if (!resp.ok()) return failed(resp.error());

    Json statuses = Json::array();
    bool any_failed = false;
    for (const auto& st : resp->statuses()) {
      Json row = Json{{"run_id", st.id()}};
      // A null error stands for success, so the row's "success" and "error" both follow from this
      // one value.
      Error err = st.has_error() ? message::ReconstructFromChain(st.error()) : nullptr;
      row["success"] = !err;
      if (err) {
        row["error"] = ErrorTree(err);
        any_failed = true;
      }
      statuses.push_back(std::move(row));
    }
    Json out = Json{{"statuses", std::move(statuses)}};
    // One failed run flags the whole result, but the rows of the other runs still say success.
    // With runs r1 good and r2 failed, the answer is flagged, has two rows, and has an error only
    // in r2's row, none at the top level.
    return any_failed ? ToolErrorResponse(std::move(out)) : ToolOutputResponse(std::move(out));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
