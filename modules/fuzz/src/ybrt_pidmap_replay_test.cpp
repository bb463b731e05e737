// Replays the seeds of the PID/TID mapping file fuzzer through
// the same entry: every seed gives its named outcome, and every prefix and
// flipped byte of it is refused only with the reader's own exception.
#include <gtest/gtest.h>

#include "fuzz/seed_replay.h"
#include "fuzz/ybrt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "ybrt_pidmap";

TEST(ybrt_pidmap_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".txt");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_ybrt_pidmap_input, {"ok", "codec"});
}

TEST(ybrt_pidmap_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".txt")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_ybrt_pidmap_input, {0x20});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
