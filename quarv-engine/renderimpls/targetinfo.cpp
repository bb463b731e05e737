/*
 * Loads three JSON files of each run in the session into DuckDB tables. For every file Initialize
 * resolves the component, registers a manifest entry and creates the table under the name AddEntry
 * returned. The operating-system file goes through a SELECT chosen by its schema version, while
 * the cluster and CPU lists are copied as they are, or get fixed columns when empty. The first
 * error ends the call, so later files and runs are not rendered.
 */
#include "quarv-engine/renderimpls/targetinfo.h"

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kEntity = "collector/cr-collect-target-info/";

// Columns of an empty cluster or CPU list: the members of the records the
// target-information stage writes.
std::string emptyListColumns(const std::string& word) {
  // Any word other than "cluster" gets the CPU columns; Initialize passes just "cluster" and
  // "cpus".
  if (word == "cluster") return "(id BIGINT, name VARCHAR)";
  return "(core_number BIGINT, cluster_id BIGINT, midr VARCHAR, name VARCHAR)";
}

// True when the file holds an empty JSON array: DuckDB's reader would make
// a single "json" column of it.
Result<bool> isEmptyJSONArray(const cdf::Component& component) {
  auto data = component.ReadAll();
  if (!data.ok()) return data.error();
  auto parsed = util::ParseJSON(*data);
  // A file that does not parse is left to DuckDB's reader and its error.
  if (!parsed.ok()) return false;
  // "[]" gives true. "{}" is empty as well but is no array, so it gives false and goes to DuckDB's
  // reader.
  return parsed->is_array() && parsed->empty();
}

struct osHandler {
  semver::VersionRange range;
  const char* select;
};

}  // namespace

render::OutputSpec TargetInfoRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("target_info_os", render::CardinalityPerRun, "target-info-os", "0.2"),
                             outputPort("target_info_cluster", render::CardinalityPerRun, "target-info-cluster", "0.1"),
                             outputPort("target_info_cpus", render::CardinalityPerRun, "target-info-cpus", "0.1")}};
}

Error TargetInfoRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  // The 1.0.0 SELECT renames family and version_string and fills in os_description, which makes
  // its columns explicit; a 1.1.0 file keeps its own columns. The ? is bound to the file's path,
  // and DuckDB accepts the comma before FROM.
  static const osHandler kHandlers[] = {
      {semver::VersionRange{semver::SemVer{1, 0, 0}, semver::SemVer{1, 0, 1}, false},
       "SELECT family AS os_family, '' AS os_description, version_string AS kernel_version, FROM read_json_auto(?)"},
      {semver::VersionRange{semver::SemVer{1, 1, 0}, semver::SemVer{1, 1, 1}, false}, "SELECT * FROM read_json_auto(?)"},
  };
  for (const auto& entry : session.Content().Entries) {
    // Operating system.
    const std::string os_path = std::string(kEntity) + "cr-collect-target-info-os.json";
    // The range has no upper end, so a newer file such as 1.2.0 can resolve here and is then
    // refused below with a message that names the supported versions.
    auto os = entry.Model->ResolveComponentExpectTypeV(os_path, "cr-collect-target-info-os",
                                                       semver::VersionRange{semver::SemVer{1, 0, 0}, std::nullopt, false});
    if (!os.ok()) return os.error();
    const osHandler* handler = nullptr;
    for (const auto& h : kHandlers) {
      if (semver::InRange(os->version, h.range)) {
        handler = &h;
        break;
      }
    }
    if (handler == nullptr)
      return errors::New("unsupported schema_version " + os->version.String() + " for \"" + os_path +
                         "\"; supported: 1.0.0, 1.1.0");
    // Registered after the version check, so a refused file leaves no manifest entry.
    const std::string os_table = session.Manifest().AddEntry(
        outputEntryInfo(config, cdf::ComponentType{"target-info-os", "0.2"}, {entry.ID}));
    if (Error err = execSQL(session, "CREATE TABLE " + sqlDoubleQuoteString(os_table) + " AS " + handler->select,
                            {os->component.AbsolutePath}))
      return err;

    // Clusters, then CPUs.
    for (const std::string word : {"cluster", "cpus"}) {
      auto c = entry.Model->ResolveComponentExpectType(std::string(kEntity) + "cr-collect-target-info-" + word + ".json",
                                                       cdf::ComponentType{"cr-collect-target-info-" + word, "1.0"});
      if (!c.ok()) return c.error();
      const std::string table = sqlDoubleQuoteString(session.Manifest().AddEntry(
          outputEntryInfo(config, cdf::ComponentType{"target-info-" + word, "0.1"}, {entry.ID})));
      auto empty = isEmptyJSONArray(*c);
      if (!empty.ok()) return empty.error();
      // An empty list has no records to infer columns from; declaring them lets queries on id or
      // core_number run and return no rows.
      Error err = *empty ? execSQL(session, "CREATE TABLE " + table + " " + emptyListColumns(word))
                         : execSQL(session, "CREATE TABLE " + table + " AS SELECT * FROM read_json_auto(?)",
                                   {c->AbsolutePath});
      if (err) return err;
    }
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
