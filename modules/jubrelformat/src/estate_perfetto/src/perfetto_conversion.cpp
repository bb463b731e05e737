/*
 * Turns a Perfetto byte stream into timeline stages, counter series and warnings for a sink. Bytes
 * pass through an incremental parser, and a completed packet first updates its sequence state and
 * is then dispatched by payload. Render stages take the time of their packet, while frequency and
 * energy samples are mapped from boot time through an optional clock reference. Tracks and series
 * are defined on first sight, ahead of the events that refer to them. Blocks must arrive in stream
 * order, and finish belongs once after the last one, because it reports the accumulated drop
 * counts without clearing them.
 */
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"

#include <limits>
#include <string>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::jubrelformat::external {

namespace pf = ds::perfetto;

namespace {

constexpr std::uint32_t corruption_category = 14;
constexpr std::uint32_t cam_category = 17;
// Exclusive upper bound for the keys taken here, so 65535 is the highest key that passes the
// check.
constexpr std::uint32_t first_annotation_series_key = 65536;

/// A series description with what every Perfetto series shares.
counter_basic_properties_t series_description(std::string title, std::string name, std::string description,
                                              std::string units, basic_device_type_t device) {
    // Callers that need a multiplier or core settings add them to the returned value before
    // registering the series.
    counter_basic_properties_t properties;
    properties.title = std::move(title);
    properties.name = std::move(name);
    properties.description = std::move(description);
    properties.units = std::move(units);
    properties.device_type.basic_device_type = device;
    properties.counter_class = counter_class_t::absolute;
    properties.counter_display = counter_display_t::maximum;
    properties.graph_rendering_type = graph_rendering_type_t::line;
    properties.series_composition = series_composition_t::overlay;
    properties.is_process_counter = is_process_counter_t::no;
    return properties;
}

/// GPU frequencies arrive in MHz, kHz or Hz, told apart by their size.
std::uint64_t gpu_frequency_hz(std::uint64_t state) {
    // Examples: 800 is read as MHz and 800'000 as kHz, and both give 800'000'000. Larger values
    // pass through as Hz, and 0 matches neither range and stays 0.
    if (state >= 1 && state <= 9'999) {
        return state * 1'000'000;
    }
    if (state >= 10'000 && state <= 9'999'999) {
        return state * 1'000;
    }
    return state;
}

}  // namespace

// Keys are handed out in descending order. The check covers the key about to be returned, since
// the decrement happens afterwards: once key 1 is taken, next_ is 0 and the following call fails.
pass_two::counter_key_t perfetto_counter_keys_t::take() {
    if (!(next_ > 0 && next_ < first_annotation_series_key)) {
        CORLITH_FAIL(
            "last_used_counter_key > 0 && last_used_counter_key < "
            "to_underlying_type(annotation_series_key_t::first_valid)");
    }
    return pass_two::counter_key_t{next_--, pass_two::counter_key_kind_t::annotation_series};
}

// A packet may span several blocks, because parser_ keeps its state between calls. One feed yields
// at most one packet, so the loop goes on with the unread rest; it relies on the parser consuming
// input each round. An empty block does nothing.
void estate_perfetto_conversion_t::process_block(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t left = size;
    while (left != 0) {
        const pf::trace_packet_feed_result_t fed = pf::trace_packet_parser_feed(parser_, bytes, left);
        if (fed.packet) {
            process_packet(*fed.packet);
        }
        bytes = fed.rest;
        left = fed.rest_length;
    }
}

void estate_perfetto_conversion_t::process_packet(const pf::trace_packet_t& packet) {
    // Runs for every packet, including those whose payload is ignored below, so that the sequence
    // state stays current for later packets.
    const pf::sequence_packet_t step = sequences_.begin_packet(packet);
    if (!step.used) {
        // One warning covers a whole run of skipped packets. It is placed at the last time taken
        // from a used packet, since skipped ones return before last_packet_time_ is updated.
        if (step.starts_skipped_run) {
            pass_two::warning_event_t<void> warning;
            warning.title = perfetto_timeline_error_title;
            warning.description = perfetto_missing_state_text;
            warning.category = corruption_category;
            warning.severity = 0;
            sink_.enqueue(last_packet_time_, std::move(warning));
        }
        return;
    }
    // Validity describes the current packet only, while last_packet_time_ survives packets without
    // a usable time and so keeps a position for later warnings.
    packet_time_valid_ = step.timestamp.has_value();
    if (packet_time_valid_) {
        last_packet_time_ = *step.timestamp;
    }
    switch (packet.data_case()) {
        case pf::trace_packet_t::kGpuRenderStageEvent:
            render_stage_event(*step.state, packet.gpu_render_stage_event());
            // Set even if the handler dropped everything, so that finish reports the drops and not
            // an absence of data.
            data_seen_ = true;
            break;
        case pf::trace_packet_t::kFtraceEvents:
            ftrace_events(packet.ftrace_events());
            data_seen_ = true;
            break;
        case pf::trace_packet_t::kPowerRails:
            power_rails(packet.power_rails());
            data_seen_ = true;
            break;
        default:
            break;
    }
}

void estate_perfetto_conversion_t::render_stage_event(const pf::sequence_state_t& sequence,
                                                      const ::perfetto::protos::GpuRenderStageEvent& event) {
    // Boot-time stamps are the trace service's default: a render stage
    // without a raw monotonic time cannot be placed and is only counted.
    if (!packet_time_valid_) {
        ++dropped_render_stages_;
        return;
    }
    const std::int32_t gpu_id = event.gpu_id();
    const std::uint64_t context = event.context();
    const std::uint64_t queue_iid = event.hw_queue_iid();

    // The size is read before the insertion, so ids run 1, 2, 3 in order of first appearance. They
    // are assigned even without cam_output, which keeps the stage's queue id valid either way.
    const auto [gpu, new_gpu] = gpus_.try_emplace(gpu_id, gpus_.size() + 1);
    if (new_gpu && sink_.cam_output) {
        sink_.write_track(db::perfetto_gpu_track_t{gpu->second, gpu_id, gpu_record_value_});
    }
    // Keyed by the GPU's track id as well as the context: context 7 on two GPUs becomes (1, 7) and
    // (2, 7), two separate tracks.
    const auto [context_track, new_context] =
        contexts_.try_emplace(std::make_pair(gpu->second, context), contexts_.size() + 1);
    // Process id and API are looked up once, from the sequence state at first sight. Later
    // interned data does not change a track already written. The same holds for the queue's kind
    // and name below.
    if (new_context && sink_.cam_output) {
        sink_.write_track(db::perfetto_context_track_t{context_track->second, gpu->second,
                                                       pf::graphics_context_pid(sequence, context), context,
                                                       pf::graphics_context_api(sequence, context)});
    }
    const auto [queue, new_queue] =
        queues_.try_emplace(std::make_pair(context_track->second, queue_iid), queues_.size() + 1);
    if (new_queue && sink_.cam_output) {
        // A queue without an interned specification is of kind 8.
        const pf::interned_spec_t* spec = pf::find_interned_entry(sequence, queue_iid);
        sink_.write_track(db::perfetto_queue_track_t{queue->second, context_track->second, queue_iid,
                                                     spec != nullptr ? static_cast<std::int32_t>(spec->kind) : 8,
                                                     spec != nullptr ? spec->name : std::string()});
    }

    pass_two::timeline_hw_event_t stage;
    // A zero duration is raised to 1 so that the stage still covers some time.
    stage.duration = event.duration() == 0 ? 1 : event.duration();
    stage.queue_track_uid = queue->second;
    stage.submission_id = event.submission_id();
    stage.sequence_id = sequence.sequence_id;
    stage.event_id = event.event_id();
    if (event.has_render_target_handle()) {
        stage.render_target = event.render_target_handle();
    }
    // For example, 0x0B00'0000'0000'1234 is stored as 0x1234.
    if (event.has_render_pass_handle()) {
        // The top byte holds no part of the handle.
        stage.render_pass = event.render_pass_handle() & 0x00FF'FFFF'FFFF'FFFFULL;
    }
    if (event.has_command_buffer_handle()) {
        stage.command_buffer = event.command_buffer_handle();
    }
    for (const auto& extra : event.extra_data()) {
        // The name may occur several times; the values are collected in stream order, and entries
        // without a value are passed over.
        if (extra.name() == "Labels" && extra.has_value()) {
            stage.labels.push_back(extra.value());
        }
    }
    if (event.has_stage_iid()) {
        // Stages are resolved through a different lookup than queues. If the id is not interned,
        // stage_kind keeps its default and the stage is still emitted.
        if (const pf::interned_spec_t* spec = pf::find_interned_entry_2(sequence, event.stage_iid())) {
            stage.stage_kind = static_cast<std::int32_t>(spec->kind);
        }
    }
    // The validity check at the top guarantees that this is the packet's own time and not one left
    // over from an earlier packet.
    sink_.enqueue(last_packet_time_, std::move(stage));
}

std::optional<timestamp_tuple_t> perfetto_boot_time_to_capture_time(
    unsigned __int128 boot_time, const std::optional<perfetto_clock_reference_t>& reference) {
    // Times before the reference are refused, which also keeps the unsigned subtraction below from
    // wrapping. With a boot time of 1000 and a monotonic time of 700 as reference, 999 gives
    // nothing and 5000 gives 4700.
    if (!reference || boot_time < reference->boot_time) {
        return std::nullopt;
    }
    const unsigned __int128 time = boot_time - reference->boot_time + reference->monotonic_time;
    // The sum is formed in 128 bits, so a result beyond 64 bits is noticed here and not cut off by
    // the cast.
    if (time > std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return timestamp_tuple_t{clock_source_t::monotonic, static_cast<std::uint64_t>(time)};
}

std::optional<timestamp_tuple_t> perfetto_ftrace_event_capture_time(
    const ::perfetto::protos::FtraceEventBundle& bundle, const ::perfetto::protos::FtraceEvent& event,
    const std::optional<perfetto_clock_reference_t>& reference) {
    if (!event.has_timestamp()) {
        return std::nullopt;
    }
    // A bundle that names no clock is treated as clock 0, whose stamps are used as boot time
    // directly.
    const int clock = bundle.has_ftrace_clock() ? static_cast<int>(bundle.ftrace_clock()) : 0;
    const std::uint64_t t = event.timestamp();
    unsigned __int128 boot_time = 0;
    // These clocks are mapped through the bundle's pair of stamps taken on both clocks. With an
    // ftrace stamp of 100 and a boot stamp of 1100, an event at 150 has boot time 1150. An event
    // older than the pair, or a bundle lacking either stamp, has no time.
    if (clock >= 1 && clock <= 3) {
        // The offsets are compared and applied as unsigned values.
        const auto ftrace_time = static_cast<std::uint64_t>(bundle.ftrace_timestamp());
        const auto boot_stamp = static_cast<std::uint64_t>(bundle.boot_timestamp());
        if (!bundle.has_ftrace_timestamp() || !bundle.has_boot_timestamp() || t < ftrace_time) {
            return std::nullopt;
        }
        boot_time = static_cast<unsigned __int128>(t - ftrace_time) + boot_stamp;
    } else if (clock == 0) {
        boot_time = t;
    } else {
        // Other clock values have no mapping to boot time, and the caller counts the event as
        // dropped.
        return std::nullopt;
    }
    return perfetto_boot_time_to_capture_time(boot_time, reference);
}

std::optional<timestamp_tuple_t> perfetto_energy_sample_capture_time(
    const ::perfetto::protos::PowerRails::EnergyData& sample,
    const std::optional<perfetto_clock_reference_t>& reference) {
    // Milliseconds become nanoseconds. Widening before the multiplication keeps large stamps from
    // wrapping.
    return perfetto_boot_time_to_capture_time(static_cast<unsigned __int128>(sample.timestamp_ms()) * 1'000'000,
                                              reference);
}

void estate_perfetto_conversion_t::ftrace_events(const ::perfetto::protos::FtraceEventBundle& bundle) {
    for (const ::perfetto::protos::FtraceEvent& event : bundle.event()) {
        // Time is checked before the event type, so an untimed event of a kind not handled below
        // also counts as dropped. A timed event of such a kind is passed over without being
        // counted.
        if (!event.has_timestamp()) {
            CORLITH_LOG(warn) << "FtraceEvent event recorded without timestamp";
            ++dropped_tracepoints_;
            continue;
        }
        // Without a clock reference this yields nothing for any event, so the whole bundle ends up
        // in the drop count.
        const std::optional<timestamp_tuple_t> time = perfetto_ftrace_event_capture_time(bundle, event, reference_);
        if (!time) {
            ++dropped_tracepoints_;
            continue;
        }
        if (event.has_gpu_frequency()) {
            const auto& gpu = event.gpu_frequency();
            if (!gpu.has_gpu_id()) {
                CORLITH_LOG(warn) << "GpuFrequencyFtrace event recorded without gpu_id";
                ++dropped_tracepoints_;
                continue;
            }
            if (!gpu.has_state()) {
                CORLITH_LOG(warn) << "GpuFrequencyFtrace event recorded without state";
                ++dropped_tracepoints_;
                continue;
            }
            // Each GPU id gets its own series, created at its first complete sample so that GPUs
            // without samples leave no empty series.
            auto found = gpu_clock_series_.find(gpu.gpu_id());
            if (found == gpu_clock_series_.end()) {
                const pass_two::counter_key_t key = new_series(series_description(
                    "GPU Clock", "Frequency (Device #" + std::to_string(gpu.gpu_id()) + ")",
                    "GPU clock frequency in Hz", "Hz", basic_device_type_t::gpu));
                found = gpu_clock_series_.emplace(gpu.gpu_id(), key).first;
            }
            value(*time, std::nullopt, found->second, gpu_frequency_hz(gpu.state()));
        } else if (event.has_cpu_frequency()) {
            const auto& cpu = event.cpu_frequency();
            if (!cpu.has_cpu_id()) {
                CORLITH_LOG(warn) << "CpuFrequencyFtrace event recorded without cpu_id";
                ++dropped_tracepoints_;
                continue;
            }
            if (!cpu.has_state()) {
                CORLITH_LOG(warn) << "CpuFrequencyFtrace event recorded without state";
                ++dropped_tracepoints_;
                continue;
            }
            // All cores share one series; the core number travels with each value instead. The
            // core settings must be filled in before new_series, which copies the description into
            // the sink's record.
            if (!cpu_clock_series_) {
                counter_basic_properties_t description = series_description(
                    "CPU Clock", "Frequency", "CPU clock frequency in Hz", "Hz", basic_device_type_t::cpu);
                description.core_count = static_cast<std::uint32_t>(core_count_ < 0 ? 0 : core_count_);
                description.average_cores = true;
                cpu_clock_series_ = new_series(description);
            }
            // The state is scaled from kHz to Hz: 1'800'000 becomes 1'800'000'000. It is widened
            // first because 5'000'000 kHz would already exceed 32 bits.
            value(*time, cpu.cpu_id(), *cpu_clock_series_, static_cast<std::uint64_t>(cpu.state()) * 1'000);
        }
    }
}

void estate_perfetto_conversion_t::power_rails(const ::perfetto::protos::PowerRails& rails) {
    // Descriptors are handled before samples, so a packet carrying both can use its own rails at
    // once. The first complete descriptor for an index wins and repeats are ignored.
    for (const auto& descriptor : rails.rail_descriptor()) {
        if (!descriptor.has_index() || !descriptor.has_rail_name() ||
            power_rail_series_.count(descriptor.index()) != 0) {
            continue;
        }
        std::string title = "Power";
        if (descriptor.has_subsys_name() && !descriptor.subsys_name().empty()) {
            title += " - " + descriptor.subsys_name();
        }
        counter_basic_properties_t description =
            series_description(std::move(title), descriptor.rail_name(),
                               "On-device power rail monitor for " + descriptor.rail_name(), "watt",
                               basic_device_type_t::system_wide);
        // Values are stored in millionths of the displayed unit, which lets integer counters hold
        // fractions of a watt.
        description.multiplier = 1e-6;
        power_rail_series_.emplace(descriptor.index(), new_series(description));
    }
    for (const auto& sample : rails.energy_data()) {
        if (!sample.has_index() || !sample.has_timestamp_ms() || !sample.has_energy()) {
            ++dropped_power_rails_;
            continue;
        }
        // Power needs two readings, so the first sample of a rail only sets the baseline. That
        // happens even before the rail's descriptor has been seen.
        const auto [history, first] =
            energy_history_.try_emplace(sample.index(), sample.timestamp_ms(), sample.energy());
        if (first) {
            continue;
        }
        // The pair is copied, not bound by reference; otherwise the update of the history below
        // would overwrite the previous reading before the power is computed.
        const auto [previous_ms, previous_energy] = history->second;
        // Repeated or older times and falling energy are ignored uncounted, and the baseline
        // stays. This rules out a division by zero and unsigned wrap-around below. Unchanged
        // energy passes and gives a power of 0.
        if (sample.timestamp_ms() <= previous_ms || sample.energy() < previous_energy) {
            continue;
        }
        // The baseline advances before the remaining checks, so a sample dropped below still
        // serves as the starting point for the next one.
        history->second = {sample.timestamp_ms(), sample.energy()};
        const std::optional<timestamp_tuple_t> time = perfetto_energy_sample_capture_time(sample, reference_);
        if (!time) {
            ++dropped_power_rails_;
            continue;
        }
        const auto series = power_rail_series_.find(sample.index());
        if (series == power_rail_series_.end()) {
            CORLITH_LOG(debug) << "Ignoring power rail event with index (" << sample.index()
                               << ") as its rail descriptor hasn't been seen";
            ++dropped_power_rails_;
            continue;
        }
        // Energy gained per millisecond, times 1'000, is the gain per second: 500 units over 250
        // ms give 2'000, shown as 0.002 watt. The 128-bit product cannot overflow for 64-bit
        // energies.
        const unsigned __int128 power = static_cast<unsigned __int128>(sample.energy() - previous_energy) * 1'000 /
                                        (sample.timestamp_ms() - previous_ms);
        // Counter events hold signed 64-bit values, so a larger result is dropped rather than
        // turned negative.
        if (power > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
            ++dropped_power_rails_;
            continue;
        }
        value(*time, std::nullopt, series->second, static_cast<std::uint64_t>(power));
    }
}

// The sink learns the definition before the key is returned, so no value can be queued under a key
// that is still undefined.
pass_two::counter_key_t estate_perfetto_conversion_t::new_series(const counter_basic_properties_t& description) {
    const pass_two::counter_key_t key = keys_.take();
    counter_record_t record;
    record.common.basic_properties = description;
    sink_.define_counter(key, record);
    return key;
}

// The core is empty for series that are not split by core, which here means GPU clocks and power
// rails.
void estate_perfetto_conversion_t::value(const timestamp_tuple_t& time, std::optional<std::uint32_t> core,
                                         pass_two::counter_key_t key, std::uint64_t value) {
    pass_two::counter_event_t<pass_two::task_id_t> event;
    event.core = core;
    event.key = key;
    event.value = static_cast<std::int64_t>(value);
    sink_.enqueue(time, std::move(event));
}

void estate_perfetto_conversion_t::finish() {
    const auto warn = [this](const char* title, std::string text, std::uint32_t category) {
        // These warnings concern the capture as a whole, so they bypass the timed queue used for
        // skipped runs.
        sink_.add_warning(jubrelformat::db::capture_warning_t{title, std::move(text), category, 0});
    };
    // Excludes the drop reports below: the counters grow only inside handlers whose packets also
    // set data_seen_.
    if (!data_seen_) {
        warn(perfetto_timeline_error_title, perfetto_no_data_text, cam_category);
    }
    if (dropped_tracepoints_ > 0) {
        warn("Perfetto Tracepoint",
             "Some tracepoint events from the perfetto stream were dropped: " + std::to_string(dropped_tracepoints_),
             corruption_category);
    }
    if (dropped_power_rails_ > 0) {
        warn("Perfetto Power Rails",
             "Some power rail events from the perfetto stream were dropped: " + std::to_string(dropped_power_rails_),
             corruption_category);
    }
    if (dropped_render_stages_ > 0) {
        warn("Perfetto Render Stages",
             "Some render stage events from the perfetto stream were dropped: " +
                 std::to_string(dropped_render_stages_),
             corruption_category);
    }
}

}  // namespace corlith::jubrelformat::external
