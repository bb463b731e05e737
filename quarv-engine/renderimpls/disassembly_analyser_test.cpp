// The disassembly table over the analyser's own disassembly output of an
// aarch64 image that a package entry holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis/report/disassembly_output.h"
#include "elfdwarf/disassembly_targets.h"
#include "modules/analysis/src/report/report_test_support.h"
#include "quarv-engine/renderimpls/source_fixture.h"

namespace lumetra::renderimpls {
namespace {

namespace fs = std::filesystem;
namespace report = corlith::analysis::report;
namespace images = corlith::analysis::images;
using testing::Table;

images::function_record_t Record(std::uint64_t id, std::string name, std::uint64_t address, std::uint64_t size,
                                 std::uint64_t opcodes_offset, std::uint64_t first_region, std::uint64_t regions,
                                 std::uint64_t first_slot) {
  images::function_record_t r;
  r.uid = images::symbol_uid_t{id};
  r.name = std::move(name);
  r.address = address;
  r.size = size;
  r.opcodes_offset = opcodes_offset;
  r.first_region = first_region;
  r.region_count = regions;
  r.first_slot = first_slot;
  return r;
}

images::function_region_t Region(std::uint64_t start, std::uint64_t size, images::instruction_family_t family,
                                 std::uint64_t first_slot) {
  images::function_region_t r;
  r.start = start;
  r.size = size;
  r.family = family;
  r.first_slot = first_slot;
  return r;
}

// Entry lib/arm64-v8a/libfoo.so of app.apk: main at 0x400000 (nop, bl, 4
// bytes of data), helper"x" at 0x400010 (ret); the nop on /src/main.c:42.
// Writes the analyser's disassembly CSV into `out` with 5 samples on the bl
// and 2 on the ret.
void WriteDisassembly(const fs::path& meta, const fs::path& out) {
  corlith::register_disassembly_targets();
  fs::create_directories(meta);
  {
    // The inner scope closes the stream, so the bytes are written out before the record map and
    // the CSV writer use the meta directory.
    std::ofstream code(meta / "opcodes.bin", std::ios::binary);
    const unsigned char bytes[] = {0x01, 0x00, 0x00, 0x00, 0x1f, 0x20, 0x03, 0xd5, 0x03, 0x00, 0x00, 0x94,
                                   0xde, 0xad, 0xbe, 0xef, 0xc0, 0x03, 0x5f, 0xd6};
    code.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  // main takes 12 bytes from offset 4 of opcodes.bin, so helper's begin at offset 16. In addresses
  // main ends at 0x40000c, four bytes short of helper at 0x400010. The quotes in helper's name
  // bring CSV escaping into play.
  std::vector<images::function_record_t> records = {Record(1, "main", 0x400000, 12, 4, 0, 2, 0),
                                                    Record(2, "helper\"x\"", 0x400010, 4, 16, 2, 1, 6)};
  // Starts count from the beginning of the function. Record 1 owns the first two regions and
  // record 2 the third. The data region begins at slot 2 because the two instructions before it
  // take slots 0 and 1.
  std::vector<images::function_region_t> regions = {Region(0, 8, images::instruction_family_t::a64, 0),
                                                    Region(8, 4, images::instruction_family_t::data, 2),
                                                    Region(0, 4, images::instruction_family_t::a64, 0)};
  // The span covers only the first four bytes of main, so the nop alone has a source line; key 9
  // ties it to the entry in files.
  images::source_line_span_t line;
  line.source = images::source_line_t{9, 42};
  line.pos = 0;
  line.size = 4;
  regions[0].source_line_spans.push_back(line);
  images::source_files_t files;
  files[9] = images::source_file_record_t{"/src/main.c", 0};
  images::image_metadata_header_t header;
  header.architecture = images::basic_architecture_t::aarch64;
  // The address range ends at 0x400014, which is helper's address plus its size of 4. records and
  // regions are moved from here, so later code reaches the functions through map.
  images::function_record_map_t map(images::image_instance_uid_t{7},
                                    images::image_description_t{meta, "app.apk", "lib/arm64-v8a/libfoo.so"}, header,
                                    std::move(records), std::move(regions), images::inlined_subroutines_t{},
                                    std::move(files), 0, 7, 0x400000, 0x400014);

  report::report_profile_metadata_t metadata;
  // main is filled in before helper is added and not touched afterwards, so its reference need not
  // survive the second insertion. Both symbols point into map, which must outlive the writer call.
  auto& main = report::add_report_symbol(metadata, report::testing::uid(100), report::testing::uid(0),
                                         "lib/arm64-v8a/libfoo.so", "main");
  main.function_records = &map;
  main.symbol_record = &map.symbols()[0];
  auto& helper = report::add_report_symbol(metadata, report::testing::uid(101), report::testing::uid(0),
                                           "lib/arm64-v8a/libfoo.so", "helper\"x\"");
  helper.function_records = &map;
  helper.symbol_record = &map.symbols()[1];

  report::testing::test_group_t group{
      std::vector{report::testing::test_column("Periodic Samples", report::column_type_t::sample_counter)}};
  group.columns_[0].compatible_with_code_views = true;
  corlith::analysis::samples_data_t samples;
  corlith::analysis::per_insn_data_t entry;
  entry.image = images::image_instance_uid_t{7};
  // Slot 1 is main's second instruction, the bl; slot 6 is helper's first slot, the ret. The
  // totals are keyed by the record uids 1 and 2 and equal the sums of their slots.
  entry.slots[1] = {5};
  entry.slots[6] = {2};
  entry.total_by_symbol[1] = {5};
  entry.total_by_symbol[2] = {2};
  samples.per_insn_data = {entry};
  report::summary_options_t options;
  options.csv_path = out;
  report::testing::recording_factory_t factory;
  const report::column_filter_t filter = report::all_columns_filter(group.columns_);
  std::ostringstream console;
  const report::code_listing_context_t context{
      factory, options, console, metadata.symbols,
      [&map](images::image_instance_uid_t id) { return id == map.image_uid() ? &map : nullptr; },
      samples, group.columns_, filter, false, group, "capture", "periodic_sampling"};
  report::write_disassembly_output(context);
}

class AnalyserDisassemblyTest : public testing::RenderFixture {};

TEST_F(AnalyserDisassemblyTest, PackageEntryImageAndDataRegion) {
  const std::string out = dir_.Mkdir("analyser out");
  WriteDisassembly(dir_.path() + "/meta", out);
  // After the component prefix comes the package, a dash and the entry with its slashes turned
  // into underscores. Only the entry's name ends that part after a dash, so imageOfDisassemblyFile
  // must choose it over app.apk.
  const std::string name = "disassembly-capture-periodic_sampling-app.apk-lib_arm64-v8a_libfoo.so.csv";
  ASSERT_TRUE(fs::exists(out + "/" + name));
  const std::string base = "tool/drevik/0/output/disassembly-capture-periodic_sampling";
  // Symbol 102 repeats the name main in the image app.apk, so a match by name alone would be
  // ambiguous. Version 1.1.0 selects the column list with Symbol UID.
  auto run = MakeRun({testing::SymbolsFile({{100, "main", 3, "lib/arm64-v8a/libfoo.so", "/src/main.c"},
                                            {101, "helper\"x\"", 3, "lib/arm64-v8a/libfoo.so", ""},
                                            {102, "main", 4, "app.apk", ""}}),
                      {base, "disassembly_capture_samples", "1.1.0", ""}});
  fs::copy_file(out + "/" + name, RunPath(run) + "/tool/drevik/0/output/" + name);
  // The renderer gets an empty config, so it looks under its default path, which equals base.
  auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                         {"DisassemblyRenderer", std::string("dis"),
                          testing::SymbolInputs({"symbols", "images", "source_files"})}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  // Addresses are decimal: 4194304 is 0x400000, and the opcode 2483027971 is 0x94000003. The data
  // row stays with main at offset 8 and has no opcode, since its text is not hexadecimal. Marker
  // rows are absent, and an instruction without samples shows NULL, not 0.
  EXPECT_EQ(Query(*s.Session, "SELECT address, symbol_id, \"offset\", instruction, opcode, periodic_samples, "
                              "source_file_id, line_no FROM disassembly ORDER BY address"),
            (Table{{"4194304", "100", "0", "nop", "3573751839", "NULL", "1", "42"},
                   {"4194308", "100", "4", "bl", "2483027971", "5", "NULL", "NULL"},
                   {"4194312", "100", "8", "NULL", "NULL", "NULL", "NULL", "NULL"},
                   {"4194320", "101", "0", "ret", "3596551104", "2", "NULL", "NULL"}}));
}

}  // namespace
}  // namespace lumetra::renderimpls
