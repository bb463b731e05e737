#pragma once
// One process's line in /proc/<pid>/stat, read by one rule:
//   "<pid> (<name>) <state> <ppid> <pgrp> <session> <tty> ... <utime> <stime>
//    ... <starttime> ..."
// The name may hold any byte, spaces, parentheses and line feeds included,
// so the fields are counted from the last ")" of the line: none of the
// fields after it can hold one.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::util {

struct ProcStat {
  // 'R', 'S', 'D', 'Z' (ended, not reaped), 'X' (dead), 'T', ...
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // The controlling terminal's device number; 0 without one.
  int terminal = 0;
  // CPU time in user and in kernel mode, in clock ticks.
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  // When the process started, in clock ticks since boot: with the id, it
  // tells a process from a later one that was given the same id.
  uint64_t start_ticks = 0;

  // Neither ended nor dead: a zombie waits only to be reaped.
  bool Runs() const { return state != 'Z' && state != 'X'; }
};

// The fields of a stat line; none when it is not one.
inline std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // Fields 3 (the state) to 22 (the start time), counted as the kernel's
  // documentation does.
  constexpr int kFirst = 3, kLast = 22;
  std::string_view fields[kLast + 1];
  std::string_view rest = text.substr(close + 1);
  for (int f = kFirst; f <= kLast; ++f) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (end == 0) return std::nullopt;
    fields[f] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  auto number = [&fields](int f, auto& out) {
    auto [end, ec] = std::from_chars(fields[f].data(), fields[f].data() + fields[f].size(), out);
    return ec == std::errc() && end == fields[f].data() + fields[f].size();
  };
  ProcStat s;
  if (fields[3].size() != 1) return std::nullopt;
  s.state = fields[3][0];
  if (!number(4, s.parent) || !number(5, s.group) || !number(6, s.session) || !number(7, s.terminal) ||
      !number(14, s.user_ticks) || !number(15, s.system_ticks) || !number(22, s.start_ticks)) {
    return std::nullopt;
  }
  return s;
}

// The stat line of process `pid` under the proc file system mounted at
// `proc`; none when it is gone or the line cannot be read. The kernel's
// own files: nothing a user plants lies on the way.
inline std::optional<ProcStat> ReadProcStat(pid_t pid, const std::string& proc = "/proc") {
  if (pid <= 0) return std::nullopt;
  const std::string path = proc + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(RetryOnEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return std::nullopt;
  // The line is a few hundred bytes; one that fills this is not read.
  char buf[4096];
  size_t got = 0;
  for (;;) {
    const ssize_t n = RetryOnEINTR([&] { return ::read(fd.get(), buf + got, sizeof buf - got); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf) return std::nullopt;
  }
  return ParseProcStat(std::string_view(buf, got));
}

// Whether process `pid` exists and has not ended (a zombie has).
inline bool ProcessRuns(pid_t pid, const std::string& proc = "/proc") {
  const auto s = ReadProcStat(pid, proc);
  return s && s->Runs();
}

}  // namespace lumetra::util
