#pragma once
// Turning a job's recipe context into a new run directory: run id,
// metadata.json, categorization.json, the preserved recipe script, the host
// source-code paths and the components that target-information collection
// will write, all under the run's lease.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {
class RunCollection;
}

namespace lumetra::recipe {

// One file that target-information collection writes into the run.
struct CollectorOutput {
  std::string Filename;
  cdf::ComponentType ComponentType;
};

// The outputs of one collector, stored under "collector/<Name>/".
struct TargetCollectorOutputs {
  std::string Name;
  std::vector<CollectorOutput> Outputs;
};

struct TargetInfoCollector {
  // Local paths of the registered outputs, in registration order.
  std::vector<std::string> TargetCollectionPath;
  TargetCollectorOutputs TargetCollectorOutput;
};

// recipe/version.json: {"version": <recipe version>}.
struct RecipeVersion {
  std::string Version;
  util::OrderedJSON ToJSON() const;
};

// The run of one job as it is assembled and recorded.
struct CollectionState {
  // The run being assembled. The manifest updater works on this very
  // object, so it is shared and never replaced, only assigned to.
  std::shared_ptr<run::RunBuilder> RunBuilder = std::make_shared<run::RunBuilder>();
  std::shared_ptr<run::RunManifestUpdater> RunManifestUpdater;
  std::shared_ptr<run::RunMetadataUpdater> RunMetadataUpdater;
  recipe::TargetInfoCollector TargetInfoCollector;

  struct Created {
    run::RunID ID;
    run::ReleaseFunc Release;  // the run's lease; null on failure
    Error Err;
  };
  // Creates the run directory from `rc` and leases the run; `notifier`
  // becomes the metadata updater's notifier. On failure the placeholder
  // run id and no release function; a lease taken is released first.
  Created CreateRun(const Context& ctx, const std::shared_ptr<const run::RunCollection>& runs, const RecipeCtx& rc,
                    std::shared_ptr<run::MetadataUpdateNotifier> notifier);

  // Registers every collector output with the run builder at
  // "collector/<collector name>/<file name>" and records its local path.
  void ConfigureCollectorRunBuilder();
};

// Copies the recipe script into the run (recipe/source/recipe.js, component
// ("recipe", APIVersion)) and writes recipe/version.json (("version",
// "1.0.0")), both registered with the state's run builder.
Error preserveRecipeInRun(CollectionState& state, const std::string& recipe_path, const RecipeMetadata& metadata);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character.
std::string UTF8Prefix(std::string_view text, size_t max_bytes);

}  // namespace lumetra::recipe
