/*
 * Checks frequency names and maps them to numbers: StringToFrequency rejects an unfamiliar name
 * with exit code 2, while SamplingFrequencyToFrequencyValue falls back to 100000 for it.
 */
#include "zindle-helper/common/common.h"

namespace zindle::common {

ExitError NewExitError(int code, const std::string& message) { return ExitError(code, message); }

std::string StringToFrequency(std::string_view s) {
  if (s == "low" || s == "normal" || s == "high") return std::string(s);
  throw ExitError(2, "invalid frequency string: " + std::string(s));
}

std::int64_t SamplingFrequencyToFrequencyValue(std::string_view frequency) {
  if (frequency == "low") return 50000;
  if (frequency == "high") return 500000;
  return 100000;
}

}  // namespace zindle::common
