// The disassembly table over the analyser's per-image disassembly CSV files
// and the symbol tables of the same run.
#include "quarv-engine/renderimpls/disassembly.h"

#include <gtest/gtest.h>

#include "quarv-engine/renderimpls/source_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::Cell;
using testing::File;
using testing::Sym;
using testing::Table;

// Path of the component inside a run. The CSV files lie beside it, not under it: each is named by
// this path, a dash and a name made from the image.
constexpr const char* kBase = "tool/drevik/0/output/disassembly-capture-periodic_sampling";
// Schema 1.1.0 has twelve columns. The "Symbol UID" column between the samples and the source file
// sets it apart from 1.0.0, whose header has eleven.
const std::string kHeader110 =
    "\"Address\",\"Opcode\",\"Instruction\",\"Arguments\",\"Target Symbol\",\"Periodic Samples\",\"Symbol UID\","
    "\"Source File\",\"Line No\",\"Inlined From Function\",\"Inlined Function Source File\",\"Inlined Function Line "
    "No\"\n";
const std::string kHeader100 =
    "\"Address\",\"Opcode\",\"Instruction\",\"Arguments\",\"Target Symbol\",\"Periodic Samples\",\"Source File\","
    "\"Line No\",\"Inlined From Function\",\"Inlined Function Source File\",\"Inlined Function Line No\"\n";

// A marker row as the analyser writes it: address and symbol name only.
std::string Marker(const std::string& address, const std::string& name) {
  // Only the first two of the header's columns are filled. "Data (4 bytes)" rows inside a function
  // have the same shape, so the shape alone does not make a row the start of a function.
  return Cell(address) + "," + Cell(name) + "\n";
}
// An instruction row of schema 1.1.0; empty source: no source cells.
std::string Insn(const std::string& address, const std::string& opcode, const std::string& mnemonic, int samples,
                 const std::string& source = "", int line = 0) {
  // Fills the twelve columns of kHeader110. The symbol UID is fixed at 7, an id that no entry of
  // kSymbols has, so the symbol ids expected below cannot come from this cell. An empty source
  // leaves both the source and the line cell empty and the cell count stays at twelve.
  return Cell(address) + "," + Cell(opcode) + "," + Cell(mnemonic) + ",\"\",\"\"," + std::to_string(samples) +
         ",7," + (source.empty() ? std::string(",") : Cell(source) + "," + std::to_string(line)) + ",,,\n";
}

// "dup" is listed with id 12 before 11, so taking the first entry and taking the lowest id give
// different answers. "foo" exists in images 5 and 8, so a name alone cannot settle the symbol.
// Only "main" has a source file, which makes /src/main.c the one known path.
const std::vector<Sym> kSymbols = {
    {10, "main", 3, "libapp.so", "/src/main.c"},
    {12, "dup", 3, "libapp.so", ""},
    {11, "dup", 3, "libapp.so", ""},
    {20, "jit_fn", 4, "<jitted-code>", ""},
    {30, "foo", 5, "lib/arm64-v8a/libfoo.so", ""},
    {31, "foo", 8, "libfoo.so", ""},
    {40, "do_sys_open", 6, "[kernel.kallsyms]", ""},
    {50, "odd", 7, "my \"lib\", v2.so", ""},
};

class DisassemblyTest : public testing::RenderFixture {
 protected:
  // `tables` is the number of tables passed for each input; 0 stands for one per run. A smaller
  // number provokes the missing-input error.
  render::RenderSessionStart StartDisassembly(const std::vector<run::RunID>& runs, size_t tables = 0,
                                              const std::string& extra = "") {
    // The second renderer takes the symbols, images and source files tables as inputs, so the
    // first one has to produce them. Status relies on this order as well.
    return Start(runs, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                        {"DisassemblyRenderer", std::string("dis"),
                         testing::SymbolInputs({"symbols", "images", "source_files"}, tables ? tables : runs.size(),
                                               extra)}});
  }
  std::string Status(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    // Index 1 is the DisassemblyRenderer, the second entry passed to Start. A null error there
    // means success and gives the empty string.
    return s.Statuses.size() == 2 && s.Statuses[1] ? errors::TextOf(s.Statuses[1]) : "";
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. The session may
  // therefore be null, and callers check it before querying.
  std::shared_ptr<render::Session> Disassemble(const std::vector<run::RunID>& runs) {
    auto s = StartDisassembly(runs);
    EXPECT_EQ(Status(s), "");
    return s.Session;
  }
  // A run with the symbols and a disassembly component of that version,
  // with the files (name after the base and "-", content) written.
  run::RunID MakeDisassemblyRun(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                                bool compressed = false) {
    // An empty version leaves the component undeclared, which is how a run without disassembly is
    // made. The symbols file is there either way.
    auto run = MakeRun({testing::SymbolsFile(kSymbols)}, "2026-01-02T03:04:05Z", [&](run::RunBuilder& b) {
      if (!version.empty())
        b.AddComponentWithFlags(cdf::ComponentType{"disassembly_capture_samples", version}, kBase,
                                run::ComponentFlags{false, compressed});
    });
    const std::string root = RunPath(run) + "/";
    if (!version.empty()) run::testing::WriteFile(root + kBase + (compressed ? ".zst" : ""), "");
    // The .zst suffix goes after the whole name, as in "-libapp.so.csv.zst", and the content is
    // compressed to match the flag set on the component.
    for (const auto& [name, content] : files)
      run::testing::WriteFile(root + kBase + "-" + name + (compressed ? ".zst" : ""),
                              compressed ? testing::Zstd(content) : content);
    return run;
  }
};

// An instruction belongs to the nearest function marker below its address in the same file, and
// its offset is the distance to it: 0x1010 - 0x1000 = 16. The row at 0xff0 has no marker below it
// and gets neither symbol nor offset, while the rows under "missing_sym" keep their offsets
// although the name has no symbol. In the _jitted-code_ file the instruction stands before its
// marker and is still matched, so addresses decide and not row order.
TEST_F(DisassemblyTest, InstructionsTiedToSymbolsOffsetsAndSources) {
  auto run = MakeDisassemblyRun(
      "1.1.0",
      {{"libapp.so.csv", kHeader110 + Insn("0000000000000ff0", "d503201f", "nop", 1, "/src/main.c", 1) +
                             Marker("0000000000001000", "main") +
                             Insn("0000000000001010", "d5 03 20 1f", "nop", 5, "/src/main.c", 42) +
                             Insn("0000000000001014", "94000003", "bl", 2, "/src/other.c", 7) +
                             Marker("0000000000001018", "Data (4 bytes)") +
                             Insn("000000000000101c", "d65f03c0", "ret", 1, "/src/main.c", 43) +
                             Marker("0000000000002000", "dup") + Insn("0000000000002008", "d65f03c0", "ret", 1) +
                             Marker("0000000000003000", "missing_sym") +
                             Insn("0000000000003004", "483bee5ea79a962bb3dd", "movabs", 3) +
                             Insn("0000000000003010", "Data (4 bytes)", "", 0)},
       {"_jitted-code_.csv", kHeader110 + Insn("0000000000005008", "d65f03c0", "ret", 4) +
                                 Marker("0000000000005000", "jit_fn")},
       {"app.apk-lib_arm64-v8a_libfoo.so.csv",
        kHeader110 + Marker("0000000000006000", "foo") + Insn("0000000000006004", "d65f03c0", "ret", 6)},
       {"[kernel.kallsyms].csv", kHeader110 + Marker("ffffffc010080000", "do_sys_open") +
                                     Insn("ffffffc010080010", "d65f03c0", "ret", 8)},
       {"my _lib_, v2.so.csv", kHeader110 + Marker("0000000000007000", "odd") +
                                   Insn("0000000000007008", "d65f03c0", "ret", 9)}});
  auto s = Disassemble({run});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT address, symbol_id, \"offset\", instruction, opcode, periodic_samples, source_file_id, "
                      "line_no FROM disassembly ORDER BY address"),
            (Table{
                {"-274608947184", "40", "16", "ret", "3596551104", "8", "NULL", "NULL"},
                {"4080", "NULL", "NULL", "nop", "3573751839", "1", "1", "1"},
                {"4112", "10", "16", "nop", "3573751839", "5", "1", "42"},
                {"4116", "10", "20", "bl", "2483027971", "2", "NULL", "7"},
                {"4120", "10", "24", "NULL", "NULL", "NULL", "NULL", "NULL"},
                {"4124", "10", "28", "ret", "3596551104", "1", "1", "43"},
                {"8200", "11", "8", "ret", "3596551104", "1", "NULL", "NULL"},
                {"12292", "NULL", "4", "movabs", "NULL", "3", "NULL", "NULL"},
                {"12304", "NULL", "16", "NULL", "NULL", "0", "NULL", "NULL"},
                {"20488", "20", "8", "ret", "3596551104", "4", "NULL", "NULL"},
                {"24580", "30", "4", "ret", "3596551104", "6", "NULL", "NULL"},
                {"28680", "50", "8", "ret", "3596551104", "9", "NULL", "NULL"},
            }));
  // The opcode has to be a BIGINT: d65f03c0 is 3596551104, above the INTEGER maximum of
  // 2147483647.
  EXPECT_EQ(Describe(*s, "disassembly"), (Table{{"address", "BIGINT"},
                                                {"symbol_id", "INTEGER"},
                                                {"offset", "BIGINT"},
                                                {"instruction", "VARCHAR"},
                                                {"arguments", "VARCHAR"},
                                                {"opcode", "BIGINT"},
                                                {"periodic_samples", "INTEGER"},
                                                {"source_file_id", "INTEGER"},
                                                {"line_no", "INTEGER"}}));
  // No view of this name may be left in the database once the renderer has finished.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM duckdb_views() WHERE view_name = 'raw_disassembly'"), (Table{{"0"}}));
  EXPECT_EQ(Entries(*s).back(), (std::vector<std::string>{"disassembly", "disassembly:0.1", run.Value, "ready"}));
}

TEST_F(DisassemblyTest, VersionsFilesAndRunsWithoutTheComponent) {
  // The 1.0.0 row goes from the samples straight to the source file, with no UID cell. Both
  // schemas must lead to the same `filled` row: 0x1008 is 4104, 8 bytes into "main".
  const std::string one100 = kHeader100 + Marker("0000000000001000", "main") + Cell("0000000000001008") +
                             ",\"d65f03c0\",\"ret\",\"\",\"\",3," + Cell("/src/main.c") + ",12,,,\n";
  const std::string one110 =
      kHeader110 + Marker("0000000000001000", "main") + Insn("0000000000001008", "d65f03c0", "ret", 3, "/src/main.c", 12);
  const Table filled = {{"4104", "10", "8", "3", "1", "12"}};
  struct Case {
    std::string name, version;
    std::vector<std::pair<std::string, std::string>> files;
    bool compressed;
    std::string status;  // after the renderer prefix; empty: success
    Table rows;
  };
  // Version 1.0.2 passes with an empty table while there is no CSV file and is refused once there
  // is one; 1.2.0 already fails when the component is resolved. A file not ending in .csv leaves
  // the table empty without an error.
  const std::vector<Case> cases = {
      {"1.0.0", "1.0.0", {{"libapp.so.csv", one100}}, false, "", filled},
      {"1.1.0 compressed", "1.1.0", {{"libapp.so.csv", one110}}, true, "", filled},
      {"no files", "1.1.0", {}, false, "", {}},
      {"other file names", "1.1.0", {{"libapp.so.txt", one110}}, false, "", {}},
      {"1.0.2 without files", "1.0.2", {}, false, "", {}},
      {"1.0.2", "1.0.2", {{"libapp.so.csv", one110}}, false,
       "unsupported schema_version 1.0.2 for disassembly capture; supported: 1.0.0, 1.1.0", {}},
      {"1.2.0", "1.2.0", {{"libapp.so.csv", one110}}, false,
       "failed to resolve disassembly component \"tool/drevik/0/output/disassembly-capture-periodic_sampling\": ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = MakeDisassemblyRun(c.version, c.files, c.compressed);
    auto s = StartDisassembly({run});
    const std::string status = Status(s);
    if (c.status.empty()) {
      EXPECT_EQ(status, "");
      if (s.Session) {
        EXPECT_EQ(Query(*s.Session, "SELECT address, symbol_id, \"offset\", periodic_samples, source_file_id, line_no "
                                    "FROM disassembly"),
                  c.rows);
      }
    } else {
      // Compared as a prefix, because the 1.2.0 message goes on with the text of the resolving
      // error after its final colon.
      EXPECT_EQ(status.find("failed to initialize renderer 'DisassemblyRenderer': " + c.status), 0u) << status;
    }
    storage_.CloseAllRenderSessions();
  }

  // A run without the component gets an empty table; the next run is filled.
  auto without = MakeDisassemblyRun("", {});
  auto with = MakeDisassemblyRun("1.1.0", {{"libapp.so.csv", one110}});
  auto s = Disassemble({without, with});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM disassembly"), (Table{{"0"}}));
  // The second run's table carries the suffix _1. The run without the component still takes the
  // first table, so tables and runs stay aligned.
  EXPECT_EQ(Query(*s, "SELECT address, symbol_id, \"offset\", periodic_samples, source_file_id, line_no FROM "
                      "disassembly_1"),
            filled);
  storage_.CloseAllRenderSessions();

  // One table of each input for two runs.
  auto started = StartDisassembly({without, with}, 1);
  // Each of the three inputs is one table short here; the expected message names source_files.
  EXPECT_EQ(Status(started),
            "failed to initialize renderer 'DisassemblyRenderer': missing required input 'source_files' for "
            "DisassemblyRenderer");
}

TEST_F(DisassemblyTest, RegistryNamesVersionsAndPorts) {
  struct Case {
    std::string name, version, inputs, outputs;
  };
  for (const Case& c : std::vector<Case>{
           {"DisassemblyRenderer", "0.1", "symbols:symbols:1.0.0 images:images:1.0.0 source_files:source_files:1.0.0",
            "disassembly:disassembly:0.1"},
           {"SourceCodeAttribution", "1.0.0", "source_files:source_files:1.0.0",
            "periodic_samples:periodic_samples:1.0.0"}}) {
    SCOPED_TRACE(c.name);
    auto r = registry_->NewRenderer(c.name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Name(), c.name);
    EXPECT_EQ((*r)->Version(), c.version);
    // Writes the ports as name:type:version joined by spaces, so the comparison also fixes their
    // order.
    auto ports = [](const render::PortList& l) {
      std::string out;
      for (const auto& p : l.Ports) {
        EXPECT_EQ(p.Cardinality, render::CardinalityPerRun);
        out += (out.empty() ? "" : " ") + p.Name + ":" + p.ComponentType.Name + ":" + p.ComponentType.SchemaVersion;
      }
      return out;
    };
    EXPECT_EQ(ports((*r)->GetInputSpec()), c.inputs);
    EXPECT_EQ(ports((*r)->GetOutputSpec()), c.outputs);
    // A null Error means success, so a non-null one shows that a number is refused where the
    // entity must be text.
    EXPECT_NE((*r)->Configure({{0, std::nullopt, c.name}, "{\"entity\": 3}"}), nullptr);
  }
}

// An image matches when its sanitised name is the whole file part or follows a dash in it:
// "x-libfoo.so" finds image 8, but "xlibapp.so" finds nothing. The image "." is matched through
// the substitute name "(no-name)".
TEST(DisassemblyImages, FileNamesMatchSanitisedImageNames) {
  const std::vector<std::pair<int64_t, std::string>> images = {
      {3, "libapp.so"}, {4, "<jitted-code>"}, {5, "lib/arm64-v8a/libfoo.so"}, {8, "libfoo.so"},
      {9, "app.apk"},   {10, "a:b"},          {11, "."}};
  struct Case {
    std::string part;
    std::optional<int64_t> image;
  };
  for (const Case& c : std::vector<Case>{{"libapp.so", 3},
                                         {"_jitted-code_", 4},
                                         {"app.apk-lib_arm64-v8a_libfoo.so", 5},  // the longest name wins
                                         {"x-libfoo.so", 8},
                                         {"app.apk", 9},
                                         {"a_b", 10},
                                         {"(no-name)", 11},
                                         {"xlibapp.so", std::nullopt},
                                         {"unknown.so", std::nullopt}}) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(imageOfDisassemblyFile(c.part, images), c.image);
  }
  // Replacement works byte by byte: the two bytes c3 a9 of one UTF-8 character give two
  // underscores, which makes eight between "a" and "b".
  EXPECT_EQ(sanitisedImageFileName("a\x01\xc3\xa9*?|\\\"b"), "a________b");
}

}  // namespace
}  // namespace lumetra::renderimpls
