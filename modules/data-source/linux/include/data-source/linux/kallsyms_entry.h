#pragma once

// One symbol of the kernel symbol list (/proc/kallsyms) as the parser gives
// it.

#include <cstdint>
#include <string>

namespace corlith::ds::lnx {

/// The type letter of a kernel symbol list line ("T", "t", "W", ...).
using kallsyms_entry_type_t = char;

/// Whether a symbol of this type is code ("T", "t", "W" or "w"): the symbols
/// a database keeps of the list.
[[nodiscard]] constexpr bool is_code_symbol_type(kallsyms_entry_type_t type) noexcept {
    return type == 'T' || type == 't' || type == 'W' || type == 'w';
}

/// One symbol of the kernel symbol list.
struct kallsyms_entry_t {
    /// The owning kernel module; empty for the kernel image itself.
    std::string module;
    std::string symbol;
    std::uint64_t start_address = 0;
    kallsyms_entry_type_t type = 0;

    friend bool operator==(const kallsyms_entry_t&, const kallsyms_entry_t&) = default;
};

}  // namespace corlith::ds::lnx
