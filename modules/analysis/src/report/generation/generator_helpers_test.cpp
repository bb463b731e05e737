// The report generator over analysis databases written with the converter's
// writer, the real samples pass and the real report database.

#include "analysis/report/generation/generator_helpers.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "analysis/db/read/warnings_metadata.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/images/jitdump_image_metadata.h"
#include "analysis/report/cam_report.h"
#include "analysis/report/generation/generator_frame.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"
#include "modules/jitdump/src/jitdump_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using test::file_identity;
using test::file_identity_t;

/// Warnings logged while a test runs.
class warn_sink_t final : public logging::log_sink_t {
public:
    // The interface demands this method; the sink filters by level alone, so the setting has no
    // effect.
    void set_detailed(bool) override {}
    void write(std::uint32_t, logging::log_level_t level, const std::int64_t&, const source_location_t&,
               const char* text, std::size_t length) override {
        // Messages of other levels are dropped, so the counts that tests check concern warnings
        // alone.
        if (level == logging::log_level_t::warn) {
            // Generation uses an executor, so messages may arrive from several threads. The tests
            // read the list without the lock, after generation has returned.
            std::lock_guard lock(mutex);
            warnings.emplace_back(text, length);
        }
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
};

// Sorts the names because a directory iterator promises no order. With the error code, a missing
// directory yields an empty list instead of an exception, so an empty result does not tell a
// missing directory from an empty one.
std::vector<std::string> directory_names(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The report's groups and, per group, its column titles by column index.
std::map<std::uint64_t, std::vector<std::string>> report_shape(const samples_report_t& report) {
    std::map<std::uint64_t, std::vector<std::string>> shape;
    for (const auto group : report.group_list()) {
        const auto* values = report.find_group_values(group);
        // The subscript creates the entry even for a group without columns, so such a group still
        // shows up in the comparison.
        auto& titles = shape[static_cast<std::uint64_t>(group)];
        for (std::uint64_t i = 0; i < values->column_count(); ++i) {
            titles.push_back(values->column_properties(i).title);
        }
    }
    return shape;
}

// Gives each test one capture in its own scratch directory. A test writes the database, calls
// generate() one or more times, and inspects the files between the calls; the jitdumps set and the
// cancellation are passed on to each call as they stand at that moment.
class ReportGenerator : public ::testing::Test {
protected:
    fs::path samples() const { return report_sub_item_path(capture.capture, report_sub_item_t::samples); }
    fs::path spe() const { return report_sub_item_path(capture.capture, report_sub_item_t::spe); }
    fs::path cam() const { return report_sub_item_path(capture.capture, report_sub_item_t::cam); }

    template <typename Generator>
    auto generate(const analysis_options_t& options = {}, bool regenerated = false) {
        // Result, view, image map and code map are built anew for each call, as in separate runs
        // of the program. What a second call reuses must therefore come from the report on disk.
        results.push_back(capture.result(regenerated, jitdumps));
        // The pointer stays valid when the vector grows, because the vector moves the owning
        // pointers and not the results.
        const db_generation_result_t* result = results.back().get();
        const auto view = capture.view();
        images::warning_tracker_t warnings;
        const std::atomic<bool> cancel{false};
        // Warnings from building the image map go to this local tracker and are not checked by the
        // tests.
        const std::shared_ptr<const images::const_image_map_interface_t> image_map =
            images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);
        const jitdump::jitted_code_map_t code_map = jitdump::build_jitted_code_map(result->collected_jitdumps);
        const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, result->metadata.processes(),
                                                                   result->metadata.virtual_machines());
        simple_thread_executor_t executor(factory, 2);
        auto report =
            Generator::generate_report(factory, executor, cancellation, options, *result, view, image_map, wrapper);
        return report;
    }

    std::unique_ptr<samples_report_t> generate_samples(const analysis_options_t& options = {},
                                                       bool regenerated = false) {
        return generate<samples_report_generator_t>(options, regenerated);
    }

    /// Leaves a file in a report directory that only a rebuild removes (an
    /// inode number may come back after a rebuild, a marker does not).
    void mark_report(const fs::path& dir = {}) const {
        // An empty path stands for the samples directory, the one most tests look at.
        test::write_text_file((dir.empty() ? samples() : dir) / "marker", "m");
    }
    bool marked(const fs::path& dir = {}) const { return fs::exists((dir.empty() ? samples() : dir) / "marker"); }

    // Must stay declared before the capture: members are initialised in declaration order, and the
    // capture's path is derived from this one.
    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    // Handed to each new result. A test that writes a jitdump file has to insert its path here, or
    // the generator is not told of it.
    std::set<fs::path> jitdumps;
    // Keeps the progress monitors of all calls in a test, so their counts add up over several
    // runs.
    profile::test::recording_factory_t factory;
    cancellation_predicate_t cancellation;
    /// A report refers to its generation result's model, so every result
    /// lives as long as the test.
    std::vector<std::unique_ptr<db_generation_result_t>> results;
};

TEST_F(ReportGenerator, ASecondRunReusesTheReportWithoutTouchingAFile) {
    capture.write_database(4);
    auto first = generate_samples();
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->is_empty());
    const auto shape = report_shape(*first);
    EXPECT_EQ(shape.count(static_cast<std::uint64_t>(profiling_report_group_t::periodic_sampling)), 1U);
    // Drops the loaded report, so the second run cannot lean on an object still in memory.
    first.reset();

    // File identities are compared and not contents, because a rebuild from the same database
    // could write the same bytes again.
    const file_identity_t index = file_identity(samples() / "index.db");
    const file_identity_t data = file_identity(samples() / "data.db");
    const file_identity_t warnings = file_identity(samples() / "warnings.xml");
    // An empty data file forces a rebuild, so the test of reuse makes sense only with data
    // present.
    ASSERT_GT(data.size, 0U);

    auto second = generate_samples();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(file_identity(samples() / "index.db"), index);
    EXPECT_EQ(file_identity(samples() / "data.db"), data);
    EXPECT_EQ(file_identity(samples() / "warnings.xml"), warnings);
    EXPECT_EQ(report_shape(*second), shape);
    // Also shows that neither run left a staging directory beside the report.
    EXPECT_EQ(directory_names(report_root_path(capture.capture)), std::vector<std::string>{"samples"});
    // Each call made one monitor with the samples label and completed it.
    int monitors = 0;
    for (const auto& record : factory.records) {
        if (record->label == "Generate Samples Report") {
            ++monitors;
            EXPECT_TRUE(record->completed);
        }
    }
    // The reusing run counts too: it reports progress although it builds nothing.
    EXPECT_EQ(monitors, 2);
}

TEST_F(ReportGenerator, CleaningOrARegeneratedDatabaseRebuilds) {
    capture.write_database(2);
    ASSERT_NE(generate_samples(), nullptr);
    // Each row switches on one trigger and leaves the other two off, which shows that any one of
    // them is enough.
    const struct {
        const char* what;
        bool clean;
        bool clean_report;
        bool regenerated;
    } cases[] = {
        {"--clean", true, false, false},
        {"--clean-report", false, true, false},
        {"regenerated database", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed again for each row, since the rebuild of the row before removed the marker.
        mark_report();
        analysis_options_t options;
        options.clean = c.clean;
        options.clean_report = c.clean_report;
        auto report = generate_samples(options, c.regenerated);
        ASSERT_NE(report, nullptr);
        EXPECT_FALSE(report->is_empty());
        // The build that replaced the report cannot have kept the marker, so its absence proves
        // the rebuild.
        EXPECT_FALSE(marked());
    }
}

TEST_F(ReportGenerator, ACaptureWithoutSamplesGetsAnEmptyReportAndAWarningsFileWithoutWarnings) {
    capture.write_database(0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Before the first run there is no report to mark. The marker check below therefore says
        // something only in the second run.
        if (run > 0) {
            mark_report();
        }
        auto report = generate_samples();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->is_empty());
        // The index is a valid report database even though the data file next to it has no bytes.
        EXPECT_TRUE(report_db::is_report_database(samples() / "index.db"));
        EXPECT_EQ(fs::file_size(samples() / "data.db"), 0U);
        // An empty data file is never trusted, so every run rebuilds.
        EXPECT_FALSE(marked());
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.LoadFile((samples() / "warnings.xml").c_str()), tinyxml2::XML_SUCCESS);
        ASSERT_NE(document.RootElement(), nullptr);
        EXPECT_STREQ(document.RootElement()->Name(), "warnings");
        // The root element stands alone: the file is written even when there is nothing to list.
        EXPECT_EQ(document.RootElement()->FirstChildElement(), nullptr);
    }
}

TEST_F(ReportGenerator, ASpeReportWithoutSpeDataIsHeaderOnlyAndRebuiltEachRun) {
    capture.write_database(2);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Only the second run can show a rebuild, as the first starts without an SPE directory.
        if (run > 0) {
            mark_report(spe());
        }
        auto report = generate<spe_report_generator_t>();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->is_empty());
        EXPECT_TRUE(report_db::is_report_database(spe() / "index.db"));
        EXPECT_EQ(fs::file_size(spe() / "data.db"), 0U);
        EXPECT_TRUE(fs::exists(spe() / "warnings.xml"));
        EXPECT_FALSE(marked(spe()));
    }
    // The records are in order of creation, so the front one belongs to the first run.
    EXPECT_EQ(factory.records.front()->label, "Generate SPE report");
}

TEST_F(ReportGenerator, CamWithoutCamDataGivesAnEmptyReportAndNoWarningsFile) {
    capture.write_database(2);
    // The other reports are left alone, whatever they hold.
    test::write_text_file(samples() / "index.db", "not a database");
    // The content is arbitrary, as the CAM generator has no reason to open or remove anything in
    // this directory.
    test::write_text_file(spe() / "anything", "x");
    const auto samples_before = file_identity(samples() / "index.db");
    const auto spe_before = file_identity(spe() / "anything");

    auto report = generate<cam_report_generator_t>();
    ASSERT_NE(report, nullptr);
    // A report without root and warnings over an empty report database.
    const auto* cam_report = dynamic_cast<const report::cam_report_t*>(report.get());
    // The type must be settled first: the checks below dereference the pointer.
    ASSERT_NE(cam_report, nullptr);
    EXPECT_EQ(cam_report->root(), nullptr);
    EXPECT_TRUE(cam_report->warnings().empty());
    EXPECT_TRUE(report_db::is_report_database(cam() / "index.db"));
    // The index is recognised as a report database, yet a lookup of key 2 below directory 0 finds
    // nothing.
    EXPECT_FALSE(report_db::open_report_database(cam() / "index.db", cam() / "data.db").find_directory(0, 2));
    // Differs from the samples and SPE reports, which get a warnings file even when no pass ran.
    EXPECT_FALSE(fs::exists(cam() / "warnings.xml"));
    EXPECT_EQ(file_identity(samples() / "index.db"), samples_before);
    EXPECT_EQ(file_identity(spe() / "anything"), spe_before);
    EXPECT_EQ(factory.records.front()->label, "Generate CAM Report");
}

TEST_F(ReportGenerator, AFailedCamPassLeavesNoPartialDirectory) {
    capture.write_database(2);
    // The view claims CAM data that the database does not hold: the pass
    // fails on its internal check.
    auto view = capture.view();
    // With key 6 listed, the CAM pass expects a directory, but the reader finds none in the
    // database. The check in run_pass then throws.
    view.root_keys.insert(6);
    // The inputs are put together by hand because generate() makes its own view and gives no way
    // to alter it.
    const auto result = capture.result(false);
    images::warning_tracker_t warnings;
    const std::atomic<bool> cancel{false};
    const auto image_map = images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);
    // An empty map is enough, since the CAM pass does not look at the jitted symbols.
    const jitdump::jitted_code_map_t code_map;
    const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, result->metadata.processes(),
                                                               result->metadata.virtual_machines());
    simple_thread_executor_t executor(factory, 1);
    // The exception must reach the caller as it is, and the staged directory must be gone by then.
    // The cast discards the result that a successful call would return.
    EXPECT_THROW((void)cam_report_generator_t::generate_report(factory, executor, cancellation, {}, *result, view,
                                                               image_map, wrapper),
                 assertion_failure_t);
    EXPECT_FALSE(fs::exists(cam()));
    // Staging directories have names that begin with a dot, such as ".samples.staging-killed", so
    // a leading dot would betray a leftover.
    for (const auto& name : directory_names(report_root_path(capture.capture))) {
        EXPECT_EQ(name.front() == '.', false) << name;
    }
}

TEST_F(ReportGenerator, StaleReportsAreRebuilt) {
    capture.write_database(2);
    // Each row damages the report directory in one way. The flag tells whether the generator may
    // log a warning about it or must rebuild in silence.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
        bool warns;
    } cases[] = {
        {"another format version",
         [](const fs::path& d) {
             // Bytes 8 to 11 hold the format word.
             std::string bytes = test::read_text_file(d / "index.db");
             // XOR with a nonzero value changes the byte whatever it held: 0x01 becomes 0x5b, for
             // example. The test thus needs no knowledge of the current version.
             bytes[8] ^= 0x5a;
             test::write_text_file(d / "index.db", bytes);
         },
         false},
        {"feature bits this build does not know",
         [](const fs::path& d) {
             std::string bytes = test::read_text_file(d / "index.db");
             // Byte 23 is the last one of the 24-byte header, and 0x80 sets its top bit. The cast
             // is explicit because 128 does not fit a signed char.
             bytes[23] = static_cast<char>(0x80);
             test::write_text_file(d / "index.db", bytes);
         },
         false},
        {"data.db deleted", [](const fs::path& d) { fs::remove(d / "data.db"); }, false},
        {"index.db deleted", [](const fs::path& d) { fs::remove(d / "index.db"); }, false},
        {"data.db overwritten with random bytes",
         [](const fs::path& d) {
             // The old size is kept, so the damage cannot be noticed from the file's length.
             const auto size = fs::file_size(d / "data.db");
             // The fixed seed gives the same bytes in each run, so a failure can be repeated.
             std::mt19937 random(7);
             std::string bytes(size, '\0');
             for (auto& b : bytes) {
                 // The cast keeps the low eight bits of the 32-bit number.
                 b = static_cast<char>(random());
             }
             test::write_text_file(d / "data.db", bytes);
         },
         true},
        {"index.db overwritten with random bytes after its header",
         [](const fs::path& d) {
             std::string bytes = test::read_text_file(d / "index.db");
             std::mt19937 random(11);
             // Starts at 24 to leave the header, bytes 0 to 23, intact. The index still passes for
             // a report database, and the damage can show only when its content is read.
             for (std::size_t i = 24; i < bytes.size(); ++i) {
                 bytes[i] = static_cast<char>(random());
             }
             test::write_text_file(d / "index.db", bytes);
         },
         true},
    };
    ASSERT_NE(generate_samples(), nullptr);
    // The regenerated flag forces a full build, whose shape is the reference for the rows below.
    // The temporary report lives until the end of the statement, long enough to be read.
    const auto clean_shape = report_shape(*generate_samples({}, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one capture: each damages the report that the row before rebuilt, so that
        // report must be sound again before the next row starts.
        c.damage(samples());
        warn_sink_t sink;
        std::unique_ptr<samples_report_t> report;
        {
            // The inner scope removes the sink from the log before its warnings are read and
            // before it is destroyed. It also keeps messages of the later reuse out of the count.
            logging::scoped_log_sink_t installed(&sink);
            ASSERT_NO_THROW(report = generate_samples());
        }
        ASSERT_NE(report, nullptr);
        // Comparing with the reference catches a report that loads but has lost groups or columns.
        EXPECT_EQ(report_shape(*report), clean_shape);
        EXPECT_GT(fs::file_size(samples() / "data.db"), 0U);
        if (c.warns) {
            // Random bytes may still decode; when they do not, one warning
            // names the report.
            EXPECT_LE(sink.warnings.size(), 1U);
            for (const auto& warning : sink.warnings) {
                EXPECT_NE(warning.find(samples().string()), std::string::npos) << warning;
            }
        } else {
            // A foreign version, unknown feature bits or a missing file are ordinary reasons to
            // rebuild, so nothing is logged.
            EXPECT_TRUE(sink.warnings.empty());
        }
        // Reused on the next run.
        const auto index = file_identity(samples() / "index.db");
        ASSERT_NE(generate_samples(), nullptr);
        EXPECT_EQ(file_identity(samples() / "index.db"), index);
    }
}

TEST_F(ReportGenerator, ADamagedReusedDatabaseIsLoggedAndRebuilt) {
    capture.write_database(2);
    ASSERT_NE(generate_samples(), nullptr);
    // Keep the header and the sizes, break every record.
    const auto size = fs::file_size(samples() / "data.db");
    // The index is left alone, so the report looks usable until its records are decoded.
    test::write_text_file(samples() / "data.db", std::string(size, '\xff'));
    warn_sink_t sink;
    std::unique_ptr<samples_report_t> report;
    {
        logging::scoped_log_sink_t installed(&sink);
        report = generate_samples();
    }
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->is_empty());
    // Exactly one warning is demanded here, unlike for random bytes, because a file full of 0xff
    // is certain not to decode.
    ASSERT_EQ(sink.warnings.size(), 1U);
    EXPECT_NE(sink.warnings[0].find(samples().string()), std::string::npos) << sink.warnings[0];
    // The file itself must have been replaced; a good report in memory over the old bytes would
    // not do.
    EXPECT_NE(test::read_text_file(samples() / "data.db"), std::string(size, '\xff'));
}

TEST_F(ReportGenerator, StagingLeftoversAndLinksGoWithoutTouchingTheirTargets) {
    capture.write_database(2);
    ASSERT_NE(generate_samples(), nullptr);
    // Lies outside the capture, so a removal that followed either link would destroy this file.
    test::write_text_file(scratch.path() / "outside" / "keep.txt", "precious");
    // One link leads to a file and one to a directory. The second matters more, since a recursive
    // removal that entered it would delete the target's content.
    fs::create_symlink(scratch.path() / "outside" / "keep.txt", samples() / "link");
    fs::create_directory_symlink(scratch.path() / "outside", samples() / "dir-link");
    // Imitates what a killed run leaves: a staging directory with an unfinished index.
    test::write_text_file(report_root_path(capture.capture) / ".samples.staging-killed" / "index.db", "partial");

    analysis_options_t options;
    options.clean_report = true;
    ASSERT_NE(generate_samples(options), nullptr);
    // symlink_status looks at the link itself. A plain exists() follows it and would also answer
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(samples() / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(samples() / "dir-link")));
    EXPECT_EQ(test::read_text_file(scratch.path() / "outside" / "keep.txt"), "precious");
    // The staging leftover from the killed run is gone as well.
    EXPECT_EQ(directory_names(report_root_path(capture.capture)), std::vector<std::string>{"samples"});
    // The expected bits add up to 0755. The mask keeps the nine permission bits, so a set-group-ID
    // or sticky bit does not disturb the comparison.
    EXPECT_EQ(fs::status(samples()).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                        fs::perms::group_exec | fs::perms::others_read |
                                                                        fs::perms::others_exec);
}

TEST_F(ReportGenerator, LeftoversBesideAReusedReportGoToo) {
    capture.write_database(2);
    ASSERT_NE(generate_samples(), nullptr);
    // What a run killed while moving the old report aside leaves.
    test::write_text_file(report_root_path(capture.capture) / ".samples.staging-old-abc123" / "d" / "index.db", "x");
    mark_report();
    ASSERT_NE(generate_samples(), nullptr);
    // The surviving marker proves that the report was reused, so clearing leftovers does not
    // depend on a rebuild.
    EXPECT_TRUE(marked());
    EXPECT_EQ(directory_names(report_root_path(capture.capture)), std::vector<std::string>{"samples"});
}

TEST_F(ReportGenerator, AnOldReportThatCannotBeRemovedFailsTheReportAndIsNotRead) {
    // The superuser could delete the file in spite of the permissions, and the expected error
    // would not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    capture.write_database(2);
    test::write_text_file(samples() / "locked" / "index.db", "old");
    // Without write permission on "locked" the file in it cannot be unlinked. The report directory
    // above can still be renamed, as that depends on other directories' permissions.
    fs::permissions(samples() / "locked", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    analysis_options_t options;
    options.clean_report = true;
    try {
        (void)generate_samples(options);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The error has to name the report directory, which is why the test catches the exception
        // instead of only expecting one.
        EXPECT_NE(std::string(error.what()).find(samples().string()), std::string::npos) << error.what();
    }
    // The old report left its name in one step; what could not be removed
    // waits beside it under a leftover name, untouched, and nothing new was
    // written.
    const auto names = directory_names(report_root_path(capture.capture));
    // Must hold before names[0] is used below.
    ASSERT_EQ(names.size(), 1U);
    // The name is of the kind that later runs recognise as a leftover, so the directory is not
    // stranded for good.
    EXPECT_TRUE(images::is_image_metadata_staging_name(names[0])) << names[0];
    const auto aside = report_root_path(capture.capture) / names[0];
    EXPECT_EQ(test::read_text_file(aside / "locked" / "index.db"), "old");
    EXPECT_EQ(directory_names(aside), std::vector<std::string>{"locked"});
    // Gives write permission back, without which neither the next run nor the scratch cleanup
    // could delete the directory.
    fs::permissions(aside / "locked", fs::perms::owner_all, fs::perm_options::replace);

    // Once it can go, the next run removes it and rebuilds.
    ASSERT_NE(generate_samples(), nullptr);
    // The next run is called without cleaning options, so it clears the leftover by itself.
    EXPECT_EQ(directory_names(report_root_path(capture.capture)), std::vector<std::string>{"samples"});
}

TEST_F(ReportGenerator, AStoppedSamplesPassLeavesNoSamplesDirectory) {
    capture.write_database(3);
    ASSERT_NE(generate_samples(), nullptr);
    // Set only now, so that a complete report exists before the stopped run begins.
    cancellation.set();
    analysis_options_t options;
    options.clean_report = true;
    // A stopped pass gives null and not an empty report, which lets a caller tell it from a
    // capture without samples.
    EXPECT_EQ(generate_samples(options), nullptr);
    // The earlier report is gone too: cleaning removed it, and the stopped pass put nothing in its
    // place.
    EXPECT_TRUE(directory_names(report_root_path(capture.capture)).empty());
}

/// A jitdump file with one load of code that no sample hits.
fs::path write_jitdump(const fs::path& directory, std::uint32_t pid) {
    jitdump::testing::jitdump_builder_t dump;
    // Puts the function "Hot.step" at 0x1000 with 0x20 bytes, so it covers 0x1000 to 0x101f. The
    // process id also goes into the file name, which keeps files of different processes apart.
    dump.header(pid).load(10, pid, 0x1000, 0x20, "Hot.step", 1);
    const auto path = directory / ("jit-" + std::to_string(pid) + ".dump");
    // Does nothing when the directory exists, so several files can be written to the same one.
    fs::create_directories(directory);
    jitdump::testing::write_file(path, dump.bytes);
    return path;
}

TEST_F(ReportGenerator, JitdumpMetadataFollowsTheCapturesJitdumpFiles) {
    capture.write_database(2);
    // Without jitdump files "jitdump" is removed and not written again.
    test::write_text_file(samples() / "jitdump" / "functions.bin", "stale");
    analysis_options_t clean;
    clean.clean_report = true;
    // The jitdumps set is still empty here, so the rebuild has no file to write metadata for.
    ASSERT_NE(generate_samples(clean), nullptr);
    EXPECT_FALSE(fs::exists(samples() / "jitdump"));

    // A jitdump file added after the report: the stored metadata no longer
    // matches, so the report is rebuilt with metadata for the file.
    jitdumps.insert(write_jitdump(capture.capture.jitdumps_directory(), 100));
    mark_report();
    ASSERT_NE(generate_samples(), nullptr);
    EXPECT_FALSE(marked());
    EXPECT_TRUE(fs::exists(samples() / "jitdump" / "functions.bin"));
    // Checks the stored metadata against the same set of files that the generator was given.
    EXPECT_TRUE(images::check_jitdump_image_metadata(samples() / "jitdump", jitdumps));

    // Unchanged files: reused.
    const auto rebuilt = file_identity(samples() / "index.db");
    // Marked again because the rebuild above removed the earlier marker.
    mark_report();
    ASSERT_NE(generate_samples(), nullptr);
    EXPECT_EQ(file_identity(samples() / "index.db"), rebuilt);
    EXPECT_TRUE(marked());

    // Another file: rebuilt again.
    jitdumps.insert(write_jitdump(capture.capture.jitdumps_directory(), 200));
    // The marker from the step before is still in place, so its absence afterwards shows that the
    // second file caused a rebuild.
    ASSERT_NE(generate_samples(), nullptr);
    EXPECT_FALSE(marked());
}

TEST_F(ReportGenerator, JittedCodeIsNamedFromTheReportsOwnMetadata) {
    // Thread 11 belongs to process 100, whose jitdump clock starts with the
    // capture.
    test::write_text_file(capture.capture.database_directory() / "applications.xml",
                          R"(<applications version="1"><process uid="10" pid="100" vmUID="0" name="java">)"
                          R"(<thread uid="11" tid="100" name="main"/></process></applications>)");
    test::write_text_file(capture.capture.database_directory() / "virtual-machines.xml",
                          R"(<virtual-machines><vm uid="0" start="0" end="100000" earliest_monotonic_delta="0")"
                          R"( monotonic_start="5000"/></virtual-machines>)");
    // The two addresses fall inside the functions loaded below: 0x1004 is 4 bytes into Hot.step at
    // 0x1000, and 0x2008 is 8 bytes into Hot.run at 0x2000.
    capture.write_database(1, 3, {0x1004, 0x2008});
    jitdump::testing::jitdump_builder_t dump;
    // Process id 100 has to agree with applications.xml, since it links the samples' process to
    // this file's code.
    dump.header(100).load(10, 100, 0x1000, 0x20, "Hot.step", 1).load(10, 100, 0x2000, 0x10, "Hot.run", 2);
    fs::create_directories(capture.capture.jitdumps_directory());
    const auto path = capture.capture.jitdumps_directory() / "jit-100.dump";
    jitdump::testing::write_file(path, dump.bytes);
    jitdumps.insert(path);

    // Collects the names of symbols that belong to the jitted pseudo-image. The set folds repeated
    // names, so the comparison does not depend on how many symbols share one.
    const auto jitted_names = [](const samples_report_t& report) {
        std::set<std::string> names;
        for (const auto& [uid, symbol] : report.profile_metadata().symbols) {
            if (symbol.image_name() == "<jitted-code>") {
                names.emplace(symbol.symbol_name());
            }
        }
        return names;
    };
    auto built = generate_samples();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(jitted_names(*built), (std::set<std::string>{"Hot.step", "Hot.run"}));
    EXPECT_TRUE(images::check_jitdump_image_metadata(samples() / "jitdump", jitdumps));

    // Reused: the names come back from the report's "jitdump" directory.
    mark_report();
    auto reused = generate_samples();
    ASSERT_NE(reused, nullptr);
    EXPECT_TRUE(marked());
    // Compares with the first report, so names lost in writing or reading the metadata would show.
    EXPECT_EQ(jitted_names(*reused), jitted_names(*built));
}

TEST_F(ReportGenerator, JittedCodeOnAClockOfOffsetZeroAndWithLineTablesIsNamed) {
    // The capture's monotonic start equals its start (offset 0, a clock like
    // any other) in one case; in the other the agent's line table for
    // Hot.step gives part of its code to the source file Hot.java, which the
    // report names as a part of Hot.step.
    struct case_t {
        const char* monotonic_start;
        bool line_table;
    };
    int index = 0;
    // The fourth combination, start 5000 without a line table, is what the test before this one
    // covers.
    for (const case_t c : {case_t{"0", false}, case_t{"5000", true}, case_t{"0", true}}) {
        SCOPED_TRACE(std::string(c.monotonic_start) + (c.line_table ? " with line table" : ""));
        // A new directory for each case keeps it from reusing the last case's report. The path
        // helpers follow, because they read the capture member at each call.
        capture = test::test_capture_t{scratch.path() / ("capture-" + std::to_string(index++))};
        // The paths in the set belong to the previous capture.
        jitdumps.clear();
        test::write_text_file(capture.capture.database_directory() / "applications.xml",
                              R"(<applications version="1"><process uid="10" pid="100" vmUID="0" name="java">)"
                              R"(<thread uid="11" tid="100" name="main"/></process></applications>)");
        test::write_text_file(capture.capture.database_directory() / "virtual-machines.xml",
                              std::string(R"(<virtual-machines><vm uid="0" start="0" end="100000" )") +
                                  R"(earliest_monotonic_delta="0" monotonic_start=")" + c.monotonic_start +
                                  R"("/></virtual-machines>)");
        // 0x1014 lies 0x14 bytes into Hot.step and behind the line entry at 0x1010, so with a line
        // table this sample falls in the part given to Hot.java.
        capture.write_database(1, 3, {0x1014, 0x2008});
        jitdump::testing::jitdump_builder_t dump;
        dump.header(100);
        if (c.line_table) {
            // Debug information must precede the load record of its function, as the jitdump
            // format requires. It is tied to Hot.step by the address 0x1000.
            dump.debug(9, 0x1000, {{0x1000, 7, "Hot.java"}, {0x1010, 12, "Hot.java"}});
        }
        dump.load(10, 100, 0x1000, 0x20, "Hot.step", 1).load(10, 100, 0x2000, 0x10, "Hot.run", 2);
        fs::create_directories(capture.capture.jitdumps_directory());
        const auto path = capture.capture.jitdumps_directory() / "jit-100.dump";
        jitdump::testing::write_file(path, dump.bytes);
        jitdumps.insert(path);

        // The first run names the code while building the report, the second from the metadata
        // stored with it. Both must give the same names.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "built" : "reused");
            std::unique_ptr<samples_report_t> report;
            // Loading fails if the image does not name a source key that the report uses, so a
            // missing source entry would surface here as an exception.
            ASSERT_NO_THROW(report = generate_samples());
            ASSERT_NE(report, nullptr);
            std::set<std::string> functions;
            std::set<std::pair<std::string, std::string>> parts;
            for (const auto& [uid, symbol] : report->profile_metadata().symbols) {
                if (symbol.image_name() != "<jitted-code>") {
                    continue;
                }
                // A symbol without an inlined name is the function itself; one with such a name is
                // a part of it that the line table assigns to a source file.
                if (symbol.inlined_name().empty()) {
                    functions.emplace(symbol.symbol_name());
                } else {
                    parts.emplace(symbol.symbol_name(), symbol.inlined_name());
                }
            }
            // Hot.step is expected even with a line table: its part comes in addition to the
            // function and does not replace it.
            EXPECT_EQ(functions, (std::set<std::string>{"Hot.step", "Hot.run"}));
            if (c.line_table) {
                // Both line entries name the same file, so they make one part. Hot.run has no
                // table and contributes none.
                EXPECT_EQ(parts, (std::set<std::pair<std::string, std::string>>{{"Hot.step", "Hot.java"}}));
            } else {
                EXPECT_TRUE(parts.empty());
            }
        }
    }
}

TEST_F(ReportGenerator, JitdumpFilesWithoutSamplesStillGiveAnEmptyReport) {
    capture.write_database(0);
    jitdumps.insert(write_jitdump(capture.capture.jitdumps_directory(), 100));
    // The second run starts from an existing empty report, and the metadata has to match the files
    // again afterwards.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto report = generate_samples();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->is_empty());
        // The jitted-code metadata describes the capture's files, with no
        // function in it.
        EXPECT_TRUE(images::check_jitdump_image_metadata(samples() / "jitdump", jitdumps));
    }
}

// ---------------------------------------------------------------------------
// The frame with helpers whose pass fails, as the CAM pass and the sampling
// passes may.

template <bool CamLike>
struct failing_helper_t {
    using report_type = capture_report_t;
    static constexpr std::string_view label = "Failing Report";
    static constexpr report_sub_item_t sub_item = CamLike ? report_sub_item_t::cam : report_sub_item_t::samples;
    // Both variants use the same key, so a capture with samples makes the frame run the pass for
    // either of them.
    static constexpr std::uint32_t capture_root_key = 5;
    static constexpr report_db::report_root_type_key_t report_root_key = report_db::report_root_type_key_t::cam;
    // The flags below mirror the two kinds. The CAM-like variant keeps its warnings after a failed
    // pass but writes none without a pass; the other does the reverse.
    static constexpr bool jitted_code = !CamLike;
    static constexpr bool warnings_after_failed_pass = CamLike;
    static constexpr bool warnings_without_pass = !CamLike;
    // A separate variable exists for each instantiation, so a test has to set both.
    static inline bool fail = true;
    static bool run_pass(report_pass_context_t& context) {
        images::add_warning(context.warnings, "The pass met something odd", "", warning_severity_t::high,
                            warning_category_t{0});
        // Something written before the failure must not survive it.
        auto stream = context.report_directory.add_directory(1).open_stream(1);
        // Three bytes are enough to make the data file non-empty once the pass succeeds.
        const std::array<std::uint8_t, 3> payload = {1, 2, 3};
        (void)stream->write_record(0, 0, {}, payload);
        // Closes the stream before the pass reports its outcome, so the failing case leaves
        // complete output to discard, not a half-open stream.
        stream->close();
        return !fail;
    }
    // Ignores the context and returns a stub, as the test is about the files that the frame keeps
    // or removes.
    static std::unique_ptr<report_type> load(report_load_context_t&) {
        return std::make_unique<empty_capture_report_t>();
    }
    static std::unique_ptr<report_type> empty_report() { return std::make_unique<empty_capture_report_t>(); }
};

TEST_F(ReportGenerator, AFailedPassLeavesOnlyWhatItsReportKindKeeps) {
    capture.write_database(2);
    for (const bool cam_like : {true, false}) {
        SCOPED_TRACE(cam_like);
        const auto dir = cam_like ? cam() : samples();
        // Plain text is no report database, so it cannot be reused. It also serves to show that a
        // failed run removes the old content.
        test::write_text_file(dir / "index.db", "old");
        // Both branches return the same pointer type because the two variants share report_type;
        // otherwise the conditional expression would need a conversion.
        auto run = [&] {
            return cam_like ? generate<report_generator_t<failing_helper_t<true>>>()
                            : generate<report_generator_t<failing_helper_t<false>>>();
        };
        failing_helper_t<true>::fail = failing_helper_t<false>::fail = true;
        EXPECT_EQ(run(), nullptr);
        if (cam_like) {
            // Both the old index and the record written by the pass are gone, and the warnings
            // file alone is left.
            EXPECT_EQ(directory_names(dir), std::vector<std::string>{"warnings.xml"});
            const auto warnings = read_warnings_xml(dir);
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_EQ(warnings.begin()->title, "The pass met something odd");
            EXPECT_EQ(warnings.begin()->severity, warning_severity_t::high);
        } else {
            // The whole directory has to vanish. symlink_status would also reveal a dangling link
            // in its place.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
        }
        // The next run rebuilds.
        failing_helper_t<true>::fail = failing_helper_t<false>::fail = false;
        // No cleaning option is given: what the failed run left must not pass for a finished
        // report.
        EXPECT_NE(run(), nullptr);
        EXPECT_TRUE(report_db::is_report_database(dir / "index.db"));
        // The three payload bytes of the successful pass are what makes this file non-empty.
        EXPECT_GT(fs::file_size(dir / "data.db"), 0U);
        EXPECT_TRUE(fs::exists(dir / "warnings.xml"));
    }
    // After failed and successful runs of both kinds, no staging name may remain.
    for (const auto& name : directory_names(report_root_path(capture.capture))) {
        EXPECT_NE(name.front(), '.') << name;
    }
}

}  // namespace
}  // namespace corlith::analysis::report
