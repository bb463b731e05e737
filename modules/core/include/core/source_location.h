#pragma once

// Source locations of log statements and checks, kept relative to the
// repository root.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace corlith {

/// Where a log statement or a check sits in the source tree. The file text is
/// relative to the repository root and points at static storage: it is never
/// copied or owned.
struct source_location_t {
    const char* file = "";
    std::size_t file_length = 0;
    std::int32_t line = 0;

    [[nodiscard]] std::string_view file_name() const noexcept { return {file, file_length}; }
};

/// The absolute repository root (with its final separator) that the build saw.
[[nodiscard]] std::string_view build_root_prefix() noexcept;

/// The repository root as seen from the build directory, for compilers that
/// are handed relative source paths (empty when the two are the same).
[[nodiscard]] std::string_view relative_build_root_prefix() noexcept;

/// Removes `prefix` from the front of `file` when every position matches; a
/// backslash in the prefix also matches a forward slash in the file text. A
/// text that does not start with the prefix is returned whole.
[[nodiscard]] std::string_view strip_path_prefix(std::string_view file, std::string_view prefix) noexcept;

/// Builds the location of a statement from the compiler's file name and line.
[[nodiscard]] source_location_t make_source_location(const char* file, std::size_t length,
                                                     std::int32_t line) noexcept;

/// Writes "file:line".
std::ostream& operator<<(std::ostream& out, const source_location_t& location);

}  // namespace corlith

#define CORLITH_SOURCE_LOCATION \
    (::corlith::make_source_location(__FILE__, sizeof(__FILE__) - 1, __LINE__))
