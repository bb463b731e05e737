/*
 * Parses widget configs into data sources, then resolves them against a session and hands each
 * result to its store, stopping at the first store error.
 */
#include "quarv-engine/render/widgets.h"

#include "quarv-engine/render/session.h"

namespace lumetra::render {

Result<WidgetSourcesMap> ParseWidgetDataSources(const std::vector<WidgetConfig>& widgets) {
  WidgetSourcesMap out;
  for (const auto& w : widgets) {
    // Skipped before parsing, so a malformed config without an identifier raises no error.
    if (!w.ID) continue;
    auto sources = ParseDataSourcesFromConfig(w.ConfigJSON);
    if (!sources.ok()) return sources.error();
    out[*w.ID] = std::move(sources).value();
  }
  return out;
}

Error ResolveWidgetDataSources(Session& session, const RendererList& renderers, const WidgetSourcesMap& parsed) {
  auto store = session.WidgetDataSources();
  if (!store) return errors::New("session has no widget data sources");
  for (const auto& [id, sources] : parsed) {
    std::optional<TableRefMap> refs;
    if (sources) {
      auto resolved = ResolveDataSources(session, *sources, renderers);
      if (resolved.ok()) refs = std::move(resolved).value();
    } else {
      // No sources gives an empty map, which stays distinct from the nullopt a failed resolve
      // leaves.
      refs = TableRefMap{};
    }
    if (auto err = store->AddDataSources(id, std::move(refs))) return err;
  }
  return nullptr;
}

}  // namespace lumetra::render
