#pragma once
// Recursive removal through a file-system abstraction.

#include <string>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::vfsutils {

// Removes a file, a symbolic link (never what it points to) or a whole
// directory tree, depth first in name order. A missing path is an error; the
// first failure stops the removal and is returned unchanged.
Error RemoveAll(const cdf::FileSystem& fs, const std::string& path);

}  // namespace lumetra::vfsutils
