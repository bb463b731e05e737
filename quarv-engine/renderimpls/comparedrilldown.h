#pragma once
// Comparison of the drilldowns of exactly two runs of a session: function by
// function (a function is its symbol name's hash and its image name), or call
// path by call path (a node is the chain of symbol-name hashes from its root,
// its node type and its image). The first table of each input belongs to the
// base run (suffix _1), the second to the compared run (_2); a delta is the
// compared value minus the base value, its percentage relative to the base.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

// One resolved input table: its manifest name and the runs of its entry.
struct TableData {
  std::string Name;
  std::vector<run::RunID> RunIDs;
};

// Resolves each reference through the manifest, requiring the entry's
// schema version to equal `version`.
Result<std::vector<TableData>> getTableData(const std::string& version, render::Session& session,
                                            const std::vector<render::TableRef>& refs);

struct ComparisonTables {
  std::vector<TableData> Symbols;
  std::vector<TableData> Images;
  std::vector<TableData> Drilldowns;
};

// The two tables of each of the inputs "drilldown", "symbols" and "images".
Result<ComparisonTables> CollectDrilldownTablesForComparisons(const std::string& drilldown_version,
                                                              render::Session& session,
                                                              const std::optional<render::TableRefMap>& inputs);

struct CompareDrilldownFlatConfig {
  bool AggregateDuplicateSymbols = false;  // "aggregate_duplicate_symbols"
  Error FromJSON(const util::JSONObjectReader& r);
};

class CompareDrilldownFlat final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CompareDrilldownFlat"; }
  std::string Version() const override { return "0.2.4"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  // Replaces each drilldown by one in which the nodes of a function are
  // merged (smallest ids, summed values).
  Error createAggregatedDrilldownTables(render::Session& session, ComparisonTables& tables);

  render::Config config_;
  std::optional<CompareDrilldownFlatConfig> specificConfig_;
};

class CompareDrilldownCallStacks final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CompareDrilldownCallStacks"; }
  std::string Version() const override { return "0.2.4"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  render::Config config_;
};

}  // namespace lumetra::renderimpls
