#pragma once

// After pass one's frame walk: reads every external stream with its
// protocol's estate to learn the times of its messages, and turns them into
// the intermediate index from which the conversion builds the replay order
// of pass two.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/types/external_frame_index.h"
#include "core/types/strong_ids.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/ftrace/tracepoint.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"
#include "jubrelformat/external/estate_vntr_uds_data.h"
#include "jubrelformat/pass_one/external_protocol.h"
#include "jubrelformat/state/frame_address.h"
#include "jubrelformat/state/timestamp_tracker/timestamp_tracker.h"

namespace corlith::jubrelformat::pass_one {

/// The line a program sends to name its protocol ("ANNOTATE 1", ...); empty
/// for unrecognised.
[[nodiscard]] std::string_view external_protocol_line(external_protocol_t protocol) noexcept;

/// One piece of a message that an estate cut off, with the times it saw in
/// it.
struct sub_frame_entry_t {
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool no_time = false;
    /// Holds records without time that pass two must see before timed ones.
    bool descriptive = false;

    friend bool operator==(const sub_frame_entry_t&, const sub_frame_entry_t&) = default;
};

/// One piece of the data files with the time range of what it holds.
struct external_index_entry_t {
    state::sub_frame_address message_address;
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    /// No time of its own: repeats the previous entry's latest time.
    bool inherited = false;

    friend bool operator==(const external_index_entry_t&, const external_index_entry_t&) = default;
};

struct external_intermediate_stream_t {
    std::vector<external_index_entry_t> entries;
    bool sortable = false;
    bool timed = false;
};

using external_intermediate_index_t = std::map<properties, external_intermediate_stream_t>;

struct external_frame_index_builder_results_t {
    external_intermediate_index_t streams;
    /// Per machine, the earliest time of the OpenCL jobs its streams left
    /// pending (filled once OpenCL command flushing is part of the build).
    std::map<vm_uid_t, timestamp_tuple_t> opencl_start_times;
};

/// Whether a protocol's messages may arrive out of time order (and its index
/// is therefore sorted): the annotation and ftrace protocols.
[[nodiscard]] bool external_protocol_is_sortable(external_protocol_t protocol) noexcept;

/// The consumer every estate reports to in pass one: it only keeps the time
/// range of the current piece and where the estate cut the message.
class timestamp_tracking_external_event_consumer_t final : public external::i_external_event_consumer_t {
public:
    /// An event's time widens the current piece's range.
    void on_event(const timestamp_tuple_t& time) { timestamp_tuple_extend(builder_, time); }
    /// The current piece holds records pass two must see first.
    void mark_descriptive() noexcept { builder_.error = true; }
    /// Ends the current piece at `cut.offset` of the message.
    void on_cut(const cut_offset_t& cut) { frame_index_add_cut(builder_, cut); }

    void extend_time_range(const timestamp_tuple_t& time) override { on_event(time); }
    void mark_warning() override { mark_descriptive(); }
    void cut(std::uint64_t offset) override { on_cut(cut_offset_t{offset, std::nullopt}); }

    /// Closes the current message of `frame_length` bytes and hands out its
    /// pieces, leaving the consumer empty.
    [[nodiscard]] std::vector<sub_frame_entry_t> take_sub_frame_entries(std::uint64_t frame_length);

private:
    external_frame_index_builder_t builder_;
};

/// Whether two ranges may share one index entry: same clock, and for the
/// monotonic-delta clock less than half a second apart either way, for the
/// others `b` less than half a second after `a` (unsigned).
[[nodiscard]] bool external_ranges_mergeable(const timestamp_tuple_t& a, const timestamp_tuple_t& b);

/// Appends or merges one entry. With times, both are shown to `tracker`; the
/// entry grows the last one when merging is allowed and it continues it in
/// the same data file within half a second. Without times an inherited entry
/// repeats the last entry's latest time.
void add_external_range(bool merge_allowed, state::timestamp_tracker_t& tracker,
                        std::vector<external_index_entry_t>& entries, const state::sub_frame_address& address,
                        const std::optional<timestamp_tuple_t>& earliest,
                        const std::optional<timestamp_tuple_t>& latest);

/// Makes the pass-one estate of a protocol reporting to `consumer`; null when
/// this build has no estate for it.
using pass_one_estate_factory_t = std::function<std::unique_ptr<external::external_protocol_processor_t>(
    const properties& stream, timestamp_tracking_external_event_consumer_t& consumer)>;

/// What the estates of a capture read of pass one's state: the ring-buffer
/// page and event header descriptions (null: none received) and the host's
/// clocks.
struct pass_one_estate_inputs_t {
    const std::optional<ds::ftrace::header_event_format_t>* header_event = nullptr;
    const std::optional<std::vector<ds::ftrace::tracepoint_field_t>>* header_page = nullptr;
    /// The host's boot and monotonic times of one instant, which place the
    /// boot-clock samples of Perfetto streams (none: no summary).
    std::optional<external::perfetto_clock_reference_t> perfetto_reference;
    /// The capture's counters, for the GPU instrumentation streams.
    std::vector<ds::vipra::kolbe_counter_t> vantor_counters;
    /// What the GPU instrumentation streams of each machine share (made by
    /// the factory when absent; give the same map to the builder so that it
    /// flushes the machines' OpenCL commands).
    std::shared_ptr<std::map<vm_uid_t, external::vntr_machine_t>> vantor_machines;
};

/// The estates of this build: those of the protocols whose readers are part
/// of it.
[[nodiscard]] pass_one_estate_factory_t default_pass_one_estate_factory(pass_one_estate_inputs_t inputs = {});

/// Reads every stream (pieces sorted per stream) with its estate; then, with
/// `vantor_machines`, flushes their OpenCL commands (flush_opencl_machines). A stream
/// of protocol 0 is left out; one whose protocol this build cannot read is
/// left out with WARN "External stream \"<protocol line>\" skipped: this
/// build does not read it". A message that gives no piece raises
/// assertion_failure_t "!sub_frame_entries.empty()".
[[nodiscard]] external_frame_index_builder_results_t process_external_frames_to_intermediate_state(
    state::timestamp_tracker_t& tracker, const std::map<properties, std::vector<state::sub_frame_address>>& pieces,
    capture::data_mapping_set_t& data_files, const pass_one_estate_factory_t& estates = default_pass_one_estate_factory(),
    std::map<vm_uid_t, external::vntr_machine_t>* vantor_machines = nullptr);

/// The end of pass one for the OpenCL model of each machine in `machines`:
/// its pending commands and its used queues' tracks, generated against a
/// fresh consumer; the earliest job time of each machine goes into
/// `start_times` (unless one is there).
void flush_opencl_machines(std::map<vm_uid_t, external::vntr_machine_t>& machines,
                           std::map<vm_uid_t, timestamp_tuple_t>& start_times);

}  // namespace corlith::jubrelformat::pass_one
