/*
 * Exercises the atomic output streams through real files: most tests write through a stream and
 * then compare the target's bytes, and often the folder's listing, with what should be left there.
 * The fixture gives each test a directory of its own, and the small helpers read and write with
 * the standard streams so that checks do not rest on the code under test. Two tests hand the
 * stream a bare descriptor, where no temporary file is involved and flushed bytes can be seen at
 * once. The last tests cover folders marked as flushed at commit. One of them runs this same
 * binary again under strace and counts the flushes it made.
 */
#include "core/output_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just as an empty file does. Where that
// difference matters, a test also has to check the directory listing.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file is closed when the function returns, so its bytes are visible to the next call. An
// existing file is truncated and rewritten in place, keeping its inode and its permissions.
void write_plain(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// Hidden names are listed too, so a temporary file left behind shows up here. The names are sorted
// because directory iteration has no fixed order and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Opens a target that must be refused and returns the exception's text, which callers compare
// whole. Should the open succeed, the returned stream is destroyed at once, which puts an empty
// file at the path, and the test is marked as failed.
std::string failure_text(const fs::path& path) {
    try {
        (void)open_output_stream(path);
    } catch (const std::ios_base::failure& error) {
        EXPECT_EQ(error.code(), std::io_errc::stream);
        return error.what();
    }
    ADD_FAILURE() << "expected a stream failure for " << path;
    return {};
}

class OutputStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("output-stream-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that crashed may have left a directory with the same process id in its
        // name.
        fs::remove_all(dir_);
        // Only targets go into "out". Sources and link victims sit beside it in dir_, so a listing
        // of "out" shows just what the streams and the test put there.
        fs::create_directories(dir_ / "out");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(OutputStreamTest, CopyFileAtomicallyCopiesEveryByteAndLeavesNothingOnFailure) {
    std::string contents;
    // The size is 3145745 bytes: three full reads of the copy's 1 MiB buffer and a last short one
    // of 17 bytes. That short read sets the stream's fail bit, yet its bytes must still be
    // written.
    for (int i = 0; i < (3 << 20) + 17; ++i) {
        // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, zero and
        // line feed included, before it repeats.
        contents.push_back(static_cast<char>(i * 7));
    }
    write_plain(dir_ / "source", contents);
    copy_file_atomically(dir_ / "source", dir_ / "out" / "copy");
    EXPECT_EQ(read_all(dir_ / "out" / "copy"), contents);
    // The first read gets nothing, so write is never called. Closing must still put an empty file
    // in place, which the listing at the end confirms.
    write_plain(dir_ / "empty", "");
    copy_file_atomically(dir_ / "empty", dir_ / "out" / "empty");
    EXPECT_EQ(read_all(dir_ / "out" / "empty"), "");
    // The source is opened before the output stream, so a missing source fails before any
    // temporary file exists.
    EXPECT_THROW(copy_file_atomically(dir_ / "missing", dir_ / "out" / "never"), std::runtime_error);
    // A directory as source cannot be read: nothing is left behind.
    EXPECT_THROW(copy_file_atomically(dir_, dir_ / "out" / "never"), std::runtime_error);
    EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"copy", "empty"}));
}

TEST_F(OutputStreamTest, WritesBytesUnchangedAndReplacesAnExistingFile) {
    const fs::path path = dir_ / "out" / "out.csv";
    write_plain(path, std::string(10000, 'x'));
    std::string expected;
    {
        output_file_stream_ptr_t out = open_output_stream(path);
        ASSERT_TRUE(out->is_open());
        // Line feeds stay line feeds; a text larger than the buffer and many
        // small writes around it come out in order.
        for (int i = 0; i < 3000; ++i) {
            *out << i << "\r\n";
            expected += std::to_string(i) + "\r\n";
        }
        // A text that does not fit in what is left of the buffer first pushes out the pending
        // bytes. If it is at least as large as the whole buffer it then goes straight to the
        // descriptor, so order depends on that flush.
        const std::string big(9000, 'b');
        *out << big << '\0' << "end\n";
        expected += big;
        expected += '\0';
        expected += "end\n";
    }
    // Nothing closed the stream by hand: the pointer's deleter ran finish(), which closes the
    // stream and renames the file into place.
    EXPECT_EQ(read_all(path), expected);
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"out.csv"});
}

TEST_F(OutputStreamTest, TheTargetKeepsItsOldContentsUntilTheStreamIsClosed) {
    const fs::path path = dir_ / "out" / "out.txt";
    write_plain(path, "previous contents");
    output_file_stream_ptr_t out = open_output_stream(path);
    *out << "new" << std::flush;
    // The flush moved the bytes out of the buffer, but only into the temporary file. The target
    // changes at the rename in close().
    EXPECT_EQ(read_all(path), "previous contents");
    // The bytes go to one hidden temporary file beside the target, which only
    // its owner may read while it is being written.
    const std::vector<std::string> names = names_in(dir_ / "out");
    ASSERT_EQ(names.size(), 2U);
    const std::string temporary = names[0] == "out.txt" ? names[1] : names[0];
    EXPECT_EQ(temporary.rfind(".out.txt.", 0), 0U) << temporary;
    // It is named as every writer's temporary file is, which tells a later
    // sweep the writer that left it.
    EXPECT_EQ(lumetra::util::TempNameWriter(temporary, "out.txt"), static_cast<long>(::getpid())) << temporary;
    struct stat status{};
    ASSERT_EQ(::lstat((dir_ / "out" / temporary).c_str(), &status), 0);
    // The mask 07777 takes in the set-id and sticky bits as well. The mode stays 0600 until
    // close() applies the target's own mode just before the rename.
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(read_all(dir_ / "out" / temporary), "new");
    file_buffer_close(*out);
    EXPECT_EQ(read_all(path), "new");
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"out.txt"});
}

// Both streams name the same target, so the one closed last decides its contents.
TEST_F(OutputStreamTest, TwoStreamsToOneDirectoryUseDifferentTemporaryFiles) {
    output_file_stream_ptr_t first = open_output_stream(dir_ / "out" / "a");
    output_file_stream_ptr_t second = open_output_stream(dir_ / "out" / "a");
    *first << "first";
    *second << "second";
    // These are the two temporary files. The target did not exist before and has no name yet.
    EXPECT_EQ(names_in(dir_ / "out").size(), 2U);
    file_buffer_close(*first);
    EXPECT_EQ(read_all(dir_ / "out" / "a"), "first");
    file_buffer_close(*second);
    EXPECT_EQ(read_all(dir_ / "out" / "a"), "second");
}

TEST_F(OutputStreamTest, NewFilesGetTheUsualPermissionsAndReplacedFilesKeepTheirs) {
    const fs::path fresh = dir_ / "out" / "fresh";
    const fs::path existing = dir_ / "out" / "existing";
    write_plain(existing, "old");
    // The mode 0640 differs from what a new file gets under a common umask such as 022, which is
    // 0644, so a stream that treated the target as new would be noticed.
    fs::permissions(existing, fs::perms(0640));
    write_file_atomically(fresh, "a");
    write_file_atomically(existing, "b");
    // The umask can only be read through this call by setting it, so it is put back at once. With
    // a mask of 022 the new file is expected to have 0666 & ~022 = 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat status{};
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666U & ~mask);
    ASSERT_EQ(::stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_EQ(read_all(existing), "b");
}

TEST_F(OutputStreamTest, ASymbolicLinkAtTheTargetIsRefusedAndNothingIsWrittenThroughIt) {
    const fs::path victim = dir_ / "victim";
    write_plain(victim, "keep me");
    const fs::path link = dir_ / "out" / "warnings.xml";
    // A relative link is resolved from the folder that holds it, so "../victim" seen from "out" is
    // the file in dir_.
    fs::create_symlink("../victim", link);
    // The stream looks at the name without following it. A dangling link is therefore found as a
    // link and refused, where a following lookup would report no file and let it pass as a new
    // target.
    const fs::path dangling = dir_ / "out" / "dangling.csv";
    fs::create_symlink(dir_ / "created-through-link", dangling);

    EXPECT_EQ(failure_text(link), "Failed to open \"" + link.string() + "\": is a symbolic link");
    EXPECT_EQ(failure_text(dangling), "Failed to open \"" + dangling.string() + "\": is a symbolic link");
    EXPECT_THROW(write_file_atomically(link, "overwritten"), std::ios_base::failure);

    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
    // The refusal comes before the temporary file is made, so only the two links are listed.
    EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"dangling.csv", "warnings.xml"}));
}

// A link planted at the target after opening, also one into another folder
// or a dangling one, is replaced by the new file at close: nothing is
// written through it, and the file is in place as when no link came.
TEST_F(OutputStreamTest, ALinkThatAppearsWhileWritingIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim";
    write_plain(victim, "keep me");
    struct case_t {
        const char* name;
        fs::path link_target;
    };
    const std::vector<case_t> cases = {
        {"late.txt", victim},
        {"relative.txt", "../victim"},
        {"dangling.txt", dir_ / "created-through-link"},
        {"folder.txt", dir_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "out" / c.name;
        output_file_stream_ptr_t out = open_output_stream(path);
        *out << "data";
        // The name is still free here, because the stream has so far written only to its temporary
        // file. The link would fail to be created if the target already existed.
        fs::create_symlink(c.link_target, path);
        file_buffer_close(*out);
        EXPECT_FALSE(out->is_open());
        EXPECT_FALSE(fs::is_symlink(path));
        // symlink_status looks at the name itself. Plain is_regular_file on the path would follow
        // a link and could accept one that points to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(read_all(path), "data");
    }
    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
    EXPECT_EQ(names_in(dir_ / "out"),
              (std::vector<std::string>{"dangling.txt", "folder.txt", "late.txt", "relative.txt"}));
}

TEST_F(OutputStreamTest, AHardLinkedTargetIsReplacedWithoutChangingTheOtherName) {
    const fs::path victim = dir_ / "victim";
    write_plain(victim, "keep me");
    const fs::path path = dir_ / "out" / "linked";
    // Both names now share one inode. Writing into the file in place would change the victim too,
    // while the rename gives only this name a new inode.
    fs::create_hard_link(victim, path);
    write_file_atomically(path, "new");
    EXPECT_EQ(read_all(path), "new");
    EXPECT_EQ(read_all(victim), "keep me");
}

TEST_F(OutputStreamTest, TargetsThatAreNotRegularFilesAreRefused) {
    fs::create_directory(dir_ / "out" / "folder");
    EXPECT_EQ(failure_text(dir_ / "out" / "folder"),
              "Failed to open \"" + (dir_ / "out" / "folder").string() + "\": is not a regular file");
    // Opening a pipe for writing can block until a reader comes. The stream looks at the type
    // through the directory without opening the target, so this returns at once.
    ASSERT_EQ(::mkfifo((dir_ / "out" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(failure_text(dir_ / "out" / "pipe"),
              "Failed to open \"" + (dir_ / "out" / "pipe").string() + "\": is not a regular file");
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(failure_text("/dev/full"), "Failed to open \"/dev/full\": is not a regular file");
        // The device must still be there: with enough rights, a rename onto its name would have
        // replaced it with a plain file.
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
    // Joining an empty name leaves a trailing slash, so the path has no last name to write to.
    // That case is refused with the text for EISDIR.
    EXPECT_EQ(failure_text(dir_ / "out" / ""), "Failed to open \"" + (dir_ / "out" / "").string() + "\": Is a directory");
    EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"folder", "pipe"}));
}

TEST_F(OutputStreamTest, MissingDirectoryFailsWithTheQuotedPath) {
    const fs::path path = dir_ / "no such dir" / "a\"b&c.txt";
    // In a quoted path "&" is the escape character: the quote in a"b&c.txt becomes &" and the
    // ampersand becomes &&, while spaces stay as they are.
    const std::string quoted = "\"" + (dir_ / "no such dir").string() + "/a&\"b&&c.txt\"";
    // The system's reason comes from opening the parent directory, which happens before the target
    // is looked at.
    EXPECT_EQ(failure_text(path), "Failed to open " + quoted + ": No such file or directory");
}

TEST_F(OutputStreamTest, AStreamDestroyedByAnExceptionLeavesTheTargetAsItWas) {
    const fs::path existing = dir_ / "out" / "existing.txt";
    const fs::path fresh = dir_ / "out" / "fresh.txt";
    write_plain(existing, "previous contents");
    // Both streams were opened with no exception in flight, so each recorded a count of 0. While
    // they are destroyed the count is 1, which is greater, and finish() discards them instead of
    // closing them.
    EXPECT_THROW(
        {
            output_file_stream_ptr_t a = open_output_stream(existing);
            output_file_stream_ptr_t b = open_output_stream(fresh);
            *a << std::string(6000, 'x');
            *b << "half";
            throw std::runtime_error("writer failed");
        },
        std::runtime_error);
    EXPECT_EQ(read_all(existing), "previous contents");
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"existing.txt"});
}

/// Writes a file from its destructor, as cleanup code does while an exception
/// passes.
struct writes_when_destroyed_t {
    fs::path path;
    // The stream is opened while the exception is already passing, so it records a count of 1. At
    // its end the count is still 1, not greater, and the file is kept. A destructor is noexcept by
    // default, so a failure to open would end the process.
    ~writes_when_destroyed_t() {
        output_file_stream_ptr_t out = open_output_stream(path);
        *out << "written during unwinding";
    }
};

TEST_F(OutputStreamTest, AStreamOpenedAndDroppedDuringUnwindingIsStillKept) {
    const fs::path path = dir_ / "out" / "cleanup.txt";
    try {
        writes_when_destroyed_t writer{path};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_all(path), "written during unwinding");
    // Inside a handler nothing is unwinding: the stream is kept too.
    try {
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
        output_file_stream_ptr_t out = open_output_stream(dir_ / "out" / "handler.txt");
        *out << "from handler";
    }
    EXPECT_EQ(read_all(dir_ / "out" / "handler.txt"), "from handler");
}

TEST_F(OutputStreamTest, DiscardDropsTheNewContents) {
    const fs::path path = dir_ / "out" / "kept.txt";
    write_plain(path, "previous contents");
    output_file_stream_ptr_t out = open_output_stream(path);
    *out << std::string(9000, 'n');
    // Some of the 9000 bytes may already be in the temporary file and some still in the buffer;
    // discard drops both.
    out->discard();
    EXPECT_FALSE(out->is_open());
    // Each way of ending a stream first checks whether the buffer is still open. The second
    // discard, the close and the deleter below therefore find nothing to do.
    out->discard();
    file_buffer_close(*out);  // closed already: nothing happens
    out.reset();
    EXPECT_EQ(read_all(path), "previous contents");
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"kept.txt"});
}

TEST_F(OutputStreamTest, CloseFlushesOnceAndLaterWritesRaiseStreamIsClosed) {
    const fs::path path = dir_ / "out" / "closed.txt";
    output_file_stream_ptr_t out = open_output_stream(path);
    *out << "kept";
    file_buffer_close(*out);
    EXPECT_FALSE(out->is_open());
    EXPECT_EQ(read_all(path), "kept");
    file_buffer_close(*out);  // a second close does nothing
    // The buffer checks its descriptor before it takes any byte, so the write itself throws. The
    // stream has badbit in its exception mask, which lets the buffer's own exception through with
    // its text unchanged.
    try {
        *out << "lost" << std::flush;
        FAIL() << "expected a stream failure";
    } catch (const std::ios_base::failure& error) {
        EXPECT_STREQ(error.what(), "stream is closed");
    }
    EXPECT_THROW(out->seekp(0), std::ios_base::failure);
    EXPECT_EQ(read_all(path), "kept");
}

TEST_F(OutputStreamTest, SeekingRewritesInPlace) {
    const fs::path path = dir_ / "out" / "seek.txt";
    {
        output_file_stream_ptr_t out = open_output_stream(path);
        *out << "0123456789";
        // The ten pending bytes are written before the offset moves; "ab" then overwrites offsets
        // 2 and 3. All of this happens in the temporary file, which takes the target's name at the
        // end of the block.
        out->seekp(2);
        *out << "ab";
    }
    EXPECT_EQ(read_all(path), "01ab456789");
}

TEST_F(OutputStreamTest, ASeekToWhereTheStreamStandsKeepsTheBufferedBytes) {
    // A stream over a bare descriptor writes straight into the file, so what
    // has left the buffer can be read while the stream is open.
    const fs::path path = dir_ / "bare.bin";
    // The stream takes over this descriptor and closes it, so the test does not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        output_file_stream_t out(fd);
        out << "0123456789";
        out.seekp(2);  // elsewhere: the buffer goes out first
        EXPECT_EQ(read_all(path), "0123456789");
        out << "ab";
        out.seekp(4);  // where the stream stands: nothing moves
        // tellp is a seek by 0 from the current place. The descriptor stands at 2 and two bytes
        // are pending, so the answer is 4, worked out without a flush.
        EXPECT_EQ(static_cast<std::streamoff>(out.tellp()), 4);
        EXPECT_EQ(read_all(path), "0123456789");
        out << "cd";
        // A seek from the end always flushes, since the stream does not know the file's length.
        // The pending "abcd" lands at offsets 2 to 5.
        out.seekp(0, std::ios_base::end);
        EXPECT_EQ(read_all(path), "01abcd6789");
        out << "!";
        out.seekp(0);
        out << "Z";
        // One byte is pending after the seek to 0, so the stream stands at 1 and a move by 0
        // leaves "Z" in the buffer until close.
        out.seekp(0, std::ios_base::cur);
        EXPECT_EQ(static_cast<std::streamoff>(out.tellp()), 1);
        out.close();
    }
    EXPECT_EQ(read_all(path), "Z1abcd6789!");
}

TEST_F(OutputStreamTest, ADescriptorThatAppendsIsSoughtEveryTime) {
    // Appended writes land at the end wherever the offset stood, so the
    // stream does not keep its own idea of where it is.
    const fs::path path = dir_ / "append.bin";
    write_plain(path, "old");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    {
        output_file_stream_t out(fd);
        // The seek itself succeeds, but the stream finds O_APPEND set and keeps its offset as
        // unknown. The "ab" that follows still lands after "old".
        out.seekp(0);
        out << "ab";
        out.seekp(0, std::ios_base::end);
        EXPECT_EQ(read_all(path), "oldab");
        // With the offset unknown, tellp flushes and asks the kernel: three old bytes and two new
        // ones make 5.
        EXPECT_EQ(static_cast<std::streamoff>(out.tellp()), 5);
        out << "c";
        out.close();
    }
    EXPECT_EQ(read_all(path), "oldabc");
}

TEST_F(OutputStreamTest, AFailedWriteIsReportedAndLeavesNoPartialFile) {
    // A file-size limit makes the writes fail as a full disk would. The child
    // process reports what it saw through its exit code:
    // 0 failure raised and nothing left behind, 1 no failure, 2 target changed,
    // 3 temporary file left.
    const fs::path path = dir_ / "out" / "big.bin";
    write_plain(path, "previous contents");
    // The limit and the ignored signal hold for a whole process, so they are set in a child and
    // leave the other tests alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process when a write passes the limit. Ignored, it
        // leaves the write to fail with an error that the stream can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // A single write may still take the first 4096 of the 100000 bytes. The stream then goes
        // on with the remaining 95904, and that write is the one that fails.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool raised = false;
        try {
            write_file_atomically(path, std::string(100000, 'z'));
        } catch (const std::ios_base::failure& error) {
            raised = std::string(error.what()).rfind("Failed to write output file: ", 0) == 0;
        }
        // The child leaves through _exit, so it never reaches TearDown, which would delete the
        // directory the parent still checks. The first problem found decides the code.
        int code = raised ? 0 : 1;
        if (code == 0 && read_all(path) != "previous contents") {
            code = 2;
        }
        // One name means that only the old target is left; a second would be the temporary file.
        if (code == 0 && names_in(dir_ / "out").size() != 1) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to compare, so that case is caught first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(path), "previous contents");
}

// A folder is marked by what it is, not by its path, and only while a mark
// lives: a folder put in its place, or one of another path, is not marked.
TEST(flushed_at_commit, a_folder_is_marked_by_its_identity_while_a_mark_lives) {
    const fs::path root = fs::temp_directory_path() / ("flushed-at-commit-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "staged");
    fs::create_directories(root / "other");
    // O_PATH is enough to identify a folder and needs no read permission on it. A descriptor
    // opened inside a check stays open until that whole expression has been evaluated.
    const auto open_folder = [](const fs::path& path) {
        return lumetra::util::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    const lumetra::util::UniqueFd staged = open_folder(root / "staged");
    const lumetra::util::UniqueFd other = open_folder(root / "other");
    ASSERT_TRUE(staged && other);
    EXPECT_FALSE(flushed_at_commit(staged.get()));
    {
        const flushed_at_commit_folder_t mark(staged.get());
        EXPECT_TRUE(flushed_at_commit(staged.get()));
        EXPECT_TRUE(flushed_at_commit(open_folder(root / "staged").get())) << "another descriptor of it";
        EXPECT_FALSE(flushed_at_commit(other.get()));
        {
            // Marks on the same folder add up: when this one ends, the outer one must still count.
            const flushed_at_commit_folder_t second(staged.get());
        }
        EXPECT_TRUE(flushed_at_commit(staged.get())) << "one of two marks is left";
        // Another folder renamed over its path is not the marked one.
        fs::rename(root / "staged", root / "moved");
        fs::rename(root / "other", root / "staged");
        EXPECT_FALSE(flushed_at_commit(open_folder(root / "staged").get()));
        EXPECT_TRUE(flushed_at_commit(open_folder(root / "moved").get()));
    }
    // The descriptor still refers to the folder that was moved; it is unmarked now because its
    // last mark has gone.
    EXPECT_FALSE(flushed_at_commit(staged.get()));
    // What is not a folder, or no descriptor, marks nothing and is not marked.
    write_plain(root / "file", "x");
    const lumetra::util::UniqueFd file(::open((root / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    {
        const flushed_at_commit_folder_t mark(file.get());
        const flushed_at_commit_folder_t none(-1);
        EXPECT_FALSE(flushed_at_commit(file.get()));
        EXPECT_FALSE(flushed_at_commit(-1));
    }
    fs::remove_all(root);
}

constexpr const char* flush_child_variable = "CORLITH_FLUSH_CHILD_FOLDER";

// Run by the test below, under strace: a file is written through a stream
// into a folder of its own and into a marked staging folder.
TEST(output_file_stream_child, writes_one_file_plain_and_one_staged) {
    const char* folder = std::getenv(flush_child_variable);
    // In an ordinary run the variable is not set and this test is skipped; the strace test sets it
    // for its child.
    if (folder == nullptr) {
        GTEST_SKIP() << "only run by a_file_put_in_a_staging_folder_is_left_to_its_commit_to_flush";
    }
    const fs::path root(folder);
    const lumetra::util::UniqueFd staged(::open((root / "staged").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(staged);
    // The mark must outlive both writes. The stream opens the folder through a descriptor of its
    // own, so it is the folder's identity that matches, not this descriptor.
    const flushed_at_commit_folder_t mark(staged.get());
    write_file_atomically(root / "plain" / "kept.txt", "plain");
    write_file_atomically(root / "staged" / "later.txt", "staged");
}

// Outside a staging folder a file is flushed before it takes its name and
// its folder after; in one, neither is flushed by the stream (the commit
// flushes them), and the file is still put in place whole. The flushes are
// those the kernel saw, through strace.
TEST(output_file_stream, a_file_put_in_a_staging_folder_is_left_to_its_commit_to_flush) {
    // This tries strace on a trivial command, because it may be missing or may not be permitted to
    // trace here.
    if (std::system("strace -qq -o /dev/null true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs strace that can trace a child here";
    }
    const fs::path root = fs::temp_directory_path() / ("flush-child-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "plain");
    fs::create_directories(root / "staged");
    const fs::path log = root / "strace.log";
    // The leak check cannot run under a tracer.
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " +
                                std::string(flush_child_variable) + "='" + root.string() +
                                "' strace -f -qq -y -e trace=fsync,fdatasync -o '" + log.string() + "' '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=output_file_stream_child.writes_one_file_plain_and_one_staged"
                                " > '" + (root / "child.out").string() + "' 2>&1";
    // The binary's path was resolved beforehand, since /proc/self inside the command would mean
    // another process. The child's output is shown if it fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_all(root / "child.out");
    std::vector<std::string> flushed;
    std::istringstream lines(read_all(log));
    for (std::string line; std::getline(lines, line);) {
        // With -y strace prints each descriptor with its path, as in fsync(5</tmp/x/plain>), so
        // the text between the angle brackets is what was flushed. It is made relative to root,
        // here "plain".
        const std::size_t open = line.find('<');
        const std::size_t close = line.find('>', open);
        // "sync(" matches both fsync and fdatasync.
        if (line.find("sync(") != std::string::npos && open != std::string::npos && close != std::string::npos) {
            flushed.push_back(fs::path(line.substr(open + 1, close - open - 1)).lexically_relative(root).string());
        }
    }
    const auto flushed_in = [&](const std::string& prefix) {
        return std::count_if(flushed.begin(), flushed.end(),
                             [&](const std::string& path) { return path.starts_with(prefix); });
    };
    // The slash keeps the folder itself out of this count. The file is flushed under its temporary
    // name, so only the folder part can be matched.
    EXPECT_EQ(flushed_in("plain/"), 1) << ::testing::PrintToString(flushed);
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), "plain"), 1) << ::testing::PrintToString(flushed);
    // Without a slash the prefix covers the staging folder as well as whatever is in it.
    EXPECT_EQ(flushed_in("staged"), 0) << ::testing::PrintToString(flushed);
    EXPECT_EQ(read_all(root / "plain" / "kept.txt"), "plain");
    EXPECT_EQ(read_all(root / "staged" / "later.txt"), "staged");
    EXPECT_EQ(names_in(root / "staged"), std::vector<std::string>{"later.txt"});
    fs::remove_all(root);
}

}  // namespace
}  // namespace corlith
