/*
 * Merges, totals and frees the call trees of a group's samples, and turns code offsets into
 * counters per instruction and per function. Trees are walked with explicit work lists instead of
 * recursion, so a very deep call chain cannot exhaust the thread's stack. Both `append` functions
 * consume their argument: subtrees move out of it and leave null pointers behind. For annotations,
 * `find_annotation_region` yields a handle and `accumulate_annotated_function_data` creates the
 * rows behind it at the first non-zero value.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "analysis/report/annotated_function_data_accumulator.h"
#include "analysis/report/call_stack.h"
#include "analysis/report/column_data_accumulator.h"

namespace corlith::analysis::report {

call_stack_node_t::~call_stack_node_t() {
    // Take the subtrees apart from the bottom with an explicit list, so that
    // no node is destroyed while it still owns children.
    std::vector<std::unique_ptr<call_stack_node_t>> pending;
    for (auto& [uid, node] : children) {
        if (node) {
            pending.push_back(std::move(node));
        }
    }
    children.clear();
    while (!pending.empty()) {
        std::unique_ptr<call_stack_node_t> node = std::move(pending.back());
        pending.pop_back();
        for (auto& [uid, child] : node->children) {
            if (child) {
                pending.push_back(std::move(child));
            }
        }
        // The slots hold only null pointers by now, so the destructor that runs for `node` at the
        // end of this pass finds nothing to take apart and does not nest further.
        node->children.clear();
    }
}

// Merges node pairs from the top down. A child known to one side only moves over as a whole
// subtree, while a child on both sides is queued as a new pair.
void call_stack_node_t::append(call_stack_node_t& to_append) {
    std::vector<std::pair<call_stack_node_t*, call_stack_node_t*>> pending{{this, &to_append}};
    while (!pending.empty()) {
        auto [here, other] = pending.back();
        pending.pop_back();
        // The larger height is kept, not recomputed from the merged children; `finalise` later
        // measures it afresh.
        here->height = std::max(here->height, other->height);
        for (auto& [uid, child] : other->children) {
            auto [it, inserted] = here->children.try_emplace(uid);
            if (inserted || it->second == nullptr) {
                // Only the top node of a moved subtree needs a new parent. The nodes below it keep
                // their addresses, so their parent pointers still hold.
                it->second = std::move(child);
                if (it->second) {
                    it->second->parent = here;
                }
            } else if (child) {
                pending.emplace_back(it->second.get(), child.get());
            }
        }
        add_values(here->values, other->values);
        add_values(here->totals, other->totals);
    }
}

// Rebuilds totals and heights from `values` alone, discarding what earlier merges left in them. It
// has to run again after values change or trees merge.
void call_stack_node_t::finalise(std::uint64_t column_count) {
    // Parents come before their children in `order`, so walking it backwards
    // finalises every child before its parent.
    std::vector<call_stack_node_t*> order{this};
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (auto& [uid, child] : order[i]->children) {
            if (child) {
                order.push_back(child.get());
            }
        }
    }
    const auto count = static_cast<std::size_t>(column_count);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        call_stack_node_t& node = **it;
        node.totals = node.values;
        // Pads or cuts to the column count, so the loop below can index every child's totals,
        // which were sized the same way one step earlier.
        node.totals.resize(count, 0);
        node.height = 0;
        for (auto& [uid, child] : node.children) {
            if (!child) {
                continue;
            }
            node.height = std::max(node.height, child->height + 1);
            for (std::size_t i = 0; i < count; ++i) {
                // Added as unsigned numbers because overflow of a signed sum is undefined, whereas
                // this wraps.
                node.totals[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(node.totals[i]) +
                                                           static_cast<std::uint64_t>(child->totals[i]));
            }
        }
    }
}

call_stack_node_t& call_stack_t::get_root(const call_stack_group_key_t& key) {
    auto it = roots.find(key);
    if (it == roots.end()) {
        const auto [added, inserted] = roots.emplace(key, std::make_unique<call_stack_node_t>());
        CORLITH_CHECK(inserted);
        it = added;
    }
    call_stack_node_t* result = it->second.get();
    // A stack that was the source of `append` can hold a null root under a key it gave away;
    // asking for that key fails here.
    CORLITH_CHECK(result != nullptr);
    return *result;
}

void call_stack_t::append(call_stack_t& to_append) {
    CORLITH_CHECK(group_by_values == to_append.group_by_values);
    max_height = std::max(max_height, to_append.max_height);
    for (auto& [key, root] : to_append.roots) {
        auto [it, inserted] = roots.try_emplace(key);
        if (inserted || it->second == nullptr) {
            it->second = std::move(root);
        } else if (root) {
            it->second->append(*root);
        }
    }
}

// Maps a byte offset within a symbol to an instruction slot. With symbol slot 100 and a region of
// 2-byte units starting at 16 with first slot 4, offset 26 gives (26 - 16) / 2 = 5 and slot 109.
// An empty handle means there is nothing to record.
annotated_function_data_accumulator_t find_annotation_region(annotated_function_data_t& store,
                                                            const images::function_record_map_t* image,
                                                            const images::function_record_t* symbol,
                                                            std::uint64_t offset) {
    if (image == nullptr || symbol == nullptr || offset >= symbol->size) {
        return {};
    }
    const std::vector<images::function_region_t>& regions = image->regions();
    const images::function_region_t* region = nullptr;
    for (std::uint64_t i = 0; i < symbol->region_count; ++i) {
        const std::uint64_t index = symbol->first_region + i;
        if (index >= regions.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
        const images::function_region_t& candidate = regions[index];
        // The start is compared first, so the unsigned subtraction cannot wrap.
        if (candidate.start <= offset && offset - candidate.start < candidate.size) {
            region = &candidate;
            break;
        }
    }
    CORLITH_CHECK(region != nullptr);
    const std::uint64_t unit = images::instruction_slot_size(region->family);
    const std::uint64_t relative = (offset - region->start) / unit;
    const std::uint64_t length = region->size / unit;
    // Drops bytes that do not fill a whole unit: a 3-byte region with 4-byte units has length 0.
    if (length == 0 || relative >= length) {
        return {};
    }
    annotated_function_data_accumulator_t handle;
    handle.parent = &store;
    handle.image_uid = static_cast<std::uint64_t>(image->image_uid());
    handle.symbol_uid = static_cast<std::uint64_t>(symbol->uid);
    handle.instruction_index = region->first_slot + symbol->first_slot + relative;
    return handle;
}

void accumulate_annotated_function_data(annotated_function_data_accumulator_t& handle, std::uint64_t column_index,
                                        std::uint64_t value) {
    if (value == 0 || handle.parent == nullptr) {
        return;
    }
    annotated_function_data_t* parent = handle.parent;
    // The spans are cached in the handle after the first value, so later calls skip the map
    // lookups. They view the rows' storage, so those vectors must not be resized while the handle
    // is in use.
    if (handle.data_span.empty()) {
        annotated_image_data_t& image = parent->images[handle.image_uid];
        const auto width = static_cast<std::size_t>(parent->num_columns);
        std::vector<std::uint64_t>& data = image.instructions[handle.instruction_index];
        if (data.empty()) {
            data.assign(width, 0);
        }
        std::vector<std::uint64_t>& total = image.functions[handle.symbol_uid];
        if (total.empty()) {
            total.assign(width, 0);
        }
        handle.data_span = data;
        handle.total_span = total;
        const std::span<std::uint64_t> data_span = handle.data_span;
        CORLITH_CHECK(!data_span.empty());
    }
    const std::span<std::uint64_t> total_span = handle.total_span;
    CORLITH_CHECK(!total_span.empty());
    const std::uint64_t index = column_index;
    // Checked after the rows are made, so a rejected column leaves zero-filled rows in the store.
    CORLITH_CHECK(index < parent->num_columns);
    handle.data_span[index] += value;
    total_span[index] += value;
}

}  // namespace corlith::analysis::report
