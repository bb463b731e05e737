/*
 * Puts a FieldLogger into a context as a std::any under one string key; FromContext casts it back
 * or falls back to the default logger. Storing and reading must agree on the exact type, so both
 * WithLogger overloads end in the same call. WithTextMask reads the current logger, derives a
 * masked one and stores that in a new context.
 */
#include "quarv-engine/logging/logx/logx.h"

#include <any>

namespace lumetra::logx {

const std::string& LoggerKey() {
  static const std::string key = "lumetra.logx.logger";
  return key;
}

std::shared_ptr<logging::Logger> DefaultLogger() {
  // Set on the first call and then kept, so a process logger replaced later is not seen here.
  static const std::shared_ptr<logging::Logger> def = logging::ProcessLogger();
  return def;
}

Context WithLogger(const Context& parent, logging::FieldLogger logger) {
  return Context::WithValue(parent, LoggerKey(), std::any(std::move(logger)));
}

Context WithLogger(const Context& parent, std::shared_ptr<const logging::Logger> logger) {
  return WithLogger(parent, logging::FieldLogger(std::move(logger), {}));
}

logging::FieldLogger FromContext(const Context* ctx) {
  if (ctx) {
    if (const std::any* v = ctx->Value(LoggerKey())) {
      if (const auto* l = std::any_cast<logging::FieldLogger>(v)) return *l;
    }
  }
  return logging::FieldLogger(DefaultLogger(), {});
}

logging::FieldLogger FromContext(const Context& ctx) { return FromContext(&ctx); }

Context WithTextMask(const Context& parent, std::function<std::string(std::string)> mask) {
  if (!mask) return parent;
  const logging::FieldLogger current = FromContext(parent);
  // A stored FieldLogger may hold no logger; the default one takes the mask then.
  std::shared_ptr<const logging::Logger> base = current.GetLogger() ? current.GetLogger() : DefaultLogger();
  return WithLogger(parent, logging::FieldLogger(base->WithTextMask(std::move(mask)), current.Data()));
}

std::shared_ptr<logging::Logger> HookAwareLogger(std::shared_ptr<logging::Hook> hook) {
  auto process = logging::ProcessLogger();
  auto logger = logging::Logger::Create(process->GetFormatter(), process->GetLevel(), logging::SnapshotProcessOutput());
  logger->AddHook(std::move(hook));
  return logger;
}

}  // namespace lumetra::logx
