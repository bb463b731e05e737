/*
 * Builds one table from a schema and rows held in the configuration. Configure checks the schema,
 * converts each cell to a typed SQL value and keeps the result in `columns` and `rows`. Initialize
 * only writes these out, so it needs a Configure that succeeded before it. The two members run in
 * parallel: value i of a row belongs to column i.
 */
#include "quarv-engine/renderimpls/dummy.h"

#include <cmath>
#include <set>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A value as it is shown in messages: texts as they are, other values in
// their JSON form.
std::string showValue(const util::OrderedJSON& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Null becomes SQL NULL for each column type. An int column takes 3 and 3.0 but refuses 3.5, a
// float column also takes integers, and a string column takes JSON strings only, so 5 is refused
// there.
Result<render::sql::Value> convertValue(const util::OrderedJSON& v, const dummyRendererColumn& column) {
  auto invalid = [&] {
    return errors::New("invalid value " + showValue(v) + " for dummy renderer " + column.valueType + " column");
  };
  if (v.is_null()) return render::sql::Value{};
  if (column.valueType == "int") {
    if (v.is_number_integer()) {
      // Without this check an unsigned number above INT64_MAX would turn negative in the
      // conversion below.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return invalid();
      return render::sql::Value{v.get<int64_t>()};
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return render::sql::Value{static_cast<int64_t>(d)};
    }
    return invalid();
  }
  if (column.valueType == "float") {
    if (v.is_number()) return render::sql::Value{v.get<double>()};
    return invalid();
  }
  if (v.is_string()) return render::sql::Value{v.get<std::string>()};
  return invalid();
}

}  // namespace

Error DummyRenderer::Configure(const render::Config& c) {
  config = c;
  // Cleared before decoding, so a failed Configure leaves no columns or rows of an earlier one
  // behind.
  columns.clear();
  rows.clear();
  if (Error err = decodeRendererConfig(c, specificConfig)) return err;
  if (!specificConfig.Schema) return errors::New("schema is required");
  if (!specificConfig.Content) return errors::New("content is required");

  // Holds "id" from the start because Initialize adds that column itself. A name that becomes "id"
  // only through sanitising is then caught as a duplicate.
  std::set<std::string> used{"id"};
  std::vector<dummyRendererColumn> built;
  for (const auto& sc : *specificConfig.Schema) {
    if (lower(sc.Name) == "id") return errors::New("a dummy renderer cannot configure an id column");
    std::string name = render::SanitizeTableName(sc.Name);
    if (name.empty()) return errors::New("dummy renderer column name cannot be empty");
    // Compared in lower case because DuckDB treats column names that differ only in case as the
    // same.
    if (!used.insert(lower(name)).second) return errors::New("duplicate dummy renderer column name '" + name + "'");
    const std::string type = lower(sc.Type);
    std::string sql_type;
    if (type == "int") sql_type = "BIGINT";
    else if (type == "float") sql_type = "DOUBLE";
    else if (type == "string") sql_type = "VARCHAR";
    else return errors::New("unknown column type '" + sc.Type + "'");
    built.push_back(dummyRendererColumn{sc.Name, std::move(name), type, std::move(sql_type)});
  }

  std::vector<std::vector<render::sql::Value>> values;
  for (const auto& row : *specificConfig.Content) {
    std::vector<render::sql::Value> out;
    for (const auto& col : built) {
      // Looked up by the configured name, not the sanitised one. A missing key gives NULL, as an
      // explicit null does, and keys outside the schema are never read.
      auto it = row.find(col.inputName);
      if (it == row.end()) {
        out.emplace_back();
        continue;
      }
      auto v = convertValue(it->second, col);
      if (!v.ok()) return v.error();
      out.push_back(std::move(v).value());
    }
    values.push_back(std::move(out));
  }
  columns = std::move(built);
  rows = std::move(values);
  return nullptr;
}

render::OutputSpec DummyRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("table", render::CardinalityOne, "custom_table", "0.1.0")}};
}

Error DummyRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  const std::string table = sqlDoubleQuoteString(
      session.Manifest().AddEntry(outputEntryInfo(config, cdf::ComponentType{"custom_table", "0.1.0"}, allRuns(session))));
  std::string defs = "id BIGINT PRIMARY KEY", names = "id", marks = "?";
  for (const auto& c : columns) {
    defs += ", " + sqlDoubleQuoteString(c.name) + " " + c.sqlType;
    names += ", " + sqlDoubleQuoteString(c.name);
    marks += ", ?";
  }
  if (Error err = execSQL(session, "CREATE TABLE " + table + " (" + defs + ")"))
    return errors::Wrap("failed to create table", err);
  const std::string insert = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
  for (size_t j = 0; j < rows.size(); ++j) {
    // The row's index, counted from 0, is the id. It goes first to match the order of `names` and
    // `marks`.
    std::vector<render::sql::Value> args{static_cast<int64_t>(j)};
    args.insert(args.end(), rows[j].begin(), rows[j].end());
    if (Error err = execSQL(session, insert, args))
      return errors::Wrap("failed to insert row " + std::to_string(j), err);
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
