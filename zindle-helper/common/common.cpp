#include "zindle-helper/common/common.h"

namespace zindle::common {

ExitError NewExitError(int code, const std::string& message) { return ExitError(code, message); }

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string StringToFrequency(std::string_view s) {
  if (s == "low" || s == "normal" || s == "high") return std::string(s);
  throw ExitError(2, "invalid frequency string: " + std::string(s));
}

std::int64_t SamplingFrequencyToFrequencyValue(std::string_view frequency) {
  if (frequency == "low") return 50000;
  if (frequency == "high") return 500000;
  return 100000;
}

}  // namespace zindle::common
