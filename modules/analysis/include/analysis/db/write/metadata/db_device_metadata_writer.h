#pragma once

// The writer of a database's "devices.xml" (clusters and their CPUs).

#include <filesystem>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/db_device_metadata.h"

namespace corlith::analysis::db::write {

/// Fills the empty `document` with "devices.xml": the root "devices" and its
/// "clusters", each "cluster" holding the "cpu" elements of its CPUs ordered by
/// virtual machine, then CPU number. Every CPU must lie in a named cluster, or
/// in cluster 0 when no cluster is named; otherwise assertion_failure_t is
/// raised before anything is written.
void build_devices_xml(tinyxml2::XMLDocument& document, const db_device_metadata_t& metadata);

/// Saves `document` as "devices.xml" in `directory` (compact, atomically).
void save_devices_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory);

}  // namespace corlith::analysis::db::write
