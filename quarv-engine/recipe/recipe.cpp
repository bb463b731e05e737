/*
 * Maps a status text to one of three known words by trimming a view of it, lower-casing a copy and
 * comparing the whole word.
 */
#include "quarv-engine/recipe/recipe.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace lumetra::recipe {

Result<RecipeStatus> ParseRecipeStatus(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string folded;
  for (char c : trimmed) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Tested after trimming, so a text of blanks alone also gives the preview status.
  if (folded.empty()) return kRecipeStatusPreview;
  if (folded == kRecipeStatusStable || folded == kRecipeStatusPreview || folded == kRecipeStatusExperimental) {
    return folded;
  }
  return errors::New("invalid recipe status " + nlohmann::json(std::string(text)).dump());
}

}  // namespace lumetra::recipe
