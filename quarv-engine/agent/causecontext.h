#pragma once
// Contexts that end with a reason. A context made by WithCancelCause records
// the error it was cancelled with; Cause reads it back, also from a child
// that ended because such a context ended.

#include <functional>
#include <utility>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::agent {

// Ends the context; a null cause reads as plain cancellation. Only the first
// call counts.
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// Null while `ctx` is live. Afterwards: the cause recorded by the nearest
// cause-carrying context on the way to the root that was cancelled with one,
// else ctx.Err().
Error Cause(const Context& ctx);

}  // namespace lumetra::agent
