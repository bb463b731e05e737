#include "jni/src/jvmti/utf8.h"

#include <cstdint>

namespace lumetra::jvmti {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Checks the sequence at `i`: its length when valid, or the error (length of
// the invalid prefix, none when the text ends first).
struct Step {
  bool ok;
  std::size_t len;                     // valid sequence length
  std::optional<std::size_t> bad_len;  // when !ok
};

Step step_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = at(i);
  if (first < 0x80) return {true, 1, {}};
  std::size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return {false, 0, 1};

  // Allowed range of the second byte; the rest are plain continuations.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (first == 0xE0) lo = 0xA0;
  else if (first == 0xED) hi = 0x9F;
  else if (first == 0xF0) lo = 0x90;
  else if (first == 0xF4) hi = 0x8F;

  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {false, 0, std::nullopt};
    const std::uint8_t b = at(i + k);
    const bool good = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!good) return {false, 0, k};
  }
  return {true, width, {}};
}

}  // namespace

std::string Utf8Error::text() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (!st.ok) return Utf8Error{i, st.bad_len};
    i += st.len;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.ok) {
      out.append(bytes.substr(i, st.len));
      i += st.len;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    i += st.bad_len ? *st.bad_len : bytes.size() - i;
  }
  return out;
}

}  // namespace lumetra::jvmti
