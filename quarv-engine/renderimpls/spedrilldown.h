#pragma once
// What the SPE renderers (latency breakdown, TLB walk score) share: the
// per-function SPE table of every run is loaded into a hidden raw table,
// turned into a flat view with one column per derived measurement, and
// unpivoted into a drilldown keyed by symbol id and catalogue measurement id.
// After the last run one view lists the catalogue measurements the
// drilldowns use.
//
// A run without its SPE symbol file gets the raw table's images and
// functions added to its symbols and images tables, and its drilldown then
// finds symbols by function name and image.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

// Adds the images and (symbol, image) pairs of the raw table that the two
// tables do not have yet: new image ids follow the largest one in image-name
// order, new symbol ids the largest one in (symbol, image id) order; a pair
// found in several raw rows is added once.
Error handleMissingSymbolsSPE(render::sql::Conn& conn, const std::string& raw, const std::string& images,
                              const std::string& symbols);

// Creates `result` (the drilldown) by unpivoting the flat view on every
// column except "Function", "symbol_id" and "Image". Symbols are matched by
// id, or by function name and image when `symbols_missing` (then `images`
// names the run's images table). A symbol id that is not a number matches
// nothing.
Error createFinalTable(render::sql::Conn& conn, const std::string& flat, const std::string& measurements,
                       const std::string& symbols, const std::string& images, const std::string& result,
                       bool symbols_missing);

// The shortest decimal text that reads back as `v`; exponent form from one
// million upwards and below 0.0001 (1e+06, 5e-05).
std::string shortestNumberText(double v);

// The three settings every SPE renderer has; empty means the default.
struct SPESettings {
  std::string Component;  // file name under the entity's output directory
  std::string Symbols;    // SPE symbol file name under the same directory
  std::string Entity;     // run-relative directory of the profiler invocation
};

class SPEDrilldownRenderer : public render::Renderer {
 public:
  render::InputSpec GetInputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;

 protected:
  // The name used in the input messages ("LatencyBreakdown").
  virtual std::string messageName() const = 0;
  virtual SPESettings settings() const = 0;
  // Creates the hidden raw table of one run; gives its name.
  virtual Result<std::string> loadFile(render::Session& session, const run::RunID& run, const cdf::Component& csv) = 0;
  // Creates the flat view and stores its measurement specifications.
  virtual Error renderRun(render::Session& session, const render::ContentMapEntry& entry, const std::string& raw,
                          const std::string& flat, const std::string& drilldown) = 0;
  // "failed to create … final table".
  virtual std::string finalTableMessage() const = 0;

  render::ManifestEntryInfo entryInfo(cdf::ComponentType type, const run::RunID& run) const;
  // Loads the CSV into a hidden table under the raw entry's name with
  // `select` ("SELECT … FROM read_csv(?)") and the path bound.
  Result<std::string> loadRaw(render::Session& session, const run::RunID& run, const cdf::Component& csv,
                              const std::string& select);

  render::Config config_;
};

}  // namespace lumetra::renderimpls
