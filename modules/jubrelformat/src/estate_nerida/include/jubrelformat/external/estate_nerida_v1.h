#pragma once

// A "NERIDA_V1" stream: its first chunk is the stream metadata, every later
// chunk one timeline packet. The packets go through the pipe library's
// handlers into the timeline consumer, whose entity model calls the CAM
// renderer; the renderer hands CAM events on the Nerida view to the pass's
// consumer. A chunk the decoding refuses costs only itself.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/types/byte_buffer_reader.h"
#include "data-source/nerida/timeline_event_consumer.h"
#include "data-source/nerida/timeline_stream.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/external/cam_renderer.h"
#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace corlith::jubrelformat::external {

/// The warning of a stream with a chunk the decoding refused.
inline constexpr const char* nerida_warning_title = "Neridex Timeline";
inline constexpr const char* nerida_warning_text =
    "Invalid Neridex timeline data found. Timeline may not be rendered correctly.";

/// A failure of the pass's consumer (the event queue's order check, say):
/// it is not the stream's fault and ends the conversion.
struct nerida_consumer_failure_t {
    std::exception_ptr original;
};

/// What the estate needs of its consumer besides the renderer's events.
template <typename C>
concept nerida_estate_consumer = nerida_cam_event_consumer<C> && requires(C& consumer, const std::string& text) {
    consumer.on_bad_chunk(text);
};

template <nerida_estate_consumer Consumer>
class estate_nerida_v1_t final : public external_protocol_processor_t {
public:
    /// Ids come from `counters` (those of the machine's pass state).
    estate_nerida_v1_t(cam_uid_counters_t& counters, Consumer consumer)
        : consumer_(std::move(consumer)), renderer_(counters, consumer_) {}

    estate_nerida_v1_t(const estate_nerida_v1_t&) = delete;
    estate_nerida_v1_t& operator=(const estate_nerida_v1_t&) = delete;

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        if (handlers_) {
            guarded([&] {
                const orvane::pipe::PipePacket packet = ds::nerida::parse_timeline_packet(bytes, size);
                ds::nerida::dispatch_timeline_packet(*handlers_, packet);
            });
            return;
        }
        std::optional<ds::nerida::timeline_stream_metadata_t> metadata;
        guarded([&] { metadata = ds::nerida::parse_timeline_stream_metadata(bytes, size); });
        if (!metadata) {
            // Still no metadata: the next chunk is read as metadata again.
            return;
        }
        check_byte_order(*metadata);
        handlers_.reset();
        decoder_ = ds::nerida::construct_timeline_event_consumer(renderer_);
        handlers_ = ds::nerida::construct_timeline_handlers(*decoder_, *metadata);
    }

    void finish() override {}

    [[nodiscard]] Consumer& consumer() noexcept { return consumer_; }
    [[nodiscard]] bool has_metadata() const noexcept { return handlers_.has_value(); }

private:
    static void check_byte_order(const ds::nerida::timeline_stream_metadata_t& metadata) {
        CORLITH_CHECK(metadata.byte_order == byte_order_t::this_byte_order);
    }

    /// Runs one chunk's decoding: what the stream's data can make the
    /// decoding raise drops the chunk; a failure of the consumer propagates.
    template <typename Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (const nerida_consumer_failure_t& failure) {
            std::rethrow_exception(failure.original);
        } catch (const std::system_error& error) {
            // Codec errors and the "processId" integer errors.
            consumer_.on_bad_chunk(error.what());
        } catch (const orvane::pipe::ProfilingException& error) {
            consumer_.on_bad_chunk(error.what());
        } catch (const assertion_failure_t& error) {
            // The entity model's checks of the timeline's consistency.
            consumer_.on_bad_chunk(error.what());
        }
    }

    Consumer consumer_;
    cam_renderer_t<Consumer> renderer_;
    std::unique_ptr<ds::nerida::timeline_event_consumer_t> decoder_;
    // Refers to the decoder: declared after it, so destroyed first.
    std::optional<ds::nerida::timeline_handlers_t> handlers_;
};

/// First pass: only the times of the events matter; a refused chunk marks
/// its piece.
class nerida_pass_one_consumer_t {
public:
    explicit nerida_pass_one_consumer_t(i_external_event_consumer_t& consumer) noexcept : consumer_(&consumer) {}

    template <typename Event>
    void consume(const timestamp_tuple_t& time, Event&& /*event*/) {
        consumer_->extend_time_range(time);
    }
    void add_warning(const std::string& /*title*/, const std::string& /*text*/) { consumer_->mark_warning(); }
    void on_bad_chunk(const std::string& /*message*/) { consumer_->mark_warning(); }

private:
    i_external_event_consumer_t* consumer_;
};

/// The pass-one estate with ids of its own (they do not reach the database).
class estate_nerida_v1_pass_one_t final : public external_protocol_processor_t {
public:
    explicit estate_nerida_v1_pass_one_t(i_external_event_consumer_t& consumer)
        : estate_(counters_, nerida_pass_one_consumer_t(consumer)) {}

    void process_block(const std::uint8_t* bytes, std::size_t size) override { estate_.process_block(bytes, size); }
    void finish() override { estate_.finish(); }

private:
    cam_uid_counters_t counters_;
    estate_nerida_v1_t<nerida_pass_one_consumer_t> estate_;
};

/// Second pass: the events go into the machine's queue; a refused chunk is
/// logged, and the stream's first one also adds the capture warning.
template <typename Enqueue, typename AddWarning>
class nerida_pass_two_consumer_t {
public:
    nerida_pass_two_consumer_t(Enqueue enqueue, AddWarning add_warning)
        : enqueue_(std::move(enqueue)), add_warning_(std::move(add_warning)) {}

    template <typename Event>
    void consume(const timestamp_tuple_t& time, Event&& event) {
        try {
            enqueue_(time, pass_two::pass_two_event_t(std::forward<Event>(event)));
        } catch (...) {
            throw nerida_consumer_failure_t{std::current_exception()};
        }
    }
    void add_warning(const std::string& title, const std::string& text) { add_warning_(title, text); }
    void on_bad_chunk(const std::string& message) {
        if (!warned_) {
            warned_ = true;
            add_warning_(nerida_warning_title, nerida_warning_text);
        }
        CORLITH_LOG(error) << "Error parsing Neridex timeline packet: [" << message << "]";
    }

private:
    Enqueue enqueue_;
    AddWarning add_warning_;
    bool warned_ = false;
};

}  // namespace corlith::jubrelformat::external
