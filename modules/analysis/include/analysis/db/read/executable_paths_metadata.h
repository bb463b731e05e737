#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/types/build_id.h"

namespace corlith::analysis {

/// Ids -1 (all bits set) to 3 are built into the analyser and name no file.
[[nodiscard]] constexpr bool is_builtin_executable_path_id(std::uint64_t id) noexcept {
    return id + 1 < 5;
}

/// One path of a database's executable path pool.
struct executable_path_entry_t {
    std::uint64_t id = 0;
    std::string path;
    /// Empty when the file gives none (or gives "invalid").
    build_id_t build_id;
};

/// The executable path pool of "executable_paths.xml".
struct executable_paths_metadata_t {
    /// The entries with ids above 3, in file order.
    std::vector<executable_path_entry_t> entries;
    /// The ids marked referenced, as written (built-in ids included).
    std::unordered_set<std::uint64_t> referenced_ids;
    build_id_t kernel_build_id;
};

/// Reads "executable_paths.xml" of `database_directory`. A file that cannot be
/// loaded raises codec_exception_t code 9 "Could not load executable paths
/// metadata"; a wrong root or version "invalid executable paths metadata"; a
/// path element without id or path "invalid executable paths metadata path".
/// Build-id texts that are not hexadecimal byte pairs raise codec_exception_t
/// code 9 "invalid executable paths metadata build id".
[[nodiscard]] executable_paths_metadata_t read_executable_paths_metadata(
    const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
