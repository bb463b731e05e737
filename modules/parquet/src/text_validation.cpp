// Whether a text is ASCII, and why one is not UTF-8.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "parquet/table_writer.h"
#include "quarv-engine/util/utf8/utf8.h"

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
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const lumetra::util::UTF8Char c = lumetra::util::DecodeUTF8(text, i);
        if (c.fault == lumetra::util::UTF8Fault::kBadCodePoint) {
            return invalid;
        }
        if (c.fault != lumetra::util::UTF8Fault::kNone) {
            return mismatch;
        }
        i += c.length;
    }
    return {};
}

}  // namespace corlith::parquet
