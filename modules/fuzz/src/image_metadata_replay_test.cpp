// Replays the seed inputs of the image metadata fuzzer through the same input
// function, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/image_metadata_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "image_metadata";

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(image_metadata_fuzz_replay, seeds_give_their_named_outcome) {
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bin") {
            seeds.push_back(entry.path());
        }
    }
    std::sort(seeds.begin(), seeds.end());
    ASSERT_GE(seeds.size(), 10U) << corpus_folder;

    std::vector<std::string> seen;
    for (const auto& seed : seeds) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const std::string expected = name.substr(0, name.find('-'));
        const auto bytes = read_file(seed);
        const auto outcome = process_image_metadata_input({bytes.data(), bytes.size()});
        EXPECT_EQ(std::string(input_outcome_name(outcome)), expected);
        seen.push_back(expected);
    }
    // The seeds cover every outcome.
    for (const char* outcome : {"ok", "codec", "assert"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), outcome), seen.end()) << outcome;
    }
}

TEST(image_metadata_fuzz_replay, every_prefix_of_the_seeds_is_handled) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus_folder)) {
        if (entry.path().extension() != ".bin") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = read_file(entry.path());
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_NO_THROW((void)process_image_metadata_input({bytes.data(), length})) << length;
        }
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
