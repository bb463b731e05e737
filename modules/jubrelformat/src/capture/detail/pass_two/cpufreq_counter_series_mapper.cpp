/*
 * Decides, once at construction, which counter series carries the clock frequency of each CPU, and
 * then answers lookups from the finished table. A counter named after the CPU's cluster is
 * preferred; one fallback series serves the CPUs that have no such counter.
 */
#include "jubrelformat/capture/detail/pass_two/cpufreq_counter_series_mapper.h"

#include <string>
#include <string_view>

#include "core/assertion.h"
#include "core/types/known_cpus.h"

namespace corlith::jubrelformat::capture::detail {

namespace {

constexpr std::string_view linux_power_counter = "Linux_power_cpu_freq";
constexpr std::string_view frequency_suffix = "_freq";

}  // namespace

cpufreq_counter_series_mapper_t::cpufreq_counter_series_mapper_t(const capture_xml_properties_t& properties) {
    cpu_to_key_.rehash(8);
    std::unordered_map<std::uint32_t, std::uint32_t> cluster_to_key;
    std::optional<std::uint32_t> linux_power_cpu_freq;
    std::optional<std::uint32_t> single_cluster_cpu_freq;
    for (const auto& [mostek_key, definition] : properties.counters) {
        const auto key = static_cast<std::uint32_t>(mostek_key);
        const std::string& name = definition.record.common.counter_name;
        if (name == linux_power_counter) {
            // A second counter of this name would leave the fallback ambiguous, so the check ends
            // the conversion rather than letting map order choose.
            CORLITH_CHECK(!linux_power_cpu_freq.has_value());
            linux_power_cpu_freq = key;
            continue;
        }
        if (name.size() < frequency_suffix.size() ||
            std::string_view(name).substr(name.size() - frequency_suffix.size()) != frequency_suffix) {
            continue;
        }
        // A counter "big_freq" gives the prefix "big", which is compared with the cluster names
        // both as it stands and in its canonical form. An empty canonical form is not compared, so
        // it cannot match a cluster without a name.
        const std::string prefix = name.substr(0, name.size() - frequency_suffix.size());
        const std::string canonical_prefix = canonical_cpu_name(prefix, true);
        const auto matches = [&](const std::string& cluster_name) {
            return cluster_name == prefix || (!canonical_prefix.empty() && cluster_name == canonical_prefix);
        };
        std::optional<std::uint32_t> matched;
        for (const auto& [cluster, cluster_name] : properties.cluster_names) {
            bool match = matches(cluster_name);
            if (!match) {
                // A cluster may have been renamed, so the name it had before is tried when the
                // current one does not match.
                if (const auto previous = properties.previous_cluster_names.find(cluster);
                    previous != properties.previous_cluster_names.end()) {
                    match = matches(previous->second);
                }
            }
            if (match) {
                matched = cluster;
                break;
            }
        }
        if (matched) {
            const bool inserted = cluster_to_key.emplace(*matched, key).second;
            CORLITH_CHECK(inserted);
        } else if (properties.cluster_names.size() <= 1) {
            // With at most one cluster, an unmatched "_freq" counter can be meant for no other, so
            // it becomes the fallback. With two or more clusters it is ignored.
            CORLITH_CHECK(!single_cluster_cpu_freq.has_value());
            single_cluster_cpu_freq = key;
        }
    }
    // The single-cluster counter wins over the Linux power counter when both exist.
    const std::optional<std::uint32_t> fallback =
        single_cluster_cpu_freq ? single_cluster_cpu_freq : linux_power_cpu_freq;
    for (std::int32_t c = 0; c < properties.core_count; ++c) {
        const auto cpu = static_cast<std::uint32_t>(c);
        if (!cluster_to_key.empty()) {
            if (const auto cluster = properties.cpu_clusters.find(cpu); cluster != properties.cpu_clusters.end()) {
                if (const auto key = cluster_to_key.find(static_cast<std::uint32_t>(cluster->second));
                    key != cluster_to_key.end()) {
                    cpu_to_key_.emplace(cpu, key->second);
                    continue;
                }
            }
        }
        // Reached by a CPU with no known cluster, or whose cluster has no counter of its own.
        // Without a fallback the CPU gets no entry, and lookup() answers nullopt for it.
        if (fallback) {
            cpu_to_key_.emplace(cpu, *fallback);
        }
    }
}

std::optional<std::uint32_t> cpufreq_counter_series_mapper_t::lookup(std::uint32_t cpu) const {
    if (const auto found = cpu_to_key_.find(cpu); found != cpu_to_key_.end()) {
        return found->second;
    }
    return std::nullopt;
}

}  // namespace corlith::jubrelformat::capture::detail
