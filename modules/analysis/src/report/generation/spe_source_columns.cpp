#include "analysis/report/generation/spe_source_columns.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace corlith::analysis::report {

namespace {

/// The wording of one section: the plural title word, the cost title, the
/// operation word, the words that join the operations to the phrase of a
/// source or class, and whether the percent description of the cumulative
/// cost says "the total cumulative cost".
struct section_wording_t {
    std::string_view operations_title;
    std::string_view cost_title;
    std::string_view operation;
    std::string_view link;
    bool total_in_cost_share = true;
};

constexpr section_wording_t load_source_wording{"Loads", "Load Cost", "load", "where the data was sourced from ",
                                                true};
constexpr section_wording_t load_alignment_wording{"Loads", "Load Cost", "load", "which ", false};
constexpr section_wording_t store_source_wording{"Stores", "Store Cost", "store", "where the data modified ", true};
constexpr section_wording_t store_alignment_wording{"Stores", "Store Cost", "store", "which ", true};

std::string join(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (const std::string_view part : parts) {
        length += part.size();
    }
    std::string text;
    text.reserve(length);
    for (const std::string_view part : parts) {
        text.append(part);
    }
    return text;
}

/// Appends the three columns of one source or class whose triple starts at
/// K; the shares run over the `Count` triples from `First`.
template <spe_raw_column_t K, spe_raw_column_t First, std::uint32_t Count>
void append_triple_columns(const section_wording_t& wording, const spe_triple_class_t& entry,
                           std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                           std::uint64_t parent_index) {
    const std::uint64_t first = columns.size();
    const column_hierarchy_group_tag_t tag = column_hierarchy_group_tag_t::spe;
    // "load operations where the data was sourced from the level 1 data cache"
    const std::string subject = join({wording.operation, " operations ", wording.link, entry.phrase});
    const std::string mean_title = join({wording.cost_title, ": ", entry.short_name});
    const std::string count_title = join({wording.operations_title, ": ", entry.short_name});
    const std::string count_description = join({"The number of ", subject});
    const std::string cost_description = join({"The cumulative cost in cycles of all ", subject});

    columns.push_back(make_processor_column_accessor(
        cluster_index, std::string(cluster_name), std::string(spe_source_group_name), mean_title,
        join({"The mean cost in cycles of all ", subject}), column_type_t::number, tag, entry.colour_preference, true,
        spe_formula::triple_mean_cost_t<K>{}, parent_index));

    columns.push_back(make_processor_column_accessor(
        cluster_index, std::string(cluster_name), std::string(spe_source_group_name), count_title, count_description,
        tag, entry.colour_preference,
        column_properties_number_percent_t{join({"% ", count_title}), join({"The percentage of ", subject}),
                                           join({"# ", count_title}), count_description},
        true, spe_formula::triple_share_t<K, First, Count, 0>{}, first));

    columns.push_back(make_processor_column_accessor(
        cluster_index, std::string(cluster_name), std::string(spe_source_group_name),
        join({mean_title, " [Cumulative]"}), cost_description, tag, entry.colour_preference,
        column_properties_number_percent_t{
            join({"% ", mean_title}),
            join({"The percentage of the ", wording.total_in_cost_share ? "total " : "",
                  "cumulative cost in cycles of all ", subject}),
            join({"# ", mean_title}), cost_description},
        true, spe_formula::triple_share_t<K, First, Count, 2>{}, first));
}

/// Appends the columns of every entry of `Table` in table order.
template <const auto& Table>
void append_section(const section_wording_t& wording, std::uint64_t cluster_index, std::string_view cluster_name,
                    spe_column_list_t& columns, std::uint64_t parent_index) {
    constexpr spe_raw_column_t first = Table[0].first_counter;
    constexpr auto count = static_cast<std::uint32_t>(Table.size());
    columns.reserve(columns.size() + 3 * Table.size());
    [&]<std::size_t... S>(std::index_sequence<S...>) {
        (append_triple_columns<Table[S].first_counter, first, count>(wording, Table[S], cluster_index, cluster_name,
                                                                     columns, parent_index),
         ...);
    }(std::make_index_sequence<Table.size()>{});
}

}  // namespace

void add_load_source_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             std::uint64_t parent_index) {
    append_section<load_data_sources>(load_source_wording, cluster_index, cluster_name, columns, parent_index);
}

void add_load_alignment_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                spe_column_list_t& columns, std::uint64_t parent_index) {
    append_section<load_alignment_classes>(load_alignment_wording, cluster_index, cluster_name, columns,
                                           parent_index);
}

void add_store_source_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                              spe_column_list_t& columns, std::uint64_t parent_index) {
    append_section<store_data_sources>(store_source_wording, cluster_index, cluster_name, columns, parent_index);
}

void add_store_alignment_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                 spe_column_list_t& columns, std::uint64_t parent_index) {
    append_section<store_alignment_classes>(store_alignment_wording, cluster_index, cluster_name, columns,
                                            parent_index);
}

void add_store_group_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             std::uint64_t parent_index) {
    add_store_source_columns(cluster_index, cluster_name, columns, parent_index);
    add_store_alignment_columns(cluster_index, cluster_name, columns, parent_index);
}

}  // namespace corlith::analysis::report
