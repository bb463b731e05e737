/*
 * Checks the executable paths file from both ends: the exact text the writer produces, what the
 * reader accepts and makes of it, and what remains on disk when saving fails or the writing
 * process is killed. The fixture gives each test its own directory, in which files are either
 * saved through the writer or typed in by hand to reach inputs the writer would not produce.
 * Reader errors are turned into text so that a table of cases can compare them in one step.
 */
#include "analysis/db/executable_paths_xml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/read/executable_paths_metadata.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;
using db::write::executable_path_pool_t;

// Binary mode keeps the bytes as they are, which the exact comparisons with the expected text
// need.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

build_id_t hex(std::string_view text) {
    return build_id_from_hex(text);
}

// The process id and test name keep directories apart when tests run in parallel, and the removal
// in `SetUp` clears what an aborted run with the same name may have left.
class ExecutablePathsXml : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("executable-paths-xml-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    /// Writes a file holding `root_attributes` on the root and `elements`.
    void write_paths(const std::string& root_attributes, const std::string& elements) const {
        write_file(dir_ / "executable_paths.xml", "<?xml version=\"1.0\"?><executable_paths" + root_attributes + ">" +
                                                      elements + "</executable_paths>");
    }

    /// Runs the reader and returns the codec error text, or "" on success.
    std::string read_error() const {
        try {
            (void)read_executable_paths_metadata(dir_);
        } catch (const codec_exception_t& e) {
            // Puts the numeric error code in front of the message, so a table entry such as "9
            // invalid ..." pins both.
            return std::to_string(static_cast<int>(e.codec_code())) + " " + e.what();
        }
        return "";
    }

    fs::path dir_;
};

// Pins the attribute order, the escaping of `&`, the missing attributes of the second path and the
// absence of whitespace between elements.
constexpr const char* golden =
    R"(<?xml version="1.0" encoding="UTF-8"?><executable_paths kernel_build_id="0123"><path id="4" path="/usr/lib/libc.so.6" build_id="abcd" referenced="yes"/><path id="5" path="/bin/a&amp;b"/></executable_paths>)";

TEST_F(ExecutablePathsXml, GoldenFileRoundTrip) {
    executable_path_pool_t pool;
    (void)pool.add_executable_path("/usr/lib/libc.so.6", hex("abcd"));
    (void)pool.add_executable_path("/bin/a&b", {});
    auto xml = db::write::build_executable_paths_xml(hex("0123"));
    // The expected text relies on `records()` yielding id 4 before id 5; elements are written in
    // the order they are visited.
    for (const auto& [id, record] : pool.records()) {
        db::write::write_executable_path_element(*xml, record, id == executable_path_id_t{4});
    }
    db::write::save_executable_paths_xml(*xml, dir_);
    EXPECT_EQ(read_file(dir_ / "executable_paths.xml"), golden);
    // Other users must not be able to write to the saved file.
    EXPECT_EQ(fs::status(dir_ / "executable_paths.xml").permissions() & fs::perms::others_write, fs::perms::none);

    const db_executable_paths_metadata_t model = read_executable_paths_metadata(dir_);
    // The second half reads the same file back, so a format change made in the writer alone fails
    // here even if the expected text is updated.
    EXPECT_EQ(model.kernel_build_id, hex("0123"));
    EXPECT_EQ(model.referenced_ids, (std::unordered_set<executable_path_id_t>{executable_path_id_t{4}}));
    ASSERT_EQ(model.size(), 2U);
    const executable_path_t* libc = find_executable_path_by_id(model, executable_path_id_t{4});
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(libc->path, "/usr/lib/libc.so.6");
    EXPECT_EQ(libc->name_offset, 9U);
    ASSERT_NE(libc->build_id, nullptr);
    EXPECT_EQ(*libc->build_id, hex("abcd"));
    const executable_path_t* other = find_executable_path_by_id(model, executable_path_id_t{5});
    EXPECT_EQ(other->path, "/bin/a&b");
    EXPECT_EQ(other->build_id, nullptr);
}

// Collects the records for which an attribute is dropped, cut short or replaced: conflicting build
// ids, an embedded NUL, an empty path, and an invalid kernel build id.
TEST_F(ExecutablePathsXml, WriterAttributeRules) {
    executable_path_pool_t pool;
    // Catches the warning that the build id conflict on "/c" logs.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const executable_path_t& conflicted = pool.add_executable_path("/c", hex("1234"));
    (void)pool.add_executable_path("/c", hex("5678"));
    auto xml = db::write::build_executable_paths_xml(build_id_t::make_invalid());
    db::write::write_executable_path_element(*xml, conflicted, false);
    // The explicit length of 7 is needed; built from the bare literal, the string would end at the
    // NUL and the truncation would go untested.
    const std::string with_nul("/n\0tail", 7);
    db::write::write_executable_path_element(
        *xml, executable_path_t{with_nul, nullptr, executable_path_id_t{5}, 0}, true);
    db::write::write_executable_path_element(*xml, executable_path_t{"", nullptr, executable_path_id_t{6}, 0}, false);
    db::write::save_executable_paths_xml(*xml, dir_);
    // The invalid kernel build id leaves the root without an attribute, whereas a path's invalid
    // build id is spelled out. The path with a NUL is written as "/n", and the empty one keeps
    // nothing but its id.
    EXPECT_EQ(read_file(dir_ / "executable_paths.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><executable_paths><path id="4" path="/c" build_id="invalid"/>)"
              R"(<path id="5" path="/n" referenced="yes"/><path id="6"/></executable_paths>)");
}

TEST_F(ExecutablePathsXml, ReaderTable) {
    // One reader run: the attributes and elements of the file, and the expected error text, which
    // is empty when the file must load.
    struct case_t {
        const char* name;
        std::string root_attributes;
        std::string elements;
        std::string error;
    };
    // Ids in a file have to match those a pool would hand out in the same order: 4 then 6 leaves a
    // gap and fails, as does one path under both 4 and 5, while repeating a path under its own id
    // passes. A missing version reads like version 0, and ids may be written in hexadecimal.
    const std::vector<case_t> cases = {
        {"root alone", "", "", ""},
        {"version 0", R"( version="0")", "", ""},
        {"version 1", R"( version="1")", "", "9 invalid executable paths metadata: Invalid db metadata file"},
        {"gap", "", R"(<path id="4" path="/a"/><path id="6" path="/b"/>)",
         "9 invalid executable paths metadata path: Invalid db metadata file"},
        {"out of order", "", R"(<path id="5" path="/a"/><path id="4" path="/b"/>)",
         "9 invalid executable paths metadata path: Invalid db metadata file"},
        {"one path under two ids", "", R"(<path id="4" path="/a"/><path id="5" path="/a"/>)",
         "9 invalid executable paths metadata path: Invalid db metadata file"},
        {"same path twice under its id", "", R"(<path id="4" path="/a"/><path id="4" path="/a"/>)", ""},
        {"no id", "", R"(<path path="/a"/>)", "9 invalid executable paths metadata path: Invalid db metadata file"},
        {"empty path", "", R"(<path id="4" path=""/>)",
         "9 invalid executable paths metadata path: Invalid db metadata file"},
        {"malformed build id", "", R"(<path id="4" path="/a" build_id="xyz1"/>)",
         "9 invalid executable paths metadata build id: Invalid db metadata file"},
        {"hex id", "", R"(<path id="0x4" path="/a"/>)", ""},
    };
    for (const case_t& c : cases) {
        // Each case overwrites the same file, so the cases do not depend on one another.
        write_paths(c.root_attributes, c.elements);
        EXPECT_EQ(read_error(), c.error) << c.name;
    }
    // A missing file is reported with the same code as a bad one but with its own message.
    fs::remove(dir_ / "executable_paths.xml");
    EXPECT_EQ(read_error(), "9 Could not load executable paths metadata: Invalid db metadata file");
}

TEST_F(ExecutablePathsXml, ReaderModelContents) {
    // Mixes a built-in id, upper-case hex, invalid build ids and several spellings of the
    // reference flag, none of which except the built-in's name comes from the writer in that form.
    write_paths(R"( kernel_build_id="invalid")",
                R"(<path id="2" path="&lt;kernel&gt;" referenced="yes"/>)"
                R"(<path id="4" path="/a" build_id="ABCD" referenced="true"/>)"
                R"(<path id="5" path="/b" build_id="invalid" referenced=" 1 "/>)"
                R"(<path id="6" path="/c" referenced="maybe"/>)");
    const db_executable_paths_metadata_t model = read_executable_paths_metadata(dir_);
    // The text "invalid" reads as no build id at all. Both checks are needed, since an invalid
    // build id would also report itself as empty.
    EXPECT_TRUE(model.kernel_build_id.empty());
    EXPECT_FALSE(model.kernel_build_id.is_invalid());
    EXPECT_EQ(model.size(), 3U) << "id 2 is not stored";
    // Id 2 is kept as referenced although its record is not stored. The values "yes", "true" and a
    // padded "1" count as set, while "maybe" does not and raises no error.
    EXPECT_EQ(model.referenced_ids,
              (std::unordered_set<executable_path_id_t>{executable_path_id_t{2}, executable_path_id_t{4},
                                                        executable_path_id_t{5}}));
    EXPECT_EQ(*find_executable_path_by_id(model, executable_path_id_t{4})->build_id, hex("abcd"));
    // A path's build id of "invalid" likewise comes back as none, so a conflict mark does not
    // survive a save and a load.
    EXPECT_EQ(find_executable_path_by_id(model, executable_path_id_t{5})->build_id, nullptr);
    EXPECT_EQ(find_executable_path_by_id(model, executable_path_id_t::kernel)->path, "<kernel>");
    EXPECT_EQ(find_executable_path_by_id(model, executable_path_id_t::invalid), nullptr);
    EXPECT_THROW((void)find_executable_path_by_id(model, executable_path_id_t{7}), codec_exception_t);

    write_paths("", "");
    const db_executable_paths_metadata_t empty = read_executable_paths_metadata(dir_);
    // Built-in ids resolve even from a file that lists no paths.
    for (std::int64_t id = 0; id < 4; ++id) {
        EXPECT_NE(find_executable_path_by_id(empty, executable_path_id_t{id}), nullptr);
    }
    try {
        (void)find_executable_path_by_id(empty, executable_path_id_t{4});
        ADD_FAILURE() << "id 4 was found";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_executable_path);
        EXPECT_TRUE(std::string(e.what()).starts_with("provided id was not recognized")) << e.what();
    }
}

// Saving must report an error instead of creating the directory, so the test also checks that it
// still does not exist.
TEST_F(ExecutablePathsXml, SaveIntoAMissingDirectoryFails) {
    auto xml = db::write::build_executable_paths_xml({});
    try {
        db::write::save_executable_paths_xml(*xml, dir_ / "missing");
        ADD_FAILURE() << "saved into a missing directory";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::could_not_write_metadata_file);
        EXPECT_TRUE(std::string(e.what()).starts_with("executable_paths.xml could not be written due to 4: "))
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Expects a reader to see a complete document at each moment, both while another process keeps
// saving and after that process is killed at an arbitrary point.
TEST_F(ExecutablePathsXml, KilledWriterLeavesTheOldOrTheNewDocument) {
    // A child rewrites the file in a loop, alternating two documents; after it
    // is killed the file must be one of them, whole.
    auto small = db::write::build_executable_paths_xml({});
    executable_path_pool_t pool;
    // Two thousand paths make the file long enough that a partial write would be easy to tell from
    // either whole document.
    for (int i = 0; i < 2000; ++i) {
        (void)pool.add_executable_path("/usr/lib/library-" + std::to_string(i) + ".so", {});
    }
    auto large = db::write::build_executable_paths_xml(hex("0123"));
    for (const auto& [id, record] : pool.records()) {
        db::write::write_executable_path_element(*large, record, true);
    }
    // Both reference texts are taken from real saves before the fork, while no other process
    // touches the file.
    db::write::save_executable_paths_xml(*large, dir_);
    const std::string large_text = read_file(dir_ / "executable_paths.xml");
    db::write::save_executable_paths_xml(*small, dir_);
    const std::string small_text = read_file(dir_ / "executable_paths.xml");

    // The pipe lets the child report that it is saving, so the parent does not start checking too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        bool signalled = false;
        // The loop has no exit of its own. The child stays in it until it is killed and so does
        // not go on to `TearDown`, which would delete the directory the parent is still reading.
        for (int round = 0;; ++round) {
            db::write::save_executable_paths_xml(round % 2 == 0 ? *large : *small, dir_);
            // Reports once, after the save of round 5, when both documents have been written three
            // times.
            if (!signalled && round > 4) {
                const char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                signalled = true;
            }
        }
    }
    ::close(ready[1]);
    // The parent has closed its copy of the write end, so if the child dies early the read returns
    // 0 and the assertion fails, where it would otherwise block for good.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // These reads race with the running child, which is the point: each must see one document or
    // the other in full.
    for (int i = 0; i < 20; ++i) {
        const std::string text = read_file(dir_ / "executable_paths.xml");
        ASSERT_TRUE(text == small_text || text == large_text) << "torn file of " << text.size() << " bytes";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child has been waited for, nothing else can change the file, so the text read next
    // is its final state.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    const std::string text = read_file(dir_ / "executable_paths.xml");
    EXPECT_TRUE(text == small_text || text == large_text) << "torn file of " << text.size() << " bytes";
    const db_executable_paths_metadata_t model = read_executable_paths_metadata(dir_);
    // Either document may have been the last one saved: the small one holds no paths, the large
    // one 2000.
    EXPECT_TRUE(model.size() == 0 || model.size() == 2000U);
}

}  // namespace
}  // namespace corlith::analysis
