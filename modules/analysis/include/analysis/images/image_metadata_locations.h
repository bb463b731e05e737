#pragma once

// Finding the image metadata directories of a capture: every directory below
// the image metadata root that holds both "functions.bin" and "opcodes.bin".
// The first level below the root names the image, deeper levels spell the
// path of the image inside its archive.

#include <filesystem>
#include <ostream>
#include <vector>

#include "analysis/images/function_record_map.h"

namespace corlith::analysis::images {

/// The image metadata directories under `root` in discovery order: the
/// root's entries in directory order, each searched depth first. A directory
/// holding both files is listed and its children are not searched. Symbolic
/// links are not followed below the root, and staging directories of
/// interrupted writers are skipped. A root that is not a directory gives an
/// empty list; file system errors propagate.
[[nodiscard]] std::vector<image_description_t> list_image_metadata_locations(const std::filesystem::path& root);

/// "{ metadata_dir=<quoted path>, image_name=<name>, entry_name=<entry> }",
/// the path in double quotes with '&' before every '"' and '&' inside it.
void format_image_metadata_location(std::ostream& out, const image_description_t& location);

}  // namespace corlith::analysis::images
