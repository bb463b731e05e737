#pragma once

// The disassembler of the disassembly report: LLVM's machine-code layer for
// one target, and a cursor that walks a byte range instruction by
// instruction with the printed text and, where LLVM can compute one, the
// branch or memory target.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"

namespace llvm {
class Target;
class MCSubtargetInfo;
class MCRegisterInfo;
class MCAsmInfo;
class MCInstrInfo;
class MCContext;
class MCObjectFileInfo;
class MCDisassembler;
class MCInstrAnalysis;
class MCInstPrinter;
}  // namespace llvm

namespace corlith::elfdwarf {

/// The analyser's version text ("v<major>.<minor>.<patch> [<edition>] (Build
/// <revision>)"), shown by the start-up banner.
using corlith::version_text;

struct disassembly_cursor_t;

/// The LLVM objects for one target. Mode 0 is A32 on AArch32 and the only
/// mode elsewhere; mode 1 is T32 on AArch32 and empty elsewhere (an M-profile
/// AArch32 target has mode 1 only).
class disassembler_t {
public:
    disassembler_t();
    disassembler_t(const disassembler_t&) = delete;
    disassembler_t& operator=(const disassembler_t&) = delete;
    ~disassembler_t();

    /// Whether `mode` (0 or 1) can be disassembled.
    [[nodiscard]] bool has_mode(unsigned mode) const noexcept;
    /// The triple the disassembler was made for.
    [[nodiscard]] const std::string& triple() const noexcept { return triple_; }

private:
    friend std::unique_ptr<disassembler_t> create_disassembler(std::string_view triple,
                                                               const std::vector<std::string>& features,
                                                               bool use_markup);
    friend disassembly_cursor_t make_disassembly_cursor(disassembler_t& disassembler, const std::uint8_t* bytes,
                                                               std::uint64_t length, std::uint64_t address,
                                                               unsigned mode);

    struct mode_t {
        const llvm::MCSubtargetInfo* subtarget = nullptr;
        const llvm::MCDisassembler* disassembler = nullptr;
    };

    // Declared in creation order; released in the reverse order.
    std::string triple_;
    const llvm::Target* target_ = nullptr;
    std::unique_ptr<llvm::MCSubtargetInfo> subtarget_;
    std::unique_ptr<llvm::MCSubtargetInfo> alternate_subtarget_;
    std::unique_ptr<llvm::MCRegisterInfo> register_info_;
    std::unique_ptr<llvm::MCAsmInfo> asm_info_;
    std::unique_ptr<llvm::MCInstrInfo> instr_info_;
    std::unique_ptr<llvm::MCContext> context_;
    std::unique_ptr<llvm::MCObjectFileInfo> object_file_info_;
    std::unique_ptr<llvm::MCDisassembler> disassembler_;
    std::unique_ptr<llvm::MCDisassembler> alternate_disassembler_;
    std::unique_ptr<llvm::MCInstrAnalysis> instr_analysis_;
    std::unique_ptr<llvm::MCInstPrinter> inst_printer_;
    mode_t modes_[2];
    bool is_x86_ = false;
};

/// One step of a cursor.
struct disassembled_instruction_t {
    /// The printed instruction; empty for undecodable bytes.
    std::string text;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t length = 0;
    /// The branch or memory target; 0 when there is none.
    std::uint64_t target = 0;
    /// The bytes decoded.
    bool valid = false;
    bool has_target = false;
};

/// Walks one byte range of one mode of a disassembler.
struct disassembly_cursor_t {
    std::uint64_t address = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t remaining = 0;
    const llvm::MCDisassembler* disassembler = nullptr;
    const llvm::MCSubtargetInfo* subtarget = nullptr;
    llvm::MCInstPrinter* inst_printer = nullptr;
    llvm::MCInstrAnalysis* instr_analysis = nullptr;
    bool is_x86 = false;
};

/// The 106 features an AArch64 disassembler enables on top of the given
/// ones, so that code of any current extension decodes.
[[nodiscard]] const std::vector<std::string>& aarch64_disassembler_features();

/// A disassembler for `triple` with the subtarget `features` ("+name" or
/// "-name"; names the linked LLVM does not know are left out), or nothing when
/// LLVM has no target for the triple or any object cannot be made. Needs the
/// targets registered (the analyser's entry does this at start-up).
[[nodiscard]] std::unique_ptr<disassembler_t> create_disassembler(std::string_view triple,
                                                                  const std::vector<std::string>& features,
                                                                  bool use_markup);

/// Releases a disassembler.
void destroy_disassembler(std::unique_ptr<disassembler_t> disassembler) noexcept;

/// A cursor over `length` bytes at `bytes`, the first of them at `address`,
/// decoded in `mode`. A mode the disassembler lacks is an internal error.
[[nodiscard]] disassembly_cursor_t make_disassembly_cursor(disassembler_t& disassembler, const std::uint8_t* bytes,
                                                           std::uint64_t length, std::uint64_t address,
                                                           unsigned mode);

/// The next instruction of the range (an invalid one for bytes that do not
/// decode, as long as the decoder suggests to skip), or nothing at its end.
[[nodiscard]] std::optional<disassembled_instruction_t> next_instruction(disassembly_cursor_t& cursor);

}  // namespace corlith::elfdwarf
