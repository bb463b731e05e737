#pragma once

// The CPUs, clusters and topology of a database as "devices.xml" describes
// them, and its reader.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/types/strong_ids.h"

namespace corlith::analysis {

/// A CPU's position in the topology the capture reports.
struct cpu_topology_t {
    std::uint32_t id = 0;
    std::uint32_t cluster = 0;
    std::uint32_t core = 0;
    std::uint32_t thread = 0;

    friend bool operator==(const cpu_topology_t&, const cpu_topology_t&) = default;
};

/// One CPU of a virtual machine.
struct db_cpu_description_t {
    cluster_no_t cluster_no{0};
    std::optional<cpu_topology_t> topology;
    std::string name;
    /// 0 when the capture gives none.
    std::uint32_t cpuid = 0;
    std::uint32_t relative_core_id = 0;

    friend bool operator==(const db_cpu_description_t&, const db_cpu_description_t&) = default;
};

/// The CPU clusters and, per virtual machine, the CPUs of a captured system
/// ("devices.xml").
struct db_device_metadata_t {
    std::map<cluster_no_t, std::string> cluster_names;
    std::map<vm_uid_t, std::map<std::uint32_t, db_cpu_description_t>> cpus;

    friend bool operator==(const db_device_metadata_t&, const db_device_metadata_t&) = default;
};

/// Reads "devices.xml" of `database_directory`. A missing file gives empty
/// metadata; a file that does not parse gives empty metadata and one WARN.
/// Duplicate cluster ids or (vm, CPU number) pairs raise assertion_failure_t
/// "inserted".
[[nodiscard]] db_device_metadata_t read_device_metadata(const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
