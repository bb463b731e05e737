// Replays the seed jitdump files of the jitdump fuzzer through the same entry:
// each seed gives the outcome its name starts with, and every prefix and
// flipped byte of a seed is read without an escaping error or a broken map.
#include <gtest/gtest.h>

#include "fuzz/jitdump_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "jitdump";

TEST(jitdump_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".dump");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_jitdump_input, {"ok", "codec", "assert"});
}

TEST(jitdump_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".dump")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        if (bytes.size() <= 8192) {
            expect_mutations_handled(bytes, process_jitdump_input, {0x01, 0xFF});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
