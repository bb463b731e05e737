/*
 * Exercises opening, copying, retrying and prefetching of memory-mapped files against real files
 * in a scratch directory made afresh for each test. Some open failures are real ones from the file
 * system; others are simulated through hooks that a scoped guard installs, and that also count the
 * attempts and pauses. A small helper turns a failed open into its message text, so that tests can
 * compare the reason, the attempt count and the reported source position. The last test asks the
 * kernel which pages are cached after a prefetch.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
protected:
    // The process id and test name keep concurrently running tests apart. The directory is removed
    // first because an aborted run with the same id may have left files behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mapped-file-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(MappedFileTest, MapsTheWholeFileAndSharesIt) {
    {
        std::ofstream out(dir_ / "f", std::ios::binary);
        out << "hello mapped world";
    }
    // Declared outside the inner block so that it outlives the handle it is assigned from; the
    // checks after the block read through it once that handle is gone.
    mapped_file_t copy;
    {
        const mapped_file_t file = mapped_file_open(dir_ / "f", CORLITH_SOURCE_LOCATION);
        ASSERT_TRUE(file.is_open());
        EXPECT_FALSE(file.is_empty());
        file.prefetch();
        const auto bytes = mapped_file_contents(file);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "hello mapped world");
        copy = file;
    }
    // The mapping lives on in the copy.
    EXPECT_EQ(copy.size(), 18U);
    EXPECT_EQ(copy.contents()[0], 'h');
}

// An empty file opens without an exception but yields no mapping. Its contents() call is still
// allowed and gives an empty range, unlike the call on a default-constructed object, which raises
// an assertion failure.
TEST_F(MappedFileTest, EmptyFileIsNotMapped) {
    { std::ofstream out(dir_ / "empty", std::ios::binary); }
    const mapped_file_t file = mapped_file_open(dir_ / "empty", CORLITH_SOURCE_LOCATION);
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(file.is_empty());
    EXPECT_TRUE(file.contents().empty());
}

TEST_F(MappedFileTest, ClosedObjectFailsTheCheck) {
    const mapped_file_t file;
    try {
        (void)file.contents();
        FAIL() << "expected an assertion failure";
    } catch (const assertion_failure_t& failure) {
        // The message is the text of the checked condition itself, so rewording that condition
        // breaks this expectation.
        EXPECT_STREQ(failure.what(), "mmap.is_open()");
    }
}

// Counts attempts and pauses through the test hooks; `fail_first` attempts
// fail with `error`.
struct CountingHooks {
    // Holds the number of the latest attempt as passed to the hook, counted from 1, rather than a
    // tally kept here.
    int attempts = 0;
    int sleeps = 0;
    int fail_first = 0;
    int error = EAGAIN;
    // Both hooks capture `this`, so the guard must stay at one address while installed. A nonzero
    // result from the first hook simulates a failure with that errno value; 0 lets the attempt go
    // ahead.
    CountingHooks() {
        detail::set_mapped_file_hooks({[this](int attempt) {
                                           attempts = attempt;
                                           return attempt <= fail_first ? error : 0;
                                       },
                                       [this](std::chrono::milliseconds delay) {
                                           EXPECT_EQ(delay.count(), 200);
                                           ++sleeps;
                                       }});
    }
    // Clears the hooks before the captured pointer dangles. Guards must not be nested, since the
    // inner one would also remove the hooks of the outer one.
    ~CountingHooks() { detail::set_mapped_file_hooks({}); }
};

// Passes the caller's location on, so the message names the test's line and not this helper's.
// Uses ADD_FAILURE because FAIL returns without a value and cannot be used in a function that
// returns a string.
std::string FailureText(const fs::path& path, const source_location_t& caller) {
    try {
        (void)mapped_file_open(path, caller);
    } catch (const std::ios_base::failure& error) {
        // The code is the generic stream error for every cause; the specific reason is found only
        // in the message text.
        EXPECT_EQ(error.code(), std::make_error_code(std::io_errc::stream));
        return error.what();
    }
    ADD_FAILURE() << "expected a stream failure";
    return "";
}

TEST_F(MappedFileTest, PermanentFailuresAreNotRetried) {
    CountingHooks hooks;
    const source_location_t caller = CORLITH_SOURCE_LOCATION;
    const std::string text = FailureText(dir_ / "missing", caller);
    EXPECT_EQ(text, "Failed to mmap file " + (dir_ / "missing").string() + " after 1 attempts due to No such file or directory @ " +
                        "modules/core/src/mapped_file_test.cpp:" + std::to_string(caller.line));
    EXPECT_EQ(hooks.attempts, 1);
    EXPECT_EQ(hooks.sleeps, 0);
    EXPECT_NE(FailureText(dir_, caller).find("after 1 attempts due to Is a directory"), std::string::npos);
    // The counter is not reset between the two failed opens, so zero here covers the missing file
    // and the directory together.
    EXPECT_EQ(hooks.sleeps, 0);
}

TEST_F(MappedFileTest, UnreadableFileFailsAtOnceForAnUnprivilegedUser) {
    const fs::path locked = dir_ / "locked";
    std::ofstream(locked) << "secret";
    fs::permissions(locked, fs::perms::none);
    // The child may run under another user id and must still be able to traverse the directory;
    // otherwise the refusal would come from the directory and not from the file's own mode.
    fs::permissions(dir_, fs::perms::all);
    // Root reads anything: check as an unprivileged child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path below, so it never returns into the test runner
    // or removes the parent's directory. Status 0 is the expected refusal, 1 a wrong message or a
    // pause, 2 an open that succeeded, and 3 a failure to drop root.
    if (child == 0) {
        // The group is changed first, because a process that has given up the root user id may no
        // longer change its group.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        CountingHooks hooks;
        try {
            (void)mapped_file_open(locked, CORLITH_SOURCE_LOCATION);
        } catch (const std::ios_base::failure& error) {
            const std::string text = error.what();
            _exit(text.find("after 1 attempts due to Permission denied") != std::string::npos && hooks.sleeps == 0 ? 0 : 1);
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MappedFileTest, TransientFailuresAreRetried) {
    const fs::path file = dir_ / "data.bin";
    std::ofstream(file, std::ios::binary) << "abcd";
    {
        CountingHooks hooks;
        // Attempts 1 and 2 fail and attempt 3 opens the file, which gives three attempts with two
        // pauses between them.
        hooks.fail_first = 2;
        const auto mapped = mapped_file_open(file, CORLITH_SOURCE_LOCATION);
        EXPECT_TRUE(mapped.is_open());
        EXPECT_EQ(mapped.size(), 4U);
        EXPECT_EQ(hooks.attempts, 3);
        EXPECT_EQ(hooks.sleeps, 2);
    }
    {
        CountingHooks hooks;
        // Enough failures to use up all attempts. Five attempts have only four gaps, so no pause
        // follows the last one.
        hooks.fail_first = 5;
        hooks.error = ENOMEM;
        const std::string text = FailureText(file, CORLITH_SOURCE_LOCATION);
        EXPECT_NE(text.find("after 5 attempts due to Cannot allocate memory @ "), std::string::npos) << text;
        EXPECT_EQ(hooks.sleeps, 4);
    }
    {
        // An empty file is the empty state at once, without a pause.
        CountingHooks hooks;
        std::ofstream(dir_ / "empty");
        const auto mapped = mapped_file_open(dir_ / "empty", CORLITH_SOURCE_LOCATION);
        EXPECT_TRUE(mapped.is_empty());
        EXPECT_EQ(hooks.sleeps, 0);
    }
}

// Reading a sparse file ahead reads its data and leaves its holes alone: a
// hole's pages never enter the page cache, whatever the layout.
TEST_F(MappedFileTest, PrefetchReadsTheDataOfASparseFileAndNotItsHoles) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages this is 8 MiB, large enough that the middle half lies 512 pages away
    // from data on either side.
    const std::size_t hole = 2048 * page;
    struct layout_t {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> data;  // (offset, bytes) written
        std::size_t size;
        std::size_t hole_at;  // where the hole of `hole` bytes starts
    };
    // Each hole starts on a page boundary. With 4096-byte pages the first layout has data in bytes
    // 0 to 12287, a hole up to 8400896, then 100 bytes, for a size of 8400996.
    const std::vector<layout_t> layouts = {
        {"data, hole, data", {{0, 3 * page}, {3 * page + hole, 100}}, 3 * page + hole + 100, 3 * page},
        {"hole, data", {{hole, page + 7}}, hole + page + 7, 0},
        {"data, hole", {{0, page}}, page + hole, page},
        {"only a hole", {}, hole, 0},
    };
    for (const layout_t& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path path = dir_ / "sparse";
        fs::remove(path);
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            for (const auto& [offset, bytes] : layout.data) {
                const std::string text(bytes, 'x');
                ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                          static_cast<ssize_t>(text.size()));
            }
            // Extends the file to its full size, which creates the trailing hole in the layouts
            // whose last write stops short of it.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(layout.size)), 0);
            // Forces delayed block allocation to happen, so that the hole search below sees the
            // final layout. A file system without holes reports the end of the file as the first
            // hole, and the test is then skipped.
            ASSERT_EQ(::fsync(fd), 0);
            const off_t first_hole = ::lseek(fd, 0, SEEK_HOLE);
            ::close(fd);
            if (first_hole >= static_cast<off_t>(layout.size)) {
                GTEST_SKIP() << "the file system of " << dir_ << " keeps no holes";
            }
        }
        const mapped_file_t file = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
        ASSERT_TRUE(file.is_open());
        ASSERT_EQ(file.size(), layout.size);
        file.prefetch();
        // The pages of the hole's middle, which no written byte shares.
        const std::size_t middle = layout.hole_at + (hole / 4);
        // One byte per page for the middle half of the hole: 1024 entries, starting 512 pages in.
        // mincore needs a page-aligned start, which holds because both hole_at and hole / 4 are
        // whole pages.
        std::vector<unsigned char> resident(hole / 2 / page);
        auto* base = const_cast<std::uint8_t*>(file.contents().data());
        ASSERT_EQ(::mincore(base + middle, resident.size() * page, resident.data()), 0);
        std::size_t cached = 0;
        // Only the lowest bit of each entry tells whether the page is resident; the other bits are
        // reserved.
        for (const unsigned char bit : resident) {
            cached += bit & 1U;
        }
        EXPECT_EQ(cached, 0U) << "pages of the hole were read ahead";
        // The data is touched only after the residency check, since a page fault may itself bring
        // neighbouring pages into the cache.
        for (const auto& [offset, bytes] : layout.data) {
            EXPECT_EQ(file.contents()[offset], 'x');
            EXPECT_EQ(file.contents()[offset + bytes - 1], 'x');
        }
    }
}

}  // namespace
}  // namespace corlith
