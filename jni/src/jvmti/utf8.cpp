#include "jni/src/jvmti/utf8.h"

#include <cstdint>

#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::jvmti {

namespace {

// The sequence at `i`: its length when valid, or the error (the length of
// the invalid prefix, none when the text ends first).
struct Step {
  bool ok;
  std::size_t len;                     // valid sequence length
  std::optional<std::size_t> bad_len;  // when !ok
};

Step step_at(std::string_view s, std::size_t i) {
  const util::UTF8Char c = util::DecodeUTF8(s, i);
  switch (c.fault) {
    case util::UTF8Fault::kNone: return {true, c.length, {}};
    case util::UTF8Fault::kIncomplete: return {false, 0, std::nullopt};
    case util::UTF8Fault::kBadCodePoint:
    case util::UTF8Fault::kMalformed: break;
  }
  return {false, 0, c.length};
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
