/*
 * Builds small catalogues in memory and checks both the tables made from them and the records that
 * describe_counter returns. The helpers create events, categories and recorded counters whose
 * values differ between catalogue and recording, so an expectation shows which side a field came
 * from. Inconsistent catalogues go through construction_failure, which hands back the bare problem
 * text for comparison. Broken internal assumptions are checked separately, as they raise
 * assertion_failure_t instead of codec_exception_t.
 */
#include "core/xml/stock_counter_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

using category_t = events_xml_t::category_t;
using event_t = events_xml_t::event_t;

// The counter name stays empty, which makes the constructor treat the event as one found by
// counter set and code. The device has a basic type but no name, so a recorded device name is
// visible after a merge.
event_t set_event(std::uint64_t code, std::string name, counter_mode_t mode = counter_mode_t::per_core) {
    event_t event;
    event.common.event_code = code;
    event.common.basic_properties.name = std::move(name);
    event.common.basic_properties.title = "Catalogue title";
    event.common.basic_properties.description = "from the catalogue";
    event.common.basic_properties.device_type = {basic_device_type_t::cpu, ""};
    event.common.mode = mode;
    return event;
}

// The counter name sends this event to the map by name, so it needs no event code. Its device type
// is left at the default.
event_t named_event(std::string counter_name, std::string name) {
    event_t event;
    event.common.counter_name = std::move(counter_name);
    event.common.basic_properties.name = std::move(name);
    event.common.mode = counter_mode_t::system_wide;
    return event;
}

category_t category(std::string name, std::vector<events_xml_t::counter_set_t> sets, std::vector<event_t> events) {
    category_t c;
    c.name = std::move(name);
    // Reads c.name because the parameter has been moved from by now. Category "CPU" gets the
    // device instance "inst-CPU".
    c.device_instance = "inst-" + c.name;
    c.counter_sets = std::move(sets);
    c.events = std::move(events);
    return c;
}

// The name and title differ from the catalogue texts used in these tests. The core count of 8
// tells a per-core merge, which keeps it, from a system-wide one, which gives 0.
counter_record_t recorded(std::string counter_name, std::optional<std::uint64_t> code) {
    counter_record_t r;
    r.common.counter_name = std::move(counter_name);
    r.common.event_code = code;
    r.common.basic_properties.name = "recorded name";
    r.common.basic_properties.title = "recorded title";
    r.common.basic_properties.core_count = 8;
    r.common.basic_properties.device_type = {basic_device_type_t::cpu, "Calveth-Brisk"};
    r.key = mostek_key_t{42};
    r.energy_counter_type = energy_counter_type_t::current;
    r.cluster_no = cluster_no_t{1};
    r.ebs_count = 77;
    r.selected = true;
    r.available_in_live = false;
    return r;
}

/// The code-10 problem text raised while building a map from `events`.
std::string construction_failure(const events_xml_t& events) {
    try {
        stock_counter_map_t map(events);
        // Reached when the constructor did not throw. The empty string returned afterwards then
        // fails the caller's comparison as well.
        ADD_FAILURE() << "built an inconsistent catalogue";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_events_xml);
        const std::string text = e.what();
        // The exception text is the problem followed by this fixed ending, which is cut off so
        // that the tests can compare the problem alone.
        const std::string suffix = ": Invalid events.xml contents";
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        return text.substr(0, text.size() - suffix.size());
    }
    return {};
}

// Covers the plain path: one untitled set, two codes, and a merge that takes texts from the
// catalogue and the state of the recording from the record.
TEST(StockCounterMap, SingleCounterSetMatchesByCode) {
    events_xml_t events;
    events.categories.push_back(
        category("CPU", {{"cpu_cnt", "", 6}}, {set_event(0x11, "Cycles"), set_event(0x08, "Instructions")}));
    const stock_counter_map_t map(events);
    ASSERT_EQ(map.counter_set_events().size(), 2u);
    ASSERT_EQ(map.category_code_maps().size(), 1u);
    EXPECT_EQ(map.counter_set_instances().at("cpu_cnt").title, "");

    // The trailing 3 is removed to find the set "cpu_cnt", while the result keeps the full name
    // "cpu_cnt3".
    const counter_record_t result = describe_counter(map, recorded("cpu_cnt3", 0x11));
    const counter_basic_properties_t& basic = result.common.basic_properties;
    EXPECT_EQ(basic.name, "Cycles");
    EXPECT_EQ(basic.title, "Catalogue title");
    EXPECT_EQ(basic.description, "from the catalogue");
    EXPECT_EQ(result.common.counter_name, "cpu_cnt3");
    EXPECT_EQ(result.common.event_code, 0x11u);
    EXPECT_EQ(result.device_instance, "inst-CPU");
    EXPECT_EQ(result.key, mostek_key_t{42});
    EXPECT_EQ(result.energy_counter_type, energy_counter_type_t::current);
    EXPECT_EQ(result.cluster_no, cluster_no_t{1});
    EXPECT_EQ(result.ebs_count, 77u);
    EXPECT_TRUE(result.selected);
    EXPECT_FALSE(result.available_in_live);
    EXPECT_EQ(basic.core_count, 8u);  // per-core entry keeps the recorded count
    // Same basic type and a named recorded device: the recorded device wins.
    EXPECT_EQ(basic.device_type, (device_type_t{basic_device_type_t::cpu, "Calveth-Brisk"}));

    // An unknown code of a known set falls through to the repairs.
    const counter_record_t unknown = describe_counter(map, recorded("cpu_cnt3", 0x99));
    // The repairs change nothing here because the recorded name and title are both filled.
    EXPECT_EQ(unknown, recorded("cpu_cnt3", 0x99));
}

// Both sets use the one code map of the category, so the suffix can come from nothing but the set
// that the counter name leads to.
TEST(StockCounterMap, SeveralCounterSetsAddTheirTitle) {
    events_xml_t events;
    events.categories.push_back(category("GPU", {{"gpu_cnt", "Shader", 4}, {"gpu2_cnt", "Tiler", 4}},
                                         {set_event(0x20, "Jobs", counter_mode_t::system_wide)}));
    const stock_counter_map_t map(events);
    // The 2 in the middle must survive the removal of digits: "gpu2_cnt0" leads to "gpu2_cnt" and
    // its title "Tiler".
    const counter_record_t result = describe_counter(map, recorded("gpu2_cnt0", 0x20));
    EXPECT_EQ(result.common.basic_properties.name, "Jobs (Tiler)");
    EXPECT_EQ(result.common.basic_properties.core_count, 0u);  // system-wide entry
    // Two trailing digits are removed as well, so "gpu_cnt12" finds "gpu_cnt".
    EXPECT_EQ(describe_counter(map, recorded("gpu_cnt12", 0x20)).common.basic_properties.name, "Jobs (Shader)");
}

// The options are keyed by delta, so base code 0x40 with keys 1 and 2 must give the codes 0x41 and
// 0x42.
TEST(StockCounterMap, OptionSetsRegisterOffsetCodes) {
    auto options = std::make_shared<events_xml_t::option_set_t>();
    (*options)[2] = {"Write", ""};
    (*options)[1] = {"Read", ""};
    event_t bus = set_event(0x40, "Bus access");
    bus.option_set = options;

    events_xml_t single;
    single.categories.push_back(category("Bus", {{"bus_cnt", "", 2}}, {bus}));
    const stock_counter_map_t single_map(single);
    const auto& codes = single_map.category_code_maps().at(0);
    // The base code has no entry, as no option has delta 0.
    EXPECT_EQ(codes.count(0x40), 0u);
    ASSERT_EQ(codes.count(0x41), 1u);
    ASSERT_EQ(codes.count(0x42), 1u);
    EXPECT_EQ(codes.at(0x42).option->name, "Write");
    EXPECT_EQ(codes.at(0x42).option->event_delta, 2u);
    EXPECT_EQ(describe_counter(single_map, recorded("bus_cnt0", 0x42)).common.basic_properties.name,
              "Bus access (Write)");

    // With two titled sets the name receives both suffixes, the option first and the set title
    // after it.
    events_xml_t titled;
    titled.categories.push_back(category("Bus", {{"bus_cnt", "Port A", 2}, {"busb_cnt", "Port B", 2}}, {bus}));
    const stock_counter_map_t titled_map(titled);
    EXPECT_EQ(describe_counter(titled_map, recorded("busb_cnt1", 0x41)).common.basic_properties.name,
              "Bus access (Read) (Port B)");

    // An empty option set registers the plain code.
    event_t plain = set_event(0x50, "Plain");
    plain.option_set = std::make_shared<events_xml_t::option_set_t>();
    events_xml_t empty_options;
    empty_options.categories.push_back(category("P", {{"p_cnt", "", 1}}, {plain}));
    EXPECT_EQ(stock_counter_map_t(empty_options).category_code_maps().at(0).count(0x50), 1u);
}

// Covers the lookup by name and the repairs for counters the catalogue does not know.
TEST(StockCounterMap, NamedCountersAndRepairs) {
    events_xml_t events;
    // A category without counter sets is accepted as long as each of its events has a counter
    // name.
    events.categories.push_back(category("Sys", {}, {named_event("cpu_cycles", "CPU Cycles")}));
    const stock_counter_map_t map(events);

    counter_record_t by_name = recorded("cpu_cycles", std::nullopt);
    const counter_record_t named = describe_counter(map, by_name);
    EXPECT_EQ(named.common.basic_properties.name, "CPU Cycles");
    // The event is system-wide, so the recorded core count of 8 gives way to 0.
    EXPECT_EQ(named.common.basic_properties.core_count, 0u);
    EXPECT_EQ(named.device_instance, "inst-Sys");
    // Different basic device types: the catalogue's device stays.
    EXPECT_EQ(named.common.basic_properties.device_type.basic_device_type, basic_device_type_t::system_wide);

    // A code on a name that is not a counter set still finds the named entry.
    EXPECT_EQ(describe_counter(map, recorded("cpu_cycles", 5)).common.basic_properties.name, "CPU Cycles");

    // With no code and no text of its own, the record takes both title and name from the counter
    // name.
    counter_record_t unknown = recorded("other_counter", std::nullopt);
    unknown.common.basic_properties.title.clear();
    unknown.common.basic_properties.name.clear();
    const counter_record_t repaired = describe_counter(map, unknown);
    EXPECT_EQ(repaired.common.basic_properties.title, "other_counter");
    EXPECT_EQ(repaired.common.basic_properties.name, "other_counter");

    // No set is called "x_cnt", so the repairs apply. Only the name was cleared, which is why the
    // recorded title survives.
    counter_record_t coded = recorded("x_cnt0", 17);
    coded.common.basic_properties.name.clear();
    EXPECT_EQ(describe_counter(map, coded).common.basic_properties.name, "Unnamed event with code 17");
    EXPECT_EQ(describe_counter(map, coded).common.basic_properties.title, "recorded title");
}

// Goes through the three conditions under which a record is returned before any lookup or repair.
TEST(StockCounterMap, RecordsLeftUnchanged) {
    events_xml_t events;
    events.categories.push_back(category("Sys", {}, {named_event("cpu_cycles", "CPU Cycles")}));
    const stock_counter_map_t map(events);

    // The catalogue does hold "cpu_cycles", so without the check on the counter class this record
    // would be merged.
    counter_record_t constant = recorded("cpu_cycles", std::nullopt);
    constant.common.basic_properties.counter_class = counter_class_t::constant;
    EXPECT_EQ(describe_counter(map, constant), constant);

    counter_record_t nameless = recorded("", std::nullopt);
    nameless.common.basic_properties.name.clear();
    EXPECT_EQ(describe_counter(map, nameless), nameless);

    // With nothing in the catalogue the empty title stays empty. A filled catalogue would have set
    // it to "cpu_cycles".
    const stock_counter_map_t empty{events_xml_t{}};
    counter_record_t untitled = recorded("cpu_cycles", std::nullopt);
    untitled.common.basic_properties.title.clear();
    EXPECT_EQ(describe_counter(empty, untitled), untitled);
}

// Each block builds its own catalogue with one contradiction, because the constructor stops at the
// first one it meets.
TEST(StockCounterMap, InconsistentCataloguesRaiseCode10) {
    {
        events_xml_t events;
        events.categories.push_back(category("Loose", {}, {set_event(1, "x")}));
        EXPECT_EQ(construction_failure(events),
                  "Category 'Loose' contains an event that is neither globally accessible, nor part of a counter "
                  "set");
    }
    {
        events_xml_t events;
        // The two events sit in different categories, which shows that counter names must be
        // unique across the catalogue.
        events.categories.push_back(category("A", {}, {named_event("dup", "one")}));
        events.categories.push_back(category("B", {}, {named_event("dup", "two")}));
        EXPECT_EQ(construction_failure(events), "Counter with counter='dup' appears more than once");
    }
    {
        events_xml_t events;
        // One missing title is enough to fail: "a_cnt" passes the check and "b_cnt" is then
        // refused.
        events.categories.push_back(category("Multi", {{"a_cnt", "A", 1}, {"b_cnt", "", 1}}, {set_event(1, "x")}));
        EXPECT_EQ(construction_failure(events),
                  "Category 'Multi' contains multiple counter_set elements, some without title attributes");
    }
    {
        events_xml_t events;
        // The codes 1 and 2 differ, so the clash comes from the set name alone.
        events.categories.push_back(category("One", {{"s_cnt", "", 1}}, {set_event(1, "x")}));
        events.categories.push_back(category("Two", {{"s_cnt", "", 1}}, {set_event(2, "y")}));
        EXPECT_EQ(construction_failure(events), "Failed to insert counter set instance as 's_cnt' already exists");
    }
    {
        events_xml_t events;
        auto options = std::make_shared<events_xml_t::option_set_t>();
        (*options)[1] = {"Plus one", ""};
        // Base 0x10 with delta 1 gives 0x11, the plain code of the second event, and the message
        // prints it as 17.
        event_t with_options = set_event(0x10, "First");
        with_options.option_set = options;
        events.categories.push_back(category("Dup", {{"d_cnt", "", 1}}, {with_options, set_event(0x11, "Second")}));
        // The expected text is built with the same output operator as the message, so it does not
        // depend on how the common part is printed.
        std::ostringstream first;
        first << stock_counter_t{with_options.common, "inst-Dup"};
        std::ostringstream second;
        second << stock_counter_t{set_event(0x11, "Second").common, "inst-Dup"};
        EXPECT_EQ(construction_failure(events), "The event code 17 appears more than once in category 'Dup' as events {" +
                                                    first.str() + " + 1} and {" + second.str() + " + 0}");
    }
    {
        // The same code in two categories is allowed.
        events_xml_t events;
        events.categories.push_back(category("One", {{"a_cnt", "", 1}}, {set_event(1, "x")}));
        events.categories.push_back(category("Two", {{"b_cnt", "", 1}}, {set_event(1, "y")}));
        const stock_counter_map_t map(events);
        EXPECT_EQ(map.category_code_maps().size(), 2u);
        // The set "b_cnt" leads to the code map of category "Two", so code 1 means "y" there
        // although "One" also has a code 1.
        EXPECT_EQ(describe_counter(map, recorded("b_cnt0", 1)).common.basic_properties.name, "y");
    }
}

// The category has a counter set but no event with a code, so the constructor moves on before it
// registers the set.
TEST(StockCounterMap, CategoryWithOnlyNamedEventsRegistersNoInstances) {
    events_xml_t events;
    events.categories.push_back(category("Named", {{"n_cnt", "", 1}}, {named_event("a", "A")}));
    const stock_counter_map_t map(events);
    EXPECT_TRUE(map.counter_set_instances().empty());
    EXPECT_TRUE(map.category_code_maps().empty());
}

TEST(StockCounterMap, InternalErrorsAreAssertions) {
    events_xml_t events;
    event_t no_code = set_event(1, "x");
    // Counter name and code are now both missing, which gets past the check for counter sets and
    // reaches the assertion.
    no_code.common.event_code.reset();
    events.categories.push_back(category("C", {{"c_cnt", "", 1}}, {no_code}));
    try {
        stock_counter_map_t map(events);
        ADD_FAILURE() << "accepted a counter-set event without code";
    } catch (const assertion_failure_t& e) {
        // The text of the failure is the checked expression itself, so renaming event_code in the
        // constructor changes this expectation.
        EXPECT_EQ(std::string(e.what()), "!!event_code");
        EXPECT_NE(e.location().file_name().find("stock_counter_map"), std::string_view::npos);
    }

    events_xml_t valid;
    // The invalid mode passes construction, which does not look at it, and fails later when merge
    // chooses the core count.
    valid.categories.push_back(category("C", {{"c_cnt", "", 1}}, {set_event(1, "x", static_cast<counter_mode_t>(5))}));
    const stock_counter_map_t map(valid);
    try {
        (void)describe_counter(map, recorded("c_cnt0", 1));
        ADD_FAILURE() << "merged with an invalid mode";
    } catch (const assertion_failure_t& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid counter_mode_t");
    }
}

}  // namespace
}  // namespace corlith::xml
