/*
 * Checks record decoding from two sides. The fixture test has a Python script write a capture in
 * four layouts, runs each through detection, header, buffer, index and records, and compares the
 * outcomes. The other tests hand-build single record bodies and pass them to decode_record_body()
 * through codec_fixture_t. Both turn records into text with describe(), so an expectation shows a
 * whole record in one string. A codec_fixture_t keeps its decoder state between calls, which makes
 * the order of decode() calls part of a test.
 */
#include "kessock/codec/v1/record_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "kessock/capture/v1/processor.h"
#include "modules/kessock/src/testing/kessock_writer.h"

namespace corlith::kessock::codec::v1 {
namespace {

using capture::v1::record_index_entry_t;
using capture::v1::record_index_t;

// As the timestamp in a body, this value is accepted whatever the index entry says.
constexpr std::uint64_t use_last = ~std::uint64_t{0};

known_cpu_catalog_t fixture_cpus() {
    known_cpu_t row;
    row.counter_set_name = "Fixture_Brisk";
    row.display_name = "Brisk";
    // The id joins the implementer byte and the part number of the main ID register: 0x410FD034
    // contains 0x41 and 0xD03, hence 0x41d03.
    row.cpu_ids = {0x41d03};
    known_cpu_event_t cycles;
    cycles.counter_name = "Brisk_ccnt";
    cycles.category = "Clock";
    cycles.name = "Cycles";
    cycles.event_code = 0x11;
    known_cpu_event_t retired = cycles;
    retired.counter_name = "Brisk_cnt0";
    retired.name = "Retired";
    retired.event_code = 0x08;
    row.event_table.events = {cycles, retired};
    known_cpu_t other = row;
    other.counter_set_name = "Fixture_Cadlo";
    other.display_name = "Cadlo";
    other.cpu_ids = {0x41d08};
    other.event_table.events = {cycles};
    other.event_table.events[0].counter_name = "Cadlo_ccnt";
    return known_cpu_catalog_t({row, other});
}

/// Orders a sample's values by key so that records compare as text.
std::string describe(const decoded_record_t& record) {
    std::ostringstream out;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, record_sample_t>) {
                out << "sample t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << r.reason
                    << " pc=" << r.pc;
                for (const auto& [key, value] : std::map(r.values.begin(), r.values.end())) {
                    out << " " << key << ":" << value;
                }
            } else if constexpr (std::is_same_v<T, record_context_switch_t>) {
                out << "switch t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << r.reason;
            } else if constexpr (std::is_same_v<T, record_annotation_t>) {
                // The cast prints the type as a number; an 8-bit integer would go into the stream
                // as a character.
                out << "annotation t=" << r.time << " task=" << r.task_id << " channel=" << r.channel
                    << " group=" << r.group << " colour=" << r.colour << " type=" << int(r.type) << " text=" << r.text;
            } else if constexpr (std::is_same_v<T, record_core_activity_t>) {
                out << "activity t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << r.reason
                    << " idle=" << r.idle;
            } else if constexpr (std::is_same_v<T, record_pc_sample_t>) {
                out << "pc t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << r.reason
                    << " pc=" << r.pc;
            } else if constexpr (std::is_same_v<T, record_pmu_event_value_t>) {
                out << "pmu t=" << r.time << " core=" << r.core << " key=" << r.counter_key << " value=" << r.value;
            } else {
                // std::hex comes after the time, which stays decimal, and makes the two halves of
                // packed readable: warning type, then the core in the last 8 digits.
                out << "warning t=" << r.time << " packed=" << std::hex << r.packed;
            }
        },
        record);
    return out.str();
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, not an error here; decode_capture() then
    // depends on the missing magic to report it.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct capture_t {
    // The header's views point into this vector. Moving a capture_t into the map keeps them valid,
    // as the buffer moves along with it.
    std::vector<std::uint8_t> file;
    header_data_t header;
    std::vector<std::string> records;
    std::uint64_t displacement = 0;
};

capture_t decode_capture(const std::filesystem::path& path) {
    capture_t capture;
    capture.file = read_file(path);
    const auto type = detect_type_and_version(capture.file);
    if (!type) throw std::runtime_error("no magic in " + path.string());
    capture.header = decode_header_data(*type, capture.file);
    auto buffer = capture::v1::make_record_buffer(capture.header.data_store_type, *type,
                                                  capture.header.data_store_params,
                                                  capture.header.file_contents_after_header);
    cancellation_predicate_t cancelled;
    analysis::images::warning_tracker_t warnings;
    const record_index_t index = capture::v1::index_records(cancelled, *buffer, warnings);
    capture.displacement = index.displacement;
    // The index has to exist first, since its first entry sets the earliest timestamp the state
    // accepts.
    record_decoder_state_t state = make_record_decoder_state(capture.header, index, fixture_cpus());
    for (const auto& entry : index.entries) {
        // Decoding follows the index order, which the counter differences and the task tracking
        // rely on. The record becomes text at once, so nothing in `records` refers to the buffer.
        capture.records.push_back(describe(decode_record(state, *buffer, entry)));
    }
    return capture;
}

TEST(KessockFixture, FourLayoutsDecodeAlike) {
    // The process id in the name keeps test runs in parallel from overwriting each other's files.
    const std::filesystem::path out =
        std::filesystem::path(::testing::TempDir()) / ("kessock_fixture_" + std::to_string(::getpid()));
    // LUMETRA_SOURCE_DIR has to expand to a string literal, because it is joined with its
    // neighbours at compile time. The script is run with python3 from the path and gets the output
    // directory as its argument.
    const std::string command = "python3 " LUMETRA_SOURCE_DIR "/modules/kessock/src/testing/make_kessock_fixture.py " +
                                out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, capture_t> captures;
    for (const char* layout : {"be32", "be64", "le32", "le64"}) {
        SCOPED_TRACE(layout);
        // An ASSERT leaves the test at the first layout that fails, so the files are then not
        // removed and can be inspected.
        ASSERT_NO_THROW(captures[layout] = decode_capture(out / layout / "kessock.raw"));
    }
    std::filesystem::remove_all(out);

    const capture_t& reference = captures.at("le64");
    for (const auto& [layout, capture] : captures) {
        SCOPED_TRACE(layout);
        header_data_t header = capture.header;
        header.file_contents_after_header = reference.header.file_contents_after_header;  // differs by layout
        EXPECT_TRUE(same_header_fields(header, reference.header));
        EXPECT_EQ(capture.records, reference.records);
        EXPECT_EQ(capture.displacement, reference.displacement);
    }

    const header_data_t& h = reference.header;
    EXPECT_EQ(h.name, "bench-target");
    EXPECT_EQ(h.timestamp_base, 900u);
    EXPECT_EQ(h.timestamp_multiplier, 125u);
    EXPECT_EQ(h.timestamp_divisor, 3u);
    EXPECT_EQ(h.unknown_24, 0x0102030405060708u);
    EXPECT_EQ(h.unknown_84, 0x1122334455667788u);
    ASSERT_EQ(h.cores.size(), 3u);
    EXPECT_EQ(h.cores[2], (core_entry_t{0x102, 0x410FD083, 0x13, 0, {0xFFFFFFFF, 0x03, 0x04}}));
    EXPECT_EQ(h.cores[1].group_index, 1u);
    EXPECT_EQ(h.tasks, (std::vector<task_entry_t>{{1000, 1, "main"}, {1100, 2, "worker"}}));
    EXPECT_EQ(h.mappings, (std::vector<mmap_entry_t>{{1000, 1, 0x8000, 0x4000, 0, "/app/firmware.elf"}}));
    ASSERT_EQ(h.charts.size(), 2u);
    EXPECT_EQ(h.charts[0].name, "Power");
    EXPECT_TRUE(h.charts[0].average_selection && h.charts[0].percentage);
    EXPECT_EQ(h.charts[0].rendering, graph_rendering_type_t::line);
    ASSERT_EQ(h.charts[0].series.size(), 2u);
    EXPECT_EQ(h.charts[0].series[0].description, "Rail A power");
    EXPECT_EQ(h.charts[0].series[0].counter_display, counter_display_t::average);
    EXPECT_EQ(h.charts[0].series[1].counter_display, counter_display_t::hertz);
    EXPECT_TRUE(h.charts[1].per_cpu);
    EXPECT_EQ(h.data_store_params, (data_store_params_t{1024, 512, 0, 0, 0x5151}));
    // This equals the write offset in data_store_params: of a buffer of 1024 bytes, the 512
    // written ones are in the file.
    EXPECT_EQ(h.file_contents_after_header.size(), 512u);

    // Counter keys: core 0 and 1 (Brisk) share 0x11 -> 0, 0x08 -> 1, 0x1b -> 2;
    // core 2 (Cadlo): cycle slot -> 3, 0x03 -> 4, 0x04 -> 5; two activity
    // counters 6, 7; custom series 8, 9, 10.
    const std::vector<std::string> expected{
        "switch t=1000 core=0 task=1 reason=2",
        "activity t=1005 core=1 task=0 reason=0 idle=0",
        "pc t=1005 core=1 task=0 reason=0 pc=33280",
        "sample t=1010 core=0 task=1 reason=2 pc=0 0:40 1:50 2:2 8:777",
        "sample t=1020 core=1 task=2 reason=0 pc=33059 0:5 1:6 2:7",
        "sample t=1030 core=2 task=1 reason=0 pc=0 10:36",
        "annotation t=1040 task=1 channel=3 group=4 colour=1193046 type=1 text=abc",
        "pmu t=1060 core=2 key=3 value=99",
        "warning t=1070 packed=300000001",
        "sample t=1080 core=0 task=1 reason=2 pc=0 0:60 1:0 2:5",
        "activity t=1090 core=2 task=0 reason=0 idle=1",
    };
    // The reason 2 of the switch at t=1000 is still there in core 0's samples at 1010 and 1080, as
    // the task stays 1. Key 0 reads 40 and then 60, the growth since the earlier sample. The line
    // at t=1030 has a single key, because a custom counter value brings one series and no slots.
    // Core 1 shows task 0 at t=1005, before its first sample names task 2.
    EXPECT_EQ(reference.records, expected);
}

/// A header without a file: one Brisk core with slots 0x11 and 0x08 (keys 0
/// and 1), one Cadlo core without slots (its cycle counter, key 2), the two
/// activity counters (3, 4) and one custom series (5).
struct codec_fixture_t {
    header_data_t header;
    std::unique_ptr<record_decoder_state_t> state;

    explicit codec_fixture_t(bool with_tasks, bool with_series = true) {
        core_entry_t brisk;
        brisk.midr = 0x410FD034;
        brisk.event_types = {0x11, 0x08};
        core_entry_t cadlo;
        cadlo.midr = 0x410FD083;
        header.cores = {brisk, cadlo};
        header.core_count = 2;
        // The count alone decides whether bodies carry a task id, so the task list can stay empty.
        header.task_count = with_tasks ? 1 : 0;
        if (with_series) {
            chart_t chart;
            chart.series.resize(1);
            header.charts = {chart};
            header.series_count = 1;
        }
        state = std::make_unique<record_decoder_state_t>(header, capture::v1::make_counter_map(header, fixture_cpus()),
                                                         0);
    }

    /// Decodes one body of `type` for `core` at `timestamp` (indexed at
    /// `indexed`, the timestamp unless given).
    decoded_record_t decode(std::uint32_t type, std::uint32_t core, const testing::byte_writer_t& payload,
                            std::uint64_t timestamp = 10, std::optional<std::uint64_t> indexed = std::nullopt) {
        testing::byte_writer_t body(false, true);
        body.u32(type).u32(core).u64(timestamp).raw(payload.bytes);
        // The bytes are kept for the fixture's lifetime, so a record that refers to them stays
        // usable after this call. Growing the outer vector moves the inner ones without moving
        // their heap buffers.
        bodies.push_back(body.bytes);
        const record_index_entry_t entry{0, body.bytes.size(), indexed.value_or(timestamp)};
        return decode_record_body(*state, entry, kessock_byte_reader_t(bodies.back(), false, true));
    }

    std::vector<std::vector<std::uint8_t>> bodies;
};

testing::byte_writer_t payload() {
    return testing::byte_writer_t(false, true);
}

std::string failure_of(const std::function<void()>& f) {
    // Other exception types pass through and fail the test, so "none" means that f returned
    // normally.
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return std::string("assertion: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out of range: ") + e.what();
    }
    return "none";
}

TEST(KessockRecordCodec, CounterSamplesDifferenceTheirRawValues) {
    codec_fixture_t f(true);
    auto first = payload();
    // Task 7, one custom value, raw values 40 and 2 for the two slots, then series 0 with 555. The
    // first raw values count from 0, so they appear unchanged.
    first.u32(7).u32(1).u64(40).u64(2).u32(0).u64(555);
    EXPECT_EQ(describe(f.decode(1, 0, first)), "sample t=10 core=0 task=7 reason=0 pc=0 0:40 1:2 5:555");
    auto second = payload();
    second.u32(7).u32(0).u64(100).u64(1);  // 1 after 2 wraps
    EXPECT_EQ(describe(f.decode(1, 0, second, 20)),
              "sample t=20 core=0 task=7 reason=0 pc=0 0:60 1:18446744073709551615");
    auto with_pc = payload();
    // The PC stands between the custom count and the raw values. Both sample types share the
    // baselines: 107 - 100 = 7 and 1 - 1 = 0.
    with_pc.u32(7).u32(0).u64(0xABC).u64(107).u64(1);
    EXPECT_EQ(describe(f.decode(2, 0, with_pc, 30)), "sample t=30 core=0 task=7 reason=0 pc=2748 0:7 1:0");
}

TEST(KessockRecordCodec, OptionalFieldsFollowTheHeaderCounts) {
    // Without tasks a custom value is series id and value only (12 bytes);
    // with tasks 16.
    codec_fixture_t no_tasks(false);
    auto twelve = payload();
    twelve.u32(0).u64(9);
    EXPECT_EQ(describe(no_tasks.decode(4, 1, twelve)), "sample t=10 core=1 task=0 reason=0 pc=0 5:9");
    codec_fixture_t tasks(true);
    // The same 12 bytes now lose 4 to the task id and 4 to the series id, which leaves 4 where the
    // 8-byte value should be.
    EXPECT_EQ(failure_of([&] { (void)tasks.decode(4, 1, twelve); }), "assertion: (offset + 8) <= buffer.size()");
    auto sixteen = payload();
    sixteen.u32(5).u32(0).u64(9);
    EXPECT_EQ(describe(tasks.decode(4, 1, sixteen)), "sample t=10 core=1 task=5 reason=0 pc=0 5:9");

    // Without series a counter sample has no custom count.
    codec_fixture_t no_series(false, false);
    auto raw_only = payload();
    raw_only.u64(3).u64(4);
    EXPECT_EQ(describe(no_series.decode(1, 0, raw_only)), "sample t=10 core=0 task=0 reason=0 pc=0 0:3 1:4");
}

TEST(KessockRecordCodec, CoreStateFollowsSwitchesAndSamples) {
    codec_fixture_t f(true);
    auto pc = payload();
    pc.u64(0x400);
    EXPECT_EQ(describe(f.decode(7, 0, pc)), "pc t=10 core=0 task=0 reason=0 pc=1024");
    auto running = payload();
    running.u8(0);
    EXPECT_EQ(describe(f.decode(6, 0, running)), "activity t=10 core=0 task=0 reason=0 idle=0");
    auto wait = payload();
    wait.u32(3).u8(1);
    // The reason byte 1 is reported as 2, the number of its enumerator.
    EXPECT_EQ(describe(f.decode(3, 0, wait)), "switch t=10 core=0 task=3 reason=2");
    EXPECT_EQ(describe(f.decode(7, 0, pc)), "pc t=10 core=0 task=3 reason=2 pc=1024");
    // A sample of the same task keeps the reason; another task clears it.
    auto same = payload();
    same.u32(3).u32(0).u64(1).u64(1);
    EXPECT_EQ(describe(f.decode(1, 0, same)), "sample t=10 core=0 task=3 reason=2 pc=0 0:1 1:1");
    auto other = payload();
    other.u32(4).u32(0).u64(1).u64(1);
    // The raw values are 1 again, so the differences are 0 even though the task has changed:
    // baselines belong to the core, not to the task.
    EXPECT_EQ(describe(f.decode(1, 0, other)), "sample t=10 core=0 task=4 reason=0 pc=0 0:0 1:0");
    EXPECT_EQ(describe(f.decode(7, 0, pc)), "pc t=10 core=0 task=4 reason=0 pc=1024");
    EXPECT_EQ(describe(f.decode(6, 0, running)), "activity t=10 core=0 task=4 reason=0 idle=0");
    auto idle = payload();
    // Any byte other than 0 means idle, and the record then reports task 0 although core 0 last
    // ran task 4.
    idle.u8(7);
    EXPECT_EQ(describe(f.decode(6, 0, idle)), "activity t=10 core=0 task=0 reason=0 idle=1");
}

TEST(KessockRecordCodec, AnnotationsPmuValuesAndWarnings) {
    codec_fixture_t f(true);
    auto text = payload();
    // The length 5 covers "abc" and two NULs, which are trimmed. The byte 0xEE lies beyond it and
    // is left unread without an error.
    text.u32(2).u64(5).u32(1).u32(2).u32(3).u8(2).text("abc").u8(0).u8(0).u8(0xEE);
    EXPECT_EQ(describe(f.decode(5, 0, text)), "annotation t=10 task=2 channel=1 group=2 colour=3 type=2 text=abc");
    auto only_nuls = payload();
    // The first of the three zero bytes is the annotation type; the other two are the text of
    // length 2, which becomes empty.
    only_nuls.u32(2).u64(2).u32(1).u32(2).u32(3).u8(0).u8(0).u8(0);
    EXPECT_EQ(describe(f.decode(5, 0, only_nuls)), "annotation t=10 task=2 channel=1 group=2 colour=3 type=0 text=");
    auto value = payload();
    value.u32(0x08).u64(42);
    EXPECT_EQ(describe(f.decode(8, 0, value)), "pmu t=10 core=0 key=1 value=42");
    auto warning = payload();
    warning.u32(4);
    // Core 6 is beyond the two cores of the header, which a warning does not check.
    EXPECT_EQ(describe(f.decode(9, 6, warning)), "warning t=10 packed=400000006");
}

TEST(KessockRecordCodec, BadRecordsAreRefused) {
    struct case_t {
        const char* name;
        std::uint32_t type;
        std::uint32_t core;
        std::function<void(testing::byte_writer_t&)> write;
        std::uint64_t timestamp;
        // Goes into the index entry, while `timestamp` goes into the body; differing values
        // exercise the comparison of the two.
        std::uint64_t indexed;
        std::string failure;
    };
    // Valid types run from 1 to 9, so 0 and 10 mark both edges. The two entries with "none" are
    // accepted on purpose: core 1 has no slots and its sample reads no raw values, and the
    // last-timestamp marker matches any index time.
    const std::vector<case_t> cases{
        {"reason 2", 3, 0, [](auto& p) { p.u32(1).u8(2); }, 10, 10, "assertion: Invalid context switch reason code"},
        {"type 0", 0, 0, [](auto&) {}, 10, 10, "assertion: Unexpected kessock_record_type_t"},
        {"type 10", 10, 0, [](auto&) {}, 10, 10, "assertion: Unexpected kessock_record_type_t"},
        {"core beyond the entries", 1, 2, [](auto& p) { p.u32(1).u32(0).u64(1).u64(1); }, 10, 10,
         "out of range: invalid vector subscript"},
        {"core without slots", 1, 1, [](auto& p) { p.u32(1).u32(0); }, 10, 10, "none"},
        {"slots of a core without counters", 8, 1, [](auto& p) { p.u32(0x08).u64(1); }, 10, 10,
         "assertion: Invalid pmu series type: 8 / 1"},
        {"unknown custom series", 4, 0, [](auto& p) { p.u32(1).u32(3).u64(1); }, 10, 10,
         "assertion: Invalid custom series id"},
        {"one series twice", 1, 0, [](auto& p) { p.u32(1).u32(2).u64(1).u64(1).u32(0).u64(1).u32(0).u64(2); }, 10,
         10, "assertion: inserted"},
        {"short annotation text", 5, 0, [](auto& p) { p.u32(1).u64(50).u32(1).u32(2).u32(3).u8(0).text("abc"); }, 10,
         10, "assertion: (offset + len) <= buffer.size()"},
        {"short body", 6, 0, [](auto&) {}, 10, 10, "assertion: (offset + 1) <= buffer.size()"},
        {"timestamp differs from the index", 6, 0, [](auto& p) { p.u8(0); }, 11, 10,
         "assertion: (codec::v1::kessock_timestamp_t(timestamp) == frame_timestamp) || "
         "(codec::v1::kessock_timestamp_t(timestamp) == codec::v1::kessock_timestamp_t::use_last_timestamp)"},
        {"last timestamp accepted", 6, 0, [](auto& p) { p.u8(0); }, use_last, 10, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, because a failing decode can already have changed the state.
        codec_fixture_t f(true);
        auto p = payload();
        c.write(p);
        EXPECT_EQ(failure_of([&] { (void)f.decode(c.type, c.core, p, c.timestamp, c.indexed); }), c.failure);
    }
}

TEST(KessockRecordCodec, RecordTimesAreTheIndexTimestamps) {
    codec_fixture_t f(false);
    // Set by hand, as no index is involved. 1500 must come back as 1500 and not as 500, and 999 is
    // refused for being earlier than 1000.
    f.state->first_timestamp = 1000;
    auto p = payload();
    p.u8(1);
    // The time is not made relative to the first record: the capture's base
    // is applied once when times are written.
    EXPECT_EQ(describe(f.decode(6, 0, p, 1500)), "activity t=1500 core=0 task=0 reason=0 idle=1");
    EXPECT_EQ(failure_of([&] { (void)f.decode(6, 0, p, 999); }), "assertion: frame_timestamp >= first_timestamp");
}

}  // namespace
}  // namespace corlith::kessock::codec::v1
