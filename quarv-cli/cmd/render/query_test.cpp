// The chunk writers of `render query` over Arrow streams of a real DuckDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "quarv-cli/cmd/render/render.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/termtable/termtable.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/arrowipc/test_messages.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::rendercmd {
namespace {

std::string Text(const Error& e) { return errors::TextOf(e); }

// Runs SQL in a real session and turns the result into a daemon answer: Bytes yields the raw Arrow
// stream, and Answers wraps it as a description followed by chunks. The free functions below feed
// such answers to handleResponses or decode them a second way for comparison.
class RenderQueryTest : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body, but TearDown still runs, which is why it checks s_
  // for null.
  void SetUp() override {
    s_ = query::testing::TestSession::Open("q1");
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_) s_->Close();
  }

  // Also serves statements run only for their effect, such as CREATE TYPE, where the caller drops
  // the result. A failed query is recorded as a test failure and gives an empty string, so the
  // caller carries on.
  std::string Bytes(const std::string& sql) {
    auto t = query::Execute(Context::Background(), *s_->Database(), sql, query::kFormatArrowStream,
                            query::ArrowIPCSettings{}, false);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(t.ok()) << Text(t.error());
    if (!t.ok()) return "";
    // The cast to a reference throws std::bad_cast if the accessor cannot serve a byte stream. The
    // bytes are copied out before the reader and then the accessor are closed.
    auto r = dynamic_cast<query::ByteStreamTableAccessor&>(**t).OpenReader();
    auto all = query::testing::ReadAll(**r);
    (*r)->Close();
    (*t)->Close();
    return all.ok() ? *all : "";
  }

  // The answers the daemon gives for `sql`: the description, then the
  // stream cut into pieces of `piece` bytes.
  std::vector<::quarv::QueryResponse> Answers(const std::string& sql, size_t piece = 1048576) {
    const std::string bytes = Bytes(sql);
    // Starts with one element, the description. The pointers d and cols reach into it, so they
    // must not be used once the loop below appends chunks, since push_back may relocate the
    // elements.
    std::vector<::quarv::QueryResponse> out(1);
    auto* d = out[0].mutable_description();
    d->set_format(::quarv::ARROW_IPC_STREAM);
    d->set_command(sql);
    auto* cols = d->mutable_columns();
    std::vector<query::arrowipc::SchemaField> schema;
    // Column names come from the schema inside the same bytes that are sent as chunks, so
    // description and stream agree on names and order.
    auto read = query::arrowipc::ReadAllBatches(bytes, &schema);
    EXPECT_TRUE(read.ok()) << Text(read.error());
    for (const auto& f : schema) cols->add_columns()->set_name(f.name);
    // The cuts ignore message borders: 20 bytes with a piece of 7 give chunks of 7, 7 and 6. An
    // empty stream gives no chunk, and piece must be above zero or the loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ::quarv::QueryResponse r;
      r.mutable_chunk()->set_format(::quarv::ARROW_IPC_STREAM);
      r.mutable_chunk()->mutable_binary_chunk()->set_bytes(bytes.substr(at, piece));
      out.push_back(std::move(r));
    }
    return out;
  }

  // Open for one test only. What a test creates through Bytes, such as a type, is there for its
  // later queries.
  std::shared_ptr<query::testing::TestSession> s_;
};

// Without err, a failure of handleResponses fails the test. With err, the error goes to the caller
// and the text printed so far is still returned.
std::string Pretty(const std::vector<::quarv::QueryResponse>& answers, Error* err = nullptr) {
  std::ostringstream out;
  Error e = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCPrettyTableWriter, out);
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_EQ(e, nullptr) << Text(e);
  }
  return out.str();
}

// Parses the output, so key order and the spelling of numbers are lost; JSONText keeps them for
// comparisons of text.
nlohmann::json JSONOut(const std::vector<::quarv::QueryResponse>& answers) {
  std::ostringstream out;
  Error e = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, out);
  EXPECT_EQ(e, nullptr) << Text(e);
  EXPECT_EQ(out.str().back(), '\n');
  return nlohmann::json::parse(out.str());
}

// What the writers print, computed the long way round: every row first a
// document of values (rowsFromRecord), then the table drawn from those
// documents and the result object serialized as one document.
std::vector<std::shared_ptr<const query::arrowipc::RecordBatch>> Batches(
    const std::vector<::quarv::QueryResponse>& answers) {
  // The pieces must be joined before decoding, because a cut may fall inside an Arrow message. The
  // description has no chunk and is passed over.
  std::string bytes;
  for (const auto& a : answers) {
    if (a.has_chunk()) bytes += a.chunk().binary_chunk().bytes();
  }
  auto read = query::arrowipc::ReadAllBatches(bytes);
  EXPECT_TRUE(read.ok()) << Text(read.error());
  if (!read.ok()) return {};
  return *read;
}

// Cells are looked up by column name, so two columns of one name both show the single value kept
// in the row document.
std::string ReferenceTable(const std::vector<::quarv::QueryResponse>& answers) {
  const auto& d = answers[0].description();
  std::vector<std::string> names;
  for (const auto& c : d.columns().columns()) names.push_back(c.name());
  termtable::Table t;
  t.SetTitle(d.command());
  t.SetHeader(names);
  for (const auto& b : Batches(answers)) {
    auto rows = rowsFromRecord(*b);
    EXPECT_TRUE(rows.ok());
    for (const auto& row : *rows) {
      std::vector<termtable::Cell> cells;
      // A name missing from the row still takes an empty cell, or the later values would slide
      // under the wrong headers.
      for (const auto& n : names) cells.push_back(row.contains(n) ? row[n] : termtable::Cell());
      t.AppendRow(cells);
    }
  }
  return t.Render();
}

// The result is compared byte for byte with the writer's output, so key order, escapes and number
// forms all have to agree.
std::string ReferenceJSON(const std::vector<::quarv::QueryResponse>& answers) {
  const auto& d = answers[0].description();
  // Stays null until the first row arrives, so a result without rows gives "rows": null and not an
  // empty array.
  util::OrderedJSON rows = nullptr;
  for (const auto& b : Batches(answers)) {
    auto got = rowsFromRecord(*b);
    EXPECT_TRUE(got.ok());
    for (auto& r : *got) {
      if (rows.is_null()) rows = util::OrderedJSON::array();
      rows.push_back(std::move(r));
    }
  }
  util::OrderedJSON data = util::OrderedJSON::object();
  data["command"] = d.command();
  // The count has to be taken before the next statement moves rows away.
  data["rowCount"] = rows.is_null() ? size_t{0} : rows.size();
  data["rows"] = std::move(rows);
  data["rowsAsArray"] = false;
  data["cols"] = util::OrderedJSON::array();
  // A braced pair of a string and a value becomes an object, so column x adds {"name":"x"}.
  for (const auto& c : d.columns().columns()) data["cols"].push_back(util::OrderedJSON{{"name", c.name()}});
  util::OrderedJSON envelope = util::OrderedJSON::object();
  envelope["code"] = "0";
  envelope["error"] = message::ToJSON(message::ErrorPayload{});
  envelope["data"] = std::move(data);
  envelope["grpc_info"] = util::OrderedJSON{{"grpc_code", "OK"}, {"grpc_message", ""}};
  auto text = util::SerializeJSON(envelope);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text + "\n" : "";
}

std::string JSONText(const std::vector<::quarv::QueryResponse>& answers) {
  std::ostringstream out;
  Error e = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, out);
  EXPECT_EQ(e, nullptr) << Text(e);
  return out.str();
}

TEST_F(RenderQueryTest, OutputsEqualTheirFormFromDocumentsOfValues) {
  // Every column has more rows than values: the rest are NULL.
  Bytes("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  // Lists in DuckDB count from 1 and give NULL past their end. With i from 1 to 10, s has nine
  // values and a NULL in row 10, while f has ten values and no NULL. The cast to mood[] needs the
  // type created just above.
  const std::string tricky =
      "SELECT (['plain', 'tab' || chr(9) || 'bed', 'quote \" and \\ back', '<a href=\"x\">&amp;</a>', "
      "'größe ✓ 😀', 'sep' || chr(8232) || 'para', 'bell' || chr(7), 'one' || chr(10) || 'two', ''])[i] AS s, "
      "(['0', '999999', '1000000', '-999999', '-1000000', '9007199254740992', '9007199254740993', "
      "'9223372036854775807', '-9223372036854775808']::BIGINT[])[i] AS big, "
      "(['0', '999999', '18446744073709551615', '9007199254740993']::UBIGINT[])[i] AS ubig, "
      "(['0.1', '1e-7', '1e21', '1.5e300', '-0.0', 'nan', 'inf', '-inf', '0.00001', '123456.5']::DOUBLE[])[i] AS f, "
      "(['0.1', '1e-30', 'nan']::REAL[])[i] AS r, ([true, false, NULL, true])[i] AS b, "
      "(['-128', '127']::TINYINT[])[i] AS ti, (['65535']::USMALLINT[])[i] AS us, "
      "(['4294967295', '7']::UINTEGER[])[i] AS ui, "
      "(['170141183460469231731687303715884105727', '-5']::HUGEINT[])[i] AS h, "
      "(['-12.345', '0.5']::DECIMAL(18,3)[])[i] AS dec, ([[1, NULL, 3], []])[i] AS l, "
      "([{'b': 1.5, 'a': 'x<y' || chr(9)}])[i] AS st, ([DATE '2024-02-29'])[i] AS dt, "
      "([TIMESTAMP '2024-01-01 12:34:56.789'])[i] AS ts, (['\\xAA\\x00'::BLOB])[i] AS bl, "
      "(['ok', 'sad', 'ok']::mood[])[i] AS e, ([MAP {'k': 1}])[i] AS m, "
      "i AS \"<k&ey>\", i * 2 AS dup, i * 3 AS dup FROM range(1, 11) r(i)";
  // Rows enough for several batches and several mebibytes of JSON text.
  const std::string many = "SELECT i, repeat('é<', 200 + i % 7) AS s, i % 3 = 0 AS b FROM range(6000) r(i)";
  // Pieces of 7 bytes are shorter than the 8 bytes of marker and length that open an Arrow
  // message, so no such prefix fits in one chunk.
  for (const auto& [sql, piece] : {std::pair{tricky, size_t{1048576}}, std::pair{tricky, size_t{7}},
                                    std::pair{many, size_t{65536}}}) {
    const auto answers = Answers(sql, piece);
    const std::string json = JSONText(answers);
    EXPECT_EQ(json, ReferenceJSON(answers)) << sql;
    EXPECT_EQ(Pretty(answers), ReferenceTable(answers)) << sql;
    // Equality with the reference shows only that two paths agree; these literals pin the form
    // itself. Integers come out rounded to a double: 9007199254740993 is 2^53 + 1 and prints as
    // 9007199254740992, and the largest BIGINT prints as 2^63. Of the two dup columns the last
    // wins, so row 1 has 3 and not 2.
    if (sql == tricky) {
      // The forms that make the case worth having.
      for (const char* want : {R"("big":9223372036854775808)", R"("big":-9223372036854775808)",
                               R"("ubig":18446744073709551616)", R"("big":9007199254740992,)", R"("f":"NaN")",
                               R"("f":"-Inf")", R"("f":1e+21)", R"("f":-0,)", R"("f":1e-7,)", R"("\u003ck\u0026ey\u003e":1)",
                               R"("s":"sep\u2028para")", R"("s":"bell\u0007")", R"("s":"tab\tbed")", R"("e":"sad")",
                               R"("s":"quote \" and \\ back")", R"("dup":3)", R"("r":0.10000000149011612)"}) {
        // Some of the fragments end in a comma so that a longer number cannot match: "f":-0, does
        // not accept -0.5.
        EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
      }
    } else {
      EXPECT_GT(json.size(), size_t{5} << 20);
    }
  }
}

TEST_F(RenderQueryTest, TableOfValuesWhateverTheCuts) {
  const std::string sql =
      "SELECT 'a%d' AS s, 1000000::BIGINT AS n, NULL::INTEGER AS z, [1, 2] AS l, {'k': 0.5} AS st, 'x\ty' AS t";
  // The default piece is 1 MiB, so this small stream arrives as a single chunk and serves as the
  // yardstick for the finer cuts.
  auto whole = Pretty(Answers(sql));
  ASSERT_EQ(whole, Pretty(Answers(sql, 1))) << "one byte per chunk reads the same";
  ASSERT_EQ(whole, Pretty(Answers(sql, 13)));
  // Title unchanged (with its "%"; a tab shows as four blanks), header in upper case, a number column
  // right-aligned, NULL as <nil>, nested values in their text form.
  EXPECT_NE(whole.find("┃ SELECT 'a%d' AS s, 1000000::BIGINT AS n"), std::string::npos) << whole;
  // The text searched for stops at T, because a title wider than the columns stretches the last
  // one, and its right border lies further out.
  EXPECT_NE(whole.find("┃ S   ┃     N ┃ Z     ┃ L     ┃ ST         ┃ T"), std::string::npos) << whole;
  EXPECT_NE(whole.find("┃ a%d ┃ 1e+06 ┃ <nil> ┃ [1 2] ┃ map[k:0.5] ┃ x    y"), std::string::npos) << whole;
}

TEST_F(RenderQueryTest, JSONResultObject) {
  auto j = JSONOut(Answers("SELECT 9007199254740993::BIGINT AS big, 1000000 AS m, NULL AS n, 'v' AS a, 1.5::DOUBLE AS b, 2.50::DECIMAL(4,2) AS d"));
  EXPECT_EQ(j["code"], "0");
  const auto& d = j["data"];
  EXPECT_EQ(d["rowCount"], 1);
  EXPECT_EQ(d["rowsAsArray"], false);
  // cols is an array and keeps the order of the SELECT list, unlike the keys of the row below.
  EXPECT_EQ(d["cols"], nlohmann::json::parse(R"([{"name":"big"},{"name":"m"},{"name":"n"},{"name":"a"},{"name":"b"},{"name":"d"}])"));
  ASSERT_EQ(d["rows"].size(), 1u);
  // nlohmann::json sorts object keys, hence a, b, big and so on. The DECIMAL is a string that
  // keeps its scale, "2.50", and 1000000 stays plain here though the table prints such a number as
  // 1e+06.
  EXPECT_EQ(d["rows"][0].dump(), R"({"a":"v","b":1.5,"big":9007199254740992,"d":"2.50","m":1000000,"n":null})");
}

TEST_F(RenderQueryTest, NoRowsAndTwoColumnsOfOneName) {
  // The stream still carries its schema, so the header and cols are filled although there is no
  // body.
  const std::string none_sql = "SELECT 1 AS a, 'x' AS b WHERE false";
  EXPECT_EQ(Pretty(Answers(none_sql)),
            "┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓\n"
            "┃ SELECT 1 AS a, 'x' AS b WHERE false ┃\n"
            "┣━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┫\n"
            "┃ A ┃ B                               ┃\n"
            "┗━━━┻━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛\n");
  auto j = JSONOut(Answers(none_sql));
  EXPECT_EQ(j["data"]["rowCount"], 0);
  EXPECT_TRUE(j["data"]["rows"].is_null());
  EXPECT_EQ(j["data"]["cols"].size(), 2u);

  auto dup = Pretty(Answers("SELECT 1 AS a, 2 AS a"));
  // Both columns are numeric and right-aligned; the second is wider because it takes up the rest
  // of the title's width.
  EXPECT_NE(dup.find("┃ A ┃                 A ┃"), std::string::npos) << dup;
  EXPECT_NE(dup.find("┃ 2 ┃                 2 ┃"), std::string::npos) << dup;
  auto dj = JSONOut(Answers("SELECT 1 AS a, 2 AS a"));
  EXPECT_EQ(dj["data"]["rows"][0].dump(), R"({"a":2})");
}

TEST_F(RenderQueryTest, ManyBatchesKeepEveryRowInOrder) {
  auto j = JSONOut(Answers("SELECT i FROM range(5000) r(i)", 4096));
  // A wrong count ends the test here, before rows are indexed. The loop then samples eleven rows,
  // 0, 499 and so on up to 4990.
  ASSERT_EQ(j["data"]["rowCount"], 5000);
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(j["data"]["rows"][i]["i"], i);
}

TEST_F(RenderQueryTest, FailuresOfTheAnswerStream) {
  // want is a part of the error text, not the whole of it.
  struct Case {
    const char* name;
    std::vector<::quarv::QueryResponse> answers;
    std::string want;
  };
  auto good = Answers("SELECT 42 AS x");
  ::quarv::QueryResponse chunk_first = good[1];
  ::quarv::QueryResponse no_columns = good[0];
  no_columns.mutable_description()->clear_columns();
  ::quarv::QueryResponse struct_chunk;
  struct_chunk.mutable_chunk()->mutable_struct_chunk();
  ::quarv::QueryResponse garbage;
  garbage.mutable_chunk()->mutable_binary_chunk()->set_bytes("\xff\xff\xff\xff\x40\0\0\0not a flatbuffer");
  // Truncated: the stream without its end-of-stream marker.
  auto cut = good;
  std::string* last = cut.back().mutable_chunk()->mutable_binary_chunk()->mutable_bytes();
  // The marker is 8 bytes, a continuation word and a zero length. Cutting just that leaves the row
  // data whole, so the table writer can still print 42 further down.
  last->resize(last->size() - 8);
  const std::vector<Case> cases = {
      {"chunk first", {chunk_first}, "failed to create response handler: missing table description in response"},
      {"no columns", {no_columns}, "failed to create response handler: missing column descriptions in response"},
      {"struct chunk",
       {good[0], struct_chunk},
       "failed to write chunk: wrong chunk type received while writing arrow chunk: *quarv.TableChunk_StructChunk"},
      {"not an Arrow stream", {good[0], garbage, good[1]}, "malformed Arrow stream"},
      {"truncated", cut, "malformed Arrow stream: truncated"},
  };
  for (const auto& c : cases) {
    // Both writers must report the same failure for the same answers.
    for (auto factory : {WriterFactory(newArrowIPCPrettyTableWriter), WriterFactory(newArrowIPCJSONWriter)}) {
      std::ostringstream out;
      Error err = handleResponses(c.answers, ::quarv::ARROW_IPC_STREAM, factory, out);
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_NE(Text(err).find(c.want), std::string::npos) << c.name << ": " << Text(err);
    }
  }
  // The JSON writer prints nothing on a stream error; the table writer
  // prints the rows read before it.
  std::ostringstream json_out;
  EXPECT_NE(handleResponses(cut, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, json_out), nullptr);
  EXPECT_EQ(json_out.str(), "");
  Error err;
  auto table = Pretty(cut, &err);
  EXPECT_NE(err, nullptr);
  // The title "SELECT 42 AS x" is 14 wide, so 42 gets 12 blanks of alignment and one of cell
  // padding.
  EXPECT_NE(table.find("             42 ┃"), std::string::npos) << table;
  // No answers: nothing at all.
  EXPECT_EQ(Pretty({}), "");
}

TEST_F(RenderQueryTest, ABatchWithoutRowsContributesNothing) {
  // A batch of no rows between the schema and the real batch.
  auto answers = Answers("SELECT 42::INTEGER AS x");
  std::string bytes;
  // Starts at 1 because answers[0] is the description.
  for (size_t i = 1; i < answers.size(); ++i) bytes += answers[i].chunk().binary_chunk().bytes();
  const std::string schema = query::arrowipc::testmsg::SchemaPart(bytes);
  // Matches a schema of exactly one INTEGER column: one field node and two buffers, validity and
  // values, all of length zero. Another column in the query would need its own node and buffers
  // here.
  const std::string empty = query::arrowipc::testmsg::BatchMessage(0, {{0, 0}}, {{0, 0}, {0, 0}}, "");
  answers.resize(2);
  // The schema must stay first, so the empty batch goes in right behind it, and the rest of the
  // stream follows from offset schema.size().
  answers[1].mutable_chunk()->mutable_binary_chunk()->set_bytes(schema + empty + bytes.substr(schema.size()));
  auto j = JSONOut(answers);
  EXPECT_EQ(j["data"]["rowCount"], 1);
  EXPECT_EQ(j["data"]["rows"][0]["x"], 42);
  auto table = Pretty(answers);
  EXPECT_NE(table.find(" 42 ┃\n┗"), std::string::npos) << table;
  // Seven lines are the top border, title, rule, header, rule, one row and the bottom border.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 7) << table;  // one body row
}

TEST_F(RenderQueryTest, ChunksAfterAReaderFailureAreDropped) {
  // A broken start, then many more chunks: the writer must not wait for a
  // reader that has stopped.
  auto good = Answers("SELECT i FROM range(3000) r(i)", 64);
  std::vector<::quarv::QueryResponse> answers = {good[0]};
  ::quarv::QueryResponse garbage;
  garbage.mutable_chunk()->mutable_binary_chunk()->set_bytes(std::string(64, '\x01'));
  answers.push_back(garbage);
  // Replays the whole good stream after the broken piece. 3000 BIGINT values alone are 24000
  // bytes, or 375 pieces of 64, so a writer that blocked on a stopped reader would hang here
  // instead of returning an error.
  for (size_t i = 1; i < good.size(); ++i) answers.push_back(good[i]);
  std::ostringstream out;
  Error err = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, out);
  ASSERT_NE(err, nullptr);
  // The error handed back must be the reader's own, not one about the chunks that came after it.
  EXPECT_NE(Text(err).find("malformed Arrow stream"), std::string::npos) << Text(err);
}

}  // namespace
}  // namespace lumetra::rendercmd
