// Runs the real zindle-helper program on small fixture directories.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zindle-helper/cmd/cli_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zindle::cmd::testing;

// The outcome of one program run. The code stays -1 unless the program exited by itself.
struct Result {
  int code = -1;
  std::string out, err;
};

// Makes one shell word of any text. Inside single quotes the shell treats all characters literally
// except the quote itself, so that one closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

// Gives each test a directory of its own, with the input expected under in and the results under
// out. The tests write fixture files, start the program through run or reformat, and inspect the
// captured text and the files left behind.
class ZindleHelperCli : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id together with the suite and test name keeps tests that run at the same time
    // apart.
    dir_ = fs::temp_directory_path() /
           ("zindle_cli_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // A directory left by an earlier process with the same id would otherwise add stray files to
    // the listings.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program through the shell and waits for it. Both streams go to fixed files in dir_
  // that the next run overwrites, so their text is copied into the Result before returning.
  Result run(const std::vector<std::string>& args) {
    std::string cmd = shellQuote(ZINDLE_HELPER_BINARY);
    for (const auto& a : args) cmd += " " + shellQuote(a);
    auto outFile = dir_ / "stdout.txt", errFile = dir_ / "stderr.txt";
    cmd += " >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
    int status = std::system(cmd.c_str());
    Result r;
    // std::system returns a wait status, not an exit code. A program ended by a signal has no exit
    // code and is reported as -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
  }

  std::string in() const { return (dir_ / "in").string(); }
  std::string out() const { return (dir_ / "out").string(); }
  // Runs reformat on the standard directories. The extra arguments come last, so a test can repeat
  // an option such as --output-dir and have the later value take effect.
  Result reformat(const std::string& type, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"reformat", type, "--input-dir", in(), "--output-dir", out()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Names of the entries directly in the output directory. The iterator throws if that directory
  // does not exist, so call this after a run that created it.
  std::set<std::string> outputFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
    return names;
  }

  // Root of all files of the current test, set in SetUp and deleted in TearDown.
  fs::path dir_;
};

// The bash script of the real program, loaded into a real bash: what it
// offers for the words typed so far.
TEST_F(ZindleHelperCli, BashCompletionOffersCommandsOptionsAndValues) {
  // A host without bash skips the test instead of failing it.
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash on this host";
  auto script = run({"completion", "bash"});
  ASSERT_EQ(script.code, 0) << script.err;
  writeFile(dir_ / "completion.bash", script.out);
  // Gives the path completion checked further down a directory to find.
  writeFile(dir_ / "some-output" / "x", "");
  // COMPREPLY, sorted, one per line, for the words and the index of the
  // word being completed.
  auto offered = [&](const std::string& words, int cword) {
    // The cd makes relative paths complete against the test directory. A failing cd or source
    // leaves with 9, which the check on the exit status then catches. LC_ALL=C sorts by byte
    // value, so the expected lists do not depend on the locale of the host.
    writeFile(dir_ / "ask.sh", "cd " + shellQuote(dir_.string()) + " || exit 9\nsource ./completion.bash || exit 9\n"
                                   "COMP_WORDS=(" + words + ")\nCOMP_CWORD=" + std::to_string(cword) + "\n" +
                                   "_zindle_helper_complete\nexport LC_ALL=C\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
    std::string cmd = "bash --norc --noprofile " + shellQuote((dir_ / "ask.sh").string()) + " >" +
                      shellQuote((dir_ / "offered.txt").string()) + " 2>&1";
    // The output file also receives stderr, so a complaint from bash shows up in the failure text
    // and would spoil the exact comparisons.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(dir_ / "offered.txt");
    return readFile(dir_ / "offered.txt");
  };
  // Word 0 is the program name, so index 1 is the first argument. Both commands that begin with
  // "re" are offered.
  EXPECT_EQ(offered("zindle-helper re", 1), "record\nreformat\n");
  // An empty word matches everything allowed at that place. Options come first because '-' sorts
  // before the letters.
  EXPECT_EQ(offered("zindle-helper ''", 1),
            "--help\n--log-file\n--log-level\n--version\ncompletion\nhelp\nrecord\nreformat\nsetup\n");
  // After a command, its options and argument values are offered along with the global options.
  const std::string record = offered("zindle-helper record ''", 2);
  for (const char* word : {"--frequency\n", "--output-dir\n", "--log-level\n", "samples\n", "metrics\n"})
    EXPECT_NE(record.find(word), std::string::npos) << word << record;
  // The newlines on both sides make this a match on a whole line: once record is typed, the
  // sibling command is no longer offered.
  EXPECT_EQ(record.find("\nreformat\n"), std::string::npos) << record;
  EXPECT_EQ(offered("zindle-helper record --fr", 2), "--frequency\n");
  // The words are program 0, --log-level 1, debug 2, record 3, --frequency 4 and the empty word 5.
  // The script must skip the value debug to recognise record as the command, and then offer the
  // values of --frequency alone.
  EXPECT_EQ(offered("zindle-helper --log-level debug record --frequency ''", 5), "high\nlow\nnormal\n");
  EXPECT_EQ(offered("zindle-helper reformat m", 2), "metrics\n");
  EXPECT_EQ(offered("zindle-helper --log-level p", 2), "panic\n");
  // The three shells must stand next to each other in the sorted output; other offers may come
  // before or after them.
  EXPECT_NE(offered("zindle-helper completion ''", 2).find("bash\npowershell\nzsh\n"), std::string::npos);
  EXPECT_EQ(offered("zindle-helper reformat --output-dir some-o", 3), "some-output\n");
  // The script registers itself for both program names.
  EXPECT_NE(script.out.find("complete -F _zindle_helper_complete zindle-helper zindle-helper.exe"), std::string::npos)
      << script.out;
}

// Checks the exact messages and codes a user sees for wrong command lines. These runs stop before
// any report is written.
TEST_F(ZindleHelperCli, VersionAndUsageErrors) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0.4.0\n");
  }
  // An unknown command ends with 1, unlike the other usage errors here, which end with 2.
  auto unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "zindle-helper error: unknown command \"frobnicate\" for \"zindle-helper.exe\"\n");

  // The input directory exists from here on, so the errors below are not caused by a missing one.
  fs::create_directories(in());
  auto badOption = run({"reformat", "samples", "--input-dir", in(), "--output-dir", out(), "--bogus"});
  EXPECT_EQ(badOption.code, 2);
  // Just the program's own prefix is pinned; the rest of the message is left open.
  EXPECT_EQ(badOption.err.rfind("zindle-helper error: ", 0), 0u);

  auto level = run({"--log-level", "verbose", "reformat", "samples", "--input-dir", in(), "--output-dir", out()});
  EXPECT_EQ(level.code, 2);
  EXPECT_EQ(level.err.rfind("zindle-helper error: invalid log level:", 0), 0u) << level.err;

  auto two = run({"reformat", "samples", "metrics", "--input-dir", in(), "--output-dir", out()});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "zindle-helper error: accepts 1 arg(s), received 2\n");

  auto none = run({"reformat", "--input-dir", in(), "--output-dir", out()});
  EXPECT_EQ(none.err, "zindle-helper error: accepts 1 arg(s), received 0\n");

  // Collection types are case-sensitive, in contrast to the log level names.
  auto capital = reformat("Samples");
  EXPECT_EQ(capital.code, 2);
  EXPECT_EQ(capital.err, "zindle-helper error: unsupported collection type: Samples\n");

  auto noOut = run({"reformat", "samples", "--input-dir", in()});
  EXPECT_EQ(noOut.code, 2);
  EXPECT_EQ(noOut.err, "zindle-helper error: output directory not specified\n");

  std::string missing = (dir_ / "missing").string();
  auto missingIn = run({"reformat", "samples", "--input-dir", missing, "--output-dir", out()});
  EXPECT_EQ(missingIn.code, 2);
  EXPECT_EQ(missingIn.err.rfind("zindle-helper error: input directory does not exist: path does not exist: " + missing, 0), 0u)
      << missingIn.err;
  // The runs above that name this output directory all failed on their arguments, and none of them
  // may have created it.
  EXPECT_FALSE(fs::exists(out()));

  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("reformat"), std::string::npos);
  auto record = run({"record"});
  EXPECT_EQ(record.code, 2);
  EXPECT_EQ(record.err, "zindle-helper error: accepts 1 arg(s), received 0\n");
}

// Three runs on the same capture: the first logs to a file, the second appends to that file, and
// the third keeps unknown symbols and writes to a separate directory.
TEST_F(ZindleHelperCli, ReformatSamplesWritesTheReport) {
  writeFile(fs::path(in()) / "zindle_data.json", kCapture);
  auto logFile = (dir_ / "helper.log").string();
  // The upper-case level shows that the program accepts any case on its real command line too.
  auto r = reformat("samples", {"--log-level", "DEBUG", "--log-file", logFile});
  ASSERT_EQ(r.code, 0) << r.err;
  // The comparison is on the complete set, so an additional file fails as well, for example a
  // sources file for the unknown image.
  EXPECT_EQ(outputFiles(), (std::set<std::string>{
                               "symbols.json", "functions-capture-periodic_sampling.csv",
                               "sources-capture-periodic_sampling-app.exe.csv",
                               "sources-capture-periodic_sampling-kernel32.dll.csv",
                               "disassembly-capture-periodic_sampling-app.exe.csv",
                               "disassembly-capture-periodic_sampling-kernel32.dll.csv", "call_tree_samples.json",
                               "callpath_self_samples.json", "callpath_total_samples.json"}));
  // Unknown frames are dropped without --keep-unknown-symbols.
  auto symbols = nlohmann::json::parse(readFile(fs::path(out()) / "symbols.json"));
  for (const auto& s : symbols) EXPECT_NE(s["image_name"], "unknown");
  auto total = nlohmann::json::parse(readFile(fs::path(out()) / "callpath_total_samples.json"));
  EXPECT_EQ(total["rows"][0]["column_data"][0], 9);

  // The second run reuses the output directory and the log file. It gives no log level, yet must
  // still log the closing line.
  auto again = reformat("samples", {"--log-file", logFile});
  ASSERT_EQ(again.code, 0);
  std::string log = readFile(logFile);
  std::size_t first = log.find("All done!");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit finds the second run's line, which exists only if the
  // file was not truncated.
  EXPECT_NE(log.find("All done!", first + 1), std::string::npos) << log;  // appended, not replaced
  // r holds the text of the first run, copied before the later run replaced the stderr file.
  EXPECT_EQ(r.err, "");  // logs went to the file

  auto kept = run({"reformat", "samples", "--input-dir", in(), "--output-dir", (dir_ / "kept").string(),
                   "--keep-unknown-symbols"});
  ASSERT_EQ(kept.code, 0);
  // Without --log-file the log lines go to stderr, even when the run succeeds.
  EXPECT_NE(kept.err.find("All done!"), std::string::npos);
  auto keptSymbols = nlohmann::json::parse(readFile(dir_ / "kept" / "symbols.json"));
  int unknownImages = 0;
  // Each comparison yields a bool, which adds 1 for a symbol of the unknown image and 0 otherwise.
  for (const auto& s : keptSymbols) unknownImages += s["image_name"] == "unknown";
  EXPECT_EQ(unknownImages, 3);  // 0x401a2c, unknown and 0x77aa
  // Keeping unknown symbols adds them to the symbol list but gives the unknown image no sources
  // file.
  EXPECT_FALSE(fs::exists(dir_ / "kept" / "sources-capture-periodic_sampling-unknown.csv"));
}

// Covers captures that are absent, malformed or inconsistent. Code 21 stands for a file that
// cannot be accessed, 22 for an event that is not there and 23 for content that is rejected.
TEST_F(ZindleHelperCli, ReformatSamplesInputFailures) {
  fs::create_directories(in());
  auto missing = reformat("samples");
  EXPECT_EQ(missing.code, 21);
  EXPECT_NE(missing.err.find("zindle-helper error: could not access zindle_data.json in directory " + in() + ": "),
            std::string::npos);
  // The output directory is created before the capture is opened, so it exists even though this
  // run failed.
  EXPECT_TRUE(fs::is_directory(out()));

  // The rows are a fractional count, an event type in the wrong case, a call chain count of 2
  // against a sample count of 1, a negative count and an empty file. The second row shows that
  // samples looks up inst_retired case-sensitively; the metrics test below accepts INST_RETIRED.
  struct Case {
    std::string capture;
    int code;
    std::string message;
  } cases[] = {
      {R"({"sampling": {"pe_file": "a.exe", "events": [{"type": "inst_retired", "samples": [{"count": 1.5, "symbol": "f"}]}]}})",
       23, "zindle-helper error: failed to decode zindle sample data: "},
      {R"({"sampling": {"pe_file": "a.exe", "events": [{"type": "INST_RETIRED", "samples": [{"count": 1, "symbol": "f"}]}]}})",
       22, "zindle-helper error: event inst_retired was not found in zindle sampling data\n"},
      {R"({"sampling": {"pe_file": "a.exe", "events": [{"type": "inst_retired", "samples": [{"count": 1, "symbol": "S"}],
          "callchains": [{"symbol": "S", "chains": [{"count": 2, "frames": ["S"]}]}]}]}})",
       23, "zindle-helper error: callchain count exceeds sample count for S in event inst_retired\n"},
      {R"({"sampling": {"pe_file": "a.exe", "events": [{"type": "inst_retired", "samples": [{"count": -3, "symbol": "S"}]}]}})",
       23, "zindle-helper error: invalid sample count for S in event inst_retired\n"},
      {"", 23, "zindle-helper error: failed to decode zindle sample data: "},
  };
  for (const auto& c : cases) {
    writeFile(fs::path(in()) / "zindle_data.json", c.capture);
    auto r = reformat("samples");
    EXPECT_EQ(r.code, c.code) << c.capture;
    // The two positions agree when the error follows the first log line directly. They would also
    // agree if neither text were present, as both searches then return npos, so the next check
    // looks for the message by itself.
    EXPECT_EQ(r.err.rfind("info Processing samples data...\n" + c.message), r.err.find("info Processing")) << r.err;
    EXPECT_NE(r.err.find("\n" + c.message), std::string::npos) << r.err;
    // Two newlines mean that the failure is reported once and nothing else is printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;  // one log line, one error line
  }
}

TEST_F(ZindleHelperCli, OutputDirectoryThatCannotBeCreated) {
  writeFile(fs::path(in()) / "zindle_data.json", kCapture);
  // A regular file in the middle of the path makes directory creation fail for any user, including
  // root, which removed permissions would not do.
  writeFile(dir_ / "blocker", "a file where a directory should go");
  std::string blocked = (dir_ / "blocker" / "out").string();
  auto samples = run({"reformat", "samples", "--input-dir", in(), "--output-dir", blocked});
  EXPECT_EQ(samples.code, 20);
  EXPECT_EQ(samples.err.rfind("zindle-helper error: failed to create output directory: ", 0), 0u) << samples.err;
}

// Image names come from the capture and end up in file names, so separators in them must not lead
// to another directory.
TEST_F(ZindleHelperCli, HostileImageNamesStayInTheOutputDirectory) {
  // In this raw string the doubled backslashes are JSON escapes, so the first image name reads as
  // ..\..\x once parsed. The part before the colon is the symbol, the part after it the image.
  writeFile(fs::path(in()) / "zindle_data.json",
            R"({"sampling": {"pe_file": "app.exe", "events": [{"type": "inst_retired", "samples": [
                {"count": 1, "symbol": "f:..\\..\\x"}, {"count": 1, "symbol": "g:a/b"}, {"count": 1, "symbol": "h:C:x"}, {"count": 1, "symbol": "i:a_b"}]}]}})");
  auto r = reformat("samples");
  ASSERT_EQ(r.code, 0) << r.err;
  // Walks the whole test directory instead of just the output, so a file that landed beside out
  // would appear as an unexpected entry.
  std::set<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) tree.insert(fs::relative(e.path(), dir_).string());
  std::set<std::string> expected{"in", "in/zindle_data.json", "out", "stdout.txt", "stderr.txt"};
  for (const char* f : {"symbols.json", "functions-capture-periodic_sampling.csv", "call_tree_samples.json",
                        "callpath_self_samples.json", "callpath_total_samples.json"})
    expected.insert(std::string("out/") + f);
  // "h:C:x" splits at its last colon; "a/b" and "a_b" share a base name.
  for (const char* component : {".._.._x", "a_b", "x", "a_b~2"}) {
    expected.insert(std::string("out/sources-capture-periodic_sampling-") + component + ".csv");
    expected.insert(std::string("out/disassembly-capture-periodic_sampling-") + component + ".csv");
  }
  EXPECT_EQ(tree, expected);
  // The files keep the image names as read.
  EXPECT_NE(readFile(fs::path(out()) / "functions-capture-periodic_sampling.csv").find("..\\..\\x"), std::string::npos);
}

// A small sampling configuration with two events of period 1000 and one metric that divides
// br_retired by inst_retired. The captures in the next test are written to match or contradict
// these periods.
const char* kConfig = R"({
  "version": 1, "cpu": "test-cpu", "exposure": "nominal", "groups": ["g"], "gpc_counters": 1, "nominal_groups": 2,
  "primary_event": "inst_retired",
  "events": [
    {"name": "inst_retired", "index": 8, "period": 1000, "aliases": ["inst_retired"], "nominal_scale": 2},
    {"name": "br_retired", "index": 33, "period": 1000, "aliases": ["br_retired"], "nominal_scale": 2}],
  "metrics": [{"name": "br_ratio", "title": "Branch Ratio", "formula": "br_retired / inst_retired", "unit": "ratio"}],
  "schedule": [{"index": 8, "period": 1000}, {"index": 33, "period": 1000}]
})";

// Supplies the input files one after another, so each run gets one step further: no configuration,
// an unreadable one, no capture, a capture that disagrees, and finally a matching pair.
TEST_F(ZindleHelperCli, ReformatMetrics) {
  fs::create_directories(in());
  auto noConfig = reformat("metrics");
  EXPECT_EQ(noConfig.code, 21);
  EXPECT_EQ(noConfig.err.rfind("zindle-helper error: cannot read sampling configuration: ", 0), 0u) << noConfig.err;

  writeFile(fs::path(in()) / "sampling_config.json", "{not json");
  auto invalid = reformat("metrics");
  EXPECT_EQ(invalid.code, 23);
  EXPECT_EQ(invalid.err.rfind("zindle-helper error: invalid sampling configuration: ", 0), 0u);

  writeFile(fs::path(in()) / "sampling_config.json", kConfig);
  auto noCapture = reformat("metrics");
  EXPECT_EQ(noCapture.code, 21);

  // INST_RETIRED is matched to the configured inst_retired despite its case, and its interval of 7
  // then conflicts with the configured 1000.
  writeFile(fs::path(in()) / "zindle_data.json",
            R"({"sampling": {"pe_file": "app.exe", "events": [{"type": "INST_RETIRED", "interval": 7}]}})");
  auto mismatch = reformat("metrics");
  EXPECT_EQ(mismatch.code, 23);
  // The comparison covers all of stderr, so this failure comes without a log line in front of it.
  EXPECT_EQ(mismatch.err, "zindle-helper error: capture does not match its sampling configuration: event \"INST_RETIRED\" "
                          "period 7 does not match the saved requested period 1000\n");

  writeFile(fs::path(in()) / "zindle_data.json",
            R"({"sampling": {"pe_file": "app.exe", "events": [
              {"type": "INST_RETIRED", "interval": 1000, "samples": [{"count": 8, "symbol": "f"}, {"count": 2, "symbol": "0x1234"}]},
              {"type": "br_retired", "interval": 1000, "samples": [{"count": 2, "symbol": "f"}]}]}})");
  // This repeats --output-dir after the one reformat passes. The later value wins, and both
  // missing levels of the path are created.
  auto ok = reformat("metrics", {"--output-dir", (dir_ / "deep" / "m").string()});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.err.find("All done!"), std::string::npos);
  auto m = dir_ / "deep" / "m";
  for (const char* f : {"call_tree.json", "callpath_self_metrics.json", "callpath_total_metrics.json", "symbols.json",
                        "sampling_metadata.json", "functions-capture-metrics.csv"})
    EXPECT_TRUE(fs::exists(m / f)) << f;
  std::string csv = readFile(m / "functions-capture-metrics.csv");
  // For f, 2 br_retired samples over 8 inst_retired samples is 0.25, shown as 25. The bare address
  // has no br_retired samples and shows 0; it is listed under the image unknown although
  // --keep-unknown-symbols was not given. The last column stays empty, hence the trailing comma.
  EXPECT_EQ(csv, "Metrics: Sample Count,Branch Percentage,uid,image,symbol,inlined from\n"
                 "8,25,1,app.exe,f,\n"
                 "2,0,2,unknown,0x1234,\n");
}

}  // namespace
