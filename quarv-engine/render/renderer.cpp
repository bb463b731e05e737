/*
 * Small lookups over the records of a render request, plus the store of resolved tables by widget,
 * which accepts one map for a widget.
 */
#include "quarv-engine/render/renderer.h"

namespace lumetra::render {

std::string RendererConfig::GetDisplayID() const { return ID ? *ID : "undefined"; }

bool IsPending(const TableRefMap& m) {
  for (const auto& [name, refs] : m)
    for (const auto& r : refs)
      if (r.Pending) return true;
  return false;
}

const PortSpec* PortList::Get(const std::string& name) const {
  for (const auto& p : Ports)
    if (p.Name == name) return &p;
  return nullptr;
}

// Only a widget that already holds a map is refused; an entry stored without one can still be
// replaced by a later call.
Error WidgetDataSources::AddDataSources(const std::string& widget_id, std::optional<TableRefMap> sources) {
  auto it = sourcesByWidget_.find(widget_id);
  if (it != sourcesByWidget_.end() && it->second.has_value())
    return errors::New("data sources for visualization '" + widget_id + "' already exist");
  sourcesByWidget_[widget_id] = std::move(sources);
  return nullptr;
}

std::shared_ptr<WidgetDataSources> NewWidgetDataSources() { return std::make_shared<WidgetDataSources>(); }

}  // namespace lumetra::render
