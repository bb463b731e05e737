/*
 * Exercises how trace counter kinds turn into counter descriptions, keys and delta consumers. The
 * first tests work on a db_stream_manager_t alone, through add_trace_counter and
 * trace_counter_key, and compare what it stores with two expected records built at namespace
 * scope. The later ones also open a test database with its streams and pass both to
 * register_trace_counters, once to follow a value through to the stored record and once to provoke
 * its checks. Where records are read back, the streams have to be finished and gone before the
 * database is reopened.
 */
#include "ybrt/analysis/db_stream_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"

namespace corlith::ybrt {
namespace {

using namespace corlith::ybrt::testing;
using corlith::db::testing::assertion_text;
using streams_t = dbw::db_counter_event_streams_t<root_t>;
using thread_delta_t = dbw::cpu_thread_delta_counter_event_stream_consumer_t<stream_t>;

// Fills in the record by hand so that a test can compare whole records and notice a template field
// that changes. The name lands in title, name and counter_name; apart from the six parameters the
// two kinds share all their values.
counter_record_t expected_description(const std::string& name, const std::string& description,
                                      const std::string& units, std::uint64_t event_code, std::uint32_t core_count,
                                      std::int32_t key) {
    counter_record_t r;
    auto& b = r.common.basic_properties;
    b.title = name;
    b.name = name;
    b.description = description;
    b.units = units;
    b.activities = {};
    b.multiplier = 1.0;
    b.device_type = {basic_device_type_t::cpu, ""};
    b.counter_class = counter_class_t::delta;
    b.counter_display = counter_display_t::accumulate;
    b.graph_rendering_type = graph_rendering_type_t::line;
    b.series_composition = series_composition_t::stacked;
    b.colour = 0;
    b.is_process_counter = is_process_counter_t::yes;
    b.core_count = core_count;
    b.average_cores = false;
    b.average_selection = false;
    b.percentage = false;
    r.common.counter_name = name;
    r.common.ftrace_regex = "";
    r.common.ftrace_tracepoint_name = "";
    r.common.ftrace_tracepoint_field = "";
    r.common.event_code = event_code;
    r.common.mode = counter_mode_t::per_core;
    r.common.derived = false;
    r.common.metric = false;
    r.device_instance = "";
    r.key = mostek_key_t{key};
    r.energy_counter_type = energy_counter_type_t::none;
    r.cluster_no = std::nullopt;
    r.ebs_count = 0;
    r.alignment_supported = false;
    r.selected = false;
    r.from_ftrace = false;
    r.hidden_by_default = false;
    r.dynamic = false;
    r.available_in_live = false;
    r.high_resolution = false;
    return r;
}

// The core count of 4 has to equal the argument of the managers whose records are compared with
// these two constants, because the manager's count ends up in the description.
const counter_record_t context_switches = expected_description(
    "Context Switches", "Number of context switch records in the time period", "switches", 1, 4, 1);
const counter_record_t instructions = expected_description(
    "Instructions", "Number of instruction records in the time period", "instructions", 2, 4, 2);

TEST(TraceCounters, DescriptionsFollowTheTemplatesWithCoreCountAndKey) {
    db_stream_manager_t manager(4);
    add_trace_counter(manager, 1, mostek_key_t{1});
    add_trace_counter(manager, 2, mostek_key_t{2});
    ASSERT_NE(manager.find_counter(mostek_key_t{1}), nullptr);
    ASSERT_NE(manager.find_counter(mostek_key_t{2}), nullptr);
    EXPECT_EQ(*manager.find_counter(mostek_key_t{1}), context_switches);
    EXPECT_EQ(*manager.find_counter(mostek_key_t{2}), instructions);
    EXPECT_EQ(manager.find_counter(mostek_key_t{3}), nullptr);
    EXPECT_EQ(manager.counters().size(), 2U);
}

TEST(TraceCounters, AKeyKeepsItsFirstDescription) {
    db_stream_manager_t manager(2);
    add_trace_counter(manager, 2, mostek_key_t{7});
    // Key 7 already belongs to kind 2, so this call changes nothing: the name stays "Instructions"
    // and the manager still holds one counter.
    add_trace_counter(manager, 1, mostek_key_t{7});
    ASSERT_NE(manager.find_counter(mostek_key_t{7}), nullptr);
    EXPECT_EQ(manager.find_counter(mostek_key_t{7})->common.counter_name, "Instructions");
    EXPECT_EQ(manager.find_counter(mostek_key_t{7})->common.basic_properties.core_count, 2U);
    EXPECT_EQ(manager.counters().size(), 1U);
}

TEST(TraceCounters, OtherKindsAreAnInternalError) {
    db_stream_manager_t manager(1);
    // The accepted kinds are 1 and 2, so 0 and 3 are the nearest values on either side.
    for (const std::uint32_t kind : {0U, 3U, 69U}) {
        EXPECT_EQ(assertion_text([&] { add_trace_counter(manager, kind, mostek_key_t{1}); }),
                  "found_event != nullptr");
        EXPECT_EQ(assertion_text([&] { (void)manager.trace_counter_key(kind); }), "found_event != nullptr");
    }
    EXPECT_TRUE(manager.counters().empty());
    // A refused kind takes no key.
    EXPECT_EQ(manager.trace_counter_key(2), mostek_key_t{1});
    // Keys go out in the order in which kinds first ask, not by kind number: kind 2 asked first
    // and has key 1, kind 1 gets key 2, and asking for kind 2 again returns key 1.
    EXPECT_EQ(manager.trace_counter_key(1), mostek_key_t{2});
    EXPECT_EQ(manager.trace_counter_key(2), mostek_key_t{1});
}

TEST(TraceCounters, RegistrationGivesThreadDeltaConsumersUnderKeysFromOne) {
    test_db db;
    {
        // The streams and the manager live in an inner block so that they are destroyed before
        // close_and_open reads the database.
        streams_t streams(db.root(), vm_uid_t{0}, false);
        db_stream_manager_t manager(4);
        const auto consumers = register_trace_counters(manager, streams);
        // The cast gives null both for a missing consumer and for one of another type, so one
        // check covers the two.
        EXPECT_NE(dynamic_cast<thread_delta_t*>(consumers.context_switches), nullptr);
        EXPECT_NE(dynamic_cast<thread_delta_t*>(consumers.instructions), nullptr);
        EXPECT_NE(consumers.context_switches, consumers.instructions);
        EXPECT_EQ(*manager.find_counter(mostek_key_t{1}), context_switches);
        EXPECT_EQ(*manager.find_counter(mostek_key_t{2}), instructions);
        // Registering again finds the same keys and consumers.
        const auto again = register_trace_counters(manager, streams);
        EXPECT_EQ(again.context_switches, consumers.context_switches);
        EXPECT_EQ(again.instructions, consumers.instructions);
        EXPECT_EQ(manager.counters().size(), 2U);
        // The consumers hear from the thread-delta monitor: thread 5 runs on
        // CPU 2 from 100, so its sample at 400 covers 300 units.
        streams.thread_delta_monitor().handle_context_switch(100, 2, 5);
        consumers.instructions->on_counter_value(400, 2, 5, 9);
        streams.finish();
    }
    const auto read = db.close_and_open();
    // The record starts at 100, names CPU 2 and thread 5, lasts 400 - 100 = 300 and carries the
    // value 9.
    EXPECT_EQ(test_db::value_records(read, 2), (std::vector<value_record>{{100, 0, 2, 5, 300, 9}}));
    // Nothing was sent to the context switch consumer, so its key has no records.
    EXPECT_TRUE(test_db::value_records(read, 1).empty());
}

TEST(TraceCounters, RegistrationChecksThatBothConsumersExist) {
    // A lookup that knows no description; asking for a consumer through it settles that key
    // without one.
    const auto nothing = [](mostek_key_t) -> const counter_record_t* { return nullptr; };
    {
        test_db db;
        streams_t streams(db.root(), vm_uid_t{0}, false);
        (void)streams.get_consumer(mostek_key_t{1}, nothing);  // key 1 has no consumer for good
        // A new manager gives key 1 to context switches and key 2 to instructions, so blocking key
        // 1 trips the first of the two checks.
        db_stream_manager_t manager(1);
        EXPECT_EQ(assertion_text([&] { (void)register_trace_counters(manager, streams); }),
                  "ctx_switch_stream != nullptr");
        streams.finish();
    }
    {
        test_db db;
        streams_t streams(db.root(), vm_uid_t{0}, false);
        (void)streams.get_consumer(mostek_key_t{2}, nothing);
        // With key 2 blocked instead, the context switch consumer is found and the failure comes
        // from the second check.
        db_stream_manager_t manager(1);
        EXPECT_EQ(assertion_text([&] { (void)register_trace_counters(manager, streams); }),
                  "instr_stream != nullptr");
        streams.finish();
    }
}

}  // namespace
}  // namespace corlith::ybrt
