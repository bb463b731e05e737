#include "quarv-engine/cdf/semver/semver.h"

#include <limits>

#include "quarv-engine/cdf/semver/quote.h"

namespace lumetra::semver {
namespace {

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the UTF-8 white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;  // all spaces are below U+10000
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t r = b0 & (len == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if ((len == 2 && r < 0x80) || (len == 3 && r < 0x800)) return 0;
  return IsUnicodeSpace(r) ? len : 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Walk back over trailing characters: find the start byte of the last
  // character and test it.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    size_t n = SpaceAt(s, i);
    if (n == 0 || i + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

Result<int64_t> ParseSegment(std::string_view part) {
  if (part.empty()) return errors::New("empty version segment");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return errors::New("invalid numeric segment " + QuoteText(part));
    int d = c - '0';
    if (v > (kMax - d) / 10) return errors::New("invalid numeric segment " + QuoteText(part));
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
  std::string_view s = TrimUnicodeSpace(input);
  if (s.empty()) return errors::New("empty version string");
  if (s.back() == '-' || s.back() == '+') return errors::New("invalid semver: trailing - or +");

  size_t plus = s.find('+');
  if (plus != std::string_view::npos && s.find('+', plus + 1) != std::string_view::npos) {
    return errors::New("invalid semver: multiple +");
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos && (plus == std::string_view::npos || dash < plus)) {
    size_t end = plus == std::string_view::npos ? s.size() : plus;
    std::string_view pre = s.substr(dash, end - dash);
    if (pre.find("--") != std::string_view::npos) return errors::New("invalid semver: double -- in pre-release");
    size_t dashes = 0;
    for (char c : s.substr(0, end)) dashes += c == '-';
    if (dashes > 1) return errors::New("invalid semver: multiple - in pre-release");
  }

  std::string_view core = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) {
    return errors::New("invalid version " + QuoteText(s) + " (want MAJOR.MINOR or MAJOR.MINOR.PATCH)");
  }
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
    if (r.Min && (!lo || Cmp(*r.Min, *lo) > 0)) lo = r.Min;
    if (r.Max && (!hi || Cmp(*r.Max, *hi) < 0)) {
      hi = r.Max;
      inclusive = r.InclusiveMax;
    }
  }
  if (!lo && !hi) return std::nullopt;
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
    if (later && later->IsEmptyMarker()) continue;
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
