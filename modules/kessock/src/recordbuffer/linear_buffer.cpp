#include "core/assertion.h"
#include "core/span_utils.h"
#include "kessock/recordbuffer/record_buffer.h"

namespace corlith::kessock::recordbuffer {

record_buffer_t::~record_buffer_t() = default;

std::uint64_t widen_length_word(std::uint64_t word, bool is_64bit) noexcept {
    if (is_64bit) {
        return word;
    }
    const std::uint64_t flag = (word & 0x80000000u) != 0 ? std::uint64_t{1} << 63 : 0;
    return flag | (word & 0x7FFFFFFFu);
}

linear_record_buffer_t::linear_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                                               const codec::v1::data_store_params_t& params,
                                               std::span<const std::uint8_t> file_contents_after_header)
    : buffer_reader_(span_skip(file_contents_after_header, params.read_offset), type_and_version.byte_swap,
                     type_and_version.is_64bit),
      data_length_(params.write_offset - params.read_offset),
      is_64bit_(type_and_version.is_64bit) {
    const auto& data_store_params = params;
    CORLITH_CHECK(data_store_params.write_offset >= data_store_params.read_offset);
    CORLITH_CHECK(data_store_params.read_offset <= file_contents_after_header.size());
    const auto& buffer_reader = buffer_reader_;
    const std::uint64_t data_length = data_length_;
    CORLITH_CHECK(data_length <= buffer_reader.size());
}

std::optional<std::uint64_t> linear_record_buffer_t::read_length_word() {
    if (buffer_reader_.offset() >= data_length_) {
        return std::nullopt;
    }
    return widen_length_word(buffer_reader_.read_target_word(), is_64bit_);
}

}  // namespace corlith::kessock::recordbuffer
