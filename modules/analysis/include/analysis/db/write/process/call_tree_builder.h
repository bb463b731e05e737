#pragma once

// The call tree of a virtual machine's backtrace samples: every distinct call
// stack is a path from the root, a sample stores only the id of the node that
// ends its path, and all nodes are written once as item 1 of the virtual
// machine's backtrace directory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/db/executable_path.h"
#include "core/assertion.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

/// One frame of a call stack.
struct call_stack_frame_t {
    std::uint64_t address = 0;
    /// The executable the address lies in, or null.
    const executable_path_t* executable = nullptr;
};

/// A node of the tree as it is stored.
struct call_tree_node_t {
    std::uint64_t id = 0;
    /// 0 for a node directly under the root.
    std::uint64_t parent = 0;
    /// 1 directly under the root.
    std::int32_t depth = 0;
    /// The frame's executable path id, -1 without one.
    std::int64_t executable_path_id = -1;
    std::uint64_t address = 0;

    friend bool operator==(const call_tree_node_t&, const call_tree_node_t&) = default;
};

/// The value of the keyed item that holds the call tree.
inline constexpr std::uint64_t call_tree_item_value = 1;

class call_tree_builder_t {
public:
    /// The node that ends the path of `call_stack` (innermost frame first),
    /// made with the nodes missing on the way; 0 for an empty stack.
    std::uint64_t build_node(std::span<const call_stack_frame_t> call_stack) {
        CORLITH_CHECK(call_stack.size() <= std::numeric_limits<std::int32_t>::max());
        std::uint64_t parent = 0;
        const std::size_t count = call_stack.size();
        for (std::size_t i = 0; i < count; ++i) {
            const call_stack_frame_t& frame = call_stack[count - 1 - i];
            const node_key_t key{parent, frame.executable == nullptr ? -1 : static_cast<std::int64_t>(frame.executable->id),
                                 frame.address};
            const auto [entry, inserted] = node_map_.try_emplace(key, next_node_id_);
            if (inserted) {
                new_nodes_.push_back(
                    call_tree_node_t{next_node_id_, parent, static_cast<std::int32_t>(i + 1), key.path_id, key.address});
                ++next_node_id_;
            }
            parent = entry->second;
        }
        return parent;
    }

    /// Writes every node made so far as item 1 of `directory`.
    template <typename Directory>
    void write_call_tree(const Directory& directory) const {
        const auto buffer = directory.item_buffer();
        const std::span<std::uint8_t> bytes = buffer->allocate({}, 10 + 45 * new_nodes_.size());
        std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, static_cast<std::uint64_t>(new_nodes_.size()));
        for (const call_tree_node_t& node : new_nodes_) {
            rest = corlith::db::codec::pack(rest, node.id);
            rest = corlith::db::codec::pack(rest, node.parent);
            rest = corlith::db::codec::pack(rest, static_cast<std::uint32_t>(node.depth));
            rest = corlith::db::codec::pack(rest, node.executable_path_id);
            rest = corlith::db::codec::pack(rest, node.address);
        }
        directory.commit_item(call_tree_item_value, rest.size());
    }

    /// The nodes in the order they were made (ids 1, 2, 3 ...).
    [[nodiscard]] const std::vector<call_tree_node_t>& nodes() const noexcept { return new_nodes_; }

private:
    struct node_key_t {
        std::uint64_t parent;
        std::int64_t path_id;
        std::uint64_t address;
        friend bool operator==(const node_key_t&, const node_key_t&) = default;
    };
    struct node_key_hash_t {
        std::size_t operator()(const node_key_t& key) const noexcept {
            std::size_t seed = std::hash<std::uint64_t>{}(key.parent);
            const auto mix = [&seed](std::uint64_t value) {
                seed ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
            };
            mix(static_cast<std::uint64_t>(key.path_id));
            mix(key.address);
            return seed;
        }
    };

    std::uint64_t next_node_id_ = 1;
    std::vector<call_tree_node_t> new_nodes_;
    std::unordered_map<node_key_t, std::uint64_t, node_key_hash_t> node_map_;
};

}  // namespace corlith::analysis::db::write
