#pragma once

// Making the record buffer of a kessock.raw data store and indexing its
// records in time order.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "analysis/images/warning_tracker.h"
#include "core/cancellation_predicate.h"
#include "kessock/codec/v1/header_data.h"
#include "kessock/recordbuffer/record_buffer.h"

namespace corlith::kessock::capture::v1 {

/// Store type 1 gives a linear buffer, 2 a circular one, 3 to 5 a generic
/// stream; any other value raises "Invalid or unsupported data_store_type_t
/// value".
[[nodiscard]] std::unique_ptr<recordbuffer::record_buffer_t> make_record_buffer(
    std::uint32_t data_store_type, const codec::v1::type_and_version_t& type_and_version,
    const codec::v1::data_store_params_t& data_store_params,
    std::span<const std::uint8_t> file_contents_after_header);

/// One record of the stream: the logical position of its body (just after
/// its length word), the body's size and its resolved timestamp in ticks.
struct record_index_entry_t {
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const record_index_entry_t&, const record_index_entry_t&) = default;
};

struct record_index_t {
    /// Ascending by (timestamp, position).
    std::vector<record_index_entry_t> entries;
    /// How far out of time order the stream was: each record that lands
    /// before k records already indexed adds k + 1.
    std::uint64_t displacement = 0;
};

/// Walks the buffer once from its current position and indexes every record
/// in time order. A length word with bit 63 set skips the word's low 63
/// bits; a zero-length record indexes nothing; a record whose timestamp is
/// all ones takes the timestamp of the record before it in the stream. When
/// the displacement is above ten per record, a "Highly unordered timestamps
/// detected" warning goes to `warnings`. Cancellation gives an empty index
/// and no warning.
[[nodiscard]] record_index_t index_records(const cancellation_predicate_t& cancelled,
                                           recordbuffer::record_buffer_t& buffer,
                                           analysis::images::warning_tracker_t& warnings);

}  // namespace corlith::kessock::capture::v1
