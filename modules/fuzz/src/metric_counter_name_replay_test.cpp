// Replays the seed names of the metric counter name fuzzer through the same
// entry, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include "fuzz/metric_counter_name_fuzz.h"
#include "fuzz/seed_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "metric_counter_name";

// A seed named found-... resolves, one named none-... does not.
TEST(metric_counter_name_fuzz_replay, seeds_resolve_as_named) {
    const auto seeds = seed_files(corpus_folder, ".txt");
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;
    std::size_t found = 0;
    for (const auto& seed : seeds) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const auto bytes = read_seed(seed);
        const bool expected = name.starts_with("found-");
        ASSERT_TRUE(expected || name.starts_with("none-"));
        EXPECT_EQ(metric_counter_name_resolves({bytes.data(), bytes.size()}), expected);
        found += expected ? 1 : 0;
    }
    EXPECT_GT(found, 0U);
    EXPECT_LT(found, seeds.size());
}

TEST(metric_counter_name_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seed_files(corpus_folder, ".txt")) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_seed(seed);
        expect_mutations_handled(bytes, process_metric_counter_name_input, {0x20, 0x80, 0xFF, 0x1F});
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
