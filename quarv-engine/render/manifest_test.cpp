/*
 * Checks the naming, lookup and removal rules of the render manifest and the equality of renderer
 * identities. The naming test runs tables of steps against a fresh manifest per case, comparing
 * the name returned by every add with the expected one, and then checks that no name is held
 * twice. The other tests read entries back to see that type, identity and flags survive, and
 * compare the error texts for unknown names.
 */
#include "quarv-engine/render/manifest.h"

#include <gtest/gtest.h>

#include <set>

#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

using render::testing::TextOf;

// Builds entry info with index 1 and identifier "r", values that differ from the index 0 and
// absent identifier a temporary table gets, so the tests can tell the two apart.
ManifestEntryInfo Info(const std::string& type, const std::string& version = "1.0", bool pending = false) {
  return NewManifestEntryInfo(cdf::ComponentType{type, version}, RendererIdentity{1, "r", "table"},
                              {run::RunID{"run-1"}}, pending);
}

TEST(RenderManifest, TableNamesFromComponentTypes) {
  // One call on the manifest. Temp ignores arg, because the component type is fixed, and Remove
  // ignores want, because it returns an error and no name.
  struct Step {
    enum Op { Add, Hidden, Temp, Remove } op;
    std::string arg;   // component type, or the table name to remove
    std::string want;  // the table name given
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The steps of a case share one manifest, so their order matters. In the removal case "x" and
  // "x_1" exist and "x" is removed: one entry of the type is left, which suggests "x_1", but that
  // is held, so the result is "x_2". For "a.b" no entry of that exact type exists, yet "a_b" and
  // "a_b_1" are held by other types, which gives "a_b_2".
  const std::vector<Case> cases = {
      {"count per exact type name",
       {{Step::Add, "drilldown", "drilldown"},
        {Step::Add, "drilldown", "drilldown_1"},
        {Step::Add, "drilldown_measurements", "drilldown_measurements"},
        {Step::Add, "drilldown", "drilldown_2"}}},
      {"replaced bytes", {{Step::Add, "a-b.c d", "a_b_c_d"}, {Step::Add, "plain_Name9", "plain_Name9"}}},
      {"hidden and temporary entries count",
       {{Step::Hidden, "x", "x"}, {Step::Temp, "", "anonymous"}, {Step::Add, "x", "x_1"}, {Step::Add, "anonymous", "anonymous_1"}}},
      {"temporary tables and their removal",
       {{Step::Temp, "", "anonymous"},
        {Step::Temp, "", "anonymous_1"},
        {Step::Temp, "", "anonymous_2"},
        {Step::Remove, "anonymous", ""},
        {Step::Remove, "anonymous_1", ""},
        {Step::Remove, "anonymous_2", ""},
        {Step::Temp, "", "anonymous"}}},
      // Names never repeat: a freed lower count or a type name that
      // sanitises to a taken name moves on to the next free suffix.
      {"removal does not reuse a held name",
       {{Step::Add, "x", "x"}, {Step::Add, "x", "x_1"}, {Step::Remove, "x", ""}, {Step::Add, "x", "x_2"}}},
      {"types that sanitise alike", {{Step::Add, "a_b", "a_b"}, {Step::Add, "a-b", "a_b_1"}, {Step::Add, "a.b", "a_b_2"}}},
      {"suffix collides with another type", {{Step::Add, "x_1", "x_1"}, {Step::Add, "x", "x"}, {Step::Add, "x", "x_2"}}},
  };
  for (const auto& c : cases) {
    Manifest m;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      switch (s.op) {
        case Step::Add: EXPECT_EQ(m.AddEntry(Info(s.arg)), s.want) << c.name << " step " << i; break;
        case Step::Hidden: EXPECT_EQ(m.AddEntryHidden(Info(s.arg)), s.want) << c.name << " step " << i; break;
        case Step::Temp: EXPECT_EQ(m.AddTempTable(), s.want) << c.name << " step " << i; break;
        case Step::Remove: EXPECT_EQ(m.RemoveEntry(s.arg), nullptr) << c.name << " step " << i; break;
      }
    }
    // insert reports false in its second member for a value already in the set, so two entries
    // left with one name fail here even if the expected names were wrong.
    std::set<std::string> names;
    for (const auto& e : m.Entries()) EXPECT_TRUE(names.insert(e.TableName()).second) << c.name << ": " << e.TableName();
  }
}

// Adds one entry of each kind to a single manifest, with distinct type names so that none gets a
// suffix, and reads them back by the names returned.
TEST(RenderManifest, EntriesKeepTheirInfoAndType) {
  Manifest m;
  EXPECT_TRUE(m.TempTableNames().empty());
  auto visible = m.AddEntry(Info("metrics", "2.1"));
  auto hidden = m.AddEntryHidden(Info("helper"));
  auto pending = m.AddEntry(Info("transfer", "1.0", true));
  auto temp = m.AddTempTable();
  ASSERT_EQ(m.Entries().size(), 4u);
  EXPECT_EQ(pending, "transfer");
  auto e = m.GetEntry(visible);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->IsHidden());
  EXPECT_FALSE(e->IsTemp());
  EXPECT_EQ(e->Info().ComponentType(), (cdf::ComponentType{"metrics", "2.1"}));
  EXPECT_EQ(e->Info().RendererIndex(), 1);
  EXPECT_EQ(e->Info().RendererIdentity().ID, std::optional<std::string>("r"));
  EXPECT_EQ(e->Info().AssociatedContent(), std::vector<run::RunID>{run::RunID{"run-1"}});
  EXPECT_TRUE(m.GetEntry(hidden)->IsHidden());
  EXPECT_TRUE(m.GetEntry(pending)->Info().Pending());
  auto t = m.GetEntry(temp);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsTemp());
  // The caller passes no info for a temporary table, so type, version "0.0", default identity and
  // empty content all come from the manifest.
  EXPECT_EQ(t->Info().ComponentType(), (cdf::ComponentType{"anonymous", "0.0"}));
  EXPECT_EQ(t->Info().RendererIdentity().Index, 0);
  EXPECT_EQ(t->Info().RendererIdentity().ID, std::nullopt);
  EXPECT_TRUE(t->Info().AssociatedContent().empty());
  EXPECT_EQ(m.TempTableNames(), std::vector<std::string>{"anonymous"});
  EXPECT_EQ(*m.GetComponentTypeFromTable(hidden), (cdf::ComponentType{"helper", "1.0"}));
  // Entries() is the list itself.
  m.Entries().clear();
  // The entry vector is the manifest's sole field, so clearing it through the reference leaves
  // lookups nothing to find.
  EXPECT_FALSE(m.GetEntry(visible).ok());
}

TEST(RenderManifest, UnknownNames) {
  Manifest m;
  m.AddEntry(Info("x"));
  EXPECT_EQ(TextOf(m.GetEntry("y").error()), "manifest entry not found");
  EXPECT_EQ(TextOf(m.RemoveEntry("y")), "manifest entry not found");
  EXPECT_EQ(TextOf(m.GetComponentTypeFromTable("y").error()), "table 'y' not found in manifest");
  // The failed removal must leave the list as it was.
  EXPECT_EQ(m.Entries().size(), 1u);
}

// Varies one field at a time from a common base. Absent against present identifiers is compared in
// both directions, since a check of one side alone could pass in one of them.
TEST(RendererIdentityTest, Equality) {
  const RendererIdentity with_id{0, "a", "n"};
  const RendererIdentity other_id{0, "b", "n"};
  const RendererIdentity without{0, std::nullopt, "n"};
  EXPECT_FALSE(with_id.Equals(without));
  EXPECT_FALSE(without.Equals(with_id));
  EXPECT_TRUE(without.Equals(RendererIdentity{0, std::nullopt, "n"}));
  EXPECT_TRUE(with_id.Equals(RendererIdentity{0, "a", "n"}));
  EXPECT_FALSE(with_id.Equals(other_id));
  EXPECT_FALSE(without.Equals(RendererIdentity{1, std::nullopt, "n"}));
  EXPECT_FALSE(without.Equals(RendererIdentity{0, std::nullopt, "m"}));
}

}  // namespace
}  // namespace lumetra::render
