/*
 * Loads the XML description of a capture into a plain structure of clusters, cores, data files and
 * options, and offers a check of the trace headers it refers to. Required attributes and elements
 * are enforced by exception, whereas malformed numbers and flags quietly fall back to 0 or false.
 * Paths go through one resolver per document, which anchors them at the directory of the
 * description and warns about those that lead outside it. The header check works on the finished
 * description and opens the data files themselves.
 */
#include "ybrt/xml/ybrt_trace_xml.h"

#include <algorithm>
#include <system_error>

#include <tinyxml2.h>

#include "core/logging/log.h"
#include "core/xml/xml_file.h"
#include "libybrt/ybrt_trace.h"
#include "ybrt/analysis/ybrt_exception.h"
#include "ybrt/utils/open_trace_file.h"

namespace corlith::ybrt {

namespace {

namespace fs = std::filesystem;

/// A numeric attribute as the XML library reads it; text that is not a
/// number gives 0.
template <typename T>
T number_attribute(const tinyxml2::XMLElement& element, const char* name) {
    // The library has separate queries for 64-bit and plain unsigned values, so the size of T
    // picks the matching one.
    if constexpr (sizeof(T) == 8) {
        std::uint64_t value = 0;
        return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0;
    } else {
        unsigned value = 0;
        return element.QueryUnsignedAttribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0;
    }
}

// Tests presence only. An id of "abc" passes here and is later read as 0.
const tinyxml2::XMLAttribute* required(const tinyxml2::XMLElement& element, const char* name, const char* message) {
    const tinyxml2::XMLAttribute* attribute = element.FindAttribute(name);
    if (attribute == nullptr) {
        throw ybrt_exception_t(message);
    }
    return attribute;
}

// An absent element, an empty one and text that is not a boolean all give false.
bool bool_text(const tinyxml2::XMLElement* element) {
    bool value = false;
    return element != nullptr && element->QueryBoolText(&value) == tinyxml2::XML_SUCCESS && value;
}

// Keeps the paths already warned about, so a single instance must serve the whole document for
// each outside file to be named once. The directory should be absolute, since it is compared with
// the resolved paths as text.
class path_resolver_t {
public:
    explicit path_resolver_t(fs::path directory) : directory_(std::move(directory)) {}

    /// The element's path, relative ones taken from the capture directory.
    fs::path resolve(const tinyxml2::XMLElement& element, const char* name) {
        const char* text = element.GetText();
        if (text == nullptr || *text == '\0') {
            throw ybrt_exception_t("Empty '" + std::string(name) + "' element in ybrt-trace.xml");
        }
        // An absolute text replaces the directory instead of being appended to it.
        fs::path resolved = directory_ / fs::path(text);
        warn_when_outside(directory_, resolved, seen_);
        return resolved;
    }

private:
    fs::path directory_;
    std::vector<fs::path> seen_;
};

[[noreturn]] void missing(const fs::path& path) { throw ybrt_exception_t(path.string() + " doesn't exist."); }

// An absent element is allowed and gives no path, but an element that names a file which is not
// there is an error. A directory counts as not there.
std::optional<fs::path> side_file(const tinyxml2::XMLElement& root, const char* name, path_resolver_t& resolver) {
    const tinyxml2::XMLElement* element = root.FirstChildElement(name);
    if (element == nullptr) {
        return std::nullopt;
    }
    fs::path path = resolver.resolve(*element, name);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        missing(path);
    }
    return path;
}

}  // namespace

void warn_when_outside(const fs::path& directory, const fs::path& resolved, std::vector<fs::path>& seen) {
    // The comparison is made on path text alone, so the file need not exist. With directory /cap,
    // the path /cap/a/../b becomes b and is inside, while /cap/../x becomes ../x and is outside.
    // An empty result means that no relative path could be formed, and this also counts as
    // outside.
    const fs::path normal = resolved.lexically_normal();
    const fs::path relative = normal.lexically_relative(directory.lexically_normal());
    const bool outside = relative.empty() || *relative.begin() == "..";
    if (!outside || std::find(seen.begin(), seen.end(), normal) != seen.end()) {
        return;
    }
    // The normalised form is stored, so different spellings of one path are warned about once.
    seen.push_back(normal);
    CORLITH_LOG(warn) << "reading " << normal << " from outside the capture directory";
}

ybrt_trace_description_t read_ybrt_trace_xml(const fs::path& path) {
    tinyxml2::XMLDocument document;
    bool loaded = false;
    try {
        loaded = xml::load_xml_description(document, path) == tinyxml2::XML_SUCCESS;
    } catch (const xml::description_file_too_large_t&) {
        loaded = false;
    }
    if (!loaded) {
        throw ybrt_exception_t("Invalid ybrt-trace.xml file");
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("ybrt-trace");
    if (root == nullptr) {
        throw ybrt_exception_t("Missing root tag in ybrt-trace.xml");
    }
    ybrt_trace_description_t description;
    description.name = required(*root, "name", "Missing 'name' attribute in ybrt-trace.xml")->Value();
    required(*root, "created-on", "Missing 'created-on' attribute in ybrt-trace.xml");
    description.created_on = number_attribute<std::uint64_t>(*root, "created-on");
    const tinyxml2::XMLElement* clusters = root->FirstChildElement("clusters");
    if (clusters == nullptr) {
        throw ybrt_exception_t("Missing 'clusters' element in ybrt-trace.xml");
    }

    std::error_code ignored;
    // Made absolute first, so that a bare file name still has a parent directory, namely the
    // current one.
    path_resolver_t resolver(fs::absolute(path, ignored).parent_path());
    for (const tinyxml2::XMLElement* cluster = clusters->FirstChildElement("cluster"); cluster != nullptr;
         cluster = cluster->NextSiblingElement("cluster")) {
        required(*cluster, "id", "Missing 'id' attribute on 'cluster' element");
        const char* cluster_name = required(*cluster, "name", "Missing 'name' attribute on 'cluster' element")->Value();
        const auto cluster_id = number_attribute<std::uint32_t>(*cluster, "id");
        // Ids are compared as numbers, so "1" and "01" clash, and so do two ids that are not
        // numbers, as both become 0.
        if (!description.clusters.emplace(cluster_id, cluster_name).second) {
            throw ybrt_exception_t("Duplicate cluster definition in ybrt-trace.xml");
        }
        for (const tinyxml2::XMLElement* core = cluster->FirstChildElement("core"); core != nullptr;
             core = core->NextSiblingElement("core")) {
            required(*core, "id", "Missing 'id' attribute on 'core' element");
            core_description_t entry;
            entry.cluster_id = cluster_id;
            entry.name = required(*core, "name", "Missing 'name' attribute on 'core' element")->Value();
            // Set only when the attribute is present, which keeps an absent one distinct from a
            // given 0.
            if (core->FindAttribute("relativeid") != nullptr) {
                entry.relativeid = number_attribute<std::uint32_t>(*core, "relativeid");
            }
            required(*core, "cpuid", "Missing 'cpuid' attribute on 'core' element");
            entry.cpuid = number_attribute<std::uint32_t>(*core, "cpuid");
            const auto core_id = number_attribute<std::uint32_t>(*core, "id");
            // Cores are keyed by id alone, so an id must be unique across all clusters and not
            // just within its own.
            if (!description.cores.emplace(core_id, entry).second) {
                throw ybrt_exception_t("Duplicate core ID");
            }
            // The lookup creates the entry, so a core without data files still appears, with an
            // empty list.
            std::vector<fs::path>& files = description.data_files[core_id];
            for (const tinyxml2::XMLElement* list = core->FirstChildElement("data-files"); list != nullptr;
                 list = list->NextSiblingElement("data-files")) {
                for (const tinyxml2::XMLElement* file = list->FirstChildElement("data-file"); file != nullptr;
                     file = file->NextSiblingElement("data-file")) {
                    fs::path data_file = resolver.resolve(*file, "data-file");
                    std::error_code error;
                    // A failed lookup, such as one without permission, is treated like a missing
                    // file.
                    if (!fs::exists(data_file, error) || error) {
                        missing(data_file);
                    }
                    files.push_back(std::move(data_file));
                }
            }
        }
    }
    if (description.clusters.empty()) {
        throw ybrt_exception_t("No cluster definitions in ybrt-trace.xml");
    }
    description.pid_tid_mapping_file = side_file(*root, "pid-tid-mapping-file", resolver);
    description.memory_mapping_file = side_file(*root, "memory-mapping-file", resolver);
    description.collect_linux_syscalls = bool_text(root->FirstChildElement("collect-linux-syscalls"));
    if (const tinyxml2::XMLElement* period = root->FirstChildElement("sampling-period"); period != nullptr) {
        std::int64_t value = 0;
        // Text that is not a number and values below 2 all become 1, so "0", "-5" and "abc" give 1
        // while "1000" is kept. Without the element the field keeps its default.
        if (period->QueryInt64Text(&value) != tinyxml2::XML_SUCCESS || value < 2) {
            value = 1;
        }
        description.sampling_period = value;
    }
    description.random_jitter = bool_text(root->FirstChildElement("random-jitter"));
    return description;
}

bool all_data_files_have_timestamps(const ybrt_trace_description_t& description) {
    // Bit 6 of the content flags, that is 0x40.
    constexpr std::uint64_t timestamps_flag = 1ULL << 6;
    bool all = true;
    for (const auto& [core, files] : description.data_files) {
        for (const fs::path& file : files) {
            libybrt::ybrt_trace_handle_t handle;
            libybrt::make_trace_handle(handle, 0);
            ybrt_record_t header{};
            open_trace_file(handle, file, header);
            // The header is already copied out, so the file is closed and the handle released
            // before the flags are looked at; the early exit below then leaves nothing open.
            libybrt::close(handle);
            libybrt::release_trace_handle(handle);
            if ((libybrt::header_of_record(header).content_flags & timestamps_flag) == 0) {
                all = false;
                // Leaves only the current core's list. The other cores are still visited, so an
                // unreadable file among them can still raise after the answer is known to be
                // false.
                break;
            }
        }
    }
    // Also true when the description lists no data files at all.
    return all;
}

}  // namespace corlith::ybrt
