#pragma once
// UTF-8 checks and repair, without dependencies, for every library and tool
// that hands texts to protocol buffers or JSON.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumetra::util {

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
