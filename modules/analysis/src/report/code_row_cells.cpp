/*
 * Formats the cells of one row in an annotated code listing, for a console stream, a CSV stream or
 * both. The printers share a code_row_printer_t in which a null stream pointer switches that
 * output off, and they write no line end, so a caller can chain them and then close the row. For
 * locations and hidden details the console simply leaves absent items out, while the CSV side
 * writes empty fields so that later columns do not shift. A layout number computed once per
 * instruction decides how its bytes are grouped and padded and whether its text is shown at all.
 */
#include "analysis/report/code_row_cells.h"

#include <iomanip>
#include <sstream>

#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

// Holds no tab, so it is printed as a mnemonic with empty operands.
constexpr std::string_view unknown_text = "<unknown>";

// Strips spaces, tabs, line ends and other control bytes from both ends. The cast to unsigned char
// matters where char is signed: without it, UTF-8 bytes of 0x80 and above would be negative and
// count as blank.
std::string_view trim_text(std::string_view text) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// Writes `text` left-aligned in `width` bytes; a longer text is not cut.
void write_padded(std::ostream& out, std::string_view text, std::size_t width) {
    out << text;
    for (std::size_t i = text.size(); i < width; ++i) {
        out << ' ';
    }
}

// `digits` is a minimum, so a larger value is printed in full. Decimal base and blank fill are put
// back afterwards because later cells print ids and line numbers to the same stream.
void write_hex(std::ostream& out, std::uint64_t value, unsigned digits) {
    out << std::hex << std::setfill('0') << std::setw(static_cast<int>(digits)) << value << std::dec
        << std::setfill(' ');
}

// Brings the text after the opcode to the same tab stop, given stops every 8 columns: 4 digits
// plus 4 blanks, 8 digits plus 1 blank, and the 9 characters of layout 2 all end before column 16.
// Raw bytes get a plain tab and may run past it.
std::string_view console_padding(unsigned layout) {
    switch (layout) {
        case 1:
            return "    \t";
        case 3:
        case 4:
            return " \t";
        default:
            return "\t";
    }
}

}  // namespace

// Returns 0 for raw bytes, 1 for one halfword, 2 for two halfwords, and 3 or 4 for a 32-bit word.
// Since a nonzero result implies a matching byte count, print_opcode_cell can index the bytes
// without checking their size.
unsigned opcode_layout(images::instruction_family_t family, const listed_instruction_t& instruction) {
    if (!instruction.decoded) {
        return 0;
    }
    const std::size_t size = instruction.bytes.size();
    switch (family) {
        case images::instruction_family_t::a32:
            return size == 4 ? 3 : 0;
        case images::instruction_family_t::a64:
            return size == 4 ? 4 : 0;
        case images::instruction_family_t::t32:
            return size == 2 ? 1 : size == 4 ? 2 : 0;
        case images::instruction_family_t::unknown:
        case images::instruction_family_t::data:
            return 0;
    }
    // Reached just for a decoded instruction whose family is none of the values above; an
    // undecoded one has already returned 0.
    CORLITH_FAIL("Unexpected instruction_family_t");
}

void print_opcode_cell(std::ostream& out, unsigned layout, std::span<const std::uint8_t> bytes) {
    // Reads two bytes in little-endian order, so 00 bf gives bf00. Both `at` and `at + 1` must be
    // inside the span.
    const auto halfword = [&bytes](std::size_t at) {
        return static_cast<std::uint64_t>(bytes[at]) | (static_cast<std::uint64_t>(bytes[at + 1]) << 8);
    };
    switch (layout) {
        case 1:
            write_hex(out, halfword(0), 4);
            break;
        case 2:
            // The halfword at the lower address comes first: 2d e9 f0 41 prints as "e92d 41f0",
            // not as one swapped 32-bit word.
            write_hex(out, halfword(0), 4);
            out << ' ';
            write_hex(out, halfword(2), 4);
            break;
        case 3:
        case 4:
            // The second halfword forms the upper half: 1f 20 03 d5 gives 201f and d503, printed
            // as d503201f.
            write_hex(out, halfword(0) | (halfword(2) << 16), 8);
            break;
        default:
            // Works for whatever length the span has; an empty one prints nothing.
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i != 0) {
                    out << ' ';
                }
                write_hex(out, bytes[i], 2);
            }
            break;
    }
    out << std::dec;
}

// Quotes even an empty text, giving `""`. Quotes inside are doubled, and each CR or LF turns into
// a blank so that a record stays on one physical line; a CR LF pair therefore becomes two blanks.
void write_quoted_csv_text(std::ostream& out, std::string_view text) {
    out << '"';
    for (const char c : text) {
        if (c == '"') {
            out << "\"\"";
        } else if (c == '\r' || c == '\n') {
            out << ' ';
        } else {
            out << c;
        }
    }
    out << '"';
}

void print_instruction_cells(code_row_printer_t& printer, std::uint64_t address, unsigned address_digits,
                             images::instruction_family_t family, const listed_instruction_t& instruction,
                             std::string_view annotation) {
    // The layout also gates the text: a decoded A32 instruction with only 2 bytes gets layout 0
    // and is shown as unknown.
    const unsigned layout = opcode_layout(family, instruction);
    std::string_view text = unknown_text;
    if (layout != 0) {
        // Trimming has to come before the search for a tab. Otherwise "nop\t\n" would be split
        // into a mnemonic and an operand made of a line end.
        text = trim_text(instruction.text);
    }
    // Only the first tab separates; further tabs stay in the operands.
    const std::size_t tab = text.find('\t');
    const bool split = tab != std::string_view::npos;
    const std::string_view mnemonic = split ? text.substr(0, tab) : text;
    const std::string_view operands = split ? text.substr(tab + 1) : std::string_view();

    if (printer.console != nullptr) {
        std::ostream& out = *printer.console;
        out << '\t';
        write_hex(out, address, address_digits);
        out << ":\t";
        print_opcode_cell(out, layout, instruction.bytes);
        out << console_padding(layout);
        if (split) {
            write_padded(out, mnemonic, 8);
            out << ' ';
            write_padded(out, operands, 32);
        } else {
            // 41 equals the 8 + 1 + 32 columns of the split form, so annotations line up in both
            // cases.
            write_padded(out, text, 41);
        }
        out << '\t';
        write_padded(out, annotation, 32);
    }
    if (printer.csv != nullptr) {
        std::ostream& out = *printer.csv;
        out << '"';
        write_hex(out, address, address_digits);
        out << "\",\"";
        print_opcode_cell(out, layout, instruction.bytes);
        out << "\",";
        write_quoted_csv_text(out, mnemonic);
        out << ',';
        write_quoted_csv_text(out, operands);
        out << ',';
        write_quoted_csv_text(out, annotation);
    }
}

// An empty label hides its column, yet `index` still counts it, because the provider addresses
// values by the unfiltered position. The provider must be set as soon as one label is not empty.
void print_value_cells(code_row_printer_t& printer, std::span<const std::int64_t> totals,
                       std::span<const std::int64_t> row) {
    for (std::uint64_t index = 0; index < printer.labels.size(); ++index) {
        const std::string& label = printer.labels[index];
        if (label.empty()) {
            continue;
        }
        const cell_value_t cell = printer.provider->get_value(index, totals, row);
        if (printer.console != nullptr) {
            std::ostream& out = *printer.console;
            out << " | ";
            // The cell is rendered to a string first so that the padding is computed from its
            // complete text, whatever number of insertions the cell makes.
            std::ostringstream text;
            text << cell;
            const std::string shown = cell.is_empty() ? std::string(" ") : std::move(text).str();
            write_padded(out, shown, label.size());
        }
        if (printer.csv != nullptr) {
            *printer.csv << ',';
            write_csv_cell(*printer.csv, cell);
        }
    }
}

// Writes one bare comma per visible label, matching the fields print_value_cells would produce.
// The console needs no placeholder.
void print_empty_value_cells(code_row_printer_t& printer) {
    if (printer.csv == nullptr) {
        return;
    }
    for (const std::string& label : printer.labels) {
        if (!label.empty()) {
            *printer.csv << ',';
        }
    }
}

// The CSV row always gains six fields: id, path, line, inlined name, inlined path and inlined
// line. An id of 0 or a null pointer leaves its fields empty; the line number is ignored when its
// path is null.
void print_location_cells(code_row_printer_t& printer, const images::inlined_subroutine_record_t* inlined,
                          const std::string* source_path, std::uint32_t line,
                          const std::string* inlined_source_path, std::uint32_t inlined_line,
                          profile::global_symbol_uid_t symbol_id) {
    std::ostream* console = printer.console;
    std::ostream* csv = printer.csv;
    const auto id = static_cast<std::uint64_t>(symbol_id);
    if (id != 0) {
        if (console != nullptr) {
            *console << "\t# " << id;
        }
        if (csv != nullptr) {
            *csv << ',' << id;
        }
    } else if (csv != nullptr) {
        *csv << ',';
    }
    const auto position = [&](const std::string* path, std::uint32_t number) {
        if (path != nullptr) {
            if (console != nullptr) {
                *console << "\t# " << *path << ':' << number;
            }
            if (csv != nullptr) {
                *csv << ',';
                write_quoted_csv_text(*csv, *path);
                *csv << ',' << number;
            }
        } else if (csv != nullptr) {
            *csv << ",,";
        }
    };
    position(source_path, line);
    if (inlined != nullptr) {
        if (console != nullptr) {
            *console << "\t #" << inlined->name;
        }
        if (csv != nullptr) {
            *csv << ',';
            write_quoted_csv_text(*csv, inlined->name);
        }
    } else if (csv != nullptr) {
        *csv << ',';
    }
    position(inlined_source_path, inlined_line);
}

// The CSV side writes one field per symbol, so the row's width depends on the set and an empty set
// adds nothing. The console prints its "||" marker regardless.
void print_symbol_list_cell(code_row_printer_t& printer, const source_line_symbol_set_t& symbols) {
    if (printer.console != nullptr) {
        std::ostream& out = *printer.console;
        out << "\t||";
        bool first = true;
        for (const auto& [name, image, entry] : symbols) {
            out << (first ? " " : " | ") << name << " (" << image;
            if (!entry.empty()) {
                out << " : " << entry;
            }
            out << ')';
            first = false;
        }
    }
    if (printer.csv != nullptr) {
        for (const auto& [name, image, entry] : symbols) {
            std::string text(name);
            text.append(" (").append(image);
            if (!entry.empty()) {
                text.append(" : ").append(entry);
            }
            text.push_back(')');
            *printer.csv << ',';
            write_quoted_csv_text(*printer.csv, text);
        }
    }
}

// The name without mangling wins when there is one. An id of 0 skips the lookup and fails the
// check just like an id that is not found. Repeated symbols collapse because the target is a set.
void collect_line_symbol(const images::function_record_map_t& map, source_line_symbol_set_t& symbols,
                         std::uint64_t id, bool is_inlined) {
    std::string_view name;
    if (is_inlined) {
        const images::inlined_subroutine_record_t* sym = id == 0 ? nullptr : map.find_inlined_subroutine(id);
        CORLITH_CHECK(sym != nullptr);
        name = sym->unmangled_name.empty() ? std::string_view(sym->name) : std::string_view(sym->unmangled_name);
    } else {
        const images::function_record_t* sym =
            id == 0 ? nullptr : map.find_symbol_by_uid(static_cast<images::symbol_uid_t>(id));
        CORLITH_CHECK(sym != nullptr);
        name = sym->unmangled_name.empty() ? std::string_view(sym->name) : std::string_view(sym->unmangled_name);
    }
    symbols.emplace(name, map.description().image_name, map.description().entry_name);
}

// Adds the row stored under `key` to the accumulator and tells whether that row held a nonzero
// value among the columns added. The answer depends on the row, not on the sums.
bool accumulate_row_values(const std::map<std::uint64_t, std::vector<std::int64_t>>& rows,
                           std::span<std::uint64_t> accumulator, std::uint64_t key) {
    const auto it = rows.find(key);
    if (it == rows.end() || it->second.empty() || accumulator.empty()) {
        return false;
    }
    const std::vector<std::int64_t>& row = it->second;
    // A longer row is accepted and its surplus values are ignored.
    CORLITH_CHECK(row.size() >= accumulator.size());
    bool any = false;
    for (std::size_t i = 0; i < accumulator.size(); ++i) {
        // Unsigned addition wraps modulo 2^64, so adding -1 to 1 gives 0 without signed overflow,
        // and negative values still cancel correctly.
        const auto value = static_cast<std::uint64_t>(row[i]);
        accumulator[i] += value;
        any = any || value != 0;
    }
    return any;
}

std::string describe_function_record(const images::function_record_t& record) {
    return "{ name=" + record.name + ", unmangled_name=" + record.unmangled_name + " }";
}

}  // namespace corlith::analysis::report
