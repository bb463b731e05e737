#pragma once

// The annotation protocol ("ANNOTATE 1" to "ANNOTATE 5"): a connection
// header (thread id, process id, a spare byte from version 3 on) and then
// records of a type byte, a 32-bit little-endian length and the payload. The
// framing below is resumable at any byte, so the stream's chunks may split a
// record anywhere; what a record means is left to the handler, one for each
// pass of the conversion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/annotation_message.h"
#include "core/types/counters.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/db/capture_warning.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::external {

/// The warning a stream gets when its client sent something unreadable.
inline constexpr std::string_view annotation_error_title = "Annotation Error";
inline constexpr std::string_view annotation_error_text = "Invalid data in annotation stream";
inline constexpr std::uint32_t annotation_error_category = 8;
inline constexpr std::uint32_t annotation_error_severity = 2;

/// The framing states: 0-7 header, 8 spare byte, 9 type, 10-13 length, 14
/// payload, 15 failed (the rest of the stream is ignored).
inline constexpr int annotation_state_type = 9;
inline constexpr int annotation_state_failed = 15;

/// A handler has:
///   void on_header(std::uint32_t tid, std::uint32_t pid);
///   void on_header_end(std::uint64_t offset);            // cut after the header
///   bool on_record(std::uint8_t type, std::span<const std::uint8_t> payload,
///                  std::uint64_t end_offset);            // false: stream failed
///   void on_protocol_error();                            // unknown type
template <typename Handler>
class estate_annotate_t final : public external_protocol_processor_t {
public:
    template <typename... Args>
    explicit estate_annotate_t(int version, Args&&... args)
        : version_(version), handler_(std::forward<Args>(args)...) {}

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        std::size_t i = 0;
        while (i < size) {
            if (state_ == annotation_state_failed) {
                return;
            }
            if (state_ < 8) {
                const std::uint32_t byte = bytes[i++];
                if (state_ < 4) {
                    tid_ |= byte << (8 * state_);
                } else {
                    pid_ |= byte << (8 * (state_ - 4));
                }
                ++state_;
                if (state_ == 8) {
                    handler_.on_header(tid_, pid_);
                    if (version_ <= 2) {
                        state_ = annotation_state_type;
                        handler_.on_header_end(i);
                    }
                }
            } else if (state_ == 8) {
                ++i;
                state_ = annotation_state_type;
                handler_.on_header_end(i);
            } else if (state_ == annotation_state_type) {
                type_ = bytes[i++];
                if (type_ < 1 || type_ > 16) {
                    state_ = annotation_state_failed;
                    handler_.on_protocol_error();
                    return;
                }
                length_ = 0;
                state_ = 10;
            } else if (state_ < 14) {
                length_ |= std::uint32_t{bytes[i++]} << (8 * (state_ - 10));
                ++state_;
                if (state_ == 14) {
                    const auto length = static_cast<std::int32_t>(length_);
                    if (length <= 0) {
                        finish_record({}, i);
                    } else if (size - i >= static_cast<std::size_t>(length)) {
                        const std::span<const std::uint8_t> payload(bytes + i, static_cast<std::size_t>(length));
                        i += static_cast<std::size_t>(length);
                        finish_record(payload, i);
                    } else {
                        buffer_.clear();
                    }
                }
            } else {
                // The buffer grows with the bytes that arrive, never ahead of
                // them: a declared length says nothing of what really comes.
                const std::size_t wanted = length_ - buffer_.size();
                const std::size_t taken = std::min(wanted, size - i);
                buffer_.insert(buffer_.end(), bytes + i, bytes + i + taken);
                i += taken;
                if (buffer_.size() == length_) {
                    finish_record(buffer_, i);
                    buffer_.clear();
                    buffer_.shrink_to_fit();
                }
            }
        }
    }

    /// A record left incomplete at the end is dropped.
    void finish() override {}

    [[nodiscard]] Handler& handler() noexcept { return handler_; }
    [[nodiscard]] int state() const noexcept { return state_; }
    [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    void finish_record(std::span<const std::uint8_t> payload, std::size_t end) {
        const bool ok = handler_.on_record(type_, payload, end);
        type_ = 0;
        length_ = 0;
        state_ = ok ? annotation_state_type : annotation_state_failed;
    }

    int version_;
    Handler handler_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t tid_ = 0;
    std::uint32_t pid_ = 0;
    std::uint32_t length_ = 0;
    int state_ = 0;
    std::uint8_t type_ = 0;
};

/// First pass: every record is a piece of its own with the record's time. A
/// counter definition (type 8), and a view or track definition (11, 13)
/// before any timed record, take an empty time so that the second pass
/// meets them before any timed record; a later view or track definition
/// takes the stream's time, the time its event has.
class annotation_pass_one_handler_t {
public:
    explicit annotation_pass_one_handler_t(i_external_event_consumer_t& consumer) noexcept : consumer_(&consumer) {}

    void on_header(std::uint32_t tid, std::uint32_t pid) noexcept {
        state_.tid = tid;
        state_.pid = pid;
    }
    void on_header_end(std::uint64_t offset) { consumer_->cut(offset); }
    bool on_record(std::uint8_t type, std::span<const std::uint8_t> payload, std::uint64_t end_offset);
    void on_protocol_error() { consumer_->mark_warning(); }

    [[nodiscard]] const annotation_decoding_state_t& decoding_state() const noexcept { return state_; }

private:
    i_external_event_consumer_t* consumer_;
    annotation_decoding_state_t state_;
};

/// Where the second pass's records go.
struct annotation_pass_two_sink_t {
    /// Queues one event at its raw time.
    std::function<void(const timestamp_tuple_t&, pass_two::pass_two_event_t&&)> enqueue;
    /// Keeps a counter the client defined (the first definition of a key wins).
    std::function<void(pass_two::counter_key_t, const counter_record_t&)> define_counter;
    /// Adds a warning to the capture's list unless an equal one is there.
    std::function<void(db::capture_warning_t)> add_warning;
};

/// Second pass: every record becomes its event; counter definitions go to
/// the counter definitions directly.
class annotation_pass_two_handler_t {
public:
    explicit annotation_pass_two_handler_t(annotation_pass_two_sink_t sink) : sink_(std::move(sink)) {}

    void on_header(std::uint32_t tid, std::uint32_t pid) noexcept {
        state_.tid = tid;
        state_.pid = pid;
    }
    void on_header_end(std::uint64_t /*offset*/) noexcept {}
    bool on_record(std::uint8_t type, std::span<const std::uint8_t> payload, std::uint64_t end_offset);
    void on_protocol_error();

private:
    annotation_pass_two_sink_t sink_;
    annotation_decoding_state_t state_;
};

using estate_annotate_pass_one_t = estate_annotate_t<annotation_pass_one_handler_t>;
using estate_annotate_pass_two_t = estate_annotate_t<annotation_pass_two_handler_t>;

/// The pass-two event of one decoded message with its raw time; an empty
/// result for a counter definition (which has no event) or a message that
/// decodes nothing.
struct converted_annotation_t {
    timestamp_tuple_t time;
    std::optional<pass_two::pass_two_event_t> event;
};
[[nodiscard]] converted_annotation_t to_pass_two_event(events::annotation_event_t&& decoded);

}  // namespace corlith::jubrelformat::external
