// Recipe information handlers: the recipe listing.

#include <map>
#include <string>

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/recipe/recipe.h"

namespace lumetra::grpcserver {

Error QuarvServer::ListRecipes(const Context& /*ctx*/, const ::google::protobuf::Empty& /*req*/,
                               ::quarv::RecipeNameListing* resp) {
  if (!parts_.RecipeReader) return errors::New("recipe reader is not configured");
  std::map<std::string, Error> failed;
  auto recipes = parts_.RecipeReader->ReadRecipes(
      [&failed](const std::string& path, const Error& err) { failed[path] = err; });
  if (!recipes.ok()) return recipes.error();

  if (!failed.empty()) {
    std::string text = "map[";
    bool first = true;
    for (const auto& [path, err] : failed) {
      if (!first) text += " ";
      first = false;
      text += path + ":" + (err ? err->Text() : std::string("<nil>"));
    }
    text += "]";
    logging::ProcessLogger()->Warn("failed to parse recipe files: " + text);
  }

  for (const auto& [name, rcp] : *recipes) {
    if (!parts_.FeatureFlags.ExperimentalRecipes && rcp.Status == recipe::kRecipeStatusExperimental) continue;
    resp->add_recipe_names()->set_name(name);
  }
  for (const auto& [path, err] : failed) {
    auto* entry = resp->add_recipe_names();
    entry->set_path(path);
    if (auto chain = message::BuildErrorChain(err)) *entry->mutable_load_error() = std::move(*chain);
  }
  return nullptr;
}

}  // namespace lumetra::grpcserver
