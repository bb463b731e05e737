#include "quarv-engine/util/memorygroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

namespace lumetra::util {
namespace {

// A file of the kernel's (/proc, the control-group file system), opened for
// reading; -1 when it cannot be.
int OpenKernelFile(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

// The whole of a small file from its start, read through `fd` (a cgroup
// file gives its current value at each read from offset 0); empty when it
// cannot be read.
std::string ReadFromStart(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// The whole of a small file (the kernel's /proc and cgroup files); empty
// when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = OpenKernelFile(path);
  if (fd < 0) return {};
  std::string out = ReadFromStart(fd);
  ::close(fd);
  return out;
}

// The items of `list` split at `sep`.
std::vector<std::string_view> Split(std::string_view list, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = list.find(sep, at);
    out.push_back(list.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

bool HasItem(std::string_view list, char sep, std::string_view item) {
  for (std::string_view s : Split(list, sep)) {
    if (s == item) return true;
  }
  return false;
}

// A decimal number that fits 64 bits, the whole of `s`.
std::optional<uint64_t> Number(std::string_view s) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A count of the kernel's; 0 when it is not one or does not fit.
uint64_t Count(std::string_view s) { return Number(s).value_or(0); }

// A mount point as mountinfo spells it, with its octal escapes (\040 for
// a space, \011, \012, \134) undone; none when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (s.size() - i < 4) return std::nullopt;
    int v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      v = v * 8 + (c - '0');
    }
    out.push_back(static_cast<char>(v));
    i += 3;
  }
  return out;
}

}  // namespace

CgroupMembership ParseProcCgroup(std::string_view text, std::string_view controller) {
  CgroupMembership out;
  for (std::string_view line : Split(text, '\n')) {
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!Number(id) || path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      if (!out.unified) out.unified = std::string(path);
    } else if (id != "0" && HasItem(controllers, ',', controller)) {
      if (!out.v1) out.v1 = std::string(path);
    }
  }
  return out;
}

CgroupMounts ParseCgroupMounts(std::string_view mountinfo, std::string_view controller) {
  // "<id> <parent> <major:minor> <root> <point> <options> [<optional>...] -
  // <type> <source> <super options>"
  CgroupMounts out;
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view f : Split(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    size_t dash = 0;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || fields.size() < dash + 4) continue;
    const std::string_view type = fields[dash + 1];
    const std::string_view super = fields[dash + 3];
    auto root = Unescape(fields[3]);
    auto point = Unescape(fields[4]);
    if (!root || !point || root->empty() || root->front() != '/' || point->empty() || point->front() != '/') continue;
    if (type == "cgroup2" && !out.unified) {
      out.unified = CgroupMount{*root, *point};
    } else if (type == "cgroup" && !out.v1 && HasItem(super, ',', controller)) {
      out.v1 = CgroupMount{*root, *point};
    }
  }
  return out;
}

CgroupMounts OwnCgroupMounts(std::string_view controller) {
  return ParseCgroupMounts(ReadSmallFile("/proc/self/mountinfo"), controller);
}

std::optional<std::string> CgroupDirectory(const CgroupMount& mount, const std::string& path) {
  std::string below;
  if (mount.root == "/") {
    below = path == "/" ? std::string() : path;
  } else if (path == mount.root) {
    below.clear();
  } else if (path.size() > mount.root.size() && path.compare(0, mount.root.size(), mount.root) == 0 &&
             path[mount.root.size()] == '/') {
    below = path.substr(mount.root.size());
  } else {
    return std::nullopt;
  }
  // A path of the kernel's names no "." or ".." step; one that does is not
  // taken.
  for (std::string_view step : Split(below, '/')) {
    if (step == "." || step == "..") return std::nullopt;
  }
  std::string dir = mount.point == "/" ? std::string() : mount.point;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + below;
}

MemoryGroupDirectory MemoryGroupAt(std::string dir, MemoryGroupDirectory::Kind kind) {
  MemoryGroupDirectory g;
  g.dir = std::move(dir);
  g.kind = kind;
  if (kind == MemoryGroupDirectory::Kind::kV1) {
    g.limit_file = "memory.limit_in_bytes";
    g.swap_file = "memory.memsw.limit_in_bytes";
    g.events_file = "memory.oom_control";
    g.peak_file = "memory.max_usage_in_bytes";
  }
  return g;
}

uint64_t MemoryGroupOomKills(const MemoryGroupDirectory& group) {
  // "<key> <value>" a line, in both versions.
  const std::string events = ReadSmallFile(group.dir + "/" + group.events_file);
  for (std::string_view line : Split(events, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != "oom_kill") continue;
    const std::string_view n = line.substr(space + 1);
    return Count(n);
  }
  return 0;
}

uint64_t MemoryGroupPeakBytes(const MemoryGroupDirectory& group) {
  std::string text = ReadSmallFile(group.dir + "/" + group.peak_file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Count(text);
}

std::optional<ControllerGroup> OwnControllerGroup(std::string_view controller) {
  if (controller.empty()) return std::nullopt;
  const CgroupMembership member = ParseProcCgroup(ReadSmallFile("/proc/self/cgroup"), controller);
  const CgroupMounts mounts = OwnCgroupMounts(controller);
  if (member.v1 && mounts.v1) {
    if (auto dir = CgroupDirectory(*mounts.v1, *member.v1)) {
      struct stat st {};
      if (::stat((*dir + "/cgroup.procs").c_str(), &st) == 0) return ControllerGroup{*dir, false};
    }
  }
  if (member.unified && mounts.unified) {
    if (auto dir = CgroupDirectory(*mounts.unified, *member.unified)) {
      std::string subtree = ReadSmallFile(*dir + "/cgroup.subtree_control");
      while (!subtree.empty() && subtree.back() == '\n') subtree.pop_back();
      if (HasItem(subtree, ' ', controller)) return ControllerGroup{*dir, true};
    }
  }
  return std::nullopt;
}

std::optional<MemoryGroupDirectory> OwnMemoryGroup() {
  auto own = OwnControllerGroup("memory");
  if (!own) return std::nullopt;
  return MemoryGroupAt(own->dir, own->v2 ? MemoryGroupDirectory::Kind::kV2 : MemoryGroupDirectory::Kind::kV1);
}

MemoryGroupChain::MemoryGroupChain(const std::vector<std::string>& dirs, MemoryGroupDirectory::Kind kind)
    : kind_(kind) {
  const bool v1 = kind == MemoryGroupDirectory::Kind::kV1;
  for (const std::string& dir : dirs) {
    Level level;
    level.dir = dir;
    level.limit = OpenKernelFile(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
    if (level.limit < 0) continue;
    level.usage = OpenKernelFile(dir + (v1 ? "/memory.usage_in_bytes" : "/memory.current"));
    level.stat = OpenKernelFile(dir + "/memory.stat");
    levels_.push_back(std::move(level));
  }
}

MemoryGroupChain::~MemoryGroupChain() {
  for (const Level& level : levels_) {
    for (int fd : {level.limit, level.usage, level.stat}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

namespace {

// A small file's text without its line ends.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What a memory.stat text counts that the kernel drops to make room: the
// pages on the group's active and inactive file lists, and in v2 the slab
// it can reclaim (v1 counts with the groups below it in its "total_" keys,
// and shows no slab).
uint64_t Droppable(std::string_view stat, MemoryGroupDirectory::Kind kind) {
  const bool v1 = kind == MemoryGroupDirectory::Kind::kV1;
  const std::string_view active = v1 ? "total_active_file" : "active_file";
  const std::string_view inactive = v1 ? "total_inactive_file" : "inactive_file";
  const std::string_view slab = v1 ? std::string_view() : "slab_reclaimable";
  uint64_t out = 0;
  for (std::string_view line : Split(stat, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    if (key == active || key == inactive || (!slab.empty() && key == slab)) out += Count(line.substr(space + 1));
  }
  return out;
}

}  // namespace

std::optional<MemoryGroupChain::Room> MemoryGroupChain::RoomOf(const Level& level, uint64_t reserve,
                                                                uint64_t enough) const {
  const std::string limit_text = Trimmed(ReadFromStart(level.limit));
  if (limit_text == "max") return std::nullopt;
  const auto limit = Number(limit_text);
  // A limit the group has a file for but that cannot be read leaves it no
  // room; v1 writes its "no limit" as the largest count it holds.
  if (!limit) return Room{0, reserve};
  if (*limit >= (uint64_t{1} << 62)) return std::nullopt;
  const uint64_t keep = std::min(reserve, *limit / 4);
  const auto usage = Number(level.usage >= 0 ? Trimmed(ReadFromStart(level.usage)) : std::string());
  if (!usage) return Room{0, keep};
  if (*usage <= *limit && *limit - *usage >= std::max(keep, enough)) return Room{*limit - *usage, keep};
  const uint64_t droppable = level.stat >= 0 ? Droppable(ReadFromStart(level.stat), kind_) : 0;
  const uint64_t held = *usage > droppable ? *usage - droppable : 0;
  return Room{*limit > held ? *limit - held : 0, keep};
}

std::optional<MemoryShortage> MemoryGroupChain::Shortage(uint64_t reserve) const {
  for (const Level& level : levels_) {
    const auto room = RoomOf(level, reserve, 0);
    if (room && room->left < room->keep) return MemoryShortage{level.dir, room->left, room->keep};
  }
  return std::nullopt;
}

std::optional<MemoryShortage> MemoryGroupChain::WithoutRoomFor(uint64_t need) const {
  for (const Level& level : levels_) {
    const auto room = RoomOf(level, 0, need);
    if (room && room->left < need) return MemoryShortage{level.dir, room->left, 0};
  }
  return std::nullopt;
}

std::optional<uint64_t> MemoryGroupChain::RoomBeyond(uint64_t reserve) const {
  std::optional<uint64_t> out;
  for (const Level& level : levels_) {
    const auto room = RoomOf(level, reserve, UINT64_MAX);
    if (!room) continue;
    const uint64_t beyond = room->left > room->keep ? room->left - room->keep : 0;
    out = out ? std::min(*out, beyond) : beyond;
  }
  return out;
}

namespace {

// The chain of the groups /proc/self/cgroup names in `membership`.
std::shared_ptr<const MemoryGroupChain> ChainOf(const std::string& membership) {
  const CgroupMembership member = ParseProcCgroup(membership, "memory");
  const CgroupMounts mounts = OwnCgroupMounts("memory");
  std::optional<std::string> dir;
  std::string top;
  auto kind = MemoryGroupDirectory::Kind::kV2;
  if (member.v1 && mounts.v1) {
    dir = CgroupDirectory(*mounts.v1, *member.v1);
    top = mounts.v1->point;
    kind = MemoryGroupDirectory::Kind::kV1;
  } else if (member.unified && mounts.unified) {
    dir = CgroupDirectory(*mounts.unified, *member.unified);
    top = mounts.unified->point;
  }
  while (!top.empty() && top.back() == '/') top.pop_back();
  std::vector<std::string> dirs;
  // Each group from the process's own up to the one below the root (whose
  // memory has no limit).
  if (dir) {
    for (std::string d = *dir; d.size() > top.size() && d.compare(0, top.size(), top) == 0;) {
      while (!d.empty() && d.back() == '/') d.pop_back();
      if (d.size() <= top.size()) break;
      dirs.push_back(d);
      const size_t slash = d.rfind('/');
      if (slash == std::string::npos) break;
      d.resize(slash);
    }
  }
  return std::make_shared<const MemoryGroupChain>(dirs, kind);
}

}  // namespace

std::shared_ptr<const MemoryGroupChain> MemoryGroupChain::Own() {
  // Never destroyed: a thread still running while the process exits may
  // ask.
  struct State {
    std::mutex mu;
    std::string membership;
    std::shared_ptr<const MemoryGroupChain> chain;
  };
  static State* const state = new State;
  std::string now = ReadSmallFile("/proc/self/cgroup");
  std::lock_guard<std::mutex> lock(state->mu);
  if (!state->chain || now != state->membership) {
    state->chain = ChainOf(now);
    state->membership = std::move(now);
  }
  return state->chain;
}

bool IsCgroup2Mount(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  return static_cast<unsigned long>(st.f_type) == static_cast<unsigned long>(CGROUP2_SUPER_MAGIC);
}

}  // namespace lumetra::util
