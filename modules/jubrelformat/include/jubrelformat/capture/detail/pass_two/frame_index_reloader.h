#pragma once

// The walk of the second pass: every frame index entry and every external
// stream entry, merged in time order, handed to its decoder; after each step
// the time-driven parts of the pass catch up with the time reached, and at
// the end everything is drained and closed.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/cancellation_predicate.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/pass_two/capture_frame_decoders/capture_frame_decoders.h"
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::pass_two {

/// The time-driven parts of the pass that the walk drives.
class reload_clock_t {
public:
    virtual ~reload_clock_t() = default;
    /// The walk reached time `h` (never decreasing).
    virtual void catch_up(std::int64_t h) = 0;
    /// Every frame was read: the statistical-profiling end, the drain of
    /// the event queue and the end of data of every stream, in that order.
    virtual void spe_end() = 0;
    /// The last graphics-instrumentation stream of a channel ended: the
    /// OpenCL commands it left are finalised (nothing without OpenCL data).
    virtual void finalise_opencl() {}
    /// Before a step whose decoder reaches the consumers' state itself
    /// (anything but a run of perf records): what was handed on so far has
    /// been consumed.
    virtual void settle() {}
    virtual void drain() = 0;
    virtual void end_of_data() = 0;
};

/// One source of the walk.
struct reload_cursor_t {
    /// Frame index entries (a capture-frame cursor) ...
    std::span<const state::frame_index_entry_t> frames;
    /// ... or the entries of one external stream.
    struct external_entry_t {
        state::sub_frame_address address;
        std::int64_t time = 0;
    };
    std::vector<external_entry_t> external;
    /// May be absent: the entries then count as steps but are never read.
    std::shared_ptr<external::external_protocol_processor_t> processor;
    /// Present for graphics-instrumentation streams.
    std::optional<std::uint64_t> channel_key;
    bool is_capture = false;
    std::size_t next = 0;

    [[nodiscard]] std::size_t size() const noexcept { return is_capture ? frames.size() : external.size(); }
    [[nodiscard]] std::int64_t next_time() const noexcept {
        if (next >= size()) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return is_capture ? frames[next].time : external[next].time;
    }
};

class frame_index_reloader_t {
public:
    frame_index_reloader_t(capture::jubrelformat_progress_monitor_t& progress,
                           const cancellation_predicate_t& cancellation, capture::data_mapping_set_t& data_files,
                           capture_frame_decoders_t& decoders, reload_clock_t& clock,
                           std::vector<reload_cursor_t> cursors);

    /// True when every entry was processed and the end steps ran; false when
    /// the cancellation flag stopped the walk (nothing is drained then).
    [[nodiscard]] bool reload_frames();

    [[nodiscard]] std::uint64_t total_steps() const noexcept { return total_; }
    /// Called with (cursor position in the original list, time) per step.
    std::function<void(std::size_t, std::int64_t)> on_step;

private:
    /// Where in the data files an entry's bytes start: (file, offset).
    using position_t = std::pair<std::uint32_t, std::uint64_t>;

    void process_capture_frame(const state::frame_index_entry_t& entry);
    /// Lets the data files' pages go that no entry still to come reads.
    void release_read_data();

    capture::jubrelformat_progress_monitor_t& progress_;
    const cancellation_predicate_t& cancellation_;
    capture::data_mapping_set_t& data_files_;
    capture_frame_decoders_t& decoders_;
    reload_clock_t& clock_;
    std::vector<reload_cursor_t> cursors_;
    std::vector<std::size_t> origins_;
    /// For each cursor, the earliest position any of its entries from each
    /// on reads, with one more (past all positions) for the end.
    std::vector<std::vector<position_t>> earliest_;
    std::uint64_t total_ = 0;
};

}  // namespace corlith::jubrelformat::pass_two
