/*
 * Decodes the input as a call-tree node list, lets the reader verify and sort it, then checks
 * independently that the result is a well-formed tree. Codec and assertion failures become
 * outcomes, while a broken tree escapes as std::logic_error.
 */
#include "fuzz/call_tree_input.h"

#include <stdexcept>

#include "analysis/profile/call_tree_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::fuzz {
namespace {

using corlith::analysis::profile::call_tree_node_t;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

void check_nodes(const std::vector<call_tree_node_t>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const call_tree_node_t& node = nodes[i];
        // Ids being index + 1 is what lets the code below reach a parent as nodes[parent - 1];
        // parent 0 means the root, which is not in the list.
        require(node.id == i + 1, "node i does not carry id i + 1");
        require(&analysis::profile::call_tree_node_by_id(nodes, node.id) == &node, "lookup by id misses its node");
        if (node.parent == 0) {
            require(node.depth == 1, "root child not at depth 1");
            continue;
        }
        // Has to come before the next line, which uses the parent as an index.
        require(node.parent <= nodes.size(), "parent outside the list");
        require(nodes[node.parent - 1].depth + 1 == node.depth, "depth not the parent's + 1");
    }
    for (const call_tree_node_t& node : nodes) {
        const call_tree_node_t* at = &node;
        std::int64_t steps = 1;
        while (at->parent != 0) {
            at = &nodes[at->parent - 1];
            ++steps;
            // Ends the walk if the parents form a cycle. A node at depth 3 takes exactly three
            // steps, itself included, to reach parent 0.
            require(steps <= node.depth, "walk longer than the depth");
        }
        require(steps == node.depth, "walk shorter than the depth");
    }
}

}  // namespace

input_outcome_t process_call_tree_input(std::span<const std::uint8_t> data) {
    try {
        auto nodes = analysis::profile::decode_call_tree_node_list(data);
        // The checks that follow need the sorted order, so they cannot run on the list as decoded.
        analysis::profile::verify_and_sort_call_tree(nodes);
        check_nodes(nodes);
        return input_outcome_t::accepted;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
