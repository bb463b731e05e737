/*
 * Builds the address-ordered list of function, label and PLT records of an ELF image, and per
 * section the mapping symbols that tell which instruction family or data follows. PLT records come
 * first, already named; then the static and the dynamic symbol table are read in blocks on several
 * threads and merged back in table order. Names of table symbols are demangled in a pass of their
 * own, before everything is sorted by address. Block threads write to lists of their own, and a
 * failure or a cancellation is raised again on the calling thread. A separate check warns when a
 * target with two disassemblers has no mapping symbols to choose by.
 */
#include "elfdwarf/detail/symbols_extractor.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <span>
#include <sstream>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>

#include "analysis/images/demangle_symbol.h"
#include "core/executors/thread_fan_out.h"
#include "core/logging/log.h"

namespace corlith::elfdwarf::detail {

namespace {

using analysis::images::demangle_symbol;

std::string unmangled(const std::string& name) { return name.empty() ? std::string() : demangle_symbol(name); }

// An offset of 0x20 in a section stored at 0x1000 of the file gives 0x1020.
std::uint64_t file_offset_of(const section_record_t& section, std::uint64_t section_offset) {
    return section_offset + llvm::object::ELFSectionRef(section.section).getOffset();
}

// An empty function means that the work cannot be cancelled; otherwise the exception unwinds the
// whole extraction.
void check_cancelled(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) {
        throw cancel_exception_t();
    }
}

using mapping_entries_t =
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, instruction_family_t>>>;

/// Symbols of a table read per block, the blocks on several threads.
constexpr std::size_t table_block = 4096;
/// Cancellation is asked for once per so many symbols.
constexpr std::size_t cancel_stride = 256;

// Sorts the symbols from `begin` to `end` into function records and mapping entries and drops the
// rest. Sections are looked up by their index in `source`, so `valid_sections` must be keyed by
// the same indexes. `image` serves only to name the file in errors. Records are appended without
// an unmangled name, which `demangle_table_symbols` fills in later.
template <typename Iterator>
void add_table_symbols(const image_file_t& image, const llvm::object::ObjectFile& source, Iterator begin,
                       Iterator end, const valid_sections_t& valid_sections, bool is_kernel_module,
                       const std::function<bool()>& cancelled, std::vector<symbol_record_t>& symbols,
                       mapping_entries_t& mapping) {
    std::size_t count = 0;
    for (auto it = begin; it != end; ++it) {
        const llvm::object::ELFSymbolRef symbol = *it;
        // Asks at the first symbol and then at every 256th after it, so a full block of 4096 asks
        // 16 times.
        if (count++ % cancel_stride == 0) {
            check_cancelled(cancelled);
        }
        const std::uint8_t elf_type = symbol.getELFType();
        if (elf_type == llvm::ELF::STT_SECTION) {
            continue;
        }
        auto section = symbol.getSection();
        if (!section) {
            throw exception_t(llvm::toString(section.takeError()), image.display_path());
        }
        // LLVM gives the end iterator for symbols with no section, such as undefined and absolute
        // ones; this must be ruled out before the iterator is dereferenced.
        if (*section == source.section_end()) {
            continue;
        }
        const std::uint64_t index = (*section)->getIndex();
        const auto valid = valid_sections.find(index);
        if (valid == valid_sections.end()) {
            continue;
        }
        const section_record_t& record_section = valid->second;
        // Of a kernel module only the symbols in ".text" are kept, mapping symbols included.
        if (is_kernel_module) {
            auto section_name = record_section.section.getName();
            if (!section_name) {
                // An LLVM error must be consumed even when ignored: builds with error checking
                // abort when one is destroyed unhandled.
                llvm::consumeError(section_name.takeError());
                continue;
            }
            if (*section_name != ".text") {
                continue;
            }
        }
        auto name = symbol.getName();
        if (!name) {
            throw exception_t(llvm::toString(name.takeError()), image.display_path());
        }
        auto address = symbol.getAddress();
        if (!address) {
            throw exception_t(llvm::toString(address.takeError()), image.display_path());
        }
        const std::optional<instruction_family_t> family = classify_mapping_symbol(*name);
        auto flags = symbol.getFlags();
        // Tested before the mapping branch although only records use the flags: leaving with an
        // unchecked result would abort in LLVM builds with error checking.
        if (!flags) {
            throw exception_t(llvm::toString(flags.takeError()), image.display_path());
        }
        // Mapping symbols are usually untyped, so this comes before the label test, which would
        // otherwise record a "$a" in code as a label. Entries stay in table order here and are
        // sorted in `extract_symbols`.
        if (family) {
            mapping[index].emplace_back(*address, *family);
            continue;
        }

        // Untyped symbols count as labels only if they are not hidden and lie in an executable
        // section, while typed functions are taken whatever their visibility or section flags. The
        // low two bits of the ELF "other" field hold the visibility.
        const bool is_label = elf_type == llvm::ELF::STT_NOTYPE;
        const bool hidden = (symbol.getOther() & 0x3U) == llvm::ELF::STV_HIDDEN;
        const llvm::object::ELFSectionRef own_section(**section);
        const bool executable = (own_section.getFlags() & llvm::ELF::SHF_EXECINSTR) != 0;
        const bool function_like = elf_type == llvm::ELF::STT_FUNC || (is_label && !hidden && executable);
        if (!function_like || *name == "__switch$$") {
            continue;
        }
        // In a section that starts at address 0 the range test below would let such a symbol
        // through.
        if (symbol.getBinding() == llvm::ELF::STB_WEAK && *address == 0) {
            continue;
        }
        const std::uint64_t section_start = record_section.section.getAddress();
        // The end is exclusive: for a section at 0x1000 of 0x200 bytes, 0x11ff is kept and 0x1200,
        // where an end marker would lie, is dropped. The lower bound keeps the section offset from
        // wrapping.
        if (*address < section_start || *address >= section_start + record_section.section.getSize()) {
            continue;
        }
        auto type = symbol.getType();
        if (!type) {
            throw exception_t(llvm::toString(type.takeError()), image.display_path());
        }
        symbol_record_t record{record_section, name->str(), std::string(), *address, 0, 0, 0, 0, false, is_label};
        // A label has size 0 here whatever the table says.
        record.size = is_label ? 0 : symbol.getSize();
        record.section_offset = *address - section_start;
        record.file_offset = file_offset_of(record_section, record.section_offset);
        record.type = static_cast<std::uint8_t>(*type);
        // LLVM clears the Thumb bit from the address of an ARM function symbol, so the mode has to
        // be carried in this flag.
        record.is_thumb = (*flags & llvm::object::BasicSymbolRef::SF_Thumb) != 0;
        symbols.push_back(std::move(record));
    }
}

/// The records of a symbol table in table order, as `add_table_symbols` over
/// the whole table gives them, read in blocks on up to `workers` threads.
/// Where several blocks fail, the first block's failure is the one raised:
/// the one reading the table in order meets first.
template <typename Range>
void add_table_symbols_in_blocks(const image_file_t& image, const llvm::object::ObjectFile& source,
                                 const Range& table, const valid_sections_t& valid_sections, bool is_kernel_module,
                                 const std::function<bool()>& cancelled, std::size_t workers,
                                 std::vector<symbol_record_t>& symbols, mapping_entries_t& mapping) {
    using iterator_t = decltype(table.begin());
    // Symbol iterators only step forward, so one walk notes where each block starts and how many
    // entries it has. A table of 10000 symbols gives three blocks of 4096, 4096 and 1808.
    std::vector<iterator_t> starts;
    std::vector<std::size_t> entries;
    for (auto it = table.begin(); it != table.end();) {
        starts.push_back(it);
        std::size_t i = 0;
        for (; i < table_block && it != table.end(); ++i) {
            ++it;
        }
        entries.push_back(i);
    }
    // A small table or a single worker writes straight into the caller's lists, so a failure here
    // can leave some records appended.
    if (starts.size() <= 1 || workers <= 1) {
        add_table_symbols(image, source, table.begin(), table.end(), valid_sections, is_kernel_module, cancelled,
                          symbols, mapping);
        return;
    }
    // Each block fills its own lists, so the threads need no lock.
    struct block_t {
        std::vector<symbol_record_t> symbols;
        mapping_entries_t mapping;
        std::exception_ptr failure;
    };
    std::vector<block_t> blocks(starts.size());
    fan_out_on_threads(blocks.size(), workers, [&](std::size_t b) {
        try {
            // A block gives at most one record per entry: growing its list
            // record by record would move those made so far at each growth.
            blocks[b].symbols.reserve(entries[b]);
            add_table_symbols(image, source, starts[b], b + 1 < starts.size() ? starts[b + 1] : table.end(),
                              valid_sections, is_kernel_module, cancelled, blocks[b].symbols, blocks[b].mapping);
        } catch (...) {
            // Kept rather than thrown, so that the choice among several failures follows block
            // order and not thread timing. Cancellation takes this path too.
            blocks[b].failure = std::current_exception();
        }
    });
    // All failures are looked at before any merging, so the caller's lists stay untouched if a
    // block failed.
    for (block_t& block : blocks) {
        if (block.failure) {
            std::rethrow_exception(block.failure);
        }
    }
    for (block_t& block : blocks) {
        std::move(block.symbols.begin(), block.symbols.end(), std::back_inserter(symbols));
        // Appends to what earlier blocks, or the table read before, already gave for the section.
        for (auto& [index, entries] : block.mapping) {
            auto& all = mapping[index];
            all.insert(all.end(), entries.begin(), entries.end());
        }
    }
}

/// The unmangled names of the records, in blocks on up to `workers` threads.
void demangle_table_symbols(std::span<symbol_record_t> records, std::size_t workers) {
    constexpr std::size_t block = 1024;
    // Rounds up: 2500 records make three blocks, the last of 452, and no records make none. Blocks
    // do not overlap, so threads write to different records.
    const std::size_t blocks = (records.size() + block - 1) / block;
    fan_out_on_threads(blocks, workers, [&](std::size_t b) {
        for (symbol_record_t& record : records.subspan(b * block, std::min(block, records.size() - b * block))) {
            record.unmangled_name = unmangled(record.name);
        }
    });
}

}  // namespace

// Only the letter after "$" or "__dl_$" decides: "$d", "$d.7" and "__dl_$d" are all data, and what
// follows the letter is ignored. Names with another letter, or with none, are no mapping symbols
// and go through the ordinary symbol filter.
std::optional<instruction_family_t> classify_mapping_symbol(std::string_view name) {
    char letter = 0;
    if (name.size() >= 2 && name.front() == '$') {
        letter = name[1];
    } else if (name.size() >= 7 && name.starts_with("__dl_$")) {
        letter = name[6];
    } else {
        return std::nullopt;
    }
    switch (letter) {
        case 'a':
            return instruction_family_t::a32;
        case 'c':
        case 'x':
            return instruction_family_t::a64;
        case 'd':
            return instruction_family_t::data;
        case 't':
            return instruction_family_t::t32;
        default:
            return std::nullopt;
    }
}

// Covers the PLT with records: one for the prelude, if it has bytes, then one per entry reaching
// to the next. The entries must be sorted by address, as `get_plt_section_and_symbols` leaves
// them, or the sizes would wrap.
void add_plt_symbol_records(const image_file_t& image, const plt_section_and_symbols& plt,
                            const std::function<bool()>& cancelled, std::vector<symbol_record_t>& symbols) {
    // An empty result may lack a section, so this return must precede the check below.
    if (plt.prelude_size == 0 && plt.entries.empty()) {
        return;
    }
    check_image_data(plt.section.has_value(), "plt_section_and_symbols.section.has_value()", image);
    const section_record_t& section = *plt.section;
    const std::uint64_t start = section.section.getAddress();
    const std::uint64_t end = start + section.section.getSize();
    const auto make = [&](std::string name, std::string unmangled_name, std::uint64_t address, std::uint64_t size) {
        symbol_record_t record{section, std::move(name), std::move(unmangled_name), address, size, 0, 0, 0, false,
                               false};
        record.section_offset = address - start;
        record.file_offset = file_offset_of(section, record.section_offset);
        record.type = static_cast<std::uint8_t>(llvm::object::SymbolRef::ST_Data);
        return record;
    };
    if (plt.prelude_size != 0) {
        symbols.push_back(make(".plt", ".plt", start, plt.prelude_size));
    }
    for (std::size_t i = 0; i < plt.entries.size(); ++i) {
        check_cancelled(cancelled);
        const auto& [symbol, address] = plt.entries[i];
        std::string name;
        std::string unmangled_name;
        auto symbol_name = symbol.getName();
        // An entry whose name cannot be read still gets a record, with both names empty, so its
        // bytes stay covered.
        if (!symbol_name) {
            llvm::consumeError(symbol_name.takeError());
        } else {
            name = symbol_name->str();
            if (!name.empty()) {
                const std::string demangled = demangle_symbol(name);
                // If "_Z3foov" demangles to "foo()", the record is named "_Z3foov@plt" and shown
                // as "foo() (plt)". A name the demangler leaves as it is, such as "puts", becomes
                // "puts@plt" in both.
                unmangled_name = demangled != name ? demangled + " (plt)" : name + "@plt";
            }
            name += "@plt";
        }
        // Entries at 0x1030 and 0x1040 in a section ending at 0x1060 get sizes 0x10 and 0x20. Of
        // two entries at one address, the first gets size 0.
        const std::uint64_t next = i + 1 < plt.entries.size() ? plt.entries[i + 1].second : end;
        symbols.push_back(make(std::move(name), std::move(unmangled_name), address, std::min(end, next) - address));
    }
}

// Symbols are read from `symbol_source`, while `image` names the file in errors. A function listed
// in both the static and the dynamic table gets two records, as nothing here removes duplicates.
extracted_symbols_t extract_symbols(const image_file_t& image, const image_file_t& symbol_source,
                                    const valid_sections_t& valid_sections, const plt_section_and_symbols& plt,
                                    bool is_kernel_module, const std::function<bool()>& cancelled,
                                    image_progress_t* progress, std::size_t workers) {
    const llvm::object::ObjectFile& source = *symbol_source.object;
    // The cast requires an ELF object; any other kind breaks its precondition.
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(&source);
    const auto static_table = elf->symbols();
    const auto dynamic_table = elf->getDynamicSymbolIterators();

    extracted_symbols_t result;
    // An upper bound, since a table entry gives at most one record; it spares moving the records
    // as the list grows.
    result.symbols.reserve(static_cast<std::size_t>(std::distance(static_table.begin(), static_table.end())) +
                           static_cast<std::size_t>(std::distance(dynamic_table.begin(), dynamic_table.end())) +
                           plt.entries.size() + (plt.prelude_size != 0 ? 1 : 0));
    add_plt_symbol_records(image, plt, cancelled, result.symbols);

    mapping_entries_t mapping;
    // Marks where the table records begin. PLT records already have their unmangled names, and the
    // demangling below would overwrite them.
    const std::size_t table_begin = result.symbols.size();
    add_table_symbols_in_blocks(image, source, static_table, valid_sections, is_kernel_module, cancelled, workers,
                                result.symbols, mapping);
    add_table_symbols_in_blocks(image, source, dynamic_table, valid_sections, is_kernel_module, cancelled, workers,
                                result.symbols, mapping);
    // Runs after filtering, so no time goes into demangling symbols that were dropped.
    demangle_table_symbols(std::span(result.symbols).subspan(table_begin), workers);

    // Stability matters for equal addresses: PLT records stay ahead of table records, and static
    // ones ahead of dynamic ones.
    stable_sort_on_threads(
        std::span(result.symbols), [](const symbol_record_t& a, const symbol_record_t& b) { return a.address < b.address; },
        workers);
    for (auto& [index, entries] : mapping) {
        // A section's entries may come from both tables, one after the other, so they are not yet
        // in address order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        result.mapping_symbols.emplace(index, mapping_symbols_t{std::move(entries), 0});
    }
    if (progress != nullptr) {
        // The count depends on the number of records, so it can be set only now, and it must be
        // set before the first step.
        progress->set_step_count(result.symbols.size() + 4);
        progress->step();
    }
    return result;
}

// One mapping symbol in any valid section is enough to rule the warning out. Without one, the
// target decides: it must have both disassemblers, so a target with a single one never warns.
bool needs_mapping_symbol_warning(const valid_sections_t& valid_sections, const mapping_symbol_map_t& mapping_symbols,
                                  const target_properties_t& target) {
    for (const auto& [index, section] : valid_sections) {
        if (mapping_symbols.contains(index)) {
            return false;
        }
    }
    return target.disassemblers[0] != nullptr && target.disassemblers[1] != nullptr;
}

void add_mapping_symbol_warning(analysis::images::warning_tracker_t& tracker, const image_file_t& image,
                                const valid_sections_t& valid_sections, const mapping_symbol_map_t& mapping_symbols,
                                const target_properties_t& target) {
    if (!needs_mapping_symbol_warning(valid_sections, mapping_symbols, target)) {
        return;
    }
    std::ostringstream description;
    description << "The program file ";
    // Quotes only the file name, not the directory it lies in.
    logging::detail::write_quoted_path(description, image.display_path().filename());
    description << " has been stripped of all orvane mapping symbols and cannot be correctly decoded. "
                   "Disassembly may be missing or inaccurate.";
    analysis::images::add_warning(tracker, "Program Image Processing", description.str(),
                                  warning_severity_t::medium, warning_category_t::elf_dwarf);
}

}  // namespace corlith::elfdwarf::detail
