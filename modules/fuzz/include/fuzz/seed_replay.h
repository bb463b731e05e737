#pragma once

// Replays the seed corpus of a fuzz target through its input function, for
// the replay tests of the normal build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

using input_function_t = std::function<input_outcome_t(std::span<const std::uint8_t>)>;

inline std::vector<std::uint8_t> read_seed(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The seeds of `folder` with the file extension `extension`, sorted.
inline std::vector<std::filesystem::path> seed_files(const std::filesystem::path& folder, const std::string& extension) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

/// Every seed gives the outcome its name starts with (up to the first "-"),
/// as `outcome_name` names the outcome of `process`, and each of `outcomes`
/// is seen at least once.
template <typename Process, typename Name>
void expect_named_outcomes_of(const std::vector<std::filesystem::path>& seeds, const Process& process,
                              const Name& outcome_name, const std::vector<std::string>& outcomes) {
    std::vector<std::string> seen;
    for (const auto& seed : seeds) {
        const std::string name = seed.filename().string();
        SCOPED_TRACE(name);
        const std::string expected = name.substr(0, name.find('-'));
        const auto bytes = read_seed(seed);
        EXPECT_EQ(std::string(outcome_name(process(std::span<const std::uint8_t>(bytes.data(), bytes.size())))),
                  expected);
        seen.push_back(expected);
    }
    for (const std::string& outcome : outcomes) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), outcome), seen.end()) << outcome;
    }
}

inline void expect_named_outcomes(const std::vector<std::filesystem::path>& seeds, const input_function_t& process,
                                  const std::vector<std::string>& outcomes) {
    expect_named_outcomes_of(seeds, process, input_outcome_name, outcomes);
}

/// Every prefix of the seed, and the seed with each byte flipped by each of
/// `flips`, is handled without escaping exceptions.
inline void expect_mutations_handled(std::vector<std::uint8_t> bytes, const input_function_t& process,
                                     const std::vector<std::uint8_t>& flips) {
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        EXPECT_NO_THROW((void)process({bytes.data(), length})) << length;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (const std::uint8_t flip : flips) {
            bytes[i] ^= flip;
            EXPECT_NO_THROW((void)process({bytes.data(), bytes.size()})) << i;
            bytes[i] ^= flip;
        }
    }
}

}  // namespace corlith::fuzz
