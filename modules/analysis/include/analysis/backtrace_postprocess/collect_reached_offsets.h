#pragma once

// The image file offsets a capture's analysis database can charge samples
// to, read before the images are extracted, so that only the functions
// holding them are disassembled and decoded in full.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/db/read/executable_paths_metadata.h"
#include "analysis/images/reached_image_offsets.h"
#include "analysis/profile/call_tree_metadata.h"
#include "core/capture_directory.h"

namespace corlith::analysis::profile {

/// For every image the written database of `capture` names: each call-tree
/// frame's offset and the offset before it (a return address is looked up at
/// its call), and as wholly reached every image a sample register points
/// into. None when the database is not there yet (it is being written beside
/// the extraction), cannot be read, or holds data other than backtrace
/// samples, counters, annotations, idle and scheduler events (other kinds
/// carry code addresses this does not follow): every function is then
/// needed.
[[nodiscard]] std::optional<images::reached_image_offsets_t> collect_reached_image_offsets(
    const capture_directory_t& capture);

/// Image file offsets by image file name, ascending and once each.
using image_offsets_by_name_t = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

/// The offset of every node of `nodes` whose executable path `paths` names
/// (built-in ids and unknown ones name none), and the offset before it, by
/// the path's file name: paths of one file name are one image. The list is
/// gathered in up to `parts` pieces at once (one thread each; 0 or 1: in
/// order on the calling thread); the offsets are the same for any `parts`.
[[nodiscard]] image_offsets_by_name_t frame_offsets_by_image(std::span<const call_tree_node_t> nodes,
                                                             const db_executable_paths_metadata_t& paths,
                                                             std::size_t parts);

}  // namespace corlith::analysis::profile
