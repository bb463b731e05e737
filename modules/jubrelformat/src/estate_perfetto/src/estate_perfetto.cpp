#include "jubrelformat/estate_perfetto/estate_perfetto.h"

namespace corlith::jubrelformat::external {

namespace pf = ds::perfetto;

namespace {

/// The number of `key` in `numbers`, and whether it is new (numbers count
/// from 1 in order of first appearance).
template <typename map_t, typename key_t>
std::pair<std::uint64_t, bool> number_of(map_t& numbers, const key_t& key) {
    const auto [it, added] = numbers.try_emplace(key, numbers.size() + 1);
    return {it->second, added};
}

}  // namespace

void estate_perfetto_t::process_block(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t left = size;
    while (left != 0) {
        pf::trace_packet_feed_result_t fed = pf::trace_packet_parser_feed(parser_, bytes, left);
        if (fed.packet) {
            process_packet(*fed.packet);
        }
        bytes = fed.rest;
        left = fed.rest_length;
    }
}

void estate_perfetto_t::process_packet(const pf::trace_packet_t& packet) {
    const pf::sequence_packet_t step = sequences_.begin_packet(packet);
    if (!step.used) {
        if (step.starts_skipped_run) {
            consumer_.add_warning(last_packet_time_, perfetto_timeline_error_title, perfetto_missing_state_text);
        }
        return;
    }
    packet_time_valid_ = step.timestamp.has_value();
    if (packet_time_valid_) {
        last_packet_time_ = *step.timestamp;
    }
    switch (packet.data_case()) {
        case pf::trace_packet_t::kGpuRenderStageEvent:
            render_stage_event(packet.gpu_render_stage_event());
            data_seen_ = true;
            break;
        case pf::trace_packet_t::kFtraceEvents:
            for (const auto& event : packet.ftrace_events().event()) {
                if (const auto time = perfetto_ftrace_event_capture_time(packet.ftrace_events(), event, reference_)) {
                    consumer_.extend_time_range(*time);
                }
            }
            data_seen_ = true;
            break;
        case pf::trace_packet_t::kPowerRails:
            for (const auto& sample : packet.power_rails().energy_data()) {
                if (!sample.has_index() || !sample.has_timestamp_ms() || !sample.has_energy()) {
                    continue;
                }
                if (const auto time = perfetto_energy_sample_capture_time(sample, reference_)) {
                    consumer_.extend_time_range(*time);
                }
            }
            data_seen_ = true;
            break;
        default:
            break;
    }
}

void estate_perfetto_t::render_stage_event(const ::perfetto::protos::GpuRenderStageEvent& event) {
    if (!packet_time_valid_) {
        // Off the raw monotonic clock (boot time is the trace service's
        // default) a render stage cannot be placed: it is dropped, and the
        // end of the stream says so.
        ++dropped_render_stages_;
        return;
    }
    // A new GPU, context or queue is described to the later passes: the
    // piece that holds its first event is kept even without other times.
    const auto [gpu, new_gpu] = number_of(gpus_, event.gpu_id());
    const auto [context, new_context] = number_of(contexts_, std::make_pair(gpu, event.context()));
    const auto [queue, new_queue] = number_of(queues_, std::make_pair(context, event.hw_queue_iid()));
    (void)queue;
    if (new_gpu || new_context || new_queue) {
        consumer_.mark_warning();
    }
    consumer_.extend_time_range(last_packet_time_);
}

void estate_perfetto_t::finish() {
    if (!data_seen_ || dropped_render_stages_ > 0) {
        // The untimed end-of-stream warnings mark the piece.
        consumer_.mark_warning();
    }
}

}  // namespace corlith::jubrelformat::external
