#pragma once

// Symbol table files: text listings in the output form of the nm tool, one
// symbol per line ("<address> <type letter> <name>").

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace corlith::elfdwarf {

struct symbol_table_entry_t {
    std::string name;
    /// The type letter is neither "W" nor "w".
    bool strong = true;

    friend bool operator==(const symbol_table_entry_t&, const symbol_table_entry_t&) = default;
};

using symbol_table_t = std::map<std::uint64_t, symbol_table_entry_t>;

/// Reads `symbol_table_file` into one symbol per address, a strong symbol
/// replacing a weak one and otherwise the first one kept. Lines without an
/// address or not of the listing's form are skipped. A file that cannot be
/// opened or an address field that is not one hexadecimal number raises an
/// exception and gives no map.
[[nodiscard]] symbol_table_t parse_symbol_table_file(const std::filesystem::path& symbol_table_file);

}  // namespace corlith::elfdwarf
