/*
 * Builds the XML document that lists executable paths, one element at a time, and saves it into a
 * database directory. A caller creates the document with its root, appends an element for each
 * record, and saves at the end. Attributes with nothing to say are left out, so a missing path,
 * build id or reference mark means that it is absent.
 */
#include "analysis/db/executable_paths_xml.h"

#include <cstdint>
#include <string>

#include "analysis/db/write/process/database_side_xml.h"

namespace corlith::analysis::db::write {

namespace {

/// Sets `name` from a text of known length: nothing for an empty text, and a
/// text holding a NUL character is written up to it.
void set_text_attribute(tinyxml2::XMLElement& element, const char* name, std::string_view text) {
    // When there is no NUL, `find` returns npos and the whole text is kept. The copy also supplies
    // the terminator that `c_str()` needs, which a string view does not guarantee.
    const std::string value(text.substr(0, text.find('\0')));
    if (!value.empty()) {
        element.SetAttribute(name, value.c_str());
    }
}

}  // namespace

std::unique_ptr<executable_paths_xml_t> build_executable_paths_xml(const build_id_t& kernel_build_id) {
    auto xml = std::make_unique<executable_paths_xml_t>();
    // The document owns its elements, so `root` stays valid just as long as the document beside
    // it.
    xml->root = xml->document.NewElement("executable_paths");
    xml->document.InsertEndChild(xml->root);
    if (!kernel_build_id.empty()) {
        set_text_attribute(*xml->root, "kernel_build_id", kernel_build_id.to_hex_string());
    }
    return xml;
}

void write_executable_path_element(executable_paths_xml_t& xml, const executable_path_t& record, bool referenced) {
    tinyxml2::XMLElement* element = xml.root->InsertNewChildElement("path");
    element->SetAttribute("id", std::to_string(static_cast<std::uint64_t>(record.id)).c_str());
    set_text_attribute(*element, "path", record.path);
    if (record.build_id != nullptr) {
        // Tested before `empty()`, because an invalid build id counts as empty too and would
        // otherwise be dropped without a trace.
        if (record.build_id->is_invalid()) {
            element->SetAttribute("build_id", "invalid");
        } else if (!record.build_id->empty()) {
            set_text_attribute(*element, "build_id", record.build_id->to_hex_string());
        }
    }
    if (referenced) {
        element->SetAttribute("referenced", "yes");
    }
}

void save_executable_paths_xml(executable_paths_xml_t& xml, const std::filesystem::path& database_directory) {
    save_database_side_xml(xml.document, database_directory, "executable_paths.xml");
}

}  // namespace corlith::analysis::db::write
