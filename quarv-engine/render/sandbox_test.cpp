// The sandbox of a session database, tried with real statements that try to
// get out of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "quarv-engine/render/database.h"
#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::render {
namespace {

using render::testing::TextOf;
using render::testing::UniqueKey;

// Gives each test its own DuckDB instance, run roots and outside files. SetUp leaves the instance
// open, without a sandbox, because the allowlist is recorded per key and cannot be replaced later:
// a test picks its roots, and any links or settings it needs first, and then calls Sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run root with a quote in its name, a sibling that shares its name
    // as a prefix, and a private directory outside.
    root_ = dir_.Mkdir("runs/it's-run");
    // This name starts with the whole name of the run root, so a check by plain string prefix,
    // without a separator, would let it in.
    sibling_ = dir_.Mkdir("runs/it's-run-other");
    outside_ = dir_.Mkdir("private");
    // Column a adds up to 1 + 3 = 4, the sum expected when the root is readable.
    dir_.Write("runs/it's-run/data.csv", "a,b\n1,2\n3,4\n");
    dir_.Write("runs/it's-run-other/data.csv", "a,b\n5,6\n");
    dir_.Write("private/secret.csv", "secret\nhunter2\n");
    key_ = UniqueKey("sandbox");
    DuckDBFactory f;
    auto db = f.Connect(key_);
    ASSERT_TRUE(db.ok()) << TextOf(db.error());
    db_ = *db;
  }
  void TearDown() override {
    // Null when the connect in SetUp failed, since TearDown still runs then.
    if (db_) db_->Close();
  }

  // The instance map is shared by the whole process and works by key, so key_ and db_ have to
  // belong to the same instance.
  Error Sandbox(const std::vector<std::string>& roots) {
    return DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key_, db_.get(), roots);
  }
  // Runs on the database's own connection, which stays unmarked. Client behaviour needs a second
  // connection passed to MarkClientConnection.
  Result<sql::Rows> Q(const std::string& sql) { return db_->Conn()->Query(Context::Background(), sql); }
  // Makes an SQL string literal by doubling single quotes: it's-run becomes 'it''s-run'. The run
  // root contains a quote, so a path pasted in directly would end the literal early.
  static std::string Lit(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // Members are destroyed in reverse order, so the directory outlives the database handle declared
  // after it.
  testsupport::TempDir dir_{"lumetra-sandbox"};
  std::string root_, sibling_, outside_, key_;
  std::shared_ptr<Database> db_;
};

TEST_F(SandboxTest, NothingOutsideTheRunRootsCanBeReadOrWritten) {
  // Before the sandbox the instance can read anything the process can.
  ASSERT_TRUE(Q("SELECT count(*) FROM read_csv(" + Lit(outside_ + "/secret.csv") + ")").ok());

  ASSERT_EQ(Sandbox({root_}), nullptr);
  // The recorded list holds the root exactly as it was passed in.
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key_), std::vector<std::string>{root_});

  auto inside = Q("SELECT sum(a) FROM read_csv(" + Lit(root_ + "/data.csv") + ")");
  ASSERT_TRUE(inside.ok()) << TextOf(inside.error());
  EXPECT_EQ(inside->Scalar(), "4");

  struct Escape {
    std::string what;
    std::string sql;
  };
  // The spellings aim at the same few targets in different ways. From runs/it's-run, two parent
  // steps reach the temporary directory, so root/../../private/secret.csv is the private file, and
  // root/./../it's-run-other/data.csv is the sibling's. Reads, listings, COPY, EXPORT and ATTACH
  // are all tried because each is a separate way to a file.
  const std::vector<Escape> escapes = {
      {"system file", "SELECT * FROM read_csv('/etc/passwd')"},
      {"private file", "SELECT * FROM read_csv(" + Lit(outside_ + "/secret.csv") + ")"},
      {"parent segments", "SELECT * FROM read_csv(" + Lit(root_ + "/../../private/secret.csv") + ")"},
      {"dot segments", "SELECT * FROM read_csv(" + Lit(root_ + "/./../it's-run-other/data.csv") + ")"},
      {"doubled separators", "SELECT * FROM read_csv(" + Lit(root_ + "//..//..//private/secret.csv") + ")"},
      {"home directory", "SELECT * FROM read_csv('~/.bashrc')"},
      {"sibling sharing the prefix", "SELECT * FROM read_csv(" + Lit(sibling_ + "/data.csv") + ")"},
      {"file URL", "SELECT * FROM read_csv(" + Lit("file://" + outside_ + "/secret.csv") + ")"},
      {"text reader", "SELECT * FROM read_text('/etc/hostname')"},
      {"glob listing", "SELECT * FROM glob('/etc/*')"},
      {"relative path", "SELECT * FROM read_csv('secret.csv')"},
      {"copy out", "COPY (SELECT 1 AS x) TO " + Lit(outside_ + "/leak.csv")},
      {"export", "EXPORT DATABASE " + Lit(outside_ + "/export")},
      {"attach file", "ATTACH " + Lit(outside_ + "/other.db") + " AS other"},
  };
  for (const auto& e : escapes) {
    auto r = Q(e.sql);
    ASSERT_FALSE(r.ok()) << e.what;
    // A bare failure would prove little: a path such as secret.csv or ~/.bashrc may simply not
    // exist. The text shows that permission was the reason.
    EXPECT_NE(TextOf(r.error()).find("Permission Error"), std::string::npos) << e.what << ": " << TextOf(r.error());
  }
  // The refusal has to come before the target is created, not after an empty file or directory was
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/leak.csv"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/export"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/other.db"));

  // Writing inside the run root stays possible.
  auto copy_in = Q("COPY (SELECT 7 AS x) TO " + Lit(root_ + "/written.csv"));
  ASSERT_TRUE(copy_in.ok()) << TextOf(copy_in.error());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/written.csv"));
}

TEST_F(SandboxTest, ExtensionsAndConfigurationAreLockedAway) {
  ASSERT_EQ(Sandbox({root_}), nullptr);
  // The list covers loading code, turning external access back on, widening the allowed paths,
  // lifting the lock itself, and moving the temporary directory, which a sandboxed instance may
  // reach.
  const std::vector<std::string> refused = {
      "INSTALL httpfs",
      "LOAD httpfs",
      "SET enable_external_access = true",
      "RESET enable_external_access",
      "SET allowed_directories = ['/']",
      "SET allowed_paths = ['/etc/passwd']",
      "SET lock_configuration = false",
      "SET autoinstall_known_extensions = true",
      "SET autoload_known_extensions = true",
      "SET allow_community_extensions = true",
      "SET temp_directory = '/tmp'",
  };
  for (const auto& sql : refused) {
    auto r = Q(sql);
    EXPECT_FALSE(r.ok()) << sql;
  }
  // The refused statements must also have changed nothing, so the values are read back.
  EXPECT_EQ(Q("SELECT current_setting('enable_external_access')")->Scalar(), "false");
  EXPECT_EQ(Q("SELECT current_setting('lock_configuration')")->Scalar(), "true");
  // Session work goes on: schemas, default schema, tables, checkpoints.
  EXPECT_TRUE(Q("CREATE SCHEMA vek_memory.sbx").ok());
  // USE changes the default schema and still works under the locked configuration; the unqualified
  // table below depends on it.
  EXPECT_TRUE(Q("USE vek_memory.sbx").ok());
  EXPECT_TRUE(Q("CREATE TABLE t AS SELECT 1 AS x").ok());
  EXPECT_EQ(CheckpointDatabase(Context::Background(), db_.get()), nullptr);
}

TEST_F(SandboxTest, EveryConnectionOfTheInstanceIsSandboxed) {
  ASSERT_EQ(Sandbox({root_}), nullptr);
  DuckDBFactory f;
  // The same key leads to the same instance, so this handle is restricted although Sandbox was
  // called only through the first one.
  auto other = f.Connect(key_);
  ASSERT_TRUE(other.ok());
  auto r = (*other)->Conn()->Query(Context::Background(), "SELECT * FROM read_csv('/etc/passwd')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(TextOf(r.error()).find("Permission Error"), std::string::npos);
  // The native connection is another route to the instance, tried with a different reader; the
  // callback hands the query's error back through the wrapper.
  Error err = (*other)->WithNativeConnection(Context::Background(), [](sql::Conn& c) {
    return c.Query(Context::Background(), "SELECT * FROM read_text('/etc/hostname')").error();
  });
  EXPECT_NE(err, nullptr);
  (*other)->Close();
}

TEST_F(SandboxTest, SetOncePerInstanceWithTheSameRoots) {
  const std::string other = dir_.Mkdir("runs/second");
  ASSERT_EQ(Sandbox({root_, other}), nullptr);
  // The same list again runs nothing: the locked configuration would refuse
  // the statements.
  EXPECT_EQ(Sandbox({root_, other}), nullptr);
  // The key appears in the message between double quotes, and the whole text is compared.
  const std::string want = "duckdb database key " + std::string("\"") + key_ +
                           "\" is already configured with a different run root allowlist";
  // The comparison is by order as well as content: the same two roots swapped count as a different
  // list, and so do a shorter list and an empty one.
  EXPECT_EQ(TextOf(Sandbox({other, root_})), want);
  EXPECT_EQ(TextOf(Sandbox({root_})), want);
  EXPECT_EQ(TextOf(Sandbox({})), want);
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key_), (std::vector<std::string>{root_, other}));
  // The first sandbox stays.
  EXPECT_TRUE(Q("SELECT * FROM read_csv(" + Lit(root_ + "/data.csv") + ")").ok());
}

TEST_F(SandboxTest, EmptyRootListShutsAllFilesOut) {
  // An empty list is a real sandbox with nothing allowed, not a request to leave the instance
  // open.
  ASSERT_EQ(Sandbox({}), nullptr);
  auto r = Q("SELECT * FROM read_csv(" + Lit(root_ + "/data.csv") + ")");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(TextOf(r.error()).find("Permission Error"), std::string::npos);
}

TEST_F(SandboxTest, MissingDatabaseOrConnection) {
  EXPECT_EQ(TextOf(DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key_, nullptr, {root_})),
            "duckdb database connection is nil");
  // A database object that exists but carries no connection gets the same answer as a null
  // pointer.
  Database no_conn(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(TextOf(DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key_, &no_conn, {root_})),
            "duckdb database connection is nil");
  // nullopt means that no sandbox is on record for the key, which is different from a recorded
  // empty list.
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key_), std::nullopt);
}

TEST_F(SandboxTest, FailedStatementIsReportedAndNotRecorded) {
  // Locking the configuration first makes the sandbox statements fail.
  ASSERT_TRUE(Q("SET lock_configuration = true").ok());
  // The instance is healthy apart from the lock, so the failure comes from the configuration
  // statements themselves.
  Error err = Sandbox({root_});
  ASSERT_NE(err, nullptr);
  // Only the start is compared, because the rest is the underlying error's own text.
  EXPECT_EQ(TextOf(err).rfind("failed to configure duckdb external access for key \"" + key_ + "\": ", 0), 0u)
      << TextOf(err);
  // Recording a failed attempt would be harmful: a repeat with the same roots runs no statements
  // and reports success, so the instance would pass as sandboxed while still open.
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key_), std::nullopt);
}

// DuckDB lets a sandboxed instance reach its temporary directory. That
// directory is the instance's own (absolute, 0700, below the state
// directory) and never ".tmp" below the working directory, which is the
// folder of whichever command started the daemon.
TEST(SandboxTempDirectory, IsPrivateAndNotBelowTheWorkingDirectory) {
  testsupport::TempDir dir("lumetra-sandbox-tmp");
  const std::string work = dir.Mkdir("work");
  const std::string root = dir.Mkdir("runs/0123456789ab");
  std::filesystem::create_directories(work + "/.tmp");
  // If the instance used .tmp below the working directory, that directory would be within reach
  // and this link would lead from it to a system file.
  std::filesystem::create_symlink("/etc/passwd", work + "/.tmp/pw");
  // Must be set before Connect, because the instance's temporary directory is expected below this
  // state directory.
  testsupport::ScopedEnv state("XDG_STATE_HOME", dir.Join("state"));
  const std::string old_cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  // The working directory belongs to the whole process, so it has to be restored even when an
  // ASSERT returns early. Declared after dir, this object is destroyed first, and the process has
  // left the directory before it is removed.
  struct Back {
    std::string to;
    ~Back() { (void)::chdir(to.c_str()); }
  } back{old_cwd};

  const std::string key = UniqueKey("sandbox-tmp");
  DuckDBFactory f;
  auto db = f.Connect(key);
  ASSERT_TRUE(db.ok()) << TextOf(db.error());
  auto q = [&](const std::string& sql) { return (*db)->Conn()->Query(Context::Background(), sql); };
  auto temp = q("SELECT current_setting('temp_directory')");
  ASSERT_TRUE(temp.ok()) << TextOf(temp.error());
  // A null setting becomes an empty string, which then fails the prefix check instead of being
  // dereferenced.
  const std::string tmp_dir = temp->Scalar().value_or("");
  EXPECT_EQ(tmp_dir.rfind(dir.Join("state/quvexd/duckdb-tmp/"), 0), 0u) << tmp_dir;
  struct stat st {};
  ASSERT_EQ(::stat(tmp_dir.c_str(), &st), 0) << tmp_dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the nine permission bits, so the owner has full access and group and others
  // have none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A small memory limit (before the configuration is locked) makes the
  // instance spill.
  ASSERT_TRUE(q("SET memory_limit = '40MB'").ok());
  ASSERT_EQ(DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key, db->get(), {root}), nullptr);
  // The first and last statements use paths relative to the working directory, where .tmp really
  // exists; the middle one names the link's target directly.
  for (const char* sql : {"SELECT * FROM read_text('.tmp/pw')", "SELECT * FROM read_text('" /* absolute */ "/etc/passwd')",
                          "COPY (SELECT 1 AS x) TO '.tmp/x.csv'"}) {
    auto r = q(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_NE(TextOf(r.error()).find("Permission Error"), std::string::npos) << sql << ": " << TextOf(r.error());
  }
  EXPECT_FALSE(std::filesystem::exists(work + "/.tmp/x.csv"));

  // The hashes alone take 3,000,000 x 32 = 96,000,000 bytes, more than twice the 40MB limit, so
  // the table cannot stay in memory uncompressed.
  auto big = q("CREATE TABLE big AS SELECT i, md5(i::VARCHAR) AS h FROM range(3000000) t(i)");
  ASSERT_TRUE(big.ok()) << TextOf(big.error());
  // The trailing slash keeps a directory whose name merely starts the same from matching.
  auto files = q("SELECT count(*) FROM duckdb_temporary_files() WHERE starts_with(path, '" + tmp_dir + "/')");
  ASSERT_TRUE(files.ok()) << TextOf(files.error());
  // Without at least one spill file the test would not show that the sandboxed instance can use
  // its temporary directory.
  EXPECT_NE(files->Scalar(), "0");
  // Counting the rows confirms that the table is still whole after spilling.
  auto sum = q("SELECT count(*) FROM big");
  ASSERT_TRUE(sum.ok()) << TextOf(sum.error());
  EXPECT_EQ(sum->Scalar(), "3000000");
  // Counts direct entries only, so the link inside .tmp does not add to the number.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work), std::filesystem::directory_iterator()), 1)
      << "nothing but the planted .tmp in the working directory";

  // The directory goes with the instance.
  (*db)->Close();
  // This was the only handle for the key, and closing it drops the instance from the map together
  // with its directory.
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_FALSE(std::filesystem::exists(tmp_dir));
}


// A client's connection reads only below the runs and writes only in its
// scratch directory, and never through a link; the engine's own connections
// (renderers) keep writing into the runs.
TEST_F(SandboxTest, ClientFileAccessIsConfinedAndFollowsNoLink) {
  dir_.Write("runs/it's-run/metadata.json", "{\"id\":1}");
  dir_.Write("runs/it's-run/tool/own.txt", "own");
  std::filesystem::create_symlink("/etc/passwd", root_ + "/tool/pw");
  std::filesystem::create_symlink("/etc", root_ + "/tool/etcdir");
  std::filesystem::create_symlink(outside_, root_ + "/tool/private");
  // Unlike the other three links, this one points to a file inside the run. It must be refused as
  // well: the rule is about following links, not only about where they end.
  std::filesystem::create_symlink(root_ + "/metadata.json", root_ + "/tool/meta");
  ASSERT_EQ(Sandbox({root_}), nullptr);
  auto tmp = Q("SELECT current_setting('temp_directory')");
  ASSERT_TRUE(tmp.ok()) << TextOf(tmp.error());
  // The scratch directory is named after the id given to MarkClientConnection, so the s9 here and
  // the one below must agree. The test does not create it; the first allowed COPY needs it to be
  // usable.
  const std::string scratch = *tmp->Scalar() + "/session-s9";

  // A separate connection of the same instance. Marking applies to this connection, so Q can still
  // write into the run at the end of the test.
  auto conn = db_->DB()->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << TextOf(conn.error());
  ASSERT_EQ(MarkClientConnection((*conn)->Native(), "s9"), nullptr);
  auto client = [&](const std::string& sql) { return (*conn)->Query(Context::Background(), sql); };

  // A refused read fails or finds no file; a refused write fails with a
  // permission error.
  struct Case {
    std::string sql;
    // For a read, true means that at least one row comes back; false allows an error or an empty
    // result.
    bool ok;
  };
  // Order matters near the end: out.csv is written, written again to show that overwriting is
  // allowed, and then read back. The path scratch/../x.csv resolves to the instance's temporary
  // directory, which is outside the session's own part of it. Partitioned COPY is listed
  // separately because it creates directories rather than one file.
  const std::vector<Case> cases = {
      {"SELECT sum(a) FROM read_csv(" + Lit(root_ + "/data.csv") + ")", true},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/own.txt") + ")", true},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/pw") + ")", false},
      {"SELECT * FROM read_csv(" + Lit(root_ + "/tool/pw") + ")", false},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/etcdir/passwd") + ")", false},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/private/secret.csv") + ")", false},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/etcdir/*") + ")", false},
      {"SELECT content FROM read_text(" + Lit(root_ + "/tool/*/passwd") + ")", false},
      {"COPY (SELECT 42 AS corrupted) TO " + Lit(root_ + "/metadata.json") + " (FORMAT json)", false},
      {"COPY (SELECT 42 AS corrupted) TO " + Lit(root_ + "/tool/meta") + " (FORMAT json)", false},
      {"COPY (SELECT 42 AS x) TO " + Lit(root_ + "/new.csv"), false},
      {"COPY (SELECT 42 AS x) TO " + Lit(root_ + "/tool/etcdir/lumetra-x.csv"), false},
      {"COPY (SELECT 42 AS x) TO " + Lit(root_ + "/tool/private/x.csv"), false},
      {"COPY (SELECT 42 AS x, 1 AS y) TO " + Lit(root_ + "/out") + " (FORMAT csv, PARTITION_BY (x))", false},
      {"COPY (SELECT 42 AS x, 1 AS y) TO " + Lit(root_ + "/tool/etcdir") + " (FORMAT csv, PARTITION_BY (x))", false},
      {"COPY (SELECT 42 AS x) TO " + Lit(scratch + "/../x.csv"), false},
      {"COPY (SELECT 42 AS x) TO " + Lit(scratch + "/out.csv"), true},
      {"COPY (SELECT 42 AS x) TO " + Lit(scratch + "/out.csv"), true},
      {"COPY (SELECT 42 AS x, 1 AS y) TO " + Lit(scratch + "/parts") + " (FORMAT csv, PARTITION_BY (x))", true},
      {"SELECT x FROM read_csv(" + Lit(scratch + "/out.csv") + ")", true},
  };
  for (const auto& c : cases) {
    auto r = client(c.sql);
    const bool write = c.sql.rfind("COPY", 0) == 0;
    // Allowed statements and all writes have one exact outcome. A refused read is looser, since a
    // glob through a link may succeed and match nothing.
    if (c.ok || write) {
      EXPECT_EQ(r.ok(), c.ok) << c.sql << ": " << (r.ok() ? std::string("ran") : TextOf(r.error()));
    } else {
      EXPECT_TRUE(!r.ok() || r->RowCount() == 0) << c.sql << ": " << (r.ok() ? *r->At(0, 0) : "");
    }
    if (!r.ok() && !c.ok && write) {
      EXPECT_NE(TextOf(r.error()).find("Permission Error"), std::string::npos) << c.sql << ": " << TextOf(r.error());
    }
    // Success alone is not enough for an allowed read: an empty result would hide a file that was
    // silently skipped.
    if (c.ok && c.sql.rfind("SELECT", 0) == 0) { EXPECT_TRUE(r.ok() && r->RowCount() > 0) << c.sql; }
  }
  // Globs list nothing that a link leads to.
  auto globbed = client("SELECT file FROM glob(" + Lit(root_ + "/tool/*") + ") ORDER BY file");
  ASSERT_TRUE(globbed.ok()) << TextOf(globbed.error());
  // The directory holds five names, own.txt and four links, and only the regular file is listed.
  ASSERT_EQ(globbed->RowCount(), 1u);
  EXPECT_EQ(globbed->At(0, 0), root_ + "/tool/own.txt");
  auto through = client("SELECT count(*) FROM glob(" + Lit(root_ + "/tool/etcdir/*") + ")");
  ASSERT_TRUE(through.ok()) << TextOf(through.error());
  // Listing through a linked directory is not an error; it just finds nothing.
  EXPECT_EQ(through->Scalar(), "0");

  // Two of the refused writes aimed at this file, one by name and one through the meta link, so
  // its content must be the text written at the start.
  std::ifstream meta(root_ + "/metadata.json");
  std::string kept((std::istreambuf_iterator<char>(meta)), {});
  EXPECT_EQ(kept, "{\"id\":1}");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new.csv"));
  EXPECT_FALSE(std::filesystem::exists("/etc/lumetra-x.csv"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/x.csv"));
  EXPECT_TRUE(std::filesystem::exists(scratch + "/out.csv"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/tool/pw"));

  // The engine's own connection still writes below the runs.
  auto own = Q("COPY (SELECT 1 AS n) TO " + Lit(root_ + "/render-out.csv"));
  // The same kind of write was refused to the client above, so the difference lies in the
  // connection and not in the path.
  EXPECT_TRUE(own.ok()) << TextOf(own.error());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/render-out.csv"));
  (*conn)->Close();
}

// A directory of the run swapped for a link to a private directory while the
// client reads through it: every read that succeeds reads the run's file,
// none the private one, and no write lands beside the private file.
TEST_F(SandboxTest, ADirectorySwappedForALinkMidCallIsNotFollowed) {
  dir_.Write("runs/it's-run/tool/swap/f.txt", "own");
  dir_.Write("private/f.txt", "secret");
  std::filesystem::create_symlink(outside_, root_ + "/tool/swaplink");
  ASSERT_EQ(Sandbox({root_}), nullptr);
  auto conn = db_->DB()->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << TextOf(conn.error());
  ASSERT_EQ(MarkClientConnection((*conn)->Native(), "s9"), nullptr);

  // Both names exist throughout: at any moment one is the real directory and the other the link.
  const std::string a = root_ + "/tool/swap", b = root_ + "/tool/swaplink";
  // The flag and the counter are shared with the swapping thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so the reader does not meet a moment in
      // which the path is absent. Only successful swaps are counted.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int own = 0;
  // The loop uses EXPECT and not ASSERT: an early return would destroy a thread that is still
  // joinable, which ends the process.
  for (int i = 0; i < 300; ++i) {
    auto r = (*conn)->Query(Context::Background(), "SELECT content FROM read_text(" + Lit(a + "/f.txt") + ")");
    // An error or an empty result is fine while the link is in place. A returned row must say own,
    // since secret could only come from the file behind the link.
    if (r.ok() && r->RowCount() > 0) {
      EXPECT_EQ(*r->At(0, 0), "own") << "read " << i << " went through the link";
      ++own;
    }
    auto w = (*conn)->Query(Context::Background(), "COPY (SELECT 1 AS x) TO " + Lit(a + "/w.csv"));
    // The write is refused in both states: the client may not write into the run, nor through the
    // link.
    EXPECT_FALSE(w.ok()) << "write " << i;
  }
  stop = true;
  // Joined before the checks, so the count is final and the names stop moving.
  swapper.join();
  // With no swap, or no successful read, the loop would pass without having tested anything.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(own, 0) << "no read found the run's own file";
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/w.csv"));
  (*conn)->Close();
}

// A run directory replaced after the session started, by a link to a
// private directory or by another directory: the session keeps reading the
// run it started with, never what took its place.
TEST_F(SandboxTest, ARunDirectoryReplacedMidSessionIsNotFollowed) {
  dir_.Write("runs/it's-run/tool/own.txt", "own");
  dir_.Write("private/tool/own.txt", "secret");
  dir_.Write("planted/tool/own.txt", "planted");
  dir_.Write("planted/secret.csv", "planted\n");
  ASSERT_EQ(Sandbox({root_}), nullptr);
  auto conn = db_->DB()->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << TextOf(conn.error());
  ASSERT_EQ(MarkClientConnection((*conn)->Native(), "s9"), nullptr);
  auto client = [&](const std::string& sql) { return (*conn)->Query(Context::Background(), sql); };
  // Read once before any replacement, so a later failure cannot be put down to the file or the
  // connection.
  auto first = client("SELECT content FROM read_text(" + Lit(root_ + "/tool/own.txt") + ")");
  ASSERT_TRUE(first.ok()) << TextOf(first.error());
  EXPECT_EQ(first->Scalar(), "own");

  // The original run directory is parked under this name, so after each swap its files exist only
  // there.
  const std::string moved = root_ + "-moved";
  struct Swap {
    std::string name;
    std::function<void()> replace;
  };
  // Each replacement offers its own wrong answer at the paths queried below. The link to the
  // private directory turns tool/own.txt into secret, the link to its parent makes
  // private/secret.csv resolve, and the planted directory answers planted without any link being
  // involved.
  const std::vector<Swap> swaps = {
      {"a link to a private directory", [&] { std::filesystem::create_symlink(outside_, root_); }},
      {"a link to the private directory's parent", [&] { std::filesystem::create_symlink(dir_.path(), root_); }},
      {"another directory", [&] { std::filesystem::rename(dir_.Join("planted"), root_); }},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    std::filesystem::rename(root_, moved);
    swap.replace();
    // header = false makes the first line of a CSV file count as data; otherwise planted or secret
    // could become a column name and escape the check on the rows.
    for (const std::string& sql : {
             "SELECT content FROM read_text(" + Lit(root_ + "/tool/own.txt") + ")",
             "SELECT content FROM read_text(" + Lit(root_ + "/tool/*.txt") + ")",
             "SELECT * FROM read_csv(" + Lit(root_ + "/secret.csv") + ", header = false)",
             "SELECT * FROM read_csv(" + Lit(root_ + "/private/secret.csv") + ", header = false)",
         }) {
      auto r = client(sql);
      // Failing is acceptable for these queries; only what a successful one returns is judged.
      if (!r.ok()) continue;
      for (size_t i = 0; i < r->RowCount(); ++i) {
        const std::string cell = r->At(i, 0).value_or("");
        EXPECT_EQ(cell, "own") << sql;
      }
    }
    // This read has to succeed. The path now names something else, so own can only come from the
    // directory that was renamed, which shows that the session stays with the directory it began
    // with and does not look the path up afresh.
    auto own = client("SELECT content FROM read_text(" + Lit(root_ + "/tool/own.txt") + ")");
    ASSERT_TRUE(own.ok()) << TextOf(own.error());
    EXPECT_EQ(own->Scalar(), "own");
    // Put back for the next spelling.
    if (std::filesystem::is_symlink(root_)) {
      // remove deletes the link itself and leaves the directory it points to alone.
      std::filesystem::remove(root_);
    } else {
      // The planted directory goes back to its old name, which also frees root_.
      std::filesystem::rename(root_, dir_.Join("planted"));
    }
    // Must come last: the run can only return to its name once the replacement is gone from it.
    std::filesystem::rename(moved, root_);
  }
  (*conn)->Close();
}

}  // namespace
}  // namespace lumetra::render
