#pragma once

// The call-tree node list of a virtual machine as report generation reads it
// back from the analysis database: decoded from the directory's metadata
// token, checked, and sorted so that the node of id k sits at index k - 1.

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/db/write/process/call_tree_builder.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::profile {

/// One node: id, parent (0 under the root), depth (1 under the root), the
/// frame's executable path id (-1 without one) and its address or offset.
using call_tree_node_t = db::write::call_tree_node_t;

/// The metadata token kind of a node list.
inline constexpr std::uint64_t call_tree_token_kind = db::write::call_tree_item_value;

/// The fewest bytes one stored node takes (five packed fields of one byte).
inline constexpr std::size_t call_tree_node_min_bytes = 5;

/// Decodes the node list of one token's bytes: a packed count, then that many
/// nodes of five packed fields; bytes after the last node are ignored. A count
/// that is negative or larger than the bytes can hold raises codec error 9
/// before anything is reserved; a value cut short raises the packed-integer
/// reader's "failed to unpack value; chunk too short".
/// A large list is decoded in parts on several threads, as the next one
/// with as many parts as its size and the machine's cores give.
[[nodiscard]] std::vector<call_tree_node_t> decode_call_tree_node_list(std::span<const std::uint8_t> bytes);

/// As above, the nodes' bytes split into `parts` pieces decoded at once (one
/// thread each; 0 or 1: in order on the calling thread). The nodes, and any
/// failure, are those of decoding in order.
[[nodiscard]] std::vector<call_tree_node_t> decode_call_tree_node_list(std::span<const std::uint8_t> bytes,
                                                                       std::size_t parts);

/// Checks a node list (codec error 9 naming the defect: root node, duplicate
/// or missing id, invalid parent reference, node depth or root-child depth),
/// sorts it by id and requires node i to carry id i + 1.
void verify_and_sort_call_tree(std::vector<call_tree_node_t>& nodes);

/// The node list of a virtual machine from its directory's metadata tokens and
/// the database's data file: empty without a token; codec error 9 for a token
/// of another kind or a second node list; decoded, verified and sorted.
[[nodiscard]] std::vector<call_tree_node_t> read_call_tree_metadata(std::span<const corlith::db::chunk_reference_t> tokens,
                                                                    const corlith::db::read::db_page_mmap_file_t& data);

/// The node of `id` in a sorted list; codec error 9 when the id is beyond the
/// list ("call tree metadata node id is out of range") or the node there
/// carries another id ("call tree metadata nodes are not sorted by id").
[[nodiscard]] const call_tree_node_t& call_tree_node_by_id(std::span<const call_tree_node_t> nodes, std::uint64_t id);

}  // namespace corlith::analysis::profile
