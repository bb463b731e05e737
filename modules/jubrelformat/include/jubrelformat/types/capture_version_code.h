#pragma once

// The decoding of a capture's protocol number into its version.

#include <compare>
#include <cstdint>
#include <ostream>

namespace corlith::jubrelformat::capture {

/// What kind of number a capture's protocol number is.
enum class capture_version_class_t : std::uint8_t {
    /// A number that carries no version.
    unversioned = 0,
    /// A number above 99999 (kept whole in `extra`).
    large_number = 1,
    /// The early numbering of major version 5.
    early_five = 2,
    /// The negative numbering (the hundred-thousands count in `extra`).
    negative = 3,
    /// The regular numbering: major, minor and patch in decimal digits.
    regular = 4,
};

/// "unversioned", "large_number", "early_five", "negative", "regular", or
/// "capture_version_class_t(<n>)" for any other value.
std::ostream& operator<<(std::ostream& out, capture_version_class_t value);

/// The decoded form of a capture's protocol number, packed in 64 bits: class
/// in bits 0-2, major in 3-15, minor in 16-23, patch in 24-31 and the extra
/// word in 32-63.
class capture_version_code_t {
public:
    constexpr capture_version_code_t() noexcept = default;

    [[nodiscard]] static constexpr capture_version_code_t from_bits(std::uint64_t bits) noexcept {
        capture_version_code_t code;
        code.bits_ = bits;
        return code;
    }
    [[nodiscard]] static constexpr capture_version_code_t make(capture_version_class_t version_class,
                                                               std::uint32_t major, std::uint32_t minor,
                                                               std::uint32_t patch, std::uint32_t extra) noexcept {
        return from_bits((static_cast<std::uint64_t>(version_class) & 0x7U) |
                         ((static_cast<std::uint64_t>(major) & 0x1FFFU) << 3) |
                         ((static_cast<std::uint64_t>(minor) & 0xFFU) << 16) |
                         ((static_cast<std::uint64_t>(patch) & 0xFFU) << 24) |
                         (static_cast<std::uint64_t>(extra) << 32));
    }

    [[nodiscard]] constexpr std::uint64_t bits() const noexcept { return bits_; }
    /// The class bits as stored; values 5 to 7 are not a valid class.
    [[nodiscard]] constexpr std::uint32_t raw_class() const noexcept { return static_cast<std::uint32_t>(bits_ & 0x7U); }
    /// The class; a stored value of 5 to 7 raises assertion_failure_t
    /// "Invalid capture_version_class_t".
    [[nodiscard]] capture_version_class_t version_class() const;
    [[nodiscard]] constexpr std::uint32_t major() const noexcept {
        return static_cast<std::uint32_t>((bits_ >> 3) & 0x1FFFU);
    }
    [[nodiscard]] constexpr std::uint32_t minor() const noexcept {
        return static_cast<std::uint32_t>((bits_ >> 16) & 0xFFU);
    }
    [[nodiscard]] constexpr std::uint32_t patch() const noexcept {
        return static_cast<std::uint32_t>((bits_ >> 24) & 0xFFU);
    }
    [[nodiscard]] constexpr std::uint32_t extra() const noexcept { return static_cast<std::uint32_t>(bits_ >> 32); }

    /// Orders the version (major, minor, patch) against another version;
    /// the class and the extra word take no part.
    [[nodiscard]] constexpr std::strong_ordering compare_version(std::uint32_t other_major, std::uint32_t other_minor,
                                                                 std::uint32_t other_patch) const noexcept {
        if (const auto order = major() <=> other_major; order != 0) {
            return order;
        }
        if (const auto order = minor() <=> other_minor; order != 0) {
            return order;
        }
        return patch() <=> other_patch;
    }

    friend constexpr bool operator==(capture_version_code_t, capture_version_code_t) noexcept = default;

private:
    std::uint64_t bits_ = 0;
};

/// "<class> <major>.<minor>.<patch>" followed by " extra=<n>" when the extra
/// word is not 0.
std::ostream& operator<<(std::ostream& out, capture_version_code_t value);

/// Decodes a protocol number of captured.xml:
///  - 1 to 23: early five, 5.p.0; 230 to 250: early five, 5.(p/10).(p%10);
///    260: early five, 5.25.2;
///  - 600 to 99999: regular, (p/100).((p/10)%10).(p%10) (942 is 9.4.2);
///  - above 99999: large number, extra = p;
///  - any other number from 0 to 599: unversioned, extra = p;
///  - negative: with m = (-p) % 100000 and e = (-p) / 100000, m below 750 is
///    unversioned with extra = the number's 32-bit pattern; otherwise
///    negative, (m/100).((m/10)%10).(m%10), extra = e (-1000 is 10.0.0).
[[nodiscard]] capture_version_code_t decode_capture_version(std::int32_t protocol) noexcept;

}  // namespace corlith::jubrelformat::capture
