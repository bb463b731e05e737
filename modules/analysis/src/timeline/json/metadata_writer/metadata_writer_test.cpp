// The timeline metadata files written into a scratch capture and read back:
// their text, the machine-0 rule, the counter series groups and the metric
// event descriptions.
#include "analysis/timeline/json/metadata_writer/metadata_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "analysis/core/capture_layout.h"
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"
#include "modules/analysis/src/timeline/json/metadata_writer/metadata_test_support.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::analysis::timeline {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using counters_t = db::read::db_counters_metadata_t;
// Each value pairs a shared descriptor with a second member that is given 0 here. D is
// counter_record_t for static series and counter_basic_properties_t for annotation series, so only
// the static ones carry a mode of their own.
template <typename D>
using series_t = counters_t::counter_metadata_t<D>;

// 18446744073709551615, the largest value either start time can hold. A double cannot represent it
// exactly, so it exposes any detour through floating point.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

// Each test gets a scratch directory of its own, so a file that written() finds was put there by
// the same test. Tests that write several times share that directory, and a later write to one
// name replaces the earlier file.
class MetadataWriterTest : public ::testing::Test {
protected:
    /// The file's document in compact form (members in file order).
    [[nodiscard]] std::string compact(std::string_view name) const {
        // ordered_json keeps members in the order they are parsed, so comparing the dump checks
        // the member order as well as the values. Only the whitespace is lost, which is why the
        // layout tests compare read_text instead. A file that is not valid JSON throws here and
        // fails the test.
        return json::parse(read_text(metadata_file_path(capture, name))).dump();
    }
    [[nodiscard]] bool written(std::string_view name) const {
        return fs::exists(metadata_file_path(capture, name));
    }

    // Must stay declared before capture: members are initialised in declaration order, and the
    // initialiser of capture reads scratch.path().
    temporary_directory_t scratch = create_temporary_directory("timeline-metadata-test-%%%%-%%%%");
    capture_directory_t capture{scratch.path() / "capture"};
};

// Derives every text from the title, so basic("Scaled", ...) has the name "Scaled name" and the
// description "Scaled description". Multiplier, percentage, core count and display hint keep their
// defaults; a test changes only the one it is about, and the defaults come out as "accumulate"
// with no multiplier or percentage member.
counter_basic_properties_t basic(std::string title, counter_class_t counter_class) {
    counter_basic_properties_t properties;
    properties.title = title;
    properties.name = title + " name";
    properties.description = title + " description";
    properties.units = "B";
    properties.counter_class = counter_class;
    return properties;
}

// Adds one static series, described for each machine in vms. The mode is stored in the record,
// unlike an annotation series, where it has to be worked out from the core count.
void add_static(counters_t& counters, std::int32_t key, counter_class_t counter_class,
                counter_mode_t mode = counter_mode_t::system_wide, std::vector<vm_uid_t> vms = {vm_uid_t{0}}) {
    // One record is shared by all the machines of the series, so every per-machine entry points at
    // the same descriptor.
    auto record = std::make_shared<counter_record_t>();
    record->common.basic_properties = basic("Static " + std::to_string(key), counter_class);
    record->common.mode = mode;
    record->key = mostek_key_t{key};
    // operator[] creates the series even if vms is empty, which leaves a key that is described for
    // no machine.
    auto& per_vm = counters.static_counters[mostek_key_t{key}];
    for (const vm_uid_t vm : vms) {
        per_vm[vm] = series_t<counter_record_t>{record, 0};
    }
}

// Adds one annotation series. Its descriptor is the bare basic properties, with no field for a
// mode, so a test that wants "per_core" sets core_count in the properties it passes.
void add_annotation(counters_t& counters, std::uint32_t key, counter_basic_properties_t properties,
                    std::vector<vm_uid_t> vms = {vm_uid_t{0}}) {
    auto shared = std::make_shared<counter_basic_properties_t>(std::move(properties));
    auto& per_vm = counters.userspace_annotation_counters[annotation_series_key_t{key}];
    for (const vm_uid_t vm : vms) {
        per_vm[vm] = series_t<counter_basic_properties_t>{shared, 0};
    }
}

// An empty name is a legal input: the description then takes its name from the key under which the
// event is stored in the events map, not from the key given here.
counters_t::metric_event_t metric_event(std::string name, std::int32_t key,
                                        metric_event_type_t type = metric_event_type_t::event) {
    counters_t::metric_event_t event;
    event.name = std::move(name);
    event.key = metric_event_mostek_key_t{key};
    event.type = type;
    return event;
}

// Sets just the two values that an event's description takes over from its metric, the core count
// and the mode. per_vm starts empty; the caller adds the events per machine.
counters_t::metric_entry_t metric(std::uint32_t core_count, counter_mode_t mode) {
    counters_t::metric_entry_t entry;
    entry.counter_record.common.basic_properties.core_count = core_count;
    entry.counter_record.common.mode = mode;
    return entry;
}

// Pins the directory layout that the other tests reach through these helpers, and the wording of
// the vm0 message, which carries the bare file name and no directory.
TEST_F(MetadataWriterTest, TheExportLivesBelowTheReportRoot) {
    EXPECT_EQ(export_output_directory(capture), export_root_path(capture));
    EXPECT_EQ(export_output_directory(capture), capture.root() / "report-new" / "quvex");
    EXPECT_EQ(metadata_output_directory(capture), capture.root() / "report-new" / "quvex" / "metadata");
    EXPECT_EQ(metadata_file_path(capture, "devices.json"), metadata_output_directory(capture) / "devices.json");
    EXPECT_EQ(vm0_only_message("devices.json"), "devices.json currently supports only vm0");
}

// Checks the exact bytes of a file, which compact() cannot show: the indentation, empty containers
// kept on one line, non-ASCII text left unescaped and the single newline at the end.
TEST_F(MetadataWriterTest, ADocumentIsIndentedByFourWithOneTrailingNewline) {
    // "b" stands before "a" so that a writer sorting its members would be noticed; the order of
    // insertion has to survive.
    const json document = json::parse(R"({"b": [], "a": {}, "list": [1, -2, 2.5, true, null], "text": "é"})");
    const fs::path path = metadata_file_path(capture, "example.json");
    write_json_file(path, document);
    EXPECT_EQ(read_text(path),
              "{\n"
              "    \"b\": [],\n"
              "    \"a\": {},\n"
              "    \"list\": [\n"
              "        1,\n"
              "        -2,\n"
              "        2.5,\n"
              "        true,\n"
              "        null\n"
              "    ],\n"
              "    \"text\": \"é\"\n"
              "}\n");

    // Bytes that are not UTF-8 come out as U+FFFD; the file replaces the
    // earlier one whole and leaves no temporary file beside it.
    json bad = json::object();
    // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
    // "\xffb" would be a single escape. 0xff can never occur in UTF-8, and 0xc3 opens a two-byte
    // sequence that the end of the text cuts short.
    bad["name"] = std::string("a\xff" "b\xc3");
    write_json_file(path, bad);
    // Each of the two bad bytes becomes one U+FFFD, which is ef bf bd in UTF-8, and the valid
    // letters around them stay.
    EXPECT_EQ(read_text(path), "{\n    \"name\": \"a\xef\xbf\xbd" "b\xef\xbf\xbd\"\n}\n");
    // Lists the whole directory rather than testing for one name, so a leftover under any other
    // name fails the comparison too.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(metadata_output_directory(capture))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"example.json"});
}

// A regular file stands where the metadata directory belongs, so creating the directory fails for
// each writer, whatever data it was given.
TEST_F(MetadataWriterTest, AMetadataPathThatIsAFileFailsEveryWriterAndWritesNothing) {
    write_text(metadata_output_directory(capture), "not a directory");
    const counters_t counters;
    const generic_process_model_t processes;
    // The inputs are empty on purpose: none of them breaks the machine-0 rule, so the directory is
    // the only thing that can fail. The name of each pair is the file name expected in the
    // message.
    const std::vector<std::pair<std::string, std::function<void()>>> writers{
        {"capture_metadata.json", [&] { write_capture_metadata_json(capture, capture_state_t{}, {}); }},
        {"counter_series_metadata.json", [&] { write_counter_series_metadata_json(capture, counters); }},
        {"devices.json", [&] { write_devices_json(capture, db_device_metadata_t{}); }},
        {"processes.json", [&] { write_processes_json(capture, processes); }},
        {"threads.json", [&] { write_threads_json(capture, processes); }},
        {"counter_series_files.json", [&] { write_counter_series_files_json(capture, {}); }},
    };
    for (const auto& [name, writer] : writers) {
        try {
            writer();
            ADD_FAILURE() << name << " was written";
        } catch (const codec_exception_t& error) {
            // The code is the same for all the writers, though the step that fails is the
            // directory; the step is told only by the message text.
            EXPECT_EQ(error.codec_code(), codec_error_code_t::could_not_write_metadata_file) << name;
            const std::string prefix = metadata_file_path(capture, name).string() +
                                       " could not be written while creating output directory: ";
            EXPECT_THAT(error.what(), StartsWith(prefix)) << name;
            // The system's own error text follows the prefix. Its wording depends on the platform,
            // so the test only asks that there is some.
            EXPECT_GT(std::string(error.what()).size(), prefix.size()) << name << ": no system text";
        }
    }
    // The file in the way keeps its content: a writer may not remove or overwrite it to make room
    // for the directory.
    EXPECT_EQ(read_text(metadata_output_directory(capture)), "not a directory");
}

// Shows which source feeds which member: duration and time_unit come from the capture state, the
// two clock starts from machine 0.
TEST_F(MetadataWriterTest, CaptureMetadataFromTheStateAndMachineZero) {
    struct case_t {
        const char* name;
        std::uint64_t stop_time;
        bool cycles;
        db_virtual_machines_metadata_t vms;
        std::string expected;
    };
    // Both starts have the same value here, yet one is expected as a JSON number and the other as
    // a text.
    db_virtual_machine_timing_t largest;
    largest.start_offset = all_ones;
    largest.realtime_capture_start = all_ones;
    db_virtual_machine_timing_t ordinary;
    ordinary.start_offset = 4000;
    ordinary.realtime_capture_start = 1700000000000000000;
    // Differs from the stop time of the "cycles" case, which expects "duration":5000000. A writer
    // that took the machine's duration would give 99.
    ordinary.duration = 99;
    // Without any machine the file is still written: the monotonic start is null, while the
    // realtime start is the text "0". The two members do not share one way of saying "unknown".
    const std::vector<case_t> cases{
        {"no machine", 0, false, {},
         R"({"schema_version":20260924,"duration":0,"time_unit":"nanoseconds",)"
         R"("start_capture_clock_monotonic_raw":null,"start_capture_clock_realtime_str":"0"})"},
        {"cycles", 5000000, true, {{vm_uid_t{0}, ordinary}},
         R"({"schema_version":20260924,"duration":5000000,"time_unit":"cycles",)"
         R"("start_capture_clock_monotonic_raw":4000,"start_capture_clock_realtime_str":"1700000000000000000"})"},
        {"largest starts", 7, false, {{vm_uid_t{0}, largest}},
         R"({"schema_version":20260924,"duration":7,"time_unit":"nanoseconds",)"
         R"("start_capture_clock_monotonic_raw":18446744073709551615,)"
         R"("start_capture_clock_realtime_str":"18446744073709551615"})"},
    };
    // Every case writes the same file, so each one replaces the last. After the loop the file
    // holds the "largest starts" case, which the checks below rely on; a case added at the end
    // would change what they read.
    for (const case_t& c : cases) {
        capture_state_t state;
        state.stop_time = c.stop_time;
        state.time_unit_cycles = c.cycles;
        write_capture_metadata_json(capture, state, c.vms);
        EXPECT_EQ(compact("capture_metadata.json"), c.expected) << c.name;
    }
    // The raw monotonic start is an unsigned number, not a text or a double.
    const json document = json::parse(read_text(metadata_file_path(capture, "capture_metadata.json")));
    // The comparison of dumped text alone would not tell how a reader types the value, so the
    // parsed type is checked as well.
    EXPECT_TRUE(document["start_capture_clock_monotonic_raw"].is_number_unsigned());
    EXPECT_EQ(document["start_capture_clock_monotonic_raw"].get<std::uint64_t>(), all_ones);
}

// The devices are given as 3, 0, 1 and must come out as 0, 1, 3. The cpuid is written in decimal:
// 0x410fd030 becomes 1091555376.
TEST_F(MetadataWriterTest, DevicesOfMachineZeroInDeviceOrder) {
    db_device_metadata_t devices;
    devices.cluster_names = {{cluster_no_t{0}, "little"}, {cluster_no_t{2}, "big"}};
    db_cpu_description_t a53{cluster_no_t{0}, std::nullopt, "Cortex-A53", 0x410fd030, 1};
    // Cluster 5 has no entry in cluster_names. The device is still listed, with its cluster number
    // and an empty cluster name, instead of being dropped or failing the document.
    db_cpu_description_t orphan{cluster_no_t{5}, std::nullopt, "Orphan", 0, 0};
    db_cpu_description_t a76{cluster_no_t{2}, std::nullopt, "Cortex-A76", 0x410fd0b0, 0};
    devices.cpus[vm_uid_t{0}] = {{3, a53}, {0, orphan}, {1, a76}};
    write_devices_json(capture, devices);
    EXPECT_EQ(compact("devices.json"),
              R"({"devices":[)"
              R"({"device_no":0,"cluster_no":5,"cluster_name":"","device_name":"Orphan","cpuid":0,"relative_core_id":0},)"
              R"({"device_no":1,"cluster_no":2,"cluster_name":"big","device_name":"Cortex-A76","cpuid":1091555504,)"
              R"("relative_core_id":0},)"
              R"({"device_no":3,"cluster_no":0,"cluster_name":"little","device_name":"Cortex-A53","cpuid":1091555376,)"
              R"("relative_core_id":1}]})");
}

// Both documents are sorted by unique id, not by order of insertion: process 20 is added first but
// written after process 5. Threads are sorted across all processes, so thread 6 of process 20
// comes before threads 7 and 30 of process 5.
TEST_F(MetadataWriterTest, ProcessesAndThreadsInIdOrder) {
    generic_process_model_t model;
    // The process id is handed over as the unsigned form of -1 and has to appear as -1, not as
    // 4294967295. With no parent given, the parent member is null rather than left out.
    model.add_process(unique_process_id_t{20}, 0, static_cast<std::uint32_t>(-1), std::nullopt, "init");
    model.add_process(unique_process_id_t{5}, 0, 1234, unique_process_id_t{20}, "app");
    model.add_thread(unique_process_id_t{20}, unique_thread_id_t{6}, 1, true, false, false, "kworker", 10, 20, true);
    // A process has no times of its own here; they span its threads. Process 5 has threads running
    // 3 to 9 and 1 to 8, so it is written with start 1 (the least) and end 9 (the greatest).
    model.add_thread(unique_process_id_t{5}, unique_thread_id_t{30}, 1235, false, false, false, "worker", 3, 9, true);
    // The first flag comes out as is_kernel and the second as is_idle; this thread and the kworker
    // one set one each, so swapping them would show.
    model.add_thread(unique_process_id_t{5}, unique_thread_id_t{7}, -1, false, true, false, "main", 1, 8, true);
    write_processes_json(capture, model);
    write_threads_json(capture, model);
    EXPECT_EQ(compact("processes.json"),
              R"({"processes":[)"
              R"({"unique_process_id":5,"process_id":1234,"parent_unique_process_id":20,"name":"app",)"
              R"("start_timestamp":1,"end_timestamp":9},)"
              R"({"unique_process_id":20,"process_id":-1,"parent_unique_process_id":null,"name":"init",)"
              R"("start_timestamp":10,"end_timestamp":20}]})");
    EXPECT_EQ(compact("threads.json"),
              R"({"threads":[)"
              R"({"unique_thread_id":6,"thread_id":1,"unique_process_id":20,"name":"kworker","start_timestamp":10,)"
              R"("end_timestamp":20,"is_kernel":true,"is_idle":false},)"
              R"({"unique_thread_id":7,"thread_id":-1,"unique_process_id":5,"name":"main","start_timestamp":1,)"
              R"("end_timestamp":8,"is_kernel":false,"is_idle":true},)"
              R"({"unique_thread_id":30,"thread_id":1235,"unique_process_id":5,"name":"worker","start_timestamp":3,)"
              R"("end_timestamp":9,"is_kernel":false,"is_idle":false}]})");

    // An empty model still produces both files, each with an empty array, so a reader finds the
    // member whether or not there are processes.
    const generic_process_model_t empty;
    write_processes_json(capture, empty);
    write_threads_json(capture, empty);
    EXPECT_EQ(read_text(metadata_file_path(capture, "processes.json")), "{\n    \"processes\": []\n}\n");
    EXPECT_EQ(read_text(metadata_file_path(capture, "threads.json")), "{\n    \"threads\": []\n}\n");
}

// Data for any machine but 0 makes the writer throw before its file appears. Data for machine 0
// beside it does not help: the document is given up whole, not reduced to machine 0's part.
TEST_F(MetadataWriterTest, AnotherMachinesDataLeavesItsDocumentUnwritten) {
    db_virtual_machines_metadata_t vms{{vm_uid_t{0}, {}}, {vm_uid_t{1}, {}}};
    db_device_metadata_t devices;
    devices.cpus[vm_uid_t{0}][0] = db_cpu_description_t{};
    devices.cpus[vm_uid_t{1}][0] = db_cpu_description_t{};
    generic_process_model_t processes;
    processes.add_process(unique_process_id_t{1}, 0, 1, std::nullopt, "vm0");
    processes.add_process(unique_process_id_t{2}, 1, 1, std::nullopt, "vm1");
    counters_t counters;
    // The three kinds of series are put in separate counters_t objects so that each has to trigger
    // the check by itself. This one is on both machines; the annotation and the metric event below
    // are on machine 1 alone.
    add_static(counters, 4, counter_class_t::delta, counter_mode_t::system_wide, {vm_uid_t{0}, vm_uid_t{1}});
    counters_t annotations;
    add_annotation(annotations, 3, basic("A", counter_class_t::absolute), {vm_uid_t{1}});
    counters_t metric_events;
    auto entry = metric(1, counter_mode_t::per_core);
    entry.per_vm[vm_uid_t{1}].events.emplace(0x11, metric_event("E", 40));
    metric_events.metrics.push_back(entry);

    // The counter series file is expected three times, once per kind of series. Each attempt must
    // leave it absent, since a file written by one would also fail the check of the next.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"capture_metadata.json", [&] { write_capture_metadata_json(capture, capture_state_t{}, vms); }},
        {"devices.json", [&] { write_devices_json(capture, devices); }},
        {"processes.json", [&] { write_processes_json(capture, processes); }},
        {"counter_series_metadata.json", [&] { write_counter_series_metadata_json(capture, counters); }},
        {"counter_series_metadata.json", [&] { write_counter_series_metadata_json(capture, annotations); }},
        {"counter_series_metadata.json", [&] { write_counter_series_metadata_json(capture, metric_events); }},
    };
    for (const auto& [name, writer] : cases) {
        try {
            writer();
            ADD_FAILURE() << name << " was written";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), (name + " currently supports only vm0").c_str());
            // The failure reports the header holding the shared check as its location, so the
            // document can be told only from the message.
            EXPECT_THAT(std::string(failure.location().file_name()), HasSubstr("vm_support.h"));
        }
        EXPECT_FALSE(written(name)) << name;
    }
    // Threads are not held to the rule.
    write_threads_json(capture, processes);
    EXPECT_TRUE(written("threads.json"));
}

// With nothing to describe, the document still has one group instead of an empty list, so readers
// can count on a first group. The files document does the same but its groups have no name member.
TEST_F(MetadataWriterTest, WithoutSeriesOneEmptyGroupOfKeyType8) {
    write_counter_series_metadata_json(capture, counters_t{});
    EXPECT_EQ(read_text(metadata_file_path(capture, "counter_series_metadata.json")),
              "{\n"
              "    \"counter_groups\": [\n"
              "        {\n"
              "            \"key_type\": 8,\n"
              "            \"name\": \"mostek_key\",\n"
              "            \"counters\": []\n"
              "        }\n"
              "    ]\n"
              "}\n");
    write_counter_series_files_json(capture, {});
    EXPECT_EQ(compact("counter_series_files.json"), R"({"counter_groups":[{"key_type":8,"counters":[]}]})");
}

// The key type follows from the kind of series and its class. A static series gets 1 if its class
// is activity and 8 otherwise; an annotation series gets 0 for activity and 7 otherwise; metric
// events get 16. Ids ascend within a group, but the groups themselves are not in numeric order.
TEST_F(MetadataWriterTest, SeriesAreGroupedByKeyTypeInAscendingKeyOrder) {
    counters_t counters;
    add_static(counters, 9, counter_class_t::delta, counter_mode_t::per_core);
    add_static(counters, 2, counter_class_t::activity);
    add_static(counters, 5, counter_class_t::absolute);
    // operator[] leaves an empty machine map under key 6, and the expected ids of group 8 are 5
    // and 9 only.
    counters.static_counters[mostek_key_t{6}];  // described for no machine: no entry
    auto constant = basic("Frames", counter_class_t::constant);
    // A core count of 4 is what makes this series "per_core" below; "Scaled" keeps the default
    // count and comes out as "system_wide".
    constant.core_count = 4;
    add_annotation(counters, 12, constant);
    add_annotation(counters, 11, basic("State", counter_class_t::activity));
    auto scaled = basic("Scaled", counter_class_t::incident);
    scaled.multiplier = 0.001;
    scaled.percentage = true;
    scaled.counter_display = counter_display_t::minimum;
    add_annotation(counters, 10, scaled);
    auto entry = metric(8, counter_mode_t::per_core);
    // Two different numbers are at work: the map key 0x4004 supplies the name "Event 0x4004",
    // since the event's own name is empty, and the event's key 40 becomes the series id.
    entry.per_vm[vm_uid_t{0}].events.emplace(0x4004, metric_event("", 40, metric_event_type_t::return_counter));
    counters.metrics.push_back(entry);

    write_counter_series_metadata_json(capture, counters);
    const json document = json::parse(read_text(metadata_file_path(capture, "counter_series_metadata.json")));
    // A vector of pairs rather than a map, so that the comparison covers the order of the groups
    // and of the ids in them.
    std::vector<std::pair<int, std::vector<int>>> groups;
    for (const auto& group : document["counter_groups"]) {
        std::vector<int> ids;
        for (const auto& series : group["counters"]) {
            ids.push_back(series["id"].get<int>());
        }
        groups.emplace_back(group["key_type"].get<int>(), ids);
        const std::string name = group["name"].get<std::string>();
        const int key_type = group["key_type"].get<int>();
        // Key types 1 and 8 share the name "mostek_key", and 0 and 7 share
        // "annotation_series_key"; the name alone does not identify a group.
        EXPECT_EQ(name, key_type == 16 ? "metric_event_key"
                        : key_type == 0 || key_type == 7 ? "annotation_series_key"
                                                         : "mostek_key");
    }
    EXPECT_EQ(groups, (std::vector<std::pair<int, std::vector<int>>>{
                          {1, {2}}, {8, {5, 9}}, {7, {10, 12}}, {0, {11}}, {16, {40}}}));

    // Finds a series by key type and id together, as an id is looked up only inside its own group.
    // An absent series gives "missing", so the comparison fails with a readable text instead of an
    // exception.
    const auto series = [&](int key_type, int id) {
        for (const auto& group : document["counter_groups"]) {
            if (group["key_type"] == key_type) {
                for (const auto& s : group["counters"]) {
                    if (s["id"] == id) {
                        return s.dump();
                    }
                }
            }
        }
        return std::string("missing");
    };
    // Multiplier 1 and no percentage: exactly eight members.
    EXPECT_EQ(series(8, 9),
              R"({"id":9,"title":"Static 9","name":"Static 9 name","description":"Static 9 description",)"
              R"("counter_class":"delta","units":"B","mode":"per_core","display_hint":"accumulate"})");
    EXPECT_EQ(series(8, 5),
              R"({"id":5,"title":"Static 5","name":"Static 5 name","description":"Static 5 description",)"
              R"("counter_class":"absolute","units":"B","mode":"system_wide","display_hint":"accumulate"})");
    // The multiplier right after the display hint, the percentage last.
    EXPECT_EQ(series(7, 10),
              R"({"id":10,"title":"Scaled","name":"Scaled name","description":"Scaled description",)"
              R"("counter_class":"incident","units":"B","mode":"system_wide","display_hint":"minimum",)"
              R"("multiplier":0.001,"percentage":true})");
    // An annotation series' mode comes from its core count.
    EXPECT_EQ(series(7, 12),
              R"({"id":12,"title":"Frames","name":"Frames name","description":"Frames description",)"
              R"("counter_class":"constant","units":"B","mode":"per_core","display_hint":"accumulate"})");
    // Title and description are the same fixed texts for all metric events. The units member holds
    // the event's type, and the mode is that of the metric the event was found in.
    EXPECT_EQ(series(16, 40),
              R"({"id":40,"title":"Metric Events","name":"Event 0x4004",)"
              R"("description":"Raw PMU event count used to calculate one or more metrics.",)"
              R"("counter_class":"delta","units":"return_counter","mode":"per_core","display_hint":"accumulate"})");
}

// The entry has to own its texts, because callers may go on changing the description they passed.
// Key type, id and mode are taken as given: the id may be negative, and the mode is not worked out
// from the core count here.
TEST_F(MetadataWriterTest, AppendedEntriesCopyTheDescription) {
    std::vector<counter_series_entry_t> entries;
    auto description = basic("Copied", counter_class_t::activity);
    description.multiplier = 2.5;
    description.counter_display = counter_display_t::hertz;
    append_counter_series_entry(entries, 1, -3, description, counter_mode_t::per_core);
    // Changed after the append; the entry must still say "Copied". The comparison below covers the
    // whole entry, so members not set in expected must have kept their defaults.
    description.title = "changed";
    ASSERT_EQ(entries.size(), 1U);
    counter_series_entry_t expected;
    expected.key_type = 1;
    expected.id = -3;
    expected.title = "Copied";
    expected.name = "Copied name";
    expected.description = "Copied description";
    expected.multiplier = 2.5;
    expected.counter_class = counter_class_t::activity;
    expected.units = "B";
    expected.mode = counter_mode_t::per_core;
    expected.display_hint = counter_display_t::hertz;
    EXPECT_EQ(entries.front(), expected);

    // The vm0 check looks at the keys only; an empty map passes.
    EXPECT_NO_THROW(require_vm0_only(std::unordered_map<vm_uid_t, int>{}));
    EXPECT_NO_THROW(require_vm0_only(std::unordered_map<vm_uid_t, int>{{vm_uid_t{0}, 1}}));
    // No document name is passed to this check, so it is tested by its exception type; the
    // writers' tests above check the message with the file name.
    EXPECT_THROW(require_vm0_only(std::unordered_map<vm_uid_t, int>{{vm_uid_t{2}, 1}}), vm0_only_failure_t);
}

// Enum values without a text fail the whole document instead of being written as a number or left
// out, and no partial file remains.
TEST_F(MetadataWriterTest, ValuesOutsideTheTablesFailTheDocument) {
    struct case_t {
        const char* message;
        // Alters one value of an otherwise valid description, so the message can only come from
        // that value.
        std::function<void(counter_basic_properties_t&)> spoil;
    };
    const std::vector<case_t> cases{
        {"Unexpected counter class", [](auto& d) { d.counter_class = static_cast<counter_class_t>(9); }},
        {"Unexpected counter display hint", [](auto& d) { d.counter_display = static_cast<counter_display_t>(5); }},
    };
    for (const case_t& c : cases) {
        counters_t counters;
        auto description = basic("Bad", counter_class_t::delta);
        c.spoil(description);
        add_annotation(counters, 1, description);
        try {
            write_counter_series_metadata_json(capture, counters);
            ADD_FAILURE() << c.message;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
        EXPECT_FALSE(written("counter_series_metadata.json")) << c.message;
    }
    counters_t counters;
    // The mode has to be spoiled through a static series: an annotation series has no stored mode
    // that could be out of range.
    add_static(counters, 1, counter_class_t::delta, static_cast<counter_mode_t>(3));
    EXPECT_THROW(write_counter_series_metadata_json(capture, counters), assertion_failure_t);
    EXPECT_FALSE(written("counter_series_metadata.json"));
}

// Each record holds a key type, a series id, a path and a bin duration. The first and third
// records share key type 7 and id 3, so they end up in one files list although another series
// stands between them, with bin durations 0 and 1000 in record order.
TEST_F(MetadataWriterTest, CounterFilesGroupedByKeyTypeAndSeries) {
    const std::vector<report::counter_series_file_record_t> records{
        {7, 3, "report-new/quvex/timeline/a", 0},
        {8, 1, "report-new/quvex/timeline/b", 0},
        {7, 3, "report-new/quvex/timeline/c", 1000},
        {7, 4, "report-new/quvex/timeline/d", 0},
    };
    write_counter_series_files_json(capture, records);
    EXPECT_EQ(compact("counter_series_files.json"),
              R"({"counter_groups":[)"
              R"({"key_type":7,"counters":[)"
              R"({"id":3,"files":[{"bin_duration":0,"relative_path":"report-new/quvex/timeline/a"},)"
              R"({"bin_duration":1000,"relative_path":"report-new/quvex/timeline/c"}]},)"
              R"({"id":4,"files":[{"bin_duration":0,"relative_path":"report-new/quvex/timeline/d"}]}]},)"
              R"({"key_type":8,"counters":[)"
              R"({"id":1,"files":[{"bin_duration":0,"relative_path":"report-new/quvex/timeline/b"}]}]}]})");
}

// Checks the descriptions before they are written. Machines other than 0 are accepted at this
// stage; the machine-0 rule is applied only when the document is written.
TEST(MetricEventDescriptions, OnePerEventAndMachineFromTheFirstMetric) {
    counters_t counters;
    EXPECT_TRUE(build_counter_series_descriptions(counters).empty());
    // A metric without events contributes nothing, so its core count of 2 must not turn up in any
    // description.
    counters.metrics.push_back(metric(2, counter_mode_t::system_wide));  // no events
    EXPECT_TRUE(build_counter_series_descriptions(counters).empty());

    auto first = metric(4, counter_mode_t::per_core);
    first.per_vm[vm_uid_t{0}].events.emplace(0x4004, metric_event("", 1));
    first.per_vm[vm_uid_t{0}].events.emplace(17, metric_event("", 2, metric_event_type_t::cycle_counter));
    first.per_vm[vm_uid_t{0}].events.emplace(0, metric_event("", 3, metric_event_type_t::normalization_cycle_counter));
    // The same event on a second machine gets an entry of its own under the same key, so key 1 has
    // two machines.
    first.per_vm[vm_uid_t{1}].events.emplace(0x4004, metric_event("", 1));
    auto second = metric(9, counter_mode_t::system_wide);
    // The second metric repeats event 0x4004 on machine 0. The earlier description stays, with
    // core count 4 and per_core; if later metrics won, it would show 9 and system_wide.
    second.per_vm[vm_uid_t{0}].events.emplace(0x4004, metric_event("", 1));
    second.per_vm[vm_uid_t{0}].events.emplace(0x8, metric_event("INST_RETIRED", 5, metric_event_type_t::return_counter));
    // A type outside the enum does not fail here: the units become "metric_event_type_t(7)". That
    // differs from an unknown counter class or display hint, which fails the document.
    second.per_vm[vm_uid_t{0}].events.emplace(0x9, metric_event("ODD", 6, static_cast<metric_event_type_t>(7)));
    counters.metrics.push_back(first);
    counters.metrics.push_back(second);

    const metric_event_descriptions_t descriptions = build_counter_series_descriptions(counters);
    struct expected_t {
        std::int32_t key;
        vm_uid_t vm;
        const char* name;
        const char* units;
        std::uint32_t core_count;
        counter_mode_t mode;
    };
    // Unnamed events are named after their map key in hexadecimal, so 17 gives "Event 0x11" and 0
    // gives "Event 0x0". Events with a name keep it unchanged, as "INST_RETIRED" does.
    const std::vector<expected_t> expected{
        {1, vm_uid_t{0}, "Event 0x4004", "event", 4, counter_mode_t::per_core},
        {1, vm_uid_t{1}, "Event 0x4004", "event", 4, counter_mode_t::per_core},
        {2, vm_uid_t{0}, "Event 0x11", "cycle_counter", 4, counter_mode_t::per_core},
        {3, vm_uid_t{0}, "Event 0x0", "normalization_cycle_counter", 4, counter_mode_t::per_core},
        {5, vm_uid_t{0}, "INST_RETIRED", "return_counter", 9, counter_mode_t::system_wide},
        {6, vm_uid_t{0}, "ODD", "metric_event_type_t(7)", 9, counter_mode_t::system_wide},
    };
    // Counts pairs of key and machine: two for key 1 and one each for keys 2, 3, 5 and 6, which
    // makes six. Together with the lookups below, an equal total rules out extra descriptions.
    std::size_t total = 0;
    for (const auto& [key, per_vm] : descriptions) {
        total += per_vm.size();
    }
    EXPECT_EQ(total, expected.size());
    for (const expected_t& e : expected) {
        const auto key = descriptions.find(metric_event_mostek_key_t{e.key});
        // The lookups have to stop the test on failure, because the following lines dereference
        // the iterators and the descriptor.
        ASSERT_NE(key, descriptions.end()) << e.key;
        const auto vm = key->second.find(e.vm);
        ASSERT_NE(vm, key->second.end()) << e.key;
        ASSERT_NE(vm->second.descriptor, nullptr);
        EXPECT_EQ(vm->second.max_device_no, 0U);
        const counter_record_t& record = *vm->second.descriptor;

        // Starts from a default record and sets only what the build is expected to fill in, so the
        // comparison also catches any other field that was changed, such as the counter class or
        // the multiplier.
        counter_record_t want;
        auto& b = want.common.basic_properties;
        b.title = "Metric Events";
        b.name = e.name;
        b.description = "Raw PMU event count used to calculate one or more metrics.";
        b.units = e.units;
        // The device type is system_wide for all events, even where the mode is per_core.
        b.device_type = device_type_t{basic_device_type_t::system_wide, ""};
        b.core_count = e.core_count;
        want.common.mode = e.mode;
        want.key = mostek_key_t{e.key};
        want.available_in_live = false;
        EXPECT_EQ(record, want) << e.key << " " << record;
    }
}

/// The entry over a database directory whose side files give data to a
/// machine other than 0 in one document at a time (counters.xml refuses other
/// machines when it is read, so the counter series are covered above).
class TimelineMetadataFilesTest : public MetadataWriterTest {
protected:
    [[nodiscard]] fs::path db() const { return capture.database_directory(); }

    // Writes the side files that the metadata model reads. Each of the three numbers places one
    // file's data on a machine, so a test can move a single document away from machine 0. Calling
    // it again overwrites the files for the next case.
    void write_side_files(std::uint64_t machines_vm, std::uint64_t devices_vm, std::uint64_t process_vm,
                          const std::string& thread_name = "main") {
        fs::create_directories(db());
        write_text(db() / "executable_paths.xml", "<executable_paths/>");
        write_text(db() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
        write_text(db() / "virtual-machines.xml",
                   "<virtual-machines><vm uid=\"" + std::to_string(machines_vm) +
                       "\" base=\"0\" start=\"500\" end=\"900\" earliest_monotonic_delta=\"100\" "
                       "start_capture_clock_realtime=\"1700000000000000000\"/></virtual-machines>");
        write_text(db() / "devices.xml",
                   "<devices><clusters><cluster id=\"0\" name=\"little\"><cpu no=\"0\" vm=\"" +
                       std::to_string(devices_vm) +
                       "\" name=\"Cortex-A53\" cpuid=\"7\" relativecoreid=\"0\"/></cluster></clusters></devices>");
        // The thread name goes into the XML byte for byte, without escaping. That lets a test pass
        // bytes that are not UTF-8, but a name with a quote, < or & would break the file.
        write_text(db() / "applications.xml",
                   "<applications version=\"1\"><process uid=\"10\" pid=\"1234\" vmUID=\"" +
                       std::to_string(process_vm) + "\" name=\"app\"><thread uid=\"11\" tid=\"1234\" name=\"" +
                       thread_name + "\" start=\"5\" end=\"9\"/></process></applications>");
        // The counters are saved through the database's own writer instead of as literal XML, and
        // they stay on machine 0 in every case.
        db::write::db_counter_metadata_writer_t writer;
        counter_record_t record;
        record.key = mostek_key_t{3};
        record.common.counter_name = "counter3";
        record.common.basic_properties.title = "Counter 3";
        record.common.basic_properties.name = "C3";
        writer.add_static_counter(vm_uid_t{0}, record.key, record, 0);
        writer.save(db());
    }

    // Reads the side files afresh on each call, so write_side_files has to run first. The stop
    // time is handed over in the state, not read from the files, and becomes the "duration":400 of
    // the capture document.
    void write_all() {
        capture_state_t state;
        state.stop_time = 400;
        const db::read::db_metadata_model_t model(db(), state);
        write_timeline_metadata_files(capture, model);
    }

    // Collects messages only while a scoped_log_sink_t has it installed; the tests close that
    // scope before they read it.
    logging::recording_log_sink_t sink;
};

// The same five documents, this time from files parsed off disk. The expected monotonic start of
// 400 equals the machine's start 500 less its earliest_monotonic_delta 100.
TEST_F(TimelineMetadataFilesTest, AllFiveFromTheDatabaseMetadata) {
    write_side_files(0, 0, 0, "na\xffme");
    {
        logging::scoped_log_sink_t installed(&sink);
        write_all();
    }
    EXPECT_TRUE(sink.texts(logging::log_level_t::error).empty());
    EXPECT_EQ(compact("capture_metadata.json"),
              R"({"schema_version":20260924,"duration":400,"time_unit":"nanoseconds",)"
              R"("start_capture_clock_monotonic_raw":400,"start_capture_clock_realtime_str":"1700000000000000000"})");
    EXPECT_EQ(compact("devices.json"),
              R"({"devices":[{"device_no":0,"cluster_no":0,"cluster_name":"little","device_name":"Cortex-A53",)"
              R"("cpuid":7,"relative_core_id":0}]})");
    EXPECT_THAT(compact("processes.json"), HasSubstr(R"("unique_process_id":10,"process_id":1234,)"));
    // An ordinary literal with escaped quotes, because a raw one would keep \xef as four
    // characters instead of the byte.
    EXPECT_THAT(compact("threads.json"), HasSubstr("\"name\":\"na\xef\xbf\xbdme\""));
    EXPECT_THAT(compact("counter_series_metadata.json"),
                HasSubstr(R"({"key_type":8,"name":"mostek_key","counters":[{"id":3,"title":"Counter 3")"));
}

// Unlike the single writers, which throw, the entry point turns the failure into one logged error
// and goes on. The first case shows that documents after the failed one are still written, and the
// last that threads.json stays when processes.json is dropped.
TEST_F(TimelineMetadataFilesTest, AnotherMachineDropsOnlyItsDocument) {
    struct case_t {
        std::uint64_t machines_vm, devices_vm, process_vm;
        const char* dropped;
    };
    const std::vector<case_t> cases{
        {1, 0, 0, "capture_metadata.json"},
        {0, 1, 0, "devices.json"},
        {0, 0, 1, "processes.json"},
    };
    const std::vector<std::string> all{"capture_metadata.json", "counter_series_metadata.json", "devices.json",
                                       "processes.json", "threads.json"};
    for (const case_t& c : cases) {
        // Files left by the previous case would make a dropped document look written, so the
        // export starts empty each time.
        fs::remove_all(export_output_directory(capture));
        write_side_files(c.machines_vm, c.devices_vm, c.process_vm);
        sink.clear();
        {
            logging::scoped_log_sink_t installed(&sink);
            write_all();
        }
        // Compares the full list of errors, so a second message or one from an earlier case fails
        // too; hence the clear() above.
        EXPECT_EQ(sink.texts(logging::log_level_t::error),
                  std::vector<std::string>{std::string(c.dropped) + " currently supports only vm0"});
        for (const std::string& name : all) {
            EXPECT_EQ(written(name), name != c.dropped) << c.dropped << ": " << name;
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::timeline
