#pragma once
// UTF-8 checks and repair, without dependencies, for every library and tool
// that hands texts to protocol buffers or JSON.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumetra::util {

// What keeps the bytes at a position from being a character.
enum class UTF8Fault {
  kNone,
  // The text ends inside a sequence whose bytes are right so far.
  kIncomplete,
  // The bytes have the shape of a sequence (a lead byte C0..F7 and its
  // continuation bytes) but stand for no character: an overlong form, a
  // surrogate (U+D800..U+DFFF) or a value above U+10FFFF.
  kBadCodePoint,
  // Anything else: a stray continuation byte, a byte no sequence starts
  // with, a lead byte followed by one that does not continue it.
  kMalformed,
};

// One step of decoding.
struct UTF8Char {
  char32_t code_point = 0;  // when `fault` is kNone
  // The well-formed sequence's length (1 to 4); for a fault, the length of
  // the longest start of a well-formed sequence there (the maximal subpart:
  // 1 to 3, what one U+FFFD replaces).
  size_t length = 0;
  UTF8Fault fault = UTF8Fault::kNone;
};

// Decodes the character at `text[i]` (`i` < `text.size()`).
UTF8Char DecodeUTF8(std::string_view text, size_t i);

// Length of the well-formed UTF-8 sequence at `text[i]` (1 to 4), or 0 when
// the bytes there are none: a stray continuation byte, a lead byte that no
// sequence starts with, a sequence cut short, an overlong form, a surrogate
// (U+D800..U+DFFF) or a code point above U+10FFFF.
size_t UTF8SequenceLength(std::string_view text, size_t i);

// Whether `text` is well-formed UTF-8, as protocol-buffer text fields and
// JSON strings must be.
bool IsValidUTF8(std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Appends the UTF-8 form of character `c` to `out`. A value that is no
// Unicode scalar value (a surrogate, U+D800..U+DFFF, or one above U+10FFFF)
// is appended as U+FFFD: what is appended is always well-formed.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace lumetra::util
