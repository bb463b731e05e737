// Several analysers on one capture at once: a program that the system
// compiler builds here runs under `perf record -g`, the capture writer turns
// perf.data into a capture, and real analysers report it side by side. Each
// builds the capture's image metadata and report directories beside the
// others; none may take away what another is still writing.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_staging.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;
using lumetra::testsupport::ReadFile;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

constexpr const char* busy_source = R"(#include <stdlib.h>
volatile unsigned sink;
__attribute__((noinline)) unsigned step(unsigned x) {
    for (int i = 0; i < 50; ++i) x = x * 2654435761u + (x >> 7);
    return x;
}
int main(int argc, char** argv) {
    unsigned n = argc > 1 ? (unsigned)atoi(argv[1]) : 1000000u;
    unsigned acc = 1;
    for (unsigned i = 0; i < n; ++i) acc = step(acc + i);
    sink = acc;
    return 0;
}
)";

/// Each file below `root` (relative path) with its content; the names of
/// staging directories that remain are listed in `staging`.
std::map<std::string, std::string> tree(const fs::path& root, std::vector<std::string>& staging) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (is_image_metadata_staging_name(name)) {
            staging.push_back(it->path().lexically_relative(root).string());
        }
        if (it->is_regular_file() && !it->is_symlink()) {
            files[it->path().lexically_relative(root).string()] = ReadFile(it->path().string());
        }
    }
    return files;
}

TEST(ConcurrentAnalysers, BothFinishWithTheImageMetadataOfASingleRun) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    std::ofstream(root / "busy.c") << busy_source;
    const fs::path binary = root / "busy";
    if (run("cc -O1 -g -o " + quoted(binary) + " " + quoted(root / "busy.c") + " > " + quoted(root / "compile.log") +
            " 2>&1") != 0) {
        GTEST_SKIP() << "the system C compiler cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const fs::path data = root / "perf.data";
    if (run("perf record -q -e cpu-clock:u -F 4000 -g -o " + quoted(data) + " -- " + quoted(binary) +
            " 20000000 > " + quoted(root / "record.log") + " 2>&1") != 0) {
        GTEST_SKIP() << "perf cannot record on this machine: " << ReadFile((root / "record.log").string());
    }
    const fs::path capture = root / "capture";
    ASSERT_EQ(run("python3 " + quoted(PERF_TO_CAPTURE_PATH) + " " + quoted(data) + " " + quoted(capture) +
                  " --kallsyms-lines 200 > " + quoted(root / "writer.log") + " 2>&1"),
              0)
        << ReadFile((root / "writer.log").string());
    const auto analyse = [&](const std::string& name) {
        return quoted(CR_VAVUZIZ_PATH) + " --search-images " + quoted(root) + " -o " + quoted(root / name) + " " +
               quoted(capture) + " > " + quoted(root / (name + ".log")) + " 2>&1";
    };
    // The first run converts the recording; the image metadata is then
    // built again by each later run that finds none.
    ASSERT_EQ(run(analyse("first")), 0) << ReadFile((root / "first.log").string());
    const fs::path metadata = image_metadata_root_path(capture);
    ASSERT_TRUE(fs::is_directory(metadata));
    fs::remove_all(metadata);

    // The runs start together and build the same images and reports.
    constexpr int runs = 3;
    std::string together;
    for (int i = 0; i < runs; ++i) {
        together += "( " + analyse("run" + std::to_string(i)) + "; echo $? > " +
                    quoted(root / ("run" + std::to_string(i) + ".rc")) + " ) & ";
    }
    ASSERT_EQ(run(together + "wait"), 0);
    std::vector<std::string> staging;
    const auto concurrent = tree(metadata, staging);
    EXPECT_TRUE(staging.empty()) << staging.front();

    // What one run alone builds.
    fs::remove_all(metadata);
    ASSERT_EQ(run(analyse("alone")), 0) << ReadFile((root / "alone.log").string());
    const auto alone = tree(metadata, staging);
    ASSERT_FALSE(alone.empty());

    const std::string expected = ReadFile((root / "alone" / "functions-capture-periodic_sampling.csv").string());
    ASSERT_NE(expected.find("step"), std::string::npos) << expected;
    EXPECT_EQ(ReadFile((root / "first" / "functions-capture-periodic_sampling.csv").string()), expected);
    for (int i = 0; i < runs; ++i) {
        const std::string name = "run" + std::to_string(i);
        EXPECT_EQ(ReadFile((root / (name + ".rc")).string()), "0\n") << ReadFile((root / (name + ".log")).string());
        EXPECT_EQ(ReadFile((root / name / "functions-capture-periodic_sampling.csv").string()), expected) << name;
    }
    EXPECT_EQ(concurrent.size(), alone.size());
    for (const auto& [file, content] : alone) {
        const auto found = concurrent.find(file);
        ASSERT_NE(found, concurrent.end()) << file << " is missing";
        EXPECT_TRUE(found->second == content) << file << " differs";
    }
}

}  // namespace
}  // namespace corlith::analysis::images
