#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"

#include <algorithm>
#include <string>

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Error.h>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "elfdwarf/detail/extractor_utils.h"
#include "elfdwarf/detail/large_stack.h"
#include "elfdwarf/image_hash.h"

namespace corlith::elfdwarf::detail {

namespace {

using analysis::images::image_symbol_t;

void check_cancelled(const std::function<bool()>& cancelled) {
    if (cancelled()) {
        throw cancel_exception_t();
    }
}

template <typename ELFT>
std::optional<std::uint64_t> file_offset_from_program_headers(const llvm::object::ObjectFile& object,
                                                              std::uint64_t section_address, std::uint64_t address) {
    const auto* elf = llvm::cast<llvm::object::ELFObjectFile<ELFT>>(&object);
    auto headers = elf->getELFFile().program_headers();
    if (!headers) {
        throw exception_t(llvm::toString(headers.takeError()), {});
    }
    for (const auto& header : *headers) {
        const std::uint64_t start = header.p_vaddr;
        if (start <= section_address && section_address - start < header.p_memsz) {
            return header.p_offset + address - start;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> file_offset_without_contents(const image_file_t& image, std::uint64_t section_address,
                                                          std::uint64_t address) {
    switch (image.elf_kind) {
        case elf_kind_t::elf64le:
            return file_offset_from_program_headers<llvm::object::ELF64LE>(*image.object, section_address, address);
        case elf_kind_t::elf64be:
            return file_offset_from_program_headers<llvm::object::ELF64BE>(*image.object, section_address, address);
        case elf_kind_t::elf32le:
            return file_offset_from_program_headers<llvm::object::ELF32LE>(*image.object, section_address, address);
        case elf_kind_t::elf32be:
            return file_offset_from_program_headers<llvm::object::ELF32BE>(*image.object, section_address, address);
    }
    CORLITH_FAIL("Unhandled ELF file format");
}

std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

/// The function's own source location (declaration line where known).
std::optional<source_line_t> function_source_location(function_extraction_context_t& context,
                                                      const symbol_record_t& record, std::uint64_t size) {
    line_entry_source_t& lines = context.lines;
    const std::uint64_t section_index = record.section.section.getIndex();
    if (lines.context != nullptr) {
        const llvm::object::SectionedAddress address{record.address, section_index};
        const llvm::DILineInfoSpecifier specifier(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                                  llvm::DILineInfoSpecifier::FunctionNameKind::None);
        const llvm::DIInliningInfo inlining = lines.context->getInliningInfoForAddress(address, specifier);
        std::optional<llvm::DILineInfo> info;
        if (inlining.getNumberOfFrames() > 0) {
            info = inlining.getFrame(inlining.getNumberOfFrames() - 1);
        } else {
            info = lines.context->getLineInfoForAddress(address, specifier);
        }
        if (info) {
            const std::uint32_t line = info->StartLine != 0 ? info->StartLine : info->Line;
            std::string name = forward_slashes(info->FileName);
            if (line != 0 && !name.empty()) {
                const std::uint64_t uid = source_file_uid(*lines.sources, std::move(name));
                if (uid != 0) {
                    return source_line_t{uid, line};
                }
            }
        }
    }
    if (lines.prepared) {
        const line_entry_t* entry = find_line_entry(lines, record.address);
        if (entry != nullptr && entry->end - record.address <= size) {
            return source_line_t{entry->source_file_uid, entry->line};
        }
        return std::nullopt;
    }
    if (lines.context != nullptr) {
        llvm::DWARFContext& dwarf = *lines.context;
        llvm::DWARFUnit* unit = nullptr;
        if (dwarf.getNumCompileUnits() == 1) {
            unit = dwarf.compile_units().begin()->get();
        } else {
            unit = dwarf.getCompileUnitForCodeAddress(record.address);
        }
        const auto* table = unit != nullptr ? dwarf.getLineTableForUnit(unit) : nullptr;
        if (table != nullptr) {
            const std::uint32_t row_index = table->lookupAddress({record.address, section_index});
            if (row_index != table->UnknownRowIndex) {
                const auto& row = table->Rows[row_index];
                std::string name;
                std::uint64_t uid = 0;
                const char* compilation_dir = unit->getCompilationDir();
                if (table->getFileNameByIndex(row.File, compilation_dir != nullptr ? compilation_dir : "",
                                              llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
                    uid = source_file_uid(*lines.sources, forward_slashes(std::move(name)));
                }
                return source_line_t{uid, row.Line};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

image_kind_t classify_image_name(const std::filesystem::path& display_path) {
    const std::string name = display_path.filename().string();
    if (name.size() >= 7 && name.starts_with("vmlinux")) {
        return image_kind_t::kernel_image;
    }
    if (name.size() >= 4 && name.ends_with(".ko")) {
        return image_kind_t::kernel_module;
    }
    return image_kind_t::ordinary;
}

void extract_function_metadata(function_extraction_context_t& context, const symbol_record_t& record,
                               std::uint64_t size, std::vector<analysis::images::symbol_names_t> aliases, const fde_record_t* fde) {
    elf_dwarf_metadata_extractor_t& extractor = context.extractor;
    const target_properties_t& target = context.target;
    const llvm::MCDisassembler* disasm = target.disassemblers[target.a32_default ? 0 : 1].get();
    CORLITH_CHECK(disasm != nullptr);

    const llvm::object::ELFSectionRef section(record.section.section);
    const bool has_contents = (section.getType() & 1U) != 0;
    std::span<const std::uint8_t> bytes;
    if (has_contents) {
        llvm::Expected<llvm::StringRef> contents = record.section.section.getContents();
        if (!contents) {
            throw exception_t(llvm::toString(contents.takeError()), extractor.image.display_path());
        }
        const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(contents->data()),
                                              contents->size());
        const std::uint64_t n = record.section_offset;
        CORLITH_CHECK(n <= s.size());
        bytes = s.subspan(n, std::min<std::uint64_t>(s.size() - n, size));
    }

    std::uint64_t prefix = 0;
    if (has_contents) {
        llvm::SymbolInfoTy info(record.address, record.name, record.type);
        std::uint64_t claimed = 0;
        llvm::Expected<bool> handled = disasm->onSymbolStart(
            info, claimed, llvm::ArrayRef<std::uint8_t>(bytes.data(), bytes.size()), record.address);
        if (!handled) {
            llvm::consumeError(handled.takeError());
        } else if (*handled) {
            prefix = std::min(claimed, size);
        }
    }

    const std::uint64_t section_index = record.section.section.getIndex();
    const auto mapping = context.mapping_symbols.find(section_index);
    mapping_symbols_t* mapping_symbols = mapping != context.mapping_symbols.end() ? &mapping->second : nullptr;
    const fde_record_t* function_fde = fde != nullptr && fde->start_address == record.address ? fde : nullptr;

    std::vector<inline_range_t> inlines;
    if (context.inlines.has_debug_info && record.type == 5) {
        inlines = extract_inlines(context.inlines, record.address, context.debug_path);
    }
    const std::optional<source_line_t> source = function_source_location(context, record, size);

    std::uint64_t file_offset = record.file_offset;
    if (!has_contents) {
        file_offset = file_offset_without_contents(extractor.image, record.section.section.getAddress(), record.address)
                          .value_or(record.file_offset);
        extractor.buffer.assign(size, 0);
        bytes = extractor.buffer;
    } else if (bytes.size() < size) {
        // The section ends before the function: the rest reads as zeros.
        extractor.buffer.assign(size, 0);
        std::copy(bytes.begin(), bytes.end(), extractor.buffer.begin());
        bytes = extractor.buffer;
    }

    image_symbol_t symbol;
    symbol.file_offset = file_offset;
    symbol.address = record.address;
    symbol.size = size;
    symbol.stack_frame_size = function_fde != nullptr ? function_fde->stack_frame_size : 0;
    symbol.names = {record.name, record.unmangled_name};
    symbol.aliases = std::move(aliases);
    symbol.source_line_mapping = source;
    context.writer.begin_symbol(symbol, bytes);

    if (!has_contents) {
        context.writer.begin_region(instruction_family_t::unknown, size);
        return;
    }
    function_walk_t walk;
    walk.address = record.address;
    walk.bytes = bytes;
    walk.mapping_symbols = mapping_symbols;
    walk.default_family = context.default_family;
    walk.is_thumb = record.is_thumb;
    walk.disassembler = disasm;
    walk.prefix = prefix;
    walk.inlines = &inlines;
    walk.lines = context.lines.prepared ? &context.lines : nullptr;
    walk.fde = function_fde;
    walk.function_source = source;
    writer_region_sink_t sink(context.writer);
    walk_function(walk, sink);
}

bool is_freestanding_image(const image_file_t& image, bool is_kernel_module) {
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(image.object.get());
    llvm::Expected<std::uint64_t> start = elf->getStartAddress();
    if (!start) {
        throw exception_t(llvm::toString(start.takeError()), image.display_path());
    }
    const std::uint64_t entry = *start & ~std::uint64_t{1};
    bool entry_hit = false;
    bool interpreter = false;
    bool relocations = false;
    for (const llvm::object::SectionRef& section_ref : image.object->sections()) {
        const section_record_t record(image, section_ref);
        const llvm::object::ELFSectionRef section(record.section);
        if (section.getSize() == 0) {
            continue;
        }
        const bool executable = (section.getFlags() & llvm::ELF::SHF_EXECINSTR) != 0;
        llvm::Expected<llvm::StringRef> name = section.getName();
        const llvm::StringRef section_name = name ? *name : llvm::StringRef();
        if (!name) {
            llvm::consumeError(name.takeError());
        }
        if (is_kernel_module && executable && section_name != ".text") {
            continue;
        }
        if (executable) {
            if ((section.getFlags() & llvm::ELF::SHF_ALLOC) != 0 &&
                (section.getAddress() & ~std::uint64_t{1}) == entry) {
                entry_hit = true;
            }
            if (section_name.starts_with(".interp")) {
                interpreter = true;
            }
        } else if (section.getType() == llvm::ELF::SHT_REL || section.getType() == llvm::ELF::SHT_RELA) {
            relocations = true;
        }
    }
    return entry_hit && !interpreter && !relocations;
}

elf_dwarf_metadata_extractor_t::elf_dwarf_metadata_extractor_t(image_file_t image_file,
                                                               std::optional<image_file_t> debug,
                                                               bool parse_debug, bool bare_metal)
    : image(std::move(image_file)),
      debug_file(std::move(debug)),
      parse_debug_contexts(parse_debug),
      bare_metal_capture(bare_metal) {
    CORLITH_CHECK(image.object != nullptr);
    CORLITH_CHECK(!debug_file || debug_file->object != nullptr);
}

void elf_dwarf_metadata_extractor_t::run(analysis::images::warning_tracker_t& warnings, image_progress_t& progress,
                                         const std::function<bool()>& cancelled,
                                         const extraction_output_t& output) {
    run_with_large_stack([&] { run_stages(warnings, progress, cancelled, output); });
}

void elf_dwarf_metadata_extractor_t::run_stages(analysis::images::warning_tracker_t& warnings,
                                                image_progress_t& progress, const std::function<bool()>& cancelled,
                                                const extraction_output_t& output) {
    const std::filesystem::path display = image.display_path();
    const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(image.object.get());
    CORLITH_CHECK(elf != nullptr);
    const std::uint16_t elf_type = elf->getEType();
    if (elf_type != llvm::ELF::ET_REL && elf_type != llvm::ELF::ET_EXEC && elf_type != llvm::ELF::ET_DYN) {
        throw exception_t("Unknown ELF header type: " + std::to_string(elf_type), display);
    }
    const image_kind_t kind = classify_image_name(display);
    if (elf_type == llvm::ELF::ET_REL && kind != image_kind_t::kernel_module) {
        throw exception_t("Only kernel modules can be rel layout, all others must be EXEC/DYN", {});
    }
    const bool is_kernel_module = kind == image_kind_t::kernel_module && elf_type == llvm::ELF::ET_REL;
    const bool absolute_addresses =
        kind != image_kind_t::ordinary || (bare_metal_capture && is_freestanding_image(image, is_kernel_module));

    CORLITH_LOG(debug) << "Getting valid sections for image " << display;
    const valid_sections_t valid_sections = get_valid_sections(image, is_kernel_module);

    CORLITH_LOG(debug) << "Getting target properties for image " << display;
    const target_properties_t target = get_target_properties(image);
    const basic_architecture_t architecture = target.architecture;
    const instruction_family_t default_family = get_default_family(target);

    CORLITH_LOG(debug) << "Processing PLT for image " << display;
    const plt_section_and_symbols plt = get_plt_section_and_symbols(image, target, is_kernel_module);

    CORLITH_LOG(debug) << "Extracting symbols for image " << display;
    extracted_symbols_t symbols = extract_symbols(image, debug_file ? *debug_file : image, valid_sections, plt,
                                                  is_kernel_module, cancelled, &progress);

    CORLITH_LOG(debug) << "Parsing debug contexts for image " << display;
    debug_contexts_t contexts;
    if (parse_debug_contexts) {
        contexts = create_debug_contexts(image, debug_file ? &*debug_file : nullptr, warnings);
    }
    const auto check_debug_errors = [&contexts] {
        if (contexts.errors) {
            contexts.errors->check();
        }
    };
    progress.step();

    CORLITH_LOG(debug) << "Extracting line info for image " << display;
    line_entry_source_t lines;
    lines.sources = &sources;
    lines.context = contexts.debug.get();
    if (contexts.debug) {
        lines.entries = extract_line_entries(*contexts.debug, sources, cancelled);
        lines.prepared = true;
        check_debug_errors();
    }

    CORLITH_LOG(debug) << "Extracting inlines for image " << display;
    inline_context_t inlines = make_inline_context(contexts.debug.get(), sources, inline_names, cancelled);
    inlines.has_debug_info = contexts.debug != nullptr;
    check_debug_errors();
    progress.step();

    CORLITH_LOG(debug) << "Extracting FDEs for image " << display;
    std::vector<fde_record_t> fdes;
    if (contexts.image) {
        fdes = read_fde_table(*contexts.image, contexts.debug != contexts.image ? contexts.debug.get() : nullptr,
                              architecture, display);
        check_debug_errors();
    }
    progress.step();

    CORLITH_LOG(debug) << "Processing symbols for image " << display;
    add_mapping_symbol_warning(warnings, image, valid_sections, symbols.mapping_symbols, target);
    const std::optional<debug_identity_t> identity = read_debug_identity(image);

    analysis::images::image_metadata_header_t header;
    header.architecture = architecture;
    header.image_hash = hash_image_bytes(image.data);
    header.debug_file_hash = debug_file ? hash_image_bytes(debug_file->data) : 0;
    header.target_triple = target.subtarget_info->getTargetTriple().str();
    header.target_features = target.subtarget_info->getFeatureString().str();
    header.container_offset = image.container_offset;
    header.image_size = image.data.size();
    if (identity) {
        header.build_id = identity->build_id;
    }
    header.absolute_addresses = absolute_addresses;
    header.debug_contexts_parsed = parse_debug_contexts;

    std::error_code error;
    std::filesystem::create_directories(output.metadata_dir, error);
    if (error && !std::filesystem::is_directory(output.metadata_dir)) {
        throw std::filesystem::filesystem_error("Cannot create the image metadata directory", output.metadata_dir,
                                                error);
    }
    std::shared_ptr<analysis::images::image_metadata_writer_t> writer = analysis::images::open_image_metadata_writer(
        output.metadata_dir / "functions.bin", output.metadata_dir / "opcodes.bin", header);
    if (output.writer != nullptr) {
        *output.writer = writer;
    }

    function_extraction_context_t context{*this,
                                          debug_file ? debug_file->display_path() : display,
                                          symbols.mapping_symbols,
                                          target,
                                          lines,
                                          inlines,
                                          default_family,
                                          *writer};
    process_function_extents(
        symbols.symbols, fdes, valid_sections,
        [&context](const symbol_record_t& record, std::uint64_t size, std::vector<analysis::images::symbol_names_t> aliases,
                   const fde_record_t* fde) { extract_function_metadata(context, record, size, std::move(aliases), fde); },
        [&] {
            check_debug_errors();
            progress.step();
            check_cancelled(cancelled);
        });

    CORLITH_LOG(debug) << "Complete for image " << display;
}

}  // namespace corlith::elfdwarf::detail
