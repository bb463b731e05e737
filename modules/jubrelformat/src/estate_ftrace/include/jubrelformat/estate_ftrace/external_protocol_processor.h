#pragma once

// The interface of a processor of one external stream of a capture.

#include <cstddef>
#include <cstdint>

namespace corlith::jubrelformat::external {

/// A processor of one external stream of a capture. Conversion feeds it the
/// stream's blocks in order, then calls `finish` once.
class external_protocol_processor_t {
public:
    virtual ~external_protocol_processor_t() = default;
    /// Consumes one block of the stream (of any size, possibly empty).
    virtual void process_block(const std::uint8_t* bytes, std::size_t size) = 0;
    /// The stream's data has ended.
    virtual void finish() = 0;
};

}  // namespace corlith::jubrelformat::external
