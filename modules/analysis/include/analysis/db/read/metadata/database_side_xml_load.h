#pragma once

// Loading a side file of a database for its reader.

#include <filesystem>
#include <string_view>

#include <tinyxml2.h>

namespace corlith::analysis {

/// Loads the side file `file_name` of a database into `document`. Returns
/// false when the file is missing (silently) or cannot be read or parsed (one
/// WARN naming the file and the XML error); the caller then gives its empty
/// model.
[[nodiscard]] bool load_database_side_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory,
                                          std::string_view file_name);

}  // namespace corlith::analysis
