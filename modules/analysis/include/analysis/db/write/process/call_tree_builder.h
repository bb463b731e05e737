#pragma once

// The call tree of a virtual machine's backtrace samples: every distinct call
// stack is a path from the root, a sample stores only the id of the node that
// ends its path, and all nodes are written once as item 1 of the virtual
// machine's backtrace directory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/db/executable_path.h"
#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"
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
    /// One step of a stack's path from the root.
    struct last_step_t {
        std::int64_t path_id;
        std::uint64_t address;
        std::uint64_t node;
        /// The hash of the path up to and with this step.
        std::uint64_t hash;
    };

public:
    /// The path of a stack built before, outermost frame first: a later stack
    /// that shares outer frames with it finds their nodes there without
    /// looking them up. A path stays valid as long as its builder lives.
    class path_cache_t {
        friend class call_tree_builder_t;
        std::vector<last_step_t> steps_;
    };

    /// The node that ends the path of `call_stack` (innermost frame first),
    /// made with the nodes missing on the way; 0 for an empty stack. The
    /// outer frames it shares with the stack built before lead to the nodes
    /// found for that one.
    std::uint64_t build_node(std::span<const call_stack_frame_t> call_stack) {
        return build_node(call_stack, last_path_);
    }

    /// As above, starting from (and then keeping) the path in `cache`
    /// instead of the stack built before: a caller that keeps one per thread
    /// finds the outer frames a thread's stacks share although the stacks of
    /// other threads come in between. The nodes and their ids are the same
    /// either way.
    std::uint64_t build_node(std::span<const call_stack_frame_t> call_stack, path_cache_t& cache) {
        CORLITH_CHECK(call_stack.size() <= std::numeric_limits<std::int32_t>::max());
        std::vector<last_step_t>& path = cache.steps_;
        std::uint64_t parent = 0;
        std::uint64_t parent_hash = root_hash;
        const std::size_t count = call_stack.size();
        std::size_t i = 0;
        for (; i < count && i < path.size(); ++i) {
            const call_stack_frame_t& frame = call_stack[count - 1 - i];
            const last_step_t& step = path[i];
            if (step.address != frame.address || step.path_id != path_id_of(frame)) {
                break;
            }
            parent = step.node;
            parent_hash = step.hash;
        }
        path.resize(i);
        if (i == count) {
            return parent;
        }
        // The slot of a frame depends on the frames above it only, not on the
        // ids of their nodes: the slots of all the frames still to be found
        // are known before the first is looked up, and are fetched ahead.
        const std::size_t first = i;
        for (; i < count; ++i) {
            const call_stack_frame_t& frame = call_stack[count - 1 - i];
            const std::int64_t path_id = path_id_of(frame);
            parent_hash = hash_step(parent_hash, path_id, frame.address);
            path.push_back(last_step_t{path_id, frame.address, 0, parent_hash});
        }
        const std::size_t ahead = std::min(count, first + slot_prefetch_distance);
        for (std::size_t j = first; j < ahead; ++j) {
            prefetch_slot(path[j].hash);
        }
        try {
            for (i = first; i < count; ++i) {
                if (i + slot_prefetch_distance < count) {
                    prefetch_slot(path[i + slot_prefetch_distance].hash);
                }
                last_step_t& step = path[i];
                step.node = find_or_add(node_key_t{parent, step.path_id, step.address}, step.hash,
                                        static_cast<std::int32_t>(i + 1));
                parent = step.node;
            }
        }
        catch (...) {
            // The steps not found yet hold no node.
            path.resize(i);
            throw;
        }
        return parent;
    }

    /// Writes every node made so far as item 1 of `directory`: the node count
    /// and then each node's five fields, packed. A large tree is encoded in
    /// parts on `workers` threads (0: as many as the machine has), each part
    /// at the place its size gives it, so the bytes are those of encoding
    /// the nodes one after the other. Its parts' sizes are summed first, and
    /// only the bytes they take are staged; the item lands where staging
    /// the longest encoding and giving back the rest would put it.
    template <typename Directory>
    void write_call_tree(const Directory& directory, std::size_t workers = 0) const {
        const auto buffer = directory.item_buffer();
        const auto count = static_cast<std::uint64_t>(new_nodes_.size());
        const std::size_t bound = corlith::db::codec::max_packed_size + max_encoded_node_size * new_nodes_.size();
        const std::vector<std::size_t> offsets = part_offsets(workers);
        if (offsets.empty()) {
            const std::span<std::uint8_t> bytes = buffer->allocate({}, bound);
            std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, count);
            const std::size_t used = encode_range(rest, 0, new_nodes_.size());
            directory.commit_item(call_tree_item_value, rest.size() - used);
            return;
        }
        const std::size_t size = corlith::db::codec::packed_size(count) + offsets.back();
        const std::span<std::uint8_t> bytes = buffer->allocate({}, size, bound);
        const std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, count);
        CORLITH_CHECK(rest.size() == offsets.back());
        encode_parts(rest, offsets, workers);
        directory.commit_item(call_tree_item_value, 0);
    }

    /// Nodes encoded by one thread at a time when the tree is written.
    static constexpr std::size_t nodes_per_encoding_part = 32768;

    /// The nodes in the order they were made (ids 1, 2, 3 ...).
    [[nodiscard]] const std::vector<call_tree_node_t>& nodes() const noexcept { return new_nodes_; }

    /// Takes the nodes made so far (in the order they were made) and leaves
    /// the builder empty, as if new: for the tree once it is written.
    [[nodiscard]] std::vector<call_tree_node_t> take_nodes() noexcept {
        std::vector<call_tree_node_t> nodes = std::move(new_nodes_);
        new_nodes_ = {};
        slots_ = {};
        last_path_ = {};
        next_node_id_ = 1;
        return nodes;
    }

private:
    struct node_key_t {
        std::uint64_t parent;
        std::int64_t path_id;
        std::uint64_t address;
        friend bool operator==(const node_key_t&, const node_key_t&) = default;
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

    /// The hash of the path with the frame (`path_id`, `address`) under the
    /// path hashed `parent_hash`; the empty path's is `root_hash`. A node's
    /// slot follows from the hash of its path.
    [[nodiscard]] static std::uint64_t hash_step(std::uint64_t parent_hash, std::int64_t path_id,
                                                 std::uint64_t address) noexcept {
        return mix(address ^ mix(parent_hash ^ mix(static_cast<std::uint64_t>(path_id))));
    }

    /// Longest encoding of one node: four 64-bit fields and a 32-bit one.
    static constexpr std::size_t max_encoded_node_size = 45;

    [[nodiscard]] static std::size_t encoded_size(const call_tree_node_t& node) noexcept {
        using corlith::db::codec::packed_size;
        return packed_size(node.id) + packed_size(node.parent) + packed_size(static_cast<std::uint32_t>(node.depth)) +
               packed_size(node.executable_path_id) + packed_size(node.address);
    }

    /// Packs the nodes from `first` up to `last` into `out`, which holds
    /// their encoding exactly or more; returns the bytes used.
    [[nodiscard]] std::size_t encode_range(std::span<std::uint8_t> out, std::size_t first, std::size_t last) const {
        std::span<std::uint8_t> rest = out;
        for (std::size_t i = first; i < last; ++i) {
            const call_tree_node_t& node = new_nodes_[i];
            rest = corlith::db::codec::pack(rest, node.id);
            rest = corlith::db::codec::pack(rest, node.parent);
            rest = corlith::db::codec::pack(rest, static_cast<std::uint32_t>(node.depth));
            rest = corlith::db::codec::pack(rest, node.executable_path_id);
            rest = corlith::db::codec::pack(rest, node.address);
        }
        return out.size() - rest.size();
    }

    [[nodiscard]] std::size_t encoding_workers(std::size_t workers) const noexcept {
        return workers == 0 ? std::max<std::size_t>(1, std::thread::hardware_concurrency()) : workers;
    }

    [[nodiscard]] std::pair<std::size_t, std::size_t> part_range(std::size_t part) const noexcept {
        const std::size_t first = part * nodes_per_encoding_part;
        return {first, std::min(new_nodes_.size(), first + nodes_per_encoding_part)};
    }

    /// Where each part's encoding starts in the nodes' encoding, and last
    /// the size of it all, the parts sized on `workers` threads; empty when
    /// the tree is encoded in one piece (one part, or one thread).
    [[nodiscard]] std::vector<std::size_t> part_offsets(std::size_t workers) const {
        const std::size_t count = new_nodes_.size();
        const std::size_t parts = (count + nodes_per_encoding_part - 1) / nodes_per_encoding_part;
        workers = encoding_workers(workers);
        if (parts <= 1 || workers <= 1) {
            return {};
        }
        std::vector<std::size_t> offsets(parts + 1, 0);
        fan_out_on_threads(parts, workers, [&](std::size_t part) {
            const auto [first, last] = part_range(part);
            std::size_t size = 0;
            for (std::size_t i = first; i < last; ++i) {
                size += encoded_size(new_nodes_[i]);
            }
            offsets[part + 1] = size;
        });
        for (std::size_t part = 0; part < parts; ++part) {
            offsets[part + 1] += offsets[part];
        }
        return offsets;
    }

    /// Packs each part into `out`, which is exactly their encoding's size,
    /// at its place in `offsets`.
    void encode_parts(std::span<std::uint8_t> out, const std::vector<std::size_t>& offsets,
                      std::size_t workers) const {
        const std::size_t parts = offsets.size() - 1;
        CORLITH_CHECK(offsets[parts] == out.size());
        fan_out_on_threads(parts, encoding_workers(workers), [&](std::size_t part) {
            const auto [first, last] = part_range(part);
            const std::size_t size = offsets[part + 1] - offsets[part];
            const std::size_t used = encode_range(out.subspan(offsets[part], size), first, last);
            CORLITH_CHECK(used == size);
        });
    }

    static constexpr std::uint64_t root_hash = 0x9e3779b97f4a7c15ULL;
    static constexpr std::size_t slot_prefetch_distance = 8;

    void prefetch_slot(std::uint64_t path_hash) const noexcept {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[static_cast<std::size_t>(path_hash) & (slots_.size() - 1)]);
        }
    }

    /// One slot of the lookup table: a node's id (0 marks a free slot) and
    /// the low half of its path's hash. The node's key is read from the node
    /// itself, and only when the hashes match: a slot this small keeps the
    /// table of a large tree at 16 to 32 bytes a node, so that growing it and
    /// looking a new frame up touch little memory.
    struct slot_t {
        std::uint32_t id = 0;
        std::uint32_t hash_low = 0;
    };
    static_assert(sizeof(slot_t) == 8);

    /// The most nodes a tree holds: a slot keeps a node's id and the part of
    /// its hash that places it in 32 bits each, and the table keeps twice as
    /// many slots as nodes.
    static constexpr std::uint64_t max_nodes = std::uint64_t{1} << 31;

    /// The id of the node under `key.parent` with `key`'s frame, whose path
    /// hashes to `path_hash`, made (with the next id, at `depth`) when there
    /// is none yet. The nodes are found through an open-addressing table
    /// that holds no more than half its slots; a slot whose hash matches is
    /// taken only when the node it names has `key`.
    std::uint64_t find_or_add(const node_key_t& key, std::uint64_t path_hash, std::int32_t depth) {
        if ((new_nodes_.size() + 1) * 2 > slots_.size()) {
            if (new_nodes_.size() >= max_nodes) {
                CORLITH_FAIL("call tree has too many nodes");
            }
            grow();
        }
        const std::size_t mask = slots_.size() - 1;
        const auto hash_low = static_cast<std::uint32_t>(path_hash);
        std::size_t at = static_cast<std::size_t>(path_hash) & mask;
        for (;;) {
            const slot_t slot = slots_[at];
            if (slot.id == 0) {
                break;
            }
            if (slot.hash_low == hash_low && key_of(new_nodes_[slot.id - 1]) == key) {
                return slot.id;
            }
            at = (at + 1) & mask;
        }
        if (new_nodes_.size() == new_nodes_.capacity()) {
            // Four times the room at each step: the nodes are copied (and new
            // pages faulted in for them) about a third as often as nodes are
            // made instead of about once each. Room not reached yet is
            // address space only.
            new_nodes_.reserve(std::max<std::size_t>(1024, new_nodes_.capacity() * 4));
        }
        const std::uint64_t id = next_node_id_;
        new_nodes_.push_back(call_tree_node_t{id, key.parent, depth, key.path_id, key.address});
        slots_[at] = slot_t{static_cast<std::uint32_t>(id), hash_low};
        ++next_node_id_;
        return id;
    }

    [[nodiscard]] static node_key_t key_of(const call_tree_node_t& node) noexcept {
        return node_key_t{node.parent, node.executable_path_id, node.address};
    }

    void grow() {
        std::vector<slot_t> slots(slots_.empty() ? 1024 : slots_.size() * 2);
        const std::size_t mask = slots.size() - 1;
        for (const slot_t& slot : slots_) {
            if (slot.id == 0) {
                continue;
            }
            std::size_t at = static_cast<std::size_t>(slot.hash_low) & mask;
            while (slots[at].id != 0) {
                at = (at + 1) & mask;
            }
            slots[at] = slot;
        }
        slots_ = std::move(slots);
    }

    std::uint64_t next_node_id_ = 1;
    std::vector<call_tree_node_t> new_nodes_;
    /// Node ids (1-based positions in `new_nodes_`) by the hash of the node's
    /// path.
    std::vector<slot_t> slots_;
    /// The path of the stack built last without a cache of its own.
    path_cache_t last_path_;
};

}  // namespace corlith::analysis::db::write
