/*
 * Starts the program at CR_VAVUZIZ_PATH as a child process and compares its exit code, its two
 * output streams and the files it leaves with what is expected; one test calls the locale function
 * directly instead. The fixture gives each test a scratch directory, and run() sends the child's
 * streams to files there and reads them back once the child has ended. Banner and usage are
 * expected through the same writer functions the tests link, so the banner's wording is pinned by
 * BannerFormat alone. Larger tests generate captures with python3 scripts from the source tree,
 * and the two library tests read the dynamic loader's own log to learn what was mapped.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"
#include "utils/capsift_main.h"
#include "utils/options.h"

// POSIX leaves declaring this variable to the program. run() filters it for the child, and the
// test that kills conversions passes it on unchanged.
extern char** environ;

namespace corlith {
namespace {

namespace fs = std::filesystem;

// exit_code stays at -1 when the child could not be started, so a test that expects 0 or 1 fails
// as well.
struct run_result_t {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error, so a caller that must tell
// missing from empty has to check for that itself.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs the real cr-vavuziz with `arguments`, standard output and standard
/// error captured separately.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests apart when several test processes run at
        // once. The name of a parameterized test contains a slash, as in
        // "ExitOne.../duplicate_pid", so the path can be two levels deep and create_directories
        // has to make the parent too.
        dir_ = fs::temp_directory_path() /
               ("vavuziz-program-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have ended before TearDown, so leftovers are
        // removed first; several tests count on starting with no database or report folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    /// A small unconverted capture at `capture`, made by the capture
    /// writer's test script.
    static bool make_small_capture(const fs::path& capture) {
        // The pieces are joined as adjacent literals, so LUMETRA_SOURCE_DIR must be defined as a
        // string literal. The single quotes keep a path with spaces one shell word.
        const std::string command = "python3 " LUMETRA_SOURCE_DIR
                                    "/modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py '" +
                                    capture.string() + "'";
        // The result is zero only if the shell ran and python3 succeeded. EXPECT_TRUE does not
        // leave the calling test, so the outcome is returned too and callers wrap it in
        // ASSERT_TRUE.
        const bool made = std::system(command.c_str()) == 0;
        EXPECT_TRUE(made) << command;
        return made;
    }

    // Blocks until the child has ended. `arguments` leaves out the program name, and the entries
    // of `extra_environment` have the form NAME=value. Every call writes the same two files in
    // dir_, but the result holds copies of their text, so the result of an earlier run stays valid
    // after a later one.
    run_result_t run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment = {}) {
        const fs::path out_path = dir_ / "stdout";
        const fs::path err_path = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A child that reads its input gets end of file at once instead of waiting on the terminal
        // of the test run.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // O_TRUNC matters when a test calls run() more than once: without it, a shorter output
        // would keep the tail of the longer one before it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The list has to be complete before pointers into it are taken below. Adding a string
        // later could reallocate the vector and leave argv with dangling pointers.
        std::vector<std::string> all{CR_VAVUZIZ_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // The environment, with the extra settings replacing inherited ones of
        // the same name.
        std::vector<std::string> environment;
        // The "=" added to the name makes the comparison exact. With the extra setting
        // "LANG=de_DE.UTF-8", an inherited "LANG=C" gives the name "LANG" and is dropped, while
        // "LANGUAGE=en" gives "LANGUAGE=", which the extra setting does not start with, and is
        // kept.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            const bool replaced = std::any_of(extra_environment.begin(), extra_environment.end(),
                                              [&](const std::string& extra) { return extra.starts_with(name + "="); });
            // Dropping the inherited entry is needed because with two entries of one name it would
            // be up to the child's C library which of them counts.
            if (!replaced) {
                environment.push_back(text);
            }
        }
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        pid_t child = -1;
        // posix_spawn returns the error number itself and does not search PATH, so CR_VAVUZIZ_PATH
        // has to be usable as it stands. A null attribute pointer means default attributes.
        const int spawned = posix_spawn(&child, CR_VAVUZIZ_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        run_result_t result;
        if (spawned != 0) {
            ADD_FAILURE() << "could not start " << CR_VAVUZIZ_PATH;
            return result;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal is reported the way shells do it, as 128 plus the signal
        // number: a segmentation fault, signal 11, gives 139. A crash therefore cannot pass for
        // the expected exit codes 0 and 1.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The streams are read only after waitpid, when the child can no longer add to them.
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

    // Made inside the test process, so comparing it with a run's output shows that the program
    // prints what write_banner writes, not that the wording is right.
    static std::string banner() {
        std::ostringstream out;
        write_banner(out);
        return out.str();
    }

    fs::path dir_;
};

TEST_F(ProgramTest, BannerFormat) {
    const std::string text = banner();
    const std::string first = "Corlith Capture Vavuzizr " + version_text() + "\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    EXPECT_TRUE(text.ends_with("\n\n"));
    // The three line ends are those of the title line, of one further line, and of the empty line
    // that closes the banner.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // "v2.4.1 [drevik] (Build " and 12 hexadecimal digits.
    const std::string version = version_text();
    // The prefix has 23 characters, so the whole is 23 + 12 + 1 = 36 long. The check is an ASSERT
    // because substr(23, 12) below throws on a text shorter than 23 characters.
    ASSERT_EQ(version.size(), std::string("v2.4.1 [drevik] (Build ").size() + 12 + 1);
    EXPECT_TRUE(version.starts_with("v2.4.1 [drevik] (Build "));
    EXPECT_TRUE(version.ends_with(")"));
    EXPECT_EQ(version.substr(23, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << version;
}

TEST_F(ProgramTest, NoArgumentsFailsWithTheMessage) {
    const run_result_t result = run({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, "You must provide one or more JUBREL directory paths.\n");
}

TEST_F(ProgramTest, HelpPrintsBannerAndUsageAndSucceeds) {
    std::ostringstream usage;
    write_usage(usage);
    // Help is found after a path and after other options as well. In the last list "--pid !"
    // stands behind --help and the exit code is still 0, so what follows the help option is not
    // judged.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"capture", "--pid", "1", "-h"}, {"--collect-images", "--help", "--pid", "!"}}) {
        const run_result_t result = run(arguments);
        EXPECT_EQ(result.exit_code, 0) << arguments[0];
        EXPECT_EQ(result.out, banner() + usage.str());
        // Arguments are taken from left to right: the notice for --collect-images is already out
        // when --help is reached, and it does not change the exit code.
        if (arguments[0] == "--collect-images") {
            EXPECT_EQ(result.err, "--collect-images is not supported on this binary. Use the native linux build "
                                  "on-target, or use --list-images\n");
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

// The counterpart of the help test: an argument that stops the program wins when it stands before
// --help, so no usage is printed and the exit code is 1.
TEST_F(ProgramTest, HelpAfterAStoppingArgumentIsNotReached) {
    const run_result_t result = run({"--no-such-option", "--help"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, "Unexpected argument '--no-such-option'\n");
}

// `name` becomes the last part of the test's name, so it must be unique among the cases and hold
// only letters, digits and underscores. `err` is the complete standard error, line end included.
struct failure_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// failure_case. Without it, failure messages would show the parameter as raw bytes.
void PrintTo(const failure_case& c, std::ostream* out) {
    *out << c.name;
}

// ProgramTest is used with TEST_F and has no parameter of its own; the second base adds GetParam()
// while run() and the scratch directory still come from the first.
class ProgramFailures : public ProgramTest, public ::testing::WithParamInterface<failure_case> {};

// Standard output must be exactly the banner: it is printed even when the arguments are refused,
// and nothing may follow it.
TEST_P(ProgramFailures, ExitOneWithTheMessageOnStandardError) {
    const failure_case& c = GetParam();
    const run_result_t result = run(c.arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, c.err);
}

// Options are judged before paths are tried. In missing_output_argument the path "capture" comes
// first, yet the message about -o is the whole expected error text. 2147483648 is one more than
// the largest signed 32-bit number, so it is the smallest value past that range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFailures,
    ::testing::Values(
        failure_case{"duplicate_pid", {"--pid", "7", "--pid", "7", "capture"},
                     "Invalid argument: duplicate --pid arguments for \"7\"\n"},
        failure_case{"pid_too_big", {"--pid", "2147483648", "capture"}, "Invalid argument: --pid argument is too big\n"},
        failure_case{"bad_group_by", {"--group-by", "cores", "capture"}, "Unknown group by expression: cores\n"},
        failure_case{"missing_output_argument", {"capture", "-o"}, "Missing argument to -o\n"},
        failure_case{"bad_thread_count", {"-j", "many", "capture"}, "Invalid number many\n"},
        failure_case{"not_a_directory", {"/nonexistent/vavuziz/capture"},
                     "Invalid path '/nonexistent/vavuziz/capture'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

/// Lines of a text without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    // std::getline yields no extra entry for a final line end: "a\nb\n" gives two lines and an
    // empty text gives none. The size can therefore be compared directly with the number of time
    // lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// Whether `line` is a time line "Total analysis time: H:M:S".
bool is_time_line(const std::string& line) {
    // Static, so the pattern is compiled once. regex_match must cover the whole line, so text
    // before or after the time fails; the digits need no padding, and "0:0:3" matches.
    static const std::regex pattern("Total analysis time: [0-9]+:[0-9]+:[0-9]+");
    return std::regex_match(line, pattern);
}

TEST_F(ProgramTest, CaptureWithoutMarkerIsUnsuccessfulAndTheNextOneIsStillAnalysed) {
    const fs::path first = dir_ / "empty-one";
    const fs::path second = dir_ / "empty-two";
    fs::create_directories(first);
    fs::create_directories(second);
    // The two streams are captured apart, so the order of lines within each is checked, but not
    // how time lines fall between the messages on standard error.
    const run_result_t result = run({"--verbose", first.string(), second.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Analyzing " + first.string() + "\n" + "Cannot convert " + first.string() +
                              ": the directory is empty\n" + "Analysis unsuccessful\n" + "Analyzing " +
                              second.string() + "\n" + "Cannot convert " + second.string() +
                              ": the directory is empty\n" + "Analysis unsuccessful\n");
    // This has to be an ASSERT: the substr(banner().size()) below throws if the output is shorter
    // than the banner.
    ASSERT_TRUE(result.out.starts_with(banner())) << result.out;
    const std::vector<std::string> out = lines_of(result.out.substr(banner().size()));
    ASSERT_EQ(out.size(), 2U) << result.out;
    EXPECT_TRUE(is_time_line(out[0])) << out[0];
    EXPECT_TRUE(is_time_line(out[1])) << out[1];
    // Nothing was written into the captures.
    EXPECT_TRUE(fs::is_empty(first));
}

TEST_F(ProgramTest, WithoutVerboseOnlyTheTimeLineShows) {
    fs::create_directories(dir_ / "empty");
    // Without --verbose the "Analyzing" and "Analysis unsuccessful" lines disappear, while the
    // reason of the failure stays on standard error and the time line on standard output.
    const run_result_t result = run({(dir_ / "empty").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Cannot convert " + (dir_ / "empty").string() + ": the directory is empty\n");
    const std::vector<std::string> out = lines_of(result.out.substr(banner().size()));
    ASSERT_EQ(out.size(), 1U) << result.out;
    EXPECT_TRUE(is_time_line(out[0])) << out[0];
}

TEST_F(ProgramTest, NonexistentPathBeforeAGoodCaptureStopsTheLoop) {
    // The directory is good only in that it exists. Had the loop reached it, an "Analyzing" line
    // and a "Cannot convert" line would follow, since it is empty.
    const fs::path good = dir_ / "good-capture";
    fs::create_directories(good);
    const run_result_t result = run({"--verbose", "/nonexistent", good.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, "Invalid path '/nonexistent'\n");
}

TEST_F(ProgramTest, NonexistentPathAfterACaptureEndsTheRunWithOne) {
    const fs::path first = dir_ / "capture";
    fs::create_directories(first);
    // Paths are checked one at a time as the loop reaches them, not all beforehand: the first
    // capture is analysed in full before the missing one ends the run. Only the first leaves a
    // time line.
    const run_result_t result = run({"--verbose", first.string(), (dir_ / "missing").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Analyzing " + first.string() + "\n" + "Cannot convert " + first.string() +
                              ": the directory is empty\n" + "Analysis unsuccessful\n" + "Invalid path '" +
                              (dir_ / "missing").string() + "'\n");
    EXPECT_EQ(lines_of(result.out.substr(banner().size())).size(), 1U);
}

TEST_F(ProgramTest, FailingCaptureLogsOneExceptionLineAndTheNextCaptureIsAnalysed) {
    // A damaged description, and a trace-file capture whose description has
    // the wrong root: both end with one "Exception -- " line and no time
    // line; the empty capture after them is still analysed.
    const fs::path damaged = dir_ / "damaged";
    fs::create_directories(damaged);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program is started. The text breaks off inside <target>, so it is not
    // well-formed XML.
    std::ofstream(damaged / "captured.xml") << "<captured version=\"1\" type=\"perf\"><target>";
    const fs::path trace = dir_ / "trace";
    fs::create_directories(trace);
    std::ofstream(trace / "ybrt-trace.xml") << "<trace/>";
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);

    const run_result_t result = run({damaged.string(), trace.string(), empty.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Exception -- captured.xml could not be parsed. XMLError=14: Invalid captured.xml contents\n"
              "Exception -- Missing root tag in ybrt-trace.xml\n"
              "Cannot convert " + empty.string() + ": the directory is empty\n");
    const std::vector<std::string> out = lines_of(result.out.substr(banner().size()));
    // Three captures but one time line: it belongs to the empty directory, because the two that
    // end with an exception print none.
    ASSERT_EQ(out.size(), 1U) << result.out;
    EXPECT_TRUE(is_time_line(out[0]));

    // With --verbose a capture that ends with an exception gets its "Analyzing" line but no
    // "Analysis unsuccessful" line, unlike the empty one after it.
    const run_result_t verbose = run({"--verbose", damaged.string(), empty.string()});
    EXPECT_EQ(verbose.err, "Analyzing " + damaged.string() + "\n" +
                               "Exception -- captured.xml could not be parsed. XMLError=14: Invalid captured.xml "
                               "contents\n" +
                               "Analyzing " + empty.string() + "\n" + "Cannot convert " + empty.string() +
                               ": the directory is empty\n" + "Analysis unsuccessful\n");
}

TEST_F(ProgramTest, CapturesWithoutTheirFilesSayWhatIsMissing) {
    // Each one fails on its own (exit 1, its time line) with one line that
    // names what is missing; the next capture is still analysed.
    struct case_t {
        const char* name;
        bool description;  // a perf captured.xml
        const char* data;  // nullptr: no data file 0
        const char* other;  // another file, or nullptr
        const char* reason;
    };
    // An empty string and nullptr differ for `data`: "empty-data" creates a data file of zero
    // bytes, "no-data" creates none, and each has its own message. "no-description" does have a
    // data file, yet the missing captured.xml is what gets reported.
    const case_t cases[] = {
        {"empty", false, nullptr, nullptr, "the directory is empty"},
        {"no-description", false, "data", "notes.txt", "captured.xml is missing"},
        {"no-data", true, nullptr, nullptr, "data file 0000000000 is missing"},
        {"empty-data", true, "", nullptr, "data file 0000000000 is empty"},
    };
    std::vector<std::string> arguments;
    std::string expected;
    for (const case_t& c : cases) {
        const fs::path capture = dir_ / c.name;
        fs::create_directories(capture);
        if (c.description) {
            std::ofstream(capture / "captured.xml")
                << R"(<?xml version="1.0"?><captured version="1" type="perf" protocol="969"/>)";
        }
        if (c.data != nullptr) {
            std::ofstream(capture / "0000000000") << c.data;
        }
        if (c.other != nullptr) {
            std::ofstream(capture / c.other) << "x";
        }
        arguments.push_back(capture.string());
        // Built in the order of the arguments, because the captures are handled, and their
        // messages written, in that order.
        expected += "Cannot convert " + capture.string() + ": " + c.reason + "\n";
    }
    const run_result_t result = run(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(lines_of(result.out.substr(banner().size())).size(), std::size(cases)) << result.out;
}

TEST_F(ProgramTest, EmptyCapturePathIsAnInvalidPath) {
    const fs::path capture = dir_ / "capture";
    fs::create_directories(capture);
    // An empty argument is neither dropped nor taken for the current directory. Alone it also
    // differs from passing no argument at all, which has a message of its own, and before a valid
    // capture it stops the loop.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{""}, {"", capture.string()}}) {
        const run_result_t result = run(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, banner());
        EXPECT_EQ(result.err, "Invalid path ''\n");
    }
}

TEST_F(ProgramTest, OversizedCaptureDescriptionFailsOnlyItsCaptureWithoutBeingRead) {
    // A sparse 2 GiB captured.xml: refused by its size before it is read, so
    // the run stays small and quick; the next capture is still analysed.
    const fs::path big = dir_ / "big";
    fs::create_directories(big);
    // The file starts as a well-formed description, so the refusal cannot come from its content.
    // resize_file then extends it with zero bytes, which take no disk space where the file system
    // supports holes.
    std::ofstream(big / "captured.xml") << R"(<captured version="1" type="perf" protocol="950"/>)";
    const std::uint64_t size = 2ULL * 1024 * 1024 * 1024;
    fs::resize_file(big / "captured.xml", size);
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const run_result_t result = run({"--verbose", big.string(), empty.string()});
    EXPECT_EQ(result.exit_code, 1);
    // The message names the resolved path, while the "Analyzing" line repeats the path as given.
    // fs::canonical keeps the comparison right when the temporary directory is reached through a
    // symbolic link. The size is 2147483648 bytes, 32 times the limit of 67108864.
    EXPECT_EQ(result.err, "Analyzing " + big.string() + "\n" + "Exception -- Refusing to read \"" +
                              (fs::canonical(big) / "captured.xml").string() + "\": its " + std::to_string(size) +
                              " bytes exceed the limit of 67108864 bytes for description files\n" + "Analyzing " +
                              empty.string() + "\n" + "Cannot convert " + empty.string() +
                              ": the directory is empty\n" + "Analysis unsuccessful\n");
    EXPECT_EQ(lines_of(result.out.substr(banner().size())).size(), 1U);
}

TEST_F(ProgramTest, NumbersKeepTheClassicFormInAUserLocaleWithADecimalComma) {
    // A German locale built for this test: decimal comma, '.' grouping.
    const fs::path locales = dir_ / "locales";
    fs::create_directories(locales);
    // Because the output name contains a slash, localedef writes a directory there and leaves the
    // system's locale archive alone. The result is checked by the exit status and by the
    // LC_NUMERIC file, and the test is skipped if either is not as needed.
    const std::string build = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0 || !fs::exists(locales / "de_DE.UTF-8" / "LC_NUMERIC")) {
        GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here (the locales package is missing)";
    }
    const fs::path big = dir_ / "big";
    fs::create_directories(big);
    std::ofstream(big / "captured.xml") << "<captured/>";
    fs::resize_file(big / "captured.xml", 1234567890);
    // The C library keeps the split names of a composite locale for good;
    // the leak checker of the sanitizer build is told so.
    const fs::path suppressions = dir_ / "lsan.supp";
    std::ofstream(suppressions) << "leak:__argz_add_sep\n";
    // LOCPATH lets the C library find the locale built above. run() removes inherited values of
    // these names, so the settings of the machine have no say. print_suppressions=0 stops the leak
    // checker from listing used suppressions on standard error, which is compared exactly below.
    const run_result_t result = run({big.string()}, {"LOCPATH=" + locales.string(), "LC_ALL=de_DE.UTF-8",
                                                     "LANG=de_DE.UTF-8", "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Exception -- Refusing to read \"" + (fs::canonical(big) / "captured.xml").string() +
                              "\": its 1234567890 bytes exceed the limit of 67108864 bytes for description files\n");
}

/// A number format with a decimal comma and digit groups of three.
class comma_numpunct_t final : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character has the value 3, it is not the digit '3'; numpunct reads each character as a
    // group size and repeats the last one, so 1234567 becomes 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(AnalyserLocale, KeepsClassicNumbersOfAnyUserLocale) {
    // The locale takes ownership of the facet and deletes it with the last locale that uses it, so
    // no delete belongs here.
    const std::locale user(std::locale::classic(), new comma_numpunct_t);
    std::ostringstream user_text;
    user_text.imbue(user);
    user_text << 1234567 << ' ' << 2.5;
    ASSERT_EQ(user_text.str(), "1.234.567 2,5");  // the fixture does what it says

    std::ostringstream text;
    text.imbue(analyser_locale(user));
    // Starting with a 64-bit operand keeps the whole product in 64 bits: 40 × 1024³ is
    // 42949672960, too large for a 32-bit int.
    text << 1234567 << ' ' << 2.5 << ' ' << std::uint64_t{40} * 1024 * 1024 * 1024;
    EXPECT_EQ(text.str(), "1234567 2.5 42949672960");
    // Reading is checked as well as writing. In the user's locale the '.' would be a group
    // separator, so "1.5" would not be read as one and a half. That value is exact in binary, so
    // comparing for equality is sound.
    double parsed = 0;
    std::istringstream in("1.5");
    in.imbue(analyser_locale(user));
    in >> parsed;
    EXPECT_EQ(parsed, 1.5);
}

TEST_F(ProgramTest, SearchOptionsHaveTheirCollectorsAndCapturesStillRun) {
    const fs::path images = dir_ / "images";
    const fs::path first = dir_ / "first";
    const fs::path second = dir_ / "second";
    for (const fs::path& folder : {images, first, second}) {
        fs::create_directories(folder);
    }
    // Both options name an existing folder and must produce no message: the error text consists of
    // the two capture lines alone.
    const run_result_t result = run({"--search-images", images.string(), "--search-jitdumps", images.string(),
                                     first.string(), second.string()});
    EXPECT_EQ(result.exit_code, 1);  // empty captures are unsuccessful
    EXPECT_EQ(result.err, "Cannot convert " + first.string() + ": the directory is empty\nCannot convert " +
                              second.string() + ": the directory is empty\n");
    EXPECT_EQ(lines_of(result.out.substr(banner().size())).size(), 2U);
}

TEST_F(ProgramTest, InvalidPathStopsTheLoop) {
    const fs::path capture = dir_ / "capture";
    fs::create_directories(capture);
    const run_result_t result = run({(dir_ / "missing").string(), capture.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Invalid path '" + (dir_ / "missing").string() + "'\n");
}

TEST_F(ProgramTest, VerboseKeepsDebugLinesOffTheConsoleAndShowsWarnings) {
    // The reversed time range and the missing search folder each give a warning and are passed
    // over. It is the empty path at the end that makes the exit code 1.
    const run_result_t result = run({"--verbose", "--between", "9-1", "--search-images", (dir_ / "none").string(),
                                     ""});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, banner());
    // The console shows bare lines: no DEBUG echo of the arguments.
    EXPECT_EQ(result.err, "Invalid between time-range, ignoring: 9-1\nInvalid image search path given: \"" +
                              (dir_ / "none").string() + "\"\nInvalid path ''\n");
}

TEST_F(ProgramTest, BareMetalCapturesAreConvertedThenReused) {
    // The script gets the scratch directory itself and must leave one capture folder for each of
    // the four layouts named in the loop.
    const std::string command =
        "python3 " LUMETRA_SOURCE_DIR "/modules/kessock/src/testing/make_kessock_fixture.py " + dir_.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::string> files = {
        "index.db",         "data.db",           "devices.xml",  "counters.xml",         "executable_paths.xml",
        "applications.xml", "kernel-symbols.xml", "warnings.xml", "virtual-machines.xml", "state.xml",
        "summary.txt"};
    for (const char* layout : {"be32", "be64", "le32", "le64"}) {
        SCOPED_TRACE(layout);
        const fs::path capture = dir_ / layout;
        const run_result_t first = run({"--no-output", "--verbose", capture.string()});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        EXPECT_NE(first.err.find("Analysis successful"), std::string::npos) << first.err;
        for (const std::string& name : files) {
            EXPECT_TRUE(fs::is_regular_file(capture / "db" / name)) << name;
        }
        const std::string state = read_file(capture / "db" / "state.xml");
        EXPECT_NE(state.find("name=\"bench-target\""), std::string::npos) << state;
        EXPECT_NE(state.find("time_unit=\"nanoseconds\""), std::string::npos) << state;
        const std::string applications = read_file(capture / "db" / "applications.xml");
        EXPECT_NE(applications.find("name=\"main\""), std::string::npos) << applications;
        EXPECT_NE(applications.find("name=\"worker\""), std::string::npos) << applications;

        // The second run reuses the database; --clean writes it again.
        const std::string index = read_file(capture / "db" / "index.db");
        // Time and content are both noted before the second run. An unchanged time shows that the
        // database was reused; after --clean the time must differ while the bytes stay equal, so
        // conversion has to give the same index for the same input. The last check relies on file
        // times finer than the gap between two runs.
        const auto written = fs::last_write_time(capture / "db" / "index.db");
        const run_result_t second = run({"--no-output", "--verbose", capture.string()});
        ASSERT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(fs::last_write_time(capture / "db" / "index.db"), written);
        const run_result_t clean = run({"--no-output", "--clean", capture.string()});
        ASSERT_EQ(clean.exit_code, 0) << clean.err;
        EXPECT_NE(fs::last_write_time(capture / "db" / "index.db"), written);
        EXPECT_EQ(read_file(capture / "db" / "index.db"), index);
    }
}

TEST_F(ProgramTest, KilledBareMetalConversionsAreRegeneratedOrReused) {
    const fs::path capture = dir_ / "large";
    const std::string command = "python3 " LUMETRA_SOURCE_DIR
                                "/modules/kessock/src/testing/make_large_kessock_capture.py " +
                                capture.string() + " 100000";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The fixed seed repeats the same series of delays in every run with the same standard
    // library. Both limits are included, so the kill can fall anywhere from the start of the child
    // to 1200 ms later.
    std::mt19937 random(79);
    std::uniform_int_distribution<int> delay_ms(0, 1200);
    // All rounds share one capture folder and none of them uses --clean. From the second round on,
    // the run to be killed starts with whatever the rerun before it left behind.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // run() cannot serve here because it waits for the child to end by itself. As there, the
        // strings must outlive the spawn and must not move once argv points into them.
        std::vector<std::string> all{CR_VAVUZIZ_PATH, "--no-output", capture.string()};
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, CR_VAVUZIZ_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // If the child finishes before the delay is over, it remains a zombie until waitpid, so
        // its process id cannot have been reused and the kill has no effect. Waiting before the
        // rerun also makes sure that two processes do not work on the capture at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        const run_result_t rerun = run({"--no-output", "--verbose", capture.string()});
        ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
        EXPECT_NE(rerun.err.find("Analysis successful"), std::string::npos) << rerun.err;
        // Whatever state the kill left must be recognised at the start and converted again, not
        // taken for a finished database and found broken later. The stop time checked next equals
        // 99999 ticks, from 1000 to 100999: 99999 × 1000 / 24 = 4166625.
        EXPECT_EQ(rerun.err.find("unexpectedly invalid"), std::string::npos) << rerun.err;
        // The fixture's times run from 1000 to 100999 ticks of 1000/24 ns after a base of 900.
        EXPECT_NE(read_file(capture / "db" / "state.xml").find("stop_time=\"4166625\""), std::string::npos);
    }
}

// The zip library reads Android packages alone: no run without one maps it,
// nor the libraries only it needs.
TEST_F(ProgramTest, TheZipLibraryIsNotMappedByRunsWithoutPackages) {
#if !defined(CR_VAVUZIZ_BINDS_LIBZIP_ON_FIRST_USE)
    GTEST_SKIP() << "this configuration links the zip library to cr-vavuziz at start";
#else
    const fs::path capture = dir_ / "capture";
    ASSERT_TRUE(make_small_capture(capture));
    struct case_t {
        const char* what;
        std::vector<std::string> arguments;
    };
    // The order matters: the second case converts the capture, the third depends on the database
    // that leaves, and the fourth discards it with --clean.
    const std::vector<case_t> cases{
        {"usage only", {"--help"}},
        {"conversion and the default reports", {capture.string()}},
        {"the reused database's reports", {"--verbose", capture.string()}},
        {"a clean conversion with every image searched", {"--clean", "--search-images", dir_.string(), capture.string()}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the log of an earlier run cannot be counted for this one. The
        // loader appends the process id to the name in LD_DEBUG_OUTPUT, which is why the folder is
        // read as a whole; it also keeps the log off standard error.
        const fs::path account = dir_ / "loader";
        fs::remove_all(account);
        fs::create_directories(account);
        const run_result_t result =
            run(c.arguments, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (account / "files").string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string loaded;
        for (const fs::directory_entry& entry : fs::directory_iterator(account)) {
            loaded += read_file(entry.path());
        }
        // Guards against a test that passes on nothing: if the loader wrote no log, or in another
        // wording, the loop below would find no line to object to.
        ASSERT_NE(loaded.find("needed by " CR_VAVUZIZ_PATH " "), std::string::npos) << loaded;
        std::istringstream lines(loaded);
        for (std::string line; std::getline(lines, line);) {
            // From "file=libzip.so.5 [0];  needed by ..." the part between "file=" and " [" is
            // taken, which is libzip.so.5. A search that starts at npos finds nothing, so lines
            // without "file=" are skipped by the same test.
            const std::size_t at = line.find("file=");
            const std::size_t end = line.find(" [", at);
            if (at == std::string::npos || end == std::string::npos) {
                continue;
            }
            const std::string file = line.substr(at + 5, end - at - 5);
            // Reduces a full path to its last part, so that /usr/lib/libzip.so.5 and the bare
            // libzip.so.5 are treated alike.
            const std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
            const bool zip = name.starts_with("libzip.so");
            // In general only a direct need of the program itself is an error, since a shared
            // library of the tree may need the zip library on its own account. The stricter check
            // below applies where those libraries are linked in.
            EXPECT_FALSE(zip && line.find("needed by " CR_VAVUZIZ_PATH " ") != std::string::npos) << line;
#if defined(CR_VAVUZIZ_LIBRARIES_LINKED_IN)
            // Only the zip library needed these two.
            EXPECT_FALSE(zip || name.starts_with("libcrypto.so") || name.starts_with("libbz2.so")) << line;
#endif
        }
    }
#endif
}

TEST_F(ProgramTest, DuckDBIsMappedOnlyByRunsThatWriteParquetTables) {
#if !defined(CR_VAVUZIZ_BINDS_DUCKDB_ON_FIRST_USE)
    GTEST_SKIP() << "this configuration links DuckDB to cr-vavuziz at start (no entry points of its own for it)";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "writing Parquet tables runs DuckDB, which is not built with ThreadSanitizer";
#else
    const fs::path capture = dir_ / "capture";
    ASSERT_TRUE(make_small_capture(capture));
    const fs::path timeline = capture / "report-new" / "quvex" / "timeline";
    struct case_t {
        const char* what;
        std::vector<std::string> arguments;
        bool writes_tables;
    };
    // As in the zip library's test, the second case leaves the database that the third reuses. The
    // fourth also starts from it and writes tables without a new conversion; the fifth converts
    // anew first.
    const std::vector<case_t> cases{
        {"usage only", {"--help"}, false},
        {"conversion and the default reports", {capture.string()}, false},
        {"the reused database's reports", {"--verbose", capture.string()}, false},
        {"the timeline report's tables", {"--bin-durations", "0", capture.string()}, true},
        {"the tables again from a clean conversion", {"--clean", "--bin-durations", "0", capture.string()}, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the tables of an earlier case, so those found afterwards were written by this
        // run and their absence means that it wrote none.
        fs::remove_all(timeline);
        const fs::path account = dir_ / "loader";
        fs::remove_all(account);
        fs::create_directories(account);
        // The dynamic loader's account of every library it maps, one file
        // per process.
        const run_result_t result =
            run(c.arguments, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (account / "files").string()});
        std::string loaded;
        for (const fs::directory_entry& entry : fs::directory_iterator(account)) {
            loaded += read_file(entry.path());
        }
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The loader names every file it maps and why. The program itself
        // never needs DuckDB at start; where the tree's libraries are linked
        // into it (the deployed builds), nothing else does either, and
        // DuckDB is opened by the program once running only where a table
        // is written. (Shared libraries of the tree that write tables need
        // it themselves.)
        ASSERT_NE(loaded.find("needed by " CR_VAVUZIZ_PATH " "), std::string::npos) << loaded;
        bool needed_by_program = false;
        bool needed_at_start = false;
        bool opened_later = false;
        std::istringstream lines(loaded);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("file=");
            const std::size_t end = line.find(" [", at);
            // By its name where a dependency names it, by its path once found.
            const std::string file = at == std::string::npos || end == std::string::npos ? "" : line.substr(at, end - at);
            // Here `file` still carries its "file=" prefix, so the first ending matches the bare
            // name, "file=libduckdb.so", and the second a full path. A library whose name merely
            // ends in the same letters matches neither.
            if (!file.ends_with("=libduckdb.so") && !file.ends_with("/libduckdb.so")) {
                continue;
            }
            // The flags gather over all lines. A line saying that the program needs the library
            // sets the first two; one where another library needs it sets only the second.
            needed_by_program = needed_by_program || line.find("needed by " CR_VAVUZIZ_PATH " ") != std::string::npos;
            needed_at_start = needed_at_start || line.find("needed by") != std::string::npos;
            opened_later = opened_later || line.find("dynamically loaded by") != std::string::npos;
        }
        EXPECT_FALSE(needed_by_program) << loaded;
#if defined(CR_VAVUZIZ_LIBRARIES_LINKED_IN)
        EXPECT_FALSE(needed_at_start) << loaded;
        EXPECT_EQ(opened_later, c.writes_tables) << loaded;
#else
        // In this configuration the two flags are set but not checked; the casts count as a use
        // and keep the compiler from warning.
        static_cast<void>(needed_at_start);
        static_cast<void>(opened_later);
#endif
        if (!c.writes_tables) {
            EXPECT_FALSE(fs::exists(timeline));
            continue;
        }
        // What DuckDB wrote is whole: each scheduler table a Parquet file
        // with its magic at both ends.
        for (const char* name :
             {"scheduler_context_switch.parquet", "scheduler_reason_metadata.parquet", "scheduler_thread_exit.parquet"}) {
            const std::string table = read_file(timeline / name);
            // A missing table reads as an empty string and fails here. The ASSERT also protects
            // the last check, where size() - 4 would wrap around for a text under four bytes;
            // eight is the room two separate four-byte marks need.
            ASSERT_GE(table.size(), 8U) << name;
            EXPECT_EQ(table.substr(0, 4), "PAR1") << name;
            EXPECT_EQ(table.substr(table.size() - 4), "PAR1") << name;
        }
    }
#endif
}

}  // namespace
}  // namespace corlith
