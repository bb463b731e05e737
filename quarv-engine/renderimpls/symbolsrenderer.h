#pragma once
// The CorlithVavuzizSymbols renderer: for every run of the session, the
// source-file, image and symbol tables of the analyser's symbol list.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CorlithVavuzizSymbolsConfig {
  std::string Symbols;        // "symbols": file name; empty: "symbols.json"
  std::string LegacySymbols;  // "legacy_symbols": second name to try
  std::string Entity;         // "entity": empty: "tool/drevik/0/"
  Error FromJSON(const util::JSONObjectReader& r);
};

class CorlithVavuzizSymbolsRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CorlithVavuzizSymbols"; }
  std::string Version() const override { return "1.0.0"; }

  // The manifest information of an output table of this renderer.
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;
  // The run-relative paths tried for the symbols file, in order.
  std::vector<std::string> CandidatePaths() const;

 private:
  render::Config config_;
  CorlithVavuzizSymbolsConfig specificConfig_;
};

}  // namespace lumetra::renderimpls
