#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zindle::common {

// The helper's version, printed by --version.
inline constexpr std::string_view Version = "0.4.0";

// What a recording collects: "samples" or "metrics".
using ZindleCollectionType = std::string;
inline constexpr std::string_view CollectionSamples = "samples";
inline constexpr std::string_view CollectionMetrics = "metrics";

// A failure with a message and, optionally, the file-system cause it wraps so
// callers can still ask what went wrong underneath (for example "not found").
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message, std::error_code cause = {})
      : std::runtime_error(message), cause_(cause) {}
  const std::error_code& Cause() const noexcept { return cause_; }
  bool IsNotExist() const noexcept {
    return cause_ == std::errc::no_such_file_or_directory;
  }

private:
  std::error_code cause_;
};

// The error that decides the exit code of the process when it reaches the top.
class ExitError : public Error {
public:
  ExitError(int code, const std::string& message, std::error_code cause = {})
      : Error(message, cause), Code(code) {}
  int Code;
};

ExitError NewExitError(int code, const std::string& message);

// Returns the frequency name itself when it is "low", "normal" or "high".
std::string StringToFrequency(std::string_view s);

// Sampling frequency of a sample recording for a frequency name.
std::int64_t SamplingFrequencyToFrequencyValue(std::string_view frequency);

}  // namespace zindle::common
