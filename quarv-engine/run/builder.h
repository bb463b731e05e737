#pragma once
// A run under construction: the entities (directories), components (typed
// files) and tool outputs that the run will hold, kept in memory. A builder
// is a plain value: it takes no locks and never touches the file system.
// The run collection hands out a builder for a fresh run ID and creates the
// run directory from it; once the run records, a RunManifestUpdater wraps
// the builder and keeps manifest.json equal to it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/nullable_list.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::run {

struct ComponentFlags {
  // Registered, but the file is not in place yet (a transfer is outstanding).
  bool Pending = false;
  // Stored Zstandard-compressed under the path plus ".zst".
  bool Compressed = false;
};

// A component of a builder. RelativePath is the normalised logical path
// (never with ".zst"); AbsolutePath is the file on disk (with ".zst" when
// compressed).
struct BuilderComponent : cdf::Component {
  bool Pending = false;
  bool operator==(const BuilderComponent&) const = default;
};

class RunBuilder;

// Writes what a builder describes into its run directory.
class RunWriter {
 public:
  virtual ~RunWriter() = default;
  // Creates the directory of every entity of the builder.
  virtual Error WriteEntityDirs(const RunBuilder& builder) = 0;
  // Replaces the run's manifest.json with the builder's components and tool
  // outputs.
  virtual Error WriteManifest(const RunBuilder& builder) = 0;
};

// What code needs that only adds components to a run under construction.
class ComponentAdder {
 public:
  virtual ~ComponentAdder() = default;
  virtual std::string AddComponent(const cdf::ComponentType& type, std::string_view path) = 0;
};

class RunBuilder final : public ComponentAdder {
 public:
  // An empty builder: no ID, no paths, and no lists at all (its manifest
  // has "entries": null).
  RunBuilder() = default;
  // A builder for a new run: empty entity and component lists, no tool
  // outputs yet ("toolsUsed": null until the first is added).
  RunBuilder(run::RunID id, std::string base_path, std::string run_path);

  const run::RunID& RunID() const { return run_id_; }
  // The run collection's primary runs directory.
  const std::string& BasePath() const { return base_path_; }
  // The run's directory (absolute).
  const std::string& RunPath() const { return run_path_; }

  // A copy with its own lists holding the same elements. (Copying a builder
  // does the same.)
  RunBuilder Clone() const { return *this; }

  // The first 16 bytes of the prefix (all of it when shorter), "_", and the
  // last 3 bytes of the run ID (the whole ID when it is that short).
  std::string GenerateRunName(std::string_view prefix) const;

  // Adds the normalised directory and each of its ancestors as entities, in
  // order, up to the first segment holding "*", "?" or "[" (exclusive).
  void AddEntity(std::string_view dir);
  // True when an entity's path equals `path` exactly (case matters).
  bool ContainsEntity(std::string_view path) const;
  size_t EntityCount() const { return entities_.size(); }
  size_t ComponentCount() const { return components_.size(); }

  // AddComponentWithFlags with both flags clear.
  std::string AddComponent(const cdf::ComponentType& type, std::string_view path) override;
  // Appends a component with the normalised path (its directories become
  // entities) and returns the file the caller must write: the run
  // directory joined with the path, plus ".zst" when compressed. A
  // component with the same path is neither replaced nor merged.
  std::string AddComponentWithFlags(const cdf::ComponentType& type, std::string_view path, ComponentFlags flags);
  // Clears Pending of the first pending component with that path.
  void ClearPending(std::string_view path);
  // Removes the first component with that path.
  void RemoveComponent(std::string_view path);
  // Pending of the first component with that path; false when there is none.
  bool IsComponentPending(std::string_view path) const;
  // Appends a tool output (duplicates are kept).
  void AddToolOutput(std::string tool, std::string version, int64_t invocation);
  // Removes the first tool output with that tool and invocation, whatever
  // its version.
  void RemoveToolOutput(std::string_view tool, int64_t invocation);

  const std::vector<cdf::Entity>& Entities() const { return entities_; }
  std::vector<BuilderComponent> Components() const;
  const BuilderComponent& ComponentAt(size_t i) const { return components_[i]->component; }
  const cdf::NullableList<cdf::ToolUsed>& ToolsUsed() const { return tools_used_; }

  // The manifest describing the builder: one entry per component in order
  // (path, type, pending and compressed flags) and the tool outputs.
  cdf::Manifest Manifest() const;
  // The engine JSON encoding of Manifest(), byte for byte, assembled from
  // encodings of the components kept with them: cost proportional to the
  // output size rather than to building a JSON tree.
  std::string EncodeManifest() const;

  bool operator==(const RunBuilder& o) const;

 private:
  // Components are shared between copies and never changed in place: a
  // change replaces the element, so copies stay independent.
  struct Stored {
    BuilderComponent component;
    std::string json;  // the component's manifest entry, encoded
  };
  static std::shared_ptr<const Stored> MakeStored(BuilderComponent c);
  int FindFirst(std::string_view normalized, bool pending_only) const;

  run::RunID run_id_;
  std::string base_path_;
  std::string run_path_;
  std::vector<cdf::Entity> entities_;
  std::vector<std::shared_ptr<const Stored>> components_;
  // Positions in components_ by normalised path, ascending, so that lookups
  // by path cost the same however many components a run has.
  std::unordered_map<std::string, std::vector<size_t>> positions_;
  bool components_present_ = false;
  cdf::NullableList<cdf::ToolUsed> tools_used_;
};

}  // namespace lumetra::run
