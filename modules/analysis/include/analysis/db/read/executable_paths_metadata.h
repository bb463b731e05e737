#pragma once

// The reader of a database's "executable_paths.xml" and the path model it
// fills.

#include <filesystem>
#include <unordered_set>

#include "analysis/db/executable_path.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "core/types/build_id.h"

namespace corlith::analysis {

/// The executable paths of a database as read from "executable_paths.xml":
/// the pool storage with its records keyed by id, the kernel build id and the
/// ids marked referenced. Records stay in place while the model lives.
struct db_executable_paths_metadata_t : executable_path_pool_storage<hashed_executable_path_records_t> {
    /// Empty when the file gives none (or gives "invalid").
    build_id_t kernel_build_id;
    /// The ids marked referenced, as written (built-in ids included).
    std::unordered_set<executable_path_id_t> referenced_ids;

    /// Stores `build_id` as the kernel's: taken when none is stored yet;
    /// otherwise it must match the stored one (internal check), and replaces
    /// it when the stored one still carries its note header.
    void set_kernel_build_id(const build_id_t& build_id);
};

/// The record of `id` in `metadata` (see the overload on the records).
[[nodiscard]] inline const executable_path_t* find_executable_path_by_id(
    const db_executable_paths_metadata_t& metadata, executable_path_id_t id) {
    return find_executable_path_by_id(metadata.records(), id);
}

/// Reads "executable_paths.xml" of `database_directory`. A file that cannot be
/// loaded raises codec_exception_t code 9 "Could not load executable paths
/// metadata"; a wrong root or version "invalid executable paths metadata"; a
/// path element without id or path, or whose id is not the one its path gets
/// (the file lists the paths 4, 5, 6 ... once each, in order), "invalid
/// executable paths metadata path". Build-id texts that are not hexadecimal
/// byte pairs raise code 9 "invalid executable paths metadata build id".
[[nodiscard]] db_executable_paths_metadata_t read_executable_paths_metadata(
    const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
