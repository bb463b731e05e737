// The check that keeps a client's statements inside its render session: the
// statements alone, and client queries of two sessions that share one real
// DuckDB instance.

#include "quarv-engine/query/sessionguard.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "duckdb/common/enum_util.hpp"
#include "duckdb/parser/parsed_data/create_sequence_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/alter_statement.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/sessionguard_kinds.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/database.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestSession;
using testing::UniqueKey;

// The scope shared by the text-only tests. The session is s3, so a name with s1 or s7 in front of
// it stands for another session, while s3.name and vek_memory.s3.name are its own. select_only
// keeps its default of false; with true, any text that is not exactly one SELECT would be refused
// with READ_ONLY_SQL_REQUIRED and the INSERT, CREATE and DROP samples could not pass.
SessionScope Scope() {
  SessionScope s;
  s.catalog = "vek_memory";
  s.schema = "s3";
  return s;
}

// The check gets only text and a scope, no connection, so none of these tables has to exist. A
// qualifier on a column is not taken for a schema: x.y.z with x as an alias of t passes, and so
// does a quoted column named s1. Names that stand only in strings, dollar quotes or comments do
// not count either, and "S3" matches the session's schema whatever its case.
TEST(SessionGuard, StatementsInsideTheSessionPass) {
  // A new form of statement that sessions must be able to run belongs in this list, written with
  // unqualified names or with the names of s3. The last entry has an empty statement between its
  // semicolons, which must not cause a refusal.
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
  // The loop uses EXPECT, so one wrongly refused statement does not hide the others. GoogleTest
  // evaluates what follows << only when the expectation fails, so r.error() is read only for a
  // result that really holds an error.
  for (const char* sql : cases) {
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
  }
}

// Refusals are compared by their text because the answer must tell the client which object or
// statement kind was the reason. A few entries give the long form of a message and the others only
// the part that sets them apart, so rewording a message means changing the long entries and any
// fragment that quotes it.
TEST(SessionGuard, StatementsOutsideTheSessionAreRefused) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The messages show two spellings of one name: "S1"."t" is quoted as S1.t, as the client wrote
  // it, while its schema is given in lower case as "s1". A name counts as another session's only
  // when it has the form of a session id: s7 and s12_09afc3d2e1b4 do, but s12_ with nothing after
  // the underscore is reported as merely not being this session's schema.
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
      // A name written by the client is quoted with its quotes and line
      // ends escaped, so it cannot pass for the end of the name.
      {"SELECT * FROM \"o\"\"x\".t", "names \"o\\\"x\", which is not this session's schema"},
      {"SELECT * FROM \"a\nb\".t", "names \"a\\nb\", which is not this session's schema"},
      {"INSERT INTO t SELECT * FROM s7.t", "s7.t names the schema \"s7\" of another render session"},
      {"SELECT * FROM s12_09afc3d2e1b4.t", "names the schema \"s12_09afc3d2e1b4\" of another render session"},
      {"SELECT * FROM s12_.t", "names \"s12_\", which is not this session's schema"},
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
  // ASSERT_FALSE ends the test at the first text that is accepted, because the lines after it read
  // r.error(), which an accepted result does not have. In a text of several statements the refusal
  // carries the position: SELECT 1; DROP SCHEMA s1 CASCADE gives "session query refused: statement
  // 2: DROP SCHEMA ...". A text of one statement has no such number.
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.message)) << c.sql;
    // The common prefix is tested apart from the message, since most entries hold only a fragment
    // from the middle. Other tests here rely on the prefix to tell a refusal by the check from an
    // error DuckDB gave.
    EXPECT_THAT(errors::TextOf(r.error()), ::testing::StartsWith("session query refused: ")) << c.sql;
  }
}

// The check and DuckDB read the text separately, so their readings are compared twice: by the kind
// of each statement and by the number of statements. The index counts from 0 but the message from
// 1, so index 0 of 2 is reported as "statement 1". A match gives nullptr, as everywhere that an
// Error stands for success.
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
  // Equal counts pass. With 2 statements checked and 3 found by DuckDB, one statement would have
  // no verdict, so the whole text is refused with both numbers in the message.
  EXPECT_EQ(CheckStatementCount(2, 2), nullptr);
  ASSERT_NE(CheckStatementCount(2, 3), nullptr);
  EXPECT_THAT(errors::TextOf(CheckStatementCount(2, 3)), HasSubstr("3 statement(s) for DuckDB but 2 for the check"));
}

// The rows of `sql` run as a client query of `s`, as "v=..;" text; with
// `columns`, the names of the answer's columns too.
Result<std::string> ClientRows(TestSession& s, const std::string& sql, std::vector<std::string>* columns = nullptr) {
  // The query takes the route of a client query, with the session's id as the last argument, so
  // what comes back includes refusals by the check. Tests that need the instance without the check
  // go through Database()->Conn() or a connection of their own instead.
  auto t = Execute(Context::Background(), *s.Database(), sql, kFormatNativeRows, NativeRowSettings{}, false, s.ID());
  if (!t.ok()) return t.error();
  // The column names are collected before the first chunk is read, so a caller gets them even when
  // the answer has no rows or reading it fails. TableNamesGivenAsTextStayInTheSession depends on
  // this, since a column name alone can give away a table.
  for (size_t c = 0; columns != nullptr && c < (*t)->ColumnCount(); ++c) columns->push_back((*t)->Column(c).Name);
  // The cast goes with kFormatNativeRows in the call above: the rows are read through NextChunk,
  // which belongs to the native row accessor. Asking for another format here means changing this
  // cast as well.
  auto* rows = dynamic_cast<NativeRowTableAccessor*>(t->get());
  std::string out;
  // The end of the data arrives as the error ErrEndOfData and not as an empty chunk, so it has to
  // be told apart from real failures. Any other error means that the query failed while its rows
  // were being read; the table is closed before that error is handed on, as it is after the last
  // chunk.
  for (;;) {
    auto chunk = rows->NextChunk();
    if (!chunk.ok()) {
      if (errors::Is(chunk.error(), ErrEndOfData())) break;
      (*t)->Close();
      return chunk.error();
    }
    for (const auto& row : *chunk) {
      for (const auto& [k, v] : row) {
        // Only 64-bit integers and strings are written out, and a value of any other type is left
        // out without a trace. That is why the tests cast, as in count(*)::BIGINT. Rows are not
        // separated: one row with v 7 gives "v=7;", and two rows with 1 and 2 give "v=1;v=2;".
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
  // Both sessions open with one key, which puts them in the same instance, and UniqueKey is called
  // anew for each test. The table kept with its single 7 is the witness: a test lets s3 try
  // something and then reads kept through s1, where "v=7;" shows that nothing was changed.
  void SetUp() override {
    const std::string key = UniqueKey("shared");
    s1_ = TestSession::Open("s1", key);
    s3_ = TestSession::Open("s3", key);
    ASSERT_NE(s1_, nullptr);
    ASSERT_NE(s3_, nullptr);
    s1_->Exec("CREATE TABLE kept AS SELECT 7 AS v");
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so either pointer may still be
  // null here, for example when the first session did not open and its ASSERT_NE ended SetUp.
  void TearDown() override {
    if (s3_) s3_->Close();
    if (s1_) s1_->Close();
  }

  Result<std::string> Query(TestSession& s, const std::string& sql) { return ClientRows(s, sql); }

  // The rows of `sql` on `s`, or the error's text.
  std::string Rows(TestSession& s, const std::string& sql) {
    // Rows and error text come back in one string, so a test can compare or search the answer
    // without unpacking it first. The tests that have to know whether the query succeeded call
    // Query and look at ok().
    auto r = Query(s, sql);
    return r.ok() ? *r : errors::TextOf(r.error());
  }

  // s1_ stands for the other session, whose objects must stay out of reach, and s3_ for the one
  // whose client queries are put to the test.
  std::shared_ptr<TestSession> s1_, s3_;
};

// These texts run against a real instance, so they test the wiring as well as the verdict: the
// check has to come before DuckDB runs anything. In "USE s1; DROP TABLE kept" the second statement
// names no schema and would pass by itself; the refusal of USE has to stop the whole text.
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
  // After each refusal s1 reads its table again. A refusal that came too late, after an earlier
  // statement of the text had run, would show here as an error or as an answer other than "v=7;".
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
    // Both texts must be accepted, because nothing in them but the first SELECT is code. In the
    // first, two comment openings are matched by two closings, the last at the very end, so the
    // DROP is inside the comment. In the second, the E string reads \' as a quote character and
    // runs on to the last quote. The plain string 'a\' in the list above ends at its second quote,
    // which leaves the DROP outside.
    auto r = Query(*s3_, sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
    EXPECT_EQ(Rows(*s1_, "SELECT v FROM kept"), "v=7;") << sql;
  }
}

// The counterpart of the refusals: a session must be able to create, comment on, change, query and
// drop its own objects, with the name written as mine, s3.mine or vek_memory.s3.mine.
TEST_F(SharedInstance, WritingInTheOwnSchemaStillWorks) {
  // The values 1 and 2 become 10 and 20, the DELETE removes 10, and the view over the fully
  // qualified table gives the remaining row. The answer of the text is that of its last statement,
  // "v=20;", so the comparison depends on all the steps before it having run in order.
  auto r = Query(*s3_,
                 "CREATE TABLE mine (v INTEGER); COMMENT ON COLUMN mine.v IS 'tens'; INSERT INTO mine VALUES (1), (2); "
                 "UPDATE mine SET v = v * 10; "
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
  // An unqualified kept is looked up in s3, which has no such table. The query fails instead of
  // falling through to the table of s1, although both live in one catalogue.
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
  // Function names are reported in lower case however they are quoted or written, while tables
  // keep the client's spelling. A name given as text must be a constant: concat('s1', '.q') is
  // refused without being worked out. The commands that list objects are judged by what DuckDB
  // turns them into, so SHOW ALL TABLES is refused for the view __show_tables_expanded, which the
  // client never wrote.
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
  // Here a message may begin with a statement number, as for the enumeration cast in the second
  // statement of its text, so only the part that gives the reason is searched for.
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.message)) << c.sql;
  }
  // The same functions with names of the session's own have to pass, or the refusals above could
  // come from banning the functions altogether. temp.main.t passes although main.t is refused
  // elsewhere: the schema main is allowed only below the connection's own temp catalogue.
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
  // The code field has three uses: empty means that the check only has to return, with either
  // verdict; "ok" means that the text must be accepted; anything else is the code of the expected
  // catalogue message. An empty limit means that the limit in the message is not compared.
  struct Case {
    std::string sql, code, limit;
  };
  // "EXPLAIN " has 8 bytes, which decides on which side of the size bound its repetitions fall:
  // 16000 of them make 128000 bytes, below the 1048576 allowed, and 132000 make 1056000, above it.
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // ",1" is two tokens. With 131072 repetitions the list has 262144 tokens and SELECT, 1, FROM and
  // t bring it to 262148, past the bound of 262144; with 8 repetitions fewer it is 262132 and
  // passes. The text with 524000 repetitions is 1048027 bytes long, just within the size bound, so
  // the token bound has to stop it, and does so before its foreign schema s2 is looked at.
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
      // The check's own work: the tokens DuckDB's parser would keep, the
      // objects of the parsed form (DuckDB copies the operand of a simple
      // CASE into every branch) and the strings it keeps.
      {"SELECT 1" + repeat(",1", 524000) + " FROM s2.flat_table", "engine.render.session_query.QUERY_TOO_COMPLEX",
       std::to_string(kMaxSessionQueryTokens)},
      {"SELECT 1" + repeat(",1", kMaxSessionQueryTokens / 2) + " FROM t", "engine.render.session_query.QUERY_TOO_COMPLEX",
       std::to_string(kMaxSessionQueryTokens)},
      {"SELECT 1" + repeat(",1", kMaxSessionQueryTokens / 2 - 8) + " FROM t", "ok", ""},
      {"SELECT CASE [1" + repeat(",1", 20000) + "]" + repeat(" WHEN [1] THEN 1", 40) + " END",
       "engine.render.session_query.QUERY_TOO_COMPLEX", std::to_string(kMaxSessionQueryObjects)},
      {"SELECT CASE '" + std::string(200000, 'x') + "'" + repeat(" WHEN 'a' THEN 1", 30) + " END",
       "engine.render.session_query.QUERY_TOO_COMPLEX", std::to_string(kMaxSessionQueryHeldBytes)},
      {"SELECT CASE '" + std::string(200000, 'x') + "'" + repeat(" WHEN 'a' THEN 1", 10) + " END", "ok", ""},
  };
  // The CASE texts are short but grow when parsed. A list of 20001 elements copied into 40
  // branches gives over 800000 objects against a bound of 524288. A string of 200000 bytes copied
  // 30 times gives 6000000 bytes against 4194304, while 10 copies stay at 2000000 and pass. A
  // change of one of the bounds means working these repetitions out again.
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    // For these texts the proof is that the call above returned at all, without a crash or an
    // exhausted stack.
    if (c.code.empty()) continue;  // refused or accepted, but answered
    if (c.code == "ok") {
      EXPECT_TRUE(r.ok()) << c.sql.substr(0, 60) << ": " << errors::TextOf(r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.sql.substr(0, 60);
    // IsMessage gives null for an error that is not a catalogue message, so the assertion also
    // rules out that a raw parser error reaches the client. The code is compared and not the
    // wording, which may change.
    auto m = message::IsMessage(r.error());
    ASSERT_NE(m, nullptr) << errors::TextOf(r.error());
    EXPECT_EQ(m->Code(), c.code) << c.sql.substr(0, 60);
    // SET is refused in a session: no part of the answer may advise it.
    EXPECT_THAT(errors::TextOf(r.error()), Not(HasSubstr("SET "))) << c.sql.substr(0, 60);
    if (!c.limit.empty()) {
      const auto& md = m->GetMetadata();
      // The size refusal stores its limit under limitBytes and the others under limit. A message
      // with neither gives the empty string, which then fails the comparison with, for example,
      // "1048576". The long UNION chain reports 1000 and not kMaxSessionQueryNesting, so more than
      // one depth bound can answer.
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
  // An empty or very short list would let the loop pass without having tested anything, so the
  // listing must bring more than 10 views.
  ASSERT_GT(views->RowCount(), 10u);
  // The views are listed through the database's own connection, which the check does not stand in
  // front of, and then queried one by one as a client of s3. Each is tried under its bare name and
  // with its schema, both quoted.
  for (size_t r = 0; r < views->RowCount(); ++r) {
    const std::string schema = views->At(r, 0).value_or(""), view = views->At(r, 1).value_or("");
    for (const std::string& sql : {"SELECT * FROM " + view, "SELECT * FROM \"" + schema + "\".\"" + view + "\""}) {
      // information_schema is not searched for unqualified names, so its view tables, written
      // bare, would just be a table called tables that the session might own. Only the spelling
      // with the schema has to be refused.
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
  // The first value is still there, so none of the texts above ran the sequence of s1.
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
  // The settings are taken for the path "/", before any limits are set by this test, so these are
  // the defaults.
  const auto [memory, temp] = render::SessionResourceSettings("/");
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  // The memory setting is a text that begins with a number of KiB; stoull reads the digits and
  // stops at the unit. The result may be at most half of the physical memory, with 1 KiB to spare
  // for rounding. On a host with 16 GiB that allows 8388608 KiB and one more.
  EXPECT_LE(std::stoull(memory) * 1024, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2 + 1024);

  // The limits belong to the process and not to a session: 64 MiB of memory and 16 MiB of spill
  // space. They have to be set before Open, which starts the instance with them, and they are put
  // back straight after it, ahead of the assertion, so that a failure here does not leave later
  // sessions with tiny limits.
  render::SetSessionResourceLimits({64ULL << 20, 16ULL << 20});
  auto s = TestSession::Open("s5", UniqueKey("limits"));
  render::SetSessionResourceLimits({});
  ASSERT_NE(s, nullptr);
  auto run = [&](const std::string& sql) { return ClientRows(*s, sql); };
  // Reading a setting is allowed to a session although SET and RESET are not, so a client can find
  // out the bounds it runs under.
  auto settings = run("SELECT current_setting('memory_limit') AS m, current_setting('max_temp_directory_size') AS t");
  ASSERT_TRUE(settings.ok()) << errors::TextOf(settings.error());
  // Ten million distinct hashes of 32 characters are 320000000 bytes of text alone, against
  // 83886080 bytes of memory and spill space together. The query cannot fit however DuckDB
  // arranges it, so the failure does not depend on the host.
  auto big = run("SELECT count(*) FROM (SELECT DISTINCT md5(i::VARCHAR) AS h FROM range(10000000) t(i))");
  ASSERT_FALSE(big.ok());
  auto m = message::IsMessage(big.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(big.error());
  // The message has to be of use to whoever runs the daemon: it names the option that raises the
  // bound and gives the present bound in MiB, and its text still contains DuckDB's own error.
  EXPECT_EQ(m->Code(), "engine.render.session_query.MEMORY_LIMIT_REACHED");
  EXPECT_EQ(m->GetMetadata().at("memoryKey"), "render-memory-limit-bytes");
  EXPECT_THAT(m->GetMetadata().at("memoryLimit"), HasSubstr("MiB"));
  EXPECT_THAT(errors::TextOf(big.error()), HasSubstr("Out of Memory Error"));
  // The session still answers.
  auto after = run("SELECT 1 AS v");
  ASSERT_TRUE(after.ok()) << errors::TextOf(after.error());
  // Running out of memory ends the query and not the session: the same connection answers the next
  // query, so a client need not open a new one.
  EXPECT_EQ(*after, "v=1;");
  s->Close();
}

}  // namespace
}  // namespace lumetra::query

// The entry point of sessionguard_fuzzer.cpp, declared again because libFuzzer's convention has no
// header for it. It has C linkage and must keep exactly this signature, or the test no longer
// links.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lumetra::query {
namespace {

// The fuzzer's entry over its seeds and over texts that once crashed or
// fooled the check (it aborts when the check and DuckDB disagree).
TEST(SessionGuardFuzzer, SeedsReplay) {
  // The text with a zero byte in it is built with an explicit length, since a plain C string would
  // end after "SELECT 1" and lose the rest. For that text the entry point runs the check but
  // leaves out the comparison with DuckDB, which reads C strings. The empty text and the one of
  // bare semicolons cover input without any statement.
  std::vector<std::string> inputs = {
      std::string(16000 * 8, ' '), "EXPLAIN EXPLAIN SELECT 1", std::string("SELECT 1\0; DROP SCHEMA s1", 26),
      "SELECT 'unterminated", "/* /* */", ";;;", "", "SELECT \"query\"('x')",
  };
  for (int i = 0; i < 2000; ++i) inputs.back() += "EXPLAIN ";
  size_t seeds = 0;
  // The folder of seeds is given by the build as LUM_SESSION_SQL_CORPUS. The files are read in
  // binary mode and whole, so a seed reaches the entry point byte for byte, with its zero bytes
  // and line ends.
  for (const auto& e : std::filesystem::directory_iterator(LUM_SESSION_SQL_CORPUS)) {
    std::ifstream f(e.path(), std::ios::binary);
    inputs.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ++seeds;
  }
  // A wrong or empty folder must not pass as a successful replay.
  ASSERT_GT(seeds, 10u);
  for (const auto& in : inputs) {
    // The entry point returns 0 in each case, so the comparison with 0 is not what finds an error:
    // a disagreement between the check and DuckDB calls abort and ends the whole test program,
    // after printing the reason to stderr.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// A statement of a kind and nothing else: what a later DuckDB's new kind
// looks like to the check.
class KindOnly final : public duckdb::SQLStatement {
 public:
  // Only the kind in the base class is set. The object is none of DuckDB's concrete statement
  // classes, so code that casts it by its kind and reads its fields would read memory that is not
  // there; the check has to refuse by the kind first.
  explicit KindOnly(duckdb::StatementType t) : duckdb::SQLStatement(t) {}
  duckdb::unique_ptr<duckdb::SQLStatement> Copy() const override { return duckdb::make_uniq<KindOnly>(type); }
  std::string ToString() const override { return ""; }
};

// Every value of one of DuckDB's own enumerations, as DuckDB names them.
template <typename E>
std::vector<E> EnumMembers() {
  std::vector<E> out;
  // The loop tries each value that fits in one byte and keeps those DuckDB can name; for the
  // others ToChars throws and the catch drops them. The list therefore follows the DuckDB that is
  // linked, and a kind added by an upgrade shows up without an edit here.
  for (int v = 0; v < 256; ++v) {
    try {
      duckdb::EnumUtil::ToChars(static_cast<E>(v));
      out.push_back(static_cast<E>(v));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Every statement kind DuckDB has is either checked, with a statement of
// it that passes here, or refused; a kind DuckDB adds is refused.
TEST(SessionGuardKinds, EveryStatementKindIsCheckedOrRefused) {
  using duckdb::StatementType;
  // Each accepted kind comes with a text that the parser really turns into that kind and that then
  // passes the check. Some are not obvious: PIVOT is read as a MULTI_STATEMENT and ANALYZE as a
  // VACUUM_STATEMENT. Accepting a further kind in the check means adding its sample here, or the
  // comparison with SessionStatementKind fails.
  const std::map<StatementType, std::string> accepted = {
      {StatementType::SELECT_STATEMENT, "SELECT 1"},
      {StatementType::INSERT_STATEMENT, "INSERT INTO t VALUES (1)"},
      {StatementType::UPDATE_STATEMENT, "UPDATE t SET a = 1"},
      {StatementType::DELETE_STATEMENT, "DELETE FROM t"},
      {StatementType::MERGE_INTO_STATEMENT, "MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE"},
      {StatementType::CREATE_STATEMENT, "CREATE TABLE t (a INT)"},
      {StatementType::DROP_STATEMENT, "DROP TABLE t"},
      {StatementType::ALTER_STATEMENT, "ALTER TABLE t ADD COLUMN b INT"},
      {StatementType::COPY_STATEMENT, "COPY t TO '/runs/abc/x.csv'"},
      {StatementType::EXPLAIN_STATEMENT, "EXPLAIN SELECT 1"},
      {StatementType::MULTI_STATEMENT, "PIVOT t ON a"},
      {StatementType::CALL_STATEMENT, "CALL pragma_table_info('t')"},
      {StatementType::PRAGMA_STATEMENT, "PRAGMA table_info('t')"},
      {StatementType::TRANSACTION_STATEMENT, "BEGIN"},
      {StatementType::VACUUM_STATEMENT, "ANALYZE t"},
  };
  // Refused kinds the parser makes from text, by what they are.
  const std::map<StatementType, std::string> refused = {
      {StatementType::PREPARE_STATEMENT, "PREPARE p AS SELECT 1"},
      {StatementType::EXECUTE_STATEMENT, "EXECUTE p"},
      {StatementType::EXPORT_STATEMENT, "EXPORT DATABASE '/runs/abc/e'"},
      {StatementType::SET_STATEMENT, "SET VARIABLE x = 1"},
      {StatementType::LOAD_STATEMENT, "LOAD json"},
      {StatementType::ATTACH_STATEMENT, "ATTACH ':memory:' AS m"},
      {StatementType::DETACH_STATEMENT, "DETACH memory"},
      {StatementType::UPDATE_EXTENSIONS_STATEMENT, "UPDATE EXTENSIONS"},
  };
  const auto kinds = EnumMembers<StatementType>();
  // If EnumMembers found too few values, some of the samples below would never be tried and the
  // test would still pass.
  ASSERT_GE(kinds.size(), accepted.size() + refused.size());
  for (StatementType k : kinds) {
    const std::string name = duckdb::StatementTypeToString(k);
    // The comparison works in both directions: a kind the check accepts but that has no sample
    // here fails, and so does a sample whose kind the check no longer accepts.
    EXPECT_EQ(SessionStatementKind(k), accepted.count(k) > 0) << name << " is checked without a test here";
    const auto sample = accepted.count(k) ? accepted.find(k) : refused.find(k);
    if (sample != refused.end()) {
      // The text is parsed directly and not through CheckSessionSQL, because the kind DuckDB gave
      // the statement has to be compared with k first. A sample that a new DuckDB reads as another
      // kind would otherwise prove something about the wrong one.
      duckdb::Parser parser;
      parser.ParseQuery(sample->second);
      ASSERT_EQ(parser.statements.size(), 1u) << sample->second;
      ASSERT_EQ(parser.statements[0]->type, k) << sample->second;
      Error err = CheckSessionStatement(*parser.statements[0], Scope());
      if (accepted.count(k)) {
        EXPECT_EQ(err, nullptr) << sample->second << ": " << errors::TextOf(err);
      } else {
        ASSERT_NE(err, nullptr) << sample->second;
        EXPECT_THAT(errors::TextOf(err), HasSubstr("not allowed")) << sample->second;
      }
      continue;
    }
    // No text makes one (or not yet): refused by its kind alone.
    ASSERT_FALSE(accepted.count(k)) << name;
    KindOnly st(k);
    Error err = CheckSessionStatement(st, Scope());
    ASSERT_NE(err, nullptr) << name;
    EXPECT_THAT(errors::TextOf(err), HasSubstr("not allowed in a render session's queries")) << name;
  }
}

// Every kind of catalogue object DuckDB has may be created and dropped in
// the session's schema, with a statement of it that passes here, or is
// refused; so is every kind of ALTER.
TEST(SessionGuardKinds, EveryCatalogueKindIsCheckedOrRefused) {
  using duckdb::CatalogType;
  // Scalar macros and table macros are separate kinds in DuckDB and need a sample each. The type
  // sample uses the form with a query, the part that the serialized statement leaves out, so it
  // also shows that a query over the session's own table passes there.
  const std::map<CatalogType, std::string> creatable = {
      {CatalogType::TABLE_ENTRY, "CREATE TABLE t (a INT)"},
      {CatalogType::VIEW_ENTRY, "CREATE VIEW v AS SELECT 1"},
      {CatalogType::MACRO_ENTRY, "CREATE MACRO m(x) AS x + 1"},
      {CatalogType::TABLE_MACRO_ENTRY, "CREATE MACRO tm() AS TABLE SELECT 1"},
      {CatalogType::SEQUENCE_ENTRY, "CREATE SEQUENCE q"},
      {CatalogType::INDEX_ENTRY, "CREATE INDEX i ON t (a)"},
      {CatalogType::TYPE_ENTRY, "CREATE TYPE e AS ENUM (SELECT v FROM t)"},
  };
  const auto kinds = EnumMembers<CatalogType>();
  ASSERT_GT(kinds.size(), creatable.size());
  for (CatalogType k : kinds) {
    const std::string name = duckdb::CatalogTypeToString(k);
    // As with the statement kinds, this ties the list of the check to the list of samples, so
    // neither can grow without the other.
    EXPECT_EQ(SessionCatalogKind(k), creatable.count(k) > 0) << name << " is accepted without a test here";
    if (auto sample = creatable.find(k); sample != creatable.end()) {
      duckdb::Parser parser;
      parser.ParseQuery(sample->second);
      ASSERT_EQ(parser.statements.size(), 1u);
      ASSERT_EQ(parser.statements[0]->Cast<duckdb::CreateStatement>().info->type, k) << sample->second;
      Error err = CheckSessionStatement(*parser.statements[0], Scope());
      EXPECT_EQ(err, nullptr) << sample->second << ": " << errors::TextOf(err);
    } else {
      // A CREATE of the kind is refused before what it holds is looked at.
      duckdb::CreateStatement create;
      // Any concrete info object will do, as its kind is overwritten on the next line. The
      // contents then do not fit the kind, which is harmless only as long as the check decides by
      // the kind before it reads them.
      create.info = duckdb::make_uniq<duckdb::CreateSequenceInfo>();
      create.info->type = k;
      Error err = CheckSessionStatement(create, Scope());
      ASSERT_NE(err, nullptr) << name;
      EXPECT_THAT(errors::TextOf(err), HasSubstr("not allowed")) << name;
    }
    // DROP is tried for each catalogue kind, also those that have a CREATE sample, since one list
    // answers for both. The name x carries no schema, so nothing but the kind can lead to a
    // refusal.
    duckdb::DropStatement drop;
    drop.info->type = k;
    drop.info->name = "x";
    Error err = CheckSessionStatement(drop, Scope());
    if (creatable.count(k)) {
      EXPECT_EQ(err, nullptr) << name << ": " << errors::TextOf(err);
    } else {
      ASSERT_NE(err, nullptr) << name;
      EXPECT_THAT(errors::TextOf(err), HasSubstr("not allowed")) << name;
    }
  }

  using duckdb::AlterType;
  // COMMENT ON is an ALTER for DuckDB, in two kinds: one for whole objects and one for columns.
  // Renaming stands here for the other changes of a table or view, which share the kinds
  // ALTER_TABLE and ALTER_VIEW.
  const std::map<AlterType, std::string> alterable = {
      {AlterType::ALTER_TABLE, "ALTER TABLE t RENAME TO u"},
      {AlterType::ALTER_VIEW, "ALTER VIEW v RENAME TO w"},
      {AlterType::SET_COMMENT, "COMMENT ON TABLE t IS 'x'"},
      {AlterType::SET_COLUMN_COMMENT, "COMMENT ON COLUMN t.a IS 'x'"},
  };
  for (AlterType k : EnumMembers<AlterType>()) {
    const std::string name = duckdb::EnumUtil::ToChars(k);
    EXPECT_EQ(SessionAlterKind(k), alterable.count(k) > 0) << name << " is accepted without a test here";
    if (auto sample = alterable.find(k); sample != alterable.end()) {
      duckdb::Parser parser;
      parser.ParseQuery(sample->second);
      ASSERT_EQ(parser.statements.size(), 1u);
      // The samples must stay of the kind they are listed under, or the verdict below would belong
      // to another kind.
      EXPECT_EQ(parser.statements[0]->Cast<duckdb::AlterStatement>().info->type, k) << sample->second;
      Error err = CheckSessionStatement(*parser.statements[0], Scope());
      EXPECT_EQ(err, nullptr) << sample->second << ": " << errors::TextOf(err);
    }
  }
  // Kinds refused, and objects of the kinds accepted above but in places a
  // session does not own.
  for (const char* sql : {"ALTER SEQUENCE q OWNED BY t", "COMMENT ON SCHEMA s3 IS 'x'",
                          "COMMENT ON DATABASE vek_memory IS 'x'", "COMMENT ON COLUMN s1.t.a IS 'x'",
                          "COMMENT ON COLUMN vek_memory.s1.t.a IS 'x'", "COMMENT ON COLUMN main.t.a IS 'x'"}) {
    // An accepted kind is not enough by itself: COMMENT ON COLUMN passes for t.a but not for
    // s1.t.a or main.t.a, where the schema stands in front of the table, and a comment on a schema
    // or database is refused even when it is the session's own.
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_FALSE(r.ok()) << sql;
  }
}

// The parts of a statement that its serialized form leaves out are walked
// on their own: the query of an enumeration type, COPY's path and options.
TEST(SessionGuard, PartsOutsideTheSerializedFormAreChecked) {
  struct Case {
    std::string sql, message;
  };
  // The query of an enumeration type gets the same rules as any other query: qualified names,
  // WITH, nested subqueries, functions that run SQL text and catalogue views are each tried inside
  // it, also below EXPLAIN and in a second statement. In COPY the path and the option values may
  // be expressions with subqueries of their own, so a foreign table can stand in a DELIMITER.
  const std::vector<Case> cases = {
      {"CREATE TYPE e AS ENUM (SELECT v FROM s1.t)", "s1.t names the schema \"s1\""},
      {"create type \"E\" as enum (select v from \"S1\".\"t\")", "S1.t names the schema \"s1\""},
      {"CREATE TYPE e AS ENUM (SELECT v FROM vek_memory.s1.t)", "vek_memory.s1.t names the schema \"s1\""},
      {"CREATE TYPE e AS ENUM (WITH w AS (SELECT v FROM s1.t) SELECT v FROM w)", "s1.t names the schema \"s1\""},
      {"CREATE TYPE e AS ENUM (SELECT v FROM (SELECT * FROM (SELECT * FROM s1.t)))", "s1.t names the schema"},
      {"CREATE TYPE e AS ENUM (SELECT * FROM \"Query_Table\"('s1.t'))", "the function query_table() is not allowed"},
      {"CREATE TYPE e AS ENUM (SELECT v FROM query('SELECT v FROM s1.t'))", "the function query() is not allowed"},
      {"CREATE TYPE e AS ENUM (SELECT table_name FROM duckdb_tables())", "the function duckdb_tables() is not allowed"},
      {"CREATE TYPE e AS ENUM (SELECT sql FROM duckdb_views)", "the catalogue view duckdb_views is not allowed"},
      {"CREATE TYPE e AS ENUM (SELECT nextval('s1.q')::VARCHAR)", "s1.q names the schema \"s1\""},
      {"CREATE TYPE e AS ENUM (SELECT 'x' FROM enable_logging(storage = 'file', storage_path = '/runs/abc'))",
       "the function enable_logging() is not allowed"},
      {"CREATE TYPE e AS ENUM (SELECT 'x' FROM range(nextval('q')))", "the function nextval() in a table function"},
      {"EXPLAIN CREATE TYPE e AS ENUM (SELECT v FROM s1.t)", "s1.t names the schema \"s1\""},
      {"SELECT 1; CREATE TYPE e AS ENUM (SELECT v FROM s1.t)", "statement 2: s1.t names the schema \"s1\""},
      {"COPY (SELECT 1) TO ('/runs/abc/' || currval('s1.q') || '.csv')", "s1.q names the schema \"s1\""},
      {"COPY (SELECT 1) TO ('/runs/abc/' || (SELECT max(v) FROM s1.t) || '.csv')", "s1.t names the schema"},
      {"COPY t TO ('/runs/abc/' || nextval('vek_memory.s1.q') || '.csv')", "vek_memory.s1.q names the schema"},
      {"COPY (SELECT 1) TO '/runs/abc/x.csv' (HEADER currval('s1.q') > 0)", "s1.q names the schema \"s1\""},
      {"COPY (SELECT 1) TO '/runs/abc/x.csv' (DELIMITER (SELECT max(v) FROM \"S1\".t))", "S1.t names the schema"},
      {"COPY t FROM '/runs/abc/x.csv' (NULLSTR (SELECT table_name FROM duckdb_tables() LIMIT 1))",
       "the function duckdb_tables() is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = CheckSessionSQL(c.sql, Scope());
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.message)) << c.sql;
  }
  // The same places with harmless content must pass: a list of plain values, a query of the
  // session's own schema, a path put together from constants and the usual CSV options. Walking
  // these parts must not turn into refusing them.
  for (const char* sql : {"CREATE TYPE e AS ENUM ('a', 'b')", "CREATE TYPE e AS ENUM (SELECT v FROM s3.t)",
                          "COPY (SELECT 1) TO ('/runs/abc/' || 'x' || '.csv')",
                          "COPY (SELECT 1) TO '/runs/abc/x.csv' (FORMAT csv, HEADER true, DELIMITER '|')"}) {
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
  }
}

// nextval and setval change a sequence; where DuckDB runs them while it
// binds a statement (and currval with them) they are refused, and where
// they run with the statement they stay allowed.
TEST(SessionGuard, SequenceFunctionsAreRefusedWhereDuckDBBindsThem) {
  // The sequences named here are the session's own, so the verdict rests on the place of the call
  // and not on whose sequence it is. The call may be quoted, qualified, wrapped in another
  // function or put in a subquery of the argument, and the surrounding statement may be an INSERT,
  // a view or an EXPLAIN, without any change to the outcome.
  const char* refused[] = {
      "SELECT count(*) FROM range(nextval('ref_measurement_id_seq'))",
      "select count(*) from range(\"NEXTVAL\"('q'))",
      "SELECT * FROM range(abs(main.nextval('s3.q')))",
      "SELECT * FROM generate_series(1, setval('q', 5))",
      "SELECT * FROM range((SELECT nextval('q')))",
      "SELECT * FROM read_csv('/runs/abc/' || currval('q') || '.csv')",
      "SELECT * FROM t, range(nextval('q'))",
      "SELECT * FROM (SELECT * FROM range(nextval('q')))",
      "WITH c AS (SELECT * FROM range(nextval('q'))) SELECT * FROM c",
      "INSERT INTO t SELECT * FROM range(nextval('q'))",
      "CREATE VIEW v AS SELECT * FROM range(nextval('q'))",
      "CREATE TABLE u AS SELECT * FROM range(nextval('q'))",
      "EXPLAIN ANALYZE SELECT * FROM range(nextval('q'))",
      "CALL range(nextval('q'))",
      "COPY (SELECT 1) TO ('/runs/abc/' || nextval('q') || '.csv')",
      "COPY (SELECT 1) TO ('/runs/abc/' || currval('q') || '.csv')",
      "COPY (SELECT 1) TO '/runs/abc/x.csv' (HEADER nextval('q') > 0)",
      "COPY t TO '/runs/abc/x.csv' (DELIMITER setval('q', 1)::VARCHAR)",
      "CREATE MACRO m() AS nextval('q')",
      "CREATE MACRO m(x) AS x + nextval('q')",
      "CREATE MACRO tm() AS TABLE SELECT nextval('q') AS n",
  };
  for (const char* sql : refused) {
    auto r = CheckSessionSQL(sql, Scope());
    ASSERT_FALSE(r.ok()) << sql;
    // MatchesRegex compares the whole text, hence the .* at the end for the rest of the message.
    // The three places share one wording, so the pattern need not know which one a text uses.
    EXPECT_THAT(errors::TextOf(r.error()), ::testing::MatchesRegex(
                                               "session query refused: the function (nextval|setval|currval)\\(\\) in a "
                                               "table function's arguments, COPY's path or options, or a macro is not "
                                               "allowed.*"))
        << sql;
  }
  // Elsewhere than in the parts DuckDB evaluates row by row while the
  // statement runs, DuckDB may evaluate them while it binds: refused.
  const char* elsewhere[] = {
      "SELECT unnest([[1,2],[3]], max_depth := nextval('ref_measurement_id_seq')::INTEGER)",
      "SELECT unnest([[1,2],[3]], recursive := nextval('q') > 0)",
      "SELECT struct_pack(a := nextval('q'))",
      "EXPLAIN SELECT nextval('q')",
      "EXPLAIN ANALYZE SELECT nextval('q')",
      "DESCRIBE SELECT nextval('q')",
      "SUMMARIZE SELECT nextval('q')",
      "CREATE VIEW v AS SELECT nextval('q') AS n",
      "CREATE VIEW v AS SELECT unnest([[1]], max_depth := nextval('q')::INTEGER)",
      "CREATE TYPE e AS ENUM (SELECT nextval('q')::VARCHAR)",
      "SELECT * FROM range(3) LIMIT nextval('q')",
      "SELECT * FROM range(3) ORDER BY nextval('q')",
      "SELECT count(*) FROM range(3) GROUP BY nextval('q')",
      "SELECT sum(x) OVER (ORDER BY x ROWS nextval('q') PRECEDING) FROM t",
      "SELECT list_transform([1], x -> x + nextval('q'))",
      "WITH c AS (SELECT nextval('q') AS n) SELECT * FROM c",
      "SELECT * FROM t WHERE x IN (SELECT unnest([1], max_depth := nextval('q')::INTEGER))",
      "INSERT INTO t SELECT 1 RETURNING nextval('q')",
      "CREATE INDEX i ON t ((nextval('q')))",
      "CREATE TABLE u (a INT, b BIGINT GENERATED ALWAYS AS (nextval('q')))",
  };
  // Only the beginning of the message is compared, because the words after the function's name
  // differ with the place. SequencePlaces pairs such places with their exact wording.
  for (const char* sql : elsewhere) {
    auto r = CheckSessionSQL(sql, Scope());
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("the function nextval() ")) << sql;
  }
  // These are the parts that DuckDB evaluates while the statement runs: select lists, WHERE, join
  // inputs, VALUES, the values set by UPDATE, column defaults and the query of CREATE TABLE AS or
  // COPY. A table function next to the call does no harm as long as the call is not in its
  // arguments, as in range(3), (SELECT nextval('q')).
  for (const char* sql : {"SELECT nextval('q')", "SELECT v, nextval('q') FROM t", "INSERT INTO t VALUES (nextval('q'))",
                          "UPDATE t SET a = nextval('q')", "CREATE TABLE u (id BIGINT DEFAULT nextval('q'))",
                          "COPY (SELECT nextval('q')) TO '/runs/abc/x.csv'",
                          "SELECT * FROM range(3), (SELECT nextval('q'))", "SELECT abs(nextval('q')) + 1 AS n",
                          "SELECT * FROM t WHERE v < nextval('q')", "SELECT (SELECT nextval('q')) FROM t",
                          "SELECT 1 UNION ALL SELECT nextval('q')", "INSERT INTO t SELECT nextval('q') FROM t",
                          "DELETE FROM t WHERE v = currval('q')", "UPDATE t SET a = 1 WHERE v < nextval('q')",
                          "ALTER TABLE t ADD COLUMN id BIGINT DEFAULT nextval('q')",
                          "CREATE TABLE u AS SELECT nextval('q') AS n FROM t",
                          "SELECT * FROM t JOIN (SELECT nextval('q') AS n) s ON true"}) {
    auto r = CheckSessionSQL(sql, Scope());
    EXPECT_TRUE(r.ok()) << sql << ": " << errors::TextOf(r.error());
  }
}

// A sequence function's verdict goes by where it stands: accepted where
// DuckDB evaluates it row by row while the statement runs, however deep in
// the expressions, queries and joins of those parts; refused elsewhere, with
// the reason naming the place.
struct SequencePlace {
  const char* sql;
  const char* place;  // empty: accepted
};

// One list serves two tests, so that a place the check accepts on paper is also run in DuckDB. An
// accepted entry may therefore use only the tables t and t2 with their column v and the sequence
// q, which SequenceFunctionsRunWhereTheyAreAccepted creates; a refused entry is never run and may
// name anything.
const std::vector<SequencePlace>& SequencePlaces() {
  // A refused place also covers what is nested in it: ORDER BY (SELECT nextval('q')) is reported
  // as ORDER BY, although the select list of a subquery is accepted elsewhere. In the same way
  // EXPLAIN decides over the column default inside it. An accepted wrapper such as CASE does not
  // lift a refusal further in: a lambda in a THEN branch is still reported as a lambda.
  static const std::vector<SequencePlace> cases = {
      {"SELECT CASE WHEN nextval('q') > 0 THEN 1 ELSE 0 END AS c", ""},
      {"SELECT CASE WHEN v > 0 THEN nextval('q') ELSE nextval('q') + 1 END AS c FROM t", ""},
      {"SELECT CASE v WHEN nextval('q') THEN 1 END AS c FROM t", ""},
      {"SELECT {'a': nextval('q'), 'b': 1}::VARCHAR AS s", ""},
      {"SELECT {'a': {'b': nextval('q')}}::VARCHAR AS s", ""},
      {"SELECT * REPLACE (nextval('q') AS v) FROM t", ""},
      {"SELECT count(*) AS n FROM t HAVING count(*) < nextval('q')", ""},
      {"SELECT * FROM t QUALIFY row_number() OVER () < nextval('q')", ""},
      {"SELECT * FROM t JOIN t2 ON t.v < nextval('q')", ""},
      {"SELECT * FROM t LEFT JOIN t2 ON t.v = t2.v AND nextval('q') > 0", ""},
      {"SELECT * FROM t WHERE v IN (SELECT CASE WHEN nextval('q') > 0 THEN v END FROM t2)", ""},
      {"UPDATE t SET v = s.n FROM (SELECT nextval('q') AS n) s", ""},
      {"UPDATE t SET v = 1 FROM t2 JOIN (SELECT nextval('q') AS n) s ON t2.v < s.n WHERE t.v = t2.v", ""},
      {"DELETE FROM t USING (SELECT nextval('q') AS n) s WHERE t.v < s.n", ""},
      {"MERGE INTO t USING (SELECT nextval('q') AS n) s ON t.v = s.n WHEN MATCHED THEN UPDATE SET v = 1", ""},
      {"MERGE INTO t USING t2 ON t.v = t2.v AND nextval('q') > 0 WHEN MATCHED THEN UPDATE SET v = nextval('q') "
       "WHEN NOT MATCHED THEN INSERT VALUES (nextval('q'))",
       ""},
      {"SELECT struct_pack(a := nextval('q'))", "a named argument (name := value)"},
      {"SELECT {'a': unnest([[1]], max_depth := nextval('q')::INTEGER)}", "a named argument (name := value)"},
      {"SELECT * FROM t ORDER BY nextval('q')", "ORDER BY"},
      {"SELECT * FROM t ORDER BY (SELECT nextval('q'))", "ORDER BY"},
      {"SELECT * FROM t ORDER BY CASE WHEN nextval('q') > 0 THEN 1 END", "ORDER BY"},
      {"SELECT string_agg(v::VARCHAR, ',' ORDER BY nextval('q')) FROM t", "an aggregate's ORDER BY"},
      {"SELECT * FROM t LIMIT nextval('q')", "LIMIT or OFFSET"},
      {"SELECT * FROM t OFFSET (SELECT nextval('q'))", "LIMIT or OFFSET"},
      {"SELECT v FROM t GROUP BY v, nextval('q')", "GROUP BY"},
      {"SELECT DISTINCT ON (nextval('q')) v FROM t", "DISTINCT ON"},
      {"SELECT sum(v) OVER (ORDER BY nextval('q')) FROM t", "a window function or its OVER clause"},
      {"SELECT sum(nextval('q')) OVER () FROM t", "a window function or its OVER clause"},
      {"SELECT list_transform([1], x -> x + nextval('q'))", "a lambda"},
      {"SELECT CASE WHEN true THEN list_transform([1], x -> nextval('q')) END", "a lambda"},
      {"SELECT COLUMNS(nextval('q')::VARCHAR) FROM t", "COLUMNS(...)"},
      {"WITH c AS (SELECT nextval('q') AS n) SELECT * FROM c", "a WITH clause (CTE)"},
      {"UPDATE t SET v = 1 FROM (WITH c AS (SELECT nextval('q') AS n) SELECT * FROM c) s", "a WITH clause (CTE)"},
      {"DESCRIBE SELECT nextval('q')", "DESCRIBE, SUMMARIZE or SHOW"},
      {"SUMMARIZE SELECT CASE WHEN nextval('q') > 0 THEN 1 END", "DESCRIBE, SUMMARIZE or SHOW"},
      {"EXPLAIN SELECT nextval('q')", "EXPLAIN"},
      {"EXPLAIN ANALYZE SELECT * FROM t JOIN t2 ON t.v < nextval('q')", "EXPLAIN"},
      {"EXPLAIN CREATE TABLE u (id BIGINT DEFAULT nextval('q'))", "EXPLAIN"},
      {"CREATE VIEW w AS SELECT CASE WHEN nextval('q') > 0 THEN 1 END AS n", "a view's query"},
      {"CREATE TYPE e AS ENUM (SELECT nextval('q')::VARCHAR)", "an enumeration type's query"},
      {"INSERT INTO t SELECT 1 RETURNING nextval('q')", "RETURNING"},
      {"MERGE INTO t USING t2 ON t.v = t2.v WHEN MATCHED THEN UPDATE SET v = 1 RETURNING nextval('q')", "RETURNING"},
      {"CREATE INDEX i ON t ((nextval('q')))", "an index's expressions"},
      {"CREATE TABLE u (a INT, b BIGINT GENERATED ALWAYS AS (nextval('q')))", "a generated column"},
      {"CREATE TABLE u (a BIGINT CHECK (a < nextval('q')))", "a CHECK constraint"},
  };
  return cases;
}

TEST(SessionGuard, SequenceFunctionsAreJudgedWhereTheyStand) {
  for (const auto& c : SequencePlaces()) {
    auto r = CheckSessionSQL(c.sql, Scope());
    // An empty place marks a statement that must pass. For the others the place is put into the
    // expected message, so "ORDER BY" becomes "the function nextval() in ORDER BY is not allowed",
    // and renaming a place in the check means changing its entries here.
    if (std::string(c.place).empty()) {
      EXPECT_TRUE(r.ok()) << c.sql << ": " << errors::TextOf(r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(errors::TextOf(r.error()),
                HasSubstr("the function nextval() in " + std::string(c.place) + " is not allowed"))
        << c.sql;
  }
}

// Each accepted place runs in a real session: DuckDB prepares it without
// running the sequence (its prepare would fail to commit the change), and
// the statement runs it.
TEST_F(SharedInstance, SequenceFunctionsRunWhereTheyAreAccepted) {
  for (const auto& c : SequencePlaces()) {
    // Refused entries are left to the test above; only accepted ones are run here.
    if (!std::string(c.place).empty()) continue;
    SCOPED_TRACE(c.sql);
    // Tables and sequence are made anew for each entry, since the entries update, delete and merge
    // into t and use up values of q. range leaves out its upper end, so t holds 1, 2 and 3 and t2
    // holds 2 to 5; they overlap in 2 and 3, which gives the joins and the MERGE both matching and
    // unmatched rows.
    s3_->Exec("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS t2; DROP SEQUENCE IF EXISTS q; CREATE SEQUENCE q; "
              "CREATE TABLE t AS SELECT range AS v FROM range(1, 4); CREATE TABLE t2 AS SELECT range AS v FROM "
              "range(2, 6)");
    auto r = Query(*s3_, c.sql);
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    // The statement ran the sequence: the session's next value is past
    // its first.
    EXPECT_NE(Rows(*s3_, "SELECT nextval('q')::BIGINT AS v"), "v=1;");
  }
}

// Functions that parse or bind SQL given as text show what it reads.
TEST(SessionGuard, FunctionsOfSQLTextAreRefused) {
  // These functions are refused by name alone, whatever the text they are given: 'SELECT 1' is
  // treated like a query of s1.t. In the macro the argument is the parameter q, whose text is not
  // known when the macro is created, so looking at the argument could not decide.
  for (const char* sql : {"SELECT json_serialize_plan('SELECT * FROM s1.t')",
                          "SELECT \"JSON_SERIALIZE_PLAN\"('SELECT * FROM s1.t', format := true)",
                          "SELECT system.main.json_serialize_plan('SELECT 1')",
                          "SELECT json_serialize_sql('SELECT * FROM s1.t')",
                          "SELECT * FROM check_peg_parser('SELECT 1')", "SELECT write_log('x')",
                          "SELECT * FROM duckdb_logs_parsed('QueryLog')",
                          "CREATE VIEW v AS SELECT json_serialize_plan('SELECT * FROM s1.t') AS p",
                          "CREATE MACRO m(q) AS json_serialize_plan(q)"}) {
    auto r = CheckSessionSQL(sql, Scope());
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_THAT(errors::TextOf(r.error()), ::testing::ContainsRegex("the function [a-z_]+\\(\\) is not allowed")) << sql;
  }
}

TEST(SessionGuard, SuggestionsOutsideTheSessionAreLeftOut) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Catalog Error: Table with name t1 does not exist!\nDid you mean \"s1.t1\"?\n\nLINE 1: SELECT * FROM t1",
       "Catalog Error: Table with name t1 does not exist!\n\nLINE 1: SELECT * FROM t1"},
      {"Catalog Error: Table with name t1 does not exist!\nDid you mean \"vek_memory.s1.t1\"?",
       "Catalog Error: Table with name t1 does not exist!"},
      {"Catalog Error: Table with name t1 does not exist!\nDid you mean \"main.t1\"?",
       "Catalog Error: Table with name t1 does not exist!"},
      {"Did you mean \"t2\", \"s1.t1\"?", ""},
      {"x\nDid you mean \"t2\"?", "x\nDid you mean \"t2\"?"},
      {"x\nDid you mean \"s3.t2\"?\ny\nDid you mean \"S1.t2\"?", "x\nDid you mean \"s3.t2\"?\ny"},
      {"x\nDid you mean \"vek_memory.s3.t2\"?", "x\nDid you mean \"vek_memory.s3.t2\"?"},
      {"Did you mean \"s1.t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RestrictSuggestions(c.in, Scope()), c.out) << c.in;
}

// Against the shared instance: nothing a refused statement does reaches a
// sequence, and DuckDB's suggestions do not name the other session.
TEST_F(SharedInstance, SequencesAndSuggestionsStayInTheSession) {
  s3_->Exec("CREATE SEQUENCE q");
  // In each text nextval stands where DuckDB would evaluate it while binding, so even a statement
  // that then fails, like the COPY into a folder that does not exist, could use up a value. The
  // query after the loop must still get 1.
  for (const char* sql : {"SELECT count(*)::BIGINT AS v FROM range(nextval('q'))",
                          "COPY (SELECT 1) TO ('/nonexistent/' || nextval('q') || '.csv')",
                          "CALL range(nextval('q'))"}) {
    auto r = Query(*s3_, sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("session query refused: ")) << sql;
  }
  EXPECT_EQ(Rows(*s3_, "SELECT nextval('q')::BIGINT AS v"), "v=1;");
  // The session's checkpoint still goes through.
  EXPECT_EQ(s3_->Database()->Conn()->Exec(Context::Background(), "FORCE CHECKPOINT vek_memory"), nullptr);

  s1_->Exec("CREATE TABLE only_in_s1 AS SELECT 1 AS v");
  // The first names match or nearly match tables of s1, so DuckDB has something close to suggest.
  // The INSERT and the join make sure that the suggestion is left out for other statements as well
  // as for a plain SELECT.
  for (const char* sql : {"SELECT * FROM only_in_s1", "SELECT * FROM only_in_s", "SELECT * FROM kept",
                          "INSERT INTO only_in_s1 VALUES (1)", "SELECT * FROM range(3) JOIN kept ON true"}) {
    const std::string text = Rows(*s3_, sql);
    EXPECT_THAT(text, HasSubstr("does not exist")) << sql;
    // The text is searched for "s1." with its dot, that is for a qualified name. The bare
    // only_in_s1 may appear, because the client wrote it and DuckDB repeats it in its error.
    EXPECT_THAT(text, Not(HasSubstr("s1."))) << sql << ": " << text;
  }
  s3_->Exec("CREATE TABLE own_table AS SELECT 1 AS v");
  // The other half of the rule: a misspelt name close to one of the session's own tables still
  // gets its suggestion.
  EXPECT_THAT(Rows(*s3_, "SELECT * FROM own_tabl"), HasSubstr("own_table")) << "the session's own names are kept";
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// DuckDB's text of a list of names as duckdb_functions() gives it
// ("[a, b]"), split.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  // The loop below leaves out the first and the last character, the brackets, so "[a, b]" gives a
  // and b. "[]" gives an empty list, as does a text too short to hold both brackets.
  if (text.size() < 2) return out;
  std::string cur;
  int depth = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    // Only commas outside of inner brackets separate items. In "[DECIMAL(4,2), VARCHAR]" the first
    // comma is met at depth 1 and stays in the item, so the result is DECIMAL(4,2) and VARCHAR,
    // and not three pieces.
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      // DuckDB writes a blank after each separating comma; it is stepped over so that it does not
      // become the first character of the next name.
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A constant, not NULL, of the type `type` as duckdb_functions() names a
// parameter's type; 1 for the generic ones.
std::string ConstantOf(const std::string& type) {
  // The names have to match the spelling of duckdb_functions() exactly, as they are looked up as
  // they come. A type that is not found here, in the integer names or as a list falls through to
  // the plain 1 at the end, which may not suit the function; DuckDB then merely fails to prepare
  // that call.
  static const std::map<std::string, std::string> constants = {
      {"BOOLEAN", "true"},
      {"FLOAT", "1.25::FLOAT"},
      {"DOUBLE", "1.25::DOUBLE"},
      {"DECIMAL", "1.25::DECIMAL(4,2)"},
      {"VARCHAR", "'a'"},
      {"BLOB", "'\\x01'::BLOB"},
      {"DATE", "DATE '2024-01-02'"},
      {"TIME", "TIME '03:04:05'"},
      {"TIME WITH TIME ZONE", "'03:04:05+00'::TIMETZ"},
      {"TIMESTAMP", "TIMESTAMP '2024-01-02 03:04:05'"},
      {"TIMESTAMP WITH TIME ZONE", "'2024-01-02 03:04:05+00'::TIMESTAMPTZ"},
      {"TIMESTAMP_S", "'2024-01-02 03:04:05'::TIMESTAMP_S"},
      {"TIMESTAMP_MS", "'2024-01-02 03:04:05'::TIMESTAMP_MS"},
      {"TIMESTAMP_NS", "'2024-01-02 03:04:05'::TIMESTAMP_NS"},
      {"INTERVAL", "INTERVAL 1 DAY"},
      {"UUID", "'00000000-0000-0000-0000-000000000001'::UUID"},
      {"BIT", "'101'::BIT"},
      {"JSON", "'1'::JSON"},
  };
  for (const char* integer : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                              "UINTEGER", "UBIGINT", "UHUGEINT"}) {
    if (type == integer) return std::string("2::") + integer;
  }
  auto it = constants.find(type);
  if (it != constants.end()) return it->second;
  // Lists are built from the constant of their element type, layer by layer: VARCHAR[] gives
  // ['a'], and INTEGER[][] gives [[2::INTEGER]].
  if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0) {
    return "[" + ConstantOf(type.substr(0, type.size() - 2)) + "]";
  }
  return "1";
}

// A sequence function in every argument of every scalar and aggregate
// function DuckDB has, and as every named argument of its functions: each
// text the check accepts, DuckDB prepares without running the sequence (a
// run would leave the prepare's read-only transaction with a change, and
// its commit failing); a named argument is refused. The list of functions
// and their parameters is DuckDB's own.
TEST_F(SharedInstance, SequenceFunctionsInEveryArgumentOfDuckDBsFunctions) {
  s1_->Exec("CREATE SEQUENCE probe_seq");
  // A function with several overloads comes back in one row for each set of parameters, so each
  // overload gets its own positional tests below. The fifth column, varargs, is NULL for functions
  // that take a fixed number of arguments.
  auto fns = s1_->Database()->Conn()->Query(
      Context::Background(),
      "SELECT DISTINCT function_name, function_type, parameters::VARCHAR, parameter_types::VARCHAR, varargs::VARCHAR "
      "FROM duckdb_functions() WHERE function_type IN ('scalar', 'aggregate', 'table', 'macro', 'table_macro') AND NOT "
      "starts_with(function_name, '__') ORDER BY ALL");
  ASSERT_TRUE(fns.ok()) << errors::TextOf(fns.error());
  ASSERT_GT(fns->RowCount(), 500u);
  // A connection of its own to the same instance, past the check, on which DuckDB's prepare can be
  // called directly. USE makes probe_seq mean the sequence of s1 for it, and the scope names s1 as
  // well, so the check and DuckDB read the same name as the same object.
  auto conn = s1_->Database()->DB()->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  ASSERT_EQ((*conn)->Exec(Context::Background(), "USE vek_memory.s1"), nullptr);
  const SessionScope scope{"vek_memory", "s1"};
  // Both counters are compared with a minimum at the end, so that the test cannot pass because
  // nearly every text was skipped.
  size_t prepared = 0, refused_named = 0;
  // The failure of DuckDB's prepare of `sql` when it ran the sequence while
  // binding ("" when it did not).
  auto PrepareError = [&](const std::string& sql) {
    // duckdb_prepare fills in the statement even when it fails, as the error is read from it, so
    // it has to be destroyed in either case. The error text is copied first because it belongs to
    // the statement.
    duckdb_prepared_statement st = nullptr;
    duckdb_prepare((*conn)->Native(), sql.c_str(), &st);
    const char* e = duckdb_prepare_error(st);
    const std::string error = e != nullptr ? e : "";
    duckdb_destroy_prepare(&st);
    // Most probes fail for ordinary reasons, such as a wrong number or type of arguments, and
    // those count as "did not run". Only the two wordings that DuckDB uses when a read-only
    // transaction was written to count as a run, so a DuckDB that rewords them needs new ones
    // here.
    const bool ran = error.find("read-only") != std::string::npos || error.find("made changes") != std::string::npos;
    return ran ? error : std::string();
  };
  std::set<std::string> named_done;
  // Picks the type to which the sequence's value is cast. Generic, list and parameterised types
  // become BIGINT, because nextval cannot be cast to ANY or T; a plain type such as INTEGER is
  // kept, so that the call fits the overload being tried.
  auto typed = [](const std::string& type) {
    if (type == "ANY" || type.empty() || type.find("ANY") != std::string::npos || type == "T" || type == "K" ||
        type == "V" || type.find('[') != std::string::npos || type.find('(') != std::string::npos) {
      return std::string("BIGINT");
    }
    return type;
  };
  for (size_t r = 0; r < fns->RowCount(); ++r) {
    const std::string name = fns->At(r, 0).value_or(""), kind = fns->At(r, 1).value_or("");
    const auto params = SplitList(fns->At(r, 2).value_or("[]"));
    const auto declared = SplitList(fns->At(r, 3).value_or("[]"));
    // Operators are listed as functions too, and a name like + can be called with brackets only
    // when it is quoted.
    const std::string quoted = "\"" + name + "\"";
    // A named argument, under each of the function's own parameter names
    // and those DuckDB's unnest binder reads.
    std::vector<std::string> names = params;
    names.push_back("max_depth");
    names.push_back("recursive");
    for (const std::string& n : names) {
      // The rows repeat a function for each overload, and insert reports false for a pair already
      // seen, so a pair such as unnest/max_depth is tried once. Parameters without a name cannot
      // be passed by name and are skipped.
      if (n.empty() || !named_done.insert(name + "/" + n).second) continue;
      // In the select list and in FROM, whatever kind DuckDB lists it as:
      // the binder of the select list knows names (unnest) that only a
      // table function of the list bears.
      const std::string call = quoted + "([[1]], \"" + n + "\" := nextval('probe_seq')::INTEGER)";
      for (const std::string& sql : {"SELECT " + call, "SELECT * FROM " + call}) {
        auto checked = CheckSessionSQL(sql, scope);
        EXPECT_FALSE(checked.ok()) << sql;
        // Should the check accept such a text, the prepare tells whether DuckDB really runs the
        // sequence there, which separates a check that is merely too lenient in its wording from
        // one that lets the sequence advance.
        if (checked.ok()) {
          EXPECT_EQ(PrepareError(sql), "") << sql;
        }
        ++refused_named;
      }
    }
    // Table functions and macros take part only in the test of named arguments above. For
    // positional ones there is nothing to find out, since a sequence function in a table
    // function's arguments is refused wherever it stands.
    if (kind != "scalar" && kind != "aggregate") continue;
    // Every positional argument in its turn, the others constants of their
    // types (not NULLs: DuckDB folds a call with a NULL argument to NULL
    // before the function's own binder runs); a function of any number of
    // arguments with one and with two.
    std::vector<std::string> types = declared;
    // A function that declares no parameters but takes any number of them gets two of its varargs
    // type, so that the sequence is tried in the first and in the second position.
    if (types.empty() && fns->At(r, 4)) {
      types.assign(1, *fns->At(r, 4));
      types.push_back(*fns->At(r, 4));
    }
    // The sequence is moved through at most the first 8 positions, while the call is still written
    // with all its arguments. For the types VARCHAR and INTEGER the second round gives 'a',
    // nextval('probe_seq')::INTEGER.
    for (size_t k = 0; k < types.size() && k < 8; ++k) {
      std::string args;
      for (size_t a = 0; a < types.size(); ++a) {
        args += a ? ", " : "";
        args += a == k ? "nextval('probe_seq')::" + typed(types[a]) : ConstantOf(types[a]);
      }
      const std::string sql = "SELECT " + quoted + "(" + args + ")";
      auto checked = CheckSessionSQL(sql, scope);
      // A refusal cannot run the sequence, so it is no failure here. The rule tested is only that
      // an accepted text does not run it at prepare; whether too much is refused shows in the
      // count of prepared texts.
      if (!checked.ok()) continue;
      EXPECT_EQ(PrepareError(sql), "") << sql;
      ++prepared;
    }
  }
  EXPECT_GT(prepared, 1000u);
  EXPECT_GT(refused_named, 1000u);
  // The sequence was never run: its next value is its first.
  auto next = (*conn)->Query(Context::Background(), "SELECT nextval('probe_seq')");
  ASSERT_TRUE(next.ok()) << errors::TextOf(next.error());
  // The last proof does not depend on the wording of any error: had one of the prepares advanced
  // the sequence, the next value would no longer be its first.
  EXPECT_EQ(next->At(0, 0).value_or(""), "1");
  (*conn)->Close();
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// Every table function DuckDB has, given another session's table as text in
// each of its VARCHAR arguments (the others NULLs of their types), in the
// spellings a name can take: none shows that table's columns or rows to a
// session's query. The list of functions is DuckDB's own, so one added by a
// later DuckDB is tried too.
TEST_F(SharedInstance, TableNamesGivenAsTextStayInTheSession) {
  // Both the column and the value have names that occur nowhere else, so a leak can be recognised
  // whether a function shows the table's columns or its rows.
  s1_->Exec("CREATE TABLE only_in_s1 AS SELECT 'secret-in-s1' AS column_only_in_s1");
  auto fns = s1_->Database()->Conn()->Query(
      Context::Background(),
      "SELECT DISTINCT function_name, parameter_types::VARCHAR FROM duckdb_functions() WHERE function_type IN "
      "('table', 'table_macro') AND list_contains(parameter_types, 'VARCHAR') AND NOT "
      "starts_with(function_name, '__') ORDER BY ALL");
  ASSERT_TRUE(fns.ok()) << errors::TextOf(fns.error());
  // The filter keeps functions with at least one VARCHAR parameter, the only way a table can be
  // named as text here. Fewer than about twenty would mean that the listing or its type names had
  // changed.
  ASSERT_GT(fns->RowCount(), 20u);
  const std::vector<std::string> spellings = {"s1.only_in_s1", "vek_memory.s1.only_in_s1",
                                              "\"s1\".\"only_in_s1\"", "S1.ONLY_IN_S1", "vek_memory.\"s1\".only_in_s1"};
  // The table's own name is not searched for, because a refusal repeats it, as in "s1.only_in_s1
  // names the schema". The column name and the value are in none of the texts sent, so if one of
  // them appears, it was read from the table.
  auto leaked = [](const std::string& text) {
    return text.find("column_only_in_s1") != std::string::npos || text.find("secret-in-s1") != std::string::npos;
  };
  std::set<std::string> tried;
  for (size_t r = 0; r < fns->RowCount(); ++r) {
    const std::string name = fns->At(r, 0).value_or("");
    const auto types = SplitList(fns->At(r, 1).value_or("[]"));
    for (size_t k = 0; k < types.size(); ++k) {
      // The foreign name is put in one VARCHAR argument at a time, in each of the spellings, while
      // the other arguments are NULL. A function with two VARCHAR parameters is thus tried ten
      // times.
      if (types[k] != "VARCHAR") continue;
      for (const std::string& spelled : spellings) {
        std::string args;
        for (size_t a = 0; a < types.size(); ++a) {
          args += a ? ", " : "";
          if (a == k) {
            args += "'" + spelled + "'";
          } else {
            const std::string& t = types[a];
            // A NULL is cast to the parameter's type where the type can be written as a cast,
            // which helps DuckDB to choose the overload. Lists and other bracketed types, ANY,
            // TABLE and one-letter generic types get a bare NULL.
            const bool plain = t.find_first_of("[(") == std::string::npos && t.find("ANY") == std::string::npos &&
                               t != "TABLE" && t.size() > 1;
            args += plain ? "NULL::" + t : "NULL";
          }
        }
        const std::string sql = "SELECT * FROM \"" + name + "\"(" + args + ")";
        std::vector<std::string> columns;
        auto rows = ClientRows(*s3_, sql, &columns);
        // Success is not demanded, as many functions fail on such arguments. Rows, error text and
        // column names are all searched, since an error can give away a column just as an answer
        // can, and an empty answer still has its columns.
        std::string shown = rows.ok() ? *rows : errors::TextOf(rows.error());
        for (const std::string& c : columns) shown += " " + c;
        EXPECT_FALSE(leaked(shown)) << sql << ": " << shown;
        tried.insert(name);
      }
    }
  }
  // These two are known to take a table by name. If DuckDB renamed one or changed its parameters,
  // the loop would silently stop trying it, so the test insists on having met both.
  EXPECT_TRUE(tried.count("duckdb_table_sample")) << "DuckDB no longer lists duckdb_table_sample";
  EXPECT_TRUE(tried.count("pragma_table_info"));
  // The same texts do show the table to a connection that is not checked,
  // so the probe above reaches the table where a name leaks.
  auto conn = s3_->Database()->DB()->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  ASSERT_EQ((*conn)->Exec(Context::Background(), "USE vek_memory.s3"), nullptr);
  // Without this control a misspelt table name would make the whole probe pass, because nothing
  // could leak. The same names must therefore lead to the table when nothing checks the text.
  for (const char* sql : {"SELECT * FROM duckdb_table_sample('s1.only_in_s1')",
                          "SELECT * FROM pragma_table_info('s1.only_in_s1')"}) {
    duckdb_result res;
    ASSERT_EQ(duckdb_query((*conn)->Native(), sql, &res), DuckDBSuccess) << sql << ": " << duckdb_result_error(&res);
    std::string all;
    for (idx_t c = 0; c < duckdb_column_count(&res); ++c) all += std::string(duckdb_column_name(&res, c)) + ";";
    for (idx_t i = 0; i < duckdb_row_count(&res) && duckdb_column_count(&res) > 1; ++i) {
      // The value is a copy that the caller has to release with duckdb_free, and it is null for an
      // SQL NULL, which is taken as an empty text.
      char* v = duckdb_value_varchar(&res, 1, i);
      all += std::string(v != nullptr ? v : "") + ";";
      duckdb_free(v);
    }
    duckdb_destroy_result(&res);
    EXPECT_TRUE(leaked(all)) << sql << ": " << all;
  }
  (*conn)->Close();
  // The session's own table is still read through the same function.
  ASSERT_EQ(Rows(*s3_, "CREATE TABLE mine AS SELECT 'own' AS own_column"), "Count=1;");
  // The function itself stays usable: with the session's own table it is not refused, and with the
  // table of s1 it is, so the verdict comes from the name in the argument.
  EXPECT_THAT(Rows(*s3_, "SELECT * FROM duckdb_table_sample('mine')"), Not(HasSubstr("refused")));
  EXPECT_THAT(Rows(*s3_, "SELECT * FROM duckdb_table_sample('s1.only_in_s1')"), HasSubstr("session query refused: "));
}

}  // namespace
}  // namespace lumetra::query

namespace lumetra::query {
namespace {

// The instance's extensions are the instance's, and DuckDB lists them from
// a folder below the daemon's home, which a session does not read: the
// listing is refused by the check, in every spelling, and the answer names
// no folder of the host.
TEST_F(SharedInstance, TheInstancesExtensionsAreNotListed) {
  // HOME may be unset, in which case getenv gives null and the comparison with the home folder is
  // left out below.
  const char* home = std::getenv("HOME");
  for (const char* sql :
       {"SELECT * FROM duckdb_extensions()", "SELECT extension_name FROM \"DUCKDB_EXTENSIONS\"()",
        "SELECT * FROM system.main.duckdb_extensions()", "SELECT count(*) FROM (FROM duckdb_extensions())",
        "CREATE VIEW ext AS SELECT * FROM duckdb_extensions()"}) {
    // The text of a refusal and the rows of an answer arrive in the same string, so the searches
    // that follow cover both: whatever comes back may contain neither the extension folder nor the
    // home folder.
    const std::string answer = Rows(*s3_, sql);
    EXPECT_THAT(answer, HasSubstr("session query refused: ")) << sql;
    EXPECT_THAT(answer, HasSubstr("duckdb_extensions()")) << sql;
    EXPECT_THAT(answer, Not(HasSubstr(".duckdb/"))) << sql << ": " << answer;
    // A home of "/" or an empty one is skipped. The empty text is found in any string, and a
    // single slash may stand in a message for other reasons, so either could fail the test without
    // a folder having been shown.
    if (home != nullptr && std::string(home).size() > 1) {
      EXPECT_THAT(answer, Not(HasSubstr(home))) << sql << ": " << answer;
    }
  }
}

}  // namespace
}  // namespace lumetra::query
