/*
 * Translates current tool output paths and tool names back to an older layout by undoing declared
 * changes. MigratePath and MigrateToolName sort a copy of the migrations newest first and pass the
 * running value through each one once, recording every value produced to detect cycles. For paths,
 * each step splits the text into parts, changes one part if the migration matches, and joins the
 * parts again. Migrations that don't match leave the value as it is.
 */
#include "quarv-engine/cdf/migration.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::cdf {
namespace {

constexpr std::string_view kToolPrefix = "tool/";

// A signed 64-bit decimal integer: optional sign, then digits, in range.
bool IsInt64Text(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Checking the characters first matters because strtoll would accept leading spaces and ignore
  // trailing text. An empty text or a lone sign is refused.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // strtoll needs a terminated string, which a string_view doesn't promise.
  std::string text(s);
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
  // otherwise be taken for this call's. 99999999999999999999 ends up here as out of range.
  errno = 0;
  std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// Newest first; ties keep their order.
std::vector<PathMigration> SortedByVersionDesc(const std::vector<PathMigration>& migrations) {
  std::vector<PathMigration> sorted = migrations;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PathMigration& a, const PathMigration& b) {
    // Equal versions must compare false both ways, as the sort requires; using >= would break
    // that.
    return semver::Cmp(MigrationVersion(a), MigrationVersion(b)) > 0;
  });
  return sorted;
}

}  // namespace

const semver::SemVer& MigrationVersion(const PathMigration& m) {
  // The explicit reference return type avoids a copy, which would leave the outer function
  // returning a dangling reference. The result is valid only as long as `m` is.
  return std::visit([](const auto& v) -> const semver::SemVer& { return v.Ver; }, m);
}

std::optional<PathMigration> PathMigrationFromDeclaration(std::string_view type, std::string_view from,
                                                          std::string_view to, std::string_view version,
                                                          std::string_view old_suffix, std::string_view new_suffix) {
  auto ver = semver::ParseSemVer(version);
  if (!ver.ok()) return std::nullopt;
  if (type == kRenameToolMigrationType) {
    return ToolNameMigration{std::string(type), std::string(from), std::string(to), *ver};
  }
  if (type == kSuffixRewriteMigrationType) {
    return ToolPathSuffixMigration{std::string(type), std::string(from), *ver, std::string(old_suffix),
                                   std::string(new_suffix)};
  }
  if (type == kMissingInvocationMigrationType) {
    return ToolInvocationMigration{std::string(type), std::string(from), *ver};
  }
  return std::nullopt;
}

namespace migration_detail {

std::optional<PathParts> ParsePathParts(std::string_view path) {
  if (path.substr(0, kToolPrefix.size()) != kToolPrefix) return std::nullopt;
  std::string_view rest = path.substr(kToolPrefix.size());
  size_t first = rest.find('/');
  if (first == std::string_view::npos) return PathParts{std::string(rest), "", ""};
  std::string_view tool = rest.substr(0, first);
  std::string_view after = rest.substr(first + 1);
  size_t second = after.find('/');
  // With no second slash, substr takes everything up to the end.
  std::string_view second_part = after.substr(0, second);
  bool numeric = IsInt64Text(second_part);
  if (second == std::string_view::npos) {
    if (numeric) return PathParts{std::string(tool), std::string(second_part), ""};
    return PathParts{std::string(tool), "", std::string(second_part)};
  }
  // A deeper path needs a number in second place: "tool/x/0/a/b" splits into x, 0 and "a/b", while
  // "tool/x/abc/def" is absent here and left to the other parser.
  if (!numeric) return std::nullopt;
  return PathParts{std::string(tool), std::string(second_part), std::string(after.substr(second + 1))};
}

// Takes everything below the tool as suffix, with no look for a number, so "tool/x/abc/def/g"
// gives x and "abc/def/g".
std::optional<PathParts> ParseMissingInvocationPathParts(std::string_view path) {
  if (path.substr(0, kToolPrefix.size()) != kToolPrefix) return std::nullopt;
  std::string_view rest = path.substr(kToolPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return PathParts{std::string(rest), "", ""};
  return PathParts{std::string(rest.substr(0, slash)), "", std::string(rest.substr(slash + 1))};
}

// Empty parts are dropped together with their slash, so no double or trailing slash arises from
// them.
std::string BuildPath(const PathParts& parts) {
  std::string out = std::string(kToolPrefix) + parts.Tool;
  if (!parts.Invocation.empty()) out += "/" + parts.Invocation;
  if (!parts.Suffix.empty()) out += "/" + parts.Suffix;
  return out;
}

std::optional<std::string> RewriteViaMigration(std::string_view path, const PathMigration& m) {
  auto parts = ParsePathParts(path);
  if (!parts) {
    // Dropping an invocation needs one to be present, and the fallback parser never yields one.
    if (std::holds_alternative<ToolInvocationMigration>(m)) return std::nullopt;
    parts = ParseMissingInvocationPathParts(path);
    if (!parts) return std::nullopt;
  }
  if (const auto* rename = std::get_if<ToolNameMigration>(&m)) {
    // Migrations are declared old to new but applied in reverse: the path must carry the new name
    // and receives the old one.
    if (parts->Tool != rename->To) return std::nullopt;
    parts->Tool = rename->From;
  } else if (const auto* suffix = std::get_if<ToolPathSuffixMigration>(&m)) {
    if (parts->Tool != suffix->From) return std::nullopt;
    // A starts-with test; a suffix shorter than NewSuffix compares unequal and is left alone.
    if (parts->Suffix.compare(0, suffix->NewSuffix.size(), suffix->NewSuffix) != 0) return std::nullopt;
    parts->Suffix = suffix->OldSuffix + parts->Suffix.substr(suffix->NewSuffix.size());
  } else {
    const auto& inv = std::get<ToolInvocationMigration>(m);
    // Only invocation 0 maps to the older layout: "tool/x/0/data" becomes "tool/x/data", while
    // "tool/x/1/data" doesn't apply.
    if (parts->Tool != inv.From || parts->Invocation != "0") return std::nullopt;
    parts->Invocation.clear();
  }
  return BuildPath(*parts);
}

}  // namespace migration_detail

Result<MigrationResult> MigratePath(std::string_view path, const std::vector<PathMigration>& migrations) {
  const std::string normalized = NormalizePath(path);
  std::set<std::string> seen{normalized};
  std::string current = normalized;
  // With a to b at 1.0.0 and b to c at 2.0.0, "tool/c/0/f" becomes "tool/b/0/f" and then
  // "tool/a/0/f". Oldest first would stop at b, since the 1.0.0 step would not match c.
  for (const auto& m : SortedByVersionDesc(migrations)) {
    auto next = migration_detail::RewriteViaMigration(current, m);
    // Must come before the cycle check: `current` is itself in `seen`, so a rename of x to x would
    // otherwise be reported as a cycle.
    if (!next || *next == current) continue;
    if (seen.count(*next)) {
      return errors::New("MigratePath: detected cycle rewriting " + util::QuoteText(current) + " to " +
                         util::QuoteText(*next) + "; stopping");
    }
    // Inserted before the move, which leaves the text in `next` unspecified.
    seen.insert(*next);
    current = std::move(*next);
  }
  if (current == normalized) return MigrationResult{};
  return MigrationResult{current, true};
}

Result<MigrationResult> MigrateToolName(std::string_view name, const std::vector<PathMigration>& migrations) {
  const std::string original(name);
  std::set<std::string> seen{original};
  std::string current = original;
  for (const auto& m : SortedByVersionDesc(migrations)) {
    const auto* rename = std::get_if<ToolNameMigration>(&m);
    // Other kinds are passed over, and a rename to itself is skipped here so that it isn't taken
    // for a cycle.
    if (!rename || current != rename->To || rename->From == rename->To) continue;
    if (seen.count(rename->From)) {
      return errors::New("MigrateToolName: detected cycle rewriting " + util::QuoteText(current) + " to " +
                         util::QuoteText(rename->From) + "; stopping");
    }
    seen.insert(rename->From);
    current = rename->From;
  }
  if (current == original) return MigrationResult{};
  return MigrationResult{current, true};
}

}  // namespace lumetra::cdf
