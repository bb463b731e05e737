// Replays the seed inputs of the annotation decoder fuzzer through the same
// entry, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/annotation_fuzz.h"
#include "fuzz/annotation_stream_fuzz.h"
#include "fuzz/seed_replay.h"

// Declared by hand to call the entry defined in the fuzzer source. Without C linkage the name
// would be mangled and the link would fail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "annotation";

TEST(annotation_fuzz_replay, seeds_give_their_named_outcome) {
    const auto seeds = seed_files(corpus_folder, ".bin");
    // Without this floor a moved or emptied corpus folder would leave nothing to replay, and the
    // test would pass.
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    // No assert outcome is listed, because process_annotation_input returns only accepted or
    // codec_error.
    expect_named_outcomes(seeds, process_annotation_input, {"ok", "codec"});
}

const std::filesystem::path stream_corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "annotation_stream";

TEST(annotation_fuzz_replay, whole_stream_seeds_give_their_named_outcome) {
    const auto seeds = seed_files(stream_corpus_folder, ".bin");
    ASSERT_GE(seeds.size(), 5U) << stream_corpus_folder;
    expect_named_outcomes(seeds, process_annotation_stream_input, {"ok", "codec"});
    // These seeds are mutated here because the prefix test below mutates only the single-message
    // corpus.
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        expect_mutations_handled(read_seed(seed), process_annotation_stream_input, {0x80, 0xFF});
    }
}

TEST(annotation_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".bin")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_annotation_input, {0x80, 0xFF});
        // The entry returns 0 for any outcome, so what this really tests is that no exception
        // escapes; googletest reports one as a failure.
        EXPECT_EQ(fuzz_annotation_decoder(bytes.data(), bytes.size()), 0);
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
