#include "elfdwarf/detail/write_behind.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem_utils.h"

namespace corlith::elfdwarf::detail {
namespace {

using namespace std::chrono_literals;

/// The page cache state of a whole file, from the kernel's cachestat call
/// (Linux 6.5 and later); nothing where the kernel lacks it.
struct page_state_t {
    std::uint64_t dirty = 0;
    std::uint64_t writeback = 0;
};

std::optional<page_state_t> page_state(const std::filesystem::path& path) {
    struct range_t {
        std::uint64_t offset;
        std::uint64_t length;
    } range{0, 0};
    struct stat_t {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat{};
    constexpr long cachestat_call = 451;  // the same number on every architecture
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const long result = ::syscall(cachestat_call, fd, &range, &stat, 0);
    ::close(fd);
    if (result != 0) {
        return std::nullopt;
    }
    return page_state_t{stat.dirty, stat.writeback};
}

void append(const std::filesystem::path& path, std::size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string block(std::size_t{1} << 20, fill);
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Why the write-out of `file` (just written, in `dir`) cannot be watched
/// here, or nothing when it can.
std::string why_write_out_cannot_be_seen(const std::filesystem::path& dir, const std::filesystem::path& file) {
    struct statfs fs {};
    const std::optional<page_state_t> before = page_state(file);
    if (!before || ::statfs(dir.c_str(), &fs) != 0 || before->dirty == 0) {
        return "the page cache state of files cannot be seen here";
    }
    constexpr long tmpfs_magic = 0x01021994;
    if (fs.f_type == tmpfs_magic) {
        return "a memory file system has no write-out";
    }
    return {};
}

TEST(WriteBehindTest, WatchesTheRegularFilesOfTheDirectory) {
    const temporary_directory_t dir = create_temporary_directory("write-behind-test-%%%%-%%%%");
    append(dir.path() / "functions.bin", 10, 'f');
    append(dir.path() / "opcodes.bin", 10, 'o');
    std::filesystem::create_directory(dir.path() / "nested");
    const write_behind_t write_behind(dir.path(), 1ms);
    EXPECT_EQ(write_behind.file_count(), 2U);

    const write_behind_t missing(dir.path() / "absent");
    EXPECT_EQ(missing.file_count(), 0U);
    EXPECT_EQ(missing.rounds(), 0U);
}

TEST(WriteBehindTest, StartsTheWriteOutOfWhatIsWrittenWhileItRuns) {
    const temporary_directory_t dir = create_temporary_directory("write-behind-test-%%%%-%%%%");
    const std::filesystem::path file = dir.path() / "functions.bin";
    append(file, std::size_t{4} << 20, 'a');
    if (const std::string why = why_write_out_cannot_be_seen(dir.path(), file); !why.empty()) {
        GTEST_SKIP() << why;
    }

    {
        const write_behind_t write_behind(dir.path(), 5ms);
        ASSERT_EQ(write_behind.file_count(), 1U);
        // Bytes written after it started are written out too. The kernel's
        // own write-out waits for dirty pages to age (30 s by default), far
        // beyond this wait.
        append(file, std::size_t{4} << 20, 'b');
        std::optional<page_state_t> now = page_state(file);
        for (int i = 0; i < 1000 && now && (now->dirty != 0 || write_behind.rounds() < 2); ++i) {
            std::this_thread::sleep_for(10ms);
            now = page_state(file);
        }
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->dirty, 0U);
        EXPECT_GE(write_behind.rounds(), 2U);
    }
    EXPECT_EQ(contents(file), std::string(std::size_t{4} << 20, 'a') + std::string(std::size_t{4} << 20, 'b'));
}

// Asked to finish, it starts the last write-out on its own thread at once,
// long before its next round would come, and the destructor is left only
// to wait for it.
TEST(WriteBehindTest, FinishingStartsTheLastWriteOutWithoutTheDestructor) {
    const temporary_directory_t dir = create_temporary_directory("write-behind-test-%%%%-%%%%");
    const std::filesystem::path file = dir.path() / "opcodes.bin";
    append(file, std::size_t{1} << 20, 'a');
    if (const std::string why = why_write_out_cannot_be_seen(dir.path(), file); !why.empty()) {
        GTEST_SKIP() << why;
    }

    {
        write_behind_t write_behind(dir.path(), std::chrono::hours(1));
        ASSERT_EQ(write_behind.file_count(), 1U);
        append(file, std::size_t{1} << 20, 'b');
        write_behind.finish_soon();
        write_behind.finish_soon();
        std::optional<page_state_t> now = page_state(file);
        for (int i = 0; i < 1000 && now && (now->dirty != 0 || write_behind.rounds() < 1); ++i) {
            std::this_thread::sleep_for(10ms);
            now = page_state(file);
        }
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->dirty, 0U);
        EXPECT_EQ(write_behind.rounds(), 1U);
    }
    EXPECT_EQ(contents(file), std::string(std::size_t{1} << 20, 'a') + std::string(std::size_t{1} << 20, 'b'));
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
