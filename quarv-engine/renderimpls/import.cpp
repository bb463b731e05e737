/*
 * Loads a JSON or CSV file into a table of the session database by running SQL that receives the
 * file's path as a bound parameter. Both loaders share one helper that prepares, runs and closes a
 * statement. The CSV loader goes over the file twice: it first sniffs the columns to settle a type
 * for each, then creates the table with those types.
 */
#include "quarv-engine/renderimpls/import.h"

#include "quarv-engine/context/context.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {
// The statement is closed whether or not the query succeeded, and before the caller reads the
// rows, so the result has to stay readable without its statement.
Result<render::sql::Rows> queryOn(render::Database& db, const std::string& sql, const std::string& path) {
  const Context ctx = Context::Background();
  auto stmt = db.Conn()->Prepare(ctx, sql);
  if (!stmt.ok()) return stmt.error();
  auto rows = (*stmt)->Query(ctx, {path});
  (*stmt)->Close();
  return rows;
}
}  // namespace

Error ReadJSONAutoWithLargeObjectSize(const std::string& path, render::Database& db, const std::string& table) {
  const std::string sql = "CREATE OR REPLACE TABLE " + sqlDoubleQuoteString(table) +
                          " AS SELECT * FROM read_json_auto(?, maximum_object_size=" + kMaxJSONObjectSize + ")";
  auto rows = queryOn(db, sql, path);
  return rows.ok() ? nullptr : rows.error();
}

Error ReadVarcharDoubleCSVIntoDB(const std::string& path, const std::vector<std::string>& varchar_columns,
                                 render::Database& db, const std::string& table) {
  std::string names;
  for (const auto& c : varchar_columns) {
    if (!names.empty()) names += ", ";
    names += sqlQuoteString(c);
  }
  // An empty IN list is not valid SQL; no name then matches.
  const std::string in_list = names.empty() ? "NULL" : names;
  // Yields the types in file order, because read_csv below takes the list by position. For columns
  // id, name, score and varchar_columns {name} the list becomes double, varchar, double. Names
  // compare case-sensitively, and a listed name that the file lacks has no effect.
  const std::string sniff =
      "SELECT UNNEST(LIST_TRANSFORM(\n"
      "  Columns,\n"
      "  lambda c: case when c.name in (" + in_list + ") then 'varchar' else 'double' end\n"
      ")) from sniff_csv(?)";
  std::vector<std::string> types;
  {
    auto rows = queryOn(db, sniff, path);
    if (!rows.ok()) return rows.error();
    for (size_t i = 0; i < rows->RowCount(); ++i) types.push_back(rows->At(i, 0).value_or("varchar"));
  }
  std::string type_list;
  for (const auto& t : types) {
    if (!type_list.empty()) type_list += ", ";
    // Only the two words the query above can produce reach the statement.
    type_list += (t == "varchar") ? "varchar" : "double";
  }
  const std::string create = "CREATE TABLE " + sqlDoubleQuoteString(table) +
                             " AS\n"
                             "SELECT *\n"
                             "FROM read_csv(\n"
                             "  ?,\n"
                             "  types := [" + type_list + "])";
  auto rows = queryOn(db, create, path);
  return rows.ok() ? nullptr : rows.error();
}

}  // namespace lumetra::renderimpls
