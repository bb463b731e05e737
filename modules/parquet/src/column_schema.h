#pragma once
// A table's columns in DuckDB's terms: their names, types and compression,
// and the SQL texts the writer's statements are made of. Internal to the
// Parquet writer.

#include <duckdb.h>

#include <string>
#include <string_view>
#include <vector>

#include "parquet/table_writer.h"

namespace corlith::parquet {

std::string quoted_identifier(std::string_view name);

/// The DuckDB type of a column of `type`; the caller destroys it.
duckdb_logical_type logical_type(column_type_t type);

const char* type_name(column_type_t type);

const char* compression_name(compression_t compression);

/// DuckDB's column names are case-insensitive: two that differ in case only
/// are the same column.
status_t check_unique_names(const std::vector<column_spec_t>& columns);

/// `text` as an SQL expression of that text: a string literal, with NUL
/// characters (which a statement's text cannot hold) joined in as chr(0).
std::string sql_text_expression(std::string_view text);

}  // namespace corlith::parquet
