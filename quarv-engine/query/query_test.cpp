#include "quarv-engine/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
