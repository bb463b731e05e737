// The session factory over real DuckDB instances.
#include "quarv-engine/render/sessionfactory/sessionfactory.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "quarv-engine/render/sessionfactory/factory_test_util.h"
#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::render::sessionfactory {
namespace {

using render::testing::Logged;
using render::testing::ProcessLog;
using render::testing::TextOf;
using render::testing::UniqueKey;

class SessionFactoryTest : public ::testing::Test {
 protected:
  // The recording hook is added on the first call to ProcessLog, and entries logged before that
  // are lost, so it is set up before the test body runs.
  void SetUp() override { ProcessLog(); }

  // Content over runs whose directories are made below the test directory.
  std::shared_ptr<ContentMap> Content(const std::vector<std::string>& runs) {
    // Each call builds a new map, but the same run names give the same IDs within a test, and so
    // the same database key.
    auto c = std::make_shared<ContentMap>();
    for (const auto& r : runs) {
      const std::string id = prefix_ + r;
      c->Entries.push_back(ContentMapEntry{run::RunID{id}, nullptr, {dir_.Mkdir(id)}});
    }
    return c;
  }
  Result<std::shared_ptr<Session>> New(Impl& f, const std::shared_ptr<ContentMap>& content,
                                       std::vector<std::shared_ptr<Renderer>> renderers = {},
                                       std::shared_ptr<SessionRenderFS> rerender = nullptr) {
    return f.NewSession(content, renderers, dbs_, rerender, nullptr);
  }
  // Gives the first column of the result as text, with NULL for a null value. A failing query
  // marks the test as failed and yields an empty list.
  std::vector<std::string> Column(Session& s, const std::string& sql) {
    auto rows = s.Database()->Conn()->Query(Context::Background(), sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << TextOf(rows.error());
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (size_t i = 0; i < rows->RowCount(); ++i) out.push_back(rows->At(i, 0).value_or("NULL"));
    return out;
  }
  // The names are sorted, so the tables of two schemas can be compared as whole lists.
  std::vector<std::string> Tables(Session& s, const std::string& schema) {
    return Column(s, "SELECT table_name FROM duckdb_tables() WHERE database_name = 'vek_memory' AND schema_name = '" +
                         schema + "' ORDER BY 1");
  }
  std::vector<std::string> Schemas(Session& s) {
    return Column(s, "SELECT schema_name FROM duckdb_schemas() WHERE database_name = 'vek_memory' ORDER BY 1");
  }

  testsupport::TempDir dir_{"lumetra-sessionfactory"};
  // Run IDs of this test only, so that no other test shares its instances.
  std::string prefix_ = UniqueKey("run") + "-";
  std::shared_ptr<DatabaseFactory> dbs_ = std::make_shared<DuckDBFactory>();
};

TEST_F(SessionFactoryTest, ContentKeyAndRunRoots) {
  auto entry = [](const std::string& id, std::vector<std::string> roots) {
    return ContentMapEntry{run::RunID{id}, nullptr, std::move(roots)};
  };
  // One map covers three cases: the runs are out of order, B appears twice, and one root is empty.
  // The other map has no roots at all and must still give the same key, since the key depends on
  // the run IDs alone.
  ContentMap bab{{entry("B", {"/r/b", ""}), entry("A", {"/r/a"}), entry("B", {"/r/b"})}};
  ContentMap ab{{entry("A", {}), entry("B", {})}};
  // printf 'A\0B\0' | sha256sum
  const std::string want = "86792b7845941ce8970c2b28fd9118239b1783ba6d401e809ba2c7c1da397dfa";
  EXPECT_EQ(contentKeyFromMap(&bab), want);
  EXPECT_EQ(contentKeyFromMap(&ab), want);
  ContentMap a{{entry("A", {})}};
  EXPECT_NE(contentKeyFromMap(&a), want);
  EXPECT_EQ(contentKeyFromMap(nullptr), "");
  ContentMap empty;
  EXPECT_EQ(contentKeyFromMap(&empty), "");

  EXPECT_EQ(sessionRunRoots(&bab), (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_TRUE(sessionRunRoots(nullptr).empty());
}

TEST_F(SessionFactoryTest, SessionsOverTheSameRunsShareOneInstanceWithASchemaEach) {
  Impl f;
  auto content = Content({"A", "B"});
  const std::string key = contentKeyFromMap(content.get());
  // The counter belongs to the process and other tests may have moved it, so the expected IDs are
  // counted from its present value.
  const int64_t before = SessionCounterForTesting();
  auto s1 = New(f, content);
  ASSERT_TRUE(s1.ok()) << TextOf(s1.error());
  auto s2 = New(f, content);
  ASSERT_TRUE(s2.ok()) << TextOf(s2.error());
  EXPECT_EQ((*s1)->ID(), SessionID(before + 1));
  EXPECT_EQ((*s2)->ID(), SessionID(before + 2));
  EXPECT_EQ((*s1)->DatabaseKey(), key);
  // The same DB() for both sessions shows that they share one instance, and the handle count shows
  // that each holds it separately.
  EXPECT_EQ((*s1)->Database()->DB(), (*s2)->Database()->DB());
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 2u);
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key), sessionRunRoots(content.get()));
  // The addresses are compared: the session hands out the very map it was given, not a copy.
  EXPECT_EQ(&(*s1)->Content(), content.get());
  ASSERT_NE((*s1)->Reference(), nullptr);
  ASSERT_NE((*s1)->WidgetDataSources(), nullptr);
  EXPECT_TRUE((*s1)->WidgetDataSources()->Get().empty());

  // The IDs are kept because the schemas are looked up again after the first session has been
  // closed.
  const std::string id1 = (*s1)->ID(), id2 = (*s2)->ID();
  auto schemas = Schemas(**s1);
  EXPECT_TRUE(std::count(schemas.begin(), schemas.end(), id1) == 1 && std::count(schemas.begin(), schemas.end(), id2) == 1);
  // The reference hub's tables, in each schema, recorded in each manifest.
  auto t1 = Tables(**s1, id1);
  EXPECT_EQ(t1.size(), 6u);
  EXPECT_EQ(Tables(**s2, id2), t1);
  std::set<std::string> recorded;
  for (const auto& e : (*s1)->Manifest().Entries()) recorded.insert(e.TableName());
  EXPECT_EQ(recorded, std::set<std::string>(t1.begin(), t1.end()));
  // Unqualified names are the session's own.
  ASSERT_EQ((*s1)->Database()->Conn()->Exec(Context::Background(), "CREATE TABLE mine AS SELECT 1 AS x"), nullptr);
  // The seventh table is "mine". The second session still has six, so USE on one connection does
  // not change where the other one creates its tables.
  EXPECT_EQ(Tables(**s1, id1).size(), 7u);
  EXPECT_EQ(Tables(**s2, id2).size(), 6u);

  (*s1)->Close();
  // Asked through the second session, since the first one's database is closed by now.
  schemas = Schemas(**s2);
  EXPECT_EQ(std::count(schemas.begin(), schemas.end(), id1), 0);
  EXPECT_EQ(std::count(schemas.begin(), schemas.end(), id2), 1);
  EXPECT_TRUE(DuckDBInstanceMap::Global().HasInstance(key));
  // One handle is left, and it keeps the instance and the second session's tables alive. Closing
  // that session below removes the instance.
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 1u);
  EXPECT_EQ(Tables(**s2, id2).size(), 6u);
  (*s2)->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

TEST_F(SessionFactoryTest, WithoutTheSandboxTheUserIsWarnedAndAnEarlierSandboxStays) {
  Impl off;
  off.Flags = SessionFlags{false};
  Impl on;
  auto content = Content({"A"});
  const std::string key = contentKeyFromMap(content.get());
  // The recording hook is shared by the whole process, so the number of entries so far is noted
  // and that many are cut off before the search.
  const size_t logged_before = ProcessLog().Entries().size();

  auto open = New(off, content);
  ASSERT_TRUE(open.ok()) << TextOf(open.error());
  // The allowlist has no value at all here, which is different from an empty list: no sandbox has
  // been applied to this key yet.
  EXPECT_FALSE(DuckDBInstanceMap::Global().RunRootAllowlist(key).has_value());
  EXPECT_EQ(Column(**open, "SELECT current_setting('enable_external_access')::VARCHAR"), std::vector<std::string>{"true"});
  auto entries = ProcessLog().Entries();
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(logged_before));
  auto warned = Logged(entries, "render database of session " + (*open)->ID() + " is not sandboxed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);

  auto sandboxed = New(on, content);
  ASSERT_TRUE(sandboxed.ok()) << TextOf(sandboxed.error());
  // This session does not ask for a sandbox either, but it joins an instance that the one before
  // it has sandboxed. The restriction belongs to the instance, so it holds here too.
  auto later = New(off, content);
  ASSERT_TRUE(later.ok()) << TextOf(later.error());
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key), sessionRunRoots(content.get()));
  // The file lies outside the run's directory, so the read has to be refused.
  auto escape = (*later)->Database()->Conn()->Query(Context::Background(), "SELECT * FROM read_text('/etc/hostname')");
  EXPECT_FALSE(escape.ok());
  // The loop goes over pointers, so no result is copied. All three sessions share one instance,
  // which is gone after the last of them is closed.
  for (auto* s : {&open, &sandboxed, &later}) (**s)->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

TEST_F(SessionFactoryTest, AKeyOverrideSharesTheInstanceButNotTheSandbox) {
  Impl f;
  const std::string key = UniqueKey("override");
  // Without the override the two contents below would get different keys, and so an instance each.
  f.DBKeyOverride = key;
  auto a = New(f, Content({"A"}));
  ASSERT_TRUE(a.ok()) << TextOf(a.error());
  EXPECT_EQ((*a)->DatabaseKey(), key);
  // Connecting works, but the instance already has run A's directory as its allowlist, and run B's
  // directory does not match it. The session is refused instead of widening the sandbox.
  auto b = New(f, Content({"B"}));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(TextOf(b.error()), "could not apply duckdb sandbox: duckdb database key \"" + key +
                                   "\" is already configured with a different run root allowlist");
  // The failed session gave its handle back.
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 1u);
  (*a)->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

// Implements RendererCloser next to Renderer, which is how the session's Close finds it by a cast.
// Each Close adds the name to a list owned by the test, so the list must outlive the session, and
// its order is the order of closing.
class ClosingRenderer final : public Renderer, public RendererCloser {
 public:
  explicit ClosingRenderer(std::vector<std::string>* closed, std::string name) : closed_(closed), name_(std::move(name)) {}
  Error Configure(const Config&) override { return nullptr; }
  InputSpec GetInputSpec() const override { return {}; }
  OutputSpec GetOutputSpec() const override { return {}; }
  Error Initialize(Session&, const std::optional<TableRefMap>&) override { return nullptr; }
  std::string Name() const override { return name_; }
  std::string Version() const override { return "1"; }
  void Close() override { closed_->push_back(name_); }

 private:
  std::vector<std::string>* closed_;
  std::string name_;
};

TEST_F(SessionFactoryTest, CloseFinishesAllStepsWhenTheRerenderCleanupFails) {
  Impl f;
  auto content = Content({"A"});
  const std::string key = contentKeyFromMap(content.get());
  auto rerender = std::make_shared<render::testing::FailingRerender>();
  std::vector<std::string> closed;
  // The null between the two renderers checks that closing skips it and still reaches the second
  // one.
  std::vector<std::shared_ptr<Renderer>> renderers = {std::make_shared<ClosingRenderer>(&closed, "one"), nullptr,
                                                      std::make_shared<ClosingRenderer>(&closed, "two")};
  auto s = New(f, content, renderers, rerender);
  ASSERT_TRUE(s.ok()) << TextOf(s.error());
  EXPECT_EQ((*s)->Rerender(), rerender);
  // A second user of the instance sees the schema go.
  DuckDBFactory dbs;
  // This handle keeps the instance alive after the session has closed. Without it the instance
  // would go as well, and there would be nothing left to ask whether the schema was dropped.
  auto other = dbs.Connect(key);
  ASSERT_TRUE(other.ok());
  const std::string id = (*s)->ID();
  const size_t logged_before = ProcessLog().Entries().size();

  (*s)->Close();
  // Both renderers were closed, in the order in which they were given.
  EXPECT_EQ(closed, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(rerender->cleanups, 1);
  auto entries = ProcessLog().Entries();
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(logged_before));
  auto warned = Logged(entries, "failed to cleanup rerender entities on session close");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  // The cleanup error itself is kept in the entry's "error" field; the message text stays fixed,
  // so the entry can be found by it.
  EXPECT_EQ(warned[0].data.at("error"), "cleanup refused");
  auto schemas = (*other)->Conn()->Query(
      Context::Background(), "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'vek_memory' AND schema_name = '" + id + "'");
  ASSERT_TRUE(schemas.ok());
  EXPECT_EQ(schemas->Scalar(), std::optional<std::string>("0"));
  // The one handle left is the test's own, so the session gave its handle back although the
  // cleanup had failed.
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 1u);
  (*other)->Close();
}

TEST_F(SessionFactoryTest, ConnectionFailure) {
  Impl f;
  // Calls NewSession directly because the fixture's New passes the working database factory. There
  // is no session to close afterwards.
  auto s = f.NewSession(Content({"A"}), {}, std::make_shared<render::testing::FailingDatabaseFactory>(), nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(TextOf(s.error()), "could not connect to database: boom");
}

// The IDs of one process share its own part and have the form that the
// schema checks and the renderers' function names take.
TEST_F(SessionFactoryTest, SessionIDsCarryTheProcesssOwnPart) {
  // SessionID just formats the number it is given, so no session is made and the counter does not
  // move.
  const std::string a = SessionID(1), b = SessionID(2);
  const std::regex form("s1_([0-9a-f]{12})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, form)) << a;
  // The twelve digits captured from the first ID must appear in the second one as well, which
  // shows that the tag does not change between calls.
  EXPECT_EQ(b, "s2_" + m[1].str());
  EXPECT_TRUE(SessionIDForm(a));
  struct Case {
    const char* id;
    bool form;
  };
  // The form accepts an ID without a tag and one with a tag shorter than twelve digits. It refuses
  // a missing number, an empty tag, upper-case or non-hex digits, another first letter, and a
  // stray space or semicolon.
  for (const Case c : {Case{"s1", true}, Case{"s12_09af", true}, Case{"s", false}, Case{"s_1a", false},
                       Case{"s1_", false}, Case{"s1_0A", false}, Case{"s1_x", false}, Case{"t1_0a", false},
                       Case{"s1 _0a", false}, Case{"s1_0a;", false}, Case{"", false}}) {
    EXPECT_EQ(SessionIDForm(c.id), c.form) << c.id;
  }
}

TEST_F(SessionFactoryTest, ConcurrentSessionsGetDistinctIDs) {
  Impl f;
  auto content = Content({"A", "B", "C"});
  // Both vectors have their full size before the threads start, so each thread writes to its own
  // slot and no lock is needed.
  std::vector<std::shared_ptr<Session>> sessions(8);
  std::vector<std::string> errs(8);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    tasks.emplace_back([&, i] {
      auto s = New(f, content);
      if (s.ok())
        sessions[i] = *s;
      else
        errs[i] = TextOf(s.error());
    });
  }
  // The results are read after all threads have been joined. Errors are kept as text until then,
  // so that the assertions run on the test's own thread.
  for (auto& t : tasks) t.join();
  std::set<std::string> ids;
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_NE(sessions[i], nullptr) << errs[i];
    ids.insert(sessions[i]->ID());
  }
  // A repeated ID would collapse in the set and leave fewer than eight.
  EXPECT_EQ(ids.size(), 8u);
  const std::string key = contentKeyFromMap(content.get());
  // Eight sessions over the same runs hold eight handles on one instance, even though they
  // connected at the same time.
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(key), 8u);
  for (auto& s : sessions) s->Close();
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
}

}  // namespace
}  // namespace lumetra::render::sessionfactory
