#pragma once

// The writer of a database's "virtual-machines.xml".

#include <cstdint>
#include <filesystem>
#include <optional>

#include <tinyxml2.h>

#include "core/types/strong_ids.h"

namespace corlith::analysis::db::write {

/// Appends one "vm" element to the root "virtual-machines" of `writer` (the
/// producer creates the root as the document's first child). A negative
/// earliest monotonic delta or a start after the end raises
/// assertion_failure_t after "uid" and "appmode" are set.
void write_virtual_machine_element(tinyxml2::XMLDocument& writer, vm_uid_t uid, std::int64_t earliest_monotonic_delta,
                                   std::uint64_t base, std::uint64_t start, std::uint64_t end,
                                   std::optional<std::uint64_t> monotonic_start, bool application_mode,
                                   std::uint64_t realtime_capture_start);

/// Saves `writer` as "virtual-machines.xml" in `directory` (compact,
/// atomically).
void save_virtual_machines_xml(tinyxml2::XMLDocument& writer, const std::filesystem::path& directory);

}  // namespace corlith::analysis::db::write
