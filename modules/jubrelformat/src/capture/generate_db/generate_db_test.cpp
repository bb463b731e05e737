/*
 * Tests the path from a capture directory to its database, in the order in which the conversion
 * runs: step labels and percentages, finishing of the external frame indexes, the CPU and cluster
 * tables, the conversion driver, then whole runs of generate_db. The early cases build their input
 * in memory. The fixture cases have a Python script write a small capture into a temporary
 * directory, often damage one file in it, and check the result code, the steps reported and what
 * is left under "db". Recording monitors, collectors and image processors take the place of the
 * real ones, so a test can see what it was asked or cancel at a chosen moment. GenerateDbTest
 * builds on CaptureTest and adds an executor whose monitors report to a shared factory.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/write/process/written_samples.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "elfdwarf/image_processing.h"
#include "jubrelformat/capture/generate_db/cluster_information_sanitizer.h"
#include "jubrelformat/capture/generate_db/db_generation_main.h"
#include "jubrelformat/capture/generate_db/generate_db.h"
#include "jubrelformat/capture/generate_db/perf_protocol.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using pass_one::external_protocol_t;
using step_t = jubrelformat_progress_step_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- fixtures ----

const fs::path script = fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

// The directory and the script are put in single quotes for the shell, so neither path may contain
// one. The arguments stay unquoted so that "--data-files 0,1,3" splits into an option and its
// value. ASSERT_EQ returns from this helper alone: after a failing script the calling test is
// marked as failed but runs on.
void make_capture(const fs::path& directory, const std::string& arguments = "") {
    const std::string command = "python3 '" + script.string() + "' '" + directory.string() + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

/// Records the steps it is given; `on_update` runs on every fine update.
class recording_progress_t final : public jubrelformat_progress_monitor_t {
public:
    // The step is kept as an int so that the tests can compare whole tuples with plain numbers,
    // such as (1, 2, 2) for step 1 with 2 of 2 done.
    void begin_step(step_t step, std::uint64_t done, std::uint64_t total) override {
        steps.emplace_back(static_cast<int>(step), done, total);
    }
    // The counts are dropped. The callback runs inside the conversion, on whichever thread reports
    // the update, which lets a test set the cancellation while a step is still under way.
    void update_step_progress(std::uint64_t, std::uint64_t) override {
        if (on_update) {
            on_update();
        }
    }
    void complete() override {}
    void write_message(std::string_view) override {}

    // Takes the numeric value of the step, the same number that indexes the label list in
    // LabelsOfEveryStep: 1 is "Frame decoding", 2 the first "Indexing (Other)", 3 "Indexing
    // (Frames)". A step counts as begun even if it later failed or was cancelled.
    [[nodiscard]] bool began(int step) const {
        for (const auto& s : steps) {
            if (std::get<0>(s) == step) {
                return true;
            }
        }
        return false;
    }

    // One entry for each begin_step call, in call order and with repeats kept, as step, done and
    // total. NoDataFileZeroReportsStepOneOnce relies on repeats being visible here.
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> steps;
    std::function<void()> on_update;
};

// Keeps each value it is told, in order, so that a test can check both the last one and that the
// whole run never falls. Percentages are widened to int because a std::uint8_t would be printed as
// a character in a failure message.
class recording_percent_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view label) override { labels.emplace_back(label); }
    void set_percent(std::uint8_t percent) override { percents.push_back(percent); }
    void complete() override { ++completions; }
    void write_message(std::string_view) override {}
    std::vector<std::string> labels;
    std::vector<int> percents;
    int completions = 0;
};

/// Forwards to a monitor that outlives the wrapper.
class forwarding_percent_t final : public percent_progress_monitor_t {
public:
    explicit forwarding_percent_t(recording_percent_t& target) : target_(target) {}
    void set_label(std::string_view label) override { target_.set_label(label); }
    void set_percent(std::uint8_t percent) override { target_.set_percent(percent); }
    void complete() override { target_.complete(); }
    void write_message(std::string_view) override {}

private:
    recording_percent_t& target_;
};

// Hands out a separate monitor for each named task but routes the one called "Capture processing"
// to a member that stays readable after the task has ended. The other recorders belong to their
// wrappers and what they hold is lost with them. The factory must outlive the wrappers, since the
// forwarding monitor refers to its member.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        // Monitors may be asked for from several executor threads at once, and the list of names
        // is shared by them. The tests read it without the lock, after generate_db has returned.
        std::lock_guard lock(mutex);
        names.emplace_back(name);
        if (name == "Capture processing") {
            return percent_progress_monitor_wrapper_t(std::make_unique<forwarding_percent_t>(conversion));
        }
        return percent_progress_monitor_wrapper_t(std::make_unique<recording_percent_t>());
    }
    std::mutex mutex;
    std::vector<std::string> names;
    /// What the conversion's monitor was told.
    recording_percent_t conversion;
};

// The first and third flags are off. ConvertsThenReusesThenRegeneratesOnRequest depends on that:
// it later asks for all five, which a database made with these flags can't serve.
const corlith::db::dbgen_feature_flags_t all_flags(false, true, false, true, true);

// Turns the way a callable ends into text that a matcher can search. A failed assertion gives its
// own message, another standard exception the same with "other: " in front, so a failure message
// shows which kind was thrown, and a normal return gives "no failure". Something thrown that isn't
// derived from std::exception passes through.
template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
    return "no failure";
}

// GoogleTest builds a new fixture for each test, so no test sees the capture of another. The
// capture is a subdirectory of the temporary one, which lets a test start without a capture path
// at all and put other directories beside it.
class CaptureTest : public ::testing::Test {
protected:
    fs::path capture_path() const { return directory.path() / "capture"; }
    analysis::capture_directory_t capture() const { return analysis::capture_directory_t(capture_path()); }

    // Calls the conversion directly, without the executor, the image processing or the removal of
    // an old database that generate_db adds. The caller keeps the progress recorder and the
    // cancellation, so both can be checked or changed during and after the run.
    analysis_result_t run_main(recording_progress_t& progress, const cancellation_predicate_t& cancellation) {
        return db_generation_main(capture(), "capsift", progress, cancellation, all_flags);
    }

    temporary_directory_t directory = create_temporary_directory("generate-db-test-%%%%%%%%");
};

// ---- progress ----

TEST(ProgressSteps, LabelsOfEveryStep) {
    const jubrelformat_progress_step_label_helper_t label;
    const std::vector<std::string> expected = {"",
                                               "Frame decoding",
                                               "Indexing (Other)",
                                               "Indexing (Frames)",
                                               "Indexing (SPE)",
                                               "Indexing (Other)",
                                               "Database Prep",
                                               "Database Generation",
                                               ""};
    // The position in the list is the numeric value of the step, so inserting a step in the
    // enumeration shifts the expected labels. Values 2 and 5 share one label, and 0 and 8 have an
    // empty one. 9 is the first value past the list and must fail an assertion.
    for (std::uint32_t s = 0; s < expected.size(); ++s) {
        EXPECT_EQ(label(static_cast<step_t>(s)), expected[s]) << s;
    }
    EXPECT_THAT(assertion_text([&] { (void)label(static_cast<step_t>(9)); }),
                HasSubstr("Invalid jubrelformat_progress_step_t"));
}

// The inner scope is there so that the progress object is destroyed before the last checks: the
// count of completions must still be 1 afterwards, which shows that its destruction doesn't
// complete the monitor a second time.
TEST(ProgressSteps, StepsMapToPercentAndNeverGoBack) {
    recording_percent_t monitor;
    {
        jubrelformat_percent_progress_t progress(monitor);
        progress.begin_step(step_t::indexing_other, 0, 0);
        progress.begin_step(step_t::indexing_frames, 1, 4);
        EXPECT_EQ(monitor.labels.back(), "Indexing (Frames)");
        EXPECT_EQ(monitor.percents.back(), 31);
        const auto labels = monitor.labels.size();
        // Beginning an earlier step again must leave no trace: no new label is set and the last
        // percentage stays at the 31 reached by 1 of 4 in "Indexing (Frames)". Steps can
        // interleave in this way when frames of different kinds are indexed in turn.
        progress.begin_step(step_t::indexing_other, 0, 0);
        EXPECT_EQ(monitor.labels.size(), labels);
        EXPECT_EQ(monitor.percents.back(), 31);
        progress.begin_step(step_t::complete, 0, 0);
        EXPECT_EQ(monitor.completions, 1);
    }
    EXPECT_EQ(monitor.completions, 1);
    EXPECT_TRUE(std::is_sorted(monitor.percents.begin(), monitor.percents.end()));
}

// ---- finishing the external indexes ----

pass_one::properties stream_key(external_protocol_t protocol, std::int32_t fd = 4) {
    // Fields that aren't set here keep their defaults, the virtual machine among them. That is
    // what lets the OpenCL case file its start time under a default vm_uid_t. The descriptor
    // matters just where the order between streams is tested.
    pass_one::properties key;
    key.protocol_type = protocol;
    key.channel.fd = fd;
    key.channel.sequence = 1;
    return key;
}

timestamp_tuple_t md(std::uint64_t t) { return {clock_source_t::monotonic_delta, t}; }

/// Elements timed as given (nullopt: no time of its own), one 10-byte
/// message after the other.
pass_one::external_intermediate_stream_t elements(const std::vector<std::optional<std::uint64_t>>& times,
                                                  bool sortable) {
    pass_one::external_intermediate_stream_t stream;
    // The flag is the caller's to choose, since it has to agree with the protocol of the key under
    // which the stream is filed. BrokenBuilderOutputFails passes one that doesn't.
    stream.sortable = sortable;
    stream.timed = true;
    for (std::size_t i = 0; i < times.size(); ++i) {
        pass_one::external_index_entry_t entry;
        // The elements lie back to back: number 2 starts at offset 20 and is 10 bytes long.
        // Offsets rise strictly, which finish_external_frame_indexes asserts, and they also
        // identify an element after sorting, since offset divided by 10 is its original position.
        entry.message_address = {0, 10 * i, 10};
        if (times[i]) {
            entry.earliest = entry.latest = md(*times[i]);
        } else {
            entry.inherited = true;
        }
        stream.entries.push_back(entry);
    }
    return stream;
}

std::vector<std::int64_t> times_of(const std::vector<external_frame_entry_t>& entries) {
    std::vector<std::int64_t> result;
    for (const auto& entry : entries) {
        result.push_back(entry.time);
    }
    return result;
}

// Stands in for the conversion to capture time, so expected values can be read straight off the
// input. A tuple without a clock gives -1, which is how an element without any time shows up in
// the expected lists.
const timestamp_to_time_t identity = [](const timestamp_tuple_t& t) {
    return t.clock_source == clock_source_t::none ? -1 : static_cast<std::int64_t>(t.timestamp);
};

TEST(FinishExternalFrameIndexes, TimesPerProtocol) {
    struct case_t {
        external_protocol_t protocol;
        std::vector<std::optional<std::uint64_t>> times;
        std::vector<std::int64_t> expected;
    };
    // ftrace_2 is sorted by time: of 50, untimed, 40 the 50 moves to the end and the untimed
    // element goes with the 40 that followed it. perfetto keeps its order, so the 50 is lowered to
    // the later 40 to keep times from falling. In the ftrace_1 case the untimed element is the
    // last one and takes the 30 before it. A stream with no time at all stays at -1.
    const std::vector<case_t> cases = {
        {external_protocol_t::ftrace_2, {50, std::nullopt, 40}, {40, 40, 50}},
        {external_protocol_t::perfetto, {50, std::nullopt, 40}, {40, 40, 40}},
        {external_protocol_t::annotate_3, {std::nullopt, std::nullopt}, {-1, -1}},
        {external_protocol_t::vantor_gpu_timeline, {std::nullopt}, {-1}},
        {external_protocol_t::ftrace_1, {30, std::nullopt}, {30, 30}},
    };
    for (const case_t& c : cases) {
        pass_one::external_frame_index_builder_results_t built;
        // The sortable flag is taken from the same function against which
        // finish_external_frame_indexes asserts it, so the cases keep passing that check whichever
        // protocol is added to the list.
        built.streams.emplace(stream_key(c.protocol),
                              elements(c.times, state::external_protocol_is_reorderable(c.protocol)));
        const auto finished = finish_external_frame_indexes(built, identity);
        ASSERT_EQ(finished.size(), 1U);
        EXPECT_EQ(times_of(finished.begin()->second), c.expected) << static_cast<int>(c.protocol);
    }
}

TEST(FinishExternalFrameIndexes, AnnotationStreamsKeepTheirByteOrder) {
    // -2: no time of its own (the header, a chunk inside a record); -1: the
    // empty time of a definition.
    struct case_t {
        std::vector<std::int64_t> times;
        std::vector<std::int64_t> expected;
    };
    // Since the bytes can't move, an element's time is lowered to the smallest time that follows
    // it. In the second case, read from the end, 60 stays, 40 stays, and the untimed element, the
    // 50 and the header all become 40. A definition counts as -1, so it pulls down all that comes
    // before it but not the 70 behind it, and the untimed last element takes that 70.
    const std::vector<case_t> cases = {
        // header, bookmark, then a view definition
        {{-2, 2500, -1}, {-1, -1, -1}},
        // a record older than the one before it, a record split over chunks
        {{-2, 50, -2, 40, 60}, {40, 40, 40, 40, 60}},
        // a definition between timed records
        {{-2, 30, -1, 70, -2}, {-1, -1, -1, 70, 70}},
        {{-2, 10, 20}, {10, 10, 20}},
    };
    for (const external_protocol_t protocol : {external_protocol_t::annotate_1, external_protocol_t::annotate_5}) {
        for (const case_t& c : cases) {
            pass_one::external_intermediate_stream_t stream;
            stream.sortable = true;
            stream.timed = true;
            for (std::size_t i = 0; i < c.times.size(); ++i) {
                pass_one::external_index_entry_t entry;
                entry.message_address = {0, 10 * i, 10};
                // Three kinds of entry are built here. -2 marks the entry as inheriting a time, a
                // value from 0 up sets both ends of its range, and -1 falls through both branches:
                // the entry keeps its default, empty times without being marked as inherited. The
                // last kind is what pulls earlier elements down to -1.
                if (c.times[i] == -2) {
                    entry.inherited = true;
                } else if (c.times[i] >= 0) {
                    entry.earliest = entry.latest = md(static_cast<std::uint64_t>(c.times[i]));
                }
                stream.entries.push_back(entry);
            }
            pass_one::external_frame_index_builder_results_t built;
            built.streams.emplace(stream_key(protocol), stream);
            const auto entries = finish_external_frame_indexes(built, identity).begin()->second;
            EXPECT_EQ(times_of(entries), c.expected) << static_cast<int>(protocol);
            ASSERT_EQ(entries.size(), c.times.size());
            // Equal times would hide a swap, so the offsets are compared as well. An annotation
            // stream is replayed as a sequence of bytes, and a record split over two chunks can be
            // read again only if its pieces stay next to each other.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(entries[i].message_address.offset, 10 * i) << "piece " << i << " replayed out of place";
            }
        }
    }
    EXPECT_FALSE(state::external_protocol_replays_in_byte_order(external_protocol_t::ftrace_2));
    EXPECT_FALSE(state::external_protocol_replays_in_byte_order(external_protocol_t::ftrace_1));

    // A stream that names one piece twice still fails.
    pass_one::external_frame_index_builder_results_t built;
    auto stream = elements({20, 30}, true);
    // Both elements now have offset 0. The assertion asks for a strictly smaller address, so equal
    // ones fail too. Keeping the byte order doesn't exempt annotation streams from that check.
    stream.entries[1].message_address = stream.entries[0].message_address;
    built.streams.emplace(stream_key(external_protocol_t::annotate_3), stream);
    EXPECT_THAT(assertion_text([&] { (void)finish_external_frame_indexes(built, identity); }),
                HasSubstr("index_it->message_address < next_address"));
}

TEST(FinishExternalFrameIndexes, PerfettoKeepsArrivalOrder) {
    pass_one::external_frame_index_builder_results_t built;
    // Sorting by the original times would put the element at offset 20 first, because its 40 is
    // the smallest. The offsets 0, 10, 20 show that only the times were adjusted.
    built.streams.emplace(stream_key(external_protocol_t::perfetto), elements({50, std::nullopt, 40}, false));
    const auto entries = finish_external_frame_indexes(built, identity).begin()->second;
    ASSERT_EQ(entries.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].message_address.offset, 10 * i);
    }
}

TEST(FinishExternalFrameIndexes, GraphicsStreamStartsNoLaterThanItsMachinesOpenClStart) {
    pass_one::external_frame_index_builder_results_t built;
    built.streams.emplace(stream_key(external_protocol_t::vantor_graphics_1), elements({50, 60}, false));
    // The start time is filed under the default machine, the one that stream_key leaves in the
    // key. Both elements, at 50 and 60, are brought down to 10, so the stream as a whole can be
    // replayed from the OpenCL start on.
    built.opencl_start_times.emplace(vm_uid_t{}, md(10));
    EXPECT_EQ(times_of(finish_external_frame_indexes(built, identity).begin()->second),
              (std::vector<std::int64_t>{10, 10}));
}

TEST(FinishExternalFrameIndexes, BrokenBuilderOutputFails) {
    {
        pass_one::external_frame_index_builder_results_t built;
        auto stream = elements({20, 30}, true);
        stream.entries[1].message_address = stream.entries[0].message_address;
        built.streams.emplace(stream_key(external_protocol_t::ftrace_2), stream);
        EXPECT_THAT(assertion_text([&] { (void)finish_external_frame_indexes(built, identity); }),
                    HasSubstr("index_it->message_address < next_address"));
    }
    {
        pass_one::external_frame_index_builder_results_t built;
        // The element itself is fine. What fails is the flag: perfetto isn't a reorderable
        // protocol, so a stream of it that claims to be sortable contradicts the protocol table.
        built.streams.emplace(stream_key(external_protocol_t::perfetto), elements({20}, true));
        EXPECT_THAT(assertion_text([&] { (void)finish_external_frame_indexes(built, identity); }),
                    HasSubstr("external_protocol_is_reorderable"));
    }
}

TEST(FinishExternalFrameIndexes, ReplayKeyOrderIsChannelFirstProtocolLast) {
    pass_one::external_frame_index_builder_results_t built;
    // The stream with descriptor 9 goes in first and must come out last. The replay follows the
    // iteration order of the finished map, so a change in how keys compare changes the order in
    // which streams are replayed.
    built.streams.emplace(stream_key(external_protocol_t::annotate_1, 9), elements({1}, true));
    built.streams.emplace(stream_key(external_protocol_t::perfetto, 3), elements({1}, false));
    const auto finished = finish_external_frame_indexes(built, identity);
    std::vector<std::int32_t> fds;
    for (const auto& [key, entries] : finished) {
        fds.push_back(key.channel.fd);
    }
    EXPECT_EQ(fds, (std::vector<std::int32_t>{3, 9}));
}

TEST(ExternalProtocolIsReorderable, MaskOverProtocolValues) {
    // The range runs past the enumeration at both ends on purpose. A bit mask gives a meaningful
    // answer just for positions inside it, so values such as -1 must be turned away before the
    // shift. 7 is a gap between reorderable values and must come out false.
    for (int p = -1; p <= 12; ++p) {
        const bool expected = (p >= 2 && p <= 6) || p == 8 || p == 9;
        EXPECT_EQ(state::external_protocol_is_reorderable(static_cast<external_protocol_t>(p)), expected) << p;
    }
}

// ---- per-CPU cluster table ----

TEST(BuildPerCpuClusterTable, EveryCpuNeedsClusterAndCore) {
    std::map<std::uint32_t, pass_one::core_name_t> cores;
    for (std::uint32_t c = 0; c < 4; ++c) {
        cores[c] = pass_one::core_name_t{"core" + std::to_string(c), 0x41000 + c, -1};
    }
    const cpu_cluster_map_t full = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
    // Each call gets a fresh copy, so the second one starts from the same four core names whatever
    // the first did with its map. That way the missing cluster of CPU 3 is the one difference
    // between the two calls.
    auto copy = cores;
    const per_cpu_cluster_table_t table = build_per_cpu_cluster_table(4, full, copy);
    ASSERT_EQ(table.size(), 4U);
    EXPECT_EQ(table.at(2).cluster_id, 1);
    EXPECT_EQ(table.at(3).core.name, "core3");

    const cpu_cluster_map_t missing = {{0, 0}, {1, 0}, {2, 1}};
    copy = cores;
    try {
        (void)build_per_cpu_cluster_table(4, missing, copy);
        FAIL() << "no failure";
    } catch (const std::out_of_range& error) {
        // The text is compared as a whole. What std::map::at says differs between standard
        // libraries, so the wording has to come from the code under test to be the same on each
        // platform.
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

// ---- cluster information ----

/// A table of one CPU, so that the cases do not depend on the built-in one.
const known_cpu_catalog_t& one_cpu_table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for every test that passes it on.
    static const known_cpu_catalog_t table([] {
        known_cpu_t cpu;
        cpu.counter_set_name = "ORVANE_Kestrel";
        cpu.pmu_name = "kestrel";
        cpu.display_name = "Kestrel";
        // The one id that this table can resolve. Cases give a core 0x41d99 when it should be
        // renamed to "Kestrel", and small ids such as 0x1 or 0x2 when it should keep the name from
        // its description.
        cpu.cpu_ids = {0x41d99};
        return std::vector<known_cpu_t>{cpu};
    }());
    return table;
}

TEST(SanitizeClusterInformation, OneKnownCpuWithoutClusterNames) {
    std::map<std::uint32_t, core_description_t> descriptions;
    for (std::uint32_t c = 0; c < 4; ++c) {
        descriptions[c] = core_description_t{std::nullopt, "x", 0x41d99, -1};
    }
    const auto result = sanitize_cluster_information(4, {}, {}, descriptions, one_cpu_table());
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Kestrel"}}));
    for (std::uint32_t c = 0; c < 4; ++c) {
        // All four cores share one CPU id, so they end up in a single cluster with id 0, although
        // no clusters were passed in. The description "x" is replaced by the display name that
        // belongs to the id.
        EXPECT_EQ(result.core_clusters.at(c), 0U);
        EXPECT_EQ(result.core_descriptions.at(c).name, "Kestrel");
    }
}

TEST(SanitizeClusterInformation, OnlyOtherInputClusterCountsAsNone) {
    const std::map<std::uint32_t, core_description_t> cores = {{0, {std::nullopt, "x", 0x41d99, -1}},
                                                               {1, {std::nullopt, "x", 0x41d99, -1}}};
    // A lone cluster called "Other" says nothing about the cores in it. It must give the same
    // result as passing no clusters, rather than keep its name or its id reserved.
    const auto with_other = sanitize_cluster_information(2, {{0, "Other"}}, {{0, 0}, {1, 0}}, cores, one_cpu_table());
    const auto without = sanitize_cluster_information(2, {}, {}, cores, one_cpu_table());
    EXPECT_EQ(with_other.cluster_names, without.cluster_names);
    EXPECT_EQ(with_other.core_clusters, without.core_clusters);
    EXPECT_EQ(with_other.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Kestrel"}}));
}

TEST(SanitizeClusterInformation, OneIdentifiedKindBesideUnknownCoresCollapses) {
    const auto result = sanitize_cluster_information(
        2, {}, {}, {{0, {std::nullopt, "x", 0x41d99, -1}}, {1, {std::nullopt, "Unknown", no_cpu_id, -1}}},
        one_cpu_table());
    // Core 1 has no CPU id and could be of any kind. With a single identified kind in the capture
    // it is counted with that kind, so no "Unknown" cluster appears.
    // PerfHardwareCoresFormAClusterOfTheirOwn shows the contrast with two kinds.
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Kestrel"}}));
    EXPECT_EQ(result.core_clusters, (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 0}}));
}

TEST(SanitizeClusterInformation, InputClustersMatchedOneToOneKeepTheirIds) {
    // Clusters 0 "a" and 1 "b"; the cores of 0 are one unknown kind, those of
    // 1 another: each new cluster takes the id of its old one.
    const auto result = sanitize_cluster_information(
        4, {{0, "a"}, {1, "b"}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
        {{0, {std::nullopt, "p", 0x1, -1}}, {1, {std::nullopt, "p", 0x1, -1}}, {2, {std::nullopt, "q", 0x2, -1}},
         {3, {std::nullopt, "q", 0x2, -1}}},
        one_cpu_table());
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "p"}, {1, "q"}}));
    EXPECT_EQ(result.core_clusters, (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
}

TEST(SanitizeClusterInformation, OtherCoresTakeTheirCommonDisplayName) {
    const auto result = sanitize_cluster_information(
        2, {}, {}, {{0, {std::nullopt, "Other", 0x41d99, -1}}, {1, {std::nullopt, "Unknown core", 0x41d99, -1}}},
        one_cpu_table());
    // Step 1 renames both after their CPU id, so they form the Kestrel
    // cluster rather than "Other".
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Kestrel"}}));
    const auto unnamed = sanitize_cluster_information(
        2, {}, {}, {{0, {std::nullopt, "Other", 0x5, -1}}, {1, {std::nullopt, "Other", 0x6, -1}}}, one_cpu_table());
    // The ids 0x5 and 0x6 aren't in the table, so neither core can be renamed. The placeholder
    // name "Other" isn't used for the cluster either: it becomes "Unknown", and both cores share
    // it.
    EXPECT_EQ(unnamed.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Unknown"}}));
}

TEST(SanitizeClusterInformation, MissingCoresCopyTheirNearestDescribedNeighbour) {
    const std::map<std::uint32_t, core_description_t> two = {{0, {std::nullopt, "alpha", 0x1, 7}},
                                                             {2, {std::nullopt, "beta", 0x2, 8}}};
    // Cores 0 and 2 are described, 1 and 3 are not. Core 1 is equally near to both and copies the
    // lower one, with its name and its tag 7. Core 3 copies core 2.
    const auto result = sanitize_cluster_information(4, {}, {}, two);
    EXPECT_EQ(result.core_descriptions.at(1).name, "alpha");
    EXPECT_EQ(result.core_descriptions.at(1).tag, 7);
    EXPECT_EQ(result.core_descriptions.at(3).name, "beta");

    // Nothing is described below core 2 here, so cores 0 and 1 look upwards and both take "beta".
    const auto only_two = sanitize_cluster_information(3, {}, {}, {{2, {std::nullopt, "beta", 0x2, 8}}});
    EXPECT_EQ(only_two.core_descriptions.at(0).name, "beta");
    EXPECT_EQ(only_two.core_descriptions.at(1).name, "beta");
}

TEST(SanitizeClusterInformation, WithoutDescriptionsCoreZeroIsNamedAfterItsCluster) {
    // With no description to copy from, core 0 is made up first: the name of its cluster, no CPU
    // id and tag -1. Core 1 then gets the same name. Without a cluster name either, as in the call
    // further down, the name is "Unknown".
    const auto result = sanitize_cluster_information(2, {{0, "mystery"}}, {{0, 0}, {1, 0}}, {});
    EXPECT_EQ(result.core_descriptions.at(0).name, "mystery");
    EXPECT_EQ(result.core_descriptions.at(0).cpu_id, no_cpu_id);
    EXPECT_EQ(result.core_descriptions.at(0).tag, -1);
    EXPECT_EQ(result.core_descriptions.at(1).name, "mystery");
    // The core's own cluster keeps id 0 and its name.
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "mystery"}}));
    EXPECT_EQ(result.core_clusters, (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 0}}));

    const auto unnamed = sanitize_cluster_information(1, {}, {}, {});
    EXPECT_EQ(unnamed.core_descriptions.at(0).name, "Unknown");
}

TEST(SanitizeClusterInformation, UnusedInputClustersGoAndIdsStartAtZero) {
    // Cluster 0 "a" is used by no core: the cores all describe "b".
    const auto result = sanitize_cluster_information(
        2, {{0, "a"}, {1, "b"}}, {}, {{0, {std::nullopt, "c", 0x7, -1}}, {1, {std::nullopt, "c", 0x7, -1}}});
    // The name comes from the descriptions, so neither "a" nor "b" survives, and the new cluster
    // starts at 0 because no input cluster that is in use holds an id.
    EXPECT_EQ(result.cluster_names, (std::map<std::uint32_t, std::string>{{0, "c"}}));
    EXPECT_EQ(result.core_clusters, (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 0}}));
}

TEST(SanitizeClusterInformation, PerfHardwareCoresFormAClusterOfTheirOwn) {
    // "Perf Hardware" is treated as a placeholder and not as the name of a CPU: alone, such a core
    // gives a cluster called "Unknown".
    const auto hardware = sanitize_cluster_information(1, {}, {}, {{0, {std::nullopt, "Perf Hardware", no_cpu_id, -1}}});
    EXPECT_EQ(hardware.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Unknown"}}));
    // Beside two kinds of CPU it keeps a cluster of its own.
    const auto beside = sanitize_cluster_information(
        3, {}, {},
        {{0, {std::nullopt, "x", 0x41d99, -1}}, {1, {std::nullopt, "q", 0x2, -1}},
         {2, {std::nullopt, "Perf Hardware", no_cpu_id, -1}}},
        one_cpu_table());
    // With Kestrel and "q" both present there is no single kind to which the third core could be
    // added, so it gets cluster 2 for itself. Ids follow the order in which the cores first need a
    // cluster: 0, 1, 2.
    EXPECT_EQ(beside.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Kestrel"}, {1, "q"}, {2, "Unknown"}}));
    EXPECT_EQ(beside.core_clusters, (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(SanitizeClusterInformation, CaptureClusterIdsNeedNotBeDense) {
    using names_t = std::map<std::uint32_t, std::string>;
    using clusters_t = std::map<std::uint32_t, std::uint32_t>;
    struct case_t {
        const char* what;
        names_t names;
        clusters_t cores;
        names_t expected_names;
        clusters_t expected_cores;
    };
    // Shared by the cases below: cores 0 and 1 are one kind and cores 2 and 3 another, so what
    // differs from case to case is how the capture numbers and names its clusters.
    const std::map<std::uint32_t, core_description_t> pq = {{0, {std::nullopt, "p", 0x1, -1}},
                                                            {1, {std::nullopt, "p", 0x1, -1}},
                                                            {2, {std::nullopt, "q", 0x2, -1}},
                                                            {3, {std::nullopt, "q", 0x2, -1}}};
    // Ids 0 and 2, or 3 and 7, are first packed to 0 and 1, after which "p" and "q" take them
    // over. Where ids 0 and 1 are both called "a" they count as one cluster, so cores 0 and 1 land
    // together in 0 and "b" moves from 2 to 1.
    const case_t cases[] = {
        {"ids 0 and 2", {{0, "a"}, {2, "b"}}, {{0, 0}, {1, 0}, {2, 2}, {3, 2}}, {{0, "p"}, {1, "q"}},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"ids 3 and 7", {{3, "a"}, {7, "b"}}, {{0, 3}, {1, 3}, {2, 7}, {3, 7}}, {{0, "p"}, {1, "q"}},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"two ids of one name", {{0, "a"}, {1, "a"}, {2, "b"}}, {{0, 0}, {1, 1}, {2, 2}, {3, 2}},
         {{0, "p"}, {1, "q"}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        // The unnamed id 5 comes after the named ones: "b" is then a capture
        // cluster that no core maps to one to one, and it stays.
        {"a core cluster without a name", {{0, "a"}, {2, "b"}}, {{0, 0}, {1, 0}, {2, 5}, {3, 5}},
         {{0, "p"}, {1, "b"}, {2, "q"}}, {{0, 0}, {1, 0}, {2, 2}, {3, 2}}},
        {"already dense", {{0, "a"}, {1, "b"}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}, {{0, "p"}, {1, "q"}},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = sanitize_cluster_information(4, c.names, c.cores, pq, one_cpu_table());
        EXPECT_EQ(result.cluster_names, c.expected_names);
        EXPECT_EQ(result.core_clusters, c.expected_cores);
    }
    // Without cores that use them the capture's clusters simply go.
    const auto unused = sanitize_cluster_information(1, {{0, "a"}, {2, "b"}}, {}, {});
    EXPECT_EQ(unused.cluster_names, (names_t{{0, "Unknown"}}));
    EXPECT_EQ(unused.core_clusters, (clusters_t{{0, 0}}));
}

TEST(SanitizeClusterInformation, CaptureClusterNamedUnknownIsTheCatchAll) {
    const std::map<std::uint32_t, core_description_t> cores = {{0, {std::nullopt, "x", 0x41d99, -1}},
                                                               {1, {std::nullopt, "x", 0x41d99, -1}}};
    const auto without = sanitize_cluster_information(2, {}, {}, cores, one_cpu_table());
    // "Unknown big" shows that more than the exact word "Unknown" is recognised. All three names
    // must lead to the result of passing no clusters, so the cores are named after their CPU id.
    for (const char* name : {"Unknown big", "Unknown", "Other"}) {
        SCOPED_TRACE(name);
        const auto result = sanitize_cluster_information(2, {{0, name}}, {{0, 0}, {1, 0}}, cores, one_cpu_table());
        EXPECT_EQ(result.cluster_names, without.cluster_names);
        EXPECT_EQ(result.core_clusters, without.core_clusters);
    }
    // Beside a named cluster and two kinds of CPU: the unknown core joins the
    // catch-all cluster, named "Unknown".
    const auto mixed = sanitize_cluster_information(
        3, {{0, "Unknown big"}, {1, "b"}}, {{0, 0}, {1, 1}, {2, 1}},
        {{0, {std::nullopt, "Unknown", no_cpu_id, -1}}, {1, {std::nullopt, "q", 0x2, -1}},
         {2, {std::nullopt, "r", 0x3, -1}}},
        one_cpu_table());
    // Looks a core's cluster name up through its id. The ids given to "q" and "r" are thereby left
    // open, while the last check does fix the catch-all cluster to 0, the id it had in the
    // capture.
    const auto name_of_core = [&](std::uint32_t core) { return mixed.cluster_names.at(mixed.core_clusters.at(core)); };
    EXPECT_EQ(name_of_core(0), "Unknown");
    EXPECT_EQ(name_of_core(1), "q");
    EXPECT_EQ(name_of_core(2), "r");
    EXPECT_EQ(mixed.core_clusters.at(0), 0U);
}

// ---- database generation main ----

TEST_F(CaptureTest, MainResultCodes) {
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    // The calls run in order on one directory that gets a little more complete each time: no
    // directory, an empty one, one of protocol 970, then one whose type is wrong. Both a missing
    // and an empty directory count as an invalid capture path.
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::invalid_capture_path);
    fs::create_directories(capture_path());
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::invalid_capture_path);

    make_capture(capture_path(), "--protocol 970");
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::unsupported_protocol_version);

    std::ofstream(capture_path() / "captured.xml", std::ios::trunc)
        << "<?xml version=\"1.0\"?><captured version=\"1\" type=\"ftrace\" protocol=\"960\"/>";
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::unsupported_protocol_type);
    // Covers all the refusals above together: each came before the first step was reported and
    // before a "db" directory was made.
    EXPECT_TRUE(progress.steps.empty());
    EXPECT_FALSE(fs::exists(capture_path() / "db"));

    // The capture still has the unsupported type, so the changed result shows that a set
    // cancellation is noticed before that refusal.
    cancellation.set();
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::cancelled);
}

TEST_F(CaptureTest, MalformedDescriptionsRaiseTheirCodes) {
    struct case_t {
        const char* file;
        codec_error_code_t code;
    };
    // A description that doesn't parse is thrown as a codec_exception_t, unlike the refusals in
    // MainResultCodes, which are returned. The capture is rebuilt for each file so that the broken
    // events.xml of the first round can't cause the error of the second.
    for (const case_t c : {case_t{"events.xml", codec_error_code_t::invalid_events_xml},
                           case_t{"counters.xml", codec_error_code_t::invalid_counters_xml}}) {
        fs::remove_all(capture_path());
        make_capture(capture_path());
        std::ofstream(capture_path() / c.file, std::ios::trunc) << "<broken";
        recording_progress_t progress;
        cancellation_predicate_t cancellation;
        try {
            (void)run_main(progress, cancellation);
            FAIL() << c.file;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), c.code);
            EXPECT_THAT(error.what(), HasSubstr(std::string(c.file) + " could not be parsed. XMLError="));
        }
        EXPECT_FALSE(fs::exists(capture_path() / "db"));
    }
}

// ---- the conversion driver ----

TEST_F(CaptureTest, NoDataFileZeroReportsStepOneOnce) {
    make_capture(capture_path());
    fs::remove(capture_path() / "0000000000");
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::invalid_capture_path);
    // ElementsAre compares the whole list, so frame decoding must be begun exactly once, with 0 of
    // 0 files, and nothing may follow it. The missing first file is thus found after the
    // descriptions were read, and returned as a code.
    EXPECT_THAT(progress.steps, ElementsAre(std::make_tuple(1, 0U, 0U)));
}

TEST_F(CaptureTest, DataFilesAreReadUpToTheFirstGap) {
    make_capture(capture_path(), "--data-files 0,1,3");
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    std::vector<std::uint32_t> scanned;
    perfprotocol::detail::conversion_hooks_t hooks;
    hooks.after_data_file = [&](std::uint32_t file) { scanned.push_back(file); };
    // Takes the place of the second pass, so the test ends once the data files are read and
    // indexed and needs no database.
    hooks.pass_two = [](const detail::pass_two_inputs_t&) { return analysis_result_t::success; };
    const captured_xml_t captured = read_captured_xml(capture_path() / "captured.xml");
    const capture_xml_properties_t properties = build_capture_xml_properties(captured, {}, {});
    data_mapping_set_t files(capture_path());
    EXPECT_EQ(perfprotocol::detail::generate_db_perf_protocol(capture(), "capsift", progress, cancellation, properties,
                                                              files, all_flags, hooks),
              analysis_result_t::success);
    // File 2 doesn't exist, so file 3 isn't scanned although it is there. The total reported at
    // the end of the step is 2 as well: the files beyond the gap aren't counted.
    EXPECT_EQ(scanned, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(std::get<0>(progress.steps.front()), 1);
    EXPECT_THAT(progress.steps, ::testing::Contains(std::make_tuple(1, 2U, 2U)));
}

TEST_F(CaptureTest, NoSummaryFrameFailsAfterExternalIndexing) {
    make_capture(capture_path(), "--no-summary");
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    try {
        (void)run_main(progress, cancellation);
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::missing_summary_frame);
    }
    // Step 2 was begun and step 3 wasn't, which places the check for the summary frame between the
    // external indexing and the indexing of frames. Nothing has been written at that point, hence
    // no "db" directory.
    EXPECT_TRUE(progress.began(2));
    EXPECT_FALSE(progress.began(3));
    EXPECT_FALSE(fs::exists(capture_path() / "db"));
}

TEST_F(CaptureTest, CancellationStopsTheDriverWhereItIsSeen) {
    make_capture(capture_path());
    {
        recording_progress_t progress;
        cancellation_predicate_t cancellation;
        // Sets the cancellation from inside the first fine update, while frames are still being
        // decoded. The driver must see it before it goes on to step 2.
        progress.on_update = [&] { cancellation.set(); };
        EXPECT_EQ(run_main(progress, cancellation), analysis_result_t::cancelled);
        EXPECT_FALSE(progress.began(2));
    }
    {
        recording_progress_t progress;
        cancellation_predicate_t cancellation;
        perfprotocol::detail::conversion_hooks_t hooks;
        // This moment lies between two steps, where no progress update can be counted on, so the
        // driver is called directly with a hook. The cancellation must then be seen before step 3
        // begins.
        hooks.after_external_indexing = [&] { cancellation.set(); };
        const captured_xml_t captured = read_captured_xml(capture_path() / "captured.xml");
        const capture_xml_properties_t properties = build_capture_xml_properties(captured, {}, {});
        data_mapping_set_t files(capture_path());
        EXPECT_EQ(perfprotocol::detail::generate_db_perf_protocol(capture(), "capsift", progress, cancellation,
                                                                  properties, files, all_flags, hooks),
                  analysis_result_t::cancelled);
        EXPECT_TRUE(progress.began(2));
        EXPECT_FALSE(progress.began(3));
    }
    EXPECT_FALSE(fs::exists(capture_path() / "db"));
}

/// One data file frame: its length, then `payload`.
std::string data_frame(const std::vector<std::uint8_t>& payload) {
    std::string frame;
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Writes the length as four bytes, lowest first, and counts the payload without the four bytes
    // themselves. A payload of 6 bytes is preceded by 06 00 00 00.
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<char>(length >> (8 * i)));
    }
    frame.append(payload.begin(), payload.end());
    return frame;
}

/// A perf data frame's kind byte and, packed, device 0.
std::vector<std::uint8_t> perf_data_start() {
    std::vector<std::uint8_t> payload{12};
    std::uint8_t buffer[packed_int_max_size];
    // packed_int_encode returns how many bytes it wrote, and just that part of the buffer is
    // appended. A frame made of this start alone is already invalid, which the later failures
    // below make use of.
    payload.insert(payload.end(), buffer, buffer + packed_int_encode(0, buffer));
    return payload;
}

TEST_F(CaptureTest, AFailingPerfDataFrameIsReportedBeforeAnythingAfterIt) {
    // A perf data block longer than its frame.
    std::vector<std::uint8_t> overlong = perf_data_start();
    // Four bytes of length, lowest first, announce 50 bytes, and a single one follows.
    for (const std::uint8_t b : {50, 0, 0, 0, 1}) {
        overlong.push_back(b);
    }
    // Built from the same exception type, so the whole text can be compared. The field name in it
    // tells this frame's failure from those of the frames after it, which have the same kind but
    // break off earlier, at the length.
    const std::string expected =
        codec_exception_t(codec_error_code_t::input_too_short, "perf_data.record").what();
    enum class then_t {
        /// Frames failing on their own (a block without its length), then a
        /// frame longer than the rest of the file.
        later_failures,
        /// At once a frame longer than the rest of the file.
        overlong_frame,
        /// Nothing more: the failing frame comes first in the file, and the
        /// driver is cancelled after the first frame.
        cancellation,
    };
    struct case_t {
        const char* what;
        then_t then;
    };
    for (const case_t c : {case_t{"before later failures", then_t::later_failures},
                           case_t{"before a frame longer than the file", then_t::overlong_frame},
                           case_t{"before a cancellation", then_t::cancellation}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(capture_path());
        make_capture(capture_path());
        const fs::path file = capture_path() / "0000000000";
        std::string contents;
        {
            std::ifstream in(file, std::ios::binary);
            contents.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (c.then == then_t::cancellation) {
            // The failing frame has to come first here, because the cancellation is set as soon as
            // progress is reported. The failure must still be thrown, not replaced by a cancelled
            // result.
            contents = data_frame(overlong) + contents;
        } else {
            contents += data_frame(overlong);
            if (c.then == then_t::later_failures) {
                // Many failing frames give a decoder that works ahead, or on several threads,
                // ample chance to meet a later failure first. The one thrown must still be the
                // earliest in the file.
                for (int i = 0; i < 200; ++i) {
                    contents += data_frame(perf_data_start());
                }
            }
            // Announces 65535 bytes with none behind it. The length 4 must be passed, because a
            // string built from the literal alone would stop at the first zero byte and hold two
            // bytes.
            contents += std::string("\xff\xff\x00\x00", 4);
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        recording_progress_t progress;
        cancellation_predicate_t cancellation;
        if (c.then == then_t::cancellation) {
            progress.on_update = [&] { cancellation.set(); };
        }
        try {
            (void)run_main(progress, cancellation);
            ADD_FAILURE() << "no failure";
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::input_too_short);
            EXPECT_EQ(std::string(error.what()), expected);
        }
        EXPECT_FALSE(progress.began(2));
        EXPECT_FALSE(fs::exists(capture_path() / "db"));
    }
}

// ---- the whole generation ----

class GenerateDbTest : public CaptureTest {
protected:
    // Each call gets a cancellation of its own, because a failed generation sets the one it was
    // given and would stop the next run. No collector is passed, so the conversion and the images
    // run in parallel.
    analysis::db_generation_outcome_t generate(bool clean = false,
                                               const corlith::db::dbgen_feature_flags_t& flags = all_flags) {
        analysis::analysis_options_t options;
        options.clean = clean;
        cancellation_predicate_t cancellation;
        return generate_db(capture(), options, analysis_session_parameters_t{}, cancellation, executor, nullptr,
                           nullptr, image_processor, flags);
    }

    // Used to prove that a run wrote nothing: a file that was rewritten, added or removed changes
    // the map.
    std::map<std::string, fs::file_time_type> modification_times() const {
        std::map<std::string, fs::file_time_type> times;
        for (const auto& entry : fs::directory_iterator(capture_path() / "db")) {
            times[entry.path().filename().string()] = entry.last_write_time();
        }
        return times;
    }

    // Declared before the executor, which is constructed from it. Members are destroyed in reverse
    // order, so the factory also outlives the executor and the monitors that refer to it.
    recording_factory_t factory;
    simple_thread_executor_t executor{factory, 2};
    const analysis::image_processor_t image_processor = elfdwarf::make_image_processor();
};

TEST_F(GenerateDbTest, ConvertsThenReusesThenRegeneratesOnRequest) {
    make_capture(capture_path());
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);

    auto first = generate();
    ASSERT_EQ(first.second, analysis_result_t::success);
    ASSERT_NE(first.first, nullptr);
    EXPECT_EQ(first.first->metadata.capture_state().edition, "capsift");
    EXPECT_THAT(factory.names, ::testing::Contains("Capture processing"));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(capture_path() / "db")) {
        files.push_back(entry.path().filename().string());
    }
    // A directory lists its entries in no particular order, so both sides are sorted. The
    // comparison then demands exactly the known database files, with no staging directory or
    // temporary file left over.
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = detail::database_file_order();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    const auto before = modification_times();
    auto second = generate();
    EXPECT_EQ(second.second, analysis_result_t::success);
    EXPECT_EQ(modification_times(), before);
    EXPECT_THAT(sink.texts(logging::log_level_t::info), ::testing::Contains("Database already generated - Skipping"));

    // A database made for fewer features does not serve more.
    const corlith::db::dbgen_feature_flags_t more(true, true, true, true, true);
    // Removing this file is a probe. It doesn't make the database count as incomplete, so it comes
    // back just when the database is generated anew: here because a further feature is asked for,
    // below because of the clean option.
    fs::remove(capture_path() / "db" / "summary.txt");
    auto third = generate(false, more);
    EXPECT_EQ(third.second, analysis_result_t::success);
    EXPECT_TRUE(fs::exists(capture_path() / "db" / "summary.txt"));

    fs::remove(capture_path() / "db" / "summary.txt");
    auto fourth = generate(true);
    EXPECT_EQ(fourth.second, analysis_result_t::success);
    EXPECT_TRUE(fs::exists(capture_path() / "db" / "summary.txt"));
}

TEST_F(GenerateDbTest, ParallelScheduleHandsTheConvertedKernelSymbolsToTheModel) {
    make_capture(capture_path(), "--tables");
    auto converted = generate(true);
    ASSERT_EQ(converted.second, analysis_result_t::success);
    ASSERT_NE(converted.first, nullptr);
    const auto& model = converted.first->metadata;
    // Loaded alongside the conversion, with the module index the image map
    // would otherwise build; the same as reading the committed file.
    ASSERT_NE(model.kernel_module_index(), nullptr);
    const analysis::db_kernel_symbols_metadata_t read =
        analysis::read_kernel_symbols_metadata(capture_path() / "db");
    EXPECT_EQ(model.kernel_symbols().modules, read.modules);
    ASSERT_EQ(model.kernel_symbols().symbols.size(), read.symbols.size());
    // The sizes were compared above, so finding each machine of the file in the model is enough to
    // show that both hold the same machines. Values are compared as ranges, symbol by symbol and
    // in order.
    for (const auto& [vm, map] : read.symbols) {
        const auto& values = model.kernel_symbols().symbols.at(vm).values();
        EXPECT_TRUE(std::equal(values.begin(), values.end(), map.values().begin(), map.values().end()));
    }
    const auto& module = model.kernel_module_index()->at("mod").at(vm_uid_t{0});
    ASSERT_EQ(module.size(), 1U);
    EXPECT_EQ(module[0]->symbol, "module_text");

    // The reuse path reads the file as before.
    auto reused = generate();
    ASSERT_EQ(reused.second, analysis_result_t::success);
    // The index by module is a by-product of the conversion and isn't stored. Code that uses the
    // model must therefore expect a null pointer after a reuse and build what it needs from the
    // symbols.
    EXPECT_EQ(reused.first->metadata.kernel_module_index(), nullptr);
    EXPECT_EQ(reused.first->metadata.kernel_symbols().modules, read.modules);
}

TEST_F(GenerateDbTest, FailedGenerationLeavesNoDatabase) {
    make_capture(capture_path());
    fs::create_directories(capture_path() / "db");
    // An old database without state.xml is in place when the run starts. When the conversion then
    // fails for want of a data file, the whole "db" directory must be gone, this file included.
    std::ofstream(capture_path() / "db" / "index.db") << "stale";
    fs::remove(capture_path() / "0000000000");
    analysis::analysis_options_t options;
    cancellation_predicate_t cancellation;
    const auto outcome =
        generate_db(capture(), options, {}, cancellation, executor, nullptr, nullptr, image_processor, all_flags);
    EXPECT_EQ(outcome.first, nullptr);
    EXPECT_EQ(outcome.second, analysis_result_t::invalid_capture_path);
    // The failure sets the caller's own cancellation, which also stops work that runs beside the
    // conversion. A predicate can't be used again after that.
    EXPECT_TRUE(cancellation.is_set());
    EXPECT_FALSE(fs::exists(capture_path() / "db"));
}

TEST_F(GenerateDbTest, DatabaseLinkIsRemovedAsALink) {
    make_capture(capture_path());
    const fs::path elsewhere = directory.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "marker") << "keep";
    // Removing "db" by following the link would empty the other directory. Just the link itself
    // may go, after which a real directory takes its place and the marker file is still there.
    fs::create_directory_symlink(elsewhere, capture_path() / "db");
    const auto outcome = generate();
    EXPECT_EQ(outcome.second, analysis_result_t::success);
    EXPECT_TRUE(fs::exists(elsewhere / "marker"));
    EXPECT_FALSE(fs::is_symlink(capture_path() / "db"));
    EXPECT_TRUE(fs::exists(capture_path() / "db" / "state.xml"));
}

TEST_F(GenerateDbTest, DatabaseWithoutStateIsRegeneratedAndLeftoversGo) {
    make_capture(capture_path());
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // As a kill during the commit leaves it: everything but state.xml.
    fs::remove(capture_path() / "db" / "state.xml");
    // Made by hand in the form an interrupted run leaves behind. The regeneration has to clear it
    // along with the old files.
    fs::create_directory(capture_path() / "db" / ".staging-0123456789ab");
    const auto outcome = generate();
    EXPECT_EQ(outcome.second, analysis_result_t::success);
    EXPECT_TRUE(fs::exists(capture_path() / "db" / "state.xml"));
    EXPECT_FALSE(fs::exists(capture_path() / "db" / ".staging-0123456789ab"));

    // A leftover beside a complete database goes on the reuse path.
    fs::create_directory(capture_path() / "db" / ".staging-ba9876543210");
    EXPECT_EQ(generate().second, analysis_result_t::success);
    EXPECT_FALSE(fs::exists(capture_path() / "db" / ".staging-ba9876543210"));
}

TEST_F(GenerateDbTest, ConversionProgressNeverFalls) {
    make_capture(capture_path());
    ASSERT_EQ(generate().second, analysis_result_t::success);
    const auto& percents = factory.conversion.percents;
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // The recorder is the one that the factory reserves for "Capture processing", so other tasks
    // can't mix their percentages in. Its first label shows that the monitor is told about the
    // steps from the first one on.
    EXPECT_EQ(factory.conversion.labels.front(), "Frame decoding");
    EXPECT_EQ(factory.conversion.completions, 1);
}

/// Finds nothing and counts its calls.
class counting_image_collector_t final : public analysis::image_collector_t {
public:
    bool collect_images(const analysis::capture_directory_t&, const std::unordered_map<std::string, build_id_t>&,
                        const cancellation_predicate_t&, std::unordered_set<std::string>&) override {
        // A plain counter is enough, because the tests read it after generate_db has returned. The
        // result is false with no name added, as if no image had been found.
        ++calls;
        return false;
    }
    int calls = 0;
};

// Passing an image collector selects the schedule in which conversion, collection and processing
// follow one another, since what is collected must be there before it is processed. The collector
// is asked once, and as it finds nothing the run succeeds without any processed image.
TEST_F(GenerateDbTest, SerialScheduleWithAnImageCollector) {
    make_capture(capture_path());
    counting_image_collector_t collector;
    analysis::analysis_options_t options;
    analysis_session_parameters_t parameters;
    cancellation_predicate_t cancellation;
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    const auto outcome =
        generate_db(capture(), options, parameters, cancellation, executor, &collector, nullptr, image_processor,
                    all_flags);
    EXPECT_EQ(outcome.second, analysis_result_t::success);
    ASSERT_NE(outcome.first, nullptr);
    EXPECT_TRUE(outcome.first->processed_images.empty());
    EXPECT_EQ(collector.calls, 1);
    std::ostringstream path;
    // The expected messages quote the path with the same function that the log uses, so they match
    // whatever characters the temporary path contains.
    logging::detail::write_quoted_path(path, capture_path());
    const auto debug = sink.texts(logging::log_level_t::debug);
    EXPECT_THAT(debug, ::testing::Contains("Generating DB for " + path.str()));
    EXPECT_THAT(debug, ::testing::Contains("Collecting images for " + path.str()));
    EXPECT_THAT(debug, ::testing::Contains("Processing images for " + path.str()));
    EXPECT_TRUE(fs::exists(capture_path() / "db" / "state.xml"));
}

TEST_F(GenerateDbTest, ImagesAreExtractedWithTheirDebugInformationOnEverySchedule) {
    make_capture(capture_path());
    // What image processing is asked: the debug contexts are read (inlined
    // subroutines and lines come from them), and no image of a capture
    // directory is taken for a bare-metal one.
    std::vector<std::pair<bool, bool>> asked;
    // Notes the two switches of each call and returns an empty result, which counts as a success.
    // The list is captured by reference and cleared before each run, so the final check also
    // proves that there was exactly one call per run.
    const analysis::image_processor_t recording = [&asked](const analysis::capture_directory_t&,
                                                           const std::set<std::string>&, bool parse_debug_contexts,
                                                           bool bare_metal_capture,
                                                           analysis::image_progress_adapter_t&,
                                                           const std::function<bool()>&) {
        asked.emplace_back(parse_debug_contexts, bare_metal_capture);
        return std::optional<analysis::processed_images_t>(analysis::processed_images_t{});
    };
    counting_image_collector_t collector;
    struct case_t {
        const char* schedule;
        analysis::image_collector_t* collector;
        bool clean;
    };
    // Without a collector the conversion and the images run in parallel,
    // with one in series; the last run reuses the database.
    const case_t cases[] = {{"parallel", nullptr, true}, {"serial", &collector, true}, {"reuse", nullptr, false}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.schedule);
        asked.clear();
        analysis::analysis_options_t options;
        options.clean = c.clean;
        analysis_session_parameters_t parameters;
        parameters.image_names = {"program"};
        cancellation_predicate_t cancellation;
        const auto outcome =
            generate_db(capture(), options, parameters, cancellation, executor, c.collector, nullptr, recording,
                        all_flags);
        ASSERT_EQ(outcome.second, analysis_result_t::success);
        EXPECT_EQ(asked, (std::vector<std::pair<bool, bool>>{{true, false}}));
    }
}

TEST_F(GenerateDbTest, TheKeptSamplesGoWhenTheImageProcessingFails) {
    make_capture(capture_path());
    // The samples kept by the conversion are filed under this path, so the test has to use the
    // same one to look them up.
    const fs::path data_file = capture().data_file();
    // The processing looks at what the conversion kept, puts it back and
    // fails.
    bool kept = false;
    const analysis::image_processor_t failing = [&](const analysis::capture_directory_t&,
                                                    const std::set<std::string>&, bool, bool,
                                                    analysis::image_progress_adapter_t&,
                                                    const std::function<bool()>&)
        -> std::optional<analysis::processed_images_t> {
        // Taking the offsets removes them from where they are kept. They are offered again with
        // the file's identity, so that when the exception leaves this function something is still
        // there for generate_db to clear.
        if (std::optional<analysis::db::write::written_reached_offsets_t> offsets =
                analysis::db::write::take_written_reached_offsets(data_file)) {
            kept = true;
            analysis::db::write::offer_written_reached_offsets(
                data_file, *analysis::db::write::written_file_identity(data_file), std::move(*offsets));
        }
        throw std::runtime_error("image processing failed");
    };
    counting_image_collector_t collector;
    // Both elements of the braced list need the same type for the loop to compile, hence the
    // casts. A null collector selects the parallel schedule, the other one the serial schedule.
    for (analysis::image_collector_t* schedule : {static_cast<analysis::image_collector_t*>(nullptr),
                                                  static_cast<analysis::image_collector_t*>(&collector)}) {
        SCOPED_TRACE(schedule == nullptr ? "parallel" : "serial");
        kept = false;
        analysis::analysis_options_t options;
        options.clean = true;
        analysis_session_parameters_t parameters;
        parameters.image_names = {"program"};
        cancellation_predicate_t cancellation;
        try {
            (void)generate_db(capture(), options, parameters, cancellation, executor, schedule, nullptr, failing,
                              all_flags);
        } catch (const std::runtime_error&) {
            // The failure may come out or be the outcome: what was kept goes
            // either way.
        }
        // Without this check the next line would also pass if the conversion had never kept
        // anything. It is an ASSERT, since the rest would prove nothing.
        ASSERT_TRUE(kept) << "the conversion kept no samples to look at";
        // Taking must come back empty even though the processor had put the offsets back, which
        // shows that generate_db itself drops them after a failure. Otherwise they would stay in
        // memory until some later run asked for the same file.
        EXPECT_FALSE(analysis::db::write::take_written_reached_offsets(data_file));
    }
}

/// Answers with a fixed set and records what it was asked.
class recording_jitdump_collector_t final : public analysis::jitdump_collector_t {
public:
    std::set<fs::path> collect_jitdump_files(const std::unordered_set<std::string>&,
                                             const std::set<std::int32_t>& process_ids,
                                             const analysis::capture_directory_t&,
                                             const cancellation_predicate_t&) const override {
        asked.push_back(process_ids);
        return answer;
    }
    std::set<fs::path> answer;
    // Mutable because the interface declares the collecting method const, while the recorder has
    // to note each call.
    mutable std::vector<std::set<std::int32_t>> asked;
};

TEST_F(GenerateDbTest, JitdumpsAreCollectedAfterConversionOnly) {
    make_capture(capture_path());
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    recording_jitdump_collector_t collector;
    collector.answer = {"/somewhere/jit-7.dump"};
    analysis::analysis_options_t options;
    analysis_session_parameters_t parameters;
    // A path that differs from the collector's answer, so the result shows which of the two was
    // used: the collected one after a conversion, this one after a reuse.
    parameters.jitdump_paths = {"/listed/jit-1.dump"};
    cancellation_predicate_t cancellation;
    auto outcome =
        generate_db(capture(), options, parameters, cancellation, executor, nullptr, &collector, image_processor,
                    all_flags);
    ASSERT_EQ(outcome.second, analysis_result_t::success);
    // The processes of applications.xml: only the idle process, pid 0.
    EXPECT_EQ(collector.asked, (std::vector<std::set<std::int32_t>>{{0}}));
    EXPECT_EQ(outcome.first->collected_jitdumps, collector.answer);
    EXPECT_THAT(sink.texts(logging::log_level_t::debug),
                ::testing::Contains("Collecting jitdumps for " + [&] {
                    std::ostringstream path;
                    logging::detail::write_quoted_path(path, capture_path());
                    return path.str();
                }()));

    auto reused =
        generate_db(capture(), options, parameters, cancellation, executor, nullptr, &collector, image_processor,
                    all_flags);
    ASSERT_EQ(reused.second, analysis_result_t::success);
    // Still the one call from the first run: on the reuse path the collector isn't asked, and the
    // paths listed in the parameters are returned as they are.
    EXPECT_EQ(collector.asked.size(), 1U);
    EXPECT_EQ(reused.first->collected_jitdumps, parameters.jitdump_paths);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
