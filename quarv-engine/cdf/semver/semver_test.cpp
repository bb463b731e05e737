/*
 * Table-driven checks of version parsing, ordering, range membership, intersection and conflict
 * search. Small builders make the versions and ranges, and each table row holds an input with its
 * expected result, printed on failure by its text or name. Error texts are mostly compared in
 * full, so rewording a message in the parser means changing the rows here too. Parsing results are
 * asserted to be present, or absent, before their value or error is read in the table loops.
 */
#include "quarv-engine/cdf/semver/semver.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumetra::semver {
namespace {

SemVer V(int64_t a, int64_t b, int64_t c) { return SemVer{a, b, c}; }

// These builders name the bounds that are set; a maximum is exclusive unless the caller says
// otherwise.
VersionRange MinOnly(SemVer v) { return VersionRange{v, std::nullopt, false}; }
VersionRange MaxOnly(SemVer v, bool inclusive = false) { return VersionRange{std::nullopt, v, inclusive}; }
VersionRange Between(SemVer lo, SemVer hi, bool inclusive = false) { return VersionRange{lo, hi, inclusive}; }

TEST(ParseSemVerTest, AcceptedForms) {
  struct Case {
    std::string in;
    SemVer want;
  };
  // The rows cover what is dropped or tolerated: Unicode space around the text, a missing patch
  // number, suffixes and leading zeros. In "1.2.3+b-u-i-l-d" the dashes all follow the plus, so
  // the limit of one dash does not apply. The last row is the largest value a segment can hold.
  const Case cases[] = {
      {"1.2.3", V(1, 2, 3)},
      {"1.2", V(1, 2, 0)},
      {"  1.2  ", V(1, 2, 0)},
      {"\t1.2.3\n", V(1, 2, 3)},
      {"\xe3\x80\x80" "4.5.6\xc2\xa0", V(4, 5, 6)},  // ideographic and no-break spaces
      {"1.2.3-beta+build.5", V(1, 2, 3)},
      {"1.2.3+build-7", V(1, 2, 3)},
      {"1.2.3+b-u-i-l-d", V(1, 2, 3)},
      {"1.2-rc", V(1, 2, 0)},
      {"1.2.3-beta", V(1, 2, 3)},
      {"01.002.0003", V(1, 2, 3)},
      {"0.0.0", V(0, 0, 0)},
      {"9223372036854775807.0.1", V(std::numeric_limits<int64_t>::max(), 0, 1)},
  };
  for (const auto& c : cases) {
    auto got = ParseSemVer(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error()->Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseSemVerTest, ErrorsCarryExactTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Several inputs break more than one rule, so the rows also fix the order of the checks.
  // "1.2.3-a--b+c" has three dashes but is reported for the double one. "-1.2" has nothing before
  // its dash, leaving a single empty part, so it fails on the number of parts rather than as an
  // empty segment. "  7  " shows that the message quotes the trimmed text. The last row is one
  // above the largest segment value and must be refused, not wrapped.
  const Case cases[] = {
      {"", "empty version string"},
      {" \t\n", "empty version string"},
      {"\xe2\x80\x83", "empty version string"},  // em space only
      {"1.2.3-", "invalid semver: trailing - or +"},
      {"1.2.3+", "invalid semver: trailing - or +"},
      {"1.2.3+a+b", "invalid semver: multiple +"},
      {"1.2.3--x", "invalid semver: double -- in pre-release"},
      {"1.2.3-a--b+c", "invalid semver: double -- in pre-release"},
      {"1.2.3-a-b", "invalid semver: multiple - in pre-release"},
      {"1.2.3-rc-1+z", "invalid semver: multiple - in pre-release"},
      {"1.2.3.4", "invalid version \"1.2.3.4\" (want MAJOR.MINOR or MAJOR.MINOR.PATCH)"},
      {"1", "invalid version \"1\" (want MAJOR.MINOR or MAJOR.MINOR.PATCH)"},
      {"  7  ", "invalid version \"7\" (want MAJOR.MINOR or MAJOR.MINOR.PATCH)"},
      {"-1.2", "invalid version \"-1.2\" (want MAJOR.MINOR or MAJOR.MINOR.PATCH)"},
      {"1.", "empty version segment"},
      {"1..3", "empty version segment"},
      {".1.2", "empty version segment"},
      {"v1.2", "invalid numeric segment \"v1\""},
      {"1.x.3", "invalid numeric segment \"x\""},
      {"1.2.3 4", "invalid numeric segment \"3 4\""},
      {"1.2.9223372036854775808", "invalid numeric segment \"9223372036854775808\""},
  };
  for (const auto& c : cases) {
    auto got = ParseSemVer(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error()->Text(), c.want) << c.in;
  }
}

// The suffix is gone once parsing ends, so Cmp cannot see it and a pre-release equals its release.
TEST(ParseSemVerTest, SuffixTakesNoPartInComparison) {
  auto a = ParseSemVer("1.2.3-beta");
  auto b = ParseSemVer("1.2.3");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(Cmp(*a, *b), 0);
  EXPECT_EQ(a->String(), "1.2.3");
}

TEST(SemVerTest, StringAlwaysHasThreeParts) {
  EXPECT_EQ(ParseSemVer("1.2")->String(), "1.2.0");
  EXPECT_EQ(V(10, 0, 7).String(), "10.0.7");
}

TEST(SemVerTest, CmpOrdersMajorMinorPatchNumerically) {
  struct Case {
    SemVer a, b;
    int want;
  };
  // The rows show that the first differing part decides, so 2.0.0 is above 1.99.99, and that parts
  // compare as numbers: 1.2.0 is below 1.10.0, though as text "2" sorts after "10".
  const Case cases[] = {
      {V(1, 0, 0), V(1, 0, 0), 0},    {V(1, 0, 0), V(2, 0, 0), -1}, {V(2, 0, 0), V(1, 99, 99), 1},
      {V(1, 2, 0), V(1, 10, 0), -1},  {V(1, 2, 10), V(1, 2, 9), 1}, {V(0, 0, 1), V(0, 0, 0), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmp(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Swapping the arguments must flip the sign, which tests both outcomes of each comparison from
    // one row.
    EXPECT_EQ(Cmp(c.b, c.a), -c.want) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(SemVerTest, ReadsFromJSONString) {
  SemVer v;
  ASSERT_EQ(v.UnmarshalJSONValue(nlohmann::ordered_json("2.5")), nullptr);
  EXPECT_EQ(v, V(2, 5, 0));

  // The first segment of "2.x" parses and the second fails, so this would expose a reader that
  // stored parts as it went. The value must still be 2.5.0 from the read above.
  auto err = v.UnmarshalJSONValue(nlohmann::ordered_json("2.x"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "invalid numeric segment \"x\"");
  EXPECT_EQ(v, V(2, 5, 0)) << "a failed read leaves the value alone";

  // The message names the JSON type found, so only the part common to these four inputs is
  // matched.
  for (const auto& bad : {nlohmann::ordered_json(3), nlohmann::ordered_json(nullptr),
                          nlohmann::ordered_json::array(), nlohmann::ordered_json::object()}) {
    auto e = v.UnmarshalJSONValue(bad);
    ASSERT_NE(e, nullptr) << bad.dump();
    EXPECT_NE(e->Text().find("cannot unmarshal"), std::string::npos) << e->Text();
  }
}

TEST(InRangeTest, Table) {
  struct Case {
    VersionRange r;
    SemVer v;
    bool want;
  };
  // A range without bounds accepts every version, and Intersection's empty marker has that same
  // value. Code that uses an intersection must therefore ask IsEmptyMarker before InRange, or a
  // conflict would look like no restriction. The last two rows have equal bounds, where the
  // inclusive flag alone decides whether 1.0.0 belongs.
  const Case cases[] = {
      {VersionRange{}, V(0, 0, 0), true},
      {VersionRange{}, V(99, 99, 99), true},
      {MaxOnly(V(2, 0, 0)), V(2, 0, 0), false},
      {MaxOnly(V(2, 0, 0)), V(1, 99, 99), true},
      {MaxOnly(V(2, 0, 0), true), V(2, 0, 0), true},
      {MaxOnly(V(2, 0, 0), true), V(2, 0, 1), false},
      {MinOnly(V(1, 0, 0)), V(1, 0, 0), true},
      {MinOnly(V(1, 0, 0)), V(0, 99, 0), false},
      {Between(V(1, 0, 0), V(2, 0, 0)), V(1, 5, 0), true},
      {Between(V(1, 0, 0), V(2, 0, 0)), V(0, 9, 0), false},
      {Between(V(1, 0, 0), V(1, 0, 0)), V(1, 0, 0), false},  // holds no version
      {Between(V(1, 0, 0), V(1, 0, 0), true), V(1, 0, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(InRange(c.v, c.r), c.want) << c.r.String() << " " << c.v.String();
}

TEST(IntersectionTest, Table) {
  struct Case {
    std::string name;
    std::vector<VersionRange> in;
    std::optional<VersionRange> want;
  };
  // An absent result means nothing was restricted, while an empty VersionRange means a conflict,
  // so the rows keep the two apart. In the "no bounds" row the inclusive flag is set without a
  // maximum and has no effect. For "greatest min", 1.5.0 replaces 1.0.0 and then stays, because
  // 1.2.0 is not above it.
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"no bounds", {VersionRange{}, VersionRange{std::nullopt, std::nullopt, true}}, std::nullopt},
      {"min and max", {MinOnly(V(1, 0, 0)), MaxOnly(V(2, 0, 0))}, Between(V(1, 0, 0), V(2, 0, 0))},
      {"inverted", {MinOnly(V(3, 0, 0)), MaxOnly(V(2, 0, 0))}, VersionRange{}},
      {"greatest min", {MinOnly(V(1, 0, 0)), MinOnly(V(1, 5, 0)), MinOnly(V(1, 2, 0))}, MinOnly(V(1, 5, 0))},
      {"smallest max keeps its inclusivity",
       {MaxOnly(V(3, 0, 0), false), MaxOnly(V(2, 0, 0), true)},
       MaxOnly(V(2, 0, 0), true)},
      {"equal maxima keep the first (inclusive)",
       {MaxOnly(V(2, 0, 0), true), MaxOnly(V(2, 0, 0), false)},
       MaxOnly(V(2, 0, 0), true)},
      {"equal maxima keep the first (exclusive)",
       {MaxOnly(V(2, 0, 0), false), MaxOnly(V(2, 0, 0), true)},
       MaxOnly(V(2, 0, 0), false)},
      {"min equal to exclusive max is not the marker",
       {MinOnly(V(2, 0, 0)), MaxOnly(V(2, 0, 0))},
       Between(V(2, 0, 0), V(2, 0, 0))},
  };
  for (const auto& c : cases) {
    auto got = Intersection(c.in);
    // Presence is compared on its own first, since the contents can only be read when both sides
    // have a value.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.name << ": got " << got->String();
    }
  }
  auto inverted = Intersection({MinOnly(V(3, 0, 0)), MaxOnly(V(2, 0, 0))});
  ASSERT_TRUE(inverted.has_value());
  EXPECT_TRUE(inverted->IsEmptyMarker());
}

TEST(FindDisjointRangesTest, Table) {
  struct Case {
    std::string name;
    std::vector<VersionRange> in;
    std::pair<int, int> want;
  };
  // In "first range conflicts", the two later ranges agree, so position 0 is examined: < 1.0.0
  // fits with >= 0.5.0 but not with >= 2.0.0, giving {0, 2}. In "later inverted range", what
  // follows position 0 is already a conflict, so the search moves on and pairs position 1 with
  // itself.
  const Case cases[] = {
      {"empty list", {}, {-1, -1}},
      {"single sound range", {Between(V(1, 0, 0), V(2, 0, 0))}, {-1, -1}},
      {"compatible", {MinOnly(V(1, 0, 0)), MaxOnly(V(3, 0, 0)), Between(V(1, 5, 0), V(2, 0, 0))}, {-1, -1}},
      {"unconstrained", {VersionRange{}, VersionRange{}}, {-1, -1}},
      {"first range takes no part", {MinOnly(V(1, 0, 0)), MinOnly(V(3, 0, 0)), MaxOnly(V(2, 0, 0))}, {1, 2}},
      {"first range conflicts", {MaxOnly(V(1, 0, 0)), MinOnly(V(0, 5, 0)), MinOnly(V(2, 0, 0))}, {0, 2}},
      {"inverted by itself", {Between(V(3, 0, 0), V(2, 0, 0)), MinOnly(V(0, 1, 0))}, {0, 0}},
      {"later inverted range", {MinOnly(V(0, 1, 0)), Between(V(3, 0, 0), V(2, 0, 0))}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDisjointRanges(c.in), c.want) << c.name;
}

TEST(VersionRangeTest, StringForms) {
  struct Case {
    VersionRange r;
    std::string want;
  };
  // An inclusive flag without a maximum still prints "(any)", and both kinds of maximum print the
  // same, so the text cannot be used to tell ranges apart.
  const Case cases[] = {
      {VersionRange{}, "(any)"},
      {VersionRange{std::nullopt, std::nullopt, true}, "(any)"},
      {MaxOnly(V(2, 0, 0)), "< 2.0.0"},
      {MaxOnly(V(2, 0, 0), true), "< 2.0.0"},
      {MinOnly(V(1, 2, 0)), ">= 1.2.0"},
      {Between(V(1, 0, 0), V(2, 0, 0)), ">= 1.0.0, < 2.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want);
}

}  // namespace
}  // namespace lumetra::semver
