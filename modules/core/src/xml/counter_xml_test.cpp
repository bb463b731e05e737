/*
 * Checks the counter parsers and the attribute helpers beneath them against small XML snippets.
 * Most counter tests pass an attribute string to events_counter or full_counter, which wrap it in
 * an element, parse it and hand back the result for comparison. Defaults and accepted values come
 * first, then refusals with their exact messages, and finally the boolean and integer readers on
 * their own. No state is shared between tests, as each snippet gets its own document.
 */
#include "core/xml/counter_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"

namespace corlith::xml {
namespace {

/// A parsed one-element document.
class element_fixture_t {
public:
    // Fatal gtest assertions return from the enclosing function, which a constructor does not
    // permit, so a malformed snippet is recorded as a non-fatal failure that quotes the XML.
    explicit element_fixture_t(const std::string& xml) {
        if (document_.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
            ADD_FAILURE() << "fixture does not parse: " << xml;
        }
    }
    // The reference points into document_ and is valid only while the fixture lives.
    const tinyxml2::XMLElement& element() const { return *document_.RootElement(); }

private:
    tinyxml2::XMLDocument document_;
};

// The document is destroyed on return, so the result must not refer to text inside it.
// `attributes` is pasted in unescaped and has to be valid XML attribute syntax.
counter_event_properties_t events_counter(const std::string& attributes, bool per_cpu_default = false) {
    element_fixture_t fixture("<event " + attributes + "/>");
    return parse_events_xml_counter(fixture.element(), per_cpu_default);
}

// The element name is of no importance to the parser, which reads attributes only.
counter_record_t full_counter(const std::string& attributes) {
    element_fixture_t fixture("<counter " + attributes + "/>");
    return parse_counter_attributes(fixture.element());
}

// Pins the result for an element without attributes; a changed default in either parser shows up
// here.
TEST(CounterXml, NoAttributesGivesTheDefaults) {
    const counter_record_t record = full_counter("");
    const counter_event_properties_t& common = record.common;
    const counter_basic_properties_t& basic = common.basic_properties;
    EXPECT_EQ(basic.title, "");
    EXPECT_EQ(basic.name, "");
    EXPECT_EQ(basic.description, "");
    EXPECT_EQ(basic.units, "");
    EXPECT_TRUE(basic.activities.empty());
    EXPECT_EQ(basic.multiplier, 1.0);
    EXPECT_EQ(basic.core_count, 0u);
    EXPECT_EQ(common.mode, counter_mode_t::system_wide);
    EXPECT_EQ(basic.device_type, (device_type_t{basic_device_type_t::system_wide, ""}));
    EXPECT_EQ(basic.counter_class, counter_class_t::delta);
    EXPECT_EQ(basic.counter_display, counter_display_t::accumulate);
    EXPECT_EQ(basic.graph_rendering_type, graph_rendering_type_t::filled);
    EXPECT_EQ(basic.series_composition, series_composition_t::stacked);
    EXPECT_EQ(basic.colour, 0u);
    EXPECT_EQ(basic.is_process_counter, is_process_counter_t::maybe);
    // Empty is not the same as code 0, which is what a present but unreadable "event" gives.
    EXPECT_FALSE(common.event_code.has_value());
    EXPECT_FALSE(common.derived);
    EXPECT_FALSE(common.metric);
    EXPECT_EQ(record.key, mostek_key_t{0});
    EXPECT_EQ(record.energy_counter_type, energy_counter_type_t::none);
    EXPECT_FALSE(record.cluster_no.has_value());
    EXPECT_TRUE(record.available_in_live);
    // Six flags share this expectation, so a failure means that at least one of them has become
    // true by default.
    EXPECT_FALSE(record.alignment_supported || record.selected || record.from_ftrace || record.hidden_by_default ||
                 record.dynamic || record.high_resolution);
    EXPECT_EQ(record.ebs_count, 0u);
}

TEST(CounterXml, PerCpuDefaultMakesACpuCounter) {
    const counter_event_properties_t common = events_counter("", true);
    EXPECT_EQ(common.basic_properties.core_count, 1u);
    EXPECT_EQ(common.mode, counter_mode_t::per_core);
    EXPECT_EQ(common.basic_properties.device_type.basic_device_type, basic_device_type_t::cpu);

    // "per_cpu" defaults to "per_core", which defaults to the caller's value.
    EXPECT_EQ(events_counter(R"(per_core="yes")").mode, counter_mode_t::per_core);
    // The explicit "per_cpu" wins over "per_core".
    EXPECT_EQ(events_counter(R"(per_core="yes" per_cpu="no")").mode, counter_mode_t::system_wide);
    // The boolean reader ignores surrounding spaces and letter case, so " On " is true and the
    // core count defaults to 1.
    EXPECT_EQ(events_counter(R"(per_cpu=" On ")").basic_properties.core_count, 1u);
    // "maybe" is no boolean, so the caller's default of true stays in force.
    EXPECT_EQ(events_counter(R"(per_cpu="maybe")", true).mode, counter_mode_t::per_core);
    // Per-CPU with zero cores is a system-wide device.
    EXPECT_EQ(events_counter(R"(per_cpu="1" cores="0")").basic_properties.device_type.basic_device_type,
              basic_device_type_t::system_wide);
    // Hexadecimal is accepted, and 0x10 = 16 replaces the per-CPU default of 1.
    EXPECT_EQ(events_counter(R"(per_cpu="1" cores="0x10")").basic_properties.core_count, 16u);
}

TEST(CounterXml, ClassesAndDefaultDisplays) {
    struct case_t {
        std::string attributes;
        counter_class_t counter_class;
        counter_display_t display;
    };
    // The first four rows leave "display" out to show the default for the class. The fifth
    // overrides it, and the last shows that an empty display counts as absent, so absolute still
    // gives maximum.
    const std::vector<case_t> cases{
        {R"(class="ABSOLUTE")", counter_class_t::absolute, counter_display_t::maximum},
        {R"(class="activity")", counter_class_t::activity, counter_display_t::average},
        {R"(class="Incident")", counter_class_t::incident, counter_display_t::accumulate},
        {R"(class="constant")", counter_class_t::constant, counter_display_t::accumulate},
        {R"(class="delta" display="MINIMUM")", counter_class_t::delta, counter_display_t::minimum},
        {R"(class="absolute" display="")", counter_class_t::absolute, counter_display_t::maximum},
    };
    // The attribute string is streamed into each expectation to identify the failing row.
    for (const auto& c : cases) {
        const counter_event_properties_t common = events_counter(c.attributes);
        EXPECT_EQ(common.basic_properties.counter_class, c.counter_class) << c.attributes;
        EXPECT_EQ(common.basic_properties.counter_display, c.display) << c.attributes;
    }
    EXPECT_EQ(parse_counter_class(""), counter_class_t::delta);
    EXPECT_EQ(parse_counter_class("cOnStAnT"), counter_class_t::constant);
}

TEST(CounterXml, KeywordAttributes) {
    // The adjacent literals join into one attribute list, so the space at the end of a piece is
    // needed to separate its last attribute from the next piece.
    const counter_event_properties_t common = events_counter(
        R"(rendering_type="Heatmap" series_composition="stack" proc="NO" color="0xff00ff" )"
        R"(average_cores="true" average_selection="1" percentage="yes" derived="on" metric="TRUE" )"
        R"(regex="r.*" tracepoint="sched_switch" arg="prev_pid")");
    const counter_basic_properties_t& basic = common.basic_properties;
    EXPECT_EQ(basic.graph_rendering_type, graph_rendering_type_t::heatmap);
    EXPECT_EQ(basic.series_composition, series_composition_t::stacked);
    EXPECT_EQ(basic.is_process_counter, is_process_counter_t::no);
    EXPECT_EQ(basic.colour, 0xff00ffu);
    EXPECT_TRUE(basic.average_cores && basic.average_selection && basic.percentage);
    EXPECT_TRUE(common.derived && common.metric);
    EXPECT_EQ(common.ftrace_regex, "r.*");
    EXPECT_EQ(common.ftrace_tracepoint_name, "sched_switch");
    EXPECT_EQ(common.ftrace_tracepoint_field, "prev_pid");
    EXPECT_EQ(events_counter(R"(series_composition="LOG10")").basic_properties.series_composition,
              series_composition_t::log10);
    EXPECT_EQ(events_counter(R"(series_composition="overlay")").basic_properties.series_composition,
              series_composition_t::overlay);
    EXPECT_EQ(events_counter(R"(proc="Yes")").basic_properties.is_process_counter, is_process_counter_t::yes);
    // An unreadable number falls back to 0 without an exception, unlike an unknown keyword.
    EXPECT_EQ(events_counter(R"(color="banana")").basic_properties.colour, 0u);
}

TEST(CounterXml, ModeRules) {
    EXPECT_EQ(events_counter(R"(per_cpu="true" mode="per-core")").mode, counter_mode_t::per_core);
    // Outside the per-CPU case an unknown mode is tolerated and means system-wide. The same text
    // with per_cpu="true" would throw.
    EXPECT_EQ(events_counter(R"(per_cpu="false" mode="sideways")").mode, counter_mode_t::system_wide);
    // Letter case is ignored here because per_cpu is false; RejectedValuesRaiseCode7 covers the
    // strict comparison.
    EXPECT_EQ(events_counter(R"(mode="PER-CORE")").mode, counter_mode_t::per_core);
    EXPECT_EQ(events_counter(R"(mode="")").mode, counter_mode_t::system_wide);
}

TEST(CounterXml, Multipliers) {
    // An empty modifier is treated as absent, so the two attributes do not conflict.
    EXPECT_EQ(events_counter(R"(multiplier="2" modifier="")").basic_properties.multiplier, 2.0);
    // 1 / 4 = 0.25 is exact in binary floating point, which makes a plain equality check sound.
    EXPECT_EQ(events_counter(R"(modifier="4")").basic_properties.multiplier, 0.25);
    EXPECT_EQ(events_counter(R"(multiplier="x")").basic_properties.multiplier, 1.0);
    EXPECT_EQ(events_counter(R"(modifier="x")").basic_properties.multiplier, 1.0);
    // A zero modifier would make every value infinite.
    EXPECT_EQ(events_counter(R"(modifier="0")").basic_properties.multiplier, 1.0);
}

TEST(CounterXml, Activities) {
    // activity2 has no colour, so the loop stops at n = 2 with one stored entry; 0xff0000 is
    // 16711680.
    const auto two = events_counter(R"(activity1="Idle" activity_color1="0xff0000" activity2="Busy")");
    ASSERT_EQ(two.basic_properties.activities.size(), 1u);
    EXPECT_EQ(two.basic_properties.activities[0], (counter_activity_t{"Idle", 16711680u}));

    // A non-empty but unreadable colour does not end the list: the activity is kept with colour 0.
    const auto blue = events_counter(R"(activity1="Idle" activity_color1="blue")");
    ASSERT_EQ(blue.basic_properties.activities.size(), 1u);
    EXPECT_EQ(blue.basic_properties.activities[0].colour, 0u);

    // The empty second colour ends the reading, so the complete third pair is never reached.
    const auto gap = events_counter(
        R"(activity1="A" activity_color1="1" activity2="B" activity_color2="" activity3="C" activity_color3="3")");
    EXPECT_EQ(gap.basic_properties.activities.size(), 1u);

    // Colours pass through a signed 32-bit reader: "-1" wraps to 0xFFFFFFFF when stored unsigned,
    // and the leading zero makes "010" octal, hence 8.
    const auto numbers = events_counter(
        R"(activity1="A" activity_color1="-1" activity2="B" activity_color2="010" activity3="C" )"
        R"(activity_color3="0x80000000")");
    ASSERT_EQ(numbers.basic_properties.activities.size(), 3u);
    EXPECT_EQ(numbers.basic_properties.activities[0].colour, 0xFFFFFFFFu);
    EXPECT_EQ(numbers.basic_properties.activities[1].colour, 8u);
    EXPECT_EQ(numbers.basic_properties.activities[2].colour, 0u);  // beyond the signed 32-bit range

    // Builds 101 complete pairs, one more than the parser reads, so only the limit can end the
    // list. Each piece begins with a space to keep the attributes apart.
    std::string many;
    for (int n = 1; n <= 101; ++n) {
        many += " activity" + std::to_string(n) + "=\"s" + std::to_string(n) + "\" activity_color" +
                std::to_string(n) + "=\"" + std::to_string(n) + "\"";
    }
    const auto capped = events_counter(many);
    ASSERT_EQ(capped.basic_properties.activities.size(), 100u);
    // The last entry being s100 shows that it is the 101st pair that was dropped.
    EXPECT_EQ(capped.basic_properties.activities.back(), (counter_activity_t{"s100", 100u}));
}

TEST(CounterXml, DeviceTypes) {
    // A name equal to the keyword, ignoring case, is stored as empty; "Display 0" below only
    // begins with the keyword and is kept.
    EXPECT_EQ(events_counter(R"(devtype_basic="gpu" devtype_name="GPU")").basic_properties.device_type,
              (device_type_t{basic_device_type_t::gpu, ""}));
    EXPECT_EQ(events_counter(R"(devtype_basic="display" devtype_name="Display 0")").basic_properties.device_type,
              (device_type_t{basic_device_type_t::display, "Display 0"}));
    EXPECT_EQ(events_counter(R"(devtype_basic="SYSTEM-WIDE")").basic_properties.device_type,
              (device_type_t{basic_device_type_t::system_wide, ""}));
    EXPECT_EQ(events_counter(R"(devtype_basic="gpu" devtype_name="Vantor-G5")").basic_properties.device_type,
              (device_type_t{basic_device_type_t::gpu, "Vantor-G5"}));
}

TEST(CounterXml, EventCodesAndCounterNames) {
    // Comparing an optional with a number succeeds only if it holds a value, so these checks cover
    // presence as well.
    EXPECT_EQ(events_counter(R"(event="0x10")").event_code, 16u);
    // Present but unreadable gives 0, not an empty code.
    EXPECT_EQ(events_counter(R"(event="abc")").event_code, 0u);
    // The largest unsigned 64-bit value, 2^64 - 1, must survive unchanged; a 32-bit or signed
    // reader would lose it.
    EXPECT_EQ(events_counter(R"(event="18446744073709551615")").event_code, 18446744073709551615u);
    EXPECT_FALSE(events_counter("").event_code.has_value());

    // "type" is consulted only when "counter" is missing, so an empty "counter" still wins.
    EXPECT_EQ(events_counter(R"(counter="" type="cpu_cycles")").counter_name, "");
    EXPECT_EQ(events_counter(R"(type="cpu_cycles")").counter_name, "cpu_cycles");
    EXPECT_EQ(events_counter(R"(counter="a" type="b")").counter_name, "a");
    // Texts are taken as they are.
    EXPECT_EQ(events_counter(R"(title=" T ")").basic_properties.title, " T ");
}

TEST(CounterXml, FullCounterAttributes) {
    // "hide_by_default" is left out on purpose for the last check of this record: class="constant"
    // must be enough to hide it.
    const counter_record_t record = full_counter(
        R"(class="constant" device_instance="dev1" key="0xFFFFFFFF" energy_type="Voltage" cluster="2" )"
        R"(count="5000" alignment="yes" selected="1" from_ftrace="true" dynamic="on" is_available_live="no" )"
        R"(high_resolution="1")");
    EXPECT_EQ(record.device_instance, "dev1");
    // The key is read as unsigned 32-bit and turned into signed, so 0xFFFFFFFF is -1.
    EXPECT_EQ(record.key, mostek_key_t{-1});
    EXPECT_EQ(record.energy_counter_type, energy_counter_type_t::voltage);
    EXPECT_EQ(record.cluster_no, cluster_no_t{2});
    EXPECT_EQ(record.ebs_count, 5000u);
    EXPECT_TRUE(record.alignment_supported && record.selected && record.from_ftrace && record.dynamic &&
                record.high_resolution);
    EXPECT_FALSE(record.available_in_live);
    EXPECT_TRUE(record.hidden_by_default);  // from the class alone

    // An unreadable cluster still counts as given and becomes cluster 0, whereas an absent one
    // stays empty.
    EXPECT_EQ(full_counter(R"(cluster="x")").cluster_no, cluster_no_t{0});
    // Here the class defaults to delta, so the flag can come only from the attribute.
    EXPECT_TRUE(full_counter(R"(hide_by_default="yes")").hidden_by_default);
}

TEST(CounterXml, ChildElementsAndUnknownAttributesAreIgnored) {
    element_fixture_t plain(R"(<counter name="n" key="3"/>)");
    // The class_name attribute and the <class> child are decoys for the "class" attribute: taking
    // "bogus" from the child would throw. Whole records are compared, so a leak into any compared
    // field would show.
    element_fixture_t decorated(
        R"(<counter name="n" key="3" flavour="x" class_name="y"><class>bogus</class><activity1/></counter>)");
    EXPECT_EQ(parse_counter_attributes(decorated.element()), parse_counter_attributes(plain.element()));
}

TEST(CounterXml, RejectedValuesRaiseCode7) {
    struct case_t {
        std::string attributes;
        bool per_cpu_default;
        std::string message;
    };
    // `message` holds only the problem text; the common suffix is added in the check below. The
    // mode="system" row passes true as the default, because the mode is restricted only for
    // per-CPU counters.
    const std::vector<case_t> cases{
        {R"(multiplier="2" modifier="4")", false, "cannot define multiplier and modifier attributes together"},
        {R"(per_cpu="true" mode="PER-CORE")", false, "per_cpu=true but mode!=per-core"},
        {R"(mode="system")", true, "per_cpu=true but mode!=per-core"},
        {R"(class="sometimes")", false, "invalid class"},
        {R"(devtype_basic="npu")", false, "invalid devtype_basic"},
        {R"(devtype_basic="")", false, "invalid devtype_basic"},
        {R"(display="loud")", false, "invalid display"},
        {R"(rendering_type="pie")", false, "invalid rendering_type"},
        {R"(series_composition="stacking")", false, "invalid series_composition"},
        {R"(proc="perhaps")", false, "invalid proc"},
        // The order of reading decides which problem is reported.
        {R"(class="x" display="y")", false, "invalid class"},
        {R"(display="y" proc="z")", false, "invalid display"},
    };
    for (const auto& c : cases) {
        // A hand-written try block is used because the error code and the full message are checked
        // too, not just the exception type.
        try {
            (void)events_counter(c.attributes, c.per_cpu_default);
            // Reached only when the parser did not throw.
            ADD_FAILURE() << "accepted " << c.attributes;
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_counter_xml_element) << c.attributes;
            EXPECT_EQ(std::string(e.what()), c.message + ": Invalid counter xml element") << c.attributes;
        }
    }

    try {
        (void)full_counter(R"(energy_type="heat")");
        ADD_FAILURE() << "accepted energy_type heat";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(std::string(e.what()), "invalid energy_type: Invalid counter xml element");
    }
    // The class of a full counter is checked before everything else.
    try {
        (void)full_counter(R"(multiplier="2" modifier="4" class="bogus")");
        ADD_FAILURE() << "accepted bogus class";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(std::string(e.what()), "invalid class: Invalid counter xml element");
    }
}

// Each attribute is read with the default opposite to the expected value where the text is a valid
// boolean, so a reader that merely returned the default would fail.
TEST(XmlAttributes, BooleanReader) {
    // The references &#9; and &#10; stand for tab and newline, so "g" reaches the reader as "true"
    // with white space on both sides.
    element_fixture_t fixture(
        R"(<e a=" YES " b="off" c="maybe" d="" e="0" f="On" g="&#9;true&#10;"/>)");
    const auto& element = fixture.element();
    EXPECT_TRUE(xml_attribute_as_bool(element, "a", false));
    EXPECT_FALSE(xml_attribute_as_bool(element, "b", true));
    // "c" is read with both defaults to show that an unrecognised text returns the default and not
    // a fixed value.
    EXPECT_TRUE(xml_attribute_as_bool(element, "c", true));
    EXPECT_FALSE(xml_attribute_as_bool(element, "c", false));
    EXPECT_TRUE(xml_attribute_as_bool(element, "d", true));
    EXPECT_FALSE(xml_attribute_as_bool(element, "e", true));
    EXPECT_TRUE(xml_attribute_as_bool(element, "f", false));
    EXPECT_TRUE(xml_attribute_as_bool(element, "g", false));
    EXPECT_TRUE(xml_attribute_as_bool(element, "absent", true));
}

// Covers the range check for each target type: a magnitude that does not fit gives nullopt, while
// a minus sign on an unsigned target wraps around.
TEST(XmlAttributes, IntegerTextNarrowing) {
    EXPECT_EQ(parse_integer_text<std::uint8_t>("0x1f"), 31);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("255"), 255);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("256"), std::nullopt);
    // For 8 bits, -1 wraps to 256 - 1 = 255 and -0x10 to 256 - 16 = 240.
    EXPECT_EQ(parse_integer_text<std::uint8_t>("-1"), 255);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("-0x10"), 240);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("-0"), 0);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("+7"), 7);
    // One sign at most is accepted.
    EXPECT_EQ(parse_integer_text<std::uint8_t>("--1"), std::nullopt);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("-+1"), std::nullopt);
    // The magnitude 256 does not fit into 8 bits, so this is refused instead of wrapping to 0.
    EXPECT_EQ(parse_integer_text<std::uint8_t>("-256"), std::nullopt);
    // The prefix selects the base: 0b11 is binary 3, and 017 is octal, 1 * 8 + 7 = 15.
    EXPECT_EQ(parse_integer_text<std::uint8_t>("0b11"), 3);
    EXPECT_EQ(parse_integer_text<std::uint8_t>("017"), 15);
    EXPECT_EQ(parse_integer_text<std::uint8_t>(""), std::nullopt);
    // White space is not skipped here, unlike in the boolean reader.
    EXPECT_EQ(parse_integer_text<std::uint8_t>(" 1"), std::nullopt);
    EXPECT_EQ(parse_integer_text<std::uint16_t>("65535"), 65535);
    EXPECT_EQ(parse_integer_text<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parse_integer_text<std::uint16_t>("-1"), 65535);
    // Both ends of the signed range are accepted, and 2147483648, one past the upper end, is
    // refused.
    EXPECT_EQ(parse_integer_text<std::int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_integer_text<std::int32_t>("2147483647"), INT32_MAX);
    EXPECT_EQ(parse_integer_text<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(parse_integer_text<std::int32_t>("0xff0000"), 16711680);
}

}  // namespace
}  // namespace corlith::xml
