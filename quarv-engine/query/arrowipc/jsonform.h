#pragma once
// Record batches read by StreamReader as JSON values, one object per row:
//
//   null of any type            null
//   boolean                     true / false
//   integers, durations         number
//   floating point              number; NaN, +Inf, -Inf as the texts "NaN", "+Inf", "-Inf"
//   decimal                     text of the decimal number ("-12.500")
//   string                      text
//   binary, fixed-size binary   Base64 text
//   date                        "YYYY-MM-DD"
//   time of day                 "hh:mm:ss[.fraction]" (up to nine digits, trailing zeros dropped)
//   timestamp                   "YYYY-MM-DDThh:mm:ss[.fraction]" followed, when the column has a
//                               time zone, by its offset (Z for UTC, +hh:mm, -hh:mm, with :ss when
//                               the offset has seconds); a year outside 0..9999 gives the raw count
//   interval                    {"months","days","nanoseconds"} (month-day-nanosecond),
//                               {"months"} (year-month), {"days","milliseconds"} (day-time)
//   list, fixed-size list       array
//   struct                      object keyed by field name; a field whose name an earlier
//                               field has (the "" of an unnamed struct) is keyed "v<position>"
//   map                         array of {"key", "value"} objects
//   dictionary-encoded          the dictionary value
//
// Time zones given by name other than UTC (and its aliases) are shown as
// the same instant in UTC ("Z"); fixed offsets are applied.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/query/arrowipc/reader.h"

namespace lumetra::query::arrowipc {

// The JSON form of value `i` of `a`; integers keep their exact value.
nlohmann::ordered_json ValueJSON(const Array& a, int64_t i);

// The rows of `batch` as objects keyed by column name; of several columns
// with one name, the last one's value is kept.
std::vector<nlohmann::ordered_json> RowsJSON(const RecordBatch& batch);

// The unscaled integer of a decimal value (16 or 32 little-endian bytes)
// as decimal digits with a leading "-" when negative.
std::string DecimalDigits(const uint8_t* bytes, int width);

}  // namespace lumetra::query::arrowipc
