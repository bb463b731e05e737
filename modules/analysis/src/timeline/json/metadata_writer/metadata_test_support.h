#pragma once

// Whole-file reads and writes of the metadata writer tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corlith::analysis::timeline::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Replaces the file's contents, creating its directory when missing.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace corlith::analysis::timeline::test
