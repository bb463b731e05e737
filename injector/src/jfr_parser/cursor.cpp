// JfrError texts and the chunk byte cursor: fixed-width integers, JFR
// compressed integers and strings.
#include <string>

#include "injector/src/jfr_parser/jfr.h"
#include "jni/src/jvmti/utf8.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::injector::jfr {

std::string JfrError::message() const {
  switch (kind) {
    case JfrErrorKind::InvalidFormat:
      return "Invalid format";
    case JfrErrorKind::InvalidStringIndex:
      return "Invalid string index in pool: " + std::to_string(number);
    case JfrErrorKind::InvalidString:
      return "Invalid string";
    case JfrErrorKind::InvalidChar:
      return "Invalid char: converted integer out of range for `char`";
    case JfrErrorKind::UnsupportedVersion:
      return "Unsupported version: " + std::to_string(major) + "." + std::to_string(minor);
    case JfrErrorKind::ClassNotFound:
      return "Class not found for id: " + std::to_string(number);
    case JfrErrorKind::Io:
      return "IO error: " + text;
    case JfrErrorKind::Deserialize:
      return "Failed to deserialize: " + text;
  }
  return "Invalid format";
}

JfrError ChunkCursor::fail_at_end() {
  position = bytes.size();
  return JfrError::unexpected_eof();
}

Result<std::uint8_t> ChunkCursor::read_u8() {
  if (remaining() < 1) return fail_at_end();
  return bytes[position++];
}

Result<std::uint16_t> ChunkCursor::read_u16() {
  if (remaining() < 2) return fail_at_end();
  const std::uint8_t* p = bytes.data() + position;
  position += 2;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

Result<std::uint32_t> ChunkCursor::read_u32() {
  if (remaining() < 4) return fail_at_end();
  const std::uint8_t* p = bytes.data() + position;
  position += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

Result<std::uint64_t> ChunkCursor::read_u64() {
  if (remaining() < 8) return fail_at_end();
  const std::uint8_t* p = bytes.data() + position;
  position += 8;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Status ChunkCursor::skip(std::uint64_t count) {
  if (remaining() < count) return fail_at_end();
  position += count;
  return Unit{};
}

Result<std::uint64_t> ChunkCursor::read_varint() {
  std::uint64_t value = 0;
  for (int k = 0; k < 8; ++k) {
    if (remaining() < 1) return fail_at_end();
    const std::uint8_t b = bytes[position++];
    value |= std::uint64_t{b & 0x7Fu} << (7 * k);
    if ((b & 0x80u) == 0) return value;
  }
  if (remaining() < 1) return fail_at_end();
  value |= std::uint64_t{bytes[position++]} << 56;
  return value;
}

Result<std::int32_t> ChunkCursor::read_int() {
  if (compressed_integers) {
    auto v = read_varint();
    if (!v) return v.error();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }
  auto v = read_u32();
  if (!v) return v.error();
  return static_cast<std::int32_t>(*v);
}

Result<std::int64_t> ChunkCursor::read_long() {
  auto v = compressed_integers ? read_varint() : read_u64();
  if (!v) return v.error();
  return static_cast<std::int64_t>(*v);
}

namespace {

bool is_scalar_value(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool in_range(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

// The JVM writes its own texts in Java's modified UTF-8: U+0000 as the two
// bytes C0 80, and a character past U+FFFF as its two UTF-16 surrogates,
// each as a three-byte sequence (ED A0..AF xx, then ED B0..BF xx). Those
// forms become the character's UTF-8; every other byte is kept as it is.
std::string from_modified_utf8(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(raw[at]); };
  for (std::size_t i = 0; i < raw.size();) {
    if (byte(i) == 0xC0 && i + 1 < raw.size() && byte(i + 1) == 0x80) {
      text.push_back('\0');
      i += 2;
      continue;
    }
    if (i + 5 < raw.size() && byte(i) == 0xED && in_range(byte(i + 1), 0xA0, 0xAF) && in_range(byte(i + 2), 0x80, 0xBF) &&
        byte(i + 3) == 0xED && in_range(byte(i + 4), 0xB0, 0xBF) && in_range(byte(i + 5), 0x80, 0xBF)) {
      const std::uint32_t high = 0xD000 | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      const std::uint32_t low = 0xD000 | ((byte(i + 4) & 0x3Fu) << 6) | (byte(i + 5) & 0x3Fu);
      util::AppendUTF8(text, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
      i += 6;
      continue;
    }
    text.push_back(raw[i]);
    ++i;
  }
  return text;
}

}  // namespace

Result<JfrStringValue> ChunkCursor::read_jfr_string() {
  auto encoding = read_u8();
  if (!encoding) return encoding.error();
  switch (*encoding) {
    case 0:
      return JfrStringValue{JfrNullString{}};
    case 1:
      return JfrStringValue{JfrEmptyString{}};
    case 2: {
      auto index = read_long();
      if (!index) return index.error();
      return JfrStringValue{JfrStringPoolIndex{*index}};
    }
    default:
      break;
  }
  auto length = read_int();
  if (!length) return length.error();
  if (*length < 0) return JfrError::invalid_format();
  const auto n = static_cast<std::uint64_t>(*length);
  if (*encoding == 4) {
    // Every code unit takes at least one byte (two when not compressed), so a
    // count beyond what is left is refused before anything is reserved.
    if (n > remaining() / (compressed_integers ? 1 : 2)) return fail_at_end();
    std::string text;
    text.reserve(n);
    auto read_unit = [&]() -> Result<std::uint32_t> {
      if (compressed_integers) {
        auto v = read_varint();
        if (!v) return v.error();
        return static_cast<std::uint32_t>(*v);
      }
      auto v = read_u16();
      if (!v) return v.error();
      return std::uint32_t{*v};
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      auto unit = read_unit();
      if (!unit) return unit.error();
      std::uint32_t c = *unit;
      // A Java string holds characters past U+FFFF as a high and a low
      // surrogate; only a surrogate without its partner is refused.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
        auto low = read_unit();
        if (!low) return low.error();
        if (*low < 0xDC00 || *low > 0xDFFF) return JfrError::invalid_char();
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        ++i;
      }
      if (!is_scalar_value(c)) return JfrError::invalid_char();
      util::AppendUTF8(text, static_cast<char32_t>(c));
    }
    return JfrStringValue{std::move(text)};
  }
  if (n > remaining()) return fail_at_end();
  const std::uint8_t* p = bytes.data() + position;
  position += n;
  if (*encoding == 3) {
    // The JVM writes its own names in modified UTF-8, read here as the
    // characters they stand for, and some texts from outside sources
    // without checking them (other processes' command lines, environment
    // variables): what is still not UTF-8 then becomes U+FFFD instead of
    // making the whole recording unreadable.
    const std::string_view raw(reinterpret_cast<const char*>(p), n);
    if (!jvmti::check_utf8(raw)) return JfrStringValue{std::string(raw)};
    const std::string text = from_modified_utf8(raw);
    if (!jvmti::check_utf8(text)) return JfrStringValue{text};
    return JfrStringValue{jvmti::decode_utf8_lossy(text)};
  }
  if (*encoding == 5) {
    std::string text;
    text.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) util::AppendUTF8(text, p[i]);
    return JfrStringValue{std::move(text)};
  }
  return JfrError::invalid_string();
}

Result<MetadataStrings> ChunkCursor::read_string_table() {
  auto count = read_int();
  if (!count) return count.error();
  if (*count < 0) return JfrError::invalid_format();
  // Each string takes at least its encoding byte.
  if (static_cast<std::uint64_t>(*count) > remaining()) return fail_at_end();
  MetadataStrings strings;
  strings.reserve(static_cast<std::size_t>(*count));
  for (std::int32_t i = 0; i < *count; ++i) {
    auto s = read_jfr_string();
    if (!s) return s.error();
    if (std::holds_alternative<JfrNullString>(*s)) {
      strings.push_back(nullptr);
    } else if (std::holds_alternative<JfrEmptyString>(*s)) {
      strings.push_back(std::make_shared<const std::string>());
    } else if (auto* text = std::get_if<std::string>(&*s)) {
      strings.push_back(std::make_shared<const std::string>(std::move(*text)));
    } else {
      return JfrError::invalid_string();
    }
  }
  return strings;
}

}  // namespace lumetra::injector::jfr
