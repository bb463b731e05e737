#include "data-source/linux/kallsyms_parser.h"

#include <cinttypes>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <tuple>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::ds::lnx {
namespace {

constexpr std::uint64_t code_tail = kernel_module_code_tail;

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

// One optional "+", then hexadecimal digits only, the value within 64 bits.
std::optional<std::uint64_t> parse_address(std::string_view field) noexcept {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : field) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool is_printable_name(std::string_view name) noexcept {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        // As signed characters: control characters and bytes from 0x80 up
        // (negative) are both outside.
        if (static_cast<signed char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

std::string address_name(std::uint64_t address) {
    char buffer[48];
    if (address > 0xffffffffULL) {
        std::snprintf(buffer, sizeof buffer, "symbol_at_%16" PRIx64, address);
    } else {
        std::snprintf(buffer, sizeof buffer, "symbol_at_%08" PRIx32, static_cast<std::uint32_t>(address));
    }
    return buffer;
}

std::optional<kallsyms_entry_t> parse_line(std::string_view line) {
    const std::size_t first_blank = line.find(' ');
    if (first_blank == std::string_view::npos || first_blank == 0) {
        return std::nullopt;
    }
    const std::size_t second_blank = line.find(' ', first_blank + 1);
    if (second_blank != first_blank + 2) {
        return std::nullopt;
    }
    kallsyms_entry_t entry;
    entry.type = line[first_blank + 1];
    std::string_view name = line.substr(second_blank + 1);
    if (const std::size_t tab = name.find('\t'); tab != std::string_view::npos) {
        const std::string_view module = name.substr(tab + 1);
        if (module.size() < 3 || module.front() != '[' || module.back() != ']') {
            return std::nullopt;
        }
        entry.module = std::string(module.substr(1, module.size() - 2));
        name = name.substr(0, tab);
    }
    const auto address = parse_address(line.substr(0, first_blank));
    if (!address) {
        return std::nullopt;
    }
    entry.start_address = *address;
    entry.symbol = is_printable_name(name) ? std::string(name) : address_name(*address);
    return entry;
}

}  // namespace

std::optional<kallsyms_parse_result_t> parse_kallsyms(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        if (auto entry = parse_line(line)) {
            return kallsyms_parse_result_t{text, std::move(*entry)};
        }
    }
    return std::nullopt;
}

bool kernel_module_mapping_less_t::operator()(const kernel_module_mapping_t& a,
                                              const kernel_module_mapping_t& b) const noexcept {
    return std::tie(a.start, a.module, a.size) < std::tie(b.start, b.module, b.size);
}

void kallsyms_parser_t::add_module_range(const kallsyms_entry_t& entry) {
    if (entry.type == 'a' || entry.type == 'A') {
        return;
    }
    const auto [it, inserted] = module_ranges_.try_emplace(
        entry.module, kallsyms_module_range_t{entry.start_address, entry.start_address, entry.type});
    if (inserted) {
        return;
    }
    kallsyms_module_range_t& range = it->second;
    if (entry.start_address < range.lowest) {
        range.lowest = entry.start_address;
    } else if (entry.start_address > range.highest) {
        range.highest = entry.start_address;
        range.highest_type = entry.type;
    }
}

bool kallsyms_parser_t::try_add_module_build_id(const std::string& module, const build_id_t& build_id) {
    return module_build_ids_.try_emplace(module, build_id).second;
}

void kallsyms_parser_t::add_module_build_id(const std::string& module, const build_id_t& build_id) {
    if (try_add_module_build_id(module, build_id)) {
        return;
    }
    const build_id_t& kept = module_build_ids_.find(module)->second;
    if (kept == build_id || !conflicting_build_ids_.insert(module).second) {
        return;
    }
    CORLITH_LOG(warn) << "Kernel module " << module << " was reported with build ids " << print_build_id(kept)
                      << " and " << print_build_id(build_id) << "; keeping the first";
}

kernel_module_mappings_t kallsyms_parser_t::build_kernel_module_mappings() const {
    kernel_module_mappings_t mappings;
    for (const auto& [module, range] : module_ranges_) {
        std::uint64_t end = range.highest;
        if (range.highest_type == 't' || range.highest_type == 'T') {
            std::optional<std::uint64_t> next;
            for (const auto& [other_name, other] : module_ranges_) {
                if (other.lowest > range.lowest && (!next || other.lowest < *next)) {
                    next = other.lowest;
                }
            }
            if (next && *next >= range.highest && *next - range.highest < code_tail) {
                end = *next;
            } else {
                end = range.highest + code_tail;
            }
        }
        if (end == range.lowest) {
            continue;
        }
        const auto build_id = module_build_ids_.find(module);
        mappings.insert(kernel_module_mapping_t{range.lowest, end - range.lowest, module,
                                                build_id == module_build_ids_.end() ? build_id_t{}
                                                                                    : build_id->second});
    }
    return mappings;
}

void print_kallsyms_entry(std::ostream& out, const kallsyms_entry_t& entry) {
    const auto flags = out.flags();
    out << "{ module=" << entry.module << ", symbol=" << entry.symbol << ", start_address=0x" << std::hex
        << std::nouppercase << entry.start_address << ", type=" << entry.type << " }";
    out.flags(flags);
}

std::ostream& operator<<(std::ostream& out, const kallsyms_entry_t& entry) {
    print_kallsyms_entry(out, entry);
    return out;
}

void stream_write_seconds(std::ostream& out, std::uint64_t nanoseconds) {
    const auto flags = out.flags();
    out.width(0);
    out << std::dec << nanoseconds / 1000000000U << '.' << std::setw(9) << std::setfill('0')
        << nanoseconds % 1000000000U;
    out.width(0);
    out.fill(' ');
    out.flags(flags);
}

void stream_write_signed_seconds(std::ostream& out, std::int64_t nanoseconds) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(nanoseconds);
    out.width(0);
    if (nanoseconds < 0) {
        out << '-';
        magnitude = 0 - magnitude;
    }
    stream_write_seconds(out, magnitude);
}

}  // namespace corlith::ds::lnx
