#pragma once
// The engine's feature switches. Each switch is read from the configuration
// key named beside it (all keys begin with "enable-") and travels between
// the command line and the daemon in that JSON form.

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::featureflags {

struct Flags {
  bool FullCaptureSupport = false;
  bool Rerendering = false;
  bool ExperimentalRecipes = false;
  bool SecondaryRunPaths = false;
  bool ProfilingFocus = false;
  bool RenderDBSandbox = false;
  bool CPUScheduling = false;
  bool DrevikTimeline = false;
  bool CustomPMUCapture = false;
  bool DrevikSystemUtilization = false;
  bool JfrCapture = false;
  bool RunComponentCompression = false;

  bool operator==(const Flags&) const = default;

  nlohmann::ordered_json ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
};

// One switch: its configuration key, its default and the field it fills.
struct FieldInfo {
  std::string_view key;
  bool default_value;
  bool Flags::*field;
};

// The twelve switches in their fixed order.
const std::array<FieldInfo, 12>& Fields();

// A record with every switch at its default.
Flags Defaults();

}  // namespace lumetra::featureflags
