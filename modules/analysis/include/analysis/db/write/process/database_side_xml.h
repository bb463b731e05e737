#pragma once

// Saving a side file of a database atomically.

#include <filesystem>
#include <string_view>

#include <tinyxml2.h>

namespace corlith::analysis::db::write {

/// Saves a side file of a database: the XML declaration (version "1.0",
/// encoding "UTF-8") is put first when the document lacks one, and the
/// document is printed compactly to `file_name` in `directory` through a
/// temporary file that replaces the target only once it is complete, so a
/// failed save leaves the previous file (or none). A file that cannot be
/// written raises codec_exception_t code 0 with the file name, " could not be
/// written due to " and the XML library's error number.
void save_database_side_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory,
                            std::string_view file_name);

/// Saves `text`, a side file printed already (declaration first), as
/// save_database_side_xml saves a document, with its errors.
void save_database_side_text(std::string_view text, const std::filesystem::path& directory, std::string_view file_name);

}  // namespace corlith::analysis::db::write
