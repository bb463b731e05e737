/*
 * Registers LLVM's AArch64, ARM and X86 target info, machine code layers and disassemblers in the
 * library's global registry, once per process however many threads call it at the same time.
 */
#include <llvm-c/Target.h>

#include <mutex>

#include "elfdwarf/disassembly_targets.h"

namespace corlith {

void register_disassembly_targets() {
    static std::once_flag once;
    std::call_once(once, [] {
        LLVMInitializeAArch64TargetInfo();
        LLVMInitializeAArch64TargetMC();
        LLVMInitializeAArch64Disassembler();
        LLVMInitializeARMTargetInfo();
        LLVMInitializeARMTargetMC();
        LLVMInitializeARMDisassembler();
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86TargetMC();
        LLVMInitializeX86Disassembler();
    });
}

}  // namespace corlith
