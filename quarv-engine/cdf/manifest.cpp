/*
 * Converts the manifest and its entries to and from JSON and finds entries by path. Writing adds
 * the fields in a fixed order, and reading stops at the first field that fails. Lookup normalises
 * the path it is given but not the stored ones, so entries must be added with paths already
 * normalised.
 */
#include "quarv-engine/cdf/manifest.h"

#include <algorithm>

#include "quarv-engine/util/filepath.h"

namespace lumetra::cdf {

// Cleaning runs before backslashes are turned, so "a\..\b" becomes "a/../b" and its ".." stays.
// The slash trimming comes last to catch slashes that were backslashes: "tool\a\" gives "tool/a".
// The empty checks matter for "/", which is empty after the first trim.
std::string NormalizePath(std::string_view path) {
  std::string p = util::CleanPath(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string ManifestEntry::StoragePath() const { return Compressed ? Path + kCompressedSuffix : Path; }

util::OrderedJSON ManifestEntry::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["path"] = Path;
  j["component_type"] = ComponentType.ToJSON();
  if (Pending) j["pending"] = true;
  if (Compressed) j["compressed"] = true;
  return j;
}

Error ManifestEntry::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("path", Path)) return err;
  if (auto err = r.Get("component_type", ComponentType)) return err;
  if (auto err = r.Get("pending", Pending)) return err;
  return r.Get("compressed", Compressed);
}

util::OrderedJSON ToolUsed::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["tool"] = Tool;
  j["version"] = Version;
  j["invocation"] = Invocation;
  return j;
}

Error ToolUsed::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("tool", Tool)) return err;
  if (auto err = r.Get("version", Version)) return err;
  return r.Get("invocation", Invocation);
}

// Scans in order, so the first of duplicate entries wins. The pointer leads into Entries and must
// not be kept while that list changes.
ManifestEntry* Manifest::Lookup(std::string_view path) {
  std::string want = NormalizePath(path);
  for (auto& e : Entries) {
    if (e.Path == want) return &e;
  }
  return nullptr;
}

const ManifestEntry* Manifest::Lookup(std::string_view path) const {
  // The cast is sound because the other overload changes nothing itself.
  return const_cast<Manifest*>(this)->Lookup(path);
}

util::OrderedJSON Manifest::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["entries"] = Entries.ToJSON();
  j["toolsUsed"] = ToolsUsed.ToJSON();
  return j;
}

Error Manifest::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("entries", Entries)) return err;
  return r.Get("toolsUsed", ToolsUsed);
}

}  // namespace lumetra::cdf
