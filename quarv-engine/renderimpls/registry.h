#pragma once
// The renderer registry: the one table from registry name to the factory of
// that renderer. The daemon makes one registry when it starts and hands it
// to every render session as the session's renderer factory. Names are
// compared exactly (case-sensitive). The registry never changes after
// NewRegistry and may be used by several tasks at once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/renderer.h"

namespace lumetra::renderimpls {

class RendererRegistry final : public render::RendererFactory {
 public:
  using Factory = std::function<std::shared_ptr<render::Renderer>()>;

  explicit RendererRegistry(std::map<std::string, Factory> entries) : entries_(std::move(entries)) {}

  // A new renderer in its zero state, independent of every other;
  // "unrecognized renderer name '<name>'" for a name not in the registry.
  Result<std::shared_ptr<render::Renderer>> NewRenderer(const std::string& name) override;
  // Every registry name once.
  std::vector<std::string> AvailableRendererNames() const;

 private:
  std::map<std::string, Factory> entries_;
};

// The registry of every renderer of the engine.
std::shared_ptr<RendererRegistry> NewRegistry();

}  // namespace lumetra::renderimpls
