// The capture-kind decision of the real cr-vavuziz reads captured.xml with
// the conversion's reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up only
// as a failed comparison in the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the real program as a child process on captures written to a temporary directory, so that
// exit code, messages and files left behind are all judged from outside.
class CaptureProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time from
        // deleting each other's captures.
        dir_ = fs::temp_directory_path() / ("capture-program-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids recur, so a directory left by a run that was killed is cleared first; a
        // missing one is no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path capture(const std::string& name, const std::string& captured_xml) {
        const fs::path path = dir_ / name;
        fs::create_directories(path);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the program starts.
        std::ofstream(path / "captured.xml", std::ios::binary) << captured_xml;
        std::ofstream(path / "session.xml", std::ios::binary) << R"(<session version="2"/>)";
        return path;
    }

    /// Runs cr-vavuziz --verbose on the captures; gives its exit code and
    /// standard error.
    std::pair<int, std::string> run(const std::vector<fs::path>& captures) {
        // Single quotes keep spaces in paths intact for the shell; a path must not itself contain
        // a single quote.
        std::string command = std::string("'") + CR_VAVUZIZ_PATH + "' --verbose";
        for (const fs::path& path : captures) {
            command += " '" + path.string() + "'";
        }
        command += " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        // std::system gives a wait status and not the exit code: on Linux an exit code of 1 comes
        // back as 256. A shell that did not exit normally gives -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "err")};
    }

    fs::path dir_;
};

// The version is fixed to 1, so a test of another version writes its own XML.
std::string captured(const std::string& attributes, const std::string& body = "<target name=\"board\" cores=\"4\"/>") {
    return "<?xml version=\"1.0\"?><captured version=\"1\" " + attributes + ">" + body + "</captured>";
}

TEST_F(CaptureProgramTest, SupportedProtocolsAreCaptureDirectories) {
    const fs::path current = capture("current", captured(R"(type="perf" protocol="969")"));
    // Differs from the first capture in the spelling of the type and in a negative protocol
    // number; both must still be accepted.
    const fs::path negative = capture("negative", captured(R"(type="Perf" protocol="-101000")"));
    const auto [code, err] = run({current, negative});
    EXPECT_EQ(code, 1);
    // Detected as capture directories and handed to the converter, which
    // finds no data file 0 and says so: unsuccessful, and no database is
    // left behind.
    EXPECT_EQ(err, "Analyzing " + current.string() + "\nCannot convert " + current.string() +
                       ": data file 0000000000 is missing\nAnalysis unsuccessful\nAnalyzing " + negative.string() +
                       "\nCannot convert " + negative.string() +
                       ": data file 0000000000 is missing\nAnalysis unsuccessful\n");
    EXPECT_EQ(read_file(current / "session.xml"), R"(<session version="2"/>)");
    EXPECT_FALSE(fs::exists(current / "db"));
    EXPECT_FALSE(fs::exists(negative / "db"));
}

TEST_F(CaptureProgramTest, OtherProtocolsAndTypesAreNotCaptures) {
    // 970 lies just above the accepted 969. The ftrace capture below has an accepted number, so
    // only its type can rule it out.
    const fs::path newer = capture("newer", captured(R"(type="perf" protocol="970")"));
    const fs::path older = capture("older", captured(R"(type="perf" protocol="939")"));
    const fs::path ftrace = capture("ftrace", captured(R"(type="ftrace" protocol="969")"));
    const fs::path early = capture("early", captured(R"(type="perf" protocol="260")"));
    const auto [code, err] = run({newer, older, ftrace, early});
    EXPECT_EQ(code, 1);
    // Each is reported with what keeps it from being converted.
    const auto line = [](const fs::path& path, const std::string& reason) {
        return "Analyzing " + path.string() + "\nCannot convert " + path.string() + ": " + reason +
               "\nAnalysis unsuccessful\n";
    };
    EXPECT_EQ(err, line(newer, "capture protocol 970 is not supported") +
                       line(older, "capture protocol 939 is not supported") +
                       line(ftrace, "captured.xml does not describe a perf capture") +
                       line(early, "capture protocol 260 is not supported"));
    EXPECT_FALSE(fs::exists(newer / "db"));
}

TEST_F(CaptureProgramTest, DescriptionErrorsEndOnlyTheirCapture) {
    // Type and protocol are acceptable here, which leaves the version as the only reason to fail.
    const fs::path version = capture("version", "<captured version=\"2\" type=\"perf\" protocol=\"969\"/>");
    // The whole description is read, counters included.
    const fs::path counter = capture(
        "counter", captured(R"(type="perf" protocol="969")",
                            R"(<counters><counter key="1" type="x" energy_type="plasma"/></counters>)"));
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const auto [code, err] = run({version, counter, empty});
    EXPECT_EQ(code, 1);
    // The first two captures end in an exception line without "Analysis unsuccessful", while the
    // empty directory gets the ordinary refusal. That the third is reported at all shows that the
    // program goes on after an exception.
    EXPECT_EQ(err, "Analyzing " + version.string() +
                       "\nException -- the version is invalid: Invalid captured.xml contents\n" + "Analyzing " +
                       counter.string() + "\nException -- invalid energy_type: Invalid counter xml element\n" +
                       "Analyzing " + empty.string() + "\nCannot convert " + empty.string() +
                       ": the directory is empty\nAnalysis unsuccessful\n");
}

}  // namespace
