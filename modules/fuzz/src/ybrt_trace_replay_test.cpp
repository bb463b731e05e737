// Replays the seeds of the YBRT trace fuzzer through the same entry, so that
// the normal build compiles and runs it: every seed gives its named outcome,
// and every prefix and flipped byte of it is read to the end without
// breaking the library's rules.
#include <gtest/gtest.h>

#include "fuzz/seed_replay.h"
#include "fuzz/ybrt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "ybrt_trace";

TEST(ybrt_trace_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    expect_named_outcomes(seeds, process_ybrt_trace_input, {"ok", "codec"});
}

TEST(ybrt_trace_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_ybrt_trace_input, {0x01, 0x80});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
