/*
 * Reads a database's devices.xml into one metadata value: a name for each cluster, and CPU
 * descriptions keyed first by machine id and then by CPU number. A file that does not load, or
 * that has no `clusters` element below `devices`, gives empty metadata instead of an error. Absent
 * or malformed numbers read as 0, while a repeated cluster id or CPU number trips an assertion.
 */
#include <tinyxml2.h>

#include "analysis/db/read/metadata/database_side_xml_load.h"
#include "analysis/db/read/metadata/db_device_metadata.h"
#include "core/assertion.h"
#include "core/xml/xml_attributes.h"

namespace corlith::analysis {

namespace {

// Missing and non-numeric attributes both give 0, so a caller cannot tell them from a real 0.
std::uint32_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name) {
    unsigned value = 0;
    return element.QueryUnsignedAttribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

std::uint64_t unsigned64_attribute(const tinyxml2::XMLElement& element, const char* name) {
    std::uint64_t value = 0;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

}  // namespace

db_device_metadata_t read_device_metadata(const std::filesystem::path& database_directory) {
    db_device_metadata_t metadata;
    tinyxml2::XMLDocument document;
    if (!load_database_side_xml(document, database_directory, "devices.xml")) {
        return metadata;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("devices");
    const tinyxml2::XMLElement* clusters = root != nullptr ? root->FirstChildElement("clusters") : nullptr;
    if (clusters == nullptr) {
        return metadata;
    }
    for (const tinyxml2::XMLElement* cluster = clusters->FirstChildElement("cluster"); cluster != nullptr;
         cluster = cluster->NextSiblingElement("cluster")) {
        const cluster_no_t cluster_no{unsigned_attribute(*cluster, "id")};
        {
            // Ids must differ between clusters: two clusters without an `id` both count as 0, and
            // the second one fails the check.
            const bool inserted =
                metadata.cluster_names.emplace(cluster_no, std::string(xml::attribute_text(*cluster, "name"))).second;
            CORLITH_CHECK(inserted);
        }
        for (const tinyxml2::XMLElement* cpu = cluster->FirstChildElement("cpu"); cpu != nullptr;
             cpu = cpu->NextSiblingElement("cpu")) {
            db_cpu_description_t description;
            description.cluster_no = cluster_no;
            description.name = std::string(xml::attribute_text(*cpu, "name"));
            description.cpuid = unsigned_attribute(*cpu, "cpuid");
            description.relative_core_id = unsigned_attribute(*cpu, "relativecoreid");
            // A CPU without a `topology` child keeps the description's default topology.
            if (const tinyxml2::XMLElement* topology = cpu->FirstChildElement("topology"); topology != nullptr) {
                description.topology = cpu_topology_t{unsigned_attribute(*topology, "id"),
                                                      unsigned_attribute(*topology, "cluster"),
                                                      unsigned_attribute(*topology, "core"),
                                                      unsigned_attribute(*topology, "thread")};
            }
            // CPU numbers need to be unique only within one machine, across all its clusters: `no`
            // 0 may appear under both vm 1 and vm 2.
            const vm_uid_t vm{unsigned64_attribute(*cpu, "vm")};
            const bool inserted =
                metadata.cpus[vm].emplace(unsigned_attribute(*cpu, "no"), std::move(description)).second;
            CORLITH_CHECK(inserted);
        }
    }
    return metadata;
}

}  // namespace corlith::analysis
