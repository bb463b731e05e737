/*
 * Runs the file-system helpers against real files in a folder that is made anew for each test.
 * Failures are provoked with missing paths, wrong kinds of path, taken names and withdrawn
 * permissions, and are checked by path, error code and text. Tests of temporary directories first
 * point TMPDIR at the test's folder, so that they can see what was created and whether it is gone.
 * Tables hold the cases where several inputs share one check.
 */
#include "core/filesystem_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, so the content can be read or copied by the caller's next step.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/// Points the system's temporary directory at a folder of the test and puts
/// the previous value back.
class scoped_tmpdir_t {
public:
    // The old value is copied before setenv, which may make the pointer from getenv invalid.
    explicit scoped_tmpdir_t(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) {
            previous_ = old;
        }
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // A copy would restore the variable a second time, perhaps after another object had changed
    // it.
    scoped_tmpdir_t(const scoped_tmpdir_t&) = delete;
    scoped_tmpdir_t& operator=(const scoped_tmpdir_t&) = delete;
    ~scoped_tmpdir_t() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when the variable was not set, in which case the destructor unsets it instead of
    // giving it an empty value.
    std::optional<std::string> previous_;
};

class FilesystemUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side out of each other's folder.
        dir_ = fs::temp_directory_path() / ("filesystem-utils-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FilesystemUtilsTest, EnsureDirectoryExists) {
    EXPECT_TRUE(ensure_directory_exists(dir_ / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    // Nothing is created this time, yet an existing directory still counts as success.
    EXPECT_TRUE(ensure_directory_exists(dir_ / "a"));
    write_file(dir_ / "file", "x");
    // A regular file in the way raises an error; the function does not answer false.
    EXPECT_THROW(ensure_directory_exists(dir_ / "file"), fs::filesystem_error);
    EXPECT_THROW(ensure_directory_exists(dir_ / "file" / "below"), fs::filesystem_error);
}

TEST_F(FilesystemUtilsTest, PathTests) {
    write_file(dir_ / "empty", "");
    write_file(dir_ / "full", "data");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    struct case_t {
        const char* name;
        bool exists;
        bool directory;
        bool usable;
        bool usable_if_empty;
    };
    // The dangling link tells the checks apart: path_exists sees the link itself, while the others
    // follow it and find nothing. "empty" is usable only where empty files are allowed.
    const case_t cases[] = {
        {"empty", true, false, false, true},
        {"full", true, false, true, true},
        {"dangling", true, false, false, false},
        {"missing", false, false, false, false},
        {".", true, true, false, false},
    };
    for (const case_t& c : cases) {
        const fs::path p = dir_ / c.name;
        EXPECT_EQ(path_exists(p), c.exists) << c.name;
        EXPECT_EQ(is_directory_path(p), c.directory) << c.name;
        EXPECT_EQ(is_usable_regular_file(p, false), c.usable) << c.name;
        EXPECT_EQ(is_usable_regular_file(p, true), c.usable_if_empty) << c.name;
    }
}

TEST_F(FilesystemUtilsTest, CopyLogsOnlyASuccessfulCopy) {
    logging::recording_log_sink_t sink;
    // Declared after the sink it points to, so it is destroyed before it.
    const logging::scoped_log_sink_t installed(&sink);
    // Lowered to debug so that the info line is sure to reach the sink.
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    write_file(dir_ / "src", "payload");
    EXPECT_TRUE(copy_file_with_log(dir_ / "src", dir_ / "dst"));
    std::ifstream in(dir_ / "dst");
    std::string copied;
    std::getline(in, copied);
    EXPECT_EQ(copied, "payload");
    const std::vector<logging::recording_log_sink_t::entry_t> entries = sink.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, logging::log_level_t::info);
    // The quotes come from the stream output of fs::path.
    EXPECT_EQ(entries[0].text,
              "Successfully copied \"" + (dir_ / "src").string() + "\" into \"" + (dir_ / "dst").string() + "\"");
    EXPECT_TRUE(entries[0].file.starts_with("modules/core/src/filesystem_utils")) << entries[0].file;

    // Drops the entry of the first copy, so that the check for no entries below speaks of the
    // failed copies alone.
    sink.clear();
    write_file(dir_ / "other", "other");
    EXPECT_THROW(copy_file_with_log(dir_ / "other", dir_ / "dst"), fs::filesystem_error);
    EXPECT_THROW(copy_file_with_log(dir_ / "missing", dir_ / "dst2"), fs::filesystem_error);
    EXPECT_TRUE(sink.entries().empty());
    // The refused copy must leave the content of the first one in place.
    std::ifstream again(dir_ / "dst");
    std::getline(again, copied);
    EXPECT_EQ(copied, "payload");
}

TEST_F(FilesystemUtilsTest, CopyingOntoASymbolicLinkNeverWritesThroughIt) {
    write_file(dir_ / "src", "payload");
    write_file(dir_ / "victim", "keep me");
    fs::create_symlink(dir_ / "victim", dir_ / "to-victim");
    fs::create_symlink(dir_ / "not-yet", dir_ / "dangling");
    EXPECT_THROW(copy_file_with_log(dir_ / "src", dir_ / "to-victim"), fs::filesystem_error);
    // Here the link's target does not exist. A copy that followed the link would create "not-yet",
    // which the last check rules out.
    EXPECT_THROW(copy_file_with_log(dir_ / "src", dir_ / "dangling"), fs::filesystem_error);
    std::ifstream victim(dir_ / "victim");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_FALSE(fs::exists(dir_ / "not-yet"));
}

TEST_F(FilesystemUtilsTest, TemporaryDirectoriesArePrivateUniqueAndRemoveThemselves) {
    // Must come before the directories are created, since the temporary base is looked up at each
    // creation.
    const scoped_tmpdir_t tmpdir(dir_);
    std::set<fs::path> seen;
    fs::path first;
    {
        temporary_directory_t a = create_temporary_directory("%%%%-%%%%-%%%%-%%%%");
        temporary_directory_t b = create_temporary_directory("%%%%-%%%%-%%%%-%%%%");
        first = a.path();
        ASSERT_NE(a.path(), b.path());
        for (const temporary_directory_t* t : {&a, &b}) {
            EXPECT_EQ(t->path().parent_path(), dir_);
            const std::string name = t->path().filename().string();
            // Four groups of four digits and three dashes make 19 characters.
            ASSERT_EQ(name.size(), 19U);
            for (std::size_t i = 0; i < name.size(); ++i) {
                // The dashes stand at 4, 9 and 14, the indexes that leave 4 when divided by 5.
                if (i % 5 == 4) {
                    EXPECT_EQ(name[i], '-');
                } else {
                    EXPECT_NE(std::string("0123456789abcdef").find(name[i]), std::string::npos) << name;
                }
            }
            struct stat status {};
            ASSERT_EQ(::stat(t->path().c_str(), &status), 0);
            // The mask drops the file type bits and leaves the permissions.
            EXPECT_EQ(status.st_mode & 0777, 0700U);
        }
        // Gives the directory some content, so its removal has to take a whole tree.
        fs::create_directories(a.path() / "sub");
        write_file(a.path() / "sub" / "f", "x");

        // Moving hands the directory over; the moved-from object removes nothing.
        temporary_directory_t moved = std::move(a);
        EXPECT_TRUE(a.path().empty());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(moved.path(), first);
        EXPECT_TRUE(fs::exists(first));
    }
    // The inner scope has ended, so the destructors of the new owner and of b have run, and the
    // base must be empty again.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FilesystemUtilsTest, ExhaustedNamesRaiseDeadlock) {
    const scoped_tmpdir_t tmpdir(dir_);
    // A model without "%" has one name only: the second directory cannot be made.
    temporary_directory_t only = create_temporary_directory("fixed");
    EXPECT_EQ(only.path(), dir_ / "fixed");
    // Each of the 65536 attempts builds the name "fixed" again and finds it taken, because the
    // first object is still alive. The loop then runs out and raises its own error code instead of
    // EEXIST.
    try {
        (void)create_temporary_directory("fixed");
        FAIL() << "expected a file-system error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
        EXPECT_NE(std::string(error.what()).find("Failed to create temporary directory"), std::string::npos);
    }
}

TEST_F(FilesystemUtilsTest, OtherCreationErrorsAreRaisedAtOnce) {
    // fs::temp_directory_path() raises an error when TMPDIR does not name a directory, so the call
    // fails before any name is tried.
    const scoped_tmpdir_t tmpdir(dir_ / "missing");
    EXPECT_THROW((void)create_temporary_directory("%%%%"), fs::filesystem_error);
}

TEST_F(FilesystemUtilsTest, FlushToDiskRaisesTheFailedStepWithPathAndErrno) {
    write_file(dir_ / "file", "x");
    // These two calls must pass without an exception; they show that a file and a folder both
    // flush when the flags suit them.
    flush_to_disk(dir_ / "file", O_RDONLY);
    flush_to_disk(dir_, O_RDONLY | O_DIRECTORY);
    struct case_t {
        fs::path path;
        int flags;
        flush_error_texts_t texts;
        std::string message;
        int error;
    };
    // Empty braces leave the default texts in place, and the last case replaces them. O_DIRECTORY
    // on a regular file fails on opening with ENOTDIR.
    const case_t cases[] = {
        {dir_ / "missing", O_RDONLY, {}, "Failed to open for flushing", ENOENT},
        {dir_ / "file", O_RDONLY | O_DIRECTORY, {}, "Failed to open for flushing", ENOTDIR},
        {dir_ / "missing", O_RDONLY, {"cannot open for flushing", "cannot flush"}, "cannot open for flushing", ENOENT},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + c.message);
        try {
            flush_to_disk(c.path, c.flags, c.texts);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), c.path);
            EXPECT_EQ(error.code(), std::error_code(c.error, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The flushes run together, yet each path is flushed and a failure is the
// one of the first failing path in the list, wherever it stands.
TEST_F(FilesystemUtilsTest, FlushAllToDiskFlushesEveryPathAndRaisesTheFirstFailure) {
    std::vector<fs::path> files;
    // Forty files are more than the 16 workers allowed, so some worker has to take more than one
    // path. The sizes go from 0 to 19968 bytes, which covers an empty file.
    for (int i = 0; i < 40; ++i) {
        files.push_back(dir_ / ("file" + std::to_string(i)));
        write_file(files.back(), std::string(static_cast<std::size_t>(i) * 512, 'x'));
    }
    flush_all_to_disk(files, O_RDONLY);
    // An empty list is valid and does nothing.
    flush_all_to_disk({}, O_RDONLY);
    flush_all_to_disk({dir_}, O_RDONLY | O_DIRECTORY);

    struct case_t {
        std::size_t count;
        std::vector<std::size_t> missing;  // indexes of paths that do not exist
    };
    // In {7, 2, 9} the indexes are out of order on purpose: path 2 must be reported, as it stands
    // first in the list. {38, 39} puts both failures at the end of the longest list.
    const case_t cases[] = {
        {1, {0}}, {11, {0}}, {11, {5}}, {11, {10}}, {11, {7, 2, 9}}, {40, {39}}, {40, {38, 39}}, {3, {0, 1, 2}},
    };
    for (const case_t& c : cases) {
        std::vector<fs::path> paths(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(c.count));
        for (const std::size_t index : c.missing) {
            // The index in the name makes the reported path tell which of the missing ones was
            // raised.
            paths[index] = dir_ / ("missing" + std::to_string(index));
        }
        const fs::path first = paths[*std::min_element(c.missing.begin(), c.missing.end())];
        SCOPED_TRACE(std::to_string(c.count) + " paths, first missing " + first.string());
        try {
            flush_all_to_disk(paths, O_RDONLY, {"cannot open for flushing", "cannot flush"});
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), first);
            EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find("cannot open for flushing"), std::string::npos) << error.what();
        }
    }
    // A file given where a directory is asked for fails with that file.
    std::vector<fs::path> mixed{dir_, dir_, files[3], dir_};
    // The file at index 2 is the one path that is not a directory, so the flag makes it fail while
    // the folders around it pass.
    try {
        flush_all_to_disk(mixed, O_RDONLY | O_DIRECTORY);
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), files[3]);
        EXPECT_EQ(error.code(), std::error_code(ENOTDIR, std::generic_category()));
    }
}

// Files and directories go together, each opened as its kind asks: a
// failure is the one of the first failing path, the files before the
// directories, and a path of the other kind fails as such.
TEST_F(FilesystemUtilsTest, FlushFilesAndFoldersToDiskFlushesBothKindsAndRaisesTheFirstFailure) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    for (int i = 0; i < 12; ++i) {
        folders.push_back(dir_ / ("folder" + std::to_string(i)));
        fs::create_directories(folders.back());
        files.push_back(folders.back() / "file");
        write_file(files.back(), std::string(static_cast<std::size_t>(i) * 700, 'x'));
    }
    // One more folder than files, 13 against 12, so the two lists cannot be mixed up without an
    // index going wrong.
    folders.push_back(dir_);
    flush_files_and_folders_to_disk(files, folders);
    // Both lists may be empty, together or one at a time.
    flush_files_and_folders_to_disk({}, {});
    flush_files_and_folders_to_disk(files, {});
    flush_files_and_folders_to_disk({}, folders);

    struct case_t {
        const char* name;
        std::vector<fs::path> files;
        std::vector<fs::path> folders;
        fs::path failing;
        int error;
        const char* message;
    };
    const fs::path missing_file = dir_ / "missing-file";
    const fs::path missing_folder = dir_ / "missing-folder";
    // In "a file before a folder" both lists hold a missing path: the file has joint index 1 and
    // the folder index 2, so the file is raised. In "a file given as a folder" the path exists,
    // and the error is ENOTDIR because it is opened as a directory.
    const case_t cases[] = {
        {"a missing file", {files[0], missing_file, files[2]}, folders, missing_file, ENOENT, "cannot open"},
        {"a missing folder", files, {folders[0], missing_folder}, missing_folder, ENOENT, "cannot open"},
        {"a file before a folder", {files[1], missing_file}, {missing_folder, dir_}, missing_file, ENOENT,
         "cannot open"},
        {"a file given as a folder", files, {folders[3], files[5], dir_}, files[5], ENOTDIR, "cannot open"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            flush_files_and_folders_to_disk(c.files, c.folders, {"cannot open for flushing", "cannot flush"});
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), c.failing);
            EXPECT_EQ(error.code(), std::error_code(c.error, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(FilesystemUtilsTest, RemoveTreeWithRetry) {
    fs::create_directories(dir_ / "tree" / "a" / "b");
    write_file(dir_ / "tree" / "a" / "b" / "f", "x");
    EXPECT_TRUE(remove_tree_with_retry(dir_ / "tree"));
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_TRUE(remove_tree_with_retry(dir_ / "tree"));  // nothing to remove
    // Root is not held back by permission bits, so the removal below would succeed and the check
    // would fail.
    if (::geteuid() != 0) {
        fs::create_directories(dir_ / "locked" / "inner");
        write_file(dir_ / "locked" / "inner" / "f", "x");
        // Without write permission on "inner" its entries can be listed but not removed. That
        // error is not the busy one, so the call returns false without the pauses between
        // attempts.
        fs::permissions(dir_ / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(remove_tree_with_retry(dir_ / "locked"));
        // Given back so that TearDown can remove the tree.
        fs::permissions(dir_ / "locked" / "inner", fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace corlith
