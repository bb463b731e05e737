/*
 * Turns a text listing of symbols into a table from address to name and strength, one line at a
 * time. Lines of another shape are skipped, but a line that has the shape and a bad address
 * throws, and the whole parse ends with it.
 */
#include "elfdwarf/symbol_table_parser.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/logging/log.h"

namespace corlith::elfdwarf {
namespace {

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The whole field as one hexadecimal number with leading white space allowed,
// reported as the standard conversion reports it.
std::uint64_t parse_address_field(std::string_view field) {
    std::size_t pos = 0;
    while (pos < field.size() && std::isspace(static_cast<unsigned char>(field[pos])) != 0) {
        ++pos;
    }
    const std::size_t digits_start = pos;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; pos < field.size(); ++pos) {
        const int digit = hex_digit_value(field[pos]);
        if (digit < 0) {
            break;
        }
        // Tested before the shift, which would push the top four bits out. For "10000000000000000"
        // the value is 0x1000000000000000 after sixteen digits, above the limit, so the
        // seventeenth sets the flag. Leading zeros never do.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            overflow = true;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    if (pos == digits_start) {
        throw std::invalid_argument("invalid stoull argument");
    }
    // Comes before the trailing character check, so a field with both defects is reported as out
    // of range.
    if (overflow) {
        throw std::out_of_range("stoull argument out of range");
    }
    if (pos != field.size()) {
        throw std::runtime_error("Symbol table file contains an address that is incorrectly formatted.");
    }
    return value;
}

}  // namespace

symbol_table_t parse_symbol_table_file(const std::filesystem::path& symbol_table_file) {
    std::ifstream in(symbol_table_file);
    if (!in) {
        std::ostringstream message;
        message << "Cannot open the symbol table file ";
        logging::detail::write_quoted_path(message, symbol_table_file);
        throw std::runtime_error(message.str());
    }
    // The first group also takes white space, so a line without an address still matches. The type
    // must be one letter between two spaces; the name may hold blanks but no tab.
    static const std::regex line_pattern("^([0-9a-fA-F\\s]*) ([a-zA-Z]) ([^\\t\\n]*)$", std::regex::ECMAScript);
    symbol_table_t table;
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, match, line_pattern)) {
            continue;
        }
        const std::string_view field(line.data() + match.position(1), static_cast<std::size_t>(match.length(1)));
        // Only spaces count as blank here; a field holding just a tab goes on to
        // parse_address_field and throws.
        if (field.find_first_not_of(' ') == std::string_view::npos) {
            continue;
        }
        const std::uint64_t address = parse_address_field(field);
        if (match.length(2) != 1) {
            throw std::runtime_error("Symbol table file contains types that are incorrectly formatted.");
        }
        const char type = line[static_cast<std::size_t>(match.position(2))];
        const bool strong = type != 'W' && type != 'w';
        const auto [it, inserted] = table.try_emplace(address, symbol_table_entry_t{match.str(3), strong});
        // An entry is replaced just once at most, by the first strong symbol after a weak one.
        if (!inserted && !it->second.strong && strong) {
            it->second = symbol_table_entry_t{match.str(3), strong};
        }
    }
    return table;
}

}  // namespace corlith::elfdwarf
