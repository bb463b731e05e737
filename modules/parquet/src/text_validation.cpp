// Whether a text is ASCII, and why one is not UTF-8.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "parquet/table_writer.h"

namespace corlith::parquet {

// Eight-byte words, four at a time.
bool is_ascii(std::string_view text) noexcept {
    const char* bytes = text.data();
    const std::size_t size = text.size();
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, bytes + i, sizeof words);
        seen |= words[0] | words[1] | words[2] | words[3];
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        seen |= word;
    }
    for (; i < size; ++i) {
        seen |= static_cast<unsigned char>(bytes[i]);
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

// Why a text is not UTF-8, in DuckDB's words for a text its storage
// refuses; empty for a valid text. A sequence cut short, a byte that does
// not continue one and a byte that starts none are mismatches; an overlong
// form, a surrogate and a code point above U+10FFFF are invalid code points.
std::string_view utf8_failure(std::string_view text) noexcept {
    static constexpr std::string_view mismatch =
        "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update";
    static constexpr std::string_view invalid = "Failed to append: Invalid unicode detected in segment statistics update";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, the common case, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t code = 0;
        std::uint32_t overlong_mask = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1FU, overlong_mask = 0x780;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0FU, overlong_mask = 0xF800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07U, overlong_mask = 0x1F0000;
        } else {
            return mismatch;
        }
        if (size - i < extra + 1) {
            return mismatch;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return mismatch;
            }
            code = (code << 6) | (bytes[i + k] & 0x3FU);
        }
        if ((code & overlong_mask) == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return invalid;
        }
        i += extra + 1;
    }
    return {};
}

}  // namespace corlith::parquet
