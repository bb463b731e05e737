#include "jubrelformat/pass_one/external_frame_index_builder/external_frame_index_builder.h"

#include <stdexcept>
#include <utility>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "jubrelformat/estate_annotate/estate_annotate.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_perfetto/estate_perfetto.h"
#include "jubrelformat/external/estate_gpulayers_timeline.h"
#include "jubrelformat/external/estate_nerida_v1.h"

namespace corlith::jubrelformat::pass_one {

namespace {

constexpr std::uint64_t merge_window = 500'000'000;

/// a < b in the order of timestamp tuples (a tuple without clock is the
/// smallest).
bool tuple_less(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    return timestamp_tuple_compare(a, b) < 0;
}

}  // namespace

std::string_view external_protocol_line(external_protocol_t protocol) noexcept {
    switch (protocol) {
        case external_protocol_t::unrecognised: return "";
        case external_protocol_t::vantor_graphics_1: return "VANTOR_GRAPHICS 1";
        case external_protocol_t::annotate_1: return "ANNOTATE 1";
        case external_protocol_t::annotate_2: return "ANNOTATE 2";
        case external_protocol_t::annotate_3: return "ANNOTATE 3";
        case external_protocol_t::annotate_4: return "ANNOTATE 4";
        case external_protocol_t::annotate_5: return "ANNOTATE 5";
        case external_protocol_t::nerida_v1: return "NERIDA_V1";
        case external_protocol_t::ftrace_1: return "FTRACE 1";
        case external_protocol_t::ftrace_2: return "FTRACE 2";
        case external_protocol_t::perfetto: return "PERFETTO";
        case external_protocol_t::vantor_gpu_timeline: return "VANTOR_GPU_TIMELINE";
    }
    return "";
}

bool external_protocol_is_sortable(external_protocol_t protocol) noexcept {
    const auto value = static_cast<std::uint32_t>(protocol);
    return value < 10 && ((0x37CU >> value) & 1U) != 0;
}

std::vector<sub_frame_entry_t> timestamp_tracking_external_event_consumer_t::take_sub_frame_entries(
    std::uint64_t frame_length) {
    const std::uint64_t start_message_offset = builder_.start_message_offset;
    CORLITH_CHECK(start_message_offset <= frame_length);
    if (start_message_offset < frame_length) {
        const bool current_valid = builder_.current_range.has_value;
        CORLITH_CHECK((start_message_offset == 0) || !current_valid);
        frame_index_add_cut(builder_, cut_offset_t{frame_length, std::nullopt});
    }
    std::vector<sub_frame_entry_t> result;
    result.reserve(builder_.entries.size());
    for (const external_frame_index_entry_t& entry : builder_.entries) {
        result.push_back(sub_frame_entry_t{entry.earliest, entry.latest, entry.start_offset, entry.length,
                                           entry.untimed, entry.error});
    }
    builder_ = external_frame_index_builder_t{};
    return result;
}

bool external_ranges_mergeable(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    if (a.clock_source != b.clock_source) {
        return false;
    }
    switch (a.clock_source) {
        case clock_source_t::none:
            return true;
        case clock_source_t::monotonic_delta: {
            const auto difference = static_cast<std::int64_t>(b.timestamp) - static_cast<std::int64_t>(a.timestamp);
            const std::uint64_t magnitude = difference < 0 ? 0 - static_cast<std::uint64_t>(difference)
                                                           : static_cast<std::uint64_t>(difference);
            return magnitude < merge_window;
        }
        default:
            return b.timestamp - a.timestamp < merge_window;
    }
}

void add_external_range(bool merge_allowed, state::timestamp_tracker_t& tracker,
                        std::vector<external_index_entry_t>& entries, const state::sub_frame_address& address,
                        const std::optional<timestamp_tuple_t>& earliest,
                        const std::optional<timestamp_tuple_t>& latest) {
    if (earliest && latest) {
        (void)tracker.track_clock_timestamp(earliest->clock_source, earliest->timestamp);
        (void)tracker.track_clock_timestamp(latest->clock_source, latest->timestamp);
        if (merge_allowed && !entries.empty()) {
            external_index_entry_t& previous = entries.back();
            if (!previous.inherited && previous.message_address.file_index == address.file_index &&
                previous.message_address.offset + previous.message_address.length == address.offset &&
                !tuple_less(*earliest, previous.latest) && external_ranges_mergeable(previous.earliest, *latest)) {
                previous.message_address.length += address.length;
                previous.latest = *latest;
                return;
            }
        }
        entries.push_back(external_index_entry_t{address, *earliest, *latest, false});
        return;
    }
    const timestamp_tuple_t last = entries.empty() ? timestamp_tuple_t{} : entries.back().latest;
    entries.push_back(external_index_entry_t{address, last, last, true});
}

pass_one_estate_factory_t default_pass_one_estate_factory(pass_one_estate_inputs_t inputs) {
    if (!inputs.vantor_machines) {
        inputs.vantor_machines = std::make_shared<std::map<vm_uid_t, external::vntr_machine_t>>();
    }
    return [inputs](const properties& stream,
                    timestamp_tracking_external_event_consumer_t& consumer)
               -> std::unique_ptr<external::external_protocol_processor_t> {
        switch (stream.protocol_type) {
            case external_protocol_t::ftrace_1:
                return std::make_unique<external::estate_ftrace_v1_t>(consumer);
            case external_protocol_t::ftrace_2: {
                static const std::optional<ds::ftrace::header_event_format_t> no_header_event;
                static const std::optional<std::vector<ds::ftrace::tracepoint_field_t>> no_header_page;
                const external::ftrace_page_layout_t layout = external::make_ftrace_page_layout(
                    inputs.header_event != nullptr ? *inputs.header_event : no_header_event,
                    inputs.header_page != nullptr ? *inputs.header_page : no_header_page);
                return external::make_ftrace_page_time_estate(
                    consumer, layout, static_cast<std::uint32_t>(stream.channel.protocol_ordinal));
            }
            case external_protocol_t::perfetto:
                return std::make_unique<external::estate_perfetto_t>(consumer, inputs.perfetto_reference);
            case external_protocol_t::vantor_graphics_1: {
                auto [machine, made] = inputs.vantor_machines->try_emplace(stream.channel.vm_uid);
                if (made) {
                    machine->second.counters = inputs.vantor_counters;
                }
                using vntr_consumer_t = external::vntr_time_range_consumer_t<timestamp_tracking_external_event_consumer_t>;
                return std::make_unique<external::estate_vntr_uds_data_t<vntr_consumer_t>>(machine->second,
                                                                                         vntr_consumer_t(consumer));
            }
            case external_protocol_t::annotate_1:
            case external_protocol_t::annotate_2:
            case external_protocol_t::annotate_3:
            case external_protocol_t::annotate_4:
            case external_protocol_t::annotate_5:
                return std::make_unique<external::estate_annotate_pass_one_t>(
                    static_cast<int>(stream.protocol_type) - 1, consumer);
            case external_protocol_t::nerida_v1:
                return std::make_unique<external::estate_nerida_v1_pass_one_t>(consumer);
            case external_protocol_t::vantor_gpu_timeline:
                return std::make_unique<external::estate_gpulayers_timeline_pass_one_t>(
                    external::gpulayers_timeline_pass_one_sink_t(consumer), stream.channel.sequence);
            default:
                return nullptr;
        }
    };
}

external_frame_index_builder_results_t process_external_frames_to_intermediate_state(
    state::timestamp_tracker_t& tracker, const std::map<properties, std::vector<state::sub_frame_address>>& pieces,
    capture::data_mapping_set_t& data_files, const pass_one_estate_factory_t& estates,
    std::map<vm_uid_t, external::vntr_machine_t>* vantor_machines) {
    external_frame_index_builder_results_t results;
    for (const auto& [stream, messages] : pieces) {
        if (stream.protocol_type == external_protocol_t::unrecognised) {
            continue;
        }
        timestamp_tracking_external_event_consumer_t consumer;
        std::unique_ptr<external::external_protocol_processor_t> estate = estates(stream, consumer);
        if (estate == nullptr) {
            CORLITH_LOG(warn) << "External stream \"" << external_protocol_line(stream.protocol_type)
                              << "\" skipped: this build does not read it";
            continue;
        }
        const bool sortable = external_protocol_is_sortable(stream.protocol_type);
        external_intermediate_stream_t built;
        built.sortable = sortable;
        built.entries.reserve(messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const state::sub_frame_address& message = messages[i];
            const std::span<const std::uint8_t> bytes =
                data_files.data_mapping_subspan(message.file_index, message.offset, message.length);
            estate->process_block(bytes.data(), bytes.size());
            if (i + 1 == messages.size()) {
                estate->finish();
            }
            const std::vector<sub_frame_entry_t> sub_frame_entries = consumer.take_sub_frame_entries(message.length);
            CORLITH_CHECK(!sub_frame_entries.empty());
            if (sortable) {
                for (const sub_frame_entry_t& entry : sub_frame_entries) {
                    if (entry.offset >= message.length || entry.offset + entry.length > message.length) {
                        throw std::invalid_argument("Invalid sub-frame address");
                    }
                    const state::sub_frame_address address{message.file_index, message.offset + entry.offset,
                                                           entry.length};
                    if (!entry.no_time) {
                        built.timed = true;
                        add_external_range(true, tracker, built.entries, address, entry.earliest, entry.latest);
                    } else if (entry.descriptive) {
                        built.timed = true;
                        add_external_range(true, tracker, built.entries, address, timestamp_tuple_t{},
                                           timestamp_tuple_t{});
                    } else {
                        add_external_range(true, tracker, built.entries, address, std::nullopt, std::nullopt);
                    }
                }
            } else {
                std::optional<timestamp_tuple_t> earliest;
                std::optional<timestamp_tuple_t> latest;
                for (const sub_frame_entry_t& entry : sub_frame_entries) {
                    if (entry.descriptive) {
                        built.timed = true;
                    }
                    if (entry.no_time) {
                        continue;
                    }
                    built.timed = true;
                    if (!earliest || tuple_less(entry.earliest, *earliest)) {
                        earliest = entry.earliest;
                    }
                    if (!latest || tuple_less(*latest, entry.latest)) {
                        latest = entry.latest;
                    }
                }
                add_external_range(false, tracker, built.entries, message, earliest, latest);
            }
        }
        estate.reset();
        if (built.timed && !built.entries.empty()) {
            results.streams.emplace(stream, std::move(built));
        }
    }
    if (vantor_machines != nullptr) {
        flush_opencl_machines(*vantor_machines, results.opencl_start_times);
    }
    return results;
}

void flush_opencl_machines(std::map<vm_uid_t, external::vntr_machine_t>& machines,
                           std::map<vm_uid_t, timestamp_tuple_t>& start_times) {
    for (auto& [vm, machine] : machines) {
        if (!machine.opencl) {
            continue;
        }
        timestamp_tracking_external_event_consumer_t consumer;
        external::opencl::opencl_timestamp_sink_t<timestamp_tracking_external_event_consumer_t> sink(consumer);
        external::opencl::finalise_opencl_jobs(
            *machine.opencl, sink,
            [&consumer](external::opencl::cam_track_uid_t, external::opencl::cam_track_uid_t, const std::string&) {
                consumer.mark_descriptive();
            });
        std::optional<timestamp_tuple_t> earliest;
        for (const sub_frame_entry_t& entry : consumer.take_sub_frame_entries(1)) {
            if (entry.no_time || entry.earliest.clock_source == clock_source_t::none) {
                continue;
            }
            if (!earliest || tuple_less(entry.earliest, *earliest)) {
                earliest = entry.earliest;
            }
        }
        if (earliest) {
            start_times.emplace(vm, *earliest);
        }
    }
}

}  // namespace corlith::jubrelformat::pass_one
