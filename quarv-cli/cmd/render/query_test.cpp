// The chunk writers of `render query` over Arrow streams of a real DuckDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "quarv-cli/cmd/configstore/configstore.h"
#include "quarv-cli/cmd/render/render.h"
#include "quarv-engine/query/arrowipc/test_messages.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"

namespace lumetra::rendercmd {
namespace {

std::string Text(const Error& e) { return errors::TextOf(e); }

class RenderQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = query::testing::TestSession::Open("q1");
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_) s_->Close();
  }

  std::string Bytes(const std::string& sql) {
    auto t = query::Execute(Context::Background(), *s_->Database(), sql, query::kFormatArrowStream,
                            query::ArrowIPCSettings{}, false);
    EXPECT_TRUE(t.ok()) << Text(t.error());
    if (!t.ok()) return "";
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
    std::vector<::quarv::QueryResponse> out(1);
    auto* d = out[0].mutable_description();
    d->set_format(::quarv::ARROW_IPC_STREAM);
    d->set_command(sql);
    auto* cols = d->mutable_columns();
    std::vector<query::arrowipc::SchemaField> schema;
    auto read = query::arrowipc::ReadAllBatches(bytes, &schema);
    EXPECT_TRUE(read.ok()) << Text(read.error());
    for (const auto& f : schema) cols->add_columns()->set_name(f.name);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ::quarv::QueryResponse r;
      r.mutable_chunk()->set_format(::quarv::ARROW_IPC_STREAM);
      r.mutable_chunk()->mutable_binary_chunk()->set_bytes(bytes.substr(at, piece));
      out.push_back(std::move(r));
    }
    return out;
  }

  std::shared_ptr<query::testing::TestSession> s_;
};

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

nlohmann::json JSONOut(const std::vector<::quarv::QueryResponse>& answers) {
  std::ostringstream out;
  Error e = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, out);
  EXPECT_EQ(e, nullptr) << Text(e);
  EXPECT_EQ(out.str().back(), '\n');
  return nlohmann::json::parse(out.str());
}

TEST_F(RenderQueryTest, TableOfValuesWhateverTheCuts) {
  const std::string sql =
      "SELECT 'a%d' AS s, 1000000::BIGINT AS n, NULL::INTEGER AS z, [1, 2] AS l, {'k': 0.5} AS st, 'x\ty' AS t";
  auto whole = Pretty(Answers(sql));
  ASSERT_EQ(whole, Pretty(Answers(sql, 1))) << "one byte per chunk reads the same";
  ASSERT_EQ(whole, Pretty(Answers(sql, 13)));
  // Title unchanged (with its "%"; a tab shows as four blanks), header in upper case, a number column
  // right-aligned, NULL as <nil>, nested values in their text form.
  EXPECT_NE(whole.find("┃ SELECT 'a%d' AS s, 1000000::BIGINT AS n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("┃ S   ┃     N ┃ Z     ┃ L     ┃ ST         ┃ T"), std::string::npos) << whole;
  EXPECT_NE(whole.find("┃ a%d ┃ 1e+06 ┃ <nil> ┃ [1 2] ┃ map[k:0.5] ┃ x    y"), std::string::npos) << whole;
}

TEST_F(RenderQueryTest, JSONResultObject) {
  auto j = JSONOut(Answers("SELECT 9007199254740993::BIGINT AS big, 1000000 AS m, NULL AS n, 'v' AS a, 1.5::DOUBLE AS b, 2.50::DECIMAL(4,2) AS d"));
  EXPECT_EQ(j["code"], "0");
  const auto& d = j["data"];
  EXPECT_EQ(d["rowCount"], 1);
  EXPECT_EQ(d["rowsAsArray"], false);
  EXPECT_EQ(d["cols"], nlohmann::json::parse(R"([{"name":"big"},{"name":"m"},{"name":"n"},{"name":"a"},{"name":"b"},{"name":"d"}])"));
  ASSERT_EQ(d["rows"].size(), 1u);
  EXPECT_EQ(d["rows"][0].dump(), R"({"a":"v","b":1.5,"big":9007199254740992,"d":"2.50","m":1000000,"n":null})");
}

TEST_F(RenderQueryTest, NoRowsAndTwoColumnsOfOneName) {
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
  EXPECT_NE(dup.find("┃ A ┃                 A ┃"), std::string::npos) << dup;
  EXPECT_NE(dup.find("┃ 2 ┃                 2 ┃"), std::string::npos) << dup;
  auto dj = JSONOut(Answers("SELECT 1 AS a, 2 AS a"));
  EXPECT_EQ(dj["data"]["rows"][0].dump(), R"({"a":2})");
}

TEST_F(RenderQueryTest, ManyBatchesKeepEveryRowInOrder) {
  auto j = JSONOut(Answers("SELECT i FROM range(5000) r(i)", 4096));
  ASSERT_EQ(j["data"]["rowCount"], 5000);
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(j["data"]["rows"][i]["i"], i);
}

TEST_F(RenderQueryTest, FailuresOfTheAnswerStream) {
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
  EXPECT_NE(table.find("             42 ┃"), std::string::npos) << table;
  // No answers: nothing at all.
  EXPECT_EQ(Pretty({}), "");
}

TEST_F(RenderQueryTest, ABatchWithoutRowsContributesNothing) {
  // A batch of no rows between the schema and the real batch.
  auto answers = Answers("SELECT 42::INTEGER AS x");
  std::string bytes;
  for (size_t i = 1; i < answers.size(); ++i) bytes += answers[i].chunk().binary_chunk().bytes();
  const std::string schema = query::arrowipc::testmsg::SchemaPart(bytes);
  const std::string empty = query::arrowipc::testmsg::BatchMessage(0, {{0, 0}}, {{0, 0}, {0, 0}}, "");
  answers.resize(2);
  answers[1].mutable_chunk()->mutable_binary_chunk()->set_bytes(schema + empty + bytes.substr(schema.size()));
  auto j = JSONOut(answers);
  EXPECT_EQ(j["data"]["rowCount"], 1);
  EXPECT_EQ(j["data"]["rows"][0]["x"], 42);
  auto table = Pretty(answers);
  EXPECT_NE(table.find(" 42 ┃\n┗"), std::string::npos) << table;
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
  for (size_t i = 1; i < good.size(); ++i) answers.push_back(good[i]);
  std::ostringstream out;
  Error err = handleResponses(answers, ::quarv::ARROW_IPC_STREAM, newArrowIPCJSONWriter, out);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(Text(err).find("malformed Arrow stream"), std::string::npos) << Text(err);
}

}  // namespace
}  // namespace lumetra::rendercmd
