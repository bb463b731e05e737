// The top-down slot variants with a fixed slot count on hand-worked rows, and
// which captures build them.

#include "analysis/metrics/top_down_slot_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/metrics/metric_processor.h"
#include "metric_test_support.h"
#include "worked_row_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::number_variant_t;
using testing::capture_t;
using testing::describe;

constexpr std::uint64_t cycles = testing::cpu_cycles;
constexpr std::uint64_t br_mis_pred = 0x10;
constexpr std::uint64_t op_retired = 0x3A;
constexpr std::uint64_t op_spec = 0x3B;
constexpr std::uint64_t stall_slot_backend = 0x3D;
constexpr std::uint64_t stall_slot_frontend = 0x3E;
constexpr std::uint64_t stall_slot = 0x3F;

// The union of the events the twelve variants read, so a capture built from it can make all of
// their processors.
const std::vector<std::uint64_t> all_events{
    cycles, br_mis_pred, op_retired, op_spec, stall_slot_backend, stall_slot_frontend, stall_slot};

// Kept by hand: a new definition gets the checks in the loops below only after it is added here.
const metric_definition_t* const all_twelve[] = {
    &metric_retiring_0_definition,        &metric_retiring_2_definition,        &metric_retiring_3_definition,
    &metric_bad_speculation_1_definition, &metric_bad_speculation_2_definition, &metric_bad_speculation_3_definition,
    &metric_frontend_bound_1_definition,  &metric_frontend_bound_2_definition,  &metric_frontend_bound_3_definition,
    &metric_frontend_bound_4_definition,  &metric_backend_bound_1_definition,   &metric_backend_bound_2_definition};

class top_down_slot_worked_row_test : public ::testing::TestWithParam<testing::worked_row_t> {};

TEST_P(top_down_slot_worked_row_test, gives_the_worked_kind_and_value) {
    // The slot count is fixed in each class: the model's does not change the
    // result.
    const cpu_model_properties_t model{6, 0, 0};
    // The model's 6 differs from both built-in counts, 5 and 8. A class that took its slots from
    // the model would therefore miss expected values such as frontend_bound_3, where 384 / (64 *
    // 8) = 0.75 less 2 * (4 / 64) = 0.125 gives 62.5.
    testing::expect_worked_row(all_events, GetParam(), &model);
}

// The expected text names the kind as well as the value, so an integer that turns into a double
// fails even when the number is equal. For bad_speculation_3, lost 0.5 times busy 0.5 plus 5 * (4
// / 40) = 0.5 gives 75. The retiring_2 row builds its text from the expression, since 0.9 has no
// exact binary form.
const testing::worked_row_t worked_rows[] = {
    {"bad_speculation_3",
     &metric_bad_speculation_3_definition,
     {{op_retired, 10}, {op_spec, 20}, {stall_slot, 160}, {cycles, 40}, {br_mis_pred, 5}},
     "double 75"},
    {"frontend_bound_3",
     &metric_frontend_bound_3_definition,
     {{stall_slot_frontend, 384}, {cycles, 64}, {br_mis_pred, 2}},
     "double 62.5"},
    {"frontend_bound_4_negative",
     &metric_frontend_bound_4_definition,
     {{stall_slot_frontend, 0}, {br_mis_pred, 25}, {cycles, 100}},
     "double -25"},
    {"retiring_3_exact",
     &metric_retiring_3_definition,
     {{op_retired, 10}, {op_spec, 10}, {stall_slot, 0}, {cycles, 7}},
     "integer 100"},
    {"frontend_bound_2_exact",
     &metric_frontend_bound_2_definition,
     {{stall_slot_frontend, 50}, {cycles, 10}, {br_mis_pred, 0}},
     "integer 100"},
    // Less one slot per cycle: (15 - 10) / 50 = 0.1 stalled, 0.9 busy.
    {"retiring_2_adjusted",
     &metric_retiring_2_definition,
     {{op_retired, 1}, {op_spec, 2}, {stall_slot, 15}, {cycles, 10}},
     testing::double_text(100 * (0.5 * 0.9))},
    {"retiring_0_no_speculation", &metric_retiring_0_definition, {{stall_slot, 5}, {cycles, 10}}, "empty"},
    // 25 / 50 and 3 / 10 are inexact, so even with no mispredictions the
    // result is a double.
    {"backend_bound_1_inexact_branch_term",
     &metric_backend_bound_1_definition,
     {{stall_slot_backend, 25}, {cycles, 10}, {br_mis_pred, 0}},
     "double 50"},
    // With 3 / CPU_CYCLES exact and the share exact, it stays an integer.
    {"backend_bound_1_exact",
     &metric_backend_bound_1_definition,
     {{stall_slot_backend, 15}, {cycles, 3}, {br_mis_pred, 0}},
     "integer 100"},
};

// worked_row_name supplies the case names, which googletest requires to be unique within the
// suite, so a new row needs a name of its own.
INSTANTIATE_TEST_SUITE_P(rows, top_down_slot_worked_row_test, ::testing::ValuesIn(worked_rows),
                         testing::worked_row_name);

// The other counts are all nonzero, which leaves the zero cycle count as the sole cause of an
// empty result.
TEST(top_down_slot_metrics_test, zero_cycles_empties_all_twelve) {
    const capture_t capture(all_events);
    const std::vector<std::int64_t> row = capture.row({{op_retired, 10},
                                                       {op_spec, 20},
                                                       {stall_slot, 16},
                                                       {stall_slot_frontend, 8},
                                                       {stall_slot_backend, 8},
                                                       {br_mis_pred, 1},
                                                       {cycles, 0}});
    for (const metric_definition_t* d : all_twelve) {
        const auto processor = capture.make(*d);
        // A fatal assertion, because the next line dereferences the processor.
        ASSERT_NE(processor, nullptr);
        // Variants of one family share their description, so the failure message tells the family
        // but not the variant.
        EXPECT_EQ(describe(processor->evaluate(row, number_variant_t{})), "empty") << d->description;
    }
}

TEST(top_down_slot_metrics_test, only_frontend_bound_needs_stall_slot_frontend) {
    std::vector<std::uint64_t> events = all_events;
    // Works on the local copy; all_events is const and shared with the other tests.
    std::erase(events, stall_slot_frontend);
    const capture_t capture(events);
    for (const metric_definition_t* d : all_twelve) {
        // The group number stands in for the family: 4 is given to the four frontend variants and
        // to no other entry of all_twelve.
        const bool frontend = d->group == 4;
        // Checks both directions: the frontend variants must fail to build without their stall
        // event, and the other eight must still build.
        EXPECT_EQ(capture.make(*d) == nullptr, frontend) << d->description;
    }
}

TEST(top_down_slot_metrics_test, no_cycle_key_builds_none_and_names_cycles) {
    capture_t capture(all_events);
    // The column has to go before make is called, as this test is about what building does without
    // it. The events themselves all stay in the capture.
    capture.columns.erase(testing::cycle_key);
    for (const metric_definition_t* d : all_twelve) {
        EXPECT_EQ(capture.make(*d), nullptr) << d->description;
        EXPECT_TRUE(d->uses_cycle_counter);
        // The name comes from the definition, so it can be had although no processor was built.
        EXPECT_EQ(d->event_name(0x11), "CPU_CYCLES");
        EXPECT_EQ(d->unit, "percent");
    }
    // Checked after the loop, so it covers all twelve attempts: none of them may leave an entry in
    // asked.
    EXPECT_TRUE(capture.lookup.asked.empty());
}

}  // namespace
}  // namespace corlith::analysis::metrics
