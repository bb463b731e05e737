#pragma once

// The writer of a database's "applications.xml" (processes and threads).

#include <filesystem>

#include <tinyxml2.h>

#include "analysis/model/generic_process_model.h"

namespace corlith::analysis::db::write {

/// Fills the empty `document` with "applications.xml": the root
/// "applications" (version 1) and one "process" per process of `model` with
/// its threads. Threads kept only for lookups (unobserved) are left out, and a
/// process left without any thread is not written.
void build_applications_xml(tinyxml2::XMLDocument& document, const generic_process_model_t& model);

/// Saves `document` as "applications.xml" in `directory` (compact, atomically).
void save_applications_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory);

}  // namespace corlith::analysis::db::write
