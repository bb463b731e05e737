// Source-line samples as the analyser writes them (its source-line listing
// over an image's function records), attributed to the run's source files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "analysis/report/disassembly_output.h"
#include "modules/analysis/src/report/report_test_support.h"
#include "quarv-engine/renderimpls/source_fixture.h"

namespace lumetra::renderimpls {
namespace {

namespace report = corlith::analysis::report;
namespace images = corlith::analysis::images;
using testing::Table;

// main at 0x1000 with four 4-byte slots: 0 and 1 (inlined "inl") on line 10
// of `path`, 2 on line 5 of /src/b.c, 3 on line 11 of `path`.
std::unique_ptr<images::function_record_map_t> SourceImage(const std::string& path) {
  images::function_record_t main;
  main.uid = images::symbol_uid_t{1};
  main.name = "main";
  main.address = 0x1000;
  main.size = 16;
  main.opcodes_offset = 4;
  main.first_region = 0;
  main.region_count = 1;
  main.first_slot = 0;
  images::function_region_t region;
  region.start = 0;
  region.size = 16;
  region.family = images::instruction_family_t::a64;
  region.first_slot = 0;
  // The file argument is a key of the files map below, and pos is a byte offset from the start of
  // the region.
  auto line = [](std::uint64_t file, std::uint32_t line_no, std::uint64_t pos) {
    images::source_line_span_t span;
    span.source = images::source_line_t{file, line_no};
    span.pos = pos;
    span.size = 4;
    return span;
  };
  region.source_line_spans = {line(1, 10, 0), line(1, 10, 4), line(2, 5, 8), line(1, 11, 12)};
  // The inline span covers bytes 4 to 7, which is slot 1 alone. Its uid 5 is the key under which
  // the inlined subroutine is registered below, so both must change together.
  images::inline_span_t inlined;
  inlined.inlined_subroutine_uid = 5;
  inlined.pos = 4;
  inlined.size = 4;
  region.inline_spans = {inlined};
  images::source_files_t files;
  files[1] = images::source_file_record_t{path, 0};
  files[2] = images::source_file_record_t{"/src/b.c", 0};
  images::inlined_subroutines_t inlines;
  inlines[5] = images::inlined_subroutine_record_t{"_Z3inlv", "inl()"};
  images::image_metadata_header_t header;
  header.architecture = images::basic_architecture_t::aarch64;
  return std::make_unique<images::function_record_map_t>(
      images::image_instance_uid_t{7}, images::image_description_t{"", "libapp.so", ""}, header,
      std::vector<images::function_record_t>{main}, std::vector<images::function_region_t>{region}, std::move(inlines),
      std::move(files), 0, 4, 0x1000, 0x1010);
}

// The analyser's source-line CSV of the image, sampled 2, 3, 4, 1 on the
// four slots, written into `dir`; the name of the file it wrote.
std::string WriteSourceLines(const std::string& dir, const std::string& path) {
  // The map has to outlive the context, because the lookup function given to it captures the map
  // by reference and hands out a raw pointer.
  const auto map = SourceImage(path);
  report::testing::test_group_t group{
      std::vector{report::testing::test_column("Periodic Samples", report::column_type_t::sample_counter)}};
  group.columns_[0].compatible_with_code_views = true;
  report::report_profile_metadata_t metadata;
  corlith::analysis::samples_data_t samples;
  corlith::analysis::per_insn_data_t entry;
  // The uid must equal the one SourceImage gives its map, otherwise the lookup returns null for
  // these samples.
  entry.image = images::image_instance_uid_t{7};
  entry.slots[0] = {2};
  entry.slots[1] = {3};
  entry.slots[2] = {4};
  entry.slots[3] = {1};
  // The symbol total and the overall total both equal the sum of the slots, 2 + 3 + 4 + 1 = 10; a
  // changed slot needs both adjusted.
  entry.total_by_symbol[1] = {10};
  samples.per_insn_data = {entry};
  samples.totals = {10};
  report::summary_options_t options;
  options.csv_path = dir;
  report::testing::recording_factory_t factory;
  const report::column_filter_t filter = report::all_columns_filter(group.columns_);
  std::ostringstream console;
  const report::code_listing_context_t context{
      factory, options, console, metadata.symbols,
      [&map](images::image_instance_uid_t id) { return id == map->image_uid() ? map.get() : nullptr; },
      samples, group.columns_, filter, false, group, "capture", "periodic_sampling"};
  corlith::cancellation_predicate_t cancelled;
  EXPECT_TRUE(report::summarise_source_lines(context, cancelled));
  // The name joins the listing's prefix, the capture name, the group name and the image name. The
  // caller copies by this name, so a different one makes the copy throw.
  return "sources-capture-periodic_sampling-libapp.so.csv";
}

class AnalyserSourceLinesTest : public testing::RenderFixture {};

TEST_F(AnalyserSourceLinesTest, SamplesOfTheAnalyserJoinTheirSourceFiles) {
  // The quote, comma and space in the path force the CSV cell to be quoted, with the inner quote
  // doubled. The path joins its source file only if the view undoes exactly that.
  const std::string weird = "/src/we\"ird, name.c";
  const std::string out = dir_.Mkdir("analyser out");
  const std::string name = WriteSourceLines(out, weird);
  // The manifest names just the prefix of the sample file. The part "-libapp.so.csv" is left for
  // the wildcard of the file pattern to match.
  auto run = MakeRun({testing::SymbolsFile({{1, "main", 3, "libapp.so", weird}}),
                      {"tool/drevik/0/output/sources-capture-periodic_sampling", "cr-collect-source-line-attribution",
                       "1.0", ""}});
  // The copy needs the run's directory, which MakeRun provides, and must be in place before Start
  // renders the samples.
  std::filesystem::copy_file(out + "/" + name, RunPath(run) + "/tool/drevik/0/output/" + name);
  // The second renderer takes source_files from the first, so the symbols' path already has id 1
  // when the samples add theirs.
  auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                         {"SourceCodeAttribution", std::string("sca"), testing::SymbolInputs({"source_files"})}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  // The quoted path is the symbols' file; /src/b.c is new.
  EXPECT_EQ(Query(*s.Session, "SELECT source_file_id, target_location FROM source_files ORDER BY 1"),
            (Table{{"1", weird}, {"2", "/src/b.c"}}));
  EXPECT_EQ(Query(*s.Session, "SELECT source_file_id, line_no, periodic_samples, function FROM periodic_samples "
                              "ORDER BY source_file_id, line_no"),
            (Table{{"1", "10", "5", "inl"}, {"1", "11", "1", "main"}, {"2", "5", "4", "main"}}));
}

}  // namespace
}  // namespace lumetra::renderimpls
