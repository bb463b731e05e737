/*
 * Turns a chunked byte stream into typed layer events: the parser cuts out the records and calls
 * back one private visit overload per message. The first header's version decides whether anything
 * after it is converted. Submits set the time given to work that carries none of its own. A begun
 * render pass is held back until a frame, a submit, another begin or finish() sends it on, so that
 * continuations can still add to it. Chunks must come in stream order, followed by one finish(),
 * or the last render pass stays in the estate.
 */
#pragma once

// A "VANTOR_GPU_TIMELINE" stream: the length-prefixed records of a GPU
// timeline layer. The estate checks the stream's header, keeps the render
// pass that continuations may still extend and the time of the latest
// submit, and turns every message into one layer event for its sink. The
// same estate serves both passes: pass one's sink only widens the times of
// the current index entry and marks descriptive records, pass two's queues
// the events and writes the neural statistics at once.
//
// A message that breaks the stream's rules (one before the header, a second
// header, a data-graph message without its process map, a type outside its
// enumeration) is skipped with a warning naming the rule; the conversion goes
// on. A record that does not decode ends it (codec error).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/log.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/gpulayers_timeline/timeline_record_parser.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/external/gpulayers_timeline_event_converters.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::external {

/// Warning category and severity of the stream's warnings.
inline constexpr std::uint32_t gpulayers_timeline_warning_category = 25;
// The sinks below receive only a title and a text, so category and severity have to be added by
// whoever turns a warning into output. The program test expects them as "gpulayers_timeline" and
// "low".
inline constexpr std::uint32_t gpulayers_timeline_warning_severity = 0;

// The program test compares these titles and texts word for word with warnings.xml, so a change of
// wording has to be made in both places.
inline constexpr const char* gpulayers_unsupported_version_title = "Unsupported GPU Timeline Layer protocol version";
// Ends in a space because the version's name is appended. For a version without a name, such as 1,
// the warning ends right after that space.
inline constexpr const char* gpulayers_unsupported_version_text =
    "The version in the Header record is not supported: ";
inline constexpr const char* gpulayers_render_pass_skipped_title = "GPU Timeline Layer render pass skipped";
inline constexpr const char* gpulayers_render_pass_skipped_text =
    "A render pass was skipped because it came in the incorrect order";
inline constexpr const char* gpulayers_buffer_not_empty_title = "Protocol parser buffer is not empty";
inline constexpr const char* gpulayers_buffer_not_empty_text =
    "The gpulayers timeline processor has unprocessed buffered bytes";
// The text that goes with this title is the rule string handed to skip().
inline constexpr const char* gpulayers_message_skipped_title = "GPU Timeline Layer message skipped";
// Goes to the debug log only. It is not a warning, so it neither reaches warnings.xml nor marks
// the index entry in pass one.
inline constexpr const char* gpulayers_unexpected_stats_format = "Unexpected format for NXStats data";

/// What the estate needs of its sink: events with their raw times, untimed
/// warnings, and neural-statistics blobs.
template <typename S>
concept gpulayers_timeline_sink =
    requires(S& sink, const timestamp_tuple_t& time, std::string text, std::span<const std::uint8_t> data) {
        // Only the frame event is checked here. The estate emits every other event type as well,
        // so a sink whose emit is not generic passes the concept and then fails to compile inside
        // the estate.
        sink.emit(time, pass_two::frame_event_t{});
        sink.add_warning(text, text);
        sink.write_neural_stats(std::int64_t{}, std::uint64_t{}, std::uint64_t{}, data, std::int64_t{});
    };

// One estate serves one connection, because header state, pending pass and submit time all belong
// to a single stream. The visitor base is private, so only the estate itself can hand its visits
// to the parser.
template <gpulayers_timeline_sink Sink>
class estate_gpulayers_timeline_t final : public external_protocol_processor_t,
                                          private ds::gpulayers_timeline::timeline_record_visitor_t {
    using pid_map_message_t = ds::gpulayers_timeline::pb::PidMap;

public:
    /// `stream_id` is the connection's sequence number.
    estate_gpulayers_timeline_t(Sink sink, std::int32_t stream_id) : sink_(std::move(sink)), stream_id_(stream_id) {}

    // A copy would hold the same pending render pass and the same half-read record, and both would
    // be reported twice. Declaring these also suppresses the implicit moves, so the estate stays
    // where it was built.
    estate_gpulayers_timeline_t(const estate_gpulayers_timeline_t&) = delete;
    estate_gpulayers_timeline_t& operator=(const estate_gpulayers_timeline_t&) = delete;

    /// Bytes after an unsupported header are dropped unread (records later in
    /// the chunk that brought the header are still decoded, and ignored).
    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        if (disabled()) {
            return;
        }
        // The visits run inside this call. A record cut off by the end of the chunk waits in the
        // parser's buffer for the next one, so chunk borders may fall anywhere, even within a
        // length prefix.
        ds::gpulayers_timeline::feed(parser_, std::span<const std::uint8_t>(bytes, size), *this);
    }

    void finish() override {
        // With an unsupported version the buffer may still hold part of a record, but later chunks
        // were dropped on purpose, so no leftover warning is given.
        if (disabled()) {
            return;
        }
        // No later message will flush the last pass. It goes out before the buffer check, so it is
        // kept even when the stream stops in the middle of a record.
        emit_pending_render_pass();
        if (!parser_.buffer.empty()) {
            sink_.add_warning(gpulayers_buffer_not_empty_title, gpulayers_buffer_not_empty_text);
        }
    }

    [[nodiscard]] Sink& sink() noexcept { return sink_; }
    [[nodiscard]] bool header_parsed() const noexcept { return header_parsed_; }
    // Also false while no header has come, so read it together with header_parsed().
    [[nodiscard]] bool version_supported() const noexcept { return version_supported_; }
    // Zero until the first submit has been converted.
    [[nodiscard]] std::uint64_t last_submit_timestamp() const noexcept { return last_submit_timestamp_; }
    [[nodiscard]] const std::optional<pass_two::render_pass_event_t>& pending_render_pass() const noexcept {
        return pending_render_pass_;
    }

private:
    using header_t = ds::gpulayers_timeline::pb::Header;

    // False before the header, although version_supported_ starts out false; otherwise the chunk
    // that brings the header would be dropped too.
    [[nodiscard]] bool disabled() const noexcept { return header_parsed_ && !version_supported_; }

    /// A message that breaks a rule of the stream costs only itself.
    void skip(const char* rule) { sink_.add_warning(gpulayers_message_skipped_title, rule); }

    /// The checks every message but the header passes first: true when the
    /// message is to be converted.
    [[nodiscard]] bool admit() {
        // Only the missing header warns. With an unsupported version the result is a silent false,
        // so the records left in the header's chunk add nothing to the one version warning.
        if (!header_parsed_) {
            skip("header_parsed");
            return false;
        }
        return version_supported_;
    }

    /// The data-graph messages also need their record's process map.
    [[nodiscard]] bool admit(const pid_map_message_t* pid_map) {
        // The order decides the warning: a message that has neither header nor process map before
        // it is reported for the header alone.
        if (!header_parsed_) {
            skip("header_parsed");
            return false;
        }
        if (pid_map == nullptr) {
            skip("pid_map != nullptr");
            return false;
        }
        return version_supported_;
    }

    // A missing map becomes an empty optional. The two visits that dereference the result may do
    // so only because admit(pid_map) has already turned null away.
    [[nodiscard]] static pass_two::optional_pid_map_t pid_map_of(const pid_map_message_t* pid_map) {
        if (pid_map == nullptr) {
            return std::nullopt;
        }
        return pass_two::layer_pid_map_t{pid_map->value_1(), pid_map->value_2(), pid_map->value_3()};
    }

    // The raw value is only labelled with its clock here; no conversion takes place in the estate.
    [[nodiscard]] static timestamp_tuple_t at(std::uint64_t raw) noexcept {
        return timestamp_tuple_t{clock_source_t::monotonic, raw};
    }

    // For messages without a time of their own. Work that comes before any submit gets raw time 0.
    [[nodiscard]] timestamp_tuple_t at_last_submit() const noexcept { return at(last_submit_timestamp_); }

    template <typename Labels>
    [[nodiscard]] static std::vector<std::string> labels_of(const Labels& labels) {
        return std::vector<std::string>(labels.begin(), labels.end());
    }

    // Each char is converted to its unsigned value, so a byte held as -1 becomes 255. The copy
    // lets the event outlive the record.
    [[nodiscard]] static std::vector<std::uint8_t> bytes_of(const std::string& bytes) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    // The pass is moved out and the optional reset before the sink is called. A moved-from
    // optional still counts as filled, so without the reset the next flush would emit an empty
    // pass.
    void emit_pending_render_pass() {
        if (pending_render_pass_) {
            pass_two::render_pass_event_t event = std::move(*pending_render_pass_);
            pending_render_pass_.reset();
            sink_.emit(pending_time_, std::move(event));
        }
    }

    // The visits, in the record's field order.

    void visit(const header_t& header) override {
        // A second header costs only itself: the version state set by the first one stays.
        if (header_parsed_) {
            skip("!header_parsed");
            return;
        }
        // Set before the version is judged, so that an unsupported header also counts as parsed
        // and disabled() becomes true.
        header_parsed_ = true;
        const auto version = static_cast<std::int32_t>(header.version());
        // Only 0 is accepted. The program test's empty "header { }" reads as 0 and is therefore
        // supported.
        version_supported_ = version == 0;
        if (!version_supported_) {
            sink_.add_warning(gpulayers_unsupported_version_title,
                              std::string(gpulayers_unsupported_version_text) + header_version_name(version));
        }
    }

    void visit(const pid_map_message_t* pid_map, const ds::gpulayers_timeline::pb::DeviceMetadata& message) override {
        if (!admit()) {
            return;
        }
        // Does not flush the pending render pass, so a continuation may still follow device
        // metadata. The same holds for the other messages that are neither frame, submit nor
        // begin.
        pass_two::timeline_device_metadata_t event;
        event.pid_map = pid_map_of(pid_map);
        event.stream_id = stream_id_;
        event.device = message.value_1();
        event.process = message.value_2();
        event.vendor_id = message.value_3();
        event.device_id = message.value_4();
        event.driver_version = message.value_5();
        event.device_name = message.name();
        // Without a time of its own the event has no time at all.
        const timestamp_tuple_t time = message.has_timestamp() ? at(message.timestamp()) : timestamp_tuple_t{};
        sink_.emit(time, std::move(event));
    }

    void visit(const pid_map_message_t* pid_map, const ds::gpulayers_timeline::pb::Frame& message) override {
        if (!admit()) {
            return;
        }
        // A frame closes the pending pass, and the sink gets the pass first. The submit time is
        // left alone, so work after the frame still carries the time of the submit before it.
        emit_pending_render_pass();
        pass_two::frame_event_t event;
        event.pid_map = pid_map_of(pid_map);
        event.stream_id = stream_id_;
        event.frame_id = message.id();
        event.device = message.device();
        event.frame_timestamp = message.timestamp();
        sink_.emit(at(message.timestamp()), std::move(event));
    }

    void visit(const pid_map_message_t* pid_map, const ds::gpulayers_timeline::pb::Submit& message) override {
        if (!admit()) {
            return;
        }
        emit_pending_render_pass();
        // From here on dispatches, transfers and newly begun render passes carry this time. The
        // pass flushed just above is not affected, since its time was saved when it began.
        last_submit_timestamp_ = message.timestamp();
        pass_two::submit_event_t event;
        event.pid_map = pid_map_of(pid_map);
        event.stream_id = stream_id_;
        event.device = message.device();
        event.submit = message.id();
        event.submit_timestamp = message.timestamp();
        sink_.emit(at(message.timestamp()), std::move(event));
    }

    void visit(const ds::gpulayers_timeline::pb::BeginRenderpass& message) override {
        if (!admit()) {
            return;
        }
        // The previous pass is closed before the new one is checked. If an attachment below is
        // invalid, no pass is pending afterwards, and continuations of the rejected one draw the
        // "incorrect order" warning.
        emit_pending_render_pass();
        pass_two::render_pass_event_t event;
        event.attachments.reserve(static_cast<std::size_t>(message.attachments_size()));
        for (const auto& attachment : message.attachments()) {
            // One invalid attachment drops the whole pass. The event is still a local here, so
            // nothing half-filled is left behind.
            const std::optional<std::uint64_t> packed = pack_renderpass_attachment(attachment);
            if (!packed) {
                skip("invalid RenderpassAttachmentType");
                return;
            }
            event.attachments.push_back(*packed);
        }
        event.stream_id = stream_id_;
        event.render_pass_id = message.id();
        event.width = message.value_2();
        event.height = message.value_3();
        event.layers = message.count();
        event.subpasses = message.value_5();
        event.debug_labels = labels_of(message.debug_label());
        // Taken now and not at the flush. With a submit at 100, a begin and then a submit at 200,
        // the pass is emitted during the second submit but with time 100.
        pending_time_ = at_last_submit();
        pending_render_pass_ = std::move(event);
    }

    void visit(const ds::gpulayers_timeline::pb::ContinueRenderpass& message) override {
        if (!admit()) {
            return;
        }
        // The first test guards the access in the second. On a mismatch the pending pass stays as
        // it is and can still be continued by a message with its own id.
        if (!pending_render_pass_ || pending_render_pass_->render_pass_id != message.id()) {
            sink_.add_warning(gpulayers_render_pass_skipped_title, gpulayers_render_pass_skipped_text);
            return;
        }
        // 32-bit addition: it wraps.
        pending_render_pass_->layers += message.count();
        // Labels are appended in order of arrival: a begin with "main" and a continuation with
        // "more" give main, more.
        for (const std::string& label : message.debug_label()) {
            pending_render_pass_->debug_labels.push_back(label);
        }
    }

    // Shared by dispatches and ray traces, whose messages and events have the same member names.
    // It leaves the pending render pass waiting, so a dispatch reaches the sink ahead of a pass
    // that was begun before it.
    template <typename Event, typename Message>
    void emit_dispatch(const Message& message) {
        Event event;
        event.stream_id = stream_id_;
        event.x = message.value_1();
        event.y = static_cast<std::uint64_t>(message.value_2());
        event.z = static_cast<std::uint64_t>(message.value_3());
        event.command_buffer = static_cast<std::uint64_t>(message.value_4());
        event.debug_labels = labels_of(message.debug_label());
        sink_.emit(at_last_submit(), std::move(event));
    }

    void visit(const ds::gpulayers_timeline::pb::Dispatch& message) override {
        if (admit()) {
            emit_dispatch<pass_two::dispatch_event_t>(message);
        }
    }

    void visit(const ds::gpulayers_timeline::pb::TraceRays& message) override {
        if (admit()) {
            emit_dispatch<pass_two::trace_rays_event_t>(message);
        }
    }

    template <typename Event, typename Message>
    void emit_transfer(const Message& message, std::optional<std::uint32_t> (*check)(std::int32_t) noexcept,
                       const char* rule) {
        // The type is checked as a plain number before the event is built, so a rejected message
        // leaves nothing but its warning.
        const std::optional<std::uint32_t> type = check(static_cast<std::int32_t>(message.type()));
        if (!type) {
            skip(rule);
            return;
        }
        Event event;
        event.stream_id = stream_id_;
        event.command_buffer = message.value_1();
        event.size = static_cast<std::uint64_t>(message.value_2());
        event.type = *type;
        event.debug_labels = labels_of(message.debug_label());
        sink_.emit(at_last_submit(), std::move(event));
    }

    // The rule string ends up as the text of the warning, and the program test looks for exactly
    // this one.
    void visit(const ds::gpulayers_timeline::pb::ImageTransfer& message) override {
        if (admit()) {
            emit_transfer<pass_two::image_transfer_event_t>(message, check_image_transfer_type,
                                                            "invalid ImageTransferType");
        }
    }

    void visit(const ds::gpulayers_timeline::pb::BufferTransfer& message) override {
        if (admit()) {
            emit_transfer<pass_two::buffer_transfer_event_t>(message, check_buffer_transfer_type,
                                                             "invalid BufferTransferType");
        }
    }

    void visit(const ds::gpulayers_timeline::pb::AccelerationStructureBuild& message) override {
        if (admit()) {
            emit_transfer<pass_two::acceleration_structure_build_event_t>(
                message, check_acceleration_structure_build_type, "invalid AccelerationStructureBuildType");
        }
    }

    void visit(const ds::gpulayers_timeline::pb::AccelerationStructureTransfer& message) override {
        if (admit()) {
            emit_transfer<pass_two::acceleration_structure_transfer_event_t>(
                message, check_acceleration_structure_transfer_type, "invalid AccelerationStructureTransferType");
        }
    }

    // Unlike the pipeline and session messages, this one comes without a process map and without a
    // time, so it passes the plain admit() and takes the last submit's time.
    void visit(const ds::gpulayers_timeline::pb::DispatchDataGraph& message) override {
        if (!admit()) {
            return;
        }
        pass_two::dispatch_data_graph_event_t event;
        event.stream_id = stream_id_;
        event.dispatch = message.value_1();
        event.session_uid = message.value_3();
        event.debug_labels = labels_of(message.debug_label());
        sink_.emit(at_last_submit(), std::move(event));
    }

    void visit(const pid_map_message_t* pid_map,
               const ds::gpulayers_timeline::pb::DataGraphPipeline& message) override {
        if (!admit(pid_map)) {
            return;
        }
        pass_two::data_graph_pipeline_event_t event;
        // The optional is filled for certain, because admit(pid_map) returned true only for a map
        // that is not null.
        event.pid_map = *pid_map_of(pid_map);
        event.stream_id = stream_id_;
        event.device = message.value_10();
        event.pipeline = message.value_1();
        event.layout = message.value_2();
        event.flags = message.value_3();
        event.name = message.value_6();
        event.description = bytes_of(message.value_5());
        event.constants = bytes_of(message.value_7());
        // Hash and identifier are assigned only when the message has them; otherwise the event
        // keeps its default.
        if (message.has_shader_code_hash()) {
            event.shader_code_hash =
                pass_two::shader_code_hash_t{message.shader_code_hash().value_1(), message.shader_code_hash().value_2()};
        }
        if (message.has_value_8()) {
            event.identifier = message.value_8();
        }
        sink_.emit(at(message.timestamp()), std::move(event));
    }

    void visit(const pid_map_message_t* pid_map,
               const ds::gpulayers_timeline::pb::DataGraphPipelineSession& message) override {
        if (!admit(pid_map)) {
            return;
        }
        pass_two::data_graph_pipeline_session_event_t event;
        event.pid_map = *pid_map_of(pid_map);
        event.stream_id = stream_id_;
        event.device = message.value_7();
        event.pipeline = message.value_1();
        event.session = message.value_2();
        event.session_uid = message.value_3();
        event.memory_size = message.value_4();
        event.flags = message.value_5();
        // Sessions and pipelines carry a timestamp of their own, so they do not depend on an
        // earlier submit.
        sink_.emit(at(message.timestamp()), std::move(event));
    }

    void visit(const ds::gpulayers_timeline::pb::DataGraphNeuralStats& message) override {
        // admit() runs first, so a message before the header warns even if its blob is empty.
        // After the header an empty blob is dropped without a word.
        if (!admit() || message.data().empty()) {
            return;
        }
        const auto format = static_cast<std::int32_t>(message.stats_mode());
        if (format != 0 && format != 1) {
            CORLITH_LOG(debug) << gpulayers_unexpected_stats_format;
            return;
        }
        const std::string& data = message.data();
        // The span points into the message and is not a copy, so a sink that needs the blob after
        // this call has to copy it. The statistics carry no time and bypass emit().
        sink_.write_neural_stats(stream_id_, message.value_1(), message.value_2(),
                                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                               data.size()),
                                 format);
    }

    Sink sink_;
    ds::gpulayers_timeline::timeline_record_parser_t parser_;
    std::optional<pass_two::render_pass_event_t> pending_render_pass_;
    // Has a meaning only while pending_render_pass_ is filled; both are set together when a pass
    // begins.
    timestamp_tuple_t pending_time_{};
    std::uint64_t last_submit_timestamp_ = 0;
    std::int32_t stream_id_ = 0;
    // The two flags give three states: both false waits for the header, both true converts, and
    // parsed without supported ignores the rest of the stream.
    bool header_parsed_ = false;
    bool version_supported_ = false;
};

/// First pass: events widen the piece's times; warnings and neural
/// statistics mark it descriptive.
class gpulayers_timeline_pass_one_sink_t {
public:
    explicit gpulayers_timeline_pass_one_sink_t(i_external_event_consumer_t& consumer) noexcept
        : consumer_(&consumer) {}

    // The event itself is thrown away; only its time counts in this pass. Device metadata without
    // a time passes its default tuple on as well.
    template <typename Event>
    void emit(const timestamp_tuple_t& time, Event&& /*event*/) {
        consumer_->extend_time_range(time);
    }
    void add_warning(const std::string& /*title*/, const std::string& /*text*/) { consumer_->mark_warning(); }
    // A blob has no time that could widen the range, so the mark is the only trace it leaves in
    // this pass.
    void write_neural_stats(std::int64_t /*stream_id*/, std::uint64_t /*data_id*/, std::uint64_t /*session_uid*/,
                            std::span<const std::uint8_t> /*data*/, std::int64_t /*format*/) {
        consumer_->mark_warning();
    }

private:
    // Not owned: the consumer has to outlive the sink and the estate that holds it.
    i_external_event_consumer_t* consumer_;
};

using estate_gpulayers_timeline_pass_one_t = estate_gpulayers_timeline_t<gpulayers_timeline_pass_one_sink_t>;

/// Second pass: events go to `Enqueue` (raw time, event), warnings to
/// `AddWarning` (title, text), neural statistics to `WriteStats` (stream id,
/// data id, session uid, blob, format).
template <typename Enqueue, typename AddWarning, typename WriteStats>
class gpulayers_timeline_pass_two_sink_t {
public:
    // The three callables are stored by value. Whatever they capture by reference must live as
    // long as the estate.
    gpulayers_timeline_pass_two_sink_t(Enqueue enqueue, AddWarning add_warning, WriteStats write_stats)
        : enqueue_(std::move(enqueue)), add_warning_(std::move(add_warning)), write_stats_(std::move(write_stats)) {}

    template <typename Event>
    void emit(const timestamp_tuple_t& time, Event&& event) {
        // Wraps the concrete event in the common pass-two type. The estate passes its events as
        // rvalues, so forwarding lets labels and blobs be moved.
        enqueue_(time, pass_two::pass_two_event_t(std::forward<Event>(event)));
    }
    void add_warning(const std::string& title, const std::string& text) { add_warning_(title, text); }
    void write_neural_stats(std::int64_t stream_id, std::uint64_t data_id, std::uint64_t session_uid,
                            std::span<const std::uint8_t> data, std::int64_t format) {
        // The span is handed on as it came and still points into the message being visited.
        write_stats_(stream_id, data_id, session_uid, data, format);
    }

private:
    Enqueue enqueue_;
    AddWarning add_warning_;
    WriteStats write_stats_;
};

}  // namespace corlith::jubrelformat::external
