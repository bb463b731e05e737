#include "quarv-engine/tool/locality.h"

#include "quarv-engine/message/message.h"

namespace lumetra::tool {

Result<EngineLocality> engineLocalityResolver::Resolve(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  if (name == kTargetLocality) return target_;
  if (name == kHostLocality) {
    if (host_) return *host_;
    if (!resolveHost_) {
      return Error(message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                      errors::New("no host resolver provided")));
    }
    auto made = resolveHost_();
    if (!made.ok()) return made.error();
    host_ = made->Locality;
    hostCleanup_ = made->Cleanup;
    return *host_;
  }
  return Error(message::WithMetadata(message::New("engine.tool.locality.UNSUPPORTED"), {{"locality", name}}));
}

void engineLocalityResolver::Cleanup() {
  std::call_once(cleanupOnce_, [this] {
    LocalityCleanup host;
    {
      // The host's clean-up is read under the lock that guards its
      // resolution; it runs without it.
      std::lock_guard<std::mutex> lk(mu_);
      host = hostCleanup_;
    }
    if (host) host();
    if (targetCleanup_) targetCleanup_();
  });
}

EngineLocalityResolver engineLocalityResolver::Resolver() {
  std::weak_ptr<engineLocalityResolver> weak = weak_from_this();
  return [weak](const std::string& name) -> Result<EngineLocality> {
    auto self = weak.lock();
    if (!self) return Error(message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                               errors::New("locality resolver is gone")));
    return self->Resolve(name);
  };
}

}  // namespace lumetra::tool
