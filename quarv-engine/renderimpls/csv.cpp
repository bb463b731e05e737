#include "quarv-engine/renderimpls/csv.h"

#include <regex>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

namespace {

// The first record of a CSV stream (',' separated, '"' quoting with ""
// for a quote inside), read up to the end of the line outside quotes.
Result<std::vector<std::string>> readCSVHeader(const cdf::Component& component) {
  auto stream = component.Open();
  if (!stream.ok()) return stream.error();
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, pending_quote = false, done = false;
  char buf[4096];
  while (!done) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n.ok()) {
      (void)(*stream)->Close();
      return n.error();
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n && !done; ++i) {
      const char c = buf[i];
      if (quoted) {
        if (pending_quote) {
          pending_quote = false;
          if (c == '"') {
            field.push_back('"');
            continue;
          }
          quoted = false;  // the quote closed the field; handle c below
        } else if (c == '"') {
          pending_quote = true;
          continue;
        } else {
          field.push_back(c);
          continue;
        }
      }
      if (c == '"' && field.empty()) {
        quoted = true;
      } else if (c == ',') {
        fields.push_back(std::move(field));
        field.clear();
      } else if (c == '\n') {
        done = true;
      } else if (c != '\r') {
        field.push_back(c);
      }
    }
  }
  if (Error err = (*stream)->Close()) return err;
  if (!field.empty() || !fields.empty()) fields.push_back(std::move(field));
  return fields;
}

// The SQL type of a call-path CSV column.
const char* callPathColumnType(const std::string& name) {
  if (name == "uid" || name == "image" || name == "symbol" || name == "inlined from") return "VARCHAR";
  if (name == "depth" || name == "node id" || name == "parent node id") return "BIGINT";
  return "DOUBLE";
}

// Loads an analyser call-path CSV: its header gives the columns, every
// column is read as text in the analyser's dialect, the group key lines
// ("Core: N", "Process ID: N", "Thread UID: N", one field each) are left
// out, and the columns are then cast to their types.
Error createCallPathTable(render::Session& session, const std::string& table, const cdf::Component& component) {
  auto header = readCSVHeader(component);
  if (!header.ok()) return header.error();
  if (header->empty()) return errors::New("call-path CSV '" + component.RelativePath + "' has no header line");
  std::string columns, selects, rest_null;
  for (size_t i = 0; i < header->size(); ++i) {
    const std::string& name = (*header)[i];
    if (i > 0) {
      columns += ", ";
      selects += ", ";
      if (!rest_null.empty()) rest_null += " AND ";
      rest_null += sqlDoubleQuoteString(name) + " IS NULL";
    }
    columns += sqlQuoteString(name) + ": 'VARCHAR'";
    const std::string type = callPathColumnType(name);
    // An empty cell of a number column is a missing value.
    const std::string cell = type == std::string("VARCHAR") ? sqlDoubleQuoteString(name)
                                                            : "NULLIF(" + sqlDoubleQuoteString(name) + ", '')";
    selects += "CAST(" + cell + " AS " + type + ") AS " + sqlDoubleQuoteString(name);
  }
  const std::string first = sqlDoubleQuoteString(header->front());
  std::string group_line = "regexp_full_match(COALESCE(" + first + ", ''), '(Core|Process ID|Thread UID): -?[0-9]+')";
  if (!rest_null.empty()) group_line += " AND " + rest_null;
  const std::string sql = "CREATE TABLE " + sqlDoubleQuoteString(table) + " AS SELECT " + selects +
                          " FROM read_csv(?, header := true, auto_detect := false, delim := ',', quote := '\"', "
                          "escape := '\"', null_padding := true, parallel := false, columns := {" +
                          columns + "}) WHERE NOT (" + group_line + ")";
  return execSQL(session, sql, {component.AbsolutePath});
}

}  // namespace

Error CSVRenderer::Configure(const render::Config& c) {
  config = c;
  return decodeRendererConfig(c, specificConfig);
}

render::OutputSpec CSVRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("csv", render::CardinalityPerRun, "flat_table", "1.0")}};
}

Error CSVRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  for (const auto& entry : session.Content().Entries) {
    auto component = entry.Model->ResolveComponent(specificConfig.Component);
    if (!component.ok()) return component.error();
    const std::string table =
        session.Manifest().AddEntry(outputEntryInfo(config, cdf::ComponentType{"flat_table", "1.0"}, {entry.ID}));
    Error err;
    if (component->Type.Name == kCallPathCSVComponentType) {
      err = createCallPathTable(session, table, *component);
    } else {
      err = execSQL(session, "CREATE TABLE " + sqlDoubleQuoteString(table) + " AS SELECT * FROM read_csv(?)",
                    {component->AbsolutePath});
    }
    if (err) return err;
  }
  return nullptr;
}

render::OutputSpec ZORSKCSVRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort(
      "csv", render::CardinalityPerRun, "flat_table", "1.0",
      "ZORSK measurements with explicit units: decimal bandwidths (GB/s, MB/s), data sizes in bytes, and latencies "
      "in ns.")}};
}

std::string zorskColumnName(std::string_view base_name, size_t position, const std::string& column) {
  std::string name;
  bool relabelled = false;
  for (const auto& [from, to] : ZORSKColumnRelabels) {
    if (column == from) {
      name = std::string(to);
      relabelled = true;
      break;
    }
  }
  if (!relabelled) {
    static const std::regex kBW("\\bBW\\b");
    name = std::regex_replace(column, kBW, "bandwidth");
  }
  std::string_view unit;
  if (base_name == "cross-numa-bandwidth.csv") unit = " [GB/s]";
  if (base_name == "idle-latency.csv") unit = " [ns]";
  if (!unit.empty()) {
    if (position == 0) return "column0";
    if (column.find(" [") == std::string::npos) return column + std::string(unit);
  }
  return name;
}

Error ZORSKCSVRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  if (Error err = CSVRenderer::Initialize(session, inputs)) return err;
  std::string base = util::BasePath(specificConfig.Component);
  if (base.size() > 3 && base.ends_with(".zst")) base.resize(base.size() - 4);

  std::vector<std::string> tables;
  for (const auto& e : session.Manifest().Entries())
    if (e.Info().RendererIdentity().Equals(config.Identity)) tables.push_back(e.TableName());

  for (const auto& table : tables) {
    const std::string quoted = sqlDoubleQuoteString(table);
    auto rows = querySQL(session, "SELECT * FROM " + quoted + " LIMIT 0");
    if (!rows.ok()) return rows.error();
    const std::vector<std::string> columns = rows->Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string renamed = zorskColumnName(base, i, columns[i]);
      if (renamed == columns[i]) continue;
      if (Error err = execSQL(session, "ALTER TABLE " + quoted + " RENAME COLUMN " + sqlDoubleQuoteString(columns[i]) +
                                           " TO " + sqlDoubleQuoteString(renamed)))
        return err;
    }
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
