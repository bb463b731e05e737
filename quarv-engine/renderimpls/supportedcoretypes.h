#pragma once
// The supported-core-types renderer: a run's table of target CPUs reduced
// to the cores whose CPU model has a telemetry document, one table per run.

#include <optional>
#include <string>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

class SupportedCoreTypesRenderer final : public render::Renderer {
 public:
  // Keeps the configuration; its text is not read.
  Error Configure(const render::Config& c) override {
    config = c;
    return nullptr;
  }
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "SupportedCoreTypes"; }
  std::string Version() const override { return "0.1.0"; }

 private:
  render::Config config;
};

// Creates `output` from `input` with the cores of supported CPU models.
Error createSupportedCoreTypesTable(const Context& ctx, render::sql::Conn& conn, const std::string& input,
                                    const std::string& output);

}  // namespace lumetra::renderimpls
