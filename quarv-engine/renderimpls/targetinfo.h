#pragma once
// The target information renderer: the operating-system, cluster and CPU
// files that a run recorded of its target become three tables per run.

#include <optional>
#include <string>

#include "quarv-engine/render/renderer.h"

namespace lumetra::renderimpls {

class TargetInfoRenderer final : public render::Renderer {
 public:
  // Keeps the configuration; any text is accepted.
  Error Configure(const render::Config& c) override {
    config = c;
    return nullptr;
  }
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "TargetInfoRenderer"; }
  std::string Version() const override { return "0.2"; }

 private:
  render::Config config;
};

}  // namespace lumetra::renderimpls
