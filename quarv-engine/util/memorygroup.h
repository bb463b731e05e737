#pragma once
// Which memory cgroup a process is in, and where its directory is: the one
// reader of /proc/<pid>/cgroup and /proc/<pid>/mountinfo for every part that
// bounds processes by a memory group of their own (the render workers, the
// tests' memory groups) or that needs to know a cgroup v2 file system.
//
// The rule, decided here once:
// - A v1 hierarchy is the memory hierarchy (or that of another controller
//   asked for) when `memory` is one of its controllers, alone
//   ("4:memory:/a") or with others ("4:cpu,memory:/a"); named hierarchies
//   ("name=systemd") are not controllers.
// - The v2 line is "0::<path>".
// - The path is everything after the second colon, spaces and colons
//   included.
// - A controller is bound to one hierarchy only: where the process is in a
//   v1 hierarchy of the controller whose mount is found, the group there is
//   its group; otherwise its v2 group when that group gives the controller
//   to the groups below it (named in its cgroup.subtree_control), so a
//   group made below it has the controller's files (memory.max).
// - A group's directory is the hierarchy's mount point joined with the
//   part of the path below the mount's own root; a path outside the mount's
//   root is not reachable through it.
// Lines or mount entries that do not have the expected form are skipped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::util {

// The groups /proc/<pid>/cgroup names.
struct CgroupMembership {
  // The v2 group's path ("0::<path>").
  std::optional<std::string> unified;
  // The path in the v1 hierarchy whose controllers include the one asked
  // for.
  std::optional<std::string> v1;
};
CgroupMembership ParseProcCgroup(std::string_view text, std::string_view controller = "memory");

// A mounted cgroup hierarchy: the path of the hierarchy it shows at its
// mount point (the mount's root), and the mount point.
struct CgroupMount {
  std::string root;
  std::string point;
};

// The cgroup mounts /proc/<pid>/mountinfo lists: the first cgroup2 mount
// and the first v1 mount of `controller`. Mount points are unescaped
// (\040 is a space).
struct CgroupMounts {
  std::optional<CgroupMount> unified;
  std::optional<CgroupMount> v1;
};
CgroupMounts ParseCgroupMounts(std::string_view mountinfo, std::string_view controller = "memory");
// The same of this process's /proc/self/mountinfo.
CgroupMounts OwnCgroupMounts(std::string_view controller = "memory");

// The directory of the group `path` through `mount`; none when the path is
// not below the mount's root.
std::optional<std::string> CgroupDirectory(const CgroupMount& mount, const std::string& path);

// A memory group and the names of its files, which differ by version.
struct MemoryGroupDirectory {
  enum class Kind { kV1, kV2 };
  std::string dir;
  Kind kind = Kind::kV2;
  // The byte limit of the group's memory.
  const char* limit_file = "memory.max";
  // Swap's limit: v2 "memory.swap.max" (swap alone), v1
  // "memory.memsw.limit_in_bytes" (memory and swap together).
  const char* swap_file = "memory.swap.max";
  // Where "oom_kill <n>" counts the kernel's OOM kills.
  const char* events_file = "memory.events";
  // The most memory the group held.
  const char* peak_file = "memory.peak";
};

// The directory names of a group of kind `kind` at `dir`.
MemoryGroupDirectory MemoryGroupAt(std::string dir, MemoryGroupDirectory::Kind kind);

// How many of the group's processes the kernel's OOM killer ended, and the
// most memory the group held; 0 when the group's file cannot be read.
uint64_t MemoryGroupOomKills(const MemoryGroupDirectory& group);
uint64_t MemoryGroupPeakBytes(const MemoryGroupDirectory& group);

// This process's group of `controller` by the rule above (any controller
// of the kernel's, "memory" and "cpu" among them): its directory, and
// whether it is a v2 group. None where the groups made below it would not
// get the controller.
struct ControllerGroup {
  std::string dir;
  bool v2 = false;
};
std::optional<ControllerGroup> OwnControllerGroup(std::string_view controller);

// This process's memory group by the rule above, where the groups made
// below it get a memory limit; none where there is no such group.
std::optional<MemoryGroupDirectory> OwnMemoryGroup();

// A memory group that has less room than it should keep: its room is its
// limit less what it holds that the kernel cannot drop to make room (its
// usage less the file pages on its lists and, in v2, its reclaimable slab).
struct MemoryShortage {
  std::string group;     // the group's directory
  uint64_t left = 0;     // its room
  uint64_t reserve = 0;  // what it should keep
};

// The memory groups a process is in: its own and each one above it in the
// same hierarchy, below the hierarchy's root, whose memory is limited. The
// files of each are opened once, when the chain is made, and read again at
// each Shortage() (limits may change); any thread may ask.
class MemoryGroupChain {
 public:
  // The groups at `dirs`, the process's own first, of kind `kind`. A group
  // without a limit file is left out.
  MemoryGroupChain(const std::vector<std::string>& dirs, MemoryGroupDirectory::Kind kind);
  ~MemoryGroupChain();
  MemoryGroupChain(const MemoryGroupChain&) = delete;
  MemoryGroupChain& operator=(const MemoryGroupChain&) = delete;

  // The first group whose room is less than `reserve`, or than a quarter of
  // its limit when that is less; none when each has more. What the kernel
  // can drop is read only for a group whose usage alone is that near. A
  // group whose limit is read but not its usage has no room.
  std::optional<MemoryShortage> Shortage(uint64_t reserve) const;

  // What the groups leave beyond what each should keep (as Shortage counts
  // both, what the kernel can drop always read): the least of them, 0 for
  // a short group; none when no group has a limit.
  std::optional<uint64_t> RoomBeyond(uint64_t reserve) const;

  // The first group whose room is less than `need` bytes, with that room
  // (and no reserve); none when each has that much. What the kernel can
  // drop is read only for a group whose usage alone leaves less.
  std::optional<MemoryShortage> WithoutRoomFor(uint64_t need) const;

  // This process's chain: the group of the memory controller the process
  // is in (a v1 memory hierarchy where it is in one, else its v2 group)
  // and those above it; found again whenever /proc/self/cgroup says the
  // process was moved.
  static std::shared_ptr<const MemoryGroupChain> Own();

 private:
  struct Level {
    std::string dir;
    int limit = -1;
    int usage = -1;
    int stat = -1;
  };
  // A group's room and what it should keep; none when it has no limit. The
  // file pages and slab are read only when the usage alone leaves less
  // than what it should keep, or than `enough`.
  struct Room {
    uint64_t left = 0;
    uint64_t keep = 0;
  };
  std::optional<Room> RoomOf(const Level& level, uint64_t reserve, uint64_t enough) const;
  std::vector<Level> levels_;
  MemoryGroupDirectory::Kind kind_;
};

// Whether `path` is the root of a cgroup v2 file system (false when it
// cannot be asked).
bool IsCgroup2Mount(const std::string& path);

}  // namespace lumetra::util
