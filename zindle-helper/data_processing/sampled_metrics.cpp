/*
 * Turns event sample counts into metric values and writes them out as JSON and CSV tables.
 * SamplingMetricEvaluator checks the configuration and parses its formulas once, then estimates
 * event counts and evaluates the formulas for each set of counts. ExportMetrics runs it over the
 * call tree and the symbols, scales ratio columns to percent and writes the result files to one
 * directory. A value that cannot be computed travels as an empty optional through all these steps
 * and ends as null in JSON or an empty cell in CSV.
 */
#include "zindle-helper/data_processing/sampled_metrics.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "quarv-engine/util/ascii/ascii.h"
#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/sampling_config.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::data_processing {
namespace {

using ojson = nlohmann::ordered_json;
using Row = std::vector<std::optional<double>>;

// Shortest round-trip digits of |v| and its decimal exponent (v = 0.d1d2... * 10^point).
void shortestDigits(double v, std::string& digits, int& point) {
  // 64 bytes are ample: the shortest scientific form of a double has at most 17 digits plus sign,
  // point and exponent. The value must be finite, since the split below relies on an exponent
  // being present. 1234567.5 prints as 1.2345675e+06, which gives digits "12345675" and point 7.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form puts one digit before the point, while this convention puts none there, hence
  // the shift by one.
  point = exp + 1;
}

// Here exp belongs to the form d.ddd, so callers pass point - 1. With digits "1" and exp -7, a
// minimum of one exponent digit gives 1e-7 and a minimum of two gives 1e-07.
std::string expForm(const std::string& digits, int exp, int minExpDigits) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  std::string e = std::to_string(std::abs(exp));
  while (static_cast<int>(e.size()) < minExpDigits) e = "0" + e;
  return out + e;
}

// Three cases by where the point falls: "1" with point -4 gives 0.00001, "15" with point 7 gives
// 1500000, and "25" with point 1 gives 2.5.
std::string plainForm(const std::string& digits, int point) {
  int k = static_cast<int>(digits.size());
  if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= k) return digits + std::string(static_cast<std::size_t>(point - k), '0');
  return digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// Puts one value on each line, indented to sit inside "column_data". An empty row returns an empty
// string, so toJSON closes that array itself.
std::string jsonRow(const Row& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += i ? ",\n" : "\n";
    out += "        " + (values[i] ? FormatJSONNumber(*values[i]) : std::string("null"));
  }
  return out;
}

// Rows pair a call tree node ID with its values, which must be in the same order as the columns.
// Nothing here checks that the lengths agree.
struct MetricTable {
  std::vector<CRColumn> columns;
  std::vector<std::pair<std::int64_t, Row>> rows;

  // Laid out like the other JSON files (two-space indentation), with the
  // numbers in their shortest form.
  std::string toJSON() const {
    // Names may hold bytes that are not valid UTF-8. The replace handler substitutes them, where
    // the default handler would throw and lose the whole table.
    auto str = [](const std::string& s) {
      return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
    };
    std::string out = "{\n  \"columns\": [";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out += i ? ",\n" : "\n";
      out += "    {\n      \"name\": " + str(columns[i].Name) + ",\n      \"units\": " + str(columns[i].Units) + "\n    }";
    }
    out += columns.empty() ? "]" : "\n  ]";
    out += ",\n  \"rows\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += i ? ",\n" : "\n";
      out += "    {\n      \"call_frame_id\": " + std::to_string(rows[i].first) + ",\n      \"column_data\": [";
      out += rows[i].second.empty() ? "]" : jsonRow(rows[i].second) + "\n      ]";
      out += "\n    }";
    }
    out += rows.empty() ? "]" : "\n  ]";
    out += "\n}\n";
    return out;
  }
};

}  // namespace

// Zero is handled first, because shortestDigits strips digits on the assumption of a nonzero
// value; negative zero also becomes "0". Plain notation covers 1e-6 (point -5) up to values below
// 1e21 (point 21). 1e-7 and 1e21 are the nearest powers of ten that switch to exponent form.
std::string FormatJSONNumber(double v) {
  if (v == 0) return "0";
  std::string digits;
  int point = 0;
  shortestDigits(v, digits, point);
  std::string sign = v < 0 ? "-" : "";
  if (point > -6 && point <= 21) return sign + plainForm(digits, point);
  return sign + expForm(digits, point - 1, 1);
}

// Unlike the JSON form, this keeps the sign of negative zero and changes to exponent form much
// earlier: 123456 stays plain, while 1500000 has exponent 6 and becomes 1.5e+06. At the small end
// 0.0001 is plain and 0.00001 becomes 1e-05.
std::string FormatCSVNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int point = 0;
  shortestDigits(v, digits, point);
  std::string sign = v < 0 ? "-" : "";
  int exp = point - 1;
  if (exp < -4 || exp >= 6) return sign + expForm(digits, exp, 2);
  return sign + plainForm(digits, point);
}

// Validation comes first, so an inconsistent configuration throws before formulas are parsed.
// formulas_ keeps the order of config.Metrics, which lets callers match results to metrics by
// position.
SamplingMetricEvaluator::SamplingMetricEvaluator(const SamplingConfig& config) : config_(config) {
  config.Validate();
  bindings_ = config.eventBindings();
  for (const auto& m : config.Metrics) formulas_.push_back(parseSamplingFormula(m.Formula));
}

// Counts are looked up by the exact event name, not by alias. The result has one entry per metric.
std::vector<std::optional<double>> SamplingMetricEvaluator::evaluate(
    const std::map<std::string, std::uint64_t>& counts) const {
  std::vector<std::optional<double>> estimates(config_.Events.size());
  for (std::size_t i = 0; i < config_.Events.size(); ++i) {
    const auto& e = config_.Events[i];
    auto it = counts.find(e.Name);
    // An event without an entry stays empty, which differs from a count of 0: that gives an
    // estimate of 0.0.
    if (it == counts.end()) continue;
    // Scale 3, period 200000000 and 5 samples give 3000000000. The factors are converted to double
    // first, so large products do not wrap around as integers would.
    double v = static_cast<double>(e.NominalScale) * (static_cast<double>(e.Period) * static_cast<double>(it->second));
    if (std::isfinite(v)) estimates[i] = v;
  }
  std::vector<std::optional<double>> out;
  for (const auto& f : formulas_) out.push_back(eval(*f.expr, estimates));
  return out;
}

// Walks the expression tree recursively. An empty operand makes the whole enclosing expression
// empty, so one unobserved event blanks the metrics whose formulas use it.
std::optional<double> SamplingMetricEvaluator::eval(const FormulaExpr& e,
                                                    const std::vector<std::optional<double>>& estimates) const {
  std::optional<double> r;
  switch (e.kind) {
    case FormulaExpr::Kind::Name: {
      auto it = bindings_.find(lumetra::util::LowerASCII(e.text));
      if (it == bindings_.end()) return std::nullopt;
      // The binding is a position in config_.Events, and estimates is laid out in that same order.
      r = estimates[it->second];
      break;
    }
    case FormulaExpr::Kind::Number:
      r = e.number;
      break;
    case FormulaExpr::Kind::Paren:
      r = eval(*e.left, estimates);
      break;
    case FormulaExpr::Kind::Unary: {
      auto v = eval(*e.left, estimates);
      if (v) r = e.text == "-" ? -*v : *v;
      break;
    }
    case FormulaExpr::Kind::Binary: {
      auto a = eval(*e.left, estimates);
      auto b = eval(*e.right, estimates);
      if (!a || !b) return std::nullopt;
      if (e.text == "+") r = *a + *b;
      else if (e.text == "-") r = *a - *b;
      else if (e.text == "*") r = *a * *b;
      else if (*b == 0) return std::nullopt;
      else r = *a / *b;
      break;
    }
  }
  // This runs at every level of the tree, so an overflow in a subexpression cannot turn back into
  // a finite number further up, as 1 / infinity would.
  if (r && !std::isfinite(*r)) return std::nullopt;
  return r;
}

// Convenience for a single set of counts. It validates and parses again on each call, so loops
// should keep one evaluator, as ExportMetrics does.
std::vector<std::optional<double>> Evaluate(const SamplingConfig& config,
                                            const std::map<std::string, std::uint64_t>& counts) {
  return SamplingMetricEvaluator(config).evaluate(counts);
}

// The first column has no scale flag, so columns[i + 1] belongs to scaleToPercent[i].
MetricColumns MakeMetricColumns(const SamplingConfig& config) {
  MetricColumns mc;
  mc.columns.push_back({"Sample Count", "sample_counter"});
  for (const auto& m : config.Metrics) {
    std::string title = m.Title;
    std::string unit = m.Unit;
    bool scale = false;
    // Matches by prefix and ignores case: "PERCENTAGE" and "Percent of branches" both become
    // "percent", while "per cent" is left as it is.
    if (lumetra::util::LowerASCII(unit).rfind("percent", 0) == 0) unit = "percent";
    const std::string ratio = " Ratio";
    if (title.size() >= ratio.size() && title.compare(title.size() - ratio.size(), ratio.size(), ratio) == 0) {
      title = title.substr(0, title.size() - ratio.size()) + " Percentage";
      // Must be decided before unit is overwritten on the next line. A ratio of 0.4 needs the
      // factor 100, but a formula whose unit is already percent does not.
      scale = unit != "percent";
      unit = "percent";
    }
    mc.columns.push_back({title, unit});
    mc.scaleToPercent.push_back(scale);
  }
  return mc;
}

void SampleCollection::ExportMetrics(const std::string& dir, const SamplingConfig& config) const {
  // Building the evaluator validates the configuration, so a bad one throws before a directory or
  // file is created.
  SamplingMetricEvaluator evaluator(config);
  MetricColumns mc = MakeMetricColumns(config);

  auto rowValues = [&](const std::map<std::string, std::uint64_t>& counts) {
    // An event seen somewhere in the capture counts as 0 where this node or symbol has no samples
    // of it. An event never seen is left out, so metrics using it come out empty and not as 0.
    std::map<std::string, std::uint64_t> observed;
    for (const auto& [name, seen] : ObservedEvents) {
      auto it = counts.find(name);
      observed[name] = it == counts.end() ? 0 : it->second;
    }
    Row row;
    auto primary = observed.find(config.PrimaryEvent);
    // The first cell is the raw sample count of the primary event, not the scaled estimate.
    row.push_back(primary == observed.end() ? std::nullopt : std::optional<double>(static_cast<double>(primary->second)));
    auto metrics = evaluator.evaluate(observed);
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      auto v = metrics[i];
      if (v && mc.scaleToPercent[i]) {
        *v *= 100;
        // Multiplying by 100 can overflow a value that was still finite.
        if (!std::isfinite(*v)) v.reset();
      }
      row.push_back(v);
    }
    return row;
  };

  MetricTable self{mc.columns, {}}, total{mc.columns, {}};
  // Depth first, a node before its children; an explicit stack keeps deep
  // call chains off the machine stack.
  std::vector<const CRCallTreeData*> stack{&CallTreeData};
  while (!stack.empty()) {
    const CRCallTreeData* node = stack.back();
    stack.pop_back();
    // The root gets a row in the total table only.
    if (node != &CallTreeData) self.rows.emplace_back(node->ID, rowValues(node->EventSamples.Self));
    total.rows.emplace_back(node->ID, rowValues(node->EventSamples.Total));
    // Pushed in reverse, so that the first child is popped first and rows keep the order of
    // Children.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) stack.push_back(it->get());
  }

  std::vector<std::vector<std::string>> functions;
  std::vector<std::string> header;
  for (std::size_t i = 0; i < mc.columns.size(); ++i)
    header.push_back(i == 0 ? "Metrics: " + mc.columns[i].Name : mc.columns[i].Name);
  for (const char* h : {"uid", "image", "symbol", "inlined from"}) header.push_back(h);
  functions.push_back(header);
  for (const auto& s : SymbolData.Symbols) {
    std::vector<std::string> rec;
    // The numeric cells come first and match the header, then the four fixed columns follow. The
    // last of these is left blank.
    for (const auto& v : rowValues(s->EventSamples.Self)) rec.push_back(v ? FormatCSVNumber(*v) : "");
    rec.push_back(std::to_string(s->ID));
    rec.push_back(s->ImageName);
    rec.push_back(s->Name);
    rec.push_back("");
    functions.push_back(std::move(rec));
  }

  utils::CreateDirs(dir);

  ojson observed = ojson::object();
  for (const auto& [name, seen] : ObservedEvents) observed[name] = true;  // std::map: ascending keys
  // ordered_json keeps insertion order, so the keys appear in the file in the order written here.
  ojson metadata{
      {"driver_interrupts_dropped", SamplesDropped},
      {"driver_interrupts_generated", SamplesGenerated},
      {"event_count_estimate", "observed_samples * requested_period * nominal_scale"},
      {"exposure", "nominal"},
      {"limitations",
       "Actual event exposure, partial multiplex rotations and sample loss are not corrected. Zero observations are "
       "not proof of zero hardware events."},
      {"nominal_groups", config.NominalGroups},
      {"observed_events", observed},
      {"primary_event", config.PrimaryEvent},
      {"quality", "estimated"},
      {"raw_capture_filename", "zindle_data.json"},
      {"sampling_config_filename", "sampling_config.json"},
      {"version", 1},
  };
  // Starting from an explicit array makes a capture without symbols write [] and not null.
  ojson symbols = ojson::array();
  for (const auto& s : SymbolData.Symbols) symbols.push_back(SymbolToJSON(*s));

  auto path = [&](const char* name) { return (std::filesystem::path(dir) / name).string(); };
  // Adds the file name to the message and keeps the cause. A failure ends the export, and files
  // already written stay in place.
  auto write = [&](const char* name, auto&& fn) {
    try {
      fn(path(name));
    } catch (const common::Error& e) {
      throw common::Error(std::string("write ") + name + ": " + e.what(), e.Cause());
    }
  };
  write("call_tree.json", [&](const std::string& p) { utils::WriteToJSONFile(p, CallTreeData.ToJSON()); });
  write("callpath_self_metrics.json", [&](const std::string& p) { utils::WriteToFile(p, self.toJSON()); });
  write("callpath_total_metrics.json", [&](const std::string& p) { utils::WriteToFile(p, total.toJSON()); });
  write("symbols.json", [&](const std::string& p) { utils::WriteToJSONFile(p, symbols); });
  write("sampling_metadata.json", [&](const std::string& p) { utils::WriteToJSONFile(p, metadata); });
  utils::WriteCSVToFile(path("functions-capture-metrics.csv"), functions);
}

}  // namespace zindle::data_processing
