/*
 * Runs the counters.xml writer on hand-built inputs and checks what it writes, warns about and
 * refuses. The fixture keeps the capture's counter definitions, the event attributes and the
 * second pass's bookkeeping as plain members; a test fills them, calls write and then inspects the
 * temporary directory. Results are read back through the metadata reader, and through the raw XML
 * where the element structure or a single attribute matters. Refused inputs surface in two ways:
 * broken bookkeeping as an assertion failure, a metric key of zero as a codec exception. A metric
 * that cannot be used is skipped with a warning instead, and the rest of the file is still
 * written.
 */
#include "jubrelformat/pass_two/counters_xml/pass_two_counters_xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"

namespace corlith::jubrelformat::capture {
namespace {

using analysis::db::read::db_counters_metadata_t;
using kind_t = pass_two::counter_key_kind_t;

// The tests hand no VM to the writer; its entries read back under this id.
constexpr vm_uid_t vm0{0};

// The name is stored twice. It is copied into the counter name first and moved into the basic
// properties second; swapping the two assignments would copy from a moved-from string.
counter_record_t counter(std::int32_t key, std::string name, std::uint32_t core_count = 0,
                         counter_class_t counter_class = counter_class_t::delta) {
    counter_record_t record;
    record.key = mostek_key_t{key};
    record.common.counter_name = name;
    record.common.basic_properties.name = std::move(name);
    record.common.basic_properties.title = "Title";
    record.common.basic_properties.core_count = core_count;
    record.common.basic_properties.counter_class = counter_class;
    return record;
}

// Such a record may stand among the capture's counters, but listing its key as a static series
// makes the write fail, as MissingDescriptionsFailTheirChecks shows.
counter_record_t metric(std::int32_t key, std::string name) {
    counter_record_t record = counter(key, std::move(name));
    record.common.metric = true;
    return record;
}

// The strobe period travels in config2 and comes back from the reader as strobe_period. A period
// of 0 gives an event that is counted but does not sample.
pass_one::perf_event_attr by_period(std::uint64_t period, std::uint64_t strobe = 0) {
    pass_one::perf_event_attr attribute;
    attribute.sample_type = PERF_SAMPLE_IDENTIFIER;  // several events in one capture
    attribute.sample_period = period;
    attribute.config2 = strobe;
    return attribute;
}

// In perf attributes the rate and the period share one field and the freq flag tells which it is:
// by_frequency(4000) stores 4000 just as by_period(4000) would, and differs in the flag alone.
pass_one::perf_event_attr by_frequency(std::uint64_t hertz) {
    pass_one::perf_event_attr attribute = by_period(hertz);
    attribute.flag_bits = pass_one::perf_attr_flag::bit(pass_one::perf_attr_flag::freq);
    return attribute;
}

// Looks at direct children only, so vm elements nested in an spe element are not counted for the
// root.
std::size_t count_children(const tinyxml2::XMLElement& parent, const char* name) {
    std::size_t count = 0;
    for (const auto* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        ++count;
    }
    return count;
}

/// A capture's counters, what the second pass recorded of them, and the
/// counters.xml written from both into a temporary directory.
class PassTwoCountersXmlTest : public ::testing::Test {
protected:
    // A refused insert is reported as a failure, but ASSERT_TRUE returns from this helper alone,
    // so the test body carries on.
    void add(const counter_record_t& record) { ASSERT_TRUE(analysis::counter_definition_map_insert(counters, record)); }

    void devices(pass_two::counter_key_t key, counter_stream_devices_t found) { streams[to_key(key)] = found; }

    void write() {
        // The writer asks for device numbers through this callback, which searches the map at call
        // time. A key the test never described yields two empty numbers, the state the "Neither"
        // case below expects to be refused.
        recorded.devices = [this](pass_two::counter_key_t key) {
            const auto found = streams.find(to_key(key));
            return found == streams.end() ? counter_stream_devices_t{} : found->second;
        };
        // Warnings pile up in the member over repeated calls; a test that writes more than once
        // sees those of all its writes.
        write_pass_two_counters_xml({counters, spe_descriptions}, attributes, recorded, temp.path(),
                                    [this](db::capture_warning_t warning) { warnings.push_back(warning); });
    }

    [[nodiscard]] db_counters_metadata_t read() const { return db_counters_metadata_t(temp.path()); }

    /// The root element of the written file.
    const tinyxml2::XMLElement& root() {
        // The returned reference points into the document member, so it holds until the next load.
        // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
        // value.
        EXPECT_EQ(document.LoadFile((temp.path() / "counters.xml").c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* element = document.FirstChildElement("counters");
        EXPECT_NE(element, nullptr);
        return *element;
    }

    // Number and kind together form the map key, so one number used under two kinds stays two
    // entries.
    static std::pair<std::uint32_t, std::uint8_t> to_key(pass_two::counter_key_t key) {
        return {key.key, static_cast<std::uint8_t>(key.kind)};
    }

    temporary_directory_t temp = create_temporary_directory("lumetra-counters-xml-%%%%-%%%%");
    analysis::counter_definition_map_t counters;
    std::unordered_map<std::uint32_t, spe_target_description_t> spe_descriptions;
    pass_one::perf_attribute_table attributes;
    pass_two_counters_t recorded;
    std::map<std::pair<std::uint32_t, std::uint8_t>, counter_stream_devices_t> streams;
    std::vector<db::capture_warning_t> warnings;
    tinyxml2::XMLDocument document;
};

TEST_F(PassTwoCountersXmlTest, CountersOfEveryKindReadBackWithTheirDeviceNumbers) {
    add(counter(4, "cpu_cycles"));
    add(counter(5, "gpu_activity", 4, counter_class_t::activity));
    recorded.static_keys = {mostek_key_t{4}, mostek_key_t{5}};
    // The first number is the highest device of the value stream, the second that of the activity
    // stream. Here there is a value stream alone, and 0 is what reads back.
    devices({4, kind_t::static_series}, {0, std::nullopt});
    // Values only as activities: the device number is the activity stream's.
    devices({5, kind_t::static_series}, {std::nullopt, 3});

    // An annotation counter needs both its definition and its key in the key list; a listed key
    // without definition fails the write. Both streams exist here and agree on device 1, which the
    // writer requires.
    recorded.definitions[{0x10001, 0}] = counter(0x10001, "frames", 2);
    recorded.annotation_keys = {0x10001};
    devices({0x10001, kind_t::annotation_series}, {1, 1});
    recorded.definitions[{7, 4}] = counter(7, "kernel_user");
    recorded.kernel_annotation_keys = {7};
    devices({7, kind_t::kernel_annotation_user}, {0, std::nullopt});

    // Key 10 is left out of the names on purpose: it must still be written, just without a name
    // attribute.
    recorded.atrace_keys = {9, 10};
    recorded.atrace_names = {{9, "queue depth"}};
    devices({9, kind_t::android_trace}, {0, std::nullopt});
    devices({10, kind_t::android_trace}, {0, std::nullopt});

    spe_target_description_t spe;
    spe.name = "armv9_spe";
    spe_descriptions.emplace(2, spe);
    // Each pair is a device and the key of its description. Devices 0 and 1 share description 2,
    // so the file holds one spe element with two vm children, while the reader gives one target
    // per device.
    recorded.spe_devices = {{0, 2}, {1, 2}};
    write();
    EXPECT_TRUE(warnings.empty());

    const db_counters_metadata_t model = read();
    ASSERT_EQ(model.static_counters.size(), 2u);
    EXPECT_EQ(model.static_counters.at(mostek_key_t{4}).at(vm0).max_device_no, 0u);
    EXPECT_EQ(model.static_counters.at(mostek_key_t{5}).at(vm0).max_device_no, 3u);
    EXPECT_EQ(model.static_counters.at(mostek_key_t{5}).at(vm0).descriptor->common.counter_name, "gpu_activity");
    EXPECT_EQ(model.userspace_annotation_counters.at(annotation_series_key_t{0x10001}).at(vm0).max_device_no, 1u);
    EXPECT_EQ(model.userspace_annotation_counters.at(annotation_series_key_t{0x10001}).at(vm0).descriptor->name,
              "frames");
    EXPECT_EQ(model.kernel_annotation_counters.count(annotation_series_key_t{7}), 1u);
    EXPECT_TRUE(model.metrics.empty()) << "a capture without metric events has no metric";
    ASSERT_EQ(model.atrace_counters.size(), 2u);
    EXPECT_EQ(*model.atrace_counters.at(9).at(vm0).name, "queue depth");
    ASSERT_EQ(model.spe_targets.at(vm0).size(), 2u);
    EXPECT_EQ(model.spe_targets.at(vm0).at(0)->name, "armv9_spe");
    EXPECT_EQ(model.spe_targets.at(vm0).at(1)->name, "armv9_spe");

    // The reader has already spread the shared description over the devices, so only the raw XML
    // can show that it was written once.
    const tinyxml2::XMLElement& counters_element = root();
    EXPECT_EQ(count_children(counters_element, "metric"), 0u);
    EXPECT_EQ(count_children(counters_element, "spe"), 1u) << "one description, one element";
    EXPECT_EQ(count_children(*counters_element.FirstChildElement("spe"), "vm"), 2u);
    for (const auto* atrace = counters_element.FirstChildElement("atrace_counter"); atrace != nullptr;
         atrace = atrace->NextSiblingElement("atrace_counter")) {
        const tinyxml2::XMLElement* vm = atrace->FirstChildElement("vm");
        ASSERT_NE(vm, nullptr);
        if (vm->UnsignedAttribute("key") == 10) {
            EXPECT_EQ(vm->Attribute("name"), nullptr) << "no recorded name, no name";
        }
    }
}

// One faulty pair of device numbers with a piece of the expected assertion text. That text is the
// source of the checked expression, so renaming its variables in the writer breaks these cases.
struct broken_case_t {
    const char* name;
    counter_stream_devices_t streams;
    const char* failure;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const broken_case_t& c, std::ostream* out) { *out << c.name; }

class BrokenBookkeepingTest : public PassTwoCountersXmlTest, public ::testing::WithParamInterface<broken_case_t> {};

TEST_P(BrokenBookkeepingTest, FailsTheInternalCheck) {
    add(counter(4, "gpu", 4));
    recorded.static_keys = {mostek_key_t{4}};
    devices({4, kind_t::static_series}, GetParam().streams);
    // Only the assertion type is caught, so an exception of another type fails the test as well.
    try {
        write();
        ADD_FAILURE() << "written";
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().failure), std::string::npos) << error.what();
    }
    // The check has to fail before the file is created; a refused write must not leave a partial
    // counters.xml behind.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "counters.xml"));
}

// The numbers 2 and 3 contradict each other, and the second case has no stream at all. The lambda
// turns the case name into part of the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenBookkeepingTest,
    ::testing::Values(broken_case_t{"Disagreeing", {2, 3}, "c_stream->get_max_device_no() == a_stream->get_max_device_no()"},
                      broken_case_t{"Neither", {std::nullopt, std::nullopt}, "(c_stream != nullptr) || (a_stream != nullptr)"}),
    [](const ::testing::TestParamInfo<broken_case_t>& info) { return std::string(info.param.name); });

TEST_F(PassTwoCountersXmlTest, MissingDescriptionsFailTheirChecks) {
    recorded.annotation_keys = {0x10005};
    devices({0x10005, kind_t::annotation_series}, {0, std::nullopt});
    EXPECT_THROW(write(), assertion_failure_t) << "an annotation key without definition";

    // The undefined annotation key must go first, or the second write would fail on it again and
    // never show the metric check.
    recorded.annotation_keys.clear();
    add(metric(6, "ipc"));
    recorded.static_keys = {mostek_key_t{6}};
    devices({6, kind_t::static_series}, {0, std::nullopt});
    EXPECT_THROW(write(), assertion_failure_t) << "a metric has no static series";
}

// Event types as the attribute table takes them. Read back, 1 becomes cycle_counter and 2
// return_counter.
enum : std::int32_t { plain_type = 0, cycles_type = 1, return_type = 2 };

TEST_F(PassTwoCountersXmlTest, MetricsCarryTheirEventsSamplingEventAndDeviceNumber) {
    add(metric(100, "ipc"));
    attributes.add_attribute(1, by_period(10000, 77));  // cycles, sampling
    attributes.add_attribute(2, by_period(0));          // instructions, counted
    attributes.add_attribute(3, by_period(20000));      // cycles that normalise
    // The arguments are the metric's key, the number the event is found under in the model, the
    // key of the event's own attributes, and its type.
    attributes.add_metric_event_key(100, 0x11, 1, cycles_type);
    attributes.add_metric_event_key(100, 0x08, 2, plain_type);
    attributes.add_metric_event_key(100, 0x12, 3, cycles_type);
    // Makes event 3 the normalising cycles of event 0x08. That is why 0x12 is missing from the
    // model's events and 3 shows up as the normalization key of 0x08.
    attributes.add_metric_norm_key(100, 0x08, 3);
    // Two series feed the same metric with highest devices 2 and 5; the one max_device_no of the
    // metric has to cover both.
    recorded.metric_series = {{50, {mostek_key_t{100}}}, {51, {mostek_key_t{100}}}};
    devices({50, kind_t::metric_series}, {2, std::nullopt});
    devices({51, kind_t::metric_series}, {5, std::nullopt});
    write();
    EXPECT_TRUE(warnings.empty());

    const db_counters_metadata_t model = read();
    ASSERT_EQ(model.metrics.size(), 1u);
    const auto& vm = model.metrics[0].per_vm.at(vm0);
    EXPECT_EQ(vm.key, mostek_key_t{100});
    // Of the two cycles events the one that does not normalise is the sampling event, and the
    // period 10000 and strobe 77 are taken from its attributes.
    EXPECT_EQ(vm.sampling_event_key, 1u);
    EXPECT_EQ(vm.sample_period, 10000u);
    EXPECT_EQ(vm.strobe_period, 77u);
    EXPECT_FALSE(vm.ebs_based) << "the counted instructions event does not sample by period";
    ASSERT_EQ(vm.events.size(), 2u) << "the normalising cycles event is no event of the metric";
    EXPECT_EQ(vm.events.at(0x11).key, metric_event_mostek_key_t{1});
    EXPECT_EQ(vm.events.at(0x11).type, metric_event_type_t::cycle_counter);
    EXPECT_EQ(vm.events.at(0x08).normalization_cycle_key, std::optional<std::uint32_t>(3));
    EXPECT_EQ(vm.events.count(0x12), 0u);

    const tinyxml2::XMLElement* element = root().FirstChildElement("metric");
    ASSERT_NE(element, nullptr);
    const tinyxml2::XMLElement* vm_element = element->FirstChildElement("vm");
    ASSERT_NE(vm_element, nullptr);
    EXPECT_EQ(vm_element->UnsignedAttribute("max_device_no"), 5u) << "the largest of the metric's series";
}

TEST_F(PassTwoCountersXmlTest, AFrequencySampledMetricIsLeftOutWithAWarning) {
    add(metric(100, "ipc"));
    add(metric(200, "cache_misses_per_cycle"));
    add(counter(4, "cpu_cycles"));
    recorded.static_keys = {mostek_key_t{4}};
    devices({4, kind_t::static_series}, {0, std::nullopt});
    // The sole cycles event of metric 100 samples by frequency, so the metric has no usable
    // sampling event. Metric 200 has a cycles event with a period and must not be affected.
    attributes.add_attribute(1, by_frequency(4000));
    attributes.add_attribute(2, by_period(5000));
    attributes.add_attribute(3, by_period(5000));
    attributes.add_metric_event_key(100, 0x11, 1, cycles_type);
    attributes.add_metric_event_key(200, 0x11, 2, cycles_type);
    attributes.add_metric_event_key(200, 0x17, 3, return_type);
    write();

    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], (db::capture_warning_t{"Metric Counters",
                                                  "The metric ipc was left out: none of its cycles events samples "
                                                  "by period.",
                                                  13, 1}));
    const db_counters_metadata_t model = read();
    ASSERT_EQ(model.metrics.size(), 1u) << "the other metric is written";
    EXPECT_EQ(model.metrics[0].per_vm.at(vm0).key, mostek_key_t{200});
    EXPECT_TRUE(model.metrics[0].per_vm.at(vm0).ebs_based) << "every non-cycles event samples by period";
    EXPECT_EQ(model.metrics[0].per_vm.at(vm0).events.at(0x17).type, metric_event_type_t::return_counter);
    EXPECT_EQ(model.static_counters.count(mostek_key_t{4}), 1u);
}

TEST_F(PassTwoCountersXmlTest, AMetricKeyOfZeroFailsNamingTheMetric) {
    // Key 0 holds the count of a metric's samples in the reports; no key of
    // the metric may share it.
    struct key_case {
        const char* name;
        std::int32_t metric_key;
        std::int32_t sampling_key;
        std::int32_t event_key;
        std::int32_t norm_key;
        const char* which;
    };
    // Each of the first four rows sets exactly one of the keys to 0. The last row has none, which
    // shows that the check does not refuse a healthy metric.
    const std::vector<key_case> cases{
        {"metric counter", 0, 1, 2, 3, "the counter key"},
        {"sampling event", 100, 0, 2, 3, "the sampling event key"},
        {"counted event", 100, 1, 0, 3, "the event key"},
        {"normalising cycles event", 100, 1, 2, 0, "the normalising cycles event key"},
        {"none", 100, 1, 2, 3, nullptr},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse the same keys, so each round starts from empty tables; otherwise the
        // entries of the round before would take part in the check.
        counters.clear();
        attributes = pass_one::perf_attribute_table{};
        add(metric(c.metric_key, "ipc"));
        attributes.add_attribute(c.sampling_key, by_period(10000));
        attributes.add_attribute(c.event_key, by_period(0));
        attributes.add_attribute(c.norm_key, by_period(20000));
        attributes.add_metric_event_key(c.metric_key, 0x11, c.sampling_key, cycles_type);
        attributes.add_metric_event_key(c.metric_key, 0x08, c.event_key, plain_type);
        attributes.add_metric_event_key(c.metric_key, 0x12, c.norm_key, cycles_type);
        attributes.add_metric_norm_key(c.metric_key, 0x08, c.norm_key);
        if (c.which == nullptr) {
            EXPECT_NO_THROW(write());
            continue;
        }
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const codec_exception_t& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(std::string("The metric ipc has ") + c.which +
                                                           " 0, which the reports keep for the count of its "
                                                           "samples"));
        }
    }
}

TEST_F(PassTwoCountersXmlTest, AMetricEventWithoutAttributesFails) {
    add(metric(100, "ipc"));
    // Names event key 1 without adding attributes for it. The writer must stop at the failed
    // lookup, and the message is matched by the checked expression.
    attributes.add_metric_event_key(100, 0x11, 1, cycles_type);
    try {
        write();
        ADD_FAILURE() << "written";
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find("attribute != nullptr"), std::string::npos) << error.what();
    }
}

TEST_F(PassTwoCountersXmlTest, AnUnknownSpeDescriptionFails) {
    // Device 0 refers to description 9 while the map of descriptions is empty.
    recorded.spe_devices = {{0, 9}};
    EXPECT_THROW(write(), assertion_failure_t);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
