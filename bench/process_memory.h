#pragma once
// Peak and current memory of this process, for the benchmarks that report
// peak RSS beside their timings.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace lumetra::bench {

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
inline long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Starts a new peak-RSS window (Linux: writing 5 to clear_refs resets VmHWM).
inline bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace lumetra::bench
