// Replays the seed inputs of the annotation decoder fuzzer through the same
// entry, so that the normal build compiles and runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/annotation_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "annotation";

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> seeds() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bin") {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(annotation_fuzz_replay, seeds_give_their_named_outcome) {
    const auto all = seeds();
    ASSERT_GE(all.size(), 10U) << corpus_folder;
    std::vector<std::string> seen;
    for (const auto& seed : all) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const std::string expected = name.substr(0, name.find('-'));
        const auto bytes = read_file(seed);
        EXPECT_EQ(std::string(input_outcome_name(process_annotation_input({bytes.data(), bytes.size()}))), expected);
        seen.push_back(expected);
    }
    for (const char* outcome : {"ok", "codec", "assert"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), outcome), seen.end()) << outcome;
    }
}

TEST(annotation_fuzz_replay, every_prefix_and_flipped_byte_of_the_seeds_is_handled) {
    for (const auto& seed : seeds()) {
        SCOPED_TRACE(seed.filename().string());
        auto bytes = read_file(seed);
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_NO_THROW((void)process_annotation_input({bytes.data(), length})) << length;
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (std::uint8_t flip : {std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
                bytes[i] ^= flip;
                EXPECT_NO_THROW((void)process_annotation_input({bytes.data(), bytes.size()})) << i;
                bytes[i] ^= flip;
            }
        }
        EXPECT_EQ(fuzz_annotation_decoder(bytes.data(), bytes.size()), 0);
        // The fuzzer's own entry over the whole seed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace corlith::fuzz
