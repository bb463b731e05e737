// Decoding an SPE sample record and classifying it into rows that exist
// already allocates nothing. The allocation counter counts the requests made
// while the samples are read.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "analysis/report/generation/spe_raw_counters.h"
#include "modules/analysis/src/report/generation/spe_sample_test_support.h"
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

namespace corlith::analysis::report {
namespace {

// The totals, both rows and the encoded records are built before the counter exists, so what it
// sees is the decode and classify loop alone.
TEST(SpeSampleAllocation, DecodingAndClassifyingAllocateNothing) {
    // Records with every kind of packet, up to all 256 latency indices.
    std::mt19937_64 random(7);
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < 10000; ++i) {
        test::sample_builder_t builder;
        builder.core(static_cast<std::uint32_t>(random() % 8)).symbol(random() % 4, random() % 4096);
        // Record 0 carries 256 latencies, with indices 0 to 255; the cast to eight bits keeps them
        // distinct, which matters because a repeated index makes decoding fail.
        const unsigned latencies = i == 0 ? 256 : static_cast<unsigned>(random() % 5);
        for (unsigned l = 0; l < latencies; ++l) {
            builder.latency(static_cast<std::uint8_t>(l), static_cast<std::uint16_t>(random() % 5000));
        }
        if (random() % 2 != 0) {
            builder.events({static_cast<unsigned>(random() % 26), static_cast<unsigned>(random() % 26)});
        }
        if (random() % 2 != 0) {
            builder.data_source(static_cast<std::uint16_t>(random() % 16));
        }
        builder.operation(static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random()));
        if (random() % 2 != 0) {
            builder.interval(random());
        }
        records.push_back(test::encode_spe_sample(builder.get()));
    }

    std::vector<counter_value_t> totals(2 * num_raw_spe_columns, 0);
    std::vector<counter_value_t> row(totals.size(), 0);
    std::vector<counter_value_t> group_row(totals.size(), 0);
    // One sample object is reused for all records, so decoding has to overwrite what the previous
    // record left in it.
    spe_report_sample_t sample;
    testsupport::allocation_counter_t counter;
    for (const std::vector<std::uint8_t>& record : records) {
        decode_spe_report_sample(record, sample);
        // The core's parity picks the block: core 5 counts in block 1, core 4 in block 0. The null
        // region means no instruction data is kept.
        const spe_accumulation_context_t context{sample.core % 2, totals, row, std::span(group_row), nullptr};
        (void)classify_spe_sample(sample, context);
    }
    counter.stop();
    EXPECT_EQ(counter.allocations(), 0U);
    // Column 0 of a block is its sample count, so the two blocks together must give the 10000
    // records.
    EXPECT_EQ(totals[0] + totals[num_raw_spe_columns], 10000);
}

}  // namespace
}  // namespace corlith::analysis::report
