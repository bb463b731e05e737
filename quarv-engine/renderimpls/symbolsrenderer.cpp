/*
 * Resolves where a run's symbols file may lie and has its three tables built for each run of the
 * session. Configure must come first, since the candidate paths and the manifest entries are both
 * derived from the stored configuration. Initialize then walks the session's entries and gives
 * LoadSymbolTables the run's model, the shared candidate list and a callback that turns a table
 * type into a registered table name. The first run that fails ends the load.
 */
#include "quarv-engine/renderimpls/symbolsrenderer.h"

#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/symboltables.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

namespace {
constexpr const char* kDefaultSymbols = "symbols.json";
constexpr const char* kDefaultEntity = "tool/drevik/0/";
constexpr const char* kTableVersion = "1.0.0";
}  // namespace

Error CorlithVavuzizSymbolsConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("symbols", Symbols)) return err;
  if (auto err = r.Get("legacy_symbols", LegacySymbols)) return err;
  return r.Get("entity", Entity);
}

Error CorlithVavuzizSymbolsRenderer::Configure(const render::Config& config) {
  // The whole configuration is kept besides the decoded one because outputEntryInfo needs it for
  // every manifest entry.
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::OutputSpec CorlithVavuzizSymbolsRenderer::GetOutputSpec() const {
  render::OutputSpec spec;
  for (const char* name : {"images", "symbols", "source_files"})
    spec.Ports.push_back(outputPort(name, render::CardinalityPerRun, name, kTableVersion));
  return spec;
}

render::ManifestEntryInfo CorlithVavuzizSymbolsRenderer::NewManifestEntryInfo(const std::string& component_type,
                                                                              std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, kTableVersion}, std::move(runs));
}

std::vector<std::string> CorlithVavuzizSymbolsRenderer::CandidatePaths() const {
  const std::string entity = specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;
  const std::string symbols = specificConfig_.Symbols.empty() ? kDefaultSymbols : specificConfig_.Symbols;
  std::vector<std::string> out = {util::JoinPath({entity, "output", symbols})};
  // The legacy name counts only beside a non-default symbols name. With "new.json" and "old.json"
  // both paths are tried in that order; with "old.json" as the legacy name alone, just
  // symbols.json is.
  if (symbols != kDefaultSymbols && !specificConfig_.LegacySymbols.empty())
    out.push_back(util::JoinPath({entity, "output", specificConfig_.LegacySymbols}));
  return out;
}

Error CorlithVavuzizSymbolsRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  auto db = session.Database();
  if (!db) return errors::New("session has no database");
  const auto candidates = CandidatePaths();
  for (const auto& entry : session.Content().Entries) {
    // Each call adds a manifest entry, so the loader must ask once per table. The callback refers
    // to the loop's entry and must not be kept beyond this iteration.
    TableNameFunc table_name = [&](const std::string& type) {
      return session.Manifest().AddEntry(NewManifestEntryInfo(type, {entry.ID}));
    };
    if (Error err = LoadSymbolTables(*db->Conn(), *entry.Model, candidates, table_name)) return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
