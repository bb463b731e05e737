/*
 * Exercises the measurement catalogue on a real DuckDB database and checks it both through the
 * service and by SQL on its tables. The fixture gives each test its own database key, manifest and
 * hub, so a test starts with an empty catalogue. Steps inside a test often build on ids and rows
 * from earlier steps, so their order matters. The slug and renderer tests at the end call plain
 * functions and need no database.
 */
#include "quarv-engine/render/reference/reference.h"

#include <gtest/gtest.h>

#include <atomic>

namespace lumetra::render::reference {
namespace {

std::string Text(const Error& e) { return errors::TextOf(e); }

// The counter is shared by the whole process, so two calls within one test also give different
// keys.
std::string UniqueKey() {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("reference:") + info->test_suite_name() + "." + info->name() + ":" + std::to_string(++n);
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DuckDBFactory f;
    auto db = f.Connect(UniqueKey());
    ASSERT_TRUE(db.ok()) << Text(db.error());
    db_ = *db;
    // The hub creates its tables in the current schema, so USE has to run before NewHub; the bare
    // table names passed to Scalar resolve through it as well.
    ASSERT_EQ(db_->Conn()->Exec(ctx_, "CREATE SCHEMA vek_memory.s1; USE vek_memory.s1"), nullptr);
    auto hub = NewHub(db_, manifest_);
    ASSERT_TRUE(hub.ok()) << Text(hub.error());
    hub_ = *hub;
  }
  void TearDown() override {
    if (hub_) hub_->Close();
    if (db_) db_->Close();
  }
  MeasurementsService& m() { return hub_->Measurements(); }
  // Gives the query's value as text, with "NULL" when there is none. A failed query marks the test
  // as failed and gives "", since ASSERT macros cannot be used in a function that returns a value.
  std::string Scalar(const std::string& sql) {
    auto rows = db_->Conn()->Query(ctx_, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << Text(rows.error());
    return rows.ok() ? rows->Scalar().value_or("NULL") : "";
  }
  MeasurementSpec Spec(const std::string& id, const std::string& name = "") {
    MeasurementSpec s;
    s.Identifier = id;
    s.Name = name.empty() ? id : name;
    s.Units = "count";
    return s;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Database> db_;
  Manifest manifest_;
  std::shared_ptr<Hub> hub_;
};

TEST_F(HubTest, CatalogueTablesAreInTheManifest) {
  const std::vector<std::string> want = {"ref_measurements",           "ref_measurement_tags",
                                         "ref_measurement_aliases",    "ref_measurement_column_refs",
                                         "ref_measurement_groups",     "ref_measurement_group_links"};
  ASSERT_EQ(manifest_.Entries().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = manifest_.Entries()[i];
    EXPECT_EQ(e.TableName(), want[i]);
    EXPECT_EQ(e.Info().ComponentType().Name, want[i]);
    EXPECT_EQ(e.Info().ComponentType().SchemaVersion, "1.0");
    EXPECT_EQ(e.Info().RendererIndex(), -1);
    EXPECT_FALSE(e.Info().Pending());
    EXPECT_EQ(e.TableType(), TableType::Visible);
    // A missing table would fail the query inside Scalar, so "0" proves that the table exists and
    // is empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + want[i]), "0");
  }
}

TEST_F(HubTest, UpsertGivesIdsInInputOrderAndLastTextsWin) {
  auto empty = m().Upsert(ctx_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto a = Spec("x.one", "first");
  auto b = Spec("x.one", "second");
  b.Description = "later";
  auto c = Spec("x.two");
  // x.one stands at positions 0 and 2 with x.two between them: the result still has three ids, the
  // outer two equal, and the texts of b win because it comes later.
  auto ids = m().Upsert(ctx_, {a, c, b});
  ASSERT_TRUE(ids.ok()) << Text(ids.error());
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], (*ids)[2]);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  auto got = m().GetByID(ctx_, (*ids)[0]);
  ASSERT_TRUE(got.ok()) << Text(got.error());
  EXPECT_EQ(got->Name, "second");
  EXPECT_EQ(got->Description, "later");
  // Ids stay for the session.
  auto again = m().Upsert(ctx_, {Spec("x.two"), Spec("x.one")});
  ASSERT_TRUE(again.ok());
  // The input order is swapped against the first call, so the ids must swap too; ids in creation
  // order would fail.
  EXPECT_EQ(*again, (std::vector<int64_t>{(*ids)[1], (*ids)[0]}));
  EXPECT_EQ(*m().LookupIDByIdentifier(ctx_, "x.two"), (*ids)[1]);
  EXPECT_EQ(Text(m().LookupIDByIdentifier(ctx_, "nope").error()), "measurement identifier 'nope' not found");
}

TEST_F(HubTest, TagsAliasesAndColumnRefsFollowTheirRules) {
  auto s = Spec("t.m");
  // Tags are trimmed, blanks dropped and duplicates folded: "a " becomes a second "a" and " "
  // vanishes, which leaves a and b.
  s.Tags = {"b", "a", "a ", " "};
  // A blank source or a blank alias drops the pair, so one of the three is stored.
  s.Aliases = {{"telemetry", "tele.one"}, {" ", "x"}, {"legacy", " "}};
  // The reference without a table is dropped, a renderer id of spaces reads back as absent, and "
  // r1 " is trimmed to "r1".
  s.ColumnRefs = {{"", "col", std::nullopt}, {"tbl", "c1", std::string("  ")}, {"tbl", "c2", std::string(" r1 ")}};
  auto ids = m().Upsert(ctx_, {s});
  ASSERT_TRUE(ids.ok()) << Text(ids.error());
  int64_t id = (*ids)[0];

  // Fewer tags later keep the earlier ones; a new alias replaces the old.
  auto s2 = Spec("t.m");
  s2.Tags = {"c"};
  s2.Aliases = {{"telemetry", "tele.two"}};
  ASSERT_TRUE(m().Upsert(ctx_, {s2}).ok());

  auto got = m().GetByID(ctx_, id);
  ASSERT_TRUE(got.ok()) << Text(got.error());
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got->Aliases, (std::map<std::string, std::string>{{"telemetry", "tele.two"}}));
  // s2 carried no column references, so finding both from the first upsert shows that leaving them
  // out removes nothing.
  EXPECT_EQ(got->ColumnRefs,
            (std::vector<ColumnRef>{{"tbl", "c1", std::nullopt}, {"tbl", "c2", std::string("r1")}}));
  EXPECT_TRUE(got->HasTag("a"));
  EXPECT_FALSE(got->HasTag("a "));

  // UpsertAlias keeps an existing alias, adds a new source, refuses blanks.
  EXPECT_EQ(m().UpsertAlias(ctx_, id, "telemetry", "other"), nullptr);
  EXPECT_EQ(m().UpsertAlias(ctx_, id, "import:v1", "imp"), nullptr);
  EXPECT_EQ(Text(m().UpsertAlias(ctx_, id, "  ", "x")), "alias source and alias cannot be empty");
  got = m().GetByID(ctx_, id);
  EXPECT_EQ(got->Aliases, (std::map<std::string, std::string>{{"telemetry", "tele.two"}, {"import:v1", "imp"}}));
}

TEST_F(HubTest, ReadingSpecs) {
  auto ids = m().Upsert(ctx_, {Spec("bare.one", "shared"), Spec("bare.two", "shared"), Spec("solo")});
  ASSERT_TRUE(ids.ok());
  auto none = m().GetByIDs(ctx_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // One unknown id fails the whole call although the other id is known; no partial map comes back.
  auto missing = m().GetByIDs(ctx_, {(*ids)[0], 777});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Text(missing.error()), "measurement id 777 not found");

  auto bare = m().GetByID(ctx_, (*ids)[0]);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->Tags.empty());
  EXPECT_TRUE(bare->Aliases.empty());
  EXPECT_TRUE(bare->ColumnRefs.empty());
  EXPECT_TRUE(bare->GroupIDs.empty());
  EXPECT_EQ(bare->Identifier, "bare.one");
  EXPECT_EQ(bare->Units, "count");

  EXPECT_EQ(Text(m().LookupIDByName(ctx_, "shared").error()), "multiple measurements found with name 'shared'");
  EXPECT_EQ(Text(m().LookupIDByName(ctx_, "absent").error()), "measurement name 'absent' not found");
  EXPECT_EQ(*m().LookupIDByName(ctx_, "solo"), (*ids)[2]);
}

TEST_F(HubTest, GroupsAndGroupLinks) {
  auto g = m().UpsertGroups(ctx_, {{0, "cache", "old"}, {0, "tlb", ""}});
  ASSERT_TRUE(g.ok()) << Text(g.error());
  ASSERT_EQ(g->size(), 2u);
  // The name decides which group is meant: the 99 given as ID is ignored, and cache keeps its
  // first id while its description changes.
  auto again = m().UpsertGroups(ctx_, {{99, "cache", "new"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0], (*g)[0]);
  auto group = m().GetGroupByID(ctx_, (*g)[0]);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(*group, (MeasurementGroup{(*g)[0], "cache", "new"}));
  EXPECT_EQ(*m().LookupGroupByName(ctx_, "tlb"), (*g)[1]);
  EXPECT_EQ(Text(m().LookupGroupByName(ctx_, "none").error()), "measurement group name 'none' not found");
  EXPECT_EQ(Text(m().GetGroupByID(ctx_, 4242).error()), "measurement group id 4242 not found");

  auto s = Spec("grouped");
  s.GroupIDs = {(*g)[1], (*g)[0]};
  auto ids = m().Upsert(ctx_, {s});
  ASSERT_TRUE(ids.ok()) << Text(ids.error());
  auto got = m().GetByID(ctx_, (*ids)[0]);
  std::vector<int64_t> want = {(*g)[0], (*g)[1]};
  // GroupIDs come back in ascending order although they were given as tlb, cache; sorting here
  // avoids assuming which group got the smaller id.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got->GroupIDs, want);

  // A group id naming no group fails the whole upsert and changes nothing.
  const std::string before = Scalar("SELECT count(*) FROM ref_measurements");
  auto bad = Spec("bad.group");
  // No earlier measurement in this test has a tag, so a tag count of 0 afterwards shows that the
  // failed upsert left nothing in this second table either.
  bad.Tags = {"t"};
  bad.GroupIDs = {9999};
  auto failed = m().Upsert(ctx_, {bad});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Text(failed.error()).rfind("batch upsert group links: ", 0), 0u) << Text(failed.error());
  EXPECT_EQ(Scalar("SELECT count(*) FROM ref_measurements"), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM ref_measurement_tags"), "0");
  // The staging tables are gone and the service still works.
  EXPECT_EQ(Scalar("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'stg_%' AND table_name <> 'stg_map'"),
            "0");
  EXPECT_TRUE(m().Upsert(ctx_, {Spec("after")}).ok());
}

TEST_F(HubTest, ViewsOfMeasurementsByTable) {
  auto s = Spec("in.ab");
  s.ColumnRefs = {{"a_b", "v", std::nullopt}};
  auto other = Spec("in.other");
  other.ColumnRefs = {{"zz", "v", std::nullopt}};
  ASSERT_TRUE(m().Upsert(ctx_, {s, other}).ok());
  // The column reference names a_b while the request says a-b: the two spellings count as the same
  // table, so in.ab is found.
  ASSERT_EQ(m().CreateViewByTableRefs(ctx_, "by_ab", {"a-b"}), nullptr);
  EXPECT_EQ(Scalar("SELECT string_agg(identifier, ',') FROM by_ab"), "in.ab");
  // An empty table list still creates a view, one without rows, instead of giving an error.
  ASSERT_EQ(m().CreateViewByTableRefs(ctx_, "by_none", {}), nullptr);
  EXPECT_EQ(Scalar("SELECT count(*) FROM by_none"), "0");
  // A hostile view name stays a name.
  ASSERT_EQ(m().CreateViewByTableRefs(ctx_, "v\"; DROP TABLE ref_measurements; --", {"a_b"}), nullptr);
  EXPECT_EQ(Scalar("SELECT count(*) FROM ref_measurements"), "2");

  RendererIdentity who{3, std::string("r-id"), "renderer"};
  auto [name, err] = m().CreateDrilldownMeasurementsViewByTableRefs(ctx_, manifest_, {"zz"}, who, {run::RunID{"run1"}});
  EXPECT_EQ(err, nullptr) << Text(err);
  EXPECT_EQ(name, "drilldown_measurements");
  EXPECT_EQ(Scalar("SELECT string_agg(identifier, ',') FROM drilldown_measurements"), "in.other");
  auto entry = manifest_.GetEntry(name);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->Info().ComponentType().SchemaVersion, "2.1");
  EXPECT_TRUE(entry->Info().RendererIdentity().Equals(who));
  // The first view's name is taken, so this one gets the suffix _1; a caller has to use the
  // returned name.
  auto [second, err2] = m().CreateDrilldownMeasurementsViewByTableRefs(ctx_, manifest_, {"a_b"}, who, {});
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(second, "drilldown_measurements_1");
}

TEST_F(HubTest, TenThousandSpecsInOneUpsert) {
  std::vector<MeasurementSpec> specs;
  for (int i = 0; i < 10000; ++i) {
    // Identifiers count down while i counts up, from bulk.m9999 at 0 to bulk.m0 at 9999, so ids
    // returned in identifier order instead of input order would be caught below.
    auto s = Spec("bulk.m" + std::to_string(9999 - i));
    s.Tags = {"bulk"};
    s.ColumnRefs = {{"t", "c" + std::to_string(i), std::nullopt}};
    specs.push_back(std::move(s));
  }
  auto ids = m().Upsert(ctx_, specs);
  ASSERT_TRUE(ids.ok()) << Text(ids.error());
  ASSERT_EQ(ids->size(), 10000u);
  for (int i : {0, 1, 4321, 9999}) {
    EXPECT_EQ(*m().LookupIDByIdentifier(ctx_, specs[i].Identifier), (*ids)[i]) << i;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM ref_measurement_tags"), "10000");
}

// A run of characters other than ASCII letters and digits turns into one dot, and none is left at
// the start: the ". " in "Avg. E" gives a single dot, "Ü" disappears, and "ï" splits its word into
// n and code.
TEST(Slug, Titles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CPU: Cycles", "cpu.cycles"},
      {"TLB Walk Score", "tlb.walk.score"},
      {"% TLB Walks", "tlb.walks"},
      {"Avg. E Latency Load", "avg.e.latency.load"},
      {"--", ""},
      {"Ünïcode 2", "n.code.2"},
      {"", ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(GenerateSlugIdentifierFromTitle(title), want) << title;
}

TEST(RendererSpec, Defaults) {
  // The empty identifier is derived from the name, the empty short description takes the long one,
  // and the second tag list follows the first.
  auto s = NewRendererMeasurementSpec("tbl", "", "CPU: Cycles", "count", std::string("r1"), "desc", "", {"a"}, {"b"});
  EXPECT_EQ(s.Identifier, "cpu.cycles");
  EXPECT_EQ(s.ShortDescription, "desc");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.ColumnRefs, (std::vector<ColumnRef>{{"tbl", "measurement_id", std::string("r1")},
                                                   {"tbl", "measurement_value", std::string("r1")}}));
  // Values that are given win over derived ones; the name alone would have led to the identifier
  // "name".
  auto t = NewRendererMeasurementSpec("tbl", "given.id", "Name", "u", std::nullopt, "d", "short", {}, {});
  EXPECT_EQ(t.Identifier, "given.id");
  EXPECT_EQ(t.ShortDescription, "short");
  EXPECT_TRUE(t.Aliases.empty());
  EXPECT_TRUE(t.GroupIDs.empty());
}

}  // namespace
}  // namespace lumetra::render::reference
