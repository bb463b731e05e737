/*
 * Tests the metadata model and its readers against small XML files written into a temporary
 * capture directory. Each test writes the side files it needs, builds the model or calls a reader,
 * and checks the values, the defaults or the exact failure. Several tests overwrite or delete a
 * file midway to show what is read again and which reader runs first. Building a model
 * successfully needs the files from `write_paths`; the state file matters only to the functions
 * that take a capture directory.
 */
#include "analysis/db/read/db_metadata_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analysis/db/read/applications_metadata.h"
#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/warnings_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories on demand, so a test can write into `db()` without any setup.
// Opening the stream truncates the file, which is why a second call replaces the earlier content
// instead of adding to it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A valid state that leaves out "application_mode" and "backtraces_enabled", so reading it also
// shows their defaults, false and true.
const char* const state_xml =
    R"(<?xml version="1.0" encoding="UTF-8"?><state version="20260924" name="cap" edition="pro" created="17" stop_time="900" time_unit="nanoseconds"/>)";

class DbMetadataModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name make the directory unique, so tests running in
        // parallel processes do not delete each other's files.
        dir_ = fs::temp_directory_path() / ("db-metadata-model-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted earlier run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The "db" directory inside the capture "cap". Tests pass `dir_ / "cap"` to
    // `capture_directory_t` and rely on its database directory being this same path.
    fs::path db() const { return dir_ / "cap" / "db"; }

    /// Writes "executable_paths.xml" and an empty "kernel-symbols.xml", the
    /// two side files the model cannot do without.
    void write_paths(const std::string& elements) const {
        write_file(db() / "executable_paths.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths>" + elements + "</executable_paths>");
        write_file(db() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    }

    fs::path dir_;
};

// Runs each state text through the reader, then checks the text fields and times of the full
// example, and last the case of no file at all.
TEST_F(DbMetadataModelTest, CaptureStateReadingRules) {
    struct case_t {
        const char* name;
        std::string xml;
        bool present;
        bool cycles;
        bool application_mode;
        bool backtraces;
    };
    // The flags accept " YES " despite the blanks and capitals, and "maybe" falls back to the
    // default, which is true for backtraces. The time unit has no such tolerance: "Cycles" is not
    // "cycles". For rows that are not present the last three values are placeholders, as they are
    // compared only when a state was read.
    const case_t cases[] = {
        {"plain", state_xml, true, false, false, true},
        {"cycles and flags",
         R"(<state version="20260924" time_unit="cycles" application_mode=" YES " backtraces_enabled="false"/>)", true,
         true, true, false},
        {"unit is case-sensitive", R"(<state version="20260924" time_unit="Cycles" backtraces_enabled="maybe"/>)",
         true, false, false, true},
        {"older version", R"(<state version="20260923"/>)", false, false, false, false},
        {"no version", R"(<state/>)", false, false, false, false},
        {"other root", R"(<status version="20260924"/>)", false, false, false, false},
        {"malformed", R"(<state version="20260924")", false, false, false, false},
    };
    for (const case_t& c : cases) {
        write_file(db() / "state.xml", c.xml);
        const std::optional<capture_state_t> state = read_capture_state_xml(db());
        ASSERT_EQ(state.has_value(), c.present) << c.name;
        if (state) {
            EXPECT_EQ(state->time_unit_cycles, c.cycles) << c.name;
            EXPECT_EQ(state->application_mode, c.application_mode) << c.name;
            EXPECT_EQ(state->backtraces_enabled, c.backtraces) << c.name;
        }
    }
    write_file(db() / "state.xml", state_xml);
    // Dereferenced without a check because the "plain" row above has already shown that this text
    // can be read.
    const capture_state_t state = *read_capture_state_xml(db());
    EXPECT_EQ(state.name, "cap");
    EXPECT_EQ(state.edition, "pro");
    EXPECT_EQ(state.created, 17);
    EXPECT_EQ(state.stop_time, 900U);
    fs::remove(db() / "state.xml");
    EXPECT_FALSE(read_capture_state_xml(db()).has_value());
}

// Covers both halves of the match, "/jit" somewhere in the path and ".dump" at its end, and the
// record rule that keeps builtin ids out of the list.
TEST_F(DbMetadataModelTest, JitdumpFilesAreMatchedByteForByte) {
    write_file(db() / "state.xml", state_xml);
    // Id 2 would match by its path but is a builtin id, so no record is added for it. Id 5 matches
    // through its directory name, id 6 fails on the capital suffix, id 7 has no slash before "jit"
    // and id 8 has neither part. Ids 4 and 5 are not marked as referenced and are still expected,
    // since the jitdump search does not look at that flag.
    write_paths(R"(<path id="2" path="/jit.dump" referenced="yes"/>)"
                R"(<path id="4" path="/data/app/jit-1234.dump"/>)"
                R"(<path id="5" path="/tmp/jitcache/x.dump"/>)"
                R"(<path id="6" path="/tmp/jit-1.DUMP"/>)"
                R"(<path id="7" path="jit-2.dump"/>)"
                R"(<path id="8" path="/usr/lib/libc.so"/>)");
    const capture_directory_t capture(dir_ / "cap");
    EXPECT_EQ(find_jitdump_files(capture),
              (std::unordered_set<std::string>{"/data/app/jit-1234.dump", "/tmp/jitcache/x.dump"}));
    // The same from a model read once.
    const std::optional<capture_state_t> state = read_capture_state_xml(db());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(find_jitdump_files(db::read::db_metadata_model_t(db(), *state)), find_jitdump_files(capture));
}

// Checks that the image list is limited to referenced records and that a missing or invalid build
// id does not drop an image.
TEST_F(DbMetadataModelTest, ReferencedImagesCarryTheirBuildIds) {
    write_file(db() / "state.xml", state_xml);
    // The spellings "yes", "true" and "1" all have to count as referenced. Of the six paths, id 1
    // is builtin and gets no record, and id 6 is not referenced, which leaves the four images
    // expected below.
    write_paths(R"(<path id="1" path="[kernel]" referenced="yes"/>)"
                R"(<path id="4" path="/lib/a.so" build_id="AABB" referenced="true"/>)"
                R"(<path id="5" path="/lib/b.so" build_id="0102" referenced="1"/>)"
                R"(<path id="6" path="/lib/c.so" build_id="0506"/>)"
                R"(<path id="7" path="/lib/d.so" build_id="invalid" referenced="yes"/>)"
                R"(<path id="8" path="/lib/e.so" referenced="yes"/>)");
    const capture_directory_t capture(dir_ / "cap");
    const auto images = collect_capture_images(capture);
    ASSERT_EQ(images.size(), 4U);
    // The hexadecimal digits may be capitals in the file; the text made from the parsed bytes is
    // in lower case.
    EXPECT_EQ(images.at("/lib/a.so").to_hex_string(), "aabb");
    EXPECT_EQ(images.at("/lib/b.so").to_hex_string(), "0102");
    // The word "invalid" in the file and a missing attribute end the same way, as an empty build
    // id.
    EXPECT_TRUE(images.at("/lib/d.so").empty());
    EXPECT_TRUE(images.at("/lib/e.so").empty());
    // The same from a model read once.
    const std::optional<capture_state_t> state = read_capture_state_xml(db());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(collect_capture_images(db::read::db_metadata_model_t(db(), *state)), images);
}

// The path would qualify for both lists, so only the missing "state.xml" can explain the empty
// results. The functions return before they build a model.
TEST_F(DbMetadataModelTest, MissingStateGivesEmptyListsEvenWithOtherFiles) {
    write_paths(R"(<path id="4" path="/data/app/jit-1.dump" referenced="yes"/>)");
    const capture_directory_t capture(dir_ / "cap");
    EXPECT_TRUE(find_jitdump_files(capture).empty());
    EXPECT_TRUE(collect_capture_images(capture).empty());
}

// Unlike most side files, a bad "executable_paths.xml" is an error and not an empty model. Each
// row breaks one rule of the reader and pins the message that tells the caller which one.
TEST_F(DbMetadataModelTest, BadExecutablePathsRaiseCodecErrors) {
    write_file(db() / "state.xml", state_xml);
    struct case_t {
        const char* name;
        std::string xml;  // empty: no file
        const char* message;
    };
    // A file that is absent or not well-formed fails at loading; the other rows load and fail on
    // their content. The build id "abc" has three digits, which cannot be split into whole bytes.
    const case_t cases[] = {
        {"missing", "", "Could not load executable paths metadata: Invalid db metadata file"},
        {"malformed", "<executable_paths>", "Could not load executable paths metadata: Invalid db metadata file"},
        {"wrong root", "<paths/>", "invalid executable paths metadata: Invalid db metadata file"},
        {"wrong version", R"(<executable_paths version="1"/>)",
         "invalid executable paths metadata: Invalid db metadata file"},
        {"no id", R"(<executable_paths><path path="/x"/></executable_paths>)",
         "invalid executable paths metadata path: Invalid db metadata file"},
        {"no path", R"(<executable_paths><path id="4"/></executable_paths>)",
         "invalid executable paths metadata path: Invalid db metadata file"},
        {"odd build id", R"(<executable_paths><path id="4" path="/x" build_id="abc"/></executable_paths>)",
         "invalid executable paths metadata build id: Invalid db metadata file"},
    };
    for (const case_t& c : cases) {
        // Removes the file of the previous row, so that the "missing" row really has none.
        // Removing a file that does not exist is not an error here.
        fs::remove(db() / "executable_paths.xml");
        if (!c.xml.empty()) {
            write_file(db() / "executable_paths.xml", c.xml);
        }
        try {
            // No "kernel-symbols.xml" is written in this test. The expected message comes from the
            // paths reader, which shows that it runs before the kernel symbols are read.
            const db::read::db_metadata_model_t model(db(), capture_state_t{});
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << c.name;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_db_metadata_file) << c.name;
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        // The listing functions let the reader's failure through.
        EXPECT_THROW((void)find_jitdump_files(capture_directory_t(dir_ / "cap")), codec_exception_t) << c.name;
    }
}

// Builds a model from written processes and warnings and follows their values through to the
// lookups.
TEST_F(DbMetadataModelTest, ModelLoadsProcessesAndWarnings) {
    write_paths("");
    // Thread 12 leaves out its times and flags, and process 20 has neither a "puid" nor threads.
    // Process 10 has its own "start" and "end", which must have no influence on the times checked
    // below.
    write_file(db() / "applications.xml",
               R"(<applications version="1">)"
               R"(<process uid="10" pid="1234" vmUID="3" puid="2" name="app" start="1" end="2">)"
               R"(<thread uid="11" tid="1234" start="5" end="9" name="main" kernel="no" idle="no" is_active="yes"/>)"
               R"(<thread uid="12" tid="1235" name="worker"/>)"
               R"(</process>)"
               R"(<process uid="20" pid="1" vmUID="0" name="init"/>)"
               R"(</applications>)");
    // Three warnings are written, the last two identical, and the one titled "B" stands first.
    // That lets the checks at the end see both the removal of repeats and the ordering.
    write_file(db() / "warnings.xml",
               R"(<warnings><warning title="B" category_id="database" severity="high">second</warning>)"
               R"(<warning title="A" category_id="threads" severity="low">first</warning>)"
               R"(<warning title="A" category_id="threads" severity="low">first</warning></warnings>)");
    capture_state_t state;
    state.name = "moved";
    const db::read::db_metadata_model_t model(db(), std::move(state));
    EXPECT_EQ(model.database_directory(), db());
    EXPECT_EQ(model.capture_state().name, "moved");

    const generic_process_model_t& processes = model.processes();
    const process_properties_t* app = processes.find_process(unique_process_id_t{10});
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->process_id, 1234U);
    EXPECT_EQ(app->vm_uid, 3U);
    EXPECT_EQ(app->parent, unique_process_id_t{2});
    EXPECT_EQ(app->name, "app");
    // The process's times come from its threads, not its own attributes.
    EXPECT_EQ(app->start_timestamp, -1);
    // Thread 12 gives no end, so neither the 9 of thread 11 nor the process's own 2 is expected.
    EXPECT_EQ(app->end_timestamp, unknown_end_timestamp);
    const auto [owner, main_thread] = processes.find_thread(unique_thread_id_t{11});
    ASSERT_NE(main_thread, nullptr);
    EXPECT_EQ(owner, unique_process_id_t{10});
    EXPECT_EQ(main_thread->name, "main");
    EXPECT_TRUE(main_thread->is_active);
    EXPECT_FALSE(main_thread->is_unobserved);
    // Without "puid" there is no parent at all, which differs from a parent whose uid is 0.
    EXPECT_FALSE(processes.find_process(unique_process_id_t{20})->parent.has_value());

    // The repeated warning counts once, and "A" comes before "B" although the file has them the
    // other way round.
    ASSERT_EQ(model.warnings().size(), 2U);
    EXPECT_EQ(model.warnings().begin()->title, "A");
    EXPECT_EQ(model.warnings().begin()->description, "first");
}

// Checks that these two files are optional, and that a damaged one is treated like an absent one.
TEST_F(DbMetadataModelTest, MissingApplicationsAndWarningsLeaveThemEmpty) {
    write_paths("");
    const db::read::db_metadata_model_t model(db(), capture_state_t{});
    EXPECT_TRUE(model.processes().empty());
    EXPECT_TRUE(model.warnings().empty());
    // The text breaks off inside the process element. The whole file is ignored, so no half-read
    // process may appear.
    write_file(db() / "applications.xml", "<applications><process");
    EXPECT_TRUE(read_applications_metadata(db()).empty());
}

// Gives each of the four remaining readers a small file and checks one characteristic value from
// each.
TEST_F(DbMetadataModelTest, ModelLoadsCountersDevicesKernelSymbolsAndMachines) {
    write_paths("");
    // With two cores the highest device number 1 is just within range. The metric's event has code
    // 17 and key 5; the model files it under the code, so the lookup below uses 17.
    write_file(db() / "counters.xml",
               R"(<counters><static_counter title="Cycles" cores="2"><vm key="12" max_device_no="1"/></static_counter>)"
               R"(<metric title="IPC"><vm key="40"><event code="17" key="5" type="cycles"/></vm></metric></counters>)");
    write_file(db() / "devices.xml",
               R"(<devices><clusters><cluster id="0" name="little"><cpu vm="0" no="0"/></cluster>)"
               R"(<cluster id="1" name="big"/></clusters></devices>)");
    // Replaces the empty symbol file that `write_paths` has put there.
    write_file(db() / "kernel-symbols.xml",
               R"(<kallsyms version="1"><vm id="0"><symbol name="schedule" type="T" address="0x1000"/></vm></kallsyms>)");
    write_file(db() / "virtual-machines.xml",
               R"(<virtual-machines><vm uid="0" start="50" end="150" earliest_monotonic_delta="0"/></virtual-machines>)");
    const db::read::db_metadata_model_t model(db(), capture_state_t{});
    ASSERT_EQ(model.counters().static_counters.size(), 1U);
    EXPECT_EQ(model.counters().static_counters.at(mostek_key_t{12}).at(vm_uid_t{0}).max_device_no, 1U);
    ASSERT_EQ(model.counters().metrics.size(), 1U);
    EXPECT_EQ(model.counters().metrics[0].per_vm.at(vm_uid_t{0}).events.at(17).type,
              metric_event_type_t::cycle_counter);
    EXPECT_EQ(model.devices().cluster_names.size(), 2U);
    // The address lies 0x10 bytes past the start of "schedule" at 0x1000, so the lookup must find
    // the symbol that covers an address and not just one that begins there.
    const kallsyms_entry_t* symbol = find_covering_kernel_symbol(model.kernel_symbols(), vm_uid_t{0}, 0x1010);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol, "schedule");
    ASSERT_EQ(model.virtual_machines().size(), 1U);
    // The duration is derived from the file's times: 150 - 50 = 100.
    EXPECT_EQ(model.virtual_machines().at(vm_uid_t{0}).duration, 100U);
}

// Checks that symbols loaded beforehand replace the reading of the file and that the model refers
// to them instead of copying them.
TEST_F(DbMetadataModelTest, LoadedKernelSymbolsStandInForTheFile) {
    write_paths("");
    write_file(db() / "kernel-symbols.xml",
               R"(<kallsyms version="1"><vm id="0"><symbol name="schedule" type="T" address="0x1000"/>)"
               R"(<symbol module="ext4" name="ext4_read" type="t" address="0x2000"/></vm></kallsyms>)");
    const std::shared_ptr<const loaded_kernel_symbols_t> loaded = load_kernel_symbols(db());
    // The model must not go back to the file: here it no longer reads.
    write_file(db() / "kernel-symbols.xml", R"(<kallsyms version="2"/>)");
    db::read::db_metadata_model_t model(db(), capture_state_t{}, loaded);
    // Compares addresses, not contents: the model must hand out the very object it was given, so
    // that models can share one loaded set.
    EXPECT_EQ(&model.kernel_symbols(), &loaded->metadata);
    ASSERT_EQ(model.kernel_module_index(), &loaded->module_index);
    EXPECT_EQ(model.kernel_module_index()->at("ext4").at(vm_uid_t{0}).at(0)->symbol, "ext4_read");
    const kallsyms_entry_t* symbol = find_covering_kernel_symbol(model.kernel_symbols(), vm_uid_t{0}, 0x1010);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol, "schedule");
    // A moved model still refers to the same symbols and index.
    const db::read::db_metadata_model_t moved(std::move(model));
    // The loaded symbols are held through a shared pointer, so moving the model leaves their
    // address unchanged.
    EXPECT_EQ(&moved.kernel_symbols(), &loaded->metadata);
    EXPECT_EQ(moved.kernel_module_index(), &loaded->module_index);

    // Without loaded symbols the file is read, with its errors, and no index
    // comes with it.
    EXPECT_THROW(db::read::db_metadata_model_t(db(), capture_state_t{}, nullptr), codec_exception_t);
    // Makes the file readable again, with a different symbol name, so the result below can only
    // come from this file and not from the symbols loaded earlier.
    write_file(db() / "kernel-symbols.xml",
               R"(<kallsyms version="1"><vm id="0"><symbol name="other" type="T" address="0x1000"/></vm></kallsyms>)");
    const db::read::db_metadata_model_t read(db(), capture_state_t{}, nullptr);
    EXPECT_EQ(read.kernel_module_index(), nullptr);
    const kallsyms_entry_t* other = find_covering_kernel_symbol(read.kernel_symbols(), vm_uid_t{0}, 0x1010);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->symbol, "other");
}

// Only the two files from `write_paths` exist here. Counters, devices and virtual machines have no
// file, and the kernel symbols come from one without entries.
TEST_F(DbMetadataModelTest, MissingOptionalSideFilesLeaveTheirModelsEmpty) {
    write_paths("");
    const db::read::db_metadata_model_t model(db(), capture_state_t{});
    EXPECT_TRUE(model.counters().static_counters.empty());
    EXPECT_TRUE(model.counters().metrics.empty());
    EXPECT_TRUE(model.devices().cluster_names.empty());
    EXPECT_TRUE(model.kernel_symbols().symbols.empty());
    EXPECT_TRUE(model.virtual_machines().empty());
}

// Starts with several bad or missing files at once and removes the offending one after each step,
// so that each failure in turn shows which reader comes next.
TEST_F(DbMetadataModelTest, FirstFailingReaderInLoadOrderEndsConstruction) {
    // Without "executable_paths.xml" the paths reader would fail; the
    // counters and devices readers run before it, so their failures surface.
    write_file(db() / "counters.xml", R"(<counters><static_counter><vm vm="1"/></static_counter></counters>)");
    write_file(db() / "devices.xml", R"(<devices><clusters><cluster id="1"/><cluster id="1"/></clusters></devices>)");
    try {
        const db::read::db_metadata_model_t model(db(), capture_state_t{});
        FAIL() << "model built";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Unexpected VM field in counters.xml");
    }
    // With the counters file gone its reader succeeds with an empty model, and the repeated
    // cluster id in "devices.xml" comes to light.
    fs::remove(db() / "counters.xml");
    try {
        const db::read::db_metadata_model_t model(db(), capture_state_t{});
        FAIL() << "model built";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "inserted");
    }
    // Now the missing "executable_paths.xml" is the first problem left, and it is reported as a
    // codec error and not as an assertion failure.
    fs::remove(db() / "devices.xml");
    EXPECT_THROW(db::read::db_metadata_model_t(db(), capture_state_t{}), codec_exception_t);
}

}  // namespace
}  // namespace corlith::analysis
