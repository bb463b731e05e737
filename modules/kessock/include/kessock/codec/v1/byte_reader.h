#pragma once

// Bounds-checked reading of the fields of a kessock.raw file in its byte
// order and word size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corlith::kessock::codec::v1 {

/// A bounded reader over bytes of a kessock.raw file, in the file's byte
/// order and target word size. Every read checks that it fits before it
/// moves the offset and raises assertion_failure_t otherwise
/// ("(offset + 4) <= buffer.size()", "(offset + len) <= buffer.size()", ...).
/// The reads sit on the path of every record, so they are inline and build
/// the failure only when a check fails.
class kessock_byte_reader_t {
public:
    kessock_byte_reader_t() = default;
    kessock_byte_reader_t(std::span<const std::uint8_t> bytes, bool byte_swap, bool is_64bit) noexcept
        : data_(bytes.data()), size_(bytes.size()), byte_swap_(byte_swap), is_64bit_(is_64bit) {}

    [[nodiscard]] std::uint8_t read_u8() {
        require(1, "(offset + 1) <= buffer.size()");
        return data_[offset_++];
    }
    [[nodiscard]] std::uint16_t read_u16() { return load<std::uint16_t>("(offset + 2) <= buffer.size()"); }
    [[nodiscard]] std::uint32_t read_u32() { return load<std::uint32_t>("(offset + 4) <= buffer.size()"); }
    [[nodiscard]] std::uint64_t read_u64() { return load<std::uint64_t>("(offset + 8) <= buffer.size()"); }
    /// A u64 in a 64-bit file, a zero-extended u32 otherwise.
    [[nodiscard]] std::uint64_t read_target_word() { return is_64bit_ ? read_u64() : read_u32(); }
    /// The next `n` bytes as a view; the offset moves past them.
    [[nodiscard]] std::span<const std::uint8_t> take_bytes(std::uint64_t n) {
        require(n, "(offset + len) <= buffer.size()");
        const std::span<const std::uint8_t> bytes{data_ + offset_, static_cast<std::size_t>(n)};
        offset_ += static_cast<std::size_t>(n);
        return bytes;
    }
    /// A reader over exactly the next `n` bytes (offset 0, same byte order and
    /// word size); the offset moves past them.
    [[nodiscard]] kessock_byte_reader_t take(std::uint64_t n) {
        return kessock_byte_reader_t(take_bytes(n), byte_swap_, is_64bit_);
    }

    /// Moves to `offset`, or to the end when it lies beyond it.
    void seek(std::uint64_t offset) noexcept { offset_ = offset < size_ ? static_cast<std::size_t>(offset) : size_; }
    void move_to_end() noexcept { offset_ = size_; }

    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return size_ - offset_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    [[nodiscard]] bool byte_swap() const noexcept { return byte_swap_; }
    [[nodiscard]] bool is_64bit() const noexcept { return is_64bit_; }
    [[nodiscard]] std::size_t word_size() const noexcept { return is_64bit_ ? 8 : 4; }

private:
    /// Raises the assertion failure of a read that does not fit.
    [[noreturn]] static void out_of_bounds(const char* check);

    // Written so that no sum can wrap around.
    void require(std::uint64_t width, const char* check) const {
        if (width > size_ - offset_) out_of_bounds(check);
    }

    template <typename T>
    T load(const char* check) {
        require(sizeof(T), check);
        T value;
        std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        if (byte_swap_) {
            if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
            if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
            if constexpr (sizeof(T) == 8) value = __builtin_bswap64(value);
        }
        return value;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    bool byte_swap_ = false;
    bool is_64bit_ = false;
};

}  // namespace corlith::kessock::codec::v1
