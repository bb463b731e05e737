#pragma once
// Table import helpers: DuckDB reads a file straight into a session table.
// The path is the statement's only parameter; DuckDB's error is returned
// unchanged. The table name is the caller's and is written into the
// statement quoted as an identifier.

#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/database.h"

namespace lumetra::renderimpls {

// The largest single JSON value ReadJSONAutoWithLargeObjectSize lets
// through: 250 MiB.
inline constexpr const char* kMaxJSONObjectSize = "262144000";

// Creates or replaces `table` from the JSON file, so a fixed scratch name may
// be reused.
Error ReadJSONAutoWithLargeObjectSize(const std::string& path, render::Database& db, const std::string& table);

// Creates `table` (which must not exist yet) from the CSV file with every
// column typed VARCHAR when its name is one of `varchar_columns`, else DOUBLE,
// in file order.
Error ReadVarcharDoubleCSVIntoDB(const std::string& path, const std::vector<std::string>& varchar_columns,
                                 render::Database& db, const std::string& table);

}  // namespace lumetra::renderimpls
