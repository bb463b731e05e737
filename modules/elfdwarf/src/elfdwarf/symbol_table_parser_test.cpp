/*
 * Checks the parser in two ways: against short handwritten listings with known tables or error
 * texts, and against real nm output for two architectures. For the latter, split_nm reads the same
 * listing by column position instead of by pattern, and the two tables must agree. Inputs go
 * through files in a temporary directory, because the parser takes a path.
 */
#include "elfdwarf/symbol_table_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;

class symbol_table_parser_test : public ::testing::Test {
protected:
    // The counter gives each call its own file name, so a test can parse several texts without one
    // overwriting another.
    symbol_table_t parse_text(const std::string& text) {
        const std::filesystem::path file = dir_.path() / ("table" + std::to_string(count_++) + ".txt");
        testing::write_text(file, text);
        return parse_symbol_table_file(file);
    }
    // An empty result means that the text parsed without an exception, which lets a test compare
    // with "" to require success.
    std::string error_of(const std::string& text) {
        try {
            (void)parse_text(text);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    temporary_directory_t dir_{create_temporary_directory("symbol-table-test-%%%%-%%%%")};
    int count_ = 0;
};

TEST_F(symbol_table_parser_test, lines_and_strength) {
    const symbol_table_t table = parse_text(
        "0000000000001000 T main\n"
        "                 U printf\n"
        "0000000000002000 W weak_then_strong\n"
        "0000000000002000 T strong_after_weak\n"
        "0000000000003000 T first_strong\n"
        "0000000000003000 t second_strong\n"
        "0000000000004000 T strong_then_weak\n"
        "0000000000004000 w weak_after_strong\n"
        "0000000000005000 Tt two_letters\n"
        "0000000000006000\tT\ttabs\n"
        "00000000000007ff t name with blanks\n"
        "0000000000008000 T carriage\r\n"
        "   8100 d padded\n"
        "ABCDEF T upper\n"
        "\n"
        "0000000000009000 T last_without_newline");
    // Four of the input lines leave no entry: the one with no address, the one with a two-letter
    // type, the one separated by tabs and the empty one. The carriage return stays part of its
    // name, as std::getline strips only the newline.
    const symbol_table_t expected = {
        {0x1000, {"main", true}},
        {0x2000, {"strong_after_weak", true}},
        {0x3000, {"first_strong", true}},
        {0x4000, {"strong_then_weak", true}},
        {0x7ff, {"name with blanks", true}},
        {0x8000, {"carriage\r", true}},
        {0x8100, {"padded", true}},
        {0xabcdef, {"upper", true}},
        {0x9000, {"last_without_newline", true}},
    };
    EXPECT_EQ(table, expected);
    // Only W and w count as weak, so a V symbol is strong and displaces the W entry at the same
    // address.
    EXPECT_EQ(parse_text("0000000000001000 W w\n0000000000001000 V v\n").at(0x1000),
              (symbol_table_entry_t{"v", true}));
    EXPECT_EQ(parse_text("0000000000001000 w w\n").at(0x1000), (symbol_table_entry_t{"w", false}));
}

TEST_F(symbol_table_parser_test, malformed_addresses_fail_the_file) {
    struct case_t {
        std::string line;
        std::string error;
    };
    // In the second case the address group takes "1000 " with one of the two blanks, as the
    // pattern needs just one before the type. The conversion then stops at that blank, short of
    // the end of the field, as it does in the middle of "0000 1000".
    for (const case_t& c : std::vector<case_t>{
             {"0000 1000 T split", "Symbol table file contains an address that is incorrectly formatted."},
             {"1000  T two_blanks", "Symbol table file contains an address that is incorrectly formatted."},
             {"10000000000000000 T seventeen", "stoull argument out of range"},
             {"\t T tab_only", "invalid stoull argument"},
         }) {
        // A good line comes first, so the case also shows that one bad address loses the entries
        // already read.
        EXPECT_EQ(error_of("0000000000001000 T fine\n" + c.line + "\n"), c.error) << c.line;
    }
    // The largest 64-bit value is still in range: before its last digit the value equals the
    // overflow limit and does not exceed it.
    EXPECT_EQ(error_of("ffffffffffffffff T max\n"), "");
}

TEST_F(symbol_table_parser_test, a_missing_file_fails) {
    EXPECT_THROW((void)parse_symbol_table_file(dir_.path() / "missing.txt"), std::runtime_error);
}

// An independent reading of `nm -n` output: fixed columns, undefined symbols
// (blank address) left out, the first of equal strength kept.
symbol_table_t split_nm(const std::string& output) {
    symbol_table_t table;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == ' ') {
            continue;
        }
        const std::size_t blank = line.find(' ');
        const std::uint64_t address = std::stoull(line.substr(0, blank), nullptr, 16);
        // With "0000000000001000 T main" the blank is at 16, the type at 17 and the name starts at
        // 19.
        const char type = line[blank + 1];
        const std::string name = line.substr(blank + 3);
        const bool strong = type != 'W' && type != 'w';
        const auto [it, inserted] = table.try_emplace(address, symbol_table_entry_t{name, strong});
        if (!inserted && strong && !it->second.strong) {
            it->second = {name, strong};
        }
    }
    return table;
}

TEST_F(symbol_table_parser_test, nm_listings_of_the_fixtures) {
    auto& fixtures = fixtures_t::get();
    struct case_t {
        std::string target;
        std::string nm;
    };
    for (const case_t& c : std::vector<case_t>{{"x86_64-linux-gnu", "nm -n"}, {"aarch64-linux-gnu", "llvm-nm-22 -n"}}) {
        const auto image = fixtures.shared_object(c.target == "x86_64-linux-gnu" ? "x86" : "a64", c.target);
        const std::string listing = run_command(c.nm + " " + image.string());
        // Makes sure the listing has an undefined symbol, without which the check that ext_one is
        // left out would prove nothing.
        ASSERT_NE(listing.find(" U ext_one"), std::string::npos) << listing;
        const symbol_table_t expected = split_nm(listing);
        // Two empty tables would compare equal, so the expected one must have some content first.
        ASSERT_GT(expected.size(), 3U);
        const std::filesystem::path file = dir_.path() / (c.target + ".nm");
        testing::write_text(file, listing);
        const symbol_table_t table = parse_symbol_table_file(file);
        EXPECT_EQ(table, expected) << listing;
        bool has_exported = false;
        for (const auto& [address, entry] : table) {
            has_exported = has_exported || entry.name == "exported";
            EXPECT_NE(entry.name, "ext_one");
        }
        EXPECT_TRUE(has_exported);
    }
}

}  // namespace
}  // namespace corlith::elfdwarf
