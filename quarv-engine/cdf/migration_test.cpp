/*
 * Tests the path and tool-name migrations from the single rewrite steps up to whole chains. Small
 * builders make migrations from plain text, and tables then pair an input with the expected
 * rewrite, where nullopt or an empty result means nothing applied. Separate tests cover cycles,
 * the caller's list staying in its order, and building migrations from declarations.
 */
#include "quarv-engine/cdf/migration.h"

#include <gtest/gtest.h>

namespace lumetra::cdf {
namespace {

using migration_detail::BuildPath;
using migration_detail::ParseMissingInvocationPathParts;
using migration_detail::ParsePathParts;
using migration_detail::RewriteViaMigration;

// Dereferences without a check, so the text must be a version that parses; short forms such as
// "1.0" are accepted.
semver::SemVer V(const char* text) { return *semver::ParseSemVer(text); }

// The old name comes first, as in a declaration; the functions under test go from `to` back to
// `from`.
PathMigration Rename(const char* from, const char* to, const char* ver) {
  return ToolNameMigration{"renameTool", from, to, V(ver)};
}
// The version comes last here but third in the struct, so the arguments are reordered.
PathMigration Suffix(const char* tool, const char* old_suffix, const char* new_suffix, const char* ver) {
  return ToolPathSuffixMigration{"suffixRewrite", tool, V(ver), old_suffix, new_suffix};
}
PathMigration Invocation(const char* tool, const char* ver) {
  return ToolInvocationMigration{"missingInvocation", tool, V(ver)};
}

TEST(PathPartsTest, ParsePathParts) {
  struct Case {
    std::string path;
    std::optional<PathParts> want;
  };
  // A lone second element is an invocation if numeric, signs included, and otherwise a suffix.
  // Once more elements follow, a non-numeric one makes the parse fail.
  const Case cases[] = {
      {"tool/x", PathParts{"x", "", ""}},
      {"tool/x/0", PathParts{"x", "0", ""}},
      {"tool/x/data", PathParts{"x", "", "data"}},
      {"tool/x/0/a/b/c", PathParts{"x", "0", "a/b/c"}},
      {"tool/x/-3/a", PathParts{"x", "-3", "a"}},
      {"tool/x/+3", PathParts{"x", "+3", ""}},
      {"tool/x/abc/def/g", std::nullopt},
      {"tool/x/99999999999999999999/a", std::nullopt},  // beyond 64 bits: not a number
      {"tools/x/0", std::nullopt},
      {"metadata.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePathParts(c.path), c.want) << c.path;

  // The same path that ParsePathParts refuses is taken here, with all below the tool as suffix.
  EXPECT_EQ(ParseMissingInvocationPathParts("tool/x/abc/def/g"), (PathParts{"x", "", "abc/def/g"}));
  EXPECT_EQ(ParseMissingInvocationPathParts("tool/x"), (PathParts{"x", "", ""}));
  EXPECT_EQ(ParseMissingInvocationPathParts("other/x"), std::nullopt);

  // Each combination of empty and filled parts, to show that an empty one adds no slash.
  EXPECT_EQ(BuildPath({"x", "", ""}), "tool/x");
  EXPECT_EQ(BuildPath({"x", "2", ""}), "tool/x/2");
  EXPECT_EQ(BuildPath({"x", "", "a/b"}), "tool/x/a/b");
  EXPECT_EQ(BuildPath({"x", "0", "a/b"}), "tool/x/0/a/b");
}

TEST(RewriteViaMigrationTest, Table) {
  struct Case {
    std::string path;
    PathMigration m;
    std::optional<std::string> want;
  };
  // The names match by exact case, so "NewTool" is not renamed. "tool/x/abc/def/g" separates the
  // kinds: a rename reaches it through the fallback parser, but dropping an invocation does not
  // apply. The suffix change works both with and without an invocation in the path.
  const Case cases[] = {
      {"tool/newtool/0/out.txt", Rename("oldtool", "newtool", "1.0"), "tool/oldtool/0/out.txt"},
      {"tool/other/0/out.txt", Rename("oldtool", "newtool", "1.0"), std::nullopt},
      {"tool/NewTool/0/out.txt", Rename("oldtool", "newtool", "1.0"), std::nullopt},
      {"tool/x/abc/def/g", Rename("w", "x", "1.0"), "tool/w/abc/def/g"},
      {"tool/x/0/data", Invocation("x", "1.0"), "tool/x/data"},
      {"tool/x/0", Invocation("x", "1.0"), "tool/x"},
      {"tool/x/1/data", Invocation("x", "1.0"), std::nullopt},
      {"tool/x/2/data", Invocation("x", "1.0"), std::nullopt},
      {"tool/x/abc/def/g", Invocation("x", "1.0"), std::nullopt},
      {"tool/x/0/new/file", Suffix("x", "old", "new", "1.0"), "tool/x/0/old/file"},
      {"tool/x/new/file", Suffix("x", "old", "new", "1.0"), "tool/x/old/file"},
      {"tool/x/0/other/file", Suffix("x", "old", "new", "1.0"), std::nullopt},
      {"tool/y/0/new/file", Suffix("x", "old", "new", "1.0"), std::nullopt},
      {"metadata.json", Rename("a", "metadata.json", "1.0"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteViaMigration(c.path, c.m), c.want) << c.path;
}

TEST(MigratePathTest, Table) {
  struct Case {
    std::string name, path;
    std::vector<PathMigration> ms;
    MigrationResult want;
  };
  // Several rows depend on the order of versions. In "rename then invocation", undoing 2.0.0 turns
  // new into old, and only then does the 1.0.0 step for old match and drop the 0. In "suffix and
  // rename", 3.0 must be undone while the tool is still called new, giving "tool/new/0/v1/x.csv"
  // before the rename. "older layout only" starts at b, so the newer b to c step finds nothing to
  // undo.
  const Case cases[] = {
      {"no migrations", "tool/x/0/a", {}, {}},
      {"normalised first", "/tool/newtool/0/out.txt/", {Rename("oldtool", "newtool", "1.0")},
       {"tool/oldtool/0/out.txt", true}},
      {"chain undone newest first", "tool/c/0/f", {Rename("a", "b", "1.0.0"), Rename("b", "c", "2.0.0")},
       {"tool/a/0/f", true}},
      {"chain listed newest first", "tool/c/0/f", {Rename("b", "c", "2.0.0"), Rename("a", "b", "1.0.0")},
       {"tool/a/0/f", true}},
      {"older layout only", "tool/b/0/f", {Rename("a", "b", "1.0.0"), Rename("b", "c", "2.0.0")},
       {"tool/a/0/f", true}},
      {"rename to itself is no change", "tool/x/0/f", {Rename("x", "x", "1.0")}, {}},
      {"outside tool never rewritten", "metadata.json", {Rename("a", "b", "1.0"), Invocation("b", "1.0")}, {}},
      {"rename then invocation", "tool/new/0/data", {Invocation("old", "1.0.0"), Rename("old", "new", "2.0.0")},
       {"tool/old/data", true}},
      {"suffix and rename", "tool/new/0/v2/x.csv", {Suffix("new", "v1", "v2", "3.0"), Rename("old", "new", "2.0")},
       {"tool/old/0/v1/x.csv", true}},
  };
  for (const auto& c : cases) {
    auto got = MigratePath(c.path, c.ms);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error()->Text();
    // An unchanged path yields an empty value, not the input, so both fields are compared.
    EXPECT_EQ(got->value, c.want.value) << c.name;
    EXPECT_EQ(got->changed, c.want.changed) << c.name;
  }
}

TEST(MigratePathTest, CycleIsAnError) {
  // Undoing 2.0.0 takes a to b, and undoing 1.0.0 would take b back to a, the starting path, which
  // counts as already seen.
  std::vector<PathMigration> ms = {Rename("b", "a", "2.0.0"), Rename("a", "b", "1.0.0")};
  auto got = MigratePath("tool/a/0/f", ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Text(),
            "MigratePath: detected cycle rewriting \"tool/b/0/f\" to \"tool/a/0/f\"; stopping");
}

// The list is declared oldest first, the reverse of the order it is applied in, so sorting it in
// place would show up here.
TEST(MigratePathTest, CallersListIsLeftInItsOrder) {
  std::vector<PathMigration> ms = {Rename("a", "b", "1.0.0"), Rename("b", "c", "2.0.0")};
  const auto before = ms;
  ASSERT_TRUE(MigratePath("tool/c/0/f", ms).ok());
  EXPECT_EQ(ms, before);
}

TEST(MigrateToolNameTest, Table) {
  struct Case {
    std::string name, tool;
    std::vector<PathMigration> ms;
    MigrationResult want;
  };
  // A name is compared as given: "/newtool" stays unchanged, although a path with a leading slash
  // is normalised before matching. Invocation and suffix changes don't touch names even when they
  // concern the same tool.
  const Case cases[] = {
      {"none", "x", {}, {}},
      {"rename", "newtool", {Rename("oldtool", "newtool", "1.0")}, {"oldtool", true}},
      {"chain", "c", {Rename("a", "b", "1.0.0"), Rename("b", "c", "2.0.0")}, {"a", true}},
      {"ignores other kinds", "x", {Invocation("x", "1.0"), Suffix("x", "o", "n", "1.0")}, {}},
      {"self rename", "x", {Rename("x", "x", "1.0")}, {}},
      {"not normalised", "/newtool", {Rename("oldtool", "newtool", "1.0")}, {}},
  };
  for (const auto& c : cases) {
    auto got = MigrateToolName(c.tool, c.ms);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->value, c.want.value) << c.name;
    EXPECT_EQ(got->changed, c.want.changed) << c.name;
  }
  // The same pair of renames as in the path test must also fail for a bare name, and the message
  // quotes names instead of paths.
  auto cycle = MigrateToolName("a", {Rename("b", "a", "2.0.0"), Rename("a", "b", "1.0.0")});
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(cycle.error()->Text(), "MigrateToolName: detected cycle rewriting \"b\" to \"a\"; stopping");
}

TEST(PathMigrationFromDeclarationTest, KindsByTypeWord) {
  auto rename = PathMigrationFromDeclaration("renameTool", "a", "b", "1.2", "", "");
  ASSERT_TRUE(rename.has_value());
  // "1.2" must equal 1.2.0, so a missing patch number counts as zero.
  EXPECT_EQ(std::get<ToolNameMigration>(*rename), (ToolNameMigration{"renameTool", "a", "b", V("1.2.0")}));
  // The target name is empty because this kind has no use for it; the builder ignores arguments
  // that don't belong to the type.
  auto suffix = PathMigrationFromDeclaration("suffixRewrite", "a", "", "2.0.0", "old", "new");
  ASSERT_TRUE(suffix.has_value());
  EXPECT_EQ(std::get<ToolPathSuffixMigration>(*suffix).NewSuffix, "new");
  auto inv = PathMigrationFromDeclaration("missingInvocation", "a", "", "3.0.0", "", "");
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(MigrationVersion(*inv), V("3.0.0"));
  // "rename" is not a known type word and "one" is not a version; either alone makes the result
  // absent.
  EXPECT_FALSE(PathMigrationFromDeclaration("rename", "a", "b", "1.0", "", "").has_value());
  EXPECT_FALSE(PathMigrationFromDeclaration("renameTool", "a", "b", "one", "", "").has_value());
}

}  // namespace
}  // namespace lumetra::cdf
