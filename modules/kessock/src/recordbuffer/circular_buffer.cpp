#include <algorithm>

#include "core/assertion.h"
#include "core/span_utils.h"
#include "kessock/recordbuffer/record_buffer.h"

namespace corlith::kessock::recordbuffer {
namespace {

std::uint64_t ring_data_length(const codec::v1::data_store_params_t& params) {
    if (params.buffer_length == 0) {
        return 0;
    }
    if (params.write_offset == params.read_offset) {
        return params.buffer_full != 0 ? params.buffer_length : 0;
    }
    CORLITH_CHECK(params.write_offset >= params.read_offset);
    return params.write_offset - params.read_offset;
}

}  // namespace

circular_record_buffer_t::circular_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                                                   const codec::v1::data_store_params_t& params,
                                                   std::span<const std::uint8_t> file_contents_after_header)
    : data_length_(ring_data_length(params)), is_64bit_(type_and_version.is_64bit) {
    const auto& data_store_params = params;
    const std::uint64_t length = params.buffer_length;
    const std::uint64_t data_length = data_length_;
    const std::uint64_t initial_read_offset = length == 0 ? 0 : params.read_offset % length;
    const std::uint64_t wrap_offset = length - initial_read_offset;
    initial_read_offset_ = initial_read_offset;
    wrap_offset_ = wrap_offset;

    const std::span<const std::uint8_t> from_oldest = span_skip(file_contents_after_header, initial_read_offset);
    const std::uint64_t head_size = std::min({data_length, wrap_offset, std::uint64_t{from_oldest.size()}});
    const std::uint64_t tail_size = std::min<std::uint64_t>(data_length > wrap_offset ? data_length - wrap_offset : 0,
                                                            file_contents_after_header.size());
    head_reader_ = kessock_byte_reader_t(from_oldest.first(head_size), type_and_version.byte_swap, is_64bit_);
    tail_reader_ =
        kessock_byte_reader_t(file_contents_after_header.first(tail_size), type_and_version.byte_swap, is_64bit_);
    current_ = &head_reader_;

    const auto& head_reader = head_reader_;
    const auto& tail_reader = tail_reader_;
    CORLITH_CHECK(file_contents_after_header.size() >= data_length);
    CORLITH_CHECK(data_length <= data_store_params.buffer_length);
    // The sum is the ring's length by construction; written without a sum
    // that could wrap.
    CORLITH_CHECK((wrap_offset + initial_read_offset) <= data_store_params.buffer_length);
    CORLITH_CHECK(data_length > wrap_offset ? head_reader.size() == wrap_offset : head_reader.size() == data_length);
    CORLITH_CHECK(data_length > wrap_offset ? tail_reader.size() == (data_length - wrap_offset)
                                            : tail_reader.size() == 0);
}

std::uint64_t circular_record_buffer_t::position() const {
    if (head_reader_.offset() < head_reader_.size()) {
        return head_reader_.offset();
    }
    return head_reader_.size() + tail_reader_.offset();
}

std::optional<std::uint64_t> circular_record_buffer_t::read_length_word() {
    const std::size_t word = is_64bit_ ? 8 : 4;
    if (current_->remaining() < word) {
        // Less than a word at the end of the head is the writer's fill.
        current_->move_to_end();
        current_ = &tail_reader_;
        if (tail_reader_.remaining() < word) {
            return std::nullopt;
        }
    }
    return widen_length_word(current_->read_target_word(), is_64bit_);
}

void circular_record_buffer_t::seek(std::uint64_t position) {
    if (position < head_reader_.size()) {
        current_ = &head_reader_;
        head_reader_.seek(position);
        tail_reader_.seek(0);
    } else {
        current_ = &tail_reader_;
        head_reader_.move_to_end();
        tail_reader_.seek(position - head_reader_.size());
    }
}

}  // namespace corlith::kessock::recordbuffer
