#pragma once
// The recipe compatibility matrix built into the program: for each built-in
// recipe, which recorded engine versions each engine release can render.

#include <string>
#include <string_view>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::compatibility {

bool IsRecipeOrvaneProvided(const std::string& recipe);

class CompatibilityChecker {
 public:
  virtual ~CompatibilityChecker() = default;
  // Whether the table lists the recipe at all (recipes it does not list are
  // the user's own).
  virtual bool ListsRecipe(const std::string& recipe) const { return IsRecipeOrvaneProvided(recipe); }
  // The engine versions, from `version` up to the newest listed one that can
  // still render runs recorded by `version` with this recipe (inclusive).
  virtual Result<semver::VersionRange> CompatibleVersionRange(const std::string& recipe,
                                                              const semver::SemVer& version) const = 0;
  // The running engine's own entry for the recipe.
  virtual Result<semver::VersionRange> GetCurrentCompatibilityForRecipe(const std::string& recipe) const = 0;
  virtual semver::SemVer GetCurrentEngineVersion() const = 0;
};

// Reads the one built-in table; holds nothing itself.
class ConcreteCompatibilityChecker final : public CompatibilityChecker {
 public:
  Result<semver::VersionRange> CompatibleVersionRange(const std::string& recipe,
                                                      const semver::SemVer& version) const override;
  Result<semver::VersionRange> GetCurrentCompatibilityForRecipe(const std::string& recipe) const override;
  semver::SemVer GetCurrentEngineVersion() const override;
};

// Whether the recipe is one of the matrix's (a built-in recipe).
bool IsRecipeOrvaneProvided(const std::string& recipe);

// The same lookups against a given engine version.
Result<semver::VersionRange> CurrentCompatibilityForRecipeAt(const std::string& recipe,
                                                             const semver::SemVer& engine);

// The embedded matrix document.
std::string_view EmbeddedMatrix();

}  // namespace lumetra::compatibility
