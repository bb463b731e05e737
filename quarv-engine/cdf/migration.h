#pragma once
// Path and tool-name migrations: tool integrations declare how the layout of
// their outputs changed between versions, and these functions translate a
// path or tool name of the current layout into the layout of an older run,
// undoing the newest change first.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::cdf {

// From Ver on, the tool formerly named From is named To.
struct ToolNameMigration {
  std::string Type;  // the declaration's type word; informational
  std::string From;
  std::string To;
  semver::SemVer Ver;
  bool operator==(const ToolNameMigration&) const = default;
};

// From Ver on, outputs of tool From whose path below the tool (and
// invocation) begins with OldSuffix begin with NewSuffix instead.
struct ToolPathSuffixMigration {
  std::string Type;
  std::string From;
  semver::SemVer Ver;
  std::string OldSuffix;
  std::string NewSuffix;
  bool operator==(const ToolPathSuffixMigration&) const = default;
};

// From Ver on, outputs of tool From lie in invocation directories; older runs
// stored them directly under the tool directory.
struct ToolInvocationMigration {
  std::string Type;
  std::string From;
  semver::SemVer Ver;
  bool operator==(const ToolInvocationMigration&) const = default;
};

// The closed set of path migrations.
using PathMigration = std::variant<ToolNameMigration, ToolPathSuffixMigration, ToolInvocationMigration>;

// The tool version that introduced the change.
const semver::SemVer& MigrationVersion(const PathMigration& m);

// Type words of migration declarations.
inline constexpr const char* kRenameToolMigrationType = "renameTool";
inline constexpr const char* kSuffixRewriteMigrationType = "suffixRewrite";
inline constexpr const char* kMissingInvocationMigrationType = "missingInvocation";

// Builds the migration of a declaration by its type word; absent for an
// unknown type word or a version that does not parse.
std::optional<PathMigration> PathMigrationFromDeclaration(std::string_view type, std::string_view from,
                                                          std::string_view to, std::string_view version,
                                                          std::string_view old_suffix, std::string_view new_suffix);

// A rewritten path or name; `changed` false (and `value` empty) when the
// input came through unchanged.
struct MigrationResult {
  std::string value;
  bool changed = false;
};

// Normalises the path, then applies each migration once, newest version
// first. A rewrite back to a path already produced in this call fails with
// "MigratePath: detected cycle rewriting %q to %q; stopping".
Result<MigrationResult> MigratePath(std::string_view path, const std::vector<PathMigration>& migrations);

// The same over the tool-name migrations only, on the name as given.
Result<MigrationResult> MigrateToolName(std::string_view name, const std::vector<PathMigration>& migrations);

// A tool output path taken apart: "tool/<Tool>[/<Invocation>][/<Suffix>]".
struct PathParts {
  std::string Tool;
  std::string Invocation;
  std::string Suffix;
  bool operator==(const PathParts&) const = default;
};

namespace migration_detail {
// The steps of a rewrite, exposed for testing.
std::optional<PathParts> ParsePathParts(std::string_view path);
std::optional<PathParts> ParseMissingInvocationPathParts(std::string_view path);
std::string BuildPath(const PathParts& parts);
// The rewritten path, or absent when the migration does not apply.
std::optional<std::string> RewriteViaMigration(std::string_view path, const PathMigration& m);
}  // namespace migration_detail

}  // namespace lumetra::cdf
