/*
 * Checks how capture headers become counter maps, using a small catalog of two invented CPUs so
 * that keys, names and clusters can be predicted exactly. Each map test builds a header by hand,
 * makes the map and compares records and lookups with expected numbers. Since keys are handed out
 * in a fixed order, PMU counters first, then activity, then custom series, the literal keys also
 * pin that order. Lookups that must fail go through a helper that turns the assertion into its
 * text.
 */
#include "kessock/capture/v1/counter_map.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::kessock::capture::v1 {
namespace {

using codec::v1::chart_t;
using codec::v1::core_entry_t;
using codec::v1::header_data_t;
using codec::v1::series_t;

constexpr std::uint32_t brisk_midr = 0x410FD034;  // CPU key 0x41d03
constexpr std::uint32_t cadlo_midr = 0x411FD083;  // CPU key 0x41d08

// Sets only what tells events apart; the other fields keep their defaults. The code is always
// filled in, so an event without one has to be reset afterwards.
known_cpu_event_t event(std::string counter_name, std::string title, std::string name, std::uint64_t code) {
    known_cpu_event_t e;
    e.counter_name = std::move(counter_name);
    e.category = std::move(title);
    e.name = std::move(name);
    e.event_code = code;
    return e;
}

// The order of Brisk's events matters, because a core without event types gets its keys in table
// order. Brisk has a "_ccnt" event and Cadlo has none, which gives the all-ones type one CPU where
// it matches and one where it does not.
known_cpu_catalog_t fixture_cpus() {
    known_cpu_t brisk;
    brisk.counter_set_name = "Fixture_Brisk";
    brisk.display_name = "Brisk";
    brisk.cpu_ids = {0x41d03};
    // Gets a distinct value in almost every field, so that a field lost or swapped on the way into
    // the record shows up.
    known_cpu_event_t misses = event("Brisk_cnt0", "Cache", "Misses", 0x03);
    misses.units = "lines";
    misses.description = "Cache line misses";
    misses.multiplier = 2.0;
    misses.counter_class = counter_class_t::absolute;
    misses.counter_display = counter_display_t::maximum;
    misses.graph_rendering_type = graph_rendering_type_t::line;
    misses.series_composition = series_composition_t::overlay;
    misses.is_process_counter = is_process_counter_t::yes;
    misses.colour = 0x123456;
    misses.average_cores = true;
    misses.percentage = true;
    known_cpu_event_t uncoded = event("Brisk_cnt0", "Misc", "No code", 0);
    // Removes the code entirely, which is not the same as code 0: an event with code 0 would still
    // be registered for a core without event types.
    uncoded.event_code.reset();
    brisk.event_table.events = {event("Brisk_ccnt", "Clock", "Cycles", 0x11), misses, uncoded,
                                event("Brisk_cnt0", "Inst", "Retired", 0x08)};
    known_cpu_t cadlo;
    cadlo.counter_set_name = "Fixture_Cadlo";
    cadlo.display_name = "Cadlo";
    cadlo.cpu_ids = {0x41d08};
    cadlo.event_table.events = {event("Cadlo_cnt0", "Cache", "Refill", 0x04)};
    return known_cpu_catalog_t({brisk, cadlo});
}

core_entry_t core(std::uint32_t midr, std::vector<std::uint32_t> types) {
    core_entry_t c;
    c.midr = midr;
    c.event_types = std::move(types);
    return c;
}

const counter_record_t& record_of(const counter_map_t& map, counter_key_t key) {
    return map.counter_records.at(key);
}

// Lets a test compare the exact message. Only assertion_failure_t is caught, so another exception
// type still fails the test, and a call that returns normally yields a text that matches no
// expected message.
std::string assertion_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "no assertion";
}

TEST(CounterMap, CpuKeyKeepsImplementerAndPart) {
    // The top byte 0x12 and bits 4 to 15, 0x567, are joined to 0x12567. The 0x34 between them and
    // the lowest digit 8 are dropped.
    EXPECT_EQ(cpu_key_of(0x12345678), 0x12567u);
    EXPECT_EQ(cpu_key_of(brisk_midr), 0x41d03u);
}

TEST(CounterMap, WithoutCoresOnlyActivityAndCustomSeries) {
    header_data_t header;
    chart_t a;
    a.name = "A";
    a.per_cpu = true;
    a.average_cores = true;
    a.rendering = graph_rendering_type_t::bar;
    a.composition = series_composition_t::log10;
    // The values run name, units, description, colour, multiplier bits, class, display. Units come
    // before the description, and as both are text, a swap would compile.
    series_t a1{"a1", "mW", "first", 0xff0000, std::bit_cast<std::uint64_t>(0.5), counter_class_t::absolute,
                counter_display_t::hertz, true};
    series_t a2{"a2", "", "", 1, std::bit_cast<std::uint64_t>(1.0), counter_class_t::delta,
                counter_display_t::accumulate, false};
    a.series = {a1, a2};
    chart_t b;
    b.name = "B";
    b.percentage = true;
    b.average_selection = true;
    b.series = {series_t{"b1", "C", "", 2, std::bit_cast<std::uint64_t>(0.01), counter_class_t::incident,
                         counter_display_t::minimum, false}};
    header.charts = {a, b};
    const counter_map_t map = make_counter_map(header, fixture_cpus());

    // No cores in the header still gives a count of one.
    EXPECT_EQ(map.core_count, 1u);
    EXPECT_TRUE(map.core_clusters.empty());
    // The fallback name "Kessock" goes only into the activity record; it does not create a
    // cluster.
    EXPECT_TRUE(map.cluster_names.empty());
    ASSERT_EQ(map.counter_records.size(), 4u);
    // With no PMU counters ahead of it, the activity counter takes key 0 and the three custom
    // series follow as 1 to 3.
    const counter_record_t& activity = record_of(map, 0);
    EXPECT_EQ(activity.common.counter_name, "Kessock_user");
    EXPECT_EQ(activity.common.basic_properties.title, "CPU Activity");
    EXPECT_EQ(activity.common.basic_properties.name, "User");
    EXPECT_EQ(activity.common.basic_properties.description, "Task CPU activity");
    EXPECT_EQ(activity.common.basic_properties.counter_class, counter_class_t::activity);
    EXPECT_EQ(activity.common.basic_properties.counter_display, counter_display_t::average);
    EXPECT_EQ(activity.common.basic_properties.graph_rendering_type, graph_rendering_type_t::bar);
    EXPECT_EQ(activity.common.basic_properties.colour, 0x003adf43u);
    EXPECT_EQ(activity.common.basic_properties.device_type.basic_device_type, basic_device_type_t::system_wide);
    EXPECT_DOUBLE_EQ(activity.common.basic_properties.multiplier, 0.0001);
    EXPECT_TRUE(activity.common.derived);
    EXPECT_FALSE(activity.cluster_no);
    EXPECT_FALSE(activity.common.event_code);
    EXPECT_EQ(activity.key, mostek_key_t{0});

    // Custom series indexes run over all charts: A gives 0 and 1, B gives 2.
    EXPECT_EQ(map.custom_series_key(0), 1u);
    EXPECT_EQ(map.custom_series_key(1), 2u);
    EXPECT_EQ(map.custom_series_key(2), 3u);
    // Three series use indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(assertion_text([&] { (void)map.custom_series_key(3); }), "Invalid custom series id");

    const counter_record_t& per_cpu = record_of(map, 1);
    EXPECT_EQ(per_cpu.common.basic_properties.title, "A");
    EXPECT_EQ(per_cpu.common.basic_properties.name, "a1");
    EXPECT_EQ(per_cpu.common.basic_properties.units, "mW");
    EXPECT_EQ(per_cpu.common.basic_properties.description, "first");
    EXPECT_DOUBLE_EQ(per_cpu.common.basic_properties.multiplier, 0.5);
    EXPECT_EQ(per_cpu.common.mode, counter_mode_t::per_core);
    EXPECT_EQ(per_cpu.common.basic_properties.device_type.basic_device_type, basic_device_type_t::cpu);
    EXPECT_EQ(per_cpu.common.basic_properties.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(per_cpu.common.basic_properties.core_count, 1u);
    EXPECT_EQ(per_cpu.common.basic_properties.counter_class, counter_class_t::absolute);
    EXPECT_EQ(per_cpu.common.basic_properties.counter_display, counter_display_t::hertz);
    EXPECT_EQ(per_cpu.common.basic_properties.graph_rendering_type, graph_rendering_type_t::bar);
    EXPECT_EQ(per_cpu.common.basic_properties.series_composition, series_composition_t::log10);
    EXPECT_EQ(per_cpu.common.basic_properties.colour, 0xff0000u);
    EXPECT_TRUE(per_cpu.common.basic_properties.average_cores);
    EXPECT_FALSE(per_cpu.common.basic_properties.percentage);
    // Key 3 is b1, the only series of chart B. That chart leaves per_cpu unset, so mode, device
    // type and process counter all switch to their system-wide values.
    const counter_record_t& system = record_of(map, 3);
    EXPECT_EQ(system.common.mode, counter_mode_t::system_wide);
    EXPECT_EQ(system.common.basic_properties.device_type.basic_device_type, basic_device_type_t::system_wide);
    EXPECT_EQ(system.common.basic_properties.is_process_counter, is_process_counter_t::no);
    EXPECT_EQ(system.common.basic_properties.core_count, 1u);
    EXPECT_TRUE(system.common.basic_properties.percentage && system.common.basic_properties.average_selection);
    // Holds for activity and custom records alike, as both pass through the same final step that
    // sets these flags and copies the key.
    for (const auto& [key, record] : map.counter_records) {
        EXPECT_FALSE(record.available_in_live || record.selected || record.dynamic) << key;
        EXPECT_EQ(record.key, static_cast<mostek_key_t>(key));
    }
}

TEST(CounterMap, CoresOfOneCpuShareTheirCounters) {
    header_data_t header;
    // Setting the low four bits turns 0x410FD034 into 0x410FD03F, which changes the midr but not
    // the CPU key 0x41d03. Both cores must therefore land in one cluster. The third core has an
    // event type but midr 0, so the type is ignored.
    header.cores = {core(brisk_midr, {0x11, 0x03, 0x1b}), core(brisk_midr | 0xF, {0x11, 0x03, 0x1b}),
                    core(0, {0x11})};
    const counter_map_t map = make_counter_map(header, fixture_cpus());
    EXPECT_EQ(map.core_count, 3u);
    ASSERT_EQ(map.counter_records.size(), 4u);  // three PMU counters, one activity counter
    // The second core creates no records; its slots point at the keys that the first core made.
    for (std::uint32_t i : {0u, 1u}) {
        EXPECT_EQ(map.pmu_series_key(i, 0), 0u);
        EXPECT_EQ(map.pmu_series_key(i, 1), 1u);
        EXPECT_EQ(map.pmu_series_key(i, 2), 2u);
        EXPECT_EQ(map.pmu_event_type_key(i, 0x03), 1u);
        EXPECT_EQ(map.core_clusters.at(i), 0u);
    }
    // A core with midr 0 has no counters.
    EXPECT_EQ(assertion_text([&] { (void)map.pmu_series_key(2, 0); }), "Invalid pmu series id");
    // One entry for two cores, and none for the core with midr 0.
    EXPECT_EQ(map.cluster_names, (std::map<std::uint32_t, std::string>{{0, "Brisk"}}));

    const counter_record_t& cycles = record_of(map, 0);
    EXPECT_EQ(cycles.common.basic_properties.title, "Clock");
    EXPECT_EQ(cycles.common.counter_name, "Brisk_ccnt");
    // Three, not two: the core with midr 0 adds no counters but still counts.
    EXPECT_EQ(cycles.common.basic_properties.core_count, 3u);
    EXPECT_EQ(cycles.cluster_no, cluster_no_t{0});
    EXPECT_EQ(cycles.common.mode, counter_mode_t::per_core);
    const counter_record_t& misses = record_of(map, 1);
    EXPECT_EQ(misses.common.basic_properties.units, "lines");
    EXPECT_EQ(misses.common.basic_properties.description, "Cache line misses");
    EXPECT_DOUBLE_EQ(misses.common.basic_properties.multiplier, 2.0);
    EXPECT_EQ(misses.common.basic_properties.counter_class, counter_class_t::absolute);
    EXPECT_EQ(misses.common.basic_properties.counter_display, counter_display_t::maximum);
    EXPECT_EQ(misses.common.basic_properties.graph_rendering_type, graph_rendering_type_t::line);
    EXPECT_EQ(misses.common.basic_properties.series_composition, series_composition_t::overlay);
    EXPECT_EQ(misses.common.basic_properties.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(misses.common.basic_properties.colour, 0x123456u);
    EXPECT_TRUE(misses.common.basic_properties.average_cores && misses.common.basic_properties.percentage);
    EXPECT_FALSE(misses.common.basic_properties.average_selection);
    EXPECT_EQ(misses.common.basic_properties.device_type.basic_device_type, basic_device_type_t::cpu);
    // Brisk's table has no code 0x1b, so this is a placeholder record. It still belongs to Brisk's
    // cluster, because the CPU itself is known.
    const counter_record_t& unknown = record_of(map, 2);
    EXPECT_EQ(unknown.common.basic_properties.title, "Unrecognized Events");
    EXPECT_EQ(unknown.common.basic_properties.name, "Event # 0x001b");
    EXPECT_EQ(unknown.common.event_code, 0x1bu);
    EXPECT_EQ(unknown.cluster_no, cluster_no_t{0});
    EXPECT_EQ(unknown.common.basic_properties.is_process_counter, is_process_counter_t::maybe);
    const counter_record_t& activity = record_of(map, 3);
    EXPECT_EQ(activity.common.counter_name, "Brisk_user");
    EXPECT_EQ(activity.cluster_no, cluster_no_t{0});
    // The activity counter is per-core by mode, despite its system-wide device type, so it takes
    // the full count.
    EXPECT_EQ(activity.common.basic_properties.core_count, 3u);

    const core_details_t details = map.make_cluster_information(0);
    ASSERT_EQ(details.size(), 1u);
    const auto& cores = details.at(0);
    // Core 2 is left out because it never joined a cluster, which is also why the highest index
    // below is 1.
    ASSERT_EQ(cores.size(), 2u);
    for (std::uint32_t i : {0u, 1u}) {
        EXPECT_EQ(cores.at(i), (core_detail_t{0, std::nullopt, "Brisk", 0x41d03, -1}));
    }
    EXPECT_EQ(map.highest_core_index(), 1u);
}

TEST(CounterMap, CycleCounterSlotsAndUnknownCpus) {
    header_data_t header;
    // Five cores cover the branches: all-ones without and with a cycle counter, an unknown event
    // on a known CPU, an unknown CPU with a slot, and two unknown CPU cores without slots. The
    // midrs 0x12345678 and 0x12345679 share the CPU key 0x12567.
    header.cores = {core(cadlo_midr, {0xFFFFFFFF, 0x04}), core(brisk_midr, {0xFFFFFFFF, 0x12345}),
                    core(0x12345678, {0x1b}), core(0x12345679, {}), core(0x55555555, {})};
    const counter_map_t map = make_counter_map(header, fixture_cpus());
    // Keys in order: Cadlo's two, Brisk's two, the unknown CPU's one, then
    // one activity counter per cluster in cluster order.
    ASSERT_EQ(map.counter_records.size(), 8u);
    // Cadlo has no cycle counter, so the all-ones type falls through to an unknown event named
    // after its raw value.
    EXPECT_EQ(record_of(map, 0).common.basic_properties.name, "Event # 0xffffffff");
    EXPECT_EQ(record_of(map, 1).common.basic_properties.name, "Refill");
    const counter_record_t& cycles = record_of(map, 2);
    EXPECT_EQ(cycles.common.counter_name, "Brisk_ccnt");
    // The record keeps the catalog's code 0x11 although the header asked for 0xFFFFFFFF.
    EXPECT_EQ(cycles.common.event_code, 0x11u);
    EXPECT_EQ(map.pmu_event_type_key(1, 0xFFFFFFFF), 2u);
    // The lookup takes the requested type, so the real code 0x11 is not found on this core.
    EXPECT_EQ(assertion_text([&] { (void)map.pmu_event_type_key(1, 0x11); }), "Invalid pmu series type: 11 / 1");
    // Four digits is a minimum width, so the fifth is kept.
    EXPECT_EQ(record_of(map, 3).common.basic_properties.name, "Event # 0x12345");
    EXPECT_EQ(record_of(map, 4).common.basic_properties.name, "Event # 0x001b");
    EXPECT_EQ(record_of(map, 4).cluster_no, cluster_no_t{2});
    EXPECT_EQ(map.cluster_names, (std::map<std::uint32_t, std::string>{
                                     {0, "Cadlo"}, {1, "Brisk"}, {2, "Unknown (0x12567)"}}));
    EXPECT_EQ(record_of(map, 5).common.counter_name, "Cadlo_user");
    EXPECT_EQ(record_of(map, 6).common.counter_name, "Brisk_user");
    // The unknown CPU's generated cluster name is used like a catalog name, with "_user" appended.
    EXPECT_EQ(record_of(map, 7).common.counter_name, "Unknown (0x12567)_user");
    EXPECT_EQ(record_of(map, 7).cluster_no, cluster_no_t{2});
    // The unknown CPU's core without slots has no cluster.
    EXPECT_FALSE(map.core_clusters.contains(3));
    // CPU key 0x55555 appears only on this core, so without slots it gets no cluster number, no
    // name and no activity counter.
    EXPECT_FALSE(map.core_clusters.contains(4));
    // Cores 3 and 4 exist in the header but have no cluster, so they do not raise the result.
    EXPECT_EQ(map.highest_core_index(), 2u);
    // The 7 is the caller's vm_uid, used as the outer key; the 2 is the core index.
    EXPECT_EQ(map.make_cluster_information(7).at(7).at(2).cpu_id, 0x12567u);
}

TEST(CounterMap, KnownCpuWithoutSlotsGetsEveryCodedEvent) {
    header_data_t header;
    // An empty type list on a known CPU means the whole coded table, whereas on an unknown CPU it
    // means no counters.
    header.cores = {core(brisk_midr, {})};
    const counter_map_t map = make_counter_map(header, fixture_cpus());
    // Cycles, Misses, Retired (the event without a code is left out), then activity.
    ASSERT_EQ(map.counter_records.size(), 4u);
    EXPECT_EQ(map.pmu_event_type_key(0, 0x11), 0u);
    EXPECT_EQ(map.pmu_event_type_key(0, 0x03), 1u);
    EXPECT_EQ(map.pmu_event_type_key(0, 0x08), 2u);
    // The events are registered by type only. No slot was filled, so even slot 0 fails on this
    // core.
    EXPECT_EQ(assertion_text([&] { (void)map.pmu_series_key(0, 0); }), "Invalid pmu series id");
    // Here the core itself is missing, as the header has only core 0. The type 0x11 would be valid
    // on that one.
    EXPECT_EQ(assertion_text([&] { (void)map.pmu_event_type_key(2, 0x11); }), "Invalid pmu series type: 11 / 2");
}

TEST(CounterMap, TheBuiltInTableServesAsDefault) {
    header_data_t header;
    // One slot yields one PMU record whether the built-in table knows the event or not, and the
    // cluster adds one activity counter. The expected count of 2 and key 0 therefore do not depend
    // on the table's contents.
    header.cores = {core(brisk_midr, {0x11})};
    const counter_map_t map = make_counter_map(header);
    ASSERT_EQ(map.counter_records.size(), 2u);
    EXPECT_EQ(map.pmu_series_key(0, 0), 0u);
}

}  // namespace
}  // namespace corlith::kessock::capture::v1
