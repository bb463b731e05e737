// The stall breakdowns of the backend and the frontend on hand-worked rows:
// the kind and value of each result, which captures build which members, and
// event naming.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/metrics/backend_stall_metrics.h"
#include "analysis/metrics/frontend_stall_metrics.h"
#include "analysis/metrics/matrix_engine_stall_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "metric_test_support.h"
#include "worked_row_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::cell_value_t;
using report::number_variant_t;
using testing::capture_t;
using testing::describe;

// The same codes come back as plain hex in event_naming, for example 0x816B for
// stall_backend_busy, so a change to one of these values has to be made there too. Codes that have
// no constant here, such as 0xE6 or 0x3201, are written as hex in all_events.
constexpr std::uint64_t stall_backend = 0x24;
// Serves with stall_backend_l1d in the data cache shares: the base is the sum of the two, so
// counts of 30 and 10 give a base of 40, with 75 percent for level 1 and 25 percent for level 2.
// It is a different event from stall_backend_membound, despite the similar name.
constexpr std::uint64_t stall_backend_mem = 0x4005;
// Base of the memory cache, store and TLB shares in the worked rows. The memory cache rows put
// stall_backend_l1d plus stall_backend_mem over it, and a count of 0 here makes that result empty.
constexpr std::uint64_t stall_backend_membound = 0x8164;
constexpr std::uint64_t stall_backend_l1d = 0x8165;
constexpr std::uint64_t stall_backend_tlb = 0x8167;
constexpr std::uint64_t stall_backend_st = 0x8168;
constexpr std::uint64_t stall_backend_cpubound = 0x816A;
constexpr std::uint64_t stall_backend_busy = 0x816B;
// Divided by the cycle count rather than by another stall count: 250 stalled cycles out of 1000
// give 25.
constexpr std::uint64_t stall_frontend = 0x23;
constexpr std::uint64_t stall_frontend_membound = 0x8158;
constexpr std::uint64_t stall_frontend_l1i = 0x8159;
// Plays the part on the frontend that stall_backend_mem plays on the backend. It is added to
// stall_frontend_l1i to form the base of the instruction cache shares, so with 40 and 0 level 1
// takes all of it and level 2 gets integer 0.
constexpr std::uint64_t stall_frontend_mem = 0x815B;
// Stands on both sides of a division in the rows. Over stall_backend_busy it is the numerator, 1
// of 4 giving 25, while for the counts of 0x3201 and 0x3203 it is the base, so 0 here gives empty
// in the backpressure row.
constexpr std::uint64_t stall_backend_busy_cme = 0x3200;
constexpr std::uint64_t stall_backend_mem_cme_lsrt_full = 0x320C;
constexpr std::uint64_t stall_backend_mem_cme_hz_on_cpu = 0x320E;
// Differs from the constant above just in which side waits on which. The two hazard rows share one
// set of counts, 10 and 30, and expect 25 from the first event and 75 from this one, so a swap of
// the two shows up as exchanged results.
constexpr std::uint64_t stall_backend_mem_cpu_hz_on_cme = 0x320F;
constexpr std::uint64_t stall_backend_mem_cme = 0x3210;
// An alias for the code that the test support uses for cycles, so that all_events and the rows
// name the same event as the captures do.
constexpr std::uint64_t cycles = testing::cpu_cycles;

/// Every event of both families, so that every member builds.
const std::vector<std::uint64_t> all_events{cycles,
                                            stall_backend,
                                            0xE6,
                                            0xEF,
                                            0xF1,
                                            0xF2,
                                            0xF3,
                                            0x1338,
                                            0x3009,
                                            stall_backend_mem,
                                            stall_backend_membound,
                                            stall_backend_l1d,
                                            stall_backend_tlb,
                                            stall_backend_st,
                                            stall_backend_cpubound,
                                            stall_backend_busy,
                                            0x816C,
                                            0x816D,
                                            stall_frontend,
                                            0x3005,
                                            0x3006,
                                            0x3007,
                                            stall_frontend_membound,
                                            stall_frontend_l1i,
                                            stall_frontend_mem,
                                            0x815C,
                                            0x8160,
                                            0x8161,
                                            0x8162,
                                            stall_backend_busy_cme,
                                            0x3201,
                                            0x3202,
                                            0x3203,
                                            stall_backend_mem_cme_lsrt_full,
                                            0x320D,
                                            stall_backend_mem_cme_hz_on_cpu,
                                            stall_backend_mem_cpu_hz_on_cme,
                                            stall_backend_mem_cme};

// Adds no set-up of its own. It fixes worked_row_t as the parameter type and gives TEST_P and
// INSTANTIATE_TEST_SUITE_P one suite name to share.
class stall_worked_row_test : public ::testing::TestWithParam<testing::worked_row_t> {};

// All rows run against the full event list, so a failure here points at the arithmetic or the
// result kind and not at an event that the capture lacks. A row for a metric with a new event
// needs that event added to all_events first.
TEST_P(stall_worked_row_test, gives_the_worked_kind_and_value) { testing::expect_worked_row(all_events, GetParam()); }

// The expected text carries the result's kind as well as its value. The kind follows from whether
// the quotient is whole before it is scaled by 100: 50 / 200 is 0.25 and gives double 25, while 8
// / 4 is 2 and gives integer 200. A base of 0 gives empty, but a numerator of 0 over a base of 7
// gives integer 0. Shares are not capped at 100. The rows with thirds divide first and then scale,
// since 100.0 / 3.0 may round differently in the last digit and the texts would no longer match.
const testing::worked_row_t worked_rows[] = {
    {"busy_quarter",
     &metric_backend_busy_bound_0_definition,
     {{stall_backend_busy, 50}, {stall_backend, 200}},
     "double 25"},
    {"busy_all",
     &metric_backend_busy_bound_0_definition,
     {{stall_backend_busy, 200}, {stall_backend, 200}},
     "integer 100"},
    {"busy_none",
     &metric_backend_busy_bound_0_definition,
     {{stall_backend_busy, 0}, {stall_backend, 200}},
     "integer 0"},
    {"busy_zero_base",
     &metric_backend_busy_bound_0_definition,
     {{stall_backend_busy, 50}, {stall_backend, 0}},
     "empty"},
    {"l1d_share",
     &metric_backend_cache_l1d_bound_0_definition,
     {{stall_backend_l1d, 30}, {stall_backend_mem, 10}},
     "double 75"},
    {"l2d_share",
     &metric_backend_cache_l2d_bound_0_definition,
     {{stall_backend_l1d, 30}, {stall_backend_mem, 10}},
     "double 25"},
    {"l1d_none",
     &metric_backend_cache_l1d_bound_0_definition,
     {{stall_backend_l1d, 0}, {stall_backend_mem, 7}},
     "integer 0"},
    {"l2d_all",
     &metric_backend_cache_l2d_bound_0_definition,
     {{stall_backend_l1d, 0}, {stall_backend_mem, 7}},
     "integer 100"},
    {"l1d_both_zero",
     &metric_backend_cache_l1d_bound_0_definition,
     {{stall_backend_l1d, 0}, {stall_backend_mem, 0}},
     "empty"},
    {"l2d_both_zero",
     &metric_backend_cache_l2d_bound_0_definition,
     {{stall_backend_l1d, 0}, {stall_backend_mem, 0}},
     "empty"},
    {"mem_cache_above_100",
     &metric_backend_mem_cache_bound_0_definition,
     {{stall_backend_l1d, 30}, {stall_backend_mem, 10}, {stall_backend_membound, 20}},
     "integer 200"},
    {"mem_cache_1_above_100",
     &metric_backend_mem_cache_bound_1_definition,
     {{stall_backend_l1d, 30}, {stall_backend_mem, 10}, {stall_backend_membound, 20}},
     "integer 200"},
    {"mem_cache_zero_base",
     &metric_backend_mem_cache_bound_0_definition,
     {{stall_backend_l1d, 30}, {stall_backend_mem, 10}, {stall_backend_membound, 0}},
     "empty"},
    {"stalled_third",
     &metric_backend_stalled_cycles_0_definition,
     {{stall_backend, 1}, {cycles, 3}},
     testing::double_text((1.0 / 3.0) * 100)},
    {"stalled_no_cycles", &metric_backend_stalled_cycles_0_definition, {{stall_backend, 1}, {cycles, 0}}, "empty"},
    {"store_share",
     &metric_backend_mem_store_bound_1_definition,
     {{stall_backend_st, 3}, {stall_backend_membound, 4}},
     "double 75"},
    {"tlb_share",
     &metric_backend_mem_tlb_bound_0_definition,
     {{stall_backend_tlb, 8}, {stall_backend_membound, 4}},
     "integer 200"},
    {"l1i_share",
     &metric_frontend_cache_l1i_bound_0_definition,
     {{stall_frontend_l1i, 30}, {stall_frontend_mem, 10}},
     "double 75"},
    {"l2i_share",
     &metric_frontend_cache_l2i_bound_0_definition,
     {{stall_frontend_l1i, 30}, {stall_frontend_mem, 10}},
     "double 25"},
    {"l1i_all",
     &metric_frontend_cache_l1i_bound_0_definition,
     {{stall_frontend_l1i, 40}, {stall_frontend_mem, 0}},
     "integer 100"},
    {"l2i_none",
     &metric_frontend_cache_l2i_bound_0_definition,
     {{stall_frontend_l1i, 40}, {stall_frontend_mem, 0}},
     "integer 0"},
    {"frontend_stalled_quarter",
     &metric_frontend_stalled_cycles_0_definition,
     {{stall_frontend, 250}, {cycles, 1000}},
     "double 25"},
    {"frontend_mem_cache_above_100",
     &metric_frontend_mem_cache_bound_0_definition,
     {{stall_frontend_l1i, 30}, {stall_frontend_mem, 10}, {stall_frontend_membound, 20}},
     "integer 200"},
    {"cme_hazard_on_cpu",
     &metric_backend_mem_cme_hazard_cpu_bound_1_definition,
     {{stall_backend_mem_cme_hz_on_cpu, 10}, {stall_backend_mem_cpu_hz_on_cme, 30}, {stall_backend_mem_cme, 40}},
     "double 25"},
    {"cpu_hazard_on_cme",
     &metric_backend_mem_cpu_hazard_cme_bound_1_definition,
     {{stall_backend_mem_cme_hz_on_cpu, 10}, {stall_backend_mem_cpu_hz_on_cme, 30}, {stall_backend_mem_cme, 40}},
     "double 75"},
    {"lsrt_full_all",
     &metric_backend_mem_cme_lsrt_full_bound_1_definition,
     {{stall_backend_mem_cme_lsrt_full, 5}, {stall_backend_mem_cme, 5}},
     "integer 100"},
    {"lsrt_full_third",
     &metric_backend_mem_cme_lsrt_full_bound_1_definition,
     {{stall_backend_mem_cme_lsrt_full, 1}, {stall_backend_mem_cme, 3}},
     testing::double_text((1.0 / 3.0) * 100)},
    {"cme_busy_share",
     &metric_backend_cme_busy_bound_0_definition,
     {{stall_backend_busy_cme, 1}, {stall_backend_busy, 4}},
     "double 25"},
    {"cme_busy_single_count", &metric_backend_cme_busy_bound_1_definition, {{stall_backend_busy_cme, 40}}, "empty"},
    {"cme_busy_single_zero", &metric_backend_cme_busy_bound_1_definition, {{stall_backend_busy_cme, 0}}, "empty"},
    {"cme_backpressure_zero_base",
     &metric_backend_cme_backpressure_bound_1_definition,
     {{stall_backend_busy_cme, 0}, {0x3201, 5}},
     "empty"},
    {"cme_cpu_bound_zero_part",
     &metric_backend_cme_cpu_bound_1_definition,
     {{stall_backend_busy_cme, 9}, {0x3203, 0}},
     "integer 0"},
};

// GoogleTest runs a TEST_P body just for the values supplied here, so a row joins the suite by
// being in the array and needs no other registration. The names that worked_row_name produces must
// be unique and made of letters, digits and underscores, which limits how rows may be labelled.
INSTANTIATE_TEST_SUITE_P(rows, stall_worked_row_test, ::testing::ValuesIn(worked_rows), testing::worked_row_name);

// Separates two conditions: the capture must know the events for a processor to be built, and the
// row must be long enough for a result to come out. One processor takes both rows, which also
// shows that an empty result leaves no trace in the next evaluation.
TEST(stall_metrics_test, mem_cache_bound_is_empty_when_the_level_2_count_lies_beyond_the_row) {
    // STALL_BACKEND_MEM sits last, so a row one short lacks it but holds the
    // level 1 count and the base.
    const capture_t capture({stall_backend_l1d, stall_backend_membound, stall_backend_mem});
    // The build succeeds because it depends on the capture's events alone; the length of a row
    // plays no part until evaluate.
    const auto processor = capture.make(metric_backend_mem_cache_bound_0_definition);
    ASSERT_NE(processor, nullptr);
    // Values sit in the order of the capture's event list, so 30 is the level 1 count and 20 the
    // base. Treating the absent count as 0 would give 30 / 20 and a plausible 150, which is why
    // the expected result is empty.
    const std::vector<std::int64_t> row{30, 20};
    EXPECT_EQ(describe(processor->evaluate(row, number_variant_t{})), "empty");
    // With the third value present the sum is 30 + 10 and the quotient 40 / 20, a whole 2, hence
    // integer 200.
    const std::vector<std::int64_t> full{30, 20, 10};
    EXPECT_EQ(describe(processor->evaluate(full, number_variant_t{})), "integer 200");
}

// Copies the full list and drops one code from the copy, leaving all_events intact for the other
// tests. Later events move up one position, which does not matter to the callers here because they
// build processors and evaluate no rows. A code that is not in the list is ignored silently, and
// the capture would then be complete.
std::vector<std::uint64_t> without(std::uint64_t missing) {
    std::vector<std::uint64_t> events = all_events;
    std::erase(events, missing);
    return events;
}

// A member whose event is absent is reported by a null result from make. The second loop is the
// counterpart: these members must still build, which shows that the nulls come from the one
// missing event and not from a capture that fails for everything.
TEST(stall_metrics_test, a_capture_without_stall_backend_builds_none_of_its_users) {
    const capture_t capture(without(stall_backend));
    for (const metric_definition_t* d :
         {&metric_backend_busy_bound_0_definition, &metric_backend_busy_ls_bound_0_definition,
          &metric_backend_busy_vpu_arb_bound_0_definition, &metric_backend_core_bound_0_definition,
          &metric_backend_mem_bound_1_definition, &metric_backend_stall_interlock_bound_1_definition,
          &metric_backend_stall_interlock_ls_bound_0_definition,
          &metric_backend_stall_interlock_ptr_chase_bound_0_definition,
          &metric_backend_stall_interlock_vpu_bound_0_definition, &metric_backend_stalled_cycles_0_definition}) {
        // The description is streamed out because many definitions pass through this one check,
        // and the pointer values would not tell which of them failed.
        EXPECT_EQ(capture.make(*d), nullptr) << d->description;
    }
    for (const metric_definition_t* d :
         {&metric_backend_core_other_bound_1_definition, &metric_backend_cache_l1d_bound_0_definition,
          &metric_backend_mem_cache_bound_0_definition, &metric_backend_mem_store_bound_0_definition,
          &metric_backend_mem_tlb_bound_1_definition}) {
        EXPECT_NE(capture.make(*d), nullptr) << d->description;
    }
}

// The data cache shares take their base from the sum of stall_backend_l1d and stall_backend_mem,
// so they outlive the loss of this event. The memory cache bound uses the same two counts but
// divides by the missing one, so neither of its variants can be built.
TEST(stall_metrics_test, a_capture_without_stall_backend_membound_keeps_the_data_cache_shares) {
    const capture_t capture(without(stall_backend_membound));
    EXPECT_NE(capture.make(metric_backend_cache_l1d_bound_0_definition), nullptr);
    EXPECT_NE(capture.make(metric_backend_cache_l2d_bound_0_definition), nullptr);
    for (const metric_definition_t* d :
         {&metric_backend_mem_bound_1_definition, &metric_backend_mem_cache_bound_0_definition,
          &metric_backend_mem_cache_bound_1_definition, &metric_backend_mem_store_bound_0_definition,
          &metric_backend_mem_store_bound_1_definition, &metric_backend_mem_tlb_bound_0_definition,
          &metric_backend_mem_tlb_bound_1_definition}) {
        EXPECT_EQ(capture.make(*d), nullptr) << d->description;
    }
}

// Removes the cycle column's key while the cycle code stays in the event list. The two
// stalled-cycle members must then fail to build, so having the code among the events is not enough
// for them. The last two checks show that members based on stall counts are unaffected.
TEST(stall_metrics_test, cycle_users_need_the_cycle_key) {
    capture_t capture(all_events);
    capture.columns.erase(testing::cycle_key);
    EXPECT_EQ(capture.make(metric_backend_stalled_cycles_0_definition), nullptr);
    EXPECT_EQ(capture.make(metric_frontend_stalled_cycles_0_definition), nullptr);
    EXPECT_NE(capture.make(metric_backend_busy_bound_0_definition), nullptr);
    EXPECT_NE(capture.make(metric_frontend_mem_bound_0_definition), nullptr);
}

// Compares results as described text, so the variants have to agree on integer, double or empty as
// well as on the number. The pairs listed are those whose variants compute the same thing; the two
// of cme_busy_bound share a description but not their inputs, and are tested separately.
TEST(stall_metrics_test, the_two_variants_of_a_metric_agree_on_random_rows) {
    const capture_t capture(all_events);
    const std::pair<const metric_definition_t*, const metric_definition_t*> pairs[] = {
        {&metric_backend_mem_cache_bound_0_definition, &metric_backend_mem_cache_bound_1_definition},
        {&metric_backend_mem_store_bound_0_definition, &metric_backend_mem_store_bound_1_definition},
        {&metric_backend_mem_tlb_bound_0_definition, &metric_backend_mem_tlb_bound_1_definition},
    };
    // The fixed seed, with an engine whose output the C++ standard defines, makes a failing row
    // come back on the next run. The engine is not reset between pairs, so each pair sees
    // different rows.
    std::mt19937_64 random(84);
    std::vector<std::int64_t> row(all_events.size());
    for (const auto& [first, second] : pairs) {
        EXPECT_EQ(first->description, second->description);
        const auto a = capture.make(*first);
        const auto b = capture.make(*second);
        // Fatal checks, as the loop below dereferences both pointers. A failure ends the whole
        // test, and pairs that come later are not compared.
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (int r = 0; r < 10000; ++r) {
            for (std::int64_t& v : row) {
                // Counts run from 0 to 63. So small a range makes zero bases common, about 156 of
                // 10000 rows for a given column, along with whole quotients, so the empty and
                // integer branches are exercised as well as the double one.
                v = static_cast<std::int64_t>(random() % 64);
            }
            EXPECT_EQ(describe(a->evaluate(row, number_variant_t{})), describe(b->evaluate(row, number_variant_t{})));
        }
    }
}

// Variant 0 divides by stall_backend_busy and cannot be built without it, while variant 1 can. The
// worked rows expect empty from variant 1 for a count of 40 as well as for 0, so being buildable
// does not mean that it yields a number.
TEST(stall_metrics_test, only_variant_0_of_cme_busy_bound_needs_stall_backend_busy) {
    const capture_t capture(without(stall_backend_busy));
    EXPECT_EQ(capture.make(metric_backend_cme_busy_bound_0_definition), nullptr);
    const auto single = capture.make(metric_backend_cme_busy_bound_1_definition);
    ASSERT_NE(single, nullptr);
    // Looks at the latest code asked for, so it has to follow the build of variant 1 with no other
    // build in between.
    EXPECT_EQ(capture.lookup.asked.back(), stall_backend_busy_cme);
    EXPECT_EQ(metric_backend_cme_busy_bound_0_definition.description,
              metric_backend_cme_busy_bound_1_definition.description);
}

// A definition names just the events that it works with and returns an empty text for others, even
// when another definition knows the code: 0x11 is CPU_CYCLES to the stalled-cycle members and
// unknown to backend_busy_bound.
TEST(stall_metrics_test, event_naming) {
    EXPECT_EQ(metric_backend_cme_busy_bound_0_definition.event_name(0x816B), "STALL_BACKEND_BUSY");
    EXPECT_TRUE(metric_backend_cme_busy_bound_1_definition.event_name(0x816B).empty());
    EXPECT_EQ(metric_backend_cme_busy_bound_1_definition.event_name(0x3200), "STALL_BACKEND_BUSY_CME");
    EXPECT_EQ(metric_backend_busy_bound_0_definition.event_name(0x816B), "STALL_BACKEND_BUSY");
    EXPECT_TRUE(metric_backend_busy_bound_0_definition.event_name(0x11).empty());
    EXPECT_TRUE(metric_backend_cache_l2d_bound_0_definition.event_name(0x8164).empty());
    EXPECT_EQ(metric_backend_stalled_cycles_0_definition.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(metric_frontend_stalled_cycles_0_definition.event_name(0x11), "CPU_CYCLES");
    for (const metric_definition_t* d :
         {&metric_frontend_cache_l1i_bound_0_definition, &metric_frontend_cache_l2i_bound_0_definition}) {
        // Both shares name both events, because the level 2 share also needs the level 1 count:
        // its base is the sum of the two.
        EXPECT_EQ(d->event_name(0x8159), "STALL_FRONTEND_L1I");
        EXPECT_EQ(d->event_name(0x815B), "STALL_FRONTEND_MEM");
        EXPECT_TRUE(d->event_name(0x8158).empty());
        EXPECT_TRUE(d->event_name(0x815A).empty());
    }
}

// Compares whole texts, so line breaks, backticks and spacing count. Neighbouring literals are
// joined with nothing between them, which is why the pieces end in a space where a word follows.
TEST(stall_metrics_test, descriptions_that_readers_rely_on) {
    EXPECT_EQ(metric_backend_core_spec_throttle_bound_0_definition.description,
              "This metric is the percentage of total cycles stalled in the backend as the processor is stalling due "
              "to power throttling linked to low confidence branches");
    EXPECT_EQ(metric_backend_stall_interlock_ptr_chase_bound_0_definition.description,
              "This metric is the percentage of backend stalls due to a pointer chase interlock - that is, the source "
              "of at least one interlock is a memory instruction, and the destination is the address of another "
              "memory instruction. Refer to `backend_mem_bound` and subsequent breakdown to check whether the "
              "interlock is likely affected by memory resources such as caches or TLBs, or is instead primarily "
              "affected by load-to-use latency.");
    EXPECT_EQ(metric_frontend_stalled_cycles_0_definition.description,
              "This metric is the percentage of cycles that were stalled due to resource constraints in the frontend "
              "unit of the processor.");
    EXPECT_EQ(metric_frontend_core_spec_throttle_bound_0_definition.description,
              "This metric is the percentage of total cycles stalled in the frontend as the processor is stalling due "
              "to power throttling linked to low confidence branches");
    EXPECT_EQ(metric_backend_mem_cme_bound_1_definition.description,
              "This metric is the percentage of total cycles stalled in the backend caused by\nload or store address "
              "hazards caused by SME unit memory execution dependency.\nSME and PE share the CPU memory subsystem and "
              "are synchronized via the LSRT block,\ncausing memory execution units in them to have dependencies on "
              "data accesses.");
}

}  // namespace
}  // namespace corlith::analysis::metrics
