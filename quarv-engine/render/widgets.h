#pragma once
// The tables each widget of a render request shows, resolved once the
// session's renderers have run.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/datasource.h"
#include "quarv-engine/render/renderer.h"

namespace lumetra::render {

using WidgetSourcesMap = std::map<std::string, std::optional<DataSourcesMap>>;

// The data sources of every widget with an identifier (a later widget of
// the same identifier replaces an earlier one); the first parse error ends
// the call.
Result<WidgetSourcesMap> ParseWidgetDataSources(const std::vector<WidgetConfig>& widgets);

// Resolves each widget's sources and stores them in the session's
// WidgetDataSources; a widget whose sources do not resolve is stored with
// no map.
Error ResolveWidgetDataSources(Session& session, const RendererList& renderers, const WidgetSourcesMap& parsed);

}  // namespace lumetra::render
