#include "jubrelformat/xml/events_xml_reader.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "core/codec/codec_exception.h"
#include "jubrelformat/xml/xml_text.h"

namespace corlith::xml {
namespace {

events_xml_t read(const std::string& text) {
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return read_events_xml(document);
}

/// The message of the codec error that reading `text` raises, with its code
/// checked.
std::string failure_of(const std::string& text, codec_error_code_t code = codec_error_code_t::invalid_events_xml) {
    try {
        (void)read(text);
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), code) << text;
        return error.what();
    }
    return "accepted";
}

std::string events_failure(const std::string& problem) { return problem + ": Invalid events.xml contents"; }

TEST(EventsXml, ReadsCategoriesCounterSetsOptionSetsAndEvents) {
    const events_xml_t events = read(R"(<?xml version="1.0"?>
<events>
  <counter_set name=" CPU_cnt " title=" CPU " count="6"/>
  <category name=" Core " counter_set="CPU_cnt" device_instance=" gpu0 " per_cpu="yes"
            supports_event_based_sampling="true">
    <counter_set name="Extra_cnt" count="0x2"/>
    <option_set name="widths">
      <option name=" narrow " description=" the narrow one " event_delta="0x10"/>
      <option name="wide" event_delta="32"/>
    </option_set>
    <event counter="CPU_cycles" title="Cycles" name="Cycles" event="0x11" option_set=" widths "/>
    <event event="0x08" title="Instructions" name="Instructions" advanced="yes"
           supports_event_based_sampling="no"/>
  </category>
  <category name="Empty">
    <event counter="mem_used" title="Memory" name="Used"/>
  </category>
</events>)");
    ASSERT_EQ(events.categories.size(), 2U);
    const events_xml_t::category_t& core = events.categories[0];
    EXPECT_EQ(core.name, "Core");
    EXPECT_EQ(core.device_instance, "gpu0");
    EXPECT_TRUE(core.per_cpu);
    EXPECT_TRUE(core.supports_event_based_sampling);
    EXPECT_FALSE(core.atrace);
    // The attribute's set is claimed first, then the children's.
    ASSERT_EQ(core.counter_sets.size(), 2U);
    EXPECT_EQ(core.counter_sets[0].name, "CPU_cnt");
    EXPECT_EQ(core.counter_sets[0].title, "CPU");
    EXPECT_EQ(core.counter_sets[0].count, 6U);
    EXPECT_EQ(core.counter_sets[1].name, "Extra_cnt");
    EXPECT_EQ(core.counter_sets[1].count, 2U);
    ASSERT_EQ(core.option_sets.count("widths"), 1U);
    const auto& widths = *core.option_sets.at("widths");
    ASSERT_EQ(widths.size(), 2U);
    EXPECT_EQ(widths.at(16).name, "narrow");
    EXPECT_EQ(widths.at(16).description, "the narrow one");
    EXPECT_EQ(widths.at(32).name, "wide");

    ASSERT_EQ(core.events.size(), 2U);
    const events_xml_t::event_t& cycles = core.events[0];
    EXPECT_EQ(cycles.common.counter_name, "CPU_cycles");
    EXPECT_EQ(cycles.common.event_code, 0x11U);
    // The event shares the category's option set.
    EXPECT_EQ(cycles.option_set.get(), core.option_sets.at("widths").get());
    EXPECT_FALSE(cycles.advanced);
    EXPECT_TRUE(cycles.supports_event_based_sampling);  // the category's value
    // The category's per-CPU setting is the events' default.
    EXPECT_EQ(cycles.common.mode, counter_mode_t::per_core);
    const events_xml_t::event_t& instructions = core.events[1];
    EXPECT_TRUE(instructions.common.counter_name.empty());
    EXPECT_EQ(instructions.common.event_code, 8U);
    EXPECT_TRUE(instructions.advanced);
    EXPECT_FALSE(instructions.supports_event_based_sampling);
    EXPECT_EQ(instructions.option_set, nullptr);

    EXPECT_EQ(events.categories[1].name, "Empty");
    EXPECT_TRUE(events.categories[1].counter_sets.empty());
    EXPECT_TRUE(events.spe_descriptions.empty());
}

TEST(EventsXml, Failures) {
    struct case_t {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string cycles = R"(<event counter="c" title="t" name="n"/>)";
    const case_t cases[] = {
        {"no events element", "<catalogue/>", "the specified path is invalid"},
        {"events not at the top", "<root><events/></root>", "the specified path is invalid"},
        {"set without name", R"(<events><counter_set name="  " title="x"/></events>)", "counter_set is missing name"},
        {"set without name in a category",
         R"(<events><category name="c"><counter_set title="x"/></category></events>)", "counter_set is missing name"},
        {"duplicate sets", R"(<events><counter_set name="a"/><category><counter_set name=" a "/></category></events>)",
         "duplicated counter set names"},
        {"undefined set", R"(<events><category counter_set="X">)" + cycles + "</category></events>",
         "missing counter_set by name 'X'"},
        {"set claimed twice",
         R"(<events><counter_set name="S"/><category counter_set="S">)" + cycles +
             R"(</category><category counter_set="S">)" + cycles + "</category></events>",
         "missing counter_set by name 'S'"},
        {"set of an eventless category is gone",
         R"(<events><category name="quiet"><counter_set name="S"/><option_set name="o"/></category>)"
         R"(<category counter_set="S">)" + cycles + "</category></events>",
         "missing counter_set by name 'S'"},
        {"set defined by a later category goes to the earlier claim",
         R"(<events><category counter_set="S">)" + cycles + R"(</category><category><counter_set name="S"/>)" +
             cycles + "</category></events>",
         "missing counter_set by name 'S'"},
        {"empty child name is looked up",
         R"(<events><category><counter_set name="A"/><counter_set/>)" + cycles + "</category></events>",
         "counter_set is missing name"},
        {"option without name", R"(<events><category><option_set><option event_delta="1"/></option_set>)" + cycles +
                                     "</category></events>",
         "option is missing name"},
        {"one delta written twice",
         R"(<events><category><option_set name="o"><option name="a" event_delta="0x10"/>)"
         R"(<option name="b" event_delta="16"/></option_set>)" + cycles + "</category></events>",
         "duplicated option event_delta"},
        {"two unnamed option sets",
         R"(<events><category><option_set/><option_set name=" "/>)" + cycles + "</category></events>",
         "duplicated option_set name"},
        {"option set of another category",
         R"(<events><category><option_set name="o"/>)" + cycles +
             R"(</category><category><event event="1" option_set="o"/></category></events>)",
         "missing option_set by name"},
        {"event without code or name", R"(<events><category><event title="t"/></category></events>)",
         "event missing code or name"},
        {"option set without code",
         R"(<events><category><option_set name="o"/><event counter="c" option_set="o"/></category></events>)",
         "event has option_set but no event code"},
        {"metric system-wide", R"(<events><category><event counter="c" metric="yes"/></category></events>)",
         "invalid combination of metric and system-wide counters"},
        {"metric on a gpu",
         R"(<events><category><event counter="c" metric="yes" per_cpu="yes" devtype_basic="gpu"/></category></events>)",
         "invalid combination of metric and system-wide device-type"},
        {"duplicated spe id",
         R"(<events><spe id="a" name="Core"/><spe id=" a " name="Other"/></events>)", "duplicated spe id"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(failure_of(c.text), events_failure(c.message)) << c.name;
    }
}

TEST(EventsXml, ToleratedAndPassedThroughFailures) {
    const std::string cycles = R"(<event counter="c" title="t" name="n"/>)";
    // The activity set of the first GPU generation may be named undefined.
    const events_xml_t events =
        read(R"(<events><category counter_set="ORVANE_Vantor-4xx_Activity_cnt"><counter_set name="ORVANE_Vantor-4xx_Activity_cnt"/>)" +
             std::string("</category><category counter_set=\"ORVANE_Vantor-4xx_Activity_cnt\">") + cycles +
             "</category></events>");
    ASSERT_EQ(events.categories.size(), 1U);
    EXPECT_TRUE(events.categories[0].counter_sets.empty());

    // An unnamed option set is accepted although no event can name it.
    EXPECT_EQ(read(R"(<events><category><option_set/>)" + cycles + "</category></events>")
                  .categories.at(0)
                  .option_sets.count(""),
              1U);
    // The event reader's and the SPE reader's own codes pass through.
    EXPECT_EQ(failure_of(R"(<events><category><event counter="c" multiplier="2" modifier="3"/></category></events>)",
                         codec_error_code_t::invalid_counter_xml_element)
                  .find("cannot define multiplier and modifier attributes together"),
              0U);
    EXPECT_NE(failure_of(R"(<events><spe id="a" name="A" extends="b"/></events>)",
                         codec_error_code_t::invalid_spe_target_description),
              "accepted");
}

TEST(EventsXml, AtraceFlagAndSignedBlankTrimming) {
    const std::string cycles = R"(<event counter="c" title="t" name="n"/>)";
    const auto category_named = [&](const std::string& name) {
        return read("<events><category name=\"" + name + "\">" + cycles + "</category></events>").categories.at(0);
    };
    EXPECT_TRUE(category_named(" Atrace x ").atrace);
    EXPECT_TRUE(category_named("My Ttrace").atrace);
    EXPECT_FALSE(category_named("atrace").atrace);
    EXPECT_EQ(category_named(" Atrace x ").name, "Atrace x");
    // A last byte 0xC3 counts as blank, so the lead byte of a cut character
    // goes; a whole character whose last byte is 0xA9 goes with its lead.
    EXPECT_EQ(category_named("Caf\xC3").name, "Caf");
    EXPECT_EQ(category_named("Caf\xC3\xA9").name, "Caf");
    EXPECT_EQ(trim_signed_blanks("\x80\t a b \xFF"), "a b");
    EXPECT_EQ(trim_signed_blanks("\x21"), "!");
}

TEST(EventsXml, SpeDescriptionsAreResolved) {
    const events_xml_t events = read(R"(<events>
  <spe id="base" name="Base"/>
  <spe id="child" name="Child" extends="base"/>
</events>)");
    ASSERT_EQ(events.spe_descriptions.size(), 2U);
    EXPECT_EQ(events.spe_descriptions.at("child").name, "Child");
    EXPECT_TRUE(events.spe_descriptions.at("child").extends.empty());
}

TEST(EventsXml, ClaimingDirectly) {
    counter_set_definitions_t definitions;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<counter_set name="S" title="T" count="3"/>)"), tinyxml2::XML_SUCCESS);
    read_counter_set(definitions, *document.RootElement());
    std::vector<events_xml_t::counter_set_t> claimed;
    claim_counter_set(definitions, claimed, "S");
    ASSERT_EQ(claimed.size(), 1U);
    EXPECT_EQ(claimed[0].title, "T");
    EXPECT_TRUE(definitions.empty());
    EXPECT_THROW(claim_counter_set(definitions, claimed, "S"), codec_exception_t);
    claim_counter_set(definitions, claimed, "ORVANE_Vantor-4xx_Activity_cnt");
    EXPECT_EQ(claimed.size(), 1U);
}

}  // namespace
}  // namespace corlith::xml
