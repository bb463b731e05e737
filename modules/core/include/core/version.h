#pragma once

// The version text the analyser shows.

#include <string>

namespace corlith {

/// "v" major "." minor "." patch " [" flavour "]" " (Build " revision ")".
[[nodiscard]] std::string version_text();

}  // namespace corlith
