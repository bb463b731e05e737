/*
 * Tests the counters.xml writer together with the reader that loads the file back. The helpers
 * build descriptions with known contents, and the tests then compare the model that was read, or
 * the exact text of the file, with what was put in. Failure tests check both the message and what
 * is left in the document afterwards, and the reader is also given handwritten bodies that the
 * writer would not produce. The last test kills a process while it saves and expects a whole
 * document on disk.
 */
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "core/xml/counter_xml.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

using db::read::db_counters_metadata_t;
using db::write::db_counter_metadata_writer_t;
using db::write::metric_event_entry_t;

// The tests use VM 0 throughout because the reader rejects a file that names VM 1.
constexpr vm_uid_t vm0{0};
// There is no line break at the end: the root element follows the declaration directly in the
// saved file, and the exact comparisons depend on that.
constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A description that sets every field the file carries to a value other
/// than its default.
counter_record_t full_description() {
    counter_record_t record;
    counter_basic_properties_t& basic = record.common.basic_properties;
    // Quotes, an ampersand and angle brackets come back intact only if the writer escapes them and
    // the reader undoes it.
    basic.title = "CPU \"Activity\" & <more>";
    basic.name = "Activity";
    basic.description = "What the cores do";
    basic.units = "%";
    // The first colour is 0 on purpose. If the writer left it out, the reader would stop there and
    // all three activities would be lost. The last colour uses the top byte to cover the full 32
    // bits.
    basic.activities = {{"Idle", 0}, {"Busy", 0x00ff00}, {"Wait", 0x7f000001}};
    // 0.1 has no exact binary form, so it survives the round trip only if enough digits are
    // written.
    basic.multiplier = 0.1;
    basic.device_type = device_type_t{basic_device_type_t::cpu, "Cortex-A78"};
    basic.counter_class = counter_class_t::activity;
    basic.counter_display = counter_display_t::hertz;
    basic.graph_rendering_type = graph_rendering_type_t::heatmap;
    basic.series_composition = series_composition_t::log10;
    basic.colour = 0x12345678;
    basic.is_process_counter = is_process_counter_t::yes;
    basic.core_count = 8;
    basic.average_cores = true;
    basic.average_selection = true;
    basic.percentage = true;
    record.common.counter_name = "armv8_cortex_a78_cnt0";
    record.common.ftrace_regex = "x=(\\d+)";
    record.common.ftrace_tracepoint_name = "power/cpu_idle";
    record.common.ftrace_tracepoint_field = "state";
    // This code needs more than 32 bits and would be cut short by a 32-bit conversion on either
    // side.
    record.common.event_code = 0x1234567890ULL;
    record.common.mode = counter_mode_t::per_core;
    record.common.derived = true;
    record.common.metric = true;  // not written
    record.device_instance = "gpu0";
    record.key = mostek_key_t{99};  // not written
    record.energy_counter_type = energy_counter_type_t::power;
    record.cluster_no = cluster_no_t{2};
    record.ebs_count = 10000;
    record.alignment_supported = true;
    record.selected = true;
    record.from_ftrace = true;
    record.hidden_by_default = true;
    record.dynamic = true;
    // False is the telling value here, since a missing attribute reads as true.
    record.available_in_live = false;
    record.high_resolution = true;
    return record;
}

/// What `record` reads back as: the two fields the file does not carry are
/// at their defaults.
counter_record_t as_read_back(counter_record_t record) {
    // The key is not lost in the file. It stands in the "vm" child and comes back as the key of
    // the model's map, not as part of the description.
    record.key = mostek_key_t{0};
    record.common.metric = false;
    return record;
}

// The name is the only difference between two results of this helper, so comparing them shows
// whether targets were mixed up. The condition bit stays undefined, which covers an attribute that
// is left out.
spe_target_description_t spe_description(const std::string& name) {
    spe_target_description_t description;
    description.name = name;
    description.addresses[0] = {spe_address_packet_description_t::type_t::instruction, "PC", "program counter"};
    // The empty description is left out of the file and has to read back as empty.
    description.addresses[3] = {spe_address_packet_description_t::type_t::physical, "PA", ""};
    description.counters[0] = {spe_counter_packet_description_t::type_t::latency, "Total", "", "cycles"};
    // The index is larger than a byte, so a narrowing of it would show.
    description.data_sources[0x1ff] = {"DRAM", "memory"};
    spe_event_packet_description_t event;
    event.filter_bit = bit_t{3};
    event.show_by_default = spe_event_packet_description_t::show_by_default_t::set;
    event.set_mode = spe_event_packet_description_t::set_mode_t::neutral;
    event.condition_inverted = true;
    event.name = "Retired";
    event.description = "The operation retired";
    event.ratio_label = "ratio";
    event.set_label = "retired";
    event.clear_label = "not retired";
    event.valid_op_types = {{spe_valid_op_type_t::op_clazz_t::load_store, 0x01, 0x01},
                            {spe_valid_op_type_t::op_clazz_t::branch, 0x00, 0x00}};
    description.events[bit_t{1}] = event;
    return description;
}

/// A metric processor that knows two PMU events.
std::optional<db::write::metric_event_namer_t> fake_lookup(std::string_view counter_name) {
    // Any other counter name gives no namer at all, which is a different case from a namer that
    // gives an empty name for an unknown code.
    if (counter_name != "armv8_cortex_a78_metric_ipc") {
        return std::nullopt;
    }
    return [](std::uint64_t code) -> std::string {
        switch (code) {
            case 0x11:
                return "CPU_CYCLES";
            case 0x08:
                return "INST_RETIRED";
            default:
                return "";
        }
    };
}

/// The DEBUG lines of metrics whose processor was not found.
std::vector<std::string> unresolved_metric_lines(const logging::recording_log_sink_t& sink) {
    std::vector<std::string> lines;
    for (const std::string& line : sink.texts(logging::log_level_t::debug)) {
        // Other debug lines are skipped, so the counts in the tests depend only on the message
        // from add_metric.
        if (line.starts_with("Failed to find metric processor for ")) {
            lines.push_back(line);
        }
    }
    return lines;
}

counter_record_t metric_description() {
    counter_record_t record;
    record.common.basic_properties.title = "IPC";
    record.common.basic_properties.name = "Instructions per cycle";
    record.common.counter_name = "armv8_cortex_a78_metric_ipc";
    record.common.mode = counter_mode_t::per_core;
    // Four cores allow device numbers 0 to 3, so the noted maximum of 3 in the round-trip test is
    // the highest that the reader accepts.
    record.common.basic_properties.core_count = 4;
    record.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
    return record;
}

// Writes one counter of each kind into one file and reads it back, so a kind that disturbs its
// neighbours would also be noticed.
TEST(CountersXml, EveryKindRoundTrips) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    const counter_record_t static_description = full_description();
    counter_basic_properties_t annotation = full_description().common.basic_properties;
    // With a core count above 0 the writer would add a mode. At 0 the element carries the base
    // attributes only, and max_device_no must then be 0 as well.
    annotation.core_count = 0;
    annotation.device_type.basic_device_type = basic_device_type_t::system_wide;
    const spe_target_description_t spe_a = spe_description("A78");
    const spe_target_description_t spe_b = spe_description("A55");

    db_counter_metadata_writer_t writer(fake_lookup);
    writer.add_static_counter(vm0, mostek_key_t{12}, static_description, 7);
    writer.add_userspace_annotation_counter(vm0, annotation_series_key_t{5}, annotation, 0);
    writer.add_kernel_annotation_counter(vm0, annotation_series_key_t{5}, annotation, 0);
    // The view covers three characters of a longer literal. Writing up to the terminator would
    // give "fps-and-more" instead of the expected "fps".
    writer.add_atrace_counter(vm0, 7, std::string_view("fps-and-more", 3), 0);
    const mostek_key_t metric_key{40};
    // Key 41 is noted but no metric is added for it, so its maximum has to stay out of the file
    // without harm.
    const mostek_key_t keys[] = {metric_key, mostek_key_t{41}};
    writer.note_metric_max_device_no(vm0, keys, 3);
    // The lower number comes second to show that the maximum is kept and not the latest value.
    writer.note_metric_max_device_no(vm0, keys, 1);
    // One event of each accepted type. The last has a code beyond 32 bits, a negative key and no
    // name in fake_lookup.
    const metric_event_entry_t events[] = {
        {0x11, metric_event_mostek_key_t{101}, metric_event_type_t::cycle_counter},
        {0x08, metric_event_mostek_key_t{102}, metric_event_type_t::event},
        {0x1234567890ULL, metric_event_mostek_key_t{-3}, metric_event_type_t::return_counter},
    };
    writer.add_metric(vm0, metric_key, metric_description(), mostek_key_t{101}, 100000, 0, true, events,
                      {{0x08, 101}});
    writer.add_spe_target(vm0, 0, spe_a);
    writer.add_spe_target(vm0, 1, spe_a);
    // The repeated pair must not produce a second "vm" child, since the reader rejects a duplicate
    // SPE device.
    writer.add_spe_target(vm0, 1, spe_a);
    writer.add_spe_target(vm0, 2, spe_b);
    writer.save(dir.path());

    const std::string text = read_text(dir / "counters.xml");
    // Zero is written for strobe_period and not left out. The fragment also pins the order of the
    // attributes, with max_device_no after ebs_based.
    EXPECT_NE(text.find(R"(<vm vm="0" key="40" sampling_event_key="101" sample_period="100000" strobe_period="0" )"
                        R"(ebs_based="true" max_device_no="3">)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(activity1="Idle" activity_color1="0x00000000" activity2="Busy")"), std::string::npos);
    EXPECT_NE(text.find(R"(<spe><description id="A78" name="A78">)"), std::string::npos);

    const db_counters_metadata_t model(dir.path());
    ASSERT_EQ(model.static_counters.size(), 1U);
    const auto& static_entry = model.static_counters.at(mostek_key_t{12}).at(vm0);
    // The title with its special characters, the multiplier and the wide event code are all
    // covered by this one comparison of the whole record.
    EXPECT_EQ(*static_entry.descriptor, as_read_back(static_description));
    // Device 7 is the last one allowed for the 8 cores of the description.
    EXPECT_EQ(static_entry.max_device_no, 7U);
    ASSERT_EQ(static_entry.descriptor->common.basic_properties.activities.size(), 3U);

    // Both kinds were written with key 5, and each must turn up in its own map with a single
    // entry.
    for (const auto* counters : {&model.userspace_annotation_counters, &model.kernel_annotation_counters}) {
        ASSERT_EQ(counters->size(), 1U);
        EXPECT_EQ(*counters->at(annotation_series_key_t{5}).at(vm0).descriptor, annotation);
    }
    ASSERT_EQ(model.atrace_counters.size(), 1U);
    EXPECT_EQ(*model.atrace_counters.at(7).at(vm0).name, "fps");

    ASSERT_EQ(model.metrics.size(), 1U);
    EXPECT_EQ(model.metrics[0].counter_record, as_read_back(metric_description()));
    const auto& sampling = model.metrics[0].per_vm.at(vm0);
    EXPECT_EQ(sampling.key, metric_key);
    EXPECT_EQ(sampling.sampling_event_key, 101U);
    EXPECT_EQ(sampling.sample_period, 100000U);
    EXPECT_EQ(sampling.strobe_period, 0U);
    EXPECT_TRUE(sampling.ebs_based);
    using event_t = db_counters_metadata_t::metric_event_t;
    // Only code 0x08 had an entry in the cycle keys, so it alone has a normalization key. The
    // event without a name reads back with an empty one.
    const std::unordered_map<std::uint64_t, event_t> expected_events = {
        {0x11, {"CPU_CYCLES", metric_event_mostek_key_t{101}, metric_event_type_t::cycle_counter, std::nullopt}},
        {0x08, {"INST_RETIRED", metric_event_mostek_key_t{102}, metric_event_type_t::event, 101U}},
        {0x1234567890ULL, {"", metric_event_mostek_key_t{-3}, metric_event_type_t::return_counter, std::nullopt}},
    };
    EXPECT_EQ(sampling.events, expected_events);

    ASSERT_EQ(model.spe_targets.size(), 1U);
    const auto& devices = model.spe_targets.at(vm0);
    ASSERT_EQ(devices.size(), 3U);
    EXPECT_EQ(*devices.at(0), spe_a);
    EXPECT_EQ(*devices.at(2), spe_b);
    // These compare the pointers and not the contents: devices 0 and 1 were added with the same
    // object and share one description after reading, while device 2 has another.
    EXPECT_EQ(devices.at(0), devices.at(1));
    EXPECT_NE(devices.at(0), devices.at(2));
}

// Compares the whole file byte by byte, so a change in attribute order, in a default or in what is
// left out shows up here even if the reader would accept it.
TEST(CountersXml, CompactGolden) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    db_counter_metadata_writer_t writer;
    // Only three texts are set, so the expected line shows which attributes appear for a
    // description at its defaults: the enumerated ones, the mode and is_available_live.
    counter_record_t cycles;
    cycles.common.basic_properties.title = "Cycles";
    cycles.common.basic_properties.name = "cycles";
    cycles.common.counter_name = "cpu_cycles";
    // The signed key -1 must appear as "-1", while the unsigned annotation key below appears as
    // 4294967294.
    writer.add_static_counter(vm0, mostek_key_t{-1}, cycles, 0);
    counter_basic_properties_t annotation;
    annotation.title = "Frames";
    annotation.core_count = 4;
    annotation.counter_class = counter_class_t::activity;
    annotation.counter_display = counter_display_t::average;
    annotation.activities = {{"Off", 0}};
    writer.add_userspace_annotation_counter(vm0, annotation_series_key_t{0xfffffffeU}, annotation, 3);
    // The same description is reused without cores, and both "cores" and "mode" must disappear
    // from the second annotation.
    annotation.core_count = 0;
    writer.add_kernel_annotation_counter(vm0, annotation_series_key_t{2}, annotation, 0);
    // An empty name gives an element without a name attribute, not one with an empty value.
    writer.add_atrace_counter(vm0, 9, "", 0);
    spe_target_description_t spe;
    spe.name = "N";
    // Bit 63 is the highest valid one. Its event also comes first in the expected text because the
    // writer sorts events by bit and bit_t::none sorts after 63.
    spe.events[bit_t{63}].name = "E";
    // An event whose bits are all undefined carries none of the bit
    // attributes.
    spe.events[bit_t::none].name = "U";
    writer.add_spe_target(vm0, 5, spe);
    writer.save(dir.path());
    EXPECT_EQ(read_text(dir / "counters.xml"),
              std::string(declaration) +
                  "<counters>"
                  "<static_counter title=\"Cycles\" name=\"cycles\" devtype_basic=\"system-wide\" class=\"delta\" "
                  "display=\"accumulate\" rendering_type=\"filled\" series_composition=\"stacked\" proc=\"maybe\" "
                  "counter=\"cpu_cycles\" mode=\"system-wide\" is_available_live=\"true\">"
                  "<vm vm=\"0\" key=\"-1\" max_device_no=\"0\"/></static_counter>"
                  "<userspace_annotation_counter title=\"Frames\" devtype_basic=\"system-wide\" class=\"activity\" "
                  "display=\"average\" rendering_type=\"filled\" series_composition=\"stacked\" proc=\"maybe\" "
                  "cores=\"4\" activity1=\"Off\" activity_color1=\"0x00000000\" mode=\"per-core\">"
                  "<vm vm=\"0\" key=\"4294967294\" max_device_no=\"3\"/></userspace_annotation_counter>"
                  "<kernel_annotation_counter title=\"Frames\" devtype_basic=\"system-wide\" class=\"activity\" "
                  "display=\"average\" rendering_type=\"filled\" series_composition=\"stacked\" proc=\"maybe\" "
                  "activity1=\"Off\" activity_color1=\"0x00000000\">"
                  "<vm vm=\"0\" key=\"2\" max_device_no=\"0\"/></kernel_annotation_counter>"
                  "<atrace_counter><vm vm=\"0\" key=\"9\" max_device_no=\"0\"/></atrace_counter>"
                  "<spe><description id=\"N\" name=\"N\">"
                  "<event bit=\"63\" show-by-default=\"ratio\" set-mode=\"negative\" name=\"E\"/>"
                  "<event show-by-default=\"ratio\" set-mode=\"negative\" name=\"U\"/></description>"
                  "<vm vm=\"0\" device_no=\"5\"/></spe>"
                  "</counters>");
}

TEST(CountersXml, EmptyWriterSavesDeclarationAndEmptyRoot) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    db_counter_metadata_writer_t writer;
    writer.save(dir.path());
    // A root without children is written in its short form.
    EXPECT_EQ(read_text(dir / "counters.xml"), std::string(declaration) + "<counters/>");
    // A second save writes the same document (the SPE elements are not kept).
    spe_target_description_t spe = spe_description("S");
    writer.add_spe_target(vm0, 0, spe);
    // The writer is used again after its first save, with a target added in between, and then
    // saved twice without changes.
    writer.save(dir.path());
    writer.save(dir.path());
    const std::string text = read_text(dir / "counters.xml");
    // The first and last position are the same only if the tag does not occur twice. They would
    // also agree if it were missing, which the device count in the next check rules out.
    EXPECT_EQ(text.find("<spe>"), text.rfind("<spe>")) << text;
    EXPECT_EQ(db_counters_metadata_t(dir.path()).spe_targets.at(vm0).size(), 1U);
}

// Covers a metric without known event names, one without any events, and negative sampling keys.
TEST(CountersXml, MetricDetails) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    // The sink is declared before the object that installs it, so it is destroyed after it and
    // stays valid while it is installed.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    // The message about a missing processor is logged at debug level and has to pass the minimum
    // level to reach the sink.
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);

    // Without a metric processor the events carry no names and one DEBUG
    // line names the metric; a key never noted gets no max_device_no.
    db_counter_metadata_writer_t writer;
    counter_record_t description = metric_description();
    const metric_event_entry_t events[] = {{0x11, metric_event_mostek_key_t{7}, metric_event_type_t::event}};
    writer.add_metric(vm0, mostek_key_t{3}, description, mostek_key_t{-2}, 0, 5000, false, events, {});
    // An empty event list is allowed. The missing processor is still reported for it, because the
    // lookup does not depend on the events.
    writer.add_metric(vm0, mostek_key_t{4}, description, mostek_key_t{0}, 0, 0, false, {}, {});
    writer.save(dir.path());
    const std::string text = read_text(dir / "counters.xml");
    // Codes are written in decimal, so 0x11 appears as 17. The event has neither a type, being a
    // plain event, nor a name.
    EXPECT_NE(text.find(R"(<vm vm="0" key="3" sampling_event_key="-2" sample_period="0" strobe_period="5000" )"
                        R"(ebs_based="false"><event code="17" key="7"/></vm>)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("max_device_no"), std::string::npos) << text;
    const std::vector<std::string> debug = unresolved_metric_lines(sink);
    ASSERT_EQ(debug.size(), 2U);
    // Searching backwards from position 0 succeeds only at the very start, so this tests for a
    // prefix. The rest of the line is the printed description and is left open.
    EXPECT_EQ(debug[0].rfind("Failed to find metric processor for { common={ basic_properties={ title=IPC", 0), 0U)
        << debug[0];

    const db_counters_metadata_t model(dir.path());
    ASSERT_EQ(model.metrics.size(), 2U);
    const auto& sampling = model.metrics[0].per_vm.at(vm0);
    // The model holds this key as an unsigned number, so the -2 in the file comes back as
    // 0xfffffffe.
    EXPECT_EQ(sampling.sampling_event_key, 0xfffffffeU);
    EXPECT_FALSE(sampling.ebs_based);
    EXPECT_EQ(sampling.events.at(0x11).name, "");
    EXPECT_TRUE(model.metrics[1].per_vm.at(vm0).events.empty());
}

// The lookup is not replaced here, so names come from the metric definitions themselves.
// MetricDetails covers a counter name that this lookup does not know.
TEST(CountersXml, MetricEventsNamedThroughTheCpuMetricTable) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);

    // The analyser's own lookup: a counter of a known model names its events
    // through the metric's definition, one of an unknown model names none.
    db_counter_metadata_writer_t writer;
    counter_record_t known = metric_description();
    // The two counter names differ in a single letter, Wisk against Wisq, so only the model part
    // decides whether the metric is found.
    known.common.counter_name = "ORVANEv9_kovra_Wisk_metric_frontend_stalled_cycles";
    counter_record_t unknown = metric_description();
    unknown.common.counter_name = "ORVANEv9_kovra_Wisq_metric_frontend_stalled_cycles";
    // The first two codes belong to the metric and the third does not, which shows that a known
    // metric can still leave a single event without a name.
    const metric_event_entry_t events[] = {
        {0x23, metric_event_mostek_key_t{7}, metric_event_type_t::event},
        {0x11, metric_event_mostek_key_t{8}, metric_event_type_t::cycle_counter},
        {0x24, metric_event_mostek_key_t{9}, metric_event_type_t::event},
    };
    writer.add_metric(vm0, mostek_key_t{3}, known, mostek_key_t{8}, 0, 0, false, events, {});
    writer.add_metric(vm0, mostek_key_t{4}, unknown, mostek_key_t{8}, 0, 0, false, events, {});
    writer.save(dir.path());

    const db_counters_metadata_t model(dir.path());
    ASSERT_EQ(model.metrics.size(), 2U);
    const auto& named = model.metrics[0].per_vm.at(vm0).events;
    EXPECT_EQ(named.at(0x23).name, "STALL_FRONTEND");
    EXPECT_EQ(named.at(0x11).name, "CPU_CYCLES");
    EXPECT_EQ(named.at(0x24).name, "");  // not an event of this metric
    // Without a processor even 0x11, which was named for the first metric, has to stay without a
    // name.
    for (const auto& [code, event] : model.metrics[1].per_vm.at(vm0).events) {
        EXPECT_EQ(event.name, "") << code;
    }
    const std::vector<std::string> debug = unresolved_metric_lines(sink);
    // Only the unknown model is reported. An event without a name in a known metric causes no
    // message.
    ASSERT_EQ(debug.size(), 1U);
    EXPECT_NE(debug[0].find("ORVANEv9_kovra_Wisq_metric_frontend_stalled_cycles"), std::string::npos) << debug[0];

    const std::string text = read_text(dir / "counters.xml");
    // 0x23 is 35 in decimal. The plain event goes straight from its key to its name, without a
    // type.
    EXPECT_NE(text.find(R"(<event code="35" key="7" name="STALL_FRONTEND"/>)"), std::string::npos) << text;
}

// Uses a single writer for all failures, so anything that a rejected call left behind would show
// up in the file saved near the end.
TEST(CountersXml, WriterFailures) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    db_counter_metadata_writer_t writer;
    // The wrong event stands second, so the check has to go through the whole list and not just
    // the first entry.
    const metric_event_entry_t events[] = {
        {0x11, metric_event_mostek_key_t{7}, metric_event_type_t::event},
        {0x12, metric_event_mostek_key_t{8}, metric_event_type_t::normalization_cycle_counter},
    };
    try {
        writer.add_metric(vm0, mostek_key_t{3}, metric_description(), mostek_key_t{0}, 0, 0, true, events, {});
        FAIL() << "normalization cycle event accepted";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Unexpected normalization cycle event in the metric event list");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "counters.xml"));

    // Values outside their tables fail and leave no element behind.
    struct case_t {
        const char* message;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(counter_record_t&);
    };
    // Apart from the class, each value is the first one past its table, such as 4 for the four
    // rendering types. The class uses -1 to cover the lower end. Each case starts from a fresh
    // default record, so just one field is wrong at a time.
    const case_t cases[] = {
        {"Invalid basic_device_type_t",
         [](counter_record_t& r) { r.common.basic_properties.device_type.basic_device_type = basic_device_type_t(5); }},
        {"Invalid counter_class_t",
         [](counter_record_t& r) { r.common.basic_properties.counter_class = counter_class_t(-1); }},
        {"Invalid counter_display_t",
         [](counter_record_t& r) { r.common.basic_properties.counter_display = counter_display_t(5); }},
        {"Invalid graph_rendering_type_t",
         [](counter_record_t& r) { r.common.basic_properties.graph_rendering_type = graph_rendering_type_t(4); }},
        {"Invalid series_composition_t",
         [](counter_record_t& r) { r.common.basic_properties.series_composition = series_composition_t(3); }},
        {"Invalid is_process_counter_t",
         [](counter_record_t& r) { r.common.basic_properties.is_process_counter = is_process_counter_t(3); }},
        {"Invalid counter_mode_t", [](counter_record_t& r) { r.common.mode = counter_mode_t(2); }},
        {"Invalid energy_counter_type_t", [](counter_record_t& r) { r.energy_counter_type = energy_counter_type_t(5); }},
    };
    for (const case_t& c : cases) {
        counter_record_t description;
        c.spoil(description);
        try {
            writer.add_static_counter(vm0, mostek_key_t{1}, description, 0);
            ADD_FAILURE() << c.message;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
    }
    spe_target_description_t spe = spe_description("S");
    // Adding the target succeeds because descriptions are checked only when they are written. The
    // error appears in save.
    spe.events[bit_t{1}].condition_bit = bit_t{64};
    writer.add_spe_target(vm0, 0, spe);
    try {
        writer.save(dir.path());
        ADD_FAILURE() << "bit 64 accepted";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Invalid spe_event_packet_description_t::bit_t");
    }
    // The SPE elements are built before the file is written, so the failure leaves no file at all.
    EXPECT_FALSE(std::filesystem::exists(dir / "counters.xml"));
    // The writer holds the address of spe, so the correction reaches it without adding the target
    // again. The same writer must then save successfully, which also shows that the failed attempt
    // left no half-built element.
    spe.events[bit_t{1}].condition_bit = bit_t::none;
    writer.save(dir.path());
    // These two searches show that the elements rejected earlier were removed from the document
    // and not just left incomplete.
    EXPECT_EQ(read_text(dir / "counters.xml").find("static_counter"), std::string::npos);
    EXPECT_EQ(read_text(dir / "counters.xml").find("metric"), std::string::npos);
    EXPECT_EQ(db_counters_metadata_t(dir.path()).spe_targets.at(vm0).at(0)->events.at(bit_t{1}).condition_bit,
              bit_t::none);

    try {
        // The directory does not exist, so here it is the writing of the file that fails. That is
        // reported as a codec exception and not as an assertion failure.
        writer.save(dir / "missing");
        FAIL() << "saved into a missing directory";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::could_not_write_metadata_file);
        EXPECT_NE(std::string(error.what()).find("counters.xml could not be written due to 4"), std::string::npos)
            << error.what();
    }
}

/// Reads `body` inside a "counters" root and gives the failure text, or
/// "ok".
std::string read_failure(const lumetra::testsupport::TempDir& dir, const std::string& body) {
    // Each call replaces counters.xml in the same directory, so a test can run many bodies one
    // after another.
    dir.Write("counters.xml", std::string(declaration) + "<counters>" + body + "</counters>");
    try {
        (void)db_counters_metadata_t(dir.path());
        return "ok";
    } catch (const assertion_failure_t& failure) {
        // A failed assertion must come from the reader's own source file; the same text raised
        // elsewhere would not do.
        EXPECT_NE(failure.location().file_name().find("db_counters_metadata_reader"), std::string_view::npos);
        return failure.what();
    } catch (const codec_exception_t& error) {
        // The prefix tells the two kinds of failure apart, so the expected text in a case also
        // fixes which exception is thrown.
        return std::string("codec: ") + error.what();
    }
}

// Feeds the reader small bodies, with accepted neighbours beside the rejected ones, so that a
// limit moved by one is noticed.
TEST(CountersXml, ReaderChecks) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    const std::string vm_field = "Unexpected VM field in counters.xml";
    const std::string device_field = "Unexpected max_device_no field in counters.xml";
    struct case_t {
        const char* name;
        std::string body;
        std::string expected;
    };
    // Without a core count, or with one core, only device 0 is accepted; with 8 cores, 7 passes
    // and 8 fails. Codes are compared as numbers, so "1" and "0x1" are duplicates. The type is
    // sensitive to case, and an empty type counts as a plain event.
    const case_t cases[] = {
        {"static vm 1", R"(<static_counter><vm vm="1" key="1"/></static_counter>)", vm_field},
        {"annotation vm 1", R"(<kernel_annotation_counter><vm vm="1" key="1"/></kernel_annotation_counter>)",
         vm_field},
        {"atrace vm 1", R"(<atrace_counter><vm vm="1" key="1"/></atrace_counter>)", vm_field},
        {"metric vm 1", R"(<metric><vm vm="1" key="1"/></metric>)", vm_field},
        {"spe vm 1", R"(<spe><description id="a" name="a"/><vm vm="1" device_no="0"/></spe>)", vm_field},
        {"one device", R"(<static_counter><vm key="1" max_device_no="1"/></static_counter>)", device_field},
        {"one device accepts 0", R"(<static_counter><vm key="1" max_device_no="0"/></static_counter>)", "ok"},
        {"cores 1", R"(<static_counter cores="1"><vm key="1" max_device_no="1"/></static_counter>)", device_field},
        {"cores 8 accepts 7", R"(<static_counter cores="8"><vm key="1" max_device_no="7"/></static_counter>)", "ok"},
        {"cores 8 rejects 8", R"(<static_counter cores="8"><vm key="1" max_device_no="8"/></static_counter>)",
         device_field},
        {"atrace device", R"(<atrace_counter><vm key="1" max_device_no="1"/></atrace_counter>)", device_field},
        {"second metric vm", R"(<metric><vm key="1"/><vm vm="0" key="2"/></metric>)", "vm_inserted"},
        {"metric type Cycles", R"(<metric><vm key="1"><event code="1" type="Cycles"/></vm></metric>)",
         "Unexpected type attribute value in metric defintion"},
        {"metric empty type", R"(<metric><vm key="1"><event code="1" type=""/></vm></metric>)", "ok"},
        {"duplicate code", R"(<metric><vm key="1"><event code="1"/><event code="0x1"/></vm></metric>)", "inserted"},
        {"spe without description", R"(<spe><vm device_no="0"/></spe>)",
         "Missing SPE description element in counters.xml"},
        {"duplicate spe",
         R"(<spe><description id="a" name="a"/><vm device_no="0"/></spe>)"
         R"(<spe><description id="b" name="b"/><vm device_no="0"/></spe>)",
         "Duplicate SPE in counters.xml"},
        {"spe without vm still checked", R"(<spe><description id="a"/></spe>)", "codec: missing name or id"},
        {"bad class", R"(<static_counter class="bogus"/>)", "codec: invalid class"},
        {"two multipliers", R"(<metric multiplier="2" modifier="2"/>)",
         "codec: cannot define multiplier and modifier attributes together"},
        {"two user-space annotations",
         R"(<userspace_annotation_counter><vm key="4"/></userspace_annotation_counter>)"
         R"(<userspace_annotation_counter title="T"><vm key="4"/></userspace_annotation_counter>)",
         "Duplicate counter in counters.xml: (4, 0, 0) == { title=, name="},
        {"user-space and kernel share a key",
         R"(<userspace_annotation_counter><vm key="4"/></userspace_annotation_counter>)"
         R"(<kernel_annotation_counter><vm key="4"/></kernel_annotation_counter>)",
         "ok"},
        {"duplicate atrace",
         R"(<atrace_counter name="first"><vm key="4"/></atrace_counter>)"
         R"(<atrace_counter name="second"><vm key="4" max_device_no="0"/></atrace_counter>)",
         "Duplicate counter in counters.xml: (4, 0, 0) == first"},
    };
    for (const case_t& c : cases) {
        const std::string result = read_failure(dir, c.body);
        // Only the beginning is compared, since some messages go on with a printed description
        // that the cases do not spell out.
        EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.name << ": " << result;
    }
}

// The message must show the description stored first, not the one that caused the error. Both
// elements use key 12 and VM 0; the first leaves the VM out and the second names it.
TEST(CountersXml, DuplicateStaticCounterPrintsTheStoredDescription) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    const std::string message = read_failure(
        dir, R"(<static_counter title="first" cores="2"><vm key="12" max_device_no="1"/></static_counter>)"
             R"(<static_counter title="second"><vm key="12" vm="0"/></static_counter>)");
    const std::string prefix = "Duplicate counter in counters.xml: (12, 0, 0) == ";
    ASSERT_EQ(message.rfind(prefix, 0), 0U) << message;
    tinyxml2::XMLDocument document;
    // The expected text is made by parsing the same attributes again and printing the result, so
    // the test does not depend on how a description is laid out in print. The "vm" child is not
    // needed because only the attributes are parsed.
    document.Parse(R"(<static_counter title="first" cores="2"/>)");
    std::ostringstream stored;
    stored << xml::parse_counter_attributes(*document.RootElement());
    EXPECT_EQ(message.substr(prefix.size()), stored.str());
}

TEST(CountersXml, ReaderShapes) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    // No file, and a file without the root: empty model.
    for (const char* text : {"", "<other/>", "<counters/>"}) {
        if (*text != '\0') {
            dir.Write("counters.xml", text);
        }
        const db_counters_metadata_t model(dir.path());
        EXPECT_TRUE(model.static_counters.empty() && model.metrics.empty() && model.spe_targets.empty() &&
                    model.atrace_counters.empty() && model.userspace_annotation_counters.empty() &&
                    model.kernel_annotation_counters.empty())
            << text;
    }
    {
        logging::recording_log_sink_t sink;
        const logging::scoped_log_sink_t installed(&sink);
        // The elements are not closed, so the document can't be parsed. The reader gives an empty
        // model and one warning that names the file, and does not throw.
        dir.Write("counters.xml", "<counters><static_counter>");
        const db_counters_metadata_t model(dir.path());
        EXPECT_TRUE(model.static_counters.empty());
        const auto warnings = sink.texts(logging::log_level_t::warn);
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_NE(warnings[0].find("counters.xml"), std::string::npos) << warnings[0];
    }

    // Mixes forms that must be accepted: two "vm" children in one counter, a missing VM that reads
    // as 0, a hexadecimal key, kinds without any "vm" child and an element with an unknown name.
    dir.Write("counters.xml",
              R"(<counters><static_counter title="s"><vm key="-1"/><vm key="0x10" vm="0"/></static_counter>)"
              R"(<static_counter title="no vm"/><atrace_counter/><spe><description id="x" name="x"/></spe>)"
              R"(<metric title="m"/><unknown/></counters>)");
    const db_counters_metadata_t model(dir.path());
    ASSERT_EQ(model.static_counters.size(), 2U);
    // Collecting the keys in an ordered set makes the check independent of the order of the map.
    // The key -1 becomes 4294967295 through the cast.
    std::set<std::uint32_t> keys;
    for (const auto& [key, per_vm] : model.static_counters) {
        keys.insert(static_cast<std::uint32_t>(to_underlying_type(key)));
    }
    EXPECT_EQ(keys, (std::set<std::uint32_t>{16U, 4294967295U}));
    const auto& all_bits = model.static_counters.at(mostek_key_t{-1});
    // Both keys come from one element and must point to the same description, not to two equal
    // copies.
    EXPECT_EQ(all_bits.at(vm0).descriptor, model.static_counters.at(mostek_key_t{16}).at(vm0).descriptor);
    EXPECT_EQ(all_bits.at(vm0).descriptor->common.basic_properties.title, "s");
    EXPECT_TRUE(model.atrace_counters.empty());
    EXPECT_TRUE(model.spe_targets.empty());
    // A metric without a "vm" child is still listed, with nothing under it, whereas the atrace
    // counter and the SPE target without one leave no trace.
    ASSERT_EQ(model.metrics.size(), 1U);
    EXPECT_TRUE(model.metrics[0].per_vm.empty());
}

/// A child process saves two documents in turn for ever; after a kill -9 at
/// an arbitrary point the file is always one of them, whole.
TEST(CountersXml, KilledWriterLeavesAWholeDocument) {
    const lumetra::testsupport::TempDir dir("counters-xml");
    counter_record_t small;
    small.common.basic_properties.title = "small";
    counter_record_t large = full_description();
    // The long text makes the two documents very different in size, so a file that was cut off or
    // mixed from both would match neither of them.
    large.common.basic_properties.description.assign(200000, 'x');

    // Each save uses a new writer and so writes a document with exactly one counter.
    const auto save = [&](const counter_record_t& description) {
        db_counter_metadata_writer_t writer;
        writer.add_static_counter(vm0, mostek_key_t{1}, description, 0);
        writer.save(dir.path());
    };
    // Both texts are recorded before any child exists, so they come from saves that ran to the
    // end.
    save(small);
    const std::string small_text = read_text(dir / "counters.xml");
    save(large);
    const std::string large_text = read_text(dir / "counters.xml");

    // The number of completed saves before the kill grows by three per round, from 1 in the first
    // to 34 in the last, so the kill falls at different points and after either document.
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child inherits the directory and both reference records, so it saves to the same
        // file that the parent checks afterwards.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (std::uint64_t n = 0;; ++n) {
                save(n % 2 == 0 ? small : large);
                const char byte = 1;
                // One byte per finished save tells the parent how far the child is. If the pipe
                // fails, the child leaves through _exit, which skips the destructors and exit
                // handlers it shares with the parent, such as the one of the temporary directory.
                if (::write(ready[1], &byte, 1) != 1) {
                    ::_exit(2);
                }
            }
        }
        ::close(ready[1]);
        // Let the child finish a varying number of saves, then kill it in
        // the middle of whatever it is doing.
        for (int saves = 0; saves < 1 + round * 3; ++saves) {
            char byte = 0;
            // The parent has closed its own writing end, so if the child dies early this read
            // returns 0 and the test fails instead of waiting for ever.
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting here makes sure that the child is gone before the file is read, so nothing can
        // change it during the check.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        // Confirms that the signal ended the child and not its own exit after a failed write to
        // the pipe.
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = read_text(dir / "counters.xml");
        EXPECT_TRUE(text == small_text || text == large_text) << "round " << round << ": " << text.size() << " bytes";
        // The file must also load as a normal document, with the one counter that both versions
        // contain.
        const db_counters_metadata_t model(dir.path());
        EXPECT_EQ(model.static_counters.size(), 1U);
    }
}

}  // namespace
}  // namespace corlith::analysis
