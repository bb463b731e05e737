#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "parquet/table_writer.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/tools-builtin/toolsupport/testing.h"

namespace fs = std::filesystem;
using lumetra::clitest::Output;
using lumetra::clitest::RunOptions;
using lumetra::clitest::RunProgram;

namespace {

// Builds QUVP streams.
struct Stream {
  std::string bytes;
  Stream& U8(uint8_t v) { bytes += static_cast<char>(v); return *this; }
  Stream& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Stream& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Stream& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Stream& I64(int64_t v) { return U32(static_cast<uint64_t>(v) & 0xFFFFFFFF).U32(static_cast<uint64_t>(v) >> 32); }
  Stream& Short(const std::string& s) { U16(static_cast<uint16_t>(s.size())); bytes += s; return *this; }
  Stream& Text(const std::string& s) { U32(static_cast<uint32_t>(s.size())); bytes += s; return *this; }
  Stream& Raw(const std::string& s) { bytes += s; return *this; }
};

// Magic, version 1, metadata {"tool": "demo", "empty": ""}, columns a int32,
// b int64, c utf8.
Stream Header() {
  Stream s;
  s.Raw("QUVP").U16(1).U16(2).Short("tool").Short("demo").Short("empty").Short("");
  s.U16(3).Short("a").U8(1).Short("b").U8(2).Short("c").U8(3);
  return s;
}

class ColquillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("colquill-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    output_ = (root_ / "out.parquet").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  Output Run(const std::string& input, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--output", output_};
    RunOptions o;
    o.env = lumetra::clitest::IsolatedEnvironment(root_.string());
    o.scratch = root_.string();
    o.stdin_data = input;
    return RunProgram(COLQUILL_BINARY, args, o);
  }

  fs::path root_;
  std::string output_;
};

TEST_F(ColquillTest, HeaderWithoutRowsGivesAcknowledgementAndEmptyTable) {
  Output r = Run(Header().bytes);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\x01", 1));
  EXPECT_EQ(r.err, "");
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  EXPECT_EQ(pq["rows"].size(), 0u);
  ASSERT_EQ(pq["kv"].size(), 3u);
  EXPECT_EQ(pq["kv"][0], nlohmann::json({"tool", "demo"}));
  EXPECT_EQ(pq["kv"][1], nlohmann::json({"empty", ""}));
  EXPECT_EQ(pq["kv"][2][0], "ARROW:schema");
  ASSERT_EQ(pq["columns"].size(), 3u);
  EXPECT_EQ(pq["columns"][0]["type"], "INT32");
  EXPECT_EQ(pq["columns"][1]["type"], "INT64");
  EXPECT_EQ(pq["columns"][2]["type"], "BYTE_ARRAY");
  EXPECT_EQ(pq["columns"][2]["converted"], "UTF8");
  // Every column is REQUIRED, as the Arrow schema says, and the texts carry
  // the STRING logical type.
  for (const auto& column : pq["columns"]) EXPECT_EQ(column["repetition"], "REQUIRED") << column.dump();
  EXPECT_EQ(pq["columns"][2]["logical"], nlohmann::json::parse(R"({"type":"STRING"})"));
  EXPECT_EQ(pq["columns"][0]["logical"], nullptr);
  const nlohmann::json fields = {{{"name", "a"}, {"type", "Int32"}, {"nullable", false}},
                                 {{"name", "b"}, {"type", "Int64"}, {"nullable", false}},
                                 {{"name", "c"}, {"type", "Utf8"}, {"nullable", false}}};
  EXPECT_EQ(pq["arrow"]["fields"], fields);
  EXPECT_EQ(pq["arrow"]["metadata"], nlohmann::json::parse(R"([["tool","demo"],["empty",""]])"));
}

TEST_F(ColquillTest, RowsReachTheFileInOneSnappyRowGroup) {
  Stream s = Header();
  for (int i = 0; i < 5; ++i) s.I32(-i).I64(int64_t{1} << 40 | i).Text("r" + std::to_string(i) + " <&>");
  Output r = Run(s.bytes, {"--output", output_, "--batch", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  EXPECT_EQ(pq["row_groups"], nlohmann::json({5}));
  EXPECT_EQ(pq["codecs"], nlohmann::json({"SNAPPY", "SNAPPY", "SNAPPY"}));
  ASSERT_EQ(pq["rows"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pq["rows"][i]["a"], -i);
    EXPECT_EQ(pq["rows"][i]["b"], std::to_string(int64_t{1} << 40 | i));
    EXPECT_EQ(pq["rows"][i]["c"], "r" + std::to_string(i) + " <&>");
  }
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string().rfind(".out.parquet", 0), 0u) << "temporary left: " << entry.path();
  }
}

TEST_F(ColquillTest, HeaderFailuresLeaveNoFile) {
  Stream many;
  many.Raw("QUVP").U16(1).U16(1025);
  Stream none;
  none.Raw("QUVP").U16(1).U16(0).U16(0);
  Stream duplicate;
  duplicate.Raw("QUVP").U16(1).U16(0).U16(2).Short("x").U8(1).Short("x").U8(2);
  Stream bad_type;
  bad_type.Raw("QUVP").U16(1).U16(0).U16(1).Short("x").U8(4);
  Stream duplicate_key;
  duplicate_key.Raw("QUVP").U16(1).U16(2).Short("k").Short("1").Short("k").Short("2");
  Stream empty_key;
  empty_key.Raw("QUVP").U16(1).U16(1).Short("").Short("v");
  Stream bad_name;
  bad_name.Raw("QUVP").U16(1).U16(0).U16(1).Short("\xff").U8(1);
  Stream cut_type;
  cut_type.Raw("QUVP").U16(1).U16(0).U16(1).Short("x");
  Stream many_columns;
  many_columns.Raw("QUVP").U16(1).U16(0).U16(1025);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "colquill: read schema: EOF\n"},
      {"QU", "colquill: read schema: unexpected EOF\n"},
      {"PVUQ\x01", "colquill: read schema: invalid protocol magic\n"},
      {Stream().Raw("QUVP").U16(2).bytes, "colquill: read schema: unsupported protocol version 2\n"},
      {many.bytes, "colquill: read schema: metadata count 1025 exceeds limit 1024\n"},
      {many_columns.bytes, "colquill: read schema: column count 1025 exceeds limit 1024\n"},
      {Stream().Raw("QUVP").U16(1).U8(0).bytes, "colquill: read schema: read metadata count: unexpected EOF\n"},
      {none.bytes, "colquill: read schema: schema must contain at least one column\n"},
      {duplicate.bytes, "colquill: read schema: duplicate column name \"x\"\n"},
      {bad_type.bytes, "colquill: read schema: unsupported type 4 for column \"x\"\n"},
      {duplicate_key.bytes, "colquill: read schema: duplicate metadata key \"k\"\n"},
      {empty_key.bytes, "colquill: read schema: metadata keys must not be empty\n"},
      {bad_name.bytes, "colquill: read schema: read column name: value is not valid UTF-8\n"},
      {cut_type.bytes, "colquill: read schema: read type for column \"x\": EOF\n"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(message);
    Output r = Run(input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(output_));
  }
}

TEST_F(ColquillTest, MetadataLimitIsInclusive) {
  Stream s;
  s.Raw("QUVP").U16(1).U16(1024);
  for (int i = 0; i < 1024; ++i) s.Short("k" + std::to_string(i)).Short(std::to_string(i));
  s.U16(1).Short("x").U8(1).I32(7);
  Output r = Run(s.bytes);
  ASSERT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  ASSERT_EQ(pq["kv"].size(), 1025u);
  EXPECT_EQ(pq["kv"][1023], nlohmann::json({"k1023", "1023"}));
  EXPECT_EQ(pq["arrow"]["metadata"].size(), 1024u);
  EXPECT_EQ(pq["rows"], nlohmann::json::parse(R"([{"x":7}])"));
}

// Metadata values are kept byte for byte, NUL characters included; a key or
// column name with a NUL character, which the Parquet writer cannot take,
// fails before the acknowledgement and leaves no file.
TEST_F(ColquillTest, MetadataValuesKeepNulCharacters) {
  Stream s;
  s.Raw("QUVP").U16(1).U16(1).Short("key").Short(std::string("a\0b'c", 5));
  s.U16(1).Short("x").U8(1);
  Output r = Run(s.bytes);
  ASSERT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  ASSERT_EQ(pq["kv"].size(), 2u);
  EXPECT_EQ(pq["kv"][0], nlohmann::json({"key", std::string("a\0b'c", 5)}));
  EXPECT_EQ(pq["arrow"]["metadata"][0], pq["kv"][0]);
  fs::remove(output_);

  Stream key;
  key.Raw("QUVP").U16(1).U16(1).Short(std::string("k\0y", 3)).Short("v").U16(1).Short("x").U8(1);
  r = Run(key.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("colquill: initialize parquet writer: ", 0), 0u) << r.err;
  Stream name;
  name.Raw("QUVP").U16(1).U16(0).U16(1).Short(std::string("a\0b", 3)).U8(1);
  r = Run(name.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("colquill: initialize parquet writer: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ColquillTest, FlagFailures) {
  Output r = Run(Header().bytes, {"--output", output_, "--batch", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: --batch must be greater than zero\n");
  r = Run(Header().bytes, {"--batch", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: --output must be specified\n");
  r = Run(Header().bytes, {"--output", output_, "--batch", "many"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(fs::exists(output_));
  r = Run(Header().bytes, {"--output", output_, "--what"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: --what\n", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(output_));
  // Arguments after the flags are ignored.
  r = Run(Header().bytes, {"--output", output_, "extra", "--what"});
  EXPECT_EQ(r.code, 0) << r.err;
  fs::remove(output_);
  // One dash works as well as two.
  r = Run(Header().bytes, {"-output=" + output_, "-batch", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(output_));
}

TEST_F(ColquillTest, RowFailureKeepsTheEarlierRowsInACompletedFile) {
  Stream s = Header();
  s.I32(1).I64(10).Text("one").I32(2).I64(20).Text("two").I32(3).U8(0x30);
  Output r = Run(s.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: read row 2: column \"b\": unexpected EOF\n");
  EXPECT_EQ(r.out, std::string("\x01", 1));
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  ASSERT_FALSE(pq.contains("error")) << pq.dump();
  EXPECT_EQ(pq["rows"], nlohmann::json::parse(R"([{"a":1,"b":"10","c":"one"},{"a":2,"b":"20","c":"two"}])"));

  Stream bad = Header();
  bad.I32(1).I64(2).Text("ok\xc3(");
  r = Run(bad.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: read row 0: column \"c\": value is not valid UTF-8\n");
  pq = lumetra::tools::testing::InspectParquet(output_);
  EXPECT_EQ(pq["rows"].size(), 0u) << pq.dump();
}

TEST_F(ColquillTest, FirstTextColumnCutAfterItsLengthEndsCleanly) {
  Stream s;
  s.Raw("QUVP").U16(1).U16(0).U16(2).Short("t").U8(3).Short("n").U8(1);
  s.Text("kept").I32(1).U32(5);
  Output r = Run(s.bytes);
  EXPECT_EQ(r.code, 0) << r.err;
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  EXPECT_EQ(pq["rows"], nlohmann::json::parse(R"([{"t":"kept","n":1}])")) << pq.dump();

  Stream inside;
  inside.Raw("QUVP").U16(1).U16(0).U16(2).Short("t").U8(3).Short("n").U8(1);
  inside.Text("kept").I32(1).U16(5);
  r = Run(inside.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: read row 1: column \"t\": unexpected EOF\n");
}

// A value length of 0xFFFFFFFF followed by the end of input fails with the
// end-of-input failure, without allocating for the announced length.
TEST_F(ColquillTest, HugeAnnouncedLengthAllocatesOnlyWhatArrives) {
  Stream s = Header();
  s.I32(1).I64(2).U32(0xFFFFFFFFu).Raw("abc");
  Output r = Run(s.bytes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: read row 0: column \"c\": unexpected EOF\n");

  // The same run, measured: peak resident memory of the child.
  const std::string in_path = (root_ / "huge.in").string();
  lumetra::testsupport::WriteFile(in_path, s.bytes);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(COLQUILL_BINARY, COLQUILL_BINARY, "--output", output_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  // The process with its DuckDB instance and that instance's threads, far
  // below the 4 GiB announced.
  EXPECT_LT(usage.ru_maxrss, 96 * 1024) << "peak RSS in KiB";
}

TEST_F(ColquillTest, InterruptDuringRowsDoesNotEndTheRun) {
  int in_pipe[2];
  int ack_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(ack_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(ack_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(ack_pipe[0]);
    ::execl(COLQUILL_BINARY, COLQUILL_BINARY, "--output", output_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(ack_pipe[1]);
  const std::string header = Header().bytes;
  ASSERT_EQ(::write(in_pipe[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));
  char ack = 0;
  ASSERT_EQ(::read(ack_pipe[0], &ack, 1), 1);
  EXPECT_EQ(ack, 1);
  const std::string row1 = Stream().I32(1).I64(2).Text("before").bytes;
  ASSERT_EQ(::write(in_pipe[1], row1.data(), row1.size()), static_cast<ssize_t>(row1.size()));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const std::string row2 = Stream().I32(3).I64(4).Text("after").bytes;
  ASSERT_EQ(::write(in_pipe[1], row2.data(), row2.size()), static_cast<ssize_t>(row2.size()));
  ::close(in_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ack_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto pq = lumetra::tools::testing::InspectParquet(output_);
  EXPECT_EQ(pq["rows"].size(), 2u) << pq.dump();
}

// Rows whole in the input buffer and rows across its reads (texts longer
// than the buffer), about the end of a row group, all reach the file in
// order with their values; a failure in the middle of a later row keeps the
// rows before it.
TEST_F(ColquillTest, RowsAcrossReadsAndRowGroupsKeepTheirOrderAndValues) {
  const int64_t rows = 1048576 + 3000;
  const auto long_text = [](int64_t i) { return i == 5 || i == 1048575 || i == 1048576 || i == rows - 1; };
  Stream s = Header();
  s.bytes.reserve(static_cast<size_t>(rows) * 30 + 4 * 70000);
  for (int64_t i = 0; i < rows; ++i) {
    s.I32(static_cast<int32_t>(i)).I64(i * 3).Text(long_text(i) ? std::string(70000, 'x') : "r" + std::to_string(i));
  }
  const std::string file = corlith::parquet::sql_string_literal(output_);
  const std::string expected_text =
      "CASE WHEN a IN (5, 1048575, 1048576, " + std::to_string(rows - 1) + ") THEN repeat('x', 70000) ELSE 'r' || a::VARCHAR END";
  const auto check = [&](int64_t written) {
    auto groups = corlith::parquet::query_text("SELECT row_group_num_rows FROM parquet_metadata(" + file +
                                               ") WHERE column_id = 0 ORDER BY row_group_id");
    ASSERT_TRUE(groups.is_ok()) << groups.status().text();
    std::vector<std::string> lengths;
    for (const auto& row : groups.value().rows) lengths.push_back(*row[0]);
    std::vector<std::string> expected = {std::to_string(std::min<int64_t>(written, 1048576))};
    if (written > 1048576) expected.push_back(std::to_string(written - 1048576));
    EXPECT_EQ(lengths, expected);
    auto wrong = corlith::parquet::query_text(
        "SELECT count(*), count(*) FILTER (WHERE a <> r OR b <> a::BIGINT * 3 OR c <> " + expected_text +
        ") FROM (SELECT *, (row_number() OVER () - 1)::INTEGER AS r FROM read_parquet(" + file + "))");
    ASSERT_TRUE(wrong.is_ok()) << wrong.status().text();
    EXPECT_EQ(wrong.value().rows[0][0], std::to_string(written));
    EXPECT_EQ(wrong.value().rows[0][1], "0");
  };
  Output r = Run(s.bytes);
  ASSERT_EQ(r.code, 0) << r.err;
  check(rows);

  // The same rows but the last one cut within its long text.
  const std::string cut = s.bytes.substr(0, s.bytes.size() - 100);
  r = Run(cut);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "colquill: read row " + std::to_string(rows - 1) + ": column \"c\": unexpected EOF\n");
  check(rows - 1);
}

// Runs colquill on the file `in_path` as its standard input and gives its
// exit status and peak resident memory in KiB. The peak of a child includes
// what it held of this process when it was forked, so it is measured before
// this process grows. Under AddressSanitizer the child's quarantine of freed
// memory is kept small, so that the figure is the program's own memory rather
// than what the sanitizer holds back.
struct Measured {
  int status = -1;
  long peak_kib = 0;
};

Measured RunMeasured(const std::string& in_path, const std::string& output) {
  std::string asan = "quarantine_size_mb=8";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    asan = std::string(given) + ":" + asan;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::execl(COLQUILL_BINARY, COLQUILL_BINARY, "--output", output.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Measured m;
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// Resident memory follows the bytes of a row group, not the column count or
// the length of the values: one row of 1024 int64 columns, and 160 MiB of
// 64 KiB texts that no codec shrinks, each stay far below what the stream
// would cost with room reserved by rows; both files read back whole.
TEST_F(ColquillTest, WideRowsAndLongTextsKeepMemoryToAboutOneRowGroup) {
  // The wide stream: column c<i> holds i * 1000003 - 7.
  const std::string wide_in = (root_ / "wide.in").string();
  const std::string wide_out = (root_ / "wide.parquet").string();
  {
    Stream s;
    s.Raw("QUVP").U16(1).U16(0).U16(1024);
    for (int i = 0; i < 1024; ++i) s.Short("c" + std::to_string(i)).U8(2);
    for (int i = 0; i < 1024; ++i) s.I64(int64_t{i} * 1000003 - 7);
    lumetra::testsupport::WriteFile(wide_in, s.bytes);
  }
  // The long stream: row r holds r and 64 KiB of printable noise from a
  // block at an offset of its own; written row by row.
  constexpr int kRows = 2560;
  constexpr size_t kLength = 65536;
  std::string block(kLength + 4096, '\0');
  uint32_t seed = 12345;
  for (char& c : block) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('(' + (seed >> 16) % 80);  // '(' to 'w': no quote, no backslash
  }
  const auto offset = [](int r) { return static_cast<size_t>(r) * 7919 % 4096; };
  const std::string long_in = (root_ / "long.in").string();
  const std::string long_out = (root_ / "long.parquet").string();
  {
    std::ofstream out(long_in, std::ios::binary);
    Stream header;
    header.Raw("QUVP").U16(1).U16(0).U16(2).Short("i").U8(2).Short("t").U8(3);
    out << header.bytes;
    for (int r = 0; r < kRows; ++r) out << Stream().I64(r).U32(kLength).bytes << std::string_view(block).substr(offset(r), kLength);
    out.close();
    ASSERT_TRUE(out) << "cannot write " << long_in;
  }

  const Measured wide = RunMeasured(wide_in, wide_out);
  const Measured long_texts = RunMeasured(long_in, long_out);
  ASSERT_EQ(wide.status, 0);
  ASSERT_EQ(long_texts.status, 0);
  // The process alone, with its libraries, takes tens of MiB.
  EXPECT_LT(wide.peak_kib, 96 * 1024) << "peak RSS in KiB, 1024 columns";
  // About one row group of 64 MiB and the process itself; rows held whole
  // until the end would take the 160 MiB of texts two or three times over.
  EXPECT_LT(long_texts.peak_kib, 192 * 1024) << "peak RSS in KiB, long texts";

  auto row = corlith::parquet::query_text("SELECT * FROM read_parquet(" +
                                          corlith::parquet::sql_string_literal(wide_out) + ")");
  ASSERT_TRUE(row.is_ok()) << row.status().text();
  ASSERT_EQ(row.value().names.size(), 1024u);
  ASSERT_EQ(row.value().rows.size(), 1u);
  for (int i = 0; i < 1024; ++i) {
    EXPECT_EQ(row.value().names[i], "c" + std::to_string(i));
    EXPECT_EQ(row.value().rows[0][i], std::to_string(int64_t{i} * 1000003 - 7)) << i;
  }

  const std::string file = corlith::parquet::sql_string_literal(long_out);
  std::string expected = "(VALUES ";
  for (int r = 0; r < kRows; ++r) {
    expected += (r > 0 ? ", (" : "(") + std::to_string(r) + ", '" + block.substr(offset(r), 24) + "', '" +
                block.substr(offset(r) + kLength - 24, 24) + "')";
  }
  expected += ") AS e(r, head, tail)";
  auto wrong = corlith::parquet::query_text(
      "SELECT count(*), count(*) FILTER (WHERE f.i IS DISTINCT FROM e.r OR length(f.t) <> " +
      std::to_string(kLength) + " OR left(f.t, 24) <> e.head OR right(f.t, 24) <> e.tail) FROM " + expected +
      " FULL JOIN (SELECT *, row_number() OVER () - 1 AS rn FROM read_parquet(" + file + ")) f ON f.rn = e.r");
  ASSERT_TRUE(wrong.is_ok()) << wrong.status().text();
  EXPECT_EQ(wrong.value().rows[0][0], std::to_string(kRows));
  EXPECT_EQ(wrong.value().rows[0][1], "0");
  // The rows span row groups of their own.
  auto groups = corlith::parquet::query_text("SELECT count(DISTINCT row_group_id) FROM parquet_metadata(" + file + ")");
  ASSERT_TRUE(groups.is_ok()) << groups.status().text();
  EXPECT_GE(std::stoi(groups.value().rows[0][0].value_or("0")), 2);
}

}  // namespace
