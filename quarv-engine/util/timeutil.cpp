/*
 * Formats and parses RFC 3339 times. Formatting first splits a time into whole seconds, rounded
 * down, and nanoseconds from 0 to 999999999; the Append helpers rely on that range. Parsing checks
 * the text position by position, then subtracts the offset to get a UTC instant and keeps the
 * offset beside it. The JSON methods go through the same parser and formatter, and what they write
 * is in UTC whatever offset was read.
 */
#include "quarv-engine/util/timeutil.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::util {
namespace {

// Used only in error messages; the parser does not interpret it.
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

Error ParseError(std::string_view text, std::string_view reason) {
  return errors::New("parsing time \"" + std::string(text) + "\" as \"" + kLayout + "\": " + std::string(reason));
}

// Reads exactly n ASCII digits, with no sign or blank allowed. The length is checked before any
// character is read, and *out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "YYYY-MM-DDThh:mm:ss" of a civil date and time of day.
void AppendDateTime(std::string& out, int year, unsigned month, unsigned day, int hour, int minute, int second) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, month, day, hour, minute, second);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendFraction(std::string& out, int64_t nanos, SecondFraction fraction) {
  char buf[16];
  switch (fraction) {
    case SecondFraction::kNone:
      return;
    case SecondFraction::kMillis:
      // Integer division cuts the rest: 999999999 gives .999 and cannot carry into the next
      // second.
      std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1000000));
      out += buf;
      return;
    case SecondFraction::kNanos: {
      // Besides leaving out the fraction of a whole second, this guarantees a non-zero digit
      // below, where the trimming of zeros has to stop: 500000000 becomes .5.
      if (nanos == 0) return;
      std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
      std::string_view digits = buf;
      while (digits.back() == '0') digits.remove_suffix(1);
      out += digits;
      return;
    }
  }
}

// "Z" for no offset, else "+hh:mm" / "-hh:mm". The C library keeps offsets
// under 25 hours, so the hours always fit two digits.
void AppendOffset(std::string& out, long offset_s) {
  if (offset_s == 0) {
    out += 'Z';
    return;
  }
  // The sign is taken off first, so that hours and minutes are both split from a positive number:
  // -12600 gives 3 and 30, "-03:30".
  char sign = offset_s < 0 ? '-' : '+';
  long magnitude = offset_s < 0 ? -offset_s : offset_s;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, magnitude / 3600, magnitude % 3600 / 60);
  out += buf;
}

// RFC 3339 text of a UTC instant given as whole seconds and nanoseconds.
std::string FormatUTC(std::chrono::sys_seconds secs, int64_t nanos, SecondFraction fraction) {
  using namespace std::chrono;
  // Rounding down to the day keeps the time of day positive before 1970: second -1 is day -1 plus
  // 86399 seconds, 1969-12-31T23:59:59Z.
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  std::string out;
  AppendDateTime(out, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                 static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  AppendFraction(out, nanos, fraction);
  out += 'Z';
  return out;
}

// Whole seconds (rounded down, also before 1970) and the nanoseconds past them.
std::pair<std::chrono::sys_seconds, int64_t> SplitSeconds(std::chrono::system_clock::time_point t) {
  // A quarter second before the epoch gives second -1 and 750000000 nanoseconds; a plain cast
  // would round towards zero and leave a negative remainder.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return {secs, std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count()};
}

}  // namespace

std::chrono::system_clock::time_point CurrentTime() { return std::chrono::system_clock::now(); }

// The clock counts the calling thread alone, so a difference is meaningful only between two
// readings taken on the same thread.
std::chrono::nanoseconds ThreadCpuTime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t, SecondFraction fraction) {
  auto [secs, nanos] = SplitSeconds(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // A time the C library cannot place in the zone is told in UTC.
  if (::localtime_r(&tt, &tm) == nullptr) return FormatUTC(secs, nanos, fraction);
  std::string out;
  // tm counts years from 1900 and months from 0.
  AppendDateTime(out, tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  AppendFraction(out, nanos, fraction);
  // Seconds east of UTC in force at this very instant, daylight saving included.
  AppendOffset(out, tm.tm_gmtoff);
  return out;
}

std::string UTCRFC3339(std::chrono::system_clock::time_point t, SecondFraction fraction) {
  auto [secs, nanos] = SplitSeconds(t);
  return FormatUTC(secs, nanos, fraction);
}

Result<UTCRFC3339Time> UTCRFC3339Time::Parse(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the conditions matters: each length check comes before the character it protects
  // is read, and evaluation stops at the first failure.
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text.size() < 8 || text[7] != '-' || !Digits(text, 8, 2, &day) || text.size() < 11 || text[10] != 'T' ||
      !Digits(text, 11, 2, &hour) || text.size() < 14 || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text.size() < 17 || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return ParseError(text, "not RFC 3339 date-time text");
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Knows the length of each month and leap years: 2023-02-29 is refused, 2024-02-29 is accepted.
  if (!ymd.ok()) return ParseError(text, "day or month out of range");
  if (hour > 23 || minute > 59 || second > 59) return ParseError(text, "hour, minute or second out of range");
  // The length of "YYYY-MM-DDThh:mm:ss", all of which has been checked by now.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    // What the first digit is worth in nanoseconds: .25 gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the scale is 0, so further digits are accepted but add nothing,
    // and the sum stays below one second.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return ParseError(text, "missing fractional seconds");
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return ParseError(text, "invalid time zone offset");
    }
    // The sign applies to hours and minutes together: -01:30 is -5400 seconds, and -00:30 keeps
    // its minus although the hours are zero.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "missing time zone");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the time");
  UTCRFC3339Time t;
  // The text gives local time, so the offset is subtracted: 12:00:00+01:30 is 10:30:00 in UTC.
  t.secs_ = Seconds(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_s_ = offset;
  return t;
}

UTCRFC3339Time::TimePoint UTCRFC3339Time::Time() const {
  using namespace std::chrono;
  // One second less than the largest whole number of seconds that fits, 9223372035, so that the
  // multiplication and the added nanoseconds below cannot overflow. The zero time, in year 1, lies
  // far below the range and gives TimePoint::min().
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t s = secs_.time_since_epoch().count();
  if (s > kMax) return TimePoint::max();
  if (s < -kMax) return TimePoint::min();
  return TimePoint(nanoseconds(s * 1000000000 + nanos_));
}

std::string UTCRFC3339Time::ToFormattedString() const { return FormatUTC(secs_, 0, SecondFraction::kNone); }

// Needs no escaping, since the text holds only digits, "-", ":", "T" and "Z".
std::string UTCRFC3339Time::MarshalJSON() const { return "\"" + ToFormattedString() + "\""; }

Error UTCRFC3339Time::UnmarshalJSON(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed.ok()) return parsed.error();
  return UnmarshalJSONValue(*parsed);
}

Error UTCRFC3339Time::UnmarshalJSONValue(const nlohmann::ordered_json& value) {
  // JSON null parses without error and is refused here, like any other value that is no string.
  if (!value.is_string()) return ParseError(value.dump(), "not a JSON string");
  auto parsed = Parse(value.get_ref<const std::string&>());
  // Returns before the assignment, so a failed read leaves the old value unchanged.
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return nullptr;
}

}  // namespace lumetra::util
