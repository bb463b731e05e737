#include "quarv-engine/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query_test_util.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ReadWithArrowJS;
using testing::TestSession;

std::string Text(const Error& e) { return errors::TextOf(e); }

// Runs `sql` with Arrow output and gives the whole stream.
Result<std::string> ArrowBytes(render::Database& db, const std::string& sql, const Context& ctx = Context::Background()) {
  auto t = Execute(ctx, db, sql, kFormatArrowStream, ArrowIPCSettings{}, false);
  if (!t.ok()) return t.error();
  auto* bs = dynamic_cast<ByteStreamTableAccessor*>(t->get());
  EXPECT_NE(bs, nullptr);
  auto r = bs->OpenReader();
  if (!r.ok()) return r.error();
  auto all = ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  return all;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = TestSession::Open("s1");
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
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
  EXPECT_EQ(got["sum"], "499999500000");
  EXPECT_EQ(got["fields"][0]["name"], "range");
}

TEST_F(QueryTest, EmptyResultIsSchemaAndEndOfStream) {
  auto bytes = ArrowBytes(db(), "SELECT 1::INTEGER AS a, 'x' AS b WHERE false");
  ASSERT_TRUE(bytes.ok()) << Text(bytes.error());
  ASSERT_GE(bytes->size(), 16u);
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
  EXPECT_EQ((*t)->Close(), nullptr);
}

TEST_F(QueryTest, FailingStatementIsWrappedTwice) {
  auto t = Execute(Context::Background(), db(), "SELECT * FROM no_such_table", kFormatArrowStream, ArrowIPCSettings{},
                   false);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(Text(t.error()), ::testing::StartsWith("query failed: query failed: "));
  EXPECT_THAT(Text(t.error()), HasSubstr("no_such_table"));
}

TEST_F(QueryTest, AccessorDescribesColumns) {
  auto t = Execute(Context::Background(), db(), "SELECT 1 AS a, 2 AS b, 3 AS c", kFormatArrowStream,
                   ArrowIPCSettings{}, false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->ColumnCount(), 3u);
  EXPECT_EQ((*t)->Column(1).Name, "b");
  EXPECT_EQ((*t)->Format(), kFormatArrowStream);
  // Closing without reading releases everything.
  EXPECT_EQ((*t)->Close(), nullptr);
}

TEST_F(QueryTest, ClosingMidStreamStopsTheExport) {
  auto t = Execute(Context::Background(), db(), "SELECT * FROM range(100000000)", kFormatArrowStream,
                   ArrowIPCSettings{}, false);
  ASSERT_TRUE(t.ok());
  auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
  ASSERT_TRUE(r.ok());
  std::string buf(1 << 16, '\0');
  ASSERT_TRUE((*r)->Read(buf.data(), buf.size()).ok());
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
  bool neg = decimal_digits[0] == '-';
  unsigned __int128 v = 0;
  for (char c : decimal_digits.substr(neg ? 1 : 0)) v = v * 10 + static_cast<unsigned>(c - '0');
  if (neg) v = ~v + 1;
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint32_t>(v >> (32 * i)));
  return out;
}

TEST_F(QueryTest, EveryExportedTypeReadsBackByTheArrowReader) {
  s_->Exec(kAllTypesTable);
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
  auto raw = got["raw"]["c_interval"][0];
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(nlohmann::json::array({raw[0], raw[1], raw[2], raw[3]}),
            nlohmann::json::array({1, 2, static_cast<int32_t>(static_cast<uint32_t>(nanos)),
                                   static_cast<int32_t>(nanos >> 32)}));
}

TEST_F(QueryTest, EnumOverManyBatchesKeepsItsDictionary) {
  s_->Exec("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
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
