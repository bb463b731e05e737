#pragma once
// Recipe-name migrations: recipes that were renamed. A run stores the recipe
// name it was recorded under; these records bring it up to the name the
// recipe has now, so that old runs are shown and rendered under it.

#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::recipemigration {

// From engine version `Version` on, the recipe `From` is named `To`.
struct RecipeNameMigration {
  std::string From;
  std::string To;
  semver::SemVer Version;
  bool operator==(const RecipeNameMigration&) const = default;
};

// Reads a JSON array of {"from", "to", "version"} records and sorts it by
// version, oldest first. Errors: "failed to load recipe name migration list:
// %w" for JSON that does not decode, and "migration from %v to %v is invalid;
// %v cannot be parsed as a semver: %w" for a bad version.
Result<std::vector<RecipeNameMigration>> LoadMigrations(std::string_view json);

// The table built into the program, loaded on first use. A table that does
// not load is a build defect: the process stops with the load error.
const std::vector<RecipeNameMigration>& BuiltinMigrations();

// The recipe name to use now for a run recorded by engine version
// `engine_version`: every record newer than the run whose `From` is the
// current name renames it, oldest first. An empty or unparsable version
// keeps the name (with a warning naming `run_id`).
std::string GetMigratedName(std::string_view run_id, std::string_view recipe_name, std::string_view engine_version);

// The same against a given table (sorted oldest first).
std::string GetMigratedNameFrom(const std::vector<RecipeNameMigration>& table, std::string_view run_id,
                                std::string_view recipe_name, std::string_view engine_version);

// What a run's recorded engine version allowed.
enum class VersionState {
  Parsed,      // a semver: the migrations newer than it applied
  Empty,       // no version: the name is kept
  Unparsable,  // not a semver: the name is kept
};

struct MigratedName {
  std::string Name;
  VersionState Version = VersionState::Parsed;
};

// The migrated name as GetMigratedNameFrom gives it, and what the version
// allowed; logs nothing.
MigratedName MigrateName(const std::vector<RecipeNameMigration>& table, std::string_view recipe_name,
                         std::string_view engine_version);

// Logs at `level` through `log` the line GetMigratedName writes for a run
// whose version is empty or not a semver; nothing for a parsed version.
void LogSkippedMigration(const logging::FieldLogger& log, logging::Level level, std::string_view run_id,
                         std::string_view engine_version, VersionState state);

}  // namespace lumetra::recipemigration
