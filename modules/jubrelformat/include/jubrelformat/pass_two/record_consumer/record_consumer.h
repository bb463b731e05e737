#pragma once

// The second pass over the capture daemon's own frames: counter values,
// cores going on- or offline, thread properties and memory maps become
// pass-two events; the perf data blocks of perf data frames go to the perf
// record parser; records only the first pass needs are decoded and dropped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types/timestamp_tuple.h"
#include "data-source/perf/codec/ring_buffer_parser.h"
#include "data-source/perf/perf_attribute_table.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"
#include "jubrelformat/pass_two/capture_frame_decoders/capture_frame_decoders.h"
#include "jubrelformat/pass_two/perf_ring_buffer_data_frame_parser/perf_ring_buffer_data_frame_parser.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::pass_two {

/// The running state of one block counter frame or sub-frame.
struct block_counter_context_t {
    std::uint32_t core = 0;
    /// Thread of the following per-thread counters; 0 = none.
    std::uint32_t tid = 0;
    /// Key 1 was -1: the following counters belong to neither core nor thread.
    bool no_target = false;
    clock_source_t clock_source = clock_source_t::none;
    std::int64_t time = 0;
};

/// A read value in the kernel's `read_format` layout, little-endian words.
/// Raises codec_exception_t code 20 (with `context`) for an unknown format
/// bit, GROUP without ID, or neither GROUP nor ID without a default id.
[[nodiscard]] ds::perf::read_format_values_t decode_read_format_value(const char* context, std::uint64_t read_format,
                                                                      std::optional<std::uint64_t> default_id,
                                                                      pass_one::frame_reader_t& reader);

/// The decoders of the capture's own frames for the second pass.
class record_consumer_t final : public capture_frame_decoders_t {
public:
    record_consumer_t(perf_record_parser_t& perf, const pass_one::perf_attribute_table& attributes,
                      capture::capture_version_code_t version, perf_time_mapper_t map_time, perf_event_sink_t sink);

    void decode_perf_records(const state::frame_index_entry_t& entry, std::span<const std::uint8_t> records) override;
    void decode_capture_frame(const state::frame_index_entry_t& entry, std::span<const std::uint8_t> frame) override;
    /// Pairs of a sub-frame arrive in order; the one at offset 0 starts the
    /// sub-frame's context on `core`.
    void on_block_counter_record(std::uint32_t core, std::int64_t key, std::int64_t value,
                                 std::uint64_t offset) override;

    /// Applies one (key, value) pair of a block counter frame.
    void handle_block_counter_record(block_counter_context_t& context, std::int32_t key, std::int64_t value);

private:
    void decode_summary(pass_one::frame_reader_t& reader);
    void decode_proc(pass_one::frame_reader_t& reader);
    void decode_perf_data(pass_one::frame_reader_t& reader);
    [[nodiscard]] bool version_at_least(std::uint32_t major, std::uint32_t minor) const;

    perf_record_parser_t& perf_;
    const pass_one::perf_attribute_table& attributes_;
    capture::capture_version_code_t version_;
    perf_time_mapper_t map_time_;
    perf_event_sink_t sink_;
    block_counter_context_t sub_frame_;
};

}  // namespace corlith::jubrelformat::pass_two
