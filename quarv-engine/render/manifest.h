#pragma once
// The render manifest of a session: the ordered record of the tables that
// exist, or are announced, in the session's schema. Renderers reserve a name
// here before they create a table, look up their inputs, and register
// temporary tables. Table names are unique within a manifest.
//
// The manifest has no lock: it changes only on the task that starts the
// session and is only read after the session is registered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::render {

// Who produced a table: the renderer's position in the request, its
// configured identifier (if any) and its type name.
struct RendererIdentity {
  int Index = 0;
  std::optional<std::string> ID;
  std::string Name;

  // Equal indexes and names, and identifiers both absent or both present and
  // equal.
  bool Equals(const RendererIdentity& other) const;
};

enum class TableType : int {
  Visible = 0,  // an output of the render, shown to clients
  Hidden = 1,   // an auxiliary table: queryable, not shown, not validated
  Temp = 2,     // dropped as soon as its renderer's initialisation returns
};

class ManifestEntryInfo {
 public:
  ManifestEntryInfo() = default;
  ManifestEntryInfo(cdf::ComponentType component_type, RendererIdentity identity,
                    std::vector<run::RunID> associated_content, bool pending)
      : componentType_(std::move(component_type)),
        rendererIdentity_(std::move(identity)),
        associatedContent_(std::move(associated_content)),
        pending_(pending) {}

  const cdf::ComponentType& ComponentType() const { return componentType_; }
  const render::RendererIdentity& RendererIdentity() const { return rendererIdentity_; }
  int RendererIndex() const { return rendererIdentity_.Index; }
  const std::vector<run::RunID>& AssociatedContent() const { return associatedContent_; }
  bool Pending() const { return pending_; }

 private:
  cdf::ComponentType componentType_;
  render::RendererIdentity rendererIdentity_;
  std::vector<run::RunID> associatedContent_;
  bool pending_ = false;
};

inline ManifestEntryInfo NewManifestEntryInfo(cdf::ComponentType component_type, RendererIdentity identity,
                                              std::vector<run::RunID> associated_content, bool pending) {
  return ManifestEntryInfo(std::move(component_type), std::move(identity), std::move(associated_content), pending);
}

class ManifestEntry {
 public:
  ManifestEntry() = default;
  ManifestEntry(ManifestEntryInfo info, std::string table_name, TableType type)
      : info_(std::move(info)), tableName_(std::move(table_name)), tableType_(type) {}

  const ManifestEntryInfo& Info() const { return info_; }
  ManifestEntryInfo& Info() { return info_; }
  const std::string& TableName() const { return tableName_; }
  render::TableType TableType() const { return tableType_; }
  bool IsHidden() const { return tableType_ == TableType::Hidden; }
  bool IsTemp() const { return tableType_ == TableType::Temp; }

 private:
  ManifestEntryInfo info_;
  std::string tableName_;
  render::TableType tableType_ = TableType::Visible;
};

// The component type of temporary tables.
inline constexpr const char* kAnonymousComponentType = "anonymous";

// The component type name with every byte that is not an ASCII letter,
// digit or underscore replaced by "_".
std::string SanitizeTableName(std::string_view name);

class Manifest {
 public:
  // Each adds an entry and returns its table name: the sanitised component
  // type name, followed by "_" and the number of entries of that component
  // type already present when there are any; when that name is held by
  // another entry, the next free number is taken.
  std::string AddEntry(const ManifestEntryInfo& info);
  std::string AddEntryHidden(const ManifestEntryInfo& info);
  // A temporary table of component type "anonymous".
  std::string AddTempTable();
  std::string addEntryInternal(TableType type, const ManifestEntryInfo& info);

  // A copy of the first entry of that name, or "manifest entry not found".
  Result<ManifestEntry> GetEntry(std::string_view table_name) const;
  // The entries themselves, in the order added.
  const std::vector<ManifestEntry>& Entries() const { return entries_; }
  std::vector<ManifestEntry>& Entries() { return entries_; }
  std::vector<std::string> TempTableNames() const;
  // Removes the first entry of that name, or "manifest entry not found".
  Error RemoveEntry(std::string_view table_name);
  // "table '<name>' not found in manifest" when unknown.
  Result<cdf::ComponentType> GetComponentTypeFromTable(std::string_view table_name) const;
  size_t countEntriesByComponentType(std::string_view name) const;

 private:
  bool nameTaken(std::string_view name) const;
  std::vector<ManifestEntry> entries_;
};

}  // namespace lumetra::render
