#pragma once
// manifest.json: the list of a run's components and of the tool invocations
// that contributed outputs, and the normalisation every component path goes
// through.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/nullable_list.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::cdf {

inline constexpr const char* kManifestFileName = "manifest.json";
inline constexpr const char* kCompressedSuffix = ".zst";

// Cleans a component path: lexical clean on "/" ("." dropped, "x/.." folded,
// leading ".." of a relative path kept, empty -> "."), then "\" -> "/", then
// one leading and one trailing "/" removed.
std::string NormalizePath(std::string_view path);

// One line of the manifest.
struct ManifestEntry {
  std::string Path;             // "path": normalised; may be a glob pattern
  cdf::ComponentType ComponentType;  // "component_type"
  bool Pending = false;         // "pending", left out when false
  bool Compressed = false;      // "compressed", left out when false

  // Path with ".zst" appended when Compressed.
  std::string StoragePath() const;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const ManifestEntry&) const = default;
};

// One tool invocation whose outputs live under "tool/<Tool>/<Invocation>".
struct ToolUsed {
  std::string Tool;        // "tool"
  std::string Version;     // "version"
  int64_t Invocation = 0;  // "invocation"

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const ToolUsed&) const = default;
};

struct Manifest {
  NullableList<ManifestEntry> Entries;  // "entries", in the order added
  NullableList<ToolUsed> ToolsUsed;     // "toolsUsed" (camel case), in the order added

  // The first entry whose Path equals NormalizePath(path) byte for byte;
  // null when there is none. Patterns get no special treatment.
  ManifestEntry* Lookup(std::string_view path);
  const ManifestEntry* Lookup(std::string_view path) const;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Manifest&) const = default;
};

}  // namespace lumetra::cdf
