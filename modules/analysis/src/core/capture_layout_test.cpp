// Report paths below a capture, removal of report directories, and the
// reuse test of a report directory.

#include "analysis/core/capture_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "analysis/core/report_staging.h"
#include "analysis/report_db/report_database.h"
#include "core/assertion.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;
using images::test::scratch_t;

// Creates missing parent directories first, so a test can name a nested file directly. An existing
// file is truncated, which ReuseTest uses to empty data.db.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a comparison with known text also proves that the
// file still exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// A finished report database with one stream of records.
void write_report_database(const fs::path& dir) {
    fs::create_directories(dir);
    const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
    const auto samples = writer->add_directory(report_db::report_root_type_key_t::samples);
    auto stream = samples.add_directory(3).open_stream(1);
    // One small record is enough to set this database apart from the header only case of
    // ReuseTest, which closes its writer without adding any.
    const std::array<std::uint8_t, 3> payload = {1, 2, 3};
    (void)stream->write_record(0, 0, {}, payload);
    stream->close();
    writer->close();
}

TEST(CaptureLayout, Paths) {
    scratch_t scratch;
    // One name holds a space, one equals the name of the export directory and one has a dot, so a
    // layout that split or searched the capture's name would show up here.
    for (const std::string name : {"my capture", "quvex", "a.b"}) {
        const capture_directory_t capture(scratch.path() / name);
        const auto root = capture.root() / "report-new";
        EXPECT_EQ(report_root_path(capture), root);
        EXPECT_EQ(report_sub_item_path(capture, report_sub_item_t::samples), root / "samples");
        EXPECT_EQ(report_sub_item_path(capture, report_sub_item_t::spe), root / "spe");
        EXPECT_EQ(report_sub_item_path(capture, report_sub_item_t::cam), root / "cam");
        EXPECT_EQ(report_index_path(capture, report_sub_item_t::spe), root / "spe" / "index.db");
        EXPECT_EQ(report_data_path(capture, report_sub_item_t::cam), root / "cam" / "data.db");
        EXPECT_EQ(jitdump_directory_path(capture, report_sub_item_t::samples), root / "samples" / "jitdump");
        EXPECT_EQ(export_root_path(capture), root / "quvex");
        EXPECT_EQ(export_metadata_path(capture), root / "quvex" / "metadata");
        EXPECT_EQ(export_timeline_path(capture), root / "quvex" / "timeline");
        EXPECT_EQ(export_cam_path(capture), root / "quvex" / "cam");
    }
    const capture_directory_t capture(scratch.path() / "c");
    // The value 3 matches no enumerator, so the switch falls through to the assertion, whose
    // message has to name the type.
    try {
        (void)report_sub_item_path(capture, static_cast<report_sub_item_t>(3));
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected report_sub_item_t"), std::string::npos) << e.what();
    }
}

TEST(CaptureLayout, SafeRemoveAllRemovesLinksNotTheirTargets) {
    scratch_t scratch;
    const auto outside = scratch.path() / "outside";
    write_file(outside / "keep.txt", "precious");
    const auto samples = scratch.path() / "report-new" / "samples";
    write_file(samples / "index.db", "x");
    // Both links lead out of the tree, one to the file and one to its directory; following the
    // second while deleting would cost keep.txt.
    fs::create_symlink(outside / "keep.txt", samples / "file-link");
    fs::create_directory_symlink(outside, samples / "dir-link");

    EXPECT_TRUE(safe_remove_all(samples));
    EXPECT_FALSE(fs::exists(fs::symlink_status(samples)));
    EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
    // Nothing there is success too.
    EXPECT_TRUE(safe_remove_all(samples));
    // A dangling link as the path itself.
    fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling");
    EXPECT_TRUE(safe_remove_all(scratch.path() / "dangling"));
    // Plain exists would follow the link and call a dangling one absent even if it were still
    // there, hence symlink_status.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "dangling")));
}

// An old report leaves its name whole, a folder with its files or a link
// in its place (whose target stays), and no leftover stays beside it.
TEST(CaptureLayout, RemoveReportDirectoryTakesTheNameAndLeavesNoLeftover) {
    scratch_t scratch;
    const auto outside = scratch.path() / "outside";
    write_file(outside / "keep.txt", "precious");
    const auto report = scratch.path() / "report-new";
    const auto samples = report / "samples";
    // The link round relies on the folder round having freed the name: creating the link would
    // throw if samples were still there.
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "folder");
        fs::create_directories(report);
        if (link) {
            fs::create_directory_symlink(outside, samples);
        } else {
            write_file(samples / "index.db", "x");
        }
        remove_report_directory(samples);
        EXPECT_FALSE(fs::exists(fs::symlink_status(samples)));
        // The report root itself stays, and its emptiness shows that the temporary directory used
        // for the move is gone too.
        EXPECT_TRUE(fs::is_empty(report));
        EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
    }
    // Nothing there is nothing to do.
    remove_report_directory(samples);
    EXPECT_TRUE(fs::is_empty(report));
}

TEST(CaptureLayout, SafeRemoveAllReportsAnUnremovableTree) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    scratch_t scratch;
    const auto samples = scratch.path() / "samples";
    write_file(samples / "locked" / "index.db", "x");
    // Unlinking a file needs write permission on its directory, so index.db cannot be deleted
    // although locked can still be listed.
    fs::permissions(samples / "locked", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_FALSE(safe_remove_all(samples));
    // Giving the permissions back makes the tree removable again once the test is over.
    fs::permissions(samples / "locked", fs::perms::owner_all, fs::perm_options::replace);
}

TEST(ReportStaging, ReuseTest) {
    scratch_t scratch;
    // Each make function builds one state of the directory, and reusable is the answer expected
    // for it.
    const struct {
        std::string what;
        std::function<void(const fs::path&)> make;
        bool reusable;
    } cases[] = {
        {"missing directory", [](const fs::path&) {}, false},
        {"finished database", [](const fs::path& d) { write_report_database(d); }, true},
        // A report without any data is rebuilt each run rather than trusted.
        {"header only",
         [](const fs::path& d) {
             fs::create_directories(d);
             report_db::create_report_database(d / "index.db", d / "data.db")->close();
         },
         false},
        {"data.db missing",
         [](const fs::path& d) {
             // A complete database is built first, so the file removed next is the only reason for
             // the refusal.
             write_report_database(d);
             fs::remove(d / "data.db");
         },
         false},
        {"index.db missing",
         [](const fs::path& d) {
             write_report_database(d);
             fs::remove(d / "index.db");
         },
         false},
        {"empty data.db",
         [](const fs::path& d) {
             write_report_database(d);
             // The file is present but holds no bytes, so a check for existence alone would let it
             // pass.
             write_file(d / "data.db", "");
         },
         false},
        {"foreign header",
         [](const fs::path& d) {
             write_report_database(d);
             // The data file stays whole while the index is overwritten with 256 equal bytes, so
             // the verdict depends on what index.db contains.
             write_file(d / "index.db", std::string(256, '\x7f'));
         },
         false},
        {"a file instead of a directory", [](const fs::path& d) { write_file(d, "x"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each case a parent of its own, 0/samples, 1/samples and so on,
        // so no case sees the files of another.
        const auto dir = scratch.path() / std::to_string(n++) / "samples";
        // Only the parent is made here; whether samples exists, and whether as a directory or a
        // file, is left to make.
        fs::create_directories(dir.parent_path());
        c.make(dir);
        EXPECT_EQ(is_reusable_report_directory(dir), c.reusable);
    }
}

TEST(ReportStaging, ReuseDecision) {
    scratch_t scratch;
    const auto dir = scratch.path() / "samples";
    // The directory is reusable throughout the table, so each refusal there comes from the single
    // flag its row sets.
    write_report_database(dir);
    const struct {
        std::string what;
        bool clean;
        bool clean_report;
        bool regenerated;
        bool reuse;
    } cases[] = {
        {"nothing asked", false, false, false, true},
        {"--clean", true, false, false, false},
        {"--clean-report", false, true, false, false},
        {"database regenerated", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        analysis_options_t options;
        options.clean = c.clean;
        options.clean_report = c.clean_report;
        EXPECT_EQ(may_reuse_report(options, c.regenerated, dir), c.reuse);
    }
    // The opposite check: no flag is set, and the missing directory alone is enough to refuse
    // reuse.
    EXPECT_FALSE(may_reuse_report(analysis_options_t{}, false, scratch.path() / "missing"));
}

}  // namespace
}  // namespace corlith::analysis
