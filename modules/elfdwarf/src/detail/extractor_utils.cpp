#include "elfdwarf/detail/extractor_utils.h"

#include <algorithm>
#include <string>

#include <llvm/Object/ELFObjectFile.h>

#include "analysis/images/image_metadata_codec.h"
#include "core/assertion.h"

namespace corlith::elfdwarf::detail {

namespace {

bool section_contains(const section_record_t& section, std::uint64_t address) {
    const std::uint64_t start = section.section.getAddress();
    return start <= address && address < start + section.section.getSize();
}

}  // namespace

symbol_record_t make_pseudo_record(const fde_record_t& fde, const section_record_t& section) {
    symbol_record_t record{section, std::string(analysis::images::format_unknown_symbol_name(fde.start_address).view()),
                           std::string(), fde.start_address, fde.size};
    record.section_offset = fde.start_address - section.section.getAddress();
    record.file_offset = record.section_offset + llvm::object::ELFSectionRef(section.section).getOffset();
    record.type = 5;
    return record;
}

void process_function_extents(std::span<const symbol_record_t> symbols, std::span<const fde_record_t> fdes,
                              const valid_sections_t& valid_sections, const emit_function_t& emit,
                              const std::function<void()>& after_run) {
    process_function_extents_between(symbols, fdes, valid_sections, {}, symbols.size(), emit, after_run);
}

void process_function_extents_between(std::span<const symbol_record_t> symbols, std::span<const fde_record_t> fdes,
                                      const valid_sections_t& valid_sections, const extent_position_t& start,
                                      std::size_t stop, const emit_function_t& emit,
                                      const std::function<void()>& after_run,
                                      const std::function<void(const extent_position_t&)>& at_run) {
    CORLITH_CHECK(start.pending_fdes <= fdes.size());
    // Valid sections in address order, for call-frame-only functions.
    std::vector<const section_record_t*> sections_by_address;
    for (const auto& [index, section] : valid_sections) {
        sections_by_address.push_back(&section);
    }
    std::sort(sections_by_address.begin(), sections_by_address.end(),
              [](const section_record_t* a, const section_record_t* b) {
                  return a->section.getAddress() < b->section.getAddress();
              });

    std::uint64_t from_address = start.from_address;
    std::span<const fde_record_t> pending_fdes = fdes.subspan(start.pending_fdes);
    std::size_t begin = start.begin;
    while (begin < std::min(stop, symbols.size())) {
        if (at_run) {
            at_run({begin, from_address, fdes.size() - pending_fdes.size()});
        }
        const symbol_record_t& first = symbols[begin];
        std::size_t matching_address_end = begin + 1;
        while (matching_address_end < symbols.size() && symbols[matching_address_end].address == first.address) {
            ++matching_address_end;
        }
        std::uint64_t run_size = first.size;
        bool all_labels = first.is_label;
        std::size_t representative = begin;
        for (std::size_t i = begin + 1; i < matching_address_end; ++i) {
            const symbol_record_t& other = symbols[i];
            if (other.file_offset != first.file_offset) {
                const std::string message = "Overlapping functions " + first.name + " vs " + other.name;
                CORLITH_FAIL(message.c_str());
            }
            if (!other.is_label) {
                run_size = std::max(run_size, other.size);
            }
            all_labels = all_labels && other.is_label;
            if (other.size > symbols[representative].size) {
                representative = i;
            }
        }
        std::size_t internal_labels_end = matching_address_end;
        if (matching_address_end < symbols.size() && run_size != 0 && !all_labels) {
            while (internal_labels_end < symbols.size() && symbols[internal_labels_end].is_label &&
                   symbols[internal_labels_end].address >= first.address &&
                   symbols[internal_labels_end].address - first.address < run_size) {
                ++internal_labels_end;
            }
        }
        CORLITH_CHECK(begin <= matching_address_end);
        CORLITH_CHECK(matching_address_end <= internal_labels_end);

        const symbol_record_t& symbol = symbols[representative];
        const symbol_record_t* next = internal_labels_end < symbols.size() ? &symbols[internal_labels_end] : nullptr;
        if (symbol.address >= from_address) {
            const std::uint64_t address = symbol.address;
            const std::uint64_t size_of_symbol = symbol.size;
            const std::uint64_t section_end = symbol.section.section.getAddress() + symbol.section.section.getSize();
            const fde_split_t split = split_fdes_at_symbol(pending_fdes, from_address, address);
            const fde_record_t* fde = split.holder;
            const std::uint64_t max_end = next != nullptr ? std::min(next->address, section_end) : section_end;
            CORLITH_CHECK(max_end >= symbol.address);
            std::uint64_t size = 0;
            if (size_of_symbol != 0) {
                const std::uint64_t symbol_end = address + size_of_symbol;
                if (fde != nullptr && fde->start_address == address && fde->size == size_of_symbol) {
                    CORLITH_CHECK(symbol_end <= section_end);
                    size = size_of_symbol;
                } else if (fde != nullptr) {
                    size = std::min({fde->start_address + fde->size, symbol_end, max_end}) - address;
                } else if (next != nullptr && next->address + next->size <= symbol_end) {
                    size = std::min(symbol_end, section_end) - address;
                } else {
                    size = std::min(symbol_end, max_end) - address;
                }
            } else if (fde != nullptr && fde->start_address == address) {
                const std::uint64_t fde_end = fde->start_address + fde->size;
                CORLITH_CHECK(fde_end <= section_end);
                size = fde->size;
            } else if (fde != nullptr) {
                size = std::min(fde->start_address + fde->size, max_end) - address;
            } else {
                size = max_end - address;
            }

            if (size != 0) {
                for (const fde_record_t& before : split.between) {
                    if (before.size == 0) {
                        continue;
                    }
                    const section_record_t* section = nullptr;
                    if (section_contains(symbol.section, before.start_address)) {
                        section = &symbol.section;
                    } else {
                        for (const section_record_t* candidate : sections_by_address) {
                            if (section_contains(*candidate, before.start_address)) {
                                section = candidate;
                                break;
                            }
                        }
                    }
                    if (section == nullptr) {
                        continue;
                    }
                    emit(make_pseudo_record(before, *section), before.size, {}, &before);
                }
                std::vector<symbol_names_t> aliases;
                for (std::size_t i = begin; i < matching_address_end; ++i) {
                    if (i != representative) {
                        aliases.push_back({symbols[i].name, symbols[i].unmangled_name});
                    }
                }
                emit(symbol, size, std::move(aliases), fde);
                from_address = address + size;
                pending_fdes = split.rest;
            }
        }
        after_run();
        begin = internal_labels_end;
    }
}

}  // namespace corlith::elfdwarf::detail
