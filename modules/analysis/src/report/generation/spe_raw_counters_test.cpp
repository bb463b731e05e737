// The raw counters of SPE samples: which counters one decoded sample adds to
// and by how much, the bounds of the counter blocks, the all-cluster sample
// count, and the decoding of the sample records.

#include "analysis/report/generation/spe_raw_counters.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "modules/analysis/src/report/generation/spe_sample_test_support.h"

namespace corlith::analysis::report {
namespace {

using test::spe_sample;
using counter_map_t = std::map<std::uint64_t, std::uint64_t>;

// Only assertion_failure_t is caught, and its message must equal the text exactly. ADD_FAILURE
// does not throw, so a call that wrongly succeeds is reported once and the test goes on.
void expect_failure(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

/// The counters of a `num_clusters` block that `sample` changes when it is
/// classified into cluster `cluster_index`, by index into the whole row.
counter_map_t classify(const spe_report_sample_t& sample, std::uint64_t cluster_index = 0,
                       std::uint64_t num_clusters = 1,
                       spe_classification_t expected = spe_classification_t::classified) {
    // All three arrays have the same size and start at zero, so whatever is non-zero afterwards
    // was added by the one sample.
    std::vector<counter_value_t> totals(num_clusters * num_raw_spe_columns, 0);
    std::vector<counter_value_t> row(totals.size(), 0);
    std::vector<counter_value_t> group_row(totals.size(), 0);
    const spe_accumulation_context_t context{cluster_index, totals, row, std::span(group_row), nullptr};
    EXPECT_EQ(classify_spe_sample(sample, context), expected);
    counter_map_t changed;
    for (std::uint64_t i = 0; i < row.size(); ++i) {
        // An addition of 0 cannot be seen here, so expected maps leave out sums that stay 0, such
        // as the exec sum of a sample whose latencies are all 0.
        if (row[i] != 0) {
            changed.emplace(i, static_cast<std::uint64_t>(row[i]));
        }
    }
    // The returned map is built from the row alone; these two checks extend each expectation to
    // the totals and the group row.
    EXPECT_EQ(totals, row);
    EXPECT_EQ(group_row, row);
    return changed;
}

/// Counter index -> 1 for each index.
counter_map_t ones(std::initializer_list<std::uint64_t> indices) {
    counter_map_t map;
    for (const std::uint64_t index : indices) {
        map[index] = 1;
    }
    return map;
}

// An index found in both maps takes the amount of the second one; amounts are replaced, not
// summed.
counter_map_t with(counter_map_t base, const counter_map_t& more) {
    for (const auto& [index, amount] : more) {
        base[index] = amount;
    }
    return base;
}

struct classification_case_t {
    // Printed when the case fails, as the cases of a table share one assertion.
    const char* name;
    spe_report_sample_t sample;
    // The complete set of changed counters: one too many fails the case just like a missing one.
    counter_map_t expected;
};

// Each case is classified into a fresh single block at cluster 0, so cases cannot affect each
// other, and a failing case does not stop those after it.
void run_cases(const std::vector<classification_case_t>& cases) {
    for (const classification_case_t& c : cases) {
        EXPECT_EQ(classify(c.sample), c.expected) << c.name;
    }
}

// A sample with valid latencies of 0 adds these: the sample, the valid
// latency count and the issue and execution buckets of 0.
const counter_map_t zero_latency = ones({0, 3, 10, 24});

// Two builder calls are contrasted here: events() also marks the events packet as present,
// event_field() only sets the bits. That is why events({25}) adds to column 40, as event 1 is
// clear, while event_field({25}) does not and leaves exec in column 8. With latencies 20, 5 and 0,
// exec is 15; issue 5 has 29 leading zeros and lands in 42 - 29 = 13, and exec 15 has 28 and lands
// in 56 - 28 = 28.
TEST(SpeClassification, SampleIntervalLatenciesAndEvents) {
    // A counter path that narrowed to 32 bits would leave 5 here, the same as the case before it.
    const std::uint64_t big_interval = (std::uint64_t{1} << 32) + 5;
    run_cases({
        {"no packets", spe_sample(), zero_latency},
        {"interval 5", spe_sample().interval(5), with(zero_latency, {{1, 5}, {2, 1}})},
        {"interval of 2^32 + 5 kept whole", spe_sample().interval(big_interval),
         with(zero_latency, {{1, big_interval}, {2, 1}})},
        {"interval 0 still counts as timed", spe_sample().interval(0), with(zero_latency, {{2, 1}})},
        {"total 4095 is unknown", spe_sample().latencies(4095, 0, 0), ones({0})},
        {"issue 4095 is unknown", spe_sample().latencies(10, 4095, 0), ones({0})},
        {"translation 4095 is unknown", spe_sample().latencies(10, 0, 4095), ones({0})},
        {"issue and translation beyond total: exec 0", spe_sample().latencies(12, 10, 5),
         {{0, 1}, {3, 1}, {5, 12}, {6, 10}, {7, 5}, {14, 1}, {24, 1}}},
        {"exec bucket", spe_sample().latencies(100, 0, 0), {{0, 1}, {3, 1}, {5, 100}, {8, 100}, {10, 1}, {31, 1}}},
        {"largest valid latencies", spe_sample().latencies(4094, 0, 0),
         {{0, 1}, {3, 1}, {5, 4094}, {8, 4094}, {10, 1}, {36, 1}}},
        {"latency indices beyond 2 are ignored", spe_sample().latency(3, 4095).latency(200, 7), zero_latency},
        {"issue 0", spe_sample().latencies(0, 0, 0), zero_latency},
        {"issue 2047", spe_sample().latencies(2047, 2047, 0),
         {{0, 1}, {3, 1}, {5, 2047}, {6, 2047}, {21, 1}, {24, 1}}},
        {"issue 2048", spe_sample().latencies(2048, 2048, 0),
         {{0, 1}, {3, 1}, {5, 2048}, {6, 2048}, {22, 1}, {24, 1}}},
        {"issue 4094", spe_sample().latencies(4094, 4094, 0),
         {{0, 1}, {3, 1}, {5, 4094}, {6, 4094}, {22, 1}, {24, 1}}},
        {"executed on the SMCU", spe_sample().latencies(20, 5, 0).events({25}),
         {{0, 1}, {3, 1}, {4, 1}, {5, 20}, {6, 5}, {9, 15}, {13, 1}, {28, 1}, {40, 1}}},
        {"SMCU event without events packet", spe_sample().latencies(20, 5, 0).event_field({25}),
         {{0, 1}, {3, 1}, {5, 20}, {6, 5}, {8, 15}, {13, 1}, {28, 1}}},
        {"retired", spe_sample().events({1}), with(zero_latency, ones({38}))},
        {"retired with exception", spe_sample().events({1, 0}), with(zero_latency, ones({39}))},
        {"not retired", spe_sample().events({0}), with(zero_latency, ones({40}))},
        {"event bits without events packet", spe_sample().event_field({1, 0}), zero_latency},
        {"plain load", spe_sample().load(), with(zero_latency, ones({62, 64, 106, 107}))},
    });
}

TEST(SpeClassification, OperationFieldsWithoutTheirPacketAreIgnored) {
    spe_report_sample_t sample = spe_sample().load();
    // Clears only the validity mask; the operation class and subclass stay filled in, so the
    // classifier passes only if it consults the mask.
    sample.valid_parts = 0;
    EXPECT_EQ(classify(sample), zero_latency);
}

// Separates the three ways a load gets its source: a late prefetch, the data-source packet, or the
// events. In the prefetch case source 8 is given as well, yet 85 stays untouched. Its latencies
// 30, 10 and 5 leave exec 15, which shows up in 8, 81 and 108.
TEST(SpeClassification, LoadDataSourcesAndPrefetch) {
    // Column 62 counts the load, 64 its kind, and 106 and 107 open the aligned triple. The third
    // counter, 108, is missing because exec is 0.
    const counter_map_t load_base = with(zero_latency, ones({62, 64, 106, 107}));
    // An events packet without event 1 means the sample did not retire, which adds column 40.
    const counter_map_t load_with_events = with(load_base, ones({40}));
    // The case with source 1 and event 2 expects no source triple at all: the packet wins even
    // when its value selects nothing. The invalid-latency case expects 82 and 106 without 83 and
    // 107, as only the first counter of a triple is independent of latency.
    run_cases({
        {"invalid latency: first counters of the triples only",
         spe_sample().load(0x00).data_source(0).latencies(4095, 0, 0), ones({0, 62, 64, 82, 106})},
        {"late prefetch", spe_sample().load().events({12}).data_source(8).latencies(30, 10, 5),
         {{0, 1},  {3, 1},  {5, 30}, {6, 10},  {7, 5},  {8, 15},  {14, 1},  {28, 1},  {40, 1},
          {62, 1}, {64, 1}, {79, 1}, {80, 1}, {81, 15}, {106, 1}, {107, 1}, {108, 15}}},
        {"late prefetch by E[22]", spe_sample().load().events({22}), with(load_with_events, ones({79, 80}))},
        {"late prefetch needs the events packet", spe_sample().load().event_field({12}),
         load_base},
        {"source 0", spe_sample().load().data_source(0), with(load_base, ones({82, 83}))},
        {"source 8", spe_sample().load().data_source(8), with(load_base, ones({85, 86}))},
        {"source 9", spe_sample().load().data_source(9), with(load_base, ones({88, 89}))},
        {"source 10", spe_sample().load().data_source(10), with(load_base, ones({91, 92}))},
        {"source 11", spe_sample().load().data_source(11), with(load_base, ones({94, 95}))},
        {"source 12", spe_sample().load().data_source(12), with(load_base, ones({97, 98}))},
        {"source 13", spe_sample().load().data_source(13), with(load_base, ones({100, 101}))},
        {"source 14", spe_sample().load().data_source(14), with(load_base, ones({103, 104}))},
        {"source 1 picks none", spe_sample().load().data_source(1), load_base},
        {"source 15 picks none", spe_sample().load().data_source(15), load_base},
        {"data-source packet wins over events", spe_sample().load().data_source(1).events({2}), load_with_events},
        {"E[2]", spe_sample().load().events({2}), with(load_with_events, ones({82, 83}))},
        {"E[2] with E[3]", spe_sample().load().events({2, 3}), with(load_with_events, ones({103, 104}))},
        {"E[19]", spe_sample().load().events({19}), with(load_with_events, ones({85, 86}))},
        {"E[19] with E[20]", spe_sample().load().events({19, 20}), with(load_with_events, ones({103, 104}))},
        {"E[8]", spe_sample().load().events({8}), with(load_with_events, ones({94, 95}))},
        {"E[8] with E[9] then E[10]", spe_sample().load().events({8, 9, 10}),
         with(load_with_events, ones({100, 101}))},
        {"E[10]", spe_sample().load().events({10}), with(load_with_events, ones({100, 101}))},
        {"events, none of the sources", spe_sample().load().events({}), with(load_with_events, ones({103, 104}))},
        {"source triple with exec", spe_sample().load().data_source(0).latencies(40, 10, 0),
         {{0, 1}, {3, 1}, {5, 40}, {6, 10}, {8, 30}, {14, 1}, {29, 1}, {62, 1}, {64, 1}, {82, 1}, {83, 1},
          {84, 30}, {106, 1}, {107, 1}, {108, 30}}},
        {"poorly aligned from the events field", spe_sample().load().event_field({11}),
         with(zero_latency, ones({62, 64, 109, 110}))},
        {"snooped and modified, events field", spe_sample().load().event_field({23, 21}),
         with(load_base, ones({112, 113}))},
    });
}

// Most cases vary one subclass to reach one branch of the kind chain, and the rest vary the events
// of stores and the TLB events.
TEST(SpeClassification, StoresKindsAndTlb) {
    // Unlike the map of the same name in the test above, this one leaves out the kind column 64,
    // because each case names its own kind.
    const counter_map_t load_base = with(zero_latency, ones({62, 106, 107}));
    // The store counterpart: 63 counts the store, and 126 and 127 open its aligned triple.
    const counter_map_t store_base = with(zero_latency, ones({63, 126, 127}));
    // Includes 64, as it is used for plain stores, and 40, as their events lack event 1.
    const counter_map_t store_with_events = with(store_base, ones({40, 64}));
    // The memory copy cases expect 78 but neither 62 nor 63. In the TLB walk, total 9 less
    // translation 7 leaves exec 2, which has 30 leading zeros and lands in bucket 26; the 7 itself
    // is summed in 7 and 138. With an invalid total, 136 still counts the walk while 137 and 138
    // stay at 0.
    run_cases({
        {"store, data source unused", spe_sample().store(0x01).data_source(0),
         ones({0, 3, 10, 24, 63, 64, 126, 127})},
        {"store E[2]", spe_sample().store().events({2}), with(store_with_events, ones({114, 115}))},
        {"store E[2] E[3]", spe_sample().store().events({2, 3}), with(store_with_events, ones({123, 124}))},
        {"store E[19]", spe_sample().store().events({19}), with(store_with_events, ones({117, 118}))},
        {"store E[8]", spe_sample().store().events({8}), with(store_with_events, ones({120, 121}))},
        {"store E[10] is elsewhere", spe_sample().store().events({10}), with(store_with_events, ones({123, 124}))},
        {"store poorly aligned", spe_sample().store().event_field({11}),
         with(zero_latency, ones({63, 64, 129, 130}))},
        {"store never snooped", spe_sample().store().event_field({23, 21}), with(store_base, ones({64}))},
        {"memcpy load", spe_sample().load(0x20).data_source(0), with(zero_latency, ones({78, 82, 83, 106, 107}))},
        {"memcpy store", spe_sample().store(0x21).events({2}),
         with(zero_latency, ones({40, 78, 114, 115, 126, 127}))},
        {"0x24 is no memset", spe_sample().load(0x24), with(load_base, ones({76}))},
        {"memset", spe_sample().store(0x25), with(store_base, ones({77}))},
        {"ASIMD/FP", spe_sample().load(0x04), with(load_base, ones({65}))},
        {"ASIMD/FP store", spe_sample().store(0x05), with(store_base, ones({65}))},
        {"virtual MSR", spe_sample().load(0x30), with(load_base, ones({75}))},
        {"GCS", spe_sample().load(0x40), with(load_base, ones({73}))},
        {"GCS 0x44", spe_sample().load(0x44), with(load_base, ones({73}))},
        {"MTE tag", spe_sample().load(0x14), with(load_base, ones({74}))},
        {"SVE scatter/gather", spe_sample().load(0x88), with(load_base, ones({66, 67}))},
        {"SVE streaming predicated", spe_sample().load(0x0C).events({24}),
         with(load_base, ones({40, 66, 68, 132, 103, 104}))},
        {"SVE partial predicate", spe_sample().load(0x0C).events({17}),
         with(load_base, ones({40, 66, 132, 133, 103, 104}))},
        {"SVE empty predicate wins", spe_sample().load(0x0C).events({17, 18}),
         with(load_base, ones({40, 66, 132, 134, 103, 104}))},
        {"atomic", spe_sample().load(0x06), with(load_base, ones({69, 70}))},
        {"acquire/release", spe_sample().load(0x12), with(load_base, ones({69, 71}))},
        {"exclusive", spe_sample().load(0x0A), with(load_base, ones({69, 72}))},
        {"unspecified", spe_sample().load(0xF0), with(load_base, ones({76}))},
        {"TLB walk", spe_sample().load().events({4, 5}).latencies(9, 0, 7),
         {{0, 1}, {3, 1}, {5, 9}, {7, 7}, {8, 2}, {10, 1}, {26, 1}, {40, 1}, {62, 1}, {64, 1}, {103, 1},
          {104, 1}, {105, 2}, {106, 1}, {107, 1}, {108, 2}, {136, 1}, {137, 1}, {138, 7}}},
        {"TLB walk with unknown latency", spe_sample().load().events({4, 5}).latencies(4095, 0, 7),
         ones({0, 40, 62, 64, 103, 106, 136})},
        {"TLB access", spe_sample().load().events({4}), with(load_base, ones({40, 64, 103, 104, 135}))},
        {"TLB events need the packet", spe_sample().load().event_field({4, 5}), with(load_base, ones({64}))},
        {"store TLB access", spe_sample().store().events({4}), with(store_with_events, ones({123, 124, 135}))},
    });
}

// Neither operation class here touches the load and store columns, so the expected maps hold only
// the latency, event and class counters.
TEST(SpeClassification, OtherOperationsAndBranches) {
    const counter_map_t with_events = with(zero_latency, ones({40}));
    // Subclass 0x0E has bits 3, 2 and 1 set: SVE, predicated and floating point. With events 24
    // and 18 that gives 54, 55, 56, 132 and 134. Branch subclass 0x03 with event 7 is counted as
    // mispredicted three times over, in 47, 49 and 50, and its kind is 44 because bits 3 and 4 are
    // clear.
    run_cases({
        {"SME", spe_sample().other(0x88), with(zero_latency, ones({57}))},
        {"SME floating point", spe_sample().other(0x8A), with(zero_latency, ones({57, 58}))},
        {"SVE streaming empty predicate", spe_sample().other(0x0E).events({24, 18}),
         with(with_events, ones({54, 55, 56, 132, 134}))},
        {"SVE partial predicate", spe_sample().other(0x0C).events({17}), with(with_events, ones({54, 132, 133}))},
        {"SVE predicate events need the packet", spe_sample().other(0x0C).event_field({17, 18, 24}),
         with(zero_latency, ones({54, 132}))},
        {"ASIMD floating point", spe_sample().other(0x06), with(zero_latency, ones({52, 53}))},
        {"ASIMD", spe_sample().other(0x04), with(zero_latency, ones({52}))},
        {"floating point", spe_sample().other(0x02), with(zero_latency, ones({51}))},
        {"conditional not taken", spe_sample().other(0x01).events({6}), with(with_events, ones({59, 60, 61}))},
        {"plain", spe_sample().other(0x00), with(zero_latency, ones({59}))},
        {"0x10 is nothing", spe_sample().other(0x10), zero_latency},
        {"branch conditional indirect mispredicted", spe_sample().branch(0x03).events({7}),
         with(with_events, ones({41, 44, 45, 47, 48, 49, 50}))},
        {"branch not taken", spe_sample().branch(0x01).events({6}), with(with_events, ones({41, 44, 45, 46}))},
        {"branch with link", spe_sample().branch(0x08), with(zero_latency, ones({41, 42}))},
        {"return", spe_sample().branch(0x10), with(zero_latency, ones({41, 43}))},
        {"0x18 is another branch", spe_sample().branch(0x18), with(zero_latency, ones({41, 44}))},
        {"mispredict needs the packet", spe_sample().branch(0x03).event_field({6, 7}),
         with(zero_latency, ones({41, 44, 45, 48}))},
        {"branch never counts TLB", spe_sample().branch(0x00).events({4, 5}), with(with_events, ones({41, 44}))},
    });
}

TEST(SpeClassification, AnUnknownOperationClassKeepsTheEarlierCounters) {
    // Class 3 is none of the classes the switch knows. The other fields are filled so that the
    // counters added before the switch can be seen to survive.
    const spe_report_sample_t sample = spe_sample().operation(3, 0x00).interval(4).events({1}).latencies(8, 2, 0);
    // Total 8 less issue 2 leaves exec 6. Issue 2 has 30 leading zeros and lands in bucket 12, and
    // exec 6 has 29 and lands in 27.
    EXPECT_EQ(classify(sample, 0, 1, spe_classification_t::unknown_operation_class),
              (counter_map_t{{0, 1}, {1, 4}, {2, 1}, {3, 1}, {5, 8}, {6, 2}, {8, 6}, {12, 1}, {27, 1}, {38, 1}}));
}

// Uses the last of three clusters, so an addition that ignored the cluster index would land in the
// first block and show up in the map.
TEST(SpeClassification, CountersLandInTheBlockOfTheCluster) {
    const spe_report_sample_t sample = spe_sample().branch(0x08).interval(3);
    // The block of cluster 2 starts at 2 * 140 = 280. Columns 0 to 3 become 280 to 283, the zero
    // buckets 10 and 24 become 290 and 304, and the branch columns 41 and 42 become 321 and 322.
    EXPECT_EQ(classify(sample, 2, 3), (counter_map_t{{280, 1}, {281, 3}, {282, 1}, {283, 1}, {290, 1},
                                                     {304, 1}, {321, 1}, {322, 1}}));
}

// Column 1 is used because the interval sets the amount added to it directly, here 2.
TEST(SpeClassification, AdditionsWrap) {
    std::vector<counter_value_t> totals(num_raw_spe_columns, 0);
    std::vector<counter_value_t> row(num_raw_spe_columns, 0);
    totals[1] = -1;
    row[1] = std::numeric_limits<counter_value_t>::max();
    const spe_accumulation_context_t context{0, totals, row, std::nullopt, nullptr};
    (void)classify_spe_sample(spe_sample().interval(2), context);
    // -1 is all ones as unsigned, so adding 2 wraps past zero to 1.
    EXPECT_EQ(totals[1], 1);
    // The sum leaves the signed range and comes back at its lower end, without failing and without
    // saturating.
    EXPECT_EQ(row[1], std::numeric_limits<counter_value_t>::min() + 1);
}

TEST(SpeAccumulate, IndexChecks) {
    // Holds cluster 0 only, so column 0 of cluster 1, at index 140, is the first index outside it.
    std::vector<counter_value_t> short_block(num_raw_spe_columns, 0);
    // Each failing call below combines arrays so that exactly one is too short for cluster 1,
    // which ties each message to its own array.
    std::vector<counter_value_t> two_blocks(2 * num_raw_spe_columns, 0);
    std::vector<counter_value_t> other(2 * num_raw_spe_columns, 0);
    expect_failure([&] { spe_accumulation_context_t{1, short_block, two_blocks, std::nullopt, nullptr}.accumulate(0, 1); },
                   "index < column_totals.size()");
    expect_failure([&] { spe_accumulation_context_t{1, two_blocks, short_block, std::nullopt, nullptr}.accumulate(0, 1); },
                   "index < row.size()");
    expect_failure([&] { spe_accumulation_context_t{1, two_blocks, other, std::span(short_block), nullptr}.accumulate(0, 1); },
                   "index < group_row->size()");
    // A cluster index whose block lies beyond 64 bits.
    expect_failure(
        [&] {
            spe_accumulation_context_t{std::numeric_limits<std::uint64_t>::max() / 2, two_blocks, other,
                                       std::nullopt, nullptr}
                .accumulate(139, 1);
        },
        "index < column_totals.size()");
    // Nothing was added by the failed calls.
    EXPECT_EQ(two_blocks, std::vector<counter_value_t>(2 * num_raw_spe_columns, 0));
    // Both long arrays must still be zero: where a later array fails its check, the earlier ones
    // must not have been written yet.
    EXPECT_EQ(other, std::vector<counter_value_t>(2 * num_raw_spe_columns, 0));

    // The last column of the last block, 140 + 139 = 279, is the highest index these arrays hold,
    // so the upper bound is tested from the inside too.
    spe_accumulation_context_t{1, two_blocks, other, std::nullopt, nullptr}.accumulate(139, 6);
    EXPECT_EQ(two_blocks[279], 6);
    EXPECT_EQ(other[279], 6);
}

// Chooses sizes where checking counter by counter would add something before failing, so only a
// check of the whole block up front passes.
TEST(SpeAccumulate, ClassificationChecksTheWholeBlockBeforeAddingAnything) {
    std::vector<counter_value_t> totals(2 * num_raw_spe_columns, 0);
    // With 150 entries the second block reaches only column 9. Columns 0 to 3, which this sample
    // adds to first, would fit; column 139 does not.
    std::vector<counter_value_t> row(num_raw_spe_columns + 10, 0);
    const spe_report_sample_t sample = spe_sample().interval(3).load();
    expect_failure([&] { (void)classify_spe_sample(sample, {1, totals, row, std::nullopt, nullptr}); },
                   "index < row.size()");
    // The same arrays with their roles swapped, so that the totals are now the short ones.
    expect_failure([&] { (void)classify_spe_sample(sample, {1, row, totals, std::nullopt, nullptr}); },
                   "index < column_totals.size()");
    // An addition to the longer array would be visible here even though the call failed.
    EXPECT_EQ(totals, std::vector<counter_value_t>(2 * num_raw_spe_columns, 0));
    EXPECT_EQ(row, std::vector<counter_value_t>(num_raw_spe_columns + 10, 0));
}

TEST(SpeAllClusterSampleCount, SumsTheSampleCounterOfEachBlockInTheRow) {
    std::vector<counter_value_t> row(280, 0);
    // Not a sample count: this is the interval column of cluster 0 and must stay out of the sum.
    row[0] = 5;
    row[1] = 100;
    // Column 0 of cluster 1, the second block.
    row[140] = 7;
    // Three clusters but only two blocks: the third is skipped; the totals
    // are not read.
    EXPECT_EQ(all_cluster_sample_count(3, {}, row), cell_value_t::make_integer(12));
    // Limited by the cluster count this time, although the row holds a second block.
    EXPECT_EQ(all_cluster_sample_count(1, {}, row), cell_value_t::make_integer(5));
    // 141 entries just include index 140, so a block cut short after its first counter still
    // counts. With 140 entries it is left out and only 5 remains.
    EXPECT_EQ(all_cluster_sample_count(2, {}, std::span(row).first(141)), cell_value_t::make_integer(12));
    EXPECT_EQ(all_cluster_sample_count(2, {}, std::span(row).first(140)), cell_value_t::make_integer(5));
    // An empty row ends the loop at once, and the sum is 0.
    EXPECT_EQ(all_cluster_sample_count(4, {}, {}), cell_value_t::make_integer(0));
}

// ---------------------------------------------------------------------------
// Records

spe_report_sample_t full_sample() {
    // Picks values near the ends of their ranges: event bit 63, a latency of 65535, index 255 and
    // an interval of 2^64 - 4. Packed integers this large take several bytes, so cutting the
    // record can also split a value.
    spe_report_sample_t sample = spe_sample()
                                     .core(300)
                                     .symbol(0x1234567890ULL, 0x7FFF0)
                                     .latencies(4095, 65535, 2)
                                     .latency(255, 1)
                                     .events({63, 25, 1})
                                     .data_source(0xFFFF)
                                     .operation(0xFF, 0x81)
                                     .interval(~std::uint64_t{0} - 3);
    sample.pc_top_byte = 0xFF;
    sample.kernel_address = 1;
    sample.extra_value = 1ULL << 62;
    return sample;
}

// Covers a full sample, a default one and a load with an interval of 0, which must come back as a
// present 0 rather than as absent.
TEST(SpeRecord, EveryFieldDecodesBack) {
    for (const spe_report_sample_t& sample : {full_sample(), spe_report_sample_t{},
                                              static_cast<spe_report_sample_t>(spe_sample().load(4).interval(0))}) {
        const std::vector<std::uint8_t> bytes = test::encode_spe_sample(sample);
        // The target starts out full of other values, so a field the decoder failed to overwrite
        // would show.
        spe_report_sample_t decoded = full_sample();
        // No sample in the list has a counter with index 77, so it must be gone after decoding.
        decoded.counters.insert(77, 9);
        decode_spe_report_sample(bytes, decoded);
        EXPECT_EQ(decoded, sample);
        EXPECT_EQ(decoded.counters.size(), sample.counters.size());
    }
}

TEST(SpeRecord, TheUnusedFieldsAreReadPastAndTrailingBytesIgnored) {
    spe_report_sample_t sample = full_sample();
    for (const std::uint8_t top : {0x00, 0x7F, 0xFF}) {
        // Both the absent and the present form are tried, since an optional value takes a
        // different number of bytes in each.
        for (const std::optional<std::uint64_t> extra : {std::optional<std::uint64_t>{},
                                                         std::optional<std::uint64_t>{~std::uint64_t{0}}}) {
            sample.pc_top_byte = top;
            sample.extra_value = extra;
            std::vector<std::uint8_t> bytes = test::encode_spe_sample(sample);
            // The extra bytes follow a complete record and must neither be consumed nor reported.
            bytes.insert(bytes.end(), {0x80, 0x80, 0x01, 0xFF});
            spe_report_sample_t decoded;
            decode_spe_report_sample(bytes, decoded);
            EXPECT_EQ(decoded, sample);
        }
    }
}

// Tries every shorter length, so a cut falls on each field boundary and also inside the packed
// values of the full sample.
TEST(SpeRecord, ARecordCutAnywhereIsTooShort) {
    for (const spe_report_sample_t& sample : {full_sample(), spe_report_sample_t{}}) {
        const std::vector<std::uint8_t> bytes = test::encode_spe_sample(sample);
        // Stops one short of the full size, as the complete record would decode.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            spe_report_sample_t decoded;
            expect_failure([&] { decode_spe_report_sample(std::span(bytes).first(length), decoded); },
                           "failed to unpack value; chunk too short");
        }
    }
}

TEST(SpeRecord, AnOverlongPackedIntegerIsInvalid) {
    // The default sample has core 0, packed into a single byte; the copy below can therefore skip
    // just that byte to replace the field.
    const std::vector<std::uint8_t> tail = test::encode_spe_sample(spe_report_sample_t{});
    // In the core field.
    std::vector<std::uint8_t> bytes(10, 0x80);
    // Ten bytes that each announce another one, then an eleventh. At seven bits per byte, 64 bits
    // need ten bytes at most, so this has to be refused even though the value would be 0.
    bytes.push_back(0x00);
    // The rest of the record is intact, so a failure can only come from the first field.
    bytes.insert(bytes.end(), tail.begin() + 1, tail.end());
    spe_report_sample_t decoded;
    expect_failure([&] { decode_spe_report_sample(bytes, decoded); }, "failed to unpack value; invalid encoding");

    // In a latency value.
    std::vector<std::uint8_t> latency = test::encode_spe_sample(spe_sample().latency(1, 5), {{1, 5}});
    // core, uid, pos, two bytes, count, index: the value follows.
    const std::size_t value_at = 7;
    // A wrong offset would corrupt some other field and could still give the expected message, so
    // the test stops here if the byte is not the latency value.
    ASSERT_EQ(latency[value_at], 5);
    // The one-byte value is swapped for the same eleven-byte form, this time where the decoder
    // asks for a 16-bit number.
    latency.erase(latency.begin() + value_at);
    latency.insert(latency.begin() + value_at, 10, 0x80);
    latency.insert(latency.begin() + value_at + 10, 0x00);
    expect_failure([&] { decode_spe_report_sample(latency, decoded); }, "failed to unpack value; invalid encoding");
}

TEST(SpeRecord, ARepeatedLatencyIndexFails) {
    // The repeated pair is handed to the encoder separately, because the sample's own counters
    // refuse a second insertion of an index. Both pairs are equal, which shows that even a
    // harmless repeat fails.
    const std::vector<std::uint8_t> bytes = test::encode_spe_sample(spe_report_sample_t{}, {{0, 3}, {1, 4}, {1, 4}});
    spe_report_sample_t decoded;
    expect_failure([&] { decode_spe_report_sample(bytes, decoded); }, "inserted");
}

TEST(SpeRecord, ACounterCountBeyondTheRecordFailsBeforeAnyCounterIsRead) {
    // 10^9 counters claimed in a 30-byte record (followed by a repeated index
    // that would fail otherwise).
    std::vector<std::uint8_t> bytes =
        test::encode_spe_sample(spe_report_sample_t{}, {{1, 1}, {1, 1}}, std::uint64_t{1000000000});
    // Fixes the record at 30 bytes, far below the 2 * 10^9 that the claimed count would need.
    bytes.resize(30, 0);
    spe_report_sample_t decoded;
    // The message tells the two failures apart: had the loop started, the repeated index 1 would
    // have given "inserted" instead.
    expect_failure([&] { decode_spe_report_sample(bytes, decoded); }, "failed to unpack value; chunk too short");
    // A negative count reads as a huge one.
    bytes = test::encode_spe_sample(spe_report_sample_t{}, {}, ~std::uint64_t{0});
    // The lower bound on the size of the counters must not wrap for such a count and then pass as
    // small.
    expect_failure([&] { decode_spe_report_sample(bytes, decoded); }, "failed to unpack value; chunk too short");
    // The count that the bytes can just hold is read.
    bytes = test::encode_spe_sample(spe_sample().latency(0, 1).latency(1, 2), {{0, 1}, {1, 2}});
    // Guards the other side: the minimum of two bytes per counter must not turn away a record
    // whose counters take exactly that.
    decode_spe_report_sample(bytes, decoded);
    EXPECT_EQ(decoded.counters.size(), 2U);
}

TEST(SpeRecord, LatencyValuesKeepTheirLow16Bits) {
    // Larger than the record needs; the bytes left over stay zero and are not read.
    std::vector<std::uint8_t> bytes(32);
    std::span<std::uint8_t> out(bytes);
    namespace codec = corlith::db::codec;
    // The record is packed by hand, in the order the decoder reads it, because a sample can only
    // hold 16-bit latencies and so cannot supply the wide value.
    out = codec::pack_signed_varint_u32(out, 1);
    out = codec::pack(out, std::uint64_t{2});
    out = codec::pack(out, std::uint64_t{3});
    out = codec::pack_byte(out, 0);
    out = codec::pack_byte(out, 0);
    // One counter follows: index 0, then its value.
    out = codec::pack(out, std::uint64_t{1});
    out = codec::pack_byte(out, 0);
    // Needs 17 bits. Dropping bit 16 leaves 5.
    out = codec::pack(out, std::int64_t{0x10005});
    // One zero byte for each remaining field: events, data source, class, subclass, valid parts,
    // and the two optional values, which are absent.
    for (int i = 0; i < 7; ++i) {
        out = codec::pack_byte(out, 0);
    }
    spe_report_sample_t decoded;
    decode_spe_report_sample(bytes, decoded);
    EXPECT_EQ(decoded.counters.find(0), std::optional<std::uint16_t>(5));
    // Index 0 is the total latency, so the shortened value is also what the latency calculation
    // works with.
    EXPECT_EQ(spe_sample_latencies(decoded.counters).total, 5U);
}

}  // namespace
}  // namespace corlith::analysis::report
