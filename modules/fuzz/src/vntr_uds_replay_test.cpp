// Replays the seeds of the graphics instrumentation stream fuzzer through the
// same entry, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/seed_replay.h"
#include "fuzz/vntr_uds_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "vntr_uds";

TEST(vntr_uds_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 5U) << corpus_folder;
    expect_named_outcomes(seeds, process_vntr_uds_input, {"ok", "codec", "assert"});
}

TEST(vntr_uds_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        if (bytes.size() <= 1024) {
            expect_mutations_handled(bytes, process_vntr_uds_input, {0x01, 0x80});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
