/*
 * Names report groups, captures and CSV files, and gets the output directory and streams ready for
 * them. Counter metadata is first reduced to a map from EBS key to counter names, which the group
 * naming then reads. Group and capture names are plain strings that the file-name builders join
 * with a prefix and ".csv". The directory check is a function of its own, which open_report_file
 * does not call.
 */
#include "analysis/report/report_files.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/assertion.h"
#include "core/file_names.h"

namespace corlith::analysis::report {

// The result points into the descriptors held by `counters`, so it must not be used once they are
// gone.
ebs_counter_map_t ebs_counters_by_key(const db::read::db_counters_metadata_t& counters) {
    ebs_counter_map_t result;
    std::unordered_map<std::uint32_t, std::set<std::pair<std::string, std::string>>> seen;
    for (const auto& [key, per_vm] : counters.static_counters) {
        const auto ebs_key = static_cast<std::uint32_t>(key);
        for (const auto& [vm, metadata] : per_vm) {
            if (!metadata.descriptor || metadata.descriptor->ebs_count == 0) {
                continue;
            }
            const counter_basic_properties_t& basic = metadata.descriptor->common.basic_properties;
            // Several VMs can carry the same counter under one key. Title and name together decide
            // what is a duplicate, and the first one met is kept.
            if (seen[ebs_key].emplace(basic.title, basic.name).second) {
                result[ebs_key].push_back(&basic);
            }
        }
    }
    return result;
}

std::string report_group_name(profiling_report_group_t group, const ebs_counter_map_t& ebs_counters) {
    switch (group) {
        case profiling_report_group_t::off_cpu:
            return "off_cpu";
        case profiling_report_group_t::metrics:
            return "metrics";
        case profiling_report_group_t::periodic_sampling:
            return "periodic_sampling";
        case profiling_report_group_t::spe:
            return "spe";
        case profiling_report_group_t::spe_multi_cluster:
            return "spe_multi_cluster";
        default:
            break;
    }
    // Values from 5 up carry an EBS key: group 5 is key 0, group 6 is key 1.
    const auto key = static_cast<std::uint32_t>(static_cast<std::uint64_t>(group) - 5);
    const auto it = ebs_counters.find(key);
    if (it == ebs_counters.end() || it->second.empty()) {
        return "unknown_ebs_counter-" + std::to_string(key);
    }
    const std::vector<const counter_basic_properties_t*>& map = it->second;
    // One name cannot stand for two counters, so a key with two different title and name pairs
    // fails here.
    CORLITH_CHECK(map.size() <= 1);
    std::string name = "ebs-" + map.front()->title + "-" + map.front()->name;
    // ASCII capitals are lowered and each byte that is neither letter nor digit becomes one '-',
    // with runs kept: "L2 Refill (data)" gives "l2-refill--data-".
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            c = '-';
        }
    }
    return name;
}

std::string capture_name(const std::filesystem::path& capture_path) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(capture_path), error);
    if (error) {
        path = std::filesystem::absolute(capture_path).lexically_normal();
    }
    const std::string text = path.string();
    const std::filesystem::path file_name = path.filename();
    const bool ends_in_dot_dot =
        text == ".." || (text.size() > 2 && text.ends_with("..") &&
                         (text[text.size() - 3] == '/' || text[text.size() - 3] == '\\' || text[text.size() - 3] == ':'));
    // A trailing slash leaves an empty file name, so the parent is used: "/data/capture.x/" gives
    // "capture".
    if (path.stem().empty() || file_name == "." || ends_in_dot_dot) {
        path = path.parent_path();
    }
    return path.stem().string();
}

std::string functions_file_name(std::string_view capture, std::string_view group) {
    return "functions-" + std::string(capture) + "-" + std::string(group) + ".csv";
}

std::string callpaths_file_name(std::string_view capture, std::string_view group) {
    return "callpaths-" + std::string(capture) + "-" + std::string(group) + ".csv";
}

std::string image_file_name(std::string_view kind, std::string_view capture, std::string_view group,
                            std::string_view image_name, std::string_view entry_name) {
    std::string name = std::string(kind) + "-" + std::string(capture) + "-" + std::string(group) + "-" +
                       sanitise_file_name(image_name);
    // Without an entry name the extra '-' is left out too, so the name does not end in a bare
    // dash.
    if (!entry_name.empty()) {
        name += "-" + sanitise_file_name(entry_name);
    }
    return name + ".csv";
}

void ensure_csv_directory(const std::filesystem::path& csv_path) {
    std::error_code error;
    bool ok = std::filesystem::is_directory(csv_path, error);
    if (!ok) {
        error.clear();
        // create_directory makes one level only, so a missing parent ends in the failure below.
        ok = std::filesystem::create_directory(csv_path, error) && !error;
        // Another process may have made it in between.
        if (!ok) {
            error.clear();
            ok = std::filesystem::is_directory(csv_path, error);
        }
    }
    if (!ok) {
        CORLITH_FAIL(
            "boost::filesystem::is_directory(options.csv_path) || "
            "boost::filesystem::create_directory(options.csv_path)");
    }
}

output_file_stream_ptr_t open_report_file(const std::filesystem::path& csv_path, std::string_view file_name) {
    return open_output_stream(canonicalise_windows_path(csv_path / std::filesystem::path(std::string(file_name))));
}

}  // namespace corlith::analysis::report
