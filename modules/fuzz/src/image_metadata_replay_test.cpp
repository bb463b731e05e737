// Replays the seed inputs of the image metadata fuzzer through the same input
// function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/image_metadata_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "image_metadata";

TEST(image_metadata_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    // The seeds cover every outcome.
    expect_named_outcomes(seeds, process_image_metadata_input, {"ok", "codec", "assert"});
}

TEST(image_metadata_fuzz_replay, every_prefix_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_NO_THROW((void)process_image_metadata_input({bytes.data(), length})) << length;
        }
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
