#pragma once

// The writer of a database's "executable_paths.xml".

#include <filesystem>
#include <memory>

#include <tinyxml2.h>

#include "analysis/db/executable_path.h"
#include "core/types/build_id.h"

namespace corlith::analysis::db::write {

/// The "executable_paths.xml" document being built: the root
/// `executable_paths` and one `path` element per record appended.
struct executable_paths_xml_t {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = nullptr;
};

/// A document whose root carries `kernel_build_id` when that has a payload.
[[nodiscard]] std::unique_ptr<executable_paths_xml_t> build_executable_paths_xml(const build_id_t& kernel_build_id);

/// Appends the `path` element of `record`: `id`; `path` unless empty;
/// `build_id` ("invalid", or the hexadecimal text) when the record has an
/// invalid build id or one with payload; `referenced`="yes" when asked.
void write_executable_path_element(executable_paths_xml_t& xml, const executable_path_t& record, bool referenced);

/// Writes the document to "executable_paths.xml" in `database_directory`.
void save_executable_paths_xml(executable_paths_xml_t& xml, const std::filesystem::path& database_directory);

}  // namespace corlith::analysis::db::write
