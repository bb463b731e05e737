#include "data-source/linux/kallsyms_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/recording_log_sink.h"

namespace corlith::ds::lnx {
namespace {

std::vector<kallsyms_entry_t> parse_all(std::string_view text) {
    std::vector<kallsyms_entry_t> entries;
    while (auto result = parse_kallsyms(text)) {
        entries.push_back(std::move(result->entry));
        text = result->rest;
    }
    return entries;
}

std::optional<kallsyms_entry_t> parse_one(std::string_view line) {
    auto entries = parse_all(line);
    if (entries.empty()) {
        return std::nullopt;
    }
    EXPECT_EQ(entries.size(), 1U);
    return entries.front();
}

TEST(kallsyms_parser, line_table) {
    struct case_t {
        std::string line;
        std::optional<kallsyms_entry_t> entry;
    };
    const std::vector<case_t> cases = {
        {"ffffffc010080000 T _text", kallsyms_entry_t{"", "_text", 0xffffffc010080000, 'T'}},
        {"ffffffc010080000 T _text\t[nf_tables]", kallsyms_entry_t{"nf_tables", "_text", 0xffffffc010080000, 'T'}},
        {"1000 t ", kallsyms_entry_t{"", "symbol_at_00001000", 0x1000, 't'}},
        {"ffffffc010080000 t ", kallsyms_entry_t{"", "symbol_at_ffffffc010080000", 0xffffffc010080000, 't'}},
        {"100000000 t ", kallsyms_entry_t{"", "symbol_at_       100000000", 0x100000000, 't'}},
        {"+1000 T plus", kallsyms_entry_t{"", "plus", 0x1000, 'T'}},
        {"00000000000000000000ABCDEF T zeros", kallsyms_entry_t{"", "zeros", 0xabcdef, 'T'}},
        {"ffffffffffffffff d last", kallsyms_entry_t{"", "last", 0xffffffffffffffff, 'd'}},
        {"2000 T with blank inside", kallsyms_entry_t{"", "with blank inside", 0x2000, 'T'}},
        {"3000 T caf\xc3\xa9", kallsyms_entry_t{"", "symbol_at_00003000", 0x3000, 'T'}},
        {"4000 T del\x7f", kallsyms_entry_t{"", "del\x7f", 0x4000, 'T'}},
        {"5000 T bell\x07", kallsyms_entry_t{"", "symbol_at_00005000", 0x5000, 'T'}},
        {"6000 T _cr\r", kallsyms_entry_t{"", "symbol_at_00006000", 0x6000, 'T'}},
        {"7000 t x\t[]", std::nullopt},
        {"7000 t x\t[m]\r", std::nullopt},
        {"7000 t x\tnf_tables", std::nullopt},
        {"7000 Tt two_letters", std::nullopt},
        {"70g0 T not_hex", std::nullopt},
        {"1ffffffffffffffff T seventeen_digits", std::nullopt},
        {" T no_address", std::nullopt},
        {"+ T only_plus", std::nullopt},
        {"7000 T", std::nullopt},
        {"7000  T", std::nullopt},
        {"", std::nullopt},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(parse_one(c.line), c.entry) << c.line;
    }
}

TEST(kallsyms_parser, lines_are_stepped_through_with_the_rest) {
    const std::string text = "\n\nbad line\n1000 T a\n\n2000 t b\t[mod]\n3000 T c";
    auto first = parse_kallsyms(text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entry.symbol, "a");
    EXPECT_EQ(first->rest, "\n2000 t b\t[mod]\n3000 T c");
    auto second = parse_kallsyms(first->rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entry.module, "mod");
    auto third = parse_kallsyms(second->rest);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->entry.symbol, "c");
    EXPECT_TRUE(third->rest.empty());
    EXPECT_FALSE(parse_kallsyms(third->rest));
    EXPECT_FALSE(parse_kallsyms("\n\n"));
}

// Splits one /proc/kallsyms line by hand, independently of the parser.
kallsyms_entry_t split_line(const std::string& line) {
    std::istringstream in(line);
    std::string address;
    std::string type;
    std::string name;
    in >> address >> type >> name;
    kallsyms_entry_t entry;
    entry.start_address = std::stoull(address, nullptr, 16);
    entry.type = type.at(0);
    entry.symbol = name;
    std::string module;
    if (in >> module) {
        entry.module = module.substr(1, module.size() - 2);
    }
    return entry;
}

TEST(kallsyms_parser, host_kallsyms_matches_an_independent_split) {
    std::ifstream in("/proc/kallsyms", std::ios::binary);
    if (!in) {
        GTEST_SKIP() << "/proc/kallsyms cannot be read";
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) {
        lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    const auto entries = parse_all(text);
    ASSERT_EQ(entries.size(), lines.size());
    kallsyms_parser_t parser;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const kallsyms_entry_t expected = split_line(lines[i]);
        ASSERT_EQ(entries[i], expected) << lines[i];
        parser.add_module_range(entries[i]);
    }
    // Every module with symbols at more than one address (or ending in code)
    // gets one mapping.
    EXPECT_LE(parser.build_kernel_module_mappings().size(), parser.module_ranges().size());
}

TEST(kallsyms_parser, module_ranges_ignore_absolute_symbols) {
    kallsyms_parser_t parser;
    parser.add_module_range({"m", "a", 0x2000, 't'});
    parser.add_module_range({"m", "abs", 0x100, 'A'});
    parser.add_module_range({"m", "abs2", 0x9000, 'a'});
    parser.add_module_range({"m", "low", 0x1000, 'd'});
    parser.add_module_range({"m", "high", 0x3000, 'D'});
    parser.add_module_range({"m", "inside", 0x2500, 'T'});
    ASSERT_EQ(parser.module_ranges().size(), 1U);
    EXPECT_EQ(parser.module_ranges().at("m"), (kallsyms_module_range_t{0x1000, 0x3000, 'D'}));
}

TEST(kallsyms_parser, mappings_extend_code_to_the_next_module_or_by_the_tail) {
    kallsyms_parser_t parser;
    // Kernel image: code last, a module starts 0x100 after its last symbol.
    parser.add_module_range({"", "_text", 0x10000, 'T'});
    parser.add_module_range({"", "_etext", 0x18000, 'T'});
    // Module a: data last, no extension.
    parser.add_module_range({"a", "f", 0x18100, 't'});
    parser.add_module_range({"a", "d", 0x18800, 'd'});
    // Module b: one data symbol only: no mapping.
    parser.add_module_range({"b", "d", 0x30000, 'd'});
    // Module c: the last by address, code last.
    parser.add_module_range({"c", "f", 0x40000, 't'});
    parser.add_module_range({"c", "g", 0x40100, 't'});
    parser.add_module_build_id("c", build_id_from_hex("c0ffee"));
    const auto mappings = parser.build_kernel_module_mappings();
    const std::vector<kernel_module_mapping_t> expected = {
        {0x10000, 0x8100, "", build_id_t{}},
        {0x18100, 0x700, "a", build_id_t{}},
        {0x40000, 0x100 + 0x4000, "c", build_id_from_hex("c0ffee")},
    };
    EXPECT_EQ(std::vector<kernel_module_mapping_t>(mappings.begin(), mappings.end()), expected);
}

TEST(kallsyms_parser, a_single_code_symbol_still_gets_the_tail_and_a_far_neighbour_is_ignored) {
    kallsyms_parser_t parser;
    parser.add_module_range({"x", "f", 0x1000, 'T'});
    parser.add_module_range({"y", "g", 0x1000 + 0x4000, 't'});
    const auto mappings = parser.build_kernel_module_mappings();
    ASSERT_EQ(mappings.size(), 2U);
    EXPECT_EQ(mappings.begin()->size, 0x4000U);
    EXPECT_EQ(std::next(mappings.begin())->size, 0x4000U);
}

TEST(kallsyms_parser, a_second_build_id_for_a_module_keeps_the_first_with_one_warning) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    kallsyms_parser_t parser;
    EXPECT_TRUE(parser.try_add_module_build_id("ext4", build_id_from_hex("01")));
    EXPECT_FALSE(parser.try_add_module_build_id("ext4", build_id_from_hex("02")));
    parser.add_module_build_id("ext4", build_id_from_hex("01"));
    EXPECT_TRUE(sink.texts(logging::log_level_t::warn).empty());
    parser.add_module_build_id("ext4", build_id_from_hex("02"));
    parser.add_module_build_id("ext4", build_id_from_hex("03"));
    EXPECT_EQ(parser.module_build_ids().at("ext4"), build_id_from_hex("01"));
    const auto warnings = sink.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("ext4"), std::string::npos);
}

TEST(kallsyms_parser, printers) {
    std::ostringstream out;
    print_kallsyms_entry(out, {"nf_tables", "_text", 0xFFFFFFC010080000, 'T'});
    EXPECT_EQ(out.str(), "{ module=nf_tables, symbol=_text, start_address=0xffffffc010080000, type=T }");
    struct case_t {
        std::int64_t ns;
        std::string text;
    };
    for (const case_t& c : std::vector<case_t>{{1500000000, "1.500000000"},
                                               {-5, "-0.000000005"},
                                               {0, "0.000000000"},
                                               {-1000000000, "-1.000000000"},
                                               {INT64_MIN, "-9223372036.854775808"}}) {
        std::ostringstream s;
        s.width(20);
        s.fill('*');
        stream_write_signed_seconds(s, c.ns);
        EXPECT_EQ(s.str(), c.text);
        EXPECT_EQ(s.width(), 0);
        EXPECT_EQ(s.fill(), ' ');
    }
    std::ostringstream u;
    stream_write_seconds(u, 1500000000);
    u << ' ';
    stream_write_seconds(u, UINT64_MAX);
    u << ' ' << 42;
    EXPECT_EQ(u.str(), "1.500000000 18446744073.709551615 42");
}

}  // namespace
}  // namespace corlith::ds::lnx
