#include "ybrt/analysis/sparse_opcode_writer.h"

#include <ios>
#include <limits>
#include <utility>

#include "analysis/images/image_metadata.h"
#include "core/assertion.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {

sparse_opcode_writer_t::sparse_opcode_writer_t(output_file_stream_ptr_t stream, std::string image)
    : stream_(std::move(stream)), image_(std::move(image)) {
    CORLITH_CHECK(stream_ != nullptr);
    (void)write_opcode_bytes(analysis::images::file_opcode_reader_writer_header);
}

void sparse_opcode_writer_t::fail(const std::string& what, std::uint64_t offset) const {
    throw ybrt_exception_t("Failed to " + what + " at offset " + std::to_string(offset) + " of opcodes.bin of image " +
                           image_);
}

analysis::images::symbol_offset_t sparse_opcode_writer_t::write_opcode_bytes(std::span<const std::uint8_t> bytes) {
    const std::uint64_t at = position_;
    if (bytes.empty()) {
        return at;
    }
    try {
        stream_->seekp(static_cast<std::streamoff>(at));
        stream_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } catch (const std::ios_base::failure&) {
        fail("write " + std::to_string(bytes.size()) + " bytes", at);
    }
    if (!*stream_) {
        fail("write " + std::to_string(bytes.size()) + " bytes", at);
    }
    position_ += bytes.size();
    return at;
}

analysis::images::symbol_offset_t sparse_opcode_writer_t::write_zero_bytes(std::uint64_t count) {
    const std::uint64_t at = position_;
    if (count == 0) {
        return at;
    }
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
    if (count - 1 > largest - at) {
        fail("reach the end of " + std::to_string(count) + " bytes", at);
    }
    const std::uint64_t end_offset = at + count - 1;
    try {
        stream_->seekp(static_cast<std::streamoff>(end_offset));
        if (!*stream_ || static_cast<std::uint64_t>(static_cast<std::streamoff>(stream_->tellp())) != end_offset) {
            fail("seek", end_offset);
        }
        stream_->put('\0');
        // The byte is written at once so that a file system that refuses the
        // offset says so here, not when the file is closed.
        stream_->flush();
    } catch (const std::ios_base::failure&) {
        fail("write the last of " + std::to_string(count) + " bytes", end_offset);
    }
    if (!*stream_) {
        fail("write the last of " + std::to_string(count) + " bytes", end_offset);
    }
    position_ = end_offset + 1;
    return at;
}

void sparse_opcode_writer_t::close() {
    try {
        stream_->close();
    } catch (const std::ios_base::failure& error) {
        throw ybrt_exception_t("Failed to close opcodes.bin of image " + image_ + ": " + error.what());
    }
}

}  // namespace corlith::ybrt
