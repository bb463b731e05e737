#pragma once

// The warning that tells the user why an attached image was left out of the
// analysis: its build id differs from the one the target reported.

#include "analysis/images/function_record_map.h"
#include "analysis/images/warning_tracker.h"
#include "core/types/build_id.h"

namespace corlith::analysis::images {

/// The text of the mismatch warning for `image` (quoted display name, both
/// build ids as lower-case hexadecimal).
[[nodiscard]] std::string build_id_mismatch_description(const image_description_t& image,
                                                        const build_id_t& target_build_id,
                                                        const build_id_t& image_build_id);

/// Adds the mismatch warning (medium, "elf_dwarf") to `warnings`; an equal
/// warning already there is not added twice.
void report_build_id_mismatch(warning_tracker_t& warnings, const image_description_t& image,
                              const build_id_t& target_build_id, const build_id_t& image_build_id);

}  // namespace corlith::analysis::images
