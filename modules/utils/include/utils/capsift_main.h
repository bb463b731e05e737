#pragma once

#include <ostream>

#include "utils/options.h"

namespace corlith {

/// The program entry of cr-vavuziz: banner, console logging, command line,
/// capture loop. Returns the process exit code (0 when every capture was
/// analysed, else 1).
int capsift_main(int argc, const char* const* argv);

/// Writes the start-up banner.
void write_banner(std::ostream& out);

/// Analyses the capture directories of `options` one after the other and
/// returns the exit code.
int run_capture_loop(const options_t& options);

/// Registers the disassembly targets (AArch64, AArch32, x86) of the code
/// analysis library.
void register_disassembly_targets();

}  // namespace corlith
