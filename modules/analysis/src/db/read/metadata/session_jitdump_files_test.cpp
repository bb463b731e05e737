/*
 * Exercises resolve_session_jitdump_files on a temporary tree that has a capture directory and a
 * sibling directory outside it. The cases cover missing files, directories, duplicate spellings,
 * links that lead out, absolute paths and a changed working directory.
 */
#include "analysis/db/read/metadata/session_jitdump_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh tree. root_ must stay declared before capture_, because capture_ is
// initialised from a directory made in it.
class SessionJitdumpFiles : public ::testing::Test {
protected:
    SessionJitdumpFiles() : capture_(root_.Mkdir("capture")) {
        root_.Write("capture/jit-1.dump", "a");
        root_.Mkdir("capture/jitdir.dump");
        root_.Write("outside/jit-9.dump", "outside");
        root_.Write("outside/secret", "s");
    }

    fs::path canonical_in_capture(const std::string& name) const { return fs::canonical(fs::path(capture_) / name); }

    lumetra::testsupport::TempDir root_{"jitdump-list"};
    std::string capture_;
};

TEST_F(SessionJitdumpFiles, NoElementsGiveNothing) {
    EXPECT_TRUE(resolve_session_jitdump_files(capture_, {}).empty());
}

// jitdir.dump has a fitting name but is a directory, so it is the file type that rules it out; the
// other names do not exist.
TEST_F(SessionJitdumpFiles, DirectoriesAndMissingFilesAddNothing) {
    EXPECT_TRUE(resolve_session_jitdump_files(capture_, {"jitdir.dump", "missing.dump", "nodir/x/jit-2.dump",
                                                         capture_ + "/jitdir.dump", capture_ + "/gone/jit-3.dump"})
                    .empty());
}

// The three texts are distinct set entries, yet they share one canonical path.
TEST_F(SessionJitdumpFiles, SameFileNamedRelativeAndAbsoluteIsListedOnce) {
    const auto files = resolve_session_jitdump_files(capture_, {"jit-1.dump", "./jit-1.dump", capture_ + "/jit-1.dump"});
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(*files.begin(), canonical_in_capture("jit-1.dump"));
}

TEST_F(SessionJitdumpFiles, PathsLeadingOutOfTheCaptureAddNothing) {
    // Both links sit inside the capture but resolve to places outside it, which shows that the
    // check uses the resolved path.
    ASSERT_EQ(::symlink((root_ / "outside/secret").c_str(), (fs::path(capture_) / "jit-link.dump").c_str()), 0);
    ASSERT_EQ(::symlink((root_ / "outside").c_str(), (fs::path(capture_) / "jitdir-link").c_str()), 0);
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    // Five of the six paths name files the test expects to exist: two absolute ones fail the name
    // test and three relative ones fail the containment test. "../../etc/passwd" is resolved from
    // the capture directory, where it may not exist and so may log nothing, hence the lower bound
    // of 5.
    const auto files = resolve_session_jitdump_files(
        capture_, {"../../etc/passwd", "/etc/passwd", "../outside/jit-9.dump", "jit-link.dump",
                   "jitdir-link/jit-9.dump", root_ / "outside/secret"});
    EXPECT_TRUE(files.empty());
    // Each existing path that was turned away says so once.
    EXPECT_GE(sink.texts(logging::log_level_t::debug).size(), 5U);
}

// Unlike "../outside/jit-9.dump" in the previous test, the same file is accepted when given as an
// absolute path.
TEST_F(SessionJitdumpFiles, AbsoluteJitdumpOutsideTheCaptureIsKept) {
    const auto files = resolve_session_jitdump_files(capture_, {root_ / "outside/jit-9.dump"});
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(*files.begin(), fs::canonical(root_ / "outside/jit-9.dump"));
}

TEST_F(SessionJitdumpFiles, ResultDoesNotDependOnTheWorkingDirectory) {
    const fs::path previous = fs::current_path();
    const std::set<std::string> texts = {"jit-1.dump", "jit-9.dump"};
    const auto from_elsewhere = resolve_session_jitdump_files(capture_, texts);
    // In the directory holding another "jit-9.dump" the relative text must
    // still be looked up only in the capture.
    fs::current_path(root_ / "outside");
    const auto from_outside = resolve_session_jitdump_files(capture_, texts);
    // Restored before the expectations, since a failing ASSERT returns early and would leave later
    // tests in the wrong directory.
    fs::current_path(previous);
    EXPECT_EQ(from_elsewhere, from_outside);
    ASSERT_EQ(from_outside.size(), 1U);
    EXPECT_EQ(*from_outside.begin(), canonical_in_capture("jit-1.dump"));
}

}  // namespace
}  // namespace corlith::analysis
