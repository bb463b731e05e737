/*
 * Tests the pass that turns captured backtrace samples into a samples report, and the symbol
 * tables written beside it. The first group writes a small capture to disk, runs the pass over it,
 * then reopens the report and checks its metadata, directories, streams and records. Several of
 * those tests repeat the pass with different worker counts and compare the results as text or
 * bytes, so that thread scheduling can't change a report unnoticed. The second group skips the
 * capture: it fills a symbol tracker by hand, writes its tables and reads them back. In both
 * groups a writer is closed before a reader opens the same two files.
 */
#include "analysis/backtrace_postprocess/backtrace_postprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "analysis/profile/call_tree_metadata.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/report/raw_profile_metadata.h"
#include "core/executors/simple_thread_executor.h"
#include "db/codec/codec.h"
#include "db/read/db_merged_l1_reader.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/profile/sample_mapping_fixture.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::profile {
namespace {

using capture_root_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using capture_reader_t = corlith::db::read::db_root_base_t<std::uint64_t>;
using streams_t = db::write::db_backtrace_event_streams_t<capture_root_t::directory_type, capture_root_t::stream_type>;

// Keeps the arguments of each begin_step call in order and drops the other callbacks, so a test
// can look at how the steps started without depending on how often progress was updated.
class recording_progress_t final : public progress_monitor_t<backtrace_postprocess_step_t> {
public:
    void begin_step(backtrace_postprocess_step_t step, std::uint64_t done, std::uint64_t total) override {
        steps.push_back({static_cast<int>(step), done, total});
    }
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
    // The step is kept as a plain int, so an expectation can be written with a number, as in
    // step_t{2, 0, 0}, and compared with the defaulted operator==.
    struct step_t {
        int step;
        std::uint64_t done;
        std::uint64_t total;
        friend bool operator==(const step_t&, const step_t&) = default;
    };
    // Grows with each pass the fixture runs and isn't cleared between them. A test that runs the
    // pass more than once finds the steps of the latest run at the end.
    std::vector<step_t> steps;
};

// Fixture for whole passes. A test calls write_capture, then run, then profile or report_text;
// each stage reads what the one before left in the test's directory or in the members below, so
// the order can't be changed.
class Postprocess : public test::sample_mapping_fixture_t {
protected:
    // Gives the pass one known machine. The empty last member of the metadata seeds no metrics; a
    // test that needs seeded metrics replaces the whole object before it calls run.
    Postprocess() {
        machines[vm] = db_virtual_machine_timing_t{0, 0, 1000, 9000, false, 0, 0};
        metadata = std::make_unique<sample_mapping_metadata_t>(
            sample_mapping_metadata_t{kernel_symbols, machines, path_records(), {}});
    }

    // Builds a sample that is on cpu 1 whatever its thread, which is why expected report text says
    // "core 1". The stack is listed from the leaf: the first frame is the innermost one.
    db::write::backtrace_sample_t sample(unique_thread_id_t t, std::int64_t time,
                                         std::vector<db::write::call_stack_frame_t> stack) {
        db::write::backtrace_sample_t s;
        s.timestamp = time;
        s.cpu = 1;
        s.thread = t;
        s.call_stack = std::move(stack);
        return s;
    }

    /// Writes the capture's backtrace directory with the converter's writer.
    void write_capture(const std::vector<db::write::backtrace_sample_t>& samples, bool with_machine = true) {
        {
            // The inner scope ends the writer's life before the reader below opens the same files.
            // The files are created anew on each call, so a test can write several captures one
            // after another.
            auto root = capture_root_t::create(flags, corlith::db::testing::open_sink(dir_.path() / "c-index.db"),
                                               corlith::db::testing::open_sink(dir_.path() / "c-data.db"));
            // Without a machine nothing is added to the root, so the capture has no backtrace
            // events directory at all. That differs from a machine with an empty sample list,
            // whose streams are still opened, finished and closed.
            if (with_machine) {
                streams_t streams(root, vm, false);
                // Samples are written in the order given; the tests list them with rising
                // timestamps within each thread.
                for (const auto& s : samples) {
                    streams.write_sample_event(s);
                }
                streams.finish(9000);
                streams.close();
            }
            root->close();
        }
        // Replaces the reader of an earlier capture. run takes its tables and data from this
        // member, so write_capture, or an equivalent block in the test, has to come first.
        capture = std::make_unique<capture_reader_t>(
            capture_reader_t::open(flags, dir_.path() / "c-index.db", dir_.path() / "c-data.db"));
    }

    // Runs the pass once into a new report and returns its result. Omitting all_images means the
    // application image alone, while a given list is passed on in its own order, duplicates
    // included. workers is dereferenced without a check, so it must hold a value.
    bool run(bool all_symbols, std::optional<std::size_t> workers = 2,
             std::optional<std::vector<const images::function_record_map_t*>> all_images = std::nullopt) {
        // Each run creates the report under the same two file names, so whatever a test wants from
        // one run has to be read before the next one starts.
        report = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        const auto samples_dir = report->add_directory(report_db::report_root_type_key_t::samples);
        const auto source_dir = capture->find_top_directory(db::write::backtrace_events_directory_key);
        // The fallback id 999 is used when the capture has no backtrace events directory, as after
        // write_capture({}, false). The pass is expected to succeed in that case too, with no
        // samples to map.
        const backtrace_samples_source_t source{capture->tables(), *capture->data(), source_dir.value_or(999)};
        const std::vector<const images::function_record_map_t*> images =
            all_images.value_or(std::vector<const images::function_record_map_t*>{app_image_.get()});
        backtrace_postprocess_services_t services{warnings_, const_map_, state_, *resolver, images};
        analysis_options_t options;
        options.vavuziz_all_symbols = all_symbols;
        // Declared before the executor that is built on it, so it is destroyed after the executor.
        test::recording_factory_t factory;
        simple_thread_executor_t executor(factory, *workers);
        const bool result = postprocess_backtrace(executor, samples_dir, *metadata, counters, services, options,
                                                  progress, cancellation, source);
        // The report has to be closed and released here because profile opens the same files next.
        // When the pass throws, these lines are skipped and the member still holds the writer, so
        // a test that catches the exception resets it itself.
        report->close();
        report.reset();
        return result;
    }

    /// The report's profile records as the raw metadata reader sees them.
    report::raw_profile_metadata_t profile() {
        // The reader goes into a member because tests go on to look up directories and streams
        // through it after this call returns. Calling profile again replaces it, and with it
        // anything that refers into the old one.
        reader = std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db"));
        const auto list = test::profile_token_list(*reader);
        // Counts the raw records before they are interpreted, so column records count as well as
        // symbols and images. One column and one bare symbol make 2.
        record_count = list.tokens.size();
        cancellation_predicate_t cancel;
        // Uses the same counters the pass was given. A failed build is recorded by the expectation
        // and gives back empty metadata, so the caller's own checks still run instead of
        // dereferencing a missing result.
        auto result = report::build_raw_profile_metadata(counters, cancel, list);
        EXPECT_TRUE(result);
        return result ? std::move(*result) : report::raw_profile_metadata_t{};
    }

    /// The whole samples report as text: its profile records, then every
    /// stream's records in order, symbols named by what they stand for
    /// rather than by uid (uids follow the order in which the threads met
    /// the symbols).
    std::string report_text() {
        // Has to come first: besides the metadata it sets reader and record_count, and both are
        // used further down.
        const report::raw_profile_metadata_t described = profile();
        std::map<global_symbol_uid_t, std::string> names;
        // A set puts the symbol lines in text order, which removes the order of the uids from the
        // result.
        std::set<std::string> symbols;
        for (const auto& k : described.kernel_symbols) {
            names[k.uid] = "kernel " + k.module_name + ":" + k.symbol_name + "@" + std::to_string(k.order_key);
        }
        for (const auto& i : described.image_symbols) {
            names[i.uid] = "image " + std::to_string(i.image_uid) + ":" + std::to_string(i.symbol_uid) + ":" +
                           std::to_string(i.inlined_subroutine_uid);
        }
        for (const auto& j : described.jit_symbols) {
            names[j.uid] = "jitted " + std::to_string(j.symbol_uid) + ":" + std::to_string(j.inlined_subroutine_uid) +
                           "@" + std::to_string(j.order_key);
        }
        // Bare symbols share one name because they have nothing but a uid to tell them apart, and
        // a uid may differ between runs. Their number still shows in the count of profile records.
        for (const auto uid : described.bare_symbol_uids) {
            names[uid] = "bare";
        }
        // A uid that a frame uses but no record describes becomes "undescribed" with its number.
        // The problem then shows in the compared text rather than ending the test with an
        // exception.
        const auto name_of = [&](global_symbol_uid_t uid) {
            if (uid == global_symbol_uid_t::unknown) {
                return std::string("unknown");
            }
            const auto found = names.find(uid);
            return found == names.end() ? "undescribed " + std::to_string(static_cast<std::uint64_t>(uid))
                                        : found->second;
        };
        const auto parent_of = [&](global_symbol_uid_t uid) { return name_of(uid); };
        // Parents are resolved in a second pass over the symbols, once names is complete, so a
        // symbol may be listed ahead of its parent.
        for (const auto& i : described.image_symbols) {
            symbols.insert(names[i.uid] + " in " + parent_of(i.parent_uid));
        }
        for (const auto& j : described.jit_symbols) {
            symbols.insert(names[j.uid] + " in " + parent_of(j.parent_uid));
        }
        for (const auto& k : described.kernel_symbols) {
            symbols.insert(names[k.uid]);
        }
        std::ostringstream out;
        for (const std::string& symbol : symbols) {
            out << symbol << "\n";
        }
        std::vector<std::uint64_t> images;
        for (const auto& [uid, image] : described.images) {
            images.push_back(uid);
        }
        // Sorted by uid so that the text doesn't depend on the iteration order of the images map.
        std::sort(images.begin(), images.end());
        for (const std::uint64_t uid : images) {
            out << "image " << uid << " " << described.images.at(uid).image_name << "\n";
        }
        out << record_count << " profile records\n";

        const auto samples = reader->find_top_directory(report_db::report_root_type_key_t::samples);
        // A report without a samples directory is still described by its profile records, so the
        // text ends here instead of failing.
        if (!samples) {
            return out.str();
        }
        const auto& tables = reader->tables();
        // Copies the children of one table entry into a map ordered by numeric key, which fixes
        // the order in which they are printed. An id without an entry gives an empty map, so the
        // loops below simply do nothing for it.
        const auto sorted = [&](const auto& table, corlith::db::db_entry_id_t id) {
            std::map<std::uint64_t, corlith::db::db_entry_id_t> children;
            if (const auto it = table.find(id); it != table.end()) {
                for (const auto& [key, child] : it->second) {
                    children.emplace(static_cast<std::uint64_t>(key), child);
                }
            }
            return children;
        };
        // Walks the three levels of the samples directory: group, machine, then one stream per
        // thread. A header line reads, for example, "group 2 machine 0 thread 11".
        for (const auto& [group, group_id] : sorted(tables.directories, *samples)) {
            for (const auto& [machine, machine_id] : sorted(tables.directories, group_id)) {
                for (const auto& [thread_key, stream] : sorted(tables.streams, machine_id)) {
                    out << "group " << group << " machine " << machine << " thread " << thread_key << "\n";
                    for (corlith::db::read::db_merged_l1_reader_t it(*reader->data(), reader->l0_entries(stream));
                         it.valid(); it.advance()) {
                        // A new record for each entry, so no frames or values of the previous
                        // sample can remain in it.
                        report_sample_record_t record;
                        decode_report_sample_record(reader->read(it.current().offset, it.current().size), record);
                        // Together with the loops below this gives lines such as " 1000/0 core 1:
                        // [bare +20480] 0=1": timestamp and sequence, core, the frames from the
                        // leaf outwards, then column 0 with the value 1.
                        out << " " << it.current().timestamp << "/" << it.current().sequence << " core "
                            << record.core << ":";
                        for (const mapped_frame_t& frame : record.sample.frames) {
                            out << " [" << name_of(frame.symbol_uid) << " +" << frame.address
                                << (frame.in_kernel ? " k" : "") << "]";
                        }
                        for (const column_value_t& value : record.sample.values) {
                            out << " " << value.column << "=" << value.value;
                        }
                        out << "\n";
                    }
                }
            }
        }
        return out.str();
    }

    corlith::db::no_feature_flags_t flags{true};
    db_virtual_machines_metadata_t machines;
    // Left empty here and passed both to the pass and to the metadata reader, so the two work from
    // the same counters.
    db::read::db_counters_metadata_t counters;
    std::unique_ptr<sample_mapping_metadata_t> metadata;
    std::unique_ptr<capture_reader_t> capture;
    std::shared_ptr<report_db::report_db_writer_t> report;
    std::unique_ptr<report_db::report_db_reader_t> reader;
    // Once set it stays set for the rest of the test, so later runs of the same fixture would be
    // stopped as well.
    cancellation_predicate_t cancellation;
    recording_progress_t progress;
    // Written by profile and so meaningful only after a call to it; report_text calls it too.
    std::size_t record_count = 0;
};

// The addresses 0x204 and 0x208 both lie in helper, and 0x104 lies in main. Three frames on two
// threads therefore leave two image symbols, which shows that a symbol met by several threads is
// recorded once.
TEST_F(Postprocess, MapsEveryThreadAndDescribesWhatTheSamplesMet) {
    write_capture({sample(thread, 1000, {{0x104, app_path}, {0x204, app_path}}),
                   sample(other_thread, 1100, {{0x208, app_path}}), sample(other_thread, 1200, {})});
    EXPECT_TRUE(run(false));

    const auto metadata_read = profile();
    ASSERT_EQ(metadata_read.images.count(app_uid), 1U);
    EXPECT_EQ(metadata_read.images.at(app_uid).image_name, "libapp.so");
    // main and helper, each once.
    EXPECT_EQ(metadata_read.image_symbols.size(), 2U);
    EXPECT_TRUE(metadata_read.bare_symbol_uids.empty());
    // The periodic samples group and its column 0 are what each sample's value refers to, so a
    // report with samples needs this description as well as the symbols.
    const auto& periodic = metadata_read.column_groups.at(profiling_report_group::periodic_sampling);
    EXPECT_EQ(periodic.columns.at(backtrace_column_uid_t{0}).title, "Periodic Samples");

    // Both threads have their stream under group 2 -> machine 0.
    const auto samples_dir = *reader->find_top_directory(report_db::report_root_type_key_t::samples);
    const auto group = *reader->find_directory(samples_dir, profiling_report_group::periodic_sampling);
    const auto machine = *reader->find_directory(group, 0);
    EXPECT_TRUE(reader->find_stream(machine, static_cast<std::uint64_t>(thread)));
    EXPECT_TRUE(reader->find_stream(machine, static_cast<std::uint64_t>(other_thread)));

    // The frameless sample is reported once, with its number.
    const auto held = warnings();
    // Compares the whole title, including the number, so neither a second warning nor a different
    // count would pass.
    const auto found = std::count_if(held.begin(), held.end(), [](const warning_t& w) {
        return w.title == "1 samples had no call stack and are not in the samples report";
    });
    EXPECT_EQ(found, 1);
    ASSERT_FALSE(progress.steps.empty());
    // Only the last two step starts are compared. Step 1 begins with its done count already equal
    // to its total, 2 of 2, and step 2 begins with no total.
    EXPECT_EQ(progress.steps.back(), (recording_progress_t::step_t{2, 0, 0}));
    EXPECT_EQ(progress.steps[progress.steps.size() - 2], (recording_progress_t::step_t{1, 2, 2}));
}

// The one sample meets main alone. The other records can come only from registering the whole
// image, which run(true) asks for.
TEST_F(Postprocess, AllSymbolsGivesEveryFunctionAndInlinedSubroutineARecord) {
    write_capture({sample(thread, 1000, {{0x104, app_path}})});
    EXPECT_TRUE(run(true));
    const auto metadata_read = profile();
    // main, its inlined subroutine 7, helper and tail.
    EXPECT_EQ(metadata_read.image_symbols.size(), 4U);
    // The inlined subroutine has to appear as a record of its own; the total of four alone would
    // not show which symbols were written.
    const auto inlined = std::count_if(metadata_read.image_symbols.begin(), metadata_read.image_symbols.end(),
                                       [](const auto& s) { return s.inlined_subroutine_uid == 7; });
    EXPECT_EQ(inlined, 1);
    EXPECT_EQ(metadata_read.images.size(), 1U);  // no jitted code, so no image 2
}

// Registering whole images doesn't depend on samples, so a capture without any machine directory
// still gives the full image tables, and does so without a warning.
TEST_F(Postprocess, WithoutMachinesTheTablesAreStillWritten) {
    write_capture({}, false);
    EXPECT_TRUE(run(true));
    const auto metadata_read = profile();
    EXPECT_EQ(metadata_read.images.count(app_uid), 1U);
    EXPECT_EQ(metadata_read.image_symbols.size(), 4U);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Postprocess, OnlyUnknownCodeWritesOneBareSymbolAndNoImageRecords) {
    // Addresses outside every image, kernel list and jitted code: the frame
    // stays, as one frame of unknown code whose symbol is a bare uid with no
    // image, so that the sample keeps its leaf.
    write_capture({sample(thread, 1000, {{0x5000, anon}, {0x5100, anon}})});
    EXPECT_TRUE(run(false));
    const auto metadata_read = profile();
    // With all_symbols off, an image gets a record only when one of its symbols was met. The
    // application image is passed to the pass here and still has to be absent.
    EXPECT_TRUE(metadata_read.images.empty());
    EXPECT_TRUE(metadata_read.image_symbols.empty());
    EXPECT_TRUE(metadata_read.kernel_symbols.empty());
    EXPECT_TRUE(metadata_read.jit_symbols.empty());
    EXPECT_EQ(metadata_read.bare_symbol_uids.size(), 1U);
    EXPECT_EQ(record_count, 2U);  // the periodic samples column and the bare symbol
    // Both addresses are one run of unknown code: one frame.
    EXPECT_EQ(report_text(), "2 profile records\ngroup 2 machine 0 thread 11\n 1000/0 core 1: [bare +20480] 0=1\n");
}

TEST_F(Postprocess, ASeededMetricsGroupExistsWithoutMetricsSamples) {
    // Has to be replaced before run, which hands the current object to the pass. The seed alone
    // must create the group, since the capture holds nothing.
    metadata = std::make_unique<sample_mapping_metadata_t>(
        sample_mapping_metadata_t{kernel_symbols, machines, path_records(), {{{40, {{41, std::nullopt}}}}}});
    write_capture({}, false);
    EXPECT_TRUE(run(false));
    // Opens the reader directly instead of calling profile: the test needs the directory tree and
    // the raw record kinds, not the metadata built from them.
    reader = std::make_unique<report_db::report_db_reader_t>(
        report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db"));
    const auto samples_dir = *reader->find_top_directory(report_db::report_root_type_key_t::samples);
    const auto metrics = reader->find_directory(samples_dir, profiling_report_group::metrics);
    ASSERT_TRUE(metrics);
    const auto machine = reader->find_directory(*metrics, 0);
    ASSERT_TRUE(machine);
    // The stream under key 0 must exist even though no sample is written to it.
    EXPECT_TRUE(reader->find_stream(*machine, 0));
    // One metric column record per seeded column: the set's counter, its
    // event and the sample count (key 0).
    const auto list = test::profile_token_list(*reader);
    const auto metric_columns = std::count_if(list.tokens.begin(), list.tokens.end(),
                                              [](const auto& t) { return t.kind == 4; });
    EXPECT_EQ(metric_columns, 3);
}

// Cancellation is set before the pass starts, so the outcome doesn't depend on timing. The report
// files must still open and read as an empty list of records, because the pass's result is closed
// in the ordinary way.
TEST_F(Postprocess, AStoppedTaskEndsThePassWithoutProfileRecords) {
    write_capture({sample(thread, 1000, {{0x104, app_path}}), sample(thread, 1010, {{0x104, app_path}})});
    cancellation.set();
    EXPECT_FALSE(run(true));
    (void)profile();
    EXPECT_EQ(record_count, 0U);
}

// Compares complete report texts rather than database files, because uids depend on which thread
// meets a symbol first. Everything else, including record counts, frames and the order of samples,
// has to agree for 1, 2, 4 and 8 workers.
TEST_F(Postprocess, AnyNumberOfWorkersWritesTheSameReport) {
    // Threads 11 and 12 belong to the Java process (jitted code resolves
    // there from time 10 on), the others to none; stacks repeat so that the
    // threads of the machine meet each other's frames.
    const std::vector<db::write::call_stack_frame_t> choices{
        {0x104, app_path},           {0x108, app_path},           {0x204, app_path},
        {0x50, app_path},            {kernel_base + 0x14, nullptr}, {kernel_base + 0x24, nullptr},
        {0x1004, nullptr},           {0x2008, nullptr},
        {0x5000, anon}};
    // A fixed seed and the plain remainder of the generator's output give the same stacks on every
    // platform; the results of the standard distributions may differ between library
    // implementations.
    std::mt19937_64 random(11);
    const auto stack = [&] {
        // Gives 0 to 5 frames, so some samples have no stack and take the path that leaves them
        // out of the report.
        std::vector<db::write::call_stack_frame_t> frames(random() % 6);
        for (auto& frame : frames) {
            frame = choices[random() % choices.size()];
        }
        return frames;
    };
    std::vector<db::write::backtrace_sample_t> many;
    for (std::int64_t s = 0; s < 600; ++s) {
        // Remainders 0 and 1 give threads 11 and 12, and 2 to 6 give 22 to 26: seven threads,
        // interleaved in time. For s = 8 the remainder is 1, so the sample belongs to thread 12.
        const auto t = static_cast<unique_thread_id_t>(s % 7 < 2 ? 11 + s % 7 : 20 + s % 7);
        // Times run 1, 4, 7, 10 and so on. The first samples of threads 11 and 12 come before time
        // 10 and their later ones after it, so both threads meet jitted addresses on either side
        // of the moment the code becomes known.
        many.push_back(sample(t, 1 + 3 * s, stack()));
    }
    std::vector<db::write::backtrace_sample_t> one_busy_thread;
    for (std::int64_t s = 0; s < 300; ++s) {
        // Two of three samples repeat one stack and the third gets a new one, so the thread has
        // both repeated and changing stacks. many has to be filled beforehand, since its first
        // stack is reused.
        one_busy_thread.push_back(sample(thread, 1 + 2 * s, s % 3 == 0 ? stack() : many[0].call_stack));
    }
    struct case_t {
        const char* name;
        std::vector<db::write::backtrace_sample_t> samples;
        bool with_machine;
    };
    const std::vector<case_t> cases = {
        {"no machine", {}, false},
        {"a machine without samples", {}, true},
        {"one sample", {sample(thread, 1000, {{0x104, app_path}, {kernel_base + 0x14, nullptr}})}, true},
        {"one busy thread", one_busy_thread, true},
        {"seven threads", many, true},
    };
    for (const case_t& c : cases) {
        // Written once per case, so the four worker counts read the very same capture.
        write_capture(c.samples, c.with_machine);
        std::optional<std::string> first;
        for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
            EXPECT_TRUE(run(false, workers)) << c.name;
            const std::string written = report_text();
            if (!first) {
                first = written;
                // Checked on the first text alone, since the others must equal it. It keeps the
                // comparison from passing on reports that are equal merely because their streams
                // are missing.
                EXPECT_EQ(written.find("thread ") != std::string::npos, !c.samples.empty()) << c.name << "\n"
                                                                                          << written;
            } else {
                EXPECT_EQ(written, *first) << c.name << ", " << workers << " workers";
            }
        }
    }
}

/// Packs values one after another as the database writer does.
std::vector<std::uint8_t> packed(std::initializer_list<std::int64_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int64_t value : values) {
        // Large enough for the longest packed value; only the bytes actually used are appended, so
        // values follow each other without gaps.
        std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
        const std::size_t used = corlith::db::codec::encode_packed(
            std::span<std::uint8_t, corlith::db::codec::max_packed_size>(scratch), value);
        bytes.insert(bytes.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return bytes;
}

// The frame cache is sized from the count a machine's node list announces
// before the list is decoded; a list the decoding refuses fails the pass with
// the decoding's own words, and a huge count sizes nothing.
TEST_F(Postprocess, MachineNodeListsAreCheckedAsTheyAreDecoded) {
    // One raw record for the machine's directory. The bytes needn't form a valid list, which is
    // what lets the cases below go wrong in different ways.
    struct token_t {
        std::uint64_t kind;
        std::vector<std::uint8_t> bytes;
    };
    struct case_t {
        const char* name;
        std::vector<token_t> tokens;
        // Empty: the pass succeeds.
        std::string message;
    };
    // Node 1 (parent 0, depth 1, no path, address 0x10) and node 2 under it.
    const std::vector<std::uint8_t> two_nodes = packed({2, 1, 0, 1, -1, 0x10, 2, 1, 2, -1, 0x20});
    // Announces 2 to the power of 40 nodes while the data holds one. Memory reserved from this
    // number before checking it against the data would be exhausted.
    const std::int64_t huge = std::int64_t{1} << 40;
    // A list is a count followed by five values per node: id, parent, depth, path and address. "A
    // count one beyond" announces 2 with data for one node, the lone 0x80 byte is a value that
    // stops before it is complete, and the last case starts at id 2, so id 1 is absent. An empty
    // list and no list at all are both accepted.
    const std::vector<case_t> cases = {
        {"two nodes", {{call_tree_token_kind, two_nodes}}, ""},
        {"no node", {{call_tree_token_kind, packed({0})}}, ""},
        {"no list", {}, ""},
        {"a huge count", {{call_tree_token_kind, packed({huge, 1, 0, 1, -1, 0})}},
         "call tree metadata node count exceeds its data"},
        {"a count one beyond", {{call_tree_token_kind, packed({2, 1, 0, 1, -1, 0})}},
         "call tree metadata node count exceeds its data"},
        {"a negative count", {{call_tree_token_kind, packed({-1})}}, "call tree metadata node count is negative"},
        {"a count cut short", {{call_tree_token_kind, {0x80}}}, "failed to unpack value; chunk too short"},
        {"two lists", {{call_tree_token_kind, two_nodes}, {call_tree_token_kind, two_nodes}},
         "call tree metadata contains duplicate node list"},
        {"another kind of token", {{call_tree_token_kind + 1, two_nodes}}, "call tree metadata contains unknown token"},
        {"a list missing its first node", {{call_tree_token_kind, packed({1, 2, 0, 1, -1, 0})}},
         "call tree metadata is missing node id"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Built by hand because write_capture offers no way to add a chosen node list. No
            // streams are written, so whatever fails here fails because of the list.
            auto root = capture_root_t::create(flags, corlith::db::testing::open_sink(dir_.path() / "c-index.db"),
                                               corlith::db::testing::open_sink(dir_.path() / "c-data.db"));
            const auto machine =
                root->add_directory(db::write::backtrace_events_directory_key).add_directory(static_cast<std::uint64_t>(vm));
            // Written in the order given, which matters for the case with two lists: each is valid
            // alone and the second makes the directory wrong.
            for (const token_t& token : c.tokens) {
                (void)machine.write_item(token.kind, token.bytes);
            }
            root->close();
        }
        capture = std::make_unique<capture_reader_t>(
            capture_reader_t::open(flags, dir_.path() / "c-index.db", dir_.path() / "c-data.db"));
        // One and four workers, because the exception has to reach the caller with the same
        // message whether or not several threads take part.
        for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            std::string failure;
            // When run throws, the expectation inside is not evaluated and the text is kept for
            // the checks below. When a bad list doesn't throw, failure stays empty and the
            // comparison with the expected message fails.
            try {
                EXPECT_TRUE(run(false, workers));
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (c.message.empty()) {
                EXPECT_EQ(failure, "") << workers << " workers";
            } else {
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix and lets the exception text continue after the message.
                EXPECT_EQ(failure.rfind(c.message, 0), 0U) << workers << " workers: " << failure;
            }
            // After an exception run hasn't released the writer. It must go before the next round
            // creates the report under the same names.
            report.reset();
        }
    }
}

/// The records of one symbol table write as (kind, bytes), in order.
std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> written_records(const std::filesystem::path& dir);

// With every symbol registered, the functions' inlined subroutines are read
// from the images while the samples are mapped; the records are still those
// of registering the images one after another in the order listed, each
// function before its inlined subroutines, byte for byte whatever the
// number of workers, and each image is numbered once.
TEST_F(Postprocess, AllSymbolsOfSeveralImagesComeInListedOrderWhateverTheWorkers) {
    constexpr std::uint64_t second_uid = app_uid + 1;
    // Subroutine 21 is named twice in this region and 22 between the two, so the expected order
    // 21, 22 shows that a repeated name is numbered once, at its first place.
    images::function_region_t first_spans = test::plain_region(0, 0x20);
    first_spans.inline_spans.push_back({21, 0, 8});
    first_spans.inline_spans.push_back({22, 8, 8});
    first_spans.inline_spans.push_back({21, 0x10, 8});
    // A second region of the same function, so alpha's list of subroutines has to be gathered
    // across regions: 21 and 22 from the first, then 23.
    images::function_region_t later_spans = test::plain_region(0x20, 0x10);
    later_spans.inline_spans.push_back({23, 0x20, 8});
    // Gamma inlines subroutine 22 as alpha does. The two are separate symbols, because a symbol is
    // identified by image, function and subroutine together.
    images::function_region_t other_spans = test::plain_region(0, 0x10);
    other_spans.inline_spans.push_back({22, 0, 8});
    const auto second = test::make_test_image(
        second_uid, "libtwo.so",
        {{"alpha", 0x100, 0x30, {first_spans, later_spans}, {}},
         {"beta", 0x200, 0x10, {test::plain_region(0, 0x10)}, {}},
         {"gamma", 0x300, 0x10, {other_spans}, {}}},
        {{21, {"one", "one"}}, {22, {"two", "two"}}, {23, {"three", "three"}}});
    // The map is given a plain pointer, so the image has to stay alive through each run below.
    const_map_->add(second.get());

    // A single thread: the order of the lookups, and so every uid, is fixed.
    write_capture({sample(thread, 1000, {{0x104, app_path}, {kernel_base + 0x14, nullptr}}),
                   sample(thread, 1010, {{0x204, app_path}})});

    using records_t = std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>;
    using key_t = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // image, function, inlined
    // The symbols no sample met, in record order: main's inlined subroutine
    // and tail; alpha and its three subroutines in the order its regions
    // first name them, beta, gamma and its one.
    const std::vector<key_t> app_rest{{app_uid, 1, 7}, {app_uid, 3, 0}};
    const std::vector<key_t> second_all{{second_uid, 1, 0},  {second_uid, 1, 21}, {second_uid, 1, 22},
                                        {second_uid, 1, 23}, {second_uid, 2, 0},  {second_uid, 3, 0},
                                        {second_uid, 3, 22}};
    const auto joined = [](std::vector<key_t> a, const std::vector<key_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct case_t {
        const char* name;
        std::vector<const images::function_record_map_t*> images;
        std::vector<key_t> unsampled;
    };
    // The list order differs between cases because it decides the order of the records. In the
    // last case the second listing of the image must add nothing, so its expectation equals that
    // of the case before it.
    const std::vector<case_t> cases = {
        {"the application image alone", {app_image_.get()}, app_rest},
        {"the application image, then the second", {app_image_.get(), second.get()}, joined(app_rest, second_all)},
        {"the second image, then the application image", {second.get(), app_image_.get()},
         joined(second_all, app_rest)},
        {"an image listed twice around another", {second.get(), app_image_.get(), second.get()},
         joined(second_all, app_rest)},
    };
    // What the samples met: main and helper, in the table before the rest.
    const std::set<key_t> sampled{{app_uid, 1, 0}, {app_uid, 2, 0}};
    std::map<std::string, records_t> by_case;
    for (const case_t& c : cases) {
        std::optional<records_t> first;
        for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
            // Stops the test on failure, since the records read next would otherwise come from an
            // unfinished report.
            ASSERT_TRUE(run(true, workers, c.images)) << c.name;
            const records_t written = written_records(dir_.path());
            // The first worker count is checked in detail against the expected keys. The others
            // are compared with it byte by byte, which also covers the uids.
            if (!first) {
                first = written;
                const report::raw_profile_metadata_t described = profile();
                std::set<key_t> met;
                std::vector<key_t> unsampled;
                global_symbol_uid_t previous = global_symbol_uid_t::unknown;
                for (const auto& symbol : described.image_symbols) {
                    // Uids must rise strictly from record to record; starting from the unknown uid
                    // also requires the first one to be greater than that.
                    EXPECT_GT(symbol.uid, previous) << c.name;
                    previous = symbol.uid;
                    const key_t key{symbol.image_uid, symbol.symbol_uid, symbol.inlined_subroutine_uid};
                    // A sampled symbol counts as met only while no unsampled one has appeared. One
                    // that comes later lands in unsampled and breaks that comparison, so the test
                    // checks the position of the sampled symbols as well as their presence.
                    if (unsampled.empty() && sampled.contains(key)) {
                        met.insert(key);
                    } else {
                        unsampled.push_back(key);
                    }
                }
                EXPECT_EQ(met, sampled) << c.name;
                EXPECT_EQ(unsampled, c.unsampled) << c.name;
            } else {
                EXPECT_EQ(written, *first) << c.name << ", " << workers << " workers";
            }
        }
        // Keeps the bytes of each case for the comparison after the loop, which is possible
        // because every run writes the same capture.
        by_case.emplace(c.name, *first);
    }
    // Listing an image twice numbers nothing new.
    EXPECT_EQ(by_case.at("an image listed twice around another"),
              by_case.at("the second image, then the application image"));
}

}  // namespace
}  // namespace corlith::analysis::profile

namespace corlith::analysis::profile {
namespace {

// Fixture for the tables alone. Tests fill a tracker through lookups or registration and write it
// directly, with no capture, executor or samples involved.
class SymbolTables : public test::sample_mapping_fixture_t {
protected:
    // Writes the fixture's tracker and reads the result back. Record kinds are appended to kinds
    // without clearing it, so a test that compares them should call this once.
    report::raw_profile_metadata_t write_and_read() {
        {
            auto writer = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
            write_symbol_tables(writer->add_directory(report_db::report_root_type_key_t::samples), tracker,
                                kernel_symbols, image_map(), *resolver);
            writer->close();
        }
        // Opened after the inner scope has closed and destroyed the writer, so the files are
        // complete.
        const auto reader = report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        const auto list = test::profile_token_list(reader);
        for (const auto& token : list.tokens) {
            kinds.push_back(token.kind);
        }
        cancellation_predicate_t cancel;
        db::read::db_counters_metadata_t counters;
        auto result = report::build_raw_profile_metadata(counters, cancel, list);
        EXPECT_TRUE(result);
        return result ? std::move(*result) : report::raw_profile_metadata_t{};
    }

    // The kinds in the order written, which the interpreted metadata no longer shows because it
    // splits the records into separate tables.
    std::vector<std::int64_t> kinds;
};

TEST_F(SymbolTables, KernelImageAndJittedTablesReadBack) {
    auto handle = tracker.acquire_handle();
    const auto schedule = tracker.kernel_symbol_uid(handle, vm, {"", "schedule", kernel_base + 0x10, 'T'});
    // An image whose only symbol is inlined code still gets its image first.
    const auto inlined = tracker.image_symbol_uid(handle, app_uid, 1, 7);
    // The unknown uid as parent marks a jitted function that lies in nothing else. It has to be
    // looked up before its inlined part, which needs the resulting uid as its parent.
    const auto function = tracker.jitted_symbol_uid(handle, {1, 0}, 0x40, global_symbol_uid_t::unknown);
    const auto part = tracker.jitted_symbol_uid(handle, {1, 2}, 0x40, function);
    const auto metadata_read = write_and_read();

    ASSERT_EQ(metadata_read.kernel_symbols.size(), 1U);
    EXPECT_EQ(metadata_read.kernel_symbols[0].uid, schedule);
    EXPECT_EQ(metadata_read.kernel_symbols[0].symbol_name, "schedule");
    EXPECT_EQ(metadata_read.kernel_symbols[0].order_key, kernel_base + 0x10);

    EXPECT_EQ(metadata_read.images.at(app_uid).image_name, "libapp.so");
    // A single lookup of subroutine 7 leaves two records: the tracker adds the enclosing function
    // too, so that the subroutine has a parent to refer to, and the parent is written first.
    ASSERT_EQ(metadata_read.image_symbols.size(), 2U);  // the function, then the inlined subroutine
    EXPECT_EQ(metadata_read.image_symbols[1].uid, inlined);
    EXPECT_EQ(metadata_read.image_symbols[1].inlined_subroutine_uid, 7U);
    EXPECT_EQ(metadata_read.image_symbols[1].parent_uid, metadata_read.image_symbols[0].uid);

    // Jitted code is described as an image of its own under uid 2, although no image with that uid
    // is in the image map.
    EXPECT_EQ(metadata_read.images.at(2).image_name, "<jitted-code>");
    ASSERT_EQ(metadata_read.jit_symbols.size(), 2U);
    EXPECT_EQ(metadata_read.jit_symbols[0].uid, function);
    EXPECT_EQ(metadata_read.jit_symbols[1].uid, part);
    EXPECT_EQ(metadata_read.jit_symbols[1].parent_uid, function);

    // Kernel symbol, image, function, inlined, jitted image, two jitted.
    EXPECT_EQ(kinds, (std::vector<std::int64_t>{1, 7, 2, 2, 7, 6, 8}));
}

/// The records of one symbol table write as (kind, bytes), in order.
std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> written_records(const std::filesystem::path& dir) {
    const auto reader = report_db::open_report_database(dir / "index.db", dir / "data.db");
    const auto list = test::profile_token_list(reader);
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> records;
    for (const auto& token : list.tokens) {
        // Copies the bytes into a vector of their own, so the records of two databases can be
        // compared after both readers are gone.
        const auto bytes = corlith::db::read::db_page_file_read(*list.page_file, token.offset, token.length);
        records.emplace_back(token.kind, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return records;
}

// Registering whole images keeps the symbols no lookup made out of the
// tracker's table, yet the tables written are byte for byte those of
// registering every function into the table, whatever the lookups before
// (none, a function, only an inlined subroutine, a kernel symbol and
// jitted code around them) and when an image is listed twice.
TEST_F(SymbolTables, WholeImagesWriteWhatRegisteringEachFunctionWrites) {
    // An inlined value of 0 asks for the function itself; anything else names a subroutine inlined
    // into it.
    struct lookup_t {
        std::uint64_t symbol;
        std::uint64_t inlined;
    };
    struct case_t {
        const char* name;
        std::vector<lookup_t> lookups;
        bool kernel_and_jitted;
        bool listed_twice;
    };
    // The first four cases vary which image symbols are already in the table when the image is
    // registered. The kernel and jitted case adds three records to the usual five: the kernel
    // symbol, the image record for jitted code and the jitted function.
    const std::vector<case_t> cases = {
        {"no lookups", {}, false, false},
        {"the second function", {{2, 0}}, false, false},
        {"an inlined subroutine alone", {{1, 7}}, false, false},
        {"every function and the inlined one", {{3, 0}, {1, 7}, {2, 0}, {1, 0}}, false, false},
        {"kernel and jitted symbols around them", {{2, 0}}, true, false},
        {"an image listed twice", {{3, 0}}, false, true},
    };
    const images::function_record_map_t* app = image_map().image_map_function_records(
        static_cast<images::image_instance_uid_t>(app_uid));
    ASSERT_NE(app, nullptr);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied alike to both trackers, so they start from the same table and the same next uid.
        // The handle is released when the lambda returns, before any registration.
        const auto prepare = [&](global_symbol_tracker_t& fresh) {
            auto handle = fresh.acquire_handle();
            if (c.kernel_and_jitted) {
                (void)fresh.kernel_symbol_uid(handle, vm, {"", "schedule", kernel_base + 0x10, 'T'});
            }
            for (const lookup_t& lookup : c.lookups) {
                (void)fresh.image_symbol_uid(handle, app_uid, lookup.symbol, lookup.inlined);
            }
        };
        // The jitted lookup comes after registration on purpose: its uid follows those of the
        // image symbols, so the written bytes would differ if the symbols kept out of the table
        // had not used up their uids.
        const auto finish = [&](global_symbol_tracker_t& fresh) {
            if (c.kernel_and_jitted) {
                auto handle = fresh.acquire_handle();
                (void)fresh.jitted_symbol_uid(handle, {1, 0}, 0x40, global_symbol_uid_t::unknown);
            }
        };
        const auto write = [&](const global_symbol_tracker_t& fresh, std::span<const unlisted_image_symbol_t> unlisted,
                               const std::filesystem::path& folder) {
            std::filesystem::create_directories(folder);
            auto writer = report_db::create_report_database(folder / "index.db", folder / "data.db");
            write_symbol_tables(writer->add_directory(report_db::report_root_type_key_t::samples), fresh,
                                kernel_symbols, image_map(), *resolver, unlisted);
            writer->close();
        };

        // Each function into the table, its inlined subroutines in the order
        // its regions name them.
        global_symbol_tracker_t each;
        prepare(each);
        for (const images::function_record_t& function : app->symbols()) {
            std::vector<std::uint64_t> inlined;
            // Limited to the number of regions the image has, so the loop can't index beyond them.
            const std::uint64_t end = std::min<std::uint64_t>(function.first_region + function.region_count,
                                                              app->regions().size());
            for (std::uint64_t r = function.first_region; r < end; ++r) {
                for (const images::inline_span_t& span : app->regions()[r].inline_spans) {
                    // Skips a subroutine already seen and so keeps the order of first naming.
                    // Sorting would change which uid each subroutine gets.
                    if (std::find(inlined.begin(), inlined.end(), span.inlined_subroutine_uid) == inlined.end()) {
                        inlined.push_back(span.inlined_subroutine_uid);
                    }
                }
            }
            // Also called for functions an earlier lookup has already registered. Those keep their
            // uid, which is why each case ends with the same number of image symbols.
            each.register_image_function(app_uid, static_cast<std::uint64_t>(function.uid), inlined);
        }
        finish(each);
        write(each, {}, dir_.path() / "each");

        global_symbol_tracker_t whole;
        prepare(whole);
        // Taken after the lookups and before registration. After the lookup of subroutine 7 alone,
        // the table holds that subroutine and its function, 2 symbols; registration should then
        // return the other two functions, for 4 in total.
        const std::size_t listed_before = whole.image_symbols().size();
        std::vector<const images::function_record_map_t*> images{app};
        if (c.listed_twice) {
            images.push_back(app);
        }
        const std::vector<unlisted_image_symbol_t> unlisted =
            register_every_image_symbol(whole, image_map(), images);
        finish(whole);
        // The symbols no lookup made are returned in unlisted and must not enter the table, so its
        // size stays as it was.
        EXPECT_EQ(whole.image_symbols().size(), listed_before);
        EXPECT_EQ(listed_before + unlisted.size(), each.image_symbols().size());
        // The returned symbols must still have taken their numbers from the tracker; otherwise a
        // later lookup could receive a uid already in use.
        EXPECT_EQ(whole.next_uid(), each.next_uid());
        write(whole, unlisted, dir_.path() / "whole");

        const auto expected = written_records(dir_.path() / "each");
        // Three functions and the inlined subroutine, the image, and the
        // kernel and jitted records when there are some.
        EXPECT_EQ(expected.size(), c.kernel_and_jitted ? 8U : 5U);
        // The order and bytes must match too, so the writer has to merge the symbols in the table
        // with the unlisted ones exactly as if they had been registered together.
        EXPECT_EQ(written_records(dir_.path() / "whole"), expected);
    }
}

// Images with tens of thousands of functions no sample met: the tables
// written are byte for byte those of registering every function into the
// table, with each image named once before its first symbol, also when a
// lookup named an image before and when the images come in another order.
TEST_F(SymbolTables, ManyUnlistedSymbolsWriteWhatRegisteringEachFunctionWrites) {
    // Builds an image of adjacent functions of 16 bytes each, f0 at 0x1000, f1 at 0x1010 and so
    // on, large enough for the writing of long unlisted ranges to matter.
    const auto make_image = [](std::uint64_t uid, const std::string& name, std::size_t functions) {
        std::vector<test::test_function_t> list;
        list.reserve(functions);
        for (std::size_t f = 0; f < functions; ++f) {
            images::function_region_t region = test::plain_region(0, 0x10);
            // Holds for f = 7, 1007, 2007 and so on. Function 7 inlines subroutines 2 and 4,
            // function 1007 inlines 3 and 4, so the first varies and the two in one function are
            // always different.
            if (f % 1000 == 7) {
                // Every thousandth function inlines two subroutines.
                region.inline_spans.push_back({static_cast<std::uint64_t>(1 + f % 3), 0, 8});
                region.inline_spans.push_back({static_cast<std::uint64_t>(4), 8, 8});
            }
            list.push_back({"f" + std::to_string(f), 0x1000 + 0x10 * f, 0x10, {region}, {}});
        }
        return test::make_test_image(uid, name, list,
                                     {{1, {"one", "one"}}, {2, {"two", "two"}}, {3, {"three", "three"}},
                                      {4, {"four", "four"}}});
    };
    constexpr std::uint64_t first_uid = 40;
    constexpr std::uint64_t second_uid = 41;
    const auto first = make_image(first_uid, "libfirst.so", 20000);
    const auto second = make_image(second_uid, "libsecond.so", 30000);
    const_map_->add(first.get());
    const_map_->add(second.get());
    struct lookup_t {
        std::uint64_t image;
        std::uint64_t symbol;
        std::uint64_t inlined;
    };
    struct case_t {
        const char* name;
        std::vector<lookup_t> lookups;
        std::vector<const images::function_record_map_t*> images;
    };
    // The lookups split the unlisted symbols at different places: in the middle of the second
    // image, near the start of both, and at the last function of the first. The lists also vary in
    // order, since the records follow it.
    const std::vector<case_t> cases = {
        {"no lookups", {}, {first.get(), second.get()}},
        {"the second image named by a lookup", {{second_uid, 12345, 0}}, {first.get(), second.get()}},
        {"lookups in both and an inlined subroutine", {{first_uid, 8, 1}, {second_uid, 3, 0}, {first_uid, 19999, 0}},
         {second.get(), first.get()}},
        {"the application image between them", {{app_uid, 2, 0}}, {first.get(), app_image_.get(), second.get()}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&](global_symbol_tracker_t& fresh) {
            auto handle = fresh.acquire_handle();
            for (const lookup_t& lookup : c.lookups) {
                (void)fresh.image_symbol_uid(handle, lookup.image, lookup.symbol, lookup.inlined);
            }
        };
        const auto write = [&](const global_symbol_tracker_t& fresh, std::span<const unlisted_image_symbol_t> unlisted,
                               const std::filesystem::path& folder) {
            std::filesystem::create_directories(folder);
            auto writer = report_db::create_report_database(folder / "index.db", folder / "data.db");
            write_symbol_tables(writer->add_directory(report_db::report_root_type_key_t::samples), fresh,
                                kernel_symbols, image_map(), *resolver, unlisted);
            writer->close();
        };
        global_symbol_tracker_t each;
        prepare(each);
        for (const images::function_record_map_t* image : c.images) {
            for (const images::function_record_t& function : image->symbols()) {
                std::vector<std::uint64_t> inlined;
                const std::uint64_t end = std::min<std::uint64_t>(function.first_region + function.region_count,
                                                                  image->regions().size());
                for (std::uint64_t r = function.first_region; r < end; ++r) {
                    for (const images::inline_span_t& span : image->regions()[r].inline_spans) {
                        if (std::find(inlined.begin(), inlined.end(), span.inlined_subroutine_uid) == inlined.end()) {
                            inlined.push_back(span.inlined_subroutine_uid);
                        }
                    }
                }
                // The image's own uid is passed here because several images are registered in
                // turn, and function uids start again in each of them.
                each.register_image_function(static_cast<std::uint64_t>(image->image_uid()),
                                             static_cast<std::uint64_t>(function.uid), inlined);
            }
        }
        write(each, {}, dir_.path() / "each");

        global_symbol_tracker_t whole;
        prepare(whole);
        const std::vector<unlisted_image_symbol_t> unlisted = register_every_image_symbol(whole, image_map(), c.images);
        // The images hold 50,000 functions, and 50 of these inline two subroutines each, which
        // makes 50,100 symbols. Taking out the few already looked up leaves more than 50,000, so
        // this confirms that the bulk really stays outside the table.
        ASSERT_GT(unlisted.size(), 50000U);
        write(whole, unlisted, dir_.path() / "whole");

        const auto expected = written_records(dir_.path() / "each");
        const auto written = written_records(dir_.path() / "whole");
        // A different number of records ends the test here, before the contents are compared.
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
        // Each image is named by one record.
        const auto image_records = std::count_if(expected.begin(), expected.end(),
                                                 [](const auto& record) { return record.first == 7; });
        // No jitted code is looked up and no list repeats an image, so the image records must
        // equal the list in number, 2 or 3, even where a lookup had already named an image.
        EXPECT_EQ(static_cast<std::size_t>(image_records), c.images.size());
    }
}

// The tracker accepts ids without checking that they exist; the refusal comes when the tables are
// written and each id has to be resolved.
TEST_F(SymbolTables, BrokenTablesAreRefused) {
    struct case_t {
        const char* name;
        std::uint64_t image;
        std::uint64_t symbol;
        std::uint64_t inlined;
        std::string message;
    };
    // The cases fail at successive stages: the image, then the function in a known image, then the
    // subroutine in a known function. Uid 2 is refused separately because it belongs to jitted
    // code, which has its own table.
    const std::vector<case_t> cases = {
        {"jitted image in the image table", 2, 5, 0, "Unexpected image instance uid"},
        {"unknown image", 77, 1, 0, "frm != nullptr"},
        {"unknown symbol", app_uid, 999, 0, "it != symbols_by_uid.end()"},
        {"unknown inlined subroutine", app_uid, 1, 999, "it != inlined_subroutines.end()"},
    };
    for (const auto& c : cases) {
        // A new tracker for each case, so the bad symbol of one case can't cause the failure of
        // the next.
        global_symbol_tracker_t fresh;
        auto handle = fresh.acquire_handle();
        (void)fresh.image_symbol_uid(handle, c.image, c.symbol, c.inlined);
        auto writer = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        // Compares the text of the failed assertion, so a case passes only when the expected check
        // refuses it and not some other one.
        EXPECT_EQ(test::assertion_text([&] {
                      write_symbol_tables(writer->add_directory(report_db::report_root_type_key_t::samples), fresh,
                                          kernel_symbols, image_map(), *resolver);
                  }),
                  c.message)
            << c.name;
    }
    // The same for a kernel symbol: machine 9 has no such symbol in the kernel lists, so resolving
    // it fails while the tables are written, not at the lookup.
    global_symbol_tracker_t fresh;
    auto handle = fresh.acquire_handle();
    (void)fresh.kernel_symbol_uid(handle, vm_uid_t{9}, {"", "gone", 0x10, 'T'});
    auto writer = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
    EXPECT_EQ(test::assertion_text([&] {
                  write_symbol_tables(writer->add_directory(report_db::report_root_type_key_t::samples), fresh,
                                      kernel_symbols, image_map(), *resolver);
              }),
              "symbol != nullptr");
}

}  // namespace
}  // namespace corlith::analysis::profile
