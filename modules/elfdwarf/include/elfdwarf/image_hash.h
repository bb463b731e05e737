#pragma once

// The image hash lives with the image metadata; the ELF front end names it
// under its own namespace as well.

#include "analysis/images/image_hash.h"

namespace corlith::elfdwarf {

using analysis::images::compute_image_hash;
using analysis::images::hash_image_bytes;
using analysis::images::image_hash_seed;

}  // namespace corlith::elfdwarf
