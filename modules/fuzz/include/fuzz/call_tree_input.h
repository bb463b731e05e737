#pragma once

// Fuzzing of the reader of a virtual machine's call-tree node list.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as the bytes of a virtual machine's call-tree node list (the
/// metadata token of kind 1). A list the reader accepts is checked against
/// what the sample mapper relies on: node i carries id i + 1, every parent
/// exists with a depth one less, and the walk from any node reaches the root
/// in depth steps; a broken guarantee raises std::logic_error.
input_outcome_t process_call_tree_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
