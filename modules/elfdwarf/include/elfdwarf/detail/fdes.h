#pragma once

// Call-frame information of an image: every frame description entry of
// ".debug_frame" or ".eh_frame" as a record of unwind rows, and the two walks
// that attach records to functions and rows to instructions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/TargetParser/Triple.h>

#include "analysis/images/image_metadata.h"

namespace corlith::elfdwarf::detail {

using analysis::images::basic_architecture_t;
using analysis::images::frame_location_t;

/// One unwind row: where the caller's frame is from `offset` on.
struct fde_row_t {
    /// Of the row's first address from the entry's start address.
    std::uint64_t offset = 0;
    frame_location_t frame_pointer;
    /// Only for AArch32 (r7).
    std::optional<frame_location_t> alternate_frame_pointer;
    frame_location_t return_address;
    frame_location_t cfa;

    friend bool operator==(const fde_row_t&, const fde_row_t&) = default;
};

/// One frame description entry.
struct fde_record_t {
    std::vector<fde_row_t> rows;
    std::uint64_t start_address = 0;
    std::uint64_t size = 0;
    /// The largest absolute CFA offset over the rows.
    std::uint32_t stack_frame_size = 0;
};

/// The location of a register from its rule in a row whose CFA rule is
/// `cfa`; `slot` is the register's place in the standard frame record.
[[nodiscard]] frame_location_t to_frame_location(const llvm::dwarf::UnwindLocation& cfa,
                                                 const std::optional<llvm::dwarf::UnwindLocation>& rule,
                                                 std::int64_t slot);

/// The record of one frame description entry, or nothing for another kind
/// of entry or one whose rows cannot be computed. The common call frame
/// instructions are evaluated here; entries with any other (DWARF
/// expressions, address changes by set_loc, return address signing...) are
/// left to LLVM's unwind table, as is every entry with
/// `through_unwind_table`: both give the same record.
[[nodiscard]] std::optional<fde_record_t> frame_entry_record(const llvm::dwarf::FrameEntry& entry,
                                                             basic_architecture_t architecture,
                                                             bool through_unwind_table = false);

/// Appends one record per usable entry of `primary`, or of `second` when
/// `primary` is absent or empty; the two are never mixed. With
/// `reached_addresses` (ascending), an entry whose range holds none of them
/// is given its extent only: no rows, no stack frame size.
void append_fde_records(std::vector<fde_record_t>& output, const llvm::DWARFDebugFrame* primary,
                        const llvm::DWARFDebugFrame* second, basic_architecture_t architecture,
                        const std::vector<std::uint64_t>* reached_addresses = nullptr);

/// Sorts (on up to `workers` threads), removes repeated entries and makes
/// overlapping ones empty, so that every address is covered by at most one
/// record of non-zero size.
void normalise_fde_table(std::vector<fde_record_t>& records, std::size_t workers = 1);

/// The ".eh_frame" section of a linked image as its reader sees it.
struct eh_frame_section_t {
    std::span<const std::uint8_t> contents;
    std::uint64_t address = 0;
    llvm::Triple::ArchType arch = llvm::Triple::UnknownArch;
    std::uint8_t address_size = 8;
    bool little_endian = true;
};

/// The records of a non-empty ".eh_frame", in section order, read a slice at
/// a time on up to `workers` threads so that the parsed form of the whole
/// section never exists at once. Nothing when the section is one this reader
/// does not take (big-endian, 64-bit lengths, an entry whose common
/// information entry is not before it) or a slice does not parse: the caller
/// then reads the whole section.
/// Records (common information and frame description entries) per slice:
/// the parsed form of a whole large section is many times its size.
inline constexpr std::size_t eh_frame_slice_records = 256;

[[nodiscard]] std::optional<std::vector<fde_record_t>> read_eh_frame_records(
    const eh_frame_section_t& eh_frame, basic_architecture_t architecture, std::size_t workers,
    std::size_t slice_records = eh_frame_slice_records,
    const std::vector<std::uint64_t>* reached_addresses = nullptr);

/// The records of both frame sections of an image, `second` being the
/// context of its separate debug file (or null). LLVM's errors raise
/// exception_t with `image_path`. With `eh_frame` (the primary's own
/// section) its records are read by `read_eh_frame_records` when it takes
/// them. `reached_addresses` restricts the rows as `append_fde_records`
/// says.
[[nodiscard]] std::vector<fde_record_t> read_fde_table(llvm::DWARFContext& primary, llvm::DWARFContext* second,
                                                       basic_architecture_t architecture,
                                                       const std::filesystem::path& image_path,
                                                       const std::optional<eh_frame_section_t>& eh_frame = std::nullopt,
                                                       std::size_t workers = 1,
                                                       const std::vector<std::uint64_t>* reached_addresses = nullptr);

struct fde_split_t {
    /// The records after the one holding the symbol, for the next symbol.
    std::span<const fde_record_t> rest;
    /// The record that holds the symbol address, if any.
    const fde_record_t* holder = nullptr;
    /// The records from the from address up to the symbol.
    std::span<const fde_record_t> between;
};

/// Splits records (as read_fde_table leaves them) around a symbol address.
[[nodiscard]] fde_split_t split_fdes_at_symbol(std::span<const fde_record_t> records, std::uint64_t from_address,
                                               std::uint64_t symbol_address);

/// The row in force at `offset` while it is below `end`; offsets must be
/// asked in non-decreasing order as the cursor is shortened from the front.
[[nodiscard]] const fde_row_t* row_at_offset(std::uint64_t offset, std::uint64_t end,
                                             std::span<const fde_row_t>& cursor);

}  // namespace corlith::elfdwarf::detail
