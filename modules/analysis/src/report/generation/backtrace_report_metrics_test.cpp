// The metrics group of the backtrace report: the order of its metric entries,
// its columns (over the analyser's metric table and over a small table of
// test metrics), its cells and the accounting of its samples.

#include "analysis/report/generation/backtrace_report_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "analysis/metrics/metric_counter_name.h"
#include "core/assertion.h"
#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using metrics::cpu_revision_key_t;
using metrics::metric_definition_t;
using metrics::metric_tree_node_t;
using metrics::metric_value_kind_t;
using counters_t = db::read::db_counters_metadata_t;
using colour_t = column_colour_preference_t;

// Stands for "no column" in two places: as the default sample column of column_info, which leaves
// out the sample share, and as the column of a sample pair whose counter has no column in the
// group.
constexpr std::uint64_t none = ~std::uint64_t{0};
// Default sampling key of vm_t. Most tests map it to column 0, and a test that leaves it out of
// its key map must give its metrics another sampling key.
constexpr std::uint32_t cycles_key = 50;

// Runs the call and passes only if it throws assertion_failure_t with the given text somewhere in
// its message. Tests therefore pin the text of the asserted expression, and renaming a variable
// inside such an assertion breaks them. An exception of another type is not caught here and fails
// the test by escaping.
void expect_assertion(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no assertion failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

// ---------------------------------------------------------------------------
// Test metrics: each reads the row value of the counter of one PMU event and
// answers it as an integer, so a test sees exactly what the processor saw.

class echo_processor_t final : public metrics::i_metric_processor_t {
public:
    // The index is a position in the row handed to evaluate, so it has to be a column index and
    // not a counter key; make_echo does that translation.
    explicit echo_processor_t(std::uint64_t index) : index_(index) {}
    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row, number_variant_t) const override {
        // A row too short for the index gives the empty cell instead of a read past its end.
        return index_ < row.size() ? cell_value_t(row[index_]) : cell_value_t();
    }

private:
    std::uint64_t index_;
};

// Resolves the event in two steps: the event code to a counter through the lookup, then the key of
// that counter to a column. With event 0x4 counted under key 10 and key 10 mapped to column 1, the
// processor echoes row[1]. If either step finds nothing the result is null, which is how a
// definition reports that it can't be built.
template <std::uint64_t Event>
std::unique_ptr<metrics::i_metric_processor_t> make_echo(const metrics::cpu_model_properties_t*,
                                                         const metrics::i_metric_code_lookup_t& lookup,
                                                         const metrics::counter_key_columns_t& columns,
                                                         std::uint32_t) {
    const auto counter = lookup.lookup(Event);
    if (!counter) {
        return nullptr;
    }
    const auto it = columns.find(counter->key);
    return it == columns.end() ? nullptr : std::make_unique<echo_processor_t>(it->second);
}

std::string_view no_name(std::uint64_t) { return {}; }

// Each definition made here reads event 0x4, so the test metrics differ only in group, kind and
// description. An order, a column type or a colour that differs between them can't come from the
// counter they read.
constexpr metric_definition_t def(std::uint8_t group, metric_value_kind_t kind, std::string_view description) {
    return {&make_echo<0x4>, &no_name, group, description, "percent", kind, false};
}

// "top" with children "child" and "plain" (colour from its parent), an
// additional "ipc", "cpi" and "mpki"; "absent" needs an event no capture
// here counts.
const metric_definition_t top_def = def(3, metric_value_kind_t::percentage, "Top description");
const metric_definition_t child_def = def(3, metric_value_kind_t::percentage, "Child description");
const metric_definition_t plain_def = def(3, metric_value_kind_t::percentage, "Plain description");
// Instructions per cycle and cycles per instruction share group 1, so the group can't decide which
// of the two columns comes first; their place in the tree does.
const metric_definition_t ipc_def = def(1, metric_value_kind_t::instructions_per_cycle, "IPC");
const metric_definition_t cpi_def = def(1, metric_value_kind_t::cycles_per_instruction, "CPI");
const metric_definition_t mpki_def = def(2, metric_value_kind_t::per_thousand_instructions, "MPKI");
// The group numbers run against the names: same_a has 5 and same_b has 4. Sorting by group
// therefore gives the opposite of both the name order and the order in which the test adds the
// counters.
const metric_definition_t same_a_def = def(5, metric_value_kind_t::other_ratio, "same a");
const metric_definition_t same_b_def = def(4, metric_value_kind_t::other_ratio, "same b");
const metric_definition_t absent_def = {&make_echo<0x99>, &no_name, 0, "never", "percent",
                                        metric_value_kind_t::percentage, false};

// The set holds a map from metric name to definition and a tree that gives order and parents.
// "same_b" is in the map but has no node in this tree, so numbering the tree gives it no record.
metrics::cpu_metric_set_t test_set() {
    metrics::cpu_metric_set_t set;
    set.metrics = {{"top", &top_def},   {"child", &child_def}, {"plain", &plain_def},   {"ipc", &ipc_def},
                   {"cpi", &cpi_def},   {"mpki", &mpki_def},   {"same_a", &same_a_def}, {"same_b", &same_b_def},
                   {"absent", &absent_def}};
    // The last field of a node is true for the main group and false for an additional metric.
    // Numbered from 0 this gives top 0, child 1, plain 2, mpki 3, same_a 4, absent 5, then cpi 6
    // and ipc 7, although cpi is listed first.
    set.roots = {
        metric_tree_node_t{&cpi_def, {}, false},
        metric_tree_node_t{&top_def,
                           {metric_tree_node_t{&child_def, {}, true}, metric_tree_node_t{&plain_def, {}, true}}, true},
        metric_tree_node_t{&ipc_def, {}, false},
        metric_tree_node_t{&mpki_def, {}, true},
        metric_tree_node_t{&same_a_def, {}, true},
        metric_tree_node_t{&absent_def, {}, true},
    };
    return set;
}

// Built on first use and kept through a pointer that is not deleted, so references into the table
// stay valid until the process ends, whatever the order in which other statics are destroyed.
const metrics::cpu_metric_table_t& test_table() {
    static const metrics::cpu_metric_table_t* table = [] {
        // Static because each model entry keeps only the address of the properties.
        static const metrics::cpu_model_properties_t properties{};
        metrics::cpu_metric_table_t::models_map_t models;
        for (const std::string_view id : {"TESTCPU", "OTHERCPU"}) {
            metrics::cpu_model_entry_t model;
            model.properties = &properties;
            // Both CPUs get the same metrics under the "any" revision, which serves counter names
            // without a version suffix such as "TESTCPU_metric_top".
            model.revisions.emplace(cpu_revision_key_t::any(), test_set());
            models.emplace(id, std::move(model));
        }
        // "same_b" sits at the tree position of "same_a" in a set of its own
        // model, so that only the group tells them apart.
        metrics::cpu_model_entry_t same;
        same.properties = &properties;
        metrics::cpu_metric_set_t set;
        set.metrics = {{"same_a", &same_a_def}, {"same_b", &same_b_def}};
        set.roots = {metric_tree_node_t{&same_a_def, {}, true}};
        // The two revisions are reached by a version suffix in the counter name: "_1_0" selects
        // this one and "_2_0" the next. Each tree has a single root, so both metrics are numbered
        // 0.
        same.revisions.emplace(cpu_revision_key_t{1, 0}, std::move(set));
        metrics::cpu_metric_set_t set2;
        set2.metrics = {{"same_b", &same_b_def}};
        set2.roots = {metric_tree_node_t{&same_b_def, {}, true}};
        same.revisions.emplace(cpu_revision_key_t{2, 0}, std::move(set2));
        models.emplace("SAMECPU", std::move(same));
        return new metrics::cpu_metric_table_t(std::move(models));
    }();
    return *table;
}

// The counter set name is what the prefix of a metric's counter name refers to, as in
// "TESTCPU_metric_top"; the display name is what the columns show and what CPUs are sorted by.
known_cpu_t cpu_row(std::string counter_set, std::string display, std::vector<known_cpu_event_t> events) {
    known_cpu_t row;
    row.counter_set_name = std::move(counter_set);
    row.display_name = std::move(display);
    row.event_table.display_name = row.display_name;
    row.event_table.events = std::move(events);
    return row;
}

// Category and name are joined for the title of a percent column, "Cache: L1D_CACHE", and the
// description built here, "Counts L1D_CACHE", has to turn up unchanged in that column.
known_cpu_event_t pmu_event(std::string category, std::string name, std::uint64_t code) {
    known_cpu_event_t event;
    event.category = std::move(category);
    event.name = std::move(name);
    event.description = "Counts " + event.name;
    event.event_code = code;
    return event;
}

/// A description without an event code never matches a metric's event.
known_cpu_event_t no_code_event() {
    known_cpu_event_t event = pmu_event("Cache", "NO_CODE", 0);
    // The code has to be cleared, not left at 0, because 0 is still a code and only an empty
    // optional says that there is none.
    event.event_code.reset();
    return event;
}

/// The test CPUs: the "Other" row lists first, so the row order differs from
/// the display-name order.
const known_cpu_catalog_t& test_cpus() {
    // Row positions matter: a later test takes rows()[1] as the row of TESTCPU. SAMECPU describes
    // no events, so its metrics bring no percent column with them.
    static const known_cpu_catalog_t cpus({
        cpu_row("OTHERCPU", "Zeta Core", {pmu_event("Cache", "L1D_CACHE", 0x4)}),
        cpu_row("TESTCPU", "Alpha Core",
                {pmu_event("Cache", "L1D_CACHE", 0x4), pmu_event("Branch", "BR_MIS_PRED", 0x10),
                 no_code_event()}),
        cpu_row("SAMECPU", "Same Core", {}),
    });
    return cpus;
}

// ---------------------------------------------------------------------------
// Capture metadata

counters_t::metric_event_t event(std::uint32_t key, std::optional<std::uint32_t> normalization = std::nullopt) {
    // The key names the counter that holds the event's values. A normalisation key, when given,
    // names the counter used as divisor, and the metric then gets a scaling triple; without one
    // the value is read unscaled.
    counters_t::metric_event_t e;
    e.key = metric_event_mostek_key_t{static_cast<std::int32_t>(key)};
    e.normalization_cycle_key = normalization;
    return e;
}

// The tests fill this by position, so the order of the fields is part of its use: events, sampling
// key, sample period, strobe period, event-based flag. The defaults describe plain sampling on
// cycles_key with neither strobing nor event-based sampling.
struct vm_t {
    // Maps a PMU event code to the counter that recorded it, for example 0x4 to the counter with
    // key 10.
    std::unordered_map<std::uint64_t, counters_t::metric_event_t> events;
    std::uint32_t sampling_event_key = cycles_key;
    std::uint64_t sample_period = 0;
    std::uint64_t strobe_period = 0;
    bool ebs_based = false;
};

// The counter name selects CPU, metric and version; the title ends up as the group name of the
// column and the name as its title. By default the metric counts event 0x4 under key 10, so a test
// that maps key 10 to column 1 has make_echo read column 1.
counters_t::metric_entry_t metric(const std::string& counter_name, const std::string& title, const std::string& name,
                                  const vm_t& vm = {{{0x4, event(10)}}}) {
    counters_t::metric_entry_t entry;
    entry.counter_record.common.counter_name = counter_name;
    entry.counter_record.common.basic_properties.title = title;
    entry.counter_record.common.basic_properties.name = name;
    counters_t::metric_vm_metadata_t properties;
    properties.events = vm.events;
    properties.sampling_event_key = vm.sampling_event_key;
    properties.sample_period = vm.sample_period;
    properties.strobe_period = vm.strobe_period;
    properties.ebs_based = vm.ebs_based;
    // The properties are kept per VM, and these entries have exactly one, with id 0.
    entry.per_vm.emplace(vm_uid_t{0}, std::move(properties));
    return entry;
}

/// Counter columns 0..count-1 titled "c<i>"; counter key k -> column
/// `keys[k]`.
per_group_column_info_t column_info(std::uint64_t count, std::unordered_map<std::uint32_t, std::uint64_t> keys,
                                    std::uint64_t sample_column = none) {
    per_group_column_info_t info;
    for (std::uint64_t i = 0; i < count; ++i) {
        column_properties_t column;
        column.title = "c" + std::to_string(i);
        info.columns.emplace(i, std::move(column));
    }
    // Set from the argument and not from the size of the map, so a test can erase a column
    // afterwards and get a count that no longer fits the columns.
    info.column_count = count;
    info.counter_key_columns = std::move(keys);
    info.sample_column_index = sample_column;
    return info;
}

// Owns what a metrics group is built from: a minimal capture database, the report contents over
// it, the counter metadata and a log sink that records warnings. A test first fills counters and
// then calls make_group. Members are destroyed in reverse order, so the contents go before the
// model they were built on.
class MetricsGroup : public ::testing::Test {
protected:
    MetricsGroup() {
        const fs::path database = scratch.path() / "db";
        fs::create_directories(database);
        // Both files must be complete before the metadata model is built from the directory. Each
        // stream is a temporary, so it is flushed and closed at the end of its statement.
        std::ofstream(database / "executable_paths.xml")
            << R"(<?xml version="1.0" encoding="UTF-8"?><executable_paths/>)";
        std::ofstream(database / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
        model = std::make_unique<db::read::db_metadata_model_t>(database, capture_state_t{});
        contents = std::make_unique<backtrace_report_contents_t>(
            *model, nullptr, report_directory_view_t{}, nullptr, nullptr, report_profile_metadata_t{},
            std::unordered_map<profiling_report_group_t, per_group_column_info_t>{});
    }

    // Builds the group from the counters added so far. The table and the CPU catalogue default to
    // the test ones; only the test of the analyser's own table passes others.
    std::unique_ptr<backtrace_report_group_metrics_t> make_group(
        const per_group_column_info_t& info, const metrics::cpu_metric_table_t& table = test_table(),
        const known_cpu_catalog_t& cpus = test_cpus()) {
        // Callers pass temporaries or local objects. The copy on the heap lives as long as the
        // fixture, and its address stays the same when the vector grows, so a group can refer to
        // it for the whole test.
        infos.push_back(std::make_unique<per_group_column_info_t>(info));
        return std::make_unique<backtrace_report_group_metrics_t>(
            *contents, profiling_report_group_t::metrics, *infos.back(),
            metric_group_sources_t{counters, cpus, table});
    }

    // Asks for the properties of each index below column_count, so it also shows that no index
    // inside the count fails the column check.
    static std::vector<std::string> titles(const backtrace_report_group_metrics_t& group) {
        std::vector<std::string> result;
        for (std::uint64_t i = 0; i < group.column_count(); ++i) {
            result.push_back(group.column_properties(i).title);
        }
        return result;
    }

    images::test::scratch_t scratch;
    std::unique_ptr<db::read::db_metadata_model_t> model;
    std::unique_ptr<backtrace_report_contents_t> contents;
    counters_t counters;
    std::vector<std::unique_ptr<per_group_column_info_t>> infos;
    logging::recording_log_sink_t log;
    // Declared after the log so that the sink is removed before the log is destroyed. It is in
    // place before the constructor body of a derived fixture runs, so warnings from a group built
    // there are recorded too.
    logging::scoped_log_sink_t log_scope{&log};
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(MetricsGroup, WithoutCounterKeysOnlyTheCounterColumns) {
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Top", "Top"));
    // There is a metric and a sample column, but no counter key maps to a column. The group then
    // stays at its 3 counter columns, without even the share of samples, and index 3 is already
    // invalid.
    const auto group = make_group(column_info(3, {}, 0));
    EXPECT_EQ(group->column_count(), 3U);
    EXPECT_TRUE(group->metric_columns().empty());
    EXPECT_TRUE(group->percent_columns().empty());
    expect_assertion([&] { (void)group->column_properties(3); }, "Invalid column index");
}

TEST_F(MetricsGroup, CountersWithoutDefinitionWarnOnceEachAndGiveNoSampleShare) {
    counters.metrics.push_back(metric("TESTCPU_metric_nonesuch", "A", "A"));
    counters.metrics.push_back(metric("NOCPU_metric_top", "B", "B"));
    counters.metrics.push_back(metric("plain_counter", "C", "C"));
    // The three names fail in different ways: a known CPU with an unknown metric, an unknown CPU,
    // and a name without CPU and metric parts. Sample column 0 is set, yet the count stays at 2,
    // because the sample share is added only beside at least one metric.
    const auto group = make_group(column_info(2, {{10, 1}, {cycles_key, 0}}, 0));
    EXPECT_EQ(group->column_count(), 2U);
    const std::vector<std::string> expected = {
        "Capture contains metric with ID TESTCPU_metric_nonesuch, but no matching processor was found. Some data "
        "may be missing.",
        "Capture contains metric with ID NOCPU_metric_top, but no matching processor was found. Some data may be "
        "missing.",
        "Capture contains metric with ID plain_counter, but no matching processor was found. Some data may be "
        "missing."};
    EXPECT_EQ(log.texts(logging::log_level_t::warn), expected);
}

TEST_F(MetricsGroup, AGapInTheCounterColumnsFails) {
    per_group_column_info_t info = column_info(3, {{10, 1}});
    // The count stays 3 while the map now holds only columns 0 and 2. Later column indices are
    // offsets behind the counter columns, so these must run from 0 without a gap.
    info.columns.erase(1);
    expect_assertion([&] { (void)make_group(info); },
                     "to_underlying_type(max_column_uid) == column_info.get_columns().size()");
}

TEST_F(MetricsGroup, AMetricWhoseProcessorCannotBeBuiltGetsNoColumnAndNoLog) {
    counters.metrics.push_back(metric("TESTCPU_metric_absent", "Absent", "Absent"));
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Top", "Top"));
    // The definition of "absent" is found, but make_echo finds no counter for event 0x99 and
    // returns null. That is an ordinary case and not a lost metric, hence no warning. "Top" takes
    // index 2, right after the counters, so the dropped metric leaves no hole.
    const auto group = make_group(column_info(2, {{10, 1}, {cycles_key, 0}}));
    ASSERT_EQ(group->metric_columns().size(), 1U);
    EXPECT_EQ(group->column_properties(2).title, "Top");
    EXPECT_TRUE(log.texts(logging::log_level_t::warn).empty());
}

TEST_F(MetricsGroup, ACounterKeyWithoutColumnDropsTheMetricWithOneWarning) {
    // The sampling counter, a normalisation counter and an EBS event counter
    // that the group has no column for: the metric is left out, the report
    // goes on.
    vm_t sampling_missing{{{0x4, event(10)}}, 77};
    vm_t normalisation_missing{{{0x4, event(10, 78)}}};
    // Key 79 belongs to event 0x10, which the processor of this metric does not read. For an
    // event-based metric the columns of all its events are needed all the same, since they go into
    // the set of event-based columns.
    vm_t ebs_missing{{{0x4, event(10)}, {0x10, event(79)}}, cycles_key, 0, 0, true};
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Top", "Top", sampling_missing));
    counters.metrics.push_back(metric("TESTCPU_metric_child", "Child", "Child", normalisation_missing));
    counters.metrics.push_back(metric("TESTCPU_metric_plain", "Plain", "Plain", ebs_missing));
    counters.metrics.push_back(metric("TESTCPU_metric_mpki", "Mpki", "Mpki"));
    const auto group = make_group(column_info(2, {{10, 1}, {cycles_key, 0}}));
    // Only "Mpki" is left, at index 2, followed by the one percent column for the event it reads.
    EXPECT_EQ(titles(*group), (std::vector<std::string>{"c0", "c1", "Mpki", "Cache: L1D_CACHE"}));
    const auto warnings = log.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 3U);
    EXPECT_EQ(warnings[0],
              "Capture contains metric with ID TESTCPU_metric_top, but some of its counters have no column. Some data "
              "may be missing.");
    EXPECT_NE(warnings[1].find("TESTCPU_metric_child"), std::string::npos);
    EXPECT_NE(warnings[2].find("TESTCPU_metric_plain"), std::string::npos);
    // Keys 10 and 50 of the dropped event-based metric do have columns. They must not stay behind
    // in the set, or samples on those columns would be accounted by the event-based rules.
    EXPECT_TRUE(group->ebs_columns().empty());
}

TEST_F(MetricsGroup, OneCpuTypeColumnsOrderParentsColoursAndPercentColumns) {
    // Counters in an order unlike the tree's.
    counters.metrics.push_back(metric("TESTCPU_metric_cpi", "Metrics", "Cycles per instruction"));
    counters.metrics.push_back(metric("TESTCPU_metric_plain", "Metrics", "Plain"));
    counters.metrics.push_back(metric("TESTCPU_metric_mpki", "Metrics", "Misses per kilo"));
    counters.metrics.push_back(metric("TESTCPU_metric_ipc", "Metrics", "Instructions per cycle"));
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Metrics", "Frontend Bound"));
    // The layout is 3 counter columns (0 to 2), 5 metrics (3 to 7), 1 percent column (8) and the
    // sample share (9). Sample column 2 is what brings in the last one.
    const auto group = make_group(column_info(3, {{10, 1}, {cycles_key, 0}}, 2));

    // Main-group items in pre-order (top, its child plain, mpki), then the
    // additional ones in tree order (cpi, ipc); the sample share last.
    EXPECT_EQ(titles(*group),
              (std::vector<std::string>{"c0", "c1", "c2", "Frontend Bound", "Plain", "Misses per kilo",
                                        "Cycles per instruction", "Instructions per cycle", "Cache: L1D_CACHE",
                                        "Percentage of Total Samples"}));
    const auto& top = group->column_properties(3);
    // With a single CPU type the metric columns leave the CPU name empty; with two types they
    // carry it.
    EXPECT_EQ(top.cpu_name, "");
    EXPECT_EQ(top.group_name, "Metrics");
    EXPECT_EQ(top.description, "Top description");
    EXPECT_EQ(top.type, column_type_t::percent);
    EXPECT_EQ(top.colour_preference, colour_t::lower_is_better);
    EXPECT_EQ(top.hierarchy_group_tag, column_hierarchy_group_tag_t::metric_top_down);
    EXPECT_FALSE(top.parent_column_index.has_value());
    EXPECT_TRUE(top.show_by_default);
    EXPECT_FALSE(top.compatible_with_code_views);

    const auto& plain = group->column_properties(4);
    // The parent is given as a column index of this group, 3 for "Frontend Bound", and not as the
    // number of the metric in the tree.
    EXPECT_EQ(plain.parent_column_index, std::optional<std::uint64_t>(3));
    // "Plain" matches no colour rule: it takes its parent's.
    EXPECT_EQ(plain.colour_preference, colour_t::lower_is_better);

    const auto& mpki = group->column_properties(5);
    EXPECT_EQ(mpki.type, column_type_t::mpki);
    EXPECT_EQ(mpki.colour_preference, colour_t::lower_is_better);
    const auto& cpi = group->column_properties(6);
    EXPECT_EQ(cpi.type, column_type_t::number);
    EXPECT_EQ(cpi.colour_preference, colour_t::lower_is_better);
    // The column belongs to the additional metrics, so it gets the tag for other metrics and not
    // the top-down one.
    EXPECT_EQ(cpi.hierarchy_group_tag, column_hierarchy_group_tag_t::metric_other);
    const auto& ipc = group->column_properties(7);
    EXPECT_EQ(ipc.colour_preference, colour_t::higher_is_better);

    // One percent column: the event the metrics read that the CPU describes
    // with its code.
    const auto& percent = group->column_properties(8);
    // The percent column names its CPU even when there is only one type; only the suffix in the
    // title depends on there being several.
    EXPECT_EQ(percent.cpu_name, "Alpha Core");
    EXPECT_EQ(percent.group_name, "Percent of Total");
    EXPECT_EQ(percent.description, "Counts L1D_CACHE");
    EXPECT_EQ(percent.type, column_type_t::number_percent);
    EXPECT_EQ(percent.hierarchy_group_tag, column_hierarchy_group_tag_t::plain);
    EXPECT_EQ(percent.colour_preference, colour_t::no_preference);
    EXPECT_FALSE(percent.show_by_default);
    // The column shows two numbers, so its source holds a title and a description for each: "% "
    // for the share and "# " for the total.
    EXPECT_EQ(percent.source, column_source_t(column_properties_number_percent_t{
                                  "% Cache: L1D_CACHE",
                                  "The percentage of the cumulative total across all items for this event",
                                  "# Cache: L1D_CACHE", "The cumulative total for this event"}));
    // The sample share takes its group name from the metrics but is tagged plain, because it has
    // no place in the metric tree.
    const auto& samples = group->column_properties(9);
    EXPECT_EQ(samples.group_name, "Metrics");
    EXPECT_EQ(samples.type, column_type_t::percent);
    EXPECT_EQ(samples.colour_preference, colour_t::lower_is_better);
    EXPECT_EQ(samples.hierarchy_group_tag, column_hierarchy_group_tag_t::plain);
    EXPECT_FALSE(samples.show_by_default);
    EXPECT_EQ(samples.description,
              "The cumulative total across all processes for counter 'Samples' collected in this function and from "
              "all calls to other functions, where 'Samples' is 'A sample of the current call stack or PC value'.");
    expect_assertion([&] { (void)group->column_properties(10); }, "Invalid column index");
}

TEST_F(MetricsGroup, TwoCpuTypesNameTheirCpuInCategoriesAndPercentTitles) {
    // The row of "Zeta Core" lists first, but "Alpha Core" sorts first by
    // name: every metric of Alpha comes before any of Zeta.
    counters.metrics.push_back(metric("OTHERCPU_metric_top", "Metrics", "Top Z"));
    counters.metrics.push_back(metric("TESTCPU_metric_mpki", "Metrics", "Mpki A"));
    counters.metrics.push_back(metric("OTHERCPU_metric_mpki", "Metrics", "Mpki Z"));
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Metrics", "Top A"));
    const auto group = make_group(column_info(2, {{10, 1}, {cycles_key, 0}}));
    EXPECT_EQ(titles(*group),
              (std::vector<std::string>{"c0", "c1", "Top A", "Mpki A", "Top Z", "Mpki Z",
                                        "Cache: L1D_CACHE (Alpha Core)", "Cache: L1D_CACHE (Zeta Core)"}));
    // Indices 2 and 3 belong to Alpha Core, 4 and 5 to Zeta Core. The percent columns keep the
    // same CPU order, and both CPUs get one although they read the same counter key 10.
    EXPECT_EQ(group->column_properties(2).cpu_name, "Alpha Core");
    EXPECT_EQ(group->column_properties(4).cpu_name, "Zeta Core");
    EXPECT_EQ(group->column_properties(6).cpu_name, "Alpha Core");
    EXPECT_EQ(group->column_properties(7).cpu_name, "Zeta Core");
    // Without a sample column the percent columns end the list.
    EXPECT_EQ(group->percent_columns().size(), 2U);
}

TEST_F(MetricsGroup, AnalyserTableFrontendBoundWithItsChildrenAndCpi) {
    const std::string cpu = "ORVANEv9_kovra_Wisk_metric_";
    // Each event gets a key from 1 to 6, and each key later maps to the column of the same number.
    // Column 0 is left for the cycles, so an index in the row can be read directly as a key.
    const vm_t vm{{{0x3E, event(1)},
                   {0x8162, event(2)},
                   {0x8160, event(3)},
                   {0x23, event(4)},
                   {0x8158, event(5)},
                   {0x8, event(6)}}};
    counters.metrics.push_back(metric(cpu + "cpi", "Metrics", "Cycles per instruction", vm));
    counters.metrics.push_back(metric(cpu + "frontend_mem_bound", "Metrics", "Frontend memory bound", vm));
    counters.metrics.push_back(metric(cpu + "frontend_bound", "Metrics", "Frontend bound", vm));
    counters.metrics.push_back(metric(cpu + "frontend_core_bound", "Metrics", "Frontend core bound", vm));
    const auto group = make_group(
        column_info(7, {{cycles_key, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}),
        metrics::cpu_metric_table(), known_cpu_table());
    // The counters were added with cpi first and the parent after one of its children. The
    // expected order follows the tree of the analyser's table instead: the parent, its two
    // children, then the additional metric.
    EXPECT_EQ(titles(*group), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "Frontend bound",
                                                        "Frontend core bound", "Frontend memory bound",
                                                        "Cycles per instruction"}));
    for (const std::uint64_t child : {8, 9}) {
        EXPECT_EQ(group->column_properties(child).parent_column_index, std::optional<std::uint64_t>(7));
        EXPECT_EQ(group->column_properties(child).type, column_type_t::percent);
        EXPECT_EQ(group->column_properties(child).hierarchy_group_tag, column_hierarchy_group_tag_t::metric_top_down);
    }
    EXPECT_EQ(group->column_properties(7).type, column_type_t::percent);
    EXPECT_EQ(group->column_properties(7).hierarchy_group_tag, column_hierarchy_group_tag_t::metric_top_down);
    EXPECT_EQ(group->column_properties(10).type, column_type_t::number);
    EXPECT_EQ(group->column_properties(10).hierarchy_group_tag, column_hierarchy_group_tag_t::metric_other);
    EXPECT_FALSE(group->column_properties(10).parent_column_index.has_value());

    // cpi = cycles / instructions, evaluated by the analyser's processor.
    const std::vector<std::int64_t> row{300, 0, 0, 0, 0, 0, 100};
    EXPECT_EQ(group->get_value(10, row, row), cell_value_t(std::int64_t{3}));
}

TEST(MetricColour, ClassifiesNamesByTheirEnding) {
    // Upper and lower case are mixed on purpose, since the match ignores case. "L1D Cache Hits"
    // matches by its ending while the bare "hits" does not, so that ending needs a word before it.
    const struct {
        std::string_view name;
        colour_t colour;
    } cases[] = {
        {"L1D Cache Hits", colour_t::higher_is_better},
        {"L2 hit percentage", colour_t::higher_is_better},
        {"x hit percent", colour_t::higher_is_better},
        {"RETIRING", colour_t::higher_is_better},
        {"Instructions Per Cycle", colour_t::higher_is_better},
        {"retired operations percentage", colour_t::higher_is_better},
        {"L1D cache miss percentage", colour_t::lower_is_better},
        {"TLB misses", colour_t::lower_is_better},
        {"x miss percent", colour_t::lower_is_better},
        {"DTLB walk percentage", colour_t::lower_is_better},
        {"x walk percent", colour_t::lower_is_better},
        {"Frontend stalled cycles", colour_t::lower_is_better},
        {"x stall cycles", colour_t::lower_is_better},
        {"Backend Bound", colour_t::lower_is_better},
        {"bad speculation", colour_t::lower_is_better},
        {"FRONTEND BOUND", colour_t::lower_is_better},
        {"cycles per instruction", colour_t::lower_is_better},
        // Only whole names and endings count.
        {"retiring slots", colour_t::no_preference},
        {"hits", colour_t::no_preference},
        {"misses ratio", colour_t::no_preference},
        {"", colour_t::no_preference},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_metric_colour(c.name), c.colour) << c.name;
    }
}

TEST_F(MetricsGroup, PeriodLimitsAndEbsColumnsFromTheMachineProperties) {
    // With a strobe period of 1000 the limit is 3000 for a sample period of 5000 and 4000 for one
    // of 100000, so it does not grow in proportion to the sample period.
    EXPECT_EQ(metric_period_limit(5000, 1000), 3000U);
    EXPECT_EQ(metric_period_limit(100000, 1000), 4000U);

    // Strobed on key 10 (column 1), event-based on key 20 (column 2) with
    // its events 11 and 12 (columns 3, 4) and the normalisation key 13
    // (column 5); both read the PMU event 0x4.
    vm_t strobed{{{0x4, event(10)}}, 10, 5000, 1000};
    // Only event 11 names a normalisation key. Event 12 is used unscaled, which is why the metric
    // ends up with one triple and not two.
    vm_t ebs{{{0x4, event(11, 13)}, {0x10, event(12)}}, 20, 0, 0, true};
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Metrics", "Top", strobed));
    counters.metrics.push_back(metric("TESTCPU_metric_mpki", "Metrics", "Mpki", ebs));
    const auto group = make_group(column_info(6, {{10, 1}, {20, 2}, {11, 3}, {12, 4}, {13, 5}}, 0));
    // The limit is stored under the column of the sampling counter, 1 for key 10. The event-based
    // metric has no periods and adds no limit.
    EXPECT_EQ(group->period_limits(), (std::unordered_map<std::uint64_t, std::uint64_t>{{1, 3000}}));
    // The set covers the sampling counter, both events and the normalisation counter. Column 1
    // must stay out, as one column in both kinds would make its samples ambiguous.
    EXPECT_EQ(group->ebs_columns(), (std::unordered_set<std::uint64_t>{2, 3, 4, 5}));
    ASSERT_EQ(group->metric_columns().size(), 2U);
    EXPECT_TRUE(group->metric_columns()[0].scaling.empty());
    // A triple lists the columns of value, multiplier and divisor: 3 for event key 11, 2 for
    // sampling key 20 and 5 for normalisation key 13.
    EXPECT_EQ(group->metric_columns()[1].scaling, (std::vector<scaling_triple_t>{{3, 2, 5}}));
}

TEST(NumberHierarchy, MainGroupSubtreesFirstAtEveryLevel) {
    // The definitions stay empty because only their addresses matter: they are the keys of the
    // hierarchy map.
    const metric_definition_t a{}, b{}, c{}, d{}, e{}, f{};
    // a (additional) { b (additional), c }, d { e }, f (additional)
    const std::vector<metric_tree_node_t> roots = {
        {&a, {{&b, {}, false}, {&c, {}, true}}, false},
        {&d, {{&e, {}, true}}, true},
        {&f, {}, false},
    };
    metric_hierarchy_map_t map;
    // The return value is the next free number, 6 after numbering 0 to 5. It lets the recursion
    // carry on counting after a subtree.
    EXPECT_EQ(number_hierarchy(roots, nullptr, 0, map), 6U);
    // The kind is 1 for a main-group node and 0 for an additional one, taken from the node itself.
    // So c has kind 1 below a, which has kind 0, and c is numbered before its sibling b although b
    // is listed first.
    const struct {
        const metric_definition_t* definition;
        const metric_definition_t* parent;
        std::uint64_t index;
        std::uint8_t kind;
    } expected[] = {{&d, nullptr, 0, 1}, {&e, &d, 1, 1},      {&a, nullptr, 2, 0},
                    {&c, &a, 3, 1},      {&b, &a, 4, 0},      {&f, nullptr, 5, 0}};
    ASSERT_EQ(map.size(), 6U);
    for (const auto& x : expected) {
        const auto& record = map.at(x.definition);
        EXPECT_EQ(record.parent, x.parent) << x.index;
        EXPECT_EQ(record.index, x.index);
        EXPECT_EQ(record.kind, x.kind) << x.index;
    }

    // A definition has one record in the map and so may occur only once in a tree. The second
    // insertion of a under itself must fail, since it would otherwise lose a parent or an index.
    const std::vector<metric_tree_node_t> twice = {{&a, {{&a, {}, true}}, true}};
    metric_hierarchy_map_t again;
    expect_assertion([&] { (void)number_hierarchy(twice, nullptr, 0, again); }, "inserted");
}

TEST(MetricVersionOrder, AnyRevisionFirstThenUnsignedNumbers) {
    const metric_version_less_t less;
    // A first number of -1 stands for any revision. Compared as unsigned it would be the largest
    // number of all, so it needs a rule of its own to sort first.
    EXPECT_TRUE(less({-1, 0}, {0, 0}));
    EXPECT_TRUE(less({-1, 7}, {0x7fffffff, 0}));
    // Neither of the two is less than the other, so an ordered map treats them as one key: after
    // -1 the second number does not count.
    EXPECT_FALSE(less({-1, 0}, {-1, 9}));
    EXPECT_FALSE(less({-1, 9}, {-1, 0}));
    EXPECT_TRUE(less({1, 5}, {2, 0}));
    EXPECT_TRUE(less({1, 0}, {1, 1}));
    // Numbers compare unsigned: -2 is a large first number.
    EXPECT_TRUE(less({5, 0}, {-2, 0}));
}

TEST_F(MetricsGroup, EntryOrderGroupThenCountersOrder) {
    // Same CPU; "same_a" in version 1 and "same_b" in version 2 both sit at
    // index 0 of their tree: the smaller group (same_b's 4) goes first.
    counters.metrics.push_back(metric("SAMECPU_metric_same_a_1_0", "Metrics", "Same A"));
    counters.metrics.push_back(metric("SAMECPU_metric_same_b_2_0", "Metrics", "Same B"));
    // The two entries have different versions, but the version does not decide before the group
    // does: otherwise version 1, and with it "Same A", would come first.
    const auto group = make_group(column_info(2, {{10, 1}, {cycles_key, 0}}));
    EXPECT_EQ(titles(*group), (std::vector<std::string>{"c0", "c1", "Same B", "Same A"}));

    // Equal in every key: the counters' order stays.
    version_to_hroot_t numbered;
    (void)number_hierarchy(test_table().find_model("TESTCPU")->revisions.begin()->second.roots, nullptr, 0,
                           numbered["TESTCPU"][cpu_revision_key_t::any()]);
    // Two entries with equal contents at different addresses. The comparison must find them
    // equivalent in both directions; deciding by address would make the column order depend on
    // memory layout.
    const counters_t::metric_entry_t first = metric("TESTCPU_metric_top", "T", "N");
    const counters_t::metric_entry_t second = metric("TESTCPU_metric_top", "T", "N");
    const metric_entry_t a{"Alpha Core", &test_cpus().rows()[1], "TESTCPU", cpu_revision_key_t::any(), &top_def,
                           nullptr, &first};
    // Each check below starts from a copy of a and changes one field, so a result can be put down
    // to that field alone.
    metric_entry_t b = a;
    b.counter = &second;
    EXPECT_FALSE(metric_entry_less(a, b, numbered, test_cpus()));
    EXPECT_FALSE(metric_entry_less(b, a, numbered, test_cpus()));
    // Title, then name, byte-wise.
    const counters_t::metric_entry_t lower_title = metric("TESTCPU_metric_top", "S", "Z");
    // The title "S" before "T" decides although the name "Z" comes after "N", which shows that the
    // name is looked at only when the titles are equal.
    b.counter = &lower_title;
    EXPECT_TRUE(metric_entry_less(b, a, numbered, test_cpus()));
    // No row before a row, whatever the row.
    b = a;
    b.cpu_model = nullptr;
    EXPECT_TRUE(metric_entry_less(b, a, numbered, test_cpus()));
    // An entry whose version was never numbered.
    b = a;
    b.version = {3, 0};
    // Swapping the arguments moves the failure from the b side to the a side, so each side has its
    // own check and neither relies on the other having been numbered.
    expect_assertion([&] { (void)metric_entry_less(a, b, numbered, test_cpus()); }, "vit != b_version_to_hroot.end()");
    expect_assertion([&] { (void)metric_entry_less(b, a, numbered, test_cpus()); }, "vit != a_version_to_hroot.end()");
    b = a;
    // The version is known again, but the tree of TESTCPU has no node for same_b, so the lookup
    // fails one level further down, at the definition.
    b.definition = &same_b_def;
    expect_assertion([&] { (void)metric_entry_less(a, b, numbered, test_cpus()); }, "pit != vit->second.end()");
}

// ---------------------------------------------------------------------------
// Cells

TEST(MetricCells, ScalingInDoubleWithSaturation) {
    // Echoes column 0, the column that the triple scales, so the cell is the scaled value itself.
    const echo_processor_t echo_scaled(0);
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const scaling_triple_t triple{0, 1, 2};
    // The value is column 0 times column 1 divided by column 2: 7 x 10 / 4 = 17.5 gives 17, and
    // -17.5 gives -17. 2^62 x 2 is 2^63, one more than int64 can hold, and has to be clamped
    // before the cast, as C++ leaves the conversion of an out-of-range double undefined. A divisor
    // of 0 or a negative factor gives the empty cell.
    const struct {
        const char* name;
        std::vector<std::int64_t> row;
        cell_value_t expected;
    } cases[] = {
        {"7 x 10 / 4 truncates", {7, 10, 4}, cell_value_t(std::int64_t{17})},
        {"negative truncates toward zero", {-7, 10, 4}, cell_value_t(std::int64_t{-17})},
        {"divisor 0", {7, 10, 0}, cell_value_t()},
        {"divisor negative", {7, 10, -1}, cell_value_t()},
        {"multiplier negative", {7, -1, 1}, cell_value_t()},
        {"product at 2^63", {std::int64_t{1} << 62, 2, 1}, cell_value_t(max)},
        {"product far above", {max, max, 1}, cell_value_t(max)},
        {"product at -2^63", {min, 1, 1}, cell_value_t(min)},
        {"product below", {min, 4, 1}, cell_value_t(min)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_scaled_metric(echo_scaled, std::span(&triple, 1), c.row), c.expected) << c.name;
    }
    // An index beyond the row.
    const scaling_triple_t beyond{0, 1, 3};
    EXPECT_EQ(evaluate_scaled_metric(echo_scaled, std::span(&beyond, 1), std::vector<std::int64_t>{1, 1, 1}),
              cell_value_t());
    // Every triple reads the row as handed in: the second reads the original
    // 7, not the 17 the first stored.
    const echo_processor_t echo_second(3);
    // The second triple scales column 3 with the same multiplier and divisor, 2 x 10 / 4 = 5, and
    // echo_second reads that column.
    const std::vector<scaling_triple_t> two{{0, 1, 2}, {3, 1, 2}};
    const std::vector<std::int64_t> row{7, 10, 4, 2};
    EXPECT_EQ(evaluate_scaled_metric(echo_second, two, row), cell_value_t(std::int64_t{5}));
    EXPECT_EQ(row[0], 7) << "the row itself is not changed";
}

TEST(MetricCells, PercentOfTotal) {
    const std::unordered_set<std::uint64_t> set{0, 2};
    // Only columns 0 and 2 count: 1 + 3 = 4 of 10 + 30 = 40, while the 50 and 99 of column 1 are
    // left out. A sum of 0 gives the empty cell here, unlike the sample share, where 0 of 4 is
    // 0.0.
    const struct {
        const char* name;
        std::vector<std::int64_t> totals;
        std::vector<std::int64_t> row;
        cell_value_t expected;
    } cases[] = {
        {"sum over the set", {10, 99, 30}, {1, 50, 3}, cell_value_t::make_number_percent(4, 40)},
        {"row sums to 0", {10, 0, 30}, {0, 5, 0}, cell_value_t()},
        {"positive over zero total", {0, 5, 0}, {1, 5, 2}, cell_value_t()},
        {"negative sum", {10, 0, 30}, {-3, 0, 1}, cell_value_t()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metric_percent_of_total(set, c.totals, c.row), c.expected) << c.name;
    }
    // An empty set sums to 0 and so ends in the same empty cell as a row without events.
    EXPECT_EQ(metric_percent_of_total({}, std::vector<std::int64_t>{1}, std::vector<std::int64_t>{1}), cell_value_t());
    // A span too short for the set: no value, no read beyond it.
    EXPECT_EQ(metric_percent_of_total(set, std::vector<std::int64_t>{1, 1, 1}, std::vector<std::int64_t>{1}),
              cell_value_t());
    // Index 3 lies inside the totals but beyond the row, so both spans have to be checked and not
    // just the first.
    EXPECT_EQ(samples_percent_of_total(3, std::vector<std::int64_t>{1, 1, 1, 1}, std::vector<std::int64_t>{1}),
              cell_value_t());
}

TEST(MetricCells, SamplesPercentOfTotal) {
    // The value and the total sit in column 1, with a 0 before them, so reading the wrong column
    // would give the empty cell.
    const auto share = [](std::int64_t v, std::int64_t t) {
        return samples_percent_of_total(1, std::vector<std::int64_t>{0, t}, std::vector<std::int64_t>{0, v});
    };
    EXPECT_EQ(share(1, 3), cell_value_t(1.0 / 3.0 * 100.0));
    // EXPECT_DOUBLE_EQ accepts a difference of up to 4 units in the last place, so this checks the
    // size of the number and not the order of division and multiplication.
    EXPECT_DOUBLE_EQ(share(1, 3).get<double>(), 33.333333333333336);
    EXPECT_EQ(share(2, 4), cell_value_t(50.0));
    // No samples out of some is a real share of 0.0. The cell is empty only for a negative value
    // or a total that is not positive.
    EXPECT_EQ(share(0, 4), cell_value_t(0.0));
    EXPECT_EQ(share(-1, 4), cell_value_t());
    EXPECT_EQ(share(1, 0), cell_value_t());
    EXPECT_EQ(share(1, -2), cell_value_t());
}

TEST_F(MetricsGroup, CellsOfTheThreeColumnRanges) {
    // Event key 10 is normalised by key 11 and sampled on key 12, so the triple is value column 1,
    // multiplier column 3 and divisor column 2.
    vm_t scaled{{{0x4, event(10, 11)}}, 12, 5000, 1000};
    counters.metrics.push_back(metric("TESTCPU_metric_top", "Metrics", "Top", scaled));
    // columns: 0 samples, 1 key 10 (scaled), 2 key 11 (divisor), 3 key 12
    // (sampling, the multiplier)
    const auto group = make_group(column_info(4, {{10, 1}, {11, 2}, {12, 3}}, 0));
    // 4 counter columns, 1 metric, 1 percent column and the sample share: the metric is index 4,
    // the percent column 5 and the share 6.
    ASSERT_EQ(group->column_count(), 7U);
    const std::vector<std::int64_t> totals{4, 70, 40, 100};
    const std::vector<std::int64_t> row{1, 7, 4, 10};
    // A counter column returns the number from the row as it stands, negative ones included; the
    // rules about sign apply to the computed columns only.
    EXPECT_EQ(group->get_value(1, totals, std::vector<std::int64_t>{0, -5, 0, 0}), cell_value_t(std::int64_t{-5}));
    // Column 1 is scaled to 7 x 10 / 4 = 17.5 and cut to 17 before the processor reads it.
    EXPECT_EQ(group->get_value(4, totals, row), cell_value_t(std::int64_t{17}));
    EXPECT_EQ(group->get_value(4, totals, std::vector<std::int64_t>{1, 7, 0, 10}), cell_value_t());
    // The percent column uses the unscaled counts, 7 of 70, and not the 17 that the metric shows.
    EXPECT_EQ(group->get_value(5, totals, row), cell_value_t::make_number_percent(7, 70));
    EXPECT_EQ(group->get_value(6, totals, row), cell_value_t(25.0));
    // An empty row is the empty cell, even beyond the columns.
    EXPECT_EQ(group->get_value(99, totals, {}), cell_value_t());
    // Index 7 fails only because the row has content: the test for an empty row comes before the
    // check of the index.
    expect_assertion([&] { (void)group->get_value(7, totals, row); }, "Invalid column index");
}

// ---------------------------------------------------------------------------
// Sample accounting

class MetricsAccounting : public MetricsGroup {
protected:
    MetricsAccounting() {
        // Strobed: sampling key 10 (column 1, limit 3000), event key 11
        // (column 2), return counter key 13 (column 4). Event-based:
        // sampling key 12 (column 3).
        vm_t strobed{{{0x4, event(11)}, {0x10, event(13)}}, 10, 5000, 1000};
        vm_t ebs{{{0x4, event(12)}}, 12, 0, 0, true};
        counters.metrics.push_back(metric("TESTCPU_metric_top", "Metrics", "Top", strobed));
        counters.metrics.push_back(metric("TESTCPU_metric_mpki", "Metrics", "Mpki", ebs));
        per_group_column_info_t info = column_info(5, {{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 0);
        // Has to be set before make_group, which copies the column information.
        info.return_counter_columns = {4};
        group = make_group(info);
    }

    // Accounts one sample, given as pairs of column and value, into totals and a row that both
    // start at zero. The two must then be equal, since a sample adds the same amounts to both. The
    // call is expected to return true even for a sample that adds nothing.
    std::vector<std::int64_t> account(const std::vector<std::pair<std::uint64_t, std::int64_t>>& sample,
                                      const sample_accounting_t& accounting = {}) const {
        std::vector<std::int64_t> totals(5, 0);
        std::vector<std::int64_t> row(5, 0);
        EXPECT_TRUE(group->account_sample(sample, accounting, totals, row));
        EXPECT_EQ(totals, row);
        return row;
    }

    std::unique_ptr<backtrace_report_group_metrics_t> group;
};

TEST_F(MetricsAccounting, EbsAndStrobedRules) {
    using row_t = std::vector<std::int64_t>;
    // The fields are the threshold for return counters, whether the leaf changed, and an optional
    // counter of refused samples. A default-made one acts with a threshold of 1, as the return
    // counter cases show.
    const sample_accounting_t threshold_2{2, false, nullptr};
    const sample_accounting_t leaf_changed{1, true, nullptr};
    // The sample column gets 1 plus the value of its pair, so (0, 2) adds 3. Event-based samples
    // take values as they are, even negative ones. For strobed samples a negative value or a
    // period above 3000 discards everything, while a return counter over its threshold or a
    // changed leaf keeps the sample count and drops the rest.
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::int64_t>> sample;
        sample_accounting_t accounting;
        row_t expected;
    } cases[] = {
        {"ebs with the sample column: 1 plus its value", {{0, 2}, {3, 40}, {none, 9}}, {}, {3, 0, 0, 40, 0}},
        {"ebs without the sample column", {{3, 40}}, {}, {0, 0, 0, 40, 0}},
        {"ebs with a negative value still adds", {{0, 0}, {3, -4}}, {}, {1, 0, 0, -4, 0}},
        {"strobed: everything", {{0, 0}, {1, 1000}, {2, 5}}, {}, {1, 1000, 5, 0, 0}},
        {"strobed without the sample column", {{1, 1000}, {2, 5}}, {}, {0, 1000, 5, 0, 0}},
        {"strobed, only the sample column", {{0, 1}}, {}, {0, 0, 0, 0, 0}},
        {"strobed, a negative value", {{0, 0}, {1, 1000}, {2, -1}}, {}, {0, 0, 0, 0, 0}},
        {"strobed at the period limit", {{0, 0}, {1, 3000}}, {}, {1, 3000, 0, 0, 0}},
        {"strobed over the period limit", {{0, 0}, {1, 3001}, {2, 5}}, {}, {0, 0, 0, 0, 0}},
        {"return counter 2 over threshold 1", {{0, 0}, {1, 1000}, {4, 2}}, {}, {1, 0, 0, 0, 0}},
        {"return counter 2 at threshold 2", {{0, 0}, {1, 1000}, {4, 2}}, threshold_2, {1, 1000, 0, 0, 2}},
        {"leaf changed: the sample count only", {{0, 0}, {1, 1000}, {2, 5}}, leaf_changed, {1, 0, 0, 0, 0}},
        {"no pairs", {}, {}, {0, 0, 0, 0, 0}},
        {"only pairs without a column", {{none, 5}, {none, -1}}, {}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(account(c.sample, c.accounting), c.expected);
    }
    // Discarding a strobed sample by these rules is normal work and is not logged; a mix of the
    // two kinds is what brings a warning.
    EXPECT_TRUE(log.texts(logging::log_level_t::warn).empty());
}

TEST_F(MetricsAccounting, AMixedSampleIsLoggedOnceAndAddsNothing) {
    // Atomic, and owned by the caller, so that one count can cover a whole load. It also decides
    // about logging: only the refusal that finds it at 0 writes the details.
    std::atomic<std::uint64_t> refused{0};
    const sample_accounting_t accounting{1, false, &refused};
    // Column 3 is event-based and column 1 is strobed. The sample fits neither set of rules, so
    // nothing of it is added, not even its sample count.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> mixed{{0, 0}, {3, 40}, {1, 1000}, {none, 7}};
    EXPECT_EQ(account(mixed, accounting), (std::vector<std::int64_t>(5, 0)));
    const std::vector<std::string> expected = {
        "Unexpected mix of EBS and strobing metrics counters: [(column 0, value 0), (column 3, value 40), (column 1, "
        "value 1000), (column none, value 7)]",
        "    CYC: (column 0, value 0)", "    EBS: (column 3, value 40)", "    STR: (column 1, value 1000)",
        "    STR: (column none, value 7)"};
    // After the summary each pair has a line with its kind: CYC for the sample column, EBS for a
    // column in the event-based set and STR for the rest, which includes the pair without a
    // column.
    EXPECT_EQ(log.texts(logging::log_level_t::warn), expected);
    // Later ones of the same load are only counted; the next sample is
    // accounted as usual.
    EXPECT_EQ(account(mixed, accounting), (std::vector<std::int64_t>(5, 0)));
    EXPECT_EQ(refused.load(), 2U);
    EXPECT_EQ(log.texts(logging::log_level_t::warn).size(), expected.size());
    // A count above 0 must not block later samples. This one is purely event-based and has no pair
    // for the sample column, so only column 3 changes.
    EXPECT_EQ(account({{3, 1}}, accounting), (std::vector<std::int64_t>{0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace corlith::analysis::report
