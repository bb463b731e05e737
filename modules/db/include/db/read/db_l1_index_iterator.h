#pragma once

// The reading side of a stream's record index: decoding the index chunks that
// a stream's level-0 entries point at.

#include <cstdint>
#include <span>
#include <vector>

#include "core/assertion.h"
#include "core/codec/packed_int.h"
#include "core/span_utils.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::db::read {

/// One record of a stream as its index chunk lists it.
struct l1_index_entry_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const l1_index_entry_t&, const l1_index_entry_t&) = default;
    /// Timestamp, then sequence, then offset.
    friend bool operator<(const l1_index_entry_t& a, const l1_index_entry_t& b) noexcept {
        if (a.timestamp != b.timestamp) {
            return a.timestamp < b.timestamp;
        }
        if (a.sequence != b.sequence) {
            return a.sequence < b.sequence;
        }
        return a.offset < b.offset;
    }
};

/// Decodes an index chunk: four packed values per entry, the first entry
/// whole and every later one as differences from the one before. Entries must
/// strictly increase; a chunk cut inside an entry fails in the packed-integer
/// reader.
[[nodiscard]] inline std::vector<l1_index_entry_t> decode_l1_index_chunk(std::span<const std::uint8_t> chunk) {
    std::vector<l1_index_entry_t> entries;
    const auto next = [&chunk]() {
        const auto value = unpack_int<std::uint64_t>(chunk);
        chunk = span_skip(chunk, value.length);
        return value.value;
    };
    while (!chunk.empty()) {
        const std::uint64_t timestamp = next();
        const std::uint64_t sequence = next();
        const std::uint64_t offset = next();
        const std::uint64_t size = next();
        if (entries.empty()) {
            entries.push_back({static_cast<std::int64_t>(timestamp), sequence, offset, size});
            continue;
        }
        const l1_index_entry_t* current_index_entry = &entries.back();
        const l1_index_entry_t next_entry{
            static_cast<std::int64_t>(static_cast<std::uint64_t>(current_index_entry->timestamp) + timestamp),
            current_index_entry->sequence + sequence, current_index_entry->offset + offset,
            current_index_entry->size + size};
        CORLITH_CHECK(*current_index_entry < next_entry);
        entries.push_back(next_entry);
    }
    return entries;
}

/// Walks the index chunks of one stream in the order of its level-0 entries
/// and yields the entries of each chunk.
class db_l1_index_iterator {
public:
    db_l1_index_iterator(const db_page_mmap_file_t& data, std::span<const l0_index_entry_t> l0_entries)
        : data_(data), l0_entries_(l0_entries) {}

    /// The entries of the next chunk, or false when every chunk was read.
    bool next_chunk(std::vector<l1_index_entry_t>& out) {
        if (position_ == l0_entries_.size()) {
            return false;
        }
        const l0_index_entry_t& entry = l0_entries_[position_++];
        if (entry.chunk.size == 0) {
            CORLITH_FAIL("entry.l1_offset.size != 0");
        }
        out = decode_l1_index_chunk(db_page_file_read(data_, entry.chunk.offset, entry.chunk.size));
        return true;
    }

private:
    const db_page_mmap_file_t& data_;
    std::span<const l0_index_entry_t> l0_entries_;
    std::size_t position_ = 0;
};

}  // namespace corlith::db::read
