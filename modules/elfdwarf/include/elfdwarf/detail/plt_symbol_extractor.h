#pragma once

// The stubs of an image's procedure linkage table: found from ".plt", the
// jump-slot relocations and LLVM's knowledge of the stub layout.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <llvm/Object/ObjectFile.h>

#include "elfdwarf/detail/executable_sections.h"

namespace corlith::elfdwarf::detail {

struct plt_section_and_symbols {
    /// The section named ".plt".
    std::optional<section_record_t> section;
    /// (relocation symbol, PLT entry address), by address ascending.
    std::vector<std::pair<llvm::object::SymbolRef, std::uint64_t>> entries;
    /// The bytes at the start of ".plt" that belong to no entry.
    std::uint64_t prelude_size = 0;
};

/// The jump-slot relocation type of an architecture, or nothing when the
/// architecture has no PLT support here.
[[nodiscard]] std::optional<std::uint32_t> jump_slot_relocation_type(llvm::Triple::ArchType arch);

/// The PLT of the primary image (empty for a relocatable kernel module).
[[nodiscard]] plt_section_and_symbols get_plt_section_and_symbols(const image_file_t& image,
                                                                  const target_properties_t& target,
                                                                  bool is_kernel_module);

}  // namespace corlith::elfdwarf::detail
