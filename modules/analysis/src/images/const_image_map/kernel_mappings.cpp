/*
 * Finds where an image's code lies in each machine's kernel address space by comparing runtime
 * symbol addresses with the image's own. add_kernel_mappings picks the symbol lists by module key,
 * has match_machine derive one offset per machine, and stores it in the table under the lowest
 * agreeing address. map_kernel_address later takes the closest mapping at or below an address and
 * subtracts its offset. The table holds only image ids, so lookups need an image collection that
 * still contains them.
 */
#include "analysis/images/const_image_map/kernel_mappings.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "data-source/linux/kallsyms_parser.h"

namespace corlith::analysis::images {
namespace {

// The empty key stands for the kernel itself. A module loses one trailing ".ko", so "ext4.ko" and
// "ext4" both look up "ext4".
std::string_view module_key(const function_record_map_t& image, bool kernel) {
    if (kernel) {
        return {};
    }
    std::string_view name = image.description().image_name;
    if (name.size() >= 3 && name.ends_with(".ko")) {
        name.remove_suffix(3);
    }
    return name;
}

/// The offset one machine's symbols agree on, and the lowest runtime address
/// among the symbols that agreed.
struct candidate_t {
    bool fixed = false;
    std::uint64_t offset = 0;
    std::uint64_t lowest = 0;
};

/// Walks one machine's symbols (sorted by name) run by run. Gives nothing when
/// no name matched or when a run had only disagreeing matches.
std::optional<candidate_t> match_machine(const std::vector<const kallsyms_entry_t*>& entries,
                                         const std::unordered_map<std::string_view, std::uint64_t>& index) {
    // The first match in name order fixes the offset; later runs are tested against it. With f at
    // 0x1000 and g at 0x2000 in the image, runtime f at 0x5000 gives 0x4000. A g run of 0x9000 and
    // 0x6000 then passes through its second entry, while 0x9000 alone rejects the machine.
    candidate_t candidate;
    std::size_t i = 0;
    while (i < entries.size()) {
        const std::string_view run_name = entries[i]->symbol;
        std::size_t run_end = i + 1;
        // Relies on the sort order: equal names that were not adjacent would be judged as separate
        // runs.
        while (run_end < entries.size() && entries[run_end]->symbol == run_name) {
            ++run_end;
        }
        bool inconsistent = false;
        bool ended_early = false;
        for (std::size_t j = i; j < run_end && !ended_early; ++j) {
            const kallsyms_entry_t& entry = *entries[j];
            switch (entry.type) {
                case 'T':
                case 't':
                case 'W':
                case 'w': {
                    const auto found = index.find(entry.symbol);
                    if (found == index.end()) {
                        // Leaves only the switch. The whole run shares this name, so it ends
                        // neither agreed nor inconsistent and has no effect.
                        break;
                    }
                    // May wrap around; map_kernel_address subtracts the same value, which undoes
                    // the wrap.
                    const std::uint64_t offset = entry.start_address - found->second;
                    if (!candidate.fixed) {
                        candidate = {true, offset, entry.start_address};
                        ended_early = true;
                    } else if (offset == candidate.offset) {
                        candidate.lowest = std::min(candidate.lowest, entry.start_address);
                        ended_early = true;
                    } else {
                        CORLITH_LOG(debug) << "Found inconsistent kallsyms mappings for " << entry << " @ "
                                           << candidate.offset << " vs " << offset;
                        inconsistent = true;
                    }
                    break;
                }
                // Absolute symbols do not move with the code, so they say nothing about its
                // offset.
                case 'A':
                case 'a':
                    break;
                default:
                    CORLITH_FAIL("Unexpected kallsyms_entry_type_t");
            }
        }
        if (!ended_early && inconsistent) {
            return std::nullopt;
        }
        i = run_end;
    }
    if (!candidate.fixed) {
        return std::nullopt;
    }
    return candidate;
}

}  // namespace

kernel_mapping_outcome_t add_kernel_mappings(const function_record_map_t& image, image_instance_uid_t uid,
                                             bool kernel, const kernel_module_index_t& kernel_symbols,
                                             kernel_mapping_table_t& table) {
    const auto module = kernel_symbols.find(std::string(module_key(image, kernel)));
    if (module == kernel_symbols.end()) {
        return kernel_mapping_outcome_t::no_kernel_symbols;
    }
    std::vector<std::pair<vm_uid_t, candidate_t>> candidates;
    {
        const auto index = image.build_unique_name_index();
        for (const auto& [vm, entries] : module->second) {
            if (const auto candidate = match_machine(entries, index)) {
                candidates.emplace_back(vm, *candidate);
            }
        }
    }
    const std::string& name = image.description().image_name;
    if (candidates.empty()) {
        CORLITH_LOG(debug) << "Could not create kernel module mapping for " << name;
        return kernel_mapping_outcome_t::rejected;
    }
    for (const auto& [vm, candidate] : candidates) {
        // Creates a machine's map only when an entry is about to go in, so none stays empty, which
        // map_kernel_address checks.
        auto& mappings = table.address_to_mapping_by_vm[vm];
        const auto [it, inserted] = mappings.try_emplace(candidate.lowest, kernel_mapping_t{uid, candidate.offset});
        if (!inserted) {
            // Two images claiming one start address (a module present both
            // with and without ".ko", say) must not end every report of the
            // capture: the earlier mapping stays and this image goes without
            // one in this machine.
            std::ostringstream text;
            text << "Failed to add kernel module mapping entry for " << name << " in " << vm << " @ ";
            write_hex64(text, candidate.lowest);
            text << " as already mapped to " << it->second.image_instance_uid << ", not " << uid;
            CORLITH_LOG(warn) << text.str();
        }
    }
    return kernel_mapping_outcome_t::mappings_added;
}

std::optional<const_image_map_interface_t::kernel_address_t> kernel_mapping_table_t::map_kernel_address(
    const function_record_maps_t& images, vm_uid_t vm, std::uint64_t address) const {
    const auto by_vm = address_to_mapping_by_vm.find(vm);
    if (by_vm == address_to_mapping_by_vm.end()) {
        return std::nullopt;
    }
    const address_to_mapping_t& mappings = by_vm->second;
    CORLITH_CHECK(!mappings.empty());
    // Finds the first start above the address; the entry before it is the closest start at or
    // below. If there is none before it, the address lies below all mappings.
    auto next = mappings.upper_bound(address);
    if (next == mappings.begin()) {
        return std::nullopt;
    }
    const auto& entry = *std::prev(next);
    CORLITH_CHECK(entry.first <= address);
    const auto image = images.find(entry.second.image_instance_uid);
    CORLITH_CHECK(image != images.end());
    const function_record_map_t* frm = image->second.get();
    CORLITH_CHECK(frm != nullptr);
    constexpr std::uint64_t none = ~std::uint64_t{0};
    // An all-ones bound counts as absent, so there is no range to test against.
    if (frm->min_address() == none || frm->max_address_end() == none) {
        return std::nullopt;
    }
    const std::uint64_t image_address = address - entry.second.offset;
    // The end is exclusive, which also rejects gaps behind an image. With start 0x5000, offset
    // 0x4000 and image range 0x1000 to 0x3000, address 0x6fff gives 0x2fff, but 0x7000 gives
    // 0x3000 and maps to nothing.
    if (image_address < frm->min_address() || image_address >= frm->max_address_end()) {
        return std::nullopt;
    }
    return const_image_map_interface_t::kernel_address_t{frm, image_address};
}

}  // namespace corlith::analysis::images
