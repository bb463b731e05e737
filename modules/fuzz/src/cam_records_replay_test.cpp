// Replays the seed inputs of the CAM records fuzzer through the same input
// function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/cam_records_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "cam_records";

TEST(cam_records_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 8U) << corpus_folder;
    expect_named_outcomes(seeds, process_cam_records_input, {"ok", "assert"});
}

TEST(cam_records_fuzz_replay, prefixes_and_flipped_bytes_of_the_seeds_are_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_cam_records_input, {0x01, 0x40, 0x80});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
