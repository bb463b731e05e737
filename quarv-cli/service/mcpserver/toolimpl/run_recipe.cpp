// The `run_recipe` tool: prepares a stored target, starts an installed
// recipe on one workload and keeps the call open until the engine reports
// the run's end. Only recipes the engine lists by name can run, and nothing
// of the workload (its environment in particular) is written to a log.

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/grpcserver/conversion/parameterbounds.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

Json RunRecipeInputProperties(bool bounded) {
  Json launch = Json::object();
  launch["command"] = stringSchema("The command and any arguments required to launch the workload on the target.");
  launch["working_dir"] = stringSchema(
      "Working directory for the launched workload (defaults to the target user's home directory).");
  launch["use_shell"] =
      Json{{"type", "boolean"}, {"description", "Run the launched workload through the target's default shell."}};
  launch["env"] = Json{{"type", "object"},
                       {"additionalProperties", Json{{"type", "string"}}},
                       {"description", "Environment variables to expose to the launched workload."}};
  Json launch_schema = objectSchema({"command"}, std::move(launch));
  launch_schema["description"] = "Launch a new workload on the target and profile it.";

  Json pid = Json{{"type", "integer"},
                  {"description", "Process ID of the already-running process to attach to and profile."}};
  if (bounded) pid["minimum"] = 1;
  Json attach_schema = objectSchema({"pid"}, Json{{"pid", std::move(pid)}});
  attach_schema["description"] = "Attach to and profile an already-running process on the target.";

  Json system_schema = objectSchema({}, Json::object());
  system_schema["description"] =
      "Profile the whole target system instead of a specific workload. Pass an empty object ({}).";

  Json android = Json::object();
  android["package_name"] = stringSchema("The Android application package to launch.");
  android["activity_name"] = stringSchema("The Android activity to launch.");
  Json android_schema = objectSchema({"package_name", "activity_name"}, std::move(android));
  android_schema["description"] = "Launch an Android package activity on the target and profile it.";

  Json timeout = Json{{"type", "integer"},
                      {"description", "Maximum number of seconds to profile for. Omitted uses a " +
                                          std::to_string(kDefaultRecipeTimeoutSeconds) +
                                          "-second default. Set 0 for no timeout."}};
  if (bounded) timeout["minimum"] = 0;

  Json props = Json::object();
  props["run_name"] = stringSchema("Optional name for the new run. Empty uses a generated name.");
  props["group_name"] = stringSchema("Optional group for the new run. Empty leaves it ungrouped.");
  props["recipe"] =
      stringSchema("The recipe to run. Use the list_recipes tool to discover currently available recipes.");
  props["target"] = stringSchema(
      "Friendly name of the target to run on. Use the list_targets tool to discover available targets.");
  props["timeout"] = std::move(timeout);
  props["parameters"] = Json{
      {"type", "object"},
      {"additionalProperties", Json::object()},
      {"description",
       "Optional recipe-specific parameters that override the recipe's defaults, as name/value pairs, for example "
       "{\"collect_java_stacks\": true}. The available names and value types depend on the chosen recipe."}};
  props["launch"] = std::move(launch_schema);
  props["attach_to_pid"] = std::move(attach_schema);
  props["system"] = std::move(system_schema);
  props["android_launch"] = std::move(android_schema);
  return props;
}

Json OutputSchema() {
  Json props = Json::object();
  props["run_id"] = stringSchema("Identifier of the recipe run. Present once the run has started.");
  Json status = stringSchema(
      "Outcome of the tool: \"completed\" when the engine reported the run finished successfully; \"failed\" when the "
      "engine reported the run finished with an error (including a run refused while it was set up); \"error\" when "
      "the tool did not get the run started or lost the engine's report.");
  status["enum"] = Json::array({"completed", "failed", "error"});
  props["run_status"] = std::move(status);
  props["target_status"] = stringSchema(
      "Result of preparing the target (for example DEPLOYED if tools were deployed, or NO_ACTION if it was already "
      "prepared).");
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  return objectSchema({"run_status"}, std::move(props));
}

Result<google::protobuf::Value> ToValue(const Json& j) {
  google::protobuf::Value v;
  switch (j.type()) {
    case Json::value_t::null: v.set_null_value(google::protobuf::NULL_VALUE); break;
    case Json::value_t::boolean: v.set_bool_value(j.get<bool>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: v.set_number_value(j.get<double>()); break;
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (!rpc::IsValidUTF8(s)) return errors::New("invalid UTF-8 in string value");
      v.set_string_value(s);
      break;
    }
    case Json::value_t::array: {
      auto* list = v.mutable_list_value();
      for (const auto& item : j) {
        auto converted = ToValue(item);
        if (!converted.ok()) return converted.error();
        *list->add_values() = *converted;
      }
      break;
    }
    case Json::value_t::object: {
      auto* fields = v.mutable_struct_value()->mutable_fields();
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!rpc::IsValidUTF8(it.key())) return errors::New("invalid UTF-8 in object key");
        auto converted = ToValue(*it);
        if (!converted.ok()) return converted.error();
        (*fields)[it.key()] = *converted;
      }
      break;
    }
    default: return errors::New("unsupported JSON value");
  }
  return v;
}

}  // namespace

Json runRecipeInputSchema() {
  Json s = objectSchema({"recipe", "target"}, RunRecipeInputProperties(true));
  Json branches = Json::array();
  for (const char* mode : {"launch", "attach_to_pid", "system", "android_launch"}) {
    branches.push_back(objectSchema({"recipe", "target", mode}, RunRecipeInputProperties(false)));
  }
  s["oneOf"] = std::move(branches);
  return s;
}

Result<quarv::RecipeWorkload> buildRecipeWorkload(const Json& input) {
  quarv::RecipeWorkload w;
  const auto mode = [&](const char* key) -> const Json* {
    auto it = input.find(key);
    return it != input.end() && it->is_object() ? &*it : nullptr;
  };
  if (const Json* l = mode("launch")) {
    auto* launch = w.mutable_launch_workload();
    launch->set_command(l->value("command", std::string()));
    launch->set_working_dir(l->value("working_dir", std::string()));
    launch->set_use_shell(l->value("use_shell", false));
    if (auto env = l->find("env"); env != l->end() && env->is_object()) {
      for (auto it = env->begin(); it != env->end(); ++it) {
        if (it->is_string()) (*launch->mutable_environment())[it.key()] = it->get<std::string>();
      }
    }
  } else if (const Json* a = mode("android_launch")) {
    auto* android = w.mutable_android_launch_workload();
    android->set_package_name(a->value("package_name", std::string()));
    android->set_activity_name(a->value("activity_name", std::string()));
  } else if (const Json* p = mode("attach_to_pid")) {
    const int64_t pid = p->value("pid", int64_t{0});
    if (pid < INT32_MIN || pid > INT32_MAX) return errors::New("invalid pid " + std::to_string(pid));
    w.mutable_attach_workload()->set_pid(static_cast<int32_t>(pid));
  } else if (mode("system")) {
    w.mutable_system_wide_workload();
  } else {
    return errors::New("provide exactly one workload mode: \"launch\", \"attach_to_pid\", or \"system\"");
  }
  return w;
}

Result<std::map<std::string, google::protobuf::Value>> recipeParameters(const Json& input) {
  std::map<std::string, google::protobuf::Value> out;
  auto it = input.find("parameters");
  if (it == input.end() || !it->is_object()) return out;
  for (auto p = it->begin(); p != it->end(); ++p) {
    auto v = ToValue(*p);
    if (!v.ok()) {
      return errors::New("invalid value for recipe parameter " + quoteText(p.key()) + ": " + v.error()->Text());
    }
    out[p.key()] = *v;
  }
  if (Error err = grpcserver::CheckRequestParameters(out)) return err;
  return out;
}

Error requireAvailableRecipe(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& recipe) {
  auto listing = engine.ListRecipes(ctx, google::protobuf::Empty());
  if (!listing.ok()) return listing.error();
  for (const auto& entry : listing->recipe_names()) {
    if (entry.identifier_case() == quarv::RecipeNameEntry::kName && entry.name() == recipe) return nullptr;
  }
  return message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"), {{"recipe", recipe}});
}

std::string chainMessage(const quarv::ErrorChain* chain) {
  Error err = chain ? message::ReconstructFromChain(chain) : nullptr;
  if (!err) return "invalid parameter value";
  std::string text;
  if (message::IsMessage(err)) {
    auto [entry, lookup_err] = message::LookupMessage(err);
    text = lookup_err ? err->Text() : entry.Text();
  } else {
    text = err->Text();
  }
  return text.empty() ? "invalid parameter value" : text;
}

Json runRecipeResult::ToJSON() const {
  Json j = Json::object();
  if (!RunID.empty()) j["run_id"] = RunID;
  j["run_status"] = Status;
  if (!PrepareResult.empty()) j["target_status"] = PrepareResult;
  if (Err) j["error"] = ErrorTree(Err);
  return j;
}

void drainRecipeRun(rpc::StreamReader<quarv::RecipeResponse>& stream, runRecipeResult& result) {
  for (;;) {
    auto msg = stream.Recv();
    if (!msg.ok()) {
      result.Status = "error";
      if (rpc::IsEndOfStream(msg.error())) {
        result.Err = errors::New(result.RunID.empty()
                                     ? "recipe run ended without a result"
                                     : "recipe run started but the engine stream ended before reporting a result");
      } else {
        result.Err = msg.error();
      }
      return;
    }
    if (msg->has_id() && !msg->id().value().empty()) result.RunID = msg->id().value();
    if (msg->sub_message_case() != quarv::RecipeResponse::kRecipeFinish) continue;
    const auto& finish = msg->recipe_finish();
    if (finish.return_code() == quarv::SUCCESS) {
      result.Status = "completed";
      result.Err = nullptr;
    } else {
      result.Status = "failed";
      Error err = finish.has_error() ? message::ReconstructFromChain(finish.error()) : nullptr;
      result.Err = err ? err : errors::New("recipe run failed");
    }
    return;
  }
}

Error RunRecipeTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "run_recipe";
  def.description =
      "Runs a " + terminology::GetProductFullName() +
      " recipe against a target: it prepares the target (deploying mandatory tools if they are missing), runs the "
      "recipe (deploying any recipe-specific tools as part of the run) and waits for completion. A successful run's "
      "result contains the run_id. Problems while preparing for and running a recipe are reported in the tool's "
      "output, in the run_status and error fields.";
  def.annotations = Json::object();
  def.input_schema = runRecipeInputSchema();
  def.output_schema = OutputSchema();
  auto engine = deps.Engine;
  auto targets = deps.Targets;
  return server.AddTool(std::move(def), [engine, targets](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const Json& in = req.arguments;
    runRecipeResult result;
    result.Status = "error";
    const auto answer = [&result]() {
      if (result.Status == "completed") return ToolOutputResponse(result.ToJSON());
      return ToolErrorResponse(result.ToJSON());
    };
    const auto failed = [&](Error err) {
      result.Status = "error";
      result.Err = std::move(err);
      return answer();
    };
    if (!engine || !targets) return failed(errors::New("engine client or target store is not available"));

    const int64_t timeout = in.value("timeout", int64_t{kDefaultRecipeTimeoutSeconds});
    if (timeout < 0 || timeout > int64_t{UINT32_MAX}) {
      return failed(errors::New("timeout must be between 0 and " + std::to_string(UINT32_MAX)));
    }
    auto workload = buildRecipeWorkload(in);
    if (!workload.ok()) return failed(workload.error());
    auto params = recipeParameters(in);
    if (!params.ok()) return failed(params.error());
    const std::string recipe = in.value("recipe", std::string());
    if (Error err = requireAvailableRecipe(ctx, *engine, recipe)) return failed(err);

    const std::string target_name = in.value("target", std::string());
    auto t = targets->GetTarget(target_name);
    if (!t.ok()) return failed(t.error());
    auto prepared =
        prepareTarget(ctx, *engine, *t, "target could not be prepared: mandatory tools still need to be deployed");
    if (!prepared.ok()) return failed(prepared.error());
    result.PrepareResult = prepared->Status;
    const quarv::Target& proto = prepared->Proto;

    if (!params->empty()) {
      quarv::RecipeValidateParametersRequest vreq;
      vreq.set_recipe_name(recipe);
      for (const auto& [k, v] : *params) (*vreq.mutable_parameters())[k] = v;
      *vreq.mutable_target() = proto;
      vreq.set_target_name(target_name);
      *vreq.mutable_workload() = *workload;
      auto vresp = engine->RecipeValidateParameters(ctx, vreq);
      if (!vresp.ok()) return failed(vresp.error());
      std::string items;
      for (const auto& m : vresp->messages()) {
        if (!items.empty()) items += "; ";
        items += quoteText(m.parameter_id()) + ": " + chainMessage(m.has_message() ? &m.message() : nullptr);
      }
      if (!items.empty()) return failed(errors::New("recipe parameter validation failed: " + items));
    }

    quarv::RecipeCommand command;
    auto* start = command.mutable_start_command();
    *start->mutable_target() = proto;
    start->set_target_name(target_name);
    start->set_name(recipe);
    *start->mutable_workload() = *workload;
    for (const auto& [k, v] : *params) (*start->mutable_parameters())[k] = v;
    start->set_deployment_type(quarv::AUTO);
    start->set_timeout(static_cast<uint32_t>(timeout));
    start->set_run_name(in.value("run_name", std::string()));
    start->set_group_name(in.value("group_name", std::string()));
    auto stream = engine->RecipeIssueCommand(ctx, command);
    if (!stream.ok()) return failed(stream.error());
    drainRecipeRun(**stream, result);
    return answer();
  });
}

}  // namespace lumetra::mcpserver::toolimpl
