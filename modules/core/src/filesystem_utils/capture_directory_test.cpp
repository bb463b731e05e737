/*
 * Checks how a capture directory object turns the path it is given into an absolute, cleaned root,
 * and how its other paths hang below that root. The fixture moves the process into a fresh folder
 * for the length of a test, so a relative input such as "cap" resolves against a known base. The
 * tests then compare whole paths, for parts that exist on disk as well as for parts that do not.
 */
#include "core/capture_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// The working directory belongs to the whole process, so tests of this fixture cannot share a
// process with threads that rely on it.
class CaptureDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical form: the temporary directory itself may be reached
        // through a symbolic link.
        base_ = fs::canonical(fs::temp_directory_path()) /
                ("capture-directory-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        // Must be read before the change below, or TearDown would have no folder to go back to.
        previous_ = fs::current_path();
        fs::current_path(base_);
    }
    void TearDown() override {
        // Leaves the folder before it is removed; otherwise the process would stand in a deleted
        // directory and a later current_path() would fail.
        fs::current_path(previous_);
        fs::remove_all(base_);
    }

    fs::path base_;
    fs::path previous_;
};

TEST_F(CaptureDirectoryTest, RelativePathGivesEveryPathFromTheAbsoluteRoot) {
    const capture_directory_t capture(fs::path("cap"));
    EXPECT_EQ(capture.root(), base_ / "cap");
    EXPECT_EQ(capture.database_directory(), base_ / "cap" / "db");
    EXPECT_EQ(capture.index_file(), base_ / "cap" / "db" / "index.db");
    EXPECT_EQ(capture.data_file(), base_ / "cap" / "db" / "data.db");
    EXPECT_EQ(capture.images_directory(), base_ / "cap" / "images");
    EXPECT_EQ(capture.jitdumps_directory(), base_ / "cap" / "jitdumps");
    EXPECT_EQ(capture.debug_files_directory(), base_ / "cap" / "images" / "debug-files");
    EXPECT_EQ(capture.nxstats_directory(), base_ / "cap" / "nxstats");
    // Nothing is created.
    EXPECT_FALSE(fs::exists(base_ / "cap"));
}

TEST_F(CaptureDirectoryTest, DotAndDotDotPartsAreCleanedWhetherOrNotTheyExist) {
    fs::create_directories(base_ / "real" / "inner");
    struct case_t {
        const char* given;
        fs::path root;
    };
    // In the last case only "real" exists, so the rest is cleaned by text: "missing/.." cancels
    // out and "." drops, which leaves real/other/x.
    const case_t cases[] = {
        {"real/.", base_ / "real"},
        {"real/inner/..", base_ / "real"},
        {"real/inner/../inner/.", base_ / "real" / "inner"},
        {"missing/.", base_ / "missing"},
        {"missing/deeper/..", base_ / "missing"},
        {"real/missing/../other/./x", base_ / "real" / "other" / "x"},
    };
    for (const case_t& c : cases) {
        const capture_directory_t capture{fs::path(c.given)};
        // Paths compare part by part, so a root that kept a trailing separator, "missing/" for
        // "missing", would fail here.
        EXPECT_EQ(capture.root(), c.root) << c.given;
        EXPECT_EQ(capture.database_directory(), c.root / "db") << c.given;
        EXPECT_EQ(capture.root().string().find(".."), std::string::npos) << c.given;
    }
}

TEST_F(CaptureDirectoryTest, ExistingSymbolicLinksAreResolved) {
    fs::create_directories(base_ / "target");
    fs::create_directory_symlink(base_ / "target", base_ / "link");
    // The path given is absolute already, which leaves the link as the one thing to resolve.
    const capture_directory_t capture(base_ / "link");
    EXPECT_EQ(capture.root(), base_ / "target");
}

TEST_F(CaptureDirectoryTest, CopiesCompareEqual) {
    const capture_directory_t capture(fs::path("cap"));
    const capture_directory_t copy = capture;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, capture);
    EXPECT_NE(capture_directory_t(fs::path("other")), capture);
}

}  // namespace
}  // namespace corlith::analysis
