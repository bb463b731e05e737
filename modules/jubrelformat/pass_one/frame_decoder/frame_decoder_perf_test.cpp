// Pass one over captures converted from real `perf record` output: every
// frame decodes, the frame index holds exactly the records `perf report -D`
// counts per type, and the kernel symbol list arrives whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "core/cancellation_predicate.h"
#include "core/filesystem_utils.h"
#include "core/progress/progress_monitor.h"
#include <tinyxml2.h>

#include "core/xml/capture_counters_xml.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"
#include "jubrelformat/xml/events_xml_reader.h"

namespace corlith::jubrelformat::pass_one {
namespace {

const std::string testdata = std::string(LUMETRA_SOURCE_DIR) + "/modules/jubrelformat/pass_one/frame_decoder/testdata/";
const std::string converter = std::string(LUMETRA_SOURCE_DIR) +
                              "/modules/jubrelformat/pass_one/frame_decoder/testdata/perf_to_capture.py";

// The status keeps -1 when the pipe cannot be opened and otherwise holds what pclose returns, a
// wait status rather than a plain exit code. Callers compare it with zero, which means the shell
// command succeeded.
struct command_result_t {
    int status = -1;
    std::string output;
};

// The redirection is appended to the command text, so in a pipeline or list it applies to the last
// command; perf_report_counts redirects the stderr of perf itself for that reason.
command_result_t run(const std::string& command) {
    command_result_t result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    // The pipe is drained to its end before pclose waits for the child, since a child with much
    // output would otherwise block on a full pipe or be cut off.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    result.status = ::pclose(pipe);
    return result;
}

enum class step_t { scanning };

struct quiet_progress_t final : progress_monitor_t<step_t> {
    void begin_step(step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

// One complete pass over a capture directory. The members are declared in the order they build on
// one another: state is constructed over index, and decoder over results and state, so the decoder
// is destroyed first.
struct pass_one_run_t {
    pass_one_run_t()
        : state(index, capture::capture_version_code_t::make(capture::capture_version_class_t::regular, 9, 6, 0, 0)),
          decoder(results, state) {}

    // Feeds the data files to one decoder in index order, so state carries over from file to file.
    // A failed assertion returns from this function, which leaves the later files unscanned.
    void scan(const std::filesystem::path& directory) {
        capture::data_mapping_set_t files(directory);
        quiet_progress_t progress;
        cancellation_predicate_t cancellation;
        for (std::uint32_t i = 0; i < files.count_data_files(); ++i) {
            ASSERT_TRUE(capture::scan_data_file_frames(decoder, progress, cancellation, i, files.file_mapping(i)));
        }
    }

    // Adds up the records inside the runs, because one run can cover many records and the number
    // of runs says nothing about the total.
    [[nodiscard]] std::uint64_t record_count() const {
        std::uint64_t n = 0;
        for (const auto& [device, runs] : index.record_runs) {
            for (const auto& run : runs) {
                n += run.record_count;
            }
        }
        return n;
    }

    state::frame_index_t index;
    pass_one_results results;
    vm_event_consumer_and_state_t state;
    perf_pass_one_frame_decoder_t decoder;
};

// Names as perf prints them, without the PERF_RECORD_ prefix, mapped to the kernel's record type
// numbers. The numbers are also passed to the converter as --only-type.
const std::map<std::string, int> kernel_record_types{
    {"MMAP", 1},         {"LOST", 2},         {"COMM", 3},          {"EXIT", 4},     {"THROTTLE", 5},
    {"UNTHROTTLE", 6},   {"FORK", 7},         {"READ", 8},          {"SAMPLE", 9},   {"MMAP2", 10},
    {"AUX", 11},         {"ITRACE_START", 12}, {"LOST_SAMPLES", 13}, {"SWITCH", 14}, {"SWITCH_CPU_WIDE", 15},
    {"NAMESPACES", 16},  {"KSYMBOL", 17},     {"BPF_EVENT", 18},    {"CGROUP", 19},  {"TEXT_POKE", 20},
};

/// Records per kernel record type as `perf report -D` counts them.
std::map<int, std::uint64_t> perf_report_counts(const std::filesystem::path& data) {
    const auto report = run("perf report -D -i '" + data.string() + "' 2>/dev/null | grep -E ' events: '");
    std::map<int, std::uint64_t> counts;
    // A line such as "SAMPLE events: 1234" gives the name SAMPLE and the count 1234, stored under
    // type 9. Names missing from the table, such as TOTAL, are dropped by the lookup below.
    const std::regex line(R"(^\s*([A-Z0-9_]+) events:\s+([0-9]+))");
    std::istringstream in(report.output);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            const auto type = kernel_record_types.find(m[1].str());
            if (type != kernel_record_types.end()) {
                // This assigns rather than adds, so a type that is listed twice keeps the later
                // figure instead of a doubled one.
                counts[type->second] = std::stoull(m[2].str());
            }
        }
    }
    return counts;
}

// Gives the number of symbols the whole capture must hold, at one symbol a line. If the file
// cannot be opened the first getline fails and the count is 0.
std::uint64_t kallsyms_lines() {
    std::ifstream in("/proc/kallsyms");
    std::uint64_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++n;
    }
    return n;
}

// Records a short shell loop with perf, converts it and checks pass one twice over: once on the
// whole capture, then once per record type on a capture holding that type alone. The system_wide
// flag must agree with the perf arguments, since it decides both the converter flag and the
// expected result.
void check_recording(const std::string& record_arguments, bool system_wide) {
    if (run("command -v perf && command -v python3").status != 0) {
        GTEST_SKIP() << "perf or python3 is not installed";
    }
    const temporary_directory_t dir = create_temporary_directory("pass-one-perf-%%%%-%%%%");
    const auto data = dir.path() / "perf.data";
    const auto recorded = run("perf record " + record_arguments + " -o '" + data.string() + "' -- sh -c " +
                              "'i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done' ");
    // Whether recording is permitted depends on the host, for instance on
    // kernel.perf_event_paranoid, so a refusal skips the test instead of failing it.
    if (recorded.status != 0) {
        GTEST_SKIP() << "perf cannot record here: " << recorded.output;
    }
    const std::string flags = system_wide ? " --system-wide" : "";
    const auto capture = dir.path() / "capture";
    const auto converted = run("python3 '" + converter + "' '" + data.string() + "' '" + capture.string() + "'" + flags);
    ASSERT_EQ(converted.status, 0) << converted.output;

    pass_one_run_t whole;
    ASSERT_NO_THROW(whole.scan(capture));
    ASSERT_NO_FATAL_FAILURE();
    // A per-thread capture must leave an entry in not_system_wide and a system-wide one must leave
    // none, so emptiness has to equal the flag.
    EXPECT_EQ(whole.results.not_system_wide.empty(), system_wide);
    EXPECT_EQ(whole.state.kernel_symbols.entries().size(), kallsyms_lines());
    // Record runs of one CPU never go back in time in file order.
    for (const auto& [device, runs] : whole.index.record_runs) {
        for (std::size_t i = 1; i < runs.size(); ++i) {
            // A run whose earliest timestamp has no clock source carries no time to compare with
            // the run before it.
            if (runs[i].earliest.clock_source == clock_source_t::none) {
                continue;
            }
            // Equal times are accepted: a run that ends at 1000 may be followed by one that starts
            // at 1000, but not by one that starts at 999.
            EXPECT_FALSE(timestamp_tuple_less(runs[i].earliest, runs[i - 1].latest))
                << "cpu " << device.second << " run " << i;
        }
    }

    const auto counts = perf_report_counts(data);
    ASSERT_TRUE(counts.contains(9)) << "no samples recorded";
    std::uint64_t expected_total = 0;
    for (const auto& [type, count] : counts) {
        // Kernel records beyond the ones pass one indexes are skipped.
        const std::uint64_t expected = type <= 15 ? count : 0;
        expected_total += expected;
        // A separate capture for each type makes a miscount name the type that caused it, which
        // the total at the end cannot do.
        const auto only = dir.path() / ("type-" + std::to_string(type));
        const auto one = run("python3 '" + converter + "' '" + data.string() + "' '" + only.string() +
                             "' --only-type " + std::to_string(type) + flags);
        ASSERT_EQ(one.status, 0) << one.output;
        pass_one_run_t typed;
        ASSERT_NO_THROW(typed.scan(only));
        EXPECT_EQ(typed.record_count(), expected) << "record type " << type;
    }
    EXPECT_EQ(whole.record_count(), expected_total);
}

// The test capture writer's output reads back through the capture's own
// readers and through pass one, every frame kind included.
TEST(PassOneCaptureWriter, SampleCaptureReadsBack) {
    // Needs python3 but not perf, because the capture is written by a script instead of being
    // recorded.
    if (run("command -v python3").status != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const temporary_directory_t dir = create_temporary_directory("pass-one-writer-%%%%-%%%%");
    const auto capture = dir.path() / "capture";
    const auto written = run("python3 '" + testdata + "write_sample_capture.py' '" + capture.string() + "'");
    ASSERT_EQ(written.status, 0) << written.output;

    const auto captured = capture::read_captured_xml(capture / "captured.xml");
    EXPECT_EQ(captured.protocol, 960);
    tinyxml2::XMLDocument events;
    ASSERT_EQ(events.LoadFile((capture / "events.xml").c_str()), tinyxml2::XML_SUCCESS);
    (void)::corlith::xml::read_events_xml(events);
    tinyxml2::XMLDocument counters;
    ASSERT_EQ(counters.LoadFile((capture / "counters.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(::corlith::xml::read_capture_counters_xml(counters).cpu_clusters.size(), 2U);

    pass_one_run_t p;
    ASSERT_NO_THROW(p.scan(capture));
    EXPECT_EQ(capture::data_mapping_set_t(capture).count_data_files(), 2U);
    EXPECT_TRUE(p.results.host_summary);
    // The at() lookups throw when the key is absent, so a missing core or tracepoint fails the
    // test rather than comparing against a default entry.
    EXPECT_EQ(p.results.core_names.at(vm_uid_t{}).at(0).name, "core0");
    EXPECT_NE(p.state.attributes.find_attributes(0), nullptr);
    EXPECT_EQ(p.state.kernel_symbols.entries().size(), 2U);
    EXPECT_EQ(p.state.kernel_symbols.module_build_ids().size(), 2U);
    EXPECT_TRUE(p.state.tracepoint_header_event);
    EXPECT_TRUE(p.state.tracepoint_header_page);
    EXPECT_EQ(p.state.tracepoint_ids_by_name.at("sched_switch"), 5U);
    EXPECT_EQ(p.record_count(), 2U);
    EXPECT_EQ(p.state.tracker.spe_sync().frequency, 1000U);
    EXPECT_EQ(p.results.metadata.size(), 1U);
    EXPECT_EQ(p.index.aux_data_ranges.size(), 1U);
    EXPECT_FALSE(p.index.frame_ranges.at(vm_uid_t{}).empty());
    EXPECT_EQ(p.decoder.external().open_channels().size(), 1U);
}

// Records without -a, so the capture is converted without --system-wide and must be marked as not
// system-wide.
TEST(PassOnePerfPeer, PerThreadRecordingWithMonotonicClock) {
    check_recording("-e cpu-clock -F 2000 -g -k CLOCK_MONOTONIC", false);
}

TEST(PassOnePerfPeer, SystemWideRecording) {
    check_recording("-e cpu-clock -a -g", true);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
