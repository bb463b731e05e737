/*
 * Checks who closes a descriptor and when, which calls RetryOnEINTR repeats, and what
 * FolderNamesAt lists. Ownership is tested against the kernel: IsOpen asks about the bare number
 * after the owner has moved, let go or died. The tests therefore keep plain copies of the numbers
 * beside their owners.
 */
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverTheOwnerBecomes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int r = fds[0];
  {
    UniqueFd a(r);
    UniqueFd w(fds[1]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), r);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), r);
    EXPECT_TRUE(IsOpen(r));
    // Taking another descriptor closes the first.
    c.reset(w.release());
    // The read end went when c took the write end; w had released that one, so c alone closes it
    // at the end of the block.
    EXPECT_FALSE(IsOpen(r));
    EXPECT_TRUE(IsOpen(fds[1]));
  }
  EXPECT_FALSE(IsOpen(fds[1]));
}

TEST(UniqueFdTest, CloseReportsTheFailureAndLetsGo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd w(fds[1]);
  // The temporary's own destructor finds -1 after Close and does not close the number a second
  // time.
  EXPECT_EQ(UniqueFd(fds[0]).Close(), 0);
  EXPECT_FALSE(IsOpen(fds[0]));
  // Closed behind the owner's back: close fails with EBADF, the owner lets go.
  ASSERT_EQ(::close(fds[1]), 0);
  EXPECT_EQ(w.Close(), EBADF);
  EXPECT_FALSE(w.valid());
  // The failed Close already dropped the number, so nothing is held and the result is 0, not EBADF
  // again.
  EXPECT_EQ(w.Close(), 0);
  const int released = UniqueFd(-1).release();
  EXPECT_EQ(released, -1);
}

TEST(RetryOnEINTRTest, RetriesOnlyInterruptedCalls) {
  int calls = 0;
  auto interrupted_twice = [&]() -> ssize_t {
    if (++calls <= 2) {
      errno = EINTR;
      return -1;
    }
    return 7;
  };
  EXPECT_EQ(RetryOnEINTR(interrupted_twice), 7);
  // Two interrupted calls and the one that returns 7 make three.
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto fails = [&] {
    ++calls;
    errno = EBADF;
    return -1;
  };
  EXPECT_EQ(RetryOnEINTR(fails), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 1);
}

TEST(FolderNamesAt, ListsEveryEntryButTheFolderAndItsParent) {
  testsupport::TempDir dir;
  dir.Write("a", "1");
  dir.Write("sub/b", "2");
  // The link's target need not exist, since names are listed without being followed.
  ASSERT_EQ(::symlink("/nonexistent", (dir.path() + "/link").c_str()), 0);
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The second round would come back empty if listing moved the offset of fd; FolderNamesAt opens
  // "." anew, so both rounds see the same names.
  for (int round = 0; round < 2; ++round) {
    auto names = FolderNamesAt(fd.get());
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "link", "sub"})) << "round " << round;
  }
  // Opened while it still holds b; the entry is removed before the listing, which then gives an
  // empty list rather than nullopt.
  UniqueFd empty(::open((dir.path() + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::unlink((dir.path() + "/sub/b").c_str()), 0);
  auto none = FolderNamesAt(empty.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A regular file cannot be listed, as opening "." relative to it fails, and that gives nullopt.
  UniqueFd file(::open((dir.path() + "/a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(FolderNamesAt(file.get()).has_value());
  EXPECT_FALSE(FolderNamesAt(-1).has_value());
}

}  // namespace
}  // namespace lumetra::util
