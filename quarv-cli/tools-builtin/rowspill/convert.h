#pragma once
// rowspill's conversion: one Parquet file, read through DuckDB in batches of
// at most 65536 rows, written as one compact JSON array of row objects
// (Convert) or checked as a table of CPU counter series (ConvertCounterSeries).
//
// JSON conventions: members in byte order of their keys; strings with "<",
// ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 as \ufffd; integers
// exact; floating-point numbers in their shortest round-trip form (plain
// from 1e-6 up to below 1e21, else exponent notation such as 1e-7 or
// 1e+21); NaN and the infinities as the strings "NaN", "+Inf" and "-Inf".
// Values are written by the DuckDB type of their column, which stands in for
// the Arrow type of the file's columns.

#include <duckdb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::rowspill {

// Receives the output text in order; an error ends the conversion.
using Writer = std::function<Error(std::string_view)>;

inline constexpr uint64_t kBatchRows = 65536;

// Writes every row of the Parquet file at `path` as one JSON array and a
// line feed. Earlier batches may have been written when a later one fails.
Error Convert(const std::string& path, const Writer& out);

// Checks that the file is a table of counter series (one column each of
// "start_timestamp", "end_timestamp", "device_no", "thread" of an integer
// type and "value" of an integer or floating type) and writes
// {"valid":...,"device_nos":[...]} and a line feed.
Error ConvertCounterSeries(const std::string& path, const Writer& out);

// One cell as a finite number; false for null, NaN, infinities and
// non-numeric columns.
bool numericValue(duckdb_vector column, duckdb_type type, uint64_t row, double* value);

// One cell as a non-negative integer below 2^53; false (and 0) otherwise.
bool unsignedIntegerValue(duckdb_vector column, duckdb_type type, uint64_t row, uint64_t* value);

// The JSON number of a double or of a float (shortest form at that width).
void AppendFloat(std::string& out, double value, bool single);

}  // namespace lumetra::tools::rowspill
