#pragma once

// Reads kernel symbol lists in the text form of /proc/kallsyms, keeps per
// module the address range its symbols cover and its build id, and turns the
// ranges into kernel module mappings.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/build_id.h"
#include "data-source/linux/kallsyms_entry.h"

namespace corlith::ds::lnx {

/// One parsed line and the text after it.
struct kallsyms_parse_result_t {
    std::string_view rest;
    kallsyms_entry_t entry;
};

/// The first entry of `text` and the rest of the text after its line, or
/// nothing at the end of the text. Lines that are not kallsyms lines are
/// skipped without a message. Call it again with `rest` for the next entry.
[[nodiscard]] std::optional<kallsyms_parse_result_t> parse_kallsyms(std::string_view text);

/// The addresses a module's symbols cover, and the type of the symbol at the
/// highest of them.
struct kallsyms_module_range_t {
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    kallsyms_entry_type_t highest_type = 0;

    friend bool operator==(const kallsyms_module_range_t&, const kallsyms_module_range_t&) = default;
};

/// Where a module (or, with an empty name, the kernel image) is loaded.
struct kernel_module_mapping_t {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string module;
    build_id_t build_id;

    friend bool operator==(const kernel_module_mapping_t&, const kernel_module_mapping_t&) = default;
};

/// Start address, then module name (byte-wise), then size.
struct kernel_module_mapping_less_t {
    bool operator()(const kernel_module_mapping_t& a, const kernel_module_mapping_t& b) const noexcept;
};

using kernel_module_mappings_t = std::set<kernel_module_mapping_t, kernel_module_mapping_less_t>;

/// Code of a module reaches this far past its highest symbol when no module
/// follows closer.
inline constexpr std::uint64_t kernel_module_code_tail = 0x4000;

class kallsyms_parser_t {
public:
    /// Widens the range of the entry's module; absolute symbols ("a", "A")
    /// are ignored.
    void add_module_range(const kallsyms_entry_t& entry);
    /// Records a module's build id. A module reported again with another
    /// build id keeps its first one (logged once at WARN).
    void add_module_build_id(const std::string& module, const build_id_t& build_id);
    /// Adds the build id unless the module has one; whether it was added.
    bool try_add_module_build_id(const std::string& module, const build_id_t& build_id);
    /// One mapping per module whose range is not a single address (a module
    /// whose last symbol is code is extended to cover that code).
    [[nodiscard]] kernel_module_mappings_t build_kernel_module_mappings() const;

    [[nodiscard]] const std::map<std::string, build_id_t, std::less<>>& module_build_ids() const noexcept {
        return module_build_ids_;
    }
    [[nodiscard]] const std::map<std::string, kallsyms_module_range_t, std::less<>>& module_ranges() const noexcept {
        return module_ranges_;
    }
    [[nodiscard]] std::vector<kallsyms_entry_t>& entries() noexcept { return entries_; }
    [[nodiscard]] const std::vector<kallsyms_entry_t>& entries() const noexcept { return entries_; }

private:
    std::map<std::string, build_id_t, std::less<>> module_build_ids_;
    std::map<std::string, kallsyms_module_range_t, std::less<>> module_ranges_;
    std::vector<kallsyms_entry_t> entries_;
    std::set<std::string, std::less<>> conflicting_build_ids_;
};

/// "{ module=..., symbol=..., start_address=0x<hex>, type=<c> }".
void print_kallsyms_entry(std::ostream& out, const kallsyms_entry_t& entry);
std::ostream& operator<<(std::ostream& out, const kallsyms_entry_t& entry);

/// Nanoseconds as seconds with nine decimals ("-0.000000005"); the stream's
/// width is 0 and its fill a blank afterwards.
void stream_write_signed_seconds(std::ostream& out, std::int64_t nanoseconds);
/// The same for an unsigned value ("1.500000000").
void stream_write_seconds(std::ostream& out, std::uint64_t nanoseconds);

}  // namespace corlith::ds::lnx
