/*
 * Checks how a list of symbols and call-frame entries is turned into functions with a start, a
 * size, aliases and a covering entry. The fixture builds an ELF image from YAML, makes symbol
 * records that agree with its sections, and records what the walk hands to its callbacks. One
 * table of cases serves two tests: the first compares a whole walk with the expected functions,
 * the second cuts the same walk at reported positions and expects the joined pieces to be equal to
 * it. The remaining tests cover the counting of same-address runs and the refusal of records that
 * disagree on their file offset.
 */
#include "elfdwarf/detail/extractor_utils.h"

#include <gtest/gtest.h>

#include <map>

#include <llvm/Object/ELFObjectFile.h>

#include "modules/elfdwarf/src/testing/yaml_images.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::yaml_image;

// .text covers 0x1000 up to 0x4000 and .other covers 0x5000 up to 0x5100. The hole between them is
// used on purpose: an entry at 0x4800 lies in no section.
constexpr const char* two_sections = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_EXEC
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Size: 0x3000
  - Name: .other
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x5000
    AddressAlign: 0x10
    Size: 0x100
)";

// Owned copy of what one emit callback receives, so that results can be compared and printed after
// the walk has ended.
struct emitted_t {
    std::string name;
    std::uint64_t address;
    std::uint64_t size;
    std::vector<std::string> aliases;
    std::optional<std::uint64_t> fde_start;

    friend bool operator==(const emitted_t&, const emitted_t&) = default;
};

// GoogleTest finds this operator by argument lookup and prints readable functions when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const emitted_t& e) {
    out << e.name << "@0x" << std::hex << e.address << "+0x" << e.size << " aliases=" << e.aliases.size();
    if (e.fde_start) {
        out << " fde=0x" << *e.fde_start;
    }
    return out;
}

fde_record_t fde(std::uint64_t start, std::uint64_t size) {
    fde_record_t record;
    record.start_address = start;
    record.size = size;
    return record;
}

struct decided_case_t {
    const char* name;
    std::vector<symbol_record_t> symbols;
    std::vector<fde_record_t> fdes;
    std::vector<emitted_t> expected;
};

class extents_test : public ::testing::Test {
protected:
    // The image is stored in the fixture because LLVM's section references point into the object
    // file. A failed assertion here keeps the test body from running with the wrong sections.
    void SetUp() override {
        image_ = open_image_file(yaml_image("extents.elf", two_sections));
        sections_ = get_valid_sections(image_->image, false);
        ASSERT_EQ(sections_.size(), 2U);
    }

    // Section ranges are half open, so 0x4000 is already outside .text. An address in no section
    // throws, which makes a mistyped test address visible at once.
    const section_record_t& section_at(std::uint64_t address) const {
        for (const auto& [index, section] : sections_) {
            if (section.section.getAddress() <= address &&
                address < section.section.getAddress() + section.section.getSize()) {
                return section;
            }
        }
        throw std::runtime_error("no section");
    }

    // Builds a record whose address, section offset and file offset agree: address 0x1040 in .text
    // gives section offset 0x40, and the file offset is that plus where .text starts in the file.
    // The address must lie in one of the two sections.
    symbol_record_t symbol(std::string name, std::uint64_t address, std::uint64_t size, bool label = false) const {
        const section_record_t& section = section_at(address);
        symbol_record_t record{section, name, name, address, size};
        record.section_offset = address - section.section.getAddress();
        record.file_offset = record.section_offset + llvm::object::ELFSectionRef(section.section).getOffset();
        record.type = label ? 0 : 5;
        record.is_label = label;
        return record;
    }

    std::vector<emitted_t> run(const std::vector<symbol_record_t>& symbols, const std::vector<fde_record_t>& fdes,
                               std::size_t* runs = nullptr) const {
        // A default start position and a stop at the symbol count make this the walk over all
        // symbols.
        return run_between(symbols, fdes, {}, symbols.size(), nullptr, runs);
    }

    // Walks from a saved position up to the symbol index `stop`. The optional outputs receive the
    // position of each run and the number of runs.
    std::vector<emitted_t> run_between(const std::vector<symbol_record_t>& symbols,
                                       const std::vector<fde_record_t>& fdes, const extent_position_t& start,
                                       std::size_t stop, std::vector<extent_position_t>* positions = nullptr,
                                       std::size_t* runs = nullptr) const {
        std::vector<emitted_t> out;
        std::size_t count = 0;
        // The first callback gets an emitted function, the second is called once per run, and the
        // third gets a position from which a later walk can resume.
        process_function_extents_between(
            symbols, fdes, sections_, start, stop,
            [&](const symbol_record_t& record, std::uint64_t size, std::vector<symbol_names_t> aliases,
                const fde_record_t* fde) {
                emitted_t e{record.name, record.address, size, {}, std::nullopt};
                for (const auto& alias : aliases) {
                    e.aliases.push_back(alias.name);
                }
                // A null entry means that no call-frame entry belongs to the function, which is
                // kept apart here from an entry that has a start address.
                if (fde != nullptr) {
                    e.fde_start = fde->start_address;
                }
                out.push_back(e);
            },
            [&count] { ++count; },
            [positions](const extent_position_t& at) {
                if (positions != nullptr) {
                    positions->push_back(at);
                }
            });
        if (runs != nullptr) {
            *runs = count;
        }
        return out;
    }

    // Cases shared by both table tests. For instance, f at 0x1000 with size 0 and g at 0x1040 give
    // f a size of 0x40, while a lone f at 0x3f00 runs to the section end at 0x4000 and gets 0x100.
    // They are built per call because the symbols need the sections loaded in SetUp.
    std::vector<decided_case_t> decided_cases() const {
        return {
            {"a label inside a function is absorbed",
             {symbol("f", 0x1000, 16), symbol("inner", 0x1008, 0, true), symbol("g", 0x1100, 8)},
             {},
             {{"f", 0x1000, 16, {}, {}}, {"g", 0x1100, 8, {}, {}}}},
            {"the larger of two records at one address names the function",
             {symbol("a", 0x1000, 8), symbol("b", 0x1000, 32)},
             {},
             {{"b", 0x1000, 32, {"a"}, {}}}},
            {"size 0 reaches the next symbol",
             {symbol("f", 0x1000, 0), symbol("g", 0x1040, 0x10)},
             {},
             {{"f", 0x1000, 0x40, {}, {}}, {"g", 0x1040, 0x10, {}, {}}}},
            {"size 0 as the last symbol reaches the section end", {symbol("f", 0x3f00, 0)}, {}, {{"f", 0x3f00, 0x100, {}, {}}}},
            {"a covering call-frame entry bounds the size",
             {symbol("f", 0x1000, 0x100)},
             {fde(0x1000, 0x80)},
             {{"f", 0x1000, 0x80, {}, 0x1000}}},
            {"a symbol inside an earlier function is dropped",
             {symbol("f", 0x1000, 0x100), symbol("inner", 0x1010, 0x20)},
             {},
             {{"f", 0x1000, 0x100, {}, {}}}},
            {"code with only a call-frame entry becomes a pseudo function",
             {symbol("f", 0x1000, 0x10), symbol("g", 0x3000, 0x10)},
             {fde(0x2000, 0x40)},
             {{"f", 0x1000, 0x10, {}, {}},
              {"Unknown symbol @ 0x00002000", 0x2000, 0x40, {}, 0x2000},
              {"g", 0x3000, 0x10, {}, {}}}},
            {"a call-frame entry in no valid section gives nothing",
             {symbol("f", 0x1000, 0x10), symbol("g", 0x5000, 0x10)},
             {fde(0x4800, 0x10)},
             {{"f", 0x1000, 0x10, {}, {}}, {"g", 0x5000, 0x10, {}, {}}}},
            {"a size-0 symbol takes the length of the entry that starts at it",
             {symbol("f", 0x1000, 0), symbol("g", 0x1200, 4)},
             {fde(0x1000, 0x30)},
             {{"f", 0x1000, 0x30, {}, 0x1000}, {"g", 0x1200, 4, {}, {}}}},
            {"call-frame-only code between several runs, one of them dropped",
             {symbol("f", 0x1000, 0x10), symbol("g", 0x1800, 0x10), symbol("inner", 0x1808, 4),
              symbol("h", 0x3000, 0x10)},
             {fde(0x1400, 0x20), fde(0x2000, 0x40), fde(0x2800, 0x10)},
             {{"f", 0x1000, 0x10, {}, {}},
              {"Unknown symbol @ 0x00001400", 0x1400, 0x20, {}, 0x1400},
              {"g", 0x1800, 0x10, {}, {}},
              {"Unknown symbol @ 0x00002000", 0x2000, 0x40, {}, 0x2000},
              {"Unknown symbol @ 0x00002800", 0x2800, 0x10, {}, 0x2800},
              {"h", 0x3000, 0x10, {}, {}}}},
            {"entries after the last function give nothing", {symbol("f", 0x1000, 0x10)}, {fde(0x2000, 0x10)}, {{"f", 0x1000, 0x10, {}, {}}}},
        };
    }

    // Declared before `sections_`, so it is destroyed after the records that refer to it.
    std::optional<mapped_image_file_t> image_;
    valid_sections_t sections_;
};

TEST_F(extents_test, decided_functions) {
    for (const decided_case_t& c : decided_cases()) {
        SCOPED_TRACE(c.name);
        // EXPECT instead of ASSERT lets the remaining cases run after one has failed.
        EXPECT_EQ(run(c.symbols, c.fdes), c.expected);
    }
}

TEST_F(extents_test, walks_resumed_at_any_run_emit_what_the_whole_walk_emits) {
    for (const decided_case_t& c : decided_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<extent_position_t> positions;
        const std::vector<emitted_t> whole = run_between(c.symbols, c.fdes, {}, c.symbols.size(), &positions);
        // The pieces are compared with `whole` below, so it must be right before those comparisons
        // mean anything.
        ASSERT_EQ(whole, c.expected);
        ASSERT_FALSE(positions.empty());
        EXPECT_EQ(positions.front(), extent_position_t{});
        // Strictly rising starts ensure that two neighbouring positions enclose at least one
        // symbol.
        for (std::size_t i = 1; i < positions.size(); ++i) {
            EXPECT_LT(positions[i - 1].begin, positions[i].begin);
        }
        // Cut at every run: the two halves give the whole, in order; and
        // the runs one at a time give it too.
        for (const extent_position_t& cut : positions) {
            SCOPED_TRACE(cut.begin);
            // The stop index is exclusive: the run that begins at the cut belongs to the second
            // half alone.
            std::vector<emitted_t> halves = run_between(c.symbols, c.fdes, {}, cut.begin);
            // Resumes from the position exactly as the whole walk reported it, not from one
            // rebuilt out of the symbol index.
            const std::vector<emitted_t> second = run_between(c.symbols, c.fdes, cut, c.symbols.size());
            halves.insert(halves.end(), second.begin(), second.end());
            EXPECT_EQ(halves, whole);
        }
        std::vector<emitted_t> pieces;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // Each piece stops where the next run begins; the last has no successor and stops at
            // the end of the symbols.
            const std::size_t stop = i + 1 < positions.size() ? positions[i + 1].begin : c.symbols.size();
            const std::vector<emitted_t> piece = run_between(c.symbols, c.fdes, positions[i], stop);
            pieces.insert(pieces.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(pieces, whole);
    }
}

TEST_F(extents_test, one_step_per_same_address_run) {
    std::size_t runs = 0;
    (void)run({symbol("a", 0x1000, 8), symbol("b", 0x1000, 8), symbol("d", 0x1020, 4), symbol("c", 0x1100, 8)},
              {}, &runs);
    // a and b share 0x1000 and form one run, d and c are one run each, so four symbols give three.
    EXPECT_EQ(runs, 3U);
}

TEST_F(extents_test, records_at_one_address_with_other_file_offsets_overlap) {
    symbol_record_t a = symbol("a", 0x1000, 8);
    symbol_record_t b = symbol("b", 0x1000, 8);
    // The address stays the same while the file offset moves, so the two records can no longer be
    // aliases of one function.
    b.file_offset += 0x100;
    try {
        (void)run({a, b}, {});
        // FAIL records the failure and returns from the test, so a walk that does not throw is
        // reported here.
        FAIL() << "no assertion";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Overlapping functions a vs b"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
