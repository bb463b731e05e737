#include "jubrelformat/state/frame_index/frame_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "core/assertion.h"

namespace corlith::jubrelformat::state {

sub_frame_address make_sub_frame_address(const frame_address& frame, std::uint64_t position, std::uint64_t length) {
    // Written so that no sum can wrap around.
    if (position >= frame.frame_length || length > frame.frame_length - position) {
        throw std::invalid_argument("Invalid sub-frame address");
    }
    return {frame.file_index, frame.offset + position, length};
}

std::ostream& operator<<(std::ostream& out, const frame_index_entry_t& entry) {
    return out << "{" << entry.address << ", vm " << static_cast<std::uint64_t>(entry.vm) << ", time " << entry.time
               << ", from " << entry.from_offset << ", size " << entry.size << ", device " << entry.device_number
               << (entry.is_sub_frame ? ", sub-frame" : "") << "}";
}

timestamp_tuple_t timestamp_tuple_min(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    return timestamp_tuple_compare(b, a) < 0 ? b : a;
}

timestamp_tuple_t timestamp_tuple_max(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    return timestamp_tuple_compare(a, b) < 0 ? b : a;
}

bool can_merge_record_run(const record_run_t& run, const timestamp_tuple_t& earliest,
                          const timestamp_tuple_t& latest) {
    // A run holds at most 1001 records.
    if (run.record_count > 1000) {
        return false;
    }
    if (earliest.clock_source == clock_source_t::none || latest.clock_source == clock_source_t::none) {
        return true;
    }
    if (earliest.clock_source != latest.clock_source) {
        CORLITH_FAIL("earliest.clock_source == latest.clock_source");
    }
    if (earliest.clock_source == clock_source_t::monotonic_delta) {
        const __int128 delta = static_cast<__int128>(static_cast<std::int64_t>(latest.timestamp)) -
                               static_cast<std::int64_t>(earliest.timestamp);
        if (delta < 0) {
            CORLITH_FAIL("delta >= 0");
        }
    } else if (latest.timestamp < earliest.timestamp) {
        CORLITH_FAIL("latest.timestamp >= earliest.timestamp");
    }
    return latest.timestamp - earliest.timestamp < 1'000'000U;
}

void frame_index_t::add_frame_range(const frame_address& address, vm_uid_t vm, std::uint32_t device_number,
                                    std::uint64_t offset_in_frame, const timestamp_tuple_t& timestamp) {
    auto& ranges = frame_ranges[vm];
    if (!ranges.empty() && ranges.back().address == address) {
        frame_range_t& last = ranges.back();
        if (last.from_offset == offset_in_frame) {
            last.timestamp = timestamp_tuple_min(last.timestamp, timestamp);
            return;
        }
        last.end_offset = offset_in_frame;
    }
    ranges.push_back({address, timestamp, offset_in_frame, address.frame_length, device_number});
}

void frame_index_t::add_record_run(const frame_address& address, const record_address_t& record, vm_uid_t vm,
                                   const timestamp_tuple_t& timestamp, std::uint32_t device_number) {
    auto& runs = record_runs[{vm, device_number}];
    const std::uint64_t record_end = record.record_offset_in_frame + record.record_length;
    if (!runs.empty() && runs.back().address == address) {
        record_run_t& last = runs.back();
        const std::uint64_t end = last.records_offset_in_frame + last.records_length;
        if (record.record_offset_in_frame < end || record_end == end) {
            if (record_end != end) {
                CORLITH_FAIL(
                    "(last_entry.frame_address != frame_address) || ((last_entry.records_offset_in_frame + "
                    "last_entry.records_length) <= record_address.record_offset_in_frame) || "
                    "((last_entry.records_offset_in_frame + last_entry.records_length) == "
                    "(record_address.record_offset_in_frame + record_address.record_length))");
            }
            last.earliest = timestamp_tuple_min(last.earliest, timestamp);
            last.latest = timestamp_tuple_max(last.latest, timestamp);
            return;
        }
        if (record.record_offset_in_frame == end) {
            const timestamp_tuple_t earliest = timestamp_tuple_min(last.earliest, timestamp);
            const timestamp_tuple_t latest = timestamp_tuple_max(last.latest, timestamp);
            if (can_merge_record_run(last, earliest, latest)) {
                last.earliest = earliest;
                last.latest = latest;
                last.record_count += 1;
                last.records_length = record_end - last.records_offset_in_frame;
                return;
            }
        }
    }
    runs.push_back({address, timestamp, timestamp, record.record_offset_in_frame, record.record_length, 1});
}

void frame_index_t::add_aux_data_range(vm_uid_t vm, std::uint32_t device_number, const frame_address& address,
                                       std::uint64_t position, std::uint64_t remaining, std::uint64_t aux_offset,
                                       std::uint64_t aux_length) {
    auto& ranges = aux_data_ranges[{vm, device_number}];
    if (!ranges.empty()) {
        const aux_data_range_t& last = ranges.back();
        // Widened so that a huge offset cannot wrap past the check.
        if (static_cast<unsigned __int128>(last.aux_offset) + last.aux_length > aux_offset) {
            CORLITH_FAIL("(last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
        }
    }
    ranges.push_back({make_sub_frame_address(address, position, remaining), aux_offset, aux_length});
}

void frame_index_t::add_aux_record(vm_uid_t vm, std::uint32_t device_number, const timestamp_tuple_t& timestamp,
                                   std::uint64_t aux_offset, std::uint64_t aux_size, std::uint64_t flags) {
    const device_key_t key{vm, device_number};
    auto& positions = aux_positions[key];
    const std::uint64_t aux_pos = aux_offset + aux_size;
    if (positions.empty()) {
        positions.push_back({timestamp, aux_pos, flags});
    } else {
        aux_position_t& last = positions.back();
        if (aux_pos > last.aux_offset) {
            if (!(timestamp_tuple_compare(last.timestamp, timestamp) < 0)) {
                CORLITH_FAIL("last.timestamp < timestamp");
            }
            positions.push_back({timestamp, aux_pos, flags});
        } else if (aux_pos < last.aux_offset) {
            CORLITH_FAIL("last.aux_offset == aux_pos");
        } else {
            if (!(last.timestamp == timestamp || timestamp_tuple_compare(last.timestamp, timestamp) < 0)) {
                CORLITH_FAIL("last.timestamp <= timestamp");
            }
            // The low four bits of the earlier record stay set.
            last.flags = flags | (last.flags & 0xFU);
        }
    }
    aux_ranges[key].push_back({aux_offset, aux_size});
}

void frame_index_t::add_external_stream_piece(const pass_one::properties& stream, const frame_address& address,
                                              std::uint64_t position, std::uint64_t length) {
    const sub_frame_address piece = make_sub_frame_address(address, position, length);
    external_stream_pieces[stream].push_back(piece);
}

std::vector<frame_index_entry_t> frame_index_t::build_frame_index(const timestamp_map_function_t& map) {
    std::vector<frame_index_entry_t> entries;
    for (const auto& [vm, ranges] : frame_ranges) {
        for (const frame_range_t& range : ranges) {
            if (!(range.from_offset < range.end_offset)) {
                CORLITH_FAIL("entry.from_offset < entry.end_offset");
            }
            if (!(range.end_offset <= range.address.frame_length)) {
                CORLITH_FAIL("entry.end_offset <= entry.frame_address.frame_length");
            }
            entries.push_back({range.address, vm, map(range.timestamp).count(), range.from_offset,
                               range.end_offset - range.from_offset, range.device_number, false});
        }
    }

    const auto run_location = [](const record_run_t& run) {
        return std::tuple(run.address.file_index, run.address.offset, run.address.frame_length,
                          run.records_offset_in_frame);
    };
    for (auto& [key, runs] : record_runs) {
        std::vector<record_run_t> sorted = runs;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const record_run_t& a, const record_run_t& b) {
            return run_location(a) < run_location(b);
        });
        // Each entry carries the earliest time of its own run and of every
        // later run of the device, so times never fall along a device.
        const std::size_t first_entry = entries.size();
        std::int64_t running_minimum = std::numeric_limits<std::int64_t>::max();
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
            running_minimum = std::min(running_minimum, map(it->earliest).count());
            const sub_frame_address run_bytes =
                make_sub_frame_address(it->address, it->records_offset_in_frame, it->records_length);
            entries.push_back({frame_address{run_bytes.file_index, run_bytes.offset, run_bytes.length}, key.first,
                               running_minimum, 0, 0, key.second, true});
        }
        std::reverse(entries.begin() + static_cast<std::ptrdiff_t>(first_entry), entries.end());
    }

    frame_ranges.clear();
    record_runs.clear();

    std::sort(entries.begin(), entries.end(), [](const frame_index_entry_t& a, const frame_index_entry_t& b) {
        return std::tuple(a.time, a.address.file_index, a.address.offset, a.address.frame_length, a.from_offset) <
               std::tuple(b.time, b.address.file_index, b.address.offset, b.address.frame_length, b.from_offset);
    });
    return entries;
}

}  // namespace corlith::jubrelformat::state
