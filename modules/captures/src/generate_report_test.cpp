/*
 * Runs the path from a capture directory to a report object against temporary directories, with
 * lambdas as the converters and the report generator. The fixture owns the directory, the
 * executor, the cancellation predicate and the variables in which the lambdas leave what they saw.
 * A typical test writes a marker file, calls generate(), which goes through a converter and then
 * the report generator, and compares those variables with the returned report_object_t. Some tests
 * wrap or replace the lambdas to spoil a file, record which one ran, or probe the capture's lock.
 * Others load samples and compare the progress events recorded by factory_.
 */
#include "captures/generate_report.h"

#include "captures/capture_database_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/recording_log_sink.h"
#include "modules/captures/src/capture_database_lock_test_support.h"

namespace corlith::analysis {

// The load options as these tests see them; the real definition belongs to
// the sample reports.
struct sample_load_options_t {
    // fake_group_t turns this into the loaded value, 7 when set and 3 when not, so a test can tell
    // that its options reached the group.
    bool flag = false;
};

namespace {

namespace fs = std::filesystem;

// Carries numbers through the samples_data_t interface. A test gets them back with a dynamic_cast,
// which also checks the type behind the pointer.
struct fake_samples_t final : samples_data_t {
    explicit fake_samples_t(std::vector<std::uint64_t> t) : totals(std::move(t)) {}
    std::vector<std::uint64_t> totals;
};

// Creates missing parent directories first, so one call can make a capture and its db directory.
// An existing file is truncated, which lets a later call replace what the fake converter wrote.
// The stream closes on return, so a reader can open the file straight afterwards.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

/// A database metadata file with two directories below the root (keys 5 and
/// 7) and one below directory 2, written with `feature_bits`.
std::string index_db(std::uint32_t feature_bits) {
    std::string bytes = "10mrtSbD";
    // Literals with zero bytes are passed with their length. Built from a plain char pointer, the
    // string would end at the first zero and the later fields would move forward.
    bytes += std::string("\xF1\0\0\0", 4);
    bytes += std::string("\0\x01\x08\x08\x08\0\0\0", 8);
    for (int i = 0; i < 4; ++i) {
        // Appends the 32 bits lowest byte first, whatever the byte order of the host: 0x1F becomes
        // 1F 00 00 00.
        bytes.push_back(static_cast<char>((feature_bits >> (8 * i)) & 0xFF));
    }
    // kind 1: parent, key, type 0 (directory), id
    bytes += std::string("\x01\x00\x05\x00\x02", 5);
    bytes += std::string("\x01\x00\x07\x00\x03", 5);
    // Parent 2 is the id of the first directory above, so key 9 lies one level down and must not
    // turn up among the root keys.
    bytes += std::string("\x01\x02\x09\x00\x04", 5);
    return bytes;
}

// As captured.xml, this text is enough for a directory to be routed to
// capture_directory_converter.
const char* const perf_captured_xml = R"(<captured version="1" type="perf" protocol="950"/>)";
// Written as state.xml beside a database. The lock test leaves it out in one row to show that a
// database without it is not reused.
const char* const state_xml = R"(<state version="20260924" name="cap"/>)";

// Keeps one ordered list of what happens to the monitors it creates. Each monitor holds a
// reference to that list, so the factory has to outlive them, and events of successive loads pile
// up until a test clears them.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(std::vector<std::string>& events) : events_(events) {}
        void set_label(std::string_view label) override { events_.push_back("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override { events_.push_back("percent " + std::to_string(percent)); }
        void complete() override { events_.push_back("complete"); }
        // Messages are dropped, so the expected lists need to name only creation, labels,
        // percentages and completion.
        void write_message(std::string_view) override {}

    private:
        std::vector<std::string>& events_;
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        // Recorded before the monitor exists, so the "create" entry precedes anything the new
        // monitor reports.
        events.push_back("create " + std::string(name));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(events));
    }
    std::vector<std::string> events;
};

class fake_group_t final : public samples_report_group_t {
public:
    void load_sample_data(std::unique_ptr<samples_data_t>& result, executor_interface_t&, sample_load_progress_t& progress,
                          const cancellation_predicate_t&, const sample_load_options_t& options) override {
        // Starts item 0 of 2. With half of that item done the total is (0 + 1/2) / 2, which the
        // monitor sees as "percent 25". Loads that end before reaching this call record no label
        // event.
        progress.begin_step(simple_progress_step_t::working, 0, 2);
        progress.update_step_progress(1, 2);  // half of the first of two items
        result = std::make_unique<fake_samples_t>(std::vector<std::uint64_t>{options.flag ? 7U : 3U});
    }
};

// Report with one group, under key 1. Any other key gives null, which is how a test reaches the
// assertion in the sample loading. The returned pointer refers to a member, so it is valid as long
// as the report lives.
class fake_report_t final : public samples_report_t {
public:
    explicit fake_report_t(bool empty, std::set<warning_t> warnings = {}) : empty_(empty), warnings_(std::move(warnings)) {}
    [[nodiscard]] bool is_empty() const override { return empty_; }
    samples_report_group_t* find_group(std::uint32_t key) override { return key == 1 ? &group_ : nullptr; }
    [[nodiscard]] std::set<warning_t> warnings() const override { return warnings_; }

private:
    bool empty_;
    std::set<warning_t> warnings_;
    fake_group_t group_;
};

// The description follows from the title, so equal titles give equal texts. For "shared" that
// text, "about shared", matches the one the fake converter puts in warnings.xml.
warning_t make_warning(const char* title) {
    warning_t warning;
    warning.title = title;
    warning.description = std::string("about ") + title;
    return warning;
}

// The lambdas from services_with_converter() capture this fixture and write into its members, so
// the services may be called only while the fixture lives. GoogleTest builds a new fixture for
// each test, so the recorded values start from their defaults.
class GenerateReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps simultaneous runs of the test program apart, and the test name
        // keeps the tests of one run apart.
        dir_ = fs::temp_directory_path() / ("generate-report-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run with the same process id may have left behind when it ended before
        // TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        previous_ = fs::current_path();
    }
    void TearDown() override {
        // The working directory may lie inside dir_, so it is restored before the removal.
        // Otherwise the process would stand in a deleted directory and the fs::current_path() call
        // of the next SetUp would fail.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    /// A capture directory of kind 1 whose database the fake converter
    /// "writes": the metadata file, the data file and the side files.
    fs::path make_capture(const std::string& name) const {
        // Writes the marker file alone. The db directory appears when the converter runs, so its
        // absence shows that no conversion took place.
        const fs::path capture = dir_ / name;
        write_bytes(capture / "captured.xml", perf_captured_xml);
        return capture;
    }

    /// Services whose converter writes the database files and records the
    /// paths it was given.
    capture_services_t services_with_converter() {
        capture_services_t services;
        services.capture_directory_converter =
            [this](const capture_directory_t& capture, const analysis_options_t&, cancellation_predicate_t&,
                   executor_interface_t&, image_collector_t*, jitdump_collector_t*, const image_processor_t&,
                   const corlith::db::db_feature_flags_t&) -> db_generation_outcome_t {
            // Recorded before any file is written, so converted_ counts the calls even if a write
            // were to throw.
            converted_.push_back(capture);
            write_bytes(capture.index_file(), index_db(0x1F));
            // Six bytes, which the report generator later sees as the size of the view's data
            // file.
            write_bytes(capture.data_file(), "chunks");
            write_bytes(capture.database_directory() / "executable_paths.xml", "<executable_paths/>");
            write_bytes(capture.database_directory() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
            // "shared" is also among the warnings of the generated reports, which gives
            // report_object_t::warnings() a duplicate to merge.
            write_bytes(capture.database_directory() / "warnings.xml",
                        R"(<warnings><warning title="db" category_id="database" severity="low">about db</warning>)"
                        R"(<warning title="shared" category_id="misc" severity="low">about shared</warning></warnings>)");
            write_bytes(capture.database_directory() / "state.xml", state_xml);
            capture_state_t state;
            state.name = "cap";
            return {std::make_unique<db_generation_result_t>(capture, state, std::unordered_map<std::string, build_id_t>{},
                                                             std::unordered_set<std::string>{}, processed_images_t{},
                                                             std::set<fs::path>{}, true),
                    analysis_result_t::success};
        };
        services.report_generator = [this](const analysis_options_t&, const db_generation_result_t& result,
                                           const capture_database_view_t& view, cancellation_predicate_t&,
                                           executor_interface_t&) -> std::unique_ptr<generated_reports_t> {
            // The view is borrowed for the length of this call, so the values the tests compare
            // are copied into the fixture here.
            root_keys_ = view.root_keys;
            data_size_ = view.data_file.size();
            regenerate_ = result.regenerate_reports;
            // With make_reports_ cleared the run ends with a converted database but no reports,
            // and generate() then yields an empty optional.
            if (!make_reports_) {
                return nullptr;
            }
            auto reports = std::make_unique<generated_reports_t>();
            // The backtrace report is not empty, so loading its samples goes on to the group
            // lookup. The SPE report is empty, so its load ends before any lookup.
            reports->backtrace = std::make_unique<fake_report_t>(false, std::set{make_warning("backtrace")});
            reports->spe = std::make_unique<fake_report_t>(true);
            reports->warnings = {make_warning("report"), make_warning("shared")};
            return reports;
        };
        return services;
    }

    // Fills in the fixture's options, predicate and executor, and passes null for both collectors.
    // Changes a test makes to options_ or cancelled_ therefore take effect at its next call.
    std::optional<report_object_t> generate(const capture_services_t& services, const fs::path& path,
                                            const corlith::db::db_feature_flags_t& flags) {
        return generate_capture_report(services, path, options_, cancelled_, executor_, nullptr, nullptr, flags);
    }

    fs::path dir_;
    fs::path previous_;
    // executor_ is constructed with factory_, so this member stays declared above it: members are
    // built in declaration order and destroyed in reverse.
    recording_factory_t factory_;
    simple_thread_executor_t executor_{factory_, 1};
    cancellation_predicate_t cancelled_;
    analysis_options_t options_;
    std::vector<capture_directory_t> converted_;
    std::set<std::uint32_t> root_keys_;
    std::size_t data_size_ = 0;
    bool regenerate_ = false;
    bool make_reports_ = true;
    // The true entries are at positions 1, 3 and 4 counted from 0. Those are the bits set in 0x1A,
    // the feature bits of the "complete" rows in the lock test.
    const corlith::db::dbgen_feature_flags_t flags_{false, true, false, true, true};
};

TEST_F(GenerateReportTest, ReportObjectOwnsTheResultsAndTheOpenedDatabase) {
    const capture_services_t services = services_with_converter();
    std::optional<report_object_t> report = generate(services, make_capture("cap"), flags_);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(converted_.size(), 1U);
    EXPECT_EQ(report->db_generation_result().capture, converted_[0]);
    EXPECT_EQ(root_keys_, (std::set<std::uint32_t>{5, 7}));
    EXPECT_EQ(data_size_, 6U);
    EXPECT_TRUE(regenerate_);

    std::vector<std::string> titles;
    for (const warning_t& warning : report->warnings()) {
        titles.push_back(warning.title);
    }
    // The set is ordered by the comparison of warning_t, so the titles are sorted to keep the
    // expectation independent of it. Five warnings go in, one from the backtrace report, two from
    // the reports and two from warnings.xml, and four titles come out because "shared" is merged.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"backtrace", "db", "report", "shared"}));
}

TEST_F(GenerateReportTest, RelativePathWithDotDotGivesAnAbsoluteRoot) {
    const capture_services_t services = services_with_converter();
    make_capture("cap");
    fs::create_directories(dir_ / "work");
    // Makes "../cap/." lead to dir_/cap. The root must come out absolute, without the dots, so
    // that it stays right if the working directory changes later.
    fs::current_path(dir_ / "work");
    ASSERT_TRUE(generate(services, "../cap/.", flags_).has_value());
    ASSERT_EQ(converted_.size(), 1U);
    EXPECT_EQ(converted_[0].root(), fs::canonical(dir_ / "cap"));
    EXPECT_EQ(converted_[0].index_file(), fs::canonical(dir_ / "cap") / "db" / "index.db");
}

TEST_F(GenerateReportTest, NothingForPathsWithoutACapture) {
    const capture_services_t services = services_with_converter();
    // Only converters log a database-generation result: a directory of no
    // known kind logs one error that says why, and a path that is no
    // directory logs nothing, at any level.
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t sink(&log);
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    write_bytes(dir_ / "file", "x");
    fs::create_directories(dir_ / "empty");
    EXPECT_FALSE(generate(services, dir_ / "missing", flags_).has_value());
    EXPECT_FALSE(generate(services, dir_ / "file", flags_).has_value());
    EXPECT_FALSE(generate(services, dir_ / "empty", flags_).has_value());
    EXPECT_TRUE(converted_.empty());
    const capture_directory_t empty(dir_ / "empty");
    // Asks for the database directly, because generate() returns just an empty optional and hides
    // the result code. This second attempt on the same directory also logs, which is why the
    // expected line appears twice.
    const db_generation_outcome_t outcome =
        generate_capture_database(services, empty, options_, cancelled_, executor_, nullptr, nullptr, flags_);
    EXPECT_EQ(outcome.first, nullptr);
    EXPECT_EQ(outcome.second, analysis_result_t::invalid_capture_path);
    // The refused directory must stay untouched, with no db directory or other file left in it.
    EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
    std::vector<std::string> logged;
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.level, logging::log_level_t::error) << entry.text;
        logged.push_back(entry.text);
    }
    const std::string line = "Cannot convert " + empty.root().string() + ": the directory is empty";
    EXPECT_EQ(logged, (std::vector<std::string>{line, line}));
}

TEST_F(GenerateReportTest, NoReportsGiveNoReportObject) {
    make_reports_ = false;
    const capture_services_t services = services_with_converter();
    EXPECT_FALSE(generate(services, make_capture("cap"), flags_).has_value());
    // The conversion did run, so the empty optional comes from the missing reports and not from an
    // earlier refusal.
    EXPECT_EQ(converted_.size(), 1U);
}

TEST_F(GenerateReportTest, IncompatibleMetadataFileIsACodecError) {
    // The converter leaves something that is not a metadata file in index.db.
    capture_services_t services = services_with_converter();
    // A copy of the original converter, taken before the member is overwritten. Calling through
    // the member from inside the new lambda would make it call itself.
    auto convert = services.capture_directory_converter;
    services.capture_directory_converter = [convert](const capture_directory_t& capture,
                                                     const analysis_options_t& options,
                                                     cancellation_predicate_t& cancelled,
                                                     executor_interface_t& executor, image_collector_t* images,
                                                     jitdump_collector_t* jitdumps,
                                                     const image_processor_t& processor,
                                                     const corlith::db::db_feature_flags_t& flags) {
        db_generation_outcome_t outcome =
            convert(capture, options, cancelled, executor, images, jitdumps, processor, flags);
        // Overwrites index.db after the original converter has finished and still reports success,
        // so the error arises when the database is opened. It has to leave generate() as an
        // exception and not as an empty optional.
        write_bytes(capture.index_file(), "not a metadata file at all");
        return outcome;
    };
    try {
        (void)generate(services, make_capture("cap"), flags_);
        // By default FAIL() records the failure and returns from the test without throwing, so the
        // handler below does not see it.
        FAIL() << "expected a codec error";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_db_metadata_file);
    }
}

TEST_F(GenerateReportTest, EachKindGoesToItsConverterWithTheImageProcessor) {
    // Every converter records its name and the image processor it was handed.
    capture_services_t services;
    std::vector<std::string> calls;
    const image_processor_t* processor_given = nullptr;
    // The lambdas capture locals by reference and return no result with the code cancelled. That
    // ends the run before any report is made and lets the test check that the converter's own code
    // is passed on.
    services.capture_directory_converter = [&](const capture_directory_t&, const analysis_options_t&,
                                               cancellation_predicate_t&, executor_interface_t&, image_collector_t*,
                                               jitdump_collector_t*, const image_processor_t& processor,
                                               const corlith::db::db_feature_flags_t&) -> db_generation_outcome_t {
        calls.push_back("capture directory");
        processor_given = &processor;
        return {nullptr, analysis_result_t::cancelled};
    };
    services.bare_metal_converter = [&](const capture_directory_t&, const analysis_options_t&,
                                        cancellation_predicate_t&, executor_interface_t&, image_collector_t*,
                                        const image_processor_t& processor) -> db_generation_outcome_t {
        calls.push_back("bare metal");
        processor_given = &processor;
        return {nullptr, analysis_result_t::cancelled};
    };
    services.trace_file_converter = [&](const capture_directory_t&, const analysis_options_t&,
                                        cancellation_predicate_t&, executor_interface_t&) -> db_generation_outcome_t {
        calls.push_back("trace file");
        // The trace file converter takes no image processor, so null is the expected value for its
        // case.
        processor_given = nullptr;
        return {nullptr, analysis_result_t::cancelled};
    };
    // One capture per case. The marker is both the name of the file that decides the kind and the
    // name of the directory holding it, so the cases cannot affect each other.
    struct case_t {
        const char* marker;
        std::string contents;
        const char* converter;
        bool gets_processor;
    };
    // An empty ybrt-trace.xml is enough to select its converter. The contents of kessock.raw hold
    // zero bytes, so the length 12 is given: eight characters and four bytes after them.
    const case_t cases[] = {
        {"captured.xml", perf_captured_xml, "capture directory", true},
        {"ybrt-trace.xml", "", "trace file", false},
        {"kessock.raw", std::string("KESSOK32\0\0\0\x01", 12), "bare metal", true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.converter);
        // Both records are reset for each case, so a converter that is not called cannot pass on
        // the values of the previous one.
        calls.clear();
        processor_given = nullptr;
        const fs::path capture = dir_ / c.marker;
        write_bytes(capture / c.marker, c.contents);
        const db_generation_outcome_t outcome = generate_capture_database(
            services, capture_directory_t(capture), options_, cancelled_, executor_, nullptr, nullptr, flags_);
        EXPECT_EQ(outcome.second, analysis_result_t::cancelled);
        // Comparing the whole list checks that the right converter ran, that it ran once, and that
        // no other ran.
        EXPECT_EQ(calls, std::vector<std::string>{c.converter});
        // Compares addresses, so the converter must be handed the services' own image processor
        // and not a copy of it.
        EXPECT_EQ(processor_given, c.gets_processor ? &services.image_processor : nullptr);
    }
}

// Each row: the capture's kind, the database it holds, whether the run is
// clean, and what the converter's run leaves to other analyses of the
// capture: a database that it reuses is shared with them, one that it has
// to make (or remove first) is its alone, through report generation.
TEST_F(GenerateReportTest, ConvertersRunUnderTheCaptureLockTheirDatabaseNeeds) {
    capture_services_t services = services_with_converter();
    std::vector<std::string> seen;
    // Notes which lock another analysis could take on the capture at this moment. It is called
    // from inside the converters and the report generator, while the run under test holds its own
    // lock.
    const auto probe = [&](const capture_directory_t& capture) {
        seen.push_back(testing::lock_free_for_others(capture.root()));
    };
    // Copied before the member is replaced, and captured by value below, so the wrapper can call
    // the original after probing.
    const auto convert = services.capture_directory_converter;
    services.capture_directory_converter =
        [&probe, convert](const capture_directory_t& capture, const analysis_options_t& options,
                          cancellation_predicate_t& cancelled, executor_interface_t& executor,
                          image_collector_t* images, jitdump_collector_t* jitdumps, const image_processor_t& processor,
                          const corlith::db::db_feature_flags_t& flags) {
            probe(capture);
            return convert(capture, options, cancelled, executor, images, jitdumps, processor, flags);
        };
    // Probes and then returns no result, so rows that use this converter or the bare metal one end
    // with one entry in seen and no report object.
    services.trace_file_converter = [&](const capture_directory_t& capture, const analysis_options_t&,
                                        cancellation_predicate_t&, executor_interface_t&) -> db_generation_outcome_t {
        probe(capture);
        return {nullptr, analysis_result_t::cancelled};
    };
    services.bare_metal_converter = [&](const capture_directory_t& capture, const analysis_options_t&,
                                        cancellation_predicate_t&, executor_interface_t&, image_collector_t*,
                                        const image_processor_t&) -> db_generation_outcome_t {
        probe(capture);
        return {nullptr, analysis_result_t::cancelled};
    };
    const auto report_generator = services.report_generator;
    services.report_generator = [&probe, report_generator](const analysis_options_t& options,
                                                           const db_generation_result_t& result,
                                                           const capture_database_view_t& view,
                                                           cancellation_predicate_t& cancelled,
                                                           executor_interface_t& executor) {
        // Second probe of a run. It must give the same answer as the one in the converter, which
        // shows that the lock is neither dropped nor changed between conversion and report
        // generation.
        probe(result.capture);
        return report_generator(options, result, view, cancelled, executor);
    };
    // The first fields describe the capture before the run. state_xml has an effect only in rows
    // that also have a database.
    struct row_t {
        const char* name;
        const char* marker;
        std::string marker_contents;
        std::optional<std::uint32_t> database_features;  // none: no database
        bool state_xml;
        bool clean;
        // The expected answer of the probe during the run: "shared" when the database is reused,
        // "nothing" when the run needs the capture for itself.
        const char* others_may_take;
    };
    const std::string kessock_raw("KESSOK32\0\0\0\x01", 12);
    // For captured.xml the features asked for by flags_ must be present: 0x1A has bits 1, 3 and 4
    // and is shared, while 0x0A lacks bit 4 and is made again. For a trace file 0x1A is too little
    // and 0x1F is enough. A clean run gives "nothing" even where the same database would otherwise
    // be shared.
    const row_t rows[] = {
        {"no database", "captured.xml", perf_captured_xml, std::nullopt, false, false, "nothing"},
        {"complete", "captured.xml", perf_captured_xml, 0x1A, true, false, "shared"},
        {"complete, clean", "captured.xml", perf_captured_xml, 0x1A, true, true, "nothing"},
        {"no state.xml", "captured.xml", perf_captured_xml, 0x1A, false, false, "nothing"},
        {"too few features", "captured.xml", perf_captured_xml, 0x0A, true, false, "nothing"},
        {"trace file, not every feature", "ybrt-trace.xml", "", 0x1A, true, false, "nothing"},
        {"trace file, every feature", "ybrt-trace.xml", "", 0x1F, true, false, "shared"},
        {"trace file, clean", "ybrt-trace.xml", "", 0x1F, true, true, "nothing"},
        {"bare metal, every feature", "kessock.raw", kessock_raw, 0x1F, true, false, "shared"},
        {"bare metal, no database", "kessock.raw", kessock_raw, std::nullopt, false, false, "nothing"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // A directory per row, so a database written for one row cannot be found and reused by the
        // next.
        const fs::path capture = dir_ / row.name;
        write_bytes(capture / row.marker, row.marker_contents);
        if (row.database_features) {
            write_bytes(capture / "db" / "index.db", index_db(*row.database_features));
            write_bytes(capture / "db" / "data.db", "chunks");
            if (row.state_xml) {
                write_bytes(capture / "db" / "state.xml", state_xml);
            }
        }
        seen.clear();
        // options_ belongs to the fixture and is shared by the rows, so the value is set each time
        // and not only for the clean ones.
        options_.clean = row.clean;
        std::optional<report_object_t> report = generate(services, capture, flags_);
        // The converter, then the report generation where there was a result.
        ASSERT_FALSE(seen.empty());
        for (const std::string& free : seen) {
            EXPECT_EQ(free, row.others_may_take);
        }
        EXPECT_EQ(seen.size(), report ? 2U : 1U);
        if (report) {
            // The report object keeps the lock as long as it lives.
            EXPECT_EQ(testing::lock_free_for_others(capture), row.others_may_take);
        }
        // Destroying the report object releases its lock, after which another analysis could take
        // even the exclusive one. Rows without a report must already have released theirs when
        // generate() returned.
        report.reset();
        EXPECT_EQ(testing::lock_free_for_others(capture), "exclusive");
    }
    // A directory of no known kind is left alone.
    seen.clear();
    fs::create_directories(dir_ / "unknown");
    EXPECT_FALSE(generate(services, dir_ / "unknown", flags_).has_value());
    EXPECT_TRUE(seen.empty());
}

TEST_F(GenerateReportTest, ARunCancelledWhileWaitingForTheCaptureConvertsNothing) {
    const capture_services_t services = services_with_converter();
    const fs::path path = make_capture("cap");
    const capture_directory_t capture(path);
    // Plays the other analysis. It holds the exclusive lock until the end of the test, so the call
    // below cannot obtain the capture and has to end through the predicate.
    std::optional<capture_database_lock_t> other =
        capture_database_lock_t::take(capture, capture_database_lock_t::mode_t::exclusive, cancelled_);
    ASSERT_TRUE(other && other->held());
    // Set after the lock above is taken, because that call consults the same predicate.
    cancelled_.set();
    const db_generation_outcome_t outcome =
        generate_capture_database(services, capture, options_, cancelled_, executor_, nullptr, nullptr, flags_);
    EXPECT_EQ(outcome.first, nullptr);
    EXPECT_EQ(outcome.second, analysis_result_t::cancelled);
    EXPECT_TRUE(converted_.empty());
    // The db directory must not be created before the lock is held, so a run cancelled at this
    // point leaves no trace of one.
    EXPECT_FALSE(fs::exists(capture.database_directory()));
}

TEST_F(GenerateReportTest, SamplesAreLoadedUnderACompletedMonitor) {
    const capture_services_t services = services_with_converter();
    std::optional<report_object_t> report = generate(services, make_capture("cap"), flags_);
    ASSERT_TRUE(report.has_value());
    // The executor used for the generation was built with the same factory, so earlier events are
    // discarded before the load under test.
    factory_.events.clear();

    std::unique_ptr<samples_data_t> samples;
    sample_load_options_t options;
    // Gives the loaded value 7 where the default options would give 3.
    options.flag = true;
    report->load_backtrace_samples(1, executor_, factory_, cancelled_, options, samples);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(dynamic_cast<const fake_samples_t&>(*samples).totals, std::vector<std::uint64_t>{7});
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Loading Backtrace", "label Loading Backtrace",
                                                         "percent 25", "complete"}));

    // The SPE report of this capture is empty: nothing is loaded, the
    // monitor still completes.
    factory_.events.clear();
    // A result left from an earlier load is emptied.
    std::unique_ptr<samples_data_t> spe = std::make_unique<fake_samples_t>(std::vector<std::uint64_t>{1});
    // Key 3 has no group in the fake report, yet nothing is thrown, because an empty report is
    // recognised before the key is looked up.
    report->load_spe_samples(3, executor_, factory_, cancelled_, options, spe);
    EXPECT_EQ(spe, nullptr);
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Loading SPE", "complete"}));

    factory_.events.clear();
    std::unique_ptr<samples_data_t> missing;
    try {
        // The fake report is not empty but has no group 2, so this load fails at the lookup.
        report->load_backtrace_samples(2, executor_, factory_, cancelled_, options, missing);
        FAIL() << "expected an assertion failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "report_group != nullptr");
    }
    // The load throws before its own calls to complete(), so this "complete" comes from the
    // destruction of its local objects while the exception passes.
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Loading Backtrace", "complete"}));
}

TEST_F(GenerateReportTest, AbsentReportLoadsNothing) {
    std::optional<report_object_t> report;
    // The side files are in place before the generation result is built over the directory. The
    // report object is made by hand here, without a converter and without a lock.
    write_bytes(dir_ / "cap" / "db" / "executable_paths.xml", "<executable_paths/>");
    write_bytes(dir_ / "cap" / "db" / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    report.emplace(std::make_unique<db_generation_result_t>(capture_directory_t(dir_ / "cap"), capture_state_t{},
                                                            std::unordered_map<std::string, build_id_t>{},
                                                            std::unordered_set<std::string>{}, processed_images_t{},
                                                            std::set<fs::path>{}, true),
                   std::make_unique<generated_reports_t>());
    std::unique_ptr<samples_data_t> samples;
    report->load_backtrace_samples(1, executor_, factory_, cancelled_, sample_load_options_t{}, samples);
    EXPECT_EQ(samples, nullptr);
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Loading Backtrace", "complete"}));
}

TEST_F(GenerateReportTest, ReportObjectNeedsAGenerationResult) {
    try {
        // The null result is rejected in the constructor, so no report object exists afterwards.
        // The expected text is the fixed string given to CORLITH_FAIL, compared letter for letter.
        const report_object_t report(nullptr, std::make_unique<generated_reports_t>());
        FAIL() << "expected an assertion failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "this->db_gen_result != nullptr");
    }
}

}  // namespace
}  // namespace corlith::analysis
