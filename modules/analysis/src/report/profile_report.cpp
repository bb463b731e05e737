/*
 * Fills the symbol table of a report, builds and takes apart the call path tree, and lists its
 * roots as groups. Nodes are made on first request and owned by their parent, while lookups and
 * groups hand out borrowed pointers. Those pointers last only as long as the tree.
 */
#include "analysis/report/profile_report.h"

#include <utility>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::report {

profile_symbol_t& add_report_symbol(report_profile_metadata_t& metadata, profile::global_symbol_uid_t uid,
                                    profile::global_symbol_uid_t parent_uid, std::string image_name,
                                    std::string symbol_name, std::string inlined_name,
                                    const images::inlined_subroutine_record_t* inlined_record,
                                    std::uint64_t order_key) {
    profile_symbol_t& symbol =
        add_profile_symbol(metadata.symbols, order_key, uid, parent_uid, std::move(image_name),
                           std::move(symbol_name), std::move(inlined_name), false);
    // Set through the returned reference, because add_profile_symbol has no parameter for it. The
    // record is borrowed and must outlive the symbol.
    symbol.inlined_subroutine_record = inlined_record;
    return symbol;
}

callpath_tree_node_t::~callpath_tree_node_t() {
    // Take the subtrees apart from the bottom with an explicit list, so that
    // no node is destroyed while it still owns children.
    std::vector<std::unique_ptr<callpath_tree_node_t>> pending;
    for (auto& [uid, node] : children) {
        if (node) {
            pending.push_back(std::move(node));
        }
    }
    children.clear();
    while (!pending.empty()) {
        // The node leaves the list before its children are pushed, since a push may reallocate the
        // list. It dies at the end of this pass with no children left, so deep trees cost no
        // recursion.
        std::unique_ptr<callpath_tree_node_t> node = std::move(pending.back());
        pending.pop_back();
        for (auto& [uid, child] : node->children) {
            if (child) {
                pending.push_back(std::move(child));
            }
        }
        node->children.clear();
    }
}

// Asking again for the same uid returns the existing node and leaves child_order alone, so that
// list holds each uid once, in order of first request.
callpath_tree_node_t& callpath_tree_node_t::child(profile::global_symbol_uid_t uid) {
    auto [it, inserted] = children.try_emplace(uid);
    if (inserted) {
        it->second = std::make_unique<callpath_tree_node_t>();
        child_order.push_back(uid);
    }
    return *it->second;
}

std::optional<const call_tree_node_view_t*> callpath_tree_node_t::find_child(profile::global_symbol_uid_t key) const {
    const auto it = children.find(key);
    if (it == children.end()) {
        return std::nullopt;
    }
    return it->second.get();
}

std::vector<call_tree_group_t> call_tree_groups(const call_path_roots_t& roots) {
    std::vector<call_tree_group_t> groups;
    groups.reserve(roots.size());
    for (const auto& [key, root] : roots) {
        groups.push_back(call_tree_group_t{call_tree_group_key_t{key.core, key.process_id, key.thread_uid}, root.get()});
    }
    return groups;
}

}  // namespace corlith::analysis::report
