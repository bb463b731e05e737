// Worked examples of the metric processors and of the event-code lookup.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/db/read/metadata/metric_code_lookup.h"
#include "analysis/metrics/cache_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/top_down_metrics.h"
#include "metric_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::number_variant_t;
using testing::capture_t;
using testing::describe;

using values_t = std::map<std::uint64_t, std::int64_t>;

// PMU event codes, used both to list what a capture counts and as the keys of a values_t row. They
// are not row positions: a processor resolves each code to a position once, when it is built.
constexpr std::uint64_t cpu_cycles = 0x11;
constexpr std::uint64_t op_retired = 0x3A;
constexpr std::uint64_t op_spec = 0x3B;
constexpr std::uint64_t stall_slot_backend = 0x3D;
constexpr std::uint64_t stall_slot_frontend = 0x3E;
constexpr std::uint64_t stall_slot = 0x3F;
constexpr std::uint64_t stall_frontend_flush = 0x8162;

// The order here fixes the row positions. STALL_FRONTEND_FLUSH has to stay last, because the
// short-row test drops the last value and expects only the users of that event to lose their
// result.
const std::vector<std::uint64_t> top_down_events{cpu_cycles,         op_retired, op_spec, stall_slot_backend,
                                                 stall_slot_frontend, stall_slot, stall_frontend_flush};

/// Builds the processor of `definition` over a capture counting `events` and
/// evaluates it on one row.
std::string evaluate(const metric_definition_t& definition, const std::vector<std::uint64_t>& events,
                     const values_t& values, const cpu_model_properties_t* properties = nullptr,
                     number_variant_t slot_override = {}) {
    // The capture has to count each event that the definition reads. One missing event makes the
    // create function return null, whatever the values are.
    const capture_t capture(events);
    const auto processor = capture.make(definition, properties);
    if (!processor) {
        // A failed build becomes a text of its own, so the caller's comparison fails with a
        // readable message instead of a null dereference, and it cannot be confused with "empty",
        // the text of a processor that was built but has no result.
        return "not built";
    }
    // The row comes from the same capture that built the processor, so the positions stored in the
    // processor match the layout of the values.
    const std::vector<std::int64_t> row = capture.row(values);
    return describe(processor->evaluate(row, slot_override));
}

// --- top-down level one -----------------------------------------------------

const cpu_model_properties_t four_slots{4, 0, 0};
// A slot count of zero stands for a model without one. The formulas then give an empty cell unless
// the caller passes an override.
const cpu_model_properties_t no_slots{0, 0, 0};

// Evaluates over the full top-down event set, with four slots per cycle unless told otherwise. An
// empty override leaves the model's slot count in force.
std::string top_down(const metric_definition_t& definition, const values_t& values,
                     const cpu_model_properties_t& properties = four_slots, number_variant_t slot_override = {}) {
    return evaluate(definition, top_down_events, values, &properties, slot_override);
}

// With four slots, 1000 cycles offer 4000 slots. 1000 / 4000 is inexact, so 0.25 × 100 comes out
// as a double, while 4000 / 4000 and 0 / 4000 divide evenly and stay integers through the scaling.
// The expected texts check the number's type as well as its value.
TEST(top_down_metrics_test, backend_bound_is_the_share_of_all_slots) {
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, {{cpu_cycles, 1000}, {stall_slot_backend, 1000}}),
              "double 25");
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, {{cpu_cycles, 1000}, {stall_slot_backend, 4000}}),
              "integer 100");
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, {{cpu_cycles, 1000}, {stall_slot_backend, 0}}),
              "integer 0");
}

TEST(top_down_metrics_test, retiring_and_bad_speculation_examples) {
    const values_t values{{cpu_cycles, 1000}, {stall_slot, 2000}, {op_retired, 300}, {op_spec, 600}};
    // Half of the speculated operations retired (300 / 600) and half of the slots were not stalled
    // (1 − 2000 / 4000), so 0.5 × 0.5 × 100 = 25.
    EXPECT_EQ(top_down(metric_retiring_1_definition, values), "double 25");

    // Each division here is exact: 500 / 500 = 1 and 0 / 4000 = 0. The whole calculation therefore
    // stays in integers, and the two shares come out as 0 and 100 without a double in between.
    const values_t clean{{cpu_cycles, 1000}, {stall_slot, 0}, {op_retired, 500}, {op_spec, 500},
                         {stall_frontend_flush, 0}};
    EXPECT_EQ(top_down(metric_bad_speculation_0_definition, clean), "integer 0");
    EXPECT_EQ(top_down(metric_retiring_1_definition, clean), "integer 100");

    // More retired than speculated operations: a negative lost share, kept.
    const values_t over{{cpu_cycles, 1000}, {stall_slot, 0}, {op_retired, 750}, {op_spec, 500},
                        {stall_frontend_flush, 0}};
    // 1 − 750 / 500 = −0.5, and with no stalled slots and no flush cycles nothing else changes it,
    // so the result is −50. Clamping at zero would hide that the two counters disagree.
    EXPECT_EQ(top_down(metric_bad_speculation_0_definition, over), "double -50");
}

// The flush share is subtracted from the slot share: 0 / 4000 − 500 / 1000 = −0.5, hence −50. The
// flush count is divided by cycles alone, not by slots.
TEST(top_down_metrics_test, frontend_bound_is_not_clamped) {
    EXPECT_EQ(top_down(metric_frontend_bound_0_definition,
                       {{cpu_cycles, 1000}, {stall_slot_frontend, 0}, {stall_frontend_flush, 500}}),
              "double -50");
}

// The definitions whose result depends on the slot count. The loops below expect the same outcome
// from each of them, so a definition that works without a slot count does not belong here.
const std::vector<const metric_definition_t*> top_down_definitions{
    &metric_backend_bound_0_definition, &metric_bad_speculation_0_definition, &metric_frontend_bound_0_definition,
    &metric_retiring_1_definition};

// One row that gives each top-down event a nonzero value, so that an empty result comes from the
// condition under test and not from a zero divisor in the row. Several expected figures below are
// worked out from these numbers, so changing one means recalculating them.
const values_t busy_row{{cpu_cycles, 1000},        {stall_slot_backend, 1000}, {stall_slot, 2000},
                        {op_retired, 300},         {op_spec, 600},             {stall_slot_frontend, 2000},
                        {stall_frontend_flush, 100}};

TEST(top_down_metrics_test, no_slot_count_and_no_override_gives_empty) {
    for (const metric_definition_t* definition : top_down_definitions) {
        // Without a slot count there is no total to take a share of. The answer is an empty cell,
        // not zero, which would read as a measured share.
        EXPECT_EQ(top_down(*definition, busy_row, no_slots), "empty");
    }
}

TEST(top_down_metrics_test, override_replaces_the_slot_count) {
    // With 8 slots: 1000 / 8000 × 100 = 12.5, whatever the model says.
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, busy_row, four_slots, number_variant_t{8}), "double 12.5");
    // The override is enough by itself: the model's zero slot count does not empty the result once
    // a count is supplied.
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, busy_row, no_slots, number_variant_t{8}), "double 12.5");
    // An integer product that divides evenly stays an integer.
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, {{cpu_cycles, 1000}, {stall_slot_backend, 2000}},
                       four_slots, number_variant_t{2}),
              "integer 100");
    // A double override makes the product and the result doubles.
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, {{cpu_cycles, 1000}, {stall_slot_backend, 2000}},
                       four_slots, number_variant_t{2.0}),
              "double 100");
    // The override scales only the slot total and leaves the flush term alone. Front-end: 2000 /
    // 8000 − 100 / 1000 = 0.15. Retiring: 300 / 600 × (1 − 2000 / 8000) = 0.375. Bad speculation:
    // the same 0.375, because half the operations were lost, plus 100 / 1000, which gives 0.475.
    EXPECT_EQ(top_down(metric_frontend_bound_0_definition, busy_row, four_slots, number_variant_t{8}), "double 15");
    EXPECT_EQ(top_down(metric_retiring_1_definition, busy_row, four_slots, number_variant_t{8}), "double 37.5");
    EXPECT_EQ(top_down(metric_bad_speculation_0_definition, busy_row, no_slots, number_variant_t{8}),
              "double 47.5");
}

// Cycles are a factor of the slot total, so zero cycles make the divisor zero even though the
// model has a slot count. The division then yields empty, and empty carries through the rest of
// each formula.
TEST(top_down_metrics_test, zero_cycles_empties_all_four) {
    values_t row = busy_row;
    row[cpu_cycles] = 0;
    for (const metric_definition_t* definition : top_down_definitions) {
        EXPECT_EQ(top_down(*definition, row), "empty");
    }
}

// Only bad speculation and retiring divide by OP_SPEC. The other two do not read it and must keep
// their values: 1000 / 4000 = 25 % for the back end, and 2000 / 4000 − 100 / 1000 = 40 % for the
// front end.
TEST(top_down_metrics_test, zero_speculated_operations_empty_only_the_operation_shares) {
    values_t row = busy_row;
    row[op_spec] = 0;
    EXPECT_EQ(top_down(metric_bad_speculation_0_definition, row), "empty");
    EXPECT_EQ(top_down(metric_retiring_1_definition, row), "empty");
    EXPECT_EQ(top_down(metric_backend_bound_0_definition, row), "double 25");
    EXPECT_EQ(top_down(metric_frontend_bound_0_definition, row), "double 40");
}

TEST(top_down_metrics_test, row_short_of_the_flush_position_empties_its_users) {
    // The flush counter is the last position of the capture's row.
    const capture_t capture(top_down_events);
    std::vector<std::int64_t> row = capture.row(busy_row);
    // The processors are still built from the full capture, so the flush event resolves to
    // position 6, but the row now ends at position 5. Reading beyond the row gives an empty
    // operand, not a zero.
    row.pop_back();
    // No override is passed, so the four slots of the model apply. The lambda captures the row by
    // reference and therefore sees it already shortened.
    const auto evaluate_short = [&](const metric_definition_t& definition) {
        return describe(capture.make(definition, &four_slots)->evaluate(row));
    };
    // A missing flush count must empty the result. Counted as zero, it would give a plausible but
    // wrong share.
    EXPECT_EQ(evaluate_short(metric_bad_speculation_0_definition), "empty");
    EXPECT_EQ(evaluate_short(metric_frontend_bound_0_definition), "empty");
    // Neither of these two reads the flush position, so the short row leaves them at the values of
    // the full row.
    EXPECT_EQ(evaluate_short(metric_backend_bound_0_definition), "double 25");
    EXPECT_EQ(evaluate_short(metric_retiring_1_definition), "double 25");
}

// Each definition names only the events of its own list. The capture counts 0x3D and 0x3E too, but
// bad speculation does not read them and so answers an empty name, while back-end bound does name
// 0x3D.
TEST(top_down_metrics_test, event_naming) {
    const metric_definition_t& bad = metric_bad_speculation_0_definition;
    EXPECT_EQ(bad.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(bad.event_name(0x3A), "OP_RETIRED");
    EXPECT_EQ(bad.event_name(0x3B), "OP_SPEC");
    EXPECT_EQ(bad.event_name(0x3F), "STALL_SLOT");
    EXPECT_EQ(bad.event_name(0x8162), "STALL_FRONTEND_FLUSH");
    EXPECT_TRUE(bad.event_name(0x3D).empty());
    EXPECT_TRUE(bad.event_name(0x3E).empty());
    EXPECT_EQ(metric_frontend_bound_0_definition.event_name(0x8162), "STALL_FRONTEND_FLUSH");
    EXPECT_EQ(metric_backend_bound_0_definition.event_name(0x3D), "STALL_SLOT_BACKEND");
    EXPECT_TRUE(metric_backend_bound_0_definition.event_name(0).empty());
    EXPECT_TRUE(metric_retiring_1_definition.event_name(0xFFFF).empty());
}

// The create function hands the properties pointer on without looking at it, so the processor has
// to accept null. Null acts like a zero slot count: empty without an override, and 1000 / (4 ×
// 1000) × 100 = 25 with an override of 4.
TEST(top_down_metrics_test, null_properties_behave_as_a_model_without_slot_count) {
    EXPECT_EQ(evaluate(metric_backend_bound_0_definition, top_down_events, busy_row, nullptr), "empty");
    EXPECT_EQ(evaluate(metric_backend_bound_0_definition, top_down_events, busy_row, nullptr, number_variant_t{4}),
              "double 25");
}

// --- throughput, latency and utilisation ------------------------------------

constexpr std::uint64_t inst_retired = 0x8;
constexpr std::uint64_t mem_access = 0x13;
constexpr std::uint64_t bus_access_rd = 0x60;
constexpr std::uint64_t bus_access_wr = 0x61;
constexpr std::uint64_t iq_ls = 0x15E;
constexpr std::uint64_t fp_scale = 0x80C0;
constexpr std::uint64_t fp_fixed = 0x80C1;
constexpr std::uint64_t mem_access_rd_percyc = 0x8121;
constexpr std::uint64_t stall_backend_busy = 0x816B;
constexpr std::uint64_t bus_req = 0x818F;

// Lists the events read by the definitions that go through the helper below, so one capture can
// build each of them. The cycle counter sits in the same list but is resolved through its own key
// instead of the lookup.
const std::vector<std::uint64_t> throughput_events{cpu_cycles, inst_retired, mem_access, bus_access_rd,
                                                   bus_access_wr, iq_ls, fp_scale, fp_fixed,
                                                   mem_access_rd_percyc, stall_backend_busy, bus_req};

// Passes null properties on purpose: these results must not depend on a CPU model.
std::string throughput(const metric_definition_t& definition, const values_t& values,
                       number_variant_t slot_override = {}) {
    return evaluate(definition, throughput_events, values, nullptr, slot_override);
}

// The two ratios are inverses, so the same zero count has opposite effects. Zero cycles leave IPC
// without a divisor and make it empty, but give CPI a real zero, 0 / 250; with zero instructions
// it is CPI that becomes empty. An exact quotient such as 300 / 100 stays an integer.
TEST(throughput_metrics_test, ipc_and_cpi) {
    EXPECT_EQ(throughput(metric_ipc_0_definition, {{inst_retired, 300}, {cpu_cycles, 100}}), "integer 3");
    EXPECT_EQ(throughput(metric_ipc_0_definition, {{inst_retired, 250}, {cpu_cycles, 100}}), "double 2.5");
    EXPECT_EQ(throughput(metric_ipc_0_definition, {{inst_retired, 250}, {cpu_cycles, 0}}), "empty");
    EXPECT_EQ(throughput(metric_cpi_0_definition, {{inst_retired, 250}, {cpu_cycles, 0}}), "integer 0");
    EXPECT_EQ(throughput(metric_cpi_0_definition, {{inst_retired, 0}, {cpu_cycles, 100}}), "empty");
}

TEST(throughput_metrics_test, issue_queue_percentage) {
    const auto lsu = [](std::int64_t stalls, std::int64_t busy) {
        return throughput(metric_iq_stall_lsu_percentage_0_definition, {{iq_ls, stalls}, {stall_backend_busy, busy}});
    };
    EXPECT_EQ(lsu(70, 70), "integer 100");
    // The expected value is computed in the processor's own order, division first and then × 100,
    // because another order could round differently in the last digits.
    EXPECT_EQ(lsu(1, 3), describe(report::cell_value_t{(1.0 / 3.0) * 100.0}));
    EXPECT_EQ(lsu(5, 0), "empty");
    EXPECT_EQ(lsu(0, 5), "integer 0");
}

// (6 + 2) / 4 is exact and gives the integer 2. Dividing each count first would give 1.5 + 0.5, a
// double 2, so the type in the expected text reveals the order of the steps.
TEST(throughput_metrics_test, fp_ops_per_cycle_adds_before_dividing) {
    EXPECT_EQ(throughput(metric_fp_ops_per_cycle_0_definition, {{fp_scale, 6}, {fp_fixed, 2}, {cpu_cycles, 4}}),
              "integer 2");
    EXPECT_EQ(throughput(metric_fp_ops_per_cycle_0_definition, {{fp_scale, 5}, {fp_fixed, 2}, {cpu_cycles, 4}}),
              "double 1.75");
}

TEST(throughput_metrics_test, fp_ops_per_cycle_with_either_count_beyond_the_row_is_empty) {
    // Layout: cycles 0, scalable 1, fixed 2; cutting the row after each.
    for (const std::uint64_t missing : {fp_fixed, fp_scale}) {
        // The count under test is placed last, at position 2, and the two-value row below ends
        // just before it. Swapping the order covers both operands of the sum.
        const capture_t capture(missing == fp_fixed ? std::vector<std::uint64_t>{cpu_cycles, fp_scale, fp_fixed}
                                                    : std::vector<std::uint64_t>{cpu_cycles, fp_fixed, fp_scale});
        const auto processor = capture.make(metric_fp_ops_per_cycle_0_definition);
        // The build succeeds because resolving checks the capture's columns and never the length
        // of a row. The assertion ends the test here if it does not, before the pointer is used.
        ASSERT_NE(processor, nullptr);
        // 4 cycles and 8 operations of the kind that is present. If the missing count were taken
        // as zero, the result would be 8 / 4 = 2 and not empty.
        const std::vector<std::int64_t> row{4, 8};
        EXPECT_EQ(describe(processor->evaluate(row)), "empty");
    }
}

// Reads and writes are added before the division: (30 + 10) / 20 = 2. The latency is 1000 / 400 =
// 2.5, with no scale on either.
TEST(throughput_metrics_test, averages) {
    EXPECT_EQ(throughput(metric_bus_access_average_count_0_definition,
                         {{bus_access_rd, 30}, {bus_access_wr, 10}, {bus_req, 20}}),
              "integer 2");
    EXPECT_EQ(throughput(metric_bus_access_average_count_0_definition,
                         {{bus_access_rd, 30}, {bus_access_wr, 10}, {bus_req, 0}}),
              "empty");
    EXPECT_EQ(throughput(metric_load_average_latency_0_definition, {{mem_access_rd_percyc, 1000}, {mem_access, 400}}),
              "double 2.5");
}

TEST(throughput_metrics_test, issue_queue_processors_need_backend_busy_stalls) {
    // The issue-queue events themselves are all counted; only STALL_BACKEND_BUSY, 0x816B, is left
    // out. It is the divisor of these percentages, so without it each create function returns
    // null.
    const std::vector<std::uint64_t> without_busy{0x15C, 0x15D, 0x15E, 0x15F};
    for (const metric_definition_t* definition :
         {&metric_iq_stall_lsu_percentage_0_definition, &metric_iq_stall_mx_percentage_0_definition,
          &metric_iq_stall_sx_percentage_1_definition, &metric_iq_stall_vpu_percentage_0_definition}) {
        const capture_t capture(without_busy);
        EXPECT_EQ(capture.make(*definition), nullptr);
    }
}

// The cycle counter bypasses the lookup when events are resolved, yet it is still an entry of the
// class's event list and is named like the others. A class that does not read cycles answers an
// empty name for 0x11.
TEST(throughput_metrics_test, event_naming_of_the_cycle_counter) {
    EXPECT_EQ(metric_ipc_0_definition.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(metric_ipc_0_definition.event_name(0x8), "INST_RETIRED");
    EXPECT_TRUE(metric_bus_access_average_count_0_definition.event_name(0x11).empty());
    EXPECT_EQ(metric_fp_ops_per_cycle_0_definition.event_name(0x80C1), "FP_FIXED_OPS_SPEC");
    EXPECT_TRUE(metric_fp_ops_per_cycle_0_definition.event_name(0x8).empty());
}

// These formulas have no slot count, so the override must be ignored whether it is an integer or a
// double. If it leaked in, it would change the value or turn an integer into a double.
TEST(throughput_metrics_test, override_changes_no_result) {
    const values_t row{{inst_retired, 250}, {cpu_cycles, 100}, {iq_ls, 1}, {stall_backend_busy, 3},
                       {fp_scale, 5},       {fp_fixed, 2},     {mem_access, 400}, {mem_access_rd_percyc, 1000},
                       {bus_access_rd, 30}, {bus_access_wr, 10}, {bus_req, 20}};
    for (const metric_definition_t* definition :
         {&metric_ipc_0_definition, &metric_cpi_0_definition, &metric_iq_stall_lsu_percentage_0_definition,
          &metric_fp_ops_per_cycle_0_definition, &metric_load_average_latency_0_definition,
          &metric_bus_access_average_count_0_definition}) {
        const std::string plain = throughput(*definition, row);
        // Without this check, a definition that could not be built would pass the comparisons
        // below, since "not built" equals itself.
        EXPECT_NE(plain, "not built");
        EXPECT_EQ(throughput(*definition, row, number_variant_t{8}), plain);
        EXPECT_EQ(throughput(*definition, row, number_variant_t{0.5}), plain);
    }
}

// --- cache and memory system ------------------------------------------------

TEST(cache_metrics_test, l1d_miss_ratio) {
    const std::vector<std::uint64_t> events{0x3, 0x4};
    const auto ratio = [&](std::int64_t refills, std::int64_t accesses) {
        return evaluate(metric_l1d_cache_miss_ratio_1_definition, events, {{0x3, refills}, {0x4, accesses}});
    };
    EXPECT_EQ(ratio(30, 200), "double 15");
    // More refills than accesses give 200 / 100 × 100 = 200. The ratio is not capped at 100.
    EXPECT_EQ(ratio(200, 100), "integer 200");
    EXPECT_EQ(ratio(0, 200), "integer 0");
    EXPECT_EQ(ratio(17, 0), "empty");
}

// 34432 / 9271 is inexact, so the quotient is rounded before × 1000. Multiplying first would round
// only once and might end in different digits, which the full-text comparison would catch.
TEST(cache_metrics_test, l1d_mpki_divides_before_scaling) {
    EXPECT_EQ(evaluate(metric_l1d_cache_mpki_1_definition, {0x8, 0x3}, {{0x3, 34432}, {0x8, 9271}}),
              describe(report::cell_value_t{(34432.0 / 9271.0) * 1000.0}));
    // Sixteen characters cover the type and four decimals. This fixed figure backs up the check
    // above, whose expected value is itself calculated.
    EXPECT_EQ(evaluate(metric_l1d_cache_mpki_1_definition, {0x8, 0x3}, {{0x3, 34432}, {0x8, 9271}}).substr(0, 16),
              "double 3713.9467");
}

// 6 / (6 + 6) = 0.5. This metric is reported as a plain fraction, so it must not turn into 50.
TEST(cache_metrics_test, l2_prefetcher_timeliness_is_unscaled) {
    EXPECT_EQ(evaluate(metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_definition, {0x179, 0x10B},
                       {{0x179, 6}, {0x10B, 6}}),
              "double 0.5");
}

TEST(cache_metrics_test, row_not_reaching_the_largest_position_is_empty) {
    const capture_t capture({0x17, 0x8190, 0x28, 0x81B4});
    const auto processor = capture.make(metric_system_peer_cluster_cache_hit_ratio_0_definition);
    ASSERT_NE(processor, nullptr);
    const std::vector<std::int64_t> full{10, 12, 10, 8};
    EXPECT_EQ(describe(processor->evaluate(full)), "integer 100");
    // Three values reach only position 2, while 0x81B4 sits at position 3. One operand beyond the
    // row is enough to empty the whole result.
    EXPECT_EQ(describe(processor->evaluate(std::span(full).first(3))), "empty");
    EXPECT_EQ(describe(processor->evaluate({})), "empty");
}

TEST(cache_metrics_test, l2_miss_ratio_needs_both_events) {
    const capture_t capture({0x17});
    EXPECT_EQ(capture.make(metric_l2_cache_miss_ratio_1_definition), nullptr);
    // The recorded codes show where resolving stopped: 0x17 was found, and 0x16 was then asked for
    // and not known. They also fix the order of the class's event list.
    EXPECT_EQ(capture.lookup.asked, (std::vector<std::uint64_t>{0x17, 0x16}));
}

TEST(cache_metrics_test, event_naming) {
    EXPECT_EQ(metric_l1d_cache_miss_ratio_1_definition.event_name(0x0003), "L1D_CACHE_REFILL");
    EXPECT_EQ(metric_l1d_cache_miss_ratio_1_definition.event_name(0x0004), "L1D_CACHE");
    EXPECT_TRUE(metric_l1d_cache_miss_ratio_1_definition.event_name(0x0008).empty());
    EXPECT_TRUE(metric_l1d_cache_miss_ratio_1_definition.event_name(0x0011).empty());
}

// A negative divisor is accepted as it is, neither clamped to zero nor turned into an empty cell.
// Only a zero divisor has no quotient.
TEST(cache_metrics_test, coverage_keeps_a_negative_difference) {
    // Denominator 10 − 30 + 5 − 1 + 2 = −14; numerator 5 + 2 = 7.
    EXPECT_EQ(evaluate(metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_definition,
                       {0x17, 0x1B9, 0x81ED, 0x81BD, 0x826D},
                       {{0x17, 10}, {0x1B9, 30}, {0x81ED, 5}, {0x81BD, 1}, {0x826D, 2}}),
              "double -0.5");
}

// --- event-code lookup --------------------------------------------------------

TEST(metric_code_lookup_test, answers_the_key_and_type_of_listed_events) {
    metric_code_lookup_from_properties_t::events_map_t events;
    events[0x11] = {"CPU_CYCLES", metric_event_mostek_key_t{42}, metric_event_type_t::cycle_counter, std::nullopt};
    // The trailing 42 must not reach the answer: the lookup returns the entry's own key, 7,
    // together with its type.
    events[0x3D] = {"", metric_event_mostek_key_t{7}, metric_event_type_t::event, 42U};
    const metric_code_lookup_from_properties_t lookup(events);
    EXPECT_EQ(lookup.lookup(0x11), (metric_event_counter_t{42, metric_event_type_t::cycle_counter}));
    EXPECT_EQ(lookup.lookup(0x3D), (metric_event_counter_t{7, metric_event_type_t::event}));
    EXPECT_EQ(lookup.lookup(0x3E), std::nullopt);
    // This code has the same low 32 bits as 0x3D. A lookup that narrowed the 64-bit code before
    // searching would wrongly answer key 7.
    EXPECT_EQ(lookup.lookup(0x3D + (std::uint64_t{1} << 32)), std::nullopt);
}

TEST(metric_code_lookup_test, empty_map_answers_nothing) {
    const metric_code_lookup_from_properties_t::events_map_t events;
    const metric_code_lookup_from_properties_t lookup(events);
    // Includes the smallest and the largest 64-bit code, so neither end of the range is treated as
    // a special value.
    for (const std::uint64_t code : {std::uint64_t{0}, std::uint64_t{0x11}, std::uint64_t{0x3D}, ~std::uint64_t{0}}) {
        EXPECT_EQ(lookup.lookup(code), std::nullopt);
    }
}

// Runs the whole path with the real lookup in place of the test capture: event code to counter
// key, key to row position, and position to operand.
TEST(metric_code_lookup_test, builds_processors_through_the_counters_metadata_events) {
    db::read::db_counters_metadata_t::metric_vm_metadata_t properties;
    properties.events[0x3] = {"L1D_CACHE_REFILL", metric_event_mostek_key_t{21}, metric_event_type_t::event,
                              std::nullopt};
    properties.events[0x4] = {"L1D_CACHE", metric_event_mostek_key_t{22}, metric_event_type_t::event, std::nullopt};
    const metric_code_lookup_from_properties_t lookup(properties);
    // Maps counter keys to row positions, in the opposite order to the event codes. Confusing the
    // two operands would give 400 / 100 × 100 = 400 and not 25.
    const counter_key_columns_t columns{{22, 0}, {21, 1}};
    // Null properties and a cycle counter key of 0 do no harm here, because this class keeps no
    // model properties and does not read CPU_CYCLES.
    const auto processor = metric_l1d_cache_miss_ratio_1_definition.make_processor(nullptr, lookup, columns, 0);
    ASSERT_NE(processor, nullptr);
    // L1D_CACHE_REFILL sits at position 1, L1D_CACHE at 0.
    const std::vector<std::int64_t> row{400, 100};
    EXPECT_EQ(describe(processor->evaluate(row)), "double 25");
}

}  // namespace
}  // namespace corlith::analysis::metrics
