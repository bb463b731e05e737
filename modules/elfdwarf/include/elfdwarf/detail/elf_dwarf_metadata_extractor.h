#pragma once

// The extraction of one ELF image into its metadata store: the image checks,
// the stages from valid sections to per-function extraction, the header and
// the writer of "functions.bin" and "opcodes.bin".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/images/image_metadata.h"
#include "analysis/images/image_metadata_codec.h"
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

/// Where the run puts its results.
struct extraction_output_t {
    std::filesystem::path metadata_dir;
    std::shared_ptr<analysis::images::image_metadata_writer_t>* writer = nullptr;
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
};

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

private:
    void run_stages(analysis::images::warning_tracker_t& warnings, image_progress_t& progress,
                    const std::function<bool()>& cancelled, const extraction_output_t& output);
};

/// Whether a bare-metal image runs without an operating system: its entry
/// point starts an executable section and it has neither an interpreter nor
/// relocation sections.
[[nodiscard]] bool is_freestanding_image(const image_file_t& image, bool is_kernel_module);

}  // namespace corlith::elfdwarf::detail
