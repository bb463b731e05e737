#pragma once

// The reader of a database's "applications.xml" into the process model.

#include <filesystem>

#include "analysis/model/generic_process_model.h"

namespace corlith::analysis {

/// The process model stored in "applications.xml" of `database_directory`.
/// A file that cannot be opened or parsed leaves the model empty; ids that the
/// model refuses raise its assertion failures.
[[nodiscard]] generic_process_model_t read_applications_metadata(const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
