#include "core/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/assertion.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
protected:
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
        EXPECT_STREQ(failure.what(), "mmap.is_open()");
    }
}

// Counts attempts and pauses through the test hooks; `fail_first` attempts
// fail with `error`.
struct CountingHooks {
    int attempts = 0;
    int sleeps = 0;
    int fail_first = 0;
    int error = EAGAIN;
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
    ~CountingHooks() { detail::set_mapped_file_hooks({}); }
};

std::string FailureText(const fs::path& path, const source_location_t& caller) {
    try {
        (void)mapped_file_open(path, caller);
    } catch (const std::ios_base::failure& error) {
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
    EXPECT_EQ(hooks.sleeps, 0);
}

TEST_F(MappedFileTest, UnreadableFileFailsAtOnceForAnUnprivilegedUser) {
    const fs::path locked = dir_ / "locked";
    std::ofstream(locked) << "secret";
    fs::permissions(locked, fs::perms::none);
    fs::permissions(dir_, fs::perms::all);
    // Root reads anything: check as an unprivileged child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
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
        hooks.fail_first = 2;
        const auto mapped = mapped_file_open(file, CORLITH_SOURCE_LOCATION);
        EXPECT_TRUE(mapped.is_open());
        EXPECT_EQ(mapped.size(), 4U);
        EXPECT_EQ(hooks.attempts, 3);
        EXPECT_EQ(hooks.sleeps, 2);
    }
    {
        CountingHooks hooks;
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

}  // namespace
}  // namespace corlith
