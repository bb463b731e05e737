#pragma once
// Paths that the user typed (flags, configuration values) made absolute.

#include <string>

namespace lumetra::resolvepath {

// Expands a leading "~" (alone, or followed by "/" or "\") to the current
// user's home directory, then makes the path absolute against the working
// directory and cleans it. "~name/..." is left as it is. Never fails: when
// the home directory or the working directory cannot be found, the input is
// returned unchanged; "" stays "".
std::string ResolvePath(const std::string& path);

}  // namespace lumetra::resolvepath
