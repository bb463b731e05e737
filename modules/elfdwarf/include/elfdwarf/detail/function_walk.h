#pragma once

// The walk over one function's bytes: regions of one instruction family each,
// the opcodes of every instruction region, and each opcode's source line,
// inlined subroutine and call-frame locations.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <llvm/MC/MCDisassembler/MCDisassembler.h>

#include "analysis/images/image_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/detail/fdes.h"
#include "elfdwarf/detail/inline_subroutine_extractor.h"
#include "elfdwarf/detail/symbols_extractor.h"

namespace corlith::elfdwarf::detail {

using analysis::images::opcode_properties_t;
using analysis::images::source_line_t;

/// Where the walk sends regions and opcodes.
class region_sink_t {
public:
    virtual ~region_sink_t() = default;
    virtual void begin_region(instruction_family_t family, std::uint64_t size) = 0;
    virtual void add_opcode(const opcode_properties_t& opcode) = 0;
};

/// The sink over an image's metadata writer.
class writer_region_sink_t final : public region_sink_t {
public:
    explicit writer_region_sink_t(analysis::images::image_metadata_writer_t& writer) noexcept : writer_(writer) {}
    void begin_region(instruction_family_t family, std::uint64_t size) override {
        writer_.begin_region(family, size);
    }
    void add_opcode(const opcode_properties_t& opcode) override { writer_.add_opcode(opcode); }

private:
    analysis::images::image_metadata_writer_t& writer_;
};

/// Everything the walk knows about one function.
struct function_walk_t {
    std::uint64_t address = 0;
    /// Exactly the function's size in bytes.
    std::span<const std::uint8_t> bytes;
    /// The mapping symbols of the function's section, or null when it has none.
    mapping_symbols_t* mapping_symbols = nullptr;
    instruction_family_t default_family = instruction_family_t::unknown;
    bool is_thumb = false;
    /// The image's default disassembler, used for the `unknown` family.
    const llvm::MCDisassembler* disassembler = nullptr;
    /// Bytes at the start that the disassembler's symbol-start hook claimed.
    std::uint64_t prefix = 0;
    const std::vector<inline_range_t>* inlines = nullptr;
    /// The image's line list with its cursor, or null.
    line_entry_source_t* lines = nullptr;
    /// A cursor of the walk's own into `lines->entries` and one into
    /// `mapping_symbols->entries`, used instead of theirs when set, so that
    /// walks of functions on several threads share the lists read-only.
    std::size_t* line_cursor = nullptr;
    std::size_t* mapping_cursor = nullptr;
    /// The call-frame entry that starts at the function's address, or null.
    const fde_record_t* fde = nullptr;
    /// The function's own source location when known.
    std::optional<source_line_t> function_source;
};

/// Emits the function's regions and opcodes in address order.
void walk_function(const function_walk_t& function, region_sink_t& sink);

}  // namespace corlith::elfdwarf::detail
