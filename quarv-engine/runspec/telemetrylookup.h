#pragma once
// The CPU telemetry texts by exact CPU name (the JSON description of a
// CPU's counters), implemented by the profile-analysis renderers.

#include <optional>
#include <string>

namespace lumetra::runspec {

class TelemetrySpecificationLookup {
 public:
  virtual ~TelemetrySpecificationLookup() = default;
  // The CPU's JSON telemetry text; none for a CPU it does not know.
  virtual std::optional<std::string> SpecificationText(const std::string& cpu_name) const = 0;
};

}  // namespace lumetra::runspec
