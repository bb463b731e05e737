/*
 * Holds build IDs as a payload of at most 20 bytes plus an invalid flag, and builds, compares,
 * orders and prints them. A payload may be the bare ID or may start with an ELF note header, cut
 * off at the maximum size. The exact comparisons look at the flag and all bytes, while the
 * filtered ones first use has_note_header to decide whether to compare only the bytes behind the
 * header.
 */
#include "core/types/build_id.h"

#include <algorithm>

#include "core/assertion.h"

namespace corlith {
namespace {

// In ELF, a note of type 3 whose owner is "GNU" holds a build ID.
constexpr std::uint32_t note_type_build_id = 3;
constexpr std::array<std::uint8_t, 4> note_owner = {'G', 'N', 'U', 0};

/// The little-endian 32-bit number at `begin`; bytes past the end of `bytes`
/// count as zero.
std::uint32_t partial_le32(std::span<const std::uint8_t> bytes, std::size_t begin) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < begin + 4 && i < bytes.size(); ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i - begin));
    }
    return value;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) noexcept {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Accepts both letter cases and returns -1 for anything else, which callers must test before
// shifting.
int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

build_id_t build_id_t::make_invalid() noexcept {
    build_id_t id;
    id.invalid_ = true;
    return id;
}

// A short payload is judged by the bytes it has: 0x01 alone passes, since its length reads as 1
// and no type or owner bytes are there to differ. An empty payload passes too.
bool build_id_t::has_note_header() const noexcept {
    if (invalid_) {
        return false;
    }
    if (size_ == 0) {
        return true;
    }
    const auto bytes = payload();
    // Length field: min(L, 20) must be the payload size.
    const std::uint64_t length = partial_le32(bytes, 0);
    // The length field may exceed what was stored: 36 is capped to 20 and fits a full payload, but
    // not one of 16 bytes.
    if (std::min<std::uint64_t>(length, max_payload_size) != size_) {
        return false;
    }
    // Note type, compared over the bytes that are present.
    if (bytes.size() > 4 && partial_le32(bytes, 4) != note_type_build_id) {
        return false;
    }
    // Bytes from 8 on are the owner. The header size must not pass 12, or the index would leave
    // the four-byte owner array.
    for (std::size_t i = 8; i < note_header_size && i < bytes.size(); ++i) {
        if (bytes[i] != note_owner[i - 8]) {
            return false;
        }
    }
    return true;
}

// Drops the header without checking that there is one, so call has_note_header first. The span
// owns no bytes.
std::span<const std::uint8_t> build_id_t::descriptor() const noexcept {
    const auto bytes = payload();
    if (bytes.size() <= note_header_size) {
        return {};
    }
    return bytes.subspan(note_header_size);
}

std::string build_id_t::to_hex_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(static_cast<std::size_t>(size_) * 2);
    for (const std::uint8_t byte : payload()) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

bool build_id_t::equals_filtered(const build_id_t& other) const noexcept {
    if (invalid_ || other.invalid_) {
        return invalid_ && other.invalid_;
    }
    const bool this_header = has_note_header();
    const bool other_header = other.has_note_header();
    // An empty ID counts as having a header with nothing behind it, so it matches any valid ID
    // without one. The relation is therefore not transitive and cannot replace operator== for
    // keys.
    if (this_header && other_header) {
        return same_bytes(descriptor(), other.descriptor());
    }
    if (this_header || other_header) {
        const auto described = this_header ? descriptor() : other.descriptor();
        const auto plain = this_header ? other.payload() : payload();
        // The header takes up room in the 20 bytes, so the described ID may be cut short and only
        // has to be a prefix of the plain one.
        return starts_with(plain, described);
    }
    return same_bytes(payload(), other.payload());
}

// The test has a direction: the header is dropped from this ID only, and the other takes part with
// its whole payload.
bool build_id_t::prefix_equals_filtered(const build_id_t& other) const noexcept {
    if (invalid_ || other.invalid_) {
        return invalid_ && other.invalid_;
    }
    if (empty()) {
        return true;
    }
    if (has_note_header()) {
        if (size_ <= note_header_size) {
            return true;
        }
        return starts_with(other.payload(), descriptor());
    }
    return same_bytes(payload(), other.payload());
}

bool operator==(const build_id_t& a, const build_id_t& b) noexcept {
    return a.invalid_ == b.invalid_ && same_bytes(a.payload(), b.payload());
}

// Valid IDs sort before invalid ones, then bytes decide, with a prefix ahead of the longer
// payload. Two IDs are equal here exactly when operator== says so.
std::strong_ordering operator<=>(const build_id_t& a, const build_id_t& b) noexcept {
    if (a.invalid_ != b.invalid_) {
        return a.invalid_ ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto pa = a.payload();
    const auto pb = b.payload();
    return std::lexicographical_compare_three_way(pa.begin(), pa.end(), pb.begin(), pb.end());
}

build_id_t build_id_from_words(std::uint8_t size, std::uint32_t word0, std::uint64_t word1, std::uint64_t word2) {
    constexpr std::size_t max_payload_size = build_id_t::max_payload_size;
    CORLITH_CHECK(size <= max_payload_size);
    std::array<std::uint8_t, build_id_t::max_payload_size> bytes{};
    // Words are unpacked lowest byte first, so 0x04030201 gives 01 02 03 04. They fill bytes 0 to
    // 3, 4 to 11 and 12 to 19; bytes from size on are ignored.
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(word0 >> (8 * i));
    }
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[4 + i] = static_cast<std::uint8_t>(word1 >> (8 * i));
        bytes[12 + i] = static_cast<std::uint8_t>(word2 >> (8 * i));
    }
    build_id_t id;
    std::copy_n(bytes.begin(), size, id.payload_.begin());
    id.size_ = size;
    return id;
}

// Takes bare digit pairs, so the "0x" that print_build_id adds must be removed first. An empty
// string gives an empty ID.
build_id_t build_id_from_hex(std::string_view str) {
    constexpr std::size_t max_payload_size = build_id_t::max_payload_size;
    CORLITH_CHECK((str.size() % 2) == 0);
    CORLITH_CHECK(str.size() <= (max_payload_size * 2));
    build_id_t id;
    for (std::size_t i = 0; i < str.size(); i += 2) {
        const int high = hex_digit_value(str[i]);
        const int low = hex_digit_value(str[i + 1]);
        if (high < 0 || low < 0) {
            CORLITH_FAIL("Invalid hex character in build_id string");
        }
        id.payload_[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
    }
    id.size_ = str.size() / 2;
    return id;
}

build_id_t build_id_from_bytes(std::span<const std::uint8_t> data) {
    constexpr std::size_t max_payload_size = build_id_t::max_payload_size;
    // Must come before the copy, which has no bound of its own.
    CORLITH_CHECK(data.size() <= max_payload_size);
    build_id_t id;
    std::copy(data.begin(), data.end(), id.payload_.begin());
    id.size_ = data.size();
    return id;
}

std::string print_build_id(const build_id_t& id) {
    if (id.is_invalid()) {
        return "<invalid>";
    }
    if (id.empty()) {
        return "<empty>";
    }
    return "0x" + id.to_hex_string();
}

std::ostream& operator<<(std::ostream& out, const build_id_t& id) {
    return out << print_build_id(id);
}

}  // namespace corlith
