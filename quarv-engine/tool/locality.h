#pragma once
// The locality resolver of one tool-running call: the target locality it
// starts with, the host locality made on first request, and the clean-up of
// both, host first, once.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tool/engine.h"

namespace lumetra::tool {

using LocalityCleanup = std::function<void()>;

struct LocalityWithCleanup {
  EngineLocality Locality;
  LocalityCleanup Cleanup;
};

// Makes the host locality: connects the host, reads its platform and agent
// and builds the locality named "host".
using HostLocalityFactory = std::function<Result<LocalityWithCleanup>()>;

class engineLocalityResolver : public std::enable_shared_from_this<engineLocalityResolver> {
 public:
  // `resolveHost` may be null.
  engineLocalityResolver(EngineLocality target, LocalityCleanup targetCleanup, HostLocalityFactory resolveHost)
      : target_(std::move(target)), targetCleanup_(std::move(targetCleanup)), resolveHost_(std::move(resolveHost)) {}

  // "target", "host" (made on first request and kept), anything else
  // engine.tool.locality.UNSUPPORTED.
  Result<EngineLocality> Resolve(const std::string& name);
  // Host clean-up, then target clean-up; later calls do nothing.
  void Cleanup();

  // Resolve bound to this resolver.
  EngineLocalityResolver Resolver();

 private:
  EngineLocality target_;
  LocalityCleanup targetCleanup_;
  std::optional<EngineLocality> host_;
  LocalityCleanup hostCleanup_;
  HostLocalityFactory resolveHost_;
  std::mutex mu_;
  std::once_flag cleanupOnce_;
};

}  // namespace lumetra::tool
