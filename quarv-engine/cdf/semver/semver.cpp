/*
 * Parses versions, compares them and works out what several version ranges have in common.
 * ParseSemVer checks the suffixes first, then cuts them off and hands each dotted part to
 * ParseSegment, so the resulting value holds numbers only. Cmp supplies the ordering on which
 * InRange and Intersection rest, and FindDisjointRanges calls Intersection repeatedly to name a
 * conflicting pair. Bad text comes back as an error value, and a failed JSON read leaves its
 * target unchanged.
 */
#include "quarv-engine/cdf/semver/semver.h"

#include <limits>

#include "quarv-engine/util/quote/quote.h"

namespace lumetra::semver {
namespace {

// Accepts decimal digits only, so signs and inner spaces fail, while leading zeros are harmless:
// "002" gives 2.
Result<int64_t> ParseSegment(std::string_view part) {
  if (part.empty()) return errors::New("empty version segment");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return errors::New("invalid numeric segment " + util::QuoteText(part));
    int d = c - '0';
    // The test runs before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580, a next digit of 7 just fits the maximum, and 8 is refused.
    if (v > (kMax - d) / 10) return errors::New("invalid numeric segment " + util::QuoteText(part));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string SemVer::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Error SemVer::UnmarshalJSONValue(const nlohmann::ordered_json& value) {
  if (!value.is_string()) {
    return errors::New(std::string("json: cannot unmarshal ") + (value.is_null() ? "null" : value.type_name()) +
                       " into value of type string");
  }
  auto parsed = ParseSemVer(value.get_ref<const std::string&>());
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return nullptr;
}

Result<SemVer> ParseSemVer(std::string_view input) {
  std::string_view s = util::TrimUnicodeSpace(input);
  if (s.empty()) return errors::New("empty version string");
  if (s.back() == '-' || s.back() == '+') return errors::New("invalid semver: trailing - or +");

  size_t plus = s.find('+');
  if (plus != std::string_view::npos && s.find('+', plus + 1) != std::string_view::npos) {
    return errors::New("invalid semver: multiple +");
  }
  size_t dash = s.find('-');
  // A dash starts a pre-release only when it comes before the plus. In "1.2.3+build-7" it belongs
  // to the build text and is not checked.
  if (dash != std::string_view::npos && (plus == std::string_view::npos || dash < plus)) {
    size_t end = plus == std::string_view::npos ? s.size() : plus;
    // The slice includes the first dash, so "1.2.3--x" is caught here, ahead of the more general
    // count below.
    std::string_view pre = s.substr(dash, end - dash);
    if (pre.find("--") != std::string_view::npos) return errors::New("invalid semver: double -- in pre-release");
    size_t dashes = 0;
    for (char c : s.substr(0, end)) dashes += c == '-';
    if (dashes > 1) return errors::New("invalid semver: multiple - in pre-release");
  }

  std::string_view core = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string_view> parts;
  // An empty piece is kept rather than skipped: "1." yields "1" and "", passes the count check and
  // then fails in ParseSegment.
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) {
    return errors::New("invalid version " + util::QuoteText(s) + " (want MAJOR.MINOR or MAJOR.MINOR.PATCH)");
  }
  // The zeros supply the patch number when only two parts are given.
  int64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = ParseSegment(parts[i]);
    if (!n.ok()) return n.error();
    nums[i] = *n;
  }
  return SemVer{nums[0], nums[1], nums[2]};
}

int Cmp(const SemVer& a, const SemVer& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  return 0;
}

bool InRange(const SemVer& v, const VersionRange& r) {
  if (r.Min && Cmp(v, *r.Min) < 0) return false;
  if (!r.Max) return true;
  int c = Cmp(v, *r.Max);
  if (c > 0) return false;
  if (c == 0) return r.InclusiveMax;
  return true;
}

std::optional<VersionRange> Intersection(const std::vector<VersionRange>& ranges) {
  if (ranges.empty()) return std::nullopt;
  std::optional<SemVer> lo, hi;
  bool inclusive = false;
  for (const auto& r : ranges) {
    // The strict comparisons keep the earlier of two equal bounds, and a maximum always carries
    // its own inclusive flag with it.
    if (r.Min && (!lo || Cmp(*r.Min, *lo) > 0)) lo = r.Min;
    if (r.Max && (!hi || Cmp(*r.Max, *hi) < 0)) {
      hi = r.Max;
      inclusive = r.InclusiveMax;
    }
  }
  if (!lo && !hi) return std::nullopt;
  // Only a minimum above the maximum gives the marker; equal bounds are returned as a range.
  if (lo && hi && Cmp(*lo, *hi) > 0) return VersionRange{};
  return VersionRange{lo, hi, inclusive};
}

std::pair<int, int> FindDisjointRanges(const std::vector<VersionRange>& ranges) {
  auto all = Intersection(ranges);
  if (!all || !all->IsEmptyMarker()) return {-1, -1};
  const int n = static_cast<int>(ranges.size());
  for (int i = 0; i < n; ++i) {
    std::vector<VersionRange> rest(ranges.begin() + i + 1, ranges.end());
    auto later = Intersection(rest);
    // If the ranges after i already conflict among themselves, i is not needed for the conflict
    // and is passed over. For >= 1.0.0, >= 3.0.0, < 2.0.0 this skips 0, and the answer is {1, 2}.
    if (later && later->IsEmptyMarker()) continue;
    // k starts at i so that a range whose own minimum exceeds its maximum is reported as {i, i}.
    for (int k = i; k < n; ++k) {
      auto pair = Intersection({ranges[i], ranges[k]});
      if (pair && pair->IsEmptyMarker()) return {i, k};
    }
  }
  return {-1, -1};
}

std::string VersionRange::String() const {
  std::string out;
  if (Min) out = ">= " + Min->String();
  if (Max) {
    if (!out.empty()) out += ", ";
    out += "< " + Max->String();
  }
  return out.empty() ? "(any)" : out;
}

}  // namespace lumetra::semver
