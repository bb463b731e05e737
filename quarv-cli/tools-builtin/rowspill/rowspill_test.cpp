#include <duckdb.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "parquet/compact_protocol.h"
#include "parquet/table_writer.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/tools-builtin/rowspill/cli.h"
#include "quarv-cli/tools-builtin/rowspill/convert.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace fs = std::filesystem;
using lumetra::clitest::Output;
using lumetra::clitest::RunOptions;
using lumetra::clitest::RunProgram;

namespace lumetra::tools::rowspill {
namespace {

// Runs SQL on a DuckDB of the test's own (fixtures are made with COPY).
void Exec(const std::string& sql) {
  static duckdb_database db = [] {
    duckdb_database d;
    duckdb_open(nullptr, &d);
    return d;
  }();
  duckdb_connection c;
  ASSERT_EQ(duckdb_connect(db, &c), DuckDBSuccess);
  duckdb_result r;
  const bool ok = duckdb_query(c, sql.c_str(), &r) == DuckDBSuccess;
  EXPECT_TRUE(ok) << sql << ": " << duckdb_result_error(&r);
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
}

std::string Copy(const std::string& select, const std::string& file, const std::string& options = "") {
  Exec("COPY (" + select + ") TO " + corlith::parquet::sql_string_literal(file) + " (FORMAT parquet" + options + ")");
  return file;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::string> ConvertText(const std::string& path, bool counter = false) {
  std::string out;
  const Writer w = [&out](std::string_view text) {
    out.append(text);
    return Error();
  };
  Error err = counter ? ConvertCounterSeries(path, w) : Convert(path, w);
  if (err) return err;
  return out;
}

// Runs `binary` traced and calls `at_rename` once, while the program is
// stopped on entry to its first rename system call, so that the test acts
// in the window between the program's last look and its rename, every
// time. The program's other threads are not traced. Code -1 also when the
// host forbids tracing (`*traced` false then).
Output RunStoppedAtRename(const std::string& binary, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& err_path,
                          const std::function<void()>& at_rename, bool* traced, bool* stopped) {
  *traced = false;
  *stopped = false;
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  Output r;
  int status = 0;
  bool options_set = false;
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) {
      r.code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (!options_set) {
      // The stop after exec: from here on every system call stops twice.
      options_set = true;
      *traced = ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) == 0;
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info {};
      if (!*stopped && ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const auto nr = static_cast<long>(info.entry.nr);
        bool rename = nr == SYS_renameat || nr == SYS_renameat2 || nr == SYS_linkat;
#ifdef SYS_rename
        rename = rename || nr == SYS_rename;
#endif
        if (rename) {
          *stopped = true;
          at_rename();
        }
      }
    } else {
      deliver = WSTOPSIG(status);
    }
    if (*stopped) {
      ::ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    } else {
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
  }
  r.err = ReadAll(err_path);
  return r;
}

class RowspillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rowspill-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) { return (root_ / rel).string(); }

  Output Run(std::vector<std::string> args, const std::string& workdir = "") {
    RunOptions o;
    o.env = lumetra::clitest::IsolatedEnvironment(root_.string());
    o.scratch = root_.string();
    o.close_stdin = true;
    o.workdir = workdir;
    return RunProgram(ROWSPILL_BINARY, args, o);
  }

  fs::path root_;
};

TEST_F(RowspillTest, FloatsTakeTheShortestDigitsThatReadBack) {
  struct Case {
    const char* sql;
    const char* json;
  };
  // Large values whose exact binary value has more digits than the shortest
  // form that reads back; the float32 one in its own width.
  const std::vector<Case> cases{
      {"1152921504606846976::DOUBLE", "1152921504606847000"},
      {"-1152921504606846976::DOUBLE", "-1152921504606847000"},
      {"123456789012345678901::DOUBLE", "123456789012345680000"},
      {"1e20::DOUBLE", "100000000000000000000"},
      {"0.1::DOUBLE + 0.2::DOUBLE", "0.30000000000000004"},
      {"1234.5::DOUBLE", "1234.5"},
      {"0.0000123::DOUBLE", "0.0000123"},
      {"1152921504606846976::FLOAT", "1152921500000000000"},
      {"16777216::FLOAT", "16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string file = Copy(std::string("SELECT ") + c.sql + " AS v", P("a/f.parquet"));
    auto text = ConvertText(file);
    ASSERT_TRUE(text.ok()) << text.error()->Text();
    EXPECT_EQ(*text, std::string("[{\"v\":") + c.json + "}]\n");
  }
}

TEST_F(RowspillTest, InvalidUtf8InAStringColumnBecomesTheReplacementCharacter) {
  // DuckDB writes only valid UTF-8: the file is written with a marker that
  // is then overwritten with invalid bytes of the same length, in the data
  // and in the statistics alike (uncompressed, so the bytes are there).
  const std::string written = Copy(
      "SELECT * FROM (VALUES (1, 'zQzQz', 'plain', '\\x01\\x02'::BLOB), (2, 'ok', 'x', NULL), (3, NULL, 'y', NULL)) "
      "v(n, s, t, b)",
      P("a/marked.parquet"), ", COMPRESSION uncompressed");
  std::string bytes = ReadAll(written);
  size_t replaced = 0;
  for (size_t at = bytes.find("zQzQz"); at != std::string::npos; at = bytes.find("zQzQz", at)) {
    bytes.replace(at, 5, "zQ\xff\xfeQ");
    ++replaced;
  }
  ASSERT_GT(replaced, 0U);
  const std::string file = P("a/invalid.parquet");
  std::ofstream(file, std::ios::binary) << bytes;
  auto text = ConvertText(file);
  ASSERT_TRUE(text.ok()) << text.error()->Text();
  EXPECT_EQ(*text,
            "[{\"b\":\"AQI=\",\"n\":1,\"s\":\"zQ\\ufffd\\ufffdQ\",\"t\":\"plain\"},"
            "{\"b\":null,\"n\":2,\"s\":\"ok\",\"t\":\"x\"},"
            "{\"b\":null,\"n\":3,\"s\":null,\"t\":\"y\"}]\n");
  // The file's own strings are read as before when they are valid.
  auto plain = ConvertText(written);
  ASSERT_TRUE(plain.ok()) << plain.error()->Text();
  EXPECT_NE(plain->find("\"s\":\"zQzQz\""), std::string::npos) << *plain;
  // The command line converts it too.
  const Output r = Run({"--stdout", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, *text);
}

TEST_F(RowspillTest, ValuesFollowTheJSONConventions) {
  Copy(R"(SELECT 9007199254740993::BIGINT AS z, 'x<y>&z' || chr(8232) || '"\' AS a, 1 AS "B",
                 [1e21, 1e-7, 0.1, 'NaN'::DOUBLE, 'inf'::DOUBLE, '-inf'::DOUBLE, 0.0, 123456789.0, 1e-6]::DOUBLE[] AS f,
                 0.1::FLOAT AS f32, NULL::INTEGER AS n, true AS t,
                 255::UTINYINT AS u8, 18446744073709551615::UBIGINT AS u64, (-128)::TINYINT AS i8)",
       P("a/values.parquet"));
  auto text = ConvertText(P("a/values.parquet"));
  ASSERT_TRUE(text.ok()) << text.error()->Text();
  EXPECT_EQ(*text,
            "[{\"B\":1,\"a\":\"x\\u003cy\\u003e\\u0026z\\u2028\\\"\\\\\","
            "\"f\":[1e+21,1e-7,0.1,\"NaN\",\"+Inf\",\"-Inf\",0,123456789,0.000001],\"f32\":0.1,\"i8\":-128,"
            "\"n\":null,\"t\":true,\"u64\":18446744073709551615,\"u8\":255,\"z\":9007199254740993}]\n");
}

TEST_F(RowspillTest, TemporalDecimalNestedAndBinaryValues) {
  Copy(R"(SELECT DATE '2024-02-29' AS d, TIME '13:04:05.120' AS tm, TIME '00:00:01' AS tm0,
                 TIMESTAMP '1999-12-31 23:59:59.5' AS ts, TIMESTAMPTZ '2024-01-02 03:04:05+00' AS tz,
                 123.450::DECIMAL(6,3) AS dec, 0.00001::DECIMAL(10,5) AS small, 1234500::DECIMAL(7,0) AS wide,
                 INTERVAL '1 month 2 days 3 seconds' AS iv, {'y': 1, 'x': 'two'} AS st,
                 MAP {'k': 1} AS m, '\x00\xFF'::BLOB AS bin, 'a81bc81b-dead-4e5d-abff-90865d1e13b1'::UUID AS id)",
       P("a/temporal.parquet"));
  auto text = ConvertText(P("a/temporal.parquet"));
  ASSERT_TRUE(text.ok()) << text.error()->Text();
  EXPECT_EQ(*text,
            "[{\"bin\":\"AP8=\",\"d\":\"2024-02-29\",\"dec\":\"123.45\","
            "\"id\":\"a81bc81b-dead-4e5d-abff-90865d1e13b1\",\"iv\":{\"days\":2,\"months\":1,\"nanoseconds\":3000000000},"
            "\"m\":[{\"key\":\"k\",\"value\":1}],\"small\":\"1e-05\",\"st\":{\"x\":\"two\",\"y\":1},"
            "\"tm\":\"13:04:05.12\",\"tm0\":\"00:00:01\",\"ts\":\"1999-12-31T23:59:59.5\","
            "\"tz\":\"2024-01-02T03:04:05Z\",\"wide\":\"1234500\"}]\n");
}

TEST_F(RowspillTest, EmptyTableAndBatchJoins) {
  Copy("SELECT 1 AS x WHERE false", P("a/empty.parquet"));
  EXPECT_EQ(*ConvertText(P("a/empty.parquet")), "[]\n");
  // More rows than one batch: batches are joined by exactly one comma, and
  // the text parses with node to the values DuckDB reads.
  Copy("SELECT i AS id, 'r' || i AS s FROM range(140000) t(i)", P("a/big.parquet"));
  Output r = Run({P("a/big.parquet")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string json = ReadAll(P("a/big.json"));
  EXPECT_EQ(json.find(",,"), std::string::npos);
  EXPECT_EQ(json.find("},{\"id\":65536,"), json.find("\"id\":65536,") - 3);
  const std::string script = P("check.cjs");
  std::ofstream(script) << "const rows = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
                           "let bad = 0; rows.forEach((r, i) => { if (r.id !== i || r.s !== 'r' + i) bad++; });\n"
                           "process.stdout.write(rows.length + ' ' + bad);\n";
  FILE* p = ::popen(("'" + std::string(LUM_NODE) + "' '" + script + "' '" + P("a/big.json") + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "140000 0");
}

TEST_F(RowspillTest, CounterSeriesSummary) {
  const std::string good = Copy(R"(SELECT * FROM (VALUES (1, 2, 3::UINTEGER, 7, 1.5::FLOAT), (2, 5, 1, 7, 2.0),
                                           (5, 9, 3, 7, 0.0), (9, 10, 2, 8, 4.0))
                                  t(start_timestamp, end_timestamp, device_no, thread, value))",
                                P("a/good.parquet"));
  Output r = Run({"--stdout", "--validate-counter-series", good});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"valid\":true,\"device_nos\":[1,2,3]}\n");

  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"(1, 1, 0, 0, 1.0)", "start equals end"},
      {"(1, 2, -1, 0, 1.0)", "negative device"},
      {"(1, 2, NULL, 0, 1.0)", "null device"},
      {"(1, 2, 9007199254740992, 0, 1.0)", "device of 2^53"},
      {"(1, 2, 0, 0, 'NaN'::DOUBLE)", "NaN value"},
      {"(1, 2, 0, 0, NULL)", "null value"},
  };
  for (const auto& [row, why] : invalid) {
    SCOPED_TRACE(why);
    Copy("SELECT * FROM (VALUES (0::BIGINT, 5::BIGINT, 4::BIGINT, 0, 1.0::DOUBLE), " + row +
             ") t(start_timestamp, end_timestamp, device_no, thread, value)",
         P("a/bad.parquet"));
    auto text = ConvertText(P("a/bad.parquet"), true);
    ASSERT_TRUE(text.ok()) << text.error()->Text();
    EXPECT_EQ(*text, "{\"valid\":false,\"device_nos\":[4]}\n");
  }
  Copy("SELECT 1 AS start_timestamp, 2 AS end_timestamp, 3 AS device_no, 4 AS thread, 5 AS value WHERE false",
       P("a/none.parquet"));
  EXPECT_EQ(*ConvertText(P("a/none.parquet"), true), "{\"valid\":true,\"device_nos\":[]}\n");

  Copy("SELECT TIMESTAMPTZ '2024-01-01 00:00:00+00' AS start_timestamp, 2 AS end_timestamp, 3 AS device_no, "
       "4 AS thread, 5 AS value",
       P("a/ts.parquet"));
  r = Run({"-s", "--validate-counter-series", P("a/ts.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: invalid counter series type for start_timestamp: timestamp[us, tz=UTC]\n");
  Copy("SELECT 1 AS start_timestamp, 2 AS end_timestamp, 3 AS device_no, 'x' AS thread, 5 AS value",
       P("a/thread.parquet"));
  EXPECT_EQ(ConvertText(P("a/thread.parquet"), true).error()->Text(), "invalid counter series type for thread: utf8");
  Copy("SELECT 1 AS start_timestamp, 2 AS end_timestamp, 3 AS thread, 5 AS value", P("a/nodevice.parquet"));
  EXPECT_EQ(ConvertText(P("a/nodevice.parquet"), true).error()->Text(), "counter series requires one device_no column");
}

// Thrift's compact protocol, as Parquet's footer and page headers use it:
// the writer rowspill's reader shares, chained. End() ends a struct, the
// outermost one too.
class Compact {
 public:
  Compact& I32(int16_t id, int32_t v) { w_.i32(id, v); return *this; }
  Compact& I64(int16_t id, int64_t v) { w_.i64(id, v); return *this; }
  Compact& Binary(int16_t id, const std::string& v) { w_.binary(id, v); return *this; }
  Compact& Struct(int16_t id) { w_.begin_struct(id); ++depth_; return *this; }
  Compact& List(int16_t id, int element_type, size_t n) { w_.begin_list(id, element_type, n); return *this; }
  // A struct as an element of a list, and the end of any struct.
  Compact& Begin() { w_.begin_element(); ++depth_; return *this; }
  Compact& End() {
    if (depth_ == 0) {
      w_.stop();
    } else {
      w_.end_element();
      --depth_;
    }
    return *this;
  }
  Compact& Element(const std::string& v) { w_.element(std::string_view(v)); return *this; }
  Compact& Element(int32_t v) { w_.element(v); return *this; }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  corlith::parquet::compact::writer_t w_{out_};
  int depth_ = 0;
};

// An INT96 value: nanoseconds within the day, then the Julian day.
std::string Int96(int64_t nanos, uint32_t julian_day) {
  std::string v(12, '\0');
  std::memcpy(v.data(), &nanos, 8);
  std::memcpy(v.data() + 8, &julian_day, 4);
  return v;
}

// `values` bit-packed `width` bits each in groups of eight, after the run
// header of the RLE / bit-packing hybrid.
std::string BitPacked(const std::vector<uint32_t>& values, int width) {
  const size_t groups = (values.size() + 7) / 8;
  std::string out(1, static_cast<char>((groups << 1) | 1));  // fewer than 64 groups
  std::string bits(groups * static_cast<size_t>(width), '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < width; ++b) {
      const size_t at = i * static_cast<size_t>(width) + static_cast<size_t>(b);
      if ((values[i] >> b) & 1) bits[at / 8] = static_cast<char>(bits[at / 8] | (1 << (at % 8)));
    }
  }
  return out + bits;
}

// A Parquet file as the writers that still store INT96 timestamps make it:
// an OPTIONAL INT96 column "start_timestamp" with the rows `values` (a null
// where there is none) and a REQUIRED INT32 column "n" numbering them, each
// column chunk one uncompressed data page: PLAIN, or for the timestamps
// with `dictionary` a dictionary page of the values and indexes into it.
// With `in_struct` the timestamps are the member "t" of an OPTIONAL struct
// column "s" present in every row.
std::string Int96File(const std::vector<std::optional<std::string>>& values, bool dictionary, bool in_struct = false) {
  const auto n = static_cast<int32_t>(values.size());
  std::string file = "PAR1";
  struct Chunk {
    int64_t offset;
    int64_t size;
  };
  // A page of `values_in_page` values (page type 0 data, 2 dictionary;
  // encoding 0 PLAIN, 8 RLE_DICTIONARY).
  const auto page = [&](const std::string& body, int type, int encoding, int32_t values_in_page) {
    Compact h;
    h.I32(1, type).I32(2, static_cast<int32_t>(body.size())).I32(3, static_cast<int32_t>(body.size()));
    if (type == 0) {
      h.Struct(5).I32(1, values_in_page).I32(2, encoding).I32(3, 3).I32(4, 3).End();
    } else {
      h.Struct(7).I32(1, values_in_page).I32(2, 0).End();
    }
    h.End();
    const Chunk c{static_cast<int64_t>(file.size()), static_cast<int64_t>(h.bytes().size() + body.size())};
    file += h.bytes() + body;
    return c;
  };
  // Definition levels, after their byte count: inside the struct, 1 for a
  // struct without its member, 2 for both.
  std::vector<uint32_t> defined;
  std::string data;
  std::vector<uint32_t> indexes;
  for (const auto& v : values) {
    defined.push_back((v ? 1 : 0) + (in_struct ? 1 : 0));
    if (!v) continue;
    indexes.push_back(static_cast<uint32_t>(indexes.size()));
    data += *v;
  }
  const std::string levels = BitPacked(defined, in_struct ? 2 : 1);
  const auto length = static_cast<uint32_t>(levels.size());
  const std::string levels_page = std::string(reinterpret_cast<const char*>(&length), 4) + levels;
  Chunk timestamps{};
  int64_t data_offset = 0;
  if (dictionary) {
    const Chunk entries = page(data, 2, 0, static_cast<int32_t>(indexes.size()));
    int width = 1;
    while ((uint32_t{1} << width) < indexes.size()) ++width;
    const Chunk indexed = page(levels_page + static_cast<char>(width) + BitPacked(indexes, width), 0, 8, n);
    timestamps = {entries.offset, entries.size + indexed.size};
    data_offset = indexed.offset;
  } else {
    timestamps = page(levels_page + data, 0, 0, n);
    data_offset = timestamps.offset;
  }
  std::string numbers;
  for (int32_t i = 0; i < n; ++i) numbers.append(reinterpret_cast<const char*>(&i), 4);
  const Chunk counts = page(numbers, 0, 0, n);

  Compact f;
  f.I32(1, 1).List(2, 12, in_struct ? 4 : 3);
  f.Begin().Binary(4, "schema").I32(5, 2).End();
  if (in_struct) {
    f.Begin().I32(3, 1).Binary(4, "s").I32(5, 1).End();
    f.Begin().I32(1, 3).I32(3, 1).Binary(4, "t").End();
  } else {
    f.Begin().I32(1, 3).I32(3, 1).Binary(4, "start_timestamp").End();
  }
  f.Begin().I32(1, 1).I32(3, 0).Binary(4, "n").End();
  f.I64(3, n).List(4, 12, 1).Begin().List(1, 12, 2);
  const auto column = [&](int32_t type, const std::vector<std::string>& path, const Chunk& c, int64_t data_page,
                          bool optional, bool indexed) {
    f.Begin().I64(2, c.offset).Struct(3).I32(1, type).List(2, 5, 1 + (optional ? 1 : 0) + (indexed ? 1 : 0));
    f.Element(0);
    if (optional) f.Element(3);
    if (indexed) f.Element(8);
    f.List(3, 8, static_cast<int>(path.size()));
    for (const std::string& name : path) f.Element(name);
    f.I32(4, 0).I64(5, n).I64(6, c.size).I64(7, c.size).I64(9, data_page);
    if (indexed) f.I64(11, c.offset);
    f.End().End();
  };
  column(3, in_struct ? std::vector<std::string>{"s", "t"} : std::vector<std::string>{"start_timestamp"}, timestamps,
         data_offset, true, dictionary);
  column(1, {"n"}, counts, counts.offset, false, false);
  f.I64(2, timestamps.size + counts.size).I64(3, n).End();
  f.End();
  const auto footer_length = static_cast<uint32_t>(f.bytes().size());
  file += f.bytes();
  file.append(reinterpret_cast<const char*>(&footer_length), 4);
  file += "PAR1";
  return file;
}

// INT96 timestamps keep their nanoseconds, as timestamp[ns] columns do,
// stored PLAIN or in a dictionary; an instant beyond the 64-bit count of
// nanoseconds keeps its date and time of day; the other columns read as
// before.
TEST_F(RowspillTest, Int96TimestampsKeepTheirNanoseconds) {
  for (const bool dictionary : {false, true}) {
    SCOPED_TRACE(dictionary ? "dictionary" : "plain");
    const std::string file = P("a/int96.parquet");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Int96File({
        Int96(int64_t{45296} * 1000000000 + 789012345, 2460375),  // 2024-03-05 12:34:56.789012345
        Int96(0, 2440588),                                         // the epoch
        std::nullopt,
        Int96(1, 2415021),          // 1900-01-01 00:00:00.000000001
        Int96(500000000, 2086303),  // 1000-01-01 00:00:00.5
    }, dictionary);
    // DuckDB reads the file as one of INT96 timestamps (at microseconds),
    // stored as asked.
    const std::string literal = corlith::parquet::sql_string_literal(file);
    auto seen = corlith::parquet::query_text(
        "SELECT (SELECT type FROM parquet_schema(" + literal + ") WHERE name = 'start_timestamp'), "
        "string_agg(start_timestamp::VARCHAR, ',' ORDER BY n), (SELECT dictionary_page_offset IS NOT NULL FROM "
        "parquet_metadata(" + literal + ") WHERE path_in_schema = 'start_timestamp') FROM read_parquet(" + literal + ")");
    ASSERT_TRUE(seen.is_ok()) << seen.status().text();
    ASSERT_EQ(seen.value().rows.size(), 1u);
    EXPECT_EQ(seen.value().rows[0][0], "INT96");
    EXPECT_EQ(seen.value().rows[0][2], dictionary ? "true" : "false");
    EXPECT_EQ(seen.value().rows[0][1],
              "2024-03-05 12:34:56.789012,1970-01-01 00:00:00,1900-01-01 00:00:00,1000-01-01 00:00:00.5");

    const std::string json =
        "[{\"n\":0,\"start_timestamp\":\"2024-03-05T12:34:56.789012345\"},"
        "{\"n\":1,\"start_timestamp\":\"1970-01-01T00:00:00\"},"
        "{\"n\":2,\"start_timestamp\":null},"
        "{\"n\":3,\"start_timestamp\":\"1900-01-01T00:00:00.000000001\"},"
        "{\"n\":4,\"start_timestamp\":\"1000-01-01T00:00:00.5\"}]\n";
    Output r = Run({"--stdout", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, json);
    // Written next to the file as well.
    r = Run({file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("a/int96.json")), json);
    // The column's type is a timestamp at nanoseconds.
    r = Run({"-s", "--validate-counter-series", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: invalid counter series type for start_timestamp: timestamp[ns]\n");
    fs::remove(P("a/int96.json"));
  }
}

// The Julian day of an INT96 timestamp is signed: days before the Julian
// epoch are instants before it, given (outside the years 0 to 9999) as
// their count of nanoseconds since 1970.
TEST_F(RowspillTest, Int96JulianDaysBeforeTheEpochAreNegative) {
  const std::string file = P("a/early.parquet");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Int96File({
      Int96(5, 0xffffffffU),  // day -1
      Int96(0, 0x80000000U),  // the earliest day
      Int96(0, 1721426),      // 0001-01-01, a year the count is not needed for
  }, false);
  Output r = Run({"--stdout", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"n\":0,\"start_timestamp\":\"-210866889599999999995\"},"
            "{\"n\":1,\"start_timestamp\":\"-185753453990400000000000\"},"
            "{\"n\":2,\"start_timestamp\":\"0001-01-01T00:00:00\"}]\n");
}

// INT96 timestamps inside a struct keep their nanoseconds too.
TEST_F(RowspillTest, Int96TimestampsInsideAStructKeepTheirNanoseconds) {
  for (const bool dictionary : {false, true}) {
    SCOPED_TRACE(dictionary ? "dictionary" : "plain");
    const std::string file = P("a/nested.parquet");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Int96File({
        Int96(int64_t{45296} * 1000000000 + 789012345, 2460375),  // 2024-03-05 12:34:56.789012345
        std::nullopt,
        Int96(1, 2415021),  // 1900-01-01 00:00:00.000000001
    }, dictionary, true);
    // DuckDB reads the member as a timestamp at microseconds.
    const std::string literal = corlith::parquet::sql_string_literal(file);
    auto seen = corlith::parquet::query_text("SELECT string_agg(s.t::VARCHAR, ',' ORDER BY n) FROM read_parquet(" +
                                             literal + ")");
    ASSERT_TRUE(seen.is_ok()) << seen.status().text();
    ASSERT_EQ(seen.value().rows.size(), 1u);
    EXPECT_EQ(seen.value().rows[0][0], "2024-03-05 12:34:56.789012,1900-01-01 00:00:00");
    Output r = Run({"--stdout", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[{\"n\":0,\"s\":{\"t\":\"2024-03-05T12:34:56.789012345\"}},"
              "{\"n\":1,\"s\":{\"t\":null}},"
              "{\"n\":2,\"s\":{\"t\":\"1900-01-01T00:00:00.000000001\"}}]\n");
  }
}

// A file with two columns named "value": DuckDB renames repeated names when
// it writes, so the second name is patched in place (same length).
TEST_F(RowspillTest, RepeatedColumnNames) {
  Copy("SELECT 1 AS start_timestamp, 2 AS end_timestamp, 3 AS device_no, 4 AS thread, 5 AS value, 6 AS valuX",
       P("a/dup.parquet"));
  std::string bytes = ReadAll(P("a/dup.parquet"));
  for (size_t at = bytes.find("valuX"); at != std::string::npos; at = bytes.find("valuX", at)) bytes[at + 4] = 'e';
  std::ofstream(P("a/dup.parquet"), std::ios::binary | std::ios::trunc) << bytes;
  Output r = Run({"--stdout", "--validate-counter-series", P("a/dup.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: counter series requires one value column\n");
  // Rows keep one member per name, with the last column's value.
  EXPECT_EQ(*ConvertText(P("a/dup.parquet")),
            "[{\"device_no\":3,\"end_timestamp\":2,\"start_timestamp\":1,\"thread\":4,\"value\":6}]\n");
}

TEST_F(RowspillTest, WritesNextToTheInputWithMode0600) {
  Copy("SELECT 1 AS x", P("a/b.parquet"));
  Output r = Run({P("a/b.parquet")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadAll(P("a/b.json")), "[{\"x\":1}]\n");
  struct stat st {};
  ASSERT_EQ(::stat(P("a/b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A bare file name is resolved in the working directory.
  fs::remove(P("a/b.json"));
  r = Run({"b.parquet"}, P("a"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(P("a/b.json")));

  // An existing output, also a dangling link, stops the run before any
  // conversion.
  Copy("SELECT 2 AS x", P("a/c.parquet"));
  r = Run({P("a/c.parquet"), P("a/b.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: output path \"" + P("a/b.json") + "\" already exists\n");
  EXPECT_FALSE(fs::exists(P("a/c.json")));
  fs::remove(P("a/b.json"));
  fs::create_symlink(P("nowhere"), P("a/b.json"));
  r = Run({P("a/b.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: output path \"" + P("a/b.json") + "\" already exists\n");
}

// A file or a dangling link that takes the output's name after the last
// look, just before the rename, is kept and the run fails with the same
// message as when the name was taken from the start; no temporary remains.
TEST_F(RowspillTest, AnOutputNameTakenJustBeforeTheRenameIsKept) {
  Copy("SELECT 1 AS x", P("a/b.parquet"));
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"file", [](const std::string& path) { std::ofstream(path) << "theirs"; }},
      {"dangling link", [this](const std::string& path) { fs::create_symlink(P("nowhere"), path); }},
      {"link to a file", [this](const std::string& path) {
         std::ofstream(P("target")) << "theirs";
         fs::create_symlink(P("target"), path);
       }},
  };
  for (const auto& [what, take] : cases) {
    SCOPED_TRACE(what);
    fs::remove(P("a/b.json"));
    fs::remove(P("target"));
    bool traced = false, stopped = false;
    Output r = RunStoppedAtRename(ROWSPILL_BINARY, {P("a/b.parquet")}, lumetra::clitest::IsolatedEnvironment(root_.string()),
                                  P("err"), [&] { take(P("a/b.json")); }, &traced, &stopped);
    if (!traced) {
      GTEST_SKIP() << "this host does not let a test trace its child";
    }
    ASSERT_TRUE(stopped) << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: output path \"" + P("a/b.json") + "\" already exists\n");
    struct stat st {};
    ASSERT_EQ(::lstat(P("a/b.json").c_str(), &st), 0);
    if (what == "file") {
      EXPECT_EQ(ReadAll(P("a/b.json")), "theirs");
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(fs::read_symlink(P("a/b.json")), P(what == "dangling link" ? "nowhere" : "target"));
    }
    if (what == "link to a file") {
      EXPECT_EQ(ReadAll(P("target")), "theirs");
    }
    for (const auto& e : fs::directory_iterator(P("a"))) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
  // Untouched, the same run writes the output.
  fs::remove(P("a/b.json"));
  bool traced = false, stopped = false;
  Output r = RunStoppedAtRename(ROWSPILL_BINARY, {P("a/b.parquet")}, lumetra::clitest::IsolatedEnvironment(root_.string()),
                                P("err"), [] {}, &traced, &stopped);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadAll(P("a/b.json")), "[{\"x\":1}]\n");
}

TEST_F(RowspillTest, CommandLineRules) {
  Copy("SELECT 1 AS x", P("a/b.parquet"));
  fs::create_directories(P("x"));
  fs::create_directories(P("y"));
  Copy("SELECT 1 AS x", P("x/a.parquet"));
  Copy("SELECT 2 AS x", P("y/a.parquet"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "requires at least 1 arg(s), only received 0"},
      {{"-o", P("out"), P("x/a.parquet"), P("y/a.parquet")},
       "multiple input parquet files resolve to the same output path (\"" + P("out/a.json") + "\")"},
      {{"--stdout", "a", "b"}, "the \"--stdout\" flag can only be used with one file to convert; received 2"},
      {{"-o", "d", "--stdout", "a"}, "the \"--output-dir\" and \"--stdout\" flags are mutually exclusive"},
      {{"-o", "", "--stdout", "a"}, "the \"--output-dir\" and \"--stdout\" flags are mutually exclusive"},
      {{"--validate-counter-series", "a"}, "--validate-counter-series requires --stdout"},
      {{P("a")}, "input path \"" + P("a") + "\" is a directory"},
      {{P("missing.parquet")}, "input parquet file \"" + P("missing.parquet") + "\" does not exist"},
      {{"-o", P("a/b.parquet"), P("x/a.parquet")}, "output path \"" + P("a/b.parquet") + "\" is not a directory"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Output r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(P("out/a.json")));
  // -o creates the directory with its missing parents.
  Output r = Run({"-o", P("out/deep"), P("x/a.parquet")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadAll(P("out/deep/a.json")), "[{\"x\":1}]\n");
  // --stdout writes the array to standard output; a missing file fails in
  // the conversion.
  r = Run({"--stdout", P("y/a.parquet")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[{\"x\":2}]\n");
  r = Run({"-s", P("missing.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: open parquet: ", 0), 0u) << r.err;
  // A path with pattern characters names only itself.
  Copy("SELECT 3 AS x", P("a/g[1].parquet"));
  Copy("SELECT 4 AS x", P("a/g1.parquet"));
  r = Run({"--stdout", P("a/g[1].parquet")});
  EXPECT_EQ(r.out, "[{\"x\":3}]\n") << r.err;
}

TEST_F(RowspillTest, FailedConversionLeavesNoOutputOrTemporary) {
  Copy("SELECT 1 AS x", P("a/one.parquet"));
  std::ofstream(P("a/two.parquet")) << "PAR1 this is not a parquet file PAR1";
  Copy("SELECT 3 AS x", P("a/three.parquet"));
  Output r = Run({P("a/one.parquet"), P("a/two.parquet"), P("a/three.parquet")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: error converting input parquet file \"" + P("a/two.parquet") + "\" to JSON: open parquet: ", 0), 0u)
      << r.err;
  EXPECT_TRUE(fs::exists(P("a/one.json")));
  EXPECT_FALSE(fs::exists(P("a/two.json")));
  EXPECT_FALSE(fs::exists(P("a/three.json")));
  for (const auto& e : fs::directory_iterator(P("a"))) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// The copy a file with INT96 timestamps is read through lives in the
// temporary folder under the shared temporary names: what a killed run left
// there goes with the next run that makes one, a live writer's stays, and
// the run leaves none of its own.
TEST_F(RowspillTest, AKilledRunsCopyIsRemovedByTheNext) {
  const std::string file = P("a/int96.parquet");
  std::ofstream(file, std::ios::binary) << Int96File({Int96(0, 2440588), std::nullopt}, false);
  const auto env = lumetra::clitest::IsolatedEnvironment(root_.string());
  const std::string tmp = env.at("TMPDIR");
  const std::string base = "rowspill-copy.parquet";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    util::UniqueFd folder(::open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    const int fd = util::CreateTempAt(folder.get(), base, &name);
    if (fd < 0 || ::write(fd, "PAR1", 4) != 4) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string live = util::TempNameFor(base, static_cast<long>(::getpid()), 7);
  std::ofstream(tmp + "/" + live) << "a copy still being read";
  auto writers = [&] {
    std::vector<long> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(util::TempNameWriter(e.path().filename().string(), base));
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(writers(), (std::vector<long>{std::min<long>(pid, ::getpid()), std::max<long>(pid, ::getpid())}));

  const Output r = Run({"--stdout", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, *ConvertText(file));
  EXPECT_EQ(writers(), std::vector<long>{static_cast<long>(::getpid())});
  EXPECT_EQ(ReadAll(tmp + "/" + live), "a copy still being read");
}

TEST_F(RowspillTest, RetrieveFileName) {
  EXPECT_EQ(retrieveFileName("/a/b.parquet"), "b");
  EXPECT_EQ(retrieveFileName("/a/b.tar.parquet"), "b.tar");
  EXPECT_EQ(retrieveFileName("/a/b"), "b");
  EXPECT_EQ(retrieveFileName("/a/.parquet"), "");
}

// Files of our own writers: the syscall table's time column reads as an
// instant in UTC, and a colquill table converts with its declared columns.
TEST_F(RowspillTest, OwnWritersFiles) {
  std::ofstream(P("a/R")) << "12 1700000000.123456 read(3, \"<x>\", 3) = 3 <0.000010>\n"
                             "12 1700000001.0 close(9) = -1 EBADF (Bad file descriptor)\n";
  RunOptions o;
  o.env = lumetra::clitest::IsolatedEnvironment(root_.string());
  o.scratch = root_.string();
  o.close_stdin = true;
  Output r = RunProgram(SOURCE_BINARY, {"--output", P("a/sys.parquet"), "--raw-output", P("a/R")}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"--stdout", P("a/sys.parquet")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"args\":\"3, \\\"\\u003cx\\u003e\\\", 3\",\"duration_us\":10,\"errno\":null,\"pid\":12,"
            "\"result\":\"3\",\"syscall\":\"read\",\"ts_utc\":\"2023-11-14T22:13:20.123456Z\"},"
            "{\"args\":\"9\",\"duration_us\":null,\"errno\":\"EBADF\",\"pid\":12,"
            "\"result\":\"-1 EBADF (Bad file descriptor)\",\"syscall\":\"close\","
            "\"ts_utc\":\"2023-11-14T22:13:21Z\"}]\n");

  std::string stream = std::string("QUVP\x01\x00\x00\x00\x02\x00", 10);
  stream += std::string("\x01\x00n\x02\x01\x00s\x03", 8);
  stream += std::string("\x01\x00\x00\x00\x00\x00\x20\x00\x02\x00\x00\x00hi", 14);
  o.close_stdin = false;
  o.stdin_data = stream;
  r = RunProgram(COLQUILL_BINARY, {"--output", P("a/cq.parquet")}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"--stdout", P("a/cq.parquet")});
  EXPECT_EQ(r.out, "[{\"n\":9007199254740993,\"s\":\"hi\"}]\n") << r.err;
}

}  // namespace
}  // namespace lumetra::tools::rowspill
