// Loading the samples of a backtrace report group from report databases
// written with the report database writer and the report sample record
// writer: threads, filters, grouping, annotations, failures and depth.

#include "analysis/report/generation/backtrace_sample_loading.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "analysis/core/capture_layout.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "db/codec/codec.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"
#include "modules/analysis/src/report/report_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using profile::column_value_t;
using profile::global_symbol_uid_t;
using logging::log_level_t;
using logging::log_sink_t;
using logging::scoped_log_sink_t;

// Serves as the directory key under the samples directory when make_report writes a report; load()
// looks up the same group by the enum value cast to 32 bits.
constexpr std::uint64_t periodic = static_cast<std::uint64_t>(profiling_report_group_t::periodic_sampling);

global_symbol_uid_t uid(std::uint64_t value) { return static_cast<global_symbol_uid_t>(value); }

// The text is matched as a substring, so the full message may carry more around it. Only
// assertion_failure_t is caught here: another exception type leaves the helper and fails the test
// through the framework.
void expect_assertion(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no assertion failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

// Frames run from the leaf outwards: frames[0] is the function that was executing and the last
// entry is its outermost caller. Values are pairs of a column number and the amount for that
// column.
struct sample_t {
    std::int64_t timestamp = 0;
    std::uint32_t core = 1;
    std::vector<backtrace_frame_t> frames;
    std::vector<column_value_t> values;
    /// Written instead of a record made from the fields when not empty.
    std::vector<std::uint8_t> raw;
};

/// vm -> thread -> samples.
using streams_t = std::map<std::uint64_t, std::map<std::uint64_t, std::vector<sample_t>>>;

class recording_progress_t final : public sample_load_progress_t {
public:
    // Keeps every reported pair in call order, so a test can read the last one as the final state,
    // or take an empty list as proof that no step was begun.
    void begin_step(simple_progress_step_t step, std::uint64_t done, std::uint64_t total) override {
        EXPECT_EQ(step, simple_progress_step_t::working);
        steps.emplace_back(done, total);
    }
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}

    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
};

class recording_log_t final : public log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, log_level_t level, const std::int64_t&, const source_location_t&, const char* text,
               std::size_t length) override {
        // Thread tasks may log at the same time, hence the lock around the append. The text is
        // copied by its length, so the sink needs neither a terminating null nor the buffer after
        // the call returns.
        std::lock_guard lock(mutex);
        lines.emplace_back(level, std::string(text, length));
    }
    std::mutex mutex;
    std::vector<std::pair<log_level_t, std::string>> lines;
};

/// A canonical text of loaded samples: rows and totals in key order, each
/// tree node with its path, self and total values, without recursion.
std::string dump(const samples_data_t& data) {
    std::ostringstream out;
    // An ordered copy of the per-function rows. Without it the text would follow the iteration
    // order of the source container, and two equal results could print differently.
    std::map<std::uint64_t, std::vector<std::int64_t>> rows;
    for (const auto& [key, row] : data.per_function_values) {
        rows.emplace(static_cast<std::uint64_t>(key), row);
    }
    auto values = [&](const std::vector<std::int64_t>& v) {
        out << '[';
        for (const std::int64_t x : v) {
            out << x << ' ';
        }
        out << ']';
    };
    for (const auto& [key, row] : rows) {
        out << "row " << key;
        values(row);
        out << '\n';
    }
    out << "totals";
    values(data.totals);
    out << '\n';
    for (const auto& [key, root] : data.call_path_roots) {
        // A key part that is not set prints as "-", which keeps it apart from a real value of 0: a
        // root for core 0 starts with "0", a root not split by core with "-".
        out << "root " << (key.core ? std::to_string(static_cast<std::uint32_t>(*key.core)) : "-") << ' '
            << (key.process_id ? std::to_string(static_cast<std::uint64_t>(*key.process_id)) : "-") << ' '
            << (key.thread_uid ? std::to_string(static_cast<std::uint64_t>(*key.thread_uid)) : "-") << '\n';
        // An explicit stack replaces recursion, so the depth of the tree costs heap memory and not
        // call stack. The node pointers are borrowed from the tree, which has to stay alive for
        // the whole walk.
        std::vector<std::pair<const callpath_tree_node_t*, std::string>> pending{{root.get(), ""}};
        while (!pending.empty()) {
            // The pair is copied, not bound by reference, because pop_back destroys the element
            // while node and path are still needed below.
            auto [node, path] = pending.back();
            pending.pop_back();
            out << "  " << path;
            values(node->self);
            values(node->total);
            out << '\n';
            std::vector<global_symbol_uid_t> keys(node->child_order.begin(), node->child_order.end());
            // Sorting through reverse iterators leaves the keys in descending order. The stack
            // gives back the last one pushed first, so children 1, 2, 3 are pushed as 3, 2, 1 and
            // printed as 1, 2, 3. It also makes the text independent of the order in child_order.
            std::sort(keys.rbegin(), keys.rend());
            for (const global_symbol_uid_t key : keys) {
                // Looking the child up with at() makes the dump throw if child_order names a key
                // that children does not hold.
                pending.emplace_back(node->children.at(key).get(),
                                     path + "/" + std::to_string(static_cast<std::uint64_t>(key)));
            }
        }
    }
    return out.str();
}

/// The node reached from `root` along `path`, or null.
const callpath_tree_node_t* follow(const callpath_tree_node_t& root, const std::vector<std::uint64_t>& path) {
    const callpath_tree_node_t* node = &root;
    // An empty path yields the root itself. The lookup uses find, so a missing step ends in null
    // for the test to assert on instead of throwing.
    for (const std::uint64_t key : path) {
        const auto it = node->children.find(uid(key));
        if (it == node->children.end()) {
            return nullptr;
        }
        node = it->second.get();
    }
    return node;
}

// Each test starts from the capture, symbols and options set up in the constructor, adjusts
// options or metadata, writes a small database with make_report and reads it back with load. The
// members are public and not protected because the last test calls load through a plain
// BacktraceSampleLoad pointer from a thread function, which protected access would not allow.
class BacktraceSampleLoad : public ::testing::Test {
public:
    BacktraceSampleLoad() {
        fs::create_directories(capture.capture.database_directory());
        // Process 1 "prog": main thread 11 and thread 12. Process 2: thread
        // 21. Threads 100.. are extra threads of process 3.
        std::string xml =
            "<?xml version=\"1.0\"?><applications>"
            "<process uid=\"1\" pid=\"100\" name=\"prog\"><thread uid=\"11\" tid=\"100\"/>"
            "<thread uid=\"12\" tid=\"101\"/></process>"
            "<process uid=\"2\" pid=\"200\" name=\"other\"><thread uid=\"21\" tid=\"200\"/></process>"
            "<process uid=\"3\" pid=\"300\" name=\"many\">";
        // Gives process 3 the thread uids 100 to 163 with tids 300 to 363, enough for the tests
        // that spread samples over 64 threads.
        for (int t = 0; t < 64; ++t) {
            xml += "<thread uid=\"" + std::to_string(100 + t) + "\" tid=\"" + std::to_string(300 + t) + "\"/>";
        }
        xml += "</process></applications>";
        test::write_text_file(capture.capture.database_directory() / "applications.xml", xml);
        capture.write_database(0);
        result = capture.result(false);
        const std::atomic<bool> cancel{false};
        const_map = images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);

        // Uids 1, 2, 3 and 6 are program code, 4 and 5 the library frames at the outer end of a
        // main and a started thread. Uid 0 is left out on purpose of this table: tests use it for
        // frames that belong to no known function.
        add_symbol(1, "prog", "hot");
        add_symbol(2, "prog", "warm");
        add_symbol(3, "prog", "main");
        add_symbol(4, "libc.so.6", "__libc_start_main");
        add_symbol(5, "libpthread.so.0", "start_thread");
        add_symbol(6, "prog", "worker");
        // Threads missing from this set are not loaded at all, so a test that writes samples for a
        // new thread uid has to add it here as well.
        options.filter.selected_threads = {11, 12, 21};
        for (int t = 0; t < 64; ++t) {
            options.filter.selected_threads.insert(100 + t);
        }
    }

    // Every symbol points at the one shared record member, so the fixture has to outlive the
    // reports built from it. Symbols must be added before make_report, which takes its own copy of
    // the table.
    void add_symbol(std::uint64_t id, std::string image, std::string name) {
        profile_symbol_t& symbol = add_report_symbol(metadata, uid(id), global_symbol_uid_t::unknown,
                                                     std::move(image), std::move(name));
        symbol.symbol_record = &record;
    }

    static std::vector<std::uint8_t> encode(const sample_t& sample) {
        // Raw bytes go into the database unchanged, which lets a test store records the sample
        // writer would not produce. Since empty means "not set", a record of zero bytes cannot be
        // requested this way.
        if (!sample.raw.empty()) {
            return sample.raw;
        }
        profile::mapped_sample_t mapped;
        mapped.frames = sample.frames;
        mapped.values = sample.values;
        // The buffer is first sized for the largest record these counts can need and then cut to
        // the length the writer returns. Without the cut, unused bytes at the end would be stored
        // as part of the record.
        std::vector<std::uint8_t> bytes(
            profile::report_sample_record_max_size(mapped.frames.size(), mapped.values.size()));
        bytes.resize(profile::write_report_sample_record(bytes, sample.core, mapped));
        return bytes;
    }

    /// A report whose group 2 (and `extra_groups` in its column table only)
    /// holds `streams`, with two columns unless `column_count` says else.
    std::unique_ptr<backtrace_report_t> make_report(const streams_t& streams, std::uint64_t column_count = 2,
                                                    std::vector<profiling_report_group_t> extra_groups = {}) {
        // The counter gives every report of a test its own directory, report0, report1 and so on,
        // so that several reports can exist side by side.
        const auto dir = scratch.path() / ("report" + std::to_string(databases++));
        fs::create_directories(dir);
        {
            // The block ends the life of the writer, its directories and its streams before the
            // same two files are opened for reading below.
            const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
            const auto samples = writer->add_directory(report_db::report_root_type_key_t::samples);
            const auto group = samples.add_directory(periodic);
            for (const auto& [vm, threads] : streams) {
                const auto vm_directory = group.add_directory(vm);
                for (const auto& [thread, list] : threads) {
                    auto stream = vm_directory.open_stream(thread);
                    // The sequence restarts at 0 for each thread's stream and grows by one per
                    // record, in the order of the list. The tests list their samples with
                    // ascending timestamps.
                    std::uint64_t sequence = 0;
                    for (const sample_t& sample : list) {
                        const std::vector<std::uint8_t> bytes = encode(sample);
                        (void)stream->write_record(sample.timestamp, sequence++, {}, bytes);
                    }
                    stream->close();
                }
            }
            writer->close();
        }
        auto root = std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir / "index.db", dir / "data.db"));
        // The result is dereferenced unchecked because the samples directory is added above in
        // every case, even when streams is empty.
        const auto samples_id = *root->find_top_directory(report_db::report_root_type_key_t::samples);
        auto view = open_directory_view(*root, samples_id);
        auto tracker = std::make_unique<images::warning_tracker_t>();
        // The map is handed the tracker by reference. Moving the owning pointers into the report
        // later does not move the tracker object itself, so that reference keeps its target.
        auto map = std::make_unique<images::image_map_t>(*tracker, const_map,
                                                         std::make_shared<images::image_map_mutable_state_t>());
        std::unordered_map<profiling_report_group_t, per_group_column_info_t> columns;
        per_group_column_info_t info;
        // A column count of 0 leaves the column table of the group empty; the group itself is
        // still listed.
        for (std::uint64_t c = 0; c < column_count; ++c) {
            column_properties_t column;
            column.title = "Column " + std::to_string(c);
            info.columns.emplace(c, std::move(column));
        }
        info.column_count = column_count;
        columns.emplace(profiling_report_group_t::periodic_sampling, info);
        // These groups get columns but no directory in the database, which produces a report that
        // lists a group it cannot load.
        for (const profiling_report_group_t extra : extra_groups) {
            columns.emplace(extra, info);
        }
        // The report owns a copy of the symbol table as it is now. Later changes to the fixture's
        // metadata do not reach a report that already exists.
        report_profile_metadata_t copy;
        copy.symbols = metadata.symbols;
        return std::make_unique<backtrace_report_t>(result->metadata, std::move(root), std::move(view),
                                                    std::move(tracker), std::move(map), std::move(copy),
                                                    std::move(columns), std::set<warning_t>{});
    }

    // The options are read at the time of the call, so one report can be loaded repeatedly under
    // different filters and groupings. The returned pointer stays null when the load ends without
    // a result, as after a cancellation. Progress steps are collected in the fixture and add up
    // over the loads of one test.
    std::unique_ptr<samples_data_t> load(backtrace_report_t& report, std::uint64_t workers = 2,
                                         profiling_report_group_t group = profiling_report_group_t::periodic_sampling) {
        simple_thread_executor_t executor(factory, workers);
        std::unique_ptr<samples_data_t> data;
        samples_report_group_t* found = report.find_group(static_cast<std::uint32_t>(group));
        EXPECT_NE(found, nullptr);
        found->load_sample_data(data, executor, progress, cancellation, options);
        return data;
    }

    // Column 0 is always 1 and column 1 holds the cycles, so every summed pair reads as number of
    // samples and cycles: two samples of 100 cycles give {2, 200}. All frames get address 4; tests
    // that need other addresses change them afterwards.
    static sample_t sample(std::int64_t timestamp, std::vector<std::uint64_t> frames, std::int64_t cycles,
                           std::uint32_t core = 1) {
        sample_t s;
        s.timestamp = timestamp;
        s.core = core;
        for (const std::uint64_t frame : frames) {
            s.frames.push_back(backtrace_frame_t{uid(frame), 4, false});
        }
        s.values = {{0, 1}, {1, cycles}};
        return s;
    }

    // Members are initialised in the order of declaration, and capture builds its path from
    // scratch, so scratch has to come first.
    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    std::unique_ptr<db_generation_result_t> result;
    images::warning_tracker_t warnings;
    std::shared_ptr<const images::const_image_map_interface_t> const_map;
    images::function_record_t record;
    report_profile_metadata_t metadata;
    sample_load_options_t options;
    profile::test::recording_factory_t factory;
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    int databases = 0;
};

TEST_F(BacktraceSampleLoad, RowsTotalsAndPathsOfTwoThreads) {
    // Main thread: hot <- warm <- main <- libc; the root cut keeps main.
    // Thread 12: worker <- start_thread.
    auto report = make_report({{0,
                                {{11,
                                  {sample(10, {1, 2, 3, 4}, 100), sample(20, {1, 2, 3, 4}, 100),
                                   sample(30, {2, 3, 4}, 50)}},
                                 {12, {sample(15, {6, 5}, 7)}}}}});
    const auto data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->has_call_paths);
    // Only the leaf function of a sample gets a row. Symbol 1 is the leaf of two samples with 100
    // cycles each, hence {2, 200}; the callers 3, 4 and 5 have no row, which the size of 3 below
    // confirms.
    EXPECT_EQ(data->per_function_values.at(uid(1)), (std::vector<std::int64_t>{2, 200}));
    EXPECT_EQ(data->per_function_values.at(uid(2)), (std::vector<std::int64_t>{1, 50}));
    EXPECT_EQ(data->per_function_values.at(uid(6)), (std::vector<std::int64_t>{1, 7}));
    EXPECT_EQ(data->per_function_values.size(), 3U);
    // Four samples over both threads: 100 + 100 + 50 + 7 = 257 cycles.
    EXPECT_EQ(data->totals, (std::vector<std::int64_t>{4, 257}));
    ASSERT_EQ(data->call_path_roots.size(), 2U);
    // With the default options only the thread part of the root key is set, so each thread gets
    // one tree.
    const auto& main_root =
        *data->call_path_roots.at(call_path_root_key_t{std::nullopt, std::nullopt, unique_thread_id_t{11}});
    EXPECT_EQ(main_root.children.size(), 1U);
    const callpath_tree_node_t* hot = follow(main_root, {3, 2, 1});
    ASSERT_NE(hot, nullptr);
    EXPECT_EQ(hot->self, (std::vector<std::int64_t>{2, 200}));
    const callpath_tree_node_t* warm = follow(main_root, {3, 2});
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(warm->self, (std::vector<std::int64_t>{1, 50}));
    // The total of a node includes its children: one own sample of 50 cycles plus the two of its
    // child hot give {3, 250}.
    EXPECT_EQ(warm->total, (std::vector<std::int64_t>{3, 250}));
    EXPECT_EQ(main_root.total, (std::vector<std::int64_t>{3, 250}));
    // The libc start frame is cut from the outer end, so symbol 3 sits directly under the root.
    // The start_thread frame of the other thread is kept and heads its path as 5, 6.
    EXPECT_EQ(follow(main_root, {4}), nullptr);
    const auto& worker_root =
        *data->call_path_roots.at(call_path_root_key_t{std::nullopt, std::nullopt, unique_thread_id_t{12}});
    ASSERT_NE(follow(worker_root, {5, 6}), nullptr);
    EXPECT_EQ(follow(worker_root, {5, 6})->self, (std::vector<std::int64_t>{1, 7}));

    // One monitor per thread task, completed at 100 percent; progress counts
    // every thread of the group.
    std::set<std::string> labels;
    for (const auto& entry : factory.records) {
        labels.insert(entry->label);
        EXPECT_TRUE(entry->completed);
        ASSERT_FALSE(entry->percents.empty());
        EXPECT_EQ(entry->percents.back(), 100);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"Accumulating backtrace for 11", "Accumulating backtrace for 12"}));
    ASSERT_FALSE(progress.steps.empty());
    EXPECT_EQ(progress.steps.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
}

// Without top_down the path follows the frames as stored, from the leaf to its callers. The self
// value then lies on the last node of the path, here the outermost caller 3, and not on the node
// of the function that was executing.
TEST_F(BacktraceSampleLoad, BottomUpPathsStartAtTheLeaf) {
    options.top_down = false;
    auto report = make_report({{0, {{11, {sample(10, {1, 2, 3}, 100)}}}}});
    const auto data = load(*report);
    ASSERT_NE(data, nullptr);
    const auto& root = *data->call_path_roots.begin()->second;
    ASSERT_NE(follow(root, {1, 2, 3}), nullptr);
    EXPECT_EQ(follow(root, {1, 2, 3})->self, (std::vector<std::int64_t>{1, 100}));
}

TEST_F(BacktraceSampleLoad, InlinedCodeIsChargedToItsFunctionUnlessInlinesAreAsked) {
    add_symbol(20, "prog", "outer");
    // Uid 21 is code of "inner" inlined into uid 20. The sample below names only 21 and its caller
    // 3; the loader finds the containing function through this link.
    add_report_symbol(metadata, uid(21), uid(20), "prog", "outer", "inner").symbol_record = &record;
    auto report = make_report({{0, {{11, {sample(10, {21, 3}, 9)}}}}});
    auto data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->per_function_values.size(), 1U);
    EXPECT_EQ(data->per_function_values.at(uid(20)), (std::vector<std::int64_t>{1, 9}));
    const auto& root = *data->call_path_roots.begin()->second;
    ASSERT_NE(follow(root, {3, 20}), nullptr);
    EXPECT_EQ(follow(root, {3, 20})->self, (std::vector<std::int64_t>{1, 9}));
    // The sample has been moved up to the containing function, so no node for the inlined code may
    // remain below it.
    EXPECT_TRUE(follow(root, {3, 20})->children.empty());

    options.use_inlines = true;
    // The assignment frees the first result, and the reference root into its tree must not be used
    // from here on; the checks below take a new one.
    data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->per_function_values.size(), 1U);
    EXPECT_EQ(data->per_function_values.at(uid(21)), (std::vector<std::int64_t>{1, 9}));
    const auto& inlined_root = *data->call_path_roots.begin()->second;
    // With inlines on, the containing function becomes a node of its own between caller and
    // inlined code, although no recorded frame names it.
    ASSERT_NE(follow(inlined_root, {3, 20, 21}), nullptr);
    EXPECT_EQ(follow(inlined_root, {3, 20, 21})->self, (std::vector<std::int64_t>{1, 9}));
    // The containing function only passes the sample on to its inlined code.
    EXPECT_TRUE(follow(inlined_root, {3, 20})->self.empty());
    EXPECT_EQ(follow(inlined_root, {3, 20})->total, (std::vector<std::int64_t>{1, 9}));
}

// Three samples with one cycle each, two of thread 11 on cores 0 and 2 and one of thread 21 on
// core 0, are loaded from one report under different flags. Only the options change between the
// loads.
TEST_F(BacktraceSampleLoad, GroupingFlagsKeyTheRoots) {
    const streams_t streams{{0,
                             {{11, {sample(10, {1, 3}, 1, 0), sample(20, {1, 3}, 1, 2)}},
                              {21, {sample(15, {1, 3}, 1, 0)}}}}};
    auto report = make_report(streams);
    options.group_by_thread = true;
    options.group_by_core = true;
    auto data = load(*report);
    ASSERT_NE(data, nullptr);
    std::vector<call_path_root_key_t> keys;
    for (const auto& [key, root] : data->call_path_roots) {
        keys.push_back(key);
    }
    // Roots are ordered by core before thread, which puts thread 21 on core 0 ahead of thread 11
    // on core 2. A combination without samples, such as thread 21 on core 2, gets no root.
    EXPECT_EQ(keys, (std::vector<call_path_root_key_t>{
                        {core_no_t{0}, std::nullopt, unique_thread_id_t{11}},
                        {core_no_t{0}, std::nullopt, unique_thread_id_t{21}},
                        {core_no_t{2}, std::nullopt, unique_thread_id_t{11}},
                    }));

    options.group_by_core = false;
    options.group_by_thread = false;
    data = load(*report);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->call_path_roots.size(), 1U);
    // With all grouping flags off, the samples of both threads fall under one root whose key has
    // no part set.
    const auto& [key, root] = *data->call_path_roots.begin();
    EXPECT_EQ(key, call_path_root_key_t{});
    EXPECT_EQ(root->total, (std::vector<std::int64_t>{3, 3}));

    // Threads 11 and 21 belong to processes 1 and 2, so there are two roots. Grouping by thread is
    // still off, which leaves the thread part of their keys unset.
    options.group_by_process = true;
    data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->call_path_roots.size(), 2U);
    EXPECT_TRUE(data->call_path_roots.contains(call_path_root_key_t{std::nullopt, unique_process_id_t{2}, std::nullopt}));
}

TEST_F(BacktraceSampleLoad, RepeatedStacksCountWhereEachSampleBelongs) {
    // A thread's samples one after another with the same frames share the
    // path they were filtered to, but only under the same root.
    sample_t elsewhere = sample(20, {1, 3}, 10);
    // The symbols stay the same while the leaf address differs from the usual 4, so the frames are
    // not equal and yet lead to the same path.
    elsewhere.frames[0].address = 8;
    struct expected_t {
        std::optional<core_no_t> core;
        std::vector<std::uint64_t> path;
        std::vector<std::int64_t> self;
    };
    struct case_t {
        const char* name;
        bool by_core;
        bool top_down;
        std::vector<sample_t> samples;
        std::vector<expected_t> expected;
        std::vector<std::int64_t> totals;
    };
    // The cycles of attributed samples are mostly distinct powers of ten, so a sum tells which
    // samples went into it: 101 on core 0 is 1 + 100, without the 10 of core 2. Samples with uid 0
    // frames must neither be counted nor inherit the path of the sample before them, so that case
    // ends at 11 cycles and not at 26.
    const std::vector<case_t> cases = {
        {"cores apart",
         true,
         true,
         {sample(10, {1, 3}, 1, 0), sample(20, {1, 3}, 10, 2), sample(30, {1, 3}, 100, 0)},
         {{core_no_t{0}, {3, 1}, {2, 101}}, {core_no_t{2}, {3, 1}, {1, 10}}},
         {3, 111}},
        {"an unattributed sample between",
         false,
         true,
         {sample(10, {1, 3}, 1), sample(20, {0, 0}, 5), sample(30, {1, 3}, 10), sample(40, {0, 0}, 5),
          sample(50, {0, 0}, 5)},
         {{std::nullopt, {3, 1}, {2, 11}}},
         {2, 11}},
        {"back and forth",
         false,
         true,
         {sample(10, {1, 3}, 1), sample(20, {2, 3}, 10), sample(30, {1, 3}, 100), sample(40, {1, 3}, 1000)},
         {{std::nullopt, {3, 1}, {3, 1101}}, {std::nullopt, {3, 2}, {1, 10}}},
         {4, 1111}},
        {"the same symbols at other addresses",
         false,
         true,
         {sample(10, {1, 3}, 1), elsewhere, sample(30, {1, 3}, 100)},
         {{std::nullopt, {3, 1}, {3, 111}}},
         {3, 111}},
        {"bottom up",
         false,
         false,
         {sample(10, {1, 3}, 1), sample(20, {1, 3}, 10), sample(30, {2, 3}, 100)},
         {{std::nullopt, {1, 3}, {2, 11}}, {std::nullopt, {2, 3}, {1, 100}}},
         {3, 111}},
    };
    for (const case_t& c : cases) {
        // The options belong to the fixture and survive from one case to the next, so each case
        // sets both flags it depends on.
        options.group_by_core = c.by_core;
        options.top_down = c.top_down;
        auto report = make_report({{0, {{11, c.samples}}}});
        const auto data = load(*report);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(data->totals, c.totals) << c.name;
        for (const expected_t& e : c.expected) {
            // Looked up with find and not with at, so that a missing root fails with the name of
            // the case instead of an exception.
            const auto root = data->call_path_roots.find(call_path_root_key_t{e.core, std::nullopt, unique_thread_id_t{11}});
            ASSERT_NE(root, data->call_path_roots.end()) << c.name;
            const callpath_tree_node_t* node = follow(*root->second, e.path);
            ASSERT_NE(node, nullptr) << c.name;
            EXPECT_EQ(node->self, e.self) << c.name;
        }
    }
}

TEST_F(BacktraceSampleLoad, ManyStacksOfOneThreadCountAsSpreadOverThreads) {
    // More distinct stacks than a thread keeps filtered, in one thread's
    // stream and spread over 64 threads: one root either way, the same sums.
    std::mt19937_64 random(3);
    const std::vector<std::uint64_t> symbols{1, 2, 6};
    std::vector<sample_t> samples;
    for (std::int64_t s = 0; s < 1200; ++s) {
        // One to four frames out of three symbols allow 3 + 9 + 27 + 81 = 120 different stacks.
        // The generator has a fixed seed, so every run sees the same samples.
        std::vector<std::uint64_t> frames(1 + random() % 4);
        for (auto& frame : frames) {
            frame = symbols[random() % symbols.size()];
        }
        frames.push_back(5);  // start_thread
        samples.push_back(sample(10 * (s + 1), frames, 1 + s % 7, static_cast<std::uint32_t>(random() % 2)));
        // About a third of the samples are followed by an identical one 5 ticks later. The next
        // regular sample is 10 ticks after the original, so the list stays in time order.
        if (random() % 3 == 0) {
            samples.push_back(samples.back());
            samples.back().timestamp += 5;
        }
    }
    streams_t one;
    streams_t spread;
    // Both layouts hold the same samples. The round robin puts sample 0 on thread 100, sample 1 on
    // 101 and sample 64 on 100 again; each thread's list keeps its time order, but a repeated
    // stack now lands on the neighbouring thread.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        one[0][100].push_back(samples[i]);
        spread[0][100 + i % 64].push_back(samples[i]);
    }
    // With thread grouping on, the two layouts would have different root keys and their dumps
    // could not be equal.
    options.group_by_thread = false;
    for (const bool by_core : {false, true}) {
        options.group_by_core = by_core;
        auto one_report = make_report(one);
        auto spread_report = make_report(spread);
        const auto from_one = load(*one_report);
        const auto from_spread = load(*spread_report);
        ASSERT_NE(from_one, nullptr);
        ASSERT_NE(from_spread, nullptr);
        EXPECT_EQ(from_one->call_path_roots.size(), by_core ? 2U : 1U);
        EXPECT_EQ(dump(*from_one), dump(*from_spread)) << "by core " << by_core;
        std::int64_t cycles = 0;
        for (const sample_t& s : samples) {
            cycles += s.values[1].value;
        }
        // The sums are worked out from the input as well, because equal dumps alone would not
        // reveal a mistake that both loads share.
        EXPECT_EQ(from_one->totals, (std::vector<std::int64_t>{static_cast<std::int64_t>(samples.size()), cycles}));
    }
}

TEST_F(BacktraceSampleLoad, TheTimeWindowAndTheCoreFilterSelectSamples) {
    auto report = make_report({{0,
                                {{11,
                                  {sample(10, {1, 3}, 1, 0), sample(20, {1, 3}, 10, 1), sample(30, {1, 3}, 100, 0),
                                   sample(40, {1, 3}, 1000, 1)}}}}});
    struct case_t {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        // No value means no core filter. A map selects cores per vm, so a vm it does not mention
        // has none selected: listing cores 0 and 1 for vm 7 drops every sample of vm 0.
        std::optional<std::map<std::uint64_t, std::unordered_set<std::uint32_t>>> cores;
        std::int64_t cycles;
    };
    const std::int64_t no_end = std::numeric_limits<std::int64_t>::max();
    // Both ends of the window count as inside: 20..30 keeps the samples at 20 and 30, 10 + 100 =
    // 110 cycles. Core 1 of vm 0 keeps 10 + 1000 = 1010.
    const case_t cases[] = {
        {"everything", -1, no_end, std::nullopt, 1111},
        {"window 20..30", 20, 30, std::nullopt, 110},
        {"first entry after the end", -1, 5, std::nullopt, 0},
        {"core 1 of vm 0", -1, no_end, std::map<std::uint64_t, std::unordered_set<std::uint32_t>>{{0, {1}}}, 1010},
        {"cores of another vm only", -1, no_end, std::map<std::uint64_t, std::unordered_set<std::uint32_t>>{{7, {0, 1}}},
         0},
    };
    for (const case_t& c : cases) {
        options.filter.window_start = c.start;
        options.filter.window_end = c.end;
        // The flag is what switches the filter on; the empty map passed for a case without cores
        // has no effect while it is false.
        options.filter.core_filter_given = c.cores.has_value();
        options.filter.selected_cores = c.cores.value_or(std::map<std::uint64_t, std::unordered_set<std::uint32_t>>{});
        const auto data = load(*report);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(data->totals.at(1), c.cycles) << c.name;
        EXPECT_EQ(data->per_function_values.empty(), c.cycles == 0) << c.name;
    }
}

TEST_F(BacktraceSampleLoad, SamplesWithoutAnyKnownFrameAreCountedOnce) {
    recording_log_t log;
    // The sink is installed before the load, so that the warning written during it is recorded,
    // and the log is declared first so that it outlives the installation.
    const scoped_log_sink_t installed(&log);
    auto report = make_report({{0, {{11, {sample(10, {0, 0}, 5), sample(20, {1, 3}, 1)}}, {12, {sample(5, {0}, 9)}}}}});
    const auto data = load(*report);
    ASSERT_NE(data, nullptr);
    // Neither the 5 nor the 9 cycles of the unattributed samples reach the totals; only the sample
    // with symbols 1 and 3 counts.
    EXPECT_EQ(data->totals, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(data->per_function_values.size(), 1U);
    // Thread 12's root exists but holds nothing.
    const auto& root =
        *data->call_path_roots.at(call_path_root_key_t{std::nullopt, std::nullopt, unique_thread_id_t{12}});
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(root.total, (std::vector<std::int64_t>{0, 0}));
    std::vector<std::string> warned;
    for (const auto& [level, text] : log.lines) {
        if (level == log_level_t::warn) {
            warned.push_back(text);
        }
    }
    // There is one warning for the whole group, adding up one sample from thread 11 and one from
    // thread 12, and not one per thread.
    EXPECT_EQ(warned,
              (std::vector<std::string>{"2 samples of periodic_sampling could not be attributed to any function"}));
}

TEST_F(BacktraceSampleLoad, EmptyGroupsAndFiltersGiveEmptyAccumulators) {
    auto empty = make_report({});
    auto data = load(*empty);
    ASSERT_NE(data, nullptr);
    // Totals have the full width of two columns, filled with zeros, even when no sample was read.
    EXPECT_EQ(data->totals, (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(data->per_function_values.empty());
    EXPECT_TRUE(data->call_path_roots.empty());

    auto report = make_report({{0, {{11, {sample(10, {1, 3}, 1)}}}}});
    // The report holds samples of thread 11 only, so selecting just thread 12 leaves nothing to
    // load.
    options.filter.selected_threads = {12};
    data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->totals, (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(data->call_path_roots.empty());
    // These lists cover both loads of the test: neither may have begun a step or started a
    // monitored task.
    EXPECT_TRUE(progress.steps.empty());
    EXPECT_TRUE(factory.records.empty());
}

TEST_F(BacktraceSampleLoad, ACancelledLoadMakesNoTask) {
    auto report = make_report({{0, {{11, {sample(10, {1, 3}, 1)}}}}});
    // The cancellation stays set for the rest of the test, so the second load below runs under it
    // as well.
    cancellation.set();
    EXPECT_EQ(load(*report), nullptr);
    EXPECT_TRUE(factory.records.empty());
    // A group without threads is assembled all the same.
    auto empty = make_report({});
    EXPECT_NE(load(*empty), nullptr);
}

TEST_F(BacktraceSampleLoad, AGroupWithoutColumnsIsOneColumnWide) {
    // The sample carries no values and the report declares no columns. The totals then come out
    // empty, while the function row still has a single entry, which stays 0.
    auto report = make_report({{0, {{11, {sample_t{10, 1, {backtrace_frame_t{uid(1), 0, false}}, {}, {}}}}}}}, 0);
    const auto data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->totals.empty());
    EXPECT_EQ(data->per_function_values.at(uid(1)), (std::vector<std::int64_t>{0}));
}

TEST_F(BacktraceSampleLoad, FailuresOfTheGroupAndOfRecords) {
    // The report lists a group its database does not hold.
    auto report = make_report({}, 2, {profiling_report_group_t::off_cpu});
    // The group is found in the report because it has columns; the failure comes from loading it,
    // when its directory is not in the database.
    expect_assertion([&] { (void)load(*report, 2, profiling_report_group_t::off_cpu); },
                     "Invalid sample-group specified");

    std::vector<std::uint8_t> no_frames(32);
    {
        // Each pack call returns the part of the buffer it did not fill. The size less that rest
        // is the number of bytes written, and the buffer is cut to it so that no padding follows
        // the record.
        std::span<std::uint8_t> rest = corlith::db::codec::pack(no_frames, std::uint32_t{1});
        rest = corlith::db::codec::pack(rest, std::int64_t{0});
        rest = corlith::db::codec::pack(rest, std::int64_t{0});
        no_frames.resize(no_frames.size() - rest.size());
    }
    std::vector<std::uint8_t> too_many_frames(32);
    {
        std::span<std::uint8_t> rest = corlith::db::codec::pack(too_many_frames, std::uint32_t{1});
        // Announces 2^40 frames with no bytes behind them, so reading the record has to fail for
        // lack of data.
        rest = corlith::db::codec::pack(rest, std::int64_t{1} << 40);
        too_many_frames.resize(too_many_frames.size() - rest.size());
    }
    struct case_t {
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const case_t cases[] = {
        {no_frames, "!sample.backtrace.empty()"},
        {too_many_frames, "failed to unpack value; chunk too short"},
    };
    for (const case_t& c : cases) {
        sample_t bad;
        bad.timestamp = 20;
        bad.raw = c.bytes;
        // The broken record sits in thread 12 beside a readable thread 11, so the test also shows
        // that a failure in one thread's samples fails the whole load.
        auto broken = make_report({{0, {{11, {sample(10, {1, 3}, 1)}}, {12, {bad}}}}});
        try {
            (void)load(*broken);
            ADD_FAILURE() << "no failure, expected " << c.error;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }

    // Uid 42 is not in the symbol table. Unlike uid 0, which is counted as unattributed, such an
    // unknown uid stops the load.
    auto unknown = make_report({{0, {{11, {sample(10, {42}, 1)}}}}});
    expect_assertion([&] { (void)load(*unknown); }, "Missing symbol definition in report metadata for uid 42");
}

TEST_F(BacktraceSampleLoad, OneAndSixteenWorkersGiveTheSameSamples) {
    streams_t streams;
    for (std::uint64_t t = 0; t < 64; ++t) {
        // Even thread numbers go to vm 0 and odd ones to vm 1, so the load has to gather threads
        // from two vm directories.
        auto& list = streams[t % 2][100 + t];
        for (std::int64_t s = 0; s < 20; ++s) {
            std::vector<std::uint64_t> frames;
            // The leaf cycles through symbols 1 to 3 with a shift per thread, and every fourth
            // sample lacks the middle frame 2. The trees therefore differ between threads and
            // cores, and a mix-up would show in the dump.
            frames.push_back(1 + static_cast<std::uint64_t>((s + static_cast<std::int64_t>(t)) % 3));
            if (s % 4 != 0) {
                frames.push_back(2);
            }
            frames.push_back(3);
            list.push_back(sample(s * 10, frames, s + static_cast<std::int64_t>(t), static_cast<std::uint32_t>(s % 3)));
        }
    }
    auto report = make_report(streams);
    options.group_by_core = true;
    const auto one = load(*report, 1);
    const auto sixteen = load(*report, 16);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(sixteen, nullptr);
    // Each thread's 20 samples visit cores 0, 1 and 2, and thread grouping is on by default, so
    // there are 64 * 3 = 192 roots.
    EXPECT_EQ(one->call_path_roots.size(), 64U * 3);
    EXPECT_EQ(dump(*one), dump(*sixteen));
    std::int64_t cycles = 0;
    // Recomputes the cycles from the formula used for the samples: 64 * 190 from s plus 20 * 2016
    // from t, 52480 in all.
    for (std::int64_t t = 0; t < 64; ++t) {
        for (std::int64_t s = 0; s < 20; ++s) {
            cycles += s + t;
        }
    }
    EXPECT_EQ(one->totals, (std::vector<std::int64_t>{64 * 20, cycles}));
}

TEST_F(BacktraceSampleLoad, InstructionValuesAreKeptWhenAskedFor) {
    images::function_region_t region;
    region.size = 16;
    region.family = images::instruction_family_t::a64;
    std::vector<images::function_record_t> records(1);
    records[0].uid = static_cast<images::symbol_uid_t>(70);
    records[0].size = 16;
    records[0].region_count = 1;
    // The function's 16 bytes hold four instructions of 4 bytes each, which take up slots 8 to 11
    // of the image.
    records[0].first_slot = 8;
    const images::function_record_map_t map(static_cast<images::image_instance_uid_t>(9),
                                            images::image_description_t{"/m", "prog", ""},
                                            images::image_metadata_header_t{}, std::move(records), {region},
                                            images::inlined_subroutines_t{}, images::source_files_t{}, 0, 0, 0, 0);
    // The symbol has to be changed before make_report copies the table. It points into map, which
    // therefore must live until the last load.
    profile_symbol_t& hot = metadata.symbols.at(uid(1));
    hot.function_records = &map;
    hot.symbol_record = &map.symbols()[0];
    sample_t a = sample(10, {1, 3}, 5);
    a.frames[0].address = 4;
    sample_t b = sample(20, {1, 3}, 7);
    b.frames[0].address = 12;
    auto report = make_report({{0, {{11, {a, b}}}}});
    auto data = load(*report);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->per_insn_data.empty());

    options.keep_instruction_data = true;
    data = load(*report);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->per_insn_data.size(), 1U);
    const per_insn_data_t& entry = data->per_insn_data[0];
    EXPECT_EQ(entry.image, static_cast<images::image_instance_uid_t>(9));
    // The slot is the first slot of the function plus the instruction index: address 4 gives 8 + 4
    // / 4 = 9, and address 12 gives 8 + 12 / 4 = 11.
    EXPECT_EQ(entry.slots.at(9), (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(entry.slots.at(11), (std::vector<std::int64_t>{1, 7}));
    // Keyed by uid 70 from the function record and not by the report's uid 1. Both samples add up
    // to 5 + 7 = 12 cycles, the same as the function's row.
    EXPECT_EQ(entry.total_by_symbol.at(70), (std::vector<std::int64_t>{2, 12}));
    EXPECT_EQ(entry.total_by_symbol.at(70), data->per_function_values.at(uid(1)));
}

TEST_F(BacktraceSampleLoad, AMillionFrameSampleLoadsOnASmallStack) {
    constexpr std::uint64_t depth = 1000000;
    sample_t deep;
    deep.timestamp = 10;
    for (std::uint64_t i = 0; i < depth; ++i) {
        // Two symbols alternate so that neighbouring frames always differ; the front frame is then
        // replaced by symbol 1, which marks the leaf checked at the end.
        deep.frames.push_back(backtrace_frame_t{uid(i % 2 == 0 ? 2 : 6), 0, false});
    }
    deep.frames.front().symbol_uid = uid(1);
    deep.values = {{0, 1}, {1, 3}};
    auto report = make_report({{0, {{12, {deep}}}}});
    struct job_t {
        BacktraceSampleLoad* self;
        backtrace_report_t* report;
        std::unique_ptr<samples_data_t> data;
        std::string error;
    } job{this, report.get(), nullptr, {}};
    // A pthread is used because std::thread has no way to ask for a stack size.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, testing::small_stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* j = static_cast<job_t*>(arg);
                      // An exception leaving the thread function would end the whole process, so
                      // its text is carried out through the job and checked after the join.
                      try {
                          j->data = j->self->load(*j->report, 1);
                          // The tree is freed here too, on the small stack.
                          j->data->call_path_roots.clear();
                      } catch (const std::exception& e) {
                          j->error = e.what();
                      }
                      return nullptr;
                  },
                  &job),
              0);
    // The job lives on this function's stack and is filled by the other thread, so its results may
    // be read only after the join.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(job.error, "");
    ASSERT_NE(job.data, nullptr);
    EXPECT_EQ(job.data->per_function_values.at(uid(1)), (std::vector<std::int64_t>{1, 3}));
}

}  // namespace
}  // namespace corlith::analysis::report
