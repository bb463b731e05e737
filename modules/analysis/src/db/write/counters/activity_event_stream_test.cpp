/*
 * Tests how activity counters are written to the database, both through the consumer interface and
 * by direct calls on the stream. Each test describes a counter, writes some events, finishes the
 * streams and reopens the database to compare the stored records. The expectations fix the
 * sequence numbers, the clamping of activity indexes, the device rules and the byte layout.
 */
#include "analysis/db/write/counters/activity_event_stream.h"

#include <gtest/gtest.h>

#include "analysis/db/write/counters/counter_event_streams.h"
#include "counters_test_support.h"

namespace corlith::analysis::db::write::testing {
namespace {

using corlith::db::testing::assertion_text;
using activity_stream_t = activity_event_stream_t<stream_t>;
using activity_consumer_t = activity_counter_event_stream_consumer_t<stream_t>;

// The number of activities bounds the index that can be stored and core_count bounds the device
// number; a core_count of 0 means no device limit.
counter_record_t activity_counter(std::size_t activities, std::uint32_t core_count) {
    counter_record_t record;
    record.common.basic_properties.counter_class = counter_class_t::activity;
    record.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
    record.common.basic_properties.core_count = core_count;
    for (std::size_t i = 0; i < activities; ++i) {
        record.common.basic_properties.activities.push_back({"a" + std::to_string(i), 0});
    }
    return record;
}

constexpr std::uint64_t T = 21;

// streams writes into db, so db must be declared first: it is then built before streams and
// destroyed after it.
class ActivityStreams : public ::testing::Test {
protected:
    test_db db;
    db_counter_event_streams_t<root_t> streams{db.root(), vm_uid_t{2}, false};

    // Streams must be finished before the database is closed and reopened for reading. As this
    // closes the database, it is called once, at the end of a test.
    std::vector<activity_record> finish(std::int32_t key) {
        streams.finish();
        const auto read = db.close_and_open();
        return test_db::activity_records(read, static_cast<std::uint32_t>(key), 2);
    }
};

TEST_F(ActivityStreams, SamplesBecomeSwitchRecords) {
    const auto description = activity_counter(3, 4);
    const auto describe = [&](mostek_key_t) { return &description; };
    auto* consumer = streams.get_consumer(mostek_key_t{5}, describe);
    ASSERT_NE(consumer, nullptr);
    EXPECT_EQ(consumer->get_max_device_no(), 3U);
    // With three activities the valid indexes are 0 to 2, so the value 7 below is stored as 2. The
    // value 2^32 + 1 keeps its low 32 bits and is stored as 1.
    consumer->on_counter_value(50, 2, T, 1);
    consumer->on_counter_value(60, 2, T, 7);                        // past the last: the last
    consumer->on_counter_value(70, std::nullopt, std::nullopt, 0);  // no device: 0; no thread
    consumer->on_counter_value(80, 1, T, (std::int64_t{1} << 32) + 1);  // low 32 bits
    consumer->on_thread_exit(90, T);
    consumer->flush();
    // Four cores allow devices 0 to 3, so device 4 trips the check.
    EXPECT_EQ(assertion_text([&] { consumer->on_counter_value(90, 4, T, 0); }),
              "(core_count == 0) || (dev_no < device_no_t(core_count))");
    // Fields are time, sequence number, 0 for switch or 1 for stop, activity index, device, thread
    // and a last value, which is 0 for events from the consumer. There is no record at time 90:
    // neither the thread exit nor the rejected value stores one.
    EXPECT_EQ(finish(5), (std::vector<activity_record>{{50, 0, 0, 1, 2, T, 0},
                                                       {60, 1, 0, 2, 2, T, 0},
                                                       {70, 2, 0, 0, 0, sw, 0},
                                                       {80, 3, 0, 1, 1, T, 0}}));
}

TEST_F(ActivityStreams, ConsumerAndDirectWritesShareSequenceNumbers) {
    const auto description = activity_counter(2, 8);
    auto& stream = streams.activity_stream(mostek_key_t{3}, description);
    EXPECT_EQ(stream.get_max_device_no(), 7U);
    auto* consumer = streams.get_consumer(mostek_key_t{3}, [&](mostek_key_t) { return &description; });
    // The consumer and the direct calls must reach one stream object, otherwise each would count
    // its sequence from 0.
    EXPECT_EQ(&stream, streams.find_activity_stream(mostek_key_t{3}));
    stream.write_switch(10, 1, 3, T, 99);
    consumer->on_counter_value(20, 5, std::nullopt, 0);
    // Activity 9 is past the last of two and is stored as 1, while device 12 is stored unchanged
    // and lifts the maximum from 7 to 12.
    stream.write_stop(30, 9, 12, std::nullopt);  // no check; raises the highest device
    EXPECT_EQ(stream.get_max_device_no(), 12U);
    EXPECT_EQ(consumer->get_max_device_no(), 12U);
    EXPECT_EQ(finish(3), (std::vector<activity_record>{{10, 0, 0, 1, 3, T, 99},
                                                       {20, 1, 0, 0, 5, sw, 0},
                                                       {30, 2, 1, 1, 12, sw, std::nullopt}}));
}

TEST_F(ActivityStreams, DeviceAndIndexRules) {
    const auto one_core = activity_counter(0, 1);
    const auto no_cores = activity_counter(0, 0);
    auto& single = streams.activity_stream(mostek_key_t{1}, one_core);
    auto& any = streams.activity_stream(mostek_key_t{2}, no_cores);
    EXPECT_EQ(single.get_max_device_no(), 0U);
    // Activity 4 becomes index 0 in both calls, as neither counter has activities.
    single.write_switch(1, 4, 3, T, 0);  // one core: written as device 0
    any.write_switch(1, 4, 300, T, 0);   // no core count: any device; no activities: index 0
    EXPECT_EQ(single.get_max_device_no(), 0U);
    EXPECT_EQ(any.get_max_device_no(), 300U);
    // Two keys are read from one reopened database, so the fixture's finish(), which reads a
    // single key, does not fit here.
    streams.finish();
    const auto read = db.close_and_open();
    EXPECT_EQ(test_db::activity_records(read, 1, 2), (std::vector<activity_record>{{1, 0, 0, 0, 0, T, 0}}));
    EXPECT_EQ(test_db::activity_records(read, 2, 2), (std::vector<activity_record>{{1, 0, 0, 0, 300, T, 0}}));
}

TEST_F(ActivityStreams, SystemWideThreadIsOneByte) {
    const auto description = activity_counter(1, 0);
    auto& stream = streams.activity_stream(mostek_key_t{4}, description);
    stream.write_switch(5, 0, 1, std::nullopt, 2);
    stream.write_stop(6, 0, std::nullopt, std::nullopt);
    streams.finish();
    const auto read = db.close_and_open();
    const auto raw = test_db::raw_records(read, 1, 4, 2);
    ASSERT_EQ(raw.size(), 2U);
    // In order: switch, activity 0, device 1, the system-wide thread as 0x7F, and the value 2.
    EXPECT_EQ(std::get<2>(raw[0]), (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x7F, 0x02}));
    // A stop carries no trailing value, so it is one byte shorter, and its absent device is
    // written as 0.
    EXPECT_EQ(std::get<2>(raw[1]), (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x7F}));
}

}  // namespace
}  // namespace corlith::analysis::db::write::testing
