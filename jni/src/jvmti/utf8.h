#pragma once
// UTF-8 checks for texts that arrive from the JVM or the attach channel: a
// strict decode that says where and why a text is not UTF-8, and a lossy one
// that puts U+FFFD in place of each invalid sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::jvmti {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // byte index where the bad sequence starts
  std::optional<std::size_t> error_len;  // its length; none when the text ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 1" or
  // "incomplete utf-8 byte sequence from index 1".
  std::string text() const;
};

// The first invalid sequence of `bytes`, or nothing when all of it is UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` with every invalid sequence (each maximal invalid prefix of a
// sequence) replaced by EF BF BD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace lumetra::jvmti
