#pragma once
// How the files that a recipe run gathers reach the run: Collector over the
// run's collection state and transfer manager (used by the run's execution
// context), and RecipeFileCollector, the file collector and capability
// publisher of one engine locality of a tool integration.

#include <memory>
#include <string>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/transfer/transfermanager.h"
#include "quarv-engine/tool/engine.h"
#include "quarv-engine/tool/scripted/engineobject.h"

namespace lumetra::recipe {

class Collector {
 public:
  Collector(std::shared_ptr<recipe::CollectionState> state, std::shared_ptr<recipe::TransferManager> manager)
      : CollectionState(std::move(state)), TransferManager(std::move(manager)) {}

  // Registers the component with the run builder (before the run exists)
  // and gives where its file goes.
  std::string AddComponent(const cdf::ComponentType& type, const std::string& relative_path);
  // Hands a file of the target to the transfer manager. The remote path is
  // made absolute with the platform's rules (joined to `base_dir` when
  // relative; an empty base leaves it relative). The manifest path must stay
  // inside the run. Transfer failures are recorded by the manager; a
  // retrieval the manager no longer accepts is refused here.
  Error QueueFileRetrieval(const conductor::TargetPlatform& platform, AgentConnSupplier supplier,
                           const std::string& base_dir, const std::string& remote_path,
                           const std::string& manifest_relative_path, const cdf::ComponentType& type,
                           const tool::TransferOptions& options);
  // Registers the component in the run manifest, makes the entity
  // directories and gives the local path the caller writes to.
  Result<std::string> StoreComponent(const std::string& manifest_relative_path, const cdf::ComponentType& type);

  std::shared_ptr<recipe::CollectionState> CollectionState;
  std::shared_ptr<recipe::TransferManager> TransferManager;
};

class RecipeFileCollector final : public tool::FileCollector,
                                  public tool::CapabilityPublisher,
                                  public tool::scripted::ComponentPathProvider {
 public:
  RecipeFileCollector(std::shared_ptr<recipe::Collector> collector, conductor::TargetPlatform platform,
                      AgentConnSupplier supplier)
      : Collector(std::move(collector)), TargetPlatform(std::move(platform)), AgentSupplier(std::move(supplier)) {}

  Result<std::string> AddComponent(const std::string& entity_dir, const std::string& component_type,
                                   const std::string& file_name) override;
  Error QueueFileRetrieval(const std::string& entity_dir, const std::string& source_path,
                           const std::string& file_name, const std::string& component_type,
                           const tool::TransferOptions& options) override;
  // Writes through `write`, then registers; on any failure the file is
  // removed and nothing is registered.
  Error PublishCapabilityComponent(const std::string& entity_dir, const std::string& component_type,
                                   const std::string& file_name,
                                   const std::function<Error(const std::string& path)>& write) override;
  Result<std::string> ComponentPath(const std::string& entity_dir, const std::string& file_name) override;

  std::shared_ptr<recipe::Collector> Collector;
  conductor::TargetPlatform TargetPlatform;
  AgentConnSupplier AgentSupplier;
};

}  // namespace lumetra::recipe
