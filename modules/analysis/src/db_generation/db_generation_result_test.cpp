/*
 * Exercises the printed result names, the header check, database reuse, the result object and
 * image processing. The file tests write small hand-made databases below a scratch directory that
 * the fixture makes and removes for each test. The processing tests replace the real processor
 * with lambdas and use a recording factory, whose event log shows in which order monitors were
 * created, advanced and completed.
 */
#include "analysis/db_generation/db_generation_result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/executors/simple_thread_executor.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and replaces an existing file, so a test can write the same
// path repeatedly with new content. The string is written by its length, which keeps embedded zero
// bytes.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

/// The 24-byte header of a database metadata file with `feature_bits`.
std::string db_header(std::uint32_t feature_bits) {
    std::string header = "10mrtSbD";
    // The explicit length is needed because the literal holds zero bytes; without it the string
    // would end at the first one.
    header += std::string("\xF1\0\0\0", 4);
    header += std::string("\0\x01\x08\x08\x08\0\0\0", 8);
    // The feature bits are stored lowest byte first: 0x1A becomes 1A 00 00 00 at offsets 20 to 23,
    // after 8 + 4 + 8 bytes.
    for (int i = 0; i < 4; ++i) {
        header.push_back(static_cast<char>((feature_bits >> (8 * i)) & 0xFF));
    }
    return header;
}

const char* const state_xml = R"(<state version="20260924" name="cap"/>)";

/// Records what the monitors it makes are told.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    struct log_t {
        std::vector<std::string> events;
    };
    // Writes into the factory's log through a reference, so the factory has to outlive its
    // monitors. In return the events can still be read once process_images has destroyed its
    // monitor.
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(log_t& log) : log_(log) {}
        void set_label(std::string_view label) override { log_.events.push_back("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override { log_.events.push_back("percent " + std::to_string(percent)); }
        void complete() override { log_.events.push_back("complete"); }
        void write_message(std::string_view message) override { log_.events.push_back(std::string(message)); }

    private:
        log_t& log_;
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        log.events.push_back("create " + std::string(name));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(log));
    }
    log_t log;
};

// Carries a path so that a test can tell images apart after they have passed through pointers to
// the base class.
class fake_image_t final : public processed_image_t {
public:
    explicit fake_image_t(std::string p) : path(std::move(p)) {}
    std::string path;
};

class DbGenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's directories.
        dir_ = fs::temp_directory_path() / ("db-generation-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(AnalysisResult, PrintedNames) {
    const char* const names[] = {"success",
                                 "cancelled",
                                 "invalid_capture_path",
                                 "unsupported_protocol_type",
                                 "unsupported_protocol_version",
                                 "failed_to_create_db_directory",
                                 "time_stamps_missing_for_multi_core_files",
                                 "analysis_result_t(7)",
                                 "analysis_result_t(-1)"};
    // Pairs with names by index, so both arrays must grow together. The last two values have no
    // enumerator and reach the numeric fallback; -1 shows that the number is printed as signed.
    const std::int32_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, -1};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        std::ostringstream out;
        out << static_cast<analysis_result_t>(values[i]);
        EXPECT_EQ(out.str(), names[i]);
    }
}

TEST_F(DbGenerationTest, MetadataFileHeaderTable) {
    const corlith::db::dbgen_feature_flags_t wanted(false, true, false, true, true);  // bits 1, 3, 4
    struct case_t {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    std::string wrong_layout = db_header(0x1A);
    // Offset 13 is the second byte of the eight-byte block that starts at 12, where db_header
    // writes 1.
    wrong_layout[13] = 2;
    std::string wrong_word = db_header(0x1A);
    // Offset 8 is the first byte of the four-byte word, 0xF1 in a valid header.
    wrong_word[8] = 0x0F;
    // The wanted bits 1, 3 and 4 make 0x02 + 0x08 + 0x10 = 0x1A. 0x1F contains them and more,
    // while 0x0A lacks bit 4. The 23-byte case is one byte short of a full header.
    const case_t cases[] = {
        {"exact header with the wanted features", db_header(0x1A), true},
        {"more features than wanted", db_header(0x1F), true},
        {"fewer features than wanted", db_header(0x0A), false},
        {"23 bytes", db_header(0x1A).substr(0, 23), false},
        {"byte 13 is 2", wrong_layout, false},
        {"format word", wrong_word, false},
        {"foreign file", std::string(64, 'x'), false},
        {"empty", "", false},
        {"records after the header", db_header(0x1A) + std::string("\x00\x00", 2), true},
    };
    for (const case_t& c : cases) {
        write_bytes(dir_ / "index.db", c.bytes);
        EXPECT_EQ(is_db_metadata_file(wanted, dir_ / "index.db"), c.accepted) << c.name;
    }
    EXPECT_FALSE(is_db_metadata_file(wanted, dir_ / "missing.db"));
    // A directory exists but is not a regular file, so it is refused before its size or content
    // matters.
    EXPECT_FALSE(is_db_metadata_file(wanted, dir_));
}

// Starts from a database that can be reused and then breaks one condition at a time, so each
// refusal has a single cause.
TEST_F(DbGenerationTest, ReusableDatabaseNeedsBothFilesACompatibleHeaderAndState) {
    const capture_directory_t capture(dir_ / "cap");
    const corlith::db::dbgen_feature_flags_t wanted(false, true, false, true, true);
    write_bytes(capture.index_file(), db_header(0x1A));
    write_bytes(capture.data_file(), "data");
    write_bytes(capture.database_directory() / "state.xml", state_xml);
    ASSERT_TRUE(find_reusable_database(capture, wanted, false).has_value());
    EXPECT_EQ(find_reusable_database(capture, wanted, false)->name, "cap");
    EXPECT_FALSE(find_reusable_database(capture, wanted, true).has_value());

    // Adds bit 2 to the wanted features, giving 0x1E, which the header's 0x1A does not cover.
    const corlith::db::dbgen_feature_flags_t wants_counters(false, true, true, true, true);
    EXPECT_FALSE(find_reusable_database(capture, wants_counters, false).has_value());

    fs::remove(capture.database_directory() / "state.xml");
    EXPECT_FALSE(find_reusable_database(capture, wanted, false).has_value());
    // The state is put back first, so that the missing data file alone explains the next refusal.
    write_bytes(capture.database_directory() / "state.xml", state_xml);
    fs::remove(capture.data_file());
    EXPECT_FALSE(find_reusable_database(capture, wanted, false).has_value());
}

// The metadata files are written before the result is constructed, because its model is built from
// the capture's database directory.
TEST_F(DbGenerationTest, ResultLoadsTheMetadataOfTheCapture) {
    const capture_directory_t capture(dir_ / "cap");
    write_bytes(capture.database_directory() / "executable_paths.xml",
                R"(<executable_paths><path id="4" path="/bin/app" referenced="yes"/></executable_paths>)");
    write_bytes(capture.database_directory() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    capture_state_t state;
    state.name = "n";
    processed_images_t images;
    images.push_back(std::make_unique<fake_image_t>("/bin/app"));
    const db_generation_result_t result(capture, std::move(state), {{"/bin/app", build_id_t{}}}, {"/jit-1.dump"},
                                        std::move(images), {dir_ / "cap" / "jitdumps" / "jit-1.dump"}, false);
    EXPECT_EQ(result.capture, capture);
    EXPECT_EQ(result.metadata.database_directory(), capture.database_directory());
    EXPECT_EQ(result.metadata.capture_state().name, "n");
    ASSERT_EQ(result.metadata.executable_paths().records().size(), 1U);
    EXPECT_EQ(result.referenced_images.size(), 1U);
    EXPECT_EQ(result.jitdump_paths.count("/jit-1.dump"), 1U);
    ASSERT_EQ(result.processed_images.size(), 1U);
    // The cast on a reference throws std::bad_cast if the stored image has another type, which
    // would fail the test.
    EXPECT_EQ(dynamic_cast<const fake_image_t&>(*result.processed_images[0]).path, "/bin/app");
    EXPECT_FALSE(result.regenerate_reports);
}

class ProcessImagesTest : public DbGenerationTest {
protected:
    recording_factory_t factory_;
    // Initialized from factory_, which therefore has to be declared above it: members are
    // initialized in the order of their declaration.
    simple_thread_executor_t executor_{factory_, 1};
    cancellation_predicate_t cancelled_;
};

TEST_F(ProcessImagesTest, EmptySetMakesNoMonitorAndNeedsNoProcessor) {
    const capture_directory_t capture(dir_);
    // The processor passed in is empty, so the test relies on process_images returning before it
    // would call it.
    EXPECT_FALSE(
        process_images(image_processor_t{}, factory_, executor_, cancelled_, capture, {}, false, true).has_value());
    EXPECT_TRUE(factory_.log.events.empty());
    EXPECT_FALSE(cancelled_.is_set());
}

TEST_F(ProcessImagesTest, ProcessedImagesComeBackWithTheFlagsAndProgress) {
    std::vector<std::string> seen;
    const image_processor_t processor = [&](const capture_directory_t&, const std::set<std::string>& paths,
                                            bool first, bool second, image_progress_adapter_t& progress,
                                            const std::function<bool()>& cancelled)
        -> std::optional<processed_images_t> {
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        processed_images_t images;
        std::uint64_t done = 0;
        for (const std::string& path : paths) {
            if (cancelled()) {
                return std::nullopt;
            }
            seen.push_back(path);
            images.push_back(std::make_unique<fake_image_t>(path));
            // Counting up before the call reports 1, 2 and 3 of 3, which the adapter turns into
            // 33, 66 and 100 percent.
            progress.images_done(++done, paths.size());
        }
        return images;
    };
    const capture_directory_t capture(dir_);
    const std::optional<processed_images_t> images =
        process_images(processor, factory_, executor_, cancelled_, capture, {"/b", "/a", "/c"}, false, true);
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ(images->size(), 3U);
    // The paths were given as /b, /a, /c; the std::set hands them to the processor sorted.
    EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_FALSE(cancelled_.is_set());
    // Both the adapter at 100 percent and process_images afterwards complete the monitor, yet one
    // event is expected.
    EXPECT_EQ(factory_.log.events, (std::vector<std::string>{"create Image metadata processing", "percent 33",
                                                             "percent 66", "percent 100", "complete"}));
}

TEST_F(ProcessImagesTest, StoppedProcessingSetsThePredicate) {
    const image_processor_t processor = [](const capture_directory_t&, const std::set<std::string>&, bool, bool,
                                           image_progress_adapter_t&, const std::function<bool()>& cancelled)
        -> std::optional<processed_images_t> {
        if (cancelled()) {
            return std::nullopt;
        }
        return processed_images_t{};
    };
    const capture_directory_t capture(dir_);
    // Set before the call, so the processor's first question already gets true and it returns no
    // images.
    cancelled_.set();
    EXPECT_FALSE(process_images(processor, factory_, executor_, cancelled_, capture, {"/a"}, false, true).has_value());
    EXPECT_TRUE(cancelled_.is_set());
    // The monitor is completed exactly once all the same.
    EXPECT_EQ(factory_.log.events, (std::vector<std::string>{"create Image metadata processing", "complete"}));
}

}  // namespace
}  // namespace corlith::analysis
