#include "quarv-engine/util/memorygroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace lumetra::util {
namespace {

// The whole of a small file (the kernel's /proc and cgroup files); empty
// when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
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

bool IsCgroup2Mount(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  return static_cast<unsigned long>(st.f_type) == static_cast<unsigned long>(CGROUP2_SUPER_MAGIC);
}

}  // namespace lumetra::util
