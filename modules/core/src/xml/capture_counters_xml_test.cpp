/*
 * Tests for reading the counters XML, splitting warning text and collecting GPU device types. The
 * reader tests parse literal XML, mostly through read(), and compare whole sets and maps, so an
 * entry that should have been dropped shows up as a mismatch. The collection tests replace the
 * device lookup with classify(), wrapped in one case by a lambda that records each call, so both
 * the result and the order of the lookups can be checked.
 */
#include "core/xml/capture_counters_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

using items_t = std::set<capture_counters_t::warning_item_t>;

// A parse failure is recorded without stopping, and the reader still runs on the document.
capture_counters_t read(const std::string& xml) {
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        ADD_FAILURE() << "fixture does not parse: " << xml;
    }
    return read_capture_counters_xml(document);
}

TEST(CaptureCountersXml, ReadsEveryKindOfChild) {
    // One document mixes good entries with ones to be dropped: missing or blank names, bad ids,
    // repeated elements, an unknown element and a counter nested too deep.
    const capture_counters_t counters = read(R"(<?xml version="1.0"?>
      <counters>
        <counter name="  cpu_cycles  "/>
        <counter name="cpu_cycles"/>
        <counter/>
        <counter name="   "/>
        <counter name="ORVANE_Vantor-G5_CYCLES"/>
        <spe id=" spe0 "/>
        <spe/>
        <setup_warnings>A|B</setup_warnings>
        <setup_warnings><!-- a comment first -->Perf
          counters unavailable  </setup_warnings>
        <other_warnings>||</other_warnings>
        <other_warnings/>
        <other_warnings>Title
</other_warnings>
        <cluster id="-1" name="big"/>
        <cluster id="2" name=""/>
        <cluster id="1" name="a"/>
        <cluster id="1" name="b"/>
        <cluster id="x" name="c"/>
        <cpu id="3"/>
        <cpu id="4" cluster="0"/>
        <cpu id="4" cluster="1"/>
        <cpu id="-2" cluster="1"/>
        <unknown id="9"/>
        <nested><counter name="not_a_direct_child"/></nested>
      </counters>)");
    // The padded and the plain cpu_cycles merge once trimmed, and the set sorts capitals before
    // small letters.
    EXPECT_EQ(counters.counter_names, (std::set<std::string>{"ORVANE_Vantor-G5_CYCLES", "cpu_cycles"}));
    EXPECT_EQ(counters.spe_ids, (std::set<std::string>{"spe0"}));
    // Both elements feed one set. In the second the leading comment node is skipped, and the line
    // break after Perf makes it the title.
    EXPECT_EQ(counters.setup_warnings,
              (items_t{{"Mostek Setup", "A"}, {"Mostek Setup", "B"}, {"Perf", "counters unavailable"}}));
    // Title ends in a line break that is trimmed before the split, so it becomes a message under
    // the default title. The text of bars alone and the empty element add nothing.
    EXPECT_EQ(counters.other_warnings, (items_t{{"Mostek Setup", "Title"}}));
    // Id 1 appears twice and the later name stays. The other clusters fail on a negative id, an
    // empty name or an id that is not a number.
    EXPECT_EQ(counters.cluster_names, (std::map<std::int32_t, std::string>{{1, "b"}}));
    // Cpu 3 names no cluster and cpu -2 is negative, so both are dropped; cpu 4 keeps its later
    // cluster.
    EXPECT_EQ(counters.cpu_clusters, (std::map<std::uint32_t, std::int32_t>{{4, 1}}));
}

TEST(CaptureCountersXml, WarningItems) {
    struct case_t {
        std::string text;
        items_t expected;
    };
    // "A| |A" covers a blank piece and a duplicate at once, leaving one item. The last row shows
    // that only the first line feed ends the title, while the second stays inside the message.
    const std::vector<case_t> cases{
        {"A|B", {{"Mostek Setup", "A"}, {"Mostek Setup", "B"}}},
        {"Perf\n  counters unavailable  ", {{"Perf", "counters unavailable"}}},
        {"A|B\nC", {{"Mostek Setup", "A"}, {"B", "C"}}},
        {"||", {}},
        {"A|", {{"Mostek Setup", "A"}}},
        {"A| |A", {{"Mostek Setup", "A"}}},
        {" T1 \n line one\nline two |T2\nx", {{"T1", "line one\nline two"}, {"T2", "x"}}},
    };
    for (const auto& c : cases) {
        items_t items;
        split_warning_items(c.text, items);
        EXPECT_EQ(items, c.expected) << c.text;
    }
}

TEST(CaptureCountersXml, EmptyCountersElementGivesEmptyResult) {
    EXPECT_EQ(read("<counters/>"), capture_counters_t{});
}

TEST(CaptureCountersXml, DamagedFileGivesTheInvalidContentsError) {
    // The XML library leaves nothing of a document it cannot parse.
    tinyxml2::XMLDocument document;
    // The text ends inside an attribute, so parsing must fail before the reader is tried.
    EXPECT_NE(document.Parse(R"(<counters><counter name="a"/><cluster id="1" name=)"), tinyxml2::XML_SUCCESS);
    try {
        (void)read_capture_counters_xml(document);
        ADD_FAILURE() << "read a damaged document";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_counters_xml);
    }
}

TEST(CaptureCountersXml, OtherRootRaisesCode8) {
    for (const std::string xml : {"<captured/>", "<!-- only a comment -->"}) {
        try {
            (void)read(xml);
            ADD_FAILURE() << "accepted " << xml;
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_counters_xml);
            // The full text joins the message given at the throw with a description of the error
            // code.
            EXPECT_EQ(std::string(e.what()), "the specified path is invalid: Invalid counters.xml contents");
        }
    }
    // A document that was never parsed has no root either and fails the same way.
    tinyxml2::XMLDocument empty;
    EXPECT_THROW((void)read_capture_counters_xml(empty), codec_exception_t);
}

/// Classifies like the capture reader: names of the GPU family give a device
/// named by the part before the first "_".
device_type_t classify(std::string_view name, counter_mode_t mode) {
    if (name.starts_with("ORVANE_")) {
        // Seven is the length of the prefix just matched.
        name.remove_prefix(7);
    }
    if (name.starts_with("Vantor-")) {
        // Without an underscore find returns npos and the whole name is kept.
        return {basic_device_type_t::gpu, std::string(name.substr(0, name.find('_')))};
    }
    return {mode == counter_mode_t::per_core ? basic_device_type_t::cpu : basic_device_type_t::system_wide, ""};
}

counter_record_t record_named(std::string name, counter_mode_t mode) {
    counter_record_t record;
    record.common.counter_name = std::move(name);
    record.common.mode = mode;
    return record;
}

TEST(CollectGpuDeviceTypes, KeepsOnlyConcreteVantorGpus) {
    capture_counters_t counters;
    // Being a set, these are visited in sorted order, not in the order written here.
    counters.counter_names = {"Vantor-T5_X", "Vantor-Sundri_Y", "cpu_cycles", "Vantor-G7_Z"};
    const std::vector<counter_record_t> records{
        record_named("ORVANE_Vantor-G7_CYCLES", counter_mode_t::system_wide),
        record_named("ORVANE_Vantor-Kolbe_fragment", counter_mode_t::per_core),
        record_named("cpu_cycles", counter_mode_t::per_core),
        record_named("Vantor-4a_Z", counter_mode_t::per_core),
    };
    std::vector<std::pair<std::string, counter_mode_t>> asked;
    const auto recording = [&](std::string_view name, counter_mode_t mode) {
        asked.emplace_back(std::string(name), mode);
        return classify(name, mode);
    };
    const std::set<device_type_t> types = collect_gpu_device_types(records, counters, recording);
    // G7 comes from both a record and a counter name but appears once. The two family names and
    // cpu_cycles are filtered out.
    EXPECT_EQ(types, (std::set<device_type_t>{{basic_device_type_t::gpu, "Vantor-4a"},
                                              {basic_device_type_t::gpu, "Vantor-G7"},
                                              {basic_device_type_t::gpu, "Vantor-T5"}}));
    // Four records and four names make eight lookups; nothing is skipped for names that lead to
    // the same device.
    ASSERT_EQ(asked.size(), 8u);
    EXPECT_EQ(asked[0], (std::pair<std::string, counter_mode_t>{"ORVANE_Vantor-G7_CYCLES",
                                                                 counter_mode_t::system_wide}));
    // The records come first, so index 4 is the first name from the XML. Those are asked as per
    // core.
    for (std::size_t i = 4; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].second, counter_mode_t::per_core);
    }
}

TEST(CollectGpuDeviceTypes, CpuOnlyCaptureHasNoGpuTypes) {
    capture_counters_t counters;
    counters.counter_names = {"cpu_cycles"};
    // The same name comes from both sources and is classified as a cpu each time, so nothing
    // passes the GPU filter.
    EXPECT_TRUE(collect_gpu_device_types({record_named("cpu_cycles", counter_mode_t::per_core)}, counters, classify)
                    .empty());
}

}  // namespace
}  // namespace corlith::xml
