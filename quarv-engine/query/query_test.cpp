/*
 * Runs SQL statements through Execute, QueryViaArrow and the accessor constructors on a real
 * DuckDB session and compares the results, refusals and error texts with fixed expectations. The
 * fixture opens session "s1" for a test and closes it afterwards; tables are made on that
 * session's connection, while client queries reach them through connections of their own. An Arrow
 * result goes from Execute to OpenReader, is drained to bytes and decoded by a separate Arrow
 * reader; row results come through NextChunk until ErrEndOfData(). The stream is closed before its
 * accessor. Tests with threads share flags under a mutex and join the thread before they judge the
 * outcome.
 */
#include "quarv-engine/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/query/sessionguard.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ReadWithArrowJS;
using testing::TestSession;

std::string Text(const Error& e) { return errors::TextOf(e); }

// Runs `sql` with Arrow output and gives the whole stream.
Result<std::string> ArrowBytes(render::Database& db, const std::string& sql, const Context& ctx = Context::Background()) {
  // No session schema is passed, so Execute asks the session's connection where it points;
  // unqualified names in `sql` therefore find the tables a test made with s_->Exec.
  auto t = Execute(ctx, db, sql, kFormatArrowStream, ArrowIPCSettings{}, false);
  if (!t.ok()) return t.error();
  auto* bs = dynamic_cast<ByteStreamTableAccessor*>(t->get());
  EXPECT_NE(bs, nullptr);
  auto r = bs->OpenReader();
  if (!r.ok()) return r.error();
  // The outcome is kept instead of returned at once, so that stream and accessor are closed after
  // a failed read too. Closing the stream first waits for the export task, which reads from the
  // result that the accessor then releases.
  auto all = ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  return all;
}

// Gives a test a fresh session. The name "s1" matters: tests that pass a session schema to Execute
// pass this same id.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = TestSession::Open("s1");
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when the assertion in SetUp failed, and s_ is null then.
    if (s_) s_->Close();
  }
  render::Database& db() { return *s_->Database(); }
  std::shared_ptr<TestSession> s_;
};

// ------------------------------------------------------------------ Arrow

TEST_F(QueryTest, MillionRowsReadBackByTheArrowReader) {
  auto bytes = ArrowBytes(db(), "SELECT * FROM range(1000000)");
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  auto got = ReadWithArrowJS(*bytes, "sum");
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["rows"], 1000000);
  // 0 + 1 + ... + 999999 = 999999 * 1000000 / 2 = 499999500000. The reader hands the sum over as
  // text, so it is compared as a string.
  EXPECT_EQ(got["sum"], "499999500000");
  EXPECT_EQ(got["fields"][0]["name"], "range");
}

TEST_F(QueryTest, EmptyResultIsSchemaAndEndOfStream) {
  auto bytes = ArrowBytes(db(), "SELECT 1::INTEGER AS a, 'x' AS b WHERE false");
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  // The end marker and the prefix of the schema message take 8 bytes apiece, so 16 bytes is the
  // least at which the two checks below look at separate bytes.
  ASSERT_GE(bytes->size(), 16u);
  // An Arrow IPC stream ends with the continuation marker ff ff ff ff and a message length of
  // zero. The explicit length 8 is needed because the literal holds NUL bytes, at which a plain C
  // string would stop.
  EXPECT_EQ(bytes->substr(bytes->size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  EXPECT_EQ(bytes->substr(0, 4), "\xff\xff\xff\xff");
  auto got = ReadWithArrowJS(*bytes);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["rows"], 0);
  ASSERT_EQ(got["fields"].size(), 2u);
  EXPECT_EQ(got["fields"][0]["name"], "a");
  EXPECT_EQ(got["fields"][0]["type"], "Int32");
  EXPECT_EQ(got["fields"][1]["type"], "Utf8");
}

TEST_F(QueryTest, FailureAfterTheFirstBatchIsAReadErrorNotAnEnd) {
  // Row 3000000 lies far behind the first batch, so Execute succeeds and the error comes up while
  // the stream is being read. Were the failure turned into an end-of-stream marker, a client would
  // take the rows so far for the whole result.
  auto t = Execute(Context::Background(), db(),
                   "SELECT CASE WHEN i = 3000000 THEN error('x') ELSE i END FROM range(10000000) t(i)",
                   kFormatArrowStream, ArrowIPCSettings{}, false);
  ASSERT_TRUE(t.ok()) << Text(t.error());
  auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
  ASSERT_TRUE(r.ok());
  auto all = ReadAll(**r);
  ASSERT_FALSE(all.ok()) << "a failing statement must not end the stream cleanly";
  EXPECT_THAT(Text(all.error()), HasSubstr("x"));
  (*r)->Close();
  // The failure has been reported by the read; closing the accessor afterwards still succeeds and
  // does not report it again.
  EXPECT_EQ((*t)->Close(), nullptr);
}

TEST_F(QueryTest, FailingStatementIsWrappedTwice) {
  auto t = Execute(Context::Background(), db(), "SELECT * FROM no_such_table", kFormatArrowStream, ArrowIPCSettings{},
                   false);
  ASSERT_FALSE(t.ok());
  // The doubled prefix is part of the expected text: adding or dropping a level of wrapping on the
  // way out of Execute fails here.
  EXPECT_THAT(Text(t.error()), ::testing::StartsWith("query failed: query failed: "));
  EXPECT_THAT(Text(t.error()), HasSubstr("no_such_table"));
}

// What the log keeps of a failing query: DuckDB's kind of error and where
// it points, the catalogue codes, never a name or value the query holds.
TEST_F(QueryTest, FailureLogTextKeepsKindAndPositionOnly) {
  struct Case {
    std::string sql, expected;
  };
  // Columns count from 1. In the first text "SELECT secret_col FROM " takes 23 characters, so the
  // missing table stands at column 24; in the last, "SELECT * FROM range(3) WHERE " takes 29,
  // which puts the function at 30. The parser error is expected without a position. What must not
  // leak is named secret_ throughout, so one substring test covers all the cases.
  const std::vector<Case> cases = {
      {"SELECT secret_col FROM flat_table", "Catalog Error at line 1, column 24"},
      {"SELECT 1,\n  CAST('secret_val' AS INTEGER)", "Conversion Error at line 2, column 3"},
      {"SELECT 'secret_str' FROM WHERE", "Parser Error"},
      {"SELECT * FROM range(3) WHERE secret_fn(1)", "Catalog Error at line 1, column 30"},
  };
  for (const auto& c : cases) {
    auto t = Execute(Context::Background(), db(), c.sql, kFormatArrowStream, ArrowIPCSettings{}, false);
    ASSERT_FALSE(t.ok()) << c.sql;
    const std::string logged = QueryFailureLogText(t.error());
    EXPECT_EQ(logged, c.expected + "; the query's text is not logged") << Text(t.error());
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("secret"))) << c.sql;
  }
  // The codes of the catalogue messages in the tree, a refusal by the
  // session check with its statement's number; nothing of the texts.
  Error refused = message::WithCause(
      message::New("engine.render.session_query.QUERY_REFUSED"),
      errors::New("session query refused: statement 2: s2.secret_t names the schema \"s2\" of another session"));
  // The code comes from the message and the statement number from the text of its cause; the
  // schema and table names in that same cause must stay out.
  EXPECT_EQ(QueryFailureLogText(refused),
            "refused by the session check in statement 2 (engine.render.session_query.QUERY_REFUSED); the query's "
            "text is not logged");
  // An error with neither a DuckDB kind nor a catalogue code falls back to "query failed". The
  // excerpt begins with "...", so the caret's offset is no column of the query, and just the line
  // is expected.
  EXPECT_EQ(QueryFailureLogText(errors::New("LINE 1: ...secret_a FROM t\n                ^")),
            "query failed at line 1; the query's text is not logged");
  EXPECT_EQ(QueryFailureLogText(nullptr), "");
}

// The read-only check parses the whole text as well: a client's text is
// bounded in size and tokens before it, as before its statements are read.
TEST_F(QueryTest, ReadOnlyClientTextsAreBoundedBeforeTheyAreParsed) {
  // The loop stops within 64 bytes of 1 MiB, which leaves room for the second statement: the text
  // ends up 1048522 bytes long with about a million tokens. It thus puts load on the token bound,
  // while the other text, blanks one byte over kMaxSessionQueryBytes, goes for the size bound.
  std::string sql = "SELECT 1";
  while (sql.size() + 64 < (size_t{1} << 20)) sql += ",1";
  // Two statements: the read-only check would refuse them only after it
  // parsed them all.
  sql += "; SELECT 2";
  for (const std::string& text : {sql, std::string(kMaxSessionQueryBytes + 1, ' ')}) {
    // With read_only and the session schema "s1", the SELECT test is made by the session's
    // statement check, so this is the path whose bounds are tested.
    auto t = Execute(Context::Background(), db(), text, kFormatArrowStream, ArrowIPCSettings{}, true, "s1");
    ASSERT_FALSE(t.ok());
    auto m = message::IsMessage(t.error());
    ASSERT_NE(m, nullptr) << Text(t.error());
    EXPECT_THAT(m->Code(), ::testing::AnyOf("engine.render.session_query.QUERY_TOO_COMPLEX",
                                            "engine.render.session_query.QUERY_TOO_LONG"));
  }
  // Within the bounds, the read-only check answers as before.
  auto two = Execute(Context::Background(), db(), "SELECT 1; SELECT 2", kFormatArrowStream, ArrowIPCSettings{}, true,
                     "s1");
  ASSERT_FALSE(two.ok());
  EXPECT_THAT(Text(two.error()), HasSubstr("expected one SELECT statement"));
}

// A session's read-only text is tested on the parse its statement check
// makes: the test needs nothing of the session's own connection, so a
// read-only query answers while a render holds that connection, and each
// refusal keeps the read-only message with its reason.
TEST_F(QueryTest, ASessionsReadOnlyTestIsTheStatementCheck) {
  s_->Exec("CREATE TABLE t AS SELECT 1 AS a");
  struct Case {
    const char* sql;
    const char* cause;
  };
  // The empty text counts as zero statements and is refused. EXPLAIN ANALYZE is refused although a
  // SELECT follows, since it is judged by the word it begins with. Texts that do not parse are
  // expected to carry the read-only code as well, with the parse failure as the reason.
  const std::vector<Case> refused = {
      {"SELECT 1; SELECT 2", "expected one SELECT statement, found 2"},
      {"", "expected one SELECT statement, found 0"},
      {"INSERT INTO t VALUES (2)", "expected one SELECT statement, found one that begins with INSERT"},
      {"CREATE TABLE u AS SELECT 1", "expected one SELECT statement, found one that begins with CREATE"},
      {"EXPLAIN ANALYZE SELECT 1", "expected one SELECT statement, found one that begins with EXPLAIN"},
      {"SET threads = 1", "begins with SET"},
      {"SELECT 'a", "the query has a string that does not end"},
      {"SELECT FROM WHERE", "syntax error"},
  };
  for (const auto& c : refused) {
    auto t = Execute(Context::Background(), db(), c.sql, kFormatProtobufStruct, ProtobufStructSettings{}, true, "s1");
    ASSERT_FALSE(t.ok()) << c.sql;
    auto m = message::IsMessage(t.error());
    ASSERT_NE(m, nullptr) << c.sql << ": " << Text(t.error());
    EXPECT_EQ(m->Code(), "engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED") << c.sql;
    EXPECT_THAT(Text(t.error()), HasSubstr(c.cause)) << c.sql;
  }
  // Still the one row of the CREATE: the refused INSERT did not run.
  auto rows = db().Conn()->Query(Context::Background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Scalar(), "1");

  // The session's connection is held (as a render holds it) until the
  // read-only query has answered, or for a minute.
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by mu. `held` tells the test that the connection is taken,
  // `answered` tells the holder to let go, and `released` records that the holder has let go, be
  // it on the signal or after its minute.
  bool answered = false, held = false, released = false;
  std::thread holder([&] {
    (void)db().Conn()->WithNative([&](duckdb_connection) -> Error {
      std::unique_lock lk(mu);
      held = true;
      cv.notify_all();
      // Waiting gives up mu, so the test can set `answered` while the connection stays held. The
      // limit turns a deadlock into a failure: if Execute does wait for this connection, the
      // holder lets go after a minute, Execute then returns, and `released` is found true.
      cv.wait_for(lk, std::chrono::minutes(1), [&] { return answered; });
      released = true;
      return nullptr;
    });
  });
  {
    std::unique_lock lk(mu);
    // Without this wait, Execute could run before the holder has the connection, and the test
    // would pass without proving anything.
    cv.wait(lk, [&] { return held; });
  }
  // The schema has to be given here: with an empty one, Execute would ask the session's connection
  // where it points, and that connection is held.
  auto t = Execute(Context::Background(), db(), "SELECT a FROM t", kFormatNativeRows, NativeRowSettings{}, true, "s1");
  bool was_released = false;
  {
    std::lock_guard lk(mu);
    // `released` must be read before `answered` is set, under one lock. Once `answered` is true
    // the holder sets `released` itself, and the flag would no longer tell a query that waited
    // from one that did not.
    was_released = released;
    answered = true;
  }
  cv.notify_all();
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the process, and the holder refers to locals of this function.
  holder.join();
  ASSERT_TRUE(t.ok()) << Text(t.error());
  EXPECT_FALSE(was_released) << "the read-only query waited for the session's connection";
  auto chunk = dynamic_cast<NativeRowTableAccessor&>(**t).NextChunk();
  ASSERT_TRUE(chunk.ok()) << Text(chunk.error());
  EXPECT_EQ((*chunk)[0]["a"], NativeValue{int64_t{1}});
  (*t)->Close();
}

TEST_F(QueryTest, AccessorDescribesColumns) {
  auto t = Execute(Context::Background(), db(), "SELECT 1 AS a, 2 AS b, 3 AS c", kFormatArrowStream,
                   ArrowIPCSettings{}, false);
  ASSERT_TRUE(t.ok());
  // The columns are known as soon as Execute returns, before a reader is opened.
  EXPECT_EQ((*t)->ColumnCount(), 3u);
  EXPECT_EQ((*t)->Column(1).Name, "b");
  EXPECT_EQ((*t)->Format(), kFormatArrowStream);
  // Closing without reading releases everything.
  EXPECT_EQ((*t)->Close(), nullptr);
}

TEST_F(QueryTest, ClosingMidStreamStopsTheExport) {
  // 100 million 64-bit values come to some 800 MB, so after a single read of at most 64 KiB the
  // export is still far from its end when the stream is closed.
  auto t = Execute(Context::Background(), db(), "SELECT * FROM range(100000000)", kFormatArrowStream,
                   ArrowIPCSettings{}, false);
  ASSERT_TRUE(t.ok());
  auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
  ASSERT_TRUE(r.ok());
  std::string buf(1 << 16, '\0');
  ASSERT_TRUE((*r)->Read(buf.data(), buf.size()).ok());
  // Closing interrupts the statement and waits for the export task. The interruption is the
  // caller's own wish, so it must not come back as an error here or from the accessor.
  EXPECT_EQ((*r)->Close(), nullptr);
  EXPECT_EQ((*t)->Close(), nullptr);
  // The session's own connection still works.
  auto rows = db().Conn()->Query(Context::Background(), "SELECT 42");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Scalar(), "42");
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// One row of values, many of them negative, near a type's limit or beyond ASCII, and one row of
// NULLs. The INSERT lists one NULL per column, 29 in all, so a column added above needs another
// NULL there and a case in the test below, or its value goes unchecked.
constexpr const char* kAllTypesTable = R"SQL(
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE all_types AS SELECT
  true AS c_bool, -5::TINYINT AS c_tinyint, -300::SMALLINT AS c_smallint, -70000::INTEGER AS c_integer,
  -5000000000::BIGINT AS c_bigint, 200::UTINYINT AS c_utinyint, 60000::USMALLINT AS c_usmallint,
  4000000000::UINTEGER AS c_uinteger, 18000000000000000000::UBIGINT AS c_ubigint,
  -170141183460469231731687303715884105727::HUGEINT AS c_hugeint, 340282366920938463463374607431768211455::UHUGEINT AS c_uhugeint,
  1.5::FLOAT AS c_float, -2.25::DOUBLE AS c_double, 12345.678::DECIMAL(18,3) AS c_dec18,
  -1234567890123456789012345678.0123456789::DECIMAL(38,10) AS c_dec38, 'grüße 日本' AS c_varchar,
  '\xAA\x00\xFF'::BLOB AS c_blob, DATE '2024-02-29' AS c_date, TIME '13:14:15.123456' AS c_time,
  TIMESTAMP '2020-01-02 03:04:05.123456' AS c_timestamp, TIMESTAMPTZ '2020-01-02 03:04:05+00' AS c_timestamptz,
  TIMESTAMP_NS '2020-01-02 03:04:05.123456789' AS c_timestamp_ns, INTERVAL '1 month 2 days 3 seconds' AS c_interval,
  '12345678-1234-5678-9abc-def012345678'::UUID AS c_uuid, [1, 2, NULL]::INTEGER[] AS c_list,
  [7, 8]::INTEGER[2] AS c_array, {'a': 1, 'b': 'x'} AS c_struct, MAP {'k1': 10, 'k2': 20} AS c_map,
  'happy'::mood AS c_enum;
INSERT INTO all_types SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL;
)SQL";

// The four little-endian 32-bit words of a 128-bit two's complement value,
// as the reader shows decimals and HUGEINT.
nlohmann::json Words(const std::string& decimal_digits) {
  // Takes the unscaled digits with an optional leading minus and no decimal point: 12345.678 with
  // scale 3 is passed as "12345678". Characters are not checked, so a point would be worked into
  // the number as if it were a digit.
  bool neg = decimal_digits[0] == '-';
  unsigned __int128 v = 0;
  for (char c : decimal_digits.substr(neg ? 1 : 0)) v = v * 10 + static_cast<unsigned>(c - '0');
  // Negation in two's complement on the unsigned type, where wrapping is well defined. "-1" gives
  // v = 1, then ~1 + 1, which is all bits set: four words of 4294967295.
  if (neg) v = ~v + 1;
  nlohmann::json out = nlohmann::json::array();
  // Lowest word first; the cast keeps the low 32 bits of the shifted value. "5" gives 5, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint32_t>(v >> (32 * i)));
  return out;
}

TEST_F(QueryTest, EveryExportedTypeReadsBackByTheArrowReader) {
  s_->Exec(kAllTypesTable);
  // The sort fixes the order the checks rely on: the row with c_bool = true is row 0 and the NULL
  // row is row 1.
  auto bytes = ArrowBytes(db(), "SELECT * FROM all_types ORDER BY c_bool NULLS LAST");
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  auto got = ReadWithArrowJS(*bytes);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_EQ(got["rows"], 2);

  // The reader's view of each column's type and first-row value.
  struct Case {
    const char* column;
    const char* type;
    nlohmann::json value;
  };
  // 64-bit integers are expected as text, narrower ones as numbers. c_time is microseconds since
  // midnight: 13:14:15 is 47655 seconds, hence 47655123456. Timestamps are milliseconds in a
  // double; near 1.6e12 neighbouring doubles lie about 0.00024 apart, so the .456789 of
  // c_timestamp_ns comes back as .4568. The value of c_interval shows neither its days nor its
  // seconds, which is why its raw words are checked after the loop.
  const std::vector<Case> cases = {
      {"c_bool", "Bool", true},
      {"c_tinyint", "Int8", -5},
      {"c_smallint", "Int16", -300},
      {"c_integer", "Int32", -70000},
      {"c_bigint", "Int64", "-5000000000"},
      {"c_utinyint", "Uint8", 200},
      {"c_usmallint", "Uint16", 60000},
      {"c_uinteger", "Uint32", 4000000000u},
      {"c_ubigint", "Uint64", "18000000000000000000"},
      {"c_hugeint", "Decimal[38e0]", Words("-170141183460469231731687303715884105727")},
      {"c_float", "Float32", 1.5},
      {"c_double", "Float64", -2.25},
      {"c_dec18", "Decimal[18e+3]", Words("12345678")},
      {"c_dec38", "Decimal[38e+10]", Words("-12345678901234567890123456780123456789")},
      {"c_varchar", "Utf8", "grüße 日本"},
      {"c_blob", "Binary", "aa00ff"},
      {"c_date", "Date32<DAY>", 1709164800000},  // 2024-02-29 in ms
      {"c_time", "Time64<MICROSECOND>", "47655123456"},
      {"c_timestamp", "Timestamp<MICROSECOND>", 1577934245123.456},
      {"c_timestamptz", "Timestamp<MICROSECOND, Etc/UTC>", 1577934245000},
      {"c_timestamp_ns", "Timestamp<NANOSECOND>", 1577934245123.4568},
      {"c_interval", "Interval<MONTH_DAY_NANO>", nlohmann::json::array({0, 1})},
      {"c_uuid", "Utf8", "12345678-1234-5678-9abc-def012345678"},
      {"c_list", "List<Int32>", nlohmann::json::array({1, 2, nullptr})},
      {"c_array", "FixedSizeList[2]<Int32>", nlohmann::json::array({7, 8})},
      {"c_struct", "Struct<{a:Int32, b:Utf8}>", {{"a", 1}, {"b", "x"}}},
      {"c_map", "Map<{key:Utf8, value:Int32}>", {{"k1", 10}, {"k2", 20}}},
      {"c_enum", "Dictionary<Uint8, Utf8>", "happy"},
  };
  // Looked up by name, so the cases need not follow the column order. A column missing from the
  // result yields an empty type and fails the comparison.
  std::map<std::string, std::string> types;
  for (const auto& f : got["fields"]) types[f["name"]] = f["type"];
  for (const auto& c : cases) {
    EXPECT_EQ(types[c.column], c.type) << c.column;
    EXPECT_EQ(got["values"][0][c.column], c.value) << c.column;
    EXPECT_TRUE(got["values"][1][c.column].is_null()) << c.column << " of the all-NULL row";
  }
  // UHUGEINT travels as 16 raw little-endian bytes.
  EXPECT_EQ(got["values"][0]["c_uhugeint"], std::string(32, 'f'));
  // months 1, days 2, nanoseconds 3e9 (two signed words); the NULL row's
  // slot is undefined.
  const uint64_t nanos = 3000000000ULL;
  // Row 0 takes the first four 32-bit words of the column's buffer: months, days, then the low and
  // the high half of the nanoseconds.
  auto raw = got["raw"]["c_interval"][0];
  ASSERT_GE(raw.size(), 4u);
  // 3000000000 exceeds the largest signed 32-bit value, 2147483647, so its low word reads as
  // 3000000000 - 4294967296 = -1294967296 and the high word is 0. The casts bring the expected
  // value into that same signed form.
  EXPECT_EQ(nlohmann::json::array({raw[0], raw[1], raw[2], raw[3]}),
            nlohmann::json::array({1, 2, static_cast<int32_t>(static_cast<uint32_t>(nanos)),
                                   static_cast<int32_t>(nanos >> 32)}));
}

TEST_F(QueryTest, EnumOverManyBatchesKeepsItsDictionary) {
  s_->Exec("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
  // Ten thousand rows are more than one DuckDB vector of 2048, so the dictionary has to hold
  // across batches. DuckDB lists count from 1, hence i % 3 + 1: row 8 gives 'happy', and row 14 is
  // NULL because 14 % 7 = 0. The ORDER BY makes i equal to the row number that the loop below
  // uses.
  auto bytes = ArrowBytes(db(),
                          "SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE (['sad','ok','happy'])[i % 3 + 1]::mood END AS m "
                          "FROM range(10000) t(i) ORDER BY i");
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  auto got = ReadWithArrowJS(*bytes);
  ASSERT_FALSE(got.contains("error")) << got.dump().substr(0, 500);
  ASSERT_EQ(got["rows"], 10000);
  const char* names[] = {"sad", "ok", "happy"};
  for (int i = 0; i < 10000; ++i) {
    nlohmann::json want = i % 7 == 0 ? nlohmann::json(nullptr) : nlohmann::json(names[i % 3]);
    ASSERT_EQ(got["values"][i]["m"], want) << "row " << i;
  }
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

constexpr const char* kReadOnlyKey = "engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED";

// ------------------------------------------------------------------ read-only test

TEST_F(QueryTest, ReadOnlyTestRefusesAllButOneSelect) {
  // No session schema is given in this test, so the refusals come from ValidateReadOnlySQL and not
  // from the session's statement check; the reasons are worded differently there.
  s_->Exec("CREATE TABLE t AS SELECT 1 AS a");
  struct Case {
    const char* sql;
    const char* cause;  // null: any cause
  };
  const std::vector<Case> refused = {
      {"SELECT 1; SELECT 2", "expected one SELECT statement, found 2"},
      {"INSERT INTO t VALUES (2)", "Only SELECT statements can be serialized to json!"},
      {"CREATE TABLE u (x INTEGER)", nullptr},
      {"COPY t TO '/tmp/never-written.csv'", nullptr},
      {"SET threads = 1", nullptr},
      {"ATTACH ':memory:' AS other", nullptr},
  };
  for (const auto& c : refused) {
    // The refusal must not depend on the result format, so every statement is tried with two of
    // them.
    for (const char* format : {kFormatArrowStream, kFormatProtobufStruct}) {
      // The settings variant must hold the alternative that belongs to the format. Comparing
      // through std::string compares the characters; two const char* would compare addresses.
      FormatSettings settings = std::string(format) == kFormatArrowStream ? FormatSettings{ArrowIPCSettings{}}
                                                                           : FormatSettings{ProtobufStructSettings{}};
      auto t = Execute(Context::Background(), db(), c.sql, format, settings, true);
      ASSERT_FALSE(t.ok()) << c.sql;
      auto m = message::IsMessage(t.error());
      ASSERT_NE(m, nullptr) << c.sql;
      EXPECT_EQ(m->Code(), kReadOnlyKey) << c.sql;
      // Where a cause is given, the whole text is compared, code and reason, so nothing else may
      // be wrapped around the refusal.
      if (c.cause != nullptr) { EXPECT_EQ(Text(t.error()), std::string(kReadOnlyKey) + ": " + c.cause) << c.sql; }
    }
  }
  // Nothing refused ran.
  auto rows = db().Conn()->Query(Context::Background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Scalar(), "1");

  // One SELECT passes and runs.
  auto ok = Execute(Context::Background(), db(), "SELECT a FROM t", kFormatNativeRows, NativeRowSettings{}, true);
  ASSERT_TRUE(ok.ok()) << Text(ok.error());
  auto chunk = dynamic_cast<NativeRowTableAccessor&>(**ok).NextChunk();
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ((*chunk)[0]["a"], NativeValue{int64_t{1}});
  (*ok)->Close();

  // Without the flag any statement runs.
  auto ins = Execute(Context::Background(), db(), "INSERT INTO t VALUES (2)", kFormatArrowStream, ArrowIPCSettings{},
                     false);
  ASSERT_TRUE(ins.ok()) << Text(ins.error());
  auto r = dynamic_cast<ByteStreamTableAccessor&>(**ins).OpenReader();
  ASSERT_TRUE(r.ok());
  // An INSERT has a result too. Reading it to its end makes sure that the statement has finished
  // before the rows are counted.
  ASSERT_TRUE(ReadAll(**r).ok());
  (*r)->Close();
  (*ins)->Close();
  rows = db().Conn()->Query(Context::Background(), "SELECT count(*) FROM t");
  // The insert ran on the query's own connection, yet the session's connection sees its row: both
  // work on the same schema.
  EXPECT_EQ(rows->Scalar(), "2");
}

TEST_F(QueryTest, UnknownFormatAndTheOrderOfChecks) {
  auto t = Execute(Context::Background(), db(), "SELECT 1", "text/csv", ArrowIPCSettings{}, false);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(Text(t.error()), "unsupported format: 'text/csv'");
  // Both the statement and the format are bad here. The read-only code shows that the statement is
  // tested before the format is looked at.
  t = Execute(Context::Background(), db(), "DELETE FROM nowhere", "text/csv", ArrowIPCSettings{}, true);
  ASSERT_FALSE(t.ok());
  ASSERT_NE(message::IsMessage(t.error()), nullptr);
  EXPECT_EQ(message::IsMessage(t.error())->Code(), kReadOnlyKey);

  auto o = ExecuteOptionsForFormat(kFormatProtobufStruct);
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->ReadOnly);
  // 0 stands for the default, which is 64 rows for this format.
  EXPECT_EQ(std::get<ProtobufStructSettings>(o->Settings).RowsPerBatch, 0);
  EXPECT_TRUE(std::holds_alternative<ArrowIPCSettings>(ExecuteOptionsForFormat(kFormatArrowStream)->Settings));
  // The same refusal from Execute above has no "query failed: " in front; here the prefix is
  // expected.
  EXPECT_EQ(Text(ExecuteOptionsForFormat("text/csv").error()), "query failed: unsupported format: 'text/csv'");
}

TEST_F(QueryTest, ReadOnlyTestGivesTheContextErrorWhenCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context has ended before the check begins. Its own error must come back, not the read-only
  // message, so that a caller can tell a cancelled request from a refused statement.
  Error err = ValidateReadOnlySQL(ctx, db(), "SELECT 1");
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << Text(err);
}

// ------------------------------------------------------------------ native and struct rows

// All chunk sizes of an accessor until the end.
template <typename A>
std::vector<size_t> ChunkSizes(A& a) {
  std::vector<size_t> sizes;
  // The bound keeps an accessor that never signals its end from hanging the test. An error other
  // than the end signal is recorded as a failure and stops the loop as well.
  for (int guard = 0; guard < 1000; ++guard) {
    auto c = a.NextChunk();
    if (!c.ok()) {
      EXPECT_EQ(c.error(), ErrEndOfData()) << Text(c.error());
      break;
    }
    sizes.push_back(c->size());
  }
  // The end stays the end.
  EXPECT_EQ(a.NextChunk().error(), ErrEndOfData());
  return sizes;
}

TEST_F(QueryTest, RowChunksFollowTheBatchSize) {
  struct Case {
    std::string format;
    int64_t per_batch;
    int rows;
    std::vector<size_t> want;
  };
  // 5000 rows at the default of 4096 give 4096 + 904, and a negative size means the default too.
  // When the rows fill the last chunk exactly, as with 7 of 7, no empty chunk follows. An empty
  // result gives the end on the first call. 130 rows at the default of 64 give 64 + 64 + 2.
  const std::vector<Case> cases = {
      {kFormatNativeRows, 0, 5000, {4096, 904}},
      {kFormatNativeRows, -3, 10, {10}},
      {kFormatNativeRows, 7, 7, {7}},
      {kFormatNativeRows, 3, 0, {}},
      {kFormatProtobufStruct, 0, 130, {64, 64, 2}},
      {kFormatProtobufStruct, 5, 5, {5}},
  };
  for (const auto& c : cases) {
    std::string sql = "SELECT i::BIGINT AS i FROM range(" + std::to_string(c.rows) + ") t(i)";
    if (c.format == kFormatNativeRows) {
      auto a = NewNativeRowTableAccessor(Context::Background(), db(), sql, c.per_batch);
      ASSERT_TRUE(a.ok()) << Text(a.error());
      EXPECT_EQ(ChunkSizes(**a), c.want) << c.per_batch << " " << c.rows;
      EXPECT_EQ((*a)->Format(), kFormatNativeRows);
      (*a)->Close();
    } else {
      auto a = NewProtoStructTableAccessor(Context::Background(), db(), sql, c.per_batch);
      ASSERT_TRUE(a.ok()) << Text(a.error());
      EXPECT_EQ(ChunkSizes(**a), c.want) << c.per_batch << " " << c.rows;
      EXPECT_EQ((*a)->Format(), kFormatProtobufStruct);
      (*a)->Close();
    }
  }
}

// The single row of `sql` in native form, or the row's error.
Result<NativeRow> OneRow(render::Database& db, const std::string& sql) {
  auto a = NewNativeRowTableAccessor(Context::Background(), db, sql, 0);
  if (!a.ok()) return a.error();
  // The chunk is held by value, so it stays usable after the accessor is closed, and closing
  // before the check covers the failing case too. An empty result arrives as the error
  // ErrEndOfData(), not as an empty chunk.
  auto c = (*a)->NextChunk();
  (*a)->Close();
  if (!c.ok()) return c.error();
  EXPECT_EQ(c->size(), 1u);
  return c->at(0);
}

TEST_F(QueryTest, NativeRowValuesByColumnType) {
  auto row = OneRow(db(),
                    "SELECT 1::INTEGER AS i, 2::BIGINT AS b, 3::HUGEINT AS h, 4::UINTEGER AS u, true AS t, 1.5::DOUBLE "
                    "AS d, 'x' AS s, NULL AS n, NULL::BIGINT AS nb, [1, 2]::BIGINT[] AS lb, [0.5]::DOUBLE[] AS ld, "
                    "['a', NULL] AS ls, TIMESTAMP '2020-01-02 03:04:05.120' AS ts, "
                    "TIMESTAMP '2020-01-02 03:04:05' AS ts0, TIMESTAMPTZ '1969-12-31 23:59:59.5+00' AS tz, "
                    "'12345678-1234-5678-9abc-def012345678'::UUID AS id, -9223372036854775808::HUGEINT AS hmin");
  ASSERT_TRUE(row.ok()) << Text(row.error());
  // NULL is the empty alternative, whether or not the column has a type. Timestamps come out in
  // UTC form with trailing zeros of the fraction dropped: .120 becomes .12, and a whole second has
  // no fraction. The 1969 value is half a second before the epoch, so seconds must be rounded
  // down, not towards zero. INT64_MIN is the lowest HUGEINT that still fits.
  const NativeRow want = {
      {"i", {int64_t{1}}},
      {"b", {int64_t{2}}},
      {"h", {int64_t{3}}},
      {"u", {int64_t{4}}},
      {"t", {true}},
      {"d", {1.5}},
      {"s", {std::string("x")}},
      {"n", {}},
      {"nb", {}},
      {"lb", {NativeList{{int64_t{1}}, {int64_t{2}}}}},
      {"ld", {NativeList{{0.5}}}},
      {"ls", {NativeList{{std::string("a")}, {}}}},
      {"ts", {std::string("2020-01-02T03:04:05.12Z")}},
      {"ts0", {std::string("2020-01-02T03:04:05Z")}},
      {"tz", {std::string("1969-12-31T23:59:59.5Z")}},
      {"id", {std::string("12345678-1234-5678-9abc-def012345678")}},
      {"hmin", {int64_t{INT64_MIN}}},
  };
  // Equality covers the type as well as the value: int64_t 1 and double 1.0 are different
  // alternatives. Comparing whole maps also catches a column too many.
  EXPECT_EQ(*row, want);
}

TEST_F(QueryTest, NativeRowFailuresAndDuplicateNames) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // These statements run; it is the conversion of the first row that fails, hence "failed to read
  // row". 1 << 70 lies beyond the signed 64-bit limit of 2^63 - 1 and is refused, not cut off.
  // FLOAT is refused although DOUBLE is accepted.
  const std::vector<Case> cases = {
      {"SELECT DATE '2020-01-01' AS d", "failed to read row: unsupported database column type 'DATE'"},
      {"SELECT 1::HUGEINT << 70 AS h", "failed to read row: HUGEINT value out of the signed 64-bit range"},
      {"SELECT 1.5::FLOAT AS f", "failed to read row: unsupported database column type 'FLOAT'"},
  };
  for (const auto& c : cases) {
    auto row = OneRow(db(), c.sql);
    ASSERT_FALSE(row.ok()) << c.sql;
    EXPECT_EQ(Text(row.error()), c.error);
  }
  // An empty result never reaches the conversion.
  auto a = NewNativeRowTableAccessor(Context::Background(), db(), "SELECT DATE '2020-01-01' AS d WHERE false", 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->NextChunk().error(), ErrEndOfData());
  EXPECT_EQ((*a)->ColumnCount(), 1u);
  EXPECT_EQ((*a)->Column(0).Name, "d");
  (*a)->Close();

  auto dup = OneRow(db(), "SELECT 1 AS x, 2 AS x");
  ASSERT_TRUE(dup.ok());
  // A row is a map keyed by column name, so of two columns with the same name the later value
  // remains.
  EXPECT_EQ(dup->at("x"), NativeValue{int64_t{2}});

  auto bad = NewNativeRowTableAccessor(Context::Background(), db(), "SELECT * FROM nowhere", 0);
  ASSERT_FALSE(bad.ok());
  // A statement that cannot run fails when the accessor is made, and this error quotes the
  // client's text in full.
  EXPECT_THAT(Text(bad.error()), ::testing::StartsWith("failed to execute query 'SELECT * FROM nowhere': "));
}

TEST_F(QueryTest, StructRowsConvertValues) {
  auto a = NewProtoStructTableAccessor(Context::Background(), db(),
                                       "SELECT 9007199254740993::BIGINT AS big, NULL AS n, 'é' AS s, true AS t, "
                                       "[1, 2]::BIGINT[] AS l",
                                       0);
  ASSERT_TRUE(a.ok());
  auto c = (*a)->NextChunk();
  ASSERT_TRUE(c.ok()) << Text(c.error());
  ASSERT_EQ(c->size(), 1u);
  const auto& f = (*c)[0].fields();
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; it rounds to 2^53.
  // Struct numbers are doubles, so larger integers lose digits in this format.
  EXPECT_EQ(f.at("big").number_value(), 9007199254740992.0);  // a double, as the conversion promises
  EXPECT_TRUE(f.at("n").has_null_value());
  EXPECT_EQ(f.at("s").string_value(), "é");
  EXPECT_TRUE(f.at("t").bool_value());
  ASSERT_EQ(f.at("l").list_value().values_size(), 2);
  EXPECT_EQ(f.at("l").list_value().values(1).number_value(), 2.0);
  (*a)->Close();

}

// ------------------------------------------------------------------ isolation and concurrency

TEST_F(QueryTest, InterleavedQueriesOnOneSessionEachReadEverything) {
  auto open = [&]() -> std::pair<std::unique_ptr<TableAccessorCloser>, std::unique_ptr<ByteStream>> {
    // At 8 bytes a row each result is about 80 MB, so with reads of at most 1 MiB both streams
    // stay open over many rounds of the loop below.
    auto t = Execute(Context::Background(), db(), "SELECT * FROM range(10000000)", kFormatArrowStream,
                     ArrowIPCSettings{}, false);
    EXPECT_TRUE(t.ok());
    auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
    EXPECT_TRUE(r.ok());
    return {std::move(*t), std::move(*r)};
  };
  auto [t1, r1] = open();
  auto [t2, r2] = open();
  std::string a, b;
  std::string buf(1 << 20, '\0');
  bool end1 = false, end2 = false;
  int natives = 0;
  while (!end1 || !end2) {
    // The tuples hold pointers, so that marking an end or appending bytes changes the variables
    // outside the loop and not copies.
    for (auto [r, out, end] : {std::tuple{r1.get(), &a, &end1}, std::tuple{r2.get(), &b, &end2}}) {
      if (*end) continue;
      auto n = r->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << Text(n.error());
      // A successful read of zero bytes is the end of the stream; a failure would have come as an
      // error just before.
      if (*n == 0) *end = true;
      out->append(buf.data(), *n);
    }
    // In the first five rounds a third query runs to completion while both streams are open. On a
    // shared connection, that statement would end their results.
    if (natives < 5) {
      auto row = OneRow(db(), "SELECT 7::BIGINT AS v");
      ASSERT_TRUE(row.ok());
      ++natives;
    }
  }
  r1->Close();
  r2->Close();
  t1->Close();
  t2->Close();
  for (const std::string* s : {&a, &b}) {
    auto got = ReadWithArrowJS(*s, "sum");
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["rows"], 10000000);
    // 9999999 * 10000000 / 2 = 49999995000000; a lost or repeated batch would change the sum or
    // the row count.
    EXPECT_EQ(got["sum"], "49999995000000");
  }
}

TEST_F(QueryTest, ClientStatementsCannotMoveTheSession) {
  s_->Exec("CREATE TABLE mine AS SELECT 5::BIGINT AS v");
  // Moving the query's own connection is refused; an open transaction ends
  // with the query's connection.
  for (const char* hostile : {"USE memory", "SET search_path = 'memory.main'", "BEGIN TRANSACTION"}) {
    auto t = Execute(Context::Background(), db(), hostile, kFormatNativeRows, NativeRowSettings{}, false);
    // BEGIN is let through, since its transaction lives on the query's connection and ends when
    // the accessor closes that connection. The other two are refused before they run.
    if (std::string(hostile).rfind("BEGIN", 0) == 0) {
      ASSERT_TRUE(t.ok()) << hostile << ": " << Text(t.error());
      (void)dynamic_cast<NativeRowTableAccessor&>(**t).NextChunk();
      (*t)->Close();
    } else {
      ASSERT_FALSE(t.ok()) << hostile;
      EXPECT_NE(Text(t.error()).find("session query refused: "), std::string::npos) << Text(t.error());
    }
    // The table is named without a schema, so the lookup fails if the statement before it has
    // moved the session elsewhere.
    auto row = OneRow(db(), "SELECT v FROM mine");
    ASSERT_TRUE(row.ok()) << hostile << ": " << Text(row.error());
    EXPECT_EQ(row->at("v"), NativeValue{int64_t{5}});
  }
}

// A scalar function that records the query context it finds at bind time
// and waits, at execution, until that context ends (bounded).
struct ProbeState {
  // Guards the fields below, which are shared by DuckDB's threads, the cancelling thread and the
  // test.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Context> found;
  bool started = false;
  bool saw_end = false;
};
// DuckDB's C interface takes plain function pointers, which cannot capture the test's state. The
// pointer must be set before a query calls the function, and it refers to a local of the test,
// which clears it at the end.
ProbeState* g_probe = nullptr;

void ProbeBind(duckdb_bind_info info) {
  duckdb_client_context cc = nullptr;
  duckdb_scalar_function_get_client_context(info, &cc);
  auto ctx = QueryContextForClientContext(cc);
  // The client context obtained above belongs to this function and must be destroyed here; the
  // query's context has been fetched by then. If none was registered, `found` stays empty and the
  // test reports it.
  duckdb_destroy_client_context(&cc);
  std::lock_guard lk(g_probe->mu);
  g_probe->found = ctx;
}

void ProbeRun(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  std::optional<Context> ctx;
  {
    std::lock_guard lk(g_probe->mu);
    ctx = g_probe->found;
    g_probe->started = true;
    g_probe->cv.notify_all();
  }
  // The wait runs on a copy and without the lock: the cancelling thread needs mu to see `started`,
  // and with mu held here it could not cancel until the 30 seconds were over. With no context
  // found, the function does not wait and records false.
  bool ended = ctx && ctx->WaitFor(std::chrono::seconds(30));
  {
    std::lock_guard lk(g_probe->mu);
    g_probe->saw_end = ended;
  }
  auto* out = static_cast<int64_t*>(duckdb_vector_get_data(output));
  // DuckDB expects a value for each row of the input chunk; the number itself is of no interest to
  // the test.
  for (idx_t i = 0; i < duckdb_data_chunk_get_size(input); ++i) out[i] = 1;
}

TEST_F(QueryTest, FunctionsFindTheCallingQuerysContext) {
  ProbeState probe;
  g_probe = &probe;
  // Registered through the session's connection, but found by the query on its own connection,
  // because the function belongs to the instance.
  Error err = db().WithNativeConnection(Context::Background(), [](render::sql::Conn& c) -> Error {
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "wait_for_query_end");
    duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(f, bigint);
    duckdb_scalar_function_set_return_type(f, bigint);
    duckdb_destroy_logical_type(&bigint);
    // Volatile tells DuckDB that equal arguments need not give equal results, so it may not
    // replace calls by a remembered value.
    duckdb_scalar_function_set_volatile(f);
    duckdb_scalar_function_set_bind(f, ProbeBind);
    duckdb_scalar_function_set_function(f, ProbeRun);
    duckdb_state s = duckdb_register_scalar_function(c.Native(), f);
    // Destroyed whether or not the registration succeeded, which is why the state is kept and
    // judged afterwards.
    duckdb_destroy_scalar_function(&f);
    return s == DuckDBSuccess ? nullptr : errors::New("register failed");
  });
  ASSERT_EQ(err, nullptr) << Text(err);

  auto [base, cancel] = Context::WithCancel(Context::Background());
  // Derived from `base`, so cancelling `base` ends this context too. The value marks it: finding
  // "mine" again proves that the function got this query's context and not just some context.
  Context ctx = Context::WithValue(base, "query", std::string("mine"));
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lk(probe.mu);
    // Cancelling waits until the function is running, so the test covers an interruption in
    // mid-execution. After 60 seconds it cancels in any case, and the join below cannot hang on a
    // function that never started.
    probe.cv.wait_for(lk, std::chrono::seconds(60), [&] { return probe.started; });
    // Released first, because the end of the context wakes ProbeRun, which then takes mu itself.
    lk.unlock();
    cancel();
  });
  auto t = Execute(ctx, db(), "SELECT wait_for_query_end(i) FROM range(10) t(i)", kFormatArrowStream,
                   ArrowIPCSettings{}, false);
  // The function may already run inside Execute or not before the first read, so the interruption
  // can surface in either place; both paths put their outcome here. The initial error keeps an
  // unread result from counting as a success.
  Result<std::string> all = errors::New("not read");
  if (t.ok()) {
    auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
    ASSERT_TRUE(r.ok());
    all = ReadAll(**r);
    (*r)->Close();
    (*t)->Close();
  } else {
    all = t.error();
  }
  canceller.join();
  EXPECT_FALSE(all.ok()) << "an interrupted query must not end cleanly";
  std::lock_guard lk(probe.mu);
  ASSERT_TRUE(probe.found.has_value()) << "bind found no query context";
  const std::any* v = probe.found->Value("query");
  ASSERT_NE(v, nullptr);
  // any_cast throws if the stored type differs, so the value has to be put in as a std::string and
  // not as a string literal.
  EXPECT_EQ(std::any_cast<std::string>(*v), "mine");
  EXPECT_TRUE(probe.saw_end) << "the function's wait ends with the query";
  g_probe = nullptr;
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

TEST_F(QueryTest, RendererArrowReadsRunOnTheSessionConnection) {
  // A temporary table exists only on the connection that made it.
  s_->Exec("CREATE TEMP TABLE scratch AS SELECT i::BIGINT AS i FROM range(10) t(i)");
  // The `?` is bound to 5, which leaves the rows 5 to 9. The reader streams on the session's own
  // connection, so no other statement may run there until it is read out or released.
  auto reader = QueryViaArrow(Context::Background(), db(), "SELECT sum(i)::BIGINT AS s FROM scratch WHERE i >= ?",
                              {Arg{int64_t{5}}});
  ASSERT_TRUE(reader.ok()) << Text(reader.error());
  EXPECT_EQ((*reader)->Schema()->n_children, 1);
  auto bytes = ReadAll(*ExportArrowToIPCStream(*reader));
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  // The exported stream was a temporary and is gone by now; dropping this last reference releases
  // the result and frees the connection for the next statement.
  reader->reset();
  auto got = ReadWithArrowJS(*bytes);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["values"][0]["s"], "35");  // 5 + 6 + 7 + 8 + 9

  auto bad = QueryViaArrow(Context::Background(), db(), "SELECT * FROM nowhere");
  ASSERT_FALSE(bad.ok());
  // One "query failed: " is required here, where the same kind of failure through Execute carries
  // two.
  EXPECT_THAT(Text(bad.error()), ::testing::StartsWith("query failed: "));
  // The session's connection is free again.
  auto rows = db().Conn()->Query(Context::Background(), "SELECT count(*) FROM scratch");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Scalar(), "10");
}

}  // namespace
}  // namespace lumetra::query
