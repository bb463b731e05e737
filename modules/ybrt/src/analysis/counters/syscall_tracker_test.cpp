#include "ybrt/analysis/counters/syscall_tracker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "modules/ybrt/src/analysis/testing/run_program.h"

namespace corlith::ybrt::counters {

void PrintTo(const syscall_entry_t& e, std::ostream* out) {
    *out << "{core=" << e.core << " number=" << e.number << " start=" << e.start << " process=" << e.process_word
         << " context=" << e.context_id << " el=" << e.exception_level << "}";
}

namespace {

using testing::first_existing;
using testing::program_output;

constexpr std::uint32_t svc_0 = 0xd4000001;
constexpr std::uint32_t nop = 0xd503201f;

ybrt_record_t instruction(std::uint32_t encoding) { return make_instruction_record(encoding, 0x4000); }
/// Exception level 0, process id in bytes 8 to 11, context id word 1.
ybrt_record_t context(std::uint64_t id) { return make_context_record(0x40, id); }

TEST(SyscallTracker, AnSvcAndAnEndingRecordMakeACall) {
    syscall_tracker_t tracker(false);
    tracker.begin_core(3);
    tracker.on_context(0, context(41));
    tracker.on_instruction(90, instruction(0x52800808));  // movz w8, #64
    tracker.on_instruction(100, instruction(svc_0));
    EXPECT_TRUE(tracker.call_pending());
    tracker.on_event(120, make_event_record(0x10));
    EXPECT_FALSE(tracker.call_pending());
    const syscall_entry_t write_call{3, 64, 100, 41, 41, 0};
    EXPECT_EQ(tracker.calls(), (std::set<syscall_entry_t>{write_call}));
    EXPECT_EQ(syscall_name(64), "write");
    // The same call again (same start and context) adds nothing.
    tracker.on_instruction(100, instruction(svc_0));
    tracker.on_event(130, make_event_record(0x10));
    EXPECT_EQ(tracker.calls().size(), 1U);
    // An SVC with another immediate; records other than the ending one do not end it.
    tracker.on_instruction(200, instruction(0xd4000021));  // svc #1
    tracker.on_event(210, make_event_record(0x11));
    tracker.on_event(211, make_event_record(0x30));
    tracker.on_event(212, make_event_record(0x00));
    EXPECT_TRUE(tracker.call_pending());
    tracker.on_event(220, make_event_record(0x18));  // 0x18 AND 0x37 = 0x10
    EXPECT_EQ(tracker.calls().size(), 2U);
    // An ending record with nothing pending adds nothing.
    tracker.on_event(230, make_event_record(0x10));
    EXPECT_EQ(tracker.calls().size(), 2U);
}

TEST(SyscallTracker, UnknownNumbersAfterMovk) {
    syscall_tracker_t tracker(false);
    tracker.on_instruction(1, instruction(0xd28007e8));  // movz x8, #63
    tracker.on_instruction(2, instruction(0xf2800028));  // movk x8, #1
    EXPECT_EQ(tracker.x8_value(), unknown_syscall_number);
    tracker.on_instruction(3, instruction(svc_0));
    tracker.on_event(4, make_event_record(0x10));
    ASSERT_EQ(tracker.calls().size(), 1U);
    EXPECT_EQ(tracker.calls().begin()->number, 512U);
    EXPECT_EQ(syscall_name(tracker.calls().begin()->number), "UNKNOWN");
    // An instruction that does not write X8 leaves it alone.
    tracker.on_instruction(5, instruction(0xd28007e8));  // movz x8, #63
    tracker.on_instruction(6, instruction(0x91000528));  // add x8, x9, #1 (not followed)
    tracker.on_instruction(7, instruction(0xd2800067));  // movz x7, #3
    tracker.on_instruction(8, instruction(nop));
    EXPECT_EQ(tracker.x8_value(), 63U);
}

TEST(SyscallTracker, RegisterTraceTakesX8OnlyFromRegisterWrites) {
    syscall_tracker_t tracker(true);
    EXPECT_TRUE(tracker.register_trace());
    tracker.on_instruction(1, instruction(0xd28007e8));  // movz x8, #63: ignored
    EXPECT_EQ(tracker.x8_value(), unknown_syscall_number);
    tracker.on_registers(2, make_registers_record(true, 8, 221));
    EXPECT_EQ(tracker.x8_value(), 221U);
    tracker.on_registers(3, make_registers_record(true, 9, 5, true, 8, 57));  // slot B names X8
    EXPECT_EQ(tracker.x8_value(), 57U);
    tracker.on_registers(4, make_registers_record(false, 8, 1, false, 8, 2));  // neither slot used
    EXPECT_EQ(tracker.x8_value(), 57U);
    tracker.on_registers(5, make_registers_record(true, 8, 93, true, 8, 94));  // slot A first
    EXPECT_EQ(tracker.x8_value(), 93U);
    tracker.on_instruction(6, instruction(svc_0));
    tracker.on_event(7, make_event_record(0x10));
    ASSERT_EQ(tracker.calls().size(), 1U);
    EXPECT_EQ(syscall_name(tracker.calls().begin()->number), "exit");

    // Register writes count only in register-trace mode, which each core sets.
    tracker.begin_core(1);
    tracker.set_register_trace(false);
    tracker.on_registers(8, make_registers_record(true, 8, 221));
    EXPECT_EQ(tracker.x8_value(), 93U);
    tracker.on_instruction(9, instruction(0xd2801ba8));  // movz x8, #221
    EXPECT_EQ(tracker.x8_value(), 221U);
}

TEST(SyscallTracker, CallsCarryTheLevelZeroContextAndSortByContextThenStart) {
    syscall_tracker_t tracker(false);
    const auto call_at = [&](std::int64_t t, std::uint32_t number) {
        tracker.on_instruction(t, instruction(0xd2800008 | (number << 5)));  // movz x8, #number
        tracker.on_instruction(t, instruction(svc_0));
        tracker.on_event(t + 1, make_event_record(0x10));
    };
    tracker.on_context(0, make_context_record(0x40, 7));
    call_at(200, 63);
    call_at(100, 63);
    tracker.on_context(0, make_context_record(0x80, 1000, 3));  // level 0, context id in word 2
    call_at(300, 56);
    tracker.on_context(0, make_context_record(0x41, 99, 98));   // level 1: context kept, level 1
    call_at(50, 172);
    tracker.on_context(0, make_context_record(0x03, 11));
    call_at(60, 172);
    const std::vector<syscall_entry_t> expected = {
        {0, 172, 50, 1000, 3, 1}, {0, 172, 60, 1000, 3, 3}, {0, 56, 300, 1000, 3, 0},
        {0, 63, 100, 7, 7, 0},    {0, 63, 200, 7, 7, 0},
    };
    EXPECT_EQ(std::vector<syscall_entry_t>(tracker.calls().begin(), tracker.calls().end()), expected);
}

TEST(SyscallTracker, ANewSvcReplacesThePendingCall) {
    syscall_tracker_t tracker(false);
    tracker.on_instruction(1, instruction(0x52800808));  // movz w8, #64
    tracker.on_instruction(2, instruction(svc_0));
    tracker.on_instruction(3, instruction(0x528007e8));  // movz w8, #63
    tracker.on_instruction(4, instruction(svc_0));
    tracker.begin_core(2);                               // stays pending across cores
    tracker.on_event(5, make_event_record(0x10));
    EXPECT_EQ(tracker.calls(), (std::set<syscall_entry_t>{{2, 63, 4, 0, 0, 0}}));
}

TEST(SyscallNames, KnownAndUnassignedNumbers) {
    const std::map<std::uint32_t, std::string> expected = {
        {0, "io_setup"},    {56, "openat"},  {63, "read"},     {64, "write"},    {93, "exit"},
        {172, "getpid"},    {221, "execve"}, {435, "clone3"},  {456, "futex_requeue"},
        {403, "clock_gettime64"},            {423, "sched_rr_get_interval_time64"},
        {244, "arch_specific_syscall"},      {245, "UNKNOWN"}, {250, "UNKNOWN"}, {259, "UNKNOWN"},
        {260, "wait4"},     {294, "kexec_file_load"},          {295, "UNKNOWN"}, {402, "UNKNOWN"},
        {415, "UNKNOWN"},   {451, "cachestat"},  {452, "fchmodat2"}, {453, "map_shadow_stack"},
        {454, "futex_wake"}, {455, "futex_wait"}, {457, "UNKNOWN"}, {500, "UNKNOWN"}, {512, "UNKNOWN"},
        {0xffffffffU, "UNKNOWN"},
    };
    for (const auto& [number, name] : expected) {
        EXPECT_EQ(syscall_name(number), name) << number;
    }
}

/// `#define __NR_<name> <value>` lines of the preprocessed header, with
/// the __NR3264_ aliases resolved: number -> name.
std::map<std::uint32_t, std::string> header_numbers(const std::string& extra_flags) {
    const std::string command =
        "cpp -dM -D__ARCH_WANT_RENAMEAT -D__ARCH_WANT_NEW_STAT -D__ARCH_WANT_SET_GET_RLIMIT "
        "-D__ARCH_WANT_TIME32_SYSCALLS -D__ARCH_WANT_SYS_CLONE3 -D__ARCH_WANT_MEMFD_SECRET " +
        extra_flags + " /usr/include/asm-generic/unistd.h";
    std::istringstream lines(program_output(command));
    std::map<std::string, std::string> defines;
    const std::regex define(R"(#define (__NR\w+) (\w+)\s*)");
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, define)) {
            defines[match[1]] = match[2];
        }
    }
    std::map<std::uint32_t, std::string> numbers;
    for (const auto& [name, value] : defines) {
        if (!name.starts_with("__NR_") || name == "__NR_syscalls") {
            continue;
        }
        std::string resolved = value;
        for (int hops = 0; hops < 4 && defines.contains(resolved); ++hops) {
            resolved = defines[resolved];
        }
        const auto number = static_cast<std::uint32_t>(std::stoul(resolved));
        EXPECT_FALSE(numbers.contains(number)) << number << " twice";
        numbers[number] = name.substr(5);
    }
    return numbers;
}

TEST(SyscallNames, AgreeWithTheInstalledKernelHeader) {
    const auto native = header_numbers("");
    EXPECT_EQ(native.size(), 307U);
    std::size_t checked = 0;
    for (const auto& [number, name] : native) {
        EXPECT_EQ(syscall_name(number), name) << number;
        ++checked;
    }
    // The 64-bit time calls of 32-bit systems come with the compat names.
    const auto compat = header_numbers("-D__SYSCALL_COMPAT");
    for (std::uint32_t number = 403; number <= 423; ++number) {
        const auto found = compat.find(number);
        EXPECT_EQ(syscall_name(number), found == compat.end() ? "UNKNOWN" : found->second) << number;
        checked += found == compat.end() ? 0 : 1;
    }
    EXPECT_EQ(checked, 327U);
    // Every other number up to the header's end is unassigned.
    for (std::uint32_t number = 0; number <= 450; ++number) {
        if (!native.contains(number) && !(number >= 403 && number <= 423)) {
            EXPECT_EQ(syscall_name(number), "UNKNOWN") << number;
        }
    }
}

/// What the assembler printed for one instruction: its text and encoding.
struct assembled_t {
    std::string text;
    std::uint32_t encoding = 0;
};

std::vector<assembled_t> assemble(const std::vector<std::string>& lines) {
    const std::filesystem::path assembler =
        first_existing({"/usr/bin/llvm-mc-14", "/usr/lib/llvm-22/bin/llvm-mc"});
    if (assembler.empty()) {
        ADD_FAILURE() << "no llvm-mc on this machine";
        return {};
    }
    const auto directory = create_temporary_directory("lumetra-ybrt-mc-%%%%-%%%%");
    const auto source = directory.path() / "x8.s";
    {
        std::ofstream out(source);
        for (const auto& line : lines) {
            out << line << "\n";
        }
    }
    std::istringstream output(
        program_output(assembler.string() + " -triple=aarch64 -show-encoding " + source.string()));
    const std::regex encoded(R"(\s*(.*?)\s*// encoding: \[0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+)\])");
    std::vector<assembled_t> result;
    std::string line;
    while (std::getline(output, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, encoded)) {
            continue;
        }
        std::uint32_t encoding = 0;
        for (int i = 0; i < 4; ++i) {
            encoding |= static_cast<std::uint32_t>(std::stoul(match[2 + i], nullptr, 16)) << (8 * i);
        }
        result.push_back({match[1], encoding});
    }
    EXPECT_EQ(result.size(), lines.size());
    return result;
}

/// The value of X8 after the instruction the assembler printed as `text`,
/// read from the text: the immediate it shows (with its shift), 512 for
/// moves whose value is not an immediate, `before` for other destinations.
std::uint64_t expected_x8(const std::string& text, std::uint64_t before) {
    // "<mnemonic> <destination>, <operand>[, <operand>][, lsl #<shift>]"
    std::istringstream in(text);
    std::string mnemonic;
    in >> mnemonic;
    std::vector<std::string> operands;
    std::string operand;
    while (std::getline(in >> std::ws, operand, ',')) {
        while (!operand.empty() && std::isspace(static_cast<unsigned char>(operand.back())) != 0) {
            operand.pop_back();
        }
        operands.push_back(operand);
    }
    if (operands.size() < 2) {
        ADD_FAILURE() << "unexpected assembler text: " << text;
        return before;
    }
    if (operands[0] != "x8" && operands[0] != "w8") {
        return before;
    }
    const bool w = operands[0] == "w8";
    std::string immediate;
    unsigned shift = 0;
    for (std::size_t i = 1; i < operands.size(); ++i) {
        if (operands[i].starts_with("#")) {
            immediate = operands[i].substr(1);
        } else if (operands[i].starts_with("lsl #")) {
            shift = static_cast<unsigned>(std::stoul(operands[i].substr(5)));
        }
    }
    if (mnemonic == "movk" || immediate.empty()) {
        return unknown_syscall_number;  // MOVK, and moves from SP, WSP or a register
    }
    std::uint64_t value = immediate.starts_with("-") ? static_cast<std::uint64_t>(std::stoll(immediate, nullptr, 0))
                                                     : std::stoull(immediate, nullptr, 0);
    if (mnemonic == "movz") {
        value <<= shift;
    } else if (mnemonic == "movn") {
        value = ~(value << shift);
    } else if (mnemonic != "mov" && mnemonic != "orr") {
        ADD_FAILURE() << "unexpected mnemonic: " << text;
    }
    return w ? value & 0xffffffffU : value;
}

TEST(SyscallTracker, X8FollowsEveryRecognisedFormAsTheAssemblerEncodesIt) {
    const std::vector<std::string> lines = {
        // MOVZ, each shift.
        "movz x8, #64", "movz x8, #0x1234, lsl #16", "movz x8, #0xffff, lsl #32", "movz x8, #1, lsl #48",
        "movz x8, #0, lsl #48", "movz w8, #221", "movz w8, #1, lsl #16", "movz w8, #0, lsl #16",
        // MOVN, each shift; MOVN X8, #0 sets every bit.
        "movn x8, #0", "movn x8, #5", "movn x8, #5, lsl #16", "movn x8, #5, lsl #32", "movn x8, #0xffff, lsl #48",
        "movn x8, #0, lsl #48", "movn w8, #0", "movn w8, #1, lsl #16", "movn w8, #0, lsl #16", "movn w8, #0xfffe",
        // ORR of bit-mask immediates, both widths, element sizes 2 to 64,
        // some of which a MOVZ or MOVN could also make.
        "orr x8, xzr, #0x5555555555555555", "orr x8, xzr, #0xfffffffffffffff0", "orr x8, xzr, #0xffff",
        "orr x8, xzr, #0x00ff00ff00ff00ff", "orr x8, xzr, #0x8000000000000000", "orr x8, xzr, #0x7fffffffffffffff",
        "orr x8, xzr, #0x0f0f0f0f0f0f0f0f", "orr x8, xzr, #0xffffffff00000000", "orr x8, xzr, #0x3",
        "orr x8, xzr, #0xffff0000ffff0000", "orr x8, xzr, #0x1111111111111111", "orr x8, xzr, #0xffffffffffff0000",
        "orr w8, wzr, #0xffff0000", "orr w8, wzr, #0x55555555", "orr w8, wzr, #0x1", "orr w8, wzr, #0xfffffffe",
        "orr w8, wzr, #0xff00ff00", "orr w8, wzr, #0xffff", "orr w8, wzr, #0x7fffffff", "orr w8, wzr, #0x0c0c0c0c",
        // Values that make the number unknown.
        "mov x8, sp", "mov w8, wsp", "mov x8, x3", "mov x8, xzr", "mov w8, w9", "mov w8, w30",
        "movk x8, #1", "movk x8, #7, lsl #16", "movk x8, #7, lsl #32", "movk x8, #7, lsl #48", "movk w8, #1",
        "movk w8, #2, lsl #16",
        // Other destinations leave X8 alone.
        "movz x9, #5", "movn w7, #1", "orr x9, xzr, #0x5555555555555555", "mov x9, sp", "movk x7, #1",
    };
    const auto assembled = assemble(lines);
    ASSERT_EQ(assembled.size(), lines.size());
    constexpr std::uint64_t before = 77;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i] + " -> " + assembled[i].text);
        syscall_tracker_t tracker(false);
        tracker.on_instruction(0, instruction(0xd28009a8));  // movz x8, #77
        ASSERT_EQ(tracker.x8_value(), before);
        tracker.on_instruction(1, instruction(assembled[i].encoding));
        EXPECT_EQ(tracker.x8_value(), expected_x8(assembled[i].text, before));
        EXPECT_EQ(x8_after_instruction(assembled[i].encoding, before), tracker.x8_value());
    }
}

TEST(SyscallTracker, ReservedAndUnallocatedFormsGiveAnUnknownNumber) {
    // Encodings no assembler makes: ORR W8 with N = 1, reserved bit-mask
    // patterns, and MOVZ/MOVN W8 with a shift of 32 or 48.
    const std::uint32_t cases[] = {
        0x324003e8,  // orr w8, wzr with N = 1
        0xb240ffe8,  // N = 1, imms all ones
        0xb200f7e8,  // N = 0, imms 0b111101: a 2-bit element of all ones
        0xb200ffe8,  // N = 0, imms all ones: no element size
        0x52c00008,  // movz w8, #0, lsl #32
        0x12e00008,  // movn w8, #0, lsl #48
    };
    for (const std::uint32_t encoding : cases) {
        SCOPED_TRACE(encoding);
        syscall_tracker_t tracker(false);
        tracker.on_instruction(0, instruction(0xd28009a8));  // movz x8, #77
        tracker.on_instruction(1, instruction(encoding));
        EXPECT_EQ(tracker.x8_value(), unknown_syscall_number);
    }
}

}  // namespace
}  // namespace corlith::ybrt::counters
