#pragma once

// The index of a capture's frames that pass one builds: record, aux data and
// frame ranges by time.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "core/types/delta_timestamp.h"
#include "core/types/strong_ids.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/pass_one/external_protocol.h"
#include "jubrelformat/state/frame_address.h"

namespace corlith::jubrelformat::state {

/// A byte range of records inside one frame's payload.
struct record_address_t {
    std::uint64_t record_offset_in_frame = 0;
    std::uint64_t record_length = 0;
};

/// Bytes [from_offset, end_offset) of a frame whose data starts at `timestamp`.
struct frame_range_t {
    frame_address address;
    timestamp_tuple_t timestamp;
    std::uint64_t from_offset = 0;
    std::uint64_t end_offset = 0;
    std::uint32_t device_number = 0;
};

/// Contiguous perf records of one frame, merged while they stay close in time.
struct record_run_t {
    frame_address address;
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    std::uint64_t records_offset_in_frame = 0;
    std::uint64_t records_length = 0;
    std::uint64_t record_count = 0;
};

/// One block of a device's aux buffer as it lies in a frame. The address runs
/// to the end of the frame payload; `aux_length` is the block's own length.
struct aux_data_range_t {
    sub_frame_address address;
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_length = 0;
};

/// The aux buffer position a perf AUX record reached, and when.
struct aux_position_t {
    timestamp_tuple_t timestamp;
    std::uint64_t aux_offset = 0;
    std::uint64_t flags = 0;
};

/// Offset and size of one perf AUX record, as read.
struct aux_range_t {
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_size = 0;
};

/// One entry of the built index: data that pass two reads at `time`. For a
/// sub-frame entry the address names exactly the bytes of a record run; for
/// a frame-range entry `size` bytes from `from_offset` inside the frame.
struct frame_index_entry_t {
    frame_address address;
    vm_uid_t vm{};
    std::int64_t time = 0;
    std::uint64_t from_offset = 0;
    std::uint64_t size = 0;
    std::uint32_t device_number = 0;
    bool is_sub_frame = false;

    friend bool operator==(const frame_index_entry_t&, const frame_index_entry_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const frame_index_entry_t& entry);

/// The smaller of two tuples; a tuple without clock source is smaller than
/// any other. Tuples of two different clocks raise std::invalid_argument.
[[nodiscard]] timestamp_tuple_t timestamp_tuple_min(const timestamp_tuple_t& a, const timestamp_tuple_t& b);
/// The larger of two tuples, under the same order.
[[nodiscard]] timestamp_tuple_t timestamp_tuple_max(const timestamp_tuple_t& a, const timestamp_tuple_t& b);

/// Whether a record run may take one more record and span [earliest, latest]:
/// at most 1001 records and less than 1 000 000 clock units.
[[nodiscard]] bool can_merge_record_run(const record_run_t& run, const timestamp_tuple_t& earliest,
                                        const timestamp_tuple_t& latest);

/// Pass one's record of where each kind of timed data lies in the data files.
/// Frames must arrive in file order: every check compares a new record only
/// with the last one of the same list. Broken expectations raise
/// assertion_failure_t.
class frame_index_t {
public:
    using device_key_t = std::pair<vm_uid_t, std::uint32_t>;
    /// Maps a tracked timestamp to capture time.
    using timestamp_map_function_t = std::function<delta_timestamp_t(const timestamp_tuple_t&)>;

    /// Starts a range at `offset_in_frame` of `address`; the previous range of
    /// the same frame ends there.
    void add_frame_range(const frame_address& address, vm_uid_t vm, std::uint32_t device_number,
                         std::uint64_t offset_in_frame, const timestamp_tuple_t& timestamp);

    /// Adds one perf record, merging it into the device's last run when it
    /// continues that run.
    void add_record_run(const frame_address& address, const record_address_t& record, vm_uid_t vm,
                        const timestamp_tuple_t& timestamp, std::uint32_t device_number);

    /// Adds an aux buffer block found at `position` of the frame payload, with
    /// `remaining` payload bytes from there.
    void add_aux_data_range(vm_uid_t vm, std::uint32_t device_number, const frame_address& address,
                            std::uint64_t position, std::uint64_t remaining, std::uint64_t aux_offset,
                            std::uint64_t aux_length);

    /// Adds a perf AUX record (aux offset and size) of a device.
    void add_aux_record(vm_uid_t vm, std::uint32_t device_number, const timestamp_tuple_t& timestamp,
                        std::uint64_t aux_offset, std::uint64_t aux_size, std::uint64_t flags);

    /// Adds `length` bytes at `position` of the frame's payload to the stream
    /// of an external connection.
    void add_external_stream_piece(const pass_one::properties& stream, const frame_address& address,
                                   std::uint64_t position, std::uint64_t length);

    /// Turns the frame ranges and record runs into entries sorted by (time,
    /// file, offset, length, from offset) and empties both collections. On a
    /// failure both collections are left as they were.
    [[nodiscard]] std::vector<frame_index_entry_t> build_frame_index(const timestamp_map_function_t& map);

    /// As above with any mapper that has `map_clock_timestamp(tuple)`.
    template <typename Mapper>
        requires requires(const Mapper& m, const timestamp_tuple_t& t) {
            { m.map_clock_timestamp(t) } -> std::convertible_to<delta_timestamp_t>;
        }
    [[nodiscard]] std::vector<frame_index_entry_t> build_frame_index(const Mapper& mapper) {
        return build_frame_index(
            timestamp_map_function_t([&mapper](const timestamp_tuple_t& t) { return mapper.map_clock_timestamp(t); }));
    }

    std::map<vm_uid_t, std::vector<frame_range_t>> frame_ranges;
    std::map<device_key_t, std::vector<record_run_t>> record_runs;
    std::map<pass_one::properties, std::vector<sub_frame_address>> external_stream_pieces;
    std::map<device_key_t, std::vector<aux_data_range_t>> aux_data_ranges;
    std::map<device_key_t, std::vector<aux_position_t>> aux_positions;
    std::map<device_key_t, std::vector<aux_range_t>> aux_ranges;
};

}  // namespace corlith::jubrelformat::state
