// Checks the attribute rules against what the installed perf really records:
// the attributes of a short system-wide recording, read back as text.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"
#include "data-source/perf/perf_attribute_table.h"

namespace corlith::jubrelformat::pass_one {
namespace {

// The status starts at -1, so a command that could not be started is never taken for one that
// succeeded.
struct command_result_t {
    int status = -1;
    std::string output;
};

// Runs the command through the shell and drains its standard output before pclose waits for it.
// Standard error is captured only if the command redirects it. The status is what pclose returns,
// so zero means a normal exit with code 0.
command_result_t run(const std::string& command) {
    command_result_t result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    result.status = ::pclose(pipe);
    return result;
}

// Splits at '|' and ors the bits together. "IP|TID" gives the pieces 0 to 2 and 3 to 6, then start
// becomes 7 and the loop ends. Because the loop also runs when start equals the size, an empty
// text or a trailing '|' is looked up as an empty name and reported as unknown.
std::uint64_t names_to_bits(const std::string& names, const std::map<std::string, std::uint64_t>& known) {
    std::uint64_t bits = 0;
    std::size_t start = 0;
    while (start <= names.size()) {
        const std::size_t end = std::min(names.find('|', start), names.size());
        const std::string name = names.substr(start, end - start);
        const auto found = known.find(name);
        if (found == known.end()) {
            ADD_FAILURE() << "unknown name " << name;
        } else {
            bits |= found->second;
        }
        start = end + 1;
    }
    return bits;
}

// One line of `perf evlist -v`: "<name>: <key>: <value>, <key>: <value>, ...",
// where a key may be "{ a, b }".
perf_event_attr parse_evlist_line(const std::string& line) {
    static const std::map<std::string, std::uint64_t> sample_types{
        {"IP", PERF_SAMPLE_IP}, {"TID", PERF_SAMPLE_TID}, {"TIME", PERF_SAMPLE_TIME},
        {"ADDR", PERF_SAMPLE_ADDR}, {"READ", PERF_SAMPLE_READ}, {"CALLCHAIN", PERF_SAMPLE_CALLCHAIN},
        {"ID", PERF_SAMPLE_ID}, {"CPU", PERF_SAMPLE_CPU}, {"PERIOD", PERF_SAMPLE_PERIOD},
        {"STREAM_ID", PERF_SAMPLE_STREAM_ID}, {"RAW", PERF_SAMPLE_RAW}, {"BRANCH_STACK", PERF_SAMPLE_BRANCH_STACK},
        {"REGS_USER", PERF_SAMPLE_REGS_USER}, {"STACK_USER", PERF_SAMPLE_STACK_USER},
        {"WEIGHT", PERF_SAMPLE_WEIGHT}, {"DATA_SRC", PERF_SAMPLE_DATA_SRC},
        {"IDENTIFIER", PERF_SAMPLE_IDENTIFIER}, {"TRANSACTION", PERF_SAMPLE_TRANSACTION},
        {"REGS_INTR", PERF_SAMPLE_REGS_INTR}, {"PHYS_ADDR", PERF_SAMPLE_PHYS_ADDR}};
    static const std::map<std::string, std::uint64_t> read_formats{
        {"TOTAL_TIME_ENABLED", PERF_FORMAT_TOTAL_TIME_ENABLED}, {"TOTAL_TIME_RUNNING", PERF_FORMAT_TOTAL_TIME_RUNNING},
        {"ID", PERF_FORMAT_ID}, {"GROUP", PERF_FORMAT_GROUP}, {"LOST", 1U << 4}};
    namespace f = perf_attr_flag;
    // These are bit positions, not masks like the two tables above, because the value printed for
    // a flag is shifted into place.
    static const std::map<std::string, unsigned> flags{
        {"disabled", f::disabled}, {"inherit", f::inherit}, {"pinned", f::pinned}, {"exclusive", f::exclusive},
        {"exclude_user", f::exclude_user}, {"exclude_kernel", f::exclude_kernel}, {"exclude_hv", f::exclude_hv},
        {"exclude_idle", f::exclude_idle}, {"mmap", f::mmap}, {"comm", f::comm}, {"freq", f::freq},
        {"inherit_stat", f::inherit_stat}, {"enable_on_exec", f::enable_on_exec}, {"task", f::task},
        {"watermark", f::watermark}, {"precise_ip", f::precise_ip}, {"mmap_data", f::mmap_data},
        {"sample_id_all", f::sample_id_all}, {"exclude_host", f::exclude_host}, {"exclude_guest", f::exclude_guest},
        {"exclude_callchain_kernel", f::exclude_callchain_kernel},
        {"exclude_callchain_user", f::exclude_callchain_user}, {"mmap2", f::mmap2}, {"comm_exec", f::comm_exec},
        {"use_clockid", f::use_clockid}, {"context_switch", f::context_switch},
        {"write_backward", f::write_backward}, {"namespaces", f::namespaces}, {"ksymbol", f::ksymbol},
        {"bpf_event", f::bpf_event}, {"aux_output", f::aux_output}, {"cgroup", f::cgroup},
        {"text_poke", f::text_poke}, {"build_id", f::build_id}, {"inherit_thread", f::inherit_thread},
        {"remove_on_exec", f::remove_on_exec}, {"sigtrap", f::sigtrap}};

    perf_event_attr a;
    // The colon has to be followed by a space, so an event name with a modifier, such as
    // "dummy:HG", stays whole.
    std::size_t pos = line.find(": ");
    if (pos == std::string::npos) {
        ADD_FAILURE() << "no event name in: " << line;
        return a;
    }
    pos += 2;
    // Each round takes one field. In "type: 1, size: 128" the key ends at 4, the value spans 6 to
    // 7 and the next key starts at 9. After the last field pos lies beyond the line, which ends
    // the loop.
    while (pos < line.size()) {
        std::size_t key_end = 0;
        // A braced key contains a comma of its own and is taken up to and including the '}'. The
        // colon comes right after it, so the value starts two characters on, as for a plain key.
        if (line[pos] == '{') {
            key_end = line.find('}', pos) + 1;
        } else {
            key_end = line.find(':', pos);
        }
        const std::string key = line.substr(pos, key_end - pos);
        const std::size_t value_start = key_end + 2;
        const std::size_t value_end = std::min(line.find(", ", value_start), line.size());
        const std::string value = line.substr(value_start, value_end - value_start);
        pos = value_end + 2;

        // Base 0 accepts both decimal and 0x values, and the conversion stops at the first
        // character that is not a digit. It is a lambda so that it runs only for numeric fields; a
        // value such as "IP|TID" would make stoull throw.
        const auto number = [&] { return std::stoull(value, nullptr, 0); };
        if (key == "type") {
            a.type = static_cast<std::uint32_t>(number());
        } else if (key == "size") {
            a.size = static_cast<std::uint32_t>(number());
        } else if (key == "config") {
            a.config = number();
        } else if (key == "{ sample_period, sample_freq }" || key == "sample_period" || key == "sample_freq") {
            // Period and frequency share one field, as in the kernel's union; the freq flag tells
            // which of them it holds.
            a.sample_period = number();
        } else if (key == "sample_type") {
            a.sample_type = names_to_bits(value, sample_types);
        } else if (key == "read_format") {
            a.read_format = names_to_bits(value, read_formats);
        } else if (const auto flag = flags.find(key); flag != flags.end()) {
            // Shifting the value instead of setting a single bit keeps a field wider than one bit,
            // such as precise_ip, intact.
            a.flag_bits |= number() << flag->second;
        } else if (key == "sample_max_stack") {
            a.sample_max_stack = static_cast<std::uint16_t>(number());
        } else if (key == "aux_watermark") {
            a.aux_watermark = static_cast<std::uint32_t>(number());
        } else if (key == "clockid") {
            a.clockid = static_cast<std::int32_t>(number());
        } else if (key == "{ wakeup_events, wakeup_watermark }" || key == "wakeup_events") {
            // Another pair that shares storage in the kernel; the watermark flag tells which
            // meaning applies.
            a.wakeup_watermark = static_cast<std::uint32_t>(number());
        } else {
            ADD_FAILURE() << "unhandled attribute field " << key << " in: " << line;
        }
    }
    return a;
}

// Skips where perf is missing or may not record, so that a failure points to attributes the table
// or the parser does not accept and not to the machine.
TEST(PerfAttributeTableWithPerf, AcceptsTheAttributesOfASystemWideRecording) {
    if (run("perf --version 2>/dev/null").status != 0) {
        GTEST_SKIP() << "perf is not installed";
    }
    const temporary_directory_t directory = create_temporary_directory("perf-attributes-%%%%-%%%%-%%%%");
    const std::string data = (directory.path() / "x.data").string();
    // The events are named on the command line because their order is checked below. Standard
    // error is merged into the output so that the skip message can show why perf refused.
    const command_result_t record =
        run("perf record -e cpu-clock,task-clock -a -g -o '" + data + "' -- sleep 1 2>&1");
    if (record.status != 0) {
        GTEST_SKIP() << "perf cannot record here: " << record.output;
    }
    // Standard error is dropped here, since every non-empty line of the output goes to the parser.
    const command_result_t evlist = run("perf evlist -v -i '" + data + "' 2>/dev/null");
    ASSERT_EQ(evlist.status, 0);

    std::vector<std::string> names;
    perf_attribute_table table;
    std::size_t start = 0;
    std::int32_t key = 0;
    while (start < evlist.output.size()) {
        // The minimum covers a last line without a newline, where find gives npos.
        const std::size_t end = std::min(evlist.output.find('\n', start), evlist.output.size());
        const std::string line = evlist.output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        names.push_back(line.substr(0, line.find(": ")));
        const perf_event_attr attributes = parse_evlist_line(line);
        // Keys are handed out from 1 in the order perf prints the events; the lookups of keys 2
        // and 3 below depend on this.
        EXPECT_NO_THROW(table.add_attribute(++key, attributes)) << line;
    }
    // Only two events were asked for; perf adds the third itself for side-band records.
    ASSERT_EQ(names.size(), 3U) << evlist.output;
    EXPECT_EQ(names[0], "cpu-clock");
    EXPECT_EQ(names[1], "task-clock");
    // Only the prefix is compared, because a modifier may follow the name.
    EXPECT_EQ(names[2].substr(0, 5), "dummy");

    // Every event carries IDENTIFIER, so the id is always in the same place.
    EXPECT_EQ(table.common_id_bits(), static_cast<std::uint64_t>(PERF_SAMPLE_IDENTIFIER));
    // No id was mapped, and an attribute with IDENTIFIER never becomes the default, so id 0 has no
    // key.
    EXPECT_EQ(table.find_by_key_in_id_map(0), std::nullopt);
    EXPECT_FALSE(table.any_context_switch());
    // All three inherit without inherit_stat.
    EXPECT_TRUE(table.per_thread_attribute_keys().empty());
    ASSERT_NE(table.find_attributes(2), nullptr);
    EXPECT_EQ(table.find_attributes(2)->config, static_cast<std::uint64_t>(PERF_COUNT_SW_TASK_CLOCK));
    // The side-band event asks for mmap records and therefore sample_id_all.
    const perf_event_attr* side_band = table.find_attributes(3);
    ASSERT_NE(side_band, nullptr);
    EXPECT_NE(side_band->flag_bits & perf_attr_flag::bit(perf_attr_flag::mmap), 0U);
    EXPECT_NE(side_band->flag_bits & perf_attr_flag::bit(perf_attr_flag::sample_id_all), 0U);

    // Without sample_id_all the side-band event would be refused.
    perf_event_attr without = *side_band;
    // Clears one bit in a copy and leaves mmap set, so the side-band rule applies.
    without.flag_bits &= ~perf_attr_flag::bit(perf_attr_flag::sample_id_all);
    // With an empty table neither key reuse nor the id layout can cause the exception.
    perf_attribute_table fresh;
    EXPECT_THROW(fresh.add_attribute(1, without), codec_exception_t);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
