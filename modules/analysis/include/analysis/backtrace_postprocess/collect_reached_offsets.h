#pragma once

// The image file offsets a capture's analysis database can charge samples
// to, read before the images are extracted, so that only the functions
// holding them are disassembled and decoded in full.

#include <optional>

#include "analysis/images/reached_image_offsets.h"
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

}  // namespace corlith::analysis::profile
