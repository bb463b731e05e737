/*
 * Builds an XML tree of the processes and threads in a process model and saves it as
 * applications.xml. The caller owns the document: build_applications_xml fills it and
 * save_applications_xml writes it, so the build has to come first. Unknown times and empty names
 * are left out, not written as placeholders.
 */
#include "analysis/db/write/metadata/applications_xml.h"

#include <string>

#include "analysis/db/write/process/database_side_xml.h"

namespace corlith::analysis::db::write {

namespace {

void set_time_range(tinyxml2::XMLElement& element, std::int64_t start, std::int64_t end) {
    // 0 is a real time and is written; just the unknown marker drops the attribute.
    if (start != unknown_start_timestamp) {
        element.SetAttribute("start", start);
    }
    if (end != unknown_end_timestamp) {
        element.SetAttribute("end", end);
    }
}

void set_name(tinyxml2::XMLElement& element, const std::string& name) {
    // The text stops at the first NUL, as a C string would.
    const std::string text(name.c_str());
    // Tested after the cut, so a name that begins with NUL is left out too.
    if (!text.empty()) {
        element.SetAttribute("name", text.c_str());
    }
}

const char* yes_no(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

void build_applications_xml(tinyxml2::XMLDocument& document, const generic_process_model_t& model) {
    tinyxml2::XMLElement* root = document.NewElement("applications");
    root->SetAttribute("version", 1);
    document.InsertFirstChild(root);
    for (const auto& [upid, process] : model.processes()) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("process");
        element->SetAttribute("uid", to_underlying_type(upid));
        element->SetAttribute("pid", static_cast<std::int32_t>(process.process_id));
        // The parent's id is written even if the parent has no visible thread and so gets no
        // element of its own.
        if (process.parent.has_value()) {
            element->SetAttribute("puid", to_underlying_type(*process.parent));
        }
        element->SetAttribute("vmUID", process.vm_uid);
        set_time_range(*element, process.start_timestamp, process.end_timestamp);
        set_name(*element, process.name);
        bool any_thread = false;
        for (const auto& [utid, thread] : process.threads) {
            if (thread.is_unobserved) {
                continue;
            }
            any_thread = true;
            tinyxml2::XMLElement* child = element->InsertNewChildElement("thread");
            child->SetAttribute("uid", to_underlying_type(utid));
            child->SetAttribute("tid", thread.thread_id);
            set_time_range(*child, thread.start_timestamp, thread.end_timestamp);
            // Attributes appear in the order they are set, and the golden test compares the whole
            // text.
            child->SetAttribute("kernel", yes_no(thread.is_kernel));
            child->SetAttribute("idle", yes_no(thread.is_idle));
            set_name(*child, thread.name);
            child->SetAttribute("is_active", yes_no(thread.is_active));
        }
        if (!any_thread) {
            // The element was added before its threads were looked at, so it has to be taken out
            // again. DeleteChild frees it, so element must not be used after this.
            root->DeleteChild(element);
        }
    }
}

void save_applications_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory) {
    save_database_side_xml(document, directory, "applications.xml");
}

}  // namespace corlith::analysis::db::write
