/*
 * Reads "executable_paths.xml", the table that maps the ids used in a capture to executable paths
 * and build ids. The file is required: if it is missing, malformed or inconsistent, the reader
 * throws a codec error that names the part at fault. Paths go into the pool in file order, and the
 * id the pool gives each one must equal the id in the file. References are collected separately,
 * for builtin ids too.
 */
#include "analysis/db/read/executable_paths_metadata.h"

#include <tinyxml2.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

namespace {

// Marks a missing or unparsable id. A file that really contains this largest value is rejected as
// well.
constexpr std::uint64_t invalid_id = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void invalid(const char* context) {
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, context);
}

/// Build-id text from the file: pairs of hexadecimal digits, at most 20
/// bytes. The file is outside input, so a malformed text is a codec error
/// rather than an internal one.
build_id_t parse_build_id_text(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // The file may state outright that a build id is invalid; that reads as none, just like an
    // empty text.
    if (text == "invalid") {
        return {};
    }
    // Two digits make one byte, so "AABB" gives two bytes and "abc" is refused.
    if (text.size() % 2 != 0 || text.size() > build_id_t::max_payload_size * 2) {
        invalid("invalid executable paths metadata build id");
    }
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            invalid("invalid executable paths metadata build id");
        }
    }
    return build_id_from_hex(text);
}

}  // namespace

// May be called repeatedly as more sources report the kernel's build id. The first one is stored;
// a later one must agree with it under the filtered comparison, or the check fails. A stored id
// that still has a note header is then replaced by the new one.
void db_executable_paths_metadata_t::set_kernel_build_id(const build_id_t& build_id) {
    if (kernel_build_id.empty()) {
        kernel_build_id = build_id;
        return;
    }
    CORLITH_CHECK(kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id));
    if (kernel_build_id.has_note_header()) {
        kernel_build_id = build_id;
    }
}

db_executable_paths_metadata_t read_executable_paths_metadata(const std::filesystem::path& database_directory) {
    const std::filesystem::path path = database_directory / "executable_paths.xml";
    tinyxml2::XMLDocument document;
    if (xml::load_xml_description(document, path) != tinyxml2::XML_SUCCESS) {
        invalid("Could not load executable paths metadata");
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("executable_paths");
    if (root == nullptr) {
        invalid("invalid executable paths metadata");
    }
    // The version is optional, but if it is there it must be the number 0.
    if (xml::has_attribute(*root, "version")) {
        std::uint64_t version = 0;
        if (root->QueryUnsigned64Attribute("version", &version) != tinyxml2::XML_SUCCESS || version != 0) {
            invalid("invalid executable paths metadata");
        }
    }
    db_executable_paths_metadata_t metadata;
    const build_id_t kernel = parse_build_id_text(xml::attribute_text(*root, "kernel_build_id"));
    if (!kernel.empty()) {
        metadata.set_kernel_build_id(kernel);
    }
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("path"); element != nullptr;
         element = element->NextSiblingElement("path")) {
        std::uint64_t id = invalid_id;
        if (xml::has_attribute(*element, "id") &&
            element->QueryUnsigned64Attribute("id", &id) != tinyxml2::XML_SUCCESS) {
            id = invalid_id;
        }
        const std::string_view text = xml::attribute_text(*element, "path");
        if (id == invalid_id || text.empty()) {
            invalid("invalid executable paths metadata path");
        }
        // A builtin id gets no new record, and its path and build id from the file are not used.
        // Its "referenced" flag is still taken below.
        if (!is_builtin_executable_path_id(id)) {
            const executable_path_t& record = metadata.add_executable_path(
                std::string(text), parse_build_id_text(xml::attribute_text(*element, "build_id")));
            // Stream ids are resolved through the pool's ids: a file whose ids
            // are not the ones its paths get would name the wrong executables.
            if (static_cast<std::uint64_t>(record.id) != id) {
                invalid("invalid executable paths metadata path");
            }
        }
        if (xml::xml_attribute_as_bool(*element, "referenced", false)) {
            metadata.referenced_ids.insert(static_cast<executable_path_id_t>(id));
        }
    }
    return metadata;
}

}  // namespace corlith::analysis
