#pragma once

// The symbols that can start a function: the PLT prelude and stubs, and the
// function-like entries of the static and dynamic symbol tables; and the
// mapping symbols that tell which instruction set a stretch of code uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/images/warning_tracker.h"
#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/detail/plt_symbol_extractor.h"
#include "elfdwarf/image_progress.h"

namespace corlith::elfdwarf::detail {

/// One candidate function start.
struct symbol_record_t {
    section_record_t section;
    std::string name;
    std::string unmangled_name;
    std::uint64_t address = 0;
    /// The ELF size for typed symbols, 0 for untyped ones.
    std::uint64_t size = 0;
    std::uint64_t section_offset = 0;
    std::uint64_t file_offset = 0;
    /// LLVM's symbol type: 0 untyped, 2 data (PLT records), 5 function.
    std::uint8_t type = 0;
    bool is_thumb = false;
    bool is_label = false;
};

/// The mapping symbols of one section, by address, with the cursor that the
/// per-function walk advances.
struct mapping_symbols_t {
    std::vector<std::pair<std::uint64_t, instruction_family_t>> entries;
    std::size_t cursor = 0;
};

/// Mapping symbols by ELF section index.
using mapping_symbol_map_t = std::unordered_map<std::uint64_t, mapping_symbols_t>;

struct extracted_symbols_t {
    /// Sorted by address; equal addresses keep insertion order (PLT records,
    /// then the static table, then the dynamic table).
    std::vector<symbol_record_t> symbols;
    mapping_symbol_map_t mapping_symbols;
};

/// The instruction family of a mapping symbol ("$a", "$x.foo", "__dl_$t"...),
/// or nothing for any other name.
[[nodiscard]] std::optional<instruction_family_t> classify_mapping_symbol(std::string_view name);

/// Appends the ".plt" prelude record and one record per stub of the image.
void add_plt_symbol_records(const image_file_t& image, const plt_section_and_symbols& plt,
                            const std::function<bool()>& cancelled, std::vector<symbol_record_t>& symbols);

/// Gathers the symbols of the image. Symbols come from `symbol_source` (the
/// debug file's parsed object when there is one, else the image's own),
/// sections always from `valid_sections` of the image. The image's step total
/// becomes the number of records + 4, one of them done here. Names are
/// demangled on up to `workers` threads.
[[nodiscard]] extracted_symbols_t extract_symbols(const image_file_t& image, const image_file_t& symbol_source,
                                                  const valid_sections_t& valid_sections,
                                                  const plt_section_and_symbols& plt, bool is_kernel_module,
                                                  const std::function<bool()>& cancelled,
                                                  image_progress_t* progress = nullptr, std::size_t workers = 1);

/// Whether the image needs the stripped-mapping-symbols warning: no valid
/// section has a mapping symbol and both disassembler slots are filled.
[[nodiscard]] bool needs_mapping_symbol_warning(const valid_sections_t& valid_sections,
                                                const mapping_symbol_map_t& mapping_symbols,
                                                const target_properties_t& target);

/// Adds the "Program Image Processing" warning for an image whose mapping
/// symbols are missing, when `needs_mapping_symbol_warning` holds.
void add_mapping_symbol_warning(analysis::images::warning_tracker_t& tracker, const image_file_t& image,
                                const valid_sections_t& valid_sections,
                                const mapping_symbol_map_t& mapping_symbols, const target_properties_t& target);

}  // namespace corlith::elfdwarf::detail
