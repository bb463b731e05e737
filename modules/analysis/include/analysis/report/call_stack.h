#pragma once

// The call trees of a backtrace report as the printers read them: per group
// key one tree whose nodes give their children in printing order and their
// total and self values. The report that owns the trees implements the node
// view; the printers never change a tree.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "analysis/report/sorted_functions_table.h"
#include "core/assertion.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::report {

/// One node of a call tree, read-only. The printers tell nodes apart by
/// their address, so a tree's nodes stay in place while it is printed.
class call_tree_node_view_t {
public:
    virtual ~call_tree_node_view_t() = default;

    /// The keys (global symbol uids) of the children in printing order.
    [[nodiscard]] virtual std::span<const profile::global_symbol_uid_t> child_keys() const = 0;
    /// The child stored under `key`: no value when the key is not in the
    /// node's child map, a null pointer when it is stored without a node.
    [[nodiscard]] virtual std::optional<const call_tree_node_view_t*> find_child(
        profile::global_symbol_uid_t key) const = 0;
    /// One value per counter of the group: the node with its callees, and the
    /// node alone.
    [[nodiscard]] virtual std::span<const std::int64_t> total_values() const = 0;
    [[nodiscard]] virtual std::span<const std::int64_t> self_values() const = 0;
};

/// What a group of samples is keyed by; each part may be absent.
struct call_tree_group_key_t {
    std::optional<core_no_t> core;
    std::optional<unique_process_id_t> process_id;
    std::optional<unique_thread_id_t> thread_uid;
};

/// One group's tree, as an entry of the report's ordered group map.
struct call_tree_group_t {
    call_tree_group_key_t key;
    const call_tree_node_view_t* root = nullptr;
};

/// The root of a group's tree; a group without one fails "root != nullptr".
[[nodiscard]] inline const call_tree_node_view_t& call_tree_root(const call_tree_group_t& group) {
    const call_tree_node_view_t* root = group.root;
    CORLITH_CHECK(root != nullptr);
    return *root;
}

/// The child of `node` under `key`. A key missing from the child map raises
/// std::out_of_range "invalid unordered_map<K, T> key"; a key stored without
/// a node fails "child != nullptr".
[[nodiscard]] inline const call_tree_node_view_t& call_tree_child(const call_tree_node_view_t& node,
                                                                  profile::global_symbol_uid_t key) {
    const std::optional<const call_tree_node_view_t*> found = node.find_child(key);
    if (!found.has_value()) {
        throw std::out_of_range("invalid unordered_map<K, T> key");
    }
    const call_tree_node_view_t* child = *found;
    CORLITH_CHECK(child != nullptr);
    return *child;
}

}  // namespace corlith::analysis::report
