/*
 * Checks how memory cgroups are found and read, from the text of /proc files up to the question
 * whether a group is short of memory. The first tests feed literal text to the parsers and path
 * functions, so their results don't depend on the host. The next ones write small files into
 * temporary directories that stand in for cgroup directories, and read them through MemoryGroupAt
 * or a MemoryGroupChain. A few ask the running system itself, and skip where it lacks the
 * privilege or the mount they need. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * row that failed.
 */
#include "quarv-engine/util/memorygroup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::util {
namespace {

// Expected result for one /proc/self/cgroup text. The two memberships are independent: a hybrid
// host fills both, and nullopt means that no usable line of that kind was found, which differs
// from the root group "/".
struct CgroupCase {
  const char* name;
  const char* text;
  std::optional<std::string> unified;
  std::optional<std::string> v1;
};

TEST(MemoryGroup, ProcCgroupIsReadByOneRule) {
  // A line is id:controllers:path. The path is what follows the second colon, so "4:memory:/my
  // jobs/a:b c" keeps its own colon. Controllers must match a whole element of the comma list,
  // which rules out "memoryx" and "name=memory". The malformed row breaks one rule per line (no
  // id, a non-numeric id, a path without a leading slash, id 0 with a controller, an empty v2
  // path) and still expects the later "/good" to be found.
  const CgroupCase cases[] = {
      {"v2 only", "0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope", std::nullopt},
      {"v1 memory alone", "5:cpu:/a\n4:memory:/jobs/42\n1:name=systemd:/x\n", std::nullopt, "/jobs/42"},
      {"v1 memory among others", "3:cpu,memory:/jobs/7\n", std::nullopt, "/jobs/7"},
      {"v1 memory last of several", "3:cpuacct,cpu,memory:/m\n", std::nullopt, "/m"},
      {"hybrid", "9:name=systemd:/s\n4:memory:/process_api/0e56\n0::/\n", "/", "/process_api/0e56"},
      {"empty", "", std::nullopt, std::nullopt},
      {"a name is not a controller", "1:name=memory:/n\n2:memoryx:/y\n3:xmemory:/z\n", std::nullopt, std::nullopt},
      {"malformed lines are skipped",
       "garbage\n4:memory\n:memory:/no-id\nx:memory:/bad-id\n4:memory:relative\n0:cpu:/zero-id-is-v2-only\n"
       "0::\n4:memory:/good\n",
       std::nullopt, "/good"},
      {"a path with spaces and colons", "4:memory:/my jobs/a:b c\n0::/my jobs/a:b c\n", "/my jobs/a:b c",
       "/my jobs/a:b c"},
      {"no final newline", "0::/last", "/last", std::nullopt},
      {"the first of each counts", "0::/one\n0::/two\n4:memory:/m1\n6:memory:/m2\n", "/one", "/m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupMembership m = ParseProcCgroup(c.text);
    EXPECT_EQ(m.unified, c.unified);
    EXPECT_EQ(m.v1, c.v1);
  }
}

TEST(MemoryGroup, AnotherControllerIsFoundByTheSameRule) {
  // The cpuacct line comes first and the cpuset line also begins with "cpu", so a prefix or
  // substring test would go wrong here. Asking for "cpu" has to reach "cpu,memory" and give
  // "/both".
  const char* text = "9:cpuacct:/acct\n4:cpu,memory:/both\n3:cpuset:/set\n0::/v2\n";
  EXPECT_EQ(ParseProcCgroup(text, "cpu").v1, "/both");
  EXPECT_EQ(ParseProcCgroup(text, "cpuacct").v1, "/acct");
  EXPECT_EQ(ParseProcCgroup(text, "pids").v1, std::nullopt);
  // The v2 line names no controllers, so its path is reported even when the controller asked for
  // has no v1 line.
  EXPECT_EQ(ParseProcCgroup(text, "pids").unified, "/v2");
  const char* mounts =
      "37 36 0:33 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
      "38 36 0:34 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n";
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(ParseCgroupMounts(mounts, "cpu").v1);
  EXPECT_EQ(ParseCgroupMounts(mounts, "cpu").v1->point, "/sys/fs/cgroup/cpu,memory");
  EXPECT_EQ(ParseCgroupMounts(mounts, "cpuacct").v1->point, "/sys/fs/cgroup/cpuacct");
  EXPECT_FALSE(OwnControllerGroup(""));
}

TEST(MemoryGroup, MountsAreFoundByTheirTypeAndControllers) {
  struct Case {
    const char* name;
    const char* text;
    // Point is the directory where the hierarchy is mounted, root the group inside the hierarchy
    // that shows up there. Both are nullopt together when no such mount is expected.
    std::optional<std::string> unified_point, unified_root, memory_point, memory_root;
  };
  // In a mountinfo line the number of optional fields before the lone "-" varies (none,
  // "shared:4", or two "master:" fields), so type and options have to be found from that dash and
  // not by a fixed column. The controllers are in the last field. A space in a path is written as
  // \040, so "/mnt/my\040groups" must come back as "/mnt/my groups", while the cut-off escape
  // "\04" makes its line invalid. The tmpfs mount with source and option "memory" shows that the
  // type decides first.
  const Case cases[] = {
      {"v2 at the usual place", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup", "/", std::nullopt, std::nullopt},
      {"hybrid",
       "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified", "/", "/sys/fs/cgroup/memory", "/"},
      {"combined v1 controllers",
       "40 36 0:36 / /sys/fs/cgroup/cpu,memory rw master:1 master:2 - cgroup cgroup rw,cpu,memory\n", std::nullopt,
       std::nullopt, "/sys/fs/cgroup/cpu,memory", "/"},
      {"a bound subtree and an escaped space",
       "40 36 0:36 /docker/abc /mnt/my\\040groups rw - cgroup cgroup rw,memory\n", std::nullopt, std::nullopt,
       "/mnt/my groups", "/docker/abc"},
      {"named hierarchy and other types are not memory",
       "45 36 0:41 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n"
       "47 36 0:43 / /memory rw - tmpfs memory rw,memory\n",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"malformed entries are skipped",
       "garbage\n40 36 0:36 / /a rw cgroup cgroup rw,memory\n40 36 0:36 / /b rw -\n"
       "40 36 0:36 / /c\\04 rw - cgroup cgroup rw,memory\n40 36 0:36 / relative rw - cgroup2 cgroup2 rw\n"
       "41 36 0:37 / /good rw - cgroup cgroup rw,memory\n",
       std::nullopt, std::nullopt, "/good", "/"},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupMounts m = ParseCgroupMounts(c.text);
    // Turns a missing mount into nullopt before comparing, so that an absent mount is a plain
    // mismatch and not a dereference of an empty optional.
    EXPECT_EQ(m.unified ? std::optional(m.unified->point) : std::nullopt, c.unified_point);
    EXPECT_EQ(m.unified ? std::optional(m.unified->root) : std::nullopt, c.unified_root);
    EXPECT_EQ(m.v1 ? std::optional(m.v1->point) : std::nullopt, c.memory_point);
    EXPECT_EQ(m.v1 ? std::optional(m.v1->root) : std::nullopt, c.memory_root);
  }
}

TEST(MemoryGroup, AGroupsDirectoryIsBelowItsMountOnly) {
  struct Case {
    const char* root;
    const char* point;
    const char* path;
    std::optional<std::string> dir;
  };
  // The mount's root is taken off the front of the group's path and the rest is put below the
  // mount point: root "/docker/abc" and path "/docker/abc/job" leave "/job", hence
  // "/sys/fs/cgroup/memory/job". The prefix must end at a segment boundary, so "/docker/abcd" has
  // no directory under this mount. Paths with "." or ".." segments give nullopt instead of being
  // resolved, and a trailing slash on the point isn't doubled.
  const Case cases[] = {
      {"/", "/sys/fs/cgroup", "/", "/sys/fs/cgroup"},
      {"/", "/sys/fs/cgroup", "/a b/c", "/sys/fs/cgroup/a b/c"},
      {"/", "/sys/fs/cgroup/", "/a", "/sys/fs/cgroup/a"},
      {"/docker/abc", "/sys/fs/cgroup/memory", "/docker/abc", "/sys/fs/cgroup/memory"},
      {"/docker/abc", "/sys/fs/cgroup/memory", "/docker/abc/job", "/sys/fs/cgroup/memory/job"},
      {"/docker/abc", "/sys/fs/cgroup/memory", "/docker/abcd", std::nullopt},
      {"/docker/abc", "/sys/fs/cgroup/memory", "/other", std::nullopt},
      {"/", "/sys/fs/cgroup", "/a/../../etc", std::nullopt},
      {"/", "/sys/fs/cgroup", "/./a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " at " + c.point + ", " + c.path);
    EXPECT_EQ(CgroupDirectory(CgroupMount{c.root, c.point}, c.path), c.dir);
  }
}

TEST(MemoryGroup, TheFilesAreNamedByTheGroupsKind) {
  const auto v1 = MemoryGroupAt("/g", MemoryGroupDirectory::Kind::kV1);
  EXPECT_STREQ(v1.limit_file, "memory.limit_in_bytes");
  // The two kinds count differently: v1's memsw limit covers memory and swap together, while v2's
  // memory.swap.max covers swap alone. A number meant for one can't be written to the other
  // unchanged.
  EXPECT_STREQ(v1.swap_file, "memory.memsw.limit_in_bytes");
  EXPECT_STREQ(v1.events_file, "memory.oom_control");
  EXPECT_STREQ(v1.peak_file, "memory.max_usage_in_bytes");
  const auto v2 = MemoryGroupAt("/g", MemoryGroupDirectory::Kind::kV2);
  EXPECT_STREQ(v2.limit_file, "memory.max");
  EXPECT_STREQ(v2.swap_file, "memory.swap.max");
  EXPECT_STREQ(v2.events_file, "memory.events");
  EXPECT_STREQ(v2.peak_file, "memory.peak");
}

TEST(MemoryGroup, OomKillsAndPeakAreReadFromTheGroupsFiles) {
  testsupport::TempDir dir;
  struct Case {
    MemoryGroupDirectory::Kind kind;
    // An empty text means that the file is not created at all, see the writes below.
    std::string events, peak;
    uint64_t kills, peak_bytes;
  };
  // The counter is the line whose key is exactly "oom_kill"; "oom_kill_disable", "oom" and
  // "oom_group_kill" stand beside it as near misses. Text that is no number, a negative value, a
  // value too large for 64 bits and a missing file all read as 0, so a caller can't tell these
  // from a true zero. The peak is accepted with or without a final newline.
  const Case cases[] = {
      {MemoryGroupDirectory::Kind::kV1, "oom_kill_disable 0\nunder_oom 0\noom_kill 3\n", "12345\n", 3, 12345},
      {MemoryGroupDirectory::Kind::kV2, "low 0\nhigh 0\nmax 7\noom 2\noom_kill 2\noom_group_kill 0\n", "4096", 2,
       4096},
      {MemoryGroupDirectory::Kind::kV2, "oom_kill x\n", "-1\n", 0, 0},
      {MemoryGroupDirectory::Kind::kV2, "oom_kill 99999999999999999999999\n", "99999999999999999999999\n", 0, 0},
      {MemoryGroupDirectory::Kind::kV1, "", "", 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    // A fresh subdirectory per case, because all cases share one TempDir and a file left by an
    // earlier case would hide that a later one has none.
    const std::string at = dir.Join(std::to_string(++n));
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    const auto group = MemoryGroupAt(at, c.kind);
    if (!c.events.empty()) testsupport::WriteFile(at + "/" + group.events_file, c.events);
    if (!c.peak.empty()) testsupport::WriteFile(at + "/" + group.peak_file, c.peak);
    EXPECT_EQ(MemoryGroupOomKills(group), c.kills);
    EXPECT_EQ(MemoryGroupPeakBytes(group), c.peak_bytes);
  }
}

// Reads until end of file instead of asking for the size first, since files in /proc and cgroup
// directories don't report their real length. A file that can't be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// On this host: a group made below the one found holds a limit, and a
// process moved into it reads its own membership back as that group's path.
TEST(MemoryGroup, AGroupMadeBelowTheOwnOneHoldsAProcessAndALimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a memory cgroup needs root";
  const auto own = OwnMemoryGroup();
  if (!own) GTEST_SKIP() << "this process is in no memory cgroup that gives a limit to groups below it";
  // The pid keeps test processes running at the same time from choosing the same directory name.
  const std::string name = "lumetra-util-test-" + std::to_string(::getpid());
  const std::string dir = own->dir + "/" + name;
  if (::mkdir(dir.c_str(), 0700) != 0) GTEST_SKIP() << "cannot make a cgroup below " << own->dir;
  {
    std::ofstream(dir + "/" + own->limit_file) << (512 << 20);
  }
  // std::stoll stops at the newline the kernel appends. 512 MiB is a whole number of pages, so the
  // kernel's rounding to pages leaves it unchanged.
  EXPECT_EQ(std::stoll(Slurp(dir + "/" + own->limit_file)), 512ll << 20);
  // The pipe holds the child back until the parent has moved it. Without it the child could read
  // /proc/self/cgroup while still in the parent's group and report a failure by chance.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    (void)!::read(ready[0], &c, 1);
    const CgroupMembership m = ParseProcCgroup(Slurp("/proc/self/cgroup"));
    const auto again = OwnMemoryGroup();
    // The hierarchy that holds the limit decides which membership is looked at, since on a hybrid
    // host the child has moved in that one only.
    const std::string& seen = own->kind == MemoryGroupDirectory::Kind::kV1 ? *m.v1 : *m.unified;
    // Only the end of the path is compared, as what comes before the new name depends on where the
    // parent's group sits. For v1 the child must also find the new directory through
    // OwnMemoryGroup; for v2 the path alone decides.
    const bool ok = seen.size() > name.size() && seen.compare(seen.size() - name.size(), name.size(), name) == 0 &&
                    (own->kind == MemoryGroupDirectory::Kind::kV2 || (again && again->dir == dir));
    ::_exit(ok ? 0 : 1);
  }
  { std::ofstream(dir + "/cgroup.procs") << child; }
  // Written only after the stream above has been destroyed, and with that flushed, so the move has
  // been attempted before the child wakes up.
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  // A cgroup can't be removed while the kernel still counts a process in it, which may last a
  // moment beyond waitpid. Retries every 10 ms, for about one second at most.
  for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0; ++i) ::usleep(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not find itself in " << dir;
}

// A group's room is its limit less what it holds that the kernel cannot
// drop; the first group of the chain with less than it should keep is the
// one reported, and a group whose limit or usage cannot be read has none.
TEST(MemoryGroup, ShortageIsTheLimitLessWhatCannotBeDropped) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  using Kind = MemoryGroupDirectory::Kind;
  // Files of one group; a null text leaves the file out.
  struct Group {
    // Null and "" are different cases. Without a limit file the group counts as unlimited, but an
    // empty limit file is a limit that can't be read, and then the group is reported with nothing
    // left.
    const char* limit;
    const char* usage;
    const char* stat;
  };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<Group> groups;  // the process's own first
    // Index into groups. When it is -1 the two numbers after it are not compared.
    int short_group;            // -1: none is short
    uint64_t left;
    uint64_t reserve;
  };
  const std::string GiB1 = std::to_string(1024 * MiB);
  // 900 MiB used of 1 GiB leaves 124 MiB, less than the 256 MiB to be kept. Whether a row is short
  // therefore depends on what its stat file adds.
  const std::string MiB900 = std::to_string(900 * MiB);
  const std::string file300 = "anon 1\nactive_file " + std::to_string(200 * MiB) + "\ninactive_file " +
                              std::to_string(100 * MiB) + "\n";
  // In v1 the counters with "total_" include the groups below, as the others do not. The 300 MiB
  // given there lift the room from 124 to 424 MiB, past the 256 MiB to be kept.
  const std::string v1file = "inactive_file " + std::to_string(900 * MiB) + "\ntotal_inactive_file " +
                             std::to_string(300 * MiB) + "\n";
  const std::string GiB4 = std::to_string(4096 * MiB), used36 = std::to_string(3686 * MiB);
  const std::string MiB1100 = std::to_string(1100 * MiB);
  const std::string slab300 = "slab_reclaimable " + std::to_string(300 * MiB) + "\nslab_unreclaimable 5\n";
  // The reserve is a quarter of the limit, but at most the amount passed to Shortage: 256 MiB for
  // a 1 GiB limit, and 512 MiB instead of 1 GiB for a 4 GiB limit, where 4096 - 3686 = 410 MiB is
  // short. Usage above the limit gives 0 left and must not wrap around. An unreadable limit has no
  // quarter to take, so the full 512 MiB is reported. In the row with three groups the first has
  // no limit and the second has ample room, so the third is named.
  const Case cases[] = {
      {"no limit", Kind::kV2, {{"max\n", "999999999999\n", ""}}, -1, 0, 0},
      {"room enough", Kind::kV2, {{GiB1.c_str(), "104857600\n", ""}}, -1, 0, 0},
      {"file pages make the room", Kind::kV2, {{GiB1.c_str(), MiB900.c_str(), file300.c_str()}}, -1, 0, 0},
      {"reclaimable slab makes the room", Kind::kV2, {{GiB1.c_str(), MiB900.c_str(), slab300.c_str()}}, -1, 0, 0},
      {"v1 shows no slab", Kind::kV1, {{GiB1.c_str(), MiB900.c_str(), slab300.c_str()}}, 0, 124 * MiB, 256 * MiB},
      {"no file pages", Kind::kV2, {{GiB1.c_str(), MiB900.c_str(), "anon 1\n"}}, 0, 124 * MiB, 256 * MiB},
      {"no stat file", Kind::kV2, {{GiB1.c_str(), MiB900.c_str(), nullptr}}, 0, 124 * MiB, 256 * MiB},
      {"the reserve, not a quarter", Kind::kV2, {{GiB4.c_str(), used36.c_str(), ""}}, 0, 410 * MiB, 512 * MiB},
      {"usage past the limit", Kind::kV2, {{GiB1.c_str(), MiB1100.c_str(), ""}}, 0, 0, 256 * MiB},
      {"v1 without a limit", Kind::kV1, {{"9223372036854771712\n", "999999999999\n", ""}}, -1, 0, 0},
      {"v1 counts the groups below it", Kind::kV1, {{GiB1.c_str(), MiB900.c_str(), v1file.c_str()}}, -1, 0, 0},
      {"usage unreadable", Kind::kV2, {{GiB1.c_str(), nullptr, ""}}, 0, 0, 256 * MiB},
      {"limit not a count", Kind::kV2, {{"lots\n", "1\n", ""}}, 0, 0, 512 * MiB},
      {"limit empty", Kind::kV2, {{"", "1\n", ""}}, 0, 0, 512 * MiB},
      {"a group above is short", Kind::kV2,
       {{"max\n", MiB900.c_str(), ""}, {GiB4.c_str(), "1\n", ""}, {GiB1.c_str(), MiB900.c_str(), ""}}, 2, 124 * MiB,
       256 * MiB},
      {"a group without a limit file", Kind::kV2, {{nullptr, MiB900.c_str(), ""}}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file left out really is missing.
    testsupport::TempDir tmp("memory-shortage");
    std::vector<std::string> dirs;
    for (size_t i = 0; i < c.groups.size(); ++i) {
      const std::string dir = tmp.path() + "/g" + std::to_string(i);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      const bool v1 = c.kind == Kind::kV1;
      const Group& g = c.groups[i];
      if (g.limit) std::ofstream(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max")) << g.limit;
      if (g.usage) std::ofstream(dir + (v1 ? "/memory.usage_in_bytes" : "/memory.current")) << g.usage;
      if (g.stat) std::ofstream(dir + "/memory.stat") << g.stat;
      dirs.push_back(dir);
    }
    // The order of dirs matters: the process's own group comes first, then the ones above it, and
    // the first short one is reported.
    const MemoryGroupChain chain(dirs, c.kind);
    const auto shortage = chain.Shortage(512 * MiB);
    if (c.short_group < 0) {
      // The message dereferences shortage, which is fine because gtest evaluates it only on
      // failure, that is, when there is a value.
      EXPECT_FALSE(shortage) << shortage->group << " has " << shortage->left;
      continue;
    }
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->group, dirs[static_cast<size_t>(c.short_group)]);
    EXPECT_EQ(shortage->left, c.left);
    EXPECT_EQ(shortage->reserve, c.reserve);
  }
}

// Whether the groups have room for one request: the first group whose room
// (its limit less what the kernel cannot drop, nothing kept) is less than
// the request, and that room.
TEST(MemoryGroup, WithoutRoomForNamesTheFirstGroupTooShortForARequest) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  testsupport::TempDir tmp("memory-request");
  // Makes a v2 group directory and returns its path. Uses EXPECT because ASSERT returns without a
  // value, which a lambda returning a string can't do.
  const auto group = [&](const std::string& name, const char* limit, const char* usage, const std::string& stat) {
    const std::string dir = tmp.path() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (limit) std::ofstream(dir + "/memory.max") << limit;
    if (usage) std::ofstream(dir + "/memory.current") << usage;
    std::ofstream(dir + "/memory.stat") << stat;
    return dir;
  };
  const std::string GiB1 = std::to_string(1024 * MiB), MiB900 = std::to_string(900 * MiB);
  const std::string file300 = "active_file " + std::to_string(200 * MiB) + "\ninactive_file " +
                              std::to_string(100 * MiB) + "\n";
  const std::string own = group("own", GiB1.c_str(), MiB900.c_str(), file300);
  const std::string unlimited = group("unlimited", "max\n", MiB900.c_str(), "");
  const std::string unread = group("unread", GiB1.c_str(), nullptr, "");
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    uint64_t need;
    std::string short_group;  // empty: none
    uint64_t left;
  };
  // The own group has 1024 - 900 + 300 = 424 MiB of room. A request of exactly 424 MiB fits and
  // one of 425 MiB does not, which fixes the comparison as "less than". With an unreadable usage
  // even a single byte is refused.
  const Case cases[] = {
      {"the usage alone leaves enough", {own}, 100 * MiB, "", 0},
      {"what can be dropped makes the room", {own}, 424 * MiB, "", 0},
      {"more than the room", {own}, 425 * MiB, own, 424 * MiB},
      {"no limit", {unlimited}, 4096 * MiB, "", 0},
      {"an unreadable usage leaves no room", {unread}, 1, unread, 0},
      {"the group above", {unlimited, own}, 500 * MiB, own, 424 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryGroupChain chain(c.dirs, MemoryGroupDirectory::Kind::kV2);
    const auto shortage = chain.WithoutRoomFor(c.need);
    if (c.short_group.empty()) {
      EXPECT_FALSE(shortage) << shortage->group << " has " << shortage->left;
      continue;
    }
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->group, c.short_group);
    EXPECT_EQ(shortage->left, c.left);
    // No reserve takes part in this question, so the result carries 0 where Shortage would give
    // the amount to keep.
    EXPECT_EQ(shortage->reserve, 0u);
  }
}

// The room the groups leave beyond what each should keep is the least of
// them, with what the kernel can drop counted; none without a limit.
TEST(MemoryGroup, RoomBeyondTheReserveIsTheLeastOfTheGroups) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const std::string GiB1 = std::to_string(1024 * MiB), GiB4 = std::to_string(4096 * MiB);
  const std::string used100 = std::to_string(100 * MiB), used900 = std::to_string(900 * MiB);
  const std::string file300 = "active_file " + std::to_string(300 * MiB) + "\n";
  struct Group {
    // Plain strings, so the three files are always written; an empty usage becomes an empty file,
    // which counts as unreadable.
    std::string limit, usage, stat;
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;
    // nullopt says that no group sets a limit; 0 says that a limit exists and nothing is left
    // beyond the reserve.
    std::optional<uint64_t> room;
  };
  // Room less reserve, per group: 1024 - 100 = 924 MiB, less 256 is 668 MiB. With 900 MiB used and
  // 300 MiB of file pages it is 424 - 256 = 168 MiB. With 124 MiB of room the difference would be
  // negative and is held at 0. In the last row the 4 GiB group leaves 3196 - 512 = 2684 MiB, so
  // the 1 GiB group's 668 MiB is the answer although it stands second.
  const Case cases[] = {
      {"no limit", {{"max\n", used900, ""}}, std::nullopt},
      {"room", {{GiB1, used100, ""}}, (924 - 256) * MiB},
      {"file pages counted although not short", {{GiB1, used900, file300}}, (424 - 256) * MiB},
      {"nothing beyond the reserve", {{GiB1, used900, ""}}, 0},
      {"usage unreadable", {{GiB1, "", ""}}, 0},
      {"the least of two", {{GiB4, used900, ""}, {GiB1, used100, ""}}, (924 - 256) * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("memory-room");
    std::vector<std::string> dirs;
    for (size_t i = 0; i < c.groups.size(); ++i) {
      const std::string dir = tmp.path() + "/g" + std::to_string(i);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      std::ofstream(dir + "/memory.max") << c.groups[i].limit;
      std::ofstream(dir + "/memory.current") << c.groups[i].usage;
      std::ofstream(dir + "/memory.stat") << c.groups[i].stat;
      dirs.push_back(dir);
    }
    const MemoryGroupChain chain(dirs, MemoryGroupDirectory::Kind::kV2);
    EXPECT_EQ(chain.RoomBeyond(512 * MiB), c.room);
  }
}

// Each ask reads the files again: a limit raised or usage dropped is seen
// at the next ask, through the descriptors opened at the start.
TEST(MemoryGroup, ShortageIsReadAgainAtEachAsk) {
  testsupport::TempDir tmp("memory-shortage");
  const std::string dir = tmp.path() + "/g";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Limit and usage are both 1 GiB, so the first ask finds no room at all.
  std::ofstream(dir + "/memory.max") << (1 << 30) << "\n";
  std::ofstream(dir + "/memory.current") << (1 << 30) << "\n";
  const MemoryGroupChain chain({dir}, MemoryGroupDirectory::Kind::kV2);
  EXPECT_TRUE(chain.Shortage(uint64_t{512} << 20));
  // Written in place (the same file), as the kernel's value changes.
  std::ofstream(dir + "/memory.current", std::ios::in | std::ios::out) << "1         \n";
  // Opening for both input and output doesn't truncate, so the padded "1" had to be as long as the
  // old ten digits and newline; a shorter text would leave old digits behind it. With 1 byte used
  // the group is far from short.
  EXPECT_FALSE(chain.Shortage(uint64_t{512} << 20));
}

// The process's own chain is the group /proc/self/cgroup names and those
// above it; whatever this host gives, asking does not fail, and a process
// in no limited group is never short.
TEST(MemoryGroup, OwnChainIsThatOfTheProcess) {
  const auto own = MemoryGroupChain::Own();
  // Checked first because two empty results would also compare equal below.
  ASSERT_TRUE(own);
  EXPECT_EQ(MemoryGroupChain::Own(), own) << "found again although the process did not move";
}

TEST(MemoryGroup, Cgroup2IsAskedOfTheFileSystem) {
  // Another file system type and a path that doesn't exist both give a plain false.
  EXPECT_FALSE(IsCgroup2Mount("/proc"));
  EXPECT_FALSE(IsCgroup2Mount("/nonexistent-" + std::to_string(::getpid())));
  const CgroupMounts mounts = OwnCgroupMounts();
  // A host may have v1 hierarchies only, or no cgroup mount visible to this process, and then
  // there is no positive case to try.
  if (!mounts.unified) GTEST_SKIP() << "no cgroup2 file system is mounted here";
  EXPECT_TRUE(IsCgroup2Mount(mounts.unified->point)) << mounts.unified->point;
}

}  // namespace
}  // namespace lumetra::util
