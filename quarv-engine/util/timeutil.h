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

// A default-constructed value is the Unix epoch.
class UTCRFC3339Time {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  UTCRFC3339Time() = default;
  template <typename Duration>
  UTCRFC3339Time(std::chrono::time_point<std::chrono::system_clock, Duration> t)  // NOLINT: converts
      : t_(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}

  // Parses RFC 3339 text; fractional seconds and numeric offsets are
  // accepted and the offset is kept.
  static Result<UTCRFC3339Time> Parse(std::string_view text);

  TimePoint Time() const { return t_; }
  // Offset from UTC, in seconds, of the text the time was read from.
  int OffsetSeconds() const { return offset_s_; }
  bool IsZero() const { return t_.time_since_epoch().count() == 0; }

  // "2024-05-01T12:34:56Z": UTC, whole seconds (fractions dropped).
  std::string ToFormattedString() const;
  // The formatted text as a JSON string (with quotes).
  std::string MarshalJSON() const;
  // JSON text that must be a string of RFC 3339 text; null fails.
  Error UnmarshalJSON(std::string_view json);

  nlohmann::ordered_json ToJSON() const { return ToFormattedString(); }
  Error UnmarshalJSONValue(const nlohmann::ordered_json& value);

  // Same instant.
  bool operator==(const UTCRFC3339Time& o) const { return t_ == o.t_; }
  auto operator<=>(const UTCRFC3339Time& o) const { return t_ <=> o.t_; }

 private:
  TimePoint t_{};
  int offset_s_ = 0;
};

}  // namespace lumetra::util
