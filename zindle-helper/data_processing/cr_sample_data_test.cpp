/*
 * Checks sample aggregation and export by feeding small JSON captures through SampleCollection and
 * reading back its tree, symbols, tables and written files. Tests that need one event splice a
 * body into a capture with eventCapture, run it with processed, and look up nodes and symbols by
 * name through child and symbolNamed. Bad input goes through exitCode, which turns an ExitError
 * into its code and message. The export tests write into a TempDir and compare file names and
 * text, so column order, quoting and number forms are held fixed too.
 */
#include "zindle-helper/data_processing/cr_sample_data.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/test_support.h"

namespace zindle::data_processing {
namespace {

using testing::Capture;
using testing::TempDir;

// The body lands after the "type" member inside the event object, so it must be one or more JSON
// members without enclosing braces. The raw string keeps the doubled backslashes, which JSON then
// reads as single ones.
std::string eventCapture(const std::string& eventBody) {
  return R"({"sampling": {"pe_file": "C:\\bin\\app.exe", "events": [{"type": "inst_retired", )" + eventBody + "}]}}";
}

// The capture is a local here, so tests read the returned collection after the capture is gone.
SampleCollection processed(const std::string& eventBody, bool keepUnknown = false) {
  auto data = Capture(eventCapture(eventBody));
  SampleCollection c(SampleCollectionConfig{keepUnknown});
  c.ProcessZindleSamples(&data);
  return c;
}

// Looks at direct children only. The node and the collection must belong together, because the
// node's SymbolID is looked up in that collection. A null result lets a test assert that a frame
// is absent.
const CRCallTreeData* child(const CRCallTreeData& n, const SampleCollection& c, const std::string& name) {
  for (const auto& ch : n.Children)
    if (c.SymbolEntries.at(ch->SymbolID)->Name == name) return ch.get();
  return nullptr;
}

// Returns the first symbol with this name, whatever its image. The collection still owns it, so
// the pointer must not outlive c.
const CRSymbol* symbolNamed(const SampleCollection& c, const std::string& name) {
  for (const auto& s : c.SymbolData.Symbols)
    if (s->Name == name) return s.get();
  return nullptr;
}

// Gives 0 when processing succeeds and leaves msg untouched then. Only ExitError is caught;
// another exception type escapes and fails the test.
int exitCode(const std::string& eventBody, std::string* msg = nullptr, bool keepUnknown = false) {
  try {
    processed(eventBody, keepUnknown);
  } catch (const common::ExitError& e) {
    if (msg) *msg = e.what();
    return e.Code;
  }
  return 0;
}

TEST(SampleAggregation, ChainAndRemainderUnderRoot) {
  // Frames run from the innermost outwards, and the first one is replaced by the symbol the chains
  // belong to: "x", "g", "main" under f becomes main > g > f. The chain explains 4 of the 10
  // samples, so 6 remain.
  auto c = processed(R"("samples": [{"count": 10, "symbol": "f"}],
      "callchains": [{"symbol": "f", "chains": [{"count": 4, "frames": ["x", "g", "main"]}]}])");
  EXPECT_EQ(c.CallTreeData.TotalCount, 10);
  auto* main = child(c.CallTreeData, c, "main");
  ASSERT_NE(main, nullptr);
  auto* g = child(*main, c, "g");
  ASSERT_NE(g, nullptr);
  auto* f = child(*g, c, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->TotalCount, 4);
  EXPECT_EQ(f->SelfCount, 4);
  // Callers gain total counts only; self counts go to the end of the chain.
  EXPECT_EQ(main->SelfCount, 0);
  // The 10 - 4 = 6 samples without a chain hang on a second f node directly under the root.
  auto* direct = child(c.CallTreeData, c, "f");
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->TotalCount, 6);
  EXPECT_TRUE(direct->Children.empty());
  // The symbol adds up both of its nodes, 4 + 6 = 10.
  EXPECT_EQ(symbolNamed(c, "f")->SelfSampleCount, 10);
  EXPECT_EQ(symbolNamed(c, "main")->TotalSampleCount, 4);
  // Tables: self rows for every node but the root, total rows including it.
  EXPECT_EQ(c.SelfSampleCount.Rows.size(), c.CallFrameEntries.size() - 1);
  // The root has frame ID 0 and comes first in the total table, with one column because one event
  // was processed.
  EXPECT_EQ(c.TotalSampleCount.Rows.front().CallFrameID, 0);
  EXPECT_EQ(c.TotalSampleCount.Rows.front().ColumnData, std::vector<std::int64_t>{10});
}

TEST(SampleAggregation, RecursionCountsOncePerStack) {
  // The stack is f > g > f, so f sits on it twice. Adding its totals node by node would give 10,
  // while the symbol must report 5.
  auto c = processed(R"("samples": [{"count": 5, "symbol": "f"}],
      "callchains": [{"symbol": "f", "chains": [{"count": 5, "frames": ["f", "g", "f"]}]}])");
  EXPECT_EQ(c.CallFrameEntries.size(), 4u);  // root, f, g, f
  const CRSymbol* f = symbolNamed(c, "f");
  EXPECT_EQ(f->TotalSampleCount, 5);
  EXPECT_EQ(f->SelfSampleCount, 5);
  EXPECT_EQ(symbolNamed(c, "g")->TotalSampleCount, 5);
  EXPECT_EQ(symbolNamed(c, "g")->SelfSampleCount, 0);
}

TEST(SampleAggregation, UnknownFramesDroppedOrKept) {
  // Two kinds of unknown are mixed here: a sampled symbol called "unknown" with 3 samples, and a
  // bare address in the middle of a chain.
  std::string body = R"("samples": [{"count": 3, "symbol": "unknown"}, {"count": 2, "symbol": "f"}],
      "callchains": [{"symbol": "f", "chains": [{"count": 2, "frames": ["f", "0x401a2c", "main"]}]}])";
  auto dropped = processed(body);
  EXPECT_EQ(dropped.CallTreeData.TotalCount, 2);  // the unknown samples count nowhere
  auto* main = child(dropped.CallTreeData, dropped, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_NE(child(*main, dropped, "f"), nullptr);  // the address frame vanished
  EXPECT_EQ(symbolNamed(dropped, "0x401a2c"), nullptr);

  auto kept = processed(body, true);
  // With unknowns kept, all 3 + 2 samples count, and the address frame becomes a symbol of its
  // own.
  EXPECT_EQ(kept.CallTreeData.TotalCount, 5);
  const CRSymbol* addr = symbolNamed(kept, "0x401a2c");
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(addr->ImageName, "unknown");
  EXPECT_EQ(symbolNamed(kept, "unknown")->ImageName, "unknown");
  // A symbol made only of spaces is expected to end up under the name "unknown".
  auto blank = processed(R"("samples": [{"count": 1, "symbol": "  "}, {"count": 1, "symbol": "f"}])", true);
  EXPECT_EQ(symbolNamed(blank, "unknown")->ImageName, "unknown");
}

TEST(SampleAggregation, InvalidCounts) {
  // In the first case the chains claim 2 + 2 = 4 of 3 samples; in the second T has chains but no
  // samples, so even 1 is too many. The fourth adds the largest 64-bit value twice and then 2,
  // which would wrap round to exactly 0, so the overflow has to be noticed during the addition and
  // not from the final sum. The last one is well formed but leaves no counted symbol, hence the
  // different code.
  struct Case {
    const char* body;
    int code;
    const char* message;
  } cases[] = {
      {R"("samples": [{"count": 3, "symbol": "S"}], "callchains": [{"symbol": "S", "chains": [{"count": 2, "frames": ["S"]}, {"count": 2, "frames": ["S"]}]}])",
       23, "callchain count exceeds sample count for S in event inst_retired"},
      {R"("samples": [{"count": 3, "symbol": "S"}], "callchains": [{"symbol": "T", "chains": [{"count": 1, "frames": ["T"]}]}])",
       23, "callchain count exceeds sample count for T in event inst_retired"},
      {R"("samples": [{"count": -1, "symbol": "S"}])", 23, "invalid sample count for S in event inst_retired"},
      {R"("samples": [{"count": 9223372036854775807, "symbol": "S"}, {"count": 9223372036854775807, "symbol": "S"}, {"count": 2, "symbol": "S"}])",
       23, "invalid sample count for S in event inst_retired"},
      {R"("samples": [{"count": 3, "symbol": "S"}], "callchains": [{"symbol": "S", "chains": [{"count": 1, "frames": []}]}])",
       23, "empty callchain for S in event inst_retired"},
      {R"("samples": [{"count": 0, "symbol": "S"}])", 22, "no valid symbols found in zindle sampling data for event inst_retired"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case keeps a message from an earlier case from satisfying a later
    // one.
    std::string msg;
    EXPECT_EQ(exitCode(c.body, &msg), c.code) << c.body;
    EXPECT_EQ(msg, c.message);
  }
  // A chain of count 0 without frames is passed over.
  EXPECT_EQ(exitCode(R"("samples": [{"count": 3, "symbol": "S"}], "callchains": [{"symbol": "S", "chains": [{"count": 0, "frames": []}]}])"), 0);
}

TEST(SampleAggregation, MissingEventAndImage) {
  // Event names are matched with their letter case, so the upper-case type does not count as
  // inst_retired.
  auto upper = Capture(R"({"sampling": {"pe_file": "app.exe", "events": [{"type": "INST_RETIRED", "samples": [{"count": 1, "symbol": "f"}]}]}})");
  SampleCollection c;
  try {
    c.ProcessZindleSamples(&upper);
    // FAIL returns from the test at once, so the checks further down do not run if no exception
    // was thrown.
    FAIL();
  } catch (const common::ExitError& e) {
    EXPECT_EQ(e.Code, 22);
    EXPECT_STREQ(e.what(), "event inst_retired was not found in zindle sampling data");
  }
  // Both the image and the event are absent. The expected error is the one about the image, so
  // that check has to win over the event lookup.
  auto noImage = Capture(R"({"sampling": {"events": []}})");
  try {
    c.ProcessZindleSamples(&noImage);
    FAIL();
  } catch (const common::ExitError& e) {
    EXPECT_EQ(e.Code, 23);
    EXPECT_STREQ(e.what(), "unknown executable file in zindle sampling data");
  }
  auto ok = Capture(eventCapture(R"("samples": [{"count": 1, "symbol": "f"}])"));
  // The three calls pass a repeated event name, a third argument that is not in the list, and a
  // null capture. Only the exception type is checked.
  EXPECT_THROW(c.ProcessZindleEvents(&ok, {"a", "a"}, "a"), common::ExitError);
  EXPECT_THROW(c.ProcessZindleEvents(&ok, {"a"}, "b"), common::ExitError);
  EXPECT_THROW(c.ProcessZindleEvents(nullptr, {"a"}, "a"), common::ExitError);
}

TEST(SampleAggregation, ObservedEventsNeedPositiveCounts) {
  auto data = Capture(R"({"sampling": {"pe_file": "app.exe", "events": [
      {"type": "a", "samples": [{"count": 0, "symbol": "f"}]},
      {"type": "b", "samples": [{"count": 2, "symbol": "f"}]}]}})");
  SampleCollection c;
  // Event a is present with count 0, b has 2 samples and c does not occur at all. Neither a nor c
  // is an error here, but only b counts as observed, and f takes its 2 samples from b.
  c.ProcessZindleEvents(&data, {"a", "b", "c"}, "b");
  EXPECT_EQ(c.ObservedEvents.size(), 1u);
  EXPECT_TRUE(c.ObservedEvents.count("b"));
  EXPECT_EQ(symbolNamed(c, "f")->SelfSampleCount, 2);
}

// Shared by the annotation and export tests. The addresses are hexadecimal without a prefix,
// deliberately out of order, and one is in upper case. The export test finds the end of the sample
// list by searching for the first "f"}] in this text, so the samples must stay in front and end
// that way.
constexpr const char* kAnnotated = R"("samples": [{"count": 7, "symbol": "f"}],
  "annotate": [
    {"function_name": "f", "source_code": [
      {"line_number": 20, "hits": 7, "filename": "a.c", "instruction_address": "401A2C",
       "disassembled_line": {"disassemble": [
          {"address": "401a30", "instruction": "ret"},
          {"address": "401a2c", "instruction": "add x0, x0, #1"},
          {"address": "401a2c", "instruction": "dup"},
          {"address": "zz", "instruction": "bad"}]}},
      {"line_number": 18, "hits": 0, "filename": "a.c", "instruction_address": "401a20",
       "disassembled_line": {"disassemble": [{"address": "401a20", "instruction": "nop"}]}}]},
    {"function_name": "f", "source_code": [
      {"line_number": 30, "hits": 1, "filename": "b.c", "instruction_address": "500000",
       "disassembled_line": {"disassemble": [{"address": "500000", "instruction": "brk"}]}}]},
    {"function_name": "missing", "source_code": []}])";

TEST(SampleAggregation, AnnotationsBuildInstructionList) {
  auto c = processed(kAnnotated);
  const CRSymbol* f = symbolNamed(c, "f");
  ASSERT_NE(f, nullptr);
  // Five instructions are listed for the first annotation: 401a30, 401a2c twice, zz and 401a20.
  // Three survive, ordered by address, and the lowest becomes the base address.
  ASSERT_EQ(f->DisasmInstructionInfos.size(), 3u);  // duplicate and bad addresses dropped, second annotation ignored
  EXPECT_EQ(f->BaseAddress, 0x401a20u);
  EXPECT_EQ(f->DisasmInstructionInfos[0]->Address, 0x401a20u);
  EXPECT_EQ(f->DisasmInstructionInfos[1]->Address, 0x401a2cu);
  // The text "add x0, x0, #1" is split at its first space into opcode and operands.
  EXPECT_EQ(*f->DisasmInstructionInfos[1]->Opcode, "add");
  EXPECT_EQ(f->DisasmInstructionInfos[1]->Operands, "x0, x0, #1");
  // The 7 hits go to the instruction at the line's own address, 401A2C, which matches 401a2c
  // despite the letter case. The ret at 401a30 belongs to the same source line but gets none.
  EXPECT_EQ(f->DisasmInstructionInfos[1]->HitCount, 7);
  EXPECT_EQ(f->DisasmInstructionInfos[2]->HitCount, 0);
  // Shared file name text within one symbol.
  EXPECT_EQ(f->DisasmInstructionInfos[0]->Filename.get(), f->DisasmInstructionInfos[2]->Filename.get());
  // The second annotation still widens the line range.
  EXPECT_EQ(f->LineInfo.FirstSourceLine, 18);
  EXPECT_EQ(f->LineInfo.LastSourceLine, 30);
  EXPECT_EQ(f->LineInfo.SourceFilePath, "a.c");
  EXPECT_EQ(f->AnnotationData->AnnotationLines.size(), 2u);
}

TEST(SampleExport, FilesAndNumberForms) {
  // Extends the sample list with two more symbols. "a,b:kernel32.dll" is read as name "a,b" in
  // image kernel32.dll, and the comma in the name exercises CSV quoting.
  auto c = processed(std::string(kAnnotated).replace(std::string(kAnnotated).find("\"f\"}]"), 5,
                                                      "\"f\"}, {\"count\": 2, \"symbol\": \"a,b:kernel32.dll\"}, {\"count\": 1, \"symbol\": \"unknown\"}]"),
                     true);
  TempDir dir;
  c.Export(dir.path().string());
  // A set makes the comparison independent of the order in which the directory is listed.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.insert(e.path().filename().string());
  // Each named image gets a sources and a disassembly file. The kept "unknown" symbol has no files
  // of its own, though it does appear in symbols.json.
  EXPECT_EQ(files, (std::set<std::string>{
                       "symbols.json", "functions-capture-periodic_sampling.csv",
                       "sources-capture-periodic_sampling-app.exe.csv",
                       "sources-capture-periodic_sampling-kernel32.dll.csv",
                       "disassembly-capture-periodic_sampling-app.exe.csv",
                       "disassembly-capture-periodic_sampling-kernel32.dll.csv", "call_tree_samples.json",
                       "callpath_self_samples.json", "callpath_total_samples.json"}));
  std::string disasm = dir.read("disassembly-capture-periodic_sampling-app.exe.csv");
  // Addresses are padded to 16 digits, and a row naming the function precedes its first
  // instruction. The nop has no hits, and its hit column is left blank rather than written as 0.
  EXPECT_NE(disasm.find("\n0000000000401a20,f\n0000000000401a20,,nop,,,,a.c,18,,,\n"), std::string::npos) << disasm;
  EXPECT_NE(disasm.find("\n0000000000401a2c,,add,\"x0, x0, #1\",,7,a.c,20,,,\n"), std::string::npos) << disasm;
  std::string functions = dir.read("functions-capture-periodic_sampling.csv");
  EXPECT_NE(functions.find("2,2,kernel32.dll,\"a,b\",\n"), std::string::npos) << functions;
  // An image without annotated lines still gets a file, holding just the header.
  EXPECT_EQ(dir.read("sources-capture-periodic_sampling-kernel32.dll.csv"),
            "File,Line No,Inlined,Periodic Samples,Functions\n");
  // Here a count of 0 is written out, unlike in the disassembly. The b.c line is absent because
  // f's second annotation adds no lines.
  EXPECT_EQ(dir.read("sources-capture-periodic_sampling-app.exe.csv"),
            "File,Line No,Inlined,Periodic Samples,Functions\na.c,20,,7,f\na.c,18,,0,f\n");
  auto symbols = nlohmann::json::parse(dir.read("symbols.json"));
  ASSERT_EQ(symbols.size(), 3u);
  // nlohmann::json sorts object keys when it dumps, so this checks the values but not the order in
  // the file. The raw text comparison below covers key order and indentation.
  EXPECT_EQ(symbols[0].dump(), R"({"id":1,"image_id":0,"image_name":"app.exe","name":"f","source_line_info":{"first_source_line":18,"last_source_line":30,"source_file_id":0,"source_file_path":"a.c"}})");
  EXPECT_EQ(dir.read("symbols.json").substr(0, 31), "[\n  {\n    \"id\": 1,\n    \"name\": ");
}

TEST(SampleExport, HostileImageNamesStayInsideTheDirectory) {
  // Separators in image names become underscores, so "a/b" turns into "a_b" and clashes with the
  // real "a_b", which then gets the suffix ~2. The name ".." becomes "_", and j has no image and
  // falls back to app.exe.
  auto c = processed(R"("samples": [{"count": 1, "symbol": "f:..\\..\\x"}, {"count": 1, "symbol": "g:a/b"},
      {"count": 1, "symbol": "h:a_b"}, {"count": 1, "symbol": "i:.."}, {"count": 1, "symbol": "j"}])");
  TempDir dir;
  // The output goes one level below the temporary directory, so a file written to its parent would
  // still be listed and would fail the prefix check.
  auto out = dir.path() / "o";
  std::filesystem::create_directories(out);
  c.Export(out.string());
  std::set<std::string> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    all.insert(std::filesystem::relative(e.path(), dir.path()).string());
  for (const char* name : {"o/sources-capture-periodic_sampling-.._.._x.csv", "o/sources-capture-periodic_sampling-a_b.csv",
                           "o/sources-capture-periodic_sampling-a_b~2.csv", "o/sources-capture-periodic_sampling-_.csv",
                           "o/disassembly-capture-periodic_sampling-a_b~2.csv"})
    EXPECT_TRUE(all.count(name)) << name;
  for (const auto& p : all) EXPECT_EQ(p.rfind("o", 0), 0u) << p;
  // One directory entry, 5 files that do not depend on the image, and 2 files for each of the 5
  // images make 16. A lost or overwritten file would change the count.
  EXPECT_EQ(all.size(), 1u + 5u + 2u * 5u);
}

TEST(SafeImageFileComponent, ReplacesSeparatorsAndControls) {
  EXPECT_EQ(SafeImageFileComponent("C:x"), "C_x");
  // The explicit length is needed because the text contains a NUL byte, which would otherwise end
  // it after "a".
  EXPECT_EQ(SafeImageFileComponent(std::string("a\0b\x01", 4)), "a_b_");
  EXPECT_EQ(SafeImageFileComponent(""), "_");
  EXPECT_EQ(SafeImageFileComponent("."), "_");
  EXPECT_EQ(SafeImageFileComponent("app.exe"), "app.exe");
  EXPECT_EQ(FormatAddress(0x401a2c), "0000000000401a2c");
}

}  // namespace
}  // namespace zindle::data_processing
