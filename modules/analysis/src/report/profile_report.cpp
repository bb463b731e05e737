#include "analysis/report/profile_report.h"

#include <utility>

#include "core/assertion.h"

namespace corlith::analysis::report {

void add_profile_symbol(report_profile_metadata_t& metadata, profile::global_symbol_uid_t uid,
                        profile_symbol_t symbol) {
    const bool fresh = !metadata.symbols.contains(uid) && !metadata.symbol_names.contains(uid);
    if (!fresh) {
        CORLITH_FAIL("Duplicate symbol uid detected");
    }
    profile::global_symbol_record_t names;
    names.order_key = symbol.order_key;
    names.inlined_into_symbol_id = symbol.inlined_into_id;
    names.image_name = symbol.image_name;
    if (symbol.inline_record != nullptr) {
        names.name = symbol.inlined_name;
        names.inlined_into_symbol_name = symbol.function_name;
    } else {
        names.name = symbol.function_name;
    }
    metadata.symbol_names.emplace(uid, std::move(names));
    metadata.symbols.emplace(uid, std::move(symbol));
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
