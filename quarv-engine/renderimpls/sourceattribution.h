#pragma once
// The SourceCodeAttribution renderer: per run, the periodic samples of each
// source line in a table linked to the run's source-file table, and once per
// session the source_files_union view with the functions and macros that
// read source files from SQL.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/renderimpls/sourcecontentsql.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct SourceCodeAttributionConfig {
  std::string PeriodicSamples;  // "periodic-samples": empty: "sources-capture-periodic_sampling"
  std::string Entity;           // "entity": empty: "tool/drevik/0/"
  Error FromJSON(const util::JSONObjectReader& r);
};

// The run's target from its stored configuration; none when the run stored
// no target.
Result<target::TargetPtr> runTargetFromConfig(const util::OrderedJSON& config);

class SourceCodeAttributionRenderer final : public render::Renderer,
                                            public render::InitializeCompletionListener,
                                            public render::RendererCloser {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "SourceCodeAttribution"; }
  std::string Version() const override { return "1.0.0"; }
  // Records the locations of every run's source files, the only ones the
  // functions will read.
  void OnInitializeComplete(render::Session& session) override;
  void Close() override;

  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;
  // The run-relative path of the samples component.
  std::string SamplesPath() const;

 private:
  render::Config config_;
  SourceCodeAttributionConfig specificConfig_;
  std::shared_ptr<SourceContentFunctions> functions_;
};

}  // namespace lumetra::renderimpls
