// Replays the seed records of the SPE sample record fuzzer, records written
// with the tests' encoder, their prefixes and damaged copies through the
// fuzzer's input function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "fuzz/seed_replay.h"
#include "fuzz/spe_db_sample_input.h"
#include "modules/analysis/src/report/generation/spe_db_sample_test_support.h"

// Declared by hand to call the fuzzer's entry point directly. The C linkage must match the
// definition, or the linker won't find it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

// The seeds are read from the source tree, whose root the build must supply as a macro.
const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "spe_db_sample";

TEST(spe_db_sample_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    // An assertion on the count stops the test when the folder is missing or nearly empty;
    // otherwise it could pass with hardly anything replayed.
    ASSERT_GE(seeds.size(), 20U) << corpus_folder;
    expect_named_outcomes(seeds, process_spe_db_sample_input, {"ok", "assert"});
}

TEST(spe_db_sample_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        // Adds the seed's file name to each failure message raised in this round.
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_spe_db_sample_input, {0x01, 0x04, 0x40, 0x80, 0xFF});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

TEST(spe_db_sample_fuzz_replay, encoded_records_are_accepted_and_their_prefixes_refused) {
    // The fixed seed repeats the same number sequence on each run, so the index printed with a
    // failure leads back to its record.
    std::mt19937_64 random(5);
    for (int i = 0; i < 300; ++i) {
        analysis::profile::spe_db_sample_t sample;
        sample.core = static_cast<std::uint32_t>(random());
        sample.sample_address = static_cast<std::int64_t>(random());
        // Ranges from -1 to 998, so that a negative id is covered too.
        sample.executable_path_id = static_cast<std::int64_t>(random() % 1000) - 1;
        sample.pc_top_byte = static_cast<std::uint8_t>(random());
        std::vector<std::pair<std::uint8_t, std::uint32_t>> counters;
        // The limit is drawn anew before each round. The loop therefore tends to end early and
        // adds at most five counters.
        for (unsigned c = 0; c < random() % 6; ++c) {
            // Each round draws from its own block of seven, 0 to 6, then 7 to 13 and so on. The
            // indices thus rise without repeats, as the input function demands.
            counters.emplace_back(static_cast<std::uint8_t>(c * 7 + random() % 7), static_cast<std::uint16_t>(random()));
        }
        sample.events = static_cast<std::int64_t>(random());
        sample.data_source = static_cast<std::uint16_t>(random());
        sample.operation_class = static_cast<std::uint8_t>(random() % 4);
        sample.valid_parts = static_cast<std::uint8_t>(random() % 8);
        // Each optional value is left out about half the time, so records with both, one or
        // neither occur.
        if (random() % 2 != 0) {
            sample.time_since_previous_sample = random();
        }
        if (random() % 2 != 0) {
            sample.extra_value = static_cast<std::int64_t>(random());
        }
        const std::vector<std::uint8_t> bytes = analysis::profile::test::encode_spe_db_sample(sample, counters);
        EXPECT_EQ(process_spe_db_sample_input(bytes), input_outcome_t::accepted) << i;
        // Starts with the empty input and stops one byte short of the full record, which was
        // accepted above.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_EQ(process_spe_db_sample_input({bytes.data(), length}), input_outcome_t::assertion_failure)
                << i << ' ' << length;
        }
    }
}

}  // namespace
}  // namespace corlith::fuzz
