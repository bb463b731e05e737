// Replays the seed inputs of the DWARF extraction fuzzer through the same
// input function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "fuzz/dwarf_extraction_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "dwarf_extraction";

TEST(dwarf_extraction_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".elf");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_dwarf_extraction_input, {"ok", "codec"});
    expect_named_outcomes(seed_files(corpus_folder, ".bin"), process_dwarf_extraction_input, {"codec"});
}

// Debug information cut short or with a byte changed anywhere is read
// without a crash and without an escaping exception.
TEST(dwarf_extraction_fuzz_replay, cut_and_flipped_images_are_handled) {
    const auto bytes = read_seed(corpus_folder / "ok-dwarf5.elf");
    for (std::size_t length = 0; length < bytes.size(); length += 211) {
        EXPECT_NO_THROW((void)process_dwarf_extraction_input({bytes.data(), length})) << length;
    }
    // Every image is a whole extraction: a sample of the bytes is flipped.
    std::vector<std::uint8_t> flipped = bytes;
    for (std::size_t i = 0; i < flipped.size(); i += 61) {
        flipped[i] ^= 0xff;
        EXPECT_NO_THROW((void)process_dwarf_extraction_input({flipped.data(), flipped.size()})) << i;
        flipped[i] ^= 0xff;
    }
    // The fuzzer's own entry over the whole seed.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
}

}  // namespace
}  // namespace corlith::fuzz
