#pragma once
// A point in time whose JSON form is RFC 3339 text in UTC with whole seconds,
// e.g. "2024-05-01T12:34:56Z".

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// The current wall-clock time (system clock; no monotonic reading).
std::chrono::system_clock::time_point CurrentTime();

// The CPU time the calling thread has used so far; zero where the clock
// cannot be read.
std::chrono::nanoseconds ThreadCpuTime();

// The part of the second that RFC 3339 text of a time carries.
enum class SecondFraction {
  kNone,    // whole seconds: "14:05:09"
  kMillis,  // always three digits: "14:05:09.812", "14:05:09.000"
  kNanos,   // up to nine digits, trailing zeros dropped, none for a whole second
};

// RFC 3339 text of `t` in the local zone (TZ): "2025-03-07T14:05:09+01:00",
// with "Z" where the zone's offset is zero. An offset of seconds beyond the
// minute (old local mean times) keeps its hours and minutes. Fractions are
// cut, never rounded, so the text never reads as a later second.
std::string LocalRFC3339(std::chrono::system_clock::time_point t, SecondFraction fraction = SecondFraction::kNone);

// RFC 3339 text of `t` in UTC: "2025-03-07T13:05:09Z".
std::string UTCRFC3339(std::chrono::system_clock::time_point t, SecondFraction fraction = SecondFraction::kNone);

// A default-constructed value is the zero time, 0001-01-01T00:00:00Z. Times
// are kept as whole seconds plus nanoseconds, so every year from 0000 to 9999
// that RFC 3339 text can hold is represented exactly.
class UTCRFC3339Time {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  using Seconds = std::chrono::sys_seconds;

  UTCRFC3339Time() = default;
  template <typename Duration>
  UTCRFC3339Time(std::chrono::time_point<std::chrono::system_clock, Duration> t)  // NOLINT: converts
      : secs_(std::chrono::floor<std::chrono::seconds>(t)),
        nanos_(static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::floor<std::chrono::seconds>(t))
                .count())) {}

  // Parses RFC 3339 text; fractional seconds and numeric offsets are
  // accepted and the offset is kept.
  static Result<UTCRFC3339Time> Parse(std::string_view text);

  // The instant as nanoseconds since the Unix epoch; exact for the years
  // 1678 to 2261, saturated outside them.
  TimePoint Time() const;
  // The instant in whole seconds (fractions dropped).
  Seconds WholeSeconds() const { return secs_; }
  // Offset from UTC, in seconds, of the text the time was read from.
  int OffsetSeconds() const { return offset_s_; }
  bool IsZero() const { return secs_ == ZeroSeconds() && nanos_ == 0; }

  // "2024-05-01T12:34:56Z": UTC, whole seconds (fractions dropped).
  std::string ToFormattedString() const;
  // The formatted text as a JSON string (with quotes).
  std::string MarshalJSON() const;
  // JSON text that must be a string of RFC 3339 text; null fails.
  Error UnmarshalJSON(std::string_view json);

  nlohmann::ordered_json ToJSON() const { return ToFormattedString(); }
  Error UnmarshalJSONValue(const nlohmann::ordered_json& value);

  // Same instant.
  bool operator==(const UTCRFC3339Time& o) const { return secs_ == o.secs_ && nanos_ == o.nanos_; }
  auto operator<=>(const UTCRFC3339Time& o) const {
    if (auto c = secs_ <=> o.secs_; c != 0) return c;
    return nanos_ <=> o.nanos_;
  }

 private:
  static Seconds ZeroSeconds() {
    return std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1);
  }
  Seconds secs_ = ZeroSeconds();
  int32_t nanos_ = 0;
  int offset_s_ = 0;
};

}  // namespace lumetra::util
