/*
 * Checks which consumer a counter description leads to, and which records the consumers write. The
 * choice tests put descriptions in a `descriptions_t`, request a consumer by key and identify its
 * type with `dynamic_cast`. The record tests feed samples, then close the streams, directly or
 * through `streams_t::finish`, and reopen the database to compare what was stored. That order is
 * needed because the root can be closed only after its streams. Expected records are listed in
 * index order, by timestamp and then sequence, which can differ from the order of writing.
 */
#include "analysis/db/write/counters/counter_event_streams.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>

#include "counters_test_support.h"

namespace corlith::analysis::db::write::testing {
namespace {

using streams_t = db_counter_event_streams_t<root_t>;
using corlith::db::testing::assertion_text;

// Sets the properties that the choice depends on. The event code is left unset unless asked for,
// and the tests vary only its presence, not its value.
counter_record_t describe(counter_class_t cls, basic_device_type_t kind, is_process_counter_t process,
                          bool event_code, std::uint32_t core_count = 0) {
    counter_record_t record;
    record.common.basic_properties.counter_class = cls;
    record.common.basic_properties.device_type.basic_device_type = kind;
    record.common.basic_properties.is_process_counter = process;
    record.common.basic_properties.core_count = core_count;
    if (event_code) {
        record.common.event_code = 0x11;
    }
    return record;
}

/// Counter descriptions by key, counting the lookups.
struct descriptions_t {
    std::map<std::int32_t, counter_record_t> records;
    int lookups = 0;

    // Counts misses as well as hits. The tests read `lookups` after passing the object in, so
    // `get_consumer` has to work on this object and not on a copy.
    const counter_record_t* operator()(mostek_key_t key) {
        ++lookups;
        const auto it = records.find(to_underlying_type(key));
        return it == records.end() ? nullptr : &it->second;
    }
};

// The values index the array in `name_of`, so both lists must keep the same order.
enum class chosen_t { activity, thread_delta, attributable_delta, incident, basic_core_thread, basic_thread };

std::string name_of(chosen_t c) {
    static const char* names[] = {"activity", "thread_delta", "attributable_delta", "incident", "basic_core_thread",
                                  "basic_thread"};
    return names[static_cast<int>(c)];
}

// The first cast that succeeds decides, so a type derived from another one listed here would have
// to be tried before its base. A null consumer fails every cast and ends in the failure at the
// bottom, where the returned value only satisfies the signature.
chosen_t classify(counter_event_stream_consumer_t* consumer) {
    if (dynamic_cast<activity_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::activity;
    }
    if (dynamic_cast<cpu_thread_delta_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::thread_delta;
    }
    if (dynamic_cast<cpu_attributable_delta_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::attributable_delta;
    }
    if (dynamic_cast<cpu_attributable_incident_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::incident;
    }
    if (dynamic_cast<basic_core_thread_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::basic_core_thread;
    }
    if (dynamic_cast<basic_thread_counter_event_stream_consumer_t<stream_t>*>(consumer) != nullptr) {
        return chosen_t::basic_thread;
    }
    ADD_FAILURE() << "unknown consumer";
    return chosen_t::activity;
}

struct choice_case {
    counter_class_t cls;
    basic_device_type_t kind;
    is_process_counter_t process;
    bool event_code;
    chosen_t expected;
    bool basic;
};

TEST(GetConsumer, ChoosesByClassDeviceProcessAndEventCode) {
    using C = counter_class_t;
    using K = basic_device_type_t;
    using P = is_process_counter_t;
    // On a cpu the process flag goes before the event code: an incident with `yes` and an event
    // code still gets the basic consumer. With `no`, an event code alone makes a counter
    // attributable, even an absolute one, while an absolute counter with `maybe` and no event code
    // stays basic. The gpu and system-wide rows with an event code get basic consumers too.
    const choice_case cases[] = {
        // Activity first, whatever the device.
        {C::activity, K::cpu, P::yes, true, chosen_t::activity, false},
        {C::activity, K::display, P::no, false, chosen_t::activity, false},
        // cpu, process counter.
        {C::delta, K::cpu, P::yes, false, chosen_t::thread_delta, false},
        {C::incident, K::cpu, P::yes, true, chosen_t::basic_core_thread, true},
        {C::absolute, K::cpu, P::yes, false, chosen_t::basic_core_thread, true},
        // cpu, attributable: an event code, or maybe and not absolute.
        {C::delta, K::cpu, P::no, true, chosen_t::attributable_delta, false},
        {C::delta, K::cpu, P::maybe, false, chosen_t::attributable_delta, false},
        {C::incident, K::cpu, P::maybe, false, chosen_t::incident, false},
        {C::absolute, K::cpu, P::no, true, chosen_t::incident, false},
        {C::constant, K::cpu, P::maybe, false, chosen_t::incident, false},
        // cpu, the rest.
        {C::incident, K::cpu, P::no, false, chosen_t::basic_core_thread, true},
        {C::absolute, K::cpu, P::maybe, false, chosen_t::basic_core_thread, true},
        {C::delta, K::cpu, P::no, false, chosen_t::basic_core_thread, true},
        // Devices with cores, and without.
        {C::delta, K::gpu, P::maybe, true, chosen_t::basic_core_thread, true},
        {C::absolute, K::video, P::yes, false, chosen_t::basic_core_thread, true},
        {C::incident, K::display, P::yes, false, chosen_t::basic_thread, true},
        {C::absolute, K::system_wide, P::maybe, true, chosen_t::basic_thread, true},
    };
    test_db db;
    streams_t streams(db.root(), vm_uid_t{3}, false);
    descriptions_t descriptions;
    // Key n stands for row n: both loops walk `cases` in the same order and count from 1.
    std::int32_t key = 1;
    for (const auto& c : cases) {
        descriptions.records[key] = describe(c.cls, c.kind, c.process, c.event_code, 2);
        ++key;
    }
    key = 1;
    std::size_t basics = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(key) + " expecting " + name_of(c.expected));
        auto* consumer = streams.get_consumer(mostek_key_t{key}, descriptions);
        ASSERT_NE(consumer, nullptr);
        EXPECT_EQ(name_of(classify(consumer)), name_of(c.expected));
        if (c.basic) {
            ++basics;
            ASSERT_EQ(streams.basic_consumers().size(), basics);
            EXPECT_EQ(streams.basic_consumers().back(), consumer);
        }
        // A second request must return the same object; a new one would start without the state of
        // the first.
        EXPECT_EQ(streams.get_consumer(mostek_key_t{key}, descriptions), consumer);
        ++key;
    }
    // A consumer listed wrongly, or listed again by the repeated request above, would make this
    // count too high.
    EXPECT_EQ(streams.basic_consumers().size(), basics);
    streams.finish();
}

TEST(GetConsumer, MonitoredCpuCountersFollowTheirMonitorOnlyWhenEnabled) {
    using C = counter_class_t;
    struct monitored_case {
        C cls;
        bool enabled;
        chosen_t expected;
        bool basic;
    };
    // Each row describes an attributable counter: cpu, not a process counter, with an event code.
    // Enabled monitoring moves key 1 to the choice a process counter would get. The incident's
    // consumer is then of the basic type and yet not listed in `basic_consumers()`.
    const monitored_case cases[] = {
        {C::delta, true, chosen_t::thread_delta, false},
        {C::delta, false, chosen_t::attributable_delta, false},
        {C::incident, true, chosen_t::basic_core_thread, false},
        {C::incident, false, chosen_t::incident, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.expected));
        test_db db;
        streams_t streams(db.root(), vm_uid_t{0}, false);
        // Set before the first request for the key, because the consumer chosen then is kept.
        streams.set_monitored_keys({mostek_key_t{1}}, c.enabled);
        descriptions_t descriptions;
        descriptions.records[1] = describe(c.cls, basic_device_type_t::cpu, is_process_counter_t::no, true);
        descriptions.records[2] = describe(c.cls, basic_device_type_t::cpu, is_process_counter_t::no, true);
        auto* consumer = streams.get_consumer(mostek_key_t{1}, descriptions);
        ASSERT_NE(consumer, nullptr);
        EXPECT_EQ(name_of(classify(consumer)), name_of(c.expected));
        EXPECT_EQ(streams.basic_consumers().size(), c.basic ? 1u : 0u);
        auto* unmonitored = streams.get_consumer(mostek_key_t{2}, descriptions);
        EXPECT_EQ(name_of(classify(unmonitored)),
                  name_of(c.cls == C::delta ? chosen_t::attributable_delta : chosen_t::incident))
            << "a key outside the monitored set keeps the attributable consumer";
        streams.finish();
    }
}

TEST(GetConsumer, RegistersCpuAttributedConsumersWithTheirMonitors) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{0}, false);
    descriptions_t descriptions;
    descriptions.records[1] = describe(counter_class_t::delta, basic_device_type_t::cpu, is_process_counter_t::yes, false);
    descriptions.records[2] = describe(counter_class_t::incident, basic_device_type_t::cpu, is_process_counter_t::maybe, false);
    // A switch before the consumers exist reaches them through the replay.
    streams.thread_delta_monitor().handle_context_switch(10, 1, 7);
    // The monitors get different CPUs, 1 and 5, so the maximum device below shows which of them
    // each consumer was registered with.
    streams.attributable_monitor().handle_context_switch(10, 5, 7);
    auto* thread_delta = streams.get_consumer(mostek_key_t{1}, descriptions);
    auto* incident = streams.get_consumer(mostek_key_t{2}, descriptions);
    EXPECT_EQ(thread_delta->get_max_device_no(), 1U);
    EXPECT_EQ(incident->get_max_device_no(), 5U);
    streams.thread_delta_monitor().handle_context_switch(20, 4, 8);
    streams.attributable_monitor().handle_context_switch(20, 6, 8);
    EXPECT_EQ(thread_delta->get_max_device_no(), 4U);
    EXPECT_EQ(incident->get_max_device_no(), 6U);
    // The incident sample after the replayed switch is charged to thread 7.
    incident->on_counter_value(15, 5, std::nullopt, 3);
    streams.finish();
    const auto read = db.close_and_open();
    // The sample names no thread, so 7 comes from the switch on CPU 5 at 10. The switch at 20 was
    // on CPU 6 and leaves this sample alone, though it was reported first.
    EXPECT_EQ(test_db::value_records(read, 2), (std::vector<value_record>{{15, 0, 5, 7, 0, 3}}));
}

TEST(GetConsumer, GpuCoreCountSetsMaxDeviceBeforeAnySample) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{0}, false);
    descriptions_t descriptions;
    descriptions.records[1] = describe(counter_class_t::delta, basic_device_type_t::gpu, is_process_counter_t::no, false, 8);
    descriptions.records[2] = describe(counter_class_t::incident, basic_device_type_t::cpu, is_process_counter_t::no, false, 8);
    // 8 cores give 8 - 1 = 7 as the highest device, known from the description alone.
    EXPECT_EQ(streams.get_consumer(mostek_key_t{1}, descriptions)->get_max_device_no(), 7U);
    auto* cpu = streams.get_consumer(mostek_key_t{2}, descriptions);
    EXPECT_EQ(cpu->get_max_device_no(), 0U);
    cpu->on_counter_value(1, 9, std::nullopt, 1);  // core count 0 for cpu: any device
    cpu->on_counter_value(2, 3, std::nullopt, 1);
    EXPECT_EQ(cpu->get_max_device_no(), 9U);
    streams.finish();
}

TEST(GetConsumer, KeyWithoutDescriptionIsAskedOnce) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{0}, false);
    descriptions_t descriptions;
    EXPECT_EQ(streams.get_consumer(mostek_key_t{4}, descriptions), nullptr);
    EXPECT_EQ(descriptions.lookups, 1);
    // A description that turns up after the first request is not used: the missing answer is
    // remembered, so `lookups` stays at 1.
    descriptions.records[4] = describe(counter_class_t::delta, basic_device_type_t::gpu, is_process_counter_t::no, false);
    EXPECT_EQ(streams.get_consumer(mostek_key_t{4}, descriptions), nullptr);
    EXPECT_EQ(descriptions.lookups, 1);
    streams.finish();
    // No stream was opened for it.
    const auto read = db.close_and_open();
    // Top key 8 is where the counter streams live, so its absence shows that not even a directory
    // was created.
    EXPECT_FALSE(read.find_top_directory(test_root_key_t{8}).has_value());
}

TEST(GetConsumer, UnknownDeviceKindFails) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{0}, false);
    descriptions_t descriptions;
    descriptions.records[1] =
        describe(counter_class_t::delta, static_cast<basic_device_type_t>(5), is_process_counter_t::no, false);
    EXPECT_EQ(assertion_text([&] { (void)streams.get_consumer(mostek_key_t{1}, descriptions); }),
              "unexpected basic_device_type_t");
    // Unlike a missing description, a failed choice is not remembered: the second request runs
    // into the same assertion, and `finish` still works afterwards.
    EXPECT_EQ(assertion_text([&] { (void)streams.get_consumer(mostek_key_t{1}, descriptions); }),
              "unexpected basic_device_type_t");
    streams.finish();
}

TEST(CounterStreams, LiveUnderRootEightKeyAndVirtualMachine) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{42}, false);
    descriptions_t descriptions;
    descriptions.records[-2] =
        describe(counter_class_t::incident, basic_device_type_t::system_wide, is_process_counter_t::no, false);
    streams.get_consumer(mostek_key_t{-2}, descriptions)->on_counter_value(5, std::nullopt, 9, 4);
    streams.finish();
    const auto read = db.close_and_open();
    // Key -2 becomes the unsigned 32-bit value 2^32 - 2 in the directory, not a sign-extended
    // 64-bit one. Thread 9 was given but is stored as system-wide, since this is not a process
    // counter.
    EXPECT_EQ(test_db::value_records(read, 0xFFFFFFFEU, 42), (std::vector<value_record>{{5, 0, 0, sw, 0, 4}}));
}

// --- the basic consumers, read back through the database ---

using BasicConsumers = single_stream_test;

TEST_F(BasicConsumers, GpuDeltaCoversTheSpanSinceTheDevicesLastSample) {
    basic_core_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, 4, false, true);
    consumer.on_counter_value(100, 2, std::nullopt, 5);
    // A zero delta writes nothing but still moves the start of the next span, from 100 to 150.
    consumer.on_counter_value(150, 2, std::nullopt, 0);
    consumer.on_counter_value(190, 2, std::nullopt, 7);
    consumer.on_counter_value(50, 1, std::nullopt, 2);  // another device starts from 0
    // Sequences follow the order of writing, while the list follows the start of the span: the
    // sample of device 1 was written last, with sequence 2, but covers 0 to 50 and comes second.
    // The 7 covers 150 to 190, hence 40.
    EXPECT_EQ(finish(), (std::vector<value_record>{{0, 0, 2, sw, 100, 5}, {0, 2, 1, sw, 50, 2}, {150, 1, 2, sw, 40, 7}}));
}

TEST_F(BasicConsumers, DeltaAtMinusOneIsAnInstant) {
    basic_core_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, 0, true, true);
    consumer.on_counter_value(100, 0, 5, 3);
    // Stored at -1 with duration 0 instead of as a span from 100, and first in the index although
    // it was written second.
    consumer.on_counter_value(-1, 0, 5, 4);
    EXPECT_EQ(finish(), (std::vector<value_record>{{-1, 1, 0, 5, 0, 4}, {0, 0, 0, 5, 100, 3}}));
}

TEST_F(BasicConsumers, AbsoluteZeroRunsWriteTheirFirstZeroOnly) {
    basic_core_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, 4, false, false);
    // The zeros at 1 and 4 open a run and are written; those at 2 and 5 are dropped and use up no
    // sequence number. Thread 77 is stored as system-wide because this consumer is not per thread.
    const std::int64_t values[] = {0, 0, 3, 0, 0};
    for (std::int64_t t = 1; t <= 5; ++t) {
        consumer.on_counter_value(t, 3, 77, values[t - 1]);
    }
    EXPECT_EQ(consumer.get_max_device_no(), 3U);
    EXPECT_EQ(finish(), (std::vector<value_record>{{1, 0, 3, sw, 0, 0}, {3, 1, 3, sw, 0, 3}, {4, 2, 3, sw, 0, 0}}));
}

TEST_F(BasicConsumers, ThreadExitEndsAZeroRun) {
    basic_core_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, 0, true, false);
    consumer.on_counter_value(1, 0, 5, 0);
    consumer.on_counter_value(2, 1, 5, 0);  // another device: its own run
    consumer.on_counter_value(3, 0, 5, 0);
    // Without this exit the zero at 5 would continue the run begun at 1 and be dropped, as the one
    // at 3 is.
    consumer.on_thread_exit(4, 5);
    consumer.on_counter_value(5, 0, 5, 0);
    EXPECT_EQ(finish(), (std::vector<value_record>{{1, 0, 0, 5, 0, 0}, {2, 1, 1, 5, 0, 0}, {5, 2, 0, 5, 0, 0}}));
}

TEST_F(BasicConsumers, DeviceChecks) {
    basic_core_thread_counter_event_stream_consumer_t<stream_t> four(stream, 4, false, false);
    // Only a single-core device may leave out its number, which is then 0. A core count of 0 would
    // switch off the upper bound; with 4 cores, device 4 is the first one refused.
    EXPECT_EQ(assertion_text([&] { four.on_counter_value(1, std::nullopt, std::nullopt, 1); }),
              "(core_count == 1) || !!raw_device_no");
    EXPECT_EQ(assertion_text([&] { four.on_counter_value(1, 4, std::nullopt, 1); }),
              "(core_count == 0) || (device_no < device_no_t(core_count))");
    basic_core_thread_counter_event_stream_consumer_t<stream_t> one(stream, 1, false, false);
    EXPECT_EQ(assertion_text([&] { one.on_counter_value(1, 1, std::nullopt, 1); }),
              "(core_count == 0) || (device_no < device_no_t(core_count))");
    one.on_counter_value(2, std::nullopt, std::nullopt, 6);
    EXPECT_EQ(one.get_max_device_no(), 0U);
    // Sequence 0 shows that the refused samples left neither a record nor a gap.
    EXPECT_EQ(finish(), (std::vector<value_record>{{2, 0, 0, sw, 0, 6}}));
}

TEST_F(BasicConsumers, SystemWideAbsoluteHoldsTheLastValueOfATimestamp) {
    basic_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, false, counter_class_t::absolute);
    // A sample is held until the timestamp moves on: the 2 replaces the 1 at 10, the sample at 20
    // pushes the 2 out, and `flush` writes the 3.
    consumer.on_counter_value(10, std::nullopt, std::nullopt, 1);
    consumer.on_counter_value(10, std::nullopt, std::nullopt, 2);
    consumer.on_counter_value(20, std::nullopt, std::nullopt, 3);
    consumer.flush();
    consumer.flush();  // nothing held any more
    EXPECT_EQ(finish(), (std::vector<value_record>{{10, 0, 0, sw, 0, 2}, {20, 1, 0, sw, 0, 3}}));
}

TEST_F(BasicConsumers, AbsoluteHeldSampleIsWrittenOnThreadExit) {
    basic_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, true, counter_class_t::absolute);
    consumer.on_counter_value(10, 4, 9, 1);
    consumer.on_counter_value(11, 4, 8, 5);
    // Samples are held for each thread separately, so the one of thread 8 at 11 does not push out
    // the one of thread 9. The exit writes thread 9's sample, at its own time 10 and not at 12,
    // and `flush` writes the other.
    consumer.on_thread_exit(12, 9);
    consumer.flush();
    EXPECT_EQ(finish(), (std::vector<value_record>{{10, 0, 0, 9, 0, 1}, {11, 1, 0, 8, 0, 5}}));
}

TEST_F(BasicConsumers, DisplayWritesTheThreadOnlyForProcessCounters) {
    basic_thread_counter_event_stream_consumer_t<stream_t> per_thread(stream, true, counter_class_t::incident);
    auto other_stream = db.stream(2);
    basic_thread_counter_event_stream_consumer_t<stream_t> not_per_thread(other_stream, false,
                                                                          counter_class_t::incident);
    per_thread.on_counter_value(5, 3, 12, 1);
    not_per_thread.on_counter_value(5, 3, 12, 1);
    EXPECT_EQ(per_thread.get_max_device_no(), 0U);
    // `finish` closes only the fixture's own stream, and the root needs this one closed as well.
    other_stream->close();
    const auto records = finish();
    EXPECT_EQ(records, (std::vector<value_record>{{5, 0, 0, 12, 0, 1}}));
}

TEST_F(BasicConsumers, SystemWideThreadIsTheByte7F) {
    basic_thread_counter_event_stream_consumer_t<stream_t> consumer(stream, false, counter_class_t::delta);
    consumer.on_counter_value(30, std::nullopt, std::nullopt, 2);
    consumer.on_counter_value(40, std::nullopt, std::nullopt, 0);
    consumer.on_counter_value(45, std::nullopt, std::nullopt, -3);
    stream->close();
    const auto read = db.close_and_open();
    const auto raw = test_db::raw_records(read, 8, 1, 0);
    ASSERT_EQ(raw.size(), 2U);
    EXPECT_EQ(std::get<2>(raw[0]), (std::vector<std::uint8_t>{0x00, 0x7F, 0x1E, 0x02}));
    EXPECT_EQ(std::get<0>(raw[1]), 40);
    // The zero at 40 wrote nothing but moved the start, so the duration is 45 - 40 = 5. The last
    // byte is the value -3.
    EXPECT_EQ(std::get<2>(raw[1]), (std::vector<std::uint8_t>{0x00, 0x7F, 0x05, 0x7D}));
}

TEST(CounterValueRecord, LongestRecordTakes35Bytes) {
    // This record fills 35 bytes, so `counter_value_record_max_size` may not fall below that.
    std::array<std::uint8_t, counter_value_record_max_size> out{};
    EXPECT_EQ(encode_counter_value_record(out, 0xFFFFFFFFU, 0x4000000000000000ULL,
                                          std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()),
              35U);
}

TEST(CounterStreams, FinishWritesHeldSamplesAndClosesStreams) {
    test_db db;
    streams_t streams(db.root(), vm_uid_t{0}, false);
    descriptions_t descriptions;
    descriptions.records[1] =
        describe(counter_class_t::absolute, basic_device_type_t::system_wide, is_process_counter_t::no, false);
    auto* consumer = streams.get_consumer(mostek_key_t{1}, descriptions);
    consumer->on_counter_value(10, std::nullopt, std::nullopt, 8);
    streams.finish();
    // The held sample went out with `finish`; a later one cannot.
    consumer->on_counter_value(20, std::nullopt, std::nullopt, 9);
    // Taking the late sample succeeds because an absolute value is only held; the write that
    // `flush` attempts on the closed stream is what throws. The sample at 20 is therefore absent
    // below.
    EXPECT_THROW(consumer->flush(), std::exception);
    const auto read = db.close_and_open();
    EXPECT_EQ(test_db::value_records(read, 1), (std::vector<value_record>{{10, 0, 0, sw, 0, 8}}));
}

}  // namespace
}  // namespace corlith::analysis::db::write::testing
