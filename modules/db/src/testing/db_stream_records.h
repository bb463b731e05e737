#pragma once

// Reads every record of one stream of a database back, for tests.

#include <cstdint>
#include <vector>

#include "db/read/db_l1_index_iterator.h"

namespace corlith::db::testing {

/// One record of a stream: its index key and its bytes.
struct stream_record_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> bytes;
};

/// The records of stream `stream` of the opened database `read`, in the order
/// of its index chunks.
template <typename ReadRoot, typename StreamId>
[[nodiscard]] std::vector<stream_record_t> stream_records(const ReadRoot& read, const StreamId& stream) {
    std::vector<stream_record_t> result;
    corlith::db::read::db_l1_index_iterator chunks(*read.data(), read.l0_entries(stream));
    std::vector<corlith::db::read::l1_index_entry_t> entries;
    while (chunks.next_chunk(entries)) {
        for (const auto& entry : entries) {
            const auto bytes = read.read(entry.offset, entry.size);
            result.push_back({entry.timestamp, entry.sequence, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        }
    }
    return result;
}

}  // namespace corlith::db::testing
