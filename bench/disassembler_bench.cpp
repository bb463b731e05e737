// Disassembly speed: the whole ".text" of a large x86-64 binary (by default
// the analyser itself) walked with next_instruction, every instruction
// printed, against
//   llvm-objdump-22 -d --no-show-raw-insn -j .text <binary> > /dev/null
// on the same file. Prints both wall times, the instructions per second and
// the ratio (objdump time / ours).
//   bench_disassembler [binary] [rounds]
#include <llvm-c/Target.h>
#include <llvm/Object/ObjectFile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elfdwarf/disassembler.h"
#include "elfdwarf/image_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Finds the .text section once, then times repeated passes over its bytes in this process and
// repeated runs of the external objdump, keeping the fastest round of each. The in-process rounds
// start with the image already open and the disassembler created, while an objdump round also
// covers the shell, process start and reading the file. Both sides use the same round count.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corlith::elfdwarf;
    const std::string binary = argc > 1 ? argv[1] : CR_VAVUZIZ_BINARY;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // LLVM finds targets through a global registry, so the X86 parts must be registered before
    // create_disassembler is called.
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();

    const auto image = open_image_file(binary);
    std::uint64_t address = 0;
    llvm::StringRef contents;
    for (const auto& section : image.image.object->sections()) {
        auto name = section.getName();
        if (name && *name == ".text") {
            address = section.getAddress();
            // A StringRef is a view that owns nothing: image must stay alive for as long as
            // contents is read. cantFail aborts if the section's bytes cannot be read.
            contents = llvm::cantFail(section.getContents());
        }
    }
    // Covers both a binary without the section and one whose section is empty.
    if (contents.empty()) {
        std::fprintf(stderr, "%s has no .text\n", binary.c_str());
        return 1;
    }
    auto disassembler = create_disassembler("x86_64-linux-gnu", {}, false);
    if (disassembler == nullptr) {
        std::fprintf(stderr, "no x86-64 disassembler\n");
        return 1;
    }

    // A start value larger than any real round, so the first std::min replaces it.
    double ours = 1e30;
    std::uint64_t instructions = 0;
    std::uint64_t text_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = clock_type::now();
        auto cursor = make_disassembly_cursor(*disassembler, reinterpret_cast<const std::uint8_t*>(contents.data()),
                                              contents.size(), address, 0);
        // Reset every round, so the totals printed at the end describe one pass and not the sum of
        // all rounds.
        instructions = 0;
        text_bytes = 0;
        while (auto inst = next_instruction(cursor)) {
            ++instructions;
            text_bytes += inst->text.size();
        }
        ours = std::min(ours, seconds_since(start));
    }

    double objdump = 1e30;
    const std::string command = "llvm-objdump-22 -d --no-show-raw-insn -j .text " + binary + " > /dev/null";
    for (int round = 0; round < rounds; ++round) {
        const auto start = clock_type::now();
        // Any non-zero status stops the benchmark, since the time of a failed run would look like
        // a very fast objdump.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "%s failed\n", command.c_str());
            return 1;
        }
        objdump = std::min(objdump, seconds_since(start));
    }

    std::printf("binary: %s\n.text: %zu bytes, %llu instructions, %llu bytes of text\n", binary.c_str(),
                contents.size(), static_cast<unsigned long long>(instructions),
                static_cast<unsigned long long>(text_bytes));
    // For example, 10000000 instructions in a best round of 0.5 s print as 20.0 M instructions/s.
    std::printf("next_instruction: %.3f s (%.1f M instructions/s)\n", ours, instructions / ours / 1e6);
    std::printf("llvm-objdump-22:  %.3f s\n", objdump);
    // Above 1 means the in-process walk was faster: 2.0 s against 0.5 s gives 4.00.
    std::printf("ratio (objdump / ours): %.2f\n", objdump / ours);
    return 0;
}
