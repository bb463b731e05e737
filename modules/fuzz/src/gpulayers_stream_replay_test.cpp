// Replays the GPU timeline layer stream seeds through both passes' estates,
// so that the normal build compiles and runs the fuzz target.
#include <gtest/gtest.h>

#include "fuzz/gpulayers_stream_fuzz.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus = std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus";

/// This target's own seeds and those of the record framer's.
std::vector<std::filesystem::path> all_seeds() {
    auto seeds = seed_files(corpus / "gpulayers_stream", ".bin");
    const auto records = seed_files(corpus / "gpulayers_timeline", ".bin");
    seeds.insert(seeds.end(), records.begin(), records.end());
    return seeds;
}

TEST(gpulayers_stream_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = all_seeds();
    ASSERT_GE(seeds.size(), 19U) << corpus;
    expect_named_outcomes(seeds, process_gpulayers_stream_input, {"ok", "codec"});
}

TEST(gpulayers_stream_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : all_seeds()) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        if (bytes.size() <= 1024) {
            expect_mutations_handled(bytes, process_gpulayers_stream_input, {0x01, 0x80});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
