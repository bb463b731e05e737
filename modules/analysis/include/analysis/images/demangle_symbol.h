#pragma once

// The readable form of a mangled symbol name.

#include <string>
#include <string_view>

namespace corlith::analysis::images {

/// The readable form of a symbol name: C++, Rust (both schemes), D and
/// Microsoft names are demangled, older Rust names lose their "$" escapes,
/// ".." separators and trailing hash. A name no scheme recognises comes back
/// unchanged; this never fails.
[[nodiscard]] std::string demangle_symbol(std::string_view name);

}  // namespace corlith::analysis::images
