/*
 * Checks the attribute table against hand-made attributes that differ mainly in sample type and
 * flags. The cases cover the default key and id mapping, which id layouts may share a capture, the
 * need for sample_id_all, key reuse, the per-thread keys and the metric keys. Refusals go through
 * one helper that checks the error code and returns the message, so each case also shows which
 * rule refused it. Several cases go on using a table after a refusal, and so pin down what a
 * failed call leaves behind.
 */
#include "data-source/perf/perf_attribute_table.h"

#include <string>

#include <gtest/gtest.h>

#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::pass_one {
namespace {

using perf_attr_flag::bit;

// All other fields are the same for each call, so two attributes built from equal arguments
// compare equal byte for byte.
perf_event_attr sampling(std::uint64_t sample_type, std::uint64_t flag_bits = 0) {
    perf_event_attr a;
    a.type = PERF_TYPE_SOFTWARE;
    a.size = 128;
    a.sample_period = 4000;
    a.sample_type = sample_type;
    a.flag_bits = flag_bits;
    return a;
}

constexpr std::uint64_t ip_tid_time = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME;

// Runs the action and returns the exception text up to the first colon, where the table's own
// message ends. If nothing is thrown, the returned marker matches no expected message and the
// comparison fails. Exceptions of other types pass through to the test framework.
template <typename F>
std::string invalid_attribute_message(F&& action) {
    try {
        action();
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.code().value(), 16);
        const std::string what = e.what();
        return what.substr(0, what.find(':'));
    }
    return "<no exception>";
}

TEST(PerfAttributeTable, SingleAttributeWithoutIdIsTheDefault) {
    perf_attribute_table table;
    table.add_attribute(3, sampling(ip_tid_time));
    EXPECT_EQ(table.default_key(), 3);
    EXPECT_EQ(table.find_by_key_in_id_map(0), 3);
    EXPECT_EQ(table.find_by_key_in_id_map(5), std::nullopt);
    EXPECT_EQ(table.common_id_bits(), ip_tid_time);
    table.add_id(5, 3);
    EXPECT_EQ(table.find_by_key_in_id_map(5), 3);
    // Remaps id 5 to a key without attributes: the mapping is replaced and the key is not checked.
    table.add_id(5, 4);
    EXPECT_EQ(table.find_by_key_in_id_map(5), 4);
    // Every later new key breaks the id layout; the attribute stays stored.
    EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(4, sampling(ip_tid_time | PERF_SAMPLE_ID)); }),
              "invalid sample_type combination for id bits");
    EXPECT_NE(table.find_attributes(4), nullptr);
    // The layout is the same as the first one, yet it is refused: without PERF_SAMPLE_ID the
    // common bits cannot accept a second key.
    EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(5, sampling(ip_tid_time)); }),
              "invalid sample_type combination for id bits");
}

TEST(PerfAttributeTable, IdLayoutCombinations) {
    struct case_t {
        std::uint64_t first;
        std::uint64_t second;
        bool accepted;
    };
    for (const case_t& c : {
             // The first pair passes because both have IDENTIFIER, whatever else differs. In the
             // second, the common bits are IDENTIFIER alone and the newcomer lacks it. CPU counts
             // towards the id position and PERIOD does not, which is why the third pair fails and
             // the fourth passes. The fifth fails because IDENTIFIER on only one side changes the
             // masked bits, the last because STREAM_ID is missing from the second.
             case_t{PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP, PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_CPU | PERF_SAMPLE_TIME,
                    true},
             case_t{PERF_SAMPLE_IDENTIFIER, PERF_SAMPLE_ID | PERF_SAMPLE_IP, false},
             case_t{ip_tid_time | PERF_SAMPLE_ID, ip_tid_time | PERF_SAMPLE_ID | PERF_SAMPLE_CPU, false},
             case_t{ip_tid_time | PERF_SAMPLE_ID, ip_tid_time | PERF_SAMPLE_ID | PERF_SAMPLE_PERIOD, true},
             case_t{ip_tid_time | PERF_SAMPLE_ID, ip_tid_time | PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER, false},
             case_t{PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID, PERF_SAMPLE_ID, false},
         }) {
        perf_attribute_table table;
        table.add_attribute(1, sampling(c.first));
        if (c.accepted) {
            EXPECT_NO_THROW(table.add_attribute(2, sampling(c.second))) << std::hex << c.first << " " << c.second;
            // The second key ends any default, so id 0 finds nothing without a mapping.
            EXPECT_EQ(table.find_by_key_in_id_map(0), std::nullopt);
        } else {
            EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(2, sampling(c.second)); }),
                      "invalid sample_type combination for id bits")
                << std::hex << c.first << " " << c.second;
        }
    }
    // IDENTIFIER replaces the other bits in the common value, and a lone attribute that has it is
    // still no default.
    perf_attribute_table identifier;
    identifier.add_attribute(1, sampling(PERF_SAMPLE_IDENTIFIER | ip_tid_time));
    EXPECT_EQ(identifier.common_id_bits(), PERF_SAMPLE_IDENTIFIER);
    EXPECT_EQ(identifier.default_key(), std::nullopt);
}

TEST(PerfAttributeTable, SideBandRecordsNeedSampleIdAll) {
    for (const unsigned flag : {perf_attr_flag::mmap, perf_attr_flag::comm, perf_attr_flag::task,
                                perf_attr_flag::mmap_data, perf_attr_flag::mmap2, perf_attr_flag::context_switch}) {
        perf_attribute_table table;
        EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(1, sampling(ip_tid_time, bit(flag))); }),
                  "no sample_id_all")
            << flag;
        // The refusal came before the insert, which is why key 1 can be used again below with the
        // corrected flags.
        EXPECT_EQ(table.find_attributes(1), nullptr);
        EXPECT_NO_THROW(table.add_attribute(
            1, sampling(ip_tid_time, bit(flag) | bit(perf_attr_flag::sample_id_all))));
    }
    perf_attribute_table table;
    perf_event_attr aux = sampling(ip_tid_time);
    // No side-band flag is set here; a nonzero watermark alone calls for sample_id_all.
    aux.aux_watermark = 4096;
    EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(1, aux); }), "no sample_id_all");
    // Inherit is not a side-band flag. This is also the first attribute stored in the table, so no
    // layout has to match.
    EXPECT_NO_THROW(table.add_attribute(2, sampling(ip_tid_time, bit(perf_attr_flag::inherit))));
}

TEST(PerfAttributeTable, KeyReuse) {
    perf_attribute_table table;
    const perf_event_attr a = sampling(ip_tid_time | PERF_SAMPLE_ID);
    table.add_attribute(1, a);
    // An identical attribute under a known key is accepted and changes nothing.
    EXPECT_NO_THROW(table.add_attribute(1, a));
    perf_event_attr other = a;
    other.sample_period = 1000;
    EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(1, other); }), "key reused for different attribs");
    perf_event_attr reserved = a;
    // Shows that the comparison covers reserved fields as well.
    reserved.reserved3 = 1;
    EXPECT_EQ(invalid_attribute_message([&] { table.add_attribute(1, reserved); }),
              "key reused for different attribs");
    // The refused attributes did not overwrite the stored one.
    EXPECT_EQ(table.find_attributes(1)->sample_period, 4000U);
}

TEST(PerfAttributeTable, ContextSwitchAndPerThreadKeys) {
    perf_attribute_table table;
    const std::uint64_t ids = PERF_SAMPLE_IDENTIFIER | ip_tid_time;
    table.add_attribute(1, sampling(ids));
    table.add_attribute(2, sampling(ids, bit(perf_attr_flag::inherit)));
    table.add_attribute(3, sampling(ids, bit(perf_attr_flag::inherit) | bit(perf_attr_flag::inherit_stat)));
    table.add_attribute(4, sampling(PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP));
    EXPECT_FALSE(table.any_context_switch());
    table.add_attribute(5, sampling(ids, bit(perf_attr_flag::context_switch) | bit(perf_attr_flag::sample_id_all) |
                                             bit(perf_attr_flag::inherit)));
    EXPECT_TRUE(table.any_context_switch());
    // Key 1 does not inherit and key 3 inherits with inherit_stat. Keys 2 and 5 inherit without
    // it, and key 4 has no TID.
    EXPECT_EQ(table.per_thread_attribute_keys(), (std::set<std::int32_t>{1, 3}));
}

TEST(PerfAttributeTable, MetricKeys) {
    perf_attribute_table table;
    table.add_metric_event_key(1, 0x10, 5, 0);
    table.add_metric_event_key(2, 0x10, 5, 0);
    ASSERT_NE(table.find_event_key(5), nullptr);
    // Both calls named the same code and type, so their metric keys gather in one entry.
    EXPECT_EQ(table.find_event_key(5)->metric_keys, (std::set<std::int32_t>{1, 2}));
    EXPECT_EQ(table.find_event_key(5)->event_code, 0x10U);
    EXPECT_EQ(table.find_event_key(6), nullptr);
    EXPECT_EQ(invalid_attribute_message([&] { table.add_metric_event_key(3, 0x11, 5, 0); }),
              "metric event key mismatched");
    // The code matches this time, so the type alone causes the refusal.
    EXPECT_EQ(invalid_attribute_message([&] { table.add_metric_event_key(3, 0x10, 5, 2); }),
              "metric event key mismatched");

    table.add_metric_norm_key(1, 0x20, 7);
    table.add_metric_norm_key(1, 0x20, 7);
    table.add_metric_norm_key(1, 0x21, 8);
    // Code 0x20 already leads to key 7 under metric 1; under metric 2 it is free to lead to 9.
    table.add_metric_norm_key(2, 0x20, 9);
    EXPECT_EQ(table.norm_keys().at(1).at(0x21), 8);
    EXPECT_EQ(table.norm_keys().at(2).at(0x20), 9);
    EXPECT_EQ(invalid_attribute_message([&] { table.add_metric_norm_key(1, 0x20, 8); }),
              "metric event normalization key mismatched");
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
