#pragma once

// Statistical-profiling (SPE) data in the second pass: every SPE device's
// aux stream is loaded range by range out of the data files, split into SPE
// records, each record timed, attributed to the thread running on the CPU at
// that time and handed to the event queue; data loss, collisions and
// CONTEXTIDR mismatches become bookmarks and warnings. Decoding is lazy: the
// frame walk calls `catch_up` with the time it reached after every step and
// a device is decoded only as far as that time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "data-source/spe/spe_record.h"
#include "jubrelformat/pass_two/events/task_id.h"
#include "jubrelformat/pass_two/pass_two_events.h"
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::pass_two {

/// Where the stored bytes of the devices' aux streams come from.
class aux_range_source_t {
public:
    virtual ~aux_range_source_t() = default;
    /// Appends to `spans` the stored bytes of [offset, offset + length) of
    /// `device`'s stream, from `offset` on as far as the stored chunks hold
    /// them without a gap, and gives how many bytes that is (0 when none).
    virtual std::uint64_t load(std::uint32_t device, std::uint64_t offset, std::uint64_t length,
                               std::vector<std::span<const std::uint8_t>>& spans) = 0;
};

/// Maps ranges of the devices' aux streams out of the data files: every
/// device's chunks (as pass one indexed them, ordered by aux offset) and a
/// load cursor per device. Bytes are mapped, never copied.
template <typename DataMappingSet>
class aux_data_loader_t final : public aux_range_source_t {
public:
    using chunks_t = std::map<std::uint32_t, std::vector<state::aux_data_range_t>>;

    aux_data_loader_t(DataMappingSet& data, chunks_t chunks) : data_(data), chunks_(std::move(chunks)) {}

    std::uint64_t load(std::uint32_t device, std::uint64_t offset, std::uint64_t length,
                       std::vector<std::span<const std::uint8_t>>& spans) override {
        cursor_t& cursor = cursors_[device];
        const std::uint64_t last_offset = cursor.last_offset;
        CORLITH_CHECK(last_offset <= offset);
        const std::uint64_t end = saturating_add(offset, length);
        std::uint64_t position = offset;
        const auto found = chunks_.find(device);
        if (found != chunks_.end()) {
            const std::vector<state::aux_data_range_t>& chunks = found->second;
            while (position < end && cursor.next_chunk < chunks.size()) {
                const state::aux_data_range_t& entry = chunks[cursor.next_chunk];
                const std::uint64_t chunk_end = saturating_add(entry.aux_offset, entry.aux_length);
                if (chunk_end <= position) {
                    ++cursor.next_chunk;
                    continue;
                }
                if (entry.aux_offset > position) {
                    break;
                }
                const std::uint64_t offset_in_chunk = position - entry.aux_offset;
                CORLITH_CHECK(offset_in_chunk <= entry.aux_length);
                const std::uint64_t n = std::min(end, chunk_end) - position;
                // The chunk's bytes run to the end of its frame.
                if (n > entry.address.length - std::min(entry.address.length, offset_in_chunk)) {
                    CORLITH_FAIL("n <= s.size()");
                }
                spans.push_back(data_.data_mapping_subspan(entry.address.file_index,
                                                           entry.address.offset + offset_in_chunk, n));
                position += n;
                if (position == chunk_end) {
                    ++cursor.next_chunk;
                }
            }
        }
        cursor.last_offset = position;
        return position - offset;
    }

private:
    struct cursor_t {
        std::uint64_t next_chunk = 0;
        std::uint64_t last_offset = 0;
    };

    static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
        return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    DataMappingSet& data_;
    chunks_t chunks_;
    std::unordered_map<std::uint32_t, cursor_t> cursors_;
};

/// One perf AUX record of a device: when it was written, the stream
/// position its data reached and the kernel's aux flags.
struct spe_aux_entry_t {
    std::int64_t time = 0;
    std::uint64_t aux_end = 0;
    std::uint64_t flags = 0;
};

/// Bits of `spe_aux_entry_t::flags`.
inline constexpr std::uint64_t spe_aux_flag_truncated = 1U << 0;
inline constexpr std::uint64_t spe_aux_flag_overwrite = 1U << 1;
inline constexpr std::uint64_t spe_aux_flag_partial = 1U << 2;
inline constexpr std::uint64_t spe_aux_flag_collision = 1U << 3;
inline constexpr std::uint64_t spe_aux_flags_data_missing =
    spe_aux_flag_truncated | spe_aux_flag_overwrite | spe_aux_flag_partial;

/// A thread switch on an SPE device's CPU: from `time` on, `task` runs (the
/// task without pid and with tid 0 when none does).
struct spe_task_entry_t {
    std::int64_t time = 0;
    task_id_t task;
};

inline constexpr std::int64_t spe_no_time = std::numeric_limits<std::int64_t>::max();

/// The decoding state of one SPE device.
struct spe_device_state_t {
    /// The ranges of the stream to decode, in stream order.
    std::vector<state::aux_range_t> aux_ranges;
    /// The range being decoded.
    std::size_t next_range = 0;
    /// The range whose bytes `spans` hold (none when equal to the count).
    std::size_t loaded_range = std::numeric_limits<std::size_t>::max();
    std::vector<std::span<const std::uint8_t>> spans;
    /// Where decoding resumes in `spans`: always the start of a record.
    std::size_t resume_span = 0;
    std::size_t resume_byte = 0;
    /// Stream position of the resume point.
    std::uint64_t resume_position = 0;

    std::vector<spe_aux_entry_t> aux_entries;
    std::size_t next_aux_entry = 0;

    std::vector<spe_task_entry_t> tasks;
    std::size_t next_task = 0;
    bool tasks_in_order = true;
    task_id_t current_task{std::nullopt, thread_id_t::idle_or_invalid};
    /// Time of the last record attributed to each tid since it last came
    /// onto or left the CPU.
    std::unordered_map<std::int32_t, std::int64_t> last_time_by_tid;

    /// Only grows; -1 until the first time is assigned.
    std::int64_t last_timestamp = -1;
    /// When the "restored" bookmark is due (`spe_no_time` when not).
    std::int64_t resume_time = spe_no_time;
    /// A "data missing" bookmark was placed and its "restored" one not yet.
    bool loss_pending = false;
};

/// SPE raw timestamp to capture time (-1 before the capture's start). Raises
/// assertion_failure_t when the capture has no SPE time-sync information.
using spe_time_mapper_t = std::function<std::int64_t(std::uint64_t raw)>;
/// Where the processor puts its events.
using spe_event_sink_t = std::function<void(std::int64_t timestamp, pass_two_event_t&& event)>;

class spe_data_processor_t {
public:
    spe_data_processor_t(aux_range_source_t& loader, spe_time_mapper_t map_time, spe_event_sink_t sink);
    spe_data_processor_t(const spe_data_processor_t&) = delete;
    spe_data_processor_t& operator=(const spe_data_processor_t&) = delete;

    /// Adds device `device` with the ranges of its stream to decode and its
    /// AUX entries in time order.
    void add_device(std::uint32_t device, std::vector<state::aux_range_t> ranges,
                    std::vector<spe_aux_entry_t> aux_entries);

    /// A thread switch on `cpu` at `time`; ignored for a CPU without SPE
    /// stream. A time below the stream's last timestamp (once it has one) is
    /// an assertion failure.
    void record_spe_task_switch(std::int64_t time, std::uint32_t cpu, const task_id_t& task);

    /// Decodes the device's stream as far as records timed at or before
    /// `bound` go.
    void process_device(std::uint32_t device, spe_device_state_t& state, std::int64_t bound);
    /// Places the "restored" bookmark of `device` at `time`.
    void run_deferred(std::int64_t time, std::uint32_t device);

    /// The frame walk reached `time`: every device is processed up to it and
    /// the "restored" bookmarks due by then are placed.
    void catch_up(std::int64_t time);
    /// Every frame was read: everything left is processed.
    void end() { catch_up(spe_no_time); }

    [[nodiscard]] std::map<std::uint32_t, spe_device_state_t>& devices() noexcept { return devices_; }
    [[nodiscard]] std::int64_t current_time() const noexcept { return current_time_; }

private:
    /// Handles one completed record ending at stream position `end`; false
    /// when its time lies beyond `bound` (nothing of it was handled).
    bool handle_record(std::uint32_t device, spe_device_state_t& state, ds::spe::spe_record_t&& record,
                       std::uint64_t end, std::int64_t bound);
    /// Handles the next AUX entry at `time`; true when it placed a "data
    /// missing" bookmark.
    bool handle_aux_entry(std::uint32_t device, spe_device_state_t& state, std::int64_t time);
    static void apply_task_switches(spe_device_state_t& state, std::int64_t time);
    void emit(std::int64_t timestamp, pass_two_event_t&& event) { sink_(timestamp, std::move(event)); }

    aux_range_source_t& loader_;
    spe_time_mapper_t map_time_;
    spe_event_sink_t sink_;
    std::map<std::uint32_t, spe_device_state_t> devices_;
    bool warned_ = false;
    std::int64_t current_time_ = -1;
};

}  // namespace corlith::jubrelformat::pass_two
