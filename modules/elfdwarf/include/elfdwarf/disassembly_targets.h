#pragma once

// The code analysis library's targets the analyser disassembles for.

namespace corlith {

/// Registers the disassembly targets (AArch64, AArch32, x86) of the code
/// analysis library, once per process whoever calls it.
void register_disassembly_targets();

}  // namespace corlith
