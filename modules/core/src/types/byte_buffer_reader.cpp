#include "core/types/byte_buffer_reader.h"

#include <bit>

#include "core/assertion.h"

namespace corlith {
namespace {

static_assert(std::endian::native == std::endian::little, "the host byte order is little-endian");

template <typename T>
T load(const std::uint8_t* bytes) noexcept {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

std::uint8_t read_1(const std::uint8_t* bytes) noexcept {
    return *bytes;
}
std::uint16_t read_2_host(const std::uint8_t* bytes) noexcept {
    return load<std::uint16_t>(bytes);
}
std::uint32_t read_4_host(const std::uint8_t* bytes) noexcept {
    return load<std::uint32_t>(bytes);
}
std::uint64_t read_8_host(const std::uint8_t* bytes) noexcept {
    return load<std::uint64_t>(bytes);
}
std::uint16_t read_2_swapped(const std::uint8_t* bytes) noexcept {
    return __builtin_bswap16(load<std::uint16_t>(bytes));
}
std::uint32_t read_4_swapped(const std::uint8_t* bytes) noexcept {
    return __builtin_bswap32(load<std::uint32_t>(bytes));
}
std::uint64_t read_8_swapped(const std::uint8_t* bytes) noexcept {
    return __builtin_bswap64(load<std::uint64_t>(bytes));
}

constexpr byte_buffer_reader_t::operations_t host_operations = {read_1, read_2_host, read_4_host, read_8_host};
constexpr byte_buffer_reader_t::operations_t swapped_operations = {read_1, read_2_swapped, read_4_swapped,
                                                                   read_8_swapped};

const byte_buffer_reader_t::operations_t* operations_of(byte_order_t order) noexcept {
    return order == byte_order_t::swapped ? &swapped_operations : &host_operations;
}

}  // namespace

byte_buffer_reader_t::byte_buffer_reader_t(std::span<const std::uint8_t> buffer, byte_order_t order,
                                           std::size_t offset, call_site_t where)
    : operations_(operations_of(order)),
      data_(buffer.data()),
      size_(buffer.size()),
      offset_(offset),
      swapped_(order == byte_order_t::swapped) {
    if (offset > buffer.size()) {
        throw_assertion_failure("offset <= buffer.size()", where.location);
    }
}

void byte_buffer_reader_t::require(std::size_t width, const char* check, const call_site_t& where) const {
    // Written so that no sum can wrap around.
    if (width > size_ - offset_) {
        throw_assertion_failure(check, where.location);
    }
}

std::uint8_t byte_buffer_reader_t::read_u8(call_site_t where) {
    require(1, "(offset + 1) <= buffer.size()", where);
    const auto value = operations_->read_1(data_ + offset_);
    offset_ += 1;
    return value;
}

std::uint16_t byte_buffer_reader_t::read_u16(call_site_t where) {
    require(2, "(offset + 2) <= buffer.size()", where);
    const auto value = operations_->read_2(data_ + offset_);
    offset_ += 2;
    return value;
}

std::uint32_t byte_buffer_reader_t::read_u32(call_site_t where) {
    require(4, "(offset + 4) <= buffer.size()", where);
    const auto value = operations_->read_4(data_ + offset_);
    offset_ += 4;
    return value;
}

std::uint64_t byte_buffer_reader_t::read_u64(call_site_t where) {
    require(8, "(offset + 8) <= buffer.size()", where);
    const auto value = operations_->read_8(data_ + offset_);
    offset_ += 8;
    return value;
}

std::span<const std::uint8_t> byte_buffer_reader_t::read_span(std::size_t len, call_site_t where) {
    require(len, "(offset + len) <= buffer.size()", where);
    const std::span<const std::uint8_t> bytes{data_ + offset_, len};
    offset_ += len;
    return bytes;
}

void byte_buffer_reader_t::set_byte_order(byte_order_t order) noexcept {
    operations_ = operations_of(order);
    swapped_ = order == byte_order_t::swapped;
}

}  // namespace corlith
