#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types/byte_buffer_reader.h"

namespace corlith::kessock::codec::v1 {

/// A bounded reader over bytes of a kessock.raw file, in the file's byte
/// order and target word size. Every read checks that it fits before it
/// moves the offset and raises assertion_failure_t otherwise
/// ("(offset + 4) <= buffer.size()", "(offset + len) <= buffer.size()", ...).
class kessock_byte_reader_t {
public:
    kessock_byte_reader_t() : kessock_byte_reader_t(std::span<const std::uint8_t>{}, false, false) {}
    kessock_byte_reader_t(std::span<const std::uint8_t> bytes, bool byte_swap, bool is_64bit)
        : reader_(bytes, byte_swap ? byte_order_t::swapped : byte_order_t::host), is_64bit_(is_64bit) {}

    [[nodiscard]] std::uint8_t read_u8(call_site_t where = {}) { return reader_.read_u8(where); }
    [[nodiscard]] std::uint16_t read_u16(call_site_t where = {}) { return reader_.read_u16(where); }
    [[nodiscard]] std::uint32_t read_u32(call_site_t where = {}) { return reader_.read_u32(where); }
    [[nodiscard]] std::uint64_t read_u64(call_site_t where = {}) { return reader_.read_u64(where); }
    /// A u64 in a 64-bit file, a zero-extended u32 otherwise.
    [[nodiscard]] std::uint64_t read_target_word(call_site_t where = {}) {
        return is_64bit_ ? reader_.read_u64(where) : reader_.read_u32(where);
    }
    /// The next `n` bytes as a view; the offset moves past them.
    [[nodiscard]] std::span<const std::uint8_t> take_bytes(std::uint64_t n, call_site_t where = {});
    /// A reader over exactly the next `n` bytes (offset 0, same byte order and
    /// word size); the offset moves past them.
    [[nodiscard]] kessock_byte_reader_t take(std::uint64_t n, call_site_t where = {});

    /// Moves to `offset`, or to the end when it lies beyond it.
    void seek(std::uint64_t offset) noexcept;
    void move_to_end() noexcept { seek(size()); }

    [[nodiscard]] std::size_t offset() const noexcept { return reader_.offset(); }
    [[nodiscard]] std::size_t size() const noexcept { return reader_.size(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return reader_.remaining(); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return reader_.buffer(); }
    [[nodiscard]] bool byte_swap() const noexcept { return reader_.is_swapped(); }
    [[nodiscard]] bool is_64bit() const noexcept { return is_64bit_; }
    [[nodiscard]] std::size_t word_size() const noexcept { return is_64bit_ ? 8 : 4; }

private:
    byte_buffer_reader_t reader_;
    bool is_64bit_;
};

}  // namespace corlith::kessock::codec::v1
