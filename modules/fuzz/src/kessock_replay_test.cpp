// Replays the seed captures of the kessock fuzzer through the same entry:
// each seed gives the outcome its name starts with, and every prefix and
// flipped byte of a seed is decoded without an escaping error.
#include <gtest/gtest.h>

#include "fuzz/kessock_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "kessock";

TEST(kessock_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".raw");
    ASSERT_GE(seeds.size(), 20U) << corpus_folder;
    expect_named_outcomes(seeds, process_kessock_input, {"ok", "codec", "assert"});
}

TEST(kessock_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".raw")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_kessock_input, {0x01, 0x80, 0xFF});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
