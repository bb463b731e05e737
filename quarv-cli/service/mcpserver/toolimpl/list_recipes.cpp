// The `list_recipes` tool: the recipes the engine loaded, and the recipe
// files that failed to load with their catalogue detail.

#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

Json OutputSchema() {
  Json name = Json::object();
  name["name"] = stringSchema("Name of the recipe. Pass this as the recipe argument to run_recipe.");
  Json recipe_item = objectSchema({"name"}, std::move(name));

  Json load = Json::object();
  load["path"] = stringSchema("Filesystem path of the recipe that failed to load.");
  load["message"] = stringSchema("Human-readable summary of the load failure.");
  load["message_code"] = stringSchema("Catalog message code, when the failure maps to a known catalog message.");
  load["severity"] = stringSchema("Catalog severity (for example Error or Warning), when available.");
  load["explanation"] = stringSchema("Detailed explanation of the cause, when available from the catalog.");
  load["advice"] = stringSchema("Suggested next steps to resolve the problem, when available from the catalog.");
  Json load_item = objectSchema({"path"}, std::move(load));

  Json props = Json::object();
  props["recipes"] = Json{{"type", "array"},
                          {"description", "Recipes that loaded successfully and can be run with run_recipe."},
                          {"items", std::move(recipe_item)}};
  props["load_errors"] =
      Json{{"type", "array"},
           {"description",
            "Recipes that failed to load, with error detail. Omitted when every recipe loaded successfully."},
           {"items", std::move(load_item)}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);

  return objectSchema({"recipes"}, std::move(props));
}

Json Output(const std::vector<recipeListingEntry>& recipes, const std::vector<recipeLoadError>& load_errors,
            const Json& error) {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& r : recipes) list.push_back(Json{{"name", r.Name}});
  out["recipes"] = std::move(list);
  if (!load_errors.empty()) {
    Json errs = Json::array();
    for (const auto& e : load_errors) errs.push_back(e.ToJSON());
    out["load_errors"] = std::move(errs);
  }
  if (!error.is_null()) out["error"] = error;
  return out;
}

}  // namespace

Json recipeLoadError::ToJSON() const {
  Json j = Json::object();
  j["path"] = Path;
  if (!Message.empty()) j["message"] = Message;
  if (!MessageCode.empty()) j["message_code"] = MessageCode;
  if (!Severity.empty()) j["severity"] = Severity;
  if (!Explanation.empty()) j["explanation"] = Explanation;
  if (!Advice.empty()) j["advice"] = Advice;
  return j;
}

recipeLoadError newRecipeLoadError(const std::string& path, const Error& err) {
  recipeLoadError e;
  e.Path = path;
  if (message::Message m = message::IsMessage(err)) {
    auto [entry, lookup_err] = message::LookupMessage(err);
    (void)lookup_err;
    e.Message = entry.Message;
    e.MessageCode = m->Code();
    e.Severity = entry.Severity;
    e.Explanation = entry.Explanation;
    e.Advice = entry.Advice;
    return e;
  }
  if (err) e.Message = err->Text();
  return e;
}

std::pair<std::vector<recipeListingEntry>, std::vector<recipeLoadError>> newListRecipesResult(
    const quarv::RecipeNameListing& listing) {
  std::vector<recipeListingEntry> recipes;
  std::vector<recipeLoadError> load_errors;
  for (const auto& entry : listing.recipe_names()) {
    switch (entry.identifier_case()) {
      case quarv::RecipeNameEntry::kName: recipes.push_back({entry.name()}); break;
      case quarv::RecipeNameEntry::kPath:
        if (entry.has_load_error()) {
          if (Error err = message::ReconstructFromChain(entry.load_error())) {
            load_errors.push_back(newRecipeLoadError(entry.path(), err));
          }
        }
        break;
      default: break;
    }
  }
  return {std::move(recipes), std::move(load_errors)};
}

Error ListRecipesTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "list_recipes";
  def.description = "Lists available " + terminology::GetProductFullName() +
                    " recipes. Recipes that failed to load are included with error details.";
  def.annotations = Json{{"readOnlyHint", true}};
  def.input_schema = Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  def.output_schema = OutputSchema();
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest&) {
    if (!engine) return ToolErrorResponse(Output({}, {}, ErrorTree(errors::New("engine client is not available"))));
    auto listing = engine->ListRecipes(ctx, google::protobuf::Empty());
    if (!listing.ok()) return ToolErrorResponse(Output({}, {}, ErrorTree(listing.error())));
    auto [recipes, load_errors] = newListRecipesResult(*listing);
    return ToolOutputResponse(Output(recipes, load_errors, nullptr));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
