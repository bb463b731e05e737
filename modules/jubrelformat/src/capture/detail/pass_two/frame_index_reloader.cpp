/*
 * Replays the indexed frames of a capture and its external streams as one sequence, merged by
 * time. Each source is a cursor over its index entries; the loop repeatedly takes the cursor with
 * the earliest next time, decodes that entry's bytes and moves the shared clock forward. Bytes
 * that no remaining entry needs are released along the way. The cursors, their original indexes
 * and their earliest-position tables are parallel vectors that must shrink together.
 */
#include "jubrelformat/capture/detail/pass_two/frame_index_reloader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_two {

namespace {

constexpr std::uint8_t block_counter_frame = 5;
// An entry size with this value means that the entry runs to the end of its frame.
constexpr std::uint64_t to_end_of_frame = ~std::uint64_t{0};
/// Past every position in the data files.
constexpr std::pair<std::uint32_t, std::uint64_t> past_the_data{std::numeric_limits<std::uint32_t>::max(),
                                                                std::numeric_limits<std::uint64_t>::max()};

}  // namespace

frame_index_reloader_t::frame_index_reloader_t(capture::jubrelformat_progress_monitor_t& progress,
                                               const cancellation_predicate_t& cancellation,
                                               capture::data_mapping_set_t& data_files,
                                               capture_frame_decoders_t& decoders, reload_clock_t& clock,
                                               std::vector<reload_cursor_t> cursors)
    : progress_(progress), cancellation_(cancellation), data_files_(data_files), decoders_(decoders), clock_(clock) {
    // Empty cursors are dropped here, so the merge can ask each remaining one for its next time.
    // Their original index is kept in origins_, because on_step reports positions in the caller's
    // list.
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (cursors[i].size() == 0) {
            continue;
        }
        total_ += cursors[i].size();
        cursors_.push_back(std::move(cursors[i]));
        origins_.push_back(i);
    }
    // The reading moves through the data files nearly in order, but an
    // entry read late may lie early in a file: a page can go once no entry
    // still to come starts before it.
    earliest_.reserve(cursors_.size());
    for (const reload_cursor_t& cursor : cursors_) {
        // Slot i holds the lowest position among entries i and later. Offsets 10, 40, 20 in file 0
        // give 10, 20, 20 and then past_the_data. The extra last slot lets a cursor that has read
        // its last entry be looked up too.
        std::vector<position_t> earliest(cursor.size() + 1, past_the_data);
        for (std::size_t i = cursor.size(); i-- > 0;) {
            // A cursor with neither capture frames nor a processor reads no bytes, so it must not
            // hold any pages back.
            position_t at = past_the_data;
            if (cursor.is_capture) {
                at = {cursor.frames[i].address.file_index, cursor.frames[i].address.offset};
            }
            else if (cursor.processor) {
                at = {cursor.external[i].address.file_index, cursor.external[i].address.offset};
            }
            earliest[i] = std::min(at, earliest[i + 1]);
        }
        earliest_.push_back(std::move(earliest));
    }
}

void frame_index_reloader_t::release_read_data() {
    position_t earliest = past_the_data;
    for (std::size_t c = 0; c < cursors_.size(); ++c) {
        // One slow cursor is enough to keep data mapped, since the minimum runs over all of them.
        // With no cursor left the minimum is past_the_data, which lets everything go.
        earliest = std::min(earliest, earliest_[c][cursors_[c].next]);
    }
    data_files_.release_before(earliest.first, earliest.second);
}

void frame_index_reloader_t::process_capture_frame(const state::frame_index_entry_t& entry) {
    const std::span<const std::uint8_t> frame =
        data_files_.data_mapping_subspan(entry.address.file_index, entry.address.offset, entry.address.frame_length);
    if (entry.is_sub_frame) {
        // A run of perf records of a ring-buffer data frame: the address
        // names exactly its bytes.
        if (!frame.empty()) {
            decoders_.decode_perf_records(entry, frame);
        }
        return;
    }
    clock_.settle();
    // An entry covering its frame exactly is decoded as a whole. Any other entry that gets this
    // far is a range of block counter records, including one that starts at offset 0 with the
    // to_end_of_frame size.
    if (entry.from_offset == 0 && (entry.size == entry.address.frame_length)) {
        decoders_.decode_capture_frame(entry, frame);
        return;
    }
    const std::span<const std::uint8_t>& s = frame;
    const std::uint64_t n = entry.from_offset;
    // Checked before the subtraction, which would otherwise wrap. For a 100-byte frame, an offset
    // of 20 and a size of 200, 80 bytes remain and the length is cut to 80.
    CORLITH_CHECK(n <= s.size());
    const std::uint64_t remaining = s.size() - n;
    const std::uint64_t length = entry.size == to_end_of_frame ? remaining : std::min(entry.size, remaining);
    const bool frame_iter = !frame.empty();
    CORLITH_CHECK(!!frame_iter);
    const std::span<const std::uint8_t> sub_frame =
        s.subspan(static_cast<std::size_t>(n), static_cast<std::size_t>(length));
    const bool subframe_iter = !sub_frame.empty();
    CORLITH_CHECK(!!subframe_iter);
    // The frame kind is in the first byte of the whole frame, which a range starting further in
    // does not contain.
    if (frame.front() != block_counter_frame) {
        throw codec_exception_t(codec_error_code_t::invalid_capture_frame_id, "Invalid capture frame id received");
    }
    pass_one::frame_reader_t reader(sub_frame);
    while (!reader.at_end()) {
        const std::uint64_t at = reader.position();
        const std::int64_t key = reader.read_i64("block_counter.record.key");
        const std::int64_t value = reader.read_i64("block_counter.record.value");
        decoders_.on_block_counter_record(entry.device_number, key, value, at);
    }
}

// Returns false when cancelled, in which case the closing calls on the clock are skipped; returns
// true once every cursor is used up.
bool frame_index_reloader_t::reload_frames() {
    std::int64_t h = -1;
    std::uint64_t done = 0;
    while (!cursors_.empty()) {
        auto best = cursors_.end();
        std::int64_t t = 0;
        for (auto it = cursors_.begin(); it != cursors_.end(); ++it) {
            const std::int64_t next = it->next_time();
            // The strict comparison gives ties to the cursor that comes first in the list: next
            // times 5, 3, 3 select the second. The order in which the caller lists its sources
            // therefore decides equal times.
            if (best == cursors_.end() || next < t) {
                best = it;
                t = next;
            }
        }
        const auto earliest_index_best = best;
        const auto earliest_index_end = cursors_.end();
        CORLITH_CHECK(earliest_index_best != earliest_index_end);
        reload_cursor_t& cursor = *best;
        const std::size_t position = static_cast<std::size_t>(best - cursors_.begin());
        if (on_step) {
            on_step(origins_[position], t);
        }
        if (cursor.is_capture) {
            process_capture_frame(cursor.frames[cursor.next]);
            ++cursor.next;
        } else {
            if (cursor.processor) {
                clock_.settle();
                const state::sub_frame_address& address = cursor.external[cursor.next].address;
                const std::span<const std::uint8_t> bytes =
                    data_files_.data_mapping_subspan(address.file_index, address.offset, address.length);
                cursor.processor->process_block(bytes.data(), bytes.size());
            }
            ++cursor.next;
            if (cursor.next == cursor.size() && cursor.processor) {
                clock_.settle();
                cursor.processor->finish();
            }
        }
        if (cursor.next == cursor.size()) {
            // Copied out before the erase, because cursor refers into the vector and would then
            // name a different element or none.
            const std::optional<std::uint64_t> channel = cursor.channel_key;
            cursors_.erase(best);
            origins_.erase(origins_.begin() + static_cast<std::ptrdiff_t>(position));
            earliest_.erase(earliest_.begin() + static_cast<std::ptrdiff_t>(position));
            // The OpenCL model is finalised when the last cursor with this channel key ends, since
            // the streams sharing the key still add to it until then.
            if (channel && std::none_of(cursors_.begin(), cursors_.end(), [&](const reload_cursor_t& other) {
                    return other.channel_key == channel;
                })) {
                clock_.finalise_opencl();
            }
        }
        // Comes after the cursor has advanced or been erased; otherwise the entry just read would
        // still count as needed.
        release_read_data();
        // The time handed to the clock never goes back, even if an entry is earlier than one
        // already replayed: after 10, a 7 leaves it at 10.
        h = std::max(h, t);
        clock_.catch_up(h);
        ++done;
        progress_.begin_step(capture::jubrelformat_progress_step_t::database_generation, done, total_);
        if (cancellation_.is_set()) {
            return false;
        }
    }
    clock_.spe_end();
    clock_.drain();
    clock_.end_of_data();
    return true;
}

}  // namespace corlith::jubrelformat::pass_two
