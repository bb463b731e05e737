/*
 * Runs the session database code against a real DuckDB. Sessions opened through DuckDBFactory
 * under one key share an instance held by the process-wide DuckDBInstanceMap, and the tests follow
 * that instance from first connect to last close, through retirement, a full house, a failed open
 * and a race of threads. Others check that a checkpoint ends when it cannot get its lock, and
 * which settings a new instance has. The map and the LogRecorder are global, so tests take a
 * UniqueKey, close what they open, and empty the recorder before they look for log lines.
 */
#include "quarv-engine/render/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::render {
namespace {

using render::testing::ScopedLogLevel;
using render::testing::TextOf;
using render::testing::UniqueKey;
using testsupport::LogRecorder;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in this
// function. On failure the test is marked failed but goes on with a null pointer, so callers
// assert the result before they use it.
std::shared_ptr<Database> MustConnect(const std::string& key) {
  DuckDBFactory f;
  auto db = f.Connect(key);
  EXPECT_TRUE(db.ok()) << TextOf(db.error());
  return db.ok() ? *db : nullptr;
}

bool HasLine(const std::vector<logging::Entry>& all, logging::Level level, const std::string& msg) {
  for (const auto& e : all)
    if (e.level == level && e.message == msg) return true;
  return false;
}

TEST(SessionDatabase, OneInstancePerKeySharedUntilTheLastClose) {
  // The result is dropped: the call is there to empty the recorder, so that lines logged by
  // earlier tests cannot meet or spoil the checks below.
  LogRecorder::Process().Take();
  const std::string key = UniqueKey("shared");
  auto a = MustConnect(key);
  auto b = MustConnect(key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Conn(), b->Conn());
  EXPECT_NE(a->Conn()->Native(), b->Conn()->Native());
  EXPECT_EQ(a->DB(), b->DB());
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 2u);

  const Context bg = Context::Background();
  // The catalogue is attached once and is where the sessions' tables live.
  EXPECT_EQ(a->Conn()->Query(bg, "SELECT count(*) FROM duckdb_databases() WHERE database_name = 'vek_memory'")->Scalar(),
            "1");
  ASSERT_EQ(a->Conn()->Exec(bg, "CREATE TABLE vek_memory.main.shared AS SELECT 42 AS x"), nullptr);
  EXPECT_EQ(b->Conn()->Query(bg, "SELECT x FROM vek_memory.main.shared")->Scalar(), "42");

  // The first value stored wins: b offers 8 but gets back the pointer that a stored, so both
  // sessions work on the same object holding 7.
  auto first = a->LoadOrStoreInstanceState("registry", std::make_shared<int>(7));
  auto second = b->LoadOrStoreInstanceState("registry", std::make_shared<int>(8));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*second, 7);
  // Another type under the same key gives nothing rather than a bad cast.
  EXPECT_EQ(b->LoadOrStoreInstanceState("registry", std::make_shared<std::string>("x")), nullptr);

  ASSERT_EQ(DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key, a.get(), {"/nonexistent-root"}), nullptr);

  // With two handles, the first close only lowers the count to one: the key stays, b still reads
  // the table, and the shutdown line must not have been logged yet.
  a->Close();
  EXPECT_TRUE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_EQ(b->Conn()->Query(bg, "SELECT x FROM vek_memory.main.shared")->Scalar(), "42");
  EXPECT_FALSE(HasLine(LogRecorder::Process().All(), logging::Level::Info,
                       "Shutting down global duckdb connector " + key + " as there are no active connections"));

  b->Close();
  b->Close();  // a second close is harmless
  auto logs = LogRecorder::Process().Take();
  EXPECT_TRUE(HasLine(logs, logging::Level::Info,
                      "Shutting down global duckdb connector " + key + " as there are no active connections"));
  EXPECT_TRUE(HasLine(logs, logging::Level::Info, "Closing database handle"));
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key), std::nullopt);

  // A new Connect of the key starts from an empty instance.
  auto c = MustConnect(key);
  ASSERT_TRUE(c);
  EXPECT_TRUE(HasLine(LogRecorder::Process().Take(), logging::Level::Info, "Creating global duckdb connector " + key));
  EXPECT_FALSE(c->Conn()->Query(bg, "SELECT x FROM vek_memory.main.shared").ok());
  // The state map starts empty as well, so this time the offered 9 is kept; a 7 here would mean
  // that the old instance's state had survived.
  auto fresh = c->LoadOrStoreInstanceState("registry", std::make_shared<int>(9));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, 9);
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key), std::nullopt);
  // Not sandboxed any more: the earlier allowlist is gone with the instance.
  EXPECT_EQ(c->Conn()->Query(bg, "SELECT current_setting('enable_external_access')")->Scalar(), "true");
  c->Close();
}

// A connection whose statement failed to commit its read-only transaction
// is rolled back; only a transaction DuckDB still holds afterwards retires
// the instance. A retired instance goes on for the sessions that hold it;
// the next session of the key gets a new one, and each closes with its
// last session.
TEST(SessionDatabase, ARetiredInstanceServesItsSessionsAndTheNextGetsANewOne) {
  const std::string key = UniqueKey("retire");
  auto a = MustConnect(key);
  ASSERT_TRUE(a);
  const Context bg = Context::Background();
  ASSERT_EQ(a->Conn()->Exec(bg, "CREATE SEQUENCE vek_memory.main.q"), nullptr);
  // The failure itself, as DuckDB gives it when a binder runs the sequence.
  duckdb_prepared_statement st = nullptr;
  duckdb_prepare(a->Conn()->Native(), "SELECT unnest([[1]], max_depth := nextval('vek_memory.main.q')::INTEGER)", &st);
  // The message belongs to the prepared statement, so it is copied into a string before
  // duckdb_destroy_prepare frees both. A statement that failed to prepare still has to be
  // destroyed.
  const char* e = duckdb_prepare_error(st);
  const std::string error = e != nullptr ? e : "";
  duckdb_destroy_prepare(&st);
  ASSERT_TRUE(IsFailedReadOnlyCommit(error)) << error;
  // Rolled back, the connection holds nothing: the instance stays.
  EXPECT_FALSE(RecoverFromFailedReadOnlyCommit(a->Conn()->Native(), *a->instance()));
  EXPECT_FALSE(a->instance()->Retired());
  // The checkpoint needs a lock that an open write transaction would hold, so its success also
  // shows that the rollback left none behind.
  EXPECT_EQ(CheckpointDatabase(bg, a.get()), nullptr);
  EXPECT_FALSE(IsFailedReadOnlyCommit("Binder Error: x"));
  // Retired (as a transaction still held after the rollback retires it),
  // the instance takes no new sessions.
  a->instance()->Retire();

  auto b = MustConnect(key);
  ASSERT_TRUE(b);
  EXPECT_NE(a->DB(), b->DB());
  EXPECT_FALSE(b->instance()->Retired());
  EXPECT_EQ(a->Conn()->Query(bg, "SELECT 41 + 1")->Scalar(), "42");
  EXPECT_EQ(b->Conn()->Query(bg, "SELECT 41 + 1")->Scalar(), "42");
  a->Close();
  // Closing the last session of the retired instance must not drop the key, which by now stands
  // for b's instance. Only b's close removes it.
  EXPECT_TRUE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_EQ(b->Conn()->Query(bg, "SELECT 1")->Scalar(), "1");
  b->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

// An instance holds a bounded number of sessions: the next is refused with
// the catalogue message naming the bound, while another key's instance
// opens; a session that closes makes room again. A retired instance's
// sessions do not count against its successor.
TEST(SessionDatabase, AnInstanceHoldsAtMostItsBoundOfSessions) {
  const std::string key = UniqueKey("many");
  std::vector<std::shared_ptr<Database>> held;
  for (size_t i = 0; i < kMaxSessionsPerInstance; ++i) {
    held.push_back(MustConnect(key));
    ASSERT_TRUE(held.back()) << i;
  }
  DuckDBFactory f;
  auto more = f.Connect(key);
  ASSERT_FALSE(more.ok()) << "session " << kMaxSessionsPerInstance + 1 << " opened";
  // The refusal is checked by code and metadata, which do not depend on the message's wording.
  // IsMessage gives null for an error that carries no catalogue message.
  auto m = message::IsMessage(more.error());
  ASSERT_NE(m, nullptr) << TextOf(more.error());
  EXPECT_EQ(m->Code(), "engine.render.session.TOO_MANY_SESSIONS");
  EXPECT_EQ(m->GetMetadata().at("limit"), std::to_string(kMaxSessionsPerInstance));
  // The refused attempt must not have been counted, or closing the held sessions would never bring
  // the count back to zero.
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), kMaxSessionsPerInstance);
  auto other = MustConnect(UniqueKey("other"));
  ASSERT_TRUE(other);
  other->Close();

  held.back()->Close();
  held.pop_back();
  held.push_back(MustConnect(key));
  ASSERT_TRUE(held.back());
  // The retired instance still holds its full number of sessions here. That the connect succeeds
  // shows that the new instance does not inherit that count.
  held.front()->instance()->Retire();
  auto fresh = MustConnect(key);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->DB(), held.front()->DB());
  fresh->Close();
  for (auto& db : held) db->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

TEST(SessionDatabase, DifferentKeysGetDifferentInstances) {
  auto a = MustConnect(UniqueKey("a"));
  auto b = MustConnect(UniqueKey("b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->DB(), b->DB());
  const Context bg = Context::Background();
  ASSERT_EQ(a->Conn()->Exec(bg, "CREATE TABLE vek_memory.main.only_a (x INT)"), nullptr);
  EXPECT_FALSE(b->Conn()->Query(bg, "SELECT * FROM vek_memory.main.only_a").ok());
  a->Close();
  b->Close();
}

TEST(SessionDatabase, ReleaseOfAnUnknownKeyOnlyWarns) {
  LogRecorder::Process().Take();
  const std::string key = UniqueKey("unknown");
  // No instance was ever opened for this key. The call has to log a warning, and must not create
  // an entry as a side effect of the lookup.
  DuckDBInstanceMap::Global().Release(key, 12345);
  EXPECT_TRUE(HasLine(LogRecorder::Process().Take(), logging::Level::Warn,
                      "Tried to release unknown duckdb connection for key " + key));
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

TEST(SessionDatabase, FailedOpenLeavesNothingAndTheNextConnectTriesAgain) {
  const std::string key = UniqueKey("failopen");
  // The replacement opener is set on the global map, so it would also serve other tests. It is
  // reset right after the one Connect and before the first ASSERT, which could otherwise leave the
  // test with the failing opener still in place.
  DuckDBInstanceMap::Global().SetOpenerForTesting(
      []() -> Result<std::shared_ptr<DuckDBConnector>> { return errors::New("disk on fire"); });
  DuckDBFactory f;
  auto failed = f.Connect(key);
  DuckDBInstanceMap::Global().SetOpenerForTesting(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(TextOf(failed.error()), "failed to create duckdb connector: disk on fire");
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
  // The failure is not remembered: the same factory and key now go through the normal opener, and
  // the count of 1 shows that the failed attempt left no handle.
  auto ok = f.Connect(key);
  ASSERT_TRUE(ok.ok()) << TextOf(ok.error());
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 1u);
  (*ok)->Close();
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 0u);
}

TEST(SessionDatabase, CheckpointNeedsAConnection) {
  EXPECT_EQ(TextOf(CheckpointDatabase(Context::Background(), nullptr)),
            "failed to checkpoint duckdb database: database connection is nil");
  Database without_conn(nullptr, nullptr, nullptr, std::make_shared<InstanceState>());
  EXPECT_EQ(TextOf(CheckpointDatabase(Context::Background(), &without_conn)),
            "failed to checkpoint duckdb database: database connection is nil");
  auto db = MustConnect(UniqueKey("checkpoint"));
  ASSERT_TRUE(db);
  ASSERT_EQ(db->Conn()->Exec(Context::Background(), "CREATE TABLE vek_memory.main.t AS SELECT range AS x FROM range(1000)"),
            nullptr);
  EXPECT_EQ(CheckpointDatabase(Context::Background(), db.get()), nullptr);
  // range(1000) yields 0 to 999, whose sum is 999 * 1000 / 2 = 499500, so the checkpoint lost no
  // rows.
  EXPECT_EQ(db->Conn()->Query(Context::Background(), "SELECT sum(x) FROM vek_memory.main.t")->Scalar(), "499500");
  db->Close();
  Error err = CheckpointDatabase(Context::Background(), db.get());
  EXPECT_EQ(TextOf(err), "failed to checkpoint duckdb database: connection is closed");
}

// A write transaction that never ends holds the checkpoint lock (as one
// DuckDB failed to commit does): the checkpoint gives up after its bound,
// and the instance keeps answering, on every connection.
TEST(SessionDatabase, CheckpointGivesUpOnALockThatIsNeverReleased) {
  auto db = MustConnect(UniqueKey("checkpoint-held"));
  ASSERT_TRUE(db);
  // The session's connection works in the compressed catalogue, as a
  // render session's does.
  ASSERT_EQ(db->Conn()->Exec(Context::Background(), "USE vek_memory.main"), nullptr);
  ASSERT_EQ(db->Conn()->Exec(Context::Background(), "CREATE TABLE vek_memory.main.t AS SELECT range AS x FROM range(10)"),
            nullptr);
  // A second connection to the same instance opens a transaction and writes in it, which is what
  // keeps the checkpoint from getting its lock.
  auto holder = db->DB()->Connect(Context::Background());
  ASSERT_TRUE(holder.ok()) << TextOf(holder.error());
  ASSERT_EQ((*holder)->Exec(Context::Background(), "BEGIN TRANSACTION"), nullptr);
  ASSERT_EQ((*holder)->Exec(Context::Background(), "INSERT INTO vek_memory.main.t VALUES (10)"), nullptr);

  const auto start = std::chrono::steady_clock::now();
  Error err = CheckpointDatabase(Context::Background(), db.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(TextOf(err),
            "failed to checkpoint duckdb database: FORCE CHECKPOINT did not get the checkpoint lock within " +
                std::to_string(kCheckpointWait.count()) + " seconds and was interrupted");
  EXPECT_GE(took, kCheckpointWait);

  // The count is 10 and not 11 because the holder's insert is uncommitted. The query also shows
  // that the session's own connection still works after the interrupted checkpoint.
  EXPECT_EQ(db->Conn()->Query(Context::Background(), "SELECT count(*) FROM vek_memory.main.t")->Scalar(), "10");
  auto other = db->DB()->Connect(Context::Background());
  ASSERT_TRUE(other.ok()) << TextOf(other.error());
  EXPECT_EQ((*other)->Query(Context::Background(), "SELECT 41 + 1")->Scalar(), "42");
  (*other)->Close();
  // Once the transaction ends, the checkpoint gets the lock again.
  ASSERT_EQ((*holder)->Exec(Context::Background(), "ROLLBACK"), nullptr);
  (*holder)->Close();
  EXPECT_EQ(CheckpointDatabase(Context::Background(), db.get()), nullptr);
  db->Close();
}

// A checkpoint whose caller gives up ends with the caller's error.
TEST(SessionDatabase, CheckpointEndsWithItsContext) {
  auto db = MustConnect(UniqueKey("checkpoint-ctx"));
  ASSERT_TRUE(db);
  ASSERT_EQ(db->Conn()->Exec(Context::Background(), "USE vek_memory.main"), nullptr);
  ASSERT_EQ(db->Conn()->Exec(Context::Background(), "CREATE TABLE vek_memory.main.t AS SELECT 1 AS x"), nullptr);
  auto holder = db->DB()->Connect(Context::Background());
  ASSERT_TRUE(holder.ok()) << TextOf(holder.error());
  ASSERT_EQ((*holder)->Exec(Context::Background(), "BEGIN TRANSACTION"), nullptr);
  ASSERT_EQ((*holder)->Exec(Context::Background(), "INSERT INTO vek_memory.main.t VALUES (2)"), nullptr);
  // The deadline has to pass before the checkpoint's own bound does; the error then names the
  // context and not the lock.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Error err = CheckpointDatabase(ctx, db.get());
  cancel();
  EXPECT_EQ(TextOf(err), "failed to checkpoint duckdb database: context deadline exceeded");
  (*holder)->Close();
  db->Close();
}

// A scalar function of the engine: doubles a BIGINT.
void DoubleIt(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  // Reads the input as plain int64_t, so the function must be registered with one BIGINT parameter
  // and a BIGINT result. DuckDB calls it with a chunk of rows, not one row at a time: a chunk
  // holding 21 and 5 writes 42 and 10.
  idx_t n = duckdb_data_chunk_get_size(input);
  auto* in = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)));
  auto* out = static_cast<int64_t*>(duckdb_vector_get_data(output));
  for (idx_t i = 0; i < n; ++i) out[i] = in[i] * 2;
}

TEST(SessionDatabase, DebugLevelLogsStatementsAndNativeConnectionStillWorks) {
  LogRecorder::Process().Take();
  std::shared_ptr<Database> db;
  // Held by pointer so that the level can be put back in the middle of the test. It is set before
  // this connect, and the last session below is opened after it has ended, which shows both
  // outcomes.
  auto debug = std::make_unique<ScopedLogLevel>(logging::Level::Debug);
  db = MustConnect(UniqueKey("debug"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->DB()->LogsStatements());
  const Context bg = Context::Background();
  ASSERT_EQ(db->Conn()->Exec(bg, "SELECT 'logged statement'"), nullptr);
  bool logged = false;
  for (const auto& e : LogRecorder::Process().Take()) {
    auto it = e.data.find("query");
    if (e.level == logging::Level::Debug && it != e.data.end() && it->second == "SELECT 'logged statement'") logged = true;
  }
  EXPECT_TRUE(logged);
  debug.reset();

  // The native connection must not log statements even though the database itself was opened with
  // statement logging on.
  Error err = db->WithNativeConnection(bg, [](sql::Conn& conn) -> Error {
    if (conn.Native() == nullptr) return errors::New("no native connection");
    if (conn.LogsStatements()) return errors::New("native connection logs statements");
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "double_it");
    duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(f, bigint);
    duckdb_scalar_function_set_return_type(f, bigint);
    duckdb_destroy_logical_type(&bigint);
    duckdb_scalar_function_set_function(f, DoubleIt);
    // The state is kept in a variable so that the function object is destroyed whether or not the
    // registration worked; DuckDB keeps its own copy.
    duckdb_state st = duckdb_register_scalar_function(conn.Native(), f);
    duckdb_destroy_scalar_function(&f);
    return st == DuckDBSuccess ? nullptr : errors::New("register failed");
  });
  ASSERT_EQ(err, nullptr) << TextOf(err);
  // Registered on the instance: the session's own connection sees it.
  EXPECT_EQ(db->Conn()->Query(bg, "SELECT double_it(21)")->Scalar(), "42");
  // The session connection itself also hands out its native connection.
  EXPECT_NE(db->Conn()->Native(), nullptr);
  // The callback's error comes back unchanged.
  auto sentinel = errors::New("callback failed");
  // Any wrapping added by WithNativeConnection would make this comparison fail.
  EXPECT_EQ(db->WithNativeConnection(bg, [&](sql::Conn&) { return sentinel; }), sentinel);
  db->Close();

  auto quiet = MustConnect(UniqueKey("quiet"));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->DB()->LogsStatements());
  quiet->Close();
}

TEST(SessionDatabase, ExtensionsAreNeverFetchedAutomatically) {
  auto db = MustConnect(UniqueKey("ext"));
  ASSERT_TRUE(db);
  const Context bg = Context::Background();
  EXPECT_EQ(db->Conn()->Query(bg, "SELECT current_setting('autoinstall_known_extensions')")->Scalar(), "false");
  EXPECT_EQ(db->Conn()->Query(bg, "SELECT current_setting('autoload_known_extensions')")->Scalar(), "false");
  EXPECT_EQ(db->Conn()->Query(bg, "SELECT current_setting('asof_loop_join_threshold')")->Scalar(), "0");
  // The built-in extensions the renderers rely on work without loading.
  EXPECT_EQ(db->Conn()->Query(bg, "SELECT json_extract('{\"a\": 3}', '$.a')")->Scalar(), "3");
  db->Close();
}

TEST(SessionDatabase, ConcurrentConnectsAndClosesOfOneKey) {
  const std::string key = UniqueKey("race");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads open and close ten times each. Whenever all of them happen to be closed the
  // instance goes away, so the run can mix joining an open instance with creating and shutting one
  // down.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      DuckDBFactory f;
      for (int i = 0; i < 10; ++i) {
        auto db = f.Connect(key);
        // Counted in an atomic and checked after the join, because an ASSERT inside the lambda
        // would only leave the lambda.
        if (!db.ok()) {
          ++failures;
          continue;
        }
        if (!(*db)->Conn()->Query(Context::Background(), "SELECT 1").ok()) ++failures;
        (*db)->Close();
      }
    });
  }
  // All threads must be done before the final checks. The 80 closes then have to balance the 80
  // connects, leaving neither the key nor a handle.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 0u);
}

}  // namespace
}  // namespace lumetra::render
