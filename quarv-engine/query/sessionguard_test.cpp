// The check that keeps a client's statements inside its render session: the
// statements alone, and client queries of two sessions that share one real
// DuckDB instance.

#include "quarv-engine/query/sessionguard.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/database.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using testing::TestSession;
using testing::UniqueKey;

SessionScope Scope() {
  SessionScope s;
  s.catalog = "vek_memory";
  s.schema = "s3";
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

// The rows of `sql` run as a client query of `s`, as "v=..;" text.
Result<std::string> ClientRows(TestSession& s, const std::string& sql) {
  auto t = Execute(Context::Background(), *s.Database(), sql, kFormatNativeRows, NativeRowSettings{}, false, s.ID());
  if (!t.ok()) return t.error();
  auto* rows = dynamic_cast<NativeRowTableAccessor*>(t->get());
  std::string out;
  for (;;) {
    auto chunk = rows->NextChunk();
    if (!chunk.ok()) {
      if (errors::Is(chunk.error(), ErrEndOfData())) break;
      (*t)->Close();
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

  Result<std::string> Query(TestSession& s, const std::string& sql) { return ClientRows(s, sql); }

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
  auto seen = Query(*s3_, "SELECT count(*)::BIGINT AS n FROM vek_memory.s3.mine");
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

namespace lumetra::query {
namespace {

// Spellings that a lexer in front of DuckDB reads differently from DuckDB:
// quoted and upper-case function names, names hidden in strings, wrappers
// and bodies of views, macros and CTEs. Each is refused with its reason.
TEST(SessionGuard, WhatDuckDBReadsIsChecked) {
  struct Case {
    std::string sql, message;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM \"query\"('SELECT * FROM s1.t')", "the function query() is not allowed"},
      {"SELECT * FROM \"QUERY\"('SELECT 1')", "the function query() is not allowed"},
      {"SELECT * FROM \"query_table\"('s1.t')", "the function query_table() is not allowed"},
      {"SELECT * FROM Query_Table('s1.t')", "the function query_table() is not allowed"},
      {"CALL \"checkpoint\"()", "the function checkpoint() is not allowed"},
      {"CALL \"force_checkpoint\"()", "the function force_checkpoint() is not allowed"},
      {"CALL \"enable_logging\"(storage='file', storage_path='/tmp/x')", "the function enable_logging() is not allowed"},
      {"CALL \"disable_logging\"()", "the function disable_logging() is not allowed"},
      {"CALL \"truncate_duckdb_logs\"()", "the function truncate_duckdb_logs() is not allowed"},
      {"SELECT * FROM /* c */ \"query_table\" /* c */ ('s1.t')", "the function query_table() is not allowed"},
      {"CREATE VIEW v AS SELECT * FROM \"query_table\"('s1.t')", "the function query_table() is not allowed"},
      {"CREATE MACRO m() AS TABLE SELECT * FROM \"query\"('SELECT 1')", "the function query() is not allowed"},
      {"CREATE MACRO m(x) AS nextval('s1.q')", "s1.q names the schema \"s1\""},
      {"WITH c AS (SELECT * FROM \"query_table\"('s1.t')) SELECT * FROM c", "the function query_table() is not allowed"},
      {"SELECT (SELECT count(*) FROM (SELECT * FROM \"s1\".\"t\"))", "s1.t names the schema \"s1\""},
      {"EXPLAIN SELECT * FROM \"query_table\"('s1.t')", "the function query_table() is not allowed"},
      {"EXPLAIN ANALYZE CALL \"enable_logging\"()", "the function enable_logging() is not allowed"},
      {"SELECT nextval('s1.q')", "s1.q names the schema \"s1\""},
      {"SELECT currval('\"S1\".q')", "S1.q names the schema \"s1\""},
      {"SELECT nextval('vek_memory.s1.q')", "vek_memory.s1.q names the schema \"s1\""},
      {"SELECT nextval(concat('s1', '.q'))", "nextval() names a table or sequence by text"},
      {"SELECT * FROM pragma_table_info('s1.t')", "s1.t names the schema \"s1\""},
      {"PRAGMA table_info('s1.t')", "s1.t names the schema \"s1\""},
      {"SELECT * FROM duckdb_tables()", "the function duckdb_tables() is not allowed"},
      {"SELECT * FROM \"DUCKDB_COLUMNS\"()", "the function duckdb_columns() is not allowed"},
      {"SELECT * FROM duckdb_tables", "the catalogue view duckdb_tables is not allowed"},
      {"SELECT * FROM sqlite_master", "the catalogue view sqlite_master is not allowed"},
      {"SELECT * FROM pg_tables", "the catalogue view pg_tables is not allowed"},
      {"SELECT * FROM information_schema.tables", "information_schema.tables names \"information_schema\""},
      {"SELECT * FROM pg_catalog.pg_class", "the catalogue view pg_class is not allowed"},
      {"SELECT * FROM pg_catalog.pg_proc", "the catalogue view pg_proc is not allowed"},
      {"SELECT * FROM system.information_schema.columns", "system.information_schema.columns names \"system\""},
      {"SHOW TABLES FROM s1", "s1 names the schema \"s1\""},
      {"SHOW ALL TABLES", "the catalogue view __show_tables_expanded is not allowed"},
      {"DESCRIBE s1.t", "s1.t names the schema \"s1\""},
      {"SUMMARIZE \"s1\".t", "s1.t names the schema \"s1\""},
      {"COPY s1.t TO '/runs/abc/x.csv'", "s1.t names the schema \"s1\""},
      {"INSERT INTO \"S1\".t VALUES (1)", "S1.t names the schema \"s1\""},
      {"UPDATE t SET a = (SELECT max(a) FROM s1.t)", "s1.t names the schema \"s1\""},
      {"DELETE FROM t USING s1.t AS o", "s1.t names the schema \"s1\""},
      {"CREATE TABLE t (a INT DEFAULT nextval('s1.q'))", "s1.q names the schema \"s1\""},
      {"CREATE TABLE s1.t (a INT)", "s1.t names the schema \"s1\""},
      {"CREATE SEQUENCE \"s1\".q", "s1.q names the schema \"s1\""},
      {"ALTER TABLE s1.t ADD COLUMN b INT", "s1.t names the schema \"s1\""},
      {"CREATE TYPE e AS ENUM ('a'); SELECT 'a'::s1.e", "statement 2: s1.e names the schema \"s1\""},
      {"SELECT * FROM read_csv('/x.csv') JOIN s1.t USING (a)", "s1.t names the schema \"s1\""},
      {"PREPARE p AS SELECT * FROM t", "PREPARE is not allowed"},
      {"EXECUTE p", "EXECUTE is not allowed"},
      {"DEALLOCATE p", "not allowed"},
  };
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.message)) << c.sql;
  }
  for (const char* sql : {"SELECT nextval('q'), currval('s3.q'), nextval('vek_memory.s3.q')",
                          "SELECT * FROM pragma_table_info('t')", "PRAGMA table_info('vek_memory.s3.t')",
                          "SELECT [1, 2], {'a': 1}, 1 + 2, 'x' LIKE 'y'", "SELECT * FROM temp.main.t",
                          "SELECT * FROM read_csv('/runs/abc/x.csv')",
                          // The instance's memory use, which `render list` shows.
                          "SELECT (SUM(MEMORY_USAGE_BYTES)/(1024^3)) AS 'total memory usage' FROM duckdb_memory()"}) {
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
  }
}

// No text of any size or nesting crashes the check; the text and the
// nesting are bounded with catalogue messages that give the limit.
TEST(SessionGuard, SizeAndNestingAreBounded) {
  struct Case {
    std::string sql, code, limit;
  };
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {repeat("EXPLAIN ", 16000) + "SELECT 1", "", ""},
      {repeat("EXPLAIN ", 132000) + "SELECT 1", "engine.render.session_query.QUERY_TOO_LONG",
       std::to_string(kMaxSessionQueryBytes)},
      {"SELECT " + std::string(kMaxSessionQueryBytes, ' ') + "1", "engine.render.session_query.QUERY_TOO_LONG",
       std::to_string(kMaxSessionQueryBytes)},
      {"SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000), "engine.render.session_query.QUERY_TOO_DEEP", ""},
      {"SELECT " + repeat("-", 500000) + "1", "", ""},
      {"SELECT " + repeat("NOT ", 200000) + "1", "engine.render.session_query.QUERY_TOO_DEEP", ""},
      {"SELECT 1" + repeat(" UNION SELECT 1", 50000), "engine.render.session_query.QUERY_TOO_DEEP", "1000"},
      {"SELECT " + repeat("[", 100000) + repeat("]", 100000), "engine.render.session_query.QUERY_TOO_DEEP", ""},
      {"SELECT * FROM " + repeat("(SELECT * FROM ", 30000) + "t" + repeat(")", 30000),
       "engine.render.session_query.QUERY_TOO_DEEP", ""},
      {repeat("SELECT 1;", 100000), "", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    if (c.code.empty()) continue;  // refused or accepted, but answered
    ASSERT_FALSE(r.ok()) << c.sql.substr(0, 60);
    auto m = message::IsMessage(r.error());
    ASSERT_NE(m, nullptr) << errors::TextOf(r.error());
    EXPECT_EQ(m->Code(), c.code) << c.sql.substr(0, 60);
    if (!c.limit.empty()) {
      const auto& md = m->GetMetadata();
      const std::string got = md.count("limitBytes") ? md.at("limitBytes") : md.count("limit") ? md.at("limit") : "";
      EXPECT_EQ(got, c.limit) << c.sql.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// Every catalogue view of the instance lists the objects of every session;
// the list comes from DuckDB itself, so a view added by a new DuckDB is
// caught here.
TEST_F(SharedInstance, EveryCatalogueViewIsRefused) {
  auto views = s1_->Database()->Conn()->Query(
      Context::Background(), "SELECT DISTINCT schema_name, view_name FROM duckdb_views() WHERE internal");
  ASSERT_TRUE(views.ok()) << errors::TextOf(views.error());
  ASSERT_GT(views->RowCount(), 10u);
  for (size_t r = 0; r < views->RowCount(); ++r) {
    const std::string schema = views->At(r, 0).value_or(""), view = views->At(r, 1).value_or("");
    for (const std::string& sql : {"SELECT * FROM " + view, "SELECT * FROM \"" + schema + "\".\"" + view + "\""}) {
      if (schema == "information_schema" && sql.find('.') == std::string::npos) continue;  // not on the path
      auto r2 = Query(*s3_, sql);
      ASSERT_FALSE(r2.ok()) << sql;
      EXPECT_THAT(errors::TextOf(r2.error()), HasSubstr("session query refused: ")) << sql;
    }
  }
  // Another session's rows stay out of reach through every spelling.
  s1_->Exec("CREATE SEQUENCE seq");
  for (const std::string& sql :
       {std::string("SELECT * FROM \"query_table\"('s1.kept')"), std::string("SELECT * FROM \"query\"('SELECT v FROM s1.kept')"),
        std::string("SELECT nextval('s1.seq') AS v"), std::string("SELECT * FROM pragma_table_info('s1.kept')"),
        std::string("CREATE VIEW leak AS SELECT * FROM \"QUERY_TABLE\"('s1.kept')")}) {
    EXPECT_THAT(Rows(*s3_, sql), HasSubstr("session query refused: ")) << sql;
  }
  EXPECT_EQ(Rows(*s1_, "SELECT nextval('seq')::BIGINT AS v"), "v=1;");
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// A query that needs more memory and spill space than the bounds of the
// session's instance fails with the catalogue message that names them;
// the defaults leave the host most of its memory.
TEST(SessionLimits, AQueryStopsAtTheBoundsWithACatalogueMessage) {
  const auto [memory, temp] = render::SessionResourceSettings("/");
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  EXPECT_LE(std::stoull(memory) * 1024, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2 + 1024);

  render::SetSessionResourceLimits({64ULL << 20, 16ULL << 20});
  auto s = TestSession::Open("s5", UniqueKey("limits"));
  render::SetSessionResourceLimits({});
  ASSERT_NE(s, nullptr);
  auto run = [&](const std::string& sql) { return ClientRows(*s, sql); };
  auto settings = run("SELECT current_setting('memory_limit') AS m, current_setting('max_temp_directory_size') AS t");
  ASSERT_TRUE(settings.ok()) << errors::TextOf(settings.error());
  auto big = run("SELECT count(*) FROM (SELECT DISTINCT md5(i::VARCHAR) AS h FROM range(10000000) t(i))");
  ASSERT_FALSE(big.ok());
  auto m = message::IsMessage(big.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(big.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.MEMORY_LIMIT_REACHED");
  EXPECT_EQ(m->GetMetadata().at("memoryKey"), "render-memory-limit-bytes");
  EXPECT_THAT(m->GetMetadata().at("memoryLimit"), HasSubstr("MiB"));
  EXPECT_THAT(errors::TextOf(big.error()), HasSubstr("Out of Memory Error"));
  // The session still answers.
  auto after = run("SELECT 1 AS v");
  ASSERT_TRUE(after.ok()) << errors::TextOf(after.error());
  EXPECT_EQ(*after, "v=1;");
  s->Close();
}

}  // namespace
}  // namespace lumetra::query

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lumetra::query {
namespace {

// The fuzzer's entry over its seeds and over texts that once crashed or
// fooled the check (it aborts when the check and DuckDB disagree).
TEST(SessionGuardFuzzer, SeedsReplay) {
  std::vector<std::string> inputs = {
      std::string(16000 * 8, ' '), "EXPLAIN EXPLAIN SELECT 1", std::string("SELECT 1\0; DROP SCHEMA s1", 26),
      "SELECT 'unterminated", "/* /* */", ";;;", "", "SELECT \"query\"('x')",
  };
  for (int i = 0; i < 2000; ++i) inputs.back() += "EXPLAIN ";
  size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(LUM_SESSION_SQL_CORPUS)) {
    std::ifstream f(e.path(), std::ios::binary);
    inputs.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ++seeds;
  }
  ASSERT_GT(seeds, 10u);
  for (const auto& in : inputs) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace lumetra::query
