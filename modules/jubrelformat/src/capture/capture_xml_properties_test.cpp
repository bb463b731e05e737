/*
 * Checks how capture properties are built and reclustered, mostly by passing short XML texts
 * through the real parsers and comparing the resulting fields. Small helpers turn text into
 * descriptions, look up stored counters and turn an expected codec exception into its message. The
 * reclustering tests skip the XML and start from properties put together by hand, so that cluster
 * names and CPU maps can be chosen freely. Each test makes its own input and shares no state with
 * the others.
 */
#include "jubrelformat/capture/capture_xml_properties.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/xml/events_xml_reader.h"

namespace corlith::jubrelformat::capture {
namespace {

// Supplies a root element with an accepted version, type and protocol, so a test writes only what
// it is about: attributes go on the root, body inside it. A text that does not parse is reported
// with its content, but the function still goes on.
captured_xml_t captured_from(const std::string& body, const std::string& attributes = "") {
    tinyxml2::XMLDocument document;
    const std::string text = R"(<captured version="1" type="perf" protocol="969" )" + attributes + ">" + body +
                             "</captured>";
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    // The document is destroyed on return, so the parsed description has to own its strings.
    return parse_captured_xml(document);
}

xml::events_xml_t events_from(const std::string& text) {
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return xml::read_events_xml(document);
}

// One cluster name has a canonical form and the other has none, which covers both outcomes of the
// name conversion. CPUs 0 and 1 belong to cluster 0, CPUs 2 and 3 to cluster 1.
xml::capture_counters_t two_clusters() {
    xml::capture_counters_t counters;
    counters.cluster_names = {{0, "ORVANEv8_Calveth_Cadlo"}, {1, "Big cores"}};
    counters.cpu_clusters = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
    counters.other_warnings = {{"Mostek Setup", "perf is restricted"}, {"Lost", "some events"}};
    return counters;
}

// A missing key throws and so fails the test. The reference points into properties, which must
// outlive it; do not pass a temporary.
const counter_record_t& stored(const capture_xml_properties_t& properties, std::int32_t key) {
    return properties.counters.at(mostek_key_t{key}).record;
}

// Gives the message of the exception after checking its code. When nothing is thrown the result is
// "accepted", which equals none of the expected messages, so the caller's comparison fails.
std::string failure_of(const captured_xml_t& captured, const xml::capture_counters_t& counters,
                       const xml::events_xml_t& events, codec_error_code_t code) {
    try {
        (void)build_capture_xml_properties(captured, counters, events);
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), code);
        return error.what();
    }
    return "accepted";
}

TEST(CaptureXmlProperties, BuildsFromTheThreeDescriptions) {
    // The raw string needs the delimiter X because the regex attribute contains a closing
    // parenthesis followed by a quote, which would end a plain raw string. Counter 1 names cluster
    // 7, which does not exist, to show that the recorded number is dropped.
    const captured_xml_t captured = captured_from(R"X(
  <target name="board" cores="4" gpu_cores="6" off_cpu_profiling="yes"/>
  <gpus><gpu id="0x1234"/></gpus>
  <counters>
    <counter key="1" type="ORVANEv8_Calveth_Cadlo_cnt0" event="0x11" cluster="7"/>
    <counter key="2" type="Big cores_ccnt"/>
    <counter key="3" type="sched_switch" tracepoint="sched/sched_switch" regex="prev_pid=([0-9]+)"/>
    <counter key="4" type="ORVANE_Vantor-G00_CYCLES"/>
    <counter key="5" type="net_bytes"/>
  </counters>)X",
                                                  R"(product="12" product_tag="nightly" backtrace_processing="perf")");
    // Only event 0x11 is described, so counter 1 alone takes its title and name from the
    // catalogue; its type is the name of the counter set followed by 0.
    const xml::events_xml_t events = events_from(R"(<events>
  <category name="Core" per_cpu="yes">
    <counter_set name="ORVANEv8_Calveth_Cadlo_cnt" count="6"/>
    <event event="0x11" title="Core" name="Cycles" units="cycles"/>
  </category>
</events>)");
    const capture_xml_properties_t properties = build_capture_xml_properties(captured, two_clusters(), events);

    EXPECT_EQ(properties.capture_protocol_type, capture_protocol_type_t::perf);
    EXPECT_EQ(properties.protocol_version, 969);
    EXPECT_EQ(properties.product_version, 12);
    EXPECT_EQ(properties.product_tag, "nightly");
    EXPECT_EQ(properties.core_count, 4);
    EXPECT_EQ(properties.target_name, "board");
    EXPECT_TRUE(properties.off_cpu_profiling);
    EXPECT_TRUE(properties.backtrace_processing);
    // Cluster names made canonical; the CPU map taken over.
    EXPECT_EQ(properties.cluster_names, (cluster_name_map_t{{0, "Calveth-Cadlo"}, {1, "Big cores"}}));
    // Only reclustering fills the previous names.
    EXPECT_TRUE(properties.previous_cluster_names.empty());
    EXPECT_EQ(properties.cpu_clusters, (cpu_cluster_map_t{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(properties.other_warnings.size(), 2U);
    EXPECT_EQ(properties.other_warnings.find("Lost")->second, "some events");

    ASSERT_EQ(properties.counters.size(), 5U);
    // Resolved through the catalogue, with the cluster of its core (not the
    // cluster captured.xml gave).
    const counter_record_t& cycles = stored(properties, 1);
    EXPECT_EQ(cycles.common.basic_properties.title, "Core");
    EXPECT_EQ(cycles.common.basic_properties.name, "Cycles");
    EXPECT_EQ(cycles.cluster_no, cluster_no_t{0});
    EXPECT_EQ(cycles.common.basic_properties.device_type.basic_device_type, basic_device_type_t::cpu);
    EXPECT_EQ(cycles.common.mode, counter_mode_t::per_core);
    // Comes from cores="4" of the target, while the GPU counter below gets its 6 from gpu_cores.
    EXPECT_EQ(cycles.common.basic_properties.core_count, 4U);
    // "Big cores" has no canonical form, so base name and cluster name are compared unchanged.
    EXPECT_EQ(stored(properties, 2).cluster_no, cluster_no_t{1});
    EXPECT_FALSE(stored(properties, 3).cluster_no.has_value());  // no counter suffix
    // A GPU counter: per GPU core.
    const counter_record_t& gpu = stored(properties, 4);
    EXPECT_EQ(gpu.common.basic_properties.device_type, (device_type_t{basic_device_type_t::gpu, "Vantor-G00"}));
    EXPECT_EQ(gpu.common.mode, counter_mode_t::per_core);
    EXPECT_EQ(gpu.common.basic_properties.core_count, 6U);
    EXPECT_EQ(stored(properties, 5).common.mode, counter_mode_t::system_wide);
    // A system-wide counter has a core count of 1, however many cores the target has.
    EXPECT_EQ(stored(properties, 5).common.basic_properties.core_count, 1U);

    // The tracepoint counter: indexed both ways, pattern compiled.
    EXPECT_EQ(properties.tracepoints_by_full_name.at("sched/sched_switch"), mostek_key_t{3});
    EXPECT_EQ(properties.tracepoints_by_event_name.at("sched_switch"), mostek_key_t{3});
    const analysis::counter_definition_t& traced = properties.counters.at(mostek_key_t{3});
    // An assertion that ends the test, since the pattern is dereferenced on the next line.
    ASSERT_NE(traced.ftrace_regex, nullptr);
    EXPECT_TRUE(boost::regex_search(std::string("prev_pid=42"), *traced.ftrace_regex));
    EXPECT_EQ(properties.counters.at(mostek_key_t{1}).ftrace_regex, nullptr);
    // Copies share the compiled pattern.
    const capture_xml_properties_t copy = properties;
    // Compares addresses and not pattern texts, so a copy that compiled the pattern again would
    // fail.
    EXPECT_EQ(copy.counters.at(mostek_key_t{3}).ftrace_regex.get(), traced.ftrace_regex.get());

    // GPU id 0x1234 and the counter name both name a product of the build's
    // table; the highest generation is kept.
    EXPECT_GT(properties.max_gpu_generation, 0);
    // Passing a table of its own lets the test expect an exact generation; against the build's
    // table it can only ask for more than 0.
    const xml::gpu_product_table_t one_row({{5, "Vantor-Q9", "Vantor-Quux", {0x1004}}});
    EXPECT_EQ(build_capture_xml_properties(captured, two_clusters(), events, one_row).max_gpu_generation, 5);
    // Neither the GPU id nor any counter name matches this row, so the generation stays at its
    // starting value of 0.
    const xml::gpu_product_table_t unrelated({{6, "Vantor-Q9", "Vantor-Quux", {0x0ABC}}});
    EXPECT_EQ(build_capture_xml_properties(captured, two_clusters(), events, unrelated).max_gpu_generation, 0);
}

TEST(CaptureXmlProperties, ClusterNumbers) {
    // Counters 1 to 3 name one core in two spellings and with three suffixes; counter 4 names a
    // core that no cluster below carries.
    const captured_xml_t captured = captured_from(R"(<counters>
    <counter key="1" type="ORVANEv8_Calveth_Brisk_cnt0" cluster="1"/>
    <counter key="2" type="ORVANEv8_Calveth_Brisk_freq"/>
    <counter key="3" type="Calveth-Brisk_user"/>
    <counter key="4" type="ORVANEv8_Calveth_Cadlo_cnt1"/>
  </counters>)");
    // One cluster: no counter has a cluster, whatever captured.xml said.
    xml::capture_counters_t one;
    one.cluster_names = {{0, "ORVANEv8_Calveth_Brisk"}};
    const capture_xml_properties_t single = build_capture_xml_properties(captured, one, {});
    for (const auto& [key, definition] : single.counters) {
        EXPECT_FALSE(definition.record.cluster_no.has_value()) << definition.record.common.counter_name;
    }
    // Two clusters of one canonical core: the smaller id.
    xml::capture_counters_t same;
    // Ids 1 and 3 both become "Calveth-Brisk". Id 3 is written first, so a result of 1 shows that
    // the order of the ids decides and not the order of the text.
    same.cluster_names = {{3, "ORVANEv8_Calveth_Brisk"}, {1, "Calveth-Brisk"}, {5, "Other cores"}};
    const capture_xml_properties_t properties = build_capture_xml_properties(captured, same, {});
    EXPECT_EQ(stored(properties, 1).cluster_no, cluster_no_t{1});
    EXPECT_EQ(stored(properties, 2).cluster_no, cluster_no_t{1});
    EXPECT_EQ(stored(properties, 3).cluster_no, cluster_no_t{1});
    // The suffix is recognised here, but no cluster has the core's name.
    EXPECT_FALSE(stored(properties, 4).cluster_no.has_value());
    // The core name alone, without a counter suffix, finds nothing although clusters 1 and 3 carry
    // that core.
    EXPECT_EQ(find_counter_cluster("ORVANEv8_Calveth_Brisk", properties.cluster_names), std::nullopt);
}

TEST(CaptureXmlProperties, TracepointNames) {
    const auto build = [](const std::string& counters) {
        return build_capture_xml_properties(captured_from("<counters>" + counters + "</counters>"), {}, {});
    };
    // The index by full name changes in document order: sched/sched_switch goes to key 2,
    // irq/irq_handler_entry to key 2, then sched/sched_switch moves to key 3.
    const capture_xml_properties_t properties = build(R"(
    <counter key="1" type="a" tracepoint="a/b/c"/>
    <counter key="2" type="first" tracepoint="sched/sched_switch"/>
    <counter key="2" type="second" tracepoint="irq/irq_handler_entry" regex="("/>
    <counter key="3" type="third" tracepoint="sched/sched_switch"/>)");
    EXPECT_EQ(properties.tracepoints_by_full_name.at("a/b/c"), mostek_key_t{1});
    // Only the first slash separates group and event, so the rest keeps its own slash.
    EXPECT_EQ(properties.tracepoints_by_event_name.at("b/c"), mostek_key_t{1});
    // Two counters of one key: the first is stored, the second (whose pattern
    // is never compiled) still updates the indexes; the last tracepoint wins.
    EXPECT_EQ(stored(properties, 2).common.counter_name, "first");
    EXPECT_EQ(properties.tracepoints_by_full_name.at("irq/irq_handler_entry"), mostek_key_t{2});
    EXPECT_EQ(properties.tracepoints_by_full_name.at("sched/sched_switch"), mostek_key_t{3});
    EXPECT_EQ(properties.tracepoints_by_event_name.at("sched_switch"), mostek_key_t{3});
    // Four elements with three different keys.
    EXPECT_EQ(properties.counters.size(), 3U);

    // The slash is missing, comes first, comes last, or is the whole name.
    for (const char* name : {"sched_switch", "/sched_switch", "sched/", "/"}) {
        const captured_xml_t captured =
            captured_from(std::string(R"(<counters><counter key="1" type="x" tracepoint=")") + name +
                          "\"/></counters>");
        // The message is the specific text, a colon and the general text of the error code; the
        // other failure tests rely on the same form.
        EXPECT_EQ(failure_of(captured, {}, {}, codec_error_code_t::invalid_counter_xml_element),
                  "Invalid ftrace 'tracepoint' field expects full name for event: Invalid counter xml element")
            << name;
    }
}

TEST(CaptureXmlProperties, BadPatternNamesTheCounter) {
    // The tracepoint "a/b" is well formed, so the unclosed group in the pattern is what fails. The
    // key occurs once, so unlike the duplicate in the test above, this pattern does get compiled.
    const captured_xml_t captured =
        captured_from(R"(<counters><counter key="9" type="my_trace" tracepoint="a/b" regex="("/></counters>)");
    const std::string message = failure_of(captured, {}, {}, codec_error_code_t::invalid_ftrace_counter_regex);
    // Only the beginning and the end are compared, which leaves the text between them open.
    EXPECT_TRUE(message.starts_with("ftrace counter 'my_trace' with pattern '('")) << message;
    EXPECT_TRUE(message.ends_with(": Invalid regex was specified for ftrace counter")) << message;
}

TEST(CaptureXmlProperties, SpeDescriptions) {
    const xml::events_xml_t events = events_from(R"(<events><spe id="core-a" name="Core A"/>
<spe id="core-b" name="Core B"/></events>)");
    // The ids refer to events.xml, and the keys 7 and 8 become the keys of the result.
    const captured_xml_t captured =
        captured_from(R"(<counters><spe id="core-a" key="7"/><spe id="core-b" key="8"/></counters>)");
    const capture_xml_properties_t properties = build_capture_xml_properties(captured, {}, events);
    ASSERT_EQ(properties.spe_descriptions.size(), 2U);
    EXPECT_EQ(properties.spe_descriptions.at(7).name, "Core A");
    EXPECT_EQ(properties.spe_descriptions.at(8).name, "Core B");

    const captured_xml_t missing = captured_from(R"(<counters><spe id="core-c" key="7"/></counters>)");
    const std::string expected = "References SPE description that is missing from events.xml: Invalid captured.xml contents";
    EXPECT_EQ(failure_of(missing, {}, events, codec_error_code_t::invalid_captured_xml), expected);
    // Also when the capture has no events.xml (an empty catalogue).
    EXPECT_EQ(failure_of(missing, {}, {}, codec_error_code_t::invalid_captured_xml), expected);

    // Both ids exist in the catalogue, so the lookup succeeds twice and only the second insertion
    // under key 7 can fail.
    const captured_xml_t shared_key =
        captured_from(R"(<counters><spe id="core-a" key="7"/><spe id="core-b" key="7"/></counters>)");
    try {
        (void)build_capture_xml_properties(shared_key, {}, events);
        // Reached only when nothing was thrown; without it the test would pass without having
        // checked anything.
        ADD_FAILURE() << "two sources with one key accepted";
    } catch (const assertion_failure_t& failure) {
        // The text is the checked expression itself, so renaming that variable in the build
        // changes what is expected here.
        EXPECT_STREQ(failure.what(), "inserted");
    }
}

// Makes old properties without any XML. The names must be given in canonical form, because nothing
// converts them here. No CPU map in these tests has 99 entries, so a core count copied by the
// reclustering would be noticed.
capture_xml_properties_t clustered(const cluster_name_map_t& names, const cpu_cluster_map_t& cpus) {
    capture_xml_properties_t properties;
    properties.cluster_names = names;
    properties.cpu_clusters = cpus;
    properties.core_count = 99;
    // Two counters belong to different cores, and the third names no core and never gets a
    // cluster.
    for (const auto& [key, name] : std::map<std::int32_t, std::string>{
             {1, "ORVANEv8_Calveth_Brisk_cnt0"}, {2, "ORVANEv8_Calveth_Cadlo_cnt0"}, {3, "net_bytes"}}) {
        counter_record_t record;
        record.key = mostek_key_t{key};
        record.common.counter_name = name;
        // Follows the build: fewer than two clusters means no numbers.
        record.cluster_no = names.size() < 2 ? std::nullopt : find_counter_cluster(name, names);
        (void)analysis::counter_definition_map_insert(properties.counters, record);
    }
    return properties;
}

TEST(CaptureXmlProperties, ReclusteringOneClusterBeforeAndAfter) {
    // The old id 4 and the new id 0 differ, so the previous name must be filed under the new id.
    const capture_xml_properties_t old = clustered({{4, "Calveth-Brisk"}}, {{0, 4}, {1, 4}});
    const capture_xml_properties_t result = recluster_capture_xml_properties(old, {{0, "Renamed"}}, {{0, 0}, {1, 0}, {2, 0}});
    EXPECT_EQ(result.previous_cluster_names, (cluster_name_map_t{{0, "Calveth-Brisk"}}));
    EXPECT_EQ(result.cluster_names, (cluster_name_map_t{{0, "Renamed"}}));
    // Two CPUs before and three now: the count follows the new CPU map.
    EXPECT_EQ(result.core_count, 3);
    // Nothing had a cluster before and there is one cluster now.
    for (const auto& [key, definition] : result.counters) {
        EXPECT_FALSE(definition.record.cluster_no.has_value());
    }
    EXPECT_EQ(old.core_count, 99);  // the old properties are untouched
}

TEST(CaptureXmlProperties, ReclusteringSplitsAndMergesClusters) {
    const capture_xml_properties_t old =
        clustered({{0, "Calveth-Brisk"}, {1, "Calveth-Cadlo"}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}});
    // Confirms the starting point; the Cadlo counter starts in cluster 1 by the same rule.
    EXPECT_EQ(stored(old, 1).cluster_no, cluster_no_t{0});

    // New cluster 10 gathers a CPU of old cluster 0, 11 CPUs of both old
    // clusters; CPUs 4 and 5 are new.
    const capture_xml_properties_t result = recluster_capture_xml_properties(
        old, {{10, "little"}, {11, "mixed"}}, {{0, 10}, {1, 11}, {2, 11}, {3, 11}, {4, 11}, {5, 10}});
    // Cluster 10 was cluster 0; cluster 11 collected two old clusters and
    // gets no previous name.
    EXPECT_EQ(result.previous_cluster_names, (cluster_name_map_t{{10, "Calveth-Brisk"}}));
    // One for each entry of the new CPU map, including CPUs 4 and 5, which no old cluster had.
    EXPECT_EQ(result.core_count, 6);
    // Found through the previous name of the new cluster 10.
    EXPECT_EQ(stored(result, 1).cluster_no, cluster_no_t{10});
    // This counter had cluster 1 before. Neither "little" nor "mixed" is its core, and the only
    // previous name is "Calveth-Brisk", so the old number is dropped and not kept.
    EXPECT_FALSE(stored(result, 2).cluster_no.has_value());
    EXPECT_FALSE(stored(result, 3).cluster_no.has_value());

    // New names that carry the core names are found first.
    const capture_xml_properties_t direct = recluster_capture_xml_properties(
        old, {{5, "Calveth-Cadlo"}, {6, "Calveth-Brisk"}}, {{0, 6}, {1, 6}, {2, 5}, {3, 5}});
    // The new ids are in the opposite order to the old ones: the Brisk counter moves from 0 to 6
    // and the Cadlo counter from 1 to 5.
    EXPECT_EQ(stored(direct, 1).cluster_no, cluster_no_t{6});
    EXPECT_EQ(stored(direct, 2).cluster_no, cluster_no_t{5});
}

TEST(CaptureXmlProperties, ReclusteringWithoutOldClusters) {
    // No names and no CPUs, so none of the three counters starts with a number.
    const capture_xml_properties_t old = clustered({}, {});
    const capture_xml_properties_t result =
        recluster_capture_xml_properties(old, {{0, "Calveth-Brisk"}, {1, "Calveth-Cadlo"}}, {{0, 0}, {1, 1}});
    // No old cluster and nothing assigned: every counter stays without one.
    for (const auto& [key, definition] : result.counters) {
        // The new names do match the cores of counters 1 and 2, so this holds only because the
        // function returns before assigning.
        EXPECT_FALSE(definition.record.cluster_no.has_value());
    }
    // Neither CPU is in the old map, so there is no old cluster to take a name from.
    EXPECT_TRUE(result.previous_cluster_names.empty());
    // The count is set before the early return, so it is right in this case too.
    EXPECT_EQ(result.core_count, 2);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
