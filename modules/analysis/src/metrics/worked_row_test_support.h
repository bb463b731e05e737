#pragma once

// A table row of a hand-worked metric example, and its check: over a capture
// of the given events, the processor gives the expected kind and value, and
// an override passed to evaluate changes nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/metrics/metric_processor.h"
#include "metric_test_support.h"

namespace corlith::analysis::metrics::testing {

struct worked_row_t {
    const char* label;
    const metric_definition_t* definition;
    std::map<std::uint64_t, std::int64_t> values;
    /// As `describe` writes it.
    std::string expected;
};

inline void expect_worked_row(const std::vector<std::uint64_t>& events, const worked_row_t& w,
                              const cpu_model_properties_t* model = nullptr) {
    const capture_t capture(events);
    const auto processor = capture.make(*w.definition, model);
    ASSERT_NE(processor, nullptr);
    const std::vector<std::int64_t> row = capture.row(w.values);
    EXPECT_EQ(describe(processor->evaluate(row, report::number_variant_t{})), w.expected);
    EXPECT_EQ(describe(processor->evaluate(row, report::number_variant_t{std::int64_t{3}})), w.expected);
    EXPECT_EQ(describe(processor->evaluate(row, report::number_variant_t{2.5})), w.expected);
}

/// The text form of a double result, for rows whose value is computed.
inline std::string double_text(double v) { return describe(report::cell_value_t{v}); }

inline std::string worked_row_name(const ::testing::TestParamInfo<worked_row_t>& info) { return info.param.label; }

}  // namespace corlith::analysis::metrics::testing
