#pragma once
// The check that a path named by a script or a tool stays inside the run it
// writes to.

#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::run {

// Fails, naming the path, when it is empty, absolute, holds a NUL byte or a
// ".." element, or would leave the run directory once cleaned.
Error CheckRunRelativePath(std::string_view path);

}  // namespace lumetra::run
