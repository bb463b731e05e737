#pragma once
// The content of a render: the selected runs, each seen through an overlay
// that receives the render's outputs, with the output-path migrations that
// the installed tool integrations declare attached, and the directory the
// session database may read for it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/rerender.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::run {
class RunCollection;
}
namespace lumetra::tool {
struct Registry;
}

namespace lumetra::render {

// Loads the stored model of a run.
class RunLoader {
 public:
  virtual ~RunLoader() = default;
  virtual Result<std::shared_ptr<cdf::OnDiskModel>> LoadRun(const run::RunID& id) const = 0;
};

// Gives the render-file access of a run.
class RunRenderFSProvider {
 public:
  virtual ~RunRenderFSProvider() = default;
  virtual Result<run::RunRenderFS> NewRunRenderFS(const run::RunID& id) const = 0;
};

// Describes a stored run.
class RunDescriptionProvider {
 public:
  virtual ~RunDescriptionProvider() = default;
  virtual Result<run::RunDescription> RunDescription(const Context& ctx, const run::RunID& id) const = 0;
};

// The run collection seen through the three interfaces above.
class RunCollectionProvider final : public RunLoader, public RunRenderFSProvider, public RunDescriptionProvider {
 public:
  explicit RunCollectionProvider(std::shared_ptr<const run::RunCollection> collection)
      : collection_(std::move(collection)) {}
  Result<std::shared_ptr<cdf::OnDiskModel>> LoadRun(const run::RunID& id) const override;
  Result<run::RunRenderFS> NewRunRenderFS(const run::RunID& id) const override;
  Result<run::RunDescription> RunDescription(const Context& ctx, const run::RunID& id) const override;

 private:
  std::shared_ptr<const run::RunCollection> collection_;
};

// Gives the registry of the installed tool integrations (the package
// manager).
class ToolRegistryProvider {
 public:
  virtual ~ToolRegistryProvider() = default;
  virtual Result<tool::Registry> FindToolIntegrations() = 0;
};

// The directory of a run that its session's database may read: its base
// path, absolute and normalised.
Result<std::string> ExternalAccessRootOf(const run::RunID& id, const std::string& base_path);

struct ContentMapEntry {
  run::RunID ID;
  std::shared_ptr<const cdf::ModelView> Model;
  // Directories the session database may read for this run.
  std::vector<std::string> ExternalAccessRoots;
};

class ContentMap {
 public:
  std::vector<ContentMapEntry> Entries;

  bool Contains(const run::RunID& id) const { return IndexOf(id) >= 0; }
  // The first entry with the ID, or -1.
  int IndexOf(const run::RunID& id) const;
  // The entry at the index; none when out of range.
  const ContentMapEntry* FindByIndex(int index) const;
};

struct LoadedContent {
  std::shared_ptr<ContentMap> Content;
  std::shared_ptr<SessionRenderFSImpl> Rerender;
};

// The path migrations made from the tool integrations' declarations, in
// ascending version order; declarations of an unknown type or with a
// version that does not parse are skipped.
std::vector<cdf::PathMigration> MigrationsFromRegistry(const tool::Registry& registry);

// The migrations that apply to a run that recorded the given tools: for each
// tool, those of a later version than recorded whose source name is the
// tool's name at that point (a rename carries the name forward).
std::vector<cdf::PathMigration> SelectRunMigrations(const std::vector<cdf::ToolUsed>& tools_used,
                                                    const std::vector<cdf::PathMigration>& sorted);

// Loads the selected runs in order. `loader` must also be a
// RunRenderFSProvider; `registry` may be null.
Result<LoadedContent> LoadContent(const Context& ctx, const std::shared_ptr<const RunLoader>& loader,
                                  const std::vector<run::RunID>& ids,
                                  const std::shared_ptr<ToolRegistryProvider>& registry);

}  // namespace lumetra::render
