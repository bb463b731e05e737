#pragma once

// The data-source and alignment sections of the load and store groups of the
// SPE report. Each data source or alignment class owns a triple of raw
// counters (operations, operations with a valid latency, their summed cost in
// cycles) and gets three columns per CPU cluster: the mean cost, the share of
// the operations and the share of the cumulative cost. Each column's formula
// is instantiated with its source's or class's counter indices, so a cell
// does no lookup.
//
// Every builder takes (cluster index, cluster name, column list, parent
// index), appends its columns at the end of the list and changes nothing
// else; each source's mean-cost column hangs under `parent_index`, the two
// share columns under that mean-cost column.

#include <array>
#include <cstdint>
#include <string_view>

#include "analysis/report/generation/spe_columns.h"

namespace corlith::analysis::report {

/// A data source or alignment class: the short name used in titles, the
/// phrase used in descriptions, the first counter of its triple and the
/// colour preference of its columns.
struct spe_triple_class_t {
    std::string_view short_name;
    std::string_view phrase;
    spe_raw_column_t first_counter = 0;
    column_colour_preference_t colour_preference{0};
};

inline constexpr std::array<spe_triple_class_t, 8> load_data_sources{{
    {"L1C", "the level 1 data cache", 82, column_colour_preference_t{0}},
    {"L2C", "the level 2 cache", 85, column_colour_preference_t{1}},
    {"Peer", "a peer CPU", 88, column_colour_preference_t{1}},
    {"Local Cluster", "the local cluster", 91, column_colour_preference_t{1}},
    {"LLC", "the last level cache", 94, column_colour_preference_t{1}},
    {"Peer Cluster", "a peer cluster", 97, column_colour_preference_t{1}},
    {"Remote", "a remote socket", 100, column_colour_preference_t{1}},
    {"DRAM", "DRAM", 103, column_colour_preference_t{1}},
}};

inline constexpr std::array<spe_triple_class_t, 2> load_alignment_classes{{
    {"Aligned", "did not incur additional latency due to poor alignment", 106, column_colour_preference_t{0}},
    {"Poorly Aligned", "incurred additional latency due to poor alignment", 109, column_colour_preference_t{1}},
}};

inline constexpr std::array<spe_triple_class_t, 4> store_data_sources{{
    {"L1C", "the level 1 data cache", 114, column_colour_preference_t{0}},
    {"L2C", "the level 2 cache", 117, column_colour_preference_t{1}},
    {"LLC", "the last level cache", 120, column_colour_preference_t{1}},
    {"DRAM", "DRAM (or where the target was unknown)", 123, column_colour_preference_t{1}},
}};

inline constexpr std::array<spe_triple_class_t, 2> store_alignment_classes{{
    {"Aligned", "did not incur additional latency due to poor alignment", 126, column_colour_preference_t{0}},
    {"Poorly Aligned", "incurred additional latency due to poor alignment", 129, column_colour_preference_t{1}},
}};

/// The group name of every column of these sections, stores included.
inline constexpr std::string_view spe_source_group_name = "Load Source";

/// 24 columns: "Load Cost: S", "Loads: S" and "Load Cost: S [Cumulative]"
/// for each load data source S. The shares are taken over the loads (and
/// their cost) of all eight sources.
void add_load_source_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             std::uint64_t parent_index);

/// 6 columns, the same three for "Aligned" and "Poorly Aligned" loads; the
/// shares are taken over the two classes.
void add_load_alignment_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                spe_column_list_t& columns, std::uint64_t parent_index);

/// 12 columns: "Store Cost: S", "Stores: S" and "Store Cost: S [Cumulative]"
/// for each store data source S; the shares are taken over the stores (and
/// their cost) of the four sources.
void add_store_source_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                              spe_column_list_t& columns, std::uint64_t parent_index);

/// 6 columns, the same three for "Aligned" and "Poorly Aligned" stores.
void add_store_alignment_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                 spe_column_list_t& columns, std::uint64_t parent_index);

/// The store group of one cluster: the 12 source columns, then the 6
/// alignment columns, all under `parent_index` (the cluster's "Store
/// Operations" column).
void add_store_group_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             std::uint64_t parent_index);

}  // namespace corlith::analysis::report
