#pragma once

// What a samples report hands to its printers and exporters: the report
// groups by kind, the symbol table of the report, the raw-counter columns of
// its groups, the call-path trees of a group's loaded samples and the values
// per function.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "analysis/report/call_stack.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/sorted_functions_table.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::report {

/// The groups of a samples report: 0 off-CPU samples, 1 metrics, 2 periodic
/// sampling, 3 SPE, 4 SPE over several CPU clusters, and 5 + k for the
/// event-based sampling group of the counters with EBS key k.
enum class profiling_report_group_t : std::uint64_t {
    off_cpu = 0,
    metrics = 1,
    periodic_sampling = 2,
    spe = 3,
    spe_multi_cluster = 4,
    first_ebs = 5,
};

[[nodiscard]] constexpr profiling_report_group_t ebs_report_group(std::uint32_t ebs_key) noexcept {
    return static_cast<profiling_report_group_t>(std::uint64_t{5} + ebs_key);
}
[[nodiscard]] constexpr bool is_spe_report_group(profiling_report_group_t group) noexcept {
    return group == profiling_report_group_t::spe || group == profiling_report_group_t::spe_multi_cluster;
}

/// The raw-counter column of one PMU event of a group.
struct raw_counter_column_t {
    std::uint64_t column_index = 0;
    std::uint64_t event_code = 0;
};

/// Event key -> raw-counter column.
using raw_counter_index_t = std::unordered_map<std::uint32_t, raw_counter_column_t>;

/// The symbols of a report and the raw-counter columns of its groups. The
/// printers and the symbol order read the symbols' names in place, through
/// `uid_to_symbol_names_wrapper_t` over `symbols`.
struct report_profile_metadata_t {
    profile_symbols_t symbols;
    std::unordered_map<profiling_report_group_t, raw_counter_index_t> raw_counters;
};

/// The symbol stands for code of an inlined subroutine.
[[nodiscard]] inline bool is_inlined_symbol(const profile_symbol_t& symbol) noexcept {
    return symbol.inlined_subroutine_record != nullptr;
}

/// Adds a symbol to the table (see `add_profile_symbol`); a uid already
/// present fails "Duplicate symbol uid detected".
profile_symbol_t& add_report_symbol(report_profile_metadata_t& metadata, profile::global_symbol_uid_t uid,
                                    profile::global_symbol_uid_t parent_uid, std::string image_name,
                                    std::string symbol_name, std::string inlined_name = {},
                                    const images::inlined_subroutine_record_t* inlined_record = nullptr,
                                    std::uint64_t order_key = 0);

/// One node of a call-path tree. Children are owned through the child map;
/// `child_order` names them in printing order. A tree is destroyed without
/// recursion, so its depth is not limited by the thread's stack.
class callpath_tree_node_t final : public call_tree_node_view_t {
public:
    callpath_tree_node_t() = default;
    callpath_tree_node_t(std::vector<std::int64_t> self, std::vector<std::int64_t> total)
        : self(std::move(self)), total(std::move(total)) {}
    callpath_tree_node_t(const callpath_tree_node_t&) = delete;
    callpath_tree_node_t& operator=(const callpath_tree_node_t&) = delete;
    ~callpath_tree_node_t() override;

    /// The child under `uid`, made (and appended to the order) when missing.
    callpath_tree_node_t& child(profile::global_symbol_uid_t uid);

    [[nodiscard]] std::span<const profile::global_symbol_uid_t> child_keys() const override { return child_order; }
    [[nodiscard]] std::optional<const call_tree_node_view_t*> find_child(
        profile::global_symbol_uid_t key) const override;
    [[nodiscard]] std::span<const std::int64_t> total_values() const override { return total; }
    [[nodiscard]] std::span<const std::int64_t> self_values() const override { return self; }

    std::unordered_map<profile::global_symbol_uid_t, std::unique_ptr<callpath_tree_node_t>> children;
    std::vector<profile::global_symbol_uid_t> child_order;
    /// One raw value per counter of the group (unsigned counts).
    std::vector<std::int64_t> self;
    std::vector<std::int64_t> total;
};

/// What a call-path tree is keyed by; ordered part by part, an absent part
/// first.
struct call_path_root_key_t {
    std::optional<core_no_t> core;
    std::optional<unique_process_id_t> process_id;
    std::optional<unique_thread_id_t> thread_uid;

    friend auto operator<=>(const call_path_root_key_t&, const call_path_root_key_t&) = default;
    friend bool operator==(const call_path_root_key_t&, const call_path_root_key_t&) = default;
};

using call_path_roots_t = std::map<call_path_root_key_t, std::unique_ptr<callpath_tree_node_t>>;

/// The roots as the call-path CSV printer takes them, in key order.
[[nodiscard]] std::vector<call_tree_group_t> call_tree_groups(const call_path_roots_t& roots);

}  // namespace corlith::analysis::report
