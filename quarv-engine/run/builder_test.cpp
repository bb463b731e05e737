/*
 * Tests the run builder purely in memory: naming, path normalisation, duplicate handling, copy
 * independence and the manifest text. The builders mostly come from one helper with a fixed base
 * directory, which is why expected paths can be written out literally. The last test compares the
 * joined manifest text with a full encoding of the same builder.
 */
#include "quarv-engine/run/builder.h"

#include <gtest/gtest.h>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {
namespace {

const cdf::ComponentType kFile{"file", "1.0"};

// The run path ends in the ID, so tests that expect absolute paths depend on the default ID.
RunBuilder NewBuilder(std::string id = "0123456789ab") {
  return RunBuilder(RunID{id}, "/data/runs", "/data/runs/" + id);
}

TEST(RunBuilder, GenerateRunName) {
  // The cases cover a prefix cut to 16 bytes, an ID shorter than 3 bytes, an empty prefix that
  // still gets its underscore, and a prefix of exactly 16 bytes that must stay whole.
  struct Case {
    std::string id, prefix, want;
  } cases[] = {
      {"000000000abc", "a_very_long_recipe_name", "a_very_long_reci_abc"},
      {"7f", "perf", "perf_7f"},
      {"abc", "", "_abc"},
      {"0123456789ab", "exactly_16_bytes", "exactly_16_bytes_9ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewBuilder(c.id).GenerateRunName(c.prefix), c.want) << c.prefix;
}

TEST(RunBuilder, ComponentsNormaliseAndAddEntities) {
  RunBuilder b = NewBuilder();
  // The leading slash is dropped and the backslash becomes a separator, so two directories result,
  // "a" and "a/b".
  EXPECT_EQ(b.AddComponent(kFile, "/a\\b/c.json"), "/data/runs/0123456789ab/a/b/c.json");
  EXPECT_EQ(b.ComponentAt(0).RelativePath, "a/b/c.json");
  std::vector<cdf::Entity> want{{"a"}, {"a/b"}};
  EXPECT_EQ(b.Entities(), want);

  b.AddComponent(kFile, "tool/perf/1/data.csv");
  b.AddComponent(kFile, "out/*/x.json");
  b.AddComponent(kFile, "tool/perf/2/[ab].csv");
  // The order is that of insertion. The wildcard directory ends the second path's entities at
  // "out", while "[ab].csv" is a file name and leaves "tool/perf/2" intact; "tool" and "tool/perf"
  // are not repeated.
  want = {{"a"}, {"a/b"}, {"tool"}, {"tool/perf"}, {"tool/perf/1"}, {"out"}, {"tool/perf/2"}};
  EXPECT_EQ(b.Entities(), want);
  EXPECT_TRUE(b.ContainsEntity("tool/perf"));
  EXPECT_FALSE(b.ContainsEntity("Tool/perf"));
}

TEST(RunBuilder, CompressedComponentIsStoredWithSuffix) {
  RunBuilder b = NewBuilder();
  // The flags are positional: Pending first, then Compressed.
  std::string abs = b.AddComponentWithFlags(kFile, "x.bin", ComponentFlags{false, true});
  EXPECT_EQ(abs, "/data/runs/0123456789ab/x.bin.zst");
  EXPECT_EQ(b.ComponentAt(0).RelativePath, "x.bin");
  EXPECT_TRUE(b.ComponentAt(0).Compressed);
  // A path without a slash has no directory to add.
  EXPECT_EQ(b.EntityCount(), 0u);
}

TEST(RunBuilder, SamePathTwiceActsOnFirst) {
  RunBuilder b = NewBuilder();
  b.AddComponentWithFlags(kFile, "a.bin", ComponentFlags{false, false});
  b.AddComponentWithFlags(kFile, "a.bin", ComponentFlags{true, false});
  ASSERT_EQ(b.ComponentCount(), 2u);
  // The first is not pending, so IsComponentPending reports false.
  EXPECT_FALSE(b.IsComponentPending("a.bin"));
  // ClearPending clears the first one that is pending: the second.
  b.ClearPending("/a.bin");
  EXPECT_FALSE(b.ComponentAt(1).Pending);
  b.AddComponentWithFlags(kFile, "b.bin", ComponentFlags{true, false});
  b.RemoveComponent("a.bin");
  ASSERT_EQ(b.ComponentCount(), 2u);
  // The second "a.bin" moved from index 1 to 0 and "b.bin" from 2 to 1. The pending check on
  // "b.bin" below goes through the path index, so it would fail if the index still held the old
  // position.
  EXPECT_EQ(b.ComponentAt(0).RelativePath, "a.bin");
  EXPECT_EQ(b.ComponentAt(1).RelativePath, "b.bin");
  EXPECT_TRUE(b.IsComponentPending("b.bin"));
  EXPECT_FALSE(b.IsComponentPending("missing"));
  b.RemoveComponent("missing");
  b.ClearPending("missing");
  EXPECT_EQ(b.ComponentCount(), 2u);
}

TEST(RunBuilder, ToolOutputs) {
  RunBuilder b = NewBuilder();
  b.AddToolOutput("perf", "1.0", 0);
  b.AddToolOutput("perf", "1.0", 1);
  b.AddToolOutput("perf", "1.0", 0);
  // No entry has invocation 2, so all three remain.
  b.RemoveToolOutput("perf", 2);
  EXPECT_EQ(b.ToolsUsed().size(), 3u);
  b.RemoveToolOutput("perf", 0);  // the version is not compared
  ASSERT_EQ(b.ToolsUsed().size(), 2u);
  // Of the invocations 0, 1, 0 the first was removed, leaving 1, 0 in their original order.
  EXPECT_EQ(b.ToolsUsed()[0].Invocation, 1);
  EXPECT_EQ(b.ToolsUsed()[1].Invocation, 0);
}

TEST(RunBuilder, CopiesAreIndependent) {
  RunBuilder a = NewBuilder();
  a.AddComponentWithFlags(kFile, "p.bin", ComponentFlags{true, false});
  RunBuilder b = a.Clone();
  // Both builders share the stored component at this point; clearing must swap the element in b
  // and leave a's still pending.
  b.ClearPending("p.bin");
  b.AddComponent(kFile, "q/r.bin");
  b.AddToolOutput("t", "1", 0);
  EXPECT_TRUE(a.IsComponentPending("p.bin"));
  EXPECT_EQ(a.ComponentCount(), 1u);
  EXPECT_EQ(a.EntityCount(), 0u);
  EXPECT_FALSE(a.ToolsUsed().Filled());
  EXPECT_FALSE(b.IsComponentPending("p.bin"));
  EXPECT_NE(a, b);
}

// The manifest encoding kept with the components must be exactly what the
// engine's JSON writer makes of Manifest().
TEST(RunBuilder, EncodedManifestMatchesEngineJSON) {
  std::vector<RunBuilder> builders;
  builders.push_back(RunBuilder());  // no lists at all
  builders.push_back(NewBuilder());  // empty lists, tools never added
  RunBuilder b = NewBuilder();
  // The type and path hold characters a JSON writer may treat specially: angle brackets, an
  // ampersand, quotes, a line separator, a control byte and a byte that is not valid UTF-8. The
  // stored encoding has to match on all of them.
  b.AddComponentWithFlags(cdf::ComponentType{"we<i>rd & \"type\"", "1.0\u2028"}, "dir/\x01x\xff.bin",
                          ComponentFlags{true, true});
  b.AddComponentWithFlags(kFile, "plain.json", ComponentFlags{false, true});
  b.AddComponent(kFile, "über/ä.txt");
  // The vector receives a copy, so later changes to b leave this snapshot as it is and each stage
  // gets compared.
  builders.push_back(b);
  b.AddToolOutput("perf", "2.0", 3);
  builders.push_back(b);
  b.RemoveToolOutput("perf", 3);  // filled once: written as []
  b.ClearPending("dir/\x01x\xff.bin");
  builders.push_back(b);

  for (const auto& builder : builders) {
    auto want = util::EncodeJSON(builder.Manifest());
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(builder.EncodeManifest(), *want);
  }
  // These literals pin down null against [], which a comparison of two encoders alone would miss
  // if both were wrong in the same way.
  EXPECT_EQ(builders[0].EncodeManifest(), R"({"entries":null,"toolsUsed":null})");
  EXPECT_EQ(builders[1].EncodeManifest(), R"({"entries":[],"toolsUsed":null})");
  EXPECT_NE(builders.back().EncodeManifest().find(R"("toolsUsed":[])"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::run
