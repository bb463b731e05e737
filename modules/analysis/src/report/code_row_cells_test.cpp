/*
 * Pins the exact text the row cell printers produce, down to blanks, tabs and commas, by printing
 * into string streams and comparing whole strings. The later tests cover symbol collection on a
 * small function map and the summing of value rows. The last one writes a complete CSV file and
 * reads it back through DuckDB, which shows that the quoting and the number of fields hold up in a
 * real CSV parser. A change of padding or field order in the printers therefore has to be matched
 * here.
 */
#include "analysis/report/code_row_cells.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using images::instruction_family_t;
using testing::test_column;
using testing::test_group_t;
using testing::uid;

// The printer points at the two streams of the same object, so an instance must be used in place
// and not moved. Labels and provider start out unset; tests that print values fill them in.
struct rows_t {
    std::ostringstream console;
    std::ostringstream csv;
    code_row_printer_t printer;

    // Passing false leaves that stream pointer null, which is how the printers are told to skip an
    // output.
    explicit rows_t(bool with_console = true, bool with_csv = true) {
        printer.console = with_console ? &console : nullptr;
        printer.csv = with_csv ? &csv : nullptr;
    }
};

listed_instruction_t decoded(std::string_view text, const std::vector<std::uint8_t>& bytes) {
    return listed_instruction_t{text, bytes, true};
}

TEST(CodeRowCells, A64InstructionOnConsoleAndCsv) {
    rows_t rows;
    const std::vector<std::uint8_t> bytes{0x1F, 0x20, 0x03, 0xD5};
    // The trailing "\t\n" must be trimmed away before the split: "nop" then takes the unsplit path
    // and is padded with 38 blanks to 41 columns, and the operands field in the CSV is empty.
    print_instruction_cells(rows.printer, 0x400000, 16, instruction_family_t::a64, decoded("  nop\t\n", bytes), "");
    EXPECT_EQ(rows.console.str(), "\t0000000000400000:\td503201f \tnop" + std::string(38, ' ') + "\t" +
                                      std::string(32, ' '));
    EXPECT_EQ(rows.csv.str(), "\"0000000000400000\",\"d503201f\",\"nop\",\"\",\"\"");
}

TEST(CodeRowCells, OpcodeLayouts) {
    // `padding` is what must follow the opcode on the console, and `text` is the expected
    // instruction text, not always the one passed in.
    struct case_t {
        instruction_family_t family;
        std::vector<std::uint8_t> bytes;
        bool decoded;
        std::string opcode;
        std::string padding;
        std::string text;
    };
    // The first three rows exercise the halfword and word layouts. The others fall back to raw
    // bytes for different reasons: a wrong size for A32, an undecoded instruction, and a data
    // family.
    const std::vector<case_t> cases = {
        {instruction_family_t::t32, {0x00, 0xbf}, true, "bf00", "    \t", "nop"},
        {instruction_family_t::t32, {0x2d, 0xe9, 0xf0, 0x41}, true, "e92d 41f0", "\t", "push.w\t{r4}"},
        {instruction_family_t::a32, {0x1e, 0xff, 0x2f, 0xe1}, true, "e12fff1e", " \t", "bx\tlr"},
        {instruction_family_t::a32, {0x00, 0xbf}, true, "00 bf", "\t", "<unknown>"},
        {instruction_family_t::a64, {0x01, 0x02, 0x03}, false, "01 02 03", "\t", "<unknown>"},
        {instruction_family_t::data, {0xaa}, true, "aa", "\t", "<unknown>"},
    };
    for (const case_t& c : cases) {
        rows_t rows(true, false);
        // Rows that expect the unknown marker still pass a real text, which proves that the
        // printer drops it rather than finding nothing to show.
        const std::string_view text = c.text == "<unknown>" ? std::string_view("ignored") : std::string_view(c.text);
        const listed_instruction_t instruction{text, c.bytes, c.decoded};
        print_instruction_cells(rows.printer, 0x10, 8, c.family, instruction, "");
        const std::string prefix = "\t00000010:\t" + c.opcode + c.padding;
        EXPECT_EQ(rows.console.str().substr(0, prefix.size()), prefix) << c.opcode;
        // Compares up to the first tab because the printer replaces that tab with padding. Without
        // a tab, find returns npos and substr yields the whole text.
        EXPECT_NE(rows.console.str().find(c.text.substr(0, c.text.find('\t'))), std::string::npos);
    }
    // The instruction must be marked as decoded here, since an undecoded one returns layout 0
    // before the family is looked at.
    EXPECT_THROW(static_cast<void>(opcode_layout(static_cast<instruction_family_t>(9),
                                                 decoded("x", std::vector<std::uint8_t>{1, 2, 3, 4}))),
                 assertion_failure_t);
}

TEST(CodeRowCells, TextsAreQuotedSafelyInCsvAndPaddedOnConsole) {
    rows_t rows;
    const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x00, 0x94};
    print_instruction_cells(rows.printer, 0x1000, 8, instruction_family_t::a64, decoded("bl\t0x2000", bytes),
                            "say \"hi\", x + 0x10");
    // The comma needs no escape inside quotes, while each inner quote is doubled.
    EXPECT_EQ(rows.csv.str(), "\"00001000\",\"94000000\",\"bl\",\"0x2000\",\"say \"\"hi\"\", x + 0x10\"");
    // "bl" is padded to 8 columns plus a separator, "0x2000" to 32 with 26 blanks, and the
    // 18-character annotation to 32 with 14. The console text keeps its quotes unescaped.
    EXPECT_EQ(rows.console.str(), "\t00001000:\t94000000 \tbl       0x2000" + std::string(26, ' ') +
                                      "\tsay \"hi\", x + 0x10" + std::string(14, ' '));
}

TEST(CodeRowCells, ValueAndLocationCells) {
    test_group_t group({test_column("Samples", column_type_t::sample_counter),
                        test_column("Hidden", column_type_t::number),
                        test_column("Share", column_type_t::number_percent)});
    rows_t rows;
    rows.printer.provider = &group;
    // The empty label hides the second column, so its value 9 must appear in neither output.
    rows.printer.labels = {"     Samples", "", "Share"};
    const std::vector<std::int64_t> totals{3, 0, 3};
    const std::vector<std::int64_t> row{1, 9, 1};
    print_value_cells(rows.printer, totals, row);
    // The first label is 12 characters long, hence 1 digit and 11 blanks. The percent text is
    // longer than "Share" and is printed uncut; 1 of 3 gives 33.33%. The CSV carries just the raw
    // 1.
    EXPECT_EQ(rows.console.str(), " | 1" + std::string(11, ' ') + " | 1 (33.33%)");
    EXPECT_EQ(rows.csv.str(), ",1,1");

    // No provider is set: the empty cells must depend on the labels alone.
    rows_t empty;
    empty.printer.labels = rows.printer.labels;
    print_empty_value_cells(empty.printer);
    EXPECT_EQ(empty.csv.str(), ",,");
    EXPECT_EQ(empty.console.str(), "");

    rows_t location;
    const std::string path = "/src/a,\"b\".c";
    const std::string inlined_path = "/src/h.h";
    const images::inlined_subroutine_record_t inlined{"helper", ""};
    print_location_cells(location.printer, &inlined, &path, 12, &inlined_path, 3, uid(77));
    // The path goes to the console as it is, but its quotes are doubled in the CSV.
    EXPECT_EQ(location.console.str(), "\t# 77\t# /src/a,\"b\".c:12\t #helper\t# /src/h.h:3");
    EXPECT_EQ(location.csv.str(), ",77,\"/src/a,\"\"b\"\".c\",12,\"helper\",\"/src/h.h\",3");

    rows_t absent;
    print_location_cells(absent.printer, nullptr, nullptr, 0, nullptr, 0, uid(0));
    EXPECT_EQ(absent.console.str(), "");
    // Six commas stand for six empty fields, the same number as in the filled row above.
    EXPECT_EQ(absent.csv.str(), ",,,,,,");

    // Absent items take the branches that write CSV placeholders, so this checks that they test
    // the null CSV pointer first.
    rows_t console_only(true, false);
    EXPECT_NO_THROW(print_location_cells(console_only.printer, nullptr, nullptr, 0, nullptr, 0, uid(0)));
}

// Builds a map with one function that has an unmangled name, one that has none, and an inlined
// subroutine under id 5. That covers both ways of choosing a name and both kinds of lookup.
std::unique_ptr<images::function_record_map_t> test_map() {
    std::vector<images::function_record_t> records(2);
    records[0].uid = images::symbol_uid_t{1};
    records[0].name = "_Z4zetav";
    records[0].unmangled_name = "zeta()";
    records[0].address = 0x1000;
    records[0].size = 0x10;
    records[1].uid = images::symbol_uid_t{2};
    records[1].name = "alpha";
    records[1].address = 0x2000;
    records[1].size = 0x10;
    images::inlined_subroutines_t inlines;
    inlines[5] = images::inlined_subroutine_record_t{"_Z3inlv", "inl()"};
    images::image_description_t description{"/tmp", "libx.so", "lib/arm64/libx.so"};
    return std::make_unique<images::function_record_map_t>(
        images::image_instance_uid_t{3}, description, images::image_metadata_header_t{}, std::move(records),
        std::vector<images::function_region_t>{}, std::move(inlines), images::source_files_t{}, 0, 0, 0x1000,
        0x2010);
}

TEST(CodeRowCells, LineSymbolsOncePerFunctionInNameOrder) {
    const auto map = test_map();
    source_line_symbol_set_t symbols;
    collect_line_symbol(*map, symbols, 1, false);
    collect_line_symbol(*map, symbols, 2, false);
    // Symbol 1 is added twice but must be listed once. The symbols also arrive as zeta, alpha,
    // zeta, inl and must come out sorted by the name shown.
    collect_line_symbol(*map, symbols, 1, false);
    collect_line_symbol(*map, symbols, 5, true);
    rows_t rows;
    print_symbol_list_cell(rows.printer, symbols);
    EXPECT_EQ(rows.console.str(),
              "\t|| alpha (libx.so : lib/arm64/libx.so) | inl() (libx.so : lib/arm64/libx.so) | zeta() (libx.so : "
              "lib/arm64/libx.so)");
    EXPECT_EQ(rows.csv.str(),
              ",\"alpha (libx.so : lib/arm64/libx.so)\",\"inl() (libx.so : lib/arm64/libx.so)\",\"zeta() (libx.so : "
              "lib/arm64/libx.so)\"");
    // Id 0 stands for no symbol, so it must fail the check instead of adding an entry.
    EXPECT_THROW(collect_line_symbol(*map, symbols, 0, false), assertion_failure_t);
    try {
        collect_line_symbol(*map, symbols, 0, true);
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "sym != nullptr");
    }
    // An empty set still prints the console marker but adds no CSV field.
    rows_t none;
    print_symbol_list_cell(none.printer, {});
    EXPECT_EQ(none.console.str(), "\t||");
    EXPECT_EQ(none.csv.str(), "");
    EXPECT_EQ(describe_function_record(map->symbols()[0]), "{ name=_Z4zetav, unmangled_name=zeta() }");
}

TEST(CodeRowCells, AccumulateRowValues) {
    // Key 1 is a plain row, key 2 holds only zeros, key 3 has no values, and key 4 has a negative
    // one. Key 9, used below, is absent.
    const std::map<std::uint64_t, std::vector<std::int64_t>> rows = {
        {1, {1, 2}}, {2, {0, 0}}, {3, {}}, {4, {-1, 5}}};
    std::vector<std::uint64_t> sums(2, 0);
    EXPECT_TRUE(accumulate_row_values(rows, sums, 1));
    // The zeros are added but count as no data, so the result is false just as for an empty or
    // absent row.
    EXPECT_FALSE(accumulate_row_values(rows, sums, 2));
    EXPECT_FALSE(accumulate_row_values(rows, sums, 3));
    EXPECT_FALSE(accumulate_row_values(rows, sums, 9));
    EXPECT_TRUE(accumulate_row_values(rows, sums, 4));
    EXPECT_EQ(sums, (std::vector<std::uint64_t>{0, 7}));  // 1 + 2^64 - 1 wraps to 0
    // An accumulator without elements yields false even though row 1 holds nonzero values.
    std::vector<std::uint64_t> nothing;
    EXPECT_FALSE(accumulate_row_values(rows, nothing, 1));
}

/// Runs one query and returns its rows as texts.
std::vector<std::vector<std::optional<std::string>>> duckdb_rows(const std::string& sql, const std::string& path,
                                                                 std::string& error) {
    // A null path makes duckdb_open create an in-memory database, so the query leaves no database
    // file behind.
    duckdb_database db = nullptr;
    duckdb_connection connection = nullptr;
    std::vector<std::vector<std::optional<std::string>>> rows;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &connection) != DuckDBSuccess) {
        error = "cannot open DuckDB";
        return rows;
    }
    duckdb_prepared_statement statement = nullptr;
    duckdb_result result;
    if (duckdb_prepare(connection, sql.c_str(), &statement) != DuckDBSuccess) {
        // The message belongs to the statement and has to be copied before the statement is
        // destroyed below. The same holds for the result's message.
        error = duckdb_prepare_error(statement);
    } else {
        // DuckDB numbers statement parameters from 1.
        duckdb_bind_varchar(statement, 1, path.c_str());
        if (duckdb_execute_prepared(statement, &result) != DuckDBSuccess) {
            error = duckdb_result_error(&result);
        } else {
            const idx_t columns = duckdb_column_count(&result);
            for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
                std::vector<std::optional<std::string>> row;
                for (idx_t c = 0; c < columns; ++c) {
                    // NULL is tested first so that it becomes an empty optional, distinct from an
                    // empty string.
                    if (duckdb_value_is_null(&result, c, r)) {
                        row.emplace_back();
                    } else {
                        // DuckDB allocates this text for the caller: it is copied into the row and
                        // then released with duckdb_free.
                        char* text = duckdb_value_varchar(&result, c, r);
                        row.emplace_back(text);
                        duckdb_free(text);
                    }
                }
                rows.push_back(std::move(row));
            }
        }
        // The result is destroyed after a failed execution as well, since it then owns the error
        // text.
        duckdb_destroy_result(&result);
    }
    // Released in reverse order of creation: statement, connection, database.
    duckdb_destroy_prepare(&statement);
    duckdb_disconnect(&connection);
    duckdb_close(&db);
    return rows;
}

TEST(CodeRowCells, DisassemblyRowsReadBackThroughTheEngineView) {
    // mkdtemp overwrites the six X characters in place, so the string must be mutable and is used
    // as the path only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "code-rows-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path file = dir / "disassembly-capture-periodic_sampling-libx.so.csv";
    test_group_t group({test_column("Periodic Samples", column_type_t::sample_counter)});
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before
        // DuckDB opens it.
        std::ofstream out(file, std::ios::binary);
        code_row_printer_t printer{nullptr, &out, {"Periodic Samples"}, &group};
        // Twelve names: five instruction cells, one value cell and six location cells, in the
        // order in which the printers are called.
        out << "\"Address\",\"Opcode\",\"Instruction\",\"Arguments\",\"Target Symbol\",\"Periodic Samples\","
               "\"Symbol UID\",\"Source File\",\"Line No\",\"Inlined From Function\","
               "\"Inlined Function Source File\",\"Inlined Function Line No\"\n";
        const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x00, 0x94};
        // Quote, comma and line feed together would break a record if one of them were written
        // unescaped.
        const std::string path = "/src/we\"ird,\npath.c";
        const images::inlined_subroutine_record_t inlined{"op\"er,ator\n()", ""};
        print_instruction_cells(printer, 0x1000, 8, instruction_family_t::a64, decoded("bl\t0x2000", bytes),
                                "f\"n, x\n + 0x4");
        const std::vector<std::int64_t> totals{5};
        const std::vector<std::int64_t> row{2};
        print_value_cells(printer, totals, row);
        print_location_cells(printer, &inlined, &path, 7, &path, 8, uid(42));
        out << '\n';
        // The bytes need not encode "ret"; the printer only looks at their count and the decoded
        // flag.
        print_instruction_cells(printer, 0x1004, 8, instruction_family_t::a64, decoded("ret", bytes), "");
        print_empty_value_cells(printer);
        print_location_cells(printer, nullptr, nullptr, 0, nullptr, 0, uid(0));
        out << '\n';
    }
    // The dialect is spelled out instead of detected. The INTEGER columns also prove that numbers
    // arrive in their own fields, as shifted text would not convert.
    const std::string sql =
        "SELECT * FROM read_csv(?, auto_detect = FALSE, header = TRUE, null_padding = TRUE, delim = ',', "
        "quote = '\"', escape = '\"', columns = {'Address': 'VARCHAR', 'Opcode': 'VARCHAR', 'Instruction': "
        "'VARCHAR', 'Arguments': 'VARCHAR', 'Target Symbol': 'VARCHAR', 'Periodic Samples': 'INTEGER', "
        "'Symbol UID': 'VARCHAR', 'Source File': 'VARCHAR', 'Line No': 'INTEGER', 'Inlined From Function': "
        "'VARCHAR', 'Inlined Function Source File': 'VARCHAR', 'Inlined Function Line No': 'INTEGER'})";
    std::string error;
    const auto rows = duckdb_rows(sql, file.string(), error);
    // Cleaned up before the assertions, because a failing ASSERT returns from the test at once.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(error, "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "00001000");
    // The line feed became a blank beside the existing one, hence two blanks.
    EXPECT_EQ(rows[0][4], "f\"n, x  + 0x4");
    EXPECT_EQ(rows[0][5], "2");
    EXPECT_EQ(rows[0][6], "42");
    EXPECT_EQ(rows[0][7], "/src/we\"ird, path.c");
    EXPECT_EQ(rows[0][8], "7");
    EXPECT_EQ(rows[0][9], "op\"er,ator ()");
    EXPECT_EQ(rows[0][11], "8");
    EXPECT_EQ(rows[1][2], "ret");
    // The field was written as a quoted empty text; the test accepts either an empty string or
    // NULL for it.
    EXPECT_EQ(rows[1][3].value_or(""), "");
    // Fields left bare between commas are read as NULL, which tells a missing value from a 0.
    EXPECT_EQ(rows[1][5], std::nullopt);
    EXPECT_EQ(rows[1][6], std::nullopt);
}

}  // namespace
}  // namespace corlith::analysis::report
