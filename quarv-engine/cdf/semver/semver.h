#pragma once
// Three-part versions (MAJOR.MINOR.PATCH) and ranges of them. Used for the
// schema versions of run components, the versions at which path migrations
// took effect, engine versions of runs and recipe compatibility ranges.
// Pure values: no state, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace lumetra::semver {

struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // "%d.%d.%d", always three parts.
  std::string String() const;

  // JSON reading: the value must be a string, which is parsed with
  // ParseSemVer. There is deliberately no JSON writer.
  Error UnmarshalJSONValue(const nlohmann::ordered_json& value);

  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR" or "MAJOR.MINOR.PATCH" with an optional pre-release
// ("-x") and build ("+y") suffix, which is validated and then dropped.
// Surrounding Unicode white space is ignored.
Result<SemVer> ParseSemVer(std::string_view text);

// -1, 0 or 1 comparing major, then minor, then patch.
int Cmp(const SemVer& a, const SemVer& b);

// A set of versions: [Min, Max) or [Min, Max] with either bound optional.
// The value with neither bound and InclusiveMax false doubles as the "no
// version in common" answer of Intersection.
struct VersionRange {
  std::optional<SemVer> Min;
  std::optional<SemVer> Max;
  bool InclusiveMax = false;

  // ">= a.b.c, < x.y.z"; either part alone; "(any)" without bounds. An
  // inclusive maximum is printed with "<" as well.
  std::string String() const;

  // True for the empty marker returned by Intersection (neither bound,
  // InclusiveMax false).
  bool IsEmptyMarker() const { return !Min && !Max && !InclusiveMax; }

  bool operator==(const VersionRange&) const = default;
};

bool InRange(const SemVer& v, const VersionRange& r);

// What all the ranges have in common. Absent for an empty list or when no
// range has any bound; the empty marker when the greatest minimum exceeds the
// smallest maximum.
std::optional<VersionRange> Intersection(const std::vector<VersionRange>& ranges);

// Two positions (i <= k) whose ranges have no version in common, the earliest
// range that takes part in the conflict first; {-1, -1} when the whole list
// is satisfiable or unconstrained.
std::pair<int, int> FindDisjointRanges(const std::vector<VersionRange>& ranges);

}  // namespace lumetra::semver
