// Replays the seeds of the Nerida timeline fuzzer through the same entry, so
// that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/nerida_timeline_fuzz.h"
#include "fuzz/seed_replay.h"

// Declared by hand because libFuzzer entries have no header; the definition has to be linked into
// this test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "nerida_timeline";

TEST(nerida_timeline_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    // Stops the test if the folder is missing or nearly empty, where the loop would otherwise pass
    // without having run anything.
    ASSERT_GE(seeds.size(), 20U) << corpus_folder;
    expect_named_outcomes_of(seeds, process_nerida_timeline_input, nerida_timeline_outcome_name,
                             {"ok", "codec", "pipe"});
}

TEST(nerida_timeline_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    // A changed byte may rightly turn an accepted seed into a refused one, so the outcome is
    // dropped and only an exception can still tell of trouble.
    const input_function_t process = [](std::span<const std::uint8_t> data) {
        (void)process_nerida_timeline_input(data);
        return input_outcome_t::accepted;
    };
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        // Each mutation costs four runs, so larger seeds go only through the whole-input call
        // below.
        if (bytes.size() <= 4096) {
            expect_mutations_handled(bytes, process, {0x01, 0x80, 0xFF});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
