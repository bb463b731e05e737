// The matrix engine's top-down, utilisation, cache and memory metrics on
// hand-worked rows: the kind and value of each result, creation and event
// naming.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/metrics/matrix_engine_cache_metrics.h"
#include "analysis/metrics/matrix_engine_top_down_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "metric_test_support.h"
#include "worked_row_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::number_variant_t;
using testing::capture_t;
using testing::describe;

// The cache metric source keeps its events in an unnamed namespace, so the codes are written out
// again here. They form an independent statement of what the processors should read: a code
// changed on one side only can make a worked row or a lookup check fail.
constexpr std::uint64_t cycles = testing::cpu_cycles;
constexpr std::uint64_t cycles_cme_alloc = 0x3213;
constexpr std::uint64_t cycles_arb_pending_cme = 0x3214;
constexpr std::uint64_t cme_cycles = 0x3246;
constexpr std::uint64_t cme_inst_retired = 0x3247;
constexpr std::uint64_t cme_stall_frontend = 0x324A;
constexpr std::uint64_t cme_stall_backend = 0x324D;
constexpr std::uint64_t cme_op_alu_issue = 0x3260;
constexpr std::uint64_t cme_bus_req = 0x3267;
constexpr std::uint64_t cme_bus_access = 0x326B;
constexpr std::uint64_t cme_l1d_cache_hit_rw_fhwprf = 0x3274;
constexpr std::uint64_t cme_l1d_cache_refill_rd = 0x3280;
constexpr std::uint64_t cme_l1d_cache_refill_wr = 0x3281;
constexpr std::uint64_t cme_ll_cache_rd = 0x3294;
constexpr std::uint64_t cme_ll_cache_miss_rd = 0x3295;
constexpr std::uint64_t cme_l1d_lfb_hit_rw_fhwprf = 0x32AD;
constexpr std::uint64_t cme_l1d_cache_refill_hwprf = 0x32B2;

// Builds the event list a capture offers: the three codes named first, then the whole block from
// 0x3246 to 0x32B2 with both ends included, 112 entries in all. The upper end is
// CME_L1D_CACHE_REFILL_HWPRF, which the accuracy metric needs, so stopping one code earlier would
// leave that metric impossible to build.
std::vector<std::uint64_t> all_events() {
    std::vector<std::uint64_t> events{cycles, cycles_cme_alloc, cycles_arb_pending_cme};
    for (std::uint64_t code = 0x3246; code <= 0x32B2; ++code) {
        events.push_back(code);
    }
    return events;
}

// The fixture is empty because a worked row carries all that a case needs; TEST_P still requires a
// class that fixes the parameter type.
class matrix_engine_worked_row_test : public ::testing::TestWithParam<testing::worked_row_t> {};

TEST_P(matrix_engine_worked_row_test, gives_the_worked_kind_and_value) {
    // Every row runs against the full event list, so no case fails for want of an event. Counts
    // that a row leaves out act as zero: coverage_whole names two of its four events and still
    // comes to 1.
    testing::expect_worked_row(all_events(), GetParam());
}

// The expected text gives the kind, then the value. The kind depends on the quotient before
// scaling: 150 / 100 is 1.5, so ipc_times_100 is the double 150, while 300 / 100 is 3 and gives
// the integer 300. A zero denominator gives empty whatever the numerator holds, and
// retiring_negative shows that a value below zero is passed on, not clamped. Doubles appear with
// up to 17 significant digits, so 0.4 reads 0.40000000000000002, while 0.5, which binary holds
// exactly, stays short.
const testing::worked_row_t worked_rows[] = {
    {"backend_quarter",
     &metric_cme_backend_bound_0_definition,
     {{cme_stall_backend, 50}, {cme_cycles, 200}},
     "double 25"},
    {"backend_all",
     &metric_cme_backend_bound_0_definition,
     {{cme_stall_backend, 200}, {cme_cycles, 200}},
     "integer 100"},
    {"backend_no_cycles", &metric_cme_backend_bound_0_definition, {{cme_stall_backend, 50}, {cme_cycles, 0}}, "empty"},
    {"retiring_half",
     &metric_cme_retiring_0_definition,
     {{cme_cycles, 100}, {cme_stall_frontend, 30}, {cme_stall_backend, 20}},
     "double 50"},
    {"retiring_negative",
     &metric_cme_retiring_0_definition,
     {{cme_cycles, 100}, {cme_stall_frontend, 70}, {cme_stall_backend, 55}},
     "double -25"},
    {"retiring_no_stalls",
     &metric_cme_retiring_0_definition,
     {{cme_cycles, 100}, {cme_stall_frontend, 0}, {cme_stall_backend, 0}},
     "integer 100"},
    {"alu_fraction",
     &metric_cme_alu_port_utilization_0_definition,
     {{cme_op_alu_issue, 300}, {cme_cycles, 200}},
     "double 1.5"},
    {"alu_whole",
     &metric_cme_alu_port_utilization_0_definition,
     {{cme_op_alu_issue, 400}, {cme_cycles, 200}},
     "integer 2"},
    {"ipc_times_100", &metric_cme_ipc_0_definition, {{cme_inst_retired, 150}, {cme_cycles, 100}}, "double 150"},
    {"ipc_whole", &metric_cme_ipc_0_definition, {{cme_inst_retired, 300}, {cme_cycles, 100}}, "integer 300"},
    {"arb_pending_quarter",
     &metric_cme_arb_pending_ratio_1_definition,
     {{cycles_arb_pending_cme, 250}, {cycles, 1000}},
     "double 25"},
    {"alloc_all",
     &metric_cme_alloc_cycles_ratio_1_definition,
     {{cycles_cme_alloc, 1000}, {cycles, 1000}},
     "integer 100"},
    {"coverage_fraction",
     &metric_cme_l1_prefetcher_coverage_0_definition,
     {{cme_l1d_cache_hit_rw_fhwprf, 30},
      {cme_l1d_lfb_hit_rw_fhwprf, 10},
      {cme_l1d_cache_refill_rd, 40},
      {cme_l1d_cache_refill_wr, 20}},
     "double 0.40000000000000002"},
    {"coverage_whole",
     &metric_cme_l1_prefetcher_coverage_0_definition,
     {{cme_l1d_cache_hit_rw_fhwprf, 50}, {cme_l1d_lfb_hit_rw_fhwprf, 50}},
     "integer 1"},
    {"coverage_all_zero", &metric_cme_l1_prefetcher_coverage_0_definition, {}, "empty"},
    {"accuracy_whole",
     &metric_cme_l1_prefetcher_accuracy_0_definition,
     {{cme_l1d_cache_hit_rw_fhwprf, 30}, {cme_l1d_lfb_hit_rw_fhwprf, 10}, {cme_l1d_cache_refill_hwprf, 40}},
     "integer 1"},
    {"accuracy_half",
     &metric_cme_l1_prefetcher_accuracy_0_definition,
     {{cme_l1d_cache_hit_rw_fhwprf, 30}, {cme_l1d_lfb_hit_rw_fhwprf, 10}, {cme_l1d_cache_refill_hwprf, 80}},
     "double 0.5"},
    {"timeliness",
     &metric_cme_l1_prefetcher_timeliness_0_definition,
     {{cme_l1d_cache_hit_rw_fhwprf, 30}, {cme_l1d_lfb_hit_rw_fhwprf, 10}},
     "double 0.75"},
    {"mpki_fraction", &metric_cme_l1d_cache_mpki_0_definition, {{0x327C, 5}, {cme_inst_retired, 1000}}, "double 5"},
    {"mpki_whole", &metric_cme_l1d_cache_mpki_0_definition, {{0x327C, 2000}, {cme_inst_retired, 1000}}, "integer 2000"},
    {"ll_read_hit",
     &metric_cme_ll_cache_read_hit_ratio_0_definition,
     {{cme_ll_cache_rd, 200}, {cme_ll_cache_miss_rd, 50}},
     "double 75"},
    {"ll_read_hit_no_reads",
     &metric_cme_ll_cache_read_hit_ratio_0_definition,
     {{cme_ll_cache_rd, 0}, {cme_ll_cache_miss_rd, 50}},
     "empty"},
    {"bus_whole",
     &metric_cme_bus_access_average_length_0_definition,
     {{cme_bus_access, 300}, {cme_bus_req, 100}},
     "integer 3"},
    {"bus_fraction",
     &metric_cme_bus_access_average_length_0_definition,
     {{cme_bus_access, 350}, {cme_bus_req, 100}},
     "double 3.5"},
};

// The last argument supplies the suffix of each test's name. GoogleTest wants these suffixes
// unique and made of letters, digits and underscores, so a new row should be named like the
// existing ones.
INSTANTIATE_TEST_SUITE_P(rows, matrix_engine_worked_row_test, ::testing::ValuesIn(worked_rows),
                         testing::worked_row_name);

// The full row works out as (100 - 30 - 20) / 100 = 0.5, scaled to 50. A row that is cut short
// must give an empty cell, not a value made from the operands that are still there.
TEST(matrix_engine_metrics_test, retiring_is_empty_when_any_value_is_beyond_the_row) {
    // Positions in resolution order: CME_STALL_BACKEND, CME_CYCLES, CME_STALL_FRONTEND.
    const capture_t capture({cme_stall_backend, cme_cycles, cme_stall_frontend});
    const auto processor = capture.make(metric_cme_retiring_0_definition);
    ASSERT_NE(processor, nullptr);
    // Comparing the whole vector checks the order of the lookups and also that no event is asked
    // for twice.
    EXPECT_EQ(capture.lookup.asked, (std::vector<std::uint64_t>{cme_stall_backend, cme_cycles, cme_stall_frontend}));
    const std::vector<std::int64_t> full{20, 100, 30};
    EXPECT_EQ(describe(processor->evaluate(full, number_variant_t{})), "double 50");
    // Tries lengths 0, 1 and 2. At length 2 the backend stalls and the denominator are both
    // present, so treating the missing frontend count as zero would give 80 where empty is
    // required.
    for (std::size_t length = 0; length < full.size(); ++length) {
        EXPECT_EQ(describe(processor->evaluate(std::span(full.data(), length), number_variant_t{})), "empty");
    }
}

TEST(matrix_engine_metrics_test, cycle_users_need_the_cycle_key_and_never_ask_for_cycles) {
    capture_t capture(all_events());
    // Only the keyed column goes; the cycle code stays in the event list. The two failed creations
    // therefore show that these metrics find cycles by key and do not fall back on the event.
    capture.columns.erase(testing::cycle_key);
    EXPECT_EQ(capture.make(metric_cme_alloc_cycles_ratio_1_definition), nullptr);
    EXPECT_EQ(capture.make(metric_cme_arb_pending_ratio_1_definition), nullptr);
    for (const std::uint64_t asked : capture.lookup.asked) {
        EXPECT_NE(asked, cycles);
    }
    // Backend bound divides by CME_CYCLES, an ordinary event at 0x3246, so losing the cycle key
    // does not affect it.
    EXPECT_NE(capture.make(metric_cme_backend_bound_0_definition), nullptr);
}

TEST(matrix_engine_metrics_test, coverage_stops_at_its_first_event) {
    std::vector<std::uint64_t> events = all_events();
    // The erased code has to be the first in the coverage metric's event list. Its other three
    // events stay available, so the single entry expected in asked shows that the lookup ended at
    // the first failure.
    std::erase(events, cme_l1d_cache_refill_wr);
    const capture_t capture(events);
    EXPECT_EQ(capture.make(metric_cme_l1_prefetcher_coverage_0_definition), nullptr);
    EXPECT_EQ(capture.lookup.asked, std::vector<std::uint64_t>{cme_l1d_cache_refill_wr});
}

TEST(matrix_engine_metrics_test, last_level_read_ratios_are_built_together) {
    // Zero is not in the event list, so erasing it removes nothing and the last pass is the
    // control case in which both metrics must be built. It is spelled std::uint64_t{0} because a
    // braced list in a range-for needs one element type; a plain 0 is an int and would not
    // compile.
    for (const std::uint64_t missing : {cme_ll_cache_rd, cme_ll_cache_miss_rd, std::uint64_t{0}}) {
        std::vector<std::uint64_t> events = all_events();
        std::erase(events, missing);
        const capture_t capture(events);
        const bool hit = capture.make(metric_cme_ll_cache_read_hit_ratio_0_definition) != nullptr;
        const bool miss = capture.make(metric_cme_ll_cache_read_miss_ratio_0_definition) != nullptr;
        EXPECT_EQ(hit, miss) << std::hex << missing;
        // The check above would also pass if neither metric were ever built; this one demands that
        // both exist exactly when nothing is missing.
        EXPECT_EQ(hit, missing == 0) << std::hex << missing;
    }
}

TEST(matrix_engine_metrics_test, event_naming) {
    // CME_CYCLES is an event of other metrics but not of this one, and event_name answers only for
    // the metric's own events.
    EXPECT_TRUE(metric_cme_l1d_cache_mpki_0_definition.event_name(0x3246).empty());
    EXPECT_EQ(metric_cme_ll_cache_read_hit_ratio_0_definition.event_name(0x3294), "CME_LL_CACHE_RD");
    EXPECT_EQ(metric_cme_ll_cache_read_miss_ratio_0_definition.event_name(0x3295), "CME_LL_CACHE_MISS_RD");
    EXPECT_EQ(metric_cme_backend_bound_0_definition.event_name(0x324D), "CME_STALL_BACKEND");
    EXPECT_EQ(metric_cme_backend_bound_0_definition.event_name(0x3246), "CME_CYCLES");
    EXPECT_TRUE(metric_cme_backend_bound_0_definition.event_name(0x11).empty());
    // The two cycle-based metrics still give a name for the cycle code, although they never look
    // it up as an event.
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_1_definition.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(metric_cme_arb_pending_ratio_1_definition.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(metric_cme_retiring_0_definition.event_name(0x324A), "CME_STALL_FRONTEND");
}

// The texts are compared exactly, line breaks included, so rewording or rewrapping a description
// means changing it here too.
TEST(matrix_engine_metrics_test, descriptions_that_readers_rely_on) {
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_1_definition.description,
              "This metric is measures the ratio of cycles where the CPU had an SME allocated to it,\nsuch that the "
              "SME and Streaming SVE state of the CPU is held in that SME\nto the total number of CPU cycles.");
    EXPECT_EQ(metric_cme_alu_port_utilization_0_definition.description,
              "This metric measures the average number of operations\nexecuted by the ALU execution unit per cycle");
    // Compares two definitions with each other and not with fixed text: the wording may change as
    // long as it changes in both.
    EXPECT_EQ(metric_cme_backend_mem_bound_0_definition.description,
              metric_cme_backend_mem_store_bound_0_definition.description);
    EXPECT_EQ(metric_cme_ipc_0_definition.unit, "instructions");
    EXPECT_EQ(metric_cme_alu_port_utilization_0_definition.unit, "operations");
}

}  // namespace
}  // namespace corlith::analysis::metrics
