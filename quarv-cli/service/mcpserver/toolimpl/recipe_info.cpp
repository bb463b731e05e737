// The `recipe_info` tool: one recipe's parameters, render parameters, status
// and platform support, for all platforms or for one configured target.

#include <algorithm>
#include <cctype>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

using clijson::recipe::RequirementSpecJSON;

const Json& SupportResultEnum() {
  static const Json e = Json::array({"supported", "conditionally_supported", "unsupported", "unknown"});
  return e;
}

Json ConditionsSchema() {
  Json props = Json::object();
  props["type"] = Json{{"type", "string"}};
  props["parameters"] = Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}};
  return Json{{"type", "array"}, {"items", Json{{"type", "object"}, {"properties", std::move(props)}}}};
}

Json InputSchema() {
  Json props = Json::object();
  props["recipe"] = stringSchema("Recipe name to inspect. Use list_recipes to discover available recipe names.");
  props["target"] = stringSchema(
      "Optional configured target name. When supplied, recipe_info returns target-specific parameter options and "
      "target support.");
  return objectSchema({"recipe"}, std::move(props));
}

Json OutputSchema() {
  Json props = Json::object();
  props["name"] = stringSchema("Recipe name. Pass this as the recipe argument to run_recipe.");
  props["title"] = stringSchema("Human-readable recipe title.");
  props["description"] = stringSchema("Recipe description.");
  props["mcp_guidance"] = stringSchema("MCP-specific recipe guidance, such as recommended timeout or parameter choices.");
  props["version"] = stringSchema("Recipe version.");
  props["status"] = stringSchema("Recipe stability status.");
  props["parameters"] = recipeInfoParametersSchema();

  Json render_props = Json::object();
  render_props["id"] = Json{{"type", "string"}};
  render_props["type"] = Json{{"type", "string"}, {"enum", Json::array({"number", "string"})}};
  render_props["is_array"] = Json{{"type", "boolean"}};
  props["render_parameters"] = Json{{"type", "array"},
                                    {"description", "Render parameters exposed by runs produced by this recipe."},
                                    {"items", Json{{"type", "object"},
                                                   {"required", Json::array({"id", "type"})},
                                                   {"properties", std::move(render_props)}}}};
  props["supported_platforms"] = recipeInfoSupportedPlatformsSchema();

  Json support_props = Json::object();
  support_props["result"] = Json{{"type", "string"}, {"enum", SupportResultEnum()}};
  support_props["conditions"] = ConditionsSchema();
  props["target_support"] = Json{{"type", "object"},
                                 {"description", "Support status of the selected recipe on the selected target."},
                                 {"properties", std::move(support_props)}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  return Json{{"type", "object"}, {"properties", std::move(props)}};
}

Json ConditionsJSON(const std::vector<RequirementSpecJSON>& conditions) {
  Json list = Json::array();
  for (const auto& c : conditions) {
    Json j = Json::object();
    j["type"] = c.Type;
    if (!c.Parameters.empty()) {
      Json p = Json::object();
      for (const auto& [k, v] : c.Parameters) p[k] = v;
      j["parameters"] = std::move(p);
    }
    list.push_back(std::move(j));
  }
  return list;
}

Json ErrorOutput(const Error& err) {
  Json out = Json::object();
  out["error"] = ErrorTree(err);
  return out;
}

}  // namespace

Json recipeInfoParametersSchema() {
  Json option_props = Json::object();
  option_props["value"] = Json{{"type", "string"}};
  option_props["label"] = Json{{"type", "string"}};
  option_props["description"] = Json{{"type", "string"}};
  option_props["metadata"] = Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}};

  Json config_props = Json::object();
  config_props["type"] = Json{
      {"type", "string"}, {"enum", Json::array({"single_select", "multi_select", "radio", "checkbox", "input"})}};
  config_props["optionItems"] = Json{{"type", "array"},
                                     {"description", "Rich option metadata for select-style parameters."},
                                     {"items", Json{{"type", "object"},
                                                    {"required", Json::array({"value", "label"})},
                                                    {"properties", std::move(option_props)}}}};
  config_props["defaultValue"] =
      Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "boolean"}},
                                  Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}})},
           {"description", "Default parameter value."}};

  Json item_props = Json::object();
  item_props["id"] = stringSchema("Parameter id to use as the key in run_recipe parameters.");
  item_props["required"] = Json{{"type", "boolean"}, {"description", "Whether this parameter must be supplied."}};
  item_props["label"] = stringSchema("Human-readable parameter label.");
  item_props["description"] = stringSchema("Parameter description.");
  item_props["config"] = Json{{"type", "object"},
                              {"description", "Parameter type, options and default value."},
                              {"properties", std::move(config_props)}};
  return Json{{"type", "array"},
              {"description", "Input parameters accepted by run_recipe tool."},
              {"items", Json{{"type", "object"},
                             {"required", Json::array({"id", "config"})},
                             {"properties", std::move(item_props)}}}};
}

Json recipeInfoSupportedPlatformsSchema() {
  Json platform_props = Json::object();
  platform_props["architecture"] = Json{{"type", "string"}};
  platform_props["os"] = Json{{"type", "string"}};
  Json props = Json::object();
  props["platform"] = Json{{"type", "object"}, {"properties", std::move(platform_props)}};
  props["result"] = Json{{"type", "string"}, {"enum", SupportResultEnum()}};
  props["conditions"] = ConditionsSchema();
  return Json{{"type", "array"},
              {"description",
               "If the target input parameter for the recipe_info tool is empty, this schema will show a complete "
               "list of platforms supported by the selected recipe."},
              {"items", Json{{"type", "object"}, {"properties", std::move(props)}}}};
}

std::string recipeStatusString(int status) {
  if (!quarv::RecipeStatus_IsValid(status)) return std::to_string(status);
  std::string name = quarv::RecipeStatus_Name(static_cast<quarv::RecipeStatus>(status));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string prefix = "recipe_status_";
  if (name.size() > 13 && name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  return name;
}

recipeInfoResult recipeInfoResultFromProto(const quarv::ParseRecipeResponse& resp, bool target_selected) {
  clijson::recipe::RecipeJSON j = clijson::recipe::ConvertRecipeStruct(&resp, target_selected);
  recipeInfoResult r;
  r.Name = j.Name;
  r.Title = j.Title;
  r.Description = j.Description;
  r.MCPGuidance = j.MCPGuidance;
  r.Version = j.Version;
  r.Status = recipeStatusString(resp.status());
  for (auto p : j.Parameters) {
    p.Config.Options.clear();
    // A multi-select parameter without defaults writes no default at all.
    if (p.Config.DefaultValue && p.Config.DefaultValue->is_null()) p.Config.DefaultValue.reset();
    r.Parameters.push_back(std::move(p));
  }
  r.RenderParameters = j.RenderParameters;
  r.SupportedPlatforms = j.SupportedPlatforms;
  if (target_selected) {
    // An answer with other than exactly one platform entry leaves the
    // result empty: the engine did not judge this target, and the output
    // schema rejects the answer rather than passing it off as a verdict.
    r.TargetSupport = j.TargetSupport;
  }
  return r;
}

Json recipeInfoResult::ToJSON() const {
  Json j = Json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("name", Name);
  put("title", Title);
  put("description", Description);
  put("mcp_guidance", MCPGuidance);
  put("version", Version);
  put("status", Status);
  if (!Parameters.empty()) {
    Json list = Json::array();
    for (const auto& p : Parameters) list.push_back(p.ToJSON());
    j["parameters"] = std::move(list);
  }
  if (!RenderParameters.empty()) {
    Json list = Json::array();
    for (const auto& r : RenderParameters) {
      list.push_back(Json{{"id", r.ID}, {"type", r.Type}, {"is_array", r.IsArray}});
    }
    j["render_parameters"] = std::move(list);
  }
  if (!SupportedPlatforms.empty()) {
    Json list = Json::array();
    for (const auto& s : SupportedPlatforms) {
      Json e = Json::object();
      e["platform"] = Json{{"architecture", s.Platform.Architecture}, {"os", s.Platform.OS}};
      e["result"] = s.Result;
      if (!s.Conditions.empty()) e["conditions"] = ConditionsJSON(s.Conditions);
      list.push_back(std::move(e));
    }
    j["supported_platforms"] = std::move(list);
  }
  if (TargetSupport) {
    Json t = Json::object();
    t["result"] = TargetSupport->Result;
    if (!TargetSupport->Conditions.empty()) t["conditions"] = ConditionsJSON(TargetSupport->Conditions);
    j["target_support"] = std::move(t);
  }
  return j;
}

Error RecipeInfoTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "recipe_info";
  def.description = "Returns detailed " + terminology::GetProductFullName() +
                    " recipe metadata, including run and render parameters, defaults, options and platform support. "
                    "Call this before run_recipe or open_render_session to look up recipe-specific parameters, or to "
                    "check target compatibility.";
  def.annotations = Json{{"readOnlyHint", true}};
  def.input_schema = InputSchema();
  def.output_schema = OutputSchema();
  return server.AddTool(std::move(def), [deps](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const Json& args = req.arguments;
    const std::string recipe = args.contains("recipe") && args["recipe"].is_string() ? args["recipe"].get<std::string>() : "";
    const std::string target_name =
        args.contains("target") && args["target"].is_string() ? args["target"].get<std::string>() : "";
    if (recipe.empty()) return ToolErrorResponse(ErrorOutput(errors::New("recipe is required")));
    if (!deps.Engine) return ToolErrorResponse(ErrorOutput(errors::New("engine client is not available")));

    quarv::ParseRecipeMessage msg;
    msg.set_name(recipe);
    const bool with_target = !target_name.empty();
    if (with_target) {
      if (!deps.Targets) return ToolErrorResponse(ErrorOutput(errors::New("target configuration is not available")));
      auto t = deps.Targets->GetTarget(target_name);
      if (!t.ok()) return ToolErrorResponse(ErrorOutput(t.error()));
      auto proto = grpcserver::TargetToProto(*t);
      if (!proto) {
        return ToolErrorResponse(
            ErrorOutput(errors::New("target could not be converted to the engine target format")));
      }
      *msg.mutable_target() = std::move(*proto);
    }
    auto resp = deps.Engine->ParseRecipe(ctx, msg);
    if (!resp.ok()) return ToolErrorResponse(ErrorOutput(resp.error()));
    return ToolOutputResponse(recipeInfoResultFromProto(*resp, with_target).ToJSON());
  });
}

}  // namespace lumetra::mcpserver::toolimpl
