#pragma once

// Build identifiers of executable images: up to 20 bytes, with a flag for
// those known to be invalid.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace corlith {

/// The build identifier of an executable image: up to 20 payload bytes and a
/// flag for identifiers known to be invalid. Bytes at and above `size()` are
/// always zero. A default identifier is empty and valid.
class build_id_t {
public:
    static constexpr std::size_t max_payload_size = 20;
    /// Length of the note header that some sources put before the identifier
    /// bytes: a 32-bit length, the 32-bit note type 3 and "GNU\0".
    static constexpr std::size_t note_header_size = 12;

    build_id_t() noexcept = default;

    /// An identifier known to be invalid, with no payload.
    [[nodiscard]] static build_id_t make_invalid() noexcept;

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] bool is_invalid() const noexcept { return invalid_; }
    void set_invalid(bool invalid) noexcept { invalid_ = invalid; }

    /// The payload bytes in use.
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
        return {payload_.data(), static_cast<std::size_t>(size_)};
    }

    /// Whether the payload is (a prefix of) a note header for its own size;
    /// always true for an empty valid identifier, never for an invalid one.
    [[nodiscard]] bool has_note_header() const noexcept;

    /// The identifier bytes behind the note header (empty when the payload is
    /// not longer than the header). Meaningful when `has_note_header()`.
    [[nodiscard]] std::span<const std::uint8_t> descriptor() const noexcept;

    /// Two lower-case hexadecimal digits per payload byte, no prefix.
    [[nodiscard]] std::string to_hex_string() const;

    /// Equality that looks through a note header on either side; symmetric.
    [[nodiscard]] bool equals_filtered(const build_id_t& other) const noexcept;

    /// Whether `other` may be the image this identifier was recorded for:
    /// an empty identifier or a header with no complete descriptor accepts any
    /// valid identifier; a descriptor must begin `other`'s payload.
    [[nodiscard]] bool prefix_equals_filtered(const build_id_t& other) const noexcept;

    friend bool operator==(const build_id_t& a, const build_id_t& b) noexcept;
    /// Valid identifiers order before invalid ones; then bytewise over the
    /// shorter payload; then the shorter first.
    friend std::strong_ordering operator<=>(const build_id_t& a, const build_id_t& b) noexcept;

private:
    friend build_id_t build_id_from_words(std::uint8_t size, std::uint32_t word0, std::uint64_t word1,
                                          std::uint64_t word2);
    friend build_id_t build_id_from_hex(std::string_view str);
    friend build_id_t build_id_from_bytes(std::span<const std::uint8_t> data);

    std::uint64_t size_ = 0;
    std::array<std::uint8_t, max_payload_size> payload_{};
    bool invalid_ = false;
};

/// The payload is the 4 bytes of `word0`, then the 8 of `word1`, then the 8 of
/// `word2`, each little-endian, cut to `size` (at most 20).
[[nodiscard]] build_id_t build_id_from_words(std::uint8_t size, std::uint32_t word0, std::uint64_t word1,
                                             std::uint64_t word2);

/// Pairs of hexadecimal digits, high digit first; at most 40 digits, an even
/// count. Any other text is an internal error.
[[nodiscard]] build_id_t build_id_from_hex(std::string_view str);

/// At most 20 bytes.
[[nodiscard]] build_id_t build_id_from_bytes(std::span<const std::uint8_t> data);

/// "<invalid>", "<empty>" or "0x" followed by the hexadecimal digits.
[[nodiscard]] std::string print_build_id(const build_id_t& id);

std::ostream& operator<<(std::ostream& out, const build_id_t& id);

}  // namespace corlith
