#pragma once

// The opcodes.bin of an image whose code bytes are not known: every
// function's bytes are zero, so instead of writing them the writer seeks to
// the function's last byte and writes that one; the file system leaves the
// stretch before it as a hole that reads as zeros.

#include <cstdint>
#include <span>
#include <string>

#include "analysis/images/image_metadata_codec.h"
#include "core/output_stream.h"

namespace corlith::ybrt {

class sparse_opcode_writer_t final : public analysis::images::opcode_sink_t {
public:
    /// Takes `stream` over and writes the 4-byte header; `image` names the
    /// image in the messages of failures.
    sparse_opcode_writer_t(output_file_stream_ptr_t stream, std::string image);

    /// Writes `bytes` as they are at the current position.
    analysis::images::symbol_offset_t write_opcode_bytes(std::span<const std::uint8_t> bytes) override;
    /// Advances over `count` zero bytes with one seek and one written byte.
    /// A seek or write the file system refuses raises ybrt_exception_t.
    analysis::images::symbol_offset_t write_zero_bytes(std::uint64_t count) override;
    void close() override;

    /// Where the next function's bytes begin.
    [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

private:
    [[noreturn]] void fail(const std::string& what, std::uint64_t offset) const;

    output_file_stream_ptr_t stream_;
    std::string image_;
    std::uint64_t position_ = 0;
};

}  // namespace corlith::ybrt
