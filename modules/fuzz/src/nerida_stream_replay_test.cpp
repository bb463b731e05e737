// Replays the timeline reader's seeds through the inference-timeline estate
// as whole streams, so that the normal build compiles and runs that target.
#include <gtest/gtest.h>

#include "fuzz/nerida_stream_fuzz.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "nerida_timeline";

TEST(nerida_stream_fuzz_replay, refused_seeds_stay_refused_and_no_seed_escapes) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 20U) << corpus_folder;
    for (const auto& seed : seeds) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const auto bytes = read_seed(seed);
        const input_outcome_t outcome = process_nerida_stream_input(bytes);
        // The reader's refusals stay refusals; the timeline consumer's checks
        // may refuse more of the reader's accepted seeds, but a whole
        // well-formed stream passes.
        if (!name.starts_with("ok-")) {
            EXPECT_EQ(outcome, input_outcome_t::codec_error);
        }
        if (name == "ok-inference-stream.bin") {
            EXPECT_EQ(outcome, input_outcome_t::accepted);
        }
        if (bytes.size() <= 1024) {
            expect_mutations_handled(bytes, process_nerida_stream_input, {0xFF});
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
