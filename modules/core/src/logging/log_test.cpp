/*
 * Checks log statements from the macro through to a recording or failing sink. The fixture
 * installs a fresh recorder and a warn minimum for each test, which then reads back the texts,
 * levels, locations, thread ids and times that arrived. The tests outside the fixture cover a
 * missing sink and one that throws.
 */
#include "core/logging/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logging/recording_log_sink.h"

namespace corlith::logging {
namespace {

using level = log_level_t;

/// A value whose formatting can be observed.
struct counted_value_t {
    // A pointer, so that formatting a const temporary can still raise a counter that belongs to
    // the test.
    int* formatted;
};

std::ostream& operator<<(std::ostream& out, const counted_value_t& value) {
    ++*value.formatted;
    return out << "counted";
}

// Member order matters: the recorder is built first and destroyed last, so the installed pointer
// does not outlive it.
class LogRecordTest : public ::testing::Test {
protected:
    recording_log_sink_t sink;
    scoped_log_sink_t installed{&sink};
    scoped_minimum_level_t level_guard{level::warn};
};

TEST_F(LogRecordTest, DefaultMinimumLevelIsWarn) {
    set_minimum_level(level::warn);
    CORLITH_LOG(trace) << "t";
    CORLITH_LOG(debug) << "d";
    CORLITH_LOG(output) << "o";
    CORLITH_LOG(info) << "i";
    CORLITH_LOG(warn) << "w";
    CORLITH_LOG(error) << "e";
    CORLITH_LOG(fatal) << "f";
    // Joining the one-letter texts checks in one comparison which levels passed and in what order.
    std::string seen;
    for (const auto& entry : sink.entries()) {
        seen += entry.text;
    }
    EXPECT_EQ(seen, "wef");
}

// Output ranks between debug and info, so a debug minimum lets it through while the warn minimum
// of the previous test does not.
TEST_F(LogRecordTest, DebugMinimumEnablesEverythingButTrace) {
    set_minimum_level(level::debug);
    CORLITH_LOG(trace) << "t";
    CORLITH_LOG(debug) << "d";
    CORLITH_LOG(output) << "o";
    CORLITH_LOG(info) << "i";
    CORLITH_LOG(warn) << "w";
    std::string seen;
    for (const auto& entry : sink.entries()) {
        seen += entry.text;
    }
    EXPECT_EQ(seen, "doiw");
}

// The counter shows that a disabled record skips the value's own insertion operator, not just the
// final write. The warn statement then proves that the counter works.
TEST_F(LogRecordTest, DisabledRecordFormatsNothing) {
    int formatted = 0;
    CORLITH_LOG(debug) << "value " << counted_value_t{&formatted};
    CORLITH_LOG(info) << counted_value_t{&formatted};
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(sink.entries().empty());

    CORLITH_LOG(warn) << "value " << counted_value_t{&formatted};
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(sink.texts(level::warn), std::vector<std::string>{"value counted"});
}

TEST_F(LogRecordTest, InsertionForms) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    CORLITH_LOG(warn) << "literal " << owned << ' ' << view;
    CORLITH_LOG(warn) << std::uint32_t{4000000000U} << ' ' << std::int64_t{-9000000000} << ' '
                      << std::uint64_t{18446744073709551615ULL} << ' ' << 1000000;
    CORLITH_LOG(warn) << std::filesystem::path("/tmp/a \"b\" & c");
    // 13 is the length of the file text and 42 the line, so the location prints as
    // modules/x.cpp:42. The thread id is the largest 32-bit value, which would print as -1 if it
    // were treated as signed.
    CORLITH_LOG(warn) << source_location_t{"modules/x.cpp", 13, 42} << " #" << thread_id_t{4294967295U};
    int object = 0;
    CORLITH_LOG(warn) << static_cast<const void*>(&object);

    const auto texts = sink.texts(level::warn);
    ASSERT_EQ(texts.size(), 5U);
    EXPECT_EQ(texts[0], "literal owned view");
    // Plain decimal numbers, no digit grouping.
    EXPECT_EQ(texts[1], "4000000000 -9000000000 18446744073709551615 1000000");
    EXPECT_EQ(texts[2], "\"/tmp/a &\"b&\" && c\"");
    EXPECT_EQ(texts[3], "modules/x.cpp:42 #4294967295");
    EXPECT_EQ(texts[4].rfind("0x", 0), 0U) << texts[4];
    // stoull with base 16 accepts the 0x prefix, so the printed address can be compared as a
    // number.
    EXPECT_EQ(std::stoull(texts[4], nullptr, 16), reinterpret_cast<std::uintptr_t>(&object));
}

TEST_F(LogRecordTest, RecordCarriesLevelLocationThreadAndTime) {
    // The two readings bracket the statement; the clock never runs backwards, so the recorded time
    // must lie between them.
    const std::int64_t before = monotonic_now_ns();
    // This must stay directly above the log statement, or the expected line number is wrong.
    const int line = __LINE__ + 1;
    CORLITH_LOG(error) << "failed";
    const std::int64_t after = monotonic_now_ns();

    std::uint32_t other_thread = 0;
    // Joined within the same expression, so capturing by reference is sound and other_thread can
    // be read afterwards.
    std::thread([&] {
        other_thread = current_thread_id();
        CORLITH_LOG(error) << "from another thread";
    }).join();

    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].level, level::error);
    EXPECT_EQ(entries[0].file, "modules/core/src/logging/log_test.cpp");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].thread_id, current_thread_id());
    EXPECT_GE(entries[0].timestamp, before);
    EXPECT_LE(entries[0].timestamp, after);
    EXPECT_EQ(entries[1].thread_id, other_thread);
    // The main thread is alive while the other one runs, so the system cannot give both the same
    // id.
    EXPECT_NE(entries[1].thread_id, entries[0].thread_id);
}

TEST_F(LogRecordTest, SetLogSinkReturnsThePreviousSink) {
    recording_log_sink_t second;
    log_sink_t* previous = set_log_sink(&second);
    EXPECT_EQ(previous, &sink);
    CORLITH_LOG(warn) << "to second";
    // Puts the fixture's recorder back before the local one is destroyed, and shows that the
    // second swap returns the sink it replaces.
    EXPECT_EQ(set_log_sink(previous), &second);
    EXPECT_EQ(second.texts(level::warn), std::vector<std::string>{"to second"});
    EXPECT_TRUE(sink.entries().empty());
}

// log_write returns on a null sink before it reads the clock or the thread id. It is also called
// directly, since the record would hide an exception.
TEST(LogWithoutSink, StatementsHaveNoEffectAndRaiseNothing) {
    scoped_log_sink_t none(nullptr);
    int formatted = 0;
    EXPECT_NO_THROW(CORLITH_LOG(error) << "nobody listens " << counted_value_t{&formatted});
    EXPECT_NO_THROW(log_write(level::fatal, source_location_t{}, "x", 1));
}

class throwing_sink_t final : public log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, log_level_t, const std::int64_t&, const source_location_t&, const char*,
               std::size_t) override {
        // Counted before the throw, so a test can tell a swallowed failure from a sink that was
        // never reached.
        ++calls;
        throw std::runtime_error("sink broke");
    }
    int calls = 0;
};

// The record's destructor catches what the sink throws, and the count of 1 proves that the sink
// was called. The record is destroyed at the end of its statement, inside the EXPECT_NO_THROW.
TEST(LogWithFailingSink, RecordSwallowsTheSinksException) {
    throwing_sink_t sink;
    scoped_log_sink_t installed(&sink);
    EXPECT_NO_THROW(CORLITH_LOG(error) << "lost");
    EXPECT_EQ(sink.calls, 1);
    // log_write itself lets the failure through to its caller.
    EXPECT_THROW(log_write(level::error, source_location_t{}, "x", 1), std::runtime_error);
}

}  // namespace
}  // namespace corlith::logging
