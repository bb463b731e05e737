/*
 * Combines the parsed captured.xml, the counters and cluster tables read from the capture and the
 * events.xml catalogue into one set of properties, and derives a new set when the CPUs are grouped
 * into other clusters. Cluster names are made canonical before counters are matched to them, and
 * GPU names are gathered from all counters before device types are calculated. Both ways of making
 * properties find a counter's cluster through the core name in front of its suffix. Reclustering
 * fills a new object and also keeps the earlier cluster names, so that counters named after the
 * old cores can still be placed.
 */
#include "jubrelformat/capture/capture_xml_properties.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/types/known_cpus.h"
#include "core/xml/stock_counter_map.h"

namespace corlith::jubrelformat::capture {

namespace {

/// The canonical core name of a cluster or counter base name, or the name
/// itself when it has none.
std::string canonical_or_self(std::string_view name) {
    // An empty result means there is no canonical name, as for "Big cores", which is then kept.
    // Cluster names and counter base names both pass through here, so they can be compared as
    // plain strings.
    std::string canonical = canonical_cpu_name(name, false);
    return canonical.empty() ? std::string(name) : canonical;
}

// Splits at the first slash, so "a/b/c" is indexed by event name as "b/c". A later counter with
// the same tracepoint replaces the earlier one.
void index_tracepoint(capture_xml_properties_t& properties, const counter_record_t& record) {
    const std::string& name = record.common.ftrace_tracepoint_name;
    if (name.empty()) {
        return;
    }
    const std::size_t slash = name.find('/');
    // Refuses "sched_switch", "/sched_switch" and "sched/". Without the npos case, slash + 1 would
    // wrap to 0 and the whole name would be indexed as an event name.
    if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
        throw codec_exception_t(codec_error_code_t::invalid_counter_xml_element,
                                "Invalid ftrace 'tracepoint' field expects full name for event");
    }
    properties.tracepoints_by_full_name.insert_or_assign(name, record.key);
    // Events of the same name in different groups share one entry here, and the last one wins; the
    // index by full name keeps them apart.
    properties.tracepoints_by_event_name.insert_or_assign(name.substr(slash + 1), record.key);
}

// The fallback is asked only when the primary names give nothing. The result is stored even when
// it is empty, so no number from an earlier clustering survives.
void assign_clusters(analysis::counter_definition_map_t& counters, const cluster_name_map_t& primary,
                     const cluster_name_map_t* fallback) {
    for (auto& [key, definition] : counters) {
        std::optional<cluster_no_t> cluster = find_counter_cluster(definition.record.common.counter_name, primary);
        if (!cluster && fallback != nullptr) {
            cluster = find_counter_cluster(definition.record.common.counter_name, *fallback);
        }
        definition.record.cluster_no = cluster;
    }
}

void clear_clusters(analysis::counter_definition_map_t& counters) {
    for (auto& [key, definition] : counters) {
        definition.record.cluster_no.reset();
    }
}

}  // namespace

// The names in cluster_names must already be canonical, since only the counter's side is converted
// here. "ORVANEv8_Calveth_Brisk_cnt0" has the base "ORVANEv8_Calveth_Brisk" and the core
// "Calveth-Brisk"; if clusters 1 and 3 both carry that name, the result is 1.
std::optional<cluster_no_t> find_counter_cluster(std::string_view counter_name,
                                                 const cluster_name_map_t& cluster_names) {
    const std::string_view base = split_counter_name(counter_name);
    if (base.size() == counter_name.size()) {
        return std::nullopt;  // no counter suffix
    }
    const std::string core = canonical_or_self(base);
    // Ascending ids: the first cluster carrying the name is the smallest.
    for (const auto& [id, name] : cluster_names) {
        if (name == core) {
            return cluster_no_t{id};
        }
    }
    return std::nullopt;
}

capture_xml_properties_t build_capture_xml_properties(const captured_xml_t& captured,
                                                      xml::capture_counters_t counters,
                                                      const xml::events_xml_t& events,
                                                      const xml::gpu_product_table_t& products) {
    capture_xml_properties_t properties;
    properties.capture_protocol_type = captured.protocol_type;
    properties.protocol_version = captured.protocol;
    properties.product_version = captured.product;
    properties.product_tag = captured.product_tag;

    const xml::stock_counter_map_t stock(events);

    properties.core_count = static_cast<std::int32_t>(captured.cores);
    properties.target_name = captured.target_name;
    for (const auto& [id, name] : counters.cluster_names) {
        // The result is keyed by unsigned ids, where a cast would turn -1 into 4294967295, so
        // negative ids are left out.
        if (id >= 0) {
            properties.cluster_names.emplace(static_cast<std::uint32_t>(id), canonical_or_self(name));
        }
    }
    // The CPU map is moved out here; later steps must read it from properties and not from
    // counters.
    properties.cpu_clusters = std::move(counters.cpu_clusters);
    properties.off_cpu_profiling = captured.off_cpu_profiling;
    properties.backtrace_processing = captured.backtrace_processing != backtrace_processing_t::none;

    // All counters are resolved into a list first, because the known GPU names have to be
    // collected from the whole list before any single device type is calculated.
    std::vector<counter_record_t> resolved;
    resolved.reserve(captured.counters.size());
    for (const counter_record_t& recorded : captured.counters) {
        resolved.push_back(stock.describe_counter(recorded));
    }

    // The cluster a counter gives in captured.xml is never kept.
    for (counter_record_t& record : resolved) {
        // With fewer than two clusters a number would tell nothing apart, so none is given.
        record.cluster_no = properties.cluster_names.size() < 2
                                ? std::nullopt
                                : find_counter_cluster(record.common.counter_name, properties.cluster_names);
    }

    const xml::known_gpu_names_t known = xml::collect_known_gpu_names(resolved, counters);
    for (counter_record_t& record : resolved) {
        xml::calculate_device_type(known, record, captured.cores, captured.gpu_cores);
        // Runs for a counter with a repeated key too, so the indexes can change even when the
        // insert below keeps the first counter.
        index_tracepoint(properties, record);
        (void)analysis::counter_definition_map_insert(properties.counters, record);
    }

    for (auto& [title, message] : counters.other_warnings) {
        properties.other_warnings.emplace(title, message);
    }

    // captured.xml refers to a description by id, while the result is keyed by the number given
    // there. With an empty catalogue the first reference already throws.
    for (const auto& [id, key] : captured.spe_keys) {
        const auto description = events.spe_descriptions.find(id);
        if (description == events.spe_descriptions.end()) {
            throw codec_exception_t(codec_error_code_t::invalid_captured_xml,
                                    "References SPE description that is missing from events.xml");
        }
        const bool inserted = properties.spe_descriptions.emplace(key, description->second).second;
        // Two ids sharing one key end here, as an assertion failure and not as a codec exception.
        CORLITH_CHECK(inserted);
    }

    // Stays 0 when no GPU id and no counter name matches a product. Ids missing from the table are
    // skipped.
    std::uint32_t generation = 0;
    for (const std::uint32_t id : captured.gpu_ids) {
        if (const xml::gpu_product_t* product = xml::gpu_product_by_id(products, id)) {
            generation = std::max(generation, product->generation);
        }
    }
    for (const auto& [key, definition] : properties.counters) {
        generation = std::max(generation,
                              xml::gpu_generation_of_counter_name(products, definition.record.common.counter_name));
    }
    properties.max_gpu_generation = static_cast<std::int32_t>(generation);
    return properties;
}

// The new names are used as given and not made canonical as in the build, so a counter matches one
// only if it is already in canonical form.
capture_xml_properties_t recluster_capture_xml_properties(const capture_xml_properties_t& properties,
                                                          cluster_name_map_t cluster_names,
                                                          cpu_cluster_map_t cpu_clusters) {
    capture_xml_properties_t result;
    result.capture_protocol_type = properties.capture_protocol_type;
    result.protocol_version = properties.protocol_version;
    result.product_version = properties.product_version;
    result.product_tag = properties.product_tag;
    result.counters = properties.counters;
    result.spe_descriptions = properties.spe_descriptions;
    result.tracepoints_by_full_name = properties.tracepoints_by_full_name;
    result.tracepoints_by_event_name = properties.tracepoints_by_event_name;
    result.cluster_names = std::move(cluster_names);
    result.cpu_clusters = std::move(cpu_clusters);
    // Counts the CPUs of the new map; the old core count is not carried over.
    result.core_count = static_cast<std::int32_t>(result.cpu_clusters.size());
    result.target_name = properties.target_name;
    result.other_warnings = properties.other_warnings;
    result.max_gpu_generation = properties.max_gpu_generation;
    result.off_cpu_profiling = properties.off_cpu_profiling;
    result.backtrace_processing = properties.backtrace_processing;

    const std::size_t old_clusters = properties.cluster_names.size();
    const std::size_t new_clusters = result.cluster_names.size();
    // Must be read before the numbers are reassigned or cleared below, as it tells whether the old
    // properties used cluster numbers.
    const bool any_assigned = std::any_of(result.counters.begin(), result.counters.end(), [](const auto& entry) {
        return entry.second.record.cluster_no.has_value();
    });

    // One cluster before and after is taken as the same cluster without comparing CPUs or ids: old
    // {4, "Calveth-Brisk"} and new {0, "Renamed"} give the previous name {0, "Calveth-Brisk"}.
    if (old_clusters == 1 && new_clusters == 1) {
        result.previous_cluster_names.emplace(result.cluster_names.begin()->first,
                                              properties.cluster_names.begin()->second);
    } else {
        // The old clusters whose CPUs each new cluster gathered.
        std::map<std::int32_t, std::set<std::int32_t>> gathered;
        // If CPUs 0 and 1 were in cluster 0 and CPU 2 in cluster 1, and now CPU 0 is in 10 and
        // CPUs 1 and 2 in 11, this gives 10: {0} and 11: {0, 1}. CPUs unknown to the old map are
        // passed over and do not spoil a match.
        for (const auto& [cpu, cluster] : result.cpu_clusters) {
            if (const auto old = properties.cpu_clusters.find(cpu); old != properties.cpu_clusters.end()) {
                gathered[cluster].insert(old->second);
            }
        }
        for (const auto& [cluster, olds] : gathered) {
            // A cluster gathered from several old ones has no single earlier name. Negative ids
            // are skipped before the casts to the unsigned keys of the name maps.
            if (olds.size() != 1 || cluster < 0 || *olds.begin() < 0) {
                continue;
            }
            const auto old_name = properties.cluster_names.find(static_cast<std::uint32_t>(*olds.begin()));
            if (old_name != properties.cluster_names.end()) {
                result.previous_cluster_names.emplace(static_cast<std::uint32_t>(cluster), old_name->second);
            }
        }
        // Returns before the assignment below, which two or more new clusters would otherwise
        // start even though no counter had a number before.
        if (old_clusters == 0 && !any_assigned) {
            clear_clusters(result.counters);
            return result;
        }
    }

    // Numbers already in use are worked out again even when only one cluster remains. The previous
    // names let "ORVANEv8_Calveth_Brisk_cnt0" find a cluster now called "little" that was
    // "Calveth-Brisk".
    if (any_assigned || new_clusters > 1) {
        assign_clusters(result.counters, result.cluster_names, &result.previous_cluster_names);
    } else {
        clear_clusters(result.counters);
    }
    return result;
}

}  // namespace corlith::jubrelformat::capture
