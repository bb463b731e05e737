#pragma once

// Bounds-checked reading of integers and texts from a byte buffer in either
// byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/source_location.h"

namespace corlith {

/// The source location of the code that called a function taking it as a
/// defaulted argument: `f(call_site_t where = {})` reports `f`'s caller.
struct call_site_t {
    source_location_t location;

    call_site_t(const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
        : location(make_source_location(file, std::strlen(file), static_cast<std::int32_t>(line))) {}
    call_site_t(const source_location_t& where) noexcept : location(where) {}
};

enum class byte_order_t : std::uint8_t {
    /// The host's order (little-endian).
    host,
    /// The opposite order: multi-byte values are byte-swapped.
    swapped,
    /// The order of the machine running the conversion.
    this_byte_order = host,
};

/// Reads fixed-width unsigned integers and byte ranges from a block of bytes
/// at a moving offset, in either byte order. It does not own the bytes. A read
/// past the end is an internal error reported at the caller's location; the
/// reader is not used again after one.
class byte_buffer_reader_t {
public:
    /// The read operations of one byte order.
    struct operations_t {
        std::uint8_t (*read_1)(const std::uint8_t*) noexcept;
        std::uint16_t (*read_2)(const std::uint8_t*) noexcept;
        std::uint32_t (*read_4)(const std::uint8_t*) noexcept;
        std::uint64_t (*read_8)(const std::uint8_t*) noexcept;
    };

    explicit byte_buffer_reader_t(std::span<const std::uint8_t> buffer, byte_order_t order = byte_order_t::host,
                                  std::size_t offset = 0, call_site_t where = {});

    [[nodiscard]] std::uint8_t read_u8(call_site_t where = {});
    [[nodiscard]] std::uint16_t read_u16(call_site_t where = {});
    [[nodiscard]] std::uint32_t read_u32(call_site_t where = {});
    [[nodiscard]] std::uint64_t read_u64(call_site_t where = {});

    /// A view of the next `len` bytes; the offset moves past them.
    [[nodiscard]] std::span<const std::uint8_t> read_span(std::size_t len, call_site_t where = {});

    /// Later reads use `order`.
    void set_byte_order(byte_order_t order) noexcept;

    [[nodiscard]] bool is_swapped() const noexcept { return swapped_; }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return size_ - offset_; }
    [[nodiscard]] std::span<const std::uint8_t> buffer() const noexcept { return {data_, size_}; }

private:
    void require(std::size_t width, const char* check, const call_site_t& where) const;

    const operations_t* operations_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_;
    bool swapped_;
};

}  // namespace corlith
