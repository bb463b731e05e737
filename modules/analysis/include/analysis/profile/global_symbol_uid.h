#pragma once

// The report-wide number of a symbol, which sample mapping hands out and the
// reports name their rows by.

#include <cstdint>

namespace corlith::analysis::profile {

/// A symbol across all images of a capture; `unknown` is no symbol at all.
enum class global_symbol_uid_t : std::uint64_t { unknown = 0 };

}  // namespace corlith::analysis::profile
