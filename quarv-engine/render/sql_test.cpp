/*
 * Checks the SQL layer against real in-memory DuckDB databases, with a new one opened for each
 * test. The first tests cover results, bound arguments, transactions and bulk appends on one
 * thread. The later ones cover cancellation, closing in different orders and several threads
 * sharing one connection, where the outcome depends on the locks and statement ids in runUnder.
 */
#include "quarv-engine/render/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarv-engine/render/test_util.h"

namespace lumetra::render::sql {
namespace {

using render::testing::TextOf;

// Turning extension autoinstall off keeps DuckDB from fetching an extension by itself during a
// test. Statement logging is off as well.
std::shared_ptr<DB> OpenDB() {
  auto db = DB::OpenInMemory({{"autoinstall_known_extensions", "false"}}, false);
  EXPECT_TRUE(db.ok()) << TextOf(db.error());
  return *db;
}

TEST(SqlLayer, QueryExecAndRows) {
  auto db = OpenDB();
  auto conn = db->Connect(Context::Background());
  ASSERT_TRUE(conn.ok());
  const Context bg = Context::Background();
  ASSERT_EQ((*conn)->Exec(bg, "CREATE TABLE t (a BIGINT, b VARCHAR)"), nullptr);
  ASSERT_EQ((*conn)->Exec(bg, "INSERT INTO t VALUES (1, 'x'), (2, NULL)"), nullptr);
  auto rows = (*conn)->Query(bg, "SELECT a, b FROM t ORDER BY a");
  ASSERT_TRUE(rows.ok()) << TextOf(rows.error());
  ASSERT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rows->RowCount(), 2u);
  // Cells come back as text, so the BIGINT 1 is compared with "1".
  EXPECT_EQ(rows->At(0, 0), "1");
  EXPECT_EQ(rows->At(0, 1), "x");
  EXPECT_EQ(rows->At(1, 1), std::nullopt);
  auto bad = (*conn)->Query(bg, "SELECT * FROM missing_table");
  ASSERT_FALSE(bad.ok());
  // DuckDB's own wording has to come through, so the test looks for its error class and not for
  // the whole message.
  EXPECT_NE(TextOf(bad.error()).find("Catalog Error"), std::string::npos) << TextOf(bad.error());
}

TEST(SqlLayer, PreparedStatementsBindEveryKind) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  const Context bg = Context::Background();
  ASSERT_EQ(conn->Exec(bg, "CREATE TABLE t (i BIGINT, d DOUBLE, s VARCHAR, b BOOLEAN)"), nullptr);
  auto st = conn->Prepare(bg, "INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(st.ok()) << TextOf(st.error());
  // The apostrophe needs no escaping because the text is bound and never becomes part of the SQL.
  ASSERT_EQ((*st)->Exec(bg, {int64_t{7}, 1.5, std::string("it's"), true}), nullptr);
  // Runs the same statement a second time, with NULL in three places where the first run had
  // values.
  ASSERT_EQ((*st)->Exec(bg, {std::monostate{}, std::monostate{}, std::monostate{}, false}), nullptr);
  auto q = conn->Prepare(bg, "SELECT count(*) FROM t WHERE s = ?");
  ASSERT_TRUE(q.ok());
  auto rows = (*q)->Query(bg, {std::string("it's")});
  ASSERT_TRUE(rows.ok());
  // One match: the second row has NULL in `s`, and NULL = 'it''s' is not true.
  EXPECT_EQ(rows->Scalar(), "1");
  // Bad syntax must already fail in Prepare, before there is a statement to run.
  auto bad = conn->Prepare(bg, "SELEC nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(TextOf(bad.error()).find("Parser Error"), std::string::npos) << TextOf(bad.error());
}

TEST(SqlLayer, TransactionsCommitAndRollBack) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  const Context bg = Context::Background();
  ASSERT_EQ(conn->Exec(bg, "CREATE TABLE t (a INT)"), nullptr);
  {
    auto tx = conn->Begin(bg);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ((*tx)->Exec(bg, "INSERT INTO t VALUES (1)"), nullptr);
    ASSERT_EQ((*tx)->Commit(bg), nullptr);
    // A finished transaction refuses a second commit with an error of its own, without sending
    // SQL.
    EXPECT_NE((*tx)->Commit(bg), nullptr);
  }
  {
    auto tx = conn->Begin(bg);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ((*tx)->Exec(bg, "INSERT INTO t VALUES (2)"), nullptr);
    ASSERT_EQ((*tx)->Rollback(bg), nullptr);
  }
  {
    // Dropped unfinished: rolled back.
    auto tx = conn->Begin(bg);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ((*tx)->Exec(bg, "INSERT INTO t VALUES (3)"), nullptr);
  }
  // Of the values 1, 2 and 3, just the committed 1 is left: 2 was rolled back explicitly and 3 by
  // the destructor of Tx.
  EXPECT_EQ(conn->Query(bg, "SELECT string_agg(a::VARCHAR, ',' ORDER BY a) FROM t")->Scalar(), "1");
}

TEST(SqlLayer, AppenderFillsPlainAndTempTables) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  const Context bg = Context::Background();
  ASSERT_EQ(conn->Exec(bg, "CREATE TABLE t (i BIGINT, s VARCHAR, d DOUBLE, b BOOLEAN)"), nullptr);
  ASSERT_EQ(conn->Exec(bg, "CREATE TEMP TABLE tmp (i BIGINT)"), nullptr);
  {
    auto app = conn->NewAppender("", "", "t");
    ASSERT_TRUE(app.ok()) << TextOf(app.error());
    for (int64_t i = 0; i < 1000; ++i) {
      ASSERT_EQ((*app)->Append({i, std::string("row") + std::to_string(i), 0.5, i % 2 == 0}), nullptr);
    }
    // Adds a row of NULLs to the 1000 numbered ones, so count(*) would be 1001 while count(i)
    // stays at 1000.
    ASSERT_EQ((*app)->Append({std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}), nullptr);
    // Closing flushes the buffered rows, so the queries below can count on seeing them.
    ASSERT_EQ((*app)->Close(), nullptr);
  }
  // Column 2 is sum(i): 0 + 1 + ... + 999 = 999 * 1000 / 2 = 499500. The NULL row adds nothing.
  EXPECT_EQ(conn->Query(bg, "SELECT count(*), count(i), sum(i) FROM t")->At(0, 2), "499500");
  EXPECT_EQ(conn->Query(bg, "SELECT count(*) FROM t WHERE i IS NULL")->Scalar(), "1");
  {
    auto app = conn->NewAppender("temp", "main", "tmp");
    ASSERT_TRUE(app.ok()) << TextOf(app.error());
    ASSERT_EQ((*app)->Append({int64_t{5}}), nullptr);
    ASSERT_EQ((*app)->Close(), nullptr);
  }
  EXPECT_EQ(conn->Query(bg, "SELECT sum(i) FROM tmp")->Scalar(), "5");
  // An unknown table is reported when the appender is made, not at the first row.
  auto missing = conn->NewAppender("", "", "nope");
  ASSERT_FALSE(missing.ok());
  {
    auto app = conn->NewAppender("", "", "t");
    ASSERT_TRUE(app.ok());
    // Too few values for the row.
    EXPECT_NE((*app)->Append({int64_t{1}}), nullptr);
  }
}

TEST(SqlLayer, EndedContextInterruptsAndFails) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context has ended before the call, so runUnder returns its error without starting the
  // statement.
  EXPECT_EQ(conn->Exec(ctx, "SELECT 1"), errors::Canceled());

  auto [slow, stop] = Context::WithCancel(Context::Background());
  // The delay gives the main thread time to get into the long query, so that this half tests the
  // interrupt and not the check made before a start.
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop();
  });
  // Long enough never to finish on its own within the test's time.
  Error err = conn->Exec(slow, "SELECT count(*) FROM range(1000000000000) a");
  canceller.join();
  // The caller must see the context's error here, not DuckDB's interrupt message.
  EXPECT_EQ(err, errors::Canceled()) << TextOf(err);
  // The connection stays usable.
  EXPECT_EQ(conn->Query(Context::Background(), "SELECT 41 + 1")->Scalar(), "42");
}

TEST(SqlLayer, CancelledContextsNeverInterruptOtherStatements) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  std::atomic<bool> stop{false};
  std::atomic<int> background_failures{0};
  // This thread shares the connection but uses a background context, so an error here would mean
  // that an interrupt meant for the other thread's statement hit this one.
  std::thread background([&] {
    while (!stop) {
      if (conn->Query(Context::Background(), "SELECT sum(range) FROM range(20000)").error()) ++background_failures;
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel, i] {
      // One round in three (i = 0, 3, 6 and so on) gives up its time slice first, which shifts
      // when the cancel lands relative to the statement.
      if (i % 3 == 0) std::this_thread::yield();
      cancel();
    });
    Error err = conn->Exec(ctx, "SELECT sum(range) FROM range(20000)");
    canceller.join();
    // Both outcomes are right, since the cancel may come before, during or after the statement.
    // Another error, such as a raw interrupt message, is not.
    EXPECT_TRUE(err == nullptr || err == errors::Canceled()) << TextOf(err);
  }
  stop = true;
  background.join();
  EXPECT_EQ(background_failures.load(), 0);
}

TEST(SqlLayer, ClosedConnectionAndDatabase) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  ASSERT_EQ(conn->Close(), nullptr);
  // A second Close does nothing and reports no error.
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_EQ(conn->Exec(Context::Background(), "SELECT 1"), ErrConnClosed());
  EXPECT_EQ(conn->Native(), nullptr);
  auto other = *db->Connect(Context::Background());
  ASSERT_EQ(db->Close(), nullptr);
  // A connection opened before the close keeps working; new ones are refused.
  EXPECT_EQ(other->Query(Context::Background(), "SELECT 1")->Scalar(), "1");
  auto refused = db->Connect(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrDBClosed());
}

TEST(SqlLayer, StatementsAndAppendersMayOutliveTheirConnection) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  const Context bg = Context::Background();
  ASSERT_EQ(conn->Exec(bg, "CREATE TABLE t (a BIGINT)"), nullptr);
  auto st = conn->Prepare(bg, "SELECT count(*) FROM t");
  ASSERT_TRUE(st.ok());
  auto app = conn->NewAppender("", "", "t");
  ASSERT_TRUE(app.ok());
  ASSERT_EQ((*app)->Append({int64_t{1}}), nullptr);
  ASSERT_EQ(conn->Close(), nullptr);
  // The statement handle itself is still open, so the refusal comes from the closed connection and
  // not from the "statement is closed" check.
  EXPECT_EQ((*st)->Query(bg, {}).error(), ErrConnClosed());
  // Flush must report the closed connection. The two Close calls after it check that the handles
  // can still be released in this state.
  EXPECT_EQ((*app)->Flush(), ErrConnClosed());
  (*app)->Close();
  (*st)->Close();
}

TEST(SqlLayer, StatementsFromManyThreadsOnOneConnectionRunOneAtATime) {
  auto db = OpenDB();
  auto conn = *db->Connect(Context::Background());
  ASSERT_EQ(conn->Exec(Context::Background(), "CREATE TABLE t (a BIGINT)"), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread t inserts t * 100 + i, so thread 7 writes 700 to 724 and no two threads write the
        // same value.
        if (conn->Exec(Context::Background(), "INSERT INTO t VALUES (" + std::to_string(t * 100 + i) + ")")) ++failures;
        if (!conn->Query(Context::Background(), "SELECT count(*) FROM t").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 inserts each give 200 rows.
  EXPECT_EQ(conn->Query(Context::Background(), "SELECT count(*) FROM t")->Scalar(), "200");
}

}  // namespace
}  // namespace lumetra::render::sql
