#include "kessock/recordbuffer/record_buffer.h"

namespace corlith::kessock::recordbuffer {

generic_record_buffer_t::generic_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                                                 std::span<const std::uint8_t> file_contents_after_header)
    : buffer_reader_(file_contents_after_header, type_and_version.byte_swap, type_and_version.is_64bit),
      is_64bit_(type_and_version.is_64bit) {}

std::optional<std::uint64_t> generic_record_buffer_t::read_length_word() {
    if (buffer_reader_.remaining() < buffer_reader_.word_size()) {
        return std::nullopt;
    }
    return widen_length_word(buffer_reader_.read_target_word(), is_64bit_);
}

}  // namespace corlith::kessock::recordbuffer
