// The timeline metadata files through the real cr-vavuziz: a capture converted
// by the program, whose database side files are then edited, analysed again
// with --quarv-export; the files are read back here and by Node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "modules/analysis/src/timeline/json/metadata_writer/metadata_test_support.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;
using timeline::test::read_text;
using timeline::test::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path make_capture_script =
    fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

const std::vector<std::string> metadata_files{"capture_metadata.json", "counter_series_metadata.json",
                                              "devices.json", "processes.json", "threads.json"};

class MetadataWriterProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string command = "python3 '" + make_capture_script.string() + "' '" + capture().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    [[nodiscard]] fs::path capture() const { return scratch_.path() / "capture"; }
    [[nodiscard]] fs::path metadata() const { return capture() / "report-new" / "quvex" / "metadata"; }

    /// Converts the capture (with the export, whose flag the database keeps)
    /// and removes the files, so that the side files can be edited before the
    /// run under test reuses the database.
    void convert() {
        const auto [code, output] = run("--quarv-export");
        ASSERT_EQ(code, 0) << output;
        ASSERT_TRUE(fs::is_regular_file(capture() / "db" / "applications.xml"));
        ASSERT_EQ(written(), metadata_files);
        fs::remove_all(metadata());
    }

    /// Runs cr-vavuziz; its exit code and output.
    std::pair<int, std::string> run(const std::string& arguments) {
        const fs::path& dir = scratch_.path();
        const std::string command = "'" + std::string(CR_VAVUZIZ_PATH) + "' --verbose " + arguments + " '" +
                                    capture().string() + "' >'" + (dir / "out").string() + "' 2>'" +
                                    (dir / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / "out") + read_text(dir / "err")};
    }

    /// The metadata files present, in the order of `metadata_files`.
    [[nodiscard]] std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const std::string& name : metadata_files) {
            if (fs::exists(metadata() / name)) {
                names.push_back(name);
            }
        }
        return names;
    }

    /// Node's JSON.parse over the files; prints `expression` of each parsed
    /// document `d` as JSON, one line per file.
    std::string node(const std::vector<std::string>& names, const std::string& expression) {
        std::string command = "node -e 'for (const f of process.argv.slice(1)) { const d = "
                              "JSON.parse(require(\"fs\").readFileSync(f, \"utf8\")); console.log(JSON.stringify(" +
                              expression + ")); }'";
        for (const std::string& name : names) {
            command += " '" + (metadata() / name).string() + "'";
        }
        const fs::path out = scratch_.path() / "node";
        command += " >'" + out.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_text(out);
        return read_text(out);
    }

    temporary_directory_t scratch_ = create_temporary_directory("timeline-metadata-program-%%%%-%%%%");
};

TEST_F(MetadataWriterProgramTest, QuarvExportWritesTheFiveFiles) {
    convert();
    // A thread name that is not UTF-8 and a realtime start of all ones.
    write_text(capture() / "db" / "applications.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><applications version=\"1\">"
               "<process uid=\"2\" pid=\"0\" vmUID=\"0\" name=\"idle\">"
               "<thread uid=\"0\" tid=\"0\" kernel=\"no\" idle=\"yes\" name=\"idle\" is_active=\"yes\"/></process>"
               "<process uid=\"9\" pid=\"-1\" vmUID=\"0\" puid=\"2\" name=\"app\">"
               "<thread uid=\"12\" tid=\"77\" name=\"w\xff" "rk\" start=\"5\" end=\"9\"/></process>"
               "</applications>");
    write_text(capture() / "db" / "virtual-machines.xml",
               "<virtual-machines><vm uid=\"0\" base=\"0\" start=\"3000000000\" end=\"3000000000\" "
               "earliest_monotonic_delta=\"0\" start_capture_clock_realtime=\"18446744073709551615\"/>"
               "</virtual-machines>");

    const auto [code, output] = run("--quarv-export");
    ASSERT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Analysis successful"));
    EXPECT_THAT(output, Not(HasSubstr("supports only vm0")));
    EXPECT_TRUE(fs::is_directory(capture() / "report-new" / "samples")) << output;
    ASSERT_EQ(written(), metadata_files);
    for (const std::string& name : metadata_files) {
        const std::string text = read_text(metadata() / name);
        EXPECT_THAT(text, ::testing::StartsWith("{\n    \"")) << name;
        EXPECT_THAT(text, ::testing::EndsWith("\n}\n")) << name;
        EXPECT_THAT(text, Not(HasSubstr("\t"))) << name;
    }
    EXPECT_THAT(read_text(metadata() / "capture_metadata.json"),
                ::testing::StartsWith("{\n    \"schema_version\": 20260924,\n    \"duration\": "));

    // A second reader: Node parses every file and sees the replaced byte.
    EXPECT_EQ(node(metadata_files, "Object.keys(d)"),
              "[\"schema_version\",\"duration\",\"time_unit\",\"start_capture_clock_monotonic_raw\","
              "\"start_capture_clock_realtime_str\"]\n"
              "[\"counter_groups\"]\n[\"devices\"]\n[\"processes\"]\n[\"threads\"]\n");
    EXPECT_EQ(node({"capture_metadata.json"}, "[d.start_capture_clock_realtime_str, d.time_unit]"),
              "[\"18446744073709551615\",\"nanoseconds\"]\n");
    EXPECT_EQ(node({"threads.json"}, "d.threads.map(t => [t.unique_thread_id, t.name, t.unique_process_id])"),
              "[[0,\"idle\",2],[12,\"w\xef\xbf\xbdrk\",9]]\n");
    EXPECT_EQ(node({"processes.json"}, "d.processes.map(p => [p.process_id, p.parent_unique_process_id])"),
              "[[0,null],[-1,2]]\n");
}

TEST_F(MetadataWriterProgramTest, NoReportWritesNoFile) {
    const auto [code, output] = run("--quarv-export --no-report");
    ASSERT_EQ(code, 0) << output;
    EXPECT_TRUE(fs::is_regular_file(capture() / "db" / "index.db")) << output;
    EXPECT_FALSE(fs::exists(metadata())) << output;
}

TEST_F(MetadataWriterProgramTest, AMachineOtherThanZeroDropsOnlyThatFile) {
    convert();
    write_text(capture() / "db" / "virtual-machines.xml",
               "<virtual-machines><vm uid=\"1\" base=\"0\" start=\"3000000000\" end=\"3000000000\" "
               "earliest_monotonic_delta=\"0\" start_capture_clock_realtime=\"1\"/></virtual-machines>");
    const auto [code, output] = run("--quarv-export");
    ASSERT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Analysis successful"));
    // The console shows messages without their level; the level is ERROR
    // (checked with a recording sink in the writer's own tests).
    EXPECT_THAT(output, HasSubstr("\ncapture_metadata.json currently supports only vm0\n"));
    EXPECT_EQ(written(),
              (std::vector<std::string>{"counter_series_metadata.json", "devices.json", "processes.json",
                                        "threads.json"}));
}

TEST_F(MetadataWriterProgramTest, AMetadataPathThatIsAFileFailsTheCapture) {
    convert();
    fs::create_directories(metadata().parent_path());
    write_text(metadata(), "in the way");
    const auto [code, output] = run("--quarv-export");
    EXPECT_NE(code, 0) << output;
    EXPECT_THAT(output, HasSubstr((metadata() / "capture_metadata.json").string() +
                                  " could not be written while creating output directory: Not a directory"));
    EXPECT_EQ(read_text(metadata()), "in the way");
}

}  // namespace
}  // namespace corlith::analysis
