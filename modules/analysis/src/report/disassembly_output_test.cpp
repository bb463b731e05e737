/*
 * Checks the disassembly listing and the per-source-line summary on hand-built images small enough
 * to work out the expected cells on paper. Tests build a record map, set sample counts by slot,
 * run the writer through a listing context, and compare the CSV or the captured console text with
 * literals. The context is built from fixture members such as options, samples and symbols, so
 * these must be filled in before the writer is called. The last test also loads a CSV into DuckDB,
 * to show that the quoting survives a real reader.
 */
#include "analysis/report/disassembly_output.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "elfdwarf/disassembly_targets.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using images::instruction_family_t;
using testing::recording_factory_t;
using testing::test_column;
using testing::test_group_t;
using testing::uid;

// `start` counts bytes from the beginning of the function, and `first_slot` counts from the
// function's own first slot, not from the image's. The region of `helper` therefore passes 0 here,
// while the 6 at which its slots begin goes into its function record.
images::function_region_t region(std::uint64_t start, std::uint64_t size, instruction_family_t family,
                                 std::uint64_t first_slot) {
    images::function_region_t r;
    r.start = start;
    r.size = size;
    r.family = family;
    r.first_slot = first_slot;
    return r;
}

// `opcodes_offset` is a position in opcodes.bin and is independent of `address`. `first_region`
// and `region_count` select a run in the region vector shared by the image: with (0, 2) `main`
// takes the first two regions, and with (2, 1) `helper` takes the third.
images::function_record_t record(std::uint64_t id, std::string name, std::uint64_t address, std::uint64_t size,
                                 std::uint64_t opcodes_offset, std::uint64_t first_region,
                                 std::uint64_t region_count, std::uint64_t first_slot) {
    images::function_record_t r;
    r.uid = images::symbol_uid_t{id};
    r.name = std::move(name);
    r.address = address;
    r.size = size;
    r.opcodes_offset = opcodes_offset;
    r.first_region = first_region;
    r.region_count = region_count;
    r.first_slot = first_slot;
    return r;
}

// GoogleTest constructs a new fixture object for each test, so options, samples or symbols set by
// one test do not reach the next.
class DisassemblyOutput : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the targets are registered whichever test
    // comes first.
    static void SetUpTestSuite() { register_disassembly_targets(); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "disassembly-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer it is given, so the pattern has to
        // be a writable string, and `dir_` can be taken from it only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "meta64");
        std::filesystem::create_directories(dir_ / "meta32");
        std::filesystem::create_directories(dir_ / "out");
        group_.columns_[0].compatible_with_code_views = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static void write_opcodes(const std::filesystem::path& path, const std::vector<std::uint8_t>& code) {
        std::ofstream out(path, std::ios::binary);
        // The explicit length is needed because the literal contains zero bytes, which would cut a
        // plain string insertion short. These four bytes push the code back, so the first
        // instruction is at file offset 4, and records must use 4 as their lowest
        // `opcodes_offset`.
        out.write("\x01\x00\x00\x00", 4);
        out.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }

    /// main at 0x400000: nop, bl helper, 4 bytes of data; helper at
    /// 0x400010: ret. Slots: main 0-1 and 2-5 (data), helper 6.
    std::unique_ptr<images::function_record_map_t> make_a64_image(std::string triple) {
        // Read as little-endian words this is d503201f (nop), 94000003 (bl), four data bytes and
        // d65f03c0 (ret). The branch distance is 3 words, so from 0x400004 it reaches 0x400004 +
        // 12 = 0x400010, the entry of `helper`.
        write_opcodes(dir_ / "meta64" / "opcodes.bin",
                      {0x1f, 0x20, 0x03, 0xd5, 0x03, 0x00, 0x00, 0x94, 0xde, 0xad, 0xbe, 0xef, 0xc0, 0x03, 0x5f, 0xd6});
        // The code is contiguous in the file but not in memory: `main` ends at 0x40000c and
        // `helper` starts at 0x400010, while its file offset is 4 + 12 = 16. The quotes in the
        // second name are there to exercise CSV escaping.
        std::vector<images::function_record_t> records = {record(1, "main", 0x400000, 12, 4, 0, 2, 0),
                                                          record(2, "helper\"x\"", 0x400010, 4, 16, 2, 1, 6)};
        // An A64 instruction takes one slot per 4 bytes, whereas data takes one slot per byte. The
        // 8 code bytes give slots 0 and 1, the 4 data bytes give 2 to 5, and so `helper` begins at
        // slot 6.
        std::vector<images::function_region_t> regions = {region(0, 8, instruction_family_t::a64, 0),
                                                          region(8, 4, instruction_family_t::data, 2),
                                                          region(0, 4, instruction_family_t::a64, 0)};
        images::source_line_span_t line;
        line.source = images::source_line_t{9, 42};
        line.pos = 0;
        // The span covers the nop alone, so the bl that follows must be listed with empty source
        // cells.
        line.size = 4;
        regions[0].source_line_spans.push_back(line);
        images::source_files_t files;
        files[9] = images::source_file_record_t{"/src/main.c", 0};
        images::image_metadata_header_t header;
        header.architecture = images::basic_architecture_t::aarch64;
        header.target_triple = std::move(triple);
        return std::make_unique<images::function_record_map_t>(
            images::image_instance_uid_t{7}, images::image_description_t{dir_ / "meta64", "libapp.so", ""}, header,
            std::move(records), std::move(regions), images::inlined_subroutines_t{}, std::move(files), 0, 7, 0x400000,
            0x400014);
    }

    // Replaces the samples and both output options on each call, so a test can call it repeatedly,
    // but leaves `analyze_all_symbols` as the test set it. An empty `csv_path` turns CSV output
    // off. The result is the console text; CSV files are fetched with `read`.
    std::string run(const images::function_record_map_t& map, const per_insn_data_t& entry, bool print,
                    bool csv = true) {
        samples_.per_insn_data = {entry};
        options_.print_results = print;
        options_.csv_path = csv ? dir_ / "out" : std::filesystem::path();
        const column_filter_t filter = all_columns_filter(group_.columns_);
        std::ostringstream console;
        // The lookup captures `map` by reference and yields null for any other image id, so the
        // context must not outlive this call. The last two strings reappear in the CSV file names.
        const code_listing_context_t context{
            factory_, options_, console, metadata_.symbols,
            [&map](images::image_instance_uid_t id) { return id == map.image_uid() ? &map : nullptr; },
            samples_, group_.columns_, filter, false, group_, "capture", "periodic_sampling"};
        write_disassembly_output(context);
        return console.str();
    }

    // A file that cannot be opened gives an empty string rather than an error, so a wrong file
    // name shows up as a failed comparison. Binary mode keeps line ends exactly as they were
    // written.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / "out" / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    test_group_t group_{std::vector{test_column("Samples", column_type_t::sample_counter)}};
    report_profile_metadata_t metadata_;
    samples_data_t samples_;
    summary_options_t options_;
    recording_factory_t factory_;
};

// Slot 1 is the bl in `main` and slot 6 is the ret in `helper`. The keys of `total_by_symbol` are
// the record uids 1 and 2, not the global uids 100 and 101 that `add_symbols` hands out.
per_insn_data_t a64_samples() {
    per_insn_data_t entry;
    entry.image = images::image_instance_uid_t{7};
    entry.slots[1] = {5};
    entry.slots[6] = {2};
    entry.total_by_symbol[1] = {5};
    entry.total_by_symbol[2] = {2};
    return entry;
}

// The symbols borrow pointers into `map`, which must stay alive while a listing is made. With
// `both` false, `helper` has a function record but no global symbol, the case
// `UnknownInstructionSymbol` depends on.
void add_symbols(report_profile_metadata_t& metadata, const images::function_record_map_t& map, bool both) {
    profile_symbol_t& main = add_report_symbol(metadata, uid(100), uid(0), "libapp.so", "main");
    main.function_records = &map;
    main.symbol_record = &map.symbols()[0];
    if (both) {
        profile_symbol_t& helper = add_report_symbol(metadata, uid(101), uid(0), "libapp.so", "helper");
        helper.function_records = &map;
        helper.symbol_record = &map.symbols()[1];
    }
}

TEST_F(DisassemblyOutput, CsvRowsWithFallbackDisassembler) {
    const auto map = make_a64_image("");
    add_symbols(metadata_, *map, true);
    EXPECT_EQ(run(*map, a64_samples(), false), "");
    EXPECT_EQ(factory_.labels, std::vector<std::string>{"Disassembly output generation"});
    const std::string csv = read("disassembly-capture-periodic_sampling-libapp.so.csv");
    std::istringstream lines(csv);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    // One header, a heading row per function, three instruction rows and one row for the data
    // region: 1 + 2 + 3 + 1 = 7.
    ASSERT_EQ(rows.size(), 7u) << csv;
    EXPECT_EQ(rows[0],
              "\"Address\",\"Opcode\",\"Instruction\",\"Arguments\",\"Target Symbol\",\"Samples\",\"Symbol UID\","
              "\"Source File\",\"Line No\",\"Inlined From Function\",\"Inlined Function Source File\","
              "\"Inlined Function Line No\"");
    EXPECT_EQ(rows[1], "\"0000000000400000\",\"main\"");
    // The nop has no samples, so its cell is empty rather than 0. The 100 is the global uid of
    // `main`, and the source cells come from the 4-byte line span.
    EXPECT_EQ(rows[2], "\"0000000000400000\",\"d503201f\",\"nop\",\"\",\"\",,100,\"/src/main.c\",42,,,");
    EXPECT_TRUE(rows[3].starts_with("\"0000000000400004\",\"94000003\",\"bl\",")) << rows[3];
    // The target is shown as symbol plus offset, here 0x0 because the branch lands on the first
    // byte of `helper`. The name comes from the function record, and the quotes inside it are
    // doubled.
    EXPECT_TRUE(rows[3].ends_with(",\"helper\"\"x\"\" + 0x0\",5,100,,,,,")) << rows[3];
    EXPECT_EQ(rows[4], "\"0000000000400008\",\"Data (4 bytes)\"");
    EXPECT_EQ(rows[5], "\"0000000000400010\",\"helper\"\"x\"\"\"");
    EXPECT_EQ(rows[6], "\"0000000000400010\",\"d65f03c0\",\"ret\",\"\",\"\",2,101,,,,,");
}

TEST_F(DisassemblyOutput, ConsoleListingWithImageDisassembler) {
    const auto map = make_a64_image("aarch64-linux-gnu");
    add_symbols(metadata_, *map, true);
    // With CSV output off, the progress label is not recorded either, so both checks below expect
    // nothing.
    const std::string console = run(*map, a64_samples(), true, false);
    EXPECT_TRUE(factory_.labels.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
    // The address heading is padded to 7 + 9 + 1 = 17 characters, the width of 16 hex digits and
    // the colon that follows them in the rows.
    EXPECT_TRUE(console.starts_with("\tAddress" + std::string(9, ' ') + " \tOpcode   " + " \tInstruction" +
                                    std::string(30, ' ') + "\t | "))
        << console;
    EXPECT_NE(console.find(" |              Samples\n\nmain:\n\n"), std::string::npos) << console;
    EXPECT_NE(console.find("\t0000000000400000:\td503201f \tnop"), std::string::npos) << console;
    EXPECT_NE(console.find("\t0000000000400008:\t4 bytes of data\n\n"), std::string::npos) << console;
    // Unlike the CSV, the console prints the quotes in a name as they are.
    EXPECT_NE(console.find("\n\nhelper\"x\":\n\n"), std::string::npos) << console;
    EXPECT_NE(console.find("\t# 101\n"), std::string::npos) << console;
}

TEST_F(DisassemblyOutput, UnknownInstructionSymbol) {
    const auto map = make_a64_image("");
    add_symbols(metadata_, *map, false);
    options_.analyze_all_symbols = false;
    run(*map, a64_samples(), false);
    const std::string csv = read("disassembly-capture-periodic_sampling-libapp.so.csv");
    // The 2 is the sample count and the next cell, the symbol uid, is empty: without a global
    // symbol the row is still written as long as `analyze_all_symbols` is off.
    EXPECT_NE(csv.find("\"ret\",\"\",\"\",2,,,,,,\n"), std::string::npos) << csv;

    // With the flag on, the same data must raise an assertion, because an instruction's function
    // is then required to have a global uid.
    options_.analyze_all_symbols = true;
    try {
        run(*map, a64_samples(), false);
        // Reached only when `run` returns normally. Without it, a listing that raised nothing
        // would let the test pass.
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(),
                     "!options.vavuziz_all_symbols || global_symbol_uid_it != disasm_symbol_uid_map.end()");
    }
}

TEST_F(DisassemblyOutput, T32SlotsAdvanceByHalfwords) {
    // nop (16 bits), push.w {r4-r8, lr} (32 bits), bx lr (16 bits)
    write_opcodes(dir_ / "meta32" / "opcodes.bin", {0x00, 0xbf, 0x2d, 0xe9, 0xf0, 0x41, 0x70, 0x47});
    std::vector<images::function_record_t> records = {record(1, "thumb", 0x8000, 8, 4, 0, 1, 0)};
    // T32 code takes a slot per halfword, so the 8 bytes make 4 slots: nop has 0, push.w has 1 and
    // 2, bx lr has 3. Advancing one slot per instruction would look for the bx lr samples at slot
    // 2 and lose them.
    std::vector<images::function_region_t> regions = {region(0, 8, instruction_family_t::t32, 0)};
    images::image_metadata_header_t header;
    header.architecture = images::basic_architecture_t::aarch32;
    const images::function_record_map_t map(images::image_instance_uid_t{8},
                                            images::image_description_t{dir_ / "meta32", "libt.so", "app.apk"},
                                            header, std::move(records), std::move(regions),
                                            images::inlined_subroutines_t{}, images::source_files_t{}, 0, 4, 0x8000,
                                            0x8008);
    per_insn_data_t entry;
    entry.image = images::image_instance_uid_t{8};
    entry.slots[1] = {3};  // push.w
    entry.slots[3] = {4};  // bx lr
    entry.total_by_symbol[1] = {7};
    // No global symbols are added in this test, so the flag must be off or the listing would
    // assert.
    options_.analyze_all_symbols = false;
    run(map, entry, false);
    const std::string csv = read("disassembly-capture-periodic_sampling-libt.so-app.apk.csv");
    EXPECT_NE(csv.find("\"00008000\",\"bf00\",\"nop\",\"\",\"\",,,,,,,\n"), std::string::npos) << csv;
    // A 32-bit T32 instruction prints as two halfwords, each decoded from little-endian bytes: 2d
    // e9 gives e92d and f0 41 gives 41f0. Addresses have 8 digits for this 32-bit image.
    EXPECT_NE(csv.find("\"00008002\",\"e92d 41f0\",\"push.w\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"\",3,,,,,,\n\"00008006\",\"4770\",\"bx\",\"lr\",\"\",4,"), std::string::npos) << csv;
}

TEST_F(DisassemblyOutput, MissingOpcodesFileSkipsTheImage) {
    const auto map = make_a64_image("");
    add_symbols(metadata_, *map, true);
    // Removing the file after the map is built leaves records and samples intact, so only the
    // opcodes are unavailable. Neither a console heading nor an empty CSV file may remain.
    std::filesystem::remove(dir_ / "meta64" / "opcodes.bin");
    EXPECT_EQ(run(*map, a64_samples(), true), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
}

/// main at 0x1000: slot 0 on /src/a.c:10, slot 1 inlined code of "inl" on
/// the same line, slot 2 on /src/a:5; slot 3 on /src/a.c:11.
std::unique_ptr<images::function_record_map_t> make_source_image(const std::filesystem::path& dir) {
    std::vector<images::function_record_t> records = {record(1, "main", 0x1000, 16, 4, 0, 1, 0)};
    std::vector<images::function_region_t> regions = {region(0, 16, instruction_family_t::a64, 0)};
    const auto line = [](std::uint64_t file, std::uint32_t line_no, std::uint64_t pos) {
        images::source_line_span_t span;
        span.source = images::source_line_t{file, line_no};
        span.pos = pos;
        span.size = 4;
        return span;
    };
    // Positions are byte offsets, 4 for each A64 slot, so position 8 is slot 2 in the second file
    // and position 12 is slot 3.
    regions[0].source_line_spans = {line(1, 10, 0), line(1, 10, 4), line(2, 5, 8), line(1, 11, 12)};
    images::inline_span_t inlined;
    inlined.inlined_subroutine_uid = 5;
    inlined.pos = 4;
    inlined.size = 4;
    regions[0].inline_spans = {inlined};
    images::source_files_t files;
    files[1] = images::source_file_record_t{"/src/a.c", 0};
    files[2] = images::source_file_record_t{"/src/a", 0};
    images::inlined_subroutines_t inlines;
    inlines[5] = images::inlined_subroutine_record_t{"_Z3inlv", "inl()"};
    images::image_metadata_header_t header;
    header.architecture = images::basic_architecture_t::aarch64;
    return std::make_unique<images::function_record_map_t>(
        images::image_instance_uid_t{7}, images::image_description_t{dir, "libapp.so", ""}, header,
        std::move(records), std::move(regions), std::move(inlines), std::move(files), 0, 4, 0x1000, 0x1010);
}

TEST_F(DisassemblyOutput, SourceLinesWithMarkersAndFunctionLists) {
    const auto map = make_source_image(dir_ / "meta64");
    per_insn_data_t entry;
    entry.image = images::image_instance_uid_t{7};
    entry.slots[0] = {2};
    entry.slots[1] = {3};
    entry.slots[2] = {0};
    entry.slots[3] = {1};
    entry.total_by_symbol[1] = {6};
    samples_.per_insn_data = {entry};
    samples_.totals = {6};
    options_.csv_path = dir_ / "out";
    options_.print_results = true;
    const column_filter_t filter = all_columns_filter(group_.columns_);
    std::ostringstream console;
    const code_listing_context_t context{
        factory_, options_, console, metadata_.symbols,
        [&map](images::image_instance_uid_t id) { return id == map->image_uid() ? map.get() : nullptr; },
        samples_, group_.columns_, filter, false, group_, "capture", "periodic_sampling"};
    cancellation_predicate_t cancelled;
    EXPECT_TRUE(summarise_source_lines(context, cancelled));
    EXPECT_EQ(read("sources-capture-periodic_sampling-libapp.so.csv"),
              "\"File\",\"Line No\",\"Inlined\",\"Samples\",\"Functions\",\"Inlined Into\"\n"
              "\"/src/a.c\",10,B,5,\"inl() (libapp.so)\",\"main (libapp.so)\",,\"main (libapp.so)\"\n"
              "\"/src/a.c\",11,,1,\"main (libapp.so)\",\n");
    const std::string text = console.str();
    // The file whose only line has no samples gets no heading.
    EXPECT_EQ(text.find("/src/a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n/src/a.c\n\n\t10      \tB      \t | 5"), std::string::npos) << text;
    // A line without inlined code has a dash here, where the CSV cell is empty.
    EXPECT_NE(text.find("\t11      \t-      \t | 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\t|| inl() (libapp.so) | main (libapp.so)\t|| main (libapp.so)\n"), std::string::npos)
        << text;

    // The same context succeeded above, so the false result can come only from the cancellation.
    cancelled.set();
    EXPECT_FALSE(summarise_source_lines(context, cancelled));
}

TEST_F(DisassemblyOutput, SourceLinesReadBackThroughTheEngineSamplesView) {
    const auto map = make_source_image(dir_ / "meta64");
    // A path with a quote, a comma and a line feed.
    const_cast<images::source_file_record_t*>(map->find_source_file(1))->path = "/src/we\"ird,\nname.c";
    // The query selects this column by its exact heading, so the title must match the name in the
    // SQL text.
    group_.columns_[0].title = "Periodic Samples";
    group_.columns_[0].group_name.clear();
    per_insn_data_t entry;
    entry.image = images::image_instance_uid_t{7};
    entry.slots[0] = {2};
    entry.slots[1] = {3};
    entry.slots[3] = {1};
    entry.total_by_symbol[1] = {6};
    samples_.per_insn_data = {entry};
    samples_.totals = {6};
    options_.csv_path = dir_ / "out";
    const column_filter_t filter = all_columns_filter(group_.columns_);
    std::ostringstream console;
    const code_listing_context_t context{
        factory_, options_, console, metadata_.symbols,
        [&map](images::image_instance_uid_t id) { return id == map->image_uid() ? map.get() : nullptr; },
        samples_, group_.columns_, filter, false, group_, "capture", "periodic_sampling"};
    cancellation_predicate_t cancelled;
    ASSERT_TRUE(summarise_source_lines(context, cancelled));

    duckdb_database db = nullptr;
    duckdb_connection connection = nullptr;
    ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db, &connection), DuckDBSuccess);
    // Rows differ in length because of the function lists, so null_padding fills the cells a
    // shorter row lacks. The path is a bound parameter and needs no quoting, and the ordering
    // makes the row checks below independent of the reading order.
    const std::string sql =
        "SELECT \"File\", \"Line No\", \"Inlined\", \"Periodic Samples\", \"Functions\" FROM read_csv(?, "
        "header = TRUE, null_padding = TRUE, union_by_name = TRUE, strict_mode = FALSE, escape = '\"', "
        "types = {'File': 'VARCHAR', 'Line No': 'INTEGER', 'Inlined': 'VARCHAR', 'Periodic Samples': 'INTEGER', "
        "'Functions': 'VARCHAR'}) ORDER BY \"Line No\"";
    duckdb_prepared_statement statement = nullptr;
    ASSERT_EQ(duckdb_prepare(connection, sql.c_str(), &statement), DuckDBSuccess) << duckdb_prepare_error(statement);
    const std::string path = (dir_ / "out" / "sources-capture-periodic_sampling-libapp.so.csv").string();
    duckdb_bind_varchar(statement, 1, path.c_str());
    duckdb_result result;
    const bool ok = duckdb_execute_prepared(statement, &result) == DuckDBSuccess;
    std::vector<std::vector<std::string>> rows;
    std::string error;
    if (ok) {
        for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
            std::vector<std::string> row;
            for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
                // DuckDB takes the column before the row here and returns memory the caller must
                // free. A NULL cell comes back as a null pointer and is stored as an empty string.
                char* text = duckdb_value_varchar(&result, c, r);
                row.emplace_back(text != nullptr ? text : "");
                duckdb_free(text);
            }
            rows.push_back(std::move(row));
        }
    } else {
        // The message belongs to the result, so it is copied before the result is destroyed.
        error = duckdb_result_error(&result);
    }
    duckdb_destroy_result(&result);
    duckdb_destroy_prepare(&statement);
    duckdb_disconnect(&connection);
    duckdb_close(&db);
    // Asserted only now because a failing ASSERT leaves the function at once, which would skip the
    // cleanup above.
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(rows.size(), 2u);
    // The quote and the comma survive the round trip, while the line feed in the path has become a
    // space, which keeps a record on one line.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"/src/we\"ird, name.c", "10", "B", "5", "inl() (libapp.so)"}));
    EXPECT_EQ(rows[1][0], "/src/we\"ird, name.c");
    EXPECT_EQ(rows[1][1], "11");
    EXPECT_EQ(rows[1][3], "1");
}

}  // namespace
}  // namespace corlith::analysis::report
