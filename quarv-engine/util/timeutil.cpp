#include "quarv-engine/util/timeutil.h"

#include <cstdio>
#include <limits>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::util {
namespace {

constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

Error ParseError(std::string_view text, std::string_view reason) {
  return errors::New("parsing time \"" + std::string(text) + "\" as \"" + kLayout + "\": " + std::string(reason));
}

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

}  // namespace

std::chrono::system_clock::time_point CurrentTime() { return std::chrono::system_clock::now(); }

Result<UTCRFC3339Time> UTCRFC3339Time::Parse(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text.size() < 8 || text[7] != '-' || !Digits(text, 8, 2, &day) || text.size() < 11 || text[10] != 'T' ||
      !Digits(text, 11, 2, &hour) || text.size() < 14 || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text.size() < 17 || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return ParseError(text, "not RFC 3339 date-time text");
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return ParseError(text, "day or month out of range");
  if (hour > 23 || minute > 59 || second > 59) return ParseError(text, "hour, minute or second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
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
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "missing time zone");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the time");
  UTCRFC3339Time t;
  t.secs_ = Seconds(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_s_ = offset;
  return t;
}

UTCRFC3339Time::TimePoint UTCRFC3339Time::Time() const {
  using namespace std::chrono;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t s = secs_.time_since_epoch().count();
  if (s > kMax) return TimePoint::max();
  if (s < -kMax) return TimePoint::min();
  return TimePoint(nanoseconds(s * 1000000000 + nanos_));
}

std::string UTCRFC3339Time::ToFormattedString() const {
  using namespace std::chrono;
  auto secs = secs_;
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string UTCRFC3339Time::MarshalJSON() const { return "\"" + ToFormattedString() + "\""; }

Error UTCRFC3339Time::UnmarshalJSON(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed.ok()) return parsed.error();
  return UnmarshalJSONValue(*parsed);
}

Error UTCRFC3339Time::UnmarshalJSONValue(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return ParseError(value.dump(), "not a JSON string");
  auto parsed = Parse(value.get_ref<const std::string&>());
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return nullptr;
}

}  // namespace lumetra::util
