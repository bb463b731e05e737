// Database writing of bare-metal captures: the event writer's times,
// warnings and annotations, database generation from a kessock.raw file,
// and the driver's reuse and removal of the database directory.

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/inline_source_stores.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"
#include "elfdwarf/image_processing.h"
#include "kessock/analysis/generate_db.h"
#include "kessock/capture/db_generation_main.h"
#include "kessock/capture/v1/db_writer_event_consumer.h"
#include "modules/kessock/src/testing/kessock_writer.h"
#include "utils/capsift_main.h"

namespace corlith::kessock {
namespace {

namespace fs = std::filesystem;
using corlith::analysis::analysis_result_t;
using corlith::analysis::capture_directory_t;
using namespace capture::v1;

// Gives each test its own directory and removes it, with its contents, on destruction. Objects
// that keep files open in it should be declared after it, so that they are destroyed first.
class scratch_directory_t {
public:
    scratch_directory_t() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // final path is known only after the call.
        std::string model = (fs::temp_directory_path() / "kessock-db-XXXXXX").string();
        CORLITH_CHECK(::mkdtemp(model.data()) != nullptr);
        path_ = model;
    }
    ~scratch_directory_t() {
        // With the error_code overload a failed removal cannot throw out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// Reads bytes unchanged, so it serves binary files too. A file that cannot be opened gives an
// empty string, which makes the searches in the tests below fail and print it.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns the outcome of a call into text that can be compared. A call that does not throw gives "no
// failure", so a missing exception shows up as a mismatch. Exceptions not derived from
// std::exception pass through.
template <typename F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// ---------------------------------------------------------------------------
// The event writer over a real database root.

struct writer_fixture_t {
    // The time fields are set before the thread map and the writer receive the header. With the
    // default multiplier and divisor of 1, one tick is one unit of database time.
    explicit writer_fixture_t(std::uint64_t base, std::uint64_t multiplier = 1, std::uint64_t divisor = 1) {
        header.timestamp_base = base;
        header.timestamp_multiplier = multiplier;
        header.timestamp_divisor = divisor;
        threads = std::make_unique<unique_thread_map_t>(header, paths, std::vector<codec::v1::mmap_entry_t>{});
        // Opens the streams in the same way as database generation does, with shared ownership and
        // an explicit deleter.
        const auto open = [this](const char* name) {
            return std::shared_ptr<output_file_stream_t>(open_output_stream(scratch.path() / name).release(),
                                                         file_stream_destroy{});
        };
        root = kessock_db_root_t::create(corlith::db::dbgen_feature_flags_t(true, true, true, true, true),
                                         open("index.db"), open("data.db"), 64);
        writer = std::make_unique<db_writer_event_consumer_t>(header, counters, *threads, warnings, root);
    }
    // Same order as in kessock_db_generation_main: the writer goes first, then the root is closed.
    ~writer_fixture_t() {
        writer.reset();
        root->close();
    }

    // Members are destroyed in reverse order, so the directory is removed only after the streams
    // in it are released. The header, counters, paths and warnings likewise outlive the writer
    // that was given them.
    scratch_directory_t scratch;
    codec::v1::header_data_t header;
    std::map<counter_key_t, counter_record_t> counters;
    analysis::db::write::executable_path_pool_t paths;
    std::unique_ptr<unique_thread_map_t> threads;
    analysis::images::warning_tracker_t warnings;
    std::shared_ptr<kessock_db_root_t> root;
    std::unique_ptr<db_writer_event_consumer_t> writer;
};

// Checks that a time is (tick - base) * multiplier / divisor, and that the writer's bounds are the
// minimum and maximum of those times, not the first and last.
TEST(DbWriterEventConsumer, RecordTimesShareTheHeaderBase) {
    struct case_t {
        std::uint64_t base, multiplier, divisor;
        std::vector<std::uint64_t> ticks;
        std::vector<std::uint64_t> times;
        std::int64_t earliest, latest;
    };
    // First case: 1'000'000 - 999'900 is 100. Second case: 24 * 1000 / 24 is 1000, and 1 * 1000 /
    // 24 is cut to 41, which becomes the earliest although it comes second.
    const std::vector<case_t> cases = {
        {999'900, 1, 1, {1'000'000, 1'000'050}, {100, 150}, 100, 150},
        {0, 1000, 24, {24, 1, 48}, {1000, 41, 2000}, 41, 2000},
        // Below the base: time 0, and the earliest becomes 0.
        {500, 1, 1, {700, 100}, {200, 0}, 0, 200},
    };
    for (const case_t& c : cases) {
        // A new writer for each case, because the earliest and latest times accumulate over its
        // life.
        writer_fixture_t f(c.base, c.multiplier, c.divisor);
        std::vector<std::uint64_t> times;
        for (const std::uint64_t t : c.ticks) {
            codec::v1::record_context_switch_t record;
            record.time = t;
            f.writer->write_context_switch(record);
            // The conversion is also called directly, so a wrong value for a middle tick is caught
            // even where the bounds would hide it.
            times.push_back(database_time(f.header, t));
        }
        EXPECT_EQ(times, c.times) << "base " << c.base;
        EXPECT_EQ(f.writer->earliest_time(), c.earliest) << "base " << c.base;
        EXPECT_EQ(f.writer->latest_time(), c.latest) << "base " << c.base;
    }
}

TEST(DbWriterEventConsumer, TimeBeyondSigned64BitsFailsInsteadOfWrapping) {
    // The factor 2^40 times the tick 2^30 below gives 2^70, far beyond the signed 64-bit maximum
    // of 2^63 - 1.
    writer_fixture_t f(0, std::uint64_t{1} << 40, 1);
    codec::v1::record_context_switch_t record;
    record.time = std::uint64_t{1} << 30;
    // rfind with position 0 can only match at the start, so this is a prefix check that leaves the
    // rest of the message free.
    EXPECT_EQ(failure_text([&] { f.writer->write_context_switch(record); }).rfind("record timestamp out of range", 0),
              0u);
    // The rejected record must leave the bounds untouched; -1 still means that no time has been
    // seen.
    EXPECT_EQ(f.writer->earliest_time(), -1);
}

TEST(DbWriterEventConsumer, WarningTexts) {
    // Mirrors the packed layout: the warning type in the upper 32 bits and the core number in the
    // lower 32. Type 4 with core 17 is (4 << 32) | 17.
    const auto packed = [](std::uint64_t type, std::uint64_t core) { return (type << 32) | core; };
    EXPECT_EQ(describe_warning(packed(0, 0)).title, "Data lost");
    EXPECT_EQ(describe_warning(packed(1, 0)).title, "Timer overflow");
    EXPECT_EQ(describe_warning(packed(3, 0)).category, static_cast<warning_category_t>(22));
    EXPECT_EQ(describe_warning(packed(5, 0)).title, "Decode Error");
    const kessock_warning_text_t invalid_core = describe_warning(packed(4, 17));
    EXPECT_EQ(invalid_core.description,
              "A record for an unrecognized core was received. The invalid core number was 17.");
    EXPECT_EQ(invalid_core.category, static_cast<warning_category_t>(14));
    // Type 2 is a gap between accepted values, 6 lies just past the last one, and the third is the
    // largest that fits in the upper half.
    for (const std::uint64_t type : {2u, 6u, 0xffffffffu}) {
        EXPECT_EQ(failure_text([&] { (void)describe_warning(packed(type, 1)); }), "Invalid record_warning_t::type_t")
            << type;
    }
}

// The two records differ only in time. The tracker holds a warning once per distinct content,
// while each occurrence still gets its own annotation on the timeline.
TEST(DbWriterEventConsumer, EqualWarningsAreTrackedOnceButMarkedEachTime) {
    writer_fixture_t f(0);
    codec::v1::record_warning_t warning;
    warning.packed = (std::uint64_t{4} << 32) | 17;
    warning.time = 10;
    f.writer->write_warning(warning);
    warning.time = 20;
    f.writer->write_warning(warning);
    // The sequence advances once per written annotation, so 2 shows that the second occurrence was
    // not dropped with the duplicate text.
    EXPECT_EQ(f.writer->next_annotation_sequence(), 2u);
    ASSERT_EQ(f.warnings.warnings.size(), 1u);
    EXPECT_EQ(f.warnings.warnings.begin()->title, "Invalid core number received");
    // Warnings move the time bounds as well, even a repeated one.
    EXPECT_EQ(f.writer->latest_time(), 20);
}

TEST(DbWriterEventConsumer, UnknownAnnotationTypeFailsAndKnownOnesAreWritten) {
    writer_fixture_t f(0);
    codec::v1::record_annotation_t annotation;
    // Types 0 to 3 are the accepted range, which makes 4 the first value that must fail.
    for (std::uint8_t type = 0; type < 4; ++type) {
        annotation.type = type;
        f.writer->write_annotation(annotation);
    }
    EXPECT_EQ(f.writer->next_annotation_sequence(), 4u);
    annotation.type = 4;
    EXPECT_EQ(failure_text([&] { f.writer->write_annotation(annotation); }), "Invalid record_annotation_t::type_t");
}

// The fixture's counter map is empty, so key 7 has no description. That must lead to no stream and
// no error.
TEST(DbWriterEventConsumer, KeyWithoutDescriptionWritesNothing) {
    writer_fixture_t f(0);
    EXPECT_EQ(f.writer->counter_stream_for_key(7), nullptr);
    // Asked again on purpose: whatever the first lookup left behind must not turn into a stream on
    // the second.
    EXPECT_EQ(f.writer->counter_stream_for_key(7), nullptr);
    codec::v1::record_pmu_event_value_t value;
    value.counter_key = 7;
    value.value = 5;
    // Goes through the normal write path, which has to cope with the missing stream and must not
    // register the key as created.
    f.writer->write_pmu_event_value(value);
    EXPECT_TRUE(f.writer->created_counter_keys().empty());
}

// ---------------------------------------------------------------------------
// Database generation from a kessock.raw file.

/// A capture without declared tasks: context switches of task 0 at the given
/// ticks on core 0.
std::vector<std::uint8_t> switches_capture(std::uint64_t base, const std::vector<std::uint64_t>& ticks,
                                           std::vector<std::uint32_t> extra_types = {}) {
    testing::test_header_t h;
    // The explicit length of 6 keeps the terminating zero in the string table; building from the
    // literal alone would stop before it. This text appears later as the name in state.xml.
    h.strings = std::string("bench\0", 6);
    h.cores = {testing::test_core_t{0x100, 0x410FD034, 0x11, 0, 0, {}}};
    h.timestamp_base = base;
    // Takes byte order and word size from the header, so that the records match the header they
    // are stored behind.
    testing::record_writer_t records(h.big_endian, h.is_64bit);
    for (const std::uint64_t t : ticks) {
        auto payload = records.payload();
        // The payload of a context switch: task 0 as 32 bits, then one more byte. The record is
        // written below as type 3 on core 0.
        payload.u32(0).u8(0);
        records.record(3, 0, t, payload);
    }
    // Appends records of other types after the switches, which lets a test place one that cannot
    // be decoded at the end of an otherwise valid capture.
    for (const std::uint32_t type : extra_types) {
        auto payload = records.payload();
        payload.u32(0);
        // One tick after the last switch, so ticks 10 and 20 put it at 21. Without ticks it sits
        // at the base, since back() needs a non-empty vector.
        records.record(type, 0, ticks.empty() ? base : ticks.back() + 1, payload);
    }
    h.data = records.out.bytes;
    return testing::write_kessock(h);
}

// The stream is closed on return, so the whole file is on disk before a test starts generating
// from it.
void write_capture(const fs::path& root, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(root);
    std::ofstream out(root / "kessock.raw", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keeps each call as one line of text, so that a test can compare the complete sequence, order
// included. Messages are ignored.
class recording_progress_t final : public capture::kessock_progress_monitor_t {
public:
    void begin_step(capture::kessock_progress_step_t step, std::uint64_t done, std::uint64_t total) override {
        std::ostringstream text;
        // The step is written as its number: indexing shows as 1, database generation as 2 and
        // complete as 3.
        text << "begin " << static_cast<int>(step) << " " << done << "/" << total;
        calls.push_back(text.str());
    }
    void update_step_progress(std::uint64_t done, std::uint64_t total) override {
        calls.push_back("update " + std::to_string(done) + "/" + std::to_string(total));
    }
    void complete() override { calls.push_back("complete"); }
    void write_message(std::string_view) override {}
    std::vector<std::string> calls;
};

// Everything a finished database directory must contain, including state.xml, which is written
// last.
const std::vector<std::string> database_files = {
    "index.db",         "data.db",           "devices.xml",  "counters.xml",         "executable_paths.xml",
    "applications.xml", "kernel-symbols.xml", "warnings.xml", "virtual-machines.xml", "state.xml",
    "summary.txt"};

TEST(KessockDbGeneration, WritesTheDatabaseAndSideFiles) {
    scratch_directory_t scratch;
    const fs::path root = scratch.path() / "capture";
    // With this base the two switches get the database times 100 and 150, from which the values
    // checked below follow.
    write_capture(root, switches_capture(999'900, {1'000'000, 1'000'050}));
    const capture_directory_t capture(root);
    recording_progress_t progress;
    const cancellation_predicate_t cancellation;
    ASSERT_EQ(capture::kessock_db_generation_main(capture, progress, cancellation), analysis_result_t::success);

    for (const std::string& name : database_files) {
        EXPECT_TRUE(fs::is_regular_file(root / "db" / name)) << name;
    }
    const std::string state = read_text(root / "db" / "state.xml");
    EXPECT_NE(state.find("version=\"20260924\""), std::string::npos) << state;
    EXPECT_NE(state.find("name=\"bench\""), std::string::npos) << state;
    // state.xml holds the duration, 150 - 100 = 50, whereas virtual-machines.xml holds the
    // absolute times 100 and 150.
    EXPECT_NE(state.find("stop_time=\"50\""), std::string::npos) << state;
    EXPECT_NE(state.find("time_unit=\"nanoseconds\""), std::string::npos) << state;
    const std::string vms = read_text(root / "db" / "virtual-machines.xml");
    EXPECT_NE(vms.find("start=\"100\""), std::string::npos) << vms;
    EXPECT_NE(vms.find("end=\"150\""), std::string::npos) << vms;
    const std::string summary = read_text(root / "db" / "summary.txt");
    // The same 50 nanoseconds, printed as seconds with nine decimals. Only the beginning of the
    // file is fixed here, up to the core details.
    EXPECT_EQ(summary.rfind("Capture\nduration: 0.000000050 s\n\nMetadata\n\nTarget\nCore details:\n", 0), 0u)
        << summary;
    EXPECT_NE(read_text(root / "db" / "kernel-symbols.xml").find("kallsyms"), std::string::npos);
    // The index names the annotation, idle and scheduler directories.
    const mapped_file_t index = mapped_file_open(root / "db" / "index.db", CORLITH_SOURCE_LOCATION);
    // Opened with the same five flags that generation passes when it creates the root.
    const auto tables = corlith::db::db_metadata_file_open(
        corlith::db::dbgen_feature_flags_t(true, true, true, true, true), index.contents());
    std::set<std::uint64_t> keys;
    for (const auto& [key, id] : tables.directories.at(corlith::db::db_root_directory_id)) {
        keys.insert(static_cast<std::uint64_t>(key));
    }
    // Looks for these keys only, so further entries in the root directory do not break the test.
    for (const std::uint64_t key : {4u, 11u, 12u}) {
        EXPECT_TRUE(keys.contains(key)) << key;
    }
    // Compares the whole sequence. Both announced totals are 0/0, and the updates count finished
    // records, so 2/2 does not occur.
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"begin 1 0/0", "begin 2 0/0", "update 0/2", "update 1/2",
                                                        "begin 3 0/0"}));
}

TEST(KessockDbGeneration, CaptureWithoutRecordsHasNoTime) {
    scratch_directory_t scratch;
    const fs::path root = scratch.path() / "capture";
    // No ticks means an empty index: the decoder starts at 0 and the writer reports no times, so
    // the three values checked below come from the branch for untimed captures.
    write_capture(root, switches_capture(0, {}));
    recording_progress_t progress;
    ASSERT_EQ(capture::kessock_db_generation_main(capture_directory_t(root), progress, cancellation_predicate_t{}),
              analysis_result_t::success);
    const std::string vms = read_text(root / "db" / "virtual-machines.xml");
    EXPECT_NE(vms.find("start=\"0\""), std::string::npos) << vms;
    EXPECT_NE(vms.find("end=\"0\""), std::string::npos) << vms;
    EXPECT_NE(read_text(root / "db" / "state.xml").find("stop_time=\"0\""), std::string::npos);
}

// All three cases must give the same result code, and must do so before the database directory is
// created.
TEST(KessockDbGeneration, InvalidCapturesWriteNoDatabase) {
    struct case_t {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool write_raw;
    };
    // A valid capture with a single byte changed, so that nothing but the version can be the
    // reason for the rejection.
    std::vector<std::uint8_t> version_4 = switches_capture(0, {1});
    version_4[8] = 4;  // the version word after the 8-byte magic (little-endian)
    const std::vector<case_t> cases = {
        {"no kessock.raw", {}, false},
        {"no magic", std::vector<std::uint8_t>(64, 0x5a), true},
        {"version 4", version_4, true},
    };
    for (const case_t& c : cases) {
        scratch_directory_t scratch;
        const fs::path root = scratch.path() / "capture";
        fs::create_directories(root);
        // The flag separates a missing file from an empty one; the empty byte vector alone could
        // not tell them apart.
        if (c.write_raw) write_capture(root, c.bytes);
        recording_progress_t progress;
        EXPECT_EQ(capture::kessock_db_generation_main(capture_directory_t(root), progress, cancellation_predicate_t{}),
                  analysis_result_t::invalid_capture_path)
            << c.name;
        EXPECT_FALSE(fs::exists(root / "db")) << c.name;
    }
}

// The capture itself is valid, so generation gets as far as creating the directory and finds a
// regular file in its place.
TEST(KessockDbGeneration, DatabasePathThatIsAFileIsNotADirectory) {
    scratch_directory_t scratch;
    const fs::path root = scratch.path() / "capture";
    write_capture(root, switches_capture(0, {10}));
    { std::ofstream(root / "db") << "a file"; }
    recording_progress_t progress;
    EXPECT_EQ(capture::kessock_db_generation_main(capture_directory_t(root), progress, cancellation_predicate_t{}),
              analysis_result_t::failed_to_create_db_directory);
    // The file in the way must be neither removed nor overwritten.
    EXPECT_EQ(read_text(root / "db"), "a file");
}

TEST(KessockDbGeneration, CancelledIndexingWritesNoDatabase) {
    scratch_directory_t scratch;
    const fs::path root = scratch.path() / "capture";
    write_capture(root, switches_capture(0, {10, 20}));
    cancellation_predicate_t cancellation;
    // Set before the call, so the first check after indexing returns, ahead of the code that
    // creates the directory.
    cancellation.set();
    recording_progress_t progress;
    EXPECT_EQ(capture::kessock_db_generation_main(capture_directory_t(root), progress, cancellation),
              analysis_result_t::cancelled);
    EXPECT_FALSE(fs::exists(root / "db"));
}

TEST(KessockDbGeneration, ImagesWithoutHeaderMappingsGiveOneMappingPerExecutableSection) {
    scratch_directory_t scratch;
    const fs::path root = scratch.path() / "capture";
    fs::create_directories(root / "images");
    // The running test program serves as a real ELF image, which saves keeping a binary fixture.
    // Through /proc this works on Linux only.
    fs::copy_file("/proc/self/exe", root / "images" / "program");
    { std::ofstream(root / "images" / "README") << "not an image\n"; }
    // Collects the log entries for as long as the scoped installation below lives, so that the
    // warning about the README can be examined.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const capture::capture_image_sections_t images = capture::scan_capture_image_sections(capture_directory_t(root));
    // Both files are listed as candidates, although only one of them yields mappings.
    EXPECT_EQ(images.names, (std::set<std::string>{"README", "program"}));
    ASSERT_FALSE(images.mappings.empty());
    for (const auto& mapping : images.mappings) {
        EXPECT_EQ(mapping.image_name, "program");
        EXPECT_NE(mapping.length, 0u);
        EXPECT_EQ(mapping.task_id, 0u);
    }
    const std::vector<std::string> warnings = sink.texts(logging::log_level_t::warn);
    // Exactly one warning: the README was skipped and the program gave no complaint.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("README"), std::string::npos) << warnings[0];
}

TEST(KessockProgress, IndexingAtZeroThenGenerationFromFifty) {
    // Puts labels, percentages and completion into one list, so that their relative order is
    // checked too.
    struct monitor_t final : percent_progress_monitor_t {
        void set_label(std::string_view label) override { events.push_back(std::string(label)); }
        void set_percent(std::uint8_t percent) override { events.push_back(std::to_string(percent)); }
        void complete() override { events.push_back("complete"); }
        void write_message(std::string_view) override {}
        std::vector<std::string> events;
    } monitor;
    {
        // Lives in an inner scope so that it is destroyed before the events are compared; anything
        // it might still report at the end would be included.
        capture::kessock_percent_progress_t progress(monitor);
        progress.begin_step(capture::kessock_progress_step_t::indexing, 0, 0);
        progress.begin_step(capture::kessock_progress_step_t::database_generation, 0, 0);
        // Both divisions truncate: for i = 1 of 4, 100 / 4 is 25 and 25 / 2 is 12, which gives 62.
        // For i = 3, 75 / 2 is 37, which gives 87.
        for (std::uint64_t i = 0; i < 4; ++i) progress.update_step_progress(i, 4);
        progress.begin_step(capture::kessock_progress_step_t::complete, 0, 0);
    }
    // 50 + ((n - 1) * 100 / n) / 2 before the last of n = 4 records is 87.
    EXPECT_EQ(monitor.events, (std::vector<std::string>{"Indexing capture", "Database generation", "50", "62",
                                                        "75", "87", "complete"}));
    // The value 7 matches no case of the switch, so the default branch must supply an empty label.
    EXPECT_EQ(capture::kessock_progress_step_label(static_cast<capture::kessock_progress_step_t>(7)), "");
}

// ---------------------------------------------------------------------------
// The driver.

class recording_percent_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

// Remembers the name of every monitor requested. The driver tests count "Process capture" to learn
// how often a database was really generated, as opposed to reused.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        // Guards the list, since monitors can be requested from the executor's threads while
        // another thread uses it.
        std::lock_guard lock(mutex);
        names.emplace_back(name);
        return percent_progress_monitor_wrapper_t(std::make_unique<recording_percent_t>());
    }
    [[nodiscard]] long count(std::string_view name) {
        std::lock_guard lock(mutex);
        return std::count(names.begin(), names.end(), name);
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

class GenerateKessockDbTest : public ::testing::Test {
protected:
    // Runs the driver with fresh options, a cancellation that is not set and no image collector.
    // Unless clean is true, a usable database from an earlier call may be reused.
    corlith::analysis::db_generation_outcome_t generate(bool clean = false) {
        corlith::analysis::analysis_options_t options;
        options.clean = clean;
        cancellation_predicate_t cancellation;
        return capture_analysis::generate_kessock_db(capture_directory_t(root), options, cancellation, executor,
                                                     nullptr, image_processor);
    }

    scratch_directory_t scratch;
    // Only a path at this point; write_capture creates the directory. It depends on scratch being
    // initialised first.
    fs::path root = scratch.path() / "capture";
    recording_factory_t factory;
    // Declared after the factory it is given, so it is destroyed before it. It is set up with 2
    // threads.
    simple_thread_executor_t executor{factory, 2};
    const corlith::analysis::image_processor_t image_processor = elfdwarf::make_image_processor();
};

TEST_F(GenerateKessockDbTest, SecondRunReusesAndCleanRegenerates) {
    write_capture(root, switches_capture(0, {10, 20, 30}));
    const auto first = generate();
    ASSERT_EQ(first.second, analysis_result_t::success);
    ASSERT_NE(first.first, nullptr);
    EXPECT_EQ(factory.count("Process capture"), 1);
    // Kept to show later that the second run did not rewrite the file.
    const auto written = fs::last_write_time(root / "db" / "index.db");

    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    // Lowers the threshold so that the driver's debug messages reach the sink as well.
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    const auto second = generate();
    ASSERT_EQ(second.second, analysis_result_t::success);
    // Still 1: no second generation was started. The unchanged write time below confirms it
    // independently.
    EXPECT_EQ(factory.count("Process capture"), 1);
    EXPECT_EQ(fs::last_write_time(root / "db" / "index.db"), written);
    std::vector<std::string> texts;
    for (const auto& entry : sink.entries()) {
        // Other modules log through the same sink, so only entries from the driver's own source
        // file are compared.
        if (entry.file.find("generate_db") != std::string::npos) texts.push_back(entry.text);
    }
    // Two messages and no more, one for the images and one for success, so the run reported
    // nothing about generating a database.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("Processing images for ", 0), 0u);
    EXPECT_EQ(texts[1].rfind("Success for ", 0), 0u);

    // The database is intact here, so only the clean option can cause the regeneration that raises
    // the count to 2.
    ASSERT_EQ(generate(true).second, analysis_result_t::success);
    EXPECT_EQ(factory.count("Process capture"), 2);
}

TEST_F(GenerateKessockDbTest, IncompleteDatabasesAreRegenerated) {
    write_capture(root, switches_capture(0, {10, 20}));
    // Each step damages a complete database in one way: a missing data file, an index cut to 20
    // bytes, or a missing completion marker. The captures are captured by reference through this,
    // so a step acts when it is called.
    const std::vector<std::function<void()>> damage = {
        [this] { fs::remove(root / "db" / "data.db"); },
        [this] { fs::resize_file(root / "db" / "index.db", 20); },
        [this] { fs::remove(root / "db" / "state.xml"); },
    };
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // Starts at 1 for the initial generation above.
    long runs = 1;
    for (const auto& step : damage) {
        step();
        ASSERT_EQ(generate().second, analysis_result_t::success);
        // The count must grow by exactly one per step: 2, 3 and 4. Each regeneration also restores
        // a complete database for the next step to damage.
        EXPECT_EQ(factory.count("Process capture"), ++runs);
        EXPECT_TRUE(fs::is_regular_file(root / "db" / "state.xml"));
    }
}

TEST_F(GenerateKessockDbTest, FailedGenerationLeavesNoDatabase) {
    // The extra record of type 10 comes last, at tick 21.
    write_capture(root, switches_capture(0, {10, 20}, {10}));
    EXPECT_EQ(failure_text([this] { (void)generate(); }), "Unexpected kessock_record_type_t");
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "db")));

    // A timestamp whose database time does not fit fails the same way.
    testing::test_header_t h;
    h.strings = std::string("x\0", 2);
    // As in the writer test, 2^40 times the tick 2^30 is 2^70, which no signed 64-bit time can
    // hold.
    h.timestamp_multiplier = std::uint64_t{1} << 40;
    testing::record_writer_t records(h.big_endian, h.is_64bit);
    auto payload = records.payload();
    payload.u32(0).u8(0);
    records.record(3, 0, std::uint64_t{1} << 30, payload);
    h.data = records.out.bytes;
    // Clears the first capture completely, so that the second failure cannot be influenced by it.
    fs::remove_all(root);
    write_capture(root, testing::write_kessock(h));
    EXPECT_EQ(failure_text([this] { (void)generate(); }).rfind("record timestamp out of range", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "db")));
}

TEST_F(GenerateKessockDbTest, DatabaseLinkIsRemovedAsALink) {
    write_capture(root, switches_capture(0, {10}));
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "keep.txt") << "keep"; }
    // The database path is a link to a directory outside the capture. Removing through the link
    // would destroy foreign files, and writing through it would put the database there.
    fs::create_directory_symlink(outside, root / "db");
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // The link has been replaced by a real directory inside the capture; the checks below show
    // that its former target was neither emptied nor written to.
    EXPECT_FALSE(fs::is_symlink(root / "db"));
    EXPECT_TRUE(fs::is_regular_file(root / "db" / "state.xml"));
    EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside / "state.xml"));
}


/// Finds nothing; with it, the driver generates the database and then
/// processes the images in series.
class empty_image_collector_t final : public corlith::analysis::image_collector_t {
public:
    // Reports that nothing was collected and leaves the set passed in unchanged.
    bool collect_images(const capture_directory_t&, const std::unordered_map<std::string, build_id_t>&,
                        const cancellation_predicate_t&, std::unordered_set<std::string>&) override {
        return false;
    }
};

/// `leaf` is always inlined into `outer`, so the DWARF of the program
/// describes an inlined subroutine as well as its lines.
constexpr const char* inlining_program_source = R"(volatile unsigned sink;
static inline __attribute__((always_inline)) unsigned leaf(unsigned x) {
    for (int i = 0; i < 16; ++i) x = x * 2654435761u + (x >> 7);
    return x;
}
__attribute__((noinline)) unsigned outer(unsigned x) { return leaf(x) ^ leaf(x + 1); }
int main(int argc, char** argv) {
    (void)argv;
    sink = outer((unsigned)argc);
    return 0;
}
)";

// Runs the driver on a freshly compiled program three times and expects the same extracted
// functions, sources and inlined subroutines, whichever way database and image work are scheduled.
TEST_F(GenerateKessockDbTest, ImagesAreExtractedWithTheirDebugInformationOnEverySchedule) {
    // The analyser registers these before it processes any image.
    register_disassembly_targets();
    write_capture(root, switches_capture(0, {10, 20}));
    // The path is compared with the one recorded in the debug information, so links in the
    // temporary directory's path are resolved first.
    const fs::path source = fs::canonical(scratch.path()) / "program.c";
    { std::ofstream(source) << inlining_program_source; }
    fs::create_directories(root / "images");
    const fs::path image = root / "images" / "program";
    // -g produces the debug information under test. Paths are quoted for the shell, and compiler
    // output goes to a log that is printed if the build fails.
    const std::string compile = "cc -g -O2 -o '" + image.string() + "' '" + source.string() + "' > '" +
                                (scratch.path() / "cc.log").string() + "' 2>&1";
    const int status = std::system(compile.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked before it can
    // be compared with 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(scratch.path() / "cc.log");

    empty_image_collector_t collector;
    struct case_t {
        const char* schedule;
        corlith::analysis::image_collector_t* collector;
        bool clean;
    };
    // Without a collector the database and the images are made in parallel,
    // with one in series; the last run reuses the database.
    const case_t cases[] = {{"parallel", nullptr, true}, {"serial", &collector, true}, {"reuse", nullptr, false}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.schedule);
        // Each run extracts the image afresh.
        fs::remove_all(root / "db" / "image-metadata");
        corlith::analysis::analysis_options_t options;
        // The first two runs force a new database, so the schedule with generation is really
        // exercised; the third finds the one left by the second.
        options.clean = c.clean;
        cancellation_predicate_t cancellation;
        const auto outcome = capture_analysis::generate_kessock_db(capture_directory_t(root), options, cancellation,
                                                                   executor, c.collector, image_processor);
        ASSERT_EQ(outcome.second, analysis_result_t::success);

        const fs::path metadata = analysis::images::image_metadata_directory(root, image, "");
        const std::string functions = read_text(metadata / "functions.bin");
        // An empty string also stands for a missing file, so this assertion covers both.
        ASSERT_FALSE(functions.empty());
        // Only a view of the string's bytes; functions has to stay alive while the stream is read.
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(functions.data()),
                                            functions.size());
        EXPECT_TRUE(analysis::images::open_image_metadata_stream(bytes).debug_contexts_parsed);

        std::vector<std::string> sources;
        for (const auto& [uid, record] : analysis::images::read_sources_xml(metadata / "sources.xml")) {
            // The record with uid 0 is left out of the comparison.
            if (uid != 0) sources.push_back(record.path);
        }
        // The program's file only has to be among the sources, so additional entries are allowed.
        EXPECT_TRUE(std::find(sources.begin(), sources.end(), source.string()) != sources.end())
            << ::testing::PrintToString(sources);
        std::vector<std::string> inlines;
        for (const auto& [uid, record] : analysis::images::read_inlines_xml(metadata / "inlines.xml")) {
            inlines.push_back(record.name);
        }
        // outer calls leaf twice and both calls are inlined, yet exactly one record is expected:
        // the list names inlined functions, not call sites.
        EXPECT_EQ(inlines, std::vector<std::string>{"leaf"});
    }
}

}  // namespace
}  // namespace corlith::kessock
