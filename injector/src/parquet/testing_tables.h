#pragma once
// Reading the JFR tables back in tests, through DuckDB.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "parquet/table_writer.h"

namespace lumetra::injector::testing {

// Each row of a query as "a|b|…", NULL for a null value.
inline std::vector<std::string> query_lines(const std::string& sql) {
  auto result = corlith::parquet::query_text(sql);
  EXPECT_TRUE(result.is_ok()) << result.status().text();
  std::vector<std::string> rows;
  if (!result.is_ok()) return rows;
  for (const auto& row : result.value().rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) line += (c ? "|" : "") + row[c].value_or("NULL");
    rows.push_back(line);
  }
  return rows;
}

// `path` as an SQL string literal.
inline std::string sql_path(const std::filesystem::path& path) {
  return corlith::parquet::sql_string_literal(path.string());
}

// read_parquet(…) of a table under the output directory `out`.
inline std::string table_source(const std::filesystem::path& out, const std::string& table) {
  const std::filesystem::path file = table == "jfr_recordings" ? out / "metadata/jfr_recordings.parquet"
                                                               : out / "events" / (table + ".parquet");
  return "read_parquet(" + sql_path(file) + ")";
}

}  // namespace lumetra::injector::testing
