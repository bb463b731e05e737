#pragma once
// Waiting for a recipe job on behalf of the client call that started it.

#include <utility>

#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/recipe/runtime/job.h"

namespace lumetra::grpcserver {

// The text of a stop or cancel command for a run without command state.
std::string MissingCommandStateText(const std::string& run_id);
// The text of a stop or cancel command that names no run.
inline constexpr const char* kNoRunIDText = "recipe command carries no run ID";

// Waits for the first of: the call's context ending, the job's result and,
// with `detach`, the job's phase-1 signal. Gives (true, the job's error)
// once the job has finished; (false, no error) when a detached run's
// required transfers are done and the run goes on; (false, the context's
// error) when the caller went away, after cancelling the job and waiting for
// it unless a detached run's required transfers were already done.
std::pair<bool, Error> awaitRecipeJob(const Context& call, const recipe::runtime::RecipeJob& job, bool detach);

}  // namespace lumetra::grpcserver
