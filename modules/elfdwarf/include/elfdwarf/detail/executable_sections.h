#pragma once

// The first two stages of an image's extraction: the executable sections that
// may hold functions, and the machine the code is for.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInstrAnalysis.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCObjectFileInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/TargetParser/Triple.h>

#include "elfdwarf/image_file.h"

namespace corlith::elfdwarf::detail {

/// Executable sections that may contain functions, by ELF section index.
using valid_sections_t = std::unordered_map<std::uint64_t, section_record_t>;

/// Whether the image is a relocatable kernel module: its file name ends
/// ".ko" and its ELF type is relocatable.
[[nodiscard]] bool is_relocatable_kernel_module(const image_file_t& image);

/// The executable, non-empty sections of the parsed image. Of two sections at
/// one start address the later one stays unless the earlier is ".text"; a
/// relocatable kernel module keeps only ".text".
[[nodiscard]] valid_sections_t get_valid_sections(const image_file_t& image, bool is_kernel_module);

/// The image's architecture class from its parsed object.
[[nodiscard]] basic_architecture_t get_basic_architecture(const llvm::object::ObjectFile& object);

/// The machine-code objects of one image, in the order they are built (and
/// destroyed in reverse).
struct target_properties_t {
    std::unique_ptr<const llvm::MCRegisterInfo> register_info;
    std::unique_ptr<const llvm::MCAsmInfo> asm_info;
    std::unique_ptr<const llvm::MCSubtargetInfo> subtarget_info;
    /// The other instruction-set state of an AArch32 image that is not
    /// M-profile.
    std::unique_ptr<const llvm::MCSubtargetInfo> second_subtarget_info;
    std::unique_ptr<llvm::MCContext> context;
    std::unique_ptr<llvm::MCObjectFileInfo> object_file_info;
    /// Slot 0: A32 or the only disassembler; slot 1: T32.
    std::unique_ptr<const llvm::MCDisassembler> disassemblers[2];
    std::unique_ptr<const llvm::MCInstrInfo> instr_info;
    std::unique_ptr<const llvm::MCInstrAnalysis> instr_analysis;
    /// True when slot 0 holds the disassembler of the image's default state.
    bool a32_default = true;
    basic_architecture_t architecture = basic_architecture_t::other;
    llvm::Triple triple;

    target_properties_t() = default;
    target_properties_t(target_properties_t&&) noexcept = default;
    target_properties_t& operator=(target_properties_t&&) noexcept = default;
    ~target_properties_t();
};

/// Builds the machine-code objects for the parsed image; a failure raises
/// exception_t with the image's display path.
[[nodiscard]] target_properties_t get_target_properties(const image_file_t& image);

/// The instruction family of code that no mapping symbol describes.
[[nodiscard]] instruction_family_t get_default_family(const target_properties_t& target);

}  // namespace corlith::elfdwarf::detail
