// Replays the seed records of the SPE report sample fuzzer, records written
// with the tests' record encoder, their prefixes and damaged copies through
// the fuzzer's input function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/seed_replay.h"
#include "fuzz/spe_report_sample_input.h"
#include "modules/analysis/src/report/generation/spe_sample_test_support.h"

// The entry point has C linkage, which this declaration must repeat for the call to link.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

// Built from the source root that the build passes in, so the test does not depend on its working
// directory.
const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "spe_report_sample";

TEST(spe_report_sample_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    // Checked before the replay, since an empty seed list would leave nothing to compare and the
    // test would pass.
    ASSERT_GE(seeds.size(), 20U) << corpus_folder;
    expect_named_outcomes(seeds, process_spe_report_sample_input, {"ok", "assert"});
}

TEST(spe_report_sample_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        // Failures inside the shared mutation helper would not otherwise say which seed they came
        // from.
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_spe_report_sample_input, {0x01, 0x04, 0x40, 0x80, 0xFF});
        // Also runs the undamaged seed through the fuzzer's own entry point, which returns 0
        // whatever the outcome.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

TEST(spe_report_sample_fuzz_replay, encoded_records_are_accepted_and_their_prefixes_refused) {
    using analysis::report::test::sample_builder_t;
    // A constant seed keeps the number sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937_64 random(3);
    for (int i = 0; i < 300; ++i) {
        sample_builder_t builder;
        builder.core(static_cast<std::uint32_t>(random())).symbol(random(), random());
        // The condition draws a new limit each time. The sixth check compares 5 with at most 5 and
        // fails, so there are no more than five latency values.
        for (unsigned l = 0; l < random() % 6; ++l) {
            // The indices are drawn freely over the whole byte, so they may come in any order or
            // coincide; the record must be accepted all the same.
            builder.latency(static_cast<std::uint8_t>(random()), static_cast<std::uint16_t>(random()));
        }
        builder.events({static_cast<unsigned>(random() % 64)});
        builder.data_source(static_cast<std::uint16_t>(random()));
        // Classes from 0 to 3 must all be accepted, because an unknown class changes the
        // classifier's answer and not the outcome.
        builder.operation(static_cast<std::uint8_t>(random() % 4), static_cast<std::uint8_t>(random()));
        if (random() % 2 != 0) {
            builder.interval(random());
        }
        const std::vector<std::uint8_t> bytes = analysis::report::test::encode_spe_sample(builder.get());
        EXPECT_EQ(process_spe_report_sample_input(bytes), input_outcome_t::accepted) << i;
        // The full length is left out, being the accepted case above. Any shorter record must be
        // refused by an assertion, not read as a smaller valid one.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_EQ(process_spe_report_sample_input({bytes.data(), length}), input_outcome_t::assertion_failure)
                << i << ' ' << length;
        }
    }
}

}  // namespace
}  // namespace corlith::fuzz
