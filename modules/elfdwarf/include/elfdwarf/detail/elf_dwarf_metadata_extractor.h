#pragma once

// The extraction of one ELF image into its metadata store: the image checks,
// the stages from valid sections to per-function extraction, the header and
// the writer of "functions.bin" and "opcodes.bin".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "analysis/images/image_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/reached_image_offsets.h"
#include "analysis/images/warning_tracker.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/detail/fdes.h"
#include "elfdwarf/detail/function_walk.h"
#include "elfdwarf/detail/inline_subroutine_extractor.h"
#include "elfdwarf/detail/symbols_extractor.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_progress.h"

namespace corlith::elfdwarf::detail {

/// The kind of image, from the last component of its display path.
enum class image_kind_t : std::uint8_t { ordinary = 0, kernel_image = 1, kernel_module = 2 };

[[nodiscard]] image_kind_t classify_image_name(const std::filesystem::path& display_path);

class write_behind_t;

/// Where the run puts its results.
struct extraction_output_t {
    std::filesystem::path metadata_dir;
    std::shared_ptr<analysis::images::image_metadata_writer_t>* writer = nullptr;
    /// When set, receives the write-out of the metadata files once its last
    /// round is under way, for the caller to end when the files are written
    /// (without it, the run waits for that round before it returns).
    std::unique_ptr<write_behind_t>* write_behind = nullptr;
    /// When set, told the bytes of code walked in full (the extents of the
    /// functions holding a reached offset) as soon as they are known, before
    /// the functions are walked; only when the walk is restricted.
    std::function<void(std::uint64_t walked_code_bytes)> walk_known{};
};

class elf_dwarf_metadata_extractor_t;

/// What the per-function extraction of one image reads.
struct function_extraction_context_t {
    elf_dwarf_metadata_extractor_t& extractor;
    std::filesystem::path debug_path;
    mapping_symbol_map_t& mapping_symbols;
    const target_properties_t& target;
    line_entry_source_t& lines;
    inline_context_t& inlines;
    instruction_family_t default_family = instruction_family_t::unknown;
    analysis::images::image_metadata_writer_t& writer;
    /// The file offsets the capture reaches (ascending), or null: every
    /// function is walked.
    const std::vector<std::uint64_t>* reached = nullptr;
};

/// One function as decided before its bytes are walked: its record and
/// everything read from the debug information for it. Preparing functions
/// in address order enters source files and inline names in the order of the
/// whole image; writing them needs nothing that another thread changes.
struct prepared_function_t {
    analysis::images::image_symbol_t symbol;
    /// The section's bytes from the function's start, at most `symbol.size`
    /// of them; shorter when the section ends first (the rest are zeros).
    std::span<const std::uint8_t> bytes;
    bool has_contents = false;
    std::uint64_t section_index = 0;
    bool is_thumb = false;
    /// Bytes at the start that the disassembler's symbol-start hook claimed.
    std::uint64_t prefix = 0;
    const fde_record_t* fde = nullptr;
    std::vector<inline_range_t> inlines;
    /// The line list's cursor after the function's own source location was
    /// looked up; a walk may start from it.
    std::size_t line_cursor = 0;
    /// Whether the function's code is walked into regions and opcodes; one
    /// that nothing of the capture reaches is written as one region of
    /// unknown code (its record and source location stay, its code bytes
    /// are written as zeros).
    bool walked = true;
    /// The symbol whose names `symbol.names` takes when it is written, or
    /// none when they are in it already: a record of the image's symbol
    /// list, which outlives the writing, is not copied while the functions
    /// are read in order.
    const symbol_record_t* names_from = nullptr;
};

/// Decides one function: its bytes, symbol-start prefix, inlines and source
/// location (the debug information is read here, in the caller's order).
/// With `names_later` the names stay in `record` (which must then outlive
/// the writing) until `take_symbol_names`.
[[nodiscard]] prepared_function_t prepare_function_metadata(function_extraction_context_t& context,
                                                            const symbol_record_t& record, std::uint64_t size,
                                                            std::vector<analysis::images::symbol_names_t> aliases,
                                                            const fde_record_t* fde, bool names_later = false);

/// Gives `function.symbol` the names of the record it was prepared from, when
/// they were left there.
void take_symbol_names(prepared_function_t& function);

/// What writing prepared functions reads: the image's lists (shared) and a
/// disassembler and cursors of the writer's own.
struct function_write_state_t {
    const llvm::MCDisassembler* disassembler = nullptr;
    instruction_family_t default_family = instruction_family_t::unknown;
    mapping_symbol_map_t* mapping_symbols = nullptr;
    line_entry_source_t* lines = nullptr;
    /// Whether the cursors below are used instead of the lists' own.
    bool own_cursors = false;
    std::size_t line_cursor = 0;
    /// By section index, when `own_cursors`.
    std::unordered_map<std::uint64_t, std::size_t> mapping_cursors;
    /// Room for the code of a function that its section ends before.
    std::vector<std::uint8_t> buffer;
};

/// Writes one prepared function record, its bytes, regions and opcodes.
void write_prepared_function(const prepared_function_t& function, function_write_state_t& state,
                             analysis::images::image_metadata_writer_t& writer);

/// Writes one function record, its bytes, regions and opcodes.
void extract_function_metadata(function_extraction_context_t& context, const symbol_record_t& record,
                               std::uint64_t size, std::vector<analysis::images::symbol_names_t> aliases, const fde_record_t* fde);

class elf_dwarf_metadata_extractor_t {
public:
    /// Both records must carry their parsed objects.
    elf_dwarf_metadata_extractor_t(image_file_t image, std::optional<image_file_t> debug_file,
                                   bool parse_debug_contexts, bool bare_metal_capture);

    /// Runs every stage; on return the writer in `output` holds every function
    /// and the tables hold their entries. Failures are exceptions. The stages
    /// run on a thread with a large stack while the caller waits.
    void run(analysis::images::warning_tracker_t& warnings, image_progress_t& progress,
             const std::function<bool()>& cancelled, const extraction_output_t& output);

    image_file_t image;
    std::optional<image_file_t> debug_file;
    source_file_table_t sources;
    inline_name_table_t inline_names;
    /// Zero bytes of functions in sections without file contents.
    std::vector<std::uint8_t> buffer;
    bool parse_debug_contexts = true;
    bool bare_metal_capture = false;
    /// The ".dwp" package of the image's split units (empty: beside the
    /// image), and further directories where its ".dwo" files are looked for
    /// by name after their compilation directory.
    std::filesystem::path split_package;
    std::vector<std::filesystem::path> split_unit_directories;
    /// The user's image search folders among those directories.
    std::vector<std::filesystem::path> split_unit_search_folders;
    /// After the run: the files looked at for split units (none for an
    /// image without split units), the package among them.
    split_inputs_t split_inputs;
    /// Threads that walk and encode functions: 0 for one per core, 1 for the
    /// calling thread alone. The files are the same bytes with any number.
    std::size_t worker_count = 0;
    /// Code bytes of the consecutive functions one worker takes at a time.
    std::uint64_t chunk_code_bytes = 128 * 1024;
    /// The file offsets (ascending) the capture reaches in the image: only
    /// the functions holding one are walked. None: every function. Kernel
    /// images and those whose records are at absolute addresses are always
    /// walked whole.
    std::optional<std::vector<std::uint64_t>> reached_file_offsets;
    /// After the run: whether the offsets above restricted the walk.
    bool restricted = false;

private:
    void run_stages(analysis::images::warning_tracker_t& warnings, image_progress_t& progress,
                    const std::function<bool()>& cancelled, const extraction_output_t& output);
};

/// The ".eh_frame" of a linked image (whose frame section needs no
/// relocation) of ELF type `elf_type`, when it has exactly one with contents.
[[nodiscard]] std::optional<eh_frame_section_t> find_eh_frame_section(const image_file_t& image,
                                                                      std::uint16_t elf_type);

/// Whether a bare-metal image runs without an operating system: its entry
/// point starts an executable section and it has neither an interpreter nor
/// relocation sections.
[[nodiscard]] bool is_freestanding_image(const image_file_t& image, bool is_kernel_module);

}  // namespace corlith::elfdwarf::detail
