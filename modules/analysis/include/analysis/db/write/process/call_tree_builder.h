#pragma once

// The call tree of a virtual machine's backtrace samples: every distinct call
// stack is a path from the root, a sample stores only the id of the node that
// ends its path, and all nodes are written once as item 1 of the virtual
// machine's backtrace directory.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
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
        // The outer frames that this stack shares with the previous one lead
        // to the nodes found for that one.
        std::size_t i = 0;
        for (; i < count && i < last_path_.size(); ++i) {
            const call_stack_frame_t& frame = call_stack[count - 1 - i];
            const last_step_t& step = last_path_[i];
            if (step.address != frame.address || step.path_id != path_id_of(frame)) {
                break;
            }
            parent = step.node;
        }
        last_path_.resize(i);
        for (; i < count; ++i) {
            const call_stack_frame_t& frame = call_stack[count - 1 - i];
            const node_key_t key{parent, path_id_of(frame), frame.address};
            parent = find_or_add(key, static_cast<std::int32_t>(i + 1));
            last_path_.push_back(last_step_t{key.path_id, key.address, parent});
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

    /// One step of the previous stack's path from the root.
    struct last_step_t {
        std::int64_t path_id;
        std::uint64_t address;
        std::uint64_t node;
    };

    [[nodiscard]] static std::int64_t path_id_of(const call_stack_frame_t& frame) noexcept {
        return frame.executable == nullptr ? -1 : static_cast<std::int64_t>(frame.executable->id);
    }

    [[nodiscard]] static std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }

    [[nodiscard]] static std::uint64_t hash(const node_key_t& key) noexcept {
        return mix(key.address ^ mix(key.parent ^ mix(static_cast<std::uint64_t>(key.path_id))));
    }

    /// The id of the node under `key.parent` with `key`'s frame, made (with
    /// the next id, at `depth`) when there is none yet. The nodes are found
    /// through an open-addressing table of node ids (0 marks a free slot)
    /// that holds no more than half its slots.
    std::uint64_t find_or_add(const node_key_t& key, std::int32_t depth) {
        if ((new_nodes_.size() + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = static_cast<std::size_t>(hash(key)) & mask;
        for (;;) {
            const std::uint64_t id = slots_[at];
            if (id == 0) {
                break;
            }
            const call_tree_node_t& node = new_nodes_[id - 1];
            if (node.parent == key.parent && node.address == key.address && node.executable_path_id == key.path_id) {
                return id;
            }
            at = (at + 1) & mask;
        }
        const std::uint64_t id = next_node_id_;
        new_nodes_.push_back(call_tree_node_t{id, key.parent, depth, key.path_id, key.address});
        slots_[at] = id;
        ++next_node_id_;
        return id;
    }

    void grow() {
        std::vector<std::uint64_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        const std::size_t mask = slots.size() - 1;
        for (const call_tree_node_t& node : new_nodes_) {
            std::size_t at =
                static_cast<std::size_t>(hash(node_key_t{node.parent, node.executable_path_id, node.address})) & mask;
            while (slots[at] != 0) {
                at = (at + 1) & mask;
            }
            slots[at] = node.id;
        }
        slots_ = std::move(slots);
    }

    std::uint64_t next_node_id_ = 1;
    std::vector<call_tree_node_t> new_nodes_;
    /// Node ids (1-based positions in `new_nodes_`) by their key's hash.
    std::vector<std::uint64_t> slots_;
    /// The path of the stack built last, outermost frame first.
    std::vector<last_step_t> last_path_;
};

}  // namespace corlith::analysis::db::write
