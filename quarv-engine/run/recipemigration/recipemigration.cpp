/*
 * Turns a JSON list of recipe renames into a table sorted by version and uses it to bring a
 * recorded recipe name up to date. The table lookup only returns the name and what the version
 * allowed, and a separate function does the logging, so a caller can choose its own logger and
 * level. GetMigratedName joins the two over the built-in table, which is loaded once and then
 * shared.
 */
#include "quarv-engine/run/recipemigration/recipemigration.h"

#include <algorithm>
#include <cstdlib>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::recipemigration {

std::string_view EmbeddedRecipeNameMigrations();

namespace {

// Keeps the version as text, so that a version that does not parse can be quoted in the error
// along with both names.
struct Record {
  std::string from;
  std::string to;
  std::string version;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("from", from)) return err;
    if (auto err = r.Get("to", to)) return err;
    return r.Get("version", version);
  }
};

}  // namespace

// One bad record fails the whole list; no partial table is returned.
Result<std::vector<RecipeNameMigration>> LoadMigrations(std::string_view json) {
  auto records = util::DecodeJSON<std::vector<Record>>(json);
  if (!records.ok()) return errors::Wrap("failed to load recipe name migration list", records.error());
  std::vector<RecipeNameMigration> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    auto v = semver::ParseSemVer(r.version);
    if (!v.ok()) {
      return errors::Wrap("migration from " + r.from + " to " + r.to + " is invalid; " + r.version +
                              " cannot be parsed as a semver",
                          v.error());
    }
    out.push_back(RecipeNameMigration{r.from, r.to, *v});
  }
  // The sort is stable, so records of the same version keep their order in the list. That order
  // counts, because MigrateName applies them one after another.
  std::stable_sort(out.begin(), out.end(), [](const RecipeNameMigration& a, const RecipeNameMigration& b) {
    return semver::Cmp(a.Version, b.Version) < 0;
  });
  return out;
}

const std::vector<RecipeNameMigration>& BuiltinMigrations() {
  // A function-local static is initialised once even when several threads make the first call
  // together; later calls return the same table.
  static const std::vector<RecipeNameMigration> table = [] {
    auto loaded = LoadMigrations(EmbeddedRecipeNameMigrations());
    if (!loaded.ok()) {
      logging::ProcessLogger()->Log(logging::Level::Fatal, loaded.error()->Text());
      std::abort();
    }
    return std::move(loaded).value();
  }();
  return table;
}

MigratedName MigrateName(const std::vector<RecipeNameMigration>& table, std::string_view recipe_name,
                         std::string_view engine_version) {
  if (engine_version.empty()) return {std::string(recipe_name), VersionState::Empty};
  auto v = semver::ParseSemVer(engine_version);
  if (!v.ok()) return {std::string(recipe_name), VersionState::Unparsable};
  std::string name(recipe_name);
  // One pass is enough for chains because the table is sorted. With a to b at 1.1.0 and b to c at
  // 1.2.0, a run from 1.0.0 recorded as a ends up as c. A run from 1.1.0 skips the first record,
  // since its version is not below that one, and keeps the name a.
  for (const auto& m : table) {
    if (semver::Cmp(*v, m.Version) < 0 && name == m.From) name = m.To;
  }
  return {std::move(name), VersionState::Parsed};
}

void LogSkippedMigration(const logging::FieldLogger& log, logging::Level level, std::string_view run_id,
                         std::string_view engine_version, VersionState state) {
  // Checked first so that no message is formatted for a level that is switched off.
  if (!log.IsLevelEnabled(level)) return;
  switch (state) {
    case VersionState::Parsed: return;
    case VersionState::Empty:
      log.Log(level, fmt::format("GetMigratedName: run ID `{}` version is empty, skipping migration attempt", run_id));
      return;
    case VersionState::Unparsable:
      log.Log(level, fmt::format("GetMigratedName: run ID `{}` version `{}` cannot be parsed as a semver, skipping "
                                 "migration attempt",
                                 run_id, engine_version));
      return;
  }
}

std::string GetMigratedNameFrom(const std::vector<RecipeNameMigration>& table, std::string_view run_id,
                                std::string_view recipe_name, std::string_view engine_version) {
  // The rename is worked out first, and its version state then decides whether a warning is
  // logged; the name is returned either way.
  auto migrated = MigrateName(table, recipe_name, engine_version);
  LogSkippedMigration(logging::ProcessLogger()->WithFields(logging::Fields{}), logging::Level::Warn, run_id,
                      engine_version, migrated.Version);
  return std::move(migrated.Name);
}

std::string GetMigratedName(std::string_view run_id, std::string_view recipe_name, std::string_view engine_version) {
  return GetMigratedNameFrom(BuiltinMigrations(), run_id, recipe_name, engine_version);
}

}  // namespace lumetra::recipemigration
