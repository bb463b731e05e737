#pragma once
// Shared pieces of the renderer tests: a session that holds only content and
// a manifest, and a renderer whose ports and behaviour a test sets.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/session.h"

namespace lumetra::render::testing {

// Content and manifest only: enough for resolving and validating data
// sources.
class ManifestSession final : public Session {
 public:
  explicit ManifestSession(const std::vector<std::string>& runs = {}) {
    for (const auto& r : runs) content_.Entries.push_back(ContentMapEntry{run::RunID{r}, nullptr, {}});
  }
  void Close() override {}
  const ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return nullptr; }
  std::string DatabaseKey() const override { return ""; }
  std::string ID() const override { return "s0"; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<Hub> Reference() const override { return nullptr; }
  std::shared_ptr<SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return widgets_; }

 private:
  ContentMap content_;
  render::Manifest manifest_;
  std::shared_ptr<render::WidgetDataSources> widgets_ = NewWidgetDataSources();
};

inline PortSpec Port(std::string name, std::string type, Cardinality c = CardinalityOne, std::string version = "1.0") {
  return PortSpec{std::move(name), "", c, cdf::ComponentType{std::move(type), std::move(version)}};
}

// A renderer with set ports; Initialize runs `init` (nothing by default).
class PortRenderer : public Renderer {
 public:
  PortRenderer(std::string name, std::vector<PortSpec> in, std::vector<PortSpec> out)
      : name_(std::move(name)), in_{std::move(in)}, out_{std::move(out)} {}
  Error Configure(const Config& config) override {
    config_ = config;
    return configure_error;
  }
  InputSpec GetInputSpec() const override { return in_; }
  OutputSpec GetOutputSpec() const override { return out_; }
  Error Initialize(Session& session, const std::optional<TableRefMap>& inputs) override {
    ++initialized;
    seen_inputs = inputs;
    return init ? init(session, *this, inputs) : nullptr;
  }
  std::string Name() const override { return name_; }
  std::string Version() const override { return "1.0.0"; }

  const Config& config() const { return config_; }
  // The manifest entry info of this renderer for a table of `type`.
  ManifestEntryInfo Info(const std::string& type, std::vector<run::RunID> runs, const std::string& version = "1.0") const {
    return NewManifestEntryInfo(cdf::ComponentType{type, version}, config_.Identity, std::move(runs), false);
  }

  Error configure_error;
  std::function<Error(Session&, PortRenderer&, const std::optional<TableRefMap>&)> init;
  int initialized = 0;
  std::optional<TableRefMap> seen_inputs;

 private:
  std::string name_;
  InputSpec in_;
  OutputSpec out_;
  Config config_;
};

}  // namespace lumetra::render::testing
