/*
 * Refuses the second-pass work this build cannot do: each handler throws an unsupported-frame
 * error without looking at its arguments, which are unnamed for that reason. An empty body instead
 * would let the conversion go on with those records silently left out.
 */
#include "jubrelformat/pass_two/capture_frame_decoders/capture_frame_decoders.h"

namespace corlith::jubrelformat::pass_two {

void capture_frame_decoders_t::decode_perf_records(const state::frame_index_entry_t&, std::span<const std::uint8_t>) {
    throw unsupported_frame_error(
        "Cannot convert perf records in the second pass: this build has no perf record parser for it");
}

void capture_frame_decoders_t::decode_capture_frame(const state::frame_index_entry_t&, std::span<const std::uint8_t>) {
    throw unsupported_frame_error(
        "Cannot convert capture frames in the second pass: this build has no capture frame decoder for it");
}

void capture_frame_decoders_t::on_block_counter_record(std::uint32_t, std::int64_t, std::int64_t, std::uint64_t) {
    throw unsupported_frame_error(
        "Cannot convert block counter records in the second pass: this build has no handler for them");
}

}  // namespace corlith::jubrelformat::pass_two
