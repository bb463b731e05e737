#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle-helper/data_processing/zindle_sample_data.h"

namespace zindle::data_processing {

// Event number standing for the CPU's fixed cycle counter.
inline constexpr std::uint32_t kCycleCounterIndex = 0xFFFFFFFFu;

struct SamplingEvent {
  std::string Name;
  std::uint32_t Index = 0;
  std::uint64_t Period = 0;
  std::vector<std::string> Aliases;
  std::uint32_t NominalScale = 0;
};

struct SamplingMetric {
  std::string Name, Title, Formula, Unit;
};

struct SamplingSlot {
  std::uint32_t Index = 0;
  std::uint64_t Period = 0;
};

// A parsed metric formula: names, numbers, parentheses, prefix + and -, and
// the infix operators + - * /.
struct FormulaExpr {
  enum class Kind { Name, Number, Paren, Unary, Binary };
  Kind kind = Kind::Number;
  std::string text;  // name, literal text or operator
  double number = 0;
  std::unique_ptr<FormulaExpr> left, right;  // Unary/Paren use left
};

struct ParsedFormula {
  std::unique_ptr<FormulaExpr> expr;
  std::vector<std::string> names;  // each once, ascending byte order
};

// Checks a metric formula; throws common::Error with the reason.
ParsedFormula parseSamplingFormula(std::string_view formula);

// How a metrics recording samples its events, saved as sampling_config.json.
class SamplingConfig {
public:
  std::int64_t Version = 0;
  std::string CPU;
  std::optional<std::uint32_t> Core;
  std::string Exposure;
  std::vector<std::string> Groups;
  std::uint32_t GPCCounters = 0;
  std::uint32_t NominalGroups = 0;
  std::string PrimaryEvent;
  std::vector<SamplingEvent> Events;
  std::vector<SamplingMetric> Metrics;
  std::vector<SamplingSlot> Schedule;

  std::string EventArgument() const;
  std::vector<std::string> EventNames() const;
  void ApplySchedule(std::string_view testResults);
  void Validate() const;
  // Renames the capture's matched events to their configured names.
  void ValidateSamples(ZindleSampleData* data) const;
  std::map<std::string, std::size_t> eventBindings() const;

  nlohmann::ordered_json ToJSON() const;
  // Throws DecodeError on a malformed document.
  static SamplingConfig FromJSON(std::string_view document);
};

SamplingConfig NewSamplingConfig(std::string_view catalog, const std::vector<std::string>& groups,
                                 std::uint64_t period, std::optional<std::uint32_t> core);

// Estimated metric values over per-event sample counts (Evaluate) and the
// compiled form used for many rows.
class SamplingMetricEvaluator {
public:
  explicit SamplingMetricEvaluator(const SamplingConfig& config);
  std::vector<std::optional<double>> evaluate(const std::map<std::string, std::uint64_t>& counts) const;
  std::optional<double> eval(const FormulaExpr& e, const std::vector<std::optional<double>>& estimates) const;

private:
  const SamplingConfig& config_;
  std::vector<ParsedFormula> formulas_;
  std::map<std::string, std::size_t> bindings_;
};

std::vector<std::optional<double>> Evaluate(const SamplingConfig& config,
                                            const std::map<std::string, std::uint64_t>& counts);

}  // namespace zindle::data_processing
