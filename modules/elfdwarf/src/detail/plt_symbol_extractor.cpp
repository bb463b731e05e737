/*
 * Finds a program's PLT, names its entries by symbol and measures the prelude before the first
 * one. A pass over the sections collects the PLT, its relocations and the presence of a GOT for
 * it. LLVM's instruction analysis then gives the GOT slot behind each entry, and the jump-slot
 * relocation at that slot gives the symbol. Entries leave sorted by address, which the prelude
 * size relies on. Kernel modules and architectures without a known jump-slot type get an empty
 * result, without even the section.
 */
#include "elfdwarf/detail/plt_symbol_extractor.h"

#include <algorithm>
#include <map>

#include <llvm/ADT/ArrayRef.h>

namespace corlith::elfdwarf::detail {


// These are the ELF relocation numbers of each architecture's jump slots; the two x86 ABIs share
// the number 7.
std::optional<std::uint32_t> jump_slot_relocation_type(llvm::Triple::ArchType arch) {
    switch (arch) {
        case llvm::Triple::arm:
        case llvm::Triple::armeb:
        case llvm::Triple::thumb:
        case llvm::Triple::thumbeb:
            return 22;
        case llvm::Triple::aarch64:
        case llvm::Triple::aarch64_be:
            return 1026;
        case llvm::Triple::x86:
        case llvm::Triple::x86_64:
            return 7;
        default:
            return std::nullopt;
    }
}

plt_section_and_symbols get_plt_section_and_symbols(const image_file_t& image, const target_properties_t& target,
                                                    bool is_kernel_module) {
    plt_section_and_symbols result;
    if (is_kernel_module) {
        return result;
    }
    const std::optional<std::uint32_t> jump_slot = jump_slot_relocation_type(target.triple.getArch());
    if (!jump_slot) {
        return result;
    }

    std::optional<llvm::object::SectionRef> relocations;
    bool has_got_plt = false;
    for (const llvm::object::SectionRef& section : image.object->sections()) {
        auto name = section.getName();
        if (!name) {
            throw exception_t(llvm::toString(name.takeError()), image.display_path());
        }
        if (*name == ".rel.plt" || *name == ".rela.plt") {
            relocations = section;
        } else if (*name == ".got.plt") {
            has_got_plt = true;
        } else if (*name == ".plt") {
            result.section.emplace(image, section);
        }
        // The sections may come in any order, so the search ends only once all three are found.
        if (result.section && has_got_plt && relocations) {
            break;
        }
    }

    // If one of the three is absent, no entry is named and the whole section counts as prelude
    // further down.
    if (result.section && has_got_plt && relocations) {
        const llvm::object::SectionRef& plt = result.section->section;
        auto contents = plt.getContents();
        if (!contents) {
            throw exception_t(llvm::toString(contents.takeError()), image.display_path());
        }
        const llvm::ArrayRef<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(contents->data()),
                                                 contents->size());
        const auto plt_entries =
            target.instr_analysis->findPltEntries(plt.getAddress(), bytes, *target.subtarget_info);
        if (!plt_entries.empty()) {
            const std::uint64_t start = plt.getAddress();
            const std::uint64_t end = start + plt.getSize();
            std::map<std::uint64_t, std::uint64_t> by_got_slot;
            for (const auto& entry : plt_entries) {
                // The lower bound also keeps the subtraction for the prelude size from wrapping.
                check_image_data(entry.first >= start, "entry.first >= section_start", image);
                check_image_data(entry.first < end, "entry.first < section_end", image);
                // Keyed by GOT slot for the join below; if two entries use one slot, the first is
                // kept.
                by_got_slot.emplace(entry.second, entry.first);
            }
            for (const llvm::object::RelocationRef& relocation : relocations->relocations()) {
                if (relocation.getType() != *jump_slot) {
                    continue;
                }
                // An entry at 0x1030 that jumps through slot 0x4018 takes the symbol of the
                // relocation whose offset is 0x4018.
                const auto found = by_got_slot.find(relocation.getOffset());
                if (found == by_got_slot.end()) {
                    continue;
                }
                const llvm::object::symbol_iterator symbol = relocation.getSymbol();
                // A relocation without a symbol yields the end iterator, which must not be
                // dereferenced.
                if (symbol == image.object->symbol_end()) {
                    continue;
                }
                result.entries.emplace_back(*symbol, found->second);
            }
            // Relocations need not follow the order of the PLT, yet the first entry must be the
            // lowest.
            std::stable_sort(result.entries.begin(), result.entries.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        }
    }

    if (result.section) {
        const llvm::object::SectionRef& plt = result.section->section;
        const std::uint64_t end = plt.getAddress() + plt.getSize();
        // With the section at 0x1020, 0x40 bytes long and its first entry at 0x1030, the prelude
        // is 0x10 bytes; with no entries it is all 0x40.
        if (!result.entries.empty()) {
            const std::uint64_t prelude_end = result.entries.front().second;
            check_image_data(prelude_end <= end, "prelude_end <= section_end", image);
            result.prelude_size = prelude_end - plt.getAddress();
        } else {
            result.prelude_size = plt.getSize();
        }
    }
    return result;
}

}  // namespace corlith::elfdwarf::detail
