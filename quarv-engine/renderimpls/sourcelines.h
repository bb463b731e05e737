#pragma once
// Per-source-line sample counts of a run: the analyser's source-line CSV
// files (a prefix, "-", a number, ".csv", and ".zst" when stored compressed)
// loaded into a periodic-samples table that refers to the run's source-files
// table. Paths that only the samples name are added to that table and every
// path is mapped to the host again.

#include <string>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/renderimpls/symboltables.h"

namespace lumetra::renderimpls {

// The transient view over the sample files.
inline constexpr const char* kRawSamplesView = "raw_samples";

// Loads the samples of the component at `samples_path` (a manifest pattern,
// run-relative) into the table that `table_name("periodic_samples")` names.
// A component still in transfer gives cdf::ComponentPendingTransfer()
// unchanged; any other resolution failure is a warning and an empty table.
Error LoadSourceCodeAttributionTables(render::sql::Conn& conn, const cdf::ModelView& model,
                                      const std::string& samples_path, const std::string& source_files_table,
                                      const TableNameFunc& table_name);

// The glob of a component's sample files: its absolute path (without a final
// ".zst" when compressed) followed by "-*.csv" (and ".zst").
std::string samplesFilePattern(const cdf::Component& component);
// Whether at least one file matches the component's pattern; "*" never
// crosses a directory separator.
Result<bool> doSamplesFilesExist(const cdf::Component& component);

// The view over the component's files, or the empty view without a
// component or without files.
Error createRawSamplesView(render::sql::Conn& conn, const std::string& view, const cdf::Component* component);
Error createEmptySamplesView(render::sql::Conn& conn, const std::string& view);
Error createAndPopulatePeriodicSamples(render::sql::Conn& conn, const std::string& table, const std::string& view,
                                       const std::string& source_files_table);

}  // namespace lumetra::renderimpls
