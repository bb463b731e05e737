#pragma once
// The log renderer: every text and JSON log component of a run, found in the
// entities its filter selects, becomes rows of one `log` table per run
// (timestamp, severity, message, source component). One odd line never
// fails the whole log: a timestamp that does not fit the format becomes
// NULL, and a line that is not JSON is kept as its own message.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct LogRendererConfig {
  // Glob over the run's entity directories ("**" when empty).
  std::string EntityFilter;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("entity_filter", EntityFilter); }
};

class LogRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "Log"; }
  std::string Version() const override { return "0.2"; }

  // The configured entity filter, or "**".
  std::string EntityFilter() const;
  // The entry of one of the renderer's tables: that component type with
  // schema version "0.2", the renderer's identity, the runs, not pending.
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type,
                                                 std::vector<run::RunID> runs) const;

 private:
  render::Config config;
  LogRendererConfig specificConfig;
};

}  // namespace lumetra::renderimpls
