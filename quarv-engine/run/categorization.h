#pragma once
// A run's user-editable categorization (categorization.json: a group name and
// tags) and run updates: ordered lists of operations on the categorization
// and on the host source-code paths, applied to one run or several.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/sourcepaths.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {

// The content of categorization.json: {"group":"...","tags":[...]}; tags are
// always written as an array.
struct RunCategorization {
  std::string Group;
  std::vector<std::string> Tags;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const RunCategorization&) const = default;
};


// Writes the record (an absent one as an empty one) atomically, mode 0600
// ("failed to write run categorization at %q: %w").
Error WriteRunCategorization(const std::string& path, const RunCategorization* categorization);
// The record of the file; a missing or zero-byte file gives an empty group and
// no tags ("failed to read run categorization at %q: %w" otherwise).
Result<RunCategorization> ReadRunCategorization(const std::string& path);

// Trimmed of Unicode white space; blank: engine.run.INVALID_GROUP {group}.
Result<std::string> normalizeRunGroup(std::string_view group);
// Each tag trimmed, later duplicates dropped; a blank tag:
// engine.run.INVALID_TAGS {tags}.
Result<std::vector<std::string>> normalizeRunTags(const std::vector<std::string>& tags);

// ---- run updates ----

struct SetRunGroup {
  std::string Group;
};
struct ClearRunGroup {};
struct SetRunTags {
  std::vector<std::string> Tags;
};
struct AddRunTags {
  std::vector<std::string> Tags;
};
struct RemoveRunTags {
  std::vector<std::string> Tags;
};
struct ClearRunTags {};
struct SetHostSourceCodePaths {
  HostSourceCodePath HostSourceCodePaths;
};
struct ClearHostSourceCodePaths {};

// One operation of a run update. An empty optional stands for an absent
// operation, which normalisation refuses.
using RunUpdateOperation = std::variant<SetRunGroup, ClearRunGroup, SetRunTags, AddRunTags, RemoveRunTags,
                                        ClearRunTags, SetHostSourceCodePaths, ClearHostSourceCodePaths>;

struct RunUpdate {
  std::vector<std::optional<RunUpdateOperation>> Operations;

  bool IsEmpty() const { return Operations.empty(); }
  // A validated, normalised copy (same length and order), or the first
  // failure: engine.run.INVALID_GROUP, INVALID_TAGS or INVALID_UPDATE.
  Result<RunUpdate> Normalize() const;
};

// Trims Unicode white space (the ASCII blanks, U+0085, U+00A0 and the other
// space separators) from both ends.
std::string TrimUnicodeSpace(std::string_view text);

}  // namespace lumetra::run
