#include "quarv-engine/grpcserver/config/durationtext.h"

#include <cstdint>

namespace lumetra::grpcserver {

std::string DurationText(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  const int64_t h = ms / 3600000;
  const int64_t m = (ms / 60000) % 60;
  const int64_t s = (ms / 1000) % 60;
  const int64_t frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace lumetra::grpcserver
