#include "core/types/annotation_message.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"

namespace corlith {
namespace {

namespace events = jubrelformat::events;

const std::string& encoding_context() {
    static const std::string context = "Invalid encoding in annotation data";
    return context;
}

[[noreturn]] void payload_too_short() {
    throw codec_exception_t(codec_error_code_t::input_too_short, encoding_context());
}

/// The largest received key whose stored form (key + 0x10000) still fits.
constexpr std::uint32_t max_received_key = 0xFFFFFFFFu - annotation_counter_key_offset;

/// Reads the fields of one payload in order.
class payload_reader_t {
public:
    explicit payload_reader_t(std::span<const std::uint8_t> payload) noexcept : payload_(payload) {}

    std::int64_t int64() { return read_annotation_int64(payload_, position_); }
    std::int32_t int32() { return read_annotation_int32(payload_, position_); }
    std::uint32_t uint32() { return static_cast<std::uint32_t>(int32()); }

    /// Four bytes b0 b1 b2 b3 giving b3 << 24 | b0 << 16 | b1 << 8 | b2.
    std::uint32_t colour() {
        if (remaining() < 4) {
            payload_too_short();
        }
        const std::uint8_t* b = payload_.data() + position_;
        position_ += 4;
        return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) |
               std::uint32_t{b[2]};
    }

    /// All remaining bytes, without a NUL that ends the payload.
    std::string text() {
        std::size_t end = payload_.size();
        if (end > position_ && payload_[end - 1] == 0) {
            --end;
        }
        std::string result = end > position_ ? bytes_as_text(position_, end) : std::string();
        position_ = payload_.size();
        return result;
    }

    /// The bytes up to the next NUL, which is consumed; to the end of the
    /// payload when none follows.
    std::string zero_ended_text() {
        const auto begin = payload_.begin() + static_cast<std::ptrdiff_t>(position_);
        const auto nul = std::find(begin, payload_.end(), std::uint8_t{0});
        const auto end = static_cast<std::size_t>(nul - payload_.begin());
        std::string result = bytes_as_text(position_, end);
        position_ = nul == payload_.end() ? end : end + 1;
        return result;
    }

    std::vector<std::uint8_t> rest() {
        std::vector<std::uint8_t> result(payload_.begin() + static_cast<std::ptrdiff_t>(position_), payload_.end());
        position_ = payload_.size();
        return result;
    }

    /// A count, then that many 32-bit values. Each value takes at least one
    /// byte, so the bytes present bound what is reserved.
    std::vector<std::uint32_t> uint32_list() {
        const std::uint32_t count = uint32();
        std::vector<std::uint32_t> values;
        values.reserve(std::min<std::size_t>(count, remaining()));
        for (std::uint32_t i = 0; i < count; ++i) {
            values.push_back(uint32());
        }
        return values;
    }

    /// A received counter key in its stored form. A key whose stored form
    /// does not fit is bad input from the client (code 3).
    std::uint32_t counter_key() {
        const std::uint32_t key = uint32();
        if (key > max_received_key) {
            throw codec_exception_t(codec_error_code_t::invalid_activity_counter_value,
                                    "Invalid counter key in annotation data");
        }
        return key + annotation_counter_key_offset;
    }

    [[nodiscard]] std::size_t remaining() const noexcept { return payload_.size() - position_; }

private:
    std::string bytes_as_text(std::size_t begin, std::size_t end) const {
        return std::string(reinterpret_cast<const char*>(payload_.data()) + begin, end - begin);
    }

    std::span<const std::uint8_t> payload_;
    std::size_t position_ = 0;
};

/// Reads the timestamp of a timed message and advances the stream's time.
std::uint64_t timed(annotation_decoding_state_t& state, payload_reader_t& reader) {
    const auto timestamp = static_cast<std::uint64_t>(reader.int64());
    state.clock_source = clock_source_t::monotonic;
    state.largest_timestamp = std::max(state.largest_timestamp, timestamp);
    return timestamp;
}

timestamp_tuple_t monotonic_at(std::uint64_t timestamp) noexcept {
    return timestamp_tuple_t{clock_source_t::monotonic, timestamp};
}

/// The time of a definition: the stream's time so far, (none, 0) before any
/// timed message.
timestamp_tuple_t stream_time(const annotation_decoding_state_t& state) noexcept {
    return timestamp_tuple_t{state.clock_source, state.largest_timestamp};
}

counter_class_t class_of_code(std::int32_t code) noexcept {
    switch (code) {
        case 2:
            return counter_class_t::absolute;
        case 3:
            return counter_class_t::activity;
        case 4:
            return counter_class_t::incident;
        default:
            return counter_class_t::delta;
    }
}

counter_display_t display_of_code(std::int32_t code) noexcept {
    switch (code) {
        case 1:
            return counter_display_t::average;
        case 3:
            return counter_display_t::hertz;
        case 4:
            return counter_display_t::maximum;
        case 5:
            return counter_display_t::minimum;
        default:
            return counter_display_t::accumulate;
    }
}

series_composition_t composition_of_code(std::int32_t code) noexcept {
    switch (code) {
        case 2:
            return series_composition_t::overlay;
        case 3:
            return series_composition_t::log10;
        default:
            return series_composition_t::stacked;
    }
}

graph_rendering_type_t rendering_of_code(std::int32_t code) noexcept {
    switch (code) {
        case 2:
            return graph_rendering_type_t::line;
        case 3:
            return graph_rendering_type_t::bar;
        default:
            return graph_rendering_type_t::filled;
    }
}

events::annotation_counter_definition_t counter_definition(payload_reader_t& reader) {
    events::annotation_counter_definition_t definition;
    definition.key = reader.counter_key();
    counter_basic_properties_t& properties = definition.properties;
    (void)reader.int32();
    properties.counter_class = class_of_code(reader.int32());
    properties.counter_display = display_of_code(reader.int32());
    const std::int32_t modifier = reader.int32();
    properties.multiplier = modifier < 2 ? 1.0 : 1.0 / static_cast<double>(modifier);
    properties.series_composition = composition_of_code(reader.int32());
    properties.graph_rendering_type = rendering_of_code(reader.int32());
    properties.average_selection = reader.int32() != 0;
    (void)reader.int32();
    properties.percentage = reader.int32() != 0;
    const std::uint32_t activity_count = reader.uint32();
    (void)reader.int32();
    properties.colour = reader.colour();
    // Every activity takes at least the four bytes of its colour.
    properties.activities.reserve(std::min<std::size_t>(activity_count, reader.remaining() / 4));
    for (std::uint32_t i = 0; i < activity_count; ++i) {
        counter_activity_t activity;
        activity.name = reader.zero_ended_text();
        activity.colour = reader.colour();
        properties.activities.push_back(std::move(activity));
    }
    properties.title = reader.zero_ended_text();
    properties.name = reader.zero_ended_text();
    properties.units = reader.zero_ended_text();
    properties.description = reader.text();
    properties.device_type = device_type_t{basic_device_type_t::system_wide, ""};
    properties.is_process_counter = is_process_counter_t::yes;
    properties.core_count = 0;
    properties.average_cores = false;
    return definition;
}

}  // namespace

std::int64_t read_annotation_int64(std::span<const std::uint8_t> payload, std::size_t& position) {
    if (position > payload.size()) {
        payload_too_short();
    }
    const auto value = unpack_int_checked<std::int64_t>(payload.subspan(position), encoding_context());
    position += value.length;
    return value.value;
}

std::int32_t read_annotation_int32(std::span<const std::uint8_t> payload, std::size_t& position) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_annotation_int64(payload, position)));
}

jubrelformat::events::annotation_event_t decode_annotation_event(annotation_decoding_state_t& state,
                                                                 std::uint8_t type,
                                                                 std::span<const std::uint8_t> payload) {
    payload_reader_t reader(payload);
    events::annotation_event_t event;
    timestamp_tuple_t time;
    bool has_time = true;
    const std::uint32_t pid = state.pid;
    const std::uint32_t tid = state.tid;

    switch (type) {
        case 1: {
            events::annotation_text_event_t text;
            time = monotonic_at(timed(state, reader));
            text.channel = reader.int32();
            text.text = reader.text();
            event = std::move(text);
            break;
        }
        case 2: {
            events::annotation_text_event_t text;
            time = monotonic_at(timed(state, reader));
            text.channel = reader.int32();
            text.colour = reader.colour();
            text.text = reader.text();
            event = std::move(text);
            break;
        }
        case 3: {
            events::annotation_text_name_channel_event_t name;
            time = monotonic_at(timed(state, reader));
            name.channel = reader.int32();
            name.group = reader.int32();
            name.name = reader.text();
            event = std::move(name);
            break;
        }
        case 4: {
            events::annotation_text_name_group_event_t name;
            time = monotonic_at(timed(state, reader));
            name.group = reader.int32();
            name.name = reader.text();
            event = std::move(name);
            break;
        }
        case 5: {
            events::annotation_visual_event_t visual;
            time = monotonic_at(timed(state, reader));
            visual.text = reader.zero_ended_text();
            visual.data = reader.rest();
            event = std::move(visual);
            break;
        }
        case 6: {
            events::annotation_bookmark_event_t bookmark;
            time = monotonic_at(timed(state, reader));
            bookmark.text = reader.text();
            event = std::move(bookmark);
            break;
        }
        case 7: {
            events::annotation_bookmark_event_t bookmark;
            time = monotonic_at(timed(state, reader));
            bookmark.colour = reader.colour();
            bookmark.text = reader.text();
            event = std::move(bookmark);
            break;
        }
        case 8:
            event = counter_definition(reader);
            has_time = false;
            break;
        case 9: {
            events::counter_event_t counter;
            time = monotonic_at(static_cast<std::uint64_t>(reader.int64()));
            (void)reader.int32();
            counter.key = reader.counter_key();
            counter.value = reader.int64();
            event = counter;
            break;
        }
        case 10: {
            time = monotonic_at(static_cast<std::uint64_t>(reader.int64()));
            (void)reader.int32();
            const std::uint32_t key = reader.counter_key();
            const std::int32_t activity = reader.int32();
            const std::int32_t activity_tid = reader.int32();
            if (activity != 0) {
                events::activity_switch_event_t change;
                change.key = key;
                change.activity = activity;
                change.activity_tid = activity_tid;
                event = change;
            } else {
                events::activity_stop_event_t stop;
                stop.key = key;
                stop.activity_tid = activity_tid;
                event = stop;
            }
            break;
        }
        case 11: {
            events::cam_track_definition_event_t track;
            track.view_uid = reader.uint32();
            track.track_uid = reader.uint32();
            track.parent_track = reader.int32();
            track.name = reader.text();
            time = stream_time(state);
            event = std::move(track);
            break;
        }
        case 12: {
            events::cam_job_event_t job;
            job.view_uid = reader.uint32();
            job.job_uid = reader.uint32();
            job.track_uid = reader.uint32();
            time = monotonic_at(timed(state, reader));
            job.duration = static_cast<std::uint64_t>(reader.int64());
            job.colour = reader.colour();
            job.primary_dependency = reader.uint32();
            job.dependencies = reader.uint32_list();
            job.name = reader.text();
            event = std::move(job);
            break;
        }
        case 13: {
            events::cam_view_definition_event_t view;
            view.view_uid = reader.uint32();
            view.name = reader.text();
            time = stream_time(state);
            event = std::move(view);
            break;
        }
        case 14: {
            events::cam_job_start_event_t start;
            start.view_uid = reader.uint32();
            start.job_uid = reader.uint32();
            start.track_uid = reader.uint32();
            time = monotonic_at(timed(state, reader));
            start.colour = reader.colour();
            start.name = reader.text();
            event = std::move(start);
            break;
        }
        case 15: {
            events::cam_job_dependencies_event_t dependencies;
            dependencies.view_uid = reader.uint32();
            dependencies.job_uid = reader.uint32();
            time = monotonic_at(timed(state, reader));
            dependencies.primary_dependency = reader.uint32();
            dependencies.dependencies = reader.uint32_list();
            event = std::move(dependencies);
            break;
        }
        case 16: {
            events::cam_job_stop_event_t stop;
            stop.view_uid = reader.uint32();
            stop.job_uid = reader.uint32();
            time = monotonic_at(timed(state, reader));
            event = stop;
            break;
        }
        default:
            return event;
    }

    // Stamp the event with its time and the stream's header values.
    std::visit(
        [&](auto& decoded) {
            using decoded_t = std::decay_t<decltype(decoded)>;
            if constexpr (!std::is_same_v<decoded_t, std::monostate> &&
                          !std::is_same_v<decoded_t, events::annotation_counter_definition_t>) {
                decoded.time = time;
                decoded.pid = pid;
                decoded.tid = tid;
            }
        },
        event);

    if (has_time) {
        timestamp_tuple_extend(state.frame_index, time);
    }
    return event;
}

bool decode_annotation_message(annotation_decoding_state_t& state, std::uint8_t type,
                               std::span<const std::uint8_t> payload) {
    (void)decode_annotation_event(state, type, payload);
    return type == 8 || type == 11 || type == 13;
}

}  // namespace corlith
