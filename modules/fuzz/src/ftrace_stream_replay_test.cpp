// Replays the seeds of the ftrace_stream fuzzer through the same entry, so that
// the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/seed_replay.h"
#include "fuzz/trace_source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "ftrace_stream";

TEST(ftrace_stream_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 7U) << corpus_folder;
    // Lines whose numbers do not fit are dropped like lines that do not
    // match, so no stream is a codec error.
    expect_named_outcomes(seeds, process_ftrace_stream_input, {"ok"});
}

TEST(ftrace_stream_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        // Every prefix of a long seed costs a run over the whole seed; the
        // long ones are replayed whole only.
        if (bytes.size() <= 8192) {
            expect_mutations_handled(bytes, process_ftrace_stream_input, {0x01, 0x80});
        }
        EXPECT_EQ(fuzz_ftrace_stream(bytes.data(), bytes.size()), 0);
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
