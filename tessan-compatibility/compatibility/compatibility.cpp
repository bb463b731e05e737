#include "tessan-compatibility/compatibility/compatibility.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "tessan-version/versions/versions.h"

namespace lumetra::compatibility {

namespace {

struct VersionLess {
  bool operator()(const semver::SemVer& a, const semver::SemVer& b) const { return semver::Cmp(a, b) < 0; }
};

using RecipeTable = std::map<semver::SemVer, semver::VersionRange, VersionLess>;
using Table = std::map<std::string, RecipeTable, std::less<>>;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

Table LoadMatrix() {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(EmbeddedMatrix());
  } catch (const std::exception& e) {
    Die(std::string("failed to load renderer compatibility matrix: ") + e.what());
  }
  const auto compat = doc.find("compatibility");
  if (compat == doc.end() || !compat->is_object()) {
    Die("failed to load renderer compatibility matrix: no compatibility object");
  }
  Table table;
  for (auto recipe = compat->begin(); recipe != compat->end(); ++recipe) {
    RecipeTable& rt = table[recipe.key()];
    if (!recipe->is_object()) Die("failed to load renderer compatibility matrix: recipe " + recipe.key());
    for (auto entry = recipe->begin(); entry != recipe->end(); ++entry) {
      if (entry.key() == "NEXT_VERSION") continue;
      auto engine = semver::ParseSemVer(entry.key());
      if (!engine.ok()) Die("engine version '" + entry.key() + "' for '" + recipe.key() + "' isn't a valid semver");
      std::string min_text;
      if (entry->is_object() && entry->contains("minimum_version") && (*entry)["minimum_version"].is_string())
        min_text = (*entry)["minimum_version"].get<std::string>();
      auto min = semver::ParseSemVer(min_text);
      if (!min.ok()) {
        Die("minimum_version '" + min_text + "' for '" + entry.key() + "' of '" + recipe.key() +
            "' isn't a valid semver");
      }
      rt[*engine] = semver::VersionRange{*min, std::nullopt, false};
    }
  }
  return table;
}

const Table& Matrix() {
  static const Table t = LoadMatrix();
  return t;
}

// Loaded when the program starts, so that a broken matrix stops it at once.
[[maybe_unused]] const bool kLoaded = (Matrix(), true);

}  // namespace

Result<semver::VersionRange> CurrentCompatibilityForRecipeAt(const std::string& recipe,
                                                             const semver::SemVer& engine) {
  auto it = Matrix().find(recipe);
  if (it == Matrix().end()) return errors::New("compatibility for recipe '" + recipe + "' undefined");
  auto e = it->second.find(engine);
  if (e == it->second.end()) {
    return errors::New("compatibility for recipe '" + recipe + "' in current engine version '" + engine.String() +
                       "' undefined");
  }
  return e->second;
}

Result<semver::VersionRange> ConcreteCompatibilityChecker::GetCurrentCompatibilityForRecipe(
    const std::string& recipe) const {
  return CurrentCompatibilityForRecipeAt(recipe, GetCurrentEngineVersion());
}

Result<semver::VersionRange> ConcreteCompatibilityChecker::CompatibleVersionRange(
    const std::string& recipe, const semver::SemVer& version) const {
  semver::SemVer upper = version;
  bool found = false;
  auto it = Matrix().find(recipe);
  if (it != Matrix().end()) {
    for (const auto& [engine, range] : it->second) {
      if (range.Min && semver::Cmp(*range.Min, version) <= 0) {
        found = true;
        if (semver::Cmp(engine, upper) > 0) upper = engine;
      }
    }
  }
  if (!found) {
    return errors::New("no engine version found compatible with version '" + version.String() + "' of '" + recipe +
                       "'");
  }
  return semver::VersionRange{version, upper, true};
}

semver::SemVer ConcreteCompatibilityChecker::GetCurrentEngineVersion() const {
  return versions::EffectiveVersionSemVer();
}

bool IsRecipeOrvaneProvided(const std::string& recipe) { return Matrix().count(recipe) > 0; }

}  // namespace lumetra::compatibility
