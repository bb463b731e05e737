/*
 * Gathers the text and JSON log files of each content entry into one log table per entry.
 * Initialize finds the matching components, orders them by path, registers and creates the table,
 * then runs one insert per file. Text lines take the run's end time as their timestamp, while JSON
 * lines supply their own timestamp, severity and message. Configure must come first, since the
 * entity filter and the manifest entry are read from what it stores.
 */
#include "quarv-engine/renderimpls/log.h"

#include <algorithm>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

// Text in another shape, such as one with fractional seconds, makes TRY_STRPTIME return NULL; the
// row is kept without a timestamp.
constexpr const char* kTimeFormat = "'%Y-%m-%dT%H:%M:%SZ'";

// The table name must arrive already quoted. The placeholders bind in order of appearance: end
// time, source path, file to read. Since header is false, the first line of the file is kept as a
// message too.
std::string textLogInsert(const std::string& table) {
  return "INSERT INTO " + table +
         " (timestamp, severity, message, source_component)\n"
         "SELECT TRY_STRPTIME(?, " + kTimeFormat + "), NULL, column0, ?\n"
         "FROM read_csv(?, header := false, delim := '', columns := {'column0': 'VARCHAR'}, ignore_errors := true, "
         "strict_mode := false)";
}

// The context pairs come from the parsed object in member order, so a key
// may hold any character; a line that is not JSON keeps its text as the
// message.
std::string jsonLogInsert(const std::string& table) {
  // Here the file to read is bound first and the source path last, the reverse of the text insert.
  // A line with message "start" and context {"cpu":3,"node":"a"} becomes "start [cpu=3 node=a]". A
  // context that is missing, empty or not an object adds no suffix. Valid JSON without a message
  // gives an empty one, which matters because || with NULL would lose the context as well. Blank
  // lines are dropped, and line_no keeps the rest in reading order.
  return "INSERT INTO " + table +
         " (timestamp, severity, message, source_component)\n"
         "WITH src AS (\n"
         "  SELECT row_number() OVER () AS line_no, column0\n"
         "  FROM read_csv(?, header := false, delim := '', columns := {'column0': 'VARCHAR'}, ignore_errors := true)\n"
         "  WHERE column0 IS NOT NULL AND trim(column0) <> ''\n"
         "), parsed AS (\n"
         "  SELECT line_no, column0, CASE WHEN json_valid(column0) THEN column0::JSON END AS j FROM src\n"
         "), ctx AS (\n"
         "  SELECT p.line_no, p.column0, p.j,\n"
         "    (SELECT string_agg(e.key || '=' || COALESCE(json_extract_string(e.value, '$'), 'null'), ' ' ORDER BY e.id)\n"
         "       FROM json_each(CASE WHEN json_type(p.j, '$.context') = 'OBJECT' THEN json_extract(p.j, '$.context') END) AS e\n"
         "    ) AS ctx_pairs\n"
         "  FROM parsed p\n"
         ")\n"
         "SELECT\n"
         "  TRY_STRPTIME(json_extract_string(j, '$.timestamp'), " + kTimeFormat + "),\n"
         "  json_extract_string(j, '$.severity'),\n"
         "  CASE WHEN j IS NULL THEN column0 ELSE COALESCE(json_extract_string(j, '$.message'), '') END ||\n"
         "    CASE WHEN ctx_pairs IS NULL OR ctx_pairs = '' THEN '' ELSE ' [' || ctx_pairs || ']' END,\n"
         "  ?\n"
         "FROM ctx ORDER BY line_no";
}

}  // namespace

Error LogRenderer::Configure(const render::Config& c) {
  config = c;
  return decodeRendererConfig(c, specificConfig);
}

render::OutputSpec LogRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("log", render::CardinalityPerRun, "log", "0.2")}};
}

std::string LogRenderer::EntityFilter() const {
  return specificConfig.EntityFilter.empty() ? "**" : specificConfig.EntityFilter;
}

render::ManifestEntryInfo LogRenderer::NewManifestEntryInfo(const std::string& component_type,
                                                            std::vector<run::RunID> runs) const {
  return outputEntryInfo(config, cdf::ComponentType{component_type, "0.2"}, std::move(runs));
}

// The first error ends the whole pass; tables and manifest entries made for earlier content
// entries are not undone here.
Error LogRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  for (const auto& entry : session.Content().Entries) {
    auto entities = entry.Model->FindEntities(EntityFilter());
    if (!entities.ok()) return entities.error();
    std::vector<cdf::Component> components;
    for (const auto& entity : *entities) {
      auto found = entry.Model->ListEntityComponentsMatching(entity, [](const cdf::Component& c) {
        return c.Type.Name == "log-text" || c.Type.Name == "log-json";
      });
      if (!found.ok()) return found.error();
      components.insert(components.end(), found->begin(), found->end());
    }
    // Components were collected entity by entity; sorting makes the insert order follow the paths
    // instead. Equal paths keep the order in which they were found.
    std::stable_sort(components.begin(), components.end(),
                     [](const cdf::Component& a, const cdf::Component& b) { return a.RelativePath < b.RelativePath; });

    const std::string table = sqlDoubleQuoteString(session.Manifest().AddEntry(NewManifestEntryInfo("log", {entry.ID})));
    if (Error err = execSQL(session, "CREATE TABLE " + table +
                                         " (timestamp TIMESTAMP, severity VARCHAR, message VARCHAR, "
                                         "source_component VARCHAR)"))
      return err;
    // An entry without logs still gets its table, with one row saying so, and the remaining
    // entries are processed as usual.
    if (components.empty()) {
      if (Error err = execSQL(session, "INSERT INTO " + table + " VALUES (NULL, NULL, 'No log files found', NULL)"))
        return err;
      continue;
    }
    const std::string end_time = entry.Model->GetMetadata().EndTime.ToFormattedString();
    for (const auto& c : components) {
      Error err;
      if (c.Type.Name == "log-text") {
        err = execSQL(session, textLogInsert(table), {end_time, c.RelativePath, c.AbsolutePath});
      } else if (c.Type.Name == "log-json") {
        err = execSQL(session, jsonLogInsert(table), {c.AbsolutePath, c.RelativePath});
      } else {
        // The filter above admits just the two handled types, so this branch reports a type that
        // is added there without an insert of its own.
        err = errors::New("unsupported log component type: " + c.Type.Name);
      }
      if (err) return err;
    }
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
