/*
 * Pins down path normalisation and the exact JSON form of the manifest. Most manifest tests go
 * through the shared JSON helpers, either in memory or by way of a file in a temporary directory,
 * and compare whole texts, so a changed field order or escape shows up. Others check what reading
 * tolerates, what it rejects and how a missing or empty file is told apart.
 */
#include "quarv-engine/cdf/manifest.h"

#include <gtest/gtest.h>

#include "quarv-engine/cdf/test_tempdir.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

TEST(NormalizePathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // A ".." that climbs past the start is kept in a relative path but dropped at the root:
  // "a/../../outside" gives "../outside", while "/../etc/x" gives "etc/x". A result may therefore
  // still lead out of the run directory. The empty path becomes ".", but "/" becomes empty once
  // its slash is trimmed.
  const Case cases[] = {
      {"/tool//a/./b/", "tool/a/b"},
      {"./tool/x/", "tool/x"},
      {"tool/x/../y", "tool/y"},
      {"tool\\a\\b", "tool/a/b"},
      {"tool\\a\\", "tool/a"},
      {"a\\..\\b", "a/../b"},  // backslashes are not cleaned
      {"", "."},
      {"/", ""},
      {".", "."},
      {"../escape", "../escape"},
      {"a/../../outside", "../outside"},
      {"/../etc/x", "etc/x"},
      {"metadata.json", "metadata.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

// The entries cover no flag, both flags and compressed alone, and one path is a pattern, so a
// single sample serves both the lookup and the encoding tests.
Manifest SampleManifest() {
  Manifest m;
  m.Entries.push_back({"metadata.json", {"metadata", "1.0.0"}, false, false});
  m.Entries.push_back({"tool/x/0/a.bin", {"x-data", "2.1"}, true, true});
  m.Entries.push_back({"tool/x/0/part-*.parquet", {"x-table", "1.0"}, false, true});
  m.ToolsUsed.push_back({"x", "1.2.3", 0});
  return m;
}

TEST(ManifestTest, LookupNormalisesAndComparesExactly) {
  Manifest m = SampleManifest();
  ASSERT_NE(m.Lookup("/metadata.json"), nullptr);
  EXPECT_EQ(m.Lookup("/metadata.json")->ComponentType.Name, "metadata");
  // Case matters, even though field names in the JSON are matched without regard to it.
  EXPECT_EQ(m.Lookup("Metadata.json"), nullptr);
  EXPECT_EQ(m.Lookup("tool/x/0/part-7.parquet"), nullptr) << "patterns are not expanded";
  // The ".." is folded before the comparison, so this finds the entry stored as "tool/x/0/a.bin".
  ASSERT_NE(m.Lookup("./tool/x/0/../0/a.bin"), nullptr);

  // The pointer returned refers to the stored entry, not to a copy, and callers can update flags
  // through it.
  m.Lookup("tool/x/0/a.bin")->Pending = false;  // changes the entry in place
  EXPECT_FALSE(m.Entries[1].Pending);
}

TEST(ManifestTest, StoragePath) {
  ManifestEntry plain{"a/b.txt", {"t", "1"}, false, false};
  ManifestEntry packed{"a/b.txt", {"t", "1"}, false, true};
  EXPECT_EQ(plain.StoragePath(), "a/b.txt");
  EXPECT_EQ(packed.StoragePath(), "a/b.txt.zst");
}

TEST(ManifestTest, EncodesFieldsInOrderAndOmitsFalseFlags) {
  auto got = util::EncodeJSON(SampleManifest());
  ASSERT_TRUE(got.ok());
  // An invocation of 0 is written, unlike the two flags, which are left out when false.
  EXPECT_EQ(*got,
            R"({"entries":[{"path":"metadata.json","component_type":{"name":"metadata","schema_version":"1.0.0"}},)"
            R"({"path":"tool/x/0/a.bin","component_type":{"name":"x-data","schema_version":"2.1"},"pending":true,"compressed":true},)"
            R"({"path":"tool/x/0/part-*.parquet","component_type":{"name":"x-table","schema_version":"1.0"},"compressed":true}],)"
            R"("toolsUsed":[{"tool":"x","version":"1.2.3","invocation":0}]})");
}

TEST(ManifestTest, NeverFilledListsAreNullFilledOnesStayArrays) {
  Manifest m;
  EXPECT_EQ(*util::EncodeJSON(m), R"({"entries":null,"toolsUsed":null})");
  m.Entries.push_back({"a", {"t", "1"}, false, false});
  // Removing the last entry leaves a list that is empty but was filled once, so it is written as
  // [] and not as null. Only Reset brings the null back.
  m.Entries.erase(m.Entries.begin());
  EXPECT_EQ(*util::EncodeJSON(m), R"({"entries":[],"toolsUsed":null})");
  m.Entries.Reset();
  EXPECT_EQ(*util::EncodeJSON(m), R"({"entries":null,"toolsUsed":null})");
}

TEST(ManifestTest, GoldenFilesRoundTripByteForByte) {
  testing::TempDir dir;
  // The raw strings hold the escapes for "&", "<" and ">" literally, so the encoder must write
  // these characters escaped to match. The other two texts check that null and [] stay distinct
  // after a full read and write.
  const std::string goldens[] = {
      R"({"entries":[{"path":"metadata.json","component_type":{"name":"metadata","schema_version":"1.0.0"}},)"
      R"({"path":"tool/a\u0026b/0/\u003cx\u003e.bin","component_type":{"name":"x","schema_version":"1.0"},"compressed":true}],)"
      R"("toolsUsed":[{"tool":"a\u0026b","version":"2.0.0","invocation":3}]})",
      R"({"entries":null,"toolsUsed":null})",
      R"({"entries":[],"toolsUsed":[]})",
  };
  for (const auto& golden : goldens) {
    std::string path = dir.Write("manifest.json", golden);
    auto read = util::ReadJSONFile<Manifest>(path);
    ASSERT_TRUE(read.ok()) << read.error()->Text();
    ASSERT_EQ(util::WriteJSONFileAtomic(dir.Join("out.json"), *read, 0644), nullptr);
    auto bytes = util::ReadFileBytes(dir.Join("out.json"));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, golden);
  }
}

TEST(ManifestTest, ReadingIsLenient) {
  // Field names match in any case, unknown fields are skipped at both levels, and a null list
  // reads as an empty one. The missing flags and the missing tool list are no error either.
  auto m = util::DecodeJSON<Manifest>(
      R"({"ENTRIES":[{"Path":"a","Component_Type":{"NAME":"t","schema_version":"1"},"extra":1}],"TOOLSUSED":null,"unknown":{}})");
  ASSERT_TRUE(m.ok()) << m.error()->Text();
  ASSERT_EQ(m->Entries.size(), 1u);
  EXPECT_EQ(m->Entries[0].Path, "a");
  EXPECT_EQ(m->Entries[0].ComponentType, (ComponentType{"t", "1"}));
  EXPECT_TRUE(m->ToolsUsed.empty());
}

TEST(ManifestTest, ZeroByteFileIsAnEmptyManifest) {
  testing::TempDir dir;
  // An existing file of no bytes reads as a manifest without entries, while the next test shows
  // that an absent file is an error.
  auto m = util::ReadJSONFile<Manifest>(dir.Write("manifest.json", ""));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Entries.empty());
  EXPECT_TRUE(m->ToolsUsed.empty());
}

TEST(ManifestTest, MissingFileErrorIsNotExist) {
  testing::TempDir dir;
  auto m = util::ReadJSONFile<Manifest>(dir.Join("manifest.json"));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(util::IsNotExist(m.error()));
}

TEST(ManifestTest, BadInputIsAnError) {
  // Each text breaks one rule, so that a single failing line points to the check that was lost. No
  // value is converted to fit: neither "yes" to a flag nor 1.5 to an integer.
  const char* bad[] = {
      R"({"entries":[{"path":"a",)",                                        // truncated
      R"({"entries":{"path":"a"}})",                                        // object instead of list
      R"({"entries":[{"path":7}]})",                                        // path not text
      R"({"entries":[{"path":"a","component_type":"metadata"}]})",          // type not an object
      R"({"entries":[{"path":"a","pending":"yes"}]})",                      // flag not boolean
      R"({"toolsUsed":[{"tool":"x","invocation":1.5}]})",                   // fractional invocation
      R"([1,2])",                                                           // not an object
  };
  for (const char* text : bad) {
    auto m = util::DecodeJSON<Manifest>(text);
    EXPECT_FALSE(m.ok()) << text;
  }
}

}  // namespace
}  // namespace lumetra::cdf
