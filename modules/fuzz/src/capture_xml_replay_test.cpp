// Replays the seed inputs of the capture description fuzzer through the same
// entry, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/capture_xml_input.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "capture_xml";

TEST(capture_xml_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_capture_xml_input, {"ok", "codec", "assert"});
}

TEST(capture_xml_fuzz_replay, every_prefix_and_flipped_byte_of_the_accepted_seeds_is_handled) {
    // The other seeds are small edits of these.
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        if (seed.filename().string().starts_with("ok-")) {
            expect_mutations_handled(bytes, process_capture_xml_input, {0x20, 0x80});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
