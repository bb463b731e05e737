/*
 * Keeps an ordered sequence of address ranges, each tied to an executable path and a file offset,
 * in which a newly inserted range wins over whatever it covers. Insertion binary-searches for the
 * first entry it can touch, then walks right, trimming, splitting or erasing entries until the new
 * range is placed or merged into a touching entry of the same path. Ranges are half-open, and both
 * insertion and lookup need the entries sorted and free of overlap. Entries keep a pointer to the
 * caller's path object, which must outlive them.
 */
#include "analysis/db/executable_path_map.h"

#include <algorithm>
#include <iterator>

#include "core/assertion.h"

namespace corlith::analysis::db::write {

namespace {

/// The first entry at or after `from` whose end is not below `address`.
executable_path_map::iterator first_ending_at_or_after(executable_path_map& map, executable_path_map::iterator from,
                                                       std::uint64_t address) {
    return std::lower_bound(from, map.end(), address, [](const memory_mapping_t& mapping, std::uint64_t value) {
        return mapping.map_address + mapping.size < value;
    });
}

/// Cuts or removes the entries from `p` on that [start, end) overlaps; the
/// entries before `p` already end at or before `start`.
void clear_overlapped(executable_path_map& map, executable_path_map::iterator p, std::uint64_t start,
                      std::uint64_t end) {
    while (p != map.end() && p->map_address < end) {
        const std::uint64_t p_end = p->map_address + p->size;
        if (p_end <= start) {
            ++p;
            continue;
        }
        if (p_end <= end) {
            p = map.erase(p);
            continue;
        }
        // The head of the entry is lost, so its offset advances by the same amount: with `end`
        // 0x3000, [0x2800, 0x3800) at offset 0 becomes [0x3000, 0x3800) at offset 0x800.
        const std::uint64_t cut = end - p->map_address;
        p->map_address = end;
        p->size = p_end - end;
        p->offset += cut;
        return;
    }
}

}  // namespace

void insert_memory_mapping(executable_path_map& map, std::uint64_t offset, std::uint64_t start, std::uint64_t size,
                           const executable_path_t& path) {
    // Without this return, an empty range inside an entry would split it around an entry of size
    // zero.
    if (size == 0) {
        return;
    }
    const std::uint64_t new_start = start;
    const std::uint64_t new_end = start + size;
    // Unsigned addition wraps, so an end below the start means the range ran past the 64-bit
    // address space.
    CORLITH_CHECK(new_start <= new_end);
    const memory_mapping_t incoming{offset, start, size, &path};
    auto p = first_ending_at_or_after(map, map.begin(), new_start);
    while (true) {
        if (p == map.end()) {
            map.push_back(incoming);
            return;
        }
        const std::uint64_t mapping_end = p->map_address + p->size;
        const memory_mapping_t& mapping = *p;
        CORLITH_CHECK(mapping.map_address <= mapping_end);
        const std::uint64_t m = p->map_address;
        const std::uint64_t h = mapping_end;
        if (m == new_start && h == new_end) {
            *p = incoming;
            return;
        }
        if (new_end < m) {
            map.insert(p, incoming);
            return;
        }
        // Touching on the right: the merged entry now begins with the new range, so it takes the
        // new offset and the old one is dropped.
        if (new_end == m) {
            if (same_executable_path(*p->path, path)) {
                p->map_address = new_start;
                p->offset = offset;
                p->size += size;
            } else {
                map.insert(p, incoming);
            }
            return;
        }
        if (new_end < h) {
            // The entry reaches past the new range, so it is cut down to its tail in place. The
            // copy keeps the offset and path that the left piece needs if the new range starts
            // inside the entry.
            const memory_mapping_t old = *p;
            p->map_address = new_end;
            p->size = h - new_end;
            p->offset += new_end - m;
            if (m < new_start) {
                p = map.insert(p, memory_mapping_t{old.offset, m, new_start - m, old.path});
                // Steps past the left piece so that the new range lands between it and the tail.
                ++p;
            }
            map.insert(p, incoming);
            return;
        }
        // The new range reaches at least to p's end.
        if (h == new_start) {
            if (same_executable_path(*p->path, path)) {
                // The entry keeps its own offset. A same-path entry starting exactly at `new_end`
                // is left separate, so touching entries of one path can remain.
                p->size += size;
                // The extended entry must not overlap what follows it.
                clear_overlapped(map, std::next(p), new_start, new_end);
                return;
            }
            ++p;
            continue;
        }
        if (m < new_start) {
            p->size = new_start - m;
            ++p;
            continue;
        }
        p = map.erase(p);
    }
}

const memory_mapping_t* find_memory_mapping(const executable_path_map& map, std::uint64_t address) noexcept {
    // Ends are exclusive, so this finds the first entry ending above `address`; the address may
    // still lie in a gap before it.
    const auto p = std::upper_bound(map.begin(), map.end(), address,
                                    [](std::uint64_t value, const memory_mapping_t& mapping) {
                                        return value < mapping.map_address + mapping.size;
                                    });
    if (p == map.end() || p->map_address > address) {
        return nullptr;
    }
    return &*p;
}

}  // namespace corlith::analysis::db::write
