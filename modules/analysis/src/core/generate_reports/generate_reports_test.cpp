// The report generation driver with recording generators, and once with the
// generators of this build over a real capture.

#include "analysis/core/generate_reports/generate_reports.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "analysis/core/capture_layout.h"
#include "analysis/core/report_staging.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report/generation/generator_helpers.h"
#include "analysis/report_db/report_database.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Keeps the text of warnings and drops the other levels, so a test can count them. The mutex is
// there because tasks may log from worker threads.
class warn_sink_t final : public logging::log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, logging::log_level_t level, const std::int64_t&, const source_location_t&,
               const char* text, std::size_t length) override {
        if (level == logging::log_level_t::warn) {
            std::lock_guard lock(mutex);
            // Built from pointer and length, so the text need not end in a null character.
            warnings.emplace_back(text, length);
        }
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
};

/// What the recording generators did, in order.
struct recorder_t {
    // Tasks call this from executor threads, hence the lock. The tests read or clear events
    // directly only outside run, when no task is left.
    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    [[nodiscard]] bool saw(const std::string& event) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// The value null stands for a generator that gives up quietly, raise for one that throws, and
// slow_report for one that needs 100 ms longer, enough to expose a driver that does not wait.
enum class outcome_t { report, null, raise, slow_report };

class GenerateReports : public ::testing::Test {
protected:
    // The database has to be written first, since the result and the view describe the capture as
    // it then stands.
    GenerateReports() {
        capture.write_database(2);
        result = capture.result(false);
        view = capture.view();
    }

    /// Generators that record their calls and answer as configured.
    report_generators_t recording() {
        // The two availability flags keep their defaults here, which is enough as long as the view
        // holds neither key 13 nor key 6; tests that add these keys set the flags themselves.
        report_generators_t generators;
        generators.image_map =
            [this](const db_generation_result_t& r, images::warning_tracker_t& warnings,
                   const cancellation_predicate_t&) -> std::shared_ptr<const images::const_image_map_interface_t> {
            recorder.note("image map");
            // The running number tells the maps of successive runs apart, so a warning carried
            // over from an earlier run would be recognised.
            images::add_warning(warnings, "image map warning " + std::to_string(++image_maps), "",
                                warning_severity_t::medium, warning_category_t{0});
            if (null_image_map) {
                return nullptr;
            }
            // Stays false, so the map is built in full; tests play a stopped build through
            // null_image_map instead.
            const std::atomic<bool> cancel{false};
            return images::make_const_image_map(r.capture.root(), r.metadata, warnings, cancel);
        };
        // The name is copied, but outcome stays a reference to the fixture's backtrace or spe
        // member. A test can therefore change the answer even after the table has been made.
        const auto samples = [this](const std::string& name, const outcome_t& outcome) {
            return [this, name, &outcome](
                       percent_progress_monitor_factory_t&, executor_interface_t&, cancellation_predicate_t&,
                       const analysis_options_t&, const db_generation_result_t&, const capture_database_view_t&,
                       std::shared_ptr<const images::const_image_map_interface_t> map,
                       const profile::jitted_code_map_wrapper_t&) -> std::unique_ptr<samples_report_t> {
                recorder.note(name + " started");
                EXPECT_NE(map, nullptr);
                if (outcome == outcome_t::raise) {
                    // Thrown ahead of the finished event, so a failing generator leaves only its
                    // started event.
                    throw std::runtime_error(name + " failed");
                }
                if (outcome == outcome_t::slow_report) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                recorder.note(name + " finished");
                return outcome == outcome_t::null ? nullptr : std::make_unique<report::empty_samples_report_t>();
            };
        };
        generators.backtrace = samples("backtrace", backtrace);
        generators.spe = samples("spe", spe);
        generators.cam = [this](percent_progress_monitor_factory_t&, executor_interface_t&, cancellation_predicate_t&,
                                const analysis_options_t&, const db_generation_result_t&,
                                const capture_database_view_t&,
                                std::shared_ptr<const images::const_image_map_interface_t>,
                                const profile::jitted_code_map_wrapper_t&) -> std::unique_ptr<capture_report_t> {
            recorder.note("cam started");
            // This generator has branches for slow_report and null only; a cam member set to raise
            // would give a report like any other.
            if (cam == outcome_t::slow_report) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            recorder.note("cam finished");
            return cam == outcome_t::null ? nullptr : std::make_unique<report::empty_capture_report_t>();
        };
        generators.timeline_parquet = [this](percent_progress_monitor_factory_t&, executor_interface_t&,
                                             cancellation_predicate_t&, const db_generation_result_t&,
                                             const capture_database_view_t&, const std::vector<std::int64_t>& bins) {
            // The event carries the number of bin durations, so seeing timeline 1 also proves that
            // the option reached the generator.
            recorder.note("timeline " + std::to_string(bins.size()));
            return timeline_ok;
        };
        generators.cam_parquet = [this](percent_progress_monitor_factory_t&, cancellation_predicate_t&,
                                        const db_generation_result_t&,
                                        const capture_database_view_t&) { recorder.note("cam parquet"); };
        generators.metadata_export = [this](const db_generation_result_t&) { recorder.note("metadata export"); };
        return generators;
    }

    // Calls the overload that takes a table, with the fixture's own options, view and
    // cancellation, so tests steer a run by changing those members first. The executor lives for
    // this one call.
    std::unique_ptr<generated_reports_t> run(const report_generators_t& generators, std::uint64_t workers = 2) {
        simple_thread_executor_t executor(factory, workers);
        return generate_reports(generators, options, *result, view, cancellation, executor);
    }

    // Has to stay declared before capture, whose initialiser uses the scratch path; members are
    // initialised in the order of their declaration.
    images::test::scratch_t scratch;
    report::test::test_capture_t capture{scratch.path() / "capture"};
    std::unique_ptr<db_generation_result_t> result;
    capture_database_view_t view;
    analysis_options_t options;
    cancellation_predicate_t cancellation;
    profile::test::recording_factory_t factory;
    recorder_t recorder;
    outcome_t backtrace = outcome_t::report;
    outcome_t spe = outcome_t::report;
    outcome_t cam = outcome_t::report;
    bool timeline_ok = true;
    bool null_image_map = false;
    int image_maps = 0;
};

TEST_F(GenerateReports, WithEveryReportOffNoTaskStartsAndTheImageMapWarningsComeBack) {
    options.backtrace = options.spe = options.cam = false;
    const auto reports = run(recording());
    ASSERT_NE(reports, nullptr);
    EXPECT_EQ(reports->backtrace, nullptr);
    EXPECT_EQ(reports->spe, nullptr);
    EXPECT_EQ(reports->cam, nullptr);
    // The image map is built all the same and handed back.
    EXPECT_NE(reports->images, nullptr);
    // The exact list also shows that the exports and the metadata files are off by default.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"image map"});
    ASSERT_EQ(reports->warnings.size(), 1U);
    EXPECT_EQ(reports->warnings.begin()->title, "image map warning 1");

    // A later call starts with an empty tracker.
    const auto again = run(recording());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->warnings.size(), 1U);
    EXPECT_EQ(again->warnings.begin()->title, "image map warning 2");
}

TEST_F(GenerateReports, EveryRequestedOutputRunsEvenOnOneWorker) {
    // One entry is enough to request the timeline; the recording generator looks at the number of
    // entries, not at their values.
    options.bin_durations = {0};
    options.export_cam_parquet = true;
    // One worker is the tight case: five outputs are requested at once and each must still finish.
    for (const std::uint64_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        // Cleared so that events of the first round cannot satisfy the checks of the second.
        recorder.events.clear();
        const auto reports = run(recording(), workers);
        ASSERT_NE(reports, nullptr);
        EXPECT_NE(reports->backtrace, nullptr);
        EXPECT_NE(reports->spe, nullptr);
        EXPECT_NE(reports->cam, nullptr);
        for (const char* event : {"backtrace finished", "spe finished", "cam finished", "timeline 1", "cam parquet"}) {
            EXPECT_TRUE(recorder.saw(event)) << event;
        }
    }
}

TEST_F(GenerateReports, AMissingRequestedReportOrAFailedTimelineFailsTheCall) {
    // The column spe_requested sets options.spe, while backtrace and CAM stay requested
    // throughout. The third row is the second with SPE switched off: its generator is not called,
    // so the null it would return no longer matters.
    const struct {
        const char* what;
        outcome_t backtrace;
        outcome_t spe;
        outcome_t cam;
        bool timeline;
        bool spe_requested;
        bool fails;
    } cases[] = {
        {"all made", outcome_t::report, outcome_t::report, outcome_t::report, true, true, false},
        {"SPE null", outcome_t::report, outcome_t::null, outcome_t::report, true, true, true},
        {"SPE null but not requested", outcome_t::report, outcome_t::null, outcome_t::report, true, false, false},
        {"backtrace null", outcome_t::null, outcome_t::report, outcome_t::report, true, true, true},
        {"CAM null", outcome_t::report, outcome_t::report, outcome_t::null, true, true, true},
        {"timeline false", outcome_t::report, outcome_t::report, outcome_t::report, false, true, true},
    };
    // Without a bin duration the timeline generator would not run, and the row with a false
    // timeline would pass as a success.
    options.bin_durations = {0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backtrace = c.backtrace;
        spe = c.spe;
        cam = c.cam;
        timeline_ok = c.timeline;
        options.spe = c.spe_requested;
        const auto reports = run(recording());
        // These failures show as a null result, not as an exception.
        EXPECT_EQ(reports == nullptr, c.fails);
        if (!c.fails) {
            EXPECT_EQ(reports->spe == nullptr, !c.spe_requested);
        }
    }
    // The backtrace report was built although SPE failed the call.
    EXPECT_TRUE(recorder.saw("backtrace finished"));
}

TEST_F(GenerateReports, ATaskErrorLeavesOnlyAfterTheOtherTasksFinished) {
    // The failing task is the first one the driver reads, and the other two take 100 ms longer, so
    // a driver that rethrew at once would leave before their finished events.
    backtrace = outcome_t::raise;
    spe = outcome_t::slow_report;
    cam = outcome_t::slow_report;
    // With four workers the three tasks can overlap. With one, some may still be queued when the
    // error occurs, and they have to run all the same.
    for (const std::uint64_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        recorder.events.clear();
        try {
            (void)run(recording(), workers);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            // The original type and text have to come through, so the error must not be wrapped on
            // its way out of the task.
            EXPECT_STREQ(error.what(), "backtrace failed");
            EXPECT_TRUE(recorder.saw("spe finished"));
            EXPECT_TRUE(recorder.saw("cam finished"));
        }
    }
}

TEST_F(GenerateReports, PartsThisBuildLacks) {
    // Clearing first limits the check to this attempt. Even the image map and the metadata export
    // leave no event, as the availability check precedes both.
    const auto unavailable = [this](const report_generators_t& generators) {
        recorder.events.clear();
        EXPECT_THROW((void)run(generators), capture_service_unavailable_t);
        // Refused before anything ran.
        EXPECT_TRUE(recorder.events.empty());
    };
    auto generators = recording();

    // SPE and CAM data need the SPE pass and the CAM analysis, when asked for.
    view.root_keys.insert(13);
    // The key just added is the only cause: the recording table leaves spe_pass_available unset,
    // and the SPE report is requested by default.
    unavailable(generators);
    // Dropping the request is enough to be accepted, although the view still holds SPE data.
    options.spe = false;
    EXPECT_NE(run(generators), nullptr);
    options.spe = true;
    generators.spe_pass_available = true;
    EXPECT_NE(run(generators), nullptr);
    // SPE is allowed by now, so this refusal can only be due to CAM.
    view.root_keys.insert(6);
    unavailable(generators);
    options.cam = false;
    EXPECT_NE(run(generators), nullptr);
    options.cam = true;
    generators.cam_analysis_available = true;
    EXPECT_NE(run(generators), nullptr);

    // The exports.
    options.bin_durations = {1000};
    generators.timeline_parquet = nullptr;
    unavailable(generators);
    // Each request is withdrawn before the next is tried, so each refusal has a single cause.
    options.bin_durations.clear();
    options.export_cam_parquet = true;
    generators.cam_parquet = nullptr;
    unavailable(generators);
    options.export_cam_parquet = false;

    // The metadata files of --quarv-export are skipped with one warning;
    // with the writer they come first.
    options.quarv_export = true;
    generators.metadata_export = nullptr;
    warn_sink_t sink;
    {
        // Installed for this block only, so the count below covers exactly one run.
        logging::scoped_log_sink_t installed(&sink);
        EXPECT_NE(run(generators), nullptr);
    }
    EXPECT_EQ(sink.warnings.size(), 1U);
    recorder.events.clear();
    generators = recording();
    // The new table has both flags unset again while the view still holds keys 13 and 6, so
    // without this line the run would be refused.
    generators.spe_pass_available = generators.cam_analysis_available = true;
    EXPECT_NE(run(generators), nullptr);
    ASSERT_FALSE(recorder.events.empty());
    // Being at the front means that the export precedes even the image map.
    EXPECT_EQ(recorder.events.front(), "metadata export");
}

TEST_F(GenerateReports, ANullImageMapIsAnInternalErrorUnlessCancelled) {
    null_image_map = true;
    try {
        (void)run(recording());
        ADD_FAILURE() << "no error";
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find("const_image_map"), std::string::npos) << error.what();
    }
    // The same null map now counts as an ordinary stop, and the call answers with null instead of
    // failing the assertion.
    cancellation.set();
    EXPECT_EQ(run(recording()), nullptr);
    // Covers both runs of this test, since the recorder is not cleared between them.
    EXPECT_FALSE(recorder.saw("backtrace started"));
}

TEST_F(GenerateReports, TheGeneratorsOfThisBuildOverARealCapture) {
    simple_thread_executor_t executor(factory, 2);
    // The overload without a table uses the default generators, so real reports are written below
    // the capture.
    auto reports = generate_reports(options, *result, view, cancellation, executor);
    ASSERT_NE(reports, nullptr);
    ASSERT_NE(reports->backtrace, nullptr);
    EXPECT_FALSE(reports->backtrace->is_empty());
    EXPECT_EQ(reports->backtrace->group_list(),
              std::set<report::profiling_report_group_t>{report::profiling_report_group_t::periodic_sampling});
    ASSERT_NE(reports->spe, nullptr);
    // A requested SPE report without data comes back as an object that calls itself empty; a null
    // would have failed the whole call.
    EXPECT_TRUE(reports->spe->is_empty());
    EXPECT_NE(reports->cam, nullptr);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(report_root_path(capture.capture))) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the exact set of names also rules out staging leftovers and an export tree nobody
    // asked for.
    EXPECT_EQ(names, (std::set<std::string>{"cam", "samples", "spe"}));
    // For this capture SPE gets a warnings file and CAM does not; expect_complete_or_absent relies
    // on the same difference.
    EXPECT_FALSE(fs::exists(report_sub_item_path(capture.capture, report_sub_item_t::cam) / "warnings.xml"));
    EXPECT_TRUE(fs::exists(report_sub_item_path(capture.capture, report_sub_item_t::spe) / "warnings.xml"));
}

/// What a loaded samples report holds that a reader can see without loading
/// samples: groups, columns by (group, index), symbols, and the thread
/// streams of each group's machines.
struct report_contents_t {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> columns;
    std::set<std::uint64_t> symbols;
    std::map<std::uint64_t, std::set<std::uint64_t>> streams;
    friend bool operator==(const report_contents_t&, const report_contents_t&) = default;
};

report_contents_t contents_of(const samples_report_t& report) {
    // The cast to a reference throws std::bad_cast for a report of another type, which ends the
    // test with an error.
    const auto& backtrace = dynamic_cast<const report::backtrace_report_t&>(report);
    report_contents_t contents;
    for (const auto group : report.group_list()) {
        const auto* values = report.find_group_values(group);
        for (std::uint64_t i = 0; i < values->column_count(); ++i) {
            // Keyed by group and index, so a column that changes its place counts as a difference
            // even if its title stays the same.
            contents.columns[{static_cast<std::uint64_t>(group), i}] = values->column_properties(i).title;
        }
        const auto& directory = backtrace.group_directory();
        // The streams lie two levels down: the directory with the group's number, then its child
        // with key 0. Their keys are collected, not the samples in them.
        const auto group_id = directory.root->find_directory(directory.id, static_cast<std::uint64_t>(group));
        const auto machine = directory.root->find_directory(*group_id, 0);
        for (const auto& [key, id] : directory.root->streams_of(*machine)) {
            contents.streams[static_cast<std::uint64_t>(group)].insert(key);
        }
    }
    for (const auto& [uid, symbol] : report.profile_metadata().symbols) {
        contents.symbols.insert(static_cast<std::uint64_t>(uid));
    }
    return contents;
}

/// Every report directory is whole or absent; staging leftovers are all
/// that may lie beside them.
void expect_complete_or_absent(const capture_directory_t& capture) {
    const auto root = report_root_path(capture);
    std::error_code error;
    // With the error code, a missing report root gives an empty loop instead of an exception,
    // which suits a child killed before it had written anything.
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const auto name = entry.path().filename().string();
        if (images::is_image_metadata_staging_name(name)) {
            continue;
        }
        const auto dir = entry.path();
        if (name == "samples") {
            // Only samples holds records in this capture, so only it can pass the full reuse test.
            EXPECT_TRUE(is_reusable_report_directory(dir));
            EXPECT_TRUE(fs::exists(dir / "warnings.xml"));
        } else if (name == "spe" || name == "cam") {
            // Reports without records would be refused by the reuse test, so the header of the
            // index and the zero length of the data file are checked instead.
            EXPECT_TRUE(report_db::is_report_database(dir / "index.db")) << name;
            EXPECT_EQ(fs::file_size(dir / "data.db"), 0U) << name;
            EXPECT_EQ(fs::exists(dir / "warnings.xml"), name == "spe") << name;
        } else {
            // Any other name fails, so a new kind of output below the report root needs a branch
            // of its own here.
            ADD_FAILURE() << "unexpected " << name;
        }
    }
}

// Environment variable that carries the capture's root to the child process. If it is not set, as
// in an ordinary test run, the child's test skips itself.
constexpr const char* killed_reports_capture = "CORLITH_KILLED_REPORTS_CAPTURE";

/// Runs only as the child of AKilledRunLeavesEachReportWholeOrAbsent: rebuilds
/// the capture's reports over and over until it is killed.
TEST(GenerateReportsChild, RebuildsUntilKilled) {
    const char* root = std::getenv(killed_reports_capture);
    if (root == nullptr) {
        GTEST_SKIP() << "only run by GenerateReports.AKilledRunLeavesEachReportWholeOrAbsent";
    }
    // Opens the capture the parent has written, so both processes work on the same report tree.
    const auto capture = report::test::test_capture_t::existing(root);
    const auto result = capture.result(false);
    const auto view = capture.view();
    analysis_options_t rebuild;
    // Rules out reuse, so each round writes the reports anew and a kill can land in the middle of
    // that.
    rebuild.clean_report = true;
    // There is no way out of the loop but an error or the parent's SIGKILL, after which no
    // destructor or other cleanup runs in this process.
    for (;;) {
        profile::test::recording_factory_t factory;
        simple_thread_executor_t executor(factory, 2);
        cancellation_predicate_t cancellation;
        (void)generate_reports(rebuild, *result, view, cancellation, executor);
    }
}

TEST_F(GenerateReports, AKilledRunLeavesEachReportWholeOrAbsent) {
    // More data than the fixture's default, which gives the kill a longer stretch of writing to
    // fall into.
    capture.write_database(64, 40);
    result = capture.result(false);
    view = capture.view();

    analysis_options_t rebuild;
    rebuild.clean_report = true;
    const auto started = std::chrono::steady_clock::now();
    report_contents_t reference;
    {
        simple_thread_executor_t executor(factory, 2);
        const auto clean = generate_reports(rebuild, *result, view, cancellation, executor);
        ASSERT_NE(clean, nullptr);
        // Contents of an undisturbed run, against which the run after each kill is compared.
        reference = contents_of(*clean->backtrace);
    }
    const auto run_time = std::chrono::steady_clock::now() - started;
    // The 64 passed to write_database comes back as 64 thread streams in group 2, so the
    // comparisons below do not just match two empty reports.
    ASSERT_EQ(reference.streams.at(2).size(), 64U);

    // The fixed seed repeats the same random sequence on each test run; the delays still scale
    // with the measured run time.
    std::mt19937 random(20261218);
    // Delays reach one and a half times the clean run: if that took 200 ms, they lie between 0 and
    // 300 ms. Kills can thus fall before, during or after the child's first rebuild.
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(run_time * 3 / 2).count());
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE(kill);
        // The child is given the test to run and the environment entry without which that test
        // would skip itself.
        const pid_t child = ::corlith::analysis::testing::spawn_test_case(
            "GenerateReportsChild.RebuildsUntilKilled",
            {std::string(killed_reports_capture) + "=" + capture.capture.root().string()});
        ASSERT_GE(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child has been reaped it can no longer write, so the directory examined below
        // stands still.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that had exited by itself, for instance by skipping its test, would fail here.
        ASSERT_TRUE(WIFSIGNALED(status));

        expect_complete_or_absent(capture.capture);
        simple_thread_executor_t executor(factory, 2);
        // The fixture's options leave clean_report unset, so this run may reuse a samples report
        // the child finished and has to build one that is absent. Either way the contents must
        // equal the reference.
        const auto next = generate_reports(options, *result, view, cancellation, executor);
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(contents_of(*next->backtrace) == reference);
        // The next run leaves no staging directory behind.
        for (const auto& entry : fs::directory_iterator(report_root_path(capture.capture))) {
            EXPECT_FALSE(images::is_image_metadata_staging_name(entry.path().filename().string())) << entry.path();
        }
    }
}

}  // namespace
}  // namespace corlith::analysis
