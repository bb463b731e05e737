/*
 * Checks the Arrow stream reader against a second implementation, against fixed JSON results, and
 * on damaged input. The tests on real data run SQL through the query layer, take the bytes it
 * writes and decode them with ReadAllBatches. One compares the values cell by cell with what
 * apache-arrow reads under node, and the others compare the output of RowsJSON with literal text.
 * The malformed-stream tests need no database: they start from the small stream of SmallStream, or
 * build messages by hand, and pass the bytes to ReadStream, which returns the first error or null.
 * Canon and the node script must agree on one form for each type, so a change to one needs the
 * matching change in the other.
 */
#include "quarv-engine/query/arrowipc/reader.h"

#include <gtest/gtest.h>

#include "quarv-engine/query/arrowipc/arrowipc.h"
#include "quarv-engine/query/arrowipc/jsonform.h"
#include "quarv-engine/query/arrowipc/test_messages.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"

namespace lumetra::query::arrowipc {
namespace {

using nlohmann::json;
using namespace format;
using testmsg::BatchMessage;
using testmsg::SchemaPart;

std::string Text(const Error& e) { return errors::TextOf(e); }

// The whole Arrow stream of `sql` as the query layer writes it.
std::string ArrowBytes(render::Database& db, const std::string& sql) {
  // Failures here are recorded with EXPECT because ASSERT cannot return from a function that
  // yields a string. A failed query gives an empty string, which the reader then rejects as an
  // empty source.
  auto t = Execute(Context::Background(), db, sql, kFormatArrowStream, ArrowIPCSettings{}, false);
  EXPECT_TRUE(t.ok()) << Text(t.error());
  if (!t.ok()) return "";
  auto* bs = dynamic_cast<ByteStreamTableAccessor*>(t->get());
  auto r = bs->OpenReader();
  EXPECT_TRUE(r.ok());
  auto all = testing::ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  EXPECT_TRUE(all.ok()) << Text(all.error());
  return all.ok() ? *all : "";
}

// Lower-case digits, two to a byte, as node's toString('hex') prints them: the bytes 00 FF become
// "00ff".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A value in the form the node script below gives for apache-arrow's
// reading: integers as decimal text, floats as numbers (non-finite ones as
// JavaScript prints them), text as text, binary as hex, temporal, interval
// and decimal values as the hex of their stored bytes, lists as arrays,
// structs as objects, maps as arrays of [key, value], dictionary values
// resolved.
json Canon(const Array& a, int64_t i) {
  // The null check comes before the dictionary lookup and the type switch, so the index or value
  // bytes stored under a null are not looked at.
  if (a.IsNull(i)) return nullptr;
  // The index is resolved by running Canon again on the dictionary array, so the form follows the
  // type of the dictionary's values and not the index type.
  if (a.field->dictionary_id) return Canon(*a.dictionary, a.DictionaryIndex(i));
  const DataType& t = a.field->type;
  switch (t.tag) {
    case kTagBool: return a.Bool(i);
    // Integers become text because JavaScript numbers are exact only up to 2^53. Int gives a
    // uint64 as its bits, so 18446744073709551615 would print as -1; narrower unsigned values fit
    // in int64 and can go through Int.
    case kTagInt: return (!t.is_signed && t.bit_width == 64) ? std::to_string(a.UInt(i)) : std::to_string(a.Int(i));
    case kTagFloatingPoint: {
      // A NaN never equals itself and JSON has no form for non-finite numbers, so these become
      // strings. A whole value such as -99.0 arrives from node as the integer -99, which still
      // compares equal because nlohmann compares numbers across its number types.
      double v = a.Float(i);
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return v;
    }
    case kTagUtf8:
    case kTagLargeUtf8: return std::string(a.Bytes(i));
    case kTagBinary:
    case kTagLargeBinary:
    case kTagFixedSizeBinary: return Hex(a.Bytes(i));
    case kTagDate:
    case kTagTime:
    case kTagTimestamp:
    case kTagDuration:
    case kTagInterval:
    case kTagDecimal:
      // Comparing stored bytes keeps unit and calendar conversions out of the test. FixedWidth
      // must give the same byte count as width() in the script; a DECIMAL(38,10), for example, is
      // 16 bytes, or 32 hex digits.
      return Hex(std::string_view(reinterpret_cast<const char*>(a.Fixed(i)), static_cast<size_t>(a.FixedWidth())));
    case kTagList:
    case kTagLargeList:
    case kTagFixedSizeList: {
      json arr = json::array();
      // The range is half-open and counts positions in the child array, not in this list. An empty
      // list has lo equal to hi and gives [], which stays distinct from null.
      auto [lo, hi] = a.ListRange(i);
      for (int64_t k = lo; k < hi; ++k) arr.push_back(Canon(a.children[0], k));
      return arr;
    }
    case kTagMap: {
      json arr = json::array();
      auto [lo, hi] = a.ListRange(i);
      for (int64_t k = lo; k < hi; ++k) {
        // A map's single child is a struct of entries whose first child holds the keys and second
        // the values. The same k therefore indexes both.
        arr.push_back(json::array({Canon(a.children[0].children[0], k), Canon(a.children[0].children[1], k)}));
      }
      return arr;
    }
    case kTagStruct: {
      json o = json::object();
      // Struct children run parallel to the struct, so row i of the struct is row i of each child.
      // Values are stored by name, so two children with the same name would leave one entry.
      for (const auto& c : a.children) o[c.field->name] = Canon(c, i);
      return o;
    }
    default: return "?";
  }
}

// Reads with apache-arrow and prints {"rows": n, "types": [...], "values":
// [[...], ...]} in the form of Canon.
const char* kCanonScript = R"JS(
const { tableFromIPC, Type } = require('apache-arrow');
const fs = require('fs');
const hex = (u8) => Buffer.from(u8).toString('hex');
function width(t) {
  switch (t.typeId) {
    case Type.Date: return t.unit === 0 ? 4 : 8;
    case Type.Time: return t.bitWidth / 8;
    case Type.Timestamp: case Type.Duration: return 8;
    case Type.Interval: return t.unit === 0 ? 4 : t.unit === 1 ? 8 : 16;
    case Type.Decimal: return t.bitWidth / 8;
  }
  return 0;
}
function simple(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : v;
  if (v instanceof Uint8Array) return hex(v);
  if (typeof v === 'object' && typeof v.toJSON === 'function') {
    const o = v.toJSON();
    if (Array.isArray(o)) return o.map(simple);
    const r = {};
    for (const k of Object.keys(o)) r[k] = simple(o[k]);
    return r;
  }
  return v;
}
// Value `i` of a Data chunk.
function canon(d, i) {
  if (!d.getValid(i)) return null;
  const t = d.type;
  const w = width(t);
  if (w > 0) {
    const bytes = new Uint8Array(d.values.buffer, d.values.byteOffset, d.values.byteLength);
    return hex(bytes.subarray((d.offset + i) * w, (d.offset + i + 1) * w));
  }
  const { makeVector } = require('apache-arrow');
  const v = makeVector(d).get(i);
  switch (t.typeId) {
    case Type.Int: return v.toString();
    case Type.Float: return Number.isFinite(v) ? v : String(v);
    case Type.Binary: case Type.FixedSizeBinary: case Type.LargeBinary: return hex(v);
    case Type.Dictionary: return simple(v);
    case Type.List: case Type.FixedSizeList: {
      const out = [];
      for (let k = 0; k < v.length; k++) { const x = v.get(k); out.push(x === null ? null : simple(x)); }
      return out;
    }
    case Type.Map: { const out = []; for (const [k, x] of v) out.push([simple(k), simple(x)]); return out; }
    case Type.Struct: return simple(v);
  }
  return v;
}
try {
  const t = tableFromIPC(fs.readFileSync(process.argv[2]));
  const out = { rows: t.numRows, batches: t.batches.length, values: [] };
  for (const b of t.batches) {
    for (let r = 0; r < b.numRows; r++) {
      const row = [];
      for (let c = 0; c < b.numCols; c++) row.push(canon(b.data.children[c], r));
      out.values.push(row);
    }
  }
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack || e) }));
}
)JS";

// Returns the script's JSON, or an object with an "error" member when the script caught an
// exception or printed something that is not JSON. Callers must look for "error" before using
// "rows" or "values".
json ReadWithNode(const std::string& bytes) {
  auto dir = testing::TempDir();
  auto data = dir / "stream.arrow";
  // Each file below is written through a temporary stream that is destroyed at the end of its
  // statement. This flushes and closes it before node starts reading.
  auto script = dir / "canon.js";
  { std::ofstream(data, std::ios::binary) << bytes; }
  { std::ofstream(script) << kCanonScript; }
  // NODE_PATH lets the script, which lies in a temporary directory, find apache-arrow. Standard
  // error is merged into the output so that a crash message ends up in the text that gets
  // reported.
  std::string cmd = std::string("NODE_PATH='") + LUM_NODE_MODULES + "' '" + LUM_NODE + "' '" + script.string() +
                    "' '" + data.string() + "' 2>&1";
  std::string out;
  // If popen fails, out stays empty, the parse below throws, and the caller gets an "error"
  // object. The exit status is not examined, since the script reports its own exceptions as JSON.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // The output is already in memory, so the directory can go before parsing, and it is removed
  // whether or not the parse succeeds.
  std::filesystem::remove_all(dir);
  try {
    return json::parse(out);
  } catch (...) {
    return json{{"error", "node printed: " + out}};
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::TestSession::Open("r1");
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the session may be null
    // here.
    if (s_) s_->Close();
  }
  render::Database& db() { return *s_->Database(); }
  std::shared_ptr<testing::TestSession> s_;
};

// Every type the query layer writes, NULL in every column, over several
// batches (DuckDB hands over 2048 rows at a time).
constexpr const char* kAllTypes = R"SQL(
SELECT
  CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END AS b,
  CASE WHEN i % 7 = 1 THEN NULL ELSE (i % 256 - 128)::TINYINT END AS i8,
  CASE WHEN i % 7 = 2 THEN NULL ELSE (i * 13 % 65536 - 32768)::SMALLINT END AS i16,
  CASE WHEN i % 7 = 3 THEN NULL ELSE (i * 1000003 % 2147483647 - 1073741824)::INTEGER END AS i32,
  CASE WHEN i % 7 = 4 THEN NULL ELSE (i * 1844674407370955 - 4611686018427387904)::BIGINT END AS i64,
  CASE WHEN i % 7 = 5 THEN NULL ELSE (i % 256)::UTINYINT END AS u8,
  CASE WHEN i % 7 = 6 THEN NULL ELSE (i * 7 % 65536)::USMALLINT END AS u16,
  CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 4000037 % 4294967296)::UINTEGER END AS u32,
  CASE WHEN i % 5 = 1 THEN NULL ELSE (18446744073709551615 - i * 3)::UBIGINT END AS u64,
  CASE WHEN i % 5 = 2 THEN NULL ELSE (i::HUGEINT * 30000000000000000000000000000000000 - 85070591730234615865843651857942052864) END AS h,
  CASE WHEN i % 5 = 3 THEN NULL WHEN i % 11 = 0 THEN 'NaN'::FLOAT WHEN i % 11 = 1 THEN 'inf'::FLOAT
       WHEN i % 11 = 2 THEN '-inf'::FLOAT ELSE (i / 3.0)::FLOAT END AS f32,
  CASE WHEN i % 5 = 4 THEN NULL WHEN i % 13 = 0 THEN 'NaN'::DOUBLE WHEN i % 13 = 1 THEN 'inf'::DOUBLE
       WHEN i % 13 = 2 THEN '-inf'::DOUBLE ELSE i / 7.0 - 100 END AS f64,
  CASE WHEN i % 6 = 0 THEN NULL ELSE ((i - 1500) * 1.125)::DECIMAL(18,3) END AS d18,
  CASE WHEN i % 6 = 1 THEN NULL ELSE ((i - 1500)::VARCHAR || '1234567890123456.0123456789')::DECIMAL(38,10) END AS d38,
  CASE WHEN i % 6 = 2 THEN NULL ELSE 'tëxt ✓ ' || i || repeat('ß', i % 5) END AS s,
  CASE WHEN i % 6 = 3 THEN NULL ELSE ('\x00\xFF' || i)::BLOB END AS bl,
  CASE WHEN i % 6 = 4 THEN NULL ELSE DATE '1969-12-25' + (i * 37)::INTEGER END AS dt,
  CASE WHEN i % 6 = 5 THEN NULL ELSE TIME '00:00:00' + INTERVAL (i * 1234567) MICROSECOND END AS tm,
  CASE WHEN i % 8 = 0 THEN NULL ELSE TIMESTAMP '1960-01-01 00:00:00' + INTERVAL (i * 98765432101) MICROSECOND END AS ts,
  CASE WHEN i % 8 = 1 THEN NULL ELSE TIMESTAMPTZ '2024-03-01 12:00:00+00' + INTERVAL (i * 3600001) MICROSECOND END AS tstz,
  CASE WHEN i % 8 = 2 THEN NULL ELSE INTERVAL (i) MONTH + INTERVAL (i * 3) DAY + INTERVAL (i * 1001) MICROSECOND END AS iv,
  CASE WHEN i % 8 = 3 THEN NULL WHEN i % 8 = 4 THEN [] ELSE [i, NULL, i * 2] END AS l,
  (CASE WHEN i % 8 = 5 THEN NULL ELSE [i, i + 1, NULL] END)::INTEGER[3] AS fl,
  CASE WHEN i % 8 = 6 THEN NULL ELSE {'a': i, 'b': CASE WHEN i % 3 = 0 THEN NULL ELSE 'v' || i END} END AS st,
  CASE WHEN i % 8 = 7 THEN NULL ELSE MAP(['k' || i, 'z'], [i, NULL]) END AS m,
  CASE WHEN i % 9 = 0 THEN NULL ELSE (CASE WHEN i < 3000 THEN ['red', 'green', 'blue'][i % 3 + 1]
                                           ELSE ['green', 'blue'][i % 2 + 1] END)::mood END AS e
FROM range(5000) r(i)
)SQL";

TEST_F(ReaderTest, ValuesOfEveryTypeEqualApacheArrows) {
  // The enum must exist before the query runs, because its last column casts to mood. That cast is
  // also what makes the column dictionary-encoded.
  s_->Exec("CREATE TYPE mood AS ENUM ('red', 'green', 'blue')");
  const std::string bytes = ArrowBytes(db(), kAllTypes);
  ASSERT_FALSE(bytes.empty());

  std::vector<SchemaField> schema;
  auto batches = ReadAllBatches(bytes, &schema);
  ASSERT_TRUE(batches.ok()) << Text(batches.error());
  // A single batch would leave reading across batches untested. The enum column matters here: it
  // uses three labels below row 3000 and two from there on, so later batches hold different
  // values.
  ASSERT_GT(batches->size(), 1u);
  ASSERT_EQ(schema.size(), 26u);
  // The positions follow the order of the SELECT list: 9 is h and 25 is e, the last of 26. Adding
  // or moving a column in kAllTypes means changing these numbers too.
  EXPECT_TRUE(schema[25].dictionary_id.has_value());
  EXPECT_EQ(schema[9].type.tag, kTagDecimal);  // HUGEINT travels as DECIMAL(38,0)
  // Rows of all batches go into one flat list, in stream order, as the script does with "values".
  // Batch boundaries are compared separately, by count.
  json ours = json::array();
  for (const auto& b : *batches) {
    for (int64_t r = 0; r < b->num_rows; ++r) {
      json row = json::array();
      for (const auto& c : b->columns) row.push_back(Canon(c, r));
      ours.push_back(std::move(row));
    }
  }
  json theirs = ReadWithNode(bytes);
  ASSERT_FALSE(theirs.contains("error")) << theirs.dump();
  ASSERT_EQ(theirs["rows"], 5000);
  ASSERT_EQ(theirs["batches"].get<size_t>(), batches->size());
  ASSERT_EQ(ours.size(), theirs["values"].size());
  // Comparing single cells lets a failure name its row and column instead of printing two tables
  // of 5000 rows.
  for (size_t r = 0; r < ours.size(); ++r) {
    for (size_t c = 0; c < schema.size(); ++c) {
      ASSERT_EQ(ours[r][c], theirs["values"][r][c]) << "row " << r << " column " << schema[c].name;
    }
  }
  // Every column holds NULLs and values.
  for (size_t c = 0; c < schema.size(); ++c) {
    bool null = false, value = false;
    // The conditional selects one of the two flags and sets it. Without this check, a column that
    // came out null throughout on both sides would pass the comparison without testing any value.
    for (const auto& row : ours) (row[c].is_null() ? null : value) = true;
    EXPECT_TRUE(null && value) << schema[c].name;
  }
}

TEST_F(ReaderTest, JSONFormOfEachType) {
  s_->Exec("CREATE TYPE mood AS ENUM ('red', 'green', 'blue')");
  // The literals sit on edge cases: negative fractions, dates before 1970, a year below 1000,
  // trailing zeros in a fraction, and a year of five digits.
  const std::string bytes = ArrowBytes(db(), R"SQL(
    SELECT true AS b, -5::TINYINT AS i8, 18446744073709551615::UBIGINT AS u64, 1.5::FLOAT AS f,
      'NaN'::DOUBLE AS nan, 'inf'::DOUBLE AS pinf, '-inf'::DOUBLE AS ninf,
      -0.005::DECIMAL(18,3) AS d18, 12345678901234567890.0123456789::DECIMAL(38,10) AS d38,
      -170141183460469231731687303715884105727::HUGEINT AS h,
      'tab	x' AS s, '\x00\xFFab'::BLOB AS bl, DATE '0099-03-04' AS dt, DATE '1969-12-31' AS dt2,
      TIME '13:04:05.120' AS tm, TIME '00:00:00' AS tm0,
      TIMESTAMP '2024-02-29 23:59:59.000001' AS ts, TIMESTAMP '1900-01-01 00:00:00' AS ts_old,
      TIMESTAMPTZ '2024-01-02 03:04:05.5+00' AS tstz, TIMESTAMP '20000-01-01' AS ts_far,
      INTERVAL 14 MONTH + INTERVAL 3 DAY + INTERVAL 2 MICROSECOND AS iv,
      [1, NULL] AS l, [1, 2]::INTEGER[2] AS fl, {'a': 1, 'b': NULL} AS st, MAP(['x'], [2]) AS m,
      'blue'::mood AS e, NULL::INTEGER AS n
  )SQL");
  auto batches = ReadAllBatches(bytes);
  ASSERT_TRUE(batches.ok()) << Text(batches.error());
  ASSERT_EQ(batches->size(), 1u);
  auto rows = RowsJSON(*(*batches)[0]);
  ASSERT_EQ(rows.size(), 1u);
  // These forms differ from Canon's. The blob 00 FF 61 62 becomes base64 "AP9hYg==", infinity is
  // "+Inf", 2 microseconds become 2000 nanoseconds, and 14 months are not split into years. The
  // year 20000 comes out as a plain microsecond count: 6585322 days of 86400 seconds give
  // 568971820800 seconds, times a million.
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({
    "b": true, "i8": -5, "u64": 18446744073709551615, "f": 1.5, "nan": "NaN", "pinf": "+Inf", "ninf": "-Inf",
    "d18": "-0.005", "d38": "12345678901234567890.0123456789",
    "h": "-170141183460469231731687303715884105727",
    "s": "tab\tx", "bl": "AP9hYg==", "dt": "0099-03-04", "dt2": "1969-12-31",
    "tm": "13:04:05.12", "tm0": "00:00:00",
    "ts": "2024-02-29T23:59:59.000001", "ts_old": "1900-01-01T00:00:00",
    "tstz": "2024-01-02T03:04:05.5Z", "ts_far": 568971820800000000,
    "iv": {"months": 14, "days": 3, "nanoseconds": 2000},
    "l": [1, null], "fl": [1, 2], "st": {"a": 1, "b": null}, "m": [{"key": "x", "value": 2}],
    "e": "blue", "n": null
  })");
  EXPECT_EQ(rows[0], want) << rows[0].dump();
}

// The fields of an unnamed struct all have the name "": every value is
// kept, the later fields named by their position.
TEST_F(ReaderTest, UnnamedStructFieldsKeepEveryValue) {
  struct Case {
    const char* sql;
    const char* json;
  };
  // Positions count from 1 and the first field keeps the empty name, so the second becomes "v2".
  // Numbering starts again inside a nested struct, as the third case shows. The last case checks
  // that real names are left alone.
  const Case cases[] = {
      {"SELECT row(7, 1) AS r", R"({"r":{"":7,"v2":1}})"},
      {"SELECT row(1, NULL, 'x') AS r", R"({"r":{"":1,"v2":null,"v3":"x"}})"},
      {"SELECT row(row(1, 2), 3) AS r", R"({"r":{"":{"":1,"v2":2},"v2":3}})"},
      {"SELECT [row(1, 2)] AS r", R"({"r":[{"":1,"v2":2}]})"},
      {"SELECT {'a': 1, 'b': 2} AS r", R"({"r":{"a":1,"b":2}})"},
  };
  for (const Case& c : cases) {
    auto batches = ReadAllBatches(ArrowBytes(db(), c.sql));
    ASSERT_TRUE(batches.ok()) << c.sql << ": " << Text(batches.error());
    auto rows = RowsJSON(*(*batches)[0]);
    ASSERT_EQ(rows.size(), 1u) << c.sql;
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(rows[0].dump(), c.json) << c.sql;
  }
}

// Unlike the fields of an unnamed struct, top-level columns with the same name are not renamed:
// the 1 is dropped and the 2 stays.
TEST_F(ReaderTest, DuplicateColumnNamesKeepTheLastValue) {
  auto batches = ReadAllBatches(ArrowBytes(db(), "SELECT 1 AS a, 2 AS a"));
  ASSERT_TRUE(batches.ok()) << Text(batches.error());
  auto rows = RowsJSON(*(*batches)[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"a":2})");
}

// ---- malformed streams ----

// A stream of the writer over hand-built C data: one int32 column "i" and
// one utf8 column "s".
std::string SmallStream() {
  // The C data structures refer to these arrays by pointer, so the arrays and the columns are
  // static and outlive the call. The offsets cut "abbccc" into "a", "bb" and "ccc".
  static const int32_t ints[3] = {1, 2, 3};
  static const int32_t offs[4] = {0, 1, 3, 6};
  static const char chars[] = "abbccc";
  static testmsg::Col root, i, s;
  // A null format marks the first call. Later calls must skip the block, or the children would be
  // added to the root again.
  if (root.schema.format == nullptr) {
    // In the C data interface "+s" is a struct, whose children serve as the columns, "i" is int32
    // and "u" is utf8. The first buffer of each is the validity bitmap, null here because no value
    // is null.
    testmsg::Fill(root, "+s", "", 3, 0, 0, {nullptr});
    testmsg::Fill(i, "i", "i", 3, 0, 0, {nullptr, ints});
    testmsg::Fill(s, "u", "s", 3, 0, 0, {nullptr, offs, chars});
    testmsg::AddChild(root, i);
    testmsg::AddChild(root, s);
  }
  std::string out;
  StreamWriter w([&](std::string_view b) {
    out.append(b);
    return Error();
  });
  // The order is fixed by the stream format: schema message, then batches, then the end marker.
  EXPECT_EQ(w.Begin(&root.schema), nullptr);
  EXPECT_EQ(w.WriteBatch(&root.array), nullptr);
  EXPECT_EQ(w.End(), nullptr);
  return out;
}

// Null means that the whole stream was decoded and its values were converted to JSON without an
// error.
Error ReadStream(const std::string& bytes) {
  auto r = ReadAllBatches(bytes);
  if (!r.ok()) return r.error();
  // Touch every value, so that anything the checks let through is read.
  for (const auto& b : *r) (void)RowsJSON(*b);
  return nullptr;
}

// The tests below damage this stream, so their results mean something only while the undamaged one
// reads correctly.
TEST(ArrowIPCReader, TheWritersStreamReadsBack) {
  auto batches = ReadAllBatches(SmallStream());
  ASSERT_TRUE(batches.ok()) << Text(batches.error());
  ASSERT_EQ(batches->size(), 1u);
  auto rows = RowsJSON(*(*batches)[0]);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].dump(), R"({"i":3,"s":"ccc"})");
}

TEST(ArrowIPCReader, EveryTruncationFails) {
  const std::string full = SmallStream();
  // The prefixes include the empty one and the one that stops just before the end marker. There
  // the schema and the batch are complete, yet the missing marker must still be an error.
  for (size_t n = 0; n < full.size(); ++n) {
    Error err = ReadStream(full.substr(0, n));
    ASSERT_NE(err, nullptr) << "prefix of " << n << " bytes";
    EXPECT_NE(Text(err).find("malformed Arrow stream"), std::string::npos) << Text(err);
  }
}

TEST(ArrowIPCReader, LengthsAndCountsThatDoNotMatchTheBytesFail) {
  const std::string schema = SchemaPart(SmallStream());
  const std::string eos(EndOfStreamMarker());
  // The body holds the int32 values in bytes 0 to 11, all zero, padding up to 16, the four offsets
  // in bytes 16 to 31, and the characters from 32.
  std::string body(32, '\0');
  int32_t offs[4] = {0, 1, 3, 6};
  std::memcpy(body.data() + 16, offs, 16);
  // The explicit length keeps the two zero bytes of padding, which a plain C string would lose;
  // the body is then 40 bytes.
  std::string good_body = body + std::string("abbccc\0\0", 8);
  // Buffers are listed depth first: validity and values of "i", then validity, offsets and data of
  // "s". A validity buffer of length 0 stands for no bitmap.
  std::vector<BufferS> good_bufs = {{0, 0}, {0, 12}, {0, 0}, {16, 16}, {32, 6}};
  // The unaltered message has to read without error. Otherwise the cases below could fail for a
  // reason other than the one they name.
  ASSERT_EQ(ReadStream(schema + BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, good_body) + eos), nullptr);

  struct Case {
    const char* name;
    std::string stream;
  };
  // The helpers vary one part and keep the rest valid, so a case reaches the check it is meant
  // for.
  auto with_bufs = [&](std::vector<BufferS> bufs) {
    return schema + BatchMessage(3, {{3, 0}, {3, 0}}, bufs, good_body) + eos;
  };
  auto with_nodes = [&](std::vector<FieldNodeS> nodes, int64_t length = 3) {
    return schema + BatchMessage(length, nodes, good_bufs, good_body) + eos;
  };
  // The second string would run from 5 to 3, a length of -2, while the last offset is still within
  // the data. Checking the last offset alone would miss it.
  int32_t bad_offs[4] = {0, 5, 3, 6};
  std::string decreasing = good_body;
  std::memcpy(decreasing.data() + 16, bad_offs, 16);
  int32_t far_offs[4] = {0, 1, 3, 600};
  std::string beyond = good_body;
  std::memcpy(beyond.data() + 16, far_offs, 16);
  // After the four 0xff marker bytes comes a little-endian int32 length: 2147483647 here, with 64
  // bytes following, and -16 in the next string.
  std::string huge_meta("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  std::string negative_meta("\xff\xff\xff\xff\xf0\xff\xff\xff", 8);
  // Sizes are chosen around what three rows need: 12 bytes of int32 values, so 8 is too few, and
  // four offsets of 4 bytes, so 12 is too few. The case with 2^60 nodes also sets the batch length
  // to 2^60, so that the mismatch between the two lengths is not what rejects it.
  const std::vector<Case> cases = {
      {"buffer length beyond the body", with_bufs({{0, 0}, {0, 4000}, {0, 0}, {16, 16}, {32, 6}})},
      {"buffer offset beyond the body", with_bufs({{0, 0}, {4000, 12}, {0, 0}, {16, 16}, {32, 6}})},
      {"negative buffer length", with_bufs({{0, 0}, {0, -12}, {0, 0}, {16, 16}, {32, 6}})},
      {"negative buffer offset", with_bufs({{0, 0}, {-8, 12}, {0, 0}, {16, 16}, {32, 6}})},
      {"values shorter than the length", with_bufs({{0, 0}, {0, 8}, {0, 0}, {16, 16}, {32, 6}})},
      {"offsets shorter than the length", with_bufs({{0, 0}, {0, 12}, {0, 0}, {16, 12}, {32, 6}})},
      {"too few buffers", with_bufs({{0, 0}, {0, 12}, {0, 0}})},
      {"negative node length", with_nodes({{-3, 0}, {3, 0}})},
      {"negative null count", with_nodes({{3, -1}, {3, 0}})},
      {"null count above the length", with_nodes({{3, 4}, {3, 0}})},
      {"nulls without a bitmap", with_nodes({{3, 1}, {3, 0}})},
      {"too few nodes", with_nodes({{3, 0}})},
      {"node count far beyond the buffers", with_nodes({{int64_t{1} << 60, 0}, {3, 0}}, int64_t{1} << 60)},
      {"negative batch length", with_nodes({{3, 0}, {3, 0}}, -1)},
      {"batch longer than its columns", with_nodes({{3, 0}, {3, 0}}, 4)},
      {"decreasing offsets", schema + BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, decreasing) + eos},
      {"offset beyond the data", schema + BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, beyond) + eos},
      {"body length beyond the bytes", schema + BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, good_body, 1 << 30)},
      {"negative body length", schema + BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, good_body, -8) + eos},
      {"metadata length beyond the bytes", schema + huge_meta + std::string(64, '\0')},
      {"negative metadata length", schema + negative_meta + std::string(64, '\0')},
      {"metadata that is no flatbuffer", schema + std::string("\xff\xff\xff\xff\x10\0\0\0", 8) +
                                             std::string(16, '\x7f') + eos},
      {"no schema first", BatchMessage(3, {{3, 0}, {3, 0}}, good_bufs, good_body) + eos},
      {"empty stream", ""},
  };
  for (const auto& c : cases) {
    Error err = ReadStream(c.stream);
    EXPECT_NE(err, nullptr) << c.name;
  }
}

TEST(ArrowIPCReader, UnknownTypesAreNamed) {
  // A schema of one field of type Utf8View (union tag 24).
  flatbuffers::FlatBufferBuilder b;
  b.ForceDefaults(true);
  // Flatbuffers are built from the inside out: strings, vectors and child tables must be finished
  // before the table that refers to them is started.
  auto name = b.CreateString("v");
  // The type table stays empty because Utf8View has no parameters; the union tag alone identifies
  // it.
  auto ts = b.StartTable();
  auto type = flatbuffers::Offset<void>(b.EndTable(ts));
  auto kids = b.CreateVector(std::vector<flatbuffers::Offset<void>>{});
  // Slots 0, 2, 3 and 5 of a Field are name, type tag, type table and children. The slots left
  // out, nullable and dictionary, read as their defaults.
  auto fs = b.StartTable();
  b.AddOffset(Field(0), name);
  b.AddElement<uint8_t>(Field(2), kTagUtf8View, 0);
  b.AddOffset(Field(3), type);
  b.AddOffset(Field(5), kids);
  auto field = flatbuffers::Offset<void>(b.EndTable(fs));
  auto fields = b.CreateVector(std::vector<flatbuffers::Offset<void>>{field});
  auto ss = b.StartTable();
  b.AddOffset(Field(1), fields);
  auto schema = flatbuffers::Offset<void>(b.EndTable(ss));
  // The message gives its version, the kind of header and the header itself. The body length is
  // left out and reads as 0, since a schema has no body.
  auto ms = b.StartTable();
  b.AddElement<int16_t>(Field(0), kMetadataV5, 0);
  b.AddElement<uint8_t>(Field(1), kHeaderSchema, 0);
  b.AddOffset(Field(2), schema);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(ms)));
  std::string meta(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  // Pads to a multiple of 8: a size of 84 gets 4 zero bytes, and a size of 80 gets none because of
  // the outer modulo. The length taken next includes this padding.
  meta.append((8 - meta.size() % 8) % 8, '\0');
  int32_t len = static_cast<int32_t>(meta.size());
  std::string stream = std::string("\xff\xff\xff\xff", 4) + std::string(reinterpret_cast<const char*>(&len), 4) + meta +
                       std::string(EndOfStreamMarker());
  Error err = ReadStream(stream);
  ASSERT_NE(err, nullptr);
  // The text is compared whole, so the error must reach the caller without a prefix.
  EXPECT_EQ(Text(err), "unsupported Arrow type Utf8View");
}

TEST(ArrowIPCReader, CorruptedBytesNeverReadOutOfBounds) {
  // Every byte of a small stream replaced by a few values: each read ends
  // with an error or with values, never outside the bytes received (the
  // sanitizer build checks the latter).
  const std::string full = SmallStream();
  int failures = 0;
  for (size_t at = 0; at < full.size(); ++at) {
    // Where the value equals the byte already there, the stream is unchanged and must simply read
    // back.
    for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string s = full;
      s[at] = static_cast<char>(v);
      if (ReadStream(s) != nullptr) ++failures;
    }
  }
  // No exact count is expected, because some changes, such as one in an integer value, give
  // another valid stream.
  EXPECT_GT(failures, 0);
}

TEST(ArrowIPCReader, ASourceErrorIsReported) {
  const std::string full = SmallStream();
  size_t at = 0;
  StreamReader r([&](char* buf, size_t n) -> Result<size_t> {
    // With full pieces of 7 bytes, 98 bytes are still below the limit, so one more piece is
    // delivered and the call after 105 bytes fails.
    if (at >= 100) return errors::New("pipe broke");
    // Pieces of at most 7 bytes split length prefixes and metadata, so the reader has to put short
    // reads together. At the end of the data k is 0, which marks the end of the source.
    const size_t k = std::min({n, full.size() - at, size_t{7}});
    std::memcpy(buf, full.data() + at, k);
    at += k;
    return k;
  });
  Error err = r.Open();
  // The failure may fall in the schema message or in the batch, depending on their sizes, so the
  // first error from either call is taken. A batch read without error leaves err null and fails
  // the test.
  if (!err) {
    auto b = r.Next();
    err = b.ok() ? nullptr : b.error();
  }
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Text(err), "pipe broke");
}

}  // namespace
}  // namespace lumetra::query::arrowipc
