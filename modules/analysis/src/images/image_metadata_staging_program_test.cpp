// Several analysers on one capture at once: a program that the system
// compiler builds here runs under `perf record -g`, the capture writer turns
// perf.data into a capture, and real analysers report it side by side. Each
// builds the capture's image metadata and report directories beside the
// others; none may take away what another is still writing.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/image_metadata_staging.h"
#include "core/mapped_file.h"
#include "image_metadata_test_support.h"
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

/// A program that spends its time in the C library as much as in itself.
constexpr const char* library_source = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int compare(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int main(int argc, char** argv) {
    unsigned n = argc > 1 ? (unsigned)atoi(argv[1]) / 20000u : 1000u;
    static int values[4096];
    static char text[8192];
    unsigned long total = 0;
    for (unsigned round = 0; round < n; ++round) {
        for (int i = 0; i < 4096; ++i) values[i] = (int)((i * 2654435761u + round) >> 8);
        qsort(values, 4096, sizeof values[0], compare);
        memset(text, 'a' + (int)(round % 26), sizeof text - 1);
        total += strlen(text) + (unsigned)snprintf(text, 64, "%d %u", values[round % 4096], round);
    }
    return (int)(total & 1u);
}
)";

/// Builds the busy program (or `source`) in `root`, records it with perf and
/// writes the capture of the recording at `capture`; empty when that worked,
/// otherwise why this machine cannot.
std::string record_busy_capture(const fs::path& root, const fs::path& capture, const char* source = busy_source) {
    std::ofstream(root / "busy.c") << source;
    const fs::path binary = root / "busy";
    if (run("cc -O1 -g -o " + quoted(binary) + " " + quoted(root / "busy.c") + " > " + quoted(root / "compile.log") +
            " 2>&1") != 0) {
        return "the system C compiler cannot build here: " + ReadFile((root / "compile.log").string());
    }
    const fs::path data = root / "perf.data";
    if (run("perf record -q -e cpu-clock:u -F 4000 -g -o " + quoted(data) + " -- " + quoted(binary) +
            " 20000000 > " + quoted(root / "record.log") + " 2>&1") != 0) {
        return "perf cannot record on this machine: " + ReadFile((root / "record.log").string());
    }
    EXPECT_EQ(run("python3 " + quoted(PERF_TO_CAPTURE_PATH) + " " + quoted(data) + " " + quoted(capture) +
                  " --kallsyms-lines 200 > " + quoted(root / "writer.log") + " 2>&1"),
              0)
        << ReadFile((root / "writer.log").string());
    return {};
}

TEST(ConcurrentAnalysers, BothFinishWithTheImageMetadataOfASingleRun) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path capture = root / "capture";
    if (const std::string reason = record_busy_capture(root, capture); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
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

// The metadata the analyser stores for real images (the program, the C
// library and the loader) reads back as its records say, field by field:
// whole, and in parts of a few dozen functions each.
TEST(RealImageMetadata, ReadsBackAsItsRecordsSay) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path capture = root / "capture";
    if (const std::string reason = record_busy_capture(root, capture, library_source); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The C library the program ran with is the one this test runs with.
    Dl_info library{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::qsort), &library), 0);
    ASSERT_NE(library.dli_fname, nullptr);
    const fs::path library_dir = fs::canonical(library.dli_fname).parent_path();
    ASSERT_EQ(run(quoted(CR_VAVUZIZ_PATH) + " --search-images " + quoted(root) + " --search-images " +
                  quoted(library_dir) + " -o " + quoted(root / "out") + " " + quoted(capture) + " > " +
                  quoted(root / "out.log") + " 2>&1"),
              0)
        << ReadFile((root / "out.log").string());
    std::size_t images = 0;
    std::size_t regions = 0;
    for (const auto& entry : fs::recursive_directory_iterator(image_metadata_root_path(capture))) {
        if (entry.path().filename() != "functions.bin") {
            continue;
        }
        const fs::path dir = entry.path().parent_path();
        SCOPED_TRACE(dir.string());
        const mapped_file_t functions = mapped_file_open(dir / "functions.bin", CORLITH_SOURCE_LOCATION);
        const mapped_file_t opcodes = map_image_metadata_file(dir / "opcodes.bin");
        std::vector<std::uint64_t> records;
        const std::string expected =
            test::describe_regions_field_by_field(functions.contents(), opcodes.contents(), &records);
        std::vector<std::uint64_t> starts;
        for (std::size_t i = 40; i < records.size(); i += 40) {
            starts.push_back(records[i]);
        }
        const std::atomic<bool> cancel{false};
        for (const std::vector<std::uint64_t>& parts : {std::vector<std::uint64_t>{}, starts}) {
            const auto map = decode_image_metadata(static_cast<image_instance_uid_t>(1), {dir, "image", ""},
                                                   functions.contents(), opcodes.contents(), {}, {}, cancel, parts);
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(test::describe_regions(*map), expected) << parts.size() << " part starts";
            regions += map->regions().size();
        }
        ++images;
    }
    EXPECT_GE(images, 2U);
    EXPECT_GT(regions, 100U);
}

}  // namespace
}  // namespace corlith::analysis::images

namespace corlith::analysis::images {
namespace {

/// The files of the capture's database with their content, the time of its
/// making and the images' modification times blanked (they differ from run
/// to run); the names of staging directories and files left in it go to
/// `leftovers`.
std::map<std::string, std::string> database_tree(const fs::path& capture, std::vector<std::string>& leftovers) {
    static const std::regex times(R"((created|modified)="[0-9]+")");
    std::map<std::string, std::string> files;
    const fs::path db = capture / "db";
    for (auto it = fs::recursive_directory_iterator(db); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        const std::string relative = it->path().lexically_relative(db).string();
        if (is_image_metadata_staging_name(name) || name.find(".staging") != std::string::npos ||
            name.ends_with(".tmp")) {
            leftovers.push_back(relative);
        }
        if (it->is_regular_file() && !it->is_symlink()) {
            std::string content = ReadFile(it->path().string());
            if (it->path().extension() == ".xml") {
                content = std::regex_replace(content, times, "$1=\"\"");
            }
            files[relative] = std::move(content);
        }
    }
    return files;
}

/// A recorded capture that no analyser has converted yet, kept aside so that
/// every round starts from it, and what one analyser alone makes of it.
class UnconvertedCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = record_busy_capture(root_, pristine_); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        ASSERT_FALSE(HasFailure());
        fresh_capture();
        ASSERT_EQ(run(analyse("alone")), 0) << ReadFile((root_ / "alone.log").string());
        expected_report_ = ReadFile((root_ / "alone" / "functions-capture-periodic_sampling.csv").string());
        ASSERT_NE(expected_report_.find("step"), std::string::npos) << expected_report_;
        std::vector<std::string> leftovers;
        expected_database_ = database_tree(capture_, leftovers);
        ASSERT_TRUE(expected_database_.contains("state.xml"));
        ASSERT_TRUE(expected_database_.contains("data.db"));
        ASSERT_TRUE(leftovers.empty()) << leftovers.front();
    }

    /// The capture, unconverted again.
    void fresh_capture() {
        fs::remove_all(capture_);
        fs::copy(pristine_, capture_, fs::copy_options::recursive);
    }

    std::string analyse(const std::string& name, const std::string& arguments = "") const {
        return quoted(CR_VAVUZIZ_PATH) + " " + arguments + " --search-images " + quoted(root_) + " -o " +
               quoted(root_ / name) + " " + quoted(capture_) + " > " + quoted(root_ / (name + ".log")) + " 2>&1";
    }

    /// The capture holds the database one run alone makes, and nothing a
    /// writer staged.
    void expect_one_complete_database() const {
        std::vector<std::string> leftovers;
        const auto database = database_tree(capture_, leftovers);
        EXPECT_TRUE(leftovers.empty()) << leftovers.front();
        EXPECT_EQ(database.size(), expected_database_.size());
        for (const auto& [file, content] : expected_database_) {
            const auto found = database.find(file);
            ASSERT_NE(found, database.end()) << file << " is missing";
            EXPECT_TRUE(found->second == content) << file << " differs";
        }
    }

    void expect_report(const std::string& name) const {
        EXPECT_EQ(ReadFile((root_ / name / "functions-capture-periodic_sampling.csv").string()), expected_report_)
            << ReadFile((root_ / (name + ".log")).string());
    }

    lumetra::testsupport::TempDir directory_;
    const fs::path root_{directory_.path()};
    const fs::path pristine_ = root_ / "recorded";
    const fs::path capture_ = root_ / "capture";
    std::string expected_report_;
    std::map<std::string, std::string> expected_database_;
};

/// The runs started together: a name, and whether each is clean.
struct together_t {
    const char* name;
    std::vector<bool> clean;
};

void PrintTo(const together_t& together, std::ostream* out) { *out << together.name; }

class FirstRuns : public UnconvertedCapture, public ::testing::WithParamInterface<together_t> {};

TEST_P(FirstRuns, StartedTogetherOnAnUnconvertedCaptureAllSucceedWithOneDatabase) {
    const std::vector<bool>& clean = GetParam().clean;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh_capture();
        std::string together;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const std::string name = "run" + std::to_string(i);
            fs::remove_all(root_ / name);
            together += "( " + analyse(name, clean[i] ? "--clean" : "") + "; echo $? > " +
                        quoted(root_ / (name + ".rc")) + " ) & ";
        }
        ASSERT_EQ(run(together + "wait"), 0);
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const std::string name = "run" + std::to_string(i);
            EXPECT_EQ(ReadFile((root_ / (name + ".rc")).string()), "0\n")
                << ReadFile((root_ / (name + ".log")).string());
            expect_report(name);
        }
        expect_one_complete_database();
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Together, FirstRuns,
                         ::testing::Values(together_t{"TwoRuns", {false, false}},
                                           together_t{"ThreeRuns", {false, false, false}},
                                           together_t{"TwoCleanRuns", {true, true}},
                                           together_t{"ACleanRunAmongOthers", {false, true, false}}),
                         [](const ::testing::TestParamInfo<together_t>& info) { return std::string(info.param.name); });

/// A process that takes the capture's lock the way an analyser does while
/// it converts, and then waits to be killed.
pid_t hold_capture_lock(const fs::path& capture) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const int fd = ::open(capture.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char ok = '0';
    if (child < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::close(ready[0]);
        return -1;
    }
    ::close(ready[0]);
    return child;
}

/// Kills the lock's holder when the test leaves, whichever way.
struct killed_at_end_t {
    pid_t pid;
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~killed_at_end_t() { kill(); }
};

// A converter killed mid-write leaves a database without state.xml and its
// lock behind; the run that waited for it converts the capture itself.
TEST_F(UnconvertedCapture, ARunWaitsForTheConverterAndTakesNothingFromOneKilledMidWrite) {
    fresh_capture();
    killed_at_end_t holder{hold_capture_lock(capture_)};
    ASSERT_GT(holder.pid, 0);
    // What the killed converter had written: the database's files but not
    // state.xml, the mark of a complete one.
    fs::create_directories(capture_ / "db");
    for (const char* name : {"index.db", "data.db", "applications.xml"}) {
        std::ofstream(capture_ / "db" / name) << "half";
    }
    const fs::path rc = root_ / "waiter.rc";
    const std::string waiter = "( " + analyse("waiter", "--verbose") + "; echo $? > " + quoted(rc) + " ) &";
    ASSERT_EQ(run(waiter), 0);
    // It says that it waits, and touches nothing meanwhile.
    const fs::path log = root_ / "waiter.log";
    const std::string said = "Waiting for another analysis of";
    bool waiting = false;
    bool finished = false;
    for (int i = 0; i < 6000 && !waiting && !finished; ++i) {
        waiting = ReadFile(log.string()).find(said) != std::string::npos;
        finished = fs::exists(rc);
        if (!waiting && !finished) {
            ::usleep(20000);
        }
    }
    ASSERT_TRUE(waiting) << ReadFile(log.string());
    EXPECT_EQ(ReadFile((capture_ / "db" / "data.db").string()), "half");
    EXPECT_FALSE(fs::exists(rc));
    holder.kill();
    ASSERT_EQ(run("while [ ! -s " + quoted(rc) + " ]; do sleep 0.05; done"), 0);
    EXPECT_EQ(ReadFile(rc.string()), "0\n") << ReadFile(log.string());
    // Said once, however long it waited.
    const std::string text = ReadFile(log.string());
    EXPECT_EQ(text.find(said), text.rfind(said)) << text;
    expect_report("waiter");
    expect_one_complete_database();
}

}  // namespace
}  // namespace corlith::analysis::images
