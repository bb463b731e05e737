#include "analysis/db/write/metadata/db_device_metadata_writer.h"

#include <array>
#include <cstdio>

#include "analysis/db/write/process/database_side_xml.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

void build_devices_xml(tinyxml2::XMLDocument& document, const db_device_metadata_t& metadata) {
    tinyxml2::XMLElement* root = document.NewElement("devices");
    document.InsertFirstChild(root);
    const auto& cluster_names = metadata.cluster_names;
    for (const auto& [vm, cpus] : metadata.cpus) {
        for (const auto& [cpu_no, cpu] : cpus) {
            const cluster_no_t cluster_no = cpu.cluster_no;
            CORLITH_CHECK((cluster_names.empty() && (cluster_no == cluster_no_t(0))) ||
                          (cluster_names.count(cluster_no) > 0));
        }
    }
    tinyxml2::XMLElement* clusters = root->InsertNewChildElement("clusters");
    for (const auto& [cluster_no, name] : cluster_names) {
        tinyxml2::XMLElement* cluster = clusters->InsertNewChildElement("cluster");
        cluster->SetAttribute("id", to_underlying_type(cluster_no));
        if (!name.empty()) {
            cluster->SetAttribute("name", name.c_str());
        }
        for (const auto& [vm, cpus] : metadata.cpus) {
            for (const auto& [cpu_no, cpu] : cpus) {
                if (cpu.cluster_no != cluster_no) {
                    continue;
                }
                tinyxml2::XMLElement* element = cluster->InsertNewChildElement("cpu");
                element->SetAttribute("vm", to_underlying_type(vm));
                element->SetAttribute("no", cpu_no);
                if (cpu.cpuid != 0) {
                    std::array<char, 16> text{};
                    std::snprintf(text.data(), text.size(), "0x%05x", cpu.cpuid);
                    element->SetAttribute("cpuid", text.data());
                }
                if (!cpu.name.empty()) {
                    element->SetAttribute("name", cpu.name.c_str());
                }
                element->SetAttribute("relativecoreid", cpu.relative_core_id);
                if (cpu.topology.has_value()) {
                    tinyxml2::XMLElement* topology = element->InsertNewChildElement("topology");
                    topology->SetAttribute("id", cpu.topology->id);
                    topology->SetAttribute("cluster", cpu.topology->cluster);
                    topology->SetAttribute("core", cpu.topology->core);
                    topology->SetAttribute("thread", cpu.topology->thread);
                }
            }
        }
    }
}

void save_devices_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory) {
    save_database_side_xml(document, directory, "devices.xml");
}

}  // namespace corlith::analysis::db::write
