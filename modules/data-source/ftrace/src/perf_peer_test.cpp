// The field decoder against perf: the raw tracepoint payloads of
// `perf record -e sched:sched_switch` (taken from the record bytes that
// `perf report -D` dumps) decode, with the kernel's sched_switch format, to
// the values that `perf script` prints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "data-source/ftrace/tracepoint.h"
#include "modules/data-source/ftrace/testing/kernel_trace_recording.h"

namespace corlith::ds::ftrace {
namespace {

using switch_values_t = std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t>;

/// Runs a shell command and returns its standard output, or nothing when it
/// fails.
std::optional<std::string> run(const std::string& command) {
    // The command goes through the shell, so the quoting and redirections written by the callers
    // take effect. Standard error is not captured.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[65536];
    std::size_t length = 0;
    while ((length = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, length);
    }
    // A non-zero exit status discards what was read, so partial output is not taken for a result.
    // A command that succeeds silently gives an empty string, which still counts as a value:
    // callers test for presence, not for text.
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// Reads until the stream ends instead of asking for the file size, which tracefs reports as 0 for
// its files. A file that can't be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The record bytes of every event that `perf report -D` dumps.
std::vector<std::vector<std::uint8_t>> dumped_records(const std::string& dump) {
    std::vector<std::vector<std::uint8_t>> records;
    std::istringstream lines(dump);
    std::string line;
    const std::regex size_line(R"(^\. \.\.\. raw event: size (\d+) bytes$)");
    std::size_t expected = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, size_line)) {
            // A size line opens a new record. A non-zero expected also marks that hex lines are
            // being collected; it drops back to 0 when the record is full, and lines are then
            // ignored until the next size line.
            expected = std::stoul(match[1]);
            records.emplace_back();
            continue;
        }
        if (expected == 0 || line.rfind(".  ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(3));
        std::string word;
        words >> word;  // the offset "0000:"
        std::vector<std::uint8_t>& record = records.back();
        // Takes at most 16 bytes from a line so that the text column after them isn't read as hex.
        // The size check ends a short last line: 104 bytes are six full lines and 8 bytes of a
        // seventh.
        for (int i = 0; i < 16 && record.size() < expected && words >> word; ++i) {
            record.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
        if (record.size() == expected) {
            expected = 0;
        }
    }
    return records;
}

/// The raw payload of a sample record laid out by `sample_type`; empty when
/// the record is not a sample or the layout is not one this reader knows.
std::optional<std::vector<std::uint8_t>> raw_payload(const std::vector<std::uint8_t>& record,
                                                     const std::vector<std::string>& sample_type) {
    constexpr std::uint32_t perf_record_sample = 9;
    if (record.size() < 8) {
        return std::nullopt;
    }
    std::uint32_t type = 0;
    // The record starts with an 8-byte header whose first 4 bytes are the type; the sample's
    // fields follow at offset 8.
    std::memcpy(&type, record.data(), 4);
    if (type != perf_record_sample) {
        return std::nullopt;
    }
    const auto has = [&](const char* name) {
        return std::find(sample_type.begin(), sample_type.end(), name) != sample_type.end();
    };
    std::size_t at = 8;
    // The order in which the kernel writes the fields of a sample.
    for (const char* field : {"IDENTIFIER", "IP", "TID", "TIME", "ADDR", "ID", "STREAM_ID", "CPU", "PERIOD"}) {
        if (has(field)) {
            // These fields take 8 bytes apiece when present, TID and CPU being pairs of 32-bit
            // values. With IP, TID, TIME, CPU and PERIOD the position becomes 8 + 5 * 8 = 48,
            // where the raw size is read, and the payload starts at 52.
            at += 8;
        }
    }
    if (has("CALLCHAIN")) {
        std::uint64_t count = 0;
        if (at + 8 > record.size()) {
            return std::nullopt;
        }
        std::memcpy(&count, record.data() + at, 8);
        // The call chain is a count followed by that many 8-byte addresses, so a count of 3 takes
        // 32 bytes.
        at += 8 + 8 * count;
    }
    std::uint32_t size = 0;
    if (at + 4 > record.size()) {
        return std::nullopt;
    }
    std::memcpy(&size, record.data() + at, 4);
    at += 4;
    if (at + size > record.size()) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(record.begin() + static_cast<std::ptrdiff_t>(at),
                                     record.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Records a short system-wide sample, then reads the same data file twice: as raw bytes decoded by
// the code under test, and as the text perf prints. A machine that lacks tracefs, perf, the
// tracepoint or permission to record skips the test; once a recording exists, trouble with it is a
// failure.
TEST(PerfPeer, RawSchedSwitchPayloadsDecodeToWhatPerfScriptPrints) {
    test_support::tracefs_mount_t tracefs;
    if (tracefs.root().empty()) {
        GTEST_SKIP() << tracefs.why_not();
    }
    if (!run("command -v perf >/dev/null 2>&1").has_value()) {
        GTEST_SKIP() << "perf is not installed";
    }
    const std::filesystem::path format_path = tracefs.root() / "events" / "sched" / "sched_switch" / "format";
    if (!std::filesystem::exists(format_path)) {
        GTEST_SKIP() << "no sched_switch tracepoint on this kernel";
    }
    // The format is read from the running kernel because the field offsets and the tracepoint ID
    // can differ between kernels.
    const tracepoint_format_t format = parse_tracepoint_format(read_text(format_path));

    test_support::temporary_folder_t folder;
    const std::string data = (folder.path() / "perf.data").string();
    if (!run("timeout 60 perf record -q -e sched:sched_switch -a -o '" + data + "' -- sleep 0.2 >/dev/null 2>&1")) {
        GTEST_SKIP() << "perf record cannot sample sched:sched_switch here";
    }

    const std::optional<std::string> evlist = run("perf evlist -v -i '" + data + "' 2>/dev/null");
    ASSERT_TRUE(evlist.has_value());
    std::smatch match;
    // The match refers to characters inside *evlist, so that string has to stay alive until the
    // names have been split at the '|' signs.
    ASSERT_TRUE(std::regex_search(*evlist, match, std::regex(R"(sched:sched_switch:.*sample_type: ([A-Z_|]+))")));
    std::vector<std::string> sample_type;
    std::istringstream names(match[1].str());
    for (std::string name; std::getline(names, name, '|');) {
        sample_type.push_back(name);
    }
    for (const std::string& name : sample_type) {
        // raw_payload has no step for either of these parts, so such a layout is skipped instead
        // of decoded.
        if (name == "READ" || name == "BRANCH_STACK") {
            GTEST_SKIP() << "sample layout with " << name << " is not read by this test";
        }
    }

    const std::optional<std::string> dump = run("perf report -D -i '" + data + "' 2>/dev/null");
    ASSERT_TRUE(dump.has_value());
    const auto field = [&](const char* name) {
        const tracepoint_field_t* found = find_tracepoint_field(format, name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    };
    const tracepoint_field_t common_type = field("common_type");
    const tracepoint_field_t prev_comm = field("prev_comm");
    const tracepoint_field_t prev_pid = field("prev_pid");
    const tracepoint_field_t prev_prio = field("prev_prio");
    const tracepoint_field_t next_comm = field("next_comm");
    const tracepoint_field_t next_pid = field("next_pid");
    const tracepoint_field_t next_prio = field("next_prio");
    std::vector<switch_values_t> decoded;
    for (const std::vector<std::uint8_t>& record : dumped_records(*dump)) {
        const std::optional<std::vector<std::uint8_t>> raw = raw_payload(record, sample_type);
        if (!raw.has_value()) {
            continue;
        }
        // Checks the payload's position as well as its kind: a wrong offset from raw_payload would
        // most likely show here, before the values are compared.
        ASSERT_EQ(get_tracepoint_uint64(false, common_type, *raw), format.id);
        decoded.emplace_back(get_tracepoint_string(prev_comm, *raw).value().c_str(),
                             get_tracepoint_int64(false, prev_pid, *raw).value(),
                             get_tracepoint_int64(false, prev_prio, *raw).value(),
                             get_tracepoint_string(next_comm, *raw).value().c_str(),
                             get_tracepoint_int64(false, next_pid, *raw).value(),
                             get_tracepoint_int64(false, next_prio, *raw).value());
    }

    const std::optional<std::string> script = run("perf script -F trace -i '" + data + "' 2>/dev/null");
    ASSERT_TRUE(script.has_value());
    const std::regex trace_line(
        R"(prev_comm=(.*) prev_pid=(-?\d+) prev_prio=(-?\d+) prev_state=\S+ ==> next_comm=(.*) next_pid=(-?\d+) next_prio=(-?\d+))");
    std::vector<switch_values_t> printed;
    std::istringstream lines(*script);
    for (std::string line; std::getline(lines, line);) {
        std::smatch values;
        // Other lines are passed over. If an event line failed to match, the differing counts
        // below would reveal it.
        if (std::regex_search(line, values, trace_line)) {
            printed.emplace_back(values[1], std::stoll(values[2]), std::stoll(values[3]), values[4],
                                 std::stoll(values[5]), std::stoll(values[6]));
        }
    }
    ASSERT_GT(printed.size(), 0U);
    // The tuples hold no time, so both lists are sorted to make them comparable whatever order the
    // two perf commands use. Equal switches stay in the lists as duplicates and must occur equally
    // often on both sides.
    std::sort(decoded.begin(), decoded.end());
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(decoded.size(), printed.size());
    EXPECT_EQ(decoded, printed);
}

}  // namespace
}  // namespace corlith::ds::ftrace
