/*
 * Runs the parser over files assembled in memory, and over one written by Node, and compares what
 * reaches a recording collector and the log. Since the parser reports malformed data only as log
 * lines, the tests install a recording sink and match the warnings word for word. The number of
 * loads delivered shows how far reading got before it stopped. The recorded structures keep views
 * into the input, so a test must hold its bytes for as long as it looks at them.
 */
#include "jitdump/jitdump_parser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "jitdump_test_support.h"

namespace corlith::jitdump {
namespace {

using logging::log_level_t;
using testing::jitdump_builder_t;

// Keeps what it receives, in order.
struct recording_collector_t final : jitdump_event_collector_t {
    std::vector<jitdump_file_header_t> headers;
    std::vector<jit_code_load_t> loads;
    std::vector<jit_code_move_t> moves;
    std::vector<jit_code_debug_info_t> debug;
    std::vector<jit_code_debug_info_t> extra;
    std::vector<jit_code_unwinding_info_t> unwinding;
    // Shared by all record kinds, so it keeps the order across them, which the separate vectors
    // lose.
    std::vector<std::uint64_t> timestamps;
    void on_file_header(const jitdump_file_header_t& h) override { headers.push_back(h); }
    void on_code_load(const jitdump_record_header_t& p, const jit_code_load_t& l) override {
        timestamps.push_back(p.timestamp);
        loads.push_back(l);
    }
    void on_code_move(const jitdump_record_header_t& p, const jit_code_move_t& m) override {
        timestamps.push_back(p.timestamp);
        moves.push_back(m);
    }
    void on_debug_info(const jitdump_record_header_t& p, const jit_code_debug_info_t& d) override {
        timestamps.push_back(p.timestamp);
        debug.push_back(d);
    }
    void on_extra_debug_info(const jitdump_record_header_t& p, const jit_code_debug_info_t& d) override {
        timestamps.push_back(p.timestamp);
        extra.push_back(d);
    }
    void on_unwinding_info(const jitdump_record_header_t& p, const jit_code_unwinding_info_t& u) override {
        timestamps.push_back(p.timestamp);
        unwinding.push_back(u);
    }
};

// What one parse left behind. Code spans and debug names in the collector point into the bytes
// given to parse(), not into this structure.
struct parsed_t {
    recording_collector_t collector;
    std::vector<std::string> warnings;
    std::vector<std::string> debug_lines;
};

std::unique_ptr<parsed_t> parse(const std::vector<std::uint8_t>& bytes) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    // Lowers the threshold so that the debug line for unknown records is recorded along with the
    // warnings.
    logging::scoped_minimum_level_t level(log_level_t::trace);
    auto result = std::make_unique<parsed_t>();
    parse_jitdump_buffer(bytes, result->collector);
    // The texts are taken out here because the sink ends with this function.
    result->warnings = sink.texts(log_level_t::warn);
    result->debug_lines = sink.texts(log_level_t::debug);
    return result;
}

// The full warning for a failure the parser itself detected; other exceptions are logged with a
// different, fixed text.
std::vector<std::string> invalid(const std::string& message) { return {"Invalid jitdump file detected: " + message}; }

TEST(JitdumpParser, ByteOrderFollowsTheMagic) {
    for (bool big : {false, true}) {
        jitdump_builder_t b(big);
        b.header(77).load(5, 77, 0x4000, 3, "f");
        const auto r = parse(b.bytes);
        ASSERT_TRUE(r->warnings.empty()) << big;
        ASSERT_EQ(r->collector.headers.size(), 1u);
        EXPECT_EQ(r->collector.headers[0].swapped, big);
        // Makes sure the builder really wrote the order asked for: the magic 0x4A695444 starts
        // with 0x4A when big-endian and 0x44 when little-endian.
        EXPECT_EQ(b.bytes[0], big ? 0x4A : 0x44);
        EXPECT_EQ(r->collector.headers[0].pid, 77u);
        ASSERT_EQ(r->collector.loads.size(), 1u);
        EXPECT_EQ(r->collector.loads[0].code_addr, 0x4000u);
        EXPECT_EQ(r->collector.loads[0].name, "f");
        EXPECT_EQ(r->collector.loads[0].code.size(), 3u);
        EXPECT_EQ(r->collector.timestamps, std::vector<std::uint64_t>{5});
    }
}

// Every case lists the exact warnings and the number of loads that must arrive. Where a good load
// precedes the damage the count is 1, which shows that earlier records are kept.
TEST(JitdumpParser, MalformedFilesAreLoggedAndCutShort) {
    struct case_t {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> warnings;
        std::size_t loads;
    };
    auto with_header = [] {
        jitdump_builder_t b;
        b.header(1);
        return b;
    };
    std::vector<case_t> cases;
    {
        jitdump_builder_t b;
        b.header(1, 3);
        cases.push_back({"version 3", b.bytes, invalid("Error, not a jitdump file."), 0});
    }
    {
        jitdump_builder_t b;
        b.header(1, 1, 48);
        cases.push_back({"header size 48", b.bytes, invalid("Error, not a jitdump file."), 0});
    }
    {
        jitdump_builder_t b;
        // Version 2 is accepted like version 1, so this case expects no warning and its load.
        b.header(1, 2).load(1, 1, 0x10, 1, "v2");
        cases.push_back({"version 2", b.bytes, {}, 1});
    }
    {
        jitdump_builder_t b;
        b.header(1);
        b.bytes[0] = 0x45;
        cases.push_back({"magic", b.bytes, invalid("Error, incorrect jitdump magic, not a jitdump file."), 0});
    }
    {
        jitdump_builder_t b;
        b.header(1);
        // One byte short of a header, so the length check fails before the magic is looked at.
        b.bytes.pop_back();
        cases.push_back({"39 bytes", b.bytes, invalid("Error, invalid jitdump file."), 0});
    }
    {
        auto b = with_header();
        // A total of 15 cannot even hold the 16-byte prefix; the load before it still counts.
        b.load(1, 1, 0x10, 1, "a").prefix(0, 15, 2);
        cases.push_back(
            {"record size 15", b.bytes, invalid("Error, invalid jitdump record header, corrupt jitdump file."), 1});
    }
    {
        auto b = with_header();
        // A total of 100 asks for 84 body bytes, and only 8 follow.
        b.load(1, 1, 0x10, 1, "a").prefix(0, 100, 2).u64(0);
        cases.push_back({"past the end", b.bytes,
                         invalid("Error, invalid jitdump record, required data is not present."), 1});
    }
    {
        auto b = with_header();
        // A close record of 16 bytes is a prefix alone. The load behind it must not arrive, and
        // stopping there is no error.
        b.load(1, 1, 0x10, 1, "a").prefix(jit_code_close_id, 16, 2).load(3, 1, 0x20, 1, "after close");
        cases.push_back({"close ends the file", b.bytes, {}, 1});
    }
    {
        auto b = with_header();
        // Forty bytes just meet the minimum for a load, so the failure comes from the name and not
        // from the length check.
        b.record(jit_code_load_id, 1, std::vector<std::uint8_t>(40, 1));  // no zero byte after the fields
        cases.push_back({"name unterminated", b.bytes, invalid("String not null terminated"), 0});
    }
    {
        auto b = with_header();
        b.record(jit_code_load_id, 1, std::vector<std::uint8_t>(40, 0));  // nothing at offset 40
        cases.push_back({"no name byte", b.bytes, invalid("String not null terminated"), 0});
    }
    {
        auto b = with_header();
        jitdump_builder_t body;
        // Declares 5 bytes of code but supplies 2 after the name.
        body.u32(1).u32(1).u64(0x10).u64(0x10).u64(5).u64(0).str("short").u8(1).u8(2);
        b.record(jit_code_load_id, 1, body.bytes);
        cases.push_back({"code size", b.bytes, invalid("Jitdump load record code size invalid"), 0});
    }
    {
        auto b = with_header();
        // A total of 16 is a valid prefix with an empty body, so it is the load parser that
        // refuses it.
        b.prefix(jit_code_load_id, 16, 1);
        cases.push_back({"empty load body", b.bytes, invalid("Jitdump load record length less than minimum"), 0});
    }
    {
        auto b = with_header();
        // Eight bytes more than the 48 of a move: too long is as wrong as too short.
        b.record(jit_code_move_id, 1, std::vector<std::uint8_t>(56, 0));
        cases.push_back(
            {"move 56", b.bytes, invalid("Jitdump move record length does not equal expected length"), 0});
    }
    {
        auto b = with_header();
        // The body has 34 bytes, enough to pass the minimum of 32, so the marker is reached and
        // has no earlier name to repeat.
        b.debug(1, 0x10, {{0x10, 1, "\xFF"}});
        cases.push_back({"leading marker", b.bytes, invalid("V8 source name marker has no previous source name"), 0});
    }
    {
        auto b = with_header();
        // Room for the address and a count of 0, yet below the required 32 bytes.
        b.record(jit_code_debug_info_id, 1, std::vector<std::uint8_t>(16, 0));
        cases.push_back({"debug 16", b.bytes, invalid("Jitdump debug info record length less than minimum"), 0});
    }
    {
        auto b = with_header();
        b.record(jit_code_extra_debug_info_id, 1, std::vector<std::uint8_t>(16, 0));
        cases.push_back(
            {"extra debug 16", b.bytes, invalid("Jitdump extra debug info record length less than minimum"), 0});
    }
    {
        auto b = with_header();
        jitdump_builder_t body;
        // The second entry runs out of bytes inside the reader, whose exception is not the
        // parser's own type; hence the general warning instead of a specific one.
        body.u64(0x10).u64(2).u64(0x10).u32(1).u32(0).str("only");
        b.load(1, 1, 0x10, 1, "a").record(jit_code_debug_info_id, 2, body.bytes);
        cases.push_back({"two declared, one present", b.bytes,
                         {"Error parsing jitdump file, the rest of the file will be skipped."}, 1});
    }
    {
        auto b = with_header();
        jitdump_builder_t body;
        // An unwinding size of 4 below a header size of 8. Eight bytes do follow, so only the
        // comparison of the two sizes can fail.
        body.u64(4).u64(8).u64(0).u64(0);
        b.record(jit_code_unwinding_info_id, 1, body.bytes);
        cases.push_back({"unwinding sizes", b.bytes, invalid("Jitdump unwinding record invalid"), 0});
    }
    {
        auto b = with_header();
        jitdump_builder_t body;
        body.u64(16).u64(8).u64(0).u64(0);  // 16 bytes declared, 8 present
        b.record(jit_code_unwinding_info_id, 1, body.bytes);
        cases.push_back({"unwinding data short", b.bytes, invalid("Jitdump unwinding record invalid"), 0});
    }
    {
        auto b = with_header();
        // One byte less than the three 64-bit fields.
        b.record(jit_code_unwinding_info_id, 1, std::vector<std::uint8_t>(23, 0));
        cases.push_back(
            {"unwinding 23", b.bytes, invalid("Jitdump unwinding record length less than minimum"), 0});
    }
    for (const case_t& c : cases) {
        const auto r = parse(c.bytes);
        EXPECT_EQ(r->warnings, c.warnings) << c.name;
        EXPECT_EQ(r->collector.loads.size(), c.loads) << c.name;
    }
}

TEST(JitdumpParser, UnknownRecordsAreSkippedWithADebugLine) {
    jitdump_builder_t b;
    b.header(9).record(7, 1234, {1, 2, 3, 4}).load(1300, 9, 0x100, 0, "next");
    const auto r = parse(b.bytes);
    EXPECT_TRUE(r->warnings.empty());
    // Size 20 is the 16-byte prefix plus the 4 body bytes. The load that follows shows that
    // exactly those bytes were skipped.
    EXPECT_EQ(r->debug_lines,
              std::vector<std::string>{"Unrecognized jitdump record [id: 0x7 - size: 20 - timestamp: 1234]."});
    ASSERT_EQ(r->collector.loads.size(), 1u);
    EXPECT_TRUE(r->collector.loads[0].code.empty());  // code_size 0
}

// Covers a run of two markers, the separate callback for extra debug info, and a record without
// entries. The last needs 16 filler bytes after its count to reach the minimum of 32; the parser
// leaves them unread.
TEST(JitdumpParser, DebugEntriesRepeatThePreviousNameForTheMarker) {
    jitdump_builder_t b;
    b.header(1)
        .debug(1, 0x10, {{0x10, 1, "A"}, {0x12, 2, "\xFF"}, {0x14, 3, "\xFF"}})
        .debug(2, 0x20, {{0x20, 4, "B"}}, jit_code_extra_debug_info_id)
        .record(jit_code_debug_info_id, 3, jitdump_builder_t().u64(0x30).u64(0).u64(0).u64(0).bytes);
    const auto r = parse(b.bytes);
    EXPECT_TRUE(r->warnings.empty());
    ASSERT_EQ(r->collector.debug.size(), 2u);
    const auto& entries = r->collector.debug[0].entries;
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) EXPECT_EQ(e.name, "A");
    EXPECT_EQ(entries[2].addr, 0x14u);
    EXPECT_EQ(entries[2].lineno, 3u);
    EXPECT_TRUE(r->collector.debug[1].entries.empty());  // a 32-byte body with count 0
    ASSERT_EQ(r->collector.extra.size(), 1u);
    EXPECT_EQ(r->collector.extra[0].code_addr, 0x20u);
}

TEST(JitdumpParser, AHugeDeclaredEntryCountEndsAtTheBodyWithoutReserving) {
    jitdump_builder_t b;
    jitdump_builder_t body;
    // Declares 2^64 - 1 entries and holds one. Reserving space for the declared count would fail
    // at once; appending ends at the second entry, when the body runs out.
    body.u64(0x10).u64(~std::uint64_t{0}).u64(0x10).u32(1).u32(0).str("a");
    b.header(1).record(jit_code_debug_info_id, 1, body.bytes);
    const auto r = parse(b.bytes);
    EXPECT_EQ(r->warnings, std::vector<std::string>{"Error parsing jitdump file, the rest of the file will be skipped."});
}

// Node writes real jitdump files with code loads, debug info and unwinding
// records; every record must parse, and the counts must match a walk over the
// record prefixes alone.
TEST(JitdumpParser, ReadsAFileWrittenByNode) {
    temporary_directory_t dir = create_temporary_directory("jitdump-node-%%%%-%%%%");
    const std::string command = "cd '" + dir.path().string() +
                                "' && node --perf-prof --perf-prof-unwinding-info -e "
                                "'let s=0; function f(i){return i*2+1} for(let i=0;i<3e6;i++){s+=f(i)} "
                                "console.log(s>0)' >/dev/null 2>&1";
    // Needs a node executable on the path; without one the test fails rather than being skipped.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::filesystem::path dump;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".dump") dump = e.path();
    }
    ASSERT_FALSE(dump.empty());
    const mapped_file_t file = mapped_file_open(dump, CORLITH_SOURCE_LOCATION);
    const auto bytes = file.contents();

    std::map<std::uint32_t, std::size_t> walked;
    // An independent count that reads just the id and size of each prefix, in host order, starting
    // behind the 40-byte header.
    for (std::size_t at = 40; at + 16 <= bytes.size();) {
        std::uint32_t id = 0;
        std::uint32_t size = 0;
        std::memcpy(&id, bytes.data() + at, 4);
        std::memcpy(&size, bytes.data() + at + 4, 4);
        ++walked[id];
        // The close record is counted before the walk stops. The size test keeps a size of 0 from
        // looping forever on one spot.
        if (id == jit_code_close_id || size < 16) break;
        at += size;
    }
    // Without these the comparisons below could hold as 0 == 0 and prove nothing.
    ASSERT_GT(walked[jit_code_load_id], 0u);
    ASSERT_GT(walked[jit_code_debug_info_id], 0u);
    ASSERT_GT(walked[jit_code_unwinding_info_id], 0u);

    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    recording_collector_t collector;
    parse_jitdump_buffer(bytes, collector);
    EXPECT_TRUE(sink.texts(log_level_t::warn).empty());
    EXPECT_EQ(collector.loads.size(), walked[jit_code_load_id]);
    EXPECT_EQ(collector.moves.size(), walked[jit_code_move_id]);
    EXPECT_EQ(collector.debug.size(), walked[jit_code_debug_info_id]);
    EXPECT_EQ(collector.unwinding.size(), walked[jit_code_unwinding_info_id]);
    // Indexing the map gives 0 for an id the walk never met, so kinds missing from the file are
    // compared as well.
    EXPECT_EQ(collector.extra.size(), walked[jit_code_extra_debug_info_id]);
    for (const auto& load : collector.loads) {
        EXPECT_EQ(load.code.size(), load.code_size);
        if (!load.code.empty()) {
            // The code must lie inside the mapped file, which shows that the spans are views and
            // not copies.
            EXPECT_GE(load.code.data(), bytes.data());
            EXPECT_LE(load.code.data() + load.code.size(), bytes.data() + bytes.size());
        }
    }
}

}  // namespace
}  // namespace corlith::jitdump
