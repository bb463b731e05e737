/*
 * Renders decoded Arrow record batches as JSON, one object per row. RowsJSON walks the rows and
 * calls ValueJSON for each cell, which picks a rendering by type tag and calls itself for
 * dictionary entries, list items, map entries and struct fields. Dates, times and decimals become
 * text through the helpers above it, binary becomes base64, and non-finite floats become strings.
 * The functions only read the batch and share no state; the ordered JSON type keeps keys in
 * insertion order.
 */
#include "quarv-engine/query/arrowipc/jsonform.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumetra::query::arrowipc {

using namespace format;
using JSON = nlohmann::ordered_json;

namespace {

// Division in C++ truncates toward zero, which would put moments before 1970 in the wrong day or
// second. Stepping down when the signs differ and a remainder is left gives FloorDiv(-1, 86400) =
// -1, so what remains after subtracting is never negative for a positive `b`.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian calendar).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year
  // 369 of it, day 306 of the year, which is January 1.
  z += 719468;
  // An era is 400 years, or 146097 days; the adjustment makes the division round down for negative
  // `z`.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

std::string DateText(int64_t y, unsigned m, unsigned d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// ".ddddddddd" without trailing zeros; empty for 0.
std::string Fraction(int64_t nanos) {
  // Without this return, trimming the zeros would leave a bare ".". For other values the loop
  // stops at a nonzero digit: 500000000 gives ".5".
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Hours are not wrapped at 24, so a time of 86400 seconds reads "24:00:00".
std::string ClockText(int64_t secs_of_day, int64_t nanos) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs_of_day / 3600),
                static_cast<long long>(secs_of_day / 60 % 60), static_cast<long long>(secs_of_day % 60));
  return buf + Fraction(nanos);
}

// Codes 0, 1 and 2 are seconds, milliseconds and microseconds; any other code counts as
// nanoseconds. Each result divides 1000000000 exactly, which callers rely on when scaling a
// fraction to nanoseconds.
int64_t UnitsPerSecond(int16_t unit) {
  switch (unit) {
    case 0: return 1;
    case 1: return 1000;
    case 2: return 1000000;
    default: return 1000000000;
  }
}

// The offset in seconds of a time zone text: UTC and its aliases 0, fixed
// offsets "+hh:mm", "+hhmm", "+hh" and "+hh:mm:ss" (or "-"); a zone given
// by any other name also 0 (the instant is shown in UTC).
int64_t ZoneOffset(const std::string& tz) {
  if (tz.empty() || (tz[0] != '+' && tz[0] != '-')) return 0;
  int64_t parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 1;
  while (i < tz.size() && n < 3) {
    if (tz[i] == ':') {
      ++i;
      continue;
    }
    // Digits are taken strictly in pairs: "+0530" gives 5 and 30, or 19800 seconds, while "+5:30"
    // fails here and falls back to 0.
    if (i + 1 >= tz.size() || !std::isdigit(static_cast<unsigned char>(tz[i])) ||
        !std::isdigit(static_cast<unsigned char>(tz[i + 1])))
      return 0;
    parts[n++] = (tz[i] - '0') * 10 + (tz[i + 1] - '0');
    i += 2;
  }
  // Text left over after three pairs makes the whole offset unreadable, so it counts as 0 rather
  // than being used in part.
  if (i != tz.size()) return 0;
  const int64_t secs = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return tz[0] == '-' ? -secs : secs;
}

std::string OffsetText(int64_t off) {
  if (off == 0) return "Z";
  const char sign = off < 0 ? '-' : '+';
  // Splits the absolute value, because / and % on a negative offset would give negative parts:
  // -19800 prints as "-05:30".
  const int64_t a = off < 0 ? -off : off;
  char buf[24];
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60), static_cast<long long>(a % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60));
  }
  return buf;
}

JSON TimestampJSON(const DataType& t, int64_t v) {
  const int64_t per = UnitsPerSecond(t.unit);
  const int64_t off = t.timezone.empty() ? 0 : ZoneOffset(t.timezone);
  // For -1 in milliseconds this gives second -1 and a fraction of 999, which prints as
  // 1969-12-31T23:59:59.999.
  int64_t secs = FloorDiv(v, per);
  const int64_t frac = v - secs * per;
  // The zone shift is whole seconds, so the fraction already split off stays valid. It must come
  // before the day is computed, since it can move the date.
  secs += off;
  const int64_t days = FloorDiv(secs, 86400);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Years that do not fit four digits fall back to the raw count as a number, in the column's own
  // unit and without the zone shift.
  if (y < 0 || y > 9999) return v;
  std::string s = DateText(y, m, d) + "T" + ClockText(secs - days * 86400, frac * (1000000000 / per));
  if (!t.timezone.empty()) s += OffsetText(off);
  return s;
}

std::string Base64(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes; the resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// JSON has no literal for these values and the library would print them as null, making them look
// like missing data.
JSON FloatJSON(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return v;
}

std::string DecimalText(const uint8_t* p, int width, int scale) {
  std::string digits = DecimalDigits(p, width);
  const bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (scale > 0) {
    // Pads so that at least one digit stands before the point: 5 at scale 2 becomes "005", then
    // "0.05". The sign was removed first so that it is not counted as a digit.
    if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  } else if (scale < 0 && digits != "0") {
    digits.append(static_cast<size_t>(-scale), '0');
  }
  return neg ? "-" + digits : digits;
}

}  // namespace

// `width` is in bytes and must be a multiple of 8 from 8 to 32. The words are taken least
// significant first, and copying them avoids unaligned reads.
std::string DecimalDigits(const uint8_t* bytes, int width) {
  const int words = width / 8;
  uint64_t w[4] = {0, 0, 0, 0};
  std::memcpy(w, bytes, static_cast<size_t>(words) * 8);
  const bool neg = (w[words - 1] >> 63) != 0;
  if (neg) {  // two's complement negation
    uint64_t carry = 1;
    for (int i = 0; i < words; ++i) {
      w[i] = ~w[i] + carry;
      // The carry moves on only while a word wraps to zero. The most negative value negates to
      // itself, which is its correct magnitude when read as unsigned.
      carry = (carry != 0 && w[i] == 0) ? 1 : 0;
    }
  }
  std::string out;
  auto zero = [&] {
    for (int i = 0; i < words; ++i)
      if (w[i] != 0) return false;
    return true;
  };
  // Long division by 10 from the top word down, yielding one digit per pass, lowest first. `rem`
  // stays below 10, so each quotient fits in 64 bits. Testing at the end lets zero still produce
  // "0".
  do {
    unsigned __int128 rem = 0;
    for (int i = words - 1; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    out.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  } while (!zero());
  if (neg) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

JSON ValueJSON(const Array& a, int64_t i) {
  if (a.IsNull(i)) return nullptr;
  const SchemaField& f = *a.field;
  // Comes before the type switch so that an encoded column shows the value its index refers to.
  // Going through ValueJSON again also covers a null entry in the dictionary.
  if (f.dictionary_id) return ValueJSON(*a.dictionary, a.DictionaryIndex(i));
  const DataType& t = f.type;
  switch (t.tag) {
    case kTagBool: return a.Bool(i);
    case kTagInt:
      // Only unsigned 64-bit values can exceed the signed range; read as signed, the largest would
      // show as -1. Narrower unsigned values fit in int64_t.
      if (!t.is_signed && t.bit_width == 64) return a.UInt(i);
      return a.Int(i);
    case kTagFloatingPoint: return FloatJSON(a.Float(i));
    case kTagDecimal: return DecimalText(a.Fixed(i), t.bit_width / 8, t.scale);
    case kTagUtf8:
    case kTagLargeUtf8: return std::string(a.Bytes(i));
    case kTagBinary:
    case kTagLargeBinary:
    case kTagFixedSizeBinary: return Base64(a.Bytes(i));
    case kTagDate: {
      int64_t days;
      if (t.unit == 0) {
        int32_t v;
        std::memcpy(&v, a.Fixed(i), 4);
        days = v;
      } else {
        int64_t v;
        std::memcpy(&v, a.Fixed(i), 8);
        // Rounds down, so -1 ms falls on 1969-12-31. Unlike timestamps, dates have no year limit
        // and always come out as text.
        days = FloorDiv(v, 86400000);
      }
      int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      return DateText(y, m, d);
    }
    case kTagTime: {
      int64_t v;
      if (t.bit_width == 32) {
        int32_t v32;
        std::memcpy(&v32, a.Fixed(i), 4);
        v = v32;
      } else {
        std::memcpy(&v, a.Fixed(i), 8);
      }
      const int64_t per = UnitsPerSecond(t.unit);
      const int64_t secs = FloorDiv(v, per);
      return ClockText(secs, (v - secs * per) * (1000000000 / per));
    }
    case kTagTimestamp: {
      int64_t v;
      std::memcpy(&v, a.Fixed(i), 8);
      return TimestampJSON(t, v);
    }
    case kTagDuration: {
      int64_t v;
      std::memcpy(&v, a.Fixed(i), 8);
      // The bare count; its unit is not part of the output.
      return v;
    }
    case kTagInterval: {
      const uint8_t* p = a.Fixed(i);
      JSON o = JSON::object();
      // The first four bytes are months or days depending on the unit, so `x` is read before the
      // branch. The widest layout has months at 0, days at 4 and nanoseconds at 8.
      int32_t x, y;
      std::memcpy(&x, p, 4);
      if (t.unit == 0) {
        o["months"] = x;
      } else if (t.unit == 1) {
        std::memcpy(&y, p + 4, 4);
        o["days"] = x;
        o["milliseconds"] = y;
      } else {
        int64_t ns;
        std::memcpy(&y, p + 4, 4);
        std::memcpy(&ns, p + 8, 8);
        o["months"] = x;
        o["days"] = y;
        o["nanoseconds"] = ns;
      }
      return o;
    }
    case kTagList:
    case kTagLargeList:
    case kTagFixedSizeList: {
      JSON arr = JSON::array();
      auto [lo, hi] = a.ListRange(i);
      for (int64_t k = lo; k < hi; ++k) arr.push_back(ValueJSON(a.children[0], k));
      return arr;
    }
    case kTagMap: {
      // An array of key and value pairs rather than an object, so keys that are not strings,
      // repeated keys and the entry order all survive.
      JSON arr = JSON::array();
      auto [lo, hi] = a.ListRange(i);
      const Array& entries = a.children[0];
      for (int64_t k = lo; k < hi; ++k) {
        JSON e = JSON::object();
        e["key"] = ValueJSON(entries.children[0], k);
        e["value"] = ValueJSON(entries.children[1], k);
        arr.push_back(std::move(e));
      }
      return arr;
    }
    case kTagStruct: {
      // An unnamed struct (row(a, b)) has fields of one name, "": each
      // field whose name an earlier one took is named by its position,
      // "v2" for the second, so that no value is lost.
      JSON o = JSON::object();
      for (size_t c = 0; c < a.children.size(); ++c) {
        std::string name = a.children[c].field->name;
        if (o.contains(name)) {
          // With fields "", "" and "" the keys become "", "v2" and "v3"; underscores are added
          // when such a name is itself already taken.
          name = "v" + std::to_string(c + 1);
          while (o.contains(name)) name += "_";
        }
        o[name] = ValueJSON(a.children[c], i);
      }
      return o;
    }
    default: return nullptr;  // the Null type
  }
}

// Returns one object per row in batch order, with keys in column order, and an empty vector for a
// batch of no rows.
std::vector<JSON> RowsJSON(const RecordBatch& batch) {
  std::vector<JSON> rows;
  for (int64_t r = 0; r < batch.num_rows; ++r) {
    JSON row = JSON::object();
    for (const Array& col : batch.columns) row[col.field->name] = ValueJSON(col, r);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumetra::query::arrowipc
