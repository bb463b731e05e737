/*
 * Keeps the manifest as a list of entries in insertion order and gives each added entry a table
 * name not yet in the list. Visible, hidden and temporary tables share one naming path,
 * addEntryInternal, and so one set of names. The returned name is the key for later lookups and
 * removal, which scan the list from the front.
 */
#include "quarv-engine/render/manifest.h"

namespace lumetra::render {

bool RendererIdentity::Equals(const RendererIdentity& other) const {
  return Index == other.Index && Name == other.Name && ID == other.ID;
}

// Works byte by byte and keeps the length: "a.b" becomes "a_b", and a multi-byte character becomes
// several underscores.
std::string SanitizeTableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::string Manifest::AddEntry(const ManifestEntryInfo& info) { return addEntryInternal(TableType::Visible, info); }

std::string Manifest::AddEntryHidden(const ManifestEntryInfo& info) {
  return addEntryInternal(TableType::Hidden, info);
}

std::string Manifest::AddTempTable() {
  ManifestEntryInfo info(cdf::ComponentType{kAnonymousComponentType, "0.0"}, RendererIdentity{0, std::nullopt, ""}, {},
                         false);
  return addEntryInternal(TableType::Temp, info);
}

std::string Manifest::addEntryInternal(TableType type, const ManifestEntryInfo& info) {
  const std::string base = SanitizeTableName(info.ComponentType().Name);
  // The count uses the unsanitised type name and is only a first guess. With x, x_1 and x_2,
  // removing x leaves a count of 2; x_2 is taken, so the new entry becomes x_3.
  size_t n = countEntriesByComponentType(info.ComponentType().Name);
  std::string name = n == 0 ? base : base + "_" + std::to_string(n);
  // Two entries must never share a table name: a removal can free a lower
  // count, and different component type names can sanitise alike.
  while (nameTaken(name)) name = base + "_" + std::to_string(++n);
  entries_.emplace_back(info, name, type);
  return name;
}

bool Manifest::nameTaken(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.TableName() == name) return true;
  return false;
}

size_t Manifest::countEntriesByComponentType(std::string_view name) const {
  size_t n = 0;
  for (const auto& e : entries_)
    if (e.Info().ComponentType().Name == name) ++n;
  return n;
}

Result<ManifestEntry> Manifest::GetEntry(std::string_view table_name) const {
  for (const auto& e : entries_)
    if (e.TableName() == table_name) return e;
  return errors::New("manifest entry not found");
}

std::vector<std::string> Manifest::TempTableNames() const {
  std::vector<std::string> names;
  for (const auto& e : entries_)
    if (e.IsTemp()) names.push_back(e.TableName());
  return names;
}

Error Manifest::RemoveEntry(std::string_view table_name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->TableName() == table_name) {
      // Erasing invalidates the iterator, so the loop must not go on from here.
      entries_.erase(it);
      return nullptr;
    }
  }
  return errors::New("manifest entry not found");
}

Result<cdf::ComponentType> Manifest::GetComponentTypeFromTable(std::string_view table_name) const {
  for (const auto& e : entries_)
    if (e.TableName() == table_name) return e.Info().ComponentType();
  return errors::New("table '" + std::string(table_name) + "' not found in manifest");
}

}  // namespace lumetra::render
