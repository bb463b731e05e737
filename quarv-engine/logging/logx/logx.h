#pragma once
// Loggers carried by call contexts. A service handler stores the call's
// logger (with its request fields such as rpcID, method and client) in the
// call's context, a recipe job its run's logger; code further down asks the
// context for the logger to use.
//
//   ctx = logx::WithLogger(ctx, logx::FromContext(ctx).WithFields(fields));
//   ...
//   logx::FromContext(ctx).Info("render started");

#include <functional>
#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::logx {

// The context key under which a logger is stored.
const std::string& LoggerKey();

// A context carrying `logger`.
Context WithLogger(const Context& parent, logging::FieldLogger logger);
Context WithLogger(const Context& parent, std::shared_ptr<const logging::Logger> logger);

// A context whose logger is the one of `parent` (its fields kept) with
// `mask` applied to every entry; `parent` itself when `mask` is null.
Context WithTextMask(const Context& parent, std::function<std::string(std::string)> mask);

// The logger stored in the context, else the default logger (the process
// logger). A null context counts as one without a logger.
logging::FieldLogger FromContext(const Context* ctx);
logging::FieldLogger FromContext(const Context& ctx);

// The process logger, as recorded when this package was first used.
std::shared_ptr<logging::Logger> DefaultLogger();

// A new logger that logs like the process logger does now (its formatter,
// level and output, copied; later changes of the process logger do not reach
// it) and also passes every entry of the hook's levels to `hook`.
std::shared_ptr<logging::Logger> HookAwareLogger(std::shared_ptr<logging::Hook> hook);

}  // namespace lumetra::logx
