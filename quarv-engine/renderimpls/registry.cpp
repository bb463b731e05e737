#include "quarv-engine/renderimpls/registry.h"

#include "quarv-engine/renderimpls/cachesharing.h"
#include "quarv-engine/renderimpls/comparedrilldown.h"
#include "quarv-engine/renderimpls/compareflattable.h"
#include "quarv-engine/renderimpls/crvavuziz.h"
#include "quarv-engine/renderimpls/csv.h"
#include "quarv-engine/renderimpls/disassembly.h"
#include "quarv-engine/renderimpls/dummy.h"
#include "quarv-engine/renderimpls/flatfunctions.h"
#include "quarv-engine/renderimpls/functionprofile.h"
#include "quarv-engine/renderimpls/latencybreakdown.h"
#include "quarv-engine/renderimpls/log.h"
#include "quarv-engine/renderimpls/ostrel.h"
#include "quarv-engine/renderimpls/processes.h"
#include "quarv-engine/renderimpls/sourceattribution.h"
#include "quarv-engine/renderimpls/sqlrenderer.h"
#include "quarv-engine/renderimpls/supportedcoretypes.h"
#include "quarv-engine/renderimpls/symbolsrenderer.h"
#include "quarv-engine/renderimpls/sysutiltimelinecanonical.h"
#include "quarv-engine/renderimpls/targetinfo.h"
#include "quarv-engine/renderimpls/timerange.h"
#include "quarv-engine/renderimpls/tlbwalkscore.h"
#include "quarv-engine/renderimpls/tracedata.h"
#include "quarv-engine/renderimpls/traceviewport.h"

namespace lumetra::renderimpls {

namespace {
template <typename T>
RendererRegistry::Factory factoryOf() {
  return [] { return std::shared_ptr<render::Renderer>(std::make_shared<T>()); };
}
}  // namespace

Result<std::shared_ptr<render::Renderer>> RendererRegistry::NewRenderer(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return errors::New("unrecognized renderer name '" + name + "'");
  return it->second();
}

std::vector<std::string> RendererRegistry::AvailableRendererNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, factory] : entries_) names.push_back(name);
  return names;
}

std::shared_ptr<RendererRegistry> NewRegistry() {
  return std::make_shared<RendererRegistry>(std::map<std::string, RendererRegistry::Factory>{
      {"OstrelCsvAverage", factoryOf<OstrelCsvAverageRenderer>()},
      {"TargetInfoRenderer", factoryOf<TargetInfoRenderer>()},
      {"CSV", factoryOf<CSVRenderer>()},
      {"ZORSKCSV", factoryOf<ZORSKCSVRenderer>()},
      {"Log", factoryOf<LogRenderer>()},
      {"ProcessesAndThreadsParser", factoryOf<ProcessesAndThreadsRenderer>()},
      {"DummyRenderer", factoryOf<DummyRenderer>()},
      {"SupportedCoreTypes", factoryOf<SupportedCoreTypesRenderer>()},
      {"SQL", factoryOf<SQLRenderer>()},
      {"CrVavuzizRenderer", factoryOf<CrVavuzizRenderer>()},
      {"CorlithVavuzizSymbols", factoryOf<CorlithVavuzizSymbolsRenderer>()},
      {"SysutilTimelineCanonicalRenderer", factoryOf<SysutilTimelineCanonicalRenderer>()},
      {"TraceDataRenderer", factoryOf<TraceDataRenderer>()},
      {"TraceViewportRenderer", factoryOf<TraceViewportRenderer>()},
      {"CorlithVavuzizFunctionProfileRenderer", factoryOf<CorlithVavuzizFunctionProfileRenderer>()},
      {"CorlithVavuzizFunctionProfileRenderer2", factoryOf<CorlithVavuzizFunctionProfileRenderer2>()},
      {"CorlithVavuzizFlatFunctions", factoryOf<CorlithVavuzizFlatFunctionProfileRenderer>()},
      {"CorlithVavuzizFlatFunctions2", factoryOf<CorlithVavuzizFlatFunctionProfileRenderer2>()},
      {"TimeRangeParser", factoryOf<TimeRangeRenderer>()},
      {"LatencyBreakdown", factoryOf<LatencyBreakdownRenderer>()},
      {"TLBWalkScore", factoryOf<TLBWalkScoreRenderer>()},
      {"CacheSharing", factoryOf<CacheSharingRenderer>()},
      {"CompareDrilldownFlat", factoryOf<CompareDrilldownFlat>()},
      {"CompareDrilldownCallStacks", factoryOf<CompareDrilldownCallStacks>()},
      {"CompareFlatTable", factoryOf<CompareFlatTable>()},
      {"SourceCodeAttribution", factoryOf<SourceCodeAttributionRenderer>()},
      {"DisassemblyRenderer", factoryOf<DisassemblyRenderer>()},
  });
}

}  // namespace lumetra::renderimpls
