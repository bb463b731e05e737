#include "ybrt/analysis/record_producer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modules/ybrt/src/analysis/testing/recording_consumer.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

using testing::call_log_t;
using testing::call_t;
using testing::recording_consumer_t;

const ybrt_record_t I = make_instruction_record(0xd503201f, 0x1000);
const ybrt_record_t C = make_context_record(0x40, 7);
const ybrt_record_t R = make_registers_record(true, 8, 64);

ybrt_record_t T(std::uint64_t microseconds, std::uint8_t unit = ybrt_time_unit_microseconds) {
    return make_timestamp_record(microseconds, unit);
}

call_t at(const char* operation, std::int64_t time, std::uint8_t kind) { return {"c", operation, time, kind}; }
const call_t end_batch{"c", "end_of_batch", 0, 0};

/// A producer with one recording consumer "c".
template <typename Producer>
struct fixture_t {
    std::shared_ptr<call_log_t> log = std::make_shared<call_log_t>();
    Producer producer;

    fixture_t() { producer.add_consumer(std::make_unique<recording_consumer_t>("c", log)); }
    ~fixture_t() = default;

    /// The calls logged so far, then forgets them.
    call_log_t take() {
        call_log_t calls = std::move(*log);
        log->clear();
        return calls;
    }
};

std::string failure_of(abstract_record_producer_t& producer, const std::vector<ybrt_record_t>& records,
                       bool finish = false) {
    try {
        if (finish) {
            producer.finish_records(records);
        } else {
            (void)producer.process_records(records);
        }
    } catch (const ybrt_exception_t& error) {
        return error.what();
    }
    return {};
}

TEST(TimestampProducer, SpreadsRecordsEvenlyBetweenTimestamps) {
    fixture_t<timestamp_counting_record_producer_t> f;
    const std::vector<ybrt_record_t> batch = {T(10), I, I, I, T(16)};
    EXPECT_EQ(f.producer.process_records(batch), 4U);
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 0, 69), at("instruction", 0, 1), at("instruction", 2000, 1),
                                    at("instruction", 4000, 1)}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{10000}, std::uint64_t{16000}));

    const std::vector<ybrt_record_t> tail = {T(16), I, I};
    f.producer.finish_records(tail);
    EXPECT_EQ(f.take(),
              (call_log_t{at("timestamp", 6000, 69), at("instruction", 6000, 1), at("instruction", 8000, 1), end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{10000}, std::uint64_t{16000}));
}

TEST(TimestampProducer, KeepsTheUnconsumedTailForTheNextBatch) {
    fixture_t<timestamp_counting_record_producer_t> f;
    // Two intervals in one batch, the second with a fractional step.
    const std::vector<ybrt_record_t> batch = {T(100), I, I, T(101), C, I, I, T(102), I};
    EXPECT_EQ(f.producer.process_records(batch), 7U);
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 0, 69), at("instruction", 0, 1), at("instruction", 500, 1),
                                    at("timestamp", 1000, 69), at("context", 1000, 8), at("instruction", 1333, 1),
                                    at("instruction", 1666, 1)}));
    // The decoder passes the tail again, followed by more records.
    const std::vector<ybrt_record_t> next = {T(102), I, T(104), I, I, I};
    EXPECT_EQ(f.producer.process_records(next), 2U);
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 2000, 69), at("instruction", 2000, 1)}));
    const std::vector<ybrt_record_t> rest = {T(104), I, I, I};
    f.producer.finish_records(rest);
    // The latest interval's step (2000 over one record) spaces the tail.
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 4000, 69), at("instruction", 4000, 1), at("instruction", 6000, 1),
                                    at("instruction", 8000, 1), end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{100000}, std::uint64_t{104000}));
}

TEST(TimestampProducer, ASingleTimestampConsumesNothing) {
    fixture_t<timestamp_counting_record_producer_t> f;
    const std::vector<ybrt_record_t> one = {T(5)};
    EXPECT_EQ(f.producer.process_records(one), 0U);
    EXPECT_EQ(f.producer.process_records({}), 0U);
    EXPECT_TRUE(f.take().empty());
    // Two timestamps in a row: an interval of one record, step 0.
    const std::vector<ybrt_record_t> two = {T(5), T(7)};
    EXPECT_EQ(f.producer.process_records(two), 1U);
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 0, 69)}));
    // A core whose data holds one timestamp and records: all at its start.
    fixture_t<timestamp_counting_record_producer_t> g;
    const std::vector<ybrt_record_t> only = {T(50), I, I};
    EXPECT_EQ(g.producer.process_records(only), 0U);
    g.producer.finish_records(only);
    EXPECT_EQ(g.take(), (call_log_t{at("timestamp", 0, 69), at("instruction", 0, 1), at("instruction", 0, 1), end_batch}));
    EXPECT_EQ(g.producer.time_range(), std::make_pair(std::uint64_t{50000}, std::uint64_t{50000}));
}

TEST(TimestampProducer, FinishingAnEmptyTailOnlyEndsTheBatch) {
    fixture_t<timestamp_counting_record_producer_t> f;
    f.producer.finish_records({});
    EXPECT_EQ(f.take(), (call_log_t{end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(TimestampProducer, RefusesBadTraces) {
    const std::uint64_t too_large = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000 + 1;
    struct bad_case {
        const char* what;
        std::vector<ybrt_record_t> records;
        std::string message;
    };
    const bad_case cases[] = {
        {"first record an instruction", {I, T(1)}, "First YBRT record was not a timestamp"},
        {"first timestamp in another unit", {T(1, 2), I, T(2)}, "Unsupported time unit. All timestamp records must be in microseconds"},
        {"later timestamp in another unit", {T(1), I, T(2, 0)}, "Unsupported time unit. All timestamp records must be in microseconds"},
        {"smaller second timestamp", {T(2), I, T(1)}, "Timestamp 2 smaller than Timestamp 1"},
        {"nanoseconds beyond 64 bits", {T(too_large)},
         "Timestamp " + std::to_string(too_large) + " is out of range: its time in nanoseconds does not fit 64 bits"},
        {"later timestamp beyond 64 bits", {T(1), I, T(std::numeric_limits<std::uint64_t>::max())},
         "Timestamp 18446744073709551615 is out of range: its time in nanoseconds does not fit 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        timestamp_counting_record_producer_t producer;
        EXPECT_EQ(failure_of(producer, c.records), c.message);
        timestamp_counting_record_producer_t finishing;
        EXPECT_EQ(failure_of(finishing, c.records, true), c.message);
    }
}

TEST(TimestampProducer, TheLargestTimeThatFitsIsAccepted) {
    fixture_t<timestamp_counting_record_producer_t> f;
    const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    const std::vector<ybrt_record_t> batch = {T(0), I, T(largest)};
    EXPECT_EQ(f.producer.process_records(batch), 2U);
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 0, 69), at("instruction", 0, 1)}));
    EXPECT_EQ(f.producer.time_range().second, largest * 1000);
}

TEST(TimestampProducer, ABatchMustNotGoBackBeforeTheLatestTimestamp) {
    fixture_t<timestamp_counting_record_producer_t> f;
    const std::vector<ybrt_record_t> batch = {T(10), I, T(20)};
    EXPECT_EQ(f.producer.process_records(batch), 2U);
    (void)f.take();
    EXPECT_EQ(failure_of(f.producer, {T(15), I, T(30)}), "Timestamp 2 smaller than Timestamp 1");
    EXPECT_EQ(failure_of(f.producer, {T(5), I}), "Timestamp 2 smaller than Timestamp 1");
    EXPECT_EQ(failure_of(f.producer, {I, T(30)}), "First YBRT record was not a timestamp");
    EXPECT_TRUE(f.take().empty());
}

TEST(TimestampProducer, EachCoreCountsFromItsOwnFirstTimestamp) {
    fixture_t<timestamp_counting_record_producer_t> f;
    const std::vector<ybrt_record_t> first_core = {T(1000), I, T(1002)};
    EXPECT_EQ(f.producer.process_records(first_core), 2U);
    f.producer.finish_records(std::vector<ybrt_record_t>{T(1002), I});
    f.producer.reset();
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    (void)f.take();
    const std::vector<ybrt_record_t> second_core = {T(500), I, T(501)};
    EXPECT_EQ(f.producer.process_records(second_core), 2U);
    f.producer.finish_records(std::vector<ybrt_record_t>{T(501), I});
    EXPECT_EQ(f.take(), (call_log_t{at("timestamp", 0, 69), at("instruction", 0, 1), at("timestamp", 1000, 69),
                                    at("instruction", 1000, 1), end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{500000}, std::uint64_t{501000}));
}

TEST(CycleProducer, TimesRecordsByTheInstructionCount) {
    fixture_t<cycle_counting_record_producer_t> f;
    f.producer.reset();
    const std::vector<ybrt_record_t> batch = {C, I, R, I};
    EXPECT_EQ(f.producer.process_records(batch), 4U);
    EXPECT_EQ(f.take(), (call_log_t{at("context", 0, 8), at("instruction", 1, 1), at("registers", 1, 2),
                                    at("instruction", 2, 1), end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
    f.producer.finish_records(std::vector<ybrt_record_t>{I, C});
    EXPECT_EQ(f.take(), (call_log_t{at("instruction", 3, 1), at("context", 3, 8), end_batch}));
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{0}, std::uint64_t{3}));
    f.producer.reset();
    EXPECT_EQ(f.producer.time_range(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(f.producer.process_records({}), 0U);
    EXPECT_EQ(f.take(), (call_log_t{end_batch}));
}

TEST(RecordDispatch, EachKindReachesItsOperationInConsumerOrder) {
    auto log = std::make_shared<call_log_t>();
    {
        cycle_counting_record_producer_t producer;
        producer.add_consumer(std::make_unique<recording_consumer_t>("a", log));
        producer.add_consumer(std::make_unique<recording_consumer_t>("b", log));
        producer.begin_core(3, true);
        std::vector<ybrt_record_t> records;
        for (const std::uint8_t kind : {1, 2, 5, 7, 8, 67, 68, 69, 0, 3, 4, 6, 9, 66, 70, 89, 255}) {
            records.push_back(make_record(kind));
        }
        (void)producer.process_records(records);
        producer.end_of_trace(77);
    }
    const call_log_t expected = {
        {"a", "begin_core", 0, 3},    {"a", "set_register_trace", 0, 1}, {"b", "begin_core", 0, 3},
        {"b", "set_register_trace", 0, 1},
        {"a", "instruction", 1, 1},   {"b", "instruction", 1, 1},
        {"a", "registers", 1, 2},     {"b", "registers", 1, 2},
        {"a", "event", 1, 5},         {"b", "event", 1, 5},
        {"a", "kind_7", 1, 7},        {"b", "kind_7", 1, 7},
        {"a", "context", 1, 8},       {"b", "context", 1, 8},
        {"a", "kind_67", 1, 67},      {"b", "kind_67", 1, 67},
        {"a", "kind_68", 1, 68},      {"b", "kind_68", 1, 68},
        {"a", "timestamp", 1, 69},    {"b", "timestamp", 1, 69},
        {"a", "end_of_batch", 0, 0},  {"b", "end_of_batch", 0, 0},
        {"a", "end_of_trace", 77, 0}, {"b", "end_of_trace", 77, 0},
        {"a", "destroyed", 0, 0},     {"b", "destroyed", 0, 0},
    };
    EXPECT_EQ(*log, expected);
}

}  // namespace
}  // namespace corlith::ybrt
