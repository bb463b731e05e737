#pragma once
// The messages that describe a recipe to a client.

#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/run/descriptions.h"

namespace lumetra::grpcserver {

// "stable", "experimental" and "preview"; `invalid recipe status "<text>"`
// for any other text.
Result<quarv::RecipeStatus> RecipeStatusToProto(const std::string& status);

// The options a select or radio parameter is sent with: its computed list
// when one is present at `index` (even an empty one), else its own option
// items, else one item per plain option text with value and label equal.
std::vector<parameters::ParameterOption> optionItemsOrDefault(const std::vector<parameters::ParameterOption>& items,
                                                              const std::vector<std::string>& options, int index,
                                                              const parameters::ComputedOptions* computed);

// The description of `rcp`. Parameters and render parameters go to the
// position their Order names; when the orders do not number the positions
// exactly once they are sorted stably by Order instead. Render parameters
// only with `rerendering`. `options` may be null (nothing was computed).
Result<quarv::ParseRecipeResponse> RecipeInfoToProto(const recipe::Recipe& rcp, bool rerendering,
                                                     const std::vector<deploymentsupport::PlatformSupport>& platforms,
                                                     const recipe::ParameterOptions* options);

// The readiness verdict as the protocol sends it; unknown status and
// severity texts are logged and become WARNING and UNKNOWN.
quarv::RecipeReadyResponse convertReadyOutputToGRPC(const recipe::ReadyOutput& out);

// The stored run's description as the run handlers send it: its metadata
// only. A parameter value the protocol cannot carry gives
// common.UNKNOWN_ERROR.
Result<quarv::RunDescription> DescToProto(const run::RunDescription& desc);

}  // namespace lumetra::grpcserver
