#include "quarv-engine/renderimpls/compareflattable.h"

#include <algorithm>
#include <set>

#include "quarv-engine/render/datasource.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kDefaultType = "flat_table";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

const std::set<std::string>& numericTypes() {
  static const std::set<std::string> types = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                              "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
                                              "FLOAT",    "DOUBLE",    "DECIMAL"};
  return types;
}

std::string qi(const std::string& name) { return sqlDoubleQuoteString(name); }

}  // namespace

Error CompareFlatTableConfig::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("input_component_type", InputComponentType)) return err;
  if (Error err = r.Get("output_component_type", OutputComponentType)) return err;
  if (Error err = r.Get("join_columns", JoinColumns)) return err;
  if (Error err = r.Get("fixed_columns", FixedColumns)) return err;
  if (Error err = r.Get("compare_columns", CompareColumns)) return err;
  return r.Get("ignore_columns", IgnoreColumns);
}

Error CompareFlatTable::Configure(const render::Config& config) {
  config_ = config;
  auto decoded = util::DecodeJSONWithHook<CompareFlatTableConfig>(config.JSON, render::DataSourceDecodeHook);
  if (!decoded.ok()) return errors::Wrap("failed to parse config '" + config.JSON + "'", decoded.error());
  specificConfig_ = std::move(*decoded);
  if (specificConfig_.JoinColumns.empty()) return errors::New("join_columns cannot be empty in config");
  if (specificConfig_.CompareColumns.empty()) return errors::New("compare_columns cannot be empty in config");
  inputComponentTypeName_ =
      specificConfig_.InputComponentType.empty() ? kDefaultType : specificConfig_.InputComponentType;
  outputComponentTypeName_ =
      specificConfig_.OutputComponentType.empty() ? kDefaultType : specificConfig_.OutputComponentType;
  return nullptr;
}

render::InputSpec CompareFlatTable::GetInputSpec() const {
  return {{outputPort("flat_tables", render::CardinalityPerRun,
                      inputComponentTypeName_.empty() ? kDefaultType : inputComponentTypeName_, kVersion)}};
}

render::OutputSpec CompareFlatTable::GetOutputSpec() const {
  return {{outputPort("delta_flat_table", render::CardinalityOne,
                      outputComponentTypeName_.empty() ? kDefaultType : outputComponentTypeName_, kVersion)}};
}

render::ManifestEntryInfo CompareFlatTable::NewManifestEntryInfo(const std::string& component_type,
                                                                 std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, kVersion}, std::move(runs));
}

Result<std::vector<std::string>> CompareFlatTable::expandCompareColumns(render::Session& session,
                                                                        const std::string& table) const {
  // The table is addressed by bound name within the session's own database
  // and schema, so no name needs to be parsed as SQL.
  auto rows = querySQL(session,
                       "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
                       "AND schema_name = current_schema() AND table_name = ? ORDER BY column_index",
                       {table});
  if (!rows.ok()) return errors::Wrap("failed to get table columns", rows.error());
  std::set<std::string> excluded;
  for (const auto* list : {&specificConfig_.FixedColumns, &specificConfig_.JoinColumns, &specificConfig_.IgnoreColumns})
    for (const auto& c : *list) excluded.insert(lower(c));
  std::vector<std::string> out;
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    const auto& name = rows->At(i, 0);
    const auto& type = rows->At(i, 1);
    if (!name || !type) return errors::New("failed to scan column name: NULL column name or type");
    if (excluded.count(lower(*name)) || !numericTypes().count(upper(*type))) continue;
    out.push_back(*name);
  }
  return out;
}

Error CompareFlatTable::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  const auto* refs = inputTables(inputs, "flat_tables");
  if (refs == nullptr) return errors::New("flat_tables data source not found in renderer config");
  if (refs->size() != 2) return errors::New("expected exactly 2 flat tables, got " + std::to_string(refs->size()));
  std::vector<render::ManifestEntry> entries;
  for (const auto& ref : *refs) {
    auto entry = session.Manifest().GetEntry(ref.Name);
    if (!entry.ok()) return errors::Wrap("failed to get table entry \"" + ref.Name + "\"", entry.error());
    entries.push_back(std::move(*entry));
  }
  const auto& a = entries[0].Info().ComponentType();
  const auto& b = entries[1].Info().ComponentType();
  if (a.SchemaVersion != b.SchemaVersion)
    return errors::New("mismatched component schema versions: " + a.Name + " (" + a.SchemaVersion + ") vs " + b.Name +
                       " (" + b.SchemaVersion + ")");
  std::vector<TableData> tables;
  for (const auto& e : entries) tables.push_back(TableData{e.TableName(), e.Info().AssociatedContent()});
  return createOutputTable(session, tables);
}

Error CompareFlatTable::createOutputTable(render::Session& session, const std::vector<TableData>& tables) {
  if (tables.size() != 2)
    return errors::New("invalid number of tables: this renderer expects 2 flat tables coresponding to the 2 runs");
  std::vector<run::RunID> runs = tables[0].RunIDs;
  runs.insert(runs.end(), tables[1].RunIDs.begin(), tables[1].RunIDs.end());
  const std::string output = session.Manifest().AddEntry(NewManifestEntryInfo(outputComponentTypeName_, runs));

  std::vector<std::string> compare = specificConfig_.CompareColumns;
  if (compare.size() == 1 && compare[0] == "*") {
    auto base = expandCompareColumns(session, tables[0].Name);
    if (!base.ok()) return errors::Wrap("failed to expand compare columns in " + tables[0].Name, base.error());
    auto other = expandCompareColumns(session, tables[1].Name);
    if (!other.ok()) return errors::Wrap("failed to expand compare columns in " + tables[1].Name, other.error());
    const std::set<std::string> in_base(base->begin(), base->end());
    compare.clear();
    for (const auto& c : *other)
      if (in_base.count(c)) compare.push_back(c);
  }

  std::string condition;
  for (const auto& c : specificConfig_.JoinColumns)
    condition += (condition.empty() ? "" : " AND ") + ("t1." + qi(c) + " = t2." + qi(c));
  std::vector<std::string> items = {"CASE WHEN " + condition + " THEN 0 WHEN t1." +
                                    qi(specificConfig_.JoinColumns.front()) +
                                    " IS NOT NULL THEN 1 ELSE 2 END AS exclusivity"};
  for (const auto& c : specificConfig_.JoinColumns)
    items.push_back("COALESCE(t1." + qi(c) + ", t2." + qi(c) + ") AS " + qi(c));
  for (const auto& c : specificConfig_.FixedColumns) {
    items.push_back("t1." + qi(c) + " AS " + qi(c + "_1"));
    items.push_back("t2." + qi(c) + " AS " + qi(c + "_2"));
  }
  for (const auto& c : compare) {
    const std::string t1 = "t1." + qi(c), t2 = "t2." + qi(c);
    items.push_back(t1 + " AS " + qi(c + "_1"));
    items.push_back(t2 + " AS " + qi(c + "_2"));
    items.push_back(t2 + " - " + t1 + " AS " + qi(c + "_delta"));
    items.push_back("CASE WHEN " + t1 + " = 0 THEN NULL ELSE (" + t2 + " - " + t1 + ") * 100.0 / " + t1 + " END AS " +
                    qi(c + "_delta_percentage"));
  }
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "" : ",\n") + item;
  return execSQL(session, "CREATE TABLE " + qi(output) + " AS SELECT " + list + " FROM " + qi(tables[0].Name) +
                              " AS t1 FULL OUTER JOIN " + qi(tables[1].Name) + " AS t2 ON " + condition);
}

}  // namespace lumetra::renderimpls
