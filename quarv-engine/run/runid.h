#pragma once
// Run IDs: the name of a run's directory inside a runs directory.

#include <compare>
#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {

struct RunID {
  std::string Value;  // "value"

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);

  bool operator==(const RunID&) const = default;
  auto operator<=>(const RunID&) const = default;
};

// True when `value` has the form of the IDs the run store gives out: twelve
// lower-case hexadecimal digits. Every run ID that comes from outside the
// engine is checked against it before it names a directory, a lock or an
// archive.
bool IsRunIDForm(std::string_view value);

// Twelve "*": stands for "no run" where creating a run failed.
inline constexpr std::string_view kPlaceholderRunIDValue = "************";
RunID PlaceholderRunID();

// Where a run keeps the recipe it was recorded with.
extern const std::string kRecipeComponentPath;  // recipe/source/recipe.js
extern const std::string kRecipeVersionPath;    // recipe/version.json

// A random (version 4) UUID from the system's cryptographic source, in its
// 36-character lower-case text form (8-4-4-4-12); the source's failure is
// returned.
Result<std::string> TryNewUUIDv4();
// The same for callers without a failure path. The system source is not
// expected to fail; if it ever does the process is aborted rather than
// handing out predictable IDs.
std::string NewUUIDv4();

}  // namespace lumetra::run
