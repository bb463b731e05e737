#pragma once
// Row-by-row comparison of two flat tables of the same kind, one per run:
// rows are matched on the join columns, fixed columns are shown side by side,
// compare columns side by side with their difference and its percentage.
// The result holds the rows of both tables (a full outer join) and tells by
// "exclusivity" whether a row is in both (0), the base (1) or the compared
// table only (2).

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/renderimpls/comparedrilldown.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CompareFlatTableConfig {
  std::string InputComponentType;           // "input_component_type": empty: "flat_table"
  std::string OutputComponentType;          // "output_component_type": empty: "flat_table"
  std::vector<std::string> JoinColumns;     // "join_columns", required
  std::vector<std::string> FixedColumns;    // "fixed_columns"
  std::vector<std::string> CompareColumns;  // "compare_columns", required; ["*"]: every common numeric column
  std::vector<std::string> IgnoreColumns;   // "ignore_columns": left out of the "*" expansion
  Error FromJSON(const util::JSONObjectReader& r);
};

class CompareFlatTable final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CompareFlatTable"; }
  std::string Version() const override { return "1.0"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

  // The numeric columns of the table that are not join, fixed or ignored
  // columns (compared without regard to case), in the table's order.
  Result<std::vector<std::string>> expandCompareColumns(render::Session& session, const std::string& table) const;

 private:
  Error createOutputTable(render::Session& session, const std::vector<TableData>& tables);

  render::Config config_;
  CompareFlatTableConfig specificConfig_;
  std::string inputComponentTypeName_;
  std::string outputComponentTypeName_;
};

}  // namespace lumetra::renderimpls
