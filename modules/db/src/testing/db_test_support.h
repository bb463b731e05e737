#pragma once

// Helpers of the database tests: file sinks in a temporary directory, whole
// file contents, and matching failures by their text.

#include <fcntl.h>
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/filesystem_utils.h"
#include "core/output_stream.h"

namespace corlith::db::testing {

using bytes_t = std::vector<std::uint8_t>;

/// A sink writing straight into `path`: the tests look at the bytes while the
/// writers still hold the file, which the production writer (a temporary file
/// renamed on close) would not show.
[[nodiscard]] inline std::shared_ptr<output_file_stream_t> open_sink(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    return std::make_shared<output_file_stream_t>(fd);
}

[[nodiscard]] inline bytes_t read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    bytes_t bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

[[nodiscard]] inline temporary_directory_t make_temp() {
    return create_temporary_directory("lumetra-db-test-%%%%-%%%%-%%%%");
}

/// Runs `action` and returns the text of the assertion failure it raised
/// ("" when it raised none).
template <typename F>
[[nodiscard]] std::string assertion_text(F&& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return {};
}

/// As `assertion_text`, with the file of the failure's location.
template <typename F>
[[nodiscard]] std::pair<std::string, std::string> assertion_where(F&& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return {failure.what(), std::string(failure.location().file_name())};
    }
    return {};
}

}  // namespace corlith::db::testing
