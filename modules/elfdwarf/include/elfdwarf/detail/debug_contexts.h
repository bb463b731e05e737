#pragma once

// The DWARF readers of an image and the line list that per-function
// extraction reads: every row of every line table as one sorted, compacted
// list of address ranges with a source file and line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>

#include "analysis/images/warning_tracker.h"
#include "elfdwarf/detail/inline_subroutine_extractor.h"
#include "elfdwarf/image_file.h"

namespace corlith::elfdwarf::detail {

/// The first recoverable error LLVM reported while reading debug data. LLVM
/// carries on after such an error, so it is kept here and raised by the
/// extraction at its next check instead of being thrown through LLVM's frames.
struct debug_error_slot_t {
    std::optional<std::string> first_error;
    std::filesystem::path image_path;

    /// Raises exception_t with the first error and the image path, if any.
    void check() const;
};

/// The image's reader and the one the later stages read (the same reader
/// when the image has no separate debug file).
struct debug_contexts_t {
    std::shared_ptr<llvm::DWARFContext> image;
    std::shared_ptr<llvm::DWARFContext> debug;
    std::shared_ptr<debug_error_slot_t> errors;
};

/// Builds the readers; warnings go to `tracker` as "Program Image Processing"
/// (severity 1, category 11), errors to the shared slot. The readers take
/// split units from the ".dwp" package `split_package` (empty: the image's
/// path with ".dwp" appended) when it exists.
[[nodiscard]] debug_contexts_t create_debug_contexts(const image_file_t& image, const image_file_t* debug_file,
                                                     analysis::images::warning_tracker_t& tracker,
                                                     const std::filesystem::path& split_package = {});

/// A compressed section's bytes, or why they could not be had.
struct inflated_section_t {
    llvm::SmallString<0> bytes;
    std::optional<std::string> error;
};

/// Inflates the contents of the ELF section `name` (SHF_COMPRESSED: its
/// compression header, then the stream) of an image of the given byte order
/// and word size. The bytes and errors are those of the reader's own
/// decompressor ("failed to decompress '<name>', <why>").
[[nodiscard]] inflated_section_t inflate_section(llvm::StringRef name, llvm::StringRef contents,
                                                 bool little_endian, bool wide);

/// The same without looking for the section among those inflated ahead
/// (see `sections_inflated_ahead_t`), which `inflate_section` takes when one
/// of them has the same name, byte order, word size and compressed bytes.
[[nodiscard]] inflated_section_t inflate_section_now(llvm::StringRef name, llvm::StringRef contents,
                                                     bool little_endian, bool wide);

/// The inflation of the section (`name`, `contents`, byte order, word size)
/// that a live `sections_inflated_ahead_t` made, waiting for it while it is
/// being made; none when no such object has inflated one with exactly these
/// compressed bytes (one it has not started on is then left to the caller).
[[nodiscard]] std::optional<inflated_section_t> take_inflated_ahead(llvm::StringRef name, llvm::StringRef contents,
                                                                    bool little_endian, bool wide);

/// Whether the section of this name (without its leading dots and
/// underscores) is one that a unit's header and entry are read with.
[[nodiscard]] bool read_with_units(llvm::StringRef name);

/// The same through the reader's own decompressor alone: what
/// `inflate_section` gives for a stream it does not inflate itself.
[[nodiscard]] inflated_section_t inflate_with_reader(llvm::StringRef name, llvm::StringRef contents,
                                                     bool little_endian, bool wide);

/// One address range of the line list.
struct line_entry_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t source_file_uid = 0;
    std::uint32_t line = 0;
    bool end_sequence = false;

    friend bool operator==(const line_entry_t&, const line_entry_t&) = default;
};

/// Sorts the rows (start = end = row address) stably and compacts them in
/// place into non-overlapping ranges.
void compact_line_entries(std::vector<line_entry_t>& entries, const std::function<bool()>& cancelled);

/// An address range [start, end).
struct address_range_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

/// The compile units of `context`, in their order, whose code meets one of
/// `ranges` (ascending, disjoint). A unit's code is what ".debug_aranges"
/// gives for it, or else the ranges of its unit entry; only unit headers and
/// unit entries are read. A unit whose code is described nowhere is taken.
[[nodiscard]] std::vector<llvm::DWARFUnit*> units_meeting_ranges(llvm::DWARFContext& context,
                                                                 std::span<const address_range_t> ranges);

/// The line list of every compile unit of `context`, or of `units` alone
/// (units of `context`, in its order) when given.
[[nodiscard]] std::vector<line_entry_t> extract_line_entries(llvm::DWARFContext& context,
                                                             source_file_table_t& sources,
                                                             const std::function<bool()>& cancelled,
                                                             const std::vector<llvm::DWARFUnit*>* units = nullptr);

/// What per-function extraction reads of the line list.
struct line_entry_source_t {
    source_file_table_t* sources = nullptr;
    llvm::DWARFContext* context = nullptr;
    bool prepared = false;
    std::vector<line_entry_t> entries;
    std::size_t cursor = 0;
};

/// The entry covering `address` from the cursor on (the last one scanned if
/// several do), moving the cursor past entries that ended before it.
[[nodiscard]] const line_entry_t* find_line_entry(line_entry_source_t& source, std::uint64_t address);
/// The same over a list with a cursor of the caller's.
[[nodiscard]] const line_entry_t* find_line_entry(const std::vector<line_entry_t>& entries, std::size_t& cursor,
                                                  std::uint64_t address);

/// Where the split units of a skeleton unit (`-gsplit-dwarf`) are looked
/// for: the ".dwo" file the skeleton names, relative to its compilation
/// directory, then by its file name in each of `directories`; a ".dwp"
/// package next to the image is read by the reader itself. A skeleton whose
/// split unit is found nowhere gives one warning naming the missing file.
/// The files an extraction looked at for split units (".dwp" packages,
/// ".dwo" files), each with the image hash of its bytes, or none when there
/// was no regular file there. Metadata is as current as these are.
using split_inputs_t = std::map<std::filesystem::path, std::optional<std::uint64_t>>;

/// The image hash of the bytes of the regular file at `path`, or none when
/// there is none (or it cannot be read).
[[nodiscard]] std::optional<std::uint64_t> hash_split_input(const std::filesystem::path& path);

struct split_unit_search_t {
    std::vector<std::filesystem::path> directories;
    /// The user's image search folders among `directories`, which the
    /// warning about missing split units names.
    std::vector<std::filesystem::path> search_folders;
    analysis::images::warning_tracker_t* tracker = nullptr;
    /// Receives every file looked at for a split unit, when set.
    split_inputs_t* consulted = nullptr;
};

/// Indexes every subprogram of `context` into a fresh inline context; the
/// subprograms of a skeleton unit are those of its split unit. With
/// `on_demand` a unit with address ranges is only left pending, indexed when
/// a function in them is read (extract_inlines); every split unit is still
/// looked for, with the same warning and inputs. With `on_demand`, up to
/// `workers` threads read the unit entries, with the same outcome. With
/// `on_demand` and `reached` (the ascending addresses of the code that is
/// reached), the full units of version 5 or later whose code
/// ".debug_aranges" gives, none of those addresses in it, are not read at
/// all; the others are read as above. A function whose unit was left so is
/// still found by the reader's own lookup (extract_inlines), with the same
/// records.
[[nodiscard]] inline_context_t make_inline_context(llvm::DWARFContext* context, source_file_table_t& sources,
                                                   inline_name_table_t& names,
                                                   const std::function<bool()>& cancelled,
                                                   const split_unit_search_t& split_units = {},
                                                   bool on_demand = false, std::size_t workers = 1,
                                                   const std::vector<std::uint64_t>* reached = nullptr);

}  // namespace corlith::elfdwarf::detail
