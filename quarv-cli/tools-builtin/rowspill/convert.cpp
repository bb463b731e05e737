/*
 * Reads a Parquet file through an in-memory DuckDB and writes its rows as a JSON array, or a short
 * validity summary for a counter series. Both entry points open a RecordReader, which runs a
 * streaming query and turns each column type into a Plan; for Convert, AppendValue walks plan and
 * vector together to build the text. Files with INT96 columns or invalid UTF-8 strings are copied
 * with an edited footer, and the copy is queried instead. Readers share one database but have
 * their own connections. After Next returns null, Failure tells an error from the end.
 */
#include "quarv-cli/tools-builtin/rowspill/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "parquet/compact_protocol.h"
#include "parquet/table_writer.h"
#include "quarv-cli/tools-builtin/toolsupport/arrowschema.h"
#include "quarv-cli/tools-builtin/toolsupport/text.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::tools::rowspill {

namespace {

// ---------------------------------------------------------------------------
// DuckDB access

class Database {
 public:
  // One database serves the whole process and is opened by the first call. A failed opening is
  // remembered in error_, so later calls return the same message without trying again.
  static Result<duckdb_database> Get() {
    static Database instance;
    if (!instance.error_.empty()) return errors::New(instance.error_);
    return instance.db_;
  }

 private:
  Database() {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) != DuckDBSuccess) {
      error_ = "cannot create a DuckDB configuration";
      return;
    }
    // With both settings off, DuckDB does not fetch or load known extensions on its own during a
    // query.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    // Convert writes rows as they arrive, so they must arrive in file order; without this setting
    // DuckDB may reorder them when it reads in parallel.
    duckdb_set_config(config, "preserve_insertion_order", "true");
    char* error = nullptr;
    // A null path opens a database in memory. On failure the message is the caller's to free, and
    // db_ is reset so that the destructor has nothing to close.
    if (duckdb_open_ext(nullptr, &db_, config, &error) != DuckDBSuccess) {
      error_ = error != nullptr ? error : "cannot open DuckDB";
      duckdb_free(error);
      db_ = nullptr;
    }
    duckdb_destroy_config(&config);
  }
  ~Database() {
    if (db_ != nullptr) duckdb_close(&db_);
  }

  duckdb_database db_ = nullptr;
  std::string error_;
};

// Owns one connection. RecordReader declares it as its first member, so it is disconnected last,
// after the result and the statement made from it are gone.
struct Connection {
  duckdb_connection c = nullptr;
  ~Connection() {
    if (c != nullptr) duckdb_disconnect(&c);
  }
};


// ---------------------------------------------------------------------------
// How the values of a column are written

struct Plan {
  // Selects the case of AppendValue that reads the vector, unless `text` or `int96` is set, as
  // those are tested first.
  duckdb_type type = DUCKDB_TYPE_INVALID;
  bool json = false;               // VARCHAR with the JSON alias: embedded as is
  bool text = false;               // BLOB read from a UTF-8 column (see PatchedFooter)
  bool int96 = false;              // BLOB of the 12 bytes of an INT96 timestamp (see PatchedFooter)
  uint8_t scale = 0;               // DECIMAL
  uint8_t width = 0;               // DECIMAL precision
  // DuckDB keeps a DECIMAL or an ENUM index in an integer whose width depends on the type. Reading
  // at another width would step through the data array wrongly.
  duckdb_type internal = DUCKDB_TYPE_INVALID;  // DECIMAL storage, ENUM index
  std::vector<std::string> enum_values;
  uint64_t array_size = 0;
  std::vector<std::string> names;  // STRUCT and UNION member names
  std::vector<size_t> order;       // STRUCT members in byte order of names, last of equal names
  // LIST and ARRAY have one child, MAP has the key and then the value, and STRUCT and UNION have
  // one child per entry of `names`, at the same index.
  std::vector<Plan> children;
};

// Takes ownership of a string allocated by DuckDB: it is copied and then freed. Null becomes an
// empty string.
std::string TakeString(char* text) {
  std::string s = text != nullptr ? text : "";
  duckdb_free(text);
  return s;
}

// Member indexes of `names` in ascending byte order, one per name (the last).
std::vector<size_t> KeyOrder(const std::vector<std::string>& names) {
  // Later indexes overwrite earlier ones and the map sorts by name: {"b", "a", "b"} gives a=1 and
  // b=2, so the result is {1, 2}.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < names.size(); ++i) last[names[i]] = i;
  std::vector<size_t> order;
  for (const auto& [name, index] : last) order.push_back(index);
  return order;
}

// Copies what the writers need out of a DuckDB type, calling itself for nested types. `type` stays
// the caller's to destroy, while the child types fetched here are owned and are destroyed once
// their plan is built.
Plan MakePlan(duckdb_logical_type type) {
  Plan p;
  p.type = duckdb_get_type_id(type);
  switch (p.type) {
    case DUCKDB_TYPE_VARCHAR: {
      p.json = TakeString(duckdb_logical_type_get_alias(type)) == "JSON";
      break;
    }
    case DUCKDB_TYPE_DECIMAL:
      p.width = duckdb_decimal_width(type);
      p.scale = duckdb_decimal_scale(type);
      p.internal = duckdb_decimal_internal_type(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      p.internal = duckdb_enum_internal_type(type);
      const uint32_t n = duckdb_enum_dictionary_size(type);
      // Stored in dictionary order, so that the index found in a row leads straight to its text.
      for (uint32_t i = 0; i < n; ++i) p.enum_values.push_back(TakeString(duckdb_enum_dictionary_value(type, i)));
      break;
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
      duckdb_logical_type child = p.type == DUCKDB_TYPE_LIST ? duckdb_list_type_child_type(type) : nullptr;
      if (p.type == DUCKDB_TYPE_MAP) {
        // A map is a list of {key, value} entries.
        duckdb_logical_type key = duckdb_map_type_key_type(type);
        duckdb_logical_type value = duckdb_map_type_value_type(type);
        p.children.push_back(MakePlan(key));
        p.children.push_back(MakePlan(value));
        duckdb_destroy_logical_type(&key);
        duckdb_destroy_logical_type(&value);
      } else {
        p.children.push_back(MakePlan(child));
        duckdb_destroy_logical_type(&child);
      }
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      p.array_size = duckdb_array_type_array_size(type);
      duckdb_logical_type child = duckdb_array_type_child_type(type);
      p.children.push_back(MakePlan(child));
      duckdb_destroy_logical_type(&child);
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        p.names.push_back(TakeString(duckdb_struct_type_child_name(type, i)));
        duckdb_logical_type child = duckdb_struct_type_child_type(type, i);
        p.children.push_back(MakePlan(child));
        duckdb_destroy_logical_type(&child);
      }
      // `names` and `children` keep the declared order, because DuckDB numbers the child vectors
      // that way. `order` decides just the sequence of writing and which of several equal names is
      // kept.
      p.order = KeyOrder(p.names);
      break;
    }
    case DUCKDB_TYPE_UNION: {
      const idx_t n = duckdb_union_type_member_count(type);
      for (idx_t i = 0; i < n; ++i) {
        p.names.push_back(TakeString(duckdb_union_type_member_name(type, i)));
        duckdb_logical_type child = duckdb_union_type_member_type(type, i);
        p.children.push_back(MakePlan(child));
        duckdb_destroy_logical_type(&child);
      }
      break;
    }
    default:
      break;
  }
  return p;
}

// DuckDB leaves out the validity mask when a vector has no nulls, so a null mask means that the
// row is valid.
bool Valid(duckdb_vector v, uint64_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

// T must be the type in which DuckDB stores the column. Nothing checks it, and a wrong width would
// read other rows' bytes.
template <typename T>
T At(duckdb_vector v, uint64_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(v))[row];
}

std::string_view StringAt(duckdb_vector v, uint64_t row) {
  // Points at the element inside the vector, not at a copy: DuckDB keeps short strings within the
  // struct itself, so a view into a local copy would dangle. The view lasts as long as the chunk.
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  return std::string_view(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters, so the conversion cannot run out of room and its
  // error code is not looked at.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt128(std::string& out, __int128 v) {
  // Besides being quicker, this branch handles zero, for which the digit loop below would produce
  // nothing.
  if (v >= INT64_MIN && v <= INT64_MAX) {
    AppendInteger(out, static_cast<int64_t>(v));
    return;
  }
  const bool negative = v < 0;
  // Negated as an unsigned number, because the smallest 128-bit value has no positive counterpart
  // in the signed type.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u > 0) {
    // Digits come out lowest first, so they are gathered separately and appended in reverse.
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (negative) out += '-';
  out.append(digits.rbegin(), digits.rend());
}

void AppendUInt128(std::string& out, unsigned __int128 u) {
  // Zero takes this branch too; the loop below would leave it without a digit.
  if (u <= UINT64_MAX) {
    AppendInteger(out, static_cast<uint64_t>(u));
    return;
  }
  std::string digits;
  while (u > 0) {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  out.append(digits.rbegin(), digits.rend());
}

__int128 HugeAt(duckdb_vector v, uint64_t row) {
  const duckdb_hugeint h = At<duckdb_hugeint>(v, row);
  // `lower` is unsigned and is widened with zeros, so its top bit cannot spill into the upper
  // half; the sign comes from `upper` alone.
  return (static_cast<__int128>(h.upper) << 64) | static_cast<__int128>(h.lower);
}

// A decimal of `digits` (no sign) times 10^-scale in general notation with
// at most `precision` significant digits, without trailing zeros.
std::string DecimalText(__int128 unscaled, int scale, int precision) {
  const bool negative = unscaled < 0;
  std::string digits;
  AppendInt128(digits, negative ? -unscaled : unscaled);
  if (digits == "0") return "0";
  // The power of ten of the first digit, taken before trailing zeros are dropped because those
  // digits count: 12300 with scale 2 has five digits, so the exponent is 2 and the text is 123.
  const int exponent = static_cast<int>(digits.size()) - 1 - scale;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Scientific form for very small values: 1 with scale 5 has exponent -5 and becomes "1e-05", the
  // exponent having at least two digits.
  if (exponent < -4 || exponent >= std::max(precision, 1)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int e = std::abs(exponent);
    if (e < 10) out += '0';
    out += std::to_string(e);
    return out;
  }
  if (exponent < 0) {
    // 5 with scale 3 has exponent -3, so two zeros follow the point: "0.005".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the point: 12345 with scale 2 has exponent 2, so three digits go in front and
  // the text is "123.45". When the stripped digits are fewer, zeros fill the gap.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole, std::string::npos);
  }
  return out;
}

// Days since 1970-01-01 as a civil date.
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Moves the origin to 1 March of year 0. With years starting in March, the leap day is the last
  // day of a year and needs no special case below.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative days makes the division round
  // down, which keeps `doe` within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // The year within the era, with leap days taken out. For day 0 (1970-01-01) the era is 4, doe is
  // 135080, yoe is 369 and doy is 306.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March. Continuing the example, 306 gives mp 10 and day 1, hence January;
  // January and February belong to the next calendar year, so 369 + 1600 + 1 is 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// The width is a minimum and does not count the sign: -5 at width 4 gives "-0005", and 12345 stays
// as it is.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(s.size()) < width) out.append(static_cast<size_t>(width) - s.size(), '0');
  out += s;
}

void AppendDate(std::string& out, int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  AppendPadded(out, y, 4);
  out += '-';
  AppendPadded(out, m, 2);
  out += '-';
  AppendPadded(out, d, 2);
}

// HH:MM:SS and, when not zero, a point and the fraction without trailing
// zeros, from nanoseconds within the day.
void AppendTimeOfDay(std::string& out, int64_t nanos) {
  const int64_t seconds = nanos / 1000000000;
  const int64_t fraction = nanos % 1000000000;
  AppendPadded(out, seconds / 3600, 2);
  out += ':';
  AppendPadded(out, seconds / 60 % 60, 2);
  out += ':';
  AppendPadded(out, seconds % 60, 2);
  if (fraction != 0) {
    std::string f = std::to_string(fraction);
    // The leading zeros are restored before trailing ones are cut: 7000000 ns becomes "007000000"
    // and then "007", so 45296.007 seconds read 12:34:56.007.
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
}

// A timestamp `count` in units of `per_second`; years outside 0..9999 give
// the raw count as a string.
void AppendTimestamp(std::string& out, int64_t count, int64_t per_second, bool utc_suffix) {
  const int64_t per_day = per_second * 86400;
  int64_t days = count / per_day;
  int64_t rest = count % per_day;
  // C++ division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 in
  // milliseconds, the rest becomes 86399999 and the day -1, which gives 1969-12-31T23:59:59.999.
  if (rest < 0) {
    rest += per_day;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  out += '"';
  if (year < 0 || year > 9999) {
    // The four-digit year form cannot hold such a year, so the count is written in the column's
    // own unit, still in quotes.
    AppendInteger(out, count);
  } else {
    AppendDate(out, days);
    out += 'T';
    // The rest is below one day, so scaled to nanoseconds it stays under 8.64e13 and fits easily
    // in 64 bits.
    AppendTimeOfDay(out, rest * (1000000000 / per_second));
    if (utc_suffix) out += 'Z';
  }
  out += '"';
}

// An INT96 timestamp: nanoseconds within the day (8 bytes) and the Julian
// day (4 bytes), little-endian, shown at nanoseconds as a timestamp[ns]
// column is; an instant beyond the 64-bit count of nanoseconds keeps its
// date and time of day, and years outside 0..9999 give the count.
Error AppendInt96(std::string& out, std::string_view bytes) {
  // The copies below read 12 bytes without looking at the length again.
  if (bytes.size() != 12) return errors::New("INT96 value of " + std::to_string(bytes.size()) + " bytes");
  int64_t nanos = 0;
  // Signed: days before the Julian epoch are negative.
  int32_t julian_day = 0;
  std::memcpy(&nanos, bytes.data(), 8);
  std::memcpy(&julian_day, bytes.data() + 8, 4);
  constexpr int64_t kJulianDayOfEpoch = 2440588;
  constexpr int64_t kNanosPerDay = int64_t{86400} * 1000000000;
  // Computed in 128 bits because a 32-bit day number times the nanoseconds of a day can exceed 64
  // bits. Day 2440589 with 1500000000 ns is one day and 1.5 s after the epoch, written as
  // 1970-01-02T00:00:01.5.
  const __int128 count = static_cast<__int128>(int64_t{julian_day} - kJulianDayOfEpoch) * kNanosPerDay + nanos;
  if (count >= INT64_MIN && count <= INT64_MAX) {
    AppendTimestamp(out, static_cast<int64_t>(count), 1000000000, false);
    return nullptr;
  }
  // The same split as in AppendTimestamp, done in 128 bits. Using `count` rather than the raw
  // fields also carries a nanosecond part longer than a day, or a negative one, into the date.
  __int128 days = count / kNanosPerDay;
  __int128 rest = count % kNanosPerDay;
  if (rest < 0) {
    rest += kNanosPerDay;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(static_cast<int64_t>(days), &year, &month, &day);
  out += '"';
  if (year < 0 || year > 9999) {
    AppendInt128(out, count);
  } else {
    AppendDate(out, static_cast<int64_t>(days));
    out += 'T';
    AppendTimeOfDay(out, static_cast<int64_t>(rest));
  }
  out += '"';
  return nullptr;
}

void AppendUUID(std::string& out, duckdb_hugeint h) {
  // DuckDB stores a UUID with the top bit flipped, so that it sorts as text.
  const uint64_t upper = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  const uint64_t lower = h.lower;
  char buf[40];
  // Groups of 8, 4, 4, 4 and 12 hex digits: the first three come from the upper half and the last
  // two from the lower. The 36 characters and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(upper >> 32),
                static_cast<unsigned>((upper >> 16) & 0xFFFF), static_cast<unsigned>(upper & 0xFFFF),
                static_cast<unsigned>(lower >> 48), static_cast<unsigned long long>(lower & 0xFFFFFFFFFFFFull));
  out += '"';
  out += buf;
  out += '"';
}

void AppendString(std::string& out, std::string_view s) { util::AppendJSONString(out, s, true); }

// Declared ahead because AppendStruct and AppendValue call each other for nested values.
Error AppendValue(std::string& out, const Plan& p, duckdb_vector v, uint64_t row);

// Follows p.order, so the keys are sorted and a repeated name is written once. Child vectors share
// the struct's row number.
Error AppendStruct(std::string& out, const Plan& p, duckdb_vector v, uint64_t row) {
  out += '{';
  bool first = true;
  for (const size_t i : p.order) {
    if (!first) out += ',';
    first = false;
    AppendString(out, p.names[i]);
    out += ':';
    if (Error err = AppendValue(out, p.children[i], duckdb_struct_vector_get_child(v, i), row)) return err;
  }
  out += '}';
  return nullptr;
}

// Appends one value as JSON, recursing through plan and vector in step. An error can leave a
// partial value in `out`; Convert then drops the whole batch.
Error AppendValue(std::string& out, const Plan& p, duckdb_vector v, uint64_t row) {
  // Comes before each read, since the data under a null row is not meaningful. It applies at every
  // level, so null members and list items also become null.
  if (!Valid(v, row)) {
    out += "null";
    return nullptr;
  }
  if (p.text) {
    // The bytes of a UTF-8 column, invalid sequences replaced by U+FFFD.
    AppendString(out, StringAt(v, row));
    return nullptr;
  }
  if (p.int96) return AppendInt96(out, StringAt(v, row));
  switch (p.type) {
    case DUCKDB_TYPE_BOOLEAN: out += At<bool>(v, row) ? "true" : "false"; return nullptr;
    case DUCKDB_TYPE_TINYINT: AppendInteger(out, At<int8_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_SMALLINT: AppendInteger(out, At<int16_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_INTEGER: AppendInteger(out, At<int32_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_BIGINT: AppendInteger(out, At<int64_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_UTINYINT: AppendInteger(out, At<uint8_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_USMALLINT: AppendInteger(out, At<uint16_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_UINTEGER: AppendInteger(out, At<uint32_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_UBIGINT: AppendInteger(out, At<uint64_t>(v, row)); return nullptr;
    case DUCKDB_TYPE_HUGEINT: AppendInt128(out, HugeAt(v, row)); return nullptr;
    case DUCKDB_TYPE_UHUGEINT: {
      const duckdb_uhugeint h = At<duckdb_uhugeint>(v, row);
      AppendUInt128(out, (static_cast<unsigned __int128>(h.upper) << 64) | h.lower);
      return nullptr;
    }
    case DUCKDB_TYPE_FLOAT: AppendFloat(out, At<float>(v, row), true); return nullptr;
    case DUCKDB_TYPE_DOUBLE: AppendFloat(out, At<double>(v, row), false); return nullptr;
    case DUCKDB_TYPE_DECIMAL: {
      __int128 unscaled = 0;
      switch (p.internal) {
        case DUCKDB_TYPE_SMALLINT: unscaled = At<int16_t>(v, row); break;
        case DUCKDB_TYPE_INTEGER: unscaled = At<int32_t>(v, row); break;
        case DUCKDB_TYPE_BIGINT: unscaled = At<int64_t>(v, row); break;
        default: unscaled = HugeAt(v, row); break;
      }
      // Written as a JSON string, so that a reader which parses numbers as doubles does not lose
      // digits of a wide decimal.
      AppendString(out, DecimalText(unscaled, p.scale, p.width));
      return nullptr;
    }
    case DUCKDB_TYPE_VARCHAR: {
      const std::string_view s = StringAt(v, row);
      if (p.json) {
        // Text marked as JSON is embedded without its extra whitespace. If it does not parse, it
        // falls through and is written as an ordinary string, which keeps the output valid.
        auto compact = util::CompactJSON(s);
        if (compact.ok()) {
          out += *compact;
          return nullptr;
        }
      }
      AppendString(out, s);
      return nullptr;
    }
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT:
      out += '"';
      // JSON strings cannot carry arbitrary bytes, so they go out as Base64, whose alphabet needs
      // no escaping.
      out += Base64(StringAt(v, row));
      out += '"';
      return nullptr;
    case DUCKDB_TYPE_DATE:
      out += '"';
      AppendDate(out, At<int32_t>(v, row));
      out += '"';
      return nullptr;
    case DUCKDB_TYPE_TIME:
      out += '"';
      // DuckDB counts TIME in microseconds, while AppendTimeOfDay expects nanoseconds.
      AppendTimeOfDay(out, At<int64_t>(v, row) * 1000);
      out += '"';
      return nullptr;
    case DUCKDB_TYPE_TIME_NS:
      out += '"';
      AppendTimeOfDay(out, At<int64_t>(v, row));
      out += '"';
      return nullptr;
    case DUCKDB_TYPE_TIME_TZ: {
      const duckdb_time_tz_struct t = duckdb_from_time_tz(At<duckdb_time_tz>(v, row));
      const int64_t micros = ((int64_t{t.time.hour} * 60 + t.time.min) * 60 + t.time.sec) * 1000000 + t.time.micros;
      out += '"';
      AppendTimeOfDay(out, micros * 1000);
      // The offset is in seconds: 19800 is written as +05:30. Seconds of the offset appear only
      // when they are not zero.
      const int32_t offset = t.offset;
      if (offset == 0) {
        out += 'Z';
      } else {
        const int32_t a = std::abs(offset);
        out += offset < 0 ? '-' : '+';
        AppendPadded(out, a / 3600, 2);
        out += ':';
        AppendPadded(out, a / 60 % 60, 2);
        if (a % 60 != 0) {
          out += ':';
          AppendPadded(out, a % 60, 2);
        }
      }
      out += '"';
      return nullptr;
    }
    case DUCKDB_TYPE_TIMESTAMP: AppendTimestamp(out, At<int64_t>(v, row), 1000000, false); return nullptr;
    case DUCKDB_TYPE_TIMESTAMP_S: AppendTimestamp(out, At<int64_t>(v, row), 1, false); return nullptr;
    case DUCKDB_TYPE_TIMESTAMP_MS: AppendTimestamp(out, At<int64_t>(v, row), 1000, false); return nullptr;
    case DUCKDB_TYPE_TIMESTAMP_NS: AppendTimestamp(out, At<int64_t>(v, row), 1000000000, false); return nullptr;
    case DUCKDB_TYPE_TIMESTAMP_TZ: AppendTimestamp(out, At<int64_t>(v, row), 1000000, true); return nullptr;
    case DUCKDB_TYPE_INTERVAL: {
      const duckdb_interval i = At<duckdb_interval>(v, row);
      // The keys are already in byte order, as AppendStruct would write them.
      out += "{\"days\":";
      AppendInteger(out, i.days);
      out += ",\"months\":";
      AppendInteger(out, i.months);
      out += ",\"nanoseconds\":";
      AppendInteger(out, i.micros * 1000);
      out += '}';
      return nullptr;
    }
    case DUCKDB_TYPE_UUID: AppendUUID(out, At<duckdb_hugeint>(v, row)); return nullptr;
    case DUCKDB_TYPE_ENUM: {
      uint64_t index = 0;
      switch (p.internal) {
        case DUCKDB_TYPE_UTINYINT: index = At<uint8_t>(v, row); break;
        case DUCKDB_TYPE_USMALLINT: index = At<uint16_t>(v, row); break;
        default: index = At<uint32_t>(v, row); break;
      }
      // Guards the lookup below against an index beyond the dictionary that MakePlan copied.
      if (index >= p.enum_values.size()) return errors::New("enum index out of range");
      AppendString(out, p.enum_values[index]);
      return nullptr;
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
      // The lists of all rows lie in one child vector, and an entry gives this row's slice: offset
      // 3 and length 2 mean child rows 3 and 4.
      const duckdb_list_entry e = At<duckdb_list_entry>(v, row);
      duckdb_vector child = duckdb_list_vector_get_child(v);
      out += '[';
      for (uint64_t i = 0; i < e.length; ++i) {
        if (i > 0) out += ',';
        if (p.type == DUCKDB_TYPE_LIST) {
          if (Error err = AppendValue(out, p.children[0], child, e.offset + i)) return err;
        } else {
          // The entries of a map are structs, with the keys in child 0 and the values in child 1.
          out += "{\"key\":";
          if (Error err = AppendValue(out, p.children[0], duckdb_struct_vector_get_child(child, 0), e.offset + i)) {
            return err;
          }
          out += ",\"value\":";
          if (Error err = AppendValue(out, p.children[1], duckdb_struct_vector_get_child(child, 1), e.offset + i)) {
            return err;
          }
          out += '}';
        }
      }
      out += ']';
      return nullptr;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_vector child = duckdb_array_vector_get_child(v);
      out += '[';
      for (uint64_t i = 0; i < p.array_size; ++i) {
        if (i > 0) out += ',';
        // A fixed-size array has no offsets: with size 3, row 2 occupies child rows 6 to 8.
        if (Error err = AppendValue(out, p.children[0], child, row * p.array_size + i)) return err;
      }
      out += ']';
      return nullptr;
    }
    case DUCKDB_TYPE_STRUCT: return AppendStruct(out, p, v, row);
    case DUCKDB_TYPE_UNION: {
      // A union vector is a struct of the tag and one child per member.
      const uint8_t tag = At<uint8_t>(duckdb_struct_vector_get_child(v, 0), row);
      if (tag >= p.children.size()) return errors::New("union tag out of range");
      out += '[';
      AppendInteger(out, tag);
      out += ',';
      // Child 0 is the tag, so member vectors start at 1, while plans start at 0. Tag 1 uses plan
      // 1 and struct child 2, giving for example [1,"x"].
      if (Error err = AppendValue(out, p.children[tag], duckdb_struct_vector_get_child(v, 1 + tag), row)) return err;
      out += ']';
      return nullptr;
    }
    default:
      return errors::New("unsupported column type " + std::to_string(static_cast<int>(p.type)));
  }
}

// ---------------------------------------------------------------------------
// Reading a file

// Names of the top-level columns as the file's schema gives them (DuckDB
// renames repeated names in its results).
// `strings` gets the positions of the top-level UTF-8 columns, `int96` those
// of the top-level INT96 columns, `nested_int96` whether an INT96 column
// lies inside a struct, list or map.
Result<std::vector<std::string>> TopLevelNames(duckdb_connection c, const std::string& path,
                                               std::vector<size_t>* strings = nullptr,
                                               std::vector<size_t>* int96 = nullptr,
                                               bool* nested_int96 = nullptr) {
  // Queries the schema alone, without reading rows. The COALESCE calls turn missing child counts
  // and types into 0 and false, which occurs for the root element.
  const std::string sql =
      "SELECT name, COALESCE(num_children, 0), type = 'BYTE_ARRAY' AND (converted_type = 'UTF8' OR "
      "COALESCE(logical_type, '') LIKE '%String%'), COALESCE(type = 'INT96', false) FROM parquet_schema(" +
      LiteralPathPattern(path) + ")";
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    // The message lives in the result, so it is copied before the result is destroyed.
    Error err = errors::New(duckdb_result_error(&r));
    duckdb_destroy_result(&r);
    return err;
  }
  std::vector<std::string> names;
  std::vector<int64_t> children;
  std::vector<bool> text;
  std::vector<bool> timestamps;
  const idx_t rows = duckdb_row_count(&r);
  for (idx_t i = 0; i < rows; ++i) {
    names.push_back(TakeString(duckdb_value_varchar(&r, 0, i)));
    children.push_back(duckdb_value_int64(&r, 1, i));
    text.push_back(duckdb_value_boolean(&r, 2, i));
    timestamps.push_back(duckdb_value_boolean(&r, 3, i));
  }
  duckdb_destroy_result(&r);
  std::vector<std::string> top;
  if (names.empty()) return top;
  // Depth-first: each element is followed by its subtree.
  std::function<size_t(size_t)> skip = [&](size_t at) {
    size_t next = at + 1;
    // The bound on `next` stops the walk when a child count promises more elements than the schema
    // holds.
    for (int64_t k = 0; k < children[at] && next < names.size(); ++k) next = skip(next);
    return next;
  };
  // Element 0 is the root. For the elements root, a, s, x, y, b, where s holds x and y, skip(2)
  // gives 5, so the top-level columns are a, s and b.
  size_t at = 1;
  size_t top_level_int96 = 0;
  for (int64_t k = 0; k < children[0] && at < names.size(); ++k) {
    // top.size() is the position this column is about to take, so it must be read before the push
    // below.
    if (strings != nullptr && text[at] && children[at] == 0) strings->push_back(top.size());
    if (timestamps[at] && children[at] == 0) {
      ++top_level_int96;
      if (int96 != nullptr) int96->push_back(top.size());
    }
    top.push_back(names[at]);
    at = skip(at);
  }
  if (nested_int96 != nullptr) {
    // Counts INT96 leaves at any depth; more of them than at the top level means that some are
    // nested.
    size_t leaves = 0;
    for (size_t i = 1; i < names.size(); ++i) leaves += timestamps[i] && children[i] == 0 ? 1 : 0;
    *nested_int96 = leaves > top_level_int96;
  }
  return top;
}

// ---------------------------------------------------------------------------
// Strings that are not valid UTF-8, and INT96 timestamps
//
// DuckDB refuses a whole file when one value of a UTF-8 column is not valid
// UTF-8. Such a file is read from a copy whose footer no longer marks its
// top-level string columns as UTF-8: DuckDB then reads them as bytes, and
// they are written as strings with the invalid bytes replaced by U+FFFD.
//
// DuckDB reads INT96 timestamps at microseconds, dropping the nanoseconds
// they hold. A file with INT96 columns, top-level or inside structs, lists
// and maps, is read from a copy whose footer declares them 12-byte
// fixed-length byte arrays (their values are stored alike): DuckDB then
// reads the bytes, which are written as timestamps at nanoseconds. Nested
// ones are found where the copy's types have bytes and the file's own a
// timestamp.

// The footer (FileMetaData) is Thrift's compact protocol.
namespace compact = corlith::parquet::compact;

// `footer` (a FileMetaData) with its INT96 columns, at any depth, declared
// as FIXED_LEN_BYTE_ARRAY of 12 bytes (`int96` gets the positions of the
// top-level ones among the top-level columns) and, when `strip_utf8` is set, without the UTF-8 marks
// (converted type UTF8, logical type STRING) of its top-level BYTE_ARRAY
// columns (`columns` gets their positions). None when the footer cannot be
// read.
std::optional<std::string> PatchedFooter(std::string_view footer, bool strip_utf8, std::set<size_t>& columns,
                                         std::set<size_t>& int96) {
  size_t i = 0;
  std::vector<compact::field_t> top;
  if (!compact::read_fields(footer, i, top)) return std::nullopt;
  // Field 2 of the file metadata is the list of schema elements, the one part that is rewritten.
  const auto schema = std::find_if(top.begin(), top.end(),
                                   [](const compact::field_t& f) { return f.id == 2 && f.type == compact::kList; });
  if (schema == top.end()) return std::nullopt;
  size_t at = schema->value;
  const auto header = static_cast<uint8_t>(footer[at++]);
  // The upper four bits of a Thrift list header hold the count and the lower four the element
  // type. A count of 15 means that the real one follows as a varint.
  uint64_t count = header >> 4;
  if ((header & 0x0f) != compact::kStruct || (count == 15 && !compact::read_varint(footer, at, count))) return std::nullopt;
  // Copied unchanged, list header included, because elements are edited but not added or removed.
  std::string out(footer.substr(0, at));
  // Children still to come below each open group; the root is the first
  // element.
  std::vector<int64_t> open;
  // Position among the top-level columns, which equals the column index of a SELECT * result;
  // RecordReader::Open relies on that.
  size_t position = 0;
  for (uint64_t k = 0; k < count; ++k) {
    std::vector<compact::field_t> fields;
    if (!compact::read_fields(footer, at, fields)) return std::nullopt;
    // Reads an integer field by its id without moving `at`, or gives nothing when the element
    // lacks it. A copy of the value's offset is advanced instead.
    const auto integer = [&](int16_t id) -> std::optional<int64_t> {
      for (const compact::field_t& f : fields) {
        size_t j = f.value;
        uint64_t v = 0;
        if (f.id == id && f.type == compact::kI32 && compact::read_varint(footer, j, v))
          return compact::zigzag_decode(v);
      }
      return std::nullopt;
    };
    // A leaf has no num_children field, so a missing value counts as 0.
    const int64_t children = integer(5).value_or(0);
    // Just the root's counter is open at a top-level column. For a root with a leaf and a group of
    // one, the counters go {2}, {1}, {0, 1} and then empty; the member of the group sees two and
    // is not top-level.
    const bool top_level = open.size() == 1;
    bool string_leaf = false;
    const bool int96_leaf = children == 0 && integer(1) == 3;
    if (strip_utf8 && top_level && children == 0 && integer(1) == 6) {
      // Converted type 0 is UTF8. Other annotations on byte arrays are left alone.
      string_leaf = integer(6) == 0;
      for (const compact::field_t& f : fields) {
        // The first field header of the union holds the id difference in its upper four bits, so 1
        // there means that member 1 is set.
        if (f.id == 10 && f.type == compact::kStruct && f.end > f.value &&
            (static_cast<uint8_t>(footer[f.value]) >> 4) == 1) {
          string_leaf = true;  // the union's first member: STRING
        }
      }
    }
    // A field header stores the difference from the previous id, so dropping a field changes the
    // next header. Headers are therefore written anew against the last id kept, while the values
    // are copied as they are.
    int16_t last = 0;
    for (const compact::field_t& f : fields) {
      if (string_leaf && (f.id == 6 || f.id == 10)) continue;
      if (int96_leaf && f.id == 1) {
        // type FIXED_LEN_BYTE_ARRAY, then type_length 12 (zigzag varints).
        compact::put_field_header(out, last, 1, compact::kI32);
        // Zigzag turns a non-negative n into 2n, and results below 128 take one byte: 7 becomes
        // 14, and the length 12 becomes 24.
        out += static_cast<char>(7 << 1);
        compact::put_field_header(out, 1, 2, compact::kI32);
        out += static_cast<char>(12 << 1);
        last = 2;
        continue;
      }
      // A length was written together with the type above, and a second field 2 would break the
      // ascending ids.
      if (int96_leaf && f.id == 2) continue;
      compact::put_field_header(out, last, f.id, f.type);
      out.append(footer.substr(f.value, f.end - f.value));
      last = f.id;
    }
    // A zero byte ends a Thrift struct; read_fields consumed the original one.
    out += '\0';
    if (string_leaf) columns.insert(position);
    if (int96_leaf && top_level) int96.insert(position);
    if (top_level) ++position;
    // This element is one child less for its parent. That must happen before its own counter is
    // pushed, or it would be charged to itself.
    if (!open.empty()) --open.back();
    if (children > 0) open.push_back(children);
    while (!open.empty() && open.back() == 0) open.pop_back();
  }
  // Elements that do not end exactly where the list does mean that the footer was misread, so no
  // patched version is returned.
  if (at != schema->end) return std::nullopt;
  out.append(footer.substr(at));
  return out;
}

// A temporary copy of the Parquet file `path` whose footer is patched as
// PatchedFooter says, in the temporary folder under the name every writer's
// temporary file has (util/fd/rename.h): a run killed while it reads leaves
// it behind, and the next run that makes a copy removes it. Removed with the
// object.
class BytesCopy {
 public:
  static constexpr std::string_view kBase = "rowspill-copy.parquet";

  ~BytesCopy() {
    // dir_ is set once the file has been created, so a copy that was never made removes nothing,
    // and a copy that failed halfway is still removed.
    if (dir_) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }

  // Writes the data of `source` unchanged, followed by the patched footer. The two sets receive
  // the column positions that PatchedFooter changed; path() is usable after success.
  Error Make(const std::string& source, bool strip_utf8, std::set<size_t>& columns, std::set<size_t>& int96) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errors::New("open " + source + ": " + std::strerror(errno));
    // Closes the input on each way out of this method.
    std::unique_ptr<int, void (*)(int*)> close_in(new int(in), [](int* fd) {
      ::close(*fd);
      delete fd;
    });
    const off_t size = ::lseek(in, 0, SEEK_END);
    char tail[8];
    // The smallest layout is 12 bytes: four of leading magic, four of footer length and four of
    // closing magic. The last eight are read here.
    if (size < 12 || ::pread(in, tail, 8, size - 8) != 8 || std::memcmp(tail + 4, "PAR1", 4) != 0) {
      return errors::New("not a Parquet file: " + source);
    }
    uint32_t length = 0;
    std::memcpy(&length, tail, 4);
    if (static_cast<off_t>(length) > size - 12) return errors::New("bad Parquet footer: " + source);
    // A 1000-byte file with a 200-byte footer has it at 792. The check above keeps this at 4 or
    // more, so the subtraction cannot reach into the leading magic.
    const off_t footer_start = size - 8 - static_cast<off_t>(length);
    std::string footer(length, '\0');
    if (::pread(in, footer.data(), length, footer_start) != static_cast<ssize_t>(length)) {
      return errors::New("read " + source + ": " + std::strerror(errno));
    }
    const std::optional<std::string> patched = PatchedFooter(footer, strip_utf8, columns, int96);
    if (!patched) return errors::New("bad Parquet footer: " + source);
    std::error_code ec;
    const std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return errors::New("create a temporary file: " + ec.message());
    util::UniqueFd folder(util::RetryOnEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder) return errors::New("open " + dir + ": " + std::strerror(errno));
    (void)util::SweepDeadTempsAt(folder.get(), kBase);
    std::string name;
    const int out = util::CreateTempAt(folder.get(), kBase, &name);
    if (out < 0) return errors::New("create a temporary file in " + dir + ": " + std::strerror(errno));
    // From here on the destructor is responsible for the file, whatever fails below.
    dir_ = std::move(folder);
    name_ = name;
    path_ = (dir == "/" ? "" : dir) + "/" + name;
    std::unique_ptr<int, void (*)(int*)> close_out(new int(out), [](int* fd) {
      ::close(*fd);
      delete fd;
    });
    std::vector<char> buffer(1 << 20);
    // Repeats until all bytes are taken, since write may accept fewer. On false, errno still tells
    // why.
    const auto write_all = [out](const char* data, size_t n) {
      while (n > 0) {
        const ssize_t w = util::RetryOnEINTR([&] { return ::write(out, data, n); });
        if (w < 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    // The footer refers to column data by absolute file offset, so everything before it must land
    // at the same place. The footer comes last and may change its length freely.
    for (off_t at = 0; at < footer_start;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(footer_start - at, static_cast<off_t>(buffer.size())));
      const ssize_t got = ::pread(in, buffer.data(), want, at);
      // Reaching the end early means that the file shrank during the copy; read sets no errno for
      // that, so EIO stands in.
      if (got <= 0) return errors::New("read " + source + ": " + std::strerror(got < 0 ? errno : EIO));
      if (!write_all(buffer.data(), static_cast<size_t>(got))) return errors::New("write " + path_ + ": " + std::strerror(errno));
      at += got;
    }
    // The patched footer usually has another length than the original, and readers locate it by
    // this number.
    const auto new_length = static_cast<uint32_t>(patched->size());
    char trailer[8];
    std::memcpy(trailer, &new_length, 4);
    std::memcpy(trailer + 4, "PAR1", 4);
    if (!write_all(patched->data(), patched->size()) || !write_all(trailer, 8)) {
      return errors::New("write " + path_ + ": " + std::strerror(errno));
    }
    return nullptr;
  }

  const std::string& path() const { return path_; }

 private:
  util::UniqueFd dir_;  // the temporary folder, once the copy is made there
  std::string name_;
  std::string path_;
};

// The plans of the columns of `path` as DuckDB reads it, no row read.
Result<std::vector<Plan>> ColumnPlans(duckdb_connection c, const std::string& path) {
  // LIMIT 0 makes DuckDB work out the column types without returning rows.
  const std::string sql = "SELECT * FROM read_parquet(" + LiteralPathPattern(path) + ") LIMIT 0";
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    Error err = errors::New(duckdb_result_error(&r));
    duckdb_destroy_result(&r);
    return err;
  }
  std::vector<Plan> plans;
  for (idx_t i = 0; i < duckdb_column_count(&r); ++i) {
    duckdb_logical_type t = duckdb_column_logical_type(&r, i);
    plans.push_back(MakePlan(t));
    duckdb_destroy_logical_type(&t);
  }
  duckdb_destroy_result(&r);
  return plans;
}

// Marks the members of `copy` (a plan of the copy PatchedFooter makes) that
// are bytes where `own` (the same column in the file itself) has a
// timestamp: the INT96 values inside structs, lists and maps.
void MarkNestedInt96(Plan& copy, const Plan& own) {
  switch (own.type) {
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      // Bytes in the copy against a timestamp in the original identify an INT96 value. A timestamp
      // stored in another way keeps its type in both and stays unmarked.
      if (copy.type == DUCKDB_TYPE_BLOB) copy.int96 = true;
      return;
    default: break;
  }
  // Descends in step, so child i must mean the same member on both sides; plans of different shape
  // are left as they are.
  if (copy.type != own.type || copy.children.size() != own.children.size()) return;
  for (size_t i = 0; i < copy.children.size(); ++i) MarkNestedInt96(copy.children[i], own.children[i]);
}

// Whether DuckDB refuses a value of the file's top-level UTF-8 columns at
// `strings` as invalid UTF-8 (those columns are read to find out).
bool HasInvalidUtf8(duckdb_connection c, const std::string& path, const std::vector<size_t>& strings) {
  // A SELECT without columns would not parse, and there is nothing to check.
  if (strings.empty()) return false;
  // Positions 0 and 2 give max(length(#1)), max(length(#3)), as DuckDB counts columns from 1.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < strings.size(); ++i) {
    // Positional references (names may repeat); the lengths make DuckDB
    // read every value.
    sql += (i > 0 ? ", " : "") + std::string("max(length(#") + std::to_string(strings[i] + 1) + "))";
  }
  sql += " FROM read_parquet(" + LiteralPathPattern(path) + ")";
  duckdb_result r;
  const bool failed = duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess;
  const std::string error = failed && duckdb_result_error(&r) != nullptr ? duckdb_result_error(&r) : "";
  duckdb_destroy_result(&r);
  // Other failures count as false here; the query in Open meets them again and reports them.
  return error.find("is not valid UTF8") != std::string::npos;
}

// The streaming result of one file.
class RecordReader {
 public:
  ~RecordReader() {
    // Chunk, result and statement go in the reverse order of their creation. The members follow,
    // the copied file being removed before the connection closes.
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    if (open_result_) duckdb_destroy_result(&result_);
    if (prepared_ != nullptr) duckdb_destroy_prepare(&prepared_);
  }

  Error Open(const std::string& path) {
    // The file must open for reading, as the system words it otherwise.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::New("open " + path + ": " + std::strerror(errno));
    ::close(fd);
    auto db = Database::Get();
    if (!db.ok()) return db.error();
    if (duckdb_connect(*db, &connection_.c) != DuckDBSuccess) return errors::New("cannot connect to DuckDB");
    std::vector<size_t> strings;
    std::vector<size_t> timestamps;
    bool nested_int96 = false;
    // Looks at the original file, because the names and column kinds decide whether a copy is
    // needed at all.
    auto names = TopLevelNames(connection_.c, path, &strings, &timestamps, &nested_int96);
    if (!names.ok()) return names.error();
    names_ = std::move(*names);
    std::string source = path;
    std::set<size_t> text;
    std::set<size_t> int96;
    // Reads every top-level string column once before the real query, a cost that files without
    // such columns do not pay.
    const bool invalid_utf8 = HasInvalidUtf8(connection_.c, path, strings);
    // The file's own types, where the copy reads its INT96 values as bytes.
    std::vector<Plan> own;
    if (invalid_utf8 || !timestamps.empty() || nested_int96) {
      if (nested_int96) {
        // Must describe the original file: in the copy the nested INT96 values are plain bytes and
        // look like any other binary column.
        auto types = ColumnPlans(connection_.c, path);
        if (!types.ok()) return types.error();
        own = std::move(*types);
      }
      // `text` and `int96` stay empty when no copy is made, so no column is marked below.
      if (Error err = copy_.Make(path, invalid_utf8, text, int96)) return err;
      source = copy_.path();
    }
    const std::string sql = "SELECT * FROM read_parquet(" + LiteralPathPattern(source) + ")";
    if (duckdb_prepare(connection_.c, sql.c_str(), &prepared_) != DuckDBSuccess) {
      return errors::New(duckdb_prepare_error(prepared_));
    }
    if (duckdb_execute_prepared_streaming(prepared_, &result_) != DuckDBSuccess) {
      // A failed execution also fills the result, and its message is read from there, so the
      // destructor must release it.
      open_result_ = true;
      return errors::New(duckdb_result_error(&result_));
    }
    open_result_ = true;
    const idx_t columns = duckdb_column_count(&result_);
    // The schema's names are used when they match the result one to one, which keeps repeated
    // names. Otherwise DuckDB's own names replace them, so that names_ and plans_ have equal
    // length.
    if (names_.size() != columns) {
      names_.clear();
      for (idx_t i = 0; i < columns; ++i) names_.emplace_back(duckdb_column_name(&result_, i));
    }
    for (idx_t i = 0; i < columns; ++i) {
      duckdb_logical_type t = duckdb_column_logical_type(&result_, i);
      plans_.push_back(MakePlan(t));
      duckdb_destroy_logical_type(&t);
      // The type is checked as well as the position, because the string writer and the INT96
      // writer read the value as a byte string.
      plans_.back().text = text.count(i) != 0 && plans_.back().type == DUCKDB_TYPE_BLOB;
      plans_.back().int96 = int96.count(i) != 0 && plans_.back().type == DUCKDB_TYPE_BLOB;
      // `own` is empty unless the file has nested INT96 columns.
      if (i < own.size()) MarkNestedInt96(plans_.back(), own[i]);
    }
    return nullptr;
  }

  // The next chunk of rows; none at the end or on failure (see Failure()).
  duckdb_data_chunk Next() {
    // Releases the previous chunk first, so vectors and string views taken from it are invalid
    // after this call.
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = duckdb_fetch_chunk(result_);
    return chunk_;
  }

  // To be asked once Next has returned null. An absent or empty message means that the rows simply
  // ended.
  Error Failure() {
    const char* error = duckdb_result_error(&result_);
    return error != nullptr && *error != '\0' ? errors::New(error) : nullptr;
  }

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Plan>& plans() const { return plans_; }

 private:
  Connection connection_;
  duckdb_prepared_statement prepared_ = nullptr;
  duckdb_result result_{};
  bool open_result_ = false;
  duckdb_data_chunk chunk_ = nullptr;
  std::vector<std::string> names_;
  std::vector<Plan> plans_;
  // What is read when the file holds strings that are not valid UTF-8.
  BytesCopy copy_;
};

// The reader lives on the heap and is handed over by pointer, so the DuckDB handles it owns stay
// with one object.
Result<std::unique_ptr<RecordReader>> OpenReader(const std::string& path) {
  auto reader = std::make_unique<RecordReader>();
  if (Error err = reader->Open(path)) return errors::Wrap("open parquet", err);
  return reader;
}

// Text of a DuckDB type in the Arrow names it stands for.
std::string TypeText(const Plan& p) {
  // The marks come first, as in AppendValue: such columns have the type BLOB in the copy but stand
  // for text or timestamps in the file.
  if (p.text) return "utf8";
  if (p.int96) return "timestamp[ns]";
  switch (p.type) {
    case DUCKDB_TYPE_BOOLEAN: return "bool";
    case DUCKDB_TYPE_TINYINT: return "int8";
    case DUCKDB_TYPE_SMALLINT: return "int16";
    case DUCKDB_TYPE_INTEGER: return "int32";
    case DUCKDB_TYPE_BIGINT: return "int64";
    case DUCKDB_TYPE_UTINYINT: return "uint8";
    case DUCKDB_TYPE_USMALLINT: return "uint16";
    case DUCKDB_TYPE_UINTEGER: return "uint32";
    case DUCKDB_TYPE_UBIGINT: return "uint64";
    case DUCKDB_TYPE_HUGEINT: return "int128";
    case DUCKDB_TYPE_UHUGEINT: return "uint128";
    case DUCKDB_TYPE_FLOAT: return "float32";
    case DUCKDB_TYPE_DOUBLE: return "float64";
    case DUCKDB_TYPE_DECIMAL:
      return "decimal(" + std::to_string(p.width) + ", " + std::to_string(p.scale) + ")";
    case DUCKDB_TYPE_VARCHAR: return p.json ? "extension<arrow.json>" : "utf8";
    case DUCKDB_TYPE_BLOB: return "binary";
    case DUCKDB_TYPE_DATE: return "date32";
    case DUCKDB_TYPE_TIME: return "time64[us]";
    case DUCKDB_TYPE_TIME_NS: return "time64[ns]";
    case DUCKDB_TYPE_TIME_TZ: return "time64[us] with offset";
    case DUCKDB_TYPE_TIMESTAMP: return "timestamp[us]";
    case DUCKDB_TYPE_TIMESTAMP_S: return "timestamp[s]";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "timestamp[ms]";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "timestamp[ns]";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "timestamp[us, tz=UTC]";
    case DUCKDB_TYPE_INTERVAL: return "month_day_nano_interval";
    case DUCKDB_TYPE_UUID: return "extension<arrow.uuid>";
    case DUCKDB_TYPE_ENUM: return "dictionary<values=utf8>";
    case DUCKDB_TYPE_LIST: return "list<item: " + TypeText(p.children[0]) + ">";
    case DUCKDB_TYPE_ARRAY:
      return "fixed_size_list<item: " + TypeText(p.children[0]) + ">[" + std::to_string(p.array_size) + "]";
    case DUCKDB_TYPE_MAP: return "map<" + TypeText(p.children[0]) + ", " + TypeText(p.children[1]) + ">";
    case DUCKDB_TYPE_STRUCT: {
      std::string s = "struct<";
      for (size_t i = 0; i < p.names.size(); ++i) {
        s += (i > 0 ? ", " : "") + p.names[i] + ": " + TypeText(p.children[i]);
      }
      return s + ">";
    }
    // Types without a name here, UNION among them, show DuckDB's type number.
    default: return "type " + std::to_string(static_cast<int>(p.type));
  }
}

bool IsIntegerType(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT: return true;
    default: return false;
  }
}

}  // namespace

void AppendFloat(std::string& out, double value, bool single) {
  if (std::isnan(value)) {
    // JSON has no such numbers, so NaN and the infinities are written as strings.
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // The shortest digits that read back as the same value of the column's
  // width, in scientific form; a fixed form of its own would instead give
  // the exact digits of a large value (2^60 as 1152921504606846976, not
  // 1152921504606847000).
  char buf[64];
  const double a = std::fabs(value);
  // Plain notation covers 1e-6 up to but not including 1e21, and zero, which the first test keeps
  // out of the exponent form.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // A FLOAT must be formatted as a float: widened to double, 0.1f would need the digits
  // 0.10000000149011612 instead of 0.1.
  const auto r = single
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  if (exponent) {
    // One exponent digit at least, no leading zero: 1e-07 becomes 1e-7.
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  // Plain notation from the significant digits and the decimal exponent.
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without the point: 1234.5 is formatted as 1.2345e+03 and leaves "12345" with power
  // 3.
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  int power = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is left for it to
  // read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), power);
  // The sign was written above, so negative zero comes out as -0.
  if (a == 0) {
    out += '0';
  } else if (power >= static_cast<int>(digits.size()) - 1) {
    // The value is whole. 2^60 has 16 shortest digits and power 18, so three zeros are added.
    out += digits;
    out.append(static_cast<size_t>(power - (static_cast<int>(digits.size()) - 1)), '0');
  } else if (power >= 0) {
    // Power 3 puts four digits before the point: "12345" becomes 1234.5.
    out.append(digits, 0, static_cast<size_t>(power) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(power) + 1);
  } else {
    // 0.00025 has digits "25" and power -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-power - 1), '0');
    out += digits;
  }
}

// Reads a numeric column as a double. False means null, an unsupported type, NaN or an infinity,
// and *value is then 0.
bool numericValue(duckdb_vector column, duckdb_type type, uint64_t row, double* value) {
  *value = 0;
  if (!Valid(column, row)) return false;
  double v = 0;
  switch (type) {
    case DUCKDB_TYPE_TINYINT: v = At<int8_t>(column, row); break;
    case DUCKDB_TYPE_SMALLINT: v = At<int16_t>(column, row); break;
    case DUCKDB_TYPE_INTEGER: v = At<int32_t>(column, row); break;
    case DUCKDB_TYPE_BIGINT: v = static_cast<double>(At<int64_t>(column, row)); break;
    case DUCKDB_TYPE_UTINYINT: v = At<uint8_t>(column, row); break;
    case DUCKDB_TYPE_USMALLINT: v = At<uint16_t>(column, row); break;
    case DUCKDB_TYPE_UINTEGER: v = At<uint32_t>(column, row); break;
    case DUCKDB_TYPE_UBIGINT: v = static_cast<double>(At<uint64_t>(column, row)); break;
    case DUCKDB_TYPE_FLOAT: v = At<float>(column, row); break;
    case DUCKDB_TYPE_DOUBLE: v = At<double>(column, row); break;
    default: return false;
  }
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Reads an integer column as a non-negative number below 2^53. False means null, a negative or
// larger value, or another type, and *value is then 0.
bool unsignedIntegerValue(duckdb_vector column, duckdb_type type, uint64_t row, uint64_t* value) {
  *value = 0;
  if (!Valid(column, row)) return false;
  // Below 2^53 each integer has an exact double, so a JSON reader that uses doubles gets the same
  // number back.
  constexpr uint64_t kLimit = uint64_t{1} << 53;
  int64_t s = 0;
  uint64_t u = 0;
  switch (type) {
    case DUCKDB_TYPE_UTINYINT: u = At<uint8_t>(column, row); break;
    case DUCKDB_TYPE_USMALLINT: u = At<uint16_t>(column, row); break;
    case DUCKDB_TYPE_UINTEGER: u = At<uint32_t>(column, row); break;
    case DUCKDB_TYPE_UBIGINT:
      u = At<uint64_t>(column, row);
      if (u >= kLimit) return false;
      break;
    case DUCKDB_TYPE_TINYINT: s = At<int8_t>(column, row); break;
    case DUCKDB_TYPE_SMALLINT: s = At<int16_t>(column, row); break;
    case DUCKDB_TYPE_INTEGER: s = At<int32_t>(column, row); break;
    case DUCKDB_TYPE_BIGINT:
      s = At<int64_t>(column, row);
      if (s >= static_cast<int64_t>(kLimit)) return false;
      break;
    default: return false;
  }
  // Signed types fill `s` and unsigned ones `u`, the other staying 0, so this test rejects
  // negative signed values and passes unsigned ones.
  if (s < 0) return false;
  *value = u != 0 ? u : static_cast<uint64_t>(s);
  return true;
}

// Text goes to `out` in pieces while the file is read, so after an error part of the array may
// already have been delivered. convertToFileAtomically discards it with the temporary file.
Error Convert(const std::string& path, const Writer& out) {
  auto reader = OpenReader(path);
  if (!reader.ok()) return reader.error();
  RecordReader& r = **reader;
  // Members in byte order of their keys; of equal keys the last column.
  const std::vector<size_t> order = KeyOrder(r.names());
  // Each key is escaped once here, with its colon, rather than again for each row.
  std::vector<std::string> keys;
  for (const size_t c : order) {
    std::string key;
    AppendString(key, r.names()[c]);
    keys.push_back(key + ":");
  }
  if (Error err = out("[")) return err;
  bool wrote_rows = false;
  std::string batch;
  uint64_t batch_rows = 0;
  // Rows are gathered and passed on as one piece. The comma between batches is written here and
  // the one between rows in the loop, so with no rows the output is "[]" and a newline.
  auto write_batch = [&]() -> Error {
    if (batch.empty()) return nullptr;
    if (wrote_rows) {
      if (Error err = out(",")) return err;
    }
    wrote_rows = true;
    Error err = out(batch);
    batch.clear();
    batch_rows = 0;
    return err;
  };
  for (duckdb_data_chunk chunk = r.Next(); chunk != nullptr; chunk = r.Next()) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk);
    std::vector<duckdb_vector> vectors;
    // Arranged like `order`, so that keys[k], vectors[k] and plans()[order[k]] belong to the same
    // column.
    for (const size_t c : order) vectors.push_back(duckdb_data_chunk_get_vector(chunk, c));
    for (idx_t row = 0; row < rows; ++row) {
      if (batch_rows > 0) batch += ',';
      batch += '{';
      for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0) batch += ',';
        batch += keys[k];
        if (Error err = AppendValue(batch, r.plans()[order[k]], vectors[k], row)) {
          return errors::Wrap("marshal batch", err);
        }
      }
      batch += '}';
      // Limits memory use: a batch goes out after kBatchRows rows, and the count starts again.
      if (++batch_rows == kBatchRows) {
        if (Error err = write_batch()) return err;
      }
    }
  }
  // Must precede the final batch and the closing bracket; otherwise a read that broke off would
  // end as a complete array.
  if (Error err = r.Failure()) return errors::Wrap("read parquet", err);
  if (Error err = write_batch()) return err;
  return out("]\n");
}

// Schema problems and read errors come back as an Error, while bad rows just turn `valid` to false
// in the summary. A file without rows is valid and has no devices.
Error ConvertCounterSeries(const std::string& path, const Writer& out) {
  auto reader = OpenReader(path);
  if (!reader.ok()) return reader.error();
  RecordReader& r = **reader;
  static const char* kRequired[] = {"start_timestamp", "end_timestamp", "device_no", "thread", "value"};
  size_t position[5] = {};
  for (size_t k = 0; k < 5; ++k) {
    // Both a missing and a repeated column are refused, as with two of the same name it would be
    // unclear which to read.
    const size_t count = static_cast<size_t>(std::count(r.names().begin(), r.names().end(), kRequired[k]));
    if (count != 1) return errors::New(std::string("counter series requires one ") + kRequired[k] + " column");
    position[k] = static_cast<size_t>(std::find(r.names().begin(), r.names().end(), kRequired[k]) - r.names().begin());
    const Plan& plan = r.plans()[position[k]];
    const bool numeric = plan.type == DUCKDB_TYPE_FLOAT || plan.type == DUCKDB_TYPE_DOUBLE;
    // Just `value`, at index 4, may also be floating point. A DOUBLE start_timestamp is refused
    // with its type given as float64.
    if (!IsIntegerType(plan.type) && !(k == 4 && numeric)) {
      return errors::New(std::string("invalid counter series type for ") + kRequired[k] + ": " + TypeText(plan));
    }
  }
  bool valid = true;
  // An ordered set, so each device is listed once and in ascending order.
  std::set<uint64_t> devices;
  const duckdb_type start_type = r.plans()[position[0]].type;
  const duckdb_type end_type = r.plans()[position[1]].type;
  const duckdb_type device_type = r.plans()[position[2]].type;
  const duckdb_type value_type = r.plans()[position[4]].type;
  for (duckdb_data_chunk chunk = r.Next(); chunk != nullptr; chunk = r.Next()) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk);
    duckdb_vector start = duckdb_data_chunk_get_vector(chunk, position[0]);
    duckdb_vector end = duckdb_data_chunk_get_vector(chunk, position[1]);
    duckdb_vector device = duckdb_data_chunk_get_vector(chunk, position[2]);
    duckdb_vector value = duckdb_data_chunk_get_vector(chunk, position[4]);
    for (idx_t row = 0; row < rows; ++row) {
      double s = 0, e = 0, v = 0;
      uint64_t d = 0;
      const bool ok_start = numericValue(start, start_type, row, &s);
      const bool ok_end = numericValue(end, end_type, row, &e);
      const bool ok_value = numericValue(value, value_type, row, &v);
      const bool ok_device = unsignedIntegerValue(device, device_type, row, &d);
      // An interval must have positive length: equal start and end make the row invalid. Devices
      // are collected from good rows alone, and the scan goes on after a bad one.
      if (ok_start && ok_end && ok_value && ok_device && s < e) {
        devices.insert(d);
      } else {
        valid = false;
      }
    }
  }
  // A broken read must not be summarized as if the rows seen so far were all of them.
  if (Error err = r.Failure()) return errors::Wrap("read parquet", err);
  std::string summary = valid ? "{\"valid\":true,\"device_nos\":[" : "{\"valid\":false,\"device_nos\":[";
  bool first = true;
  for (const uint64_t d : devices) {
    if (!first) summary += ',';
    first = false;
    AppendInteger(summary, d);
  }
  summary += "]}\n";
  return out(summary);
}

}  // namespace lumetra::tools::rowspill
