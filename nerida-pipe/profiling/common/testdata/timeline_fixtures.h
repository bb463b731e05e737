#pragma once

// The hand-made stream fixtures of timeline_fixtures.py, for the tests: the
// generator runs once per test program into a scratch folder and each named
// fixture is read back as bytes. Only tests include this (it needs
// LUMETRA_SOURCE_DIR and python3).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::pipe::testing {

inline const std::filesystem::path& FixtureFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path out =
            std::filesystem::temp_directory_path() / ("timeline-fixtures-" + std::to_string(::getpid()));
        const std::string generator =
            std::string(LUMETRA_SOURCE_DIR) + "/nerida-pipe/profiling/common/testdata/timeline_fixtures.py";
        const std::string command = "python3 '" + generator + "' '" + out.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("could not run " + command);
        }
        return out;
    }();
    return folder;
}

/// Removes the scratch folder when the test program ends.
struct FixtureFolderCleanup {
    ~FixtureFolderCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("timeline-fixtures-" + std::to_string(::getpid())),
                                    ignored);
    }
};
inline FixtureFolderCleanup fixtureFolderCleanup;

inline std::vector<std::uint8_t> Fixture(const std::string& name) {
    const std::filesystem::path path = FixtureFolder() / (name + ".bin");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("no fixture " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The data of a fixture block (everything after its 8-byte header).
inline std::vector<std::uint8_t> FixtureData(const std::string& name) {
    std::vector<std::uint8_t> block = Fixture(name);
    if (block.size() < 8) {
        throw std::runtime_error("fixture " + name + " has no packet header");
    }
    return {block.begin() + 8, block.end()};
}

}  // namespace orvane::pipe::testing
