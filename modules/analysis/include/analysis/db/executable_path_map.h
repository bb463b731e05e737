#pragma once

// The memory mappings of each process onto the converter's executable paths.

#include <cstdint>
#include <vector>

#include "analysis/db/executable_path.h"

namespace corlith::analysis::db::write {

/// One mapping of a process: [map_address, map_address + size) holds the
/// executable `path` from file offset `offset`.
struct memory_mapping_t {
    std::uint64_t offset = 0;
    std::uint64_t map_address = 0;
    std::uint64_t size = 0;
    /// A record of the converter's path pool; never null.
    const executable_path_t* path = nullptr;
};

/// The mappings of one process, sorted by address and never overlapping. The
/// entries refer to records of the converter's path pool and must not outlive
/// it.
using executable_path_map = std::vector<memory_mapping_t>;

/// Inserts the mapping [start, start + size) of `path` at file offset `offset`
/// into `map`, cutting, splitting, replacing or removing what it covers. A
/// mapping that continues an entry of the same executable directly (to the
/// left or the right) merges with it; the merged entry keeps the offset of its
/// first part. A size of 0 changes nothing; a range past 2^64 raises the
/// internal check "new_start <= new_end".
void insert_memory_mapping(executable_path_map& map, std::uint64_t offset, std::uint64_t start, std::uint64_t size,
                           const executable_path_t& path);

/// The entry that covers `address`, or null.
[[nodiscard]] const memory_mapping_t* find_memory_mapping(const executable_path_map& map,
                                                          std::uint64_t address) noexcept;

}  // namespace corlith::analysis::db::write
