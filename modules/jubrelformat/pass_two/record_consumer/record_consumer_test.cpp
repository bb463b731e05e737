/*
 * Builds capture frames byte by byte, decodes them with a record consumer and checks the events
 * that reach a sink or the error that is thrown. The fixture creates the consumer and its perf
 * parser on first use and shares one attribute table between them. A clock mapping with simple
 * results lets each expected time be read off the frame. Frames go in through decode, and events
 * collect in the order emitted until a test clears them. The last test leaves the fixture aside
 * and calls the read-format decoder directly.
 */
#include "jubrelformat/pass_two/record_consumer/record_consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using ::testing::ElementsAre;
using bytes_t = std::vector<std::uint8_t>;

// Writes a signed integer in groups of seven bits, lowest first, with 0x80 set on each byte that
// has a successor. It stops once the remaining value is pure sign and bit 0x40 of the last group
// agrees with that sign. So -64 fits in the single byte 0x40, while +64 needs 0xC0 0x00, because
// 0x40 alone would read back as negative.
void packed(bytes_t& out, std::int64_t value) {
    while (true) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        const bool done = (value == 0 && (group & 0x40) == 0) || (value == -1 && (group & 0x40) != 0);
        out.push_back(done ? group : static_cast<std::uint8_t>(group | 0x80));
        if (done) {
            return;
        }
    }
}

/// A frame of `type` whose fields are packed ints, texts ("s:" sized, "z:"
/// zero-terminated) or raw bytes.
struct frame_t {
    // Starts with the type as one raw byte, not a packed int; the appenders add fields behind it
    // and return the frame, so the order of the calls is the order of the bytes.
    bytes_t bytes;
    explicit frame_t(std::uint8_t type) { bytes.push_back(type); }
    frame_t& i(std::int64_t value) {
        packed(bytes, value);
        return *this;
    }
    frame_t& sized(const std::string& text) {
        packed(bytes, static_cast<std::int64_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    frame_t& zero(const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return *this;
    }
    frame_t& raw(const bytes_t& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

constexpr std::int64_t daemon_offset = 1'000'000;

class RecordConsumerTest : public ::testing::Test {
protected:
    // The protocol counts only on the call that builds the consumer; later calls return the
    // existing one whatever they pass. A test that needs another version must reset consumer_
    // first.
    record_consumer_t& consumer(std::int32_t protocol = 960) {
        if (!consumer_) {
            perf_capture_settings_t settings;
            settings.attributes = &table;
            const auto map_time = [](const timestamp_tuple_t& raw) -> std::int64_t {
                switch (raw.clock_source) {
                    case clock_source_t::monotonic_delta:
                        return static_cast<std::int64_t>(raw.timestamp);
                    case clock_source_t::daemon:
                        return static_cast<std::int64_t>(raw.timestamp) + daemon_offset;
                    default:
                        // Other clocks map to -1, which keeps them apart from the two clocks under
                        // test.
                        return -1;
                }
            };
            const auto sink = [this](std::int64_t time, pass_two_event_t&& event) {
                events.push_back({time, std::move(event)});
            };
            perf_.emplace(std::move(settings), map_time, sink);
            consumer_.emplace(*perf_, table, capture::decode_capture_version(protocol), map_time, sink);
        }
        return *consumer_;
    }

    void decode(const frame_t& frame, std::int32_t protocol = 960) {
        consumer(protocol).decode_capture_frame(state::frame_index_entry_t{}, frame.bytes);
    }

    // Copies out the events of one type in emission order. An index into the result matches the
    // same index in events only if no other type was emitted.
    template <typename Event>
    std::vector<Event> all() const {
        std::vector<Event> result;
        for (const auto& e : events) {
            if (const auto* event = std::get_if<Event>(&e.event)) {
                result.push_back(*event);
            }
        }
        return result;
    }

    struct emitted_t {
        std::int64_t time;
        pass_two_event_t event;
    };

    pass_one::perf_attribute_table table;
    std::optional<perf_record_parser_t> perf_;
    std::optional<record_consumer_t> consumer_;
    std::vector<emitted_t> events;
};

using counter_t = counter_event_t<task_id_t>;

// Turns a codec error into its number. An action that throws nothing gives ~0u, so it cannot pass
// for an expected code, and other exception types go through to the test framework.
std::uint32_t code_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const codec_exception_t& error) {
        return static_cast<std::uint32_t>(error.code().value());
    }
    return ~0u;
}

TEST_F(RecordConsumerTest, PackedIntsOfBlockCounterValues) {
    struct case_t {
        bytes_t bytes;
        std::int64_t value;
    };
    // The values are given as raw bytes, so the decoder is checked independently of packed. For
    // -129 the low group is 0x7F, sent as 0xFF, and the rest is -2, sent as 0x7E, whose bit 0x40
    // carries the sign.
    const std::vector<case_t> cases = {
        {{0x40}, -64}, {{0x3F}, 63}, {{0x80, 0x01}, 128}, {{0xFF, 0x7E}, -129}, {{0x00}, 0}};
    for (const auto& c : cases) {
        events.clear();
        decode(frame_t(5).i(1).i(0).i(7).i(3).raw(c.bytes));
        const auto counters = all<counter_t>();
        ASSERT_EQ(counters.size(), 1u);
        EXPECT_EQ(counters[0].value, c.value);
    }
    // Ten groups that all continue: more bytes follow, or the data ends.
    const bytes_t ten(10, 0x80);
    // Ten groups hold 70 bits, more than a 64-bit value can take, and the tenth still asks for
    // another byte.
    EXPECT_EQ(code_of([&] { decode(frame_t(5).i(1).i(0).i(7).i(3).raw(ten).raw({0x00})); }), 15u);
    // Here the bytes run out while the continue bit is set, which has an error code of its own.
    EXPECT_EQ(code_of([&] { decode(frame_t(5).i(1).i(0).i(7).i(3).raw({0x80, 0x80})); }), 2u);
}

TEST_F(RecordConsumerTest, BlockCounterTargets) {
    // The body is a run of pairs: a small first number changes the core, thread or time for what
    // follows, and 9 is a counter key followed by its value. The five counters differ in value
    // only to tell them apart; what is tested is the state in force at each.
    decode(frame_t(5)
               .i(4)               // core 4
               .i(0).i(100)        // time 100 on the monotonic clock
               .i(9).i(1)          // core counter
               .i(1).i(42)         // thread 42
               .i(9).i(2)
               .i(1).i(-1)         // no target
               .i(9).i(3)
               .i(2).i(6)          // core 6, still no target
               .i(9).i(4)
               .i(-1).i(200)       // daemon time: targets reset
               .i(9).i(5));
    const auto counters = all<counter_t>();
    ASSERT_EQ(counters.size(), 5u);
    EXPECT_EQ(counters[0].core, 4u);
    EXPECT_FALSE(counters[0].task.has_value());
    EXPECT_EQ(counters[0].key, (counter_key_t{9, counter_key_kind_t::static_series}));
    EXPECT_EQ(events[0].time, 100);
    EXPECT_FALSE(counters[1].core.has_value());
    // The thread pair carries only a tid, so the process id of the task stays empty.
    EXPECT_EQ(counters[1].task, (task_id_t{std::nullopt, thread_id_t{42}}));
    for (int n : {2, 3}) {
        EXPECT_FALSE(counters[n].core.has_value()) << n;
        EXPECT_FALSE(counters[n].task.has_value()) << n;
    }
    // Core 6 was given while "no target" was in force and so did not show on the fourth counter.
    // It was still remembered, and it applies once the new time lifts that state.
    EXPECT_EQ(counters[4].core, 6u);
    EXPECT_EQ(events[4].time, 200 + daemon_offset);
}

TEST_F(RecordConsumerTest, SummaryCanaryMustMatch) {
    // The text mixes lone LF, lone CR, CR LF and LF CR, so a conversion of line endings anywhere
    // on the way would alter it.
    const std::string canary = "1\n2\r\n3\r4\n\r5";
    decode(frame_t(1).i(1).sized(canary).i(1).i(2).i(3).i(4).sized("key").sized("value").sized(""));
    EXPECT_TRUE(events.empty());
    std::string changed = canary;
    // Index 4 is the LF of the CR LF pair. The length stays the same, so only a comparison of the
    // content can notice the change.
    changed[4] = 'x';
    EXPECT_EQ(code_of([&] { decode(frame_t(1).i(1).sized(changed).i(1).i(2).i(3).i(4)); }), 5u);
    EXPECT_EQ(code_of([&] { decode(frame_t(1).i(2)); }), 21u);
}

TEST_F(RecordConsumerTest, UnknownFramesAndRecordsAreRefused) {
    EXPECT_EQ(code_of([&] { decode(frame_t(2)); }), 12u);
    // Frame type 11 itself is accepted; it is the record type inside the frame that is refused.
    for (const std::int64_t type : {0, 16}) {
        try {
            decode(frame_t(11).i(0).i(type));
            // Without this, a record that is accepted by mistake would skip the catch block and
            // let the test pass.
            ADD_FAILURE() << type;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.code().value(), 21) << type;
            EXPECT_THAT(error.what(), ::testing::HasSubstr("proc.record"));
        }
    }
    // A frame without even a type byte breaks a precondition, so an assertion failure is expected
    // here and not a codec error.
    EXPECT_THROW(consumer().decode_capture_frame(state::frame_index_entry_t{}, {}), assertion_failure_t);
    // A build id longer than 20 bytes.
    EXPECT_THROW(decode(frame_t(11).i(0).i(14).sized(std::string(21, 'b'))), assertion_failure_t);
    EXPECT_NO_THROW(decode(frame_t(11).i(0).i(14).sized(std::string(20, 'b'))));
}

TEST_F(RecordConsumerTest, CountersEndAtMinusOneOrAtTheFrameEnd) {
    // Both records hold a time, a core and then key and value pairs. The first list is closed by
    // -1, after which the next 10 is read as a record type; the second simply ends with the frame.
    decode(frame_t(11).i(0).i(10).i(50).i(1).i(7).i(70).i(-1).i(10).i(50).i(2).i(8).i(80));
    const auto counters = all<counter_t>();
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[0].core, 1u);
    EXPECT_EQ(counters[0].value, 70);
    EXPECT_EQ(counters[1].core, 2u);
    EXPECT_EQ(counters[1].key.key, 8u);
    EXPECT_EQ(events[1].time, 50);
}

TEST_F(RecordConsumerTest, CommRecordsCarryAParentFromVersion96) {
    using properties_t = thread_properties_event_t<task_id_t>;
    decode(frame_t(11).i(0).i(5).i(10).i(11).i(3).zero("/bin/prog").zero("worker"), 960);
    const auto with = all<properties_t>();
    ASSERT_EQ(with.size(), 1u);
    // The single parent number 3 serves as both the process id and the thread id of the parent.
    EXPECT_EQ(with[0].parent, (task_id_t{3u, thread_id_t{3}}));
    EXPECT_EQ(with[0].task, (task_id_t{10u, thread_id_t{11}}));
    EXPECT_EQ(with[0].name, "worker");
    EXPECT_EQ(with[0].executable, "/bin/prog");
    EXPECT_EQ(events[0].time, -1);

    events.clear();
    decode(frame_t(11).i(0).i(5).i(10).i(11).i(-1).zero("/bin/prog").zero("worker"));
    EXPECT_FALSE(all<properties_t>().at(0).parent.has_value()) << "a negative parent pid is none";

    // The consumer built for 960 would otherwise be reused and would take the first byte of the
    // path as a parent pid: '/' is 0x2F, a complete packed int of value 47.
    consumer_.reset();
    events.clear();
    // Version 9.5: no parent pid field; the texts follow the tid directly.
    decode(frame_t(11).i(0).i(5).i(10).i(11).zero("/bin/prog").zero("worker"), 950);
    const auto without = all<properties_t>();
    ASSERT_EQ(without.size(), 1u);
    EXPECT_FALSE(without[0].parent.has_value());
    EXPECT_EQ(without[0].name, "worker");
}

TEST_F(RecordConsumerTest, MemoryMapsOnlineAndOffline) {
    // Three records of different types follow each other in one frame, so each must consume
    // exactly its own fields for the next type to be read correctly. The maps record has no time
    // field and its event comes out at -1.
    decode(frame_t(11).i(0).i(4).i(10).i(11).zero("00400000-00401000 r-xp 00000000 08:01 1 /bin/prog\n")
               .i(7).i(30).i(2)
               .i(8).i(40).i(2));
    ASSERT_EQ(events.size(), 3u);
    const auto maps = std::get<thread_linux_maps_event_t<task_id_t>>(events[0].event);
    EXPECT_EQ(maps.task, (task_id_t{10u, thread_id_t{11}}));
    EXPECT_EQ(maps.maps, "00400000-00401000 r-xp 00000000 08:01 1 /bin/prog\n");
    EXPECT_EQ(events[0].time, -1);
    const auto online = std::get<idle_event_t>(events[1].event);
    EXPECT_EQ(online.core, 2u);
    EXPECT_TRUE(online.in_use);
    EXPECT_EQ(events[1].time, 30);
    EXPECT_FALSE(std::get<idle_event_t>(events[2].event).in_use);
}

TEST_F(RecordConsumerTest, LegacyKeysNeedAKnownAttributeAndEnoughValues) {
    // The record holds a count, that many attribute keys and then the read values. A count of zero
    // and a key absent from the table have separate error codes.
    EXPECT_EQ(code_of([&] { decode(frame_t(11).i(0).i(6).i(0)); }), 17u);
    EXPECT_EQ(code_of([&] { decode(frame_t(11).i(0).i(6).i(1).i(5)); }), 18u);
    pass_one::perf_event_attr attribute;
    attribute.size = 120;
    attribute.read_format = PERF_FORMAT_ID;
    // The consumer already exists at this point, and the next decode succeeds only because it sees
    // additions made to the shared table later.
    table.add_attribute(5, attribute);
    // One value (n = 9, id 77) for one key: complete.
    const bytes_t one = {9, 0, 0, 0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NO_THROW(decode(frame_t(11).i(0).i(6).i(1).i(5).raw(one)));
    // Two keys are announced but the bytes hold one value, and the shortage surfaces as
    // std::out_of_range, not as a codec error.
    EXPECT_THROW(decode(frame_t(11).i(0).i(6).i(2).i(5).i(5).raw(one)), std::out_of_range);
}

TEST(ReadFormatValueTest, Layouts) {
    const auto decode = [](std::uint64_t format, std::optional<std::uint64_t> fallback, const bytes_t& bytes) {
        pass_one::frame_reader_t reader(bytes);
        return decode_read_format_value("ctx", format, fallback, reader);
    };
    const auto word = [](std::uint64_t v) {
        bytes_t b;
        for (int i = 0; i < 8; ++i) {
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return b;
    };
    const auto cat = [](std::initializer_list<bytes_t> parts) {
        bytes_t all;
        for (const auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    // The words are the count 2, the enabled time 1000, then value, id and lost count for each
    // member. The expected structs list the id first, so 50, 5, 1 becomes {5, 50, 1}.
    const auto grouped = decode(PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_LOST,
                                std::nullopt, cat({word(2), word(1000), word(50), word(5), word(1), word(60), word(6), word(2)}));
    EXPECT_EQ(grouped.time_enabled, 1000u);
    EXPECT_THAT(grouped.values, ElementsAre(ds::perf::read_format_value_t{5, 50, 1}, ds::perf::read_format_value_t{6, 60, 2}));
    // Without PERF_FORMAT_ID the data is just the value, so the id comes from the fallback and the
    // lost count is 0.
    const auto fallback = decode(0, 42, word(9));
    EXPECT_THAT(fallback.values, ElementsAre(ds::perf::read_format_value_t{42, 9, 0}));
    // Refused are a group whose members have no ids, a single value with neither an id nor a
    // fallback, and a format bit above PERF_FORMAT_LOST. Each gets three words, so a lack of data
    // is not the cause.
    for (const auto& [format, fallback_id] : std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>{
             {PERF_FORMAT_GROUP, std::nullopt}, {0, std::nullopt}, {32, 1}}) {
        EXPECT_EQ(code_of([&] { (void)decode(format, fallback_id, cat({word(1), word(1), word(1)})); }), 20u) << format;
    }
    // A huge group count runs out of data instead of allocating for it.
    EXPECT_EQ(code_of([&] { (void)decode(PERF_FORMAT_GROUP | PERF_FORMAT_ID, std::nullopt, word(~0ull >> 1)); }), 2u);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
