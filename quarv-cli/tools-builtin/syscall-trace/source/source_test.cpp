#include "quarv-cli/tools-builtin/syscall-trace/source/source.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "parquet/table_writer.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/tools-builtin/toolsupport/testing.h"

namespace fs = std::filesystem;
using lumetra::clitest::Output;
using lumetra::clitest::RunOptions;
using lumetra::clitest::RunProgram;

namespace lumetra::tools::syscalltrace {
namespace {

// The rows of the syscall table in file order, read through DuckDB (node's
// reader does not decode ZSTD pages), the time as microseconds.
std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& file) {
  auto rows = corlith::parquet::query_text(
      "SELECT epoch_us(ts_utc), pid, syscall, args, duration_us, result, errno FROM read_parquet(" +
      corlith::parquet::sql_string_literal(file) + ")");
  EXPECT_TRUE(rows.is_ok()) << rows.status().text();
  return rows.is_ok() ? rows.value().rows : std::vector<std::vector<std::optional<std::string>>>{};
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("source-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "trace");
    raw_ = (root_ / "trace" / "R").string();
    output_ = (root_ / "out" / "syscalls.parquet").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  Output Run(std::vector<std::string> args) {
    RunOptions o;
    o.env = lumetra::clitest::IsolatedEnvironment(root_.string());
    o.scratch = root_.string();
    o.close_stdin = true;
    return RunProgram(SOURCE_BINARY, args, o);
  }

  Output Convert() { return Run({"--output", output_, "--raw-output", raw_}); }

  fs::path root_;
  std::string raw_;
  std::string output_;
};

TEST_F(SourceTest, DiscoversRawFileThenPerProcessFilesInByteOrder) {
  Write(raw_, "");
  Write(raw_ + ".200", "");
  Write(raw_ + ".100", "");
  Write(raw_ + ".old", "");
  fs::create_directories(raw_ + ".dir");
  auto inputs = discoverTraceInputs(raw_);
  ASSERT_TRUE(inputs.ok()) << inputs.error()->Text();
  ASSERT_EQ(inputs->size(), 4u);
  EXPECT_EQ((*inputs)[0].path, raw_);
  EXPECT_FALSE((*inputs)[0].hasDefaultPID);
  EXPECT_EQ((*inputs)[1].path, raw_ + ".100");
  EXPECT_EQ((*inputs)[1].defaultPID, 100);
  EXPECT_EQ((*inputs)[2].path, raw_ + ".200");
  EXPECT_EQ((*inputs)[2].defaultPID, 200);
  EXPECT_EQ((*inputs)[3].path, raw_ + ".old");
  EXPECT_FALSE((*inputs)[3].hasDefaultPID);
}

// Glob characters in the raw path stand for themselves.
TEST_F(SourceTest, RawPathIsLiteral) {
  const std::string star = (root_ / "trace" / "a*").string();
  Write((root_ / "trace" / "abc.5").string(), "");
  Write((root_ / "trace" / "[x].7").string(), "");
  auto inputs = discoverTraceInputs(star);
  ASSERT_FALSE(inputs.ok());
  EXPECT_EQ(inputs.error()->Text(), "no strace output files found for " + star);
  Write(star + ".9", "");
  inputs = discoverTraceInputs(star);
  ASSERT_TRUE(inputs.ok());
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].defaultPID, 9);
  inputs = discoverTraceInputs((root_ / "trace" / "[x]").string());
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ((*inputs)[0].defaultPID, 7);
}

TEST_F(SourceTest, CommandLineFailures) {
  Output r = Run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "--output is required\n");
  r = Run({"--output", output_});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "--raw-output is required\n");
  r = Run({"--output=" + output_, "-raw-output", raw_});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "failed to parse strace output: no strace output files found for " + raw_ + "\n");
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_TRUE(fs::is_empty(fs::path(output_).parent_path()));
  r = Run({"--bogus", "x", "--output", output_});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: --bogus\n");
  Write((root_ / "file").string(), "");
  r = Run({"--output", (root_ / "file" / "x.parquet").string(), "--raw-output", raw_});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("failed to create output directory: ", 0), 0u) << r.err;
}

TEST_F(SourceTest, WritesTheSortedSyscallTable) {
  Write(raw_,
        "[pid 300] 5.000000 write(1, \"x\", 1) = 1 <0.000003>\n"
        "+++ exited with 0 +++\n");
  Write(raw_ + ".200",
        "5.000000 close(3) = -1 EBADF (Bad file descriptor)\n"
        "5.000000 close(4) = 0\n"
        "4.000000 read(3, <unfinished ...>\n"
        "4.500000 <... read resumed>\"ab\", 2) = 2 <0.500000>\n");
  Write(raw_ + ".100", "5.000000 open(\"/a\") = 3 <0.000001>\n");
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "syscall-trace parser reconstructed 1 resumed syscall line(s); parsed=5\n"
            "syscall-trace parser reported 1 parse issue(s); parsed=5\n" +
                raw_ + ":2: line did not match syscall format: +++ exited with 0 +++\n");
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  using Row = std::vector<std::optional<std::string>>;
  const std::optional<std::string> null;
  const std::vector<Row> expected = {
      {"4000000", "200", "read", "3, \"ab\", 2", "500000", "2", null},
      {"5000000", "100", "open", "\"/a\"", "1", "3", null},
      {"5000000", "200", "close", "3", null, "-1 EBADF (Bad file descriptor)", "EBADF"},
      {"5000000", "200", "close", "4", null, "0", null},
      {"5000000", "300", "write", "1, \"x\", 1", "3", "1", null},
  };
  EXPECT_EQ(Rows(output_), expected);

  // The file: ZSTD, ts_utc a microsecond timestamp adjusted to UTC, and the
  // Arrow schema restores the seven fields with their nullability.
  EXPECT_EQ(pq["codecs"], nlohmann::json(std::vector<std::string>(7, "ZSTD")));
  ASSERT_EQ(pq["columns"].size(), 7u);
  EXPECT_EQ(pq["columns"][0]["name"], "ts_utc");
  EXPECT_EQ(pq["columns"][0]["type"], "INT64");
  EXPECT_EQ(pq["columns"][0]["logical"]["type"], "TIMESTAMP");
  EXPECT_EQ(pq["columns"][0]["logical"]["isAdjustedToUTC"], true);
  EXPECT_EQ(pq["columns"][0]["logical"]["unit"], "MICROS");
  const auto fields = nlohmann::json::parse(R"([
    {"name":"ts_utc","type":"Timestamp<MICROSECOND, UTC>","nullable":false},
    {"name":"pid","type":"Int64","nullable":false},
    {"name":"syscall","type":"Utf8","nullable":false},
    {"name":"args","type":"Utf8","nullable":false},
    {"name":"duration_us","type":"Int64","nullable":true},
    {"name":"result","type":"Utf8","nullable":false},
    {"name":"errno","type":"Utf8","nullable":true}])");
  EXPECT_EQ(pq["arrow"]["fields"], fields);
  // The Parquet columns say the same: duration_us and errno OPTIONAL, the
  // others REQUIRED, and the texts carry the STRING logical type.
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(pq["columns"][i]["repetition"], fields[i]["nullable"] ? "OPTIONAL" : "REQUIRED") << i;
    if (fields[i]["type"] == "Utf8") {
      EXPECT_EQ(pq["columns"][i]["logical"], nlohmann::json::parse(R"({"type":"STRING"})")) << i;
      EXPECT_EQ(pq["columns"][i]["converted"], "UTF8") << i;
    }
  }
  // hyparquet reads the rows DuckDB reads.
  if (!pq.contains("rows")) GTEST_SKIP() << "the zstd program is not installed";
  ASSERT_EQ(pq["rows"].size(), expected.size());
  const char* names[] = {"ts_utc", "pid", "syscall", "args", "duration_us", "result", "errno"};
  for (size_t r = 0; r < expected.size(); ++r) {
    for (size_t c = 0; c < 7; ++c) {
      const nlohmann::json& got = pq["rows"][r][names[c]];
      if (!expected[r][c]) {
        EXPECT_TRUE(got.is_null()) << r << " " << names[c] << " " << got.dump();
      } else if (c == 0) {
        // An instant, which JSON gives as its text.
        EXPECT_TRUE(got.is_string()) << got.dump();
      } else {
        EXPECT_EQ(got.is_string() ? got.get<std::string>() : got.dump(), *expected[r][c]) << r << " " << names[c];
      }
    }
  }
}

TEST_F(SourceTest, TraceWithoutUsableLinesGivesAnEmptyTable) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "+++ exited with 0 +++\n";
  Write(raw_ + ".1", text);
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream err(r.err);
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line, "syscall-trace parser reported 25 parse issue(s); parsed=0");
  int listed = 0;
  while (std::getline(err, line)) ++listed;
  EXPECT_EQ(listed, 10);
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  EXPECT_EQ(pq["row_groups"].size(), 0u);
  EXPECT_EQ(Rows(output_).size(), 0u);
  EXPECT_EQ(pq["arrow"]["fields"].size(), 7u);
}

// 20000 events land in one row group, sorted by time, pid and name with
// equal calls in input order.
TEST_F(SourceTest, ManyEventsSortStablyIntoOneRowGroup) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    // Times run backwards in blocks of four equal calls.
    const int t = 10000 - i / 4;
    text += "1 " + std::to_string(t) + ".000000 getpid(" + std::to_string(i) + ") = 1\n";
  }
  Write(raw_, text);
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump().substr(0, 2000);
  EXPECT_EQ(pq["row_groups"], nlohmann::json({20000}));
  const auto rows = Rows(output_);
  ASSERT_EQ(rows.size(), 20000u);
  // Blocks by ascending time, each in input order.
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t block = 4999 - i / 4;
    ASSERT_EQ(rows[i][3], std::to_string(block * 4 + i % 4)) << i;
  }
}

// Rows held and sorted in memory and rows sorted by the writer give the
// same file and summary, over more than one row group and chunk.
TEST_F(SourceTest, RowsSortedInMemoryOrByTheWriterGiveTheSameFile) {
  std::string text;
  for (int i = 0; i < 140000; ++i) {
    const std::string head = std::to_string(1 + i % 3) + " 7." + std::to_string((i * 7919) % 5000) + " ";
    switch (i % 50) {
      case 7:
        text += head + "read(3, <unfinished ...>\n";
        break;
      case 9:
        text += std::to_string(1 + i % 3) + " <... read resumed>\"" + std::to_string(i) + "\") = 1 <0.000002>\n";
        break;
      case 11:
        text += "--- SIGCHLD ---\n";
        break;
      default:
        text += head + (i % 2 ? "read" : "futex") + "(" + std::to_string(i) + ") = -1 EAGAIN (x)\n";
    }
  }
  Write(raw_, text);
  std::string files[2], reports[2];
  for (int way = 0; way < 2; ++way) {
    const std::string output = (root_ / ("out" + std::to_string(way) + ".parquet")).string();
    std::ostringstream err;
    std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
    Error failed = way == 0 ? parseTraceFile(raw_, output, 0) : parseTraceFile(raw_, output);
    std::cerr.rdbuf(saved);
    ASSERT_FALSE(failed) << failed->Text();
    std::ifstream in(output, std::ios::binary);
    files[way].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    reports[way] = err.str();
  }
  EXPECT_NE(reports[0].find("reconstructed"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1], reports[0]);
  ASSERT_GT(files[0].size(), 0u);
  EXPECT_TRUE(files[1] == files[0]) << files[1].size() << " bytes, want " << files[0].size();
}

// Both readers see the nulls of the optional columns where DuckDB sees
// them, over runs and scattered nulls alike.
TEST_F(SourceTest, NullsReadTheSameInHyparquetAndDuckDB) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const bool duration = (i / 11) % 3 != 0 && i % 5 != 2;
    const bool failed = i % 7 == 0 || (i > 1000 && i < 1040);
    text += "1 " + std::to_string(10 + i) + ".0 read(" + std::to_string(i) + ") = " + (failed ? "-1 EIO (x)" : "0") +
            (duration ? " <0.000001>" : "") + "\n";
  }
  Write(raw_, text);
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump().substr(0, 2000);
  if (!pq.contains("rows")) GTEST_SKIP() << "the zstd program is not installed";
  const auto rows = Rows(output_);
  ASSERT_EQ(rows.size(), 3000u);
  ASSERT_EQ(pq["rows"].size(), 3000u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json& got = pq["rows"][i];
    ASSERT_EQ(got["args"], *rows[i][3]) << i;
    ASSERT_EQ(got["duration_us"].is_null(), !rows[i][4].has_value()) << i;
    if (rows[i][4]) { ASSERT_EQ(got["duration_us"], *rows[i][4]) << i; }
    ASSERT_EQ(got["errno"].is_null(), !rows[i][6].has_value()) << i;
    if (rows[i][6]) { ASSERT_EQ(got["errno"], *rows[i][6]) << i; }
  }
}

// Inputs sorted by DuckDB go through a temporary table beside the output,
// which is gone afterwards, also when the output's name holds glob
// characters; the file is that of rows sorted in memory.
TEST_F(SourceTest, SortedByDuckDBThroughATemporaryTable) {
  Write(raw_, "1 2.0 close(3) = 0\n1 1.0 read(3) = -1 EAGAIN (x) <0.5>\n2 1.0 read(3) = 1\n");
  const fs::path dir = root_ / "o[u]t*";
  const std::string sorted = (dir / "a[1]*.parquet").string();
  const std::string inMemory = (root_ / "b.parquet").string();
  std::ostringstream err;
  std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
  Error a = parseTraceFile(raw_, sorted, 0);
  Error b = parseTraceFile(raw_, inMemory);
  std::cerr.rdbuf(saved);
  ASSERT_FALSE(a) << a->Text();
  ASSERT_FALSE(b) << b->Text();
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"a[1]*.parquet"});
  std::ifstream sortedIn(sorted, std::ios::binary), inMemoryIn(inMemory, std::ios::binary);
  const std::string sortedBytes((std::istreambuf_iterator<char>(sortedIn)), std::istreambuf_iterator<char>());
  const std::string inMemoryBytes((std::istreambuf_iterator<char>(inMemoryIn)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(sortedBytes == inMemoryBytes);
  const std::optional<std::string> null;
  EXPECT_EQ(Rows(inMemory), (std::vector<std::vector<std::optional<std::string>>>{
                                {"1000000", "1", "read", "3", "500000", "-1 EAGAIN (x)", "EAGAIN"},
                                {"1000000", "2", "read", "3", null, "1", null},
                                {"2000000", "1", "close", "3", null, "0", null}}));
}

// Bytes that are not UTF-8 are replaced by U+FFFD, byte by byte, in every
// text of the call, whichever way the rows are sorted; the run succeeds and
// says nothing about them.
TEST_F(SourceTest, BytesNotUTF8AreReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string fine = "1 0.5 openat(AT_FDCWD, \"/tmp/caf\xc3\xa9\xf0\x9f\x99\x82\") = 3\n";
  struct Case {
    std::string text;
    std::string args;    // of the row of time 1000000 (1.0)
    std::string result;  // of that row
    std::string err{};   // the summary
  };
  const std::vector<Case> cases = {
      // A surrogate, a sequence cut short, a stray continuation byte.
      {fine + "1 1.0 read(3, \"\xed\xa0\x80\") = 1\n", "3, \"" + fffd + fffd + fffd + "\"", "1"},
      {"1 1.0 write(3, \"\xc3\x28\") = 1\n" + fine, "3, \"" + fffd + "(\"", "1"},
      {fine + "1 1.0 getpid() = 7 \x80\n", "", "7 " + fffd},
      // Both halves of an interrupted call.
      {"1 1.0 read(3, \xff<unfinished ...>\n" + fine + "1 2.0 <... read resumed>\"\xed\xbf\xbf\") = 1\n",
       "3, " + fffd + "\"" + fffd + fffd + fffd + "\"", "1",
       "syscall-trace parser reconstructed 1 resumed syscall line(s); parsed=2\n"},
      // An overlong form and a code point above U+10FFFF.
      {"1 1.0 stat(\"\xc0\xaf\xf4\x90\x80\x80\") = 0\n" + fine, "\"" + fffd + fffd + fffd + fffd + fffd + fffd + "\"", "0"},
  };
  for (const Case& c : cases) {
    Write(raw_, c.text);
    for (const bool inMemory : {true, false}) {
      std::ostringstream err;
      std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
      Error failed = inMemory ? parseTraceFile(raw_, output_) : parseTraceFile(raw_, output_, 0);
      std::cerr.rdbuf(saved);
      ASSERT_FALSE(failed) << failed->Text() << "\n" << c.text;
      EXPECT_EQ(err.str(), c.err) << c.text;
      const auto rows = Rows(output_);
      ASSERT_EQ(rows.size(), 2u) << c.text;
      EXPECT_EQ(rows[0][3], "AT_FDCWD, \"/tmp/caf\xc3\xa9\xf0\x9f\x99\x82\"");
      EXPECT_EQ(rows[1][0], "1000000") << c.text;
      EXPECT_EQ(rows[1][3], c.args) << c.text;
      EXPECT_EQ(rows[1][5], c.result) << c.text;
    }
  }
  // Through the program: exit 0 and the row readable by node's reader too.
  Write(raw_, cases[0].text);
  Output r = Convert();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  EXPECT_FALSE(pq.contains("error")) << pq.dump().substr(0, 2000);
}

// A line whose issue report names it shows the replaced bytes as well.
TEST_F(SourceTest, IssueLinesNotUTF8AreReplaced) {
  Write(raw_, "1 1.0 getpid() = 1\n--- SIGCHLD \xff ---\n");
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "syscall-trace parser reported 1 parse issue(s); parsed=1\n" + raw_ +
                       ":2: line did not match syscall format: --- SIGCHLD \xEF\xBF\xBD ---\n");
}

// A run that fails while parsing leaves an earlier table as it was.
TEST_F(SourceTest, FailedRunKeepsTheEarlierFile) {
  Write(raw_, "1 1.0 getpid() = 1\n");
  ASSERT_EQ(Convert().code, 0);
  std::ifstream before_in(output_, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
  Write(raw_ + ".5", std::string(5 * 1024 * 1024, 'x'));
  Output r = Convert();
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "failed to parse strace output: trace line longer than 4194304 bytes\n");
  std::ifstream after_in(output_, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  for (const auto& e : fs::directory_iterator(fs::path(output_).parent_path())) {
    EXPECT_EQ(e.path().filename(), "syscalls.parquet") << "left over: " << e.path();
  }
}

// A real trace of a small program: every system-call line converts; only
// exit and signal lines are issues.
TEST_F(SourceTest, RealStraceOutput) {
  if (std::string(LUM_STRACE).empty() || !fs::exists(LUM_STRACE)) GTEST_SKIP() << "strace is not installed";
  const std::string cmd = std::string(LUM_STRACE) + " -f -ttt -T -o '" + raw_ + "' sh -c 'ls / >/dev/null; cat </dev/null &' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(raw_)) GTEST_SKIP() << "strace cannot trace here";
  // Lines of the trace that are system calls or their halves.
  std::ifstream in(raw_);
  int calls = 0, halves = 0, other = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("+++") != std::string::npos || line.find("---") != std::string::npos) {
      ++other;
    } else if (line.find("<unfinished ...>") != std::string::npos) {
      ++halves;
    } else if (line.find("resumed>") == std::string::npos) {
      ++calls;
    }
  }
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump().substr(0, 2000);
  EXPECT_EQ(Rows(output_).size(), static_cast<size_t>(calls + halves)) << r.err;
  // The summary names only exit and signal lines as issues.
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("syscall-trace parser reconstructed", 0) == 0) continue;
    if (line.rfind("syscall-trace parser reported " + std::to_string(other) + " parse issue(s)", 0) == 0) continue;
    EXPECT_TRUE(line.find("+++") != std::string::npos || line.find("---") != std::string::npos) << line;
    EXPECT_NE(line.find(": line did not match syscall format: "), std::string::npos) << line;
  }
}

// Traces recorded by the real strace with time-of-day stamps (-t, -tt, with
// and without -f) give no rows, and the summary says how to record them.
TEST_F(SourceTest, RealTimeOfDayTraceSaysHowToRecordIt) {
  if (std::string(LUM_STRACE).empty() || !fs::exists(LUM_STRACE)) GTEST_SKIP() << "strace is not installed";
  const std::string hint =
      "line(s) have time-of-day time stamps (strace -t or -tt), not the seconds since the epoch that strace -ttt "
      "writes; record the trace with strace -ttt, for example: strace -f -ttt -T -o FILE COMMAND\n";
  for (const std::string flags : {"-tt -T", "-f -tt", "-t"}) {
    fs::remove_all(root_ / "trace");
    fs::create_directories(root_ / "trace");
    const std::string cmd = std::string(LUM_STRACE) + " " + flags + " -o '" + raw_ + "' sh -c 'ls / >/dev/null' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(raw_)) GTEST_SKIP() << "strace cannot trace here";
    std::ifstream in(raw_);
    // Every line, calls, signals and exits alike, carries the time of day.
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    ASSERT_GT(lines, 0) << flags;
    const int stamped = lines;
    Output r = Convert();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Rows(output_).size(), 0u) << flags;
    EXPECT_NE(r.err.find("syscall-trace parser reported " + std::to_string(lines) + " parse issue(s); parsed=0\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("syscall-trace parser: " + std::to_string(stamped) + " " + hint)) << flags << "\n" << r.err;
  }
  // A trace of epoch time stamps never gets the hint.
  fs::remove_all(root_ / "trace");
  fs::create_directories(root_ / "trace");
  const std::string cmd = std::string(LUM_STRACE) + " -f -ttt -o '" + raw_ + "' sh -c 'ls / >/dev/null' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(Rows(output_).size(), 0u);
  EXPECT_EQ(r.err.find("time-of-day"), std::string::npos) << r.err;
}

// A real trace with one line of bytes that are not UTF-8 spliced in
// converts every call, the bad bytes replaced.
TEST_F(SourceTest, RealTraceWithALineNotUTF8) {
  if (std::string(LUM_STRACE).empty() || !fs::exists(LUM_STRACE)) GTEST_SKIP() << "strace is not installed";
  const std::string cmd = std::string(LUM_STRACE) + " -f -ttt -T -o '" + raw_ + "' sh -c 'ls / >/dev/null' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(raw_)) GTEST_SKIP() << "strace cannot trace here";
  std::ifstream in(raw_);
  std::vector<std::string> lines;
  size_t calls = 0;
  for (std::string line; std::getline(in, line);) {
    // Calls and the first halves of interrupted ones.
    if (line.find("+++") == std::string::npos && line.find("---") == std::string::npos &&
        line.find("resumed>") == std::string::npos) {
      ++calls;
    }
    lines.push_back(line);
  }
  in.close();
  ASSERT_GT(lines.size(), 3u);
  // The second line again, a whole call, with a raw byte 0xff in its
  // arguments.
  std::string bad = lines[1];
  ASSERT_NE(bad.find(") "), std::string::npos) << bad;
  const size_t open = bad.find('(');
  ASSERT_NE(open, std::string::npos) << bad;
  bad.insert(open + 1, "\xff");
  lines.insert(lines.begin() + 2, bad);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  Write(raw_, text);
  Output r = Convert();
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = Rows(output_);
  EXPECT_EQ(rows.size(), calls + 1);
  size_t replaced = 0;
  for (const auto& row : rows) {
    if (row[3] && row[3]->starts_with("\xEF\xBF\xBD")) ++replaced;
  }
  EXPECT_EQ(replaced, 1u);
}

}  // namespace
}  // namespace lumetra::tools::syscalltrace
