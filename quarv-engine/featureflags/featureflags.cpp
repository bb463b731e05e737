#include "quarv-engine/featureflags/featureflags.h"

namespace lumetra::featureflags {

const std::array<FieldInfo, 12>& Fields() {
  static const std::array<FieldInfo, 12> fields = {{
      {"enable-full-capture-support", true, &Flags::FullCaptureSupport},
      {"enable-rerendering", true, &Flags::Rerendering},
      {"enable-experimental-recipes", false, &Flags::ExperimentalRecipes},
      {"enable-secondary-run-paths", true, &Flags::SecondaryRunPaths},
      {"enable-profiling-focus", false, &Flags::ProfilingFocus},
      {"enable-render-db-sandbox", true, &Flags::RenderDBSandbox},
      {"enable-cpu-scheduling", false, &Flags::CPUScheduling},
      {"enable-drevik-timeline", false, &Flags::DrevikTimeline},
      {"enable-custom-pmu-capture", false, &Flags::CustomPMUCapture},
      {"enable-drevik-system-utilization", false, &Flags::DrevikSystemUtilization},
      {"enable-jfr-capture", true, &Flags::JfrCapture},
      {"enable-run-component-compression", true, &Flags::RunComponentCompression},
  }};
  return fields;
}

Flags Defaults() {
  Flags f;
  for (const auto& info : Fields()) f.*(info.field) = info.default_value;
  return f;
}

nlohmann::ordered_json Flags::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& info : Fields()) j[std::string(info.key)] = this->*(info.field);
  return j;
}

Error Flags::FromJSON(const util::JSONObjectReader& r) {
  for (const auto& info : Fields()) {
    if (auto err = r.Get(info.key, this->*(info.field))) return err;
  }
  return nullptr;
}

}  // namespace lumetra::featureflags
