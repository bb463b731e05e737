/*
 * Checks the disassembler against llvm-objdump on compiled fixture libraries and against short
 * byte sequences encoded by hand. The helpers run the LLVM tools, turn their text into maps keyed
 * by section or address, and bring both sides to one spelling before they are compared. The
 * hand-made sequences cover what such a comparison leaves out: computed targets, bytes that do not
 * decode, missing modes and unknown triples. Targets are registered once per suite, ahead of its
 * tests, because creating a disassembler depends on it.
 */
#include "elfdwarf/disassembler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/assertion.h"
#include "elfdwarf/image_file.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;

class disassembler_test : public ::testing::Test {
protected:
    // The parameterised suite inherits this, so registration runs again for it and has to tolerate
    // being repeated.
    static void SetUpTestSuite() { register_disassembly_targets(); }
};

// Blanks collapsed, symbol comments ("<name+0x10>") and trailing comments
// ("# ...", "@ ...", "// ...") removed.
std::string normalise(std::string text) {
    static const std::regex symbol_comment("<[^<>]*>");
    // The marker needs a blank on both sides, so an immediate such as "#1" is kept.
    static const std::regex trailing_comment("\\s(#|@|//)\\s.*$");
    static const std::regex blanks("\\s+");
    text = std::regex_replace(text, symbol_comment, "");
    text = std::regex_replace(text, trailing_comment, "");
    // Runs after the removals to close the gaps they leave: "callq", a tab and "0x1025 <f+0x5>"
    // become "callq 0x1025" once the ends are trimmed.
    text = std::regex_replace(text, blanks, " ");
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    // Text with nothing but blanks has no first character to cut from and gives an empty string.
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (const int v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes;
}

// The bytes pointer of each result points into the vector passed in. Tests that pass a temporary
// may read text, length and target afterwards, but not that pointer.
std::vector<disassembled_instruction_t> disassemble_all(disassembler_t& dis, const std::vector<std::uint8_t>& bytes,
                                                        std::uint64_t address, unsigned mode) {
    auto cursor = make_disassembly_cursor(dis, bytes.data(), bytes.size(), address, mode);
    std::vector<disassembled_instruction_t> result;
    while (auto inst = next_instruction(cursor)) {
        result.push_back(*inst);
    }
    return result;
}

struct objdump_line_t {
    std::uint64_t address = 0;
    std::string text;
};

// The lines of `llvm-objdump-22 -d --no-show-raw-insn` per section.
std::map<std::string, std::vector<objdump_line_t>> objdump_sections(const std::filesystem::path& image) {
    const std::string output = run_command("llvm-objdump-22 -d --no-show-raw-insn " + image.string());
    std::map<std::string, std::vector<objdump_line_t>> sections;
    // Null until the first section heading, which makes the lines above it fall away. Later
    // insertions do not invalidate it, since std::map keeps its elements in place.
    std::vector<objdump_line_t>* current = nullptr;
    static const std::regex section_line("^Disassembly of section (.*):$");
    // The colon has to follow the hex digits directly, so a symbol heading such as
    // "0000000000001000 <f>:" does not match.
    static const std::regex instruction_line("^\\s*([0-9a-f]+):\\s*(.*)$");
    std::istringstream in(output);
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, match, section_line)) {
            current = &sections[match.str(1)];
        } else if (current != nullptr && std::regex_match(line, match, instruction_line)) {
            current->push_back({std::stoull(match.str(1), nullptr, 16), match.str(2)});
        }
    }
    return sections;
}

// The instruction-set mapping symbols ($a: A32, $t: T32) of an AArch32
// image by address.
std::map<std::uint64_t, unsigned> arm_mapping_symbols(const std::filesystem::path& image) {
    std::map<std::uint64_t, unsigned> modes;
    std::istringstream in(run_command("llvm-nm-22 --special-syms " + image.string()));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        // A line without an address, as for an undefined symbol, has too few fields and is
        // skipped. Testing the prefix also accepts names with a suffix such as "$t.1", while data
        // symbols ($d) are left out.
        if (fields >> address >> type >> name && (name.starts_with("$a") || name.starts_with("$t"))) {
            modes[std::stoull(address, nullptr, 16)] = name[1] == 't' ? 1 : 0;
        }
    }
    return modes;
}

// The mode of the last mapping symbol at or below `address` (T32 when none).
unsigned mode_at(const std::map<std::uint64_t, unsigned>& modes, std::uint64_t address) {
    // upper_bound finds the first symbol above the address, and the one before it applies. With
    // A32 at 0x100 and T32 at 0x200, the address 0x1ff gives 0, 0x200 gives 1, and 0x80 gives 1
    // because no symbol precedes it.
    auto it = modes.upper_bound(address);
    return it == modes.begin() ? 1 : std::prev(it)->second;
}

struct fixture_case_t {
    // Names the fixture library and also ends the test name, so it must consist of characters that
    // GoogleTest allows there.
    std::string name;
    std::string target;
    std::string flags;
    std::string triple;
    // 0 decodes every line in mode 0. Any other value is not used as the mode itself but has it
    // looked up for each line from the mapping symbols.
    unsigned mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for it.
void PrintTo(const fixture_case_t& c, std::ostream* out) {
    *out << c.name;
}

class disassembler_fixture_test : public disassembler_test, public ::testing::WithParamInterface<fixture_case_t> {};

// Every line gets a cursor of its own at the address objdump gives, so one wrong length cannot
// shift the lines after it.
TEST_P(disassembler_fixture_test, every_instruction_matches_llvm_objdump) {
    const fixture_case_t& c = GetParam();
    const auto path = fixtures_t::get().shared_object(c.name, c.target, c.flags);
    auto dis = create_disassembler(c.triple, {}, false);
    ASSERT_NE(dis, nullptr);
    const auto image = open_image_file(path);
    const auto sections = objdump_sections(path);
    const auto mapping_symbols = arm_mapping_symbols(path);
    static const std::regex data_directive("(^|\\s)\\.(word|short|byte|long|quad)\\b");
    ASSERT_TRUE(sections.contains(".text"));
    std::size_t compared = 0;
    for (const auto& section : image.image.object->sections()) {
        auto name = section.getName();
        ASSERT_TRUE(static_cast<bool>(name));
        const auto found = sections.find(name->str());
        // Sections that objdump printed nothing for hold no code to compare.
        if (found == sections.end()) {
            continue;
        }
        auto contents = section.getContents();
        ASSERT_TRUE(static_cast<bool>(contents));
        const std::uint64_t base = section.getAddress();
        const std::uint64_t end = base + section.getSize();
        const auto& lines = found->second;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const objdump_line_t& line = lines[i];
            // Lines that objdump shows as data or could not decode have no instruction to compare
            // with.
            if (line.text.empty() || line.text.find("<unknown>") != std::string::npos ||
                std::regex_search(line.text, data_directive)) {
                continue;
            }
            const unsigned mode = c.mode == 0 ? 0 : mode_at(mapping_symbols, line.address);
            // The distance to the next line is the expected length, for example 4 for lines at
            // 0x1000 and 0x1004. The next line counts even if it is one that gets skipped, and the
            // last line runs to the end of the section.
            const std::uint64_t next = i + 1 < lines.size() ? lines[i + 1].address : end;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents->data()) + (line.address - base);
            // The cursor receives the whole rest of the section, so the length it reports is the
            // decoder's own finding and not a limit set here.
            auto cursor = make_disassembly_cursor(*dis, bytes, end - line.address, line.address, mode);
            const auto inst = next_instruction(cursor);
            ASSERT_TRUE(inst.has_value()) << std::hex << line.address;
            EXPECT_TRUE(inst->valid) << std::hex << line.address << " " << line.text;
            EXPECT_EQ(inst->length, next - line.address) << std::hex << line.address << " " << line.text;
            EXPECT_EQ(normalise(inst->text), normalise(line.text)) << std::hex << line.address;
            ++compared;
        }
    }
    // Guards against a pass in which nearly every line was skipped.
    EXPECT_GT(compared, 20U);
}

// The arm and thumb cases share target and triple and differ in the compiler flag and the mode, so
// one kind of disassembler is tried in both of its modes.
INSTANTIATE_TEST_SUITE_P(
    fixtures, disassembler_fixture_test,
    ::testing::Values(fixture_case_t{"a64", "aarch64-linux-gnu", "", "aarch64-linux-gnu", 0},
                      fixture_case_t{"x86", "x86_64-linux-gnu", "", "x86_64-linux-gnu", 0},
                      fixture_case_t{"arm", "armv7a-linux-gnueabihf", "-marm", "armv7a-linux-gnueabihf", 0},
                      fixture_case_t{"thumb", "armv7a-linux-gnueabihf", "-mthumb", "armv7a-linux-gnueabihf", 1}),
    [](const ::testing::TestParamInfo<fixture_case_t>& info) { return info.param.name; });

TEST_F(disassembler_test, x86_relative_call_targets_count_from_the_next_instruction) {
    auto dis = create_disassembler("x86_64-linux-gnu", {}, false);
    ASSERT_NE(dis, nullptr);
    // call rel32 (e8) at 0x1000 with rel32 = 0x20: target 0x1025.
    const auto call = bytes_of({0xe8, 0x20, 0x00, 0x00, 0x00});
    const auto insts = disassemble_all(*dis, call, 0x1000, 0);
    ASSERT_EQ(insts.size(), 1U);
    EXPECT_TRUE(insts[0].has_target);
    EXPECT_EQ(insts[0].target, 0x1025U);
    // The printed address and the computed target come from separate LLVM calls, so both are
    // checked.
    EXPECT_EQ(normalise(insts[0].text), "callq 0x1025");
    // A backwards call: rel32 = -0x10.
    const auto back = bytes_of({0xe8, 0xf0, 0xff, 0xff, 0xff});
    EXPECT_EQ(disassemble_all(*dis, back, 0x2000, 0).at(0).target, 0x2000U + 5 - 0x10);
}

TEST_F(disassembler_test, aarch64_branch_and_link_has_its_target) {
    auto dis = create_disassembler("aarch64-linux-gnu", {}, false);
    ASSERT_NE(dis, nullptr);
    // bl #+0x40 (imm26 = 0x10) at 0x4000; bl #-8 at 0x5000.
    const auto forward = disassemble_all(*dis, bytes_of({0x10, 0x00, 0x00, 0x94}), 0x4000, 0);
    ASSERT_EQ(forward.size(), 1U);
    EXPECT_TRUE(forward[0].has_target);
    EXPECT_EQ(forward[0].target, 0x4040U);
    EXPECT_EQ(normalise(forward[0].text), "bl 0x4040");
    // The word is 0x97fffffe, whose low 26 bits are -2. Counted in 4-byte units from the
    // instruction itself, that is 0x5000 - 8 = 0x4ff8.
    const auto backward = disassemble_all(*dis, bytes_of({0xfe, 0xff, 0xff, 0x97}), 0x5000, 0);
    EXPECT_EQ(backward.at(0).target, 0x4ff8U);
    // A plain add has none.
    const auto add = disassemble_all(*dis, bytes_of({0x00, 0x04, 0x00, 0x91}), 0x10, 0);
    EXPECT_FALSE(add.at(0).has_target);
    EXPECT_EQ(add.at(0).target, 0U);
}

TEST_F(disassembler_test, incomplete_trailing_bytes_become_invalid_instructions) {
    auto a64 = create_disassembler("aarch64-linux-gnu", {}, false);
    ASSERT_NE(a64, nullptr);
    // A complete 4-byte nop followed by half an instruction.
    const auto bytes = bytes_of({0x1f, 0x20, 0x03, 0xd5, 0xaa, 0xbb});
    const auto insts = disassemble_all(*a64, bytes, 0x100, 0);
    ASSERT_GE(insts.size(), 2U);
    EXPECT_TRUE(insts[0].valid);
    EXPECT_EQ(normalise(insts[0].text), "nop");
    std::uint64_t covered = 0;
    // The two leftover bytes may come back as one piece or as two. Either way the pieces have to
    // follow each other without a gap and add up to 2.
    for (std::size_t i = 1; i < insts.size(); ++i) {
        EXPECT_FALSE(insts[i].valid);
        EXPECT_TRUE(insts[i].text.empty());
        EXPECT_FALSE(insts[i].has_target);
        EXPECT_EQ(insts[i].bytes, bytes.data() + 4 + covered);
        covered += insts[i].length;
    }
    EXPECT_EQ(covered, 2U);

    auto x86 = create_disassembler("x86_64-linux-gnu", {}, false);
    ASSERT_NE(x86, nullptr);
    // 0x0f starts a longer x86 opcode, so on its own at the end it cannot be decoded.
    const auto x86_bytes = bytes_of({0x90, 0x0f});
    const auto x86_insts = disassemble_all(*x86, x86_bytes, 0, 0);
    ASSERT_EQ(x86_insts.size(), 2U);
    EXPECT_EQ(normalise(x86_insts[0].text), "nop");
    EXPECT_FALSE(x86_insts[1].valid);
    EXPECT_EQ(x86_insts[1].length, 1U);
    // An empty range ends the walk at the first step, without a decoder call.
    EXPECT_EQ(disassemble_all(*x86, {}, 0, 0).size(), 0U);
}

TEST_F(disassembler_test, aarch32_modes) {
    const auto a32_nop = bytes_of({0x00, 0xf0, 0x20, 0xe3});
    const auto t32_nop = bytes_of({0x00, 0xbf});
    // One triple starts out in T32 and the other in A32, yet the mode numbers must mean the same
    // for both.
    for (const char* triple : {"thumbv7-linux-gnueabihf", "armv7a-linux-gnueabihf"}) {
        auto dis = create_disassembler(triple, {}, false);
        ASSERT_NE(dis, nullptr) << triple;
        EXPECT_TRUE(dis->has_mode(0));
        EXPECT_TRUE(dis->has_mode(1));
        EXPECT_EQ(normalise(disassemble_all(*dis, a32_nop, 0, 0).at(0).text), "nop") << triple;
        const auto t32 = disassemble_all(*dis, t32_nop, 0, 1);
        ASSERT_EQ(t32.size(), 1U);
        EXPECT_EQ(t32[0].length, 2U);
        EXPECT_EQ(normalise(t32[0].text), "nop") << triple;
    }
    auto m_profile = create_disassembler("thumbv7m-none-eabi", {}, false);
    ASSERT_NE(m_profile, nullptr);
    EXPECT_FALSE(m_profile->has_mode(0));
    EXPECT_TRUE(m_profile->has_mode(1));
    EXPECT_EQ(normalise(disassemble_all(*m_profile, t32_nop, 0, 1).at(0).text), "nop");
    // Caught by hand because the message is checked as well. Mode 0 is within range, so the
    // failure has to come from the check of the empty table entry, whose condition text is matched
    // here.
    try {
        (void)make_disassembly_cursor(*m_profile, a32_nop.data(), a32_nop.size(), 0, 0);
        ADD_FAILURE() << "mode 0 of an M-profile disassembler";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("disassembler != nullptr"), std::string::npos) << e.what();
    }
    auto x86 = create_disassembler("x86_64-linux-gnu", {}, false);
    EXPECT_FALSE(x86->has_mode(1));
}

TEST_F(disassembler_test, unknown_triples_give_no_disassembler) {
    // A well-formed triple is not enough; its target must also be registered.
    EXPECT_EQ(create_disassembler("riscv64-linux-gnu", {}, false), nullptr);
    EXPECT_EQ(create_disassembler("not-a-triple", {}, false), nullptr);
}

TEST_F(disassembler_test, aarch64_decodes_current_extensions_without_features) {
    // No features are requested, so the extensions below can come only from what
    // create_disassembler adds for AArch64.
    auto dis = create_disassembler("aarch64-linux-gnu", {}, false);
    ASSERT_NE(dis, nullptr);
    struct case_t {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    for (const case_t& c : std::vector<case_t>{
             {bytes_of({0x7f, 0x47, 0x03, 0xd5}), "smstart"},
             {bytes_of({0x20, 0xb0, 0x22, 0x45}), "luti2 z0.b, { z1.b }, z2[0]"},
             {bytes_of({0x20, 0x80, 0x4e, 0x65}), "famax z0.h, p0/m, z0.h, z1.h"},
         }) {
        const auto insts = disassemble_all(*dis, c.bytes, 0, 0);
        ASSERT_EQ(insts.size(), 1U) << c.text;
        EXPECT_TRUE(insts[0].valid) << c.text;
        EXPECT_EQ(normalise(insts[0].text), c.text);
    }
}

TEST_F(disassembler_test, creating_aarch64_disassemblers_writes_nothing_on_stderr) {
    // mkstemp replaces the X characters in place, which is why it is given the string's own
    // writable buffer.
    std::string path = (std::filesystem::temp_directory_path() / "disassembler-stderr-XXXXXX").string();
    const int capture = ::mkstemp(path.data());
    ASSERT_GE(capture, 0);
    // Anything still buffered must reach the real standard error before the descriptor is
    // redirected.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::dup2(capture, 2);
    // Results are gathered and asserted after the restore; an assertion that returned from inside
    // the loop would leave the descriptor redirected.
    bool created = true;
    // The second list includes a name LLVM does not know, which has to be filtered out to keep the
    // capture empty.
    for (const auto& features : std::vector<std::vector<std::string>>{{}, {"+tme", "+neon", "+no-such-feature"}}) {
        for (const char* triple : {"aarch64-linux-gnu", "aarch64_be-linux-gnu", "aarch64--"}) {
            created = created && create_disassembler(triple, features, false) != nullptr;
        }
    }
    // Flushed while the redirection still holds, so that buffered output lands in the capture
    // file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(capture);
    std::ifstream in(path);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    EXPECT_TRUE(created);
    EXPECT_EQ(written, "");
}

TEST_F(disassembler_test, the_feature_list_has_every_name_once) {
    const auto& features = aarch64_disassembler_features();
    EXPECT_EQ(features.size(), 106U);
    // A set drops duplicates, so an equal count proves that the names are distinct.
    EXPECT_EQ(std::set<std::string>(features.begin(), features.end()).size(), 106U);
    EXPECT_EQ(features.front(), "+v9.5a");
    EXPECT_EQ(features.back(), "+xs");
}

TEST_F(disassembler_test, version_text_is_the_analysers) {
    // Both names are qualified, since inside this namespace the plain name would find the nearer
    // function first.
    EXPECT_EQ(elfdwarf::version_text(), corlith::version_text());
    EXPECT_TRUE(elfdwarf::version_text().starts_with("v"));
}

}  // namespace
}  // namespace corlith::elfdwarf
