/*
 * Splits command lines, builds SQL list literals, replaces substrings, and formats byte counts,
 * name lists and URL-safe Base64. The functions work on bytes, not characters, and keep no state
 * between calls apart from the one shared Replacer. None of them reports an error: odd input, such
 * as an unclosed quote, still gives a defined result.
 */
#include "quarv-engine/util/text.h"

#include <cstdio>

namespace lumetra::util {

std::vector<std::string> WorkloadStringToSlice(std::string_view s) {
  std::vector<std::string> args;
  std::string current;
  // Tells an empty argument from no argument: "" sets it without adding a character, so an empty
  // string is pushed, while blanks alone push nothing.
  bool started = false;
  char quote = 0;        // the open quote character, 0 outside quotes
  size_t quote_pos = 0;  // where in `current` the open quote stood

  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (started) {
          args.push_back(std::move(current));
          // A moved-from string has an unspecified value, so it is emptied before the next
          // argument.
          current.clear();
          started = false;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
        quote_pos = current.size();
        started = true;
      } else if (c == '\\') {
        // Set before the next character is looked at, so a backslash and line end standing alone
        // between blanks still yield an empty argument.
        started = true;
        if (i + 1 < s.size()) {
          const char next = s[++i];
          if (next != '\n') current += next;
        } else {
          current += c;
        }
      } else {
        current += c;
        started = true;
      }
      continue;
    }
    // Inside quotes.
    if (c == quote) {
      // Closing a quote does not end the argument, so a"b c"d gives the single argument ab cd.
      quote = 0;
    } else if (quote == '"' && c == '\\') {
      if (i + 1 < s.size()) {
        const char next = s[++i];
        if (next == '"' || next == '$' || next == '\\' || next == '`') {
          current += next;
        } else if (next != '\n') {
          current += c;
          current += next;
        }
      } else {
        current += c;
      }
    } else {
      current += c;
    }
  }
  // Puts the unclosed quote back where it stood: for pre"mid the text is premid and quote_pos is
  // 3, which gives pre"mid again.
  if (quote != 0) current.insert(quote_pos, 1, quote);
  if (started) args.push_back(std::move(current));
  return args;
}

std::string SQLStringListLiteral(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += SQLStringLiteral(items[i]);
  }
  out += ']';
  return out;
}

// Goes over the input once and never rescans what it has inserted. The first pair that matches
// wins, not the longest: with a->1 before ab->2, the text ab becomes 1b.
std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [from, to] : pairs_) {
      // An empty "old" text would match everywhere without moving i forward, and the loop would
      // never end.
      if (!from.empty() && s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

const Replacer& EnvKeyReplacer() {
  // Built on the first call and shared afterwards, so callers may keep the reference.
  static const Replacer r(std::vector<std::pair<std::string, std::string>>{{"-", "_"}});
  return r;
}

std::string FormatBytesIEC(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The unit is settled before rounding, so 1048115 bytes (1023.55 KiB) print as "1024 KiB". The
  // second condition stops at EiB, the last unit.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(bytes), kUnits[0]);
  } else if (value >= 10) {
    std::snprintf(buf, sizeof buf, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  }
  return buf;
}

std::string DisplayErrorStringSlice(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out = "`";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "`, `";
    out += items[i];
  }
  out += '`';
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding, 4/3 of the input rounded up: 1, 2 and 3 bytes give 2, 3 and
  // 4 letters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // negative and spill ones into the higher bits.
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left fills two letters, the second padded with four zero bits: "f" (0x66) splits into
  // 25 and 32, "Zg".
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace lumetra::util
