#pragma once
// What the renderers of this folder have in common: decoding their
// configuration text, the manifest entries of their output tables, their
// input and output ports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

// Decodes the configuration text into `out`; "failed to parse config '%s':
// <cause>" wrapping the decoder's error.
template <typename T>
Error decodeRendererConfig(const render::Config& config, T& out) {
  auto decoded = util::DecodeJSON<T>(config.JSON);
  if (!decoded.ok()) return errors::Wrap("failed to parse config '" + config.JSON + "'", decoded.error());
  out = std::move(decoded).value();
  return nullptr;
}

// The entry of a visible output table of the renderer, not pending.
inline render::ManifestEntryInfo outputEntryInfo(const render::Config& config, cdf::ComponentType type,
                                                 std::vector<run::RunID> runs) {
  return render::NewManifestEntryInfo(std::move(type), config.Identity, std::move(runs), false);
}

// Every run of the session, in content order.
inline std::vector<run::RunID> allRuns(const render::Session& session) {
  std::vector<run::RunID> out;
  for (const auto& e : session.Content().Entries) out.push_back(e.ID);
  return out;
}

// The tables given on an input port; null when the port has none.
inline const std::vector<render::TableRef>* inputTables(const std::optional<render::TableRefMap>& inputs,
                                                        const std::string& port) {
  if (!inputs) return nullptr;
  auto it = inputs->find(port);
  return it == inputs->end() ? nullptr : &it->second;
}

inline render::PortSpec outputPort(std::string name, render::Cardinality cardinality, std::string type,
                                   std::string version, std::string description = "") {
  return render::PortSpec{std::move(name), std::move(description), cardinality,
                          cdf::ComponentType{std::move(type), std::move(version)}};
}

}  // namespace lumetra::renderimpls
