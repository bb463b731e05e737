// Replays the seeds of the database-files fuzzer through its input function.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/db_files_input.h"

// Defined in db_files_fuzzer.cpp, which has to be linked into this test; the signature must match
// that definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace corlith::fuzz {
namespace {

// LUMETRA_SOURCE_DIR has to be defined by the build, so the seeds are found whatever the working
// directory is.
const std::filesystem::path corpus_folder =
    std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "fuzz" / "corpus" / "db_files";

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration has no specified order; sorting makes the runs and their failure output
// repeatable.
std::vector<std::filesystem::path> seeds() {
    std::vector<std::filesystem::path> result;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bin") {
            result.push_back(entry.path());
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

TEST(db_files_fuzz_replay, seeds_give_their_named_outcome) {
    const auto all = seeds();
    // Without this minimum an empty corpus folder would pass, since the loop would have nothing to
    // check. The seed writer makes eight files: four intact databases and four spoiled ones.
    ASSERT_GE(all.size(), 8U) << corpus_folder;
    for (const auto& seed : all) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const auto bytes = read_file(seed);
        // The file name up to the first dash is the expected outcome, so
        // "assert-plan1-no-data.bin" has to give "assert".
        EXPECT_EQ(std::string(input_outcome_name(process_db_files_input(bytes))), name.substr(0, name.find('-')));
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

TEST(db_files_fuzz_replay, cut_and_flipped_seeds_are_handled) {
    for (const auto& seed : seeds()) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = read_file(seed);
        // Limits the work to at most 64 cuts per seed: 6400 bytes give a step of 101 and the
        // lengths 0, 101, up to 6363.
        const std::size_t step = 1 + bytes.size() / 64;
        for (std::size_t length = 0; length <= bytes.size(); length += step) {
            EXPECT_NO_THROW((void)process_db_files_input({bytes.data(), length})) << length;
        }
        // Starts behind the length prefix, so the border between index and data stays in place and
        // the flips hit file contents. The copy is fresh for each position, so one byte differs at
        // a time.
        for (std::size_t at = 4; at < bytes.size(); at += step) {
            auto flipped = bytes;
            flipped[at] ^= 0x5A;
            EXPECT_NO_THROW((void)process_db_files_input(flipped)) << at;
        }
    }
}

TEST(db_files_fuzz_replay, split_and_join_agree) {
    // The two parts differ in length and content, so swapping them would be noticed.
    const std::vector<std::uint8_t> index = {1, 2, 3};
    const std::vector<std::uint8_t> data = {4, 5};
    const auto input = join_db_files_input(index, data);
    const auto files = split_db_files_input(input);
    EXPECT_EQ(std::vector<std::uint8_t>(files.index.begin(), files.index.end()), index);
    EXPECT_EQ(std::vector<std::uint8_t>(files.data.begin(), files.data.end()), data);
    // A length beyond the input takes what is there for index.db.
    const std::vector<std::uint8_t> long_length = {0xFF, 0xFF, 0xFF, 0xFF, 9};
    EXPECT_EQ(split_db_files_input(long_length).index.size(), 1U);
    EXPECT_TRUE(split_db_files_input({}).index.empty());
}

}  // namespace
}  // namespace corlith::fuzz
