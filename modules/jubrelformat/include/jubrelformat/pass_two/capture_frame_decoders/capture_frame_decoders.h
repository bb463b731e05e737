#pragma once

// The decoders of the capture's own frames that the second pass's frame walk
// hands every frame to, and the error of a frame this build cannot decode.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::pass_two {

/// Raised for data that this build cannot decode in the second pass; the
/// conversion of the capture ends rather than losing the data silently.
class unsupported_frame_error : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

/// The decoders of the capture's own frames. The defaults raise
/// `unsupported_frame_error`: this build has no second-pass perf record
/// parser, capture frame decoder or block-counter record handler.
class capture_frame_decoders_t {
public:
    virtual ~capture_frame_decoders_t() = default;
    /// Perf records of one ring-buffer data frame of CPU `core`.
    virtual void decode_perf_records(const state::frame_index_entry_t& entry, std::span<const std::uint8_t> records);
    /// One whole capture frame.
    virtual void decode_capture_frame(const state::frame_index_entry_t& entry, std::span<const std::uint8_t> frame);
    /// One (key, value) pair of a block-counter sub-frame, at `offset` from
    /// the start of the sub-frame.
    virtual void on_block_counter_record(std::uint32_t core, std::int64_t key, std::int64_t value,
                                         std::uint64_t offset);
};

}  // namespace corlith::jubrelformat::pass_two
