#pragma once

// The call trees of a backtrace report as the printers read them: per group
// key one tree whose nodes give their children in printing order and their
// total and self values. The report that owns the trees implements the node
// view; the printers never change a tree.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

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


/// The grouping of a load's call trees: one tree per core, process and
/// thread as far as the flags ask.
struct grouping_set_t {
    bool core = false;
    bool process = false;
    bool thread = true;

    friend bool operator==(const grouping_set_t&, const grouping_set_t&) = default;
};

/// The key of one call tree while samples are accumulated; ordered part by
/// part (core, process, thread), an absent part first.
struct call_stack_group_key_t {
    std::optional<core_no_t> core;
    std::optional<unique_process_id_t> process;
    std::optional<unique_thread_id_t> thread;

    friend auto operator<=>(const call_stack_group_key_t&, const call_stack_group_key_t&) = default;
    friend bool operator==(const call_stack_group_key_t&, const call_stack_group_key_t&) = default;
};

/// One function on a call path while samples are accumulated. A node owns
/// its children; trees are merged, finalised and destroyed without
/// recursion, so their depth is not limited by the thread's stack.
class call_stack_node_t {
public:
    call_stack_node_t() = default;
    call_stack_node_t(const call_stack_node_t&) = delete;
    call_stack_node_t& operator=(const call_stack_node_t&) = delete;
    ~call_stack_node_t();

    /// Merges `to_append` into this node: the larger height, children
    /// missing here move over (and get this tree's parents), children on
    /// both sides merge, values and totals are added.
    void append(call_stack_node_t& to_append);

    /// Totals = values cut or widened to `column_count`, plus the totals of
    /// every child; height = 0 without children, else 1 + the largest child
    /// height.
    void finalise(std::uint64_t column_count);

    call_stack_node_t* parent = nullptr;
    std::uint64_t height = 0;
    std::unordered_map<profile::global_symbol_uid_t, std::unique_ptr<call_stack_node_t>> children;
    /// The samples whose path ends here, one value per column.
    std::vector<std::int64_t> values;
    /// Values with those of every callee; set by `finalise`.
    std::vector<std::int64_t> totals;
    std::vector<profile::global_symbol_uid_t> sorted_children;
};

/// The call trees of a group's samples, one per group key.
class call_stack_t {
public:
    call_stack_t() = default;
    explicit call_stack_t(const grouping_set_t& grouping) : group_by_values(grouping) {}

    /// The root of `key`, made empty when missing.
    call_stack_node_t& get_root(const call_stack_group_key_t& key);

    /// Merges `to_append` (with the same grouping, "group_by_values ==
    /// to_append.group_by_values") into this one, root by root.
    void append(call_stack_t& to_append);

    grouping_set_t group_by_values;
    std::map<call_stack_group_key_t, std::unique_ptr<call_stack_node_t>> roots;
    std::uint64_t max_height = 0;
};

}  // namespace corlith::analysis::report
