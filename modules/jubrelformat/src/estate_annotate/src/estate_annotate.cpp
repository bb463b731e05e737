/*
 * Turns the records that the framing template hands over into what each conversion pass needs:
 * pieces with a time in the first, events and counter definitions in the second. Both record
 * handlers decode with the state that the header filled with thread and process id. In the second
 * pass a decoded message goes through std::visit into a converted event and on to the sink's
 * queue, while a counter definition goes straight to the sink. Undecodable client data makes a
 * handler return false, which ends that stream; other codec errors travel on to the caller.
 */
#include "jubrelformat/estate_annotate/estate_annotate.h"

#include <string>
#include <type_traits>
#include <variant>

#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::external {

namespace {

namespace p2 = pass_two;

/// The client's fault: a payload too short, an over-long packed integer or a
/// counter key that cannot be stored. Anything else is not ours to swallow.
bool is_bad_client_data(const codec_exception_t& error) noexcept {
    // Both record handlers ask this before they turn an exception into a warning. A code that
    // falls to the default is rethrown by them, so a new decoder error that a client can cause has
    // to be listed here or it leaves the handler as an exception.
    switch (error.codec_code()) {
        case codec_error_code_t::input_too_short:
        case codec_error_code_t::invalid_packed_int:
        case codec_error_code_t::invalid_activity_counter_value:
            return true;
        default:
            return false;
    }
}

// The thread id goes through a signed 32-bit value first, so 0xFFFFFFFF from the header becomes -1
// before it is cast to thread_id_t. The process id is kept as it is.
p2::task_id_t header_task(std::uint32_t pid, std::uint32_t tid) noexcept {
    return p2::task_id_t{pid, static_cast<p2::thread_id_t>(static_cast<std::int32_t>(tid))};
}

// Definitions and samples both build their key here; that shared kind is what lets a sample find
// the counter its client defined.
p2::counter_key_t annotation_key(std::uint32_t key) noexcept {
    return p2::counter_key_t{key, p2::counter_key_kind_t::annotation_series};
}

// Keeps order, length and duplicates; only the sign is reinterpreted, so 0xFFFFFFFF becomes -1.
std::vector<std::int32_t> as_signed(const std::vector<std::uint32_t>& ids) {
    std::vector<std::int32_t> result;
    result.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        result.push_back(static_cast<std::int32_t>(id));
    }
    return result;
}

// One overload for each alternative of the decoded variant. std::visit needs a match for every
// alternative, so a new message kind has to get its overload here. The arguments are rvalues
// because names and payloads are moved out of the decoded message, which is spent afterwards.
struct converter_t {
    converted_annotation_t operator()(std::monostate&&) const { return {}; }

    converted_annotation_t operator()(events::annotation_text_event_t&& e) const {
        return {e.time, p2::annotation_text_event_t<p2::task_id_t>{header_task(e.pid, e.tid),
                                                                  p2::annotation_channel_series, e.channel,
                                                                  e.colour, std::move(e.text)}};
    }
    converted_annotation_t operator()(events::annotation_text_name_channel_event_t&& e) const {
        return {e.time, p2::annotation_text_name_channel_event_t<p2::task_id_t>{
                            header_task(e.pid, e.tid), p2::annotation_channel_series,
                            static_cast<std::uint32_t>(e.group), e.channel, std::move(e.name)}};
    }
    converted_annotation_t operator()(events::annotation_text_name_group_event_t&& e) const {
        return {e.time, p2::annotation_text_name_group_event_t<p2::task_id_t>{
                            header_task(e.pid, e.tid), p2::annotation_channel_series,
                            static_cast<std::uint32_t>(e.group), std::move(e.name)}};
    }
    converted_annotation_t operator()(events::annotation_visual_event_t&& e) const {
        return {e.time, p2::annotation_visual_event_t<p2::task_id_t>{header_task(e.pid, e.tid), std::move(e.text),
                                                                    std::move(e.data)}};
    }
    converted_annotation_t operator()(events::annotation_bookmark_event_t&& e) const {
        return {e.time,
                p2::annotation_bookmark_event_t<p2::task_id_t>{header_task(e.pid, e.tid), e.colour, std::move(e.text)}};
    }
    // Has no event of its own: the second pass takes the definition out before it converts, and
    // this overload completes the visitor.
    converted_annotation_t operator()(events::annotation_counter_definition_t&&) const { return {}; }
    // The sample belongs to the sending thread, unlike the two activity events below, which carry
    // a thread id in the message.
    converted_annotation_t operator()(events::counter_event_t&& e) const {
        return {e.time, p2::counter_event_t<p2::task_id_t>{std::nullopt, header_task(e.pid, e.tid),
                                                          annotation_key(e.key), e.value}};
    }
    converted_annotation_t operator()(events::activity_switch_event_t&& e) const {
        // The activity belongs to the thread the client named, not to the
        // sending one.
        const p2::task_id_t task{std::nullopt, static_cast<p2::thread_id_t>(e.activity_tid)};
        return {e.time, p2::activity_switch_event_t<p2::task_id_t>{std::nullopt, task, annotation_key(e.key),
                                                                  static_cast<std::uint32_t>(e.activity), 0}};
    }
    converted_annotation_t operator()(events::activity_stop_event_t&& e) const {
        // The process is left empty, since the message names only a thread; the task has to be
        // built as in the switch event so that both refer to the same one.
        const p2::task_id_t task{std::nullopt, static_cast<p2::thread_id_t>(e.activity_tid)};
        return {e.time, p2::activity_stop_event_t<p2::task_id_t>{std::nullopt, task, annotation_key(e.key), 0}};
    }
    // The parent is stored unsigned, so a client's -1 arrives as 0xFFFFFFFF.
    converted_annotation_t operator()(events::cam_track_definition_event_t&& e) const {
        return {e.time, p2::cam_track_definition_event_t<p2::task_id_t>{
                            header_task(e.pid, e.tid), e.view_uid, static_cast<std::uint32_t>(e.parent_track),
                            e.track_uid, std::move(e.name)}};
    }
    // Job ids and dependencies become signed here, while view and track ids are passed on
    // unchanged. The empty string after the name is a field for which the message has no data.
    converted_annotation_t operator()(events::cam_job_event_t&& e) const {
        return {e.time, p2::cam_job_event_t<p2::task_id_t>{
                            e.view_uid, e.track_uid, static_cast<std::int32_t>(e.job_uid),
                            static_cast<std::int64_t>(e.duration), e.colour,
                            static_cast<std::int32_t>(e.primary_dependency), header_task(e.pid, e.tid),
                            std::move(e.name), std::string(), as_signed(e.dependencies)}};
    }
    converted_annotation_t operator()(events::cam_view_definition_event_t&& e) const {
        return {e.time, p2::cam_view_definition_event_t<p2::task_id_t>{header_task(e.pid, e.tid), e.view_uid,
                                                                      std::move(e.name)}};
    }
    converted_annotation_t operator()(events::cam_job_start_event_t&& e) const {
        return {e.time, p2::cam_job_start_event_t<p2::task_id_t>{e.view_uid, e.track_uid,
                                                                static_cast<std::int32_t>(e.job_uid), e.colour,
                                                                header_task(e.pid, e.tid), std::move(e.name),
                                                                std::string()}};
    }
    converted_annotation_t operator()(events::cam_job_dependencies_event_t&& e) const {
        return {e.time, p2::cam_job_dependencies_event_t<p2::task_id_t>{
                            e.view_uid, static_cast<std::int32_t>(e.job_uid),
                            static_cast<std::int32_t>(e.primary_dependency), header_task(e.pid, e.tid),
                            as_signed(e.dependencies)}};
    }
    converted_annotation_t operator()(events::cam_job_stop_event_t&& e) const {
        return {e.time, p2::cam_job_stop_event_t<p2::task_id_t>{e.view_uid, static_cast<std::int32_t>(e.job_uid),
                                                               header_task(e.pid, e.tid)}};
    }
};

}  // namespace

// An empty optional in the result means there is nothing to queue; it is not an error.
converted_annotation_t to_pass_two_event(events::annotation_event_t&& decoded) {
    return std::visit(converter_t{}, std::move(decoded));
}

bool annotation_pass_one_handler_t::on_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                              std::uint64_t end_offset) {
    // The decoder widens its own range by the message's time (if it has
    // one); that time is what this piece reports.
    state_.frame_index.current_range = timestamp_range_t{};
    bool definition = false;
    try {
        definition = decode_annotation_message(state_, type, payload);
    } catch (const codec_exception_t& error) {
        // Rethrown before the consumer is touched, so no warning or cut is recorded for an error
        // that is not the client's.
        if (!is_bad_client_data(error)) {
            throw;
        }
        // The unreadable record still closes its piece at its own end, and false moves the framing
        // to its failed state, so nothing after it is decoded.
        consumer_->mark_warning();
        consumer_->cut(end_offset);
        return false;
    }
    // Has a value only if the decoder met a time in this very record, because the range was
    // emptied before decoding.
    const timestamp_range_t& range = state_.frame_index.current_range;
    if (range.has_value) {
        // A view or track definition after a timed record carries the
        // stream's time, which is also the time of its event: replaying it
        // no earlier than that keeps the records before it from being
        // brought to the start of the replay with it.
        consumer_->extend_time_range(range.earliest);
    } else if (definition) {
        // A definition before any time, or a counter definition (which goes
        // to the counter map when it is read, not through the queue): an
        // empty time, so that it is replayed before every timed piece.
        consumer_->extend_time_range(timestamp_tuple_t{});
    }
    // The time is reported before the cut, so it counts for the piece that ends here. A record
    // with neither a time nor a definition is cut without one.
    consumer_->cut(end_offset);
    return true;
}

bool annotation_pass_two_handler_t::on_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                              std::uint64_t /*end_offset*/) {
    events::annotation_event_t decoded;
    try {
        decoded = decode_annotation_event(state_, type, payload);
    } catch (const codec_exception_t& error) {
        if (!is_bad_client_data(error)) {
            throw;
        }
        on_protocol_error();
        return false;
    }
    // Has to come before the conversion, which would return an empty result and lose the
    // definition. The key is stored twice: in the record, and with its kind as the key under which
    // the sink keeps it.
    if (auto* definition = std::get_if<events::annotation_counter_definition_t>(&decoded)) {
        counter_record_t record;
        record.common.basic_properties = std::move(definition->properties);
        record.key = static_cast<mostek_key_t>(definition->key);
        sink_.define_counter(annotation_key(definition->key), record);
        return true;
    }
    converted_annotation_t converted = to_pass_two_event(std::move(decoded));
    // A message that decodes to nothing is skipped, and the stream goes on.
    if (converted.event) {
        sink_.enqueue(converted.time, std::move(*converted.event));
    }
    return true;
}

// Serves unknown record types and undecodable payloads alike. The warning is identical each time,
// so the sink's check for equal ones leaves a single entry however many streams fail.
void annotation_pass_two_handler_t::on_protocol_error() {
    sink_.add_warning(db::capture_warning_t{std::string(annotation_error_title), std::string(annotation_error_text),
                                            annotation_error_category, annotation_error_severity});
}

}  // namespace corlith::jubrelformat::external
