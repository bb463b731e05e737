#include "analysis/report/csv_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

using profile::global_symbol_uid_t;

TEST(csv_field, quoting_rules) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"main", "\"main\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"operator\"\"_x", "\"operator\"\"\"\"_x\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line break\""},
        {"cr\r\nlf", "\"cr  lf\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        write_csv_field(out, c.in);
        EXPECT_EQ(out.str(), c.out) << c.in;
    }
}

TEST(csv_field, unknown_code_names_and_uid_texts) {
    EXPECT_EQ(unknown_code_name(""), "<Unknown code>");
    EXPECT_EQ(unknown_code_name("libx.so"), "<Unknown code in libx.so>");
    EXPECT_EQ(symbol_uid_text(global_symbol_uid_t::unknown), "unknown");
    EXPECT_EQ(symbol_uid_text(global_symbol_uid_t{18446744073709551615ULL}), "18446744073709551615");
    std::ostringstream out;
    write_symbol_uid(out, global_symbol_uid_t{42});
    write_symbol_uid(out, global_symbol_uid_t::unknown);
    EXPECT_EQ(out.str(), "42unknown");
}

column_properties_t column(std::string group, std::string title, column_type_t type = column_type_t::number) {
    column_properties_t c;
    c.group_name = std::move(group);
    c.title = std::move(title);
    c.type = type;
    return c;
}

/// A functions table over fixed rows: cells by (uid, column), names from the
/// symbol table through the sorted functions table's lookup.
struct table_fixture_t {
    std::vector<column_properties_t> columns;
    std::vector<global_symbol_uid_t> uids;
    std::map<std::pair<std::uint64_t, std::uint64_t>, cell_value_t> cells;
    profile::global_symbol_table_t symbols;
    uid_to_symbol_names_wrapper_t names{symbols};

    functions_table_t table() const {
        return functions_table_t{
            uids, columns,
            [this](global_symbol_uid_t uid, std::uint64_t col) {
                const auto it = cells.find({static_cast<std::uint64_t>(uid), col});
                return it == cells.end() ? cell_value_t{} : it->second;
            },
            [this](global_symbol_uid_t uid) { return names(uid); }};
    }
};

table_fixture_t sample_table() {
    table_fixture_t t;
    t.columns = {column("", "A"), column("", "B"), column("", "C")};
    t.uids = {global_symbol_uid_t{7}, global_symbol_uid_t::unknown, global_symbol_uid_t{8}};
    t.symbols[global_symbol_uid_t{7}] = {0, global_symbol_uid_t::unknown, "libx.so", "main", ""};
    t.symbols[global_symbol_uid_t{8}] = {0, global_symbol_uid_t::unknown, "libx.so", "", "outer"};
    t.cells[{7, 0}] = cell_value_t::make_integer(12);
    t.cells[{7, 1}] = cell_value_t::make_number_percent(1, 3);
    t.cells[{7, 2}] = cell_value_t::make_floating(2.5);
    t.cells[{0, 0}] = cell_value_t::make_number_percent(0, 0);
    t.cells[{8, 1}] = cell_value_t::make_histogram({3, 0, 7}, 7);
    return t;
}

TEST(csv_functions_printer, header_rows_and_unknowns) {
    const table_fixture_t t = sample_table();
    std::ostringstream out;
    csv_functions_printer_t printer(out, [](std::uint64_t i) { return i != 2; }, false);
    printer.print(t.table());
    EXPECT_EQ(out.str(),
              "\"A\",\"B\",\"uid\",\"image\",\"symbol\",\"inlined from\"\n"
              "12,1,7,\"libx.so\",\"main\",\n"
              "0,,unknown,\"<Unknown image>\",\"<Unknown code>\",\n"
              ",3:0:7,8,\"libx.so\",\"<Unknown code in libx.so>\",\"outer\"\n");
}

TEST(csv_functions_printer, no_rows_gives_the_header_only_and_titles_are_escaped) {
    table_fixture_t t;
    t.columns = {column("Raw Counters", "Say \"x\""), column("", "multi\nline")};
    t.columns[0].cpu_name = "Cpu";
    std::ostringstream out;
    csv_functions_printer_t printer(out, [](std::uint64_t) { return true; }, true);
    printer.print(t.table());
    EXPECT_EQ(out.str(),
              "\"Cpu: Raw Counters: Say \"\"x\"\"\",\"multi line\",\"uid\",\"image\",\"symbol\",\"inlined from\"\n");
}

TEST(csv_functions_printer, an_empty_column_filter_is_a_programming_error) {
    const table_fixture_t t = sample_table();
    std::ostringstream out;
    csv_functions_printer_t printer(out, column_filter_t{}, false);
    EXPECT_THROW(printer.print(t.table()), std::bad_function_call);
}

TEST(csv_functions_printer, an_unknown_uid_fails_in_the_symbol_table) {
    table_fixture_t t = sample_table();
    t.uids = {global_symbol_uid_t{99}};
    std::ostringstream out;
    csv_functions_printer_t printer(out, [](std::uint64_t) { return true; }, false);
    try {
        printer.print(t.table());
        FAIL() << "no assertion";
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "uid == profile::global_symbol_uid_t::unknown");
    }
}

std::string left20(std::string text) {
    text.resize(std::max<std::size_t>(text.size(), 20), ' ');
    return text;
}

TEST(terminal_functions_printer, aligned_table) {
    const table_fixture_t t = sample_table();
    std::ostringstream out;
    terminal_functions_printer_t printer(out, [](std::uint64_t i) { return i != 2; }, false);
    printer.print(t.table());

    const std::string pad18(18, ' ');
    const std::string pad19(19, ' ');
    const std::string header = pad19 + "A | " + pad19 + "B | \n";
    // Row 7: integer padded, number_percent padded on its value only.
    const std::string row7 = std::string(18, ' ') + "12 | " + std::string(19, ' ') + "1 (33.33%) | " +
                             std::string(19, ' ') + "7 | " + left20("libx.so") + " | " + "main\n";
    // Row unknown: number_percent of total 0 writes nothing; an empty cell is a
    // padded space.
    const std::string row0 = " | " + std::string(20, ' ') + " | " + std::string(13, ' ') + "unknown | " +
                             left20("<Unknown Image>") + " | " + "<Unknown code>\n";
    // Row 8: histogram padded on its first count; inlined-from pads the symbol.
    std::string symbol = "<Unknown code in libx.so>";
    symbol.resize(100, ' ');
    const std::string row8 = std::string(20, ' ') + " | " + std::string(19, ' ') + "3:0:7 | " +
                             std::string(19, ' ') + "8 | " + left20("libx.so") + " | " + symbol + " | outer\n";
    EXPECT_EQ(out.str(), header + row7 + row0 + row8);
    // The stream's formatting is left as it was.
    EXPECT_EQ(out.flags() & std::ios_base::adjustfield, std::ostringstream().flags() & std::ios_base::adjustfield);
}

TEST(terminal_functions_printer, long_titles_widen_their_column) {
    table_fixture_t t;
    t.columns = {column("Raw Counters", "Instructions retired")};
    t.uids = {global_symbol_uid_t::unknown};
    t.cells[{0, 0}] = cell_value_t::make_integer(5);
    std::ostringstream out;
    terminal_functions_printer_t printer(out, [](std::uint64_t) { return true; }, false);
    printer.print(t.table());
    const std::string title = "Raw Counters: Instructions retired";
    EXPECT_EQ(out.str().substr(0, title.size() + 4), title + " | \n");
    EXPECT_EQ(out.str().substr(title.size() + 4, title.size() + 3), std::string(title.size() - 1, ' ') + "5 | ");
}

}  // namespace
}  // namespace corlith::analysis::report
