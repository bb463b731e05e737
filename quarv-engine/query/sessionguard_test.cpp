// The check that keeps a client's statements inside its render session: the
// statements alone, and client queries of two sessions that share one real
// DuckDB instance.

#include "quarv-engine/query/sessionguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using testing::TestSession;
using testing::UniqueKey;

SessionScope Scope() {
  SessionScope s;
  s.catalog = "vek_memory";
  s.schema = "s3";
  s.known_names = {"memory", "system", "temp", "vek_memory", "main", "information_schema", "pg_catalog", "s1", "s3",
                   "other"};
  return s;
}

TEST(SessionGuard, StatementsInsideTheSessionPass) {
  const char* cases[] = {
      "SELECT 1",
      "select * from t3 join t4 using (a) where t3.a > 1",
      "SELECT s3.t.a FROM s3.t",
      "SELECT * FROM vek_memory.s3.t",
      "SELECT * FROM \"S3\".\"t\"",
      "SELECT s.a FROM t AS s",
      "SELECT x.y.z FROM t x",
      "WITH q AS (SELECT 1 AS a) SELECT q.a FROM q",
      "WITH q AS (SELECT 1 AS a) INSERT INTO t SELECT * FROM q",
      "(SELECT 1) UNION ALL (SELECT 2)",
      "FROM t",
      "VALUES (1), (2)",
      "SHOW TABLES",
      "DESCRIBE t",
      "SUMMARIZE t",
      "PIVOT t ON a",
      "CREATE TABLE t AS SELECT 1 AS a",
      "CREATE OR REPLACE TEMP TABLE t (a INT)",
      "CREATE VIEW v AS SELECT * FROM t",
      "CREATE MACRO m(x) AS x + 1",
      "CREATE SEQUENCE q",
      "CREATE UNIQUE INDEX i ON t (a)",
      "INSERT INTO t VALUES (1)",
      "INSERT INTO s3.t VALUES (1)",
      "UPDATE t SET a = 2 WHERE a = 1",
      "DELETE FROM t",
      "TRUNCATE t",
      "DROP TABLE t",
      "DROP VIEW IF EXISTS s3.v",
      "ALTER TABLE t ADD COLUMN b INT",
      "COMMENT ON TABLE t IS 'x'",
      "COPY t TO '/runs/abc/x.csv'",
      "COPY (SELECT 1) TO '/runs/abc/x.csv'",
      "EXPLAIN SELECT 1",
      "EXPLAIN ANALYZE SELECT * FROM t",
      "BEGIN; INSERT INTO t VALUES (1); COMMIT",
      "CALL pragma_table_info('t')",
      "PRAGMA table_info('t')",
      "SELECT * FROM information_schema.tables",
      "SELECT * FROM duckdb_tables()",
      "SELECT 'DROP SCHEMA s1 CASCADE', 's1.t', \"s1\" FROM t",  // a string, and a column named s1
      "SELECT $$ s1.t; ATTACH $$, $tag$ DETACH memory $tag$",
      "SELECT E'\\' s1.t' AS x",
      "SELECT 1 /* s1.t /* nested */ still ; a comment */",
      "SELECT 1 -- s1.t; DETACH memory",
      "SELECT a$b FROM t",
      "SELECT $1, ?",
      "SELECT t.* FROM t",
      "SELECT 1;;",
  };
  for (const char* sql : cases) {
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
  }
}

TEST(SessionGuard, StatementsOutsideTheSessionAreRefused) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"DROP SCHEMA s1 CASCADE",
       "session query refused: DROP SCHEMA is not allowed in a render session's queries: a render session works only "
       "in its own schema"},
      {"drop schema if exists s3", "DROP SCHEMA is not allowed"},
      {"CREATE SCHEMA s9", "CREATE SCHEMA is not allowed"},
      {"DROP TABLE s1.t",
       "session query refused: s1.t names the schema \"s1\" of another render session; a render session's queries "
       "can use only the session's own schema \"s3\" (unqualified names, or s3.name)"},
      {"DROP TABLE \"S1\".\"t\"", "S1.t names the schema \"s1\" of another render session"},
      {"SELECT * FROM s1 . t", "s1.t names the schema \"s1\" of another render session"},
      {"SELECT * FROM vek_memory.s1.t", "vek_memory.s1.t names the schema \"s1\" of the database \"vek_memory\""},
      {"SELECT * FROM vek_memory.t", "vek_memory.t names the shared schema \"main\" of the database \"vek_memory\""},
      {"CREATE TABLE main.t (a INT)", "main.t names \"main\", which is not this session's schema"},
      {"SELECT * FROM memory.main.t", "memory.main.t names \"memory\", which is not this session's schema"},
      {"INSERT INTO other.t VALUES (1)", "other.t names \"other\""},
      {"INSERT INTO t SELECT * FROM s7.t", "s7.t names the schema \"s7\" of another render session"},
      {"CREATE VIEW v AS SELECT * FROM s1.t", "s1.t names the schema \"s1\""},
      {"SELECT s1.nextval()", "s1.nextval names the schema \"s1\""},
      {"SELECT 1::s1.ty", "s1.ty names the schema \"s1\""},
      {"DETACH memory",
       "session query refused: DETACH is not allowed in a render session's queries: a render session works only in "
       "its own schema"},
      {"ATTACH ':memory:' AS m2", "ATTACH is not allowed"},
      {"USE s1", "USE is not allowed in a render session's queries: a render session works only in its own schema, \"s3\""},
      {"SET threads = 1",
       "session query refused: SET is not allowed in a render session's queries: it changes the database that the "
       "render sessions of the same runs share"},
      {"RESET memory_limit", "RESET is not allowed"},
      {"SET VARIABLE x = 1", "SET is not allowed"},
      {"PRAGMA threads = 2", "PRAGMA threads is not allowed"},
      {"PRAGMA table_info = 2", "PRAGMA table_info is not allowed"},
      {"PRAGMA enable_profiling", "PRAGMA enable_profiling is not allowed"},
      {"LOAD json", "LOAD is not allowed"},
      {"INSTALL json", "INSTALL is not allowed"},
      {"FORCE INSTALL json", "FORCE INSTALL is not allowed"},
      {"UPDATE EXTENSIONS", "UPDATE EXTENSIONS is not allowed"},
      {"CHECKPOINT", "CHECKPOINT is not allowed"},
      {"FORCE CHECKPOINT vek_memory", "FORCE CHECKPOINT is not allowed"},
      {"EXPORT DATABASE '/runs/abc/e'", "EXPORT DATABASE is not allowed"},
      {"IMPORT DATABASE '/runs/abc/e'", "IMPORT DATABASE is not allowed"},
      {"COPY FROM DATABASE vek_memory TO memory", "COPY FROM DATABASE is not allowed"},
      {"CREATE PERSISTENT SECRET (TYPE s3)", "CREATE SECRET is not allowed"},
      {"DROP TEMPORARY SECRET x", "DROP SECRET is not allowed"},
      {"PREPARE p AS SELECT 1", "PREPARE is not allowed"},
      {"EXECUTE p", "EXECUTE is not allowed"},
      {"EXPLAIN ANALYZE DROP SCHEMA s1 CASCADE", "DROP SCHEMA is not allowed"},
      {"EXPLAIN ANALYZE DETACH memory", "DETACH is not allowed"},
      {"SELECT * FROM query('SELECT * FROM s1.t')", "the function query() is not allowed"},
      {"SELECT * FROM query_table('s1.t')", "the function query_table() is not allowed"},
      {"CALL force_checkpoint()", "the function force_checkpoint() is not allowed"},
      {"SELECT * FROM system.main.checkpoint()", "the function checkpoint() is not allowed"},
      {"GRANT ALL ON t TO x", "statements that begin with GRANT are not allowed"},
      {"SELECT 1; DROP SCHEMA s1 CASCADE", "session query refused: statement 2: DROP SCHEMA is not allowed"},
      {"SELECT 'a\\'; DROP TABLE s1.t; --'", "statement 2: s1.t names the schema \"s1\""},
      {"SELECT 'unterminated", "the query has a string that does not end"},
      {"SELECT 1 /* /* */", "the query has a comment that does not end"},
      {"SELECT \"x", "the query has a quoted identifier that does not end"},
      {"SELECT $a$ x", "the query has a dollar-quoted string that does not end"},
  };
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.message)) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), ::testing::StartsWith("session query refused: ")) << c.sql;
  }
}

TEST(SessionGuard, PreparedTypeMustMatchTheFirstWords) {
  auto r = CheckSessionSQL("SELECT 1; CREATE TABLE t (a INT)", Scope());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(CheckPreparedStatementType((*r)[0], DUCKDB_STATEMENT_TYPE_SELECT, 0, 2), nullptr);
  EXPECT_EQ(CheckPreparedStatementType((*r)[1], DUCKDB_STATEMENT_TYPE_CREATE, 1, 2), nullptr);
  Error err = CheckPreparedStatementType((*r)[0], DUCKDB_STATEMENT_TYPE_DROP, 0, 2);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::TextOf(err),
            "session query refused: statement 1: the statement begins with SELECT but DuckDB reads it as a DROP "
            "statement; it could not be checked");
  EXPECT_EQ(CheckStatementCount(2, 2), nullptr);
  ASSERT_NE(CheckStatementCount(2, 3), nullptr);
  EXPECT_THAT(errors::TextOf(CheckStatementCount(2, 3)), HasSubstr("3 statement(s) for DuckDB but 2 for the check"));
}

// Two sessions of one instance, as two renders of the same runs are.
class SharedInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = UniqueKey("shared");
    s1_ = TestSession::Open("s1", key);
    s3_ = TestSession::Open("s3", key);
    ASSERT_NE(s1_, nullptr);
    ASSERT_NE(s3_, nullptr);
    s1_->Exec("CREATE TABLE kept AS SELECT 7 AS v");
  }
  void TearDown() override {
    if (s3_) s3_->Close();
    if (s1_) s1_->Close();
  }

  // The rows of `sql` run as a client query of `s`, as "v=..;" text.
  Result<std::string> Query(TestSession& s, const std::string& sql) {
    auto t = Execute(Context::Background(), *s.Database(), sql, kFormatNativeRows, NativeRowSettings{}, false, s.ID());
    if (!t.ok()) return t.error();
    auto* rows = dynamic_cast<NativeRowTableAccessor*>(t->get());
    std::string out;
    for (;;) {
      auto chunk = rows->NextChunk();
      if (!chunk.ok()) {
        if (errors::Is(chunk.error(), ErrEndOfData())) break;
        return chunk.error();
      }
      for (const auto& row : *chunk) {
        for (const auto& [k, v] : row) {
          if (auto* i = std::get_if<int64_t>(&v.v)) out += k + "=" + std::to_string(*i) + ";";
          if (auto* str = std::get_if<std::string>(&v.v)) out += k + "=" + *str + ";";
        }
      }
    }
    (*t)->Close();
    return out;
  }

  // The rows of `sql` on `s`, or the error's text.
  std::string Rows(TestSession& s, const std::string& sql) {
    auto r = Query(s, sql);
    return r.ok() ? *r : errors::TextOf(r.error());
  }

  std::shared_ptr<TestSession> s1_, s3_;
};

TEST_F(SharedInstance, AnotherSessionsSchemaCannotBeDroppedOrTouched) {
  const char* attacks[] = {
      "DROP SCHEMA s1 CASCADE",
      "DROP TABLE s1.kept",
      "DELETE FROM vek_memory.s1.kept",
      "INSERT INTO s1.kept VALUES (8)",
      "ALTER TABLE s1.kept RENAME TO gone",
      "DETACH vek_memory",
      "USE s1; DROP TABLE kept",
      "SELECT 1; DROP SCHEMA s1 CASCADE",
      "SELECT 1 /* */ ; DROP SCHEMA \"s1\" CASCADE",
      "SELECT 'a\\'; DROP SCHEMA s1 CASCADE; --'",
  };
  for (const char* sql : attacks) {
    auto r = Query(*s3_, sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("session query refused: ")) << sql;
    auto still = Query(*s1_, "SELECT v FROM kept");
    ASSERT_TRUE(still.ok()) << sql << ": " << errors::TextOf(still.error());
    EXPECT_EQ(*still, "v=7;") << sql;
  }
  // What the lexer reads as one comment or one string, DuckDB does too:
  // only the first statement runs.
  for (const char* sql : {"SELECT 5 AS v /* /* */ ; DROP SCHEMA s1 CASCADE; -- */",
                          "SELECT E'a\\'; DROP SCHEMA s1 CASCADE; --' AS v"}) {
    auto r = Query(*s3_, sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
    EXPECT_EQ(Rows(*s1_, "SELECT v FROM kept"), "v=7;") << sql;
  }
}

TEST_F(SharedInstance, WritingInTheOwnSchemaStillWorks) {
  auto r = Query(*s3_,
                 "CREATE TABLE mine (v INTEGER); INSERT INTO mine VALUES (1), (2); UPDATE mine SET v = v * 10; "
                 "DELETE FROM s3.mine WHERE v = 10; CREATE VIEW mine_view AS SELECT v FROM vek_memory.s3.mine; "
                 "SELECT v FROM mine_view");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(*r, "v=20;");
  // The table lives in the session's schema, seen by its own connection.
  auto seen = Query(*s3_, "SELECT count(*)::BIGINT AS n FROM duckdb_tables() WHERE schema_name = 's3' AND table_name = 'mine'");
  ASSERT_TRUE(seen.ok()) << errors::TextOf(seen.error());
  EXPECT_EQ(*seen, "n=1;");
  auto dropped = Query(*s3_, "DROP VIEW mine_view; DROP TABLE mine; SELECT 1 AS v");
  ASSERT_TRUE(dropped.ok()) << errors::TextOf(dropped.error());
  // Another session's table of the same name is not this one's.
  auto other = Query(*s3_, "SELECT v FROM kept");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(Rows(*s1_, "SELECT v FROM kept"), "v=7;");
}

}  // namespace
}  // namespace lumetra::query
