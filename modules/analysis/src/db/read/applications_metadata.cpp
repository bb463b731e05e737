/*
 * Fills a process model from the optional "applications.xml" in a capture's database directory.
 * Each process element is added first and then the threads nested in it, tied to it by the
 * process's uid. A file that is absent, cannot be loaded or has another root element gives an
 * empty model instead of an error. Inside a good file, a missing or unparsable number takes a
 * fallback, so one bad attribute does not stop the read.
 */
#include "analysis/db/read/applications_metadata.h"

#include <tinyxml2.h>

#include <cstdio>
#include <memory>

#include "analysis/db/read/metadata/database_side_xml_load.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

namespace {

std::uint64_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name, std::uint64_t fallback) {
    std::uint64_t value = fallback;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : fallback;
}

std::int64_t signed_attribute(const tinyxml2::XMLElement& element, const char* name, std::int64_t fallback) {
    std::int64_t value = fallback;
    return element.QueryInt64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : fallback;
}

}  // namespace

generic_process_model_t read_applications_metadata(const std::filesystem::path& database_directory) {
    generic_process_model_t model;
    tinyxml2::XMLDocument document;
    if (!load_database_side_xml(document, database_directory, "applications.xml")) {
        return model;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("applications");
    if (root == nullptr) {
        return model;
    }
    for (const tinyxml2::XMLElement* process = root->FirstChildElement("process"); process != nullptr;
         process = process->NextSiblingElement("process")) {
        const unique_process_id_t upid{unsigned_attribute(*process, "uid", 0)};
        std::optional<unique_process_id_t> parent;
        // Presence is tested separately from the value: without "puid" the parent stays unset,
        // whereas a "puid" that does not parse gives a parent with uid 0.
        if (xml::has_attribute(*process, "puid")) {
            parent = unique_process_id_t{unsigned_attribute(*process, "puid", 0)};
        }
        // The element's own "start" and "end" are not read here; only the thread elements pass
        // times to the model.
        model.add_process(upid, unsigned_attribute(*process, "vmUID", 0),
                          static_cast<std::uint32_t>(signed_attribute(*process, "pid", 0)), parent,
                          xml::attribute_text(*process, "name"));
        for (const tinyxml2::XMLElement* thread = process->FirstChildElement("thread"); thread != nullptr;
             thread = thread->NextSiblingElement("thread")) {
            // A thread without "start" or "end" gets the unknown markers, so it stays distinct
            // from one that really began or ended at 0.
            model.add_thread(upid, unique_thread_id_t{unsigned_attribute(*thread, "uid", 0)},
                             static_cast<std::int32_t>(signed_attribute(*thread, "tid", 0)),
                             xml::xml_attribute_as_bool(*thread, "kernel", false),
                             xml::xml_attribute_as_bool(*thread, "idle", false), false,
                             xml::attribute_text(*thread, "name"),
                             signed_attribute(*thread, "start", unknown_start_timestamp),
                             signed_attribute(*thread, "end", unknown_end_timestamp),
                             xml::xml_attribute_as_bool(*thread, "is_active", false));
        }
    }
    return model;
}

}  // namespace corlith::analysis
