/*
 * Gives a run ID its JSON form under the key "value" and tests the form of an ID; FromJSON does
 * not run that test itself, so callers reading outside data have to.
 */
#include "quarv-engine/run/runid.h"

#include "quarv-engine/util/uuid.h"

namespace lumetra::run {

const std::string kRecipeComponentPath = "recipe/source/recipe.js";
const std::string kRecipeVersionPath = "recipe/version.json";

util::OrderedJSON RunID::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["value"] = Value;
  return j;
}

Error RunID::FromJSON(const util::JSONObjectReader& r) { return r.Get("value", Value); }

bool IsRunIDForm(std::string_view value) {
  if (value.size() != 12) return false;
  for (char c : value) {
    // The placeholder has the right length, but its "*" fails here.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

RunID PlaceholderRunID() { return RunID{std::string(kPlaceholderRunIDValue)}; }

Result<std::string> TryNewUUIDv4() { return util::TryNewUUIDv4(); }

std::string NewUUIDv4() { return util::NewUUIDv4(); }

}  // namespace lumetra::run
