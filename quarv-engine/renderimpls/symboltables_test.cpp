// Symbol, image and source-file tables over symbols.json files written by
// the analyser's own export (write_symbols_json), and the symbols renderer.
#include "quarv-engine/renderimpls/symboltables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "analysis/images/function_record_map.h"
#include "analysis/report/engine_export.h"
#include "analysis/report/profile_report.h"
#include "quarv-engine/renderimpls/symbolsrenderer.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

namespace report = corlith::analysis::report;
namespace images = corlith::analysis::images;
namespace profile = corlith::analysis::profile;
using testing::File;
using testing::Table;

// Must equal the path that CandidatePaths builds from an empty configuration, or the default tests
// find no file.
constexpr const char* kSymbolsPath = "tool/drevik/0/output/symbols.json";

// One symbol of a test export.
struct Sym {
  uint64_t id;
  std::string image;
  std::string name;  // empty: the analyser's unknown-code name
  uint64_t image_uid = 0;  // 0: no image map (unknown code, kernel, JIT)
  std::string source{};    // empty: no source line
  uint32_t first = 0, last = 0;
};

// The analyser's symbols.json of the symbols: one function record map per
// image uid, holding the records and source files of its symbols.
std::string ExportSymbols(const std::vector<Sym>& syms) {
  // The groups hold pointers into syms, which must stay unchanged while the maps are built.
  // Symbols with uid 0 belong to no group.
  std::map<uint64_t, std::vector<const Sym*>> by_image;
  for (const auto& s : syms)
    if (s.image_uid != 0) by_image[s.image_uid].push_back(&s);
  std::vector<std::unique_ptr<images::function_record_map_t>> maps;
  // Plain pointers to the maps owned by the vector above. The objects sit behind unique_ptr, so
  // their addresses hold when the vector grows.
  std::map<uint64_t, const images::function_record_map_t*> map_of;
  for (const auto& [uid, members] : by_image) {
    std::vector<images::function_record_t> records;
    images::source_files_t files;
    std::map<std::string, uint64_t> file_ids;
    for (const Sym* s : members) {
      images::function_record_t r;
      r.uid = images::symbol_uid_t{records.size() + 1};
      r.name = s->name;
      r.min_line_no = s->first;
      r.max_line_no = s->last;
      if (!s->source.empty()) {
        // File ids count from 1 in order of first use, and emplace keeps the id of a path seen
        // before. Paths b.c, a.c, b.c give 1, 2, 1, which differs from path order on purpose-built
        // input, so the tests can tell the two numberings apart.
        auto [it, added] = file_ids.emplace(s->source, file_ids.size() + 1);
        if (added) files[it->second] = images::source_file_record_t{s->source, 0};
        r.source_line_mapping = images::source_line_t{it->second, s->first};
      }
      records.push_back(std::move(r));
    }
    // The image name comes from the group's first symbol, so symbols that share a uid should name
    // the same image.
    maps.push_back(std::make_unique<images::function_record_map_t>(
        images::image_instance_uid_t{uid}, images::image_description_t{"", members[0]->image, ""},
        images::image_metadata_header_t{}, std::move(records), std::vector<images::function_region_t>{},
        images::inlined_subroutines_t{}, std::move(files), 0, 0, 0, 0));
    map_of[uid] = maps.back().get();
  }
  report::report_profile_metadata_t metadata;
  // Records were added in the order of syms within each image, so a counter per image finds the
  // record of each symbol again by position.
  std::map<uint64_t, size_t> next_record;
  for (const auto& s : syms) {
    auto& symbol = report::add_report_symbol(metadata, profile::global_symbol_uid_t{s.id},
                                             profile::global_symbol_uid_t::unknown, s.image, s.name);
    // Symbols without a uid get no function records, which is how the tests produce code with
    // image id 0.
    if (s.image_uid != 0) {
      const auto* map = map_of.at(s.image_uid);
      symbol.function_records = map;
      symbol.symbol_record = &map->symbols()[next_record[s.image_uid]++];
    }
  }
  // The process id keeps test processes that run at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("lumetra-symbols-" + std::to_string(::getpid()) + ".json");
  // The symbols point into the function record maps, so writing has to happen while those are
  // alive.
  report::write_symbols_json(path, metadata.symbols);
  std::string text = run::testing::ReadFile(path.string());
  std::filesystem::remove(path);
  return text;
}

File Symbols(const std::string& content, const std::string& version = "1.1", const std::string& path = kSymbolsPath) {
  return File{path, "cr-collect-symbols", version, content};
}

class SymbolTablesTest : public testing::RenderFixture {
 protected:
  std::shared_ptr<render::Session> Render(const std::vector<run::RunID>& runs, const std::string& config = "{}") {
    return StartOK(runs, "CorlithVavuzizSymbols", config);
  }
  // Gives the error text of the start, or an empty text on success, so failures can be compared as
  // whole messages.
  std::string StatusOf(const std::vector<run::RunID>& runs, const std::string& config = "{}") {
    return StatusText(Start(runs, {{"CorlithVavuzizSymbols", std::nullopt, config}}));
  }
  // Counts over the process log without clearing it. Tests that run more than one load take the
  // count beforehand and compare the difference.
  size_t Warnings(const std::string& needle) {
    size_t n = 0;
    for (const auto& e : testing::ProcessLog().Entries())
      if (e.level == logging::Level::Warn && e.message.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// The file lists b.c before a.c, yet a.c must get id 1. The two symbols of b.c share one row and
// both point to id 2.
TEST_F(SymbolTablesTest, SourceFilesAreNumberedInPathOrder) {
  auto run = MakeRun({Symbols(ExportSymbols({{10, "libapp.so", "b1", 3, "/src/b.c", 1, 9},
                                             {11, "libapp.so", "a", 3, "/src/a.c", 4, 5},
                                             {12, "libapp.so", "b2", 3, "/src/b.c", 20, 30}}))});
  auto s = Render({run});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT source_file_id, target_location, host_location FROM source_files ORDER BY 1"),
            (Table{{"1", "/src/a.c", "NULL"}, {"2", "/src/b.c", "NULL"}}));
  EXPECT_EQ(Query(*s, "SELECT symbol_id, name, image_id, source_file_id, first_source_line, last_source_line FROM "
                      "symbols ORDER BY 1"),
            (Table{{"10", "b1", "3", "2", "1", "9"}, {"11", "a", "3", "1", "4", "5"}, {"12", "b2", "3", "2", "20", "30"}}));
  // The image keeps the uid 3 of its symbols instead of being numbered from 1.
  EXPECT_EQ(Query(*s, "SELECT * FROM images"), (Table{{"3", "libapp.so"}}));
  EXPECT_EQ(Describe(*s, "source_files"),
            (Table{{"source_file_id", "INTEGER"}, {"target_location", "VARCHAR"}, {"host_location", "VARCHAR"}}));
  EXPECT_EQ(Describe(*s, "symbols"), (Table{{"symbol_id", "INTEGER"},
                                            {"name", "VARCHAR"},
                                            {"image_id", "INTEGER"},
                                            {"source_file_id", "INTEGER"},
                                            {"first_source_line", "INTEGER"},
                                            {"last_source_line", "INTEGER"}}));
  // The view is gone; the sequence continues after the numbered paths.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM duckdb_views() WHERE view_name = 'raw_symbols'"), (Table{{"0"}}));
  // No id is given, so the column default draws from the sequence. Two paths have used 1 and 2,
  // which makes 3 the expected value.
  s->Database()->Conn()->Exec(Context::Background(), "INSERT INTO source_files (target_location) VALUES ('/src/c.c')");
  EXPECT_EQ(Query(*s, "SELECT source_file_id FROM source_files WHERE target_location = '/src/c.c'"), (Table{{"3"}}));
}

TEST_F(SymbolTablesTest, ManyPathsKeepTheirSortedNumbering) {
  std::vector<Sym> syms;
  // 7919 and 3000 have no common factor, so the product modulo 3000 takes each value once: i = 1
  // gives 1919, i = 2 gives 838. That yields 3000 distinct paths in scattered order.
  for (uint64_t i = 0; i < 3000; ++i)
    syms.push_back({i + 1, "libapp.so", "f" + std::to_string(i), 3, "/src/" + std::to_string((i * 7919) % 3000) + ".c", 1, 2});
  auto run = MakeRun({Symbols(ExportSymbols(syms))});
  auto s = Render({run});
  ASSERT_NE(s, nullptr);
  // rn is the rank of a path in text order, where /src/10.c comes before /src/2.c. No id may
  // differ from its rank.
  EXPECT_EQ(Query(*s, "SELECT count(*), count(*) FILTER (WHERE source_file_id <> rn) FROM (SELECT source_file_id, "
                      "row_number() OVER (ORDER BY target_location) AS rn FROM source_files)"),
            (Table{{"3000", "0"}}));
}

TEST_F(SymbolTablesTest, WithoutSourceLinesTheSourceColumnsAreNull) {
  // This record lacks the source_line_info key altogether, so the view's fixed column types have
  // to supply the NULLs.
  const std::string handwritten = R"([{"id":1,"name":"f","image_id":3,"image_name":"a.so"}])";
  for (const std::string& content :
       {ExportSymbols({{1, "a.so", "f", 3}, {2, "a.so", "g", 3}}), handwritten}) {
    auto run = MakeRun({Symbols(content)});
    auto s = Render({run});
    ASSERT_NE(s, nullptr);
    // Entries come in the order in which the loader asked for names, so row 0 is source_files and
    // row 2 is symbols; column 0 holds the table name.
    EXPECT_EQ(Query(*s, "SELECT count(*) FROM " + Entries(*s)[0][0]), (Table{{"0"}}));
    auto rows = Query(*s, "SELECT DISTINCT source_file_id, first_source_line, last_source_line FROM " +
                              Entries(*s)[2][0]);
    // DISTINCT folds the symbols into one row, so a single row of NULLs covers them all.
    EXPECT_EQ(rows, (Table{{"NULL", "NULL", "NULL"}}));
  }
}

TEST_F(SymbolTablesTest, AnEmptySymbolListGivesThreeEmptyTables) {
  const std::string empty = ExportSymbols({});
  // Makes sure that the export is a list without records, the case that must skip the key check.
  ASSERT_EQ(empty, "[\n]");
  auto run = MakeRun({Symbols(empty)});
  const size_t before = Warnings("source-code.json");
  auto s = Render({run});
  ASSERT_NE(s, nullptr);
  for (const std::string t : {"source_files", "images", "symbols"})
    EXPECT_EQ(Query(*s, "SELECT count(*) FROM " + t), (Table{{"0"}})) << t;
  // This run has no source-code.json either. The count stays the same because the loader returns
  // before it builds a mapper.
  EXPECT_EQ(Warnings("source-code.json"), before);
  EXPECT_EQ(Entries(*s), (Table{{"source_files", "source_files:1.0.0", run.Value, "ready"},
                                {"images", "images:1.0.0", run.Value, "ready"},
                                {"symbols", "symbols:1.0.0", run.Value, "ready"}}));
}

TEST_F(SymbolTablesTest, SourcePathsAreMappedToTheHost) {
  const std::string src = dir_.Mkdir("host src");
  run::testing::WriteFile(src + "/a.c", "int a;");
  // The apostrophe would end a text literal if the path were pasted into SQL. The mapped pairs
  // reach the database through the appender, so it must arrive intact.
  run::testing::WriteFile(src + "/it's.c", "int q;");
  const std::string paths = nlohmann::json{{"paths", {src}}}.dump();
  // The recorded directories differ from the host's: /build/x/src/a.c is expected to be found as
  // a.c under the one listed directory, while missing.c exists nowhere and stays NULL.
  auto run = MakeRun({Symbols(ExportSymbols({{1, "a.so", "a", 3, "/build/x/src/a.c", 1, 1},
                                             {2, "a.so", "q", 3, "/build/it's.c", 1, 1},
                                             {3, "a.so", "z", 3, "/build/missing.c", 1, 1}})),
                      {"source-code.json", "source-code", "1.0", paths}});
  const size_t before = Warnings("source-code.json");
  auto s = Render({run});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT target_location, host_location FROM source_files ORDER BY source_file_id"),
            (Table{{"/build/it's.c", src + "/it's.c"}, {"/build/missing.c", "NULL"}, {"/build/x/src/a.c", src + "/a.c"}}));
  EXPECT_EQ(Warnings("source-code.json"), before);

  // Without source-code.json nothing is mapped and one warning says why.
  auto bare = MakeRun({Symbols(ExportSymbols({{1, "a.so", "a", 3, "/build/x/src/a.c", 1, 1}}))});
  s = Render({bare});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT host_location FROM source_files"), (Table{{"NULL"}}));
  // The mapper is built once per run, hence exactly one more warning although the load succeeds.
  EXPECT_EQ(Warnings("source-code.json"), before + 1);
}

TEST_F(SymbolTablesTest, ImagesTakeTheirIdsFromTheirOwnSymbols) {
  // Unknown code of libapp.so (id 0) comes first, then main in image 3,
  // then JIT code without an image map.
  auto run = MakeRun({Symbols(ExportSymbols({{1, "libapp.so", "", 0},
                                             {2, "libapp.so", "main", 3},
                                             {3, "<jitted-code>", "jit_fn", 0},
                                             {4, "[kernel]", "", 0}}))});
  auto s = Render({run});
  ASSERT_NE(s, nullptr);
  // libapp.so also has a symbol with id 0, but its smallest non-zero id 3 wins. The other two have
  // only 0 and get 3 + 1 and 3 + 2 in name order, where "<" sorts before "[".
  EXPECT_EQ(Query(*s, "SELECT image_id, image_name FROM images ORDER BY image_id"),
            (Table{{"3", "libapp.so"}, {"4", "<jitted-code>"}, {"5", "[kernel]"}}));
  // Three of these symbols were exported with image id 0. The inner join would drop a symbol whose
  // image id matched nothing, so four correct rows show that each took the id of its own image
  // name.
  EXPECT_EQ(Query(*s, "SELECT s.name, i.image_name FROM symbols s JOIN images i USING (image_id) ORDER BY s.symbol_id"),
            (Table{{"<Unknown code in libapp.so>", "libapp.so"},
                   {"main", "libapp.so"},
                   {"jit_fn", "<jitted-code>"},
                   {"<Unknown code in [kernel]>", "[kernel]"}}));
}

TEST_F(SymbolTablesTest, VersionsAndRequiredKeys) {
  // Has no image_name. Its version 1.0.0 passes the version check, so the case reaches the check
  // of the keys.
  const std::string old_file = R"([{"id":1,"name":"f","image_id":3}])";
  struct Case {
    File file;
    std::string want;
  } cases[] = {
      {Symbols(old_file, "1.0.0"),
       "failed to initialize renderer 'CorlithVavuzizSymbols': incompatible schema version \"1.0.0\" for component "
       "\"cr-collect-symbols\"; must be 1.1 or above"},
      {Symbols(ExportSymbols({{1, "a", "f", 3}}), "1.1.1"),
       "failed to initialize renderer 'CorlithVavuzizSymbols': unsupported schema_version 1.1.1 for "
       "\"tool/drevik/0/output/symbols.json\"; supported: 1.0.0, 1.1.0"},
      {Symbols(ExportSymbols({{1, "a", "f", 3}}), "1.2.0"),
       "failed to initialize renderer 'CorlithVavuzizSymbols': unsupported schema_version 1.2.0 for "
       "\"tool/drevik/0/output/symbols.json\"; supported: 1.0.0, 1.1.0"},
      {Symbols(ExportSymbols({{1, "a", "f", 3}}), "0.9"),
       "failed to initialize renderer 'CorlithVavuzizSymbols': failed to resolve symbols component(s); tried "
       "[tool/drevik/0/output/symbols.json], got the following errors: [schema_version \"0.9\" for "
       "'tool/drevik/0/output/symbols.json' (type cr-collect-symbols) does not satisfy constraint (>= 1.0.0)]"},
  };
  // The cases fail at different stages: the first at the keys, 1.1.1 and 1.2.0 at the supported
  // versions, and 0.9 already in the lookup, which is why its message lists the paths tried.
  for (const auto& c : cases) {
    auto run = MakeRun({c.file});
    EXPECT_EQ(StatusOf({run}), c.want) << c.file.version;
  }
  // The same version with all four keys loads, so 1.0.0 as such is not refused.
  auto ok = MakeRun({Symbols(R"([{"id":1,"name":"f","image_id":3,"image_name":"a"}])", "1.0.0")});
  EXPECT_EQ(StatusOf({ok}), "");
}

TEST_F(SymbolTablesTest, CandidatePaths) {
  struct Case {
    std::string config;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", {"tool/drevik/0/output/symbols.json"}},
      {R"({"legacy_symbols":"old.json"})", {"tool/drevik/0/output/symbols.json"}},
      {R"({"symbols":"new.json","legacy_symbols":"old.json","entity":"tool/x/1"})",
       {"tool/x/1/output/new.json", "tool/x/1/output/old.json"}},
      {R"({"symbols":"symbols.json","legacy_symbols":"old.json"})", {"tool/drevik/0/output/symbols.json"}},
  };
  for (const auto& c : cases) {
    CorlithVavuzizSymbolsRenderer r;
    // CandidatePaths depends on the configuration alone, so no session is needed after Configure.
    ASSERT_EQ(r.Configure(render::Config{{0, std::nullopt, "CorlithVavuzizSymbols"}, c.config}), nullptr);
    EXPECT_EQ(r.CandidatePaths(), c.want) << c.config;
  }
  CorlithVavuzizSymbolsRenderer r;
  Error err = r.Configure(render::Config{{0, std::nullopt, "CorlithVavuzizSymbols"}, R"({"symbols":1})"});
  ASSERT_NE(err, nullptr);
  // rfind with position 0 tests for a prefix, which leaves the JSON reader's own wording open.
  EXPECT_EQ(err->Text().rfind(R"(failed to parse config '{"symbols":1}': )", 0), 0u);
}

TEST_F(SymbolTablesTest, SecondCandidateAndPendingCandidates) {
  const std::string good = ExportSymbols({{5, "a.so", "f", 3}});
  // Only the legacy file exists, so the lookup of new.json has to fail before old.json is used.
  auto second = MakeRun({Symbols(good, "1.1", "tool/drevik/0/output/old.json")});
  const std::string both = R"({"symbols":"new.json","legacy_symbols":"old.json"})";
  auto s = Render({second}, both);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT symbol_id, name FROM symbols"), (Table{{"5", "f"}}));

  // The last field marks the file as pending. new.json is simply not found, and the pending state
  // of the second candidate must still decide the result.
  auto pending = MakeRun({File{"tool/drevik/0/output/old.json", "cr-collect-symbols", "1.1", "", true}});
  auto st = Start({pending}, {{"CorlithVavuzizSymbols", std::nullopt, both}});
  ASSERT_EQ(st.Statuses.size(), 1u);
  EXPECT_EQ(errors::TextOf(st.Statuses[0]), "component pending transfer");
  // Compares the error itself, not just its text: the sentinel must come through without the
  // renderer prefix that other failures carry.
  EXPECT_EQ(st.Statuses[0], cdf::ComponentPendingTransfer());

  auto none = MakeRun({});
  EXPECT_EQ(StatusOf({none}, both).rfind("failed to initialize renderer 'CorlithVavuzizSymbols': failed to resolve "
                                         "symbols component(s); tried [tool/drevik/0/output/new.json "
                                         "tool/drevik/0/output/old.json], got the following errors: [component not "
                                         "found",
                                         0),
            0u)
      << StatusOf({none}, both);
}

TEST_F(SymbolTablesTest, TwoRunsGetTheirOwnTables) {
  auto r1 = MakeRun({Symbols(ExportSymbols({{1, "a.so", "f", 3, "/s/a.c", 1, 2}}))});
  auto r2 = MakeRun({Symbols(ExportSymbols({{7, "b.so", "g", 4}}))});
  auto s = Render({r1, r2});
  ASSERT_NE(s, nullptr);
  // The second run's tables get the suffix _1 because the plain names are taken, while the
  // component types stay the same.
  EXPECT_EQ(Entries(*s), (Table{{"source_files", "source_files:1.0.0", r1.Value, "ready"},
                                {"images", "images:1.0.0", r1.Value, "ready"},
                                {"symbols", "symbols:1.0.0", r1.Value, "ready"},
                                {"source_files_1", "source_files:1.0.0", r2.Value, "ready"},
                                {"images_1", "images:1.0.0", r2.Value, "ready"},
                                {"symbols_1", "symbols:1.0.0", r2.Value, "ready"}}));
  EXPECT_EQ(Query(*s, "SELECT symbol_id, name, image_id FROM symbols_1"), (Table{{"7", "g", "4"}}));
  EXPECT_EQ(Query(*s, "SELECT * FROM images_1"), (Table{{"4", "b.so"}}));

  // A first run without symbols stops the load before the second.
  auto missing = MakeRun({});
  // The run that can be loaded comes second, so the failure of the first must become the
  // renderer's single status.
  auto st = Start({missing, r1}, {{"CorlithVavuzizSymbols", std::nullopt, "{}"}});
  ASSERT_EQ(st.Statuses.size(), 1u);
  EXPECT_NE(errors::TextOf(st.Statuses[0]).find("failed to resolve symbols component(s)"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::renderimpls
