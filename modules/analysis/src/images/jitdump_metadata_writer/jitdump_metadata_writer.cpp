#include "analysis/images/jitdump_metadata_writer/jitdump_metadata_writer.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/inline_source_stores.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::images {
namespace {

constexpr std::uint32_t elf_machine_arm = 40;
constexpr std::uint32_t elf_machine_aarch64 = 183;
constexpr std::uint64_t opcode_size = 4;

instruction_family_t family_of(std::uint32_t machine) {
    switch (machine) {
        case elf_machine_arm:
            return instruction_family_t::a32;
        case elf_machine_aarch64:
            return instruction_family_t::a64;
        default:
            return instruction_family_t::unknown;
    }
}

std::optional<jit_line_table_t> line_table_of(const std::optional<jitdump::jit_code_debug_info_t>& info) {
    if (!info) {
        return std::nullopt;
    }
    jit_line_table_t table;
    table.code_address = info->code_addr;
    table.entries.reserve(info->entries.size());
    for (const auto& e : info->entries) {
        table.entries.push_back({e.addr, e.lineno, e.discrim, std::string(e.name)});
    }
    return table;
}

/// File name → source file uid, numbered 1, 2, 3 ... in order of first use.
/// Runtimes write names as C strings and some write empty or garbage ones:
/// a name is taken up to its first NUL, as sources.xml can only store that
/// much, and an empty one is no source (uid 0), since sources.xml cannot
/// hold an empty path and its reader refuses the whole file over one.
class source_table_t {
public:
    std::uint64_t uid_of(const std::string& file_name) {
        const std::string stored = file_name.substr(0, file_name.find('\0'));
        if (stored.empty()) {
            return 0;
        }
        const auto [it, inserted] = uids_.try_emplace(stored, uids_.size() + 1);
        return it->second;
    }
    [[nodiscard]] const std::unordered_map<std::string, std::uint64_t>& uids() const noexcept { return uids_; }

private:
    std::unordered_map<std::string, std::uint64_t> uids_;
};

/// A forward-only search for the last entry at or below an address; the
/// addresses asked for must not decrease.
class line_cursor_t {
public:
    explicit line_cursor_t(const std::optional<jit_line_table_t>& table)
        : entries_(table ? &table->entries : nullptr) {}

    [[nodiscard]] bool empty() const noexcept { return entries_ == nullptr || entries_->empty(); }
    /// The entry the cursor stands on (the first one before any match).
    [[nodiscard]] const jit_line_entry_t& current() const { return (*entries_)[at_]; }

    /// The last entry whose address is at most `address`, or null when the
    /// first remaining one lies beyond it.
    const jit_line_entry_t* find(std::uint64_t address) {
        if (empty() || current().address > address) {
            return nullptr;
        }
        while (at_ + 1 < entries_->size() && (*entries_)[at_ + 1].address <= address) {
            ++at_;
        }
        return &current();
    }

private:
    const std::vector<jit_line_entry_t>* entries_;
    std::size_t at_ = 0;
};

/// The declaration of a function: the first line entry that belongs to the
/// function itself and the smallest line of that entry's file.
source_line_t declaration_of(const resolved_jit_symbol_t& symbol, source_table_t& sources) {
    source_line_t declaration;
    bool found = false;
    if (!symbol.line_table) {
        return declaration;
    }
    for (const auto& entry : symbol.line_table->entries) {
        const std::uint64_t file = sources.uid_of(entry.file_name);
        if (symbol.outer_line_table && entry.discrim != 0) {
            continue;
        }
        if (!found) {
            declaration = {file, entry.line};
            found = true;
        } else if (file == declaration.source_file_uid && entry.line < declaration.line_no) {
            declaration.line_no = entry.line;
        }
    }
    return declaration;
}

void write_opcodes(image_metadata_writer_t& writer, const resolved_jit_symbol_t& symbol,
                   const inlined_subroutines_t& inlines, source_table_t& sources) {
    line_cursor_t primary(symbol.line_table);
    line_cursor_t outer(symbol.outer_line_table);
    const std::uint64_t base = symbol.line_table ? symbol.line_table->code_address : 0;
    for (std::uint64_t pos = 0; pos < symbol.code.size(); pos += opcode_size) {
        const std::uint64_t address = base + pos;
        source_line_t source;
        std::uint32_t discrim = 0;
        if (!primary.empty()) {
            if (const jit_line_entry_t* entry = primary.find(address)) {
                source = {sources.uid_of(entry->file_name), entry->line};
                discrim = entry->discrim;
            } else {
                // Code before the first entry has no line, but the entry's
                // inline context still applies to it.
                discrim = primary.current().discrim;
            }
        }
        opcode_properties_t opcode;
        opcode.pos = pos;
        opcode.size = opcode_size;
        opcode.has_properties = true;
        opcode.source = source;
        if (discrim != 0) {
            if (symbol.outer_line_table) {
                opcode.inline_location = source;
                if (const jit_line_entry_t* entry = outer.find(address)) {
                    opcode.source = {sources.uid_of(entry->file_name), entry->line};
                }
            }
            const std::uint64_t inlined = std::uint64_t{discrim} + 1;
            if (inlines.contains(inlined)) {
                opcode.inlined_subroutine_uid = inlined;
            } else {
                opcode.inline_location = {};
            }
        }
        writer.add_opcode(opcode);
    }
}

}  // namespace

resolved_jit_symbol_t make_resolved_jit_symbol(std::uint64_t uid, std::uint64_t file_offset, std::uint64_t address,
                                               const jitdump::jitted_code_entry_t& entry) {
    resolved_jit_symbol_t symbol;
    symbol.uid = uid;
    symbol.file_offset = file_offset;
    symbol.address = address;
    symbol.machine = entry.elf_mach;
    symbol.name = entry.name;
    symbol.line_table = line_table_of(entry.debug_info);
    symbol.outer_line_table = line_table_of(entry.extra_debug_info);
    symbol.code = entry.code;
    return symbol;
}

void write_jitdump_image_metadata(const std::filesystem::path& metadata_dir, const std::filesystem::path& origin,
                                  const std::vector<resolved_jit_symbol_t>& symbols,
                                  const inlined_subroutines_t& inlines, const image_metadata_header_t& header) {
    // Built beside its final place so that a reader never meets a directory
    // whose files are missing or cut short; a failure removes the staging
    // directory and leaves nothing behind.
    image_metadata_staging_t staging(metadata_dir);
    const std::filesystem::path& dir = staging.directory();
    source_table_t sources;
    {
        const auto writer = open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", header);
        std::uint64_t expected_uid = 1;
        for (const auto& symbol : symbols) {
            if (symbol.uid != expected_uid) {
                CORLITH_FAIL("The vector of resolved jit symbols is not sorted");
            }
            ++expected_uid;

            image_symbol_t record;
            record.file_offset = symbol.file_offset;
            record.address = symbol.address;
            record.size = symbol.code.size();
            record.stack_frame_size = 0;
            record.names = {symbol.name, {}};
            record.source_line_mapping = declaration_of(symbol, sources);
            writer->begin_symbol(record, symbol.code);

            instruction_family_t family = family_of(symbol.machine);
            if (family != instruction_family_t::unknown && symbol.code.size() % opcode_size != 0) {
                // The code comes from a jitdump file: a function of the wrong
                // size is kept without instruction information rather than
                // losing the whole jitted image.
                CORLITH_LOG(warn) << "Jitted function " << symbol.name << " (machine " << symbol.machine
                                  << ") has " << symbol.code.size()
                                  << " code bytes, not a multiple of 4; its instructions are not described";
                family = instruction_family_t::unknown;
            }
            writer->begin_region(family, symbol.code.size());
            if (family != instruction_family_t::unknown) {
                write_opcodes(*writer, symbol, inlines, sources);
            }
        }
        writer->finish();
        writer->close();
    }
    write_sources_xml(sources.uids(), dir, origin, {});
    write_inlines_xml(inlines, dir);
    staging.commit();
}

}  // namespace corlith::analysis::images
