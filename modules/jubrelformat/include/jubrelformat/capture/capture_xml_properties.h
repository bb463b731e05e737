#pragma once

// What the conversion of a capture takes from its three descriptions
// (captured.xml, counters.xml, events.xml), resolved and indexed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/db/counter_definition_map.h"
#include "core/types/counters.h"
#include "core/types/spe_target_description.h"
#include "core/xml/capture_counters_xml.h"
#include "core/xml/events_xml.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/xml/device_type_calculator.h"

namespace corlith::jubrelformat::capture {

/// Cluster id to (canonical) cluster name.
using cluster_name_map_t = std::map<std::uint32_t, std::string>;
/// CPU id to cluster id.
using cpu_cluster_map_t = std::map<std::uint32_t, std::int32_t>;

/// What the conversion of a capture takes from its three descriptions
/// (captured.xml, counters.xml, events.xml), resolved and indexed.
struct capture_xml_properties_t {
    capture_protocol_type_t capture_protocol_type = capture_protocol_type_t::not_perf;
    std::int32_t protocol_version = 0;
    std::int32_t product_version = 0;
    std::string product_tag;
    /// The resolved counters by key; among counters of one key the first.
    analysis::counter_definition_map_t counters;
    /// The SPE descriptions the capture used, by the key of their source.
    std::unordered_map<std::uint32_t, spe_target_description_t> spe_descriptions;
    /// Tracepoint counters by "group/name" and by "name" (the text after the
    /// first "/"); among counters of one tracepoint the last.
    std::map<std::string, mostek_key_t, std::less<>> tracepoints_by_full_name;
    std::map<std::string, mostek_key_t, std::less<>> tracepoints_by_event_name;
    cluster_name_map_t cluster_names;
    /// The names the clusters had before re-clustering; empty when built.
    cluster_name_map_t previous_cluster_names;
    cpu_cluster_map_t cpu_clusters;
    std::int32_t core_count = 0;
    std::string target_name;
    /// Title to message.
    std::multimap<std::string, std::string> other_warnings;
    /// The highest GPU generation of the capture's GPU ids and counter names;
    /// 0 when none is known.
    std::int32_t max_gpu_generation = 0;
    bool off_cpu_profiling = false;
    /// captured.xml's backtrace processing is not "none".
    bool backtrace_processing = false;
};

/// Builds the properties of a capture. The cluster, CPU and warning maps of
/// `counters` are taken over. Fails with the failures of the counter
/// resolution, with codec_exception_t code 7 "Invalid ftrace 'tracepoint'
/// field expects full name for event" for a tracepoint name that is not
/// "group/name", code 13 for an ftrace pattern that does not compile, code 6
/// "References SPE description that is missing from events.xml" for an SPE
/// id that events.xml does not describe, and assertion_failure_t "inserted"
/// for two SPE sources with one key.
[[nodiscard]] capture_xml_properties_t build_capture_xml_properties(
    const captured_xml_t& captured, xml::capture_counters_t counters, const xml::events_xml_t& events,
    const xml::gpu_product_table_t& products = xml::builtin_gpu_product_table());

/// New properties over sanitised cluster information: the cluster names and
/// CPU map are replaced, the core count becomes the number of CPUs, the old
/// names are kept as previous names where a new cluster corresponds to one
/// old cluster, and the counters are assigned to the new clusters.
[[nodiscard]] capture_xml_properties_t recluster_capture_xml_properties(const capture_xml_properties_t& properties,
                                                                        cluster_name_map_t cluster_names,
                                                                        cpu_cluster_map_t cpu_clusters);

/// The cluster of a counter: its name without the counter suffix, made
/// canonical (or as it is when it has no canonical name), looked up among
/// the cluster names; the smallest id wins when several clusters carry the
/// name. None for a name without a counter suffix or an unknown core.
[[nodiscard]] std::optional<cluster_no_t> find_counter_cluster(std::string_view counter_name,
                                                               const cluster_name_map_t& cluster_names);

}  // namespace corlith::jubrelformat::capture
