#pragma once

// The second pass over a capture's "PERFETTO" stream: the packets become
// counter values of the GPU clock, CPU clock and power-rail series, the
// series are defined as they first appear, and gaps, missing data and
// dropped samples become capture warnings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/types/counters.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/perfetto/trace_packet_parser.h"
#include "jubrelformat/db/capture_warning.h"
#include "jubrelformat/db/perfetto_trace_event_streams.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::external {

/// The keys of the Perfetto counter series of one machine: every Perfetto
/// stream of the machine takes its series keys from one allocator, so that
/// two streams never share a key. Keys run down from 65535 and stay below
/// the first annotation series key.
class perfetto_counter_keys_t {
public:
    /// The next key (kind 0). Raises `assertion_failure_t` once the key space
    /// is used up.
    [[nodiscard]] pass_two::counter_key_t take();

private:
    std::uint32_t next_ = 65535;
};

/// The same instant on the target's boot clock and on the capture's
/// monotonic clock (ns).
struct perfetto_clock_reference_t {
    std::uint64_t boot_time = 0;
    std::uint64_t monotonic_time = 0;
};

/// The capture time of a time on the target's boot clock; none without the
/// reference, before it, or beyond the clock's range.
[[nodiscard]] std::optional<timestamp_tuple_t> perfetto_boot_time_to_capture_time(
    unsigned __int128 boot_time, const std::optional<perfetto_clock_reference_t>& reference);

/// The capture time of one ftrace event of `bundle`: its timestamp on the
/// bundle's clock taken to boot time, then to capture time. None when the
/// event has no timestamp, its clock cannot be taken to boot time, or the
/// boot time has no capture time.
[[nodiscard]] std::optional<timestamp_tuple_t> perfetto_ftrace_event_capture_time(
    const ::perfetto::protos::FtraceEventBundle& bundle, const ::perfetto::protos::FtraceEvent& event,
    const std::optional<perfetto_clock_reference_t>& reference);

/// The capture time of an energy sample (`timestamp_ms` on the boot clock).
[[nodiscard]] std::optional<timestamp_tuple_t> perfetto_energy_sample_capture_time(
    const ::perfetto::protos::PowerRails::EnergyData& sample,
    const std::optional<perfetto_clock_reference_t>& reference);

/// A GPU, context or hardware-queue track of the render stages.
using perfetto_track_record_t = std::variant<jubrelformat::db::perfetto_gpu_track_t,
                                             jubrelformat::db::perfetto_context_track_t,
                                             jubrelformat::db::perfetto_queue_track_t>;

/// Where the conversion's results go.
struct perfetto_conversion_sink_t {
    /// Whether GPU timeline output is on: the tracks are written only then.
    bool cam_output = false;
    /// Writes a track definition at once, when it is made.
    std::function<void(const perfetto_track_record_t&)> write_track;
    /// Queues one event at a raw capture time.
    std::function<void(const timestamp_tuple_t&, pass_two::pass_two_event_t&&)> enqueue;
    /// Defines a counter series before its first value (the first definition
    /// of a key wins).
    std::function<void(pass_two::counter_key_t, const counter_record_t&)> define_counter;
    /// Adds a capture warning unless an equal one is there.
    std::function<void(jubrelformat::db::capture_warning_t)> add_warning;
};

/// Warning titles and texts of the stream.
inline constexpr const char* perfetto_timeline_error_title = "Vantor Timeline Error";
inline constexpr const char* perfetto_missing_state_text =
    "Some data was missing from Perfetto traced. Timeline view may be missing or contain corrupted data.";
inline constexpr const char* perfetto_no_data_text =
    "No Vantor Timeline data was captured, please check if the captured processes support GPU render stage "
    "events.";

class estate_perfetto_conversion_t final : public external_protocol_processor_t {
public:
    /// `keys` must outlive the conversion; `core_count` is the capture's
    /// number of cores; without `reference` no ftrace or power-rail sample
    /// has a capture time; `gpu_record_value` goes into every GPU track.
    estate_perfetto_conversion_t(perfetto_conversion_sink_t sink, perfetto_counter_keys_t& keys,
                                 std::int32_t core_count, std::optional<perfetto_clock_reference_t> reference,
                                 std::int32_t gpu_record_value = 0)
        : sink_(std::move(sink)), keys_(keys), core_count_(core_count), reference_(reference),
          gpu_record_value_(gpu_record_value) {}

    void process_block(const std::uint8_t* bytes, std::size_t size) override;
    void finish() override;

    [[nodiscard]] std::uint32_t dropped_tracepoints() const noexcept { return dropped_tracepoints_; }
    [[nodiscard]] std::uint32_t dropped_power_rail_samples() const noexcept { return dropped_power_rails_; }
    [[nodiscard]] std::uint32_t dropped_render_stages() const noexcept { return dropped_render_stages_; }

private:
    void process_packet(const ds::perfetto::trace_packet_t& packet);
    void render_stage_event(const ds::perfetto::sequence_state_t& sequence,
                            const ::perfetto::protos::GpuRenderStageEvent& event);
    void ftrace_events(const ::perfetto::protos::FtraceEventBundle& bundle);
    void power_rails(const ::perfetto::protos::PowerRails& rails);
    pass_two::counter_key_t new_series(const counter_basic_properties_t& description);
    void value(const timestamp_tuple_t& time, std::optional<std::uint32_t> core, pass_two::counter_key_t key,
               std::uint64_t value);

    perfetto_conversion_sink_t sink_;
    perfetto_counter_keys_t& keys_;
    std::int32_t core_count_;
    std::optional<perfetto_clock_reference_t> reference_;
    std::int32_t gpu_record_value_;
    ds::perfetto::trace_packet_parser_t parser_;
    ds::perfetto::sequence_state_map_t sequences_;
    timestamp_tuple_t last_packet_time_;
    bool packet_time_valid_ = false;
    bool data_seen_ = false;
    /// GPU id to GPU track uid, (GPU track, context) to context track uid and
    /// (context track, queue iid) to queue track uid, each counting from 1.
    std::unordered_map<std::int32_t, std::uint64_t> gpus_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> contexts_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> queues_;
    std::unordered_map<std::uint32_t, pass_two::counter_key_t> gpu_clock_series_;
    std::optional<pass_two::counter_key_t> cpu_clock_series_;
    std::unordered_map<std::uint32_t, pass_two::counter_key_t> power_rail_series_;
    /// Rail index to the last accepted (timestamp_ms, energy).
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> energy_history_;
    std::uint32_t dropped_tracepoints_ = 0;
    std::uint32_t dropped_power_rails_ = 0;
    std::uint32_t dropped_render_stages_ = 0;
};

}  // namespace corlith::jubrelformat::external
