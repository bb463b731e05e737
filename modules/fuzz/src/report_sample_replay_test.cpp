// Replays records written by the report sample record writer, their prefixes
// and damaged copies through the report sample fuzzer's input function, so
// that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "fuzz/report_sample_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

using analysis::profile::global_symbol_uid_t;

std::vector<std::uint8_t> record(std::size_t frames, std::size_t values) {
    analysis::profile::mapped_sample_t sample;
    for (std::size_t i = 0; i < frames; ++i) {
        sample.frames.push_back({static_cast<global_symbol_uid_t>(i * 1000003 + 1), i * 77, i % 2 == 0});
    }
    for (std::size_t i = 0; i < values; ++i) {
        sample.values.push_back({i == 0 ? std::numeric_limits<std::uint64_t>::max() : i,
                                 static_cast<std::int64_t>(i) - 3});
    }
    std::vector<std::uint8_t> bytes(analysis::profile::report_sample_record_max_size(frames, values));
    bytes.resize(analysis::profile::write_report_sample_record(bytes, 7, sample));
    return bytes;
}

TEST(report_sample_fuzz_replay, written_records_are_accepted_and_damage_is_handled) {
    for (const auto& [frames, values] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {3, 2}, {9, 5}}) {
        const std::vector<std::uint8_t> bytes = record(frames, values);
        EXPECT_EQ(process_report_sample_input(bytes), input_outcome_t::accepted);
        // A record cut short fails ("chunk too short") before anything is
        // reserved for it.
        EXPECT_EQ(process_report_sample_input({bytes.data(), bytes.size() - 1}), input_outcome_t::assertion_failure);
        expect_mutations_handled(bytes, process_report_sample_input, {0x01, 0x40, 0x80, 0xFF});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
