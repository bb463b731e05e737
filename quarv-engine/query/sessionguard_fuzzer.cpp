// libFuzzer entry over the check of a render session's client SQL: the check
// never crashes, and what it lets through DuckDB splits into the same
// statements; what DuckDB's parser refuses, the check refuses too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <duckdb.h>

#include "quarv-engine/query/sessionguard.h"

namespace {

// One connection of an in-memory instance for the whole run.
struct Instance {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  Instance() {
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) std::abort();
  }
  ~Instance() {
    duckdb_disconnect(&conn);
    duckdb_close(&db);
  }
};

duckdb_connection Connection() {
  static Instance instance;
  return instance.conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  lumetra::query::SessionScope scope{"vek_memory", "s3"};
  auto checked = lumetra::query::CheckSessionSQL(sql, scope);
  // DuckDB reads C strings: the two can only agree on texts without NUL.
  if (sql.find('\0') != std::string::npos || size > lumetra::query::kMaxSessionQueryBytes) return 0;
  duckdb_extracted_statements ex = nullptr;
  const idx_t n = duckdb_extract_statements(Connection(), sql.c_str(), &ex);
  const char* err = n == 0 ? duckdb_extract_statements_error(ex) : nullptr;
  const bool parser_error = err != nullptr && std::strstr(err, "Parser Error") != nullptr;
  if (checked.ok()) {
    if (parser_error) {  // the check took what DuckDB cannot read
      std::fprintf(stderr, "accepted, but DuckDB: %s\n", err);
      std::abort();
    }
    if (n != 0 && n != checked->size()) {
      std::fprintf(stderr, "%zu statement(s) checked, %zu for DuckDB: %.200s\n", checked->size(), static_cast<size_t>(n), sql.c_str());
      std::abort();
    }
  }
  duckdb_destroy_extracted(&ex);
  return 0;
}
