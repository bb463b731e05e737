#pragma once

// A stream of a database opened for reading in index order: every record of
// the stream, whatever block of the index lists it, in (timestamp, sequence,
// offset) order, with the bytes of the current record.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/assertion.h"
#include "db/read/db_merged_l1_reader.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::db::read {

class db_sorted_stream_reader_t {
public:
    /// Reads the records that `blocks` index in `data`; the blocks are copied,
    /// the data file is kept alive by the reader.
    db_sorted_stream_reader_t(std::shared_ptr<const db_page_mmap_file_t> data,
                              std::span<const l0_index_entry_t> blocks)
        : data_(std::move(data)), merged_(checked(data_), blocks) {}

    /// Whether a record remains.
    [[nodiscard]] bool valid() const noexcept { return merged_.valid(); }

    /// The index entry of the current record; only while `valid()`.
    [[nodiscard]] const l1_index_entry_t& entry() const { return merged_.current(); }

    /// The bytes of the current record; only while `valid()`.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        const l1_index_entry_t& current = merged_.current();
        return db_page_file_read(*data_, current.offset, current.size);
    }

    /// Moves to the next record in index order.
    void advance() { merged_.advance(); }

private:
    static const db_page_mmap_file_t& checked(const std::shared_ptr<const db_page_mmap_file_t>& data) {
        CORLITH_CHECK(data != nullptr);
        return *data;
    }

    std::shared_ptr<const db_page_mmap_file_t> data_;
    db_merged_l1_reader_t merged_;
};

/// A reader over every record of stream `stream_id` of `root`, positioned on
/// its first record (none when the stream has no indexed records).
template <typename Root>
[[nodiscard]] db_sorted_stream_reader_t open_sorted_stream_reader(const Root& root, std::uint64_t stream_id) {
    return db_sorted_stream_reader_t(root.data(), root.l0_entries(stream_id));
}

}  // namespace corlith::db::read
