#pragma once
// Run models: how everything that reads a stored run finds its components.
// A path is resolved by exact manifest entry, then through the run's path
// migrations, then on disk; manifest entries may be glob patterns (see
// util/glob.h) naming families of files; pending and compressed entries are
// honoured throughout. Nothing here writes to disk or takes locks.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/cdf/migration.h"
#include "quarv-engine/cdf/modelfs.h"
#include "quarv-engine/cdf/semver/semver.h"

namespace lumetra::cdf {

// A component together with its parsed schema version.
struct VersionedComponent {
  Component component;
  semver::SemVer version;
};

using ComponentPredicate = std::function<bool(const Component&)>;

// The read interface of a run model.
class ModelView {
 public:
  virtual ~ModelView() = default;

  virtual std::string BasePath() const = 0;
  // Components whose logical paths match the pattern, sorted by RelativePath.
  virtual Result<std::vector<Component>> FindComponents(std::string_view pattern) const = 0;
  // Directories of the run (the run directory itself as "") whose relative
  // paths match the pattern, in walk order.
  virtual Result<std::vector<Entity>> FindEntities(std::string_view pattern) const = 0;
  // A component for every file directly inside the entity, in name order.
  virtual Result<std::vector<Component>> ListEntityComponents(const Entity& entity) const = 0;
  virtual Result<std::vector<Component>> ListEntityComponentsByTypeName(const Entity& entity,
                                                                        std::string_view type_name) const = 0;
  virtual Result<std::vector<Component>> ListEntityComponentsMatching(const Entity& entity,
                                                                      const ComponentPredicate& keep) const = 0;
  virtual Metadata GetMetadata() const = 0;
  virtual std::vector<PathMigration> Migrations() const = 0;
  virtual Result<Component> ResolveComponent(std::string_view path) const = 0;
  virtual Result<Component> ResolveComponentByManifestPattern(std::string_view path) const = 0;
  virtual Result<VersionedComponent> ResolveComponentByPatternExpectTypeV(std::string_view path,
                                                                          std::string_view type_name,
                                                                          const semver::VersionRange& range) const = 0;
  virtual Result<Component> ResolveComponentExpectType(std::string_view path, const ComponentType& type) const = 0;
  virtual Result<VersionedComponent> ResolveComponentExpectTypeV(std::string_view path, std::string_view type_name,
                                                                 const semver::VersionRange& range) const = 0;
  virtual Result<Component> ResolveComponentExpectTypes(std::string_view path,
                                                        const std::vector<ComponentType>& types) const = 0;
};

// The model of one directory (a run or a render directory).
class OnDiskModel final : public ModelView {
 public:
  // A null manifest is replaced by an empty one. The manifest is shared
  // with the caller; the metadata is copied.
  OnDiskModel(std::string base_path, std::shared_ptr<Manifest> manifest, Metadata metadata);

  // The file system to read; null means the host's own.
  std::shared_ptr<const ModelFileSystem> FS;

  std::string BasePath() const override { return base_path_; }
  Result<std::vector<Component>> FindComponents(std::string_view pattern) const override;
  Result<std::vector<Entity>> FindEntities(std::string_view pattern) const override;
  Result<std::vector<Component>> ListEntityComponents(const Entity& entity) const override;
  Result<std::vector<Component>> ListEntityComponentsByTypeName(const Entity& entity,
                                                                std::string_view type_name) const override;
  Result<std::vector<Component>> ListEntityComponentsMatching(const Entity& entity,
                                                              const ComponentPredicate& keep) const override;
  Metadata GetMetadata() const override { return metadata_; }
  std::vector<PathMigration> Migrations() const override { return migrations_; }
  Result<Component> ResolveComponent(std::string_view path) const override;
  Result<Component> ResolveComponentByManifestPattern(std::string_view path) const override;
  Result<VersionedComponent> ResolveComponentByPatternExpectTypeV(std::string_view path, std::string_view type_name,
                                                                  const semver::VersionRange& range) const override;
  Result<Component> ResolveComponentExpectType(std::string_view path, const ComponentType& type) const override;
  Result<VersionedComponent> ResolveComponentExpectTypeV(std::string_view path, std::string_view type_name,
                                                         const semver::VersionRange& range) const override;
  Result<Component> ResolveComponentExpectTypes(std::string_view path,
                                                const std::vector<ComponentType>& types) const override;

  // A copy of the manifest's two lists.
  Manifest GetManifest() const { return *manifest_; }

  // In-memory changes; callers keep them apart from every other use of the
  // model.
  void AddEntry(ManifestEntry entry);
  void AddToolOutput(ToolUsed tool);
  void AddPathMigrations(const std::vector<PathMigration>& migrations);
  // Adds a ToolUsed (version `version`, invocation 0) for every tool that has
  // entries under "tool/<name>/" but is not listed yet, in entry order.
  void InjectLegacyToolOutputs(std::string_view version);

 private:
  const ModelFileSystem& Fs() const;
  Result<std::string> ResolveModelPath(std::string_view component_path) const;
  Result<std::string> ResolveManifestEntry(const ManifestEntry& entry) const;
  std::string LogicalPathFromStoredPath(const std::string& stored) const;
  Result<Component> ResolveStoredFile(const std::string& logical, const std::string& stored) const;
  Result<std::optional<Component>> FindPatternComponentByType(const std::string& path, const std::string& reported,
                                                              std::string_view type_name) const;

  std::string base_path_;
  std::shared_ptr<Manifest> manifest_;
  Metadata metadata_;
  std::vector<PathMigration> migrations_;
};

// A view stacked over another: the overlay answers first, the base fills in
// what the overlay does not have.
class OverlayModel final : public ModelView {
 public:
  OverlayModel(std::shared_ptr<const ModelView> base, std::shared_ptr<const ModelView> overlay);

  std::string BasePath() const override { return overlay_->BasePath(); }
  Result<std::vector<Component>> FindComponents(std::string_view pattern) const override;
  Result<std::vector<Entity>> FindEntities(std::string_view pattern) const override;
  Result<std::vector<Component>> ListEntityComponents(const Entity& entity) const override;
  Result<std::vector<Component>> ListEntityComponentsByTypeName(const Entity& entity,
                                                                std::string_view type_name) const override;
  Result<std::vector<Component>> ListEntityComponentsMatching(const Entity& entity,
                                                              const ComponentPredicate& keep) const override;
  Metadata GetMetadata() const override { return overlay_->GetMetadata(); }
  std::vector<PathMigration> Migrations() const override;
  Result<Component> ResolveComponent(std::string_view path) const override;
  Result<Component> ResolveComponentByManifestPattern(std::string_view path) const override;
  Result<VersionedComponent> ResolveComponentByPatternExpectTypeV(std::string_view path, std::string_view type_name,
                                                                  const semver::VersionRange& range) const override;
  Result<Component> ResolveComponentExpectType(std::string_view path, const ComponentType& type) const override;
  Result<VersionedComponent> ResolveComponentExpectTypeV(std::string_view path, std::string_view type_name,
                                                         const semver::VersionRange& range) const override;
  Result<Component> ResolveComponentExpectTypes(std::string_view path,
                                                const std::vector<ComponentType>& types) const override;

 private:
  std::shared_ptr<const ModelView> base_;
  std::shared_ptr<const ModelView> overlay_;
};

std::shared_ptr<OnDiskModel> NewOnDiskModel(std::string base_path, std::shared_ptr<Manifest> manifest,
                                            Metadata metadata);
std::shared_ptr<OverlayModel> NewOverlayModel(std::shared_ptr<const ModelView> base,
                                              std::shared_ptr<const ModelView> overlay);

}  // namespace lumetra::cdf
