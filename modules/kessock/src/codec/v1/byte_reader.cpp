#include "kessock/codec/v1/byte_reader.h"

#include <algorithm>

#include "core/assertion.h"

namespace corlith::kessock::codec::v1 {

std::span<const std::uint8_t> kessock_byte_reader_t::take_bytes(std::uint64_t n, call_site_t where) {
    if (n > remaining()) {
        throw_assertion_failure("(offset + len) <= buffer.size()", where.location);
    }
    return reader_.read_span(static_cast<std::size_t>(n), where);
}

kessock_byte_reader_t kessock_byte_reader_t::take(std::uint64_t n, call_site_t where) {
    return kessock_byte_reader_t(take_bytes(n, where), byte_swap(), is_64bit_);
}

void kessock_byte_reader_t::seek(std::uint64_t offset) noexcept {
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, size()));
    reader_ = byte_buffer_reader_t(reader_.buffer(), byte_swap() ? byte_order_t::swapped : byte_order_t::host, at);
}

}  // namespace corlith::kessock::codec::v1
