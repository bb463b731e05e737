// The accounting of the session file system: what each file counts against
// a session's budget, the instance's pool of entries and the shared total.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/render/sessionfs_internal.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::render::sessionfs {
namespace {

// A file made below `dir`, open for as long as the test holds it.
struct File {
  int fd = -1;
  struct stat st {};
  File(const testsupport::TempDir& dir, const std::string& name) {
    fd = ::open(dir.Join(name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name;
    if (fd >= 0) ::fstat(fd, &st);
  }
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Counts a new file as the file system does: an entry reserved, the file
// settled, the entry made.
bool Make(Budget& b, const File& f) {
  if (!b.ReserveEntry()) return false;
  b.Settle(f.fd, 0);
  b.EntryMade();
  return true;
}

TEST(SessionFileBudget, TheScratchDirectoriesOfAnInstanceShareOnePoolOfEntries) {
  testsupport::TempDir dir("sessionfs-pool");
  auto pool = std::make_shared<EntryPool>(3);
  Budget a(0, 10, nullptr, true, pool), b(0, 10, nullptr, true, pool);
  File f1(dir, "1"), f2(dir, "2"), f3(dir, "3"), f4(dir, "4");
  ASSERT_TRUE(Make(a, f1));
  ASSERT_TRUE(Make(a, f2));
  ASSERT_TRUE(Make(b, f3));
  EXPECT_EQ(pool->Used(), 3u);
  // Each budget is far from its own limit; the pool is full for both.
  EXPECT_FALSE(b.ReserveEntry());
  EXPECT_TRUE(b.PoolFull());
  EXPECT_FALSE(a.ReserveEntry());
  // A file settled again is the same entry.
  a.Settle(f1.fd, 0);
  EXPECT_EQ(pool->Used(), 3u);
  // A file gone gives its entry back, to any budget of the pool.
  a.Forget(f1.st.st_dev, f1.st.st_ino);
  EXPECT_TRUE(Make(b, f4));
  EXPECT_FALSE(b.PoolFull());
  // Counted again from disk, the pool follows what is there.
  b.Recount({});
  EXPECT_EQ(pool->Used(), 1u);
  {
    // A budget that goes (its session's instance closing) gives back all
    // it held and reserved.
    Budget c(0, 10, nullptr, true, pool);
    File f5(dir, "5");
    ASSERT_TRUE(Make(c, f5));
    ASSERT_TRUE(c.ReserveEntry());
    EXPECT_EQ(pool->Used(), 3u);
  }
  EXPECT_EQ(pool->Used(), 1u);
}

TEST(SessionFileBudget, EveryEntryCountsAtLeastABlock) {
  testsupport::TempDir dir("sessionfs-block");
  auto total = std::make_shared<DiskTotal>(0);
  Budget a(0, 0, total);
  File empty(dir, "empty"), written(dir, "written");
  const std::string bytes(3 * kEntryLeastBytes, 'x');
  ASSERT_EQ(::write(written.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fsync(written.fd);
  ASSERT_TRUE(Make(a, empty));
  EXPECT_EQ(a.Used(), kEntryLeastBytes);
  EXPECT_EQ(total->Used(), kEntryLeastBytes);
  ASSERT_TRUE(Make(a, written));
  struct stat st {};
  ASSERT_EQ(::fstat(written.fd, &st), 0);
  const uint64_t blocks = std::max<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512, kEntryLeastBytes);
  EXPECT_EQ(a.Used(), kEntryLeastBytes + blocks);
  // Counted again from disk, an empty file still counts its block.
  a.Recount({{{empty.st.st_dev, empty.st.st_ino}, 0}});
  EXPECT_EQ(a.Used(), kEntryLeastBytes);
  EXPECT_EQ(total->Used(), kEntryLeastBytes);
}

// Files that clients keep take the total up to its kept part; what DuckDB
// spills may take the reserve beyond it.
TEST(SessionFileBudget, KeptFilesLeaveTheTotalsReserveToSpills) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t limit, kept;
  };
  // An eighth of the limit, at least 1 MiB and at most half of it.
  for (const Case c : {Case{64 * kMiB, 56 * kMiB}, Case{4 * kMiB, 3 * kMiB}, Case{1 * kMiB, kMiB / 2}}) {
    SCOPED_TRACE(c.limit);
    DiskTotal total(c.limit);
    EXPECT_EQ(total.kept_limit(), c.kept);
    EXPECT_TRUE(total.Reserve(c.kept, /*kept=*/true));
    EXPECT_FALSE(total.Reserve(4096, /*kept=*/true));
    EXPECT_TRUE(total.Reserve(c.limit - c.kept, /*kept=*/false));
    EXPECT_FALSE(total.Reserve(1, /*kept=*/false));
    total.Release(c.limit);
    EXPECT_EQ(total.Used(), 0u);
  }
}

// The total is one for every process that joined it: what a joined process
// reserves and holds is refused to the others, also after that process
// ended without giving it back, until its share is given back for it.
TEST(DiskTotalShares, AJoinedProcessCountsUntilItsShareIsGivenBack) {
  constexpr uint64_t kMiB = 1 << 20;
  DiskTotal total(8 * kMiB);  // 7 MiB for kept files
  ASSERT_GE(total.Descriptor(), 0) << "the total could not be made shareable on this host";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: it joins, holds 5 MiB of files and reserves 1 MiB
    // more, and ends without a word to the total.
    auto joined = DiskTotal::Join(total.Descriptor());
    char ok = joined.ok() && (*joined)->Reserve(kMiB, true) ? 1 : 0;
    if (ok) (*joined)->Add(static_cast<int64_t>(5 * kMiB));
    if (ok) ok = (*joined)->Used() == 6 * kMiB ? 1 : 0;
    (void)!::write(report[1], &ok, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char ok = 0;
  ASSERT_EQ(::read(report[0], &ok, 1), 1);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(ok, 1) << "the joined process could not reserve";
  EXPECT_EQ(total.Used(), 6 * kMiB);
  EXPECT_EQ(total.Processes(), 2u);
  EXPECT_FALSE(total.Reserve(2 * kMiB, true));
  EXPECT_TRUE(total.Reserve(kMiB, true));
  EXPECT_TRUE(total.Reserve(kMiB, false));
  total.Release(2 * kMiB);
  // Its own share is not the maker's to give back; the ended process's is.
  total.ReleaseProcess(::getpid());
  EXPECT_EQ(total.Used(), 6 * kMiB);
  total.ReleaseProcess(child);
  EXPECT_EQ(total.Used(), 0u);
  EXPECT_EQ(total.Processes(), 1u);
  EXPECT_TRUE(total.Reserve(7 * kMiB, true));
}

// A share given up (its holder's total destroyed) is free again; every
// share taken refuses the next process; what is not a total's region is
// refused.
TEST(DiskTotalShares, JoinRefusesWhatIsNoRegionAndAFullTotal) {
  DiskTotal total(1 << 20);
  ASSERT_GE(total.Descriptor(), 0) << "the total could not be made shareable on this host";
  std::vector<std::shared_ptr<DiskTotal>> joined;
  for (;;) {
    auto j = DiskTotal::Join(total.Descriptor());
    if (!j.ok()) {
      EXPECT_NE(errors::TextOf(j.error()).find("every share"), std::string::npos) << errors::TextOf(j.error());
      break;
    }
    joined.push_back(std::move(*j));
    ASSERT_LT(joined.size(), 10000u);
  }
  EXPECT_EQ(joined.size() + 1, total.Processes());
  EXPECT_GE(joined.size(), 64u);
  joined.back()->Add(4096);
  EXPECT_EQ(total.Used(), 4096u);
  joined.pop_back();
  EXPECT_EQ(total.Used(), 0u);
  EXPECT_TRUE(DiskTotal::Join(total.Descriptor()).ok());

  testsupport::TempDir dir("disktotal-join");
  const std::string path = dir.Join("region");
  int wrong = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(wrong, 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  struct Case {
    const char* name;
    int fd;
  };
  for (const Case c : {Case{"an empty file", wrong}, Case{"a pipe", pipefd[0]}, Case{"a closed descriptor", 1 << 20}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DiskTotal::Join(c.fd).ok());
  }
  // A file of the region's size that holds something else.
  const std::string junk(4096, 'x');
  struct stat st {};
  ASSERT_EQ(::fstat(total.Descriptor(), &st), 0);
  for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(junk.size())) {
    ASSERT_GT(::pwrite(wrong, junk.data(), std::min<size_t>(junk.size(), st.st_size - at), at), 0);
  }
  EXPECT_FALSE(DiskTotal::Join(wrong).ok());
  ::close(wrong);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

}  // namespace
}  // namespace lumetra::render::sessionfs
