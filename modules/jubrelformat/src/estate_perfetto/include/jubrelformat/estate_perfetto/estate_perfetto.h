#pragma once

// The first pass's estate of a capture's PERFETTO stream.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/types/timestamp_tuple.h"
#include "data-source/perfetto/trace_packet_parser.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"

namespace corlith::jubrelformat::external {

/// Reads a capture's "PERFETTO" stream in the first pass: splits it into
/// packets, keeps each packet sequence's incremental state, and reports the
/// times of the GPU render-stage events and of the frequency and energy
/// samples (those need `reference`), the first appearance of each GPU,
/// graphics context and hardware queue (as descriptive content), and the
/// warnings about gaps and missing data. A whole block is one piece: the
/// estate never cuts.
class estate_perfetto_t final : public external_protocol_processor_t {
public:
    explicit estate_perfetto_t(i_external_event_consumer_t& consumer,
                               std::optional<perfetto_clock_reference_t> reference = std::nullopt)
        : consumer_(consumer), reference_(reference) {}

    void process_block(const std::uint8_t* bytes, std::size_t size) override;
    void finish() override;

    /// The time of the last packet taken on the raw monotonic clock.
    [[nodiscard]] const timestamp_tuple_t& last_packet_time() const noexcept { return last_packet_time_; }

private:
    void process_packet(const ds::perfetto::trace_packet_t& packet);
    void render_stage_event(const ::perfetto::protos::GpuRenderStageEvent& event);

    i_external_event_consumer_t& consumer_;
    std::optional<perfetto_clock_reference_t> reference_;
    ds::perfetto::trace_packet_parser_t parser_;
    ds::perfetto::sequence_state_map_t sequences_;
    timestamp_tuple_t last_packet_time_;
    bool packet_time_valid_ = false;
    bool data_seen_ = false;
    std::uint32_t dropped_render_stages_ = 0;
    /// GPU id to GPU number, (GPU number, context) to context number and
    /// (context number, queue iid) to queue number, each counting from 1.
    std::unordered_map<std::int32_t, std::uint64_t> gpus_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> contexts_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> queues_;
};

}  // namespace corlith::jubrelformat::external
