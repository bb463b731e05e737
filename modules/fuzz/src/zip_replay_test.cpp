// Replays the seed archives of the zip fuzzer through the same entry, so that
// the normal build compiles and runs it: every seed and every prefix and
// flipped byte of it is opened and extracted into a jail, and nothing may
// land outside it or grow past its entry's declared size.
#include <gtest/gtest.h>

#include "fuzz/seed_replay.h"
#include "fuzz/zip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "zip";

TEST(zip_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".zip");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_zip_input, {"ok", "codec"});
}

TEST(zip_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".zip")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_zip_input, {0xFF});
        EXPECT_EQ(fuzz_zip_archive(bytes.data(), bytes.size()), 0);
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
