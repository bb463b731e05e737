// The CAM report task of report generation over captures whose analysis
// database the converter's stream writers wrote, and the loader of the CAM
// report over report databases written with the CAM report stream writer.

#include "analysis/report/cam_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "analysis/cam/cam_record_writers.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/db/read/warnings_metadata.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/generator_helpers.h"
#include "core/executors/simple_thread_executor.h"
#include "core/xml/warnings_xml.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/cam/cam_capture_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
namespace tl = ::corlith::analysis::db::write;
using cam::testing::cam_database_writer_t;
using test::file_identity;

// Checks how a CAM report is generated from a capture's analysis database and how a stored one is
// loaded again. The fixture has two routes into the same "cam" directory: write_capture() followed
// by generate() runs the whole generator, while write_report() builds the report database
// directly, so that load_cam_report() can be given streams shaped by hand. Both routes end in a
// report whose root, directory keys, decoded streams and warnings the tests compare. Warnings are
// also kept in warnings.xml beside the database, so two of the loading tests write that file
// before they load.
constexpr std::uint32_t top = tl::timeline_top_level_track;

// Keeps the order of the set, so an expected vector must list the texts in the order in which
// warning_t sorts, not in the order they were raised.
std::vector<std::string> descriptions(const std::set<warning_t>& warnings) {
    std::vector<std::string> result;
    for (const auto& warning : warnings) {
        result.push_back(warning.description);
    }
    return result;
}

// Owns what a report under test may still refer to after the call that made it, so a test's
// reports are locals that end before these members do.
class CamReport : public ::testing::Test {
protected:
    fs::path cam() const { return report_sub_item_path(capture.capture, report_sub_item_t::cam); }

    // The writer is made on first use, because the database directory must exist before its files
    // are opened. It stays in place after close(), so a test fills its database once.
    cam_database_writer_t& database() {
        if (!database_) {
            fs::create_directories(capture.capture.database_directory());
            database_.emplace(capture.capture.index_file(), capture.capture.data_file());
        }
        return *database_;
    }

    /// Machine 1: one CAM stream (a view, tracks 1 and 2 under it, a track
    /// whose parent never comes, two jobs and one left open) and GPU render
    /// stages on one queue, one of them tagged with a timeline handle.
    void write_capture() {
        auto& d = database();
        const vm_uid_t vm{1};
        d.definition(vm, 9999, tl::timeline_view_definition{9999, -1, "events"});
        d.definition(vm, 9999, tl::timeline_track_definition{top, 1, "one"});
        d.definition(vm, 9999, tl::timeline_track_definition{1, 2, "two"});
        // Parent 50 is never defined, which is what raises the undefined-tracks warning. The
        // parent comes first in this struct: the line before puts track 2 under track 1.
        d.definition(vm, 9999, tl::timeline_track_definition{50, 3, "orphan"});
        // Three jobs begin but only two end: 5 carries its duration, 6 runs from 200 to 300 and 7
        // has no stop. The report must therefore hold two jobs and count one as dropped.
        d.event(vm, 9999, 100, tl::timeline_job{5, 1, 10, 0, top, {}, "a", "first"});
        d.event(vm, 9999, 200, tl::timeline_job_start{6, 2, 0, "b", ""});
        d.event(vm, 9999, 300, tl::timeline_job_stop{6});
        d.event(vm, 9999, 400, tl::timeline_job_start{7, 2, 0, "open", ""});
        auto& stages = d.render_stages(vm);
        // The tracks form a chain in which each names its parent: queue 30 under context 10,
        // context 10 under GPU 1. The render stages below refer to queue 30.
        stages.write_track(jubrelformat::db::perfetto_gpu_track_t{1, 100, 0});
        stages.write_track(jubrelformat::db::perfetto_context_track_t{10, 1, 7, 20, 2});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{30, 10, 1, 0, "compute"});
        stages.write_render_stage(1000, cam::testing::render_stage(50, 30, 1));
        // Starts at 1010, inside the first stage's span of 1000 to 1050 on the same queue, so the
        // input has two overlapping stages on one track.
        stages.write_render_stage(1010, cam::testing::render_stage(50, 30, 2, {"t12"}));
        d.gpulayers_item(vm, 0, cam_database_writer_t::stats_item(1, 1, 0, {1}, 2));
        // The database has to be complete on disk before generate() reads it.
        d.close();
    }

    // Runs the generator once over what write_capture() stored. A call with the cancellation set
    // returns null; a repeated call finds the files of the one before, which is how reuse is
    // tested.
    std::unique_ptr<capture_report_t> generate(const analysis_options_t& options = {}) {
        // The result is kept in the fixture because a report points back to its analysis result.
        // Holding it by unique_ptr keeps its address stable when a second call makes the vector
        // grow.
        results.push_back(capture.result(false));
        const db_generation_result_t* result = results.back().get();
        const auto view = capture.view();
        images::warning_tracker_t warnings;
        // Separate from the fixture's cancellation and never set, so the image map is built in
        // full even when a test cancels the report pass.
        const std::atomic<bool> cancel{false};
        const auto image_map =
            images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);
        const jitdump::jitted_code_map_t code_map;
        const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, result->metadata.processes(),
                                                                   result->metadata.virtual_machines());
        simple_thread_executor_t executor(factory, 1);
        return cam_report_generator_t::generate_report(factory, executor, cancellation, options, *result, view,
                                                       image_map, wrapper);
    }

    /// Writes a report database into "cam" with `fill` and opens it.
    std::unique_ptr<report_db::report_db_reader_t> write_report(
        const std::function<void(const std::shared_ptr<report_db::report_db_writer_t>&)>& fill) {
        fs::create_directories(cam());
        {
            const auto root = report_db::create_report_database(cam() / "index.db", cam() / "data.db");
            fill(root);
            // Closed, and released at the end of this block, before the same two files are opened
            // for reading. Streams that `fill` writes must be finished by then.
            root->close();
        }
        return std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(cam() / "index.db", cam() / "data.db"));
    }

    /// A report stream with a view and one track per uid of `tracks`
    /// (parents as given).
    static void write_stream(const std::shared_ptr<report_db::report_db_writer_t>& root, std::uint64_t directory,
                             cam::cam_stream_counter_t number, bool with_view,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tracks) {
        // The writer alone makes the stream exist under `number`: without a view or tracks it has
        // no items, yet its key is still found in the directory.
        const auto writer = cam::make_cam_report_stream_writer(root, directory, number);
        if (with_view) {
            writer->write_view_definition(9999, 1, "v" + std::to_string(number), -1);
        }
        // Pairs are (uid, parent), the reverse of the order in timeline_track_definition.
        for (const auto& [uid, parent] : tracks) {
            cam::write_track_definition(*writer, uid, parent, "t");
        }
        writer->finish();
    }

    // Declared before `capture`, which is built from its path. Members are destroyed in reverse,
    // so the database writer goes before the directory holding its files.
    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    profile::test::recording_factory_t factory;
    cancellation_predicate_t cancellation;
    std::vector<std::unique_ptr<db_generation_result_t>> results;
    std::optional<cam_database_writer_t> database_;
};

TEST_F(CamReport, ACaptureWithCamDataGetsItsReportWrittenLoadedAndReused) {
    write_capture();
    auto generated = generate();
    ASSERT_NE(generated, nullptr);
    const auto* report = dynamic_cast<const cam_report_t*>(generated.get());
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->root(), nullptr);
    const auto& streams = report->root()->streams();
    ASSERT_EQ(streams.size(), 2U);
    EXPECT_EQ(streams.at(0).view_uid, 9999U);
    EXPECT_EQ(streams.at(0).view_name, "events");
    // Only "one" is at the top level, with "two" as its child; the orphan appears nowhere in the
    // tree.
    ASSERT_EQ(streams.at(0).tracks.size(), 1U);
    EXPECT_EQ(streams.at(0).tracks[0].children.at(0).track_uid, 2U);
    EXPECT_EQ(streams.at(1).view_uid, 20220613U);
    EXPECT_EQ(report->root()->directory().keys(), (std::set<cam::cam_stream_counter_t>{0, 1}));
    // The jobs are on disk behind the kept database.
    std::size_t jobs = 0;
    for (auto r = ::corlith::db::read::open_sorted_stream_reader(report->root()->database(),
                                                                 report->root()->directory().child_id(0));
         r.valid(); r.advance()) {
        ++jobs;
    }
    EXPECT_EQ(jobs, 2U);
    EXPECT_EQ(descriptions(report->warnings()),
              (std::vector<std::string>{"The analysis dropped 1 cam jobs",
                                        "The capture has references to undefined tracks"}));
    EXPECT_EQ(descriptions(read_warnings_xml(cam())), descriptions(report->warnings()));

    // The monitor: the CAM label, percentages that never fall, completed.
    ASSERT_EQ(factory.records.size(), 1U);
    EXPECT_EQ(factory.records[0]->label, "Generate CAM Report");
    EXPECT_TRUE(factory.records[0]->completed);
    const auto& percents = factory.records[0]->percents;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Sorted values could still repeat 100, so this also requires that the end is reported at most
    // once.
    EXPECT_LE(std::count(percents.begin(), percents.end(), 100), 1);
    for (const int p : percents) {
        EXPECT_LE(p, 100);
    }

    // A second run reuses every file.
    const auto index = file_identity(cam() / "index.db");
    const auto data = file_identity(cam() / "data.db");
    const auto warnings = file_identity(cam() / "warnings.xml");
    // Copied because `report` points into `generated`, which is released before the second run.
    const std::set<warning_t> first_warnings = report->warnings();
    generated.reset();
    auto again = generate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(file_identity(cam() / "index.db"), index);
    EXPECT_EQ(file_identity(cam() / "data.db"), data);
    EXPECT_EQ(file_identity(cam() / "warnings.xml"), warnings);
    const auto* reused = dynamic_cast<const cam_report_t*>(again.get());
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->root()->streams().size(), 2U);
    EXPECT_EQ(reused->warnings(), first_warnings);
    EXPECT_TRUE(factory.records.back()->completed);
}

TEST_F(CamReport, ACancelledPassLeavesOnlyItsWarnings) {
    write_capture();
    // Set before the pass starts. The generator then returns null and leaves no database, but it
    // must still write its warnings and complete its monitor.
    cancellation.set();
    EXPECT_EQ(generate(), nullptr);
    EXPECT_TRUE(fs::exists(cam() / "warnings.xml"));
    EXPECT_FALSE(fs::exists(cam() / "index.db"));
    EXPECT_TRUE(factory.records.back()->completed);
}

TEST_F(CamReport, LoadingARootWithoutCamDirectoryGivesAnEmptyReport) {
    auto root = write_report([](const auto&) {});
    const auto result = capture.result(false);
    const auto report = load_cam_report(*result, std::move(root), cancellation);
    ASSERT_NE(report, nullptr);
    // No "cam" directory in the database means a report with a null root, not a missing report.
    // Passing no database at all breaks a precondition instead, as the last check shows.
    EXPECT_EQ(report->root(), nullptr);
    EXPECT_TRUE(report->warnings().empty());
    EXPECT_EQ(cam::testing::failure_of([&] { (void)load_cam_report(*result, nullptr, cancellation); }),
              "report_root != nullptr");
}

TEST_F(CamReport, StreamsWithoutViewAreLeftOutButKeepTheirKeys) {
    auto root = write_report([](const auto& r) {
        const auto directory = r->add_directory(report_db::report_root_type_key_t::cam).id();
        write_stream(r, directory, 0, true, {{1, top}});
        // The stream has neither view nor tracks, so nothing can be decoded from it. Key 1 stays
        // in the directory while the loaded streams are 0 and 2, so keys must not be taken as
        // positions.
        write_stream(r, directory, 1, false, {});
        write_stream(r, directory, 2, true, {{4, top}});
    });
    const auto result = capture.result(false);
    const auto report = load_cam_report(*result, std::move(root), cancellation);
    ASSERT_NE(report->root(), nullptr);
    EXPECT_EQ(report->root()->directory().keys(), (std::set<cam::cam_stream_counter_t>{0, 1, 2}));
    std::vector<cam::cam_stream_counter_t> loaded;
    for (const auto& [key, metadata] : report->root()->streams()) {
        loaded.push_back(key);
        EXPECT_EQ(metadata.view_name, "v" + std::to_string(key));
    }
    EXPECT_EQ(loaded, (std::vector<cam::cam_stream_counter_t>{0, 2}));
    EXPECT_EQ(report->root()->analysis_context(), result.get());

    // A directory without streams differs from no directory: here the root exists and is merely
    // empty.
    auto empty = write_report([](const auto& r) { (void)r->add_directory(report_db::report_root_type_key_t::cam); });
    const auto without_streams = load_cam_report(*result, std::move(empty), cancellation);
    ASSERT_NE(without_streams->root(), nullptr);
    EXPECT_TRUE(without_streams->root()->streams().empty());
    EXPECT_TRUE(without_streams->root()->directory().keys().empty());
}

TEST_F(CamReport, CancellationLeavesOutTheStreamsNotDecodedCompletely) {
    const auto fill = [](const auto& r) {
        const auto directory = r->add_directory(report_db::report_root_type_key_t::cam).id();
        write_stream(r, directory, 0, true, {{1, top}});  // two items
        write_stream(r, directory, 1, true, {{2, top}});
    };
    // Written once for the three cases: write_report() replaces only the database files, so
    // warnings.xml remains.
    fs::create_directories(cam());
    {
        xml::warnings_xml_writer_t writer;
        writer.add_warning_element(warning_t{"CAM analysis", "from the file", warning_category_t::cam,
                                             warning_severity_t::low});
        writer.write(cam());
    }
    const auto result = capture.result(false);
    const struct {
        const char* name;
        // The number of the check at which cancellation begins. The predicate is asked before each
        // item, and a stream has two: with 3, checks 1 and 2 let stream 0 through and check 3
        // stops before stream 1's first item. A full load needs only four, so 1000 is never
        // reached.
        int cancel_at;
        std::vector<cam::cam_stream_counter_t> loaded;
    } cases[] = {{"before the first item", 1, {}}, {"after stream 0", 3, {0}}, {"never", 1000, {0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int checks = 0;
        const auto report =
            load_cam_report(*result, write_report(fill), [&] { return ++checks >= c.cancel_at; });
        std::vector<cam::cam_stream_counter_t> loaded;
        for (const auto& [key, metadata] : report->root()->streams()) {
            loaded.push_back(key);
        }
        EXPECT_EQ(loaded, c.loaded);
        // The warnings of the file are reported even if the very first check cancels decoding.
        EXPECT_EQ(descriptions(report->warnings()), std::vector<std::string>{"from the file"});
    }
}

TEST_F(CamReport, DecodingWarningsJoinTheWarningsOfTheFile) {
    fs::create_directories(cam());
    auto root = write_report([](const auto& r) {
        const auto directory = r->add_directory(report_db::report_root_type_key_t::cam).id();
        // Track 2's parent is unknown to the decoder, twice over.
        write_stream(r, directory, 0, true, {{2, 9}});
        write_stream(r, directory, 1, true, {{2, 9}});
    });
    const auto result = capture.result(false);
    // Decodes stream 0 by hand to obtain the exact warning the decoder raises, so the test need
    // not spell out its text.
    images::warning_tracker_t decoded;
    {
        report::cam_metadata_decode_context_t context{std::nullopt, decoded};
        const auto reader = report_db::open_report_database(cam() / "index.db", cam() / "data.db");
        for (const auto& item : reader.items(reader.find_stream(*reader.find_directory(0, 2), 0).value())) {
            decode_cam_metadata_item(item.value, reader.read(item.chunk.offset, item.chunk.size), context);
        }
    }
    ASSERT_EQ(decoded.warnings.size(), 1U);
    {
        xml::warnings_xml_writer_t writer;
        // The file already holds the warning that decoding will raise again for both streams.
        // Being equal, the three merge in the set, and with "Other" the report has two warnings.
        writer.add_warning_element(*decoded.warnings.begin());
        writer.add_warning_element(warning_t{"Other", "kept", warning_category_t::cam, warning_severity_t::low});
        writer.write(cam());
    }
    // The file is read here and not when the database was opened, since it was written after
    // `root` was made.
    const auto report = load_cam_report(*result, std::move(root), cancellation);
    std::set<warning_t> expected = decoded.warnings;
    expected.insert(warning_t{"Other", "kept", warning_category_t::cam, warning_severity_t::low});
    EXPECT_EQ(report->warnings(), expected);
}

}  // namespace
}  // namespace corlith::analysis::report
