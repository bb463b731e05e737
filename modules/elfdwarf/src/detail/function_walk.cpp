#include "elfdwarf/detail/function_walk.h"

#include <algorithm>

#include <llvm/MC/MCInst.h>
#include <llvm/Support/raw_ostream.h>

#include "core/assertion.h"

namespace corlith::elfdwarf::detail {

namespace {

using family_t = instruction_family_t;

/// Whether the T32 halfword whose second byte is `high` starts a 4-byte
/// instruction.
bool is_wide_t32(std::uint8_t high) { return high >= 0xE8; }

/// Whether a T32 stretch of `n` bytes splits into whole instructions.
bool t32_fits(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t size = is_wide_t32(bytes[at + 1]) ? 4 : 2;
        if (at + size > bytes.size()) {
            return false;
        }
        at += size;
    }
    return true;
}

class opcode_properties_builder_t {
public:
    explicit opcode_properties_builder_t(const function_walk_t& function) : function_(function) {
        if (function.fde != nullptr) {
            rows_ = function.fde->rows;
        }
    }

    opcode_properties_t at(std::uint64_t address, std::uint64_t pos, std::uint64_t size) {
        const std::uint64_t offset = address - function_.address;
        opcode_properties_t opcode;
        opcode.pos = pos;
        opcode.size = size;
        opcode.has_properties = true;

        const inline_range_t* range =
            function_.inlines != nullptr && !function_.inlines->empty()
                ? analysis::images::find_inline_range_at(*function_.inlines, inline_cursor_, offset)
                : nullptr;
        const line_entry_t* line = nullptr;
        if (function_.lines != nullptr && !function_.lines->entries.empty()) {
            line = function_.line_cursor != nullptr
                       ? find_line_entry(function_.lines->entries, *function_.line_cursor, address)
                       : find_line_entry(*function_.lines, address);
        }
        if (range != nullptr) {
            opcode.inlined_subroutine_uid = range->nested != 0 ? range->anchor_parent_uid : range->anchor_uid;
            if (range->nested != 0) {
                opcode.inline_location = {range->anchor_call_file, static_cast<std::uint32_t>(range->anchor_call_line)};
            } else if (range->anchor_uid != 0 && line != nullptr) {
                opcode.inline_location = {line->source_file_uid, line->line};
            }
            if (range->top_call_file != 0 && range->top_call_line != 0) {
                opcode.source = {range->top_call_file, static_cast<std::uint32_t>(range->top_call_line)};
            }
        } else if (line != nullptr) {
            opcode.source = {line->source_file_uid, line->line};
        }
        if (function_.function_source &&
            (opcode.source.source_file_uid != function_.function_source->source_file_uid ||
             opcode.source.line_no < function_.function_source->line_no)) {
            opcode.source = {};
        }
        if (function_.fde != nullptr) {
            if (const fde_row_t* row = row_at_offset(offset, function_.fde->size, rows_)) {
                opcode.frame_locations = {row->cfa, row->frame_pointer, row->return_address};
            }
        }
        return opcode;
    }

private:
    const function_walk_t& function_;
    std::size_t inline_cursor_ = 0;
    std::span<const fde_row_t> rows_;
};

}  // namespace

void walk_function(const function_walk_t& function, region_sink_t& sink) {
    const std::uint64_t start = function.address;
    const std::uint64_t end = start + function.bytes.size();
    const auto bytes_at = [&](std::uint64_t address, std::uint64_t n) {
        const std::uint64_t offset = address - start;
        CORLITH_CHECK(n <= function.bytes.size() - offset);
        return function.bytes.subspan(offset, n);
    };
    opcode_properties_builder_t properties(function);

    std::uint64_t at = start;
    if (function.prefix > 0) {
        const std::uint64_t prefix = std::min<std::uint64_t>(function.prefix, function.bytes.size());
        sink.begin_region(family_t::unknown, prefix);
        at += prefix;
    }
    while (at < end) {
        family_t family = function.default_family;
        std::uint64_t region_end = end;
        mapping_symbols_t* mapping = function.mapping_symbols;
        if (mapping == nullptr) {
            if (family == family_t::a32 && function.is_thumb) {
                family = family_t::t32;
            }
        } else if (!mapping->entries.empty()) {
            const auto& entries = mapping->entries;
            std::size_t& cursor = function.mapping_cursor != nullptr ? *function.mapping_cursor : mapping->cursor;
            if (entries[cursor].first > at) {
                region_end = std::min(entries[cursor].first, end);
            } else {
                std::size_t last = cursor;
                while (last + 1 < entries.size() && entries[last + 1].first <= at) {
                    ++last;
                }
                family = entries[last].second;
                if (last + 1 < entries.size()) {
                    region_end = std::min(entries[last + 1].first, end);
                }
                cursor = last;
            }
        }
        const std::uint64_t n = region_end - at;
        const auto region = bytes_at(at, n);

        switch (family) {
            case family_t::unknown:
            case family_t::data:
                break;
            case family_t::a32:
            case family_t::a64:
                if (at % 4 != 0 || n % 4 != 0) {
                    family = family_t::unknown;
                    sink.begin_region(family, n);
                    at = region_end;
                    continue;
                }
                break;
            case family_t::t32:
                if (at % 2 != 0 || n % 2 != 0 || !t32_fits(region)) {
                    sink.begin_region(family_t::unknown, n);
                    at = region_end;
                    continue;
                }
                break;
            default:
                CORLITH_FAIL("Unexpected instruction_family_t");
        }

        sink.begin_region(family, n);
        switch (family) {
            case family_t::a32:
            case family_t::a64:
                for (std::uint64_t pos = 0; pos < n; pos += 4) {
                    sink.add_opcode(properties.at(at + pos, pos, 4));
                }
                break;
            case family_t::t32:
                for (std::uint64_t pos = 0; pos < n;) {
                    const std::uint64_t size = is_wide_t32(region[pos + 1]) ? 4 : 2;
                    sink.add_opcode(properties.at(at + pos, pos, size));
                    pos += size;
                }
                break;
            case family_t::unknown: {
                CORLITH_CHECK(function.disassembler != nullptr);
                // One instruction object for the region: assigning a fresh one
                // keeps the operand storage, which decoding would otherwise
                // allocate anew for every instruction with many operands.
                llvm::MCInst instruction;
                for (std::uint64_t pos = 0; pos < n;) {
                    instruction = llvm::MCInst();
                    std::uint64_t decoded = 0;
                    const auto rest = region.subspan(pos);
                    const auto status = function.disassembler->getInstruction(
                        instruction, decoded, llvm::ArrayRef<std::uint8_t>(rest.data(), rest.size()), at + pos,
                        llvm::nulls());
                    switch (status) {
                        case llvm::MCDisassembler::Success:
                        case llvm::MCDisassembler::SoftFail:
                            if (decoded > 0 && decoded <= rest.size()) {
                                sink.add_opcode(properties.at(at + pos, pos, decoded));
                                pos += decoded;
                                continue;
                            }
                            break;
                        case llvm::MCDisassembler::Fail:
                            break;
                        default:
                            CORLITH_FAIL("unexpected case llvm::MCDisassembler::DecodeStatus");
                    }
                    // Undecodable bytes: an opcode without properties, at
                    // least one byte so that the walk always moves on.
                    opcode_properties_t opcode;
                    opcode.pos = pos;
                    opcode.size = std::clamp<std::uint64_t>(decoded, 1, rest.size());
                    sink.add_opcode(opcode);
                    pos += opcode.size;
                }
                break;
            }
            case family_t::data:
                break;
        }
        at = region_end;
    }
}

}  // namespace corlith::elfdwarf::detail
