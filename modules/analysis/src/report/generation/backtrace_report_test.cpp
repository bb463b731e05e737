// The loaded samples report, its counter-only groups, the shared column
// builder and the loader over report databases written by the real writer.

#include "analysis/report/generation/backtrace_report.h"

#include <gtest/gtest.h>

#include "analysis/core/capture_layout.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/generation/generator_helpers.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;

// Runs the call and passes only if it throws assertion_failure_t with `text` somewhere in its
// message. A normal return is recorded as a failure, and an exception of another type is not
// caught here. Several callers pass the text of the asserted expression itself, such as "contents
// != nullptr", so renaming a variable inside such an assertion makes these tests fail.
void expect_assertion(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no assertion failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

// Sets only the title and leaves every other property at its default, which is enough for tests
// that tell columns apart by title.
column_properties_t counter_column(std::string title) {
    column_properties_t column;
    column.title = std::move(title);
    return column;
}

// GoogleTest builds a new fixture for each test, so the capture, the image map and the database
// counter start afresh every time and no test sees files registered by another.
class BacktraceReport : public ::testing::Test {
protected:
    // The order matters: the image map is built from the metadata of `result`, which has to be set
    // first. The cancel flag is a local that stays false, so it never asks for the build to stop.
    BacktraceReport() {
        capture.write_database(0);
        result = capture.result(false);
        const std::atomic<bool> cancel{false};
        const_map = images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);
    }

    /// A report database holding a samples directory with the given groups.
    std::unique_ptr<report_db::report_db_reader_t> write_database(const std::vector<std::uint64_t>& groups) {
        // The counter gives each call its own directory, db/0, then db/1, so a test can create a
        // second database while a report over the first is still open.
        const auto dir = scratch.path() / "db" / std::to_string(databases++);
        fs::create_directories(dir);
        {
            // The inner scope ends the lifetime of the writer and its directory handles before the
            // same two files are opened for reading below.
            const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
            const auto samples = writer->add_directory(report_db::report_root_type_key_t::samples);
            for (const auto group : groups) {
                // Each group becomes samples / group / 0 / stream 11. The tests call directory 0
                // the machine directory; it holds the stream and no further directories.
                auto stream = samples.add_directory(group).add_directory(0).open_stream(11);
                const std::array<std::uint8_t, 3> payload = {1, 2, 3};
                (void)stream->write_record(0, 0, {}, payload);
                // Each stream is closed before the next one is opened, and all of them before the
                // writer itself is closed.
                stream->close();
            }
            writer->close();
        }
        return std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir / "index.db", dir / "data.db"));
    }

    /// A report whose column groups are `columns`.
    std::unique_ptr<backtrace_report_t> make_report(
        std::unordered_map<profiling_report_group_t, per_group_column_info_t> columns) {
        // The group directories get the numeric values of the column keys, so directories and
        // column groups always match. The map is unordered, so the directories may be created in
        // any order.
        std::vector<std::uint64_t> keys;
        for (const auto& [key, info] : columns) {
            keys.push_back(static_cast<std::uint64_t>(key));
        }
        auto root = write_database(keys);
        // The optional can be dereferenced without a check because write_database adds the samples
        // directory even when the list of groups is empty.
        const auto samples_id = *root->find_top_directory(report_db::report_root_type_key_t::samples);
        // The view is taken while `root` still owns the reader. Moving the unique_ptr into the
        // report later does not move the reader object, so what the view refers to stays in place.
        auto view = open_directory_view(*root, samples_id);
        auto tracker = std::make_unique<images::warning_tracker_t>();
        // The map is built on the tracker before the tracker's pointer is handed over; the tracker
        // object keeps its address through that move. Both end up owned by the same report.
        auto map = std::make_unique<images::image_map_t>(*tracker, const_map,
                                                         std::make_shared<images::image_map_mutable_state_t>());
        // The profile metadata and the warnings are passed empty, so tests using this helper see
        // only what the column groups and the directories contribute.
        return std::make_unique<backtrace_report_t>(result->metadata, std::move(root), std::move(view),
                                                    std::move(tracker), std::move(map), report_profile_metadata_t{},
                                                    std::move(columns), std::set<warning_t>{});
    }

    static per_group_column_info_t two_columns() {
        per_group_column_info_t info;
        info.columns.emplace(0, counter_column("Periodic Samples"));
        info.columns.emplace(1, counter_column("Cycles"));
        // The count is set by hand and must be the highest index plus one, not the number of
        // entries. With indexes 0 and 1 it is 2, which makes 2 the first invalid index.
        info.column_count = 2;
        return info;
    }

    // Must stay declared before `capture`, whose initialiser takes its path from here. Members are
    // destroyed in reverse order, so the directory object also outlives the capture.
    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    std::unique_ptr<db_generation_result_t> result;
    // Serves only the image map built in the constructor; make_report gives each report a tracker
    // of its own.
    images::warning_tracker_t warnings;
    std::shared_ptr<const images::const_image_map_interface_t> const_map;
    int databases = 0;
    // Left unset by every test. The cancelled load uses a separate local predicate, so the other
    // loads in that test are not affected.
    cancellation_predicate_t cancellation;
};

// Without a samples directory the loader still returns a report, not null. Lookups on it answer
// with an empty set or nullptr, while the accessors that must return a reference to loaded
// contents assert.
TEST_F(BacktraceReport, AHeaderOnlyDatabaseLoadsAsTheEmptyReport) {
    const auto dir = scratch.path() / "header-only";
    fs::create_directories(dir);
    report_db::create_report_database(dir / "index.db", dir / "data.db")->close();
    auto root = std::make_unique<report_db::report_db_reader_t>(
        report_db::open_report_database(dir / "index.db", dir / "data.db"));
    // Checks the precondition of the test: a database closed right after creation has no samples
    // directory.
    EXPECT_FALSE(root_has_child(*root, report_db::report_root_type_key_t::samples));
    auto report = load_backtrace_report(*result, const_map, std::move(root), cancellation);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->is_empty());
    EXPECT_TRUE(report->group_list().empty());
    EXPECT_EQ(report->find_group(2), nullptr);
    EXPECT_EQ(report->find_group_values(profiling_report_group_t::periodic_sampling), nullptr);
    expect_assertion([&] { (void)report->profile_metadata(); }, "contents != nullptr");
    expect_assertion([&] { (void)report->image_map(); }, "contents != nullptr");
}

// The groups are passed with periodic_sampling first, but its key is 2 and that of metrics is 1,
// so the list has to come back by key and not in the order given.
TEST_F(BacktraceReport, GroupsFollowTheColumnGroupsInAscendingOrder) {
    auto report = make_report({{profiling_report_group_t::periodic_sampling, two_columns()},
                               {profiling_report_group_t::metrics, two_columns()}});
    EXPECT_FALSE(report->is_empty());
    EXPECT_EQ(report->group_list(), (std::set<profiling_report_group_t>{profiling_report_group_t::metrics,
                                                                        profiling_report_group_t::periodic_sampling}));
    EXPECT_NE(report->find_group(1), nullptr);
    EXPECT_NE(report->find_group(2), nullptr);
    // Key 0 has neither a directory nor columns here, so the lookup yields nullptr and does not
    // assert.
    EXPECT_EQ(report->find_group(0), nullptr);
    const auto* periodic = report->find_group_values(profiling_report_group_t::periodic_sampling);
    ASSERT_NE(periodic, nullptr);
    EXPECT_EQ(periodic->column_count(), 2U);
    EXPECT_EQ(periodic->column_properties(1).title, "Cycles");
    EXPECT_EQ(report->group_directory().child_keys->size(), 2U);
    // A metrics group without counter keys has only its counter columns.
    EXPECT_EQ(report->find_group_values(profiling_report_group_t::metrics)->column_count(), 2U);
}

// Differs from the header-only case in that the samples directory exists and the report has
// contents. is_empty() therefore reports missing contents, not missing groups.
TEST_F(BacktraceReport, MetadataWithoutGroupsIsNotEmptyButHasNoGroups) {
    auto report = make_report({});
    EXPECT_FALSE(report->is_empty());
    EXPECT_TRUE(report->group_list().empty());
    EXPECT_EQ(report->find_group(1), nullptr);
    // The same call asserts on the header-only report; here it reaches the empty metadata that
    // make_report passed in.
    EXPECT_TRUE(report->profile_metadata().symbols.empty());
}

TEST_F(BacktraceReport, CounterOnlyCells) {
    auto report = make_report({{profiling_report_group_t::periodic_sampling, two_columns()}});
    const auto& group = *report->find_group_values(profiling_report_group_t::periodic_sampling);
    // The totals differ from the row on purpose: a counter cell shows the row's own 3 and 7, with
    // no share of 10 or 20 worked in.
    const std::vector<std::int64_t> totals{10, 20};
    const std::vector<std::int64_t> row{3, 7};
    EXPECT_EQ(group.get_value(0, totals, row), cell_value_t(std::int64_t{3}));
    EXPECT_EQ(group.get_value(1, totals, row), cell_value_t(std::int64_t{7}));
    // An empty row is the empty cell, even beyond the columns.
    EXPECT_EQ(group.get_value(0, totals, {}), cell_value_t());
    // Shows that the empty row is handled before the index is checked: 99 gives an empty cell
    // here, while index 2 with a filled row asserts below.
    EXPECT_EQ(group.get_value(99, totals, {}), cell_value_t());
    expect_assertion([&] { (void)group.get_value(2, totals, row); }, "Invalid column index");
    expect_assertion([&] { (void)group.column_properties(2); }, "Invalid column index");

    // A sparse column table: index 1 is counted but has no column.
    per_group_column_info_t sparse;
    sparse.columns.emplace(0, counter_column("a"));
    sparse.columns.emplace(2, counter_column("c"));
    // Highest index 2 plus one. Index 1 lies below this count, so a comparison with the count
    // alone would accept it; the lookup in the column table has to reject it.
    sparse.column_count = 3;
    auto sparse_report = make_report({{profiling_report_group_t::off_cpu, sparse}});
    const auto& sparse_group = *sparse_report->find_group_values(profiling_report_group_t::off_cpu);
    EXPECT_EQ(sparse_group.column_properties(2).title, "c");
    expect_assertion([&] { (void)sparse_group.column_properties(1); }, "Invalid column index");
}

// Totals start at {1, 1} and the row is empty. {1, 5} makes them {1, 6} and {0, 5}, the none pair
// is skipped, {0, 2} gives {3, 6} and {2, 5}, and {1, 4} gives {3, 10} and {2, 9}. Repeated
// columns add up, and the row is grown to the column count as needed.
TEST_F(BacktraceReport, AccountSampleAddsEveryPairOnceAndSkipsThoseWithoutColumn) {
    auto report = make_report({{profiling_report_group_t::periodic_sampling, two_columns()}});
    const auto* group = report->find_backtrace_group(profiling_report_group_t::periodic_sampling);
    ASSERT_NE(group, nullptr);
    // All bits set marks a counter without a column. It is the same value that
    // make_group_column_infos leaves in sample_column_index when a group has no sample column.
    const std::uint64_t none = ~std::uint64_t{0};
    const std::vector<std::pair<std::uint64_t, std::int64_t>> sample{{1, 5}, {none, 1000}, {0, 2}, {1, 4}};
    std::vector<std::int64_t> totals{1, 1};
    std::vector<std::int64_t> row;
    EXPECT_TRUE(group->account_sample(sample, {}, totals, row));
    EXPECT_EQ(totals, (std::vector<std::int64_t>{3, 10}));
    EXPECT_EQ(row, (std::vector<std::int64_t>{2, 9}));
    // Only the none column: nothing changes.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> only_none{{none, 7}};
    // A sample with nothing to add still returns true, so the result does not tell whether any
    // value was counted.
    EXPECT_TRUE(group->account_sample(only_none, {}, totals, row));
    EXPECT_EQ(totals, (std::vector<std::int64_t>{3, 10}));
}

TEST(MakeReportColumn, BuildsANumberPercentColumnAndRawCountersStayOutOfTheSummary) {
    // A column is shown by default only if the caller asked for it and its tag is not
    // raw_counters. The third case covers the override: asked for, yet hidden.
    const struct {
        column_hierarchy_group_tag_t tag;
        bool asked;
        bool shown;
    } cases[] = {
        {column_hierarchy_group_tag_t::plain, true, true},
        {column_hierarchy_group_tag_t::plain, false, false},
        {column_hierarchy_group_tag_t::raw_counters, true, false},
        {column_hierarchy_group_tag_t::spe, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tag));
        // Named locals, not temporaries, so that their state after the call can be inspected
        // below.
        column_properties_number_percent_t texts{"% Cycles", "share", "# Cycles", "count"};
        std::string category = "Cortex-A78";
        std::string group = "Percent of Total";
        std::string title = "Cycles";
        std::string description = "The cycles";
        const auto column =
            make_report_column(std::move(texts), std::move(category), std::move(group), std::move(title),
                               std::move(description), 4U, c.tag, column_colour_preference_t{2}, c.asked, true);
        EXPECT_EQ(column.type, column_type_t::number_percent);
        EXPECT_EQ(column.show_by_default, c.shown);
        EXPECT_EQ(column.hierarchy_group_tag, c.tag);
        EXPECT_EQ(column.cpu_name, "Cortex-A78");
        EXPECT_EQ(column.group_name, "Percent of Total");
        EXPECT_EQ(column.title, "Cycles");
        EXPECT_EQ(column.description, "The cycles");
        EXPECT_TRUE(column.aux_text.empty());
        EXPECT_EQ(column.parent_column_index, std::optional<std::uint64_t>(4));
        EXPECT_EQ(column.colour_preference, column_colour_preference_t{2});
        EXPECT_TRUE(column.compatible_with_code_views);
        // An ASSERT, since std::get on the next line would throw for another alternative. The
        // extra parentheses keep the comma in the template arguments from splitting the macro's
        // arguments.
        ASSERT_TRUE((std::holds_alternative<std::array<std::string, 4>>(column.source)));
        EXPECT_EQ((std::get<std::array<std::string, 4>>(column.source)[2]), "# Cycles");
        // The caller's texts were taken.
        for (const auto& text : texts) {
            // Tells a move from a copy: had the texts only been copied, these strings would still
            // hold their contents.
            EXPECT_TRUE(text.empty());
        }
        EXPECT_TRUE(category.empty());
        EXPECT_TRUE(title.empty());
    }
}

// The raw group numbers become enum keys, 1 for metrics and 2 for periodic_sampling, and the
// column uids become plain indexes.
TEST(GroupColumnInfos, ColumnsByIndexWithTheirCountCounterKeysAndSampleColumn) {
    raw_profile_column_groups_t groups;
    auto& group = groups[1];
    group.columns.emplace(profile::backtrace_column_uid_t{0}, counter_column("Sample Count"));
    group.columns.emplace(profile::backtrace_column_uid_t{3}, counter_column("CPU_CYCLES"));
    group.event_columns.emplace(metric_event_mostek_key_t{41}, profile::backtrace_column_uid_t{3});
    group.metric_sample_counter_uid = profile::backtrace_column_uid_t{0};
    groups[2].columns.emplace(profile::backtrace_column_uid_t{0}, counter_column("Periodic Samples"));

    const auto infos = make_group_column_infos(std::move(groups));
    ASSERT_EQ(infos.size(), 2U);
    const auto& metrics = infos.at(profiling_report_group_t::metrics);
    // Two columns with uids 0 and 3 give a count of 4, the highest uid plus one, so that index 3
    // is in range. Indexes 1 and 2 are counted but have no column.
    EXPECT_EQ(metrics.column_count, 4U);
    EXPECT_EQ(metrics.columns.at(3).title, "CPU_CYCLES");
    EXPECT_EQ(metrics.counter_key_columns.at(41), 3U);
    EXPECT_EQ(metrics.sample_column_index, 0U);
    const auto& periodic = infos.at(profiling_report_group_t::periodic_sampling);
    EXPECT_EQ(periodic.column_count, 1U);
    // Group 2 never set metric_sample_counter_uid, so the index is the none value. Zero could not
    // stand for that, since it is the valid sample column of the metrics group above.
    EXPECT_EQ(periodic.sample_column_index, ~std::uint64_t{0});
}

TEST_F(BacktraceReport, DirectoryLookups) {
    auto root = write_database({2, 5});
    // Directories are found by parent id and key. The samples directory has key 0 under the
    // database root, so both ways of looking it up must give the same id.
    const auto samples_id = child_id(*root, corlith::db::db_root_directory_id, 0);
    EXPECT_EQ(samples_id, *root->find_top_directory(report_db::report_root_type_key_t::samples));
    EXPECT_TRUE(root_has_child(*root, report_db::report_root_type_key_t::samples));
    EXPECT_FALSE(root_has_child(*root, report_db::report_root_type_key_t::spe));
    EXPECT_EQ(*open_directory_view(*root, samples_id).child_keys, (std::set<std::uint64_t>{2, 5}));
    const auto group = child_id(*root, samples_id, 5);
    const auto machine = child_id(*root, group, 0);
    // A machine directory holds streams only.
    EXPECT_TRUE(open_directory_view(*root, machine).child_keys->empty());
    // The two failures differ. The samples directory has children 2 and 5 but no 3, so the key
    // lookup fails; the machine directory has no child directories at all, so the lookup of the
    // parent already fails.
    expect_assertion([&] { (void)child_id(*root, samples_id, 3); }, "result_it != parents_children.end()");
    expect_assertion([&] { (void)child_id(*root, machine, 0); }, "parents_it != map.end()");
}

TEST_F(BacktraceReport, LoadsWhatTheSamplesPassWrote) {
    // Writes the capture again, replacing the fixture's setup with 0, and must come before the
    // result and view below. The 3 matches the three thread streams, 11 to 13, checked near the
    // end.
    capture.write_database(3);
    // Used in place of the fixture's `result` from here on, for generating and for loading, so
    // both work with the same metadata.
    const auto generated = capture.result(true);
    const auto view = capture.view();
    profile::test::recording_factory_t factory;
    simple_thread_executor_t executor(factory, 2);
    // Left empty: the samples pass has to work without any jitted code.
    const jitdump::jitted_code_map_t code_map;
    const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, generated->metadata.processes(),
                                                               generated->metadata.virtual_machines());
    ASSERT_NE(samples_report_generator_t::generate_report(factory, executor, cancellation, {}, *generated, view,
                                                          const_map, wrapper),
              nullptr);

    const auto dir = report_sub_item_path(capture.capture, report_sub_item_t::samples);
    // The report's warnings come from its own "warnings.xml".
    test::write_text_file(dir / "warnings.xml",
                          R"(<warnings><warning title="Stacks were cut" category_id="database" severity="high">)"
                          R"(deep</warning></warnings>)");
    auto root = std::make_unique<report_db::report_db_reader_t>(
        report_db::open_report_database(dir / "index.db", dir / "data.db"));
    auto report = load_backtrace_report(*generated, const_map, std::move(root), cancellation);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->group_list(), std::set<profiling_report_group_t>{profiling_report_group_t::periodic_sampling});
    const auto* group = report->find_group_values(profiling_report_group_t::periodic_sampling);
    EXPECT_EQ(group->column_properties(0).title, "Periodic Samples");
    const auto report_warnings = report->warnings();
    ASSERT_EQ(report_warnings.size(), 1U);
    EXPECT_EQ(report_warnings.begin()->title, "Stacks were cut");
    EXPECT_EQ(report_warnings.begin()->severity, warning_severity_t::high);
    // Every thread has its stream below the group's machine directory.
    const auto& directory = report->group_directory();
    // Key 2 is periodic_sampling, the one group in the list above; 0 is the machine, as in the
    // databases written by write_database.
    const auto group_id = child_id(*directory.root, directory.id, 2);
    const auto machine = child_id(*directory.root, group_id, 0);
    for (std::uint64_t thread = 11; thread < 14; ++thread) {
        EXPECT_TRUE(directory.root->find_stream(machine, thread).has_value()) << thread;
    }

    // A set cancellation flag leaves the metadata unread: no report.
    cancellation_predicate_t cancelled;
    cancelled.set();
    // The first reader was moved into the loader, so the cancelled load needs a second one over
    // the same files.
    auto again = std::make_unique<report_db::report_db_reader_t>(
        report_db::open_report_database(dir / "index.db", dir / "data.db"));
    // Null means cancelled, while a database without samples gives a report whose is_empty() is
    // true. Callers have to check for null before asking anything of the report.
    EXPECT_EQ(load_backtrace_report(*generated, const_map, std::move(again), cancelled), nullptr);
}

}  // namespace
}  // namespace corlith::analysis::report
