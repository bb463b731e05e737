/*
 * Decodes zindle's JSON documents into plain structs and takes apart the symbol, path and
 * instruction strings found in them. For a capture, LoadZindleSamples opens the file and
 * LoadZindleSampleData parses it, then decodeSampling descends through events, annotations and
 * source lines. Each decoder fills the struct it is given and passes on a path such as "sampling",
 * extended for nested values, to say where it is in the document. Capture failures leave as
 * ExitError with an exit code, while catalogs and test results go through parseWhole and report
 * DecodeError.
 */
#include "zindle-helper/data_processing/zindle_sample_data.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "quarv-engine/util/jsontext/jsontext.h"
#include "quarv-engine/util/quote/quote.h"
#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/json_fields.h"

namespace zindle::data_processing {
namespace {

using jsonfields::ExpectObject;
using jsonfields::Get;
using jsonfields::GetList;
using json = nlohmann::json;

// Like the other decoders here, this returns early when ExpectObject says there is no object to
// read, leaving the output at the values it came with.
void decodeInstruction(const json& v, ZindleInstructionLine& out, const std::string& w) {
  if (!ExpectObject(v, w)) return;
  Get(v, "address", out.Address, w);
  Get(v, "instruction", out.Instruction, w);
}

void decodeSourceLine(const json& v, ZindleSourceCodeLine& out, const std::string& w) {
  if (!ExpectObject(v, w)) return;
  Get(v, "line_number", out.LineNumber, w);
  Get(v, "hits", out.Hits, w);
  Get(v, "filename", out.Filename, w);
  Get(v, "instruction_address", out.InstructionAddress, w);
  // The instructions sit one object deeper than the other fields, so the path is extended by hand
  // before it is handed on. If the field is not found, the disassembly list is left as it was.
  if (const json* d = jsonfields::Field(v, "disassembled_line")) {
    std::string here = w + ".disassembled_line";
    if (ExpectObject(*d, here)) GetList(*d, "disassemble", out.DisassembledLine.Disassemble, here, decodeInstruction);
  }
}

void decodeAnnotation(const json& v, ZindleAnnotation& out, const std::string& w) {
  if (!ExpectObject(v, w)) return;
  Get(v, "function_name", out.FunctionName, w);
  // Decoded into a temporary list first, so that entries left as null pointers can be filtered
  // out. SourceCode receives just the real lines, in document order, and code walking it need not
  // expect nulls from here.
  std::vector<std::shared_ptr<ZindleSourceCodeLine>> lines;
  GetList(v, "source_code", lines, w,
          [](const json& e, std::shared_ptr<ZindleSourceCodeLine>& line, const std::string& here) {
            // Null entries carry nothing; they are dropped below.
            if (e.is_null()) return;
            line = std::make_shared<ZindleSourceCodeLine>();
            decodeSourceLine(e, *line, here);
          });
  for (auto& l : lines)
    if (l) out.SourceCode.push_back(std::move(l));
}

void decodeEvent(const json& v, ZindleEvent& out, const std::string& w) {
  if (!ExpectObject(v, w)) return;
  Get(v, "type", out.Type, w);
  GetList(v, "samples", out.Samples, w, [](const json& e, ZindleSample& s, const std::string& here) {
    if (!ExpectObject(e, here)) return;
    Get(e, "overhead", s.Overhead, here);
    Get(e, "count", s.Count, here);
    Get(e, "symbol", s.Symbol, here);
  });
  Get(v, "interval", out.Interval, w);
  Get(v, "printed_sample_num", out.PrintedSampleNum, w);
  GetList(v, "pcs", out.PCs, w, [](const json& e, ZindleProgramCounter& pc, const std::string& here) {
    if (!ExpectObject(e, here)) return;
    Get(e, "address", pc.Address, here);
    Get(e, "count", pc.Count, here);
    Get(e, "in_symbol", pc.InSymbol, here);
  });
  GetList(v, "annotate", out.Annotations, w, decodeAnnotation);
  GetList(v, "callchains", out.Callchains, w, [](const json& e, ZindleCallchains& cc, const std::string& here) {
    if (!ExpectObject(e, here)) return;
    Get(e, "symbol", cc.Symbol, here);
    // Each nesting level uses the path it was handed, here and then h, so that a problem inside a
    // chain is located by that chain and not by the enclosing event.
    GetList(e, "chains", cc.Chains, here, [](const json& c, ZindleChain& chain, const std::string& h) {
      if (!ExpectObject(c, h)) return;
      Get(c, "count", chain.Count, h);
      Get(c, "frames", chain.Frames, h);
    });
  });
}

void decodeSampling(const json& v, ZindleSamplingData& out, const std::string& w) {
  if (!ExpectObject(v, w)) return;
  Get(v, "pe_file", out.PEFile, w);
  Get(v, "pdb_file", out.PDBFile, w);
  Get(v, "sample_display_row", out.SampleDisplayRow, w);
  Get(v, "samples_generated", out.SamplesGenerated, w);
  Get(v, "samples_dropped", out.SamplesDropped, w);
  Get(v, "base_address", out.BaseAddress, w);
  Get(v, "runtime_delta", out.RuntimeDelta, w);
  GetList(v, "modules", out.Modules, w, [](const json& e, ZindleModule& m, const std::string& here) {
    if (!ExpectObject(e, here)) return;
    Get(e, "name", m.Name, here);
    Get(e, "address", m.Address, here);
    Get(e, "path", m.Path, here);
  });
  GetList(v, "modules_info", out.ModulesInfo, w, [](const json& e, ZindleModuleInfo& m, const std::string& here) {
    if (!ExpectObject(e, here)) return;
    GetList(e, "sections", m.Sections, here, [](const json& s, ZindleSection& sec, const std::string& h) {
      if (!ExpectObject(s, h)) return;
      Get(s, "section", sec.Section, h);
      Get(s, "offset", sec.Offset, h);
      Get(s, "virtual_size", sec.VirtualSize, h);
    });
    Get(e, "module", m.Module, here);
    Get(e, "pdb_file", m.PDBFile, here);
    Get(e, "pe_name", m.PEName, here);
  });
  GetList(v, "events", out.Events, w, decodeEvent);
}

// The parameter is unsigned because plain char may be signed; 0x85 and 0xA0 would then be negative
// and never match. Callers cast for the same reason.
bool isSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}

using lumetra::util::TrimUnicodeSpace;

// The whole document: the library's parser would drop what follows a NUL
// byte, and nothing bounds its nesting, so both are refused first.
json parseWhole(std::string_view document) {
  // The refusal must come before the parse, since it guards the parser's own recursion and its
  // handling of NUL. Library exceptions are then turned into DecodeError, so callers have one type
  // to handle for both stages.
  if (std::string refusal = lumetra::util::JSONTextRefusal(document); !refusal.empty()) throw DecodeError(refusal);
  try {
    return json::parse(document.begin(), document.end());
  } catch (const json::exception& e) {
    throw DecodeError(e.what());
  }
}

}  // namespace

// Compares names exactly, including case, and returns the first match or nullptr. The pointer
// refers to an element of Events, so it must not be kept across changes to that container.
ZindleEvent* ZindleSamplingData::GetEventWithName(std::string_view name) {
  for (auto& e : Events)
    if (e.Type == name) return &e;
  return nullptr;
}

const ZindleEvent* ZindleSamplingData::GetEventWithName(std::string_view name) const {
  // Casting away const is sound because the other overload only searches; the result is const
  // again on return.
  return const_cast<ZindleSamplingData*>(this)->GetEventWithName(name);
}

ZindleSampleData LoadZindleSampleData(std::istream& in) {
  ZindleSampleData data;
  try {
    // Empty or malformed input makes the extraction throw a json exception, which ends up as exit
    // code 23 below. A root object in which no "sampling" field is found is not an error and gives
    // a default-constructed result.
    json root;
    // operator>> reads the first JSON value only and leaves the rest unread.
    in >> root;
    if (ExpectObject(root, "root")) {
      if (const json* s = jsonfields::Field(root, "sampling")) decodeSampling(*s, data.SamplingData, "sampling");
    }
  } catch (const json::exception& e) {
    // Syntax errors come from the JSON library and wrong field types from the decoders. Both get
    // the same code and prefix, so callers see one kind of failure.
    throw common::ExitError(23, std::string("failed to decode zindle sample data: ") + e.what());
  } catch (const DecodeError& e) {
    throw common::ExitError(23, std::string("failed to decode zindle sample data: ") + e.what());
  }
  return data;
}

ZindleSampleData LoadZindleSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Code 21 marks a file that could not be opened, as distinct from 23 for one that could not be
  // decoded. errno supplies the system's reason.
  if (!in) throw common::ExitError(21, "could not open file " + path + ": " + std::strerror(errno));
  return LoadZindleSampleData(in);
}

// Reads the three catalog lists independently of each other. Names that metrics and groups use to
// refer to one another are stored as text and not resolved here, so a dangling reference passes
// this stage.
ZindleMetricList DecodeMetricList(std::string_view document) {
  json root = parseWhole(document);
  ZindleMetricList out;
  if (!ExpectObject(root, "catalog")) return out;
  GetList(root, "Predefined_Events", out.PredefinedEvents, "catalog",
          [](const json& e, ZindleCatalogEvent& ev, const std::string& w) {
            if (!ExpectObject(e, w)) return;
            Get(e, "Alias_Name", ev.AliasName, w);
            Get(e, "Raw_Index", ev.RawIndex, w);
            Get(e, "Event_Type", ev.EventType, w);
          });
  GetList(root, "Predefined_Metrics", out.PredefinedMetrics, "catalog",
          [](const json& e, ZindleCatalogMetric& m, const std::string& w) {
            if (!ExpectObject(e, w)) return;
            Get(e, "Metric", m.Metric, w);
            Get(e, "Events", m.Events, w);
            Get(e, "Formula", m.Formula, w);
            Get(e, "Unit", m.Unit, w);
            Get(e, "Description", m.Description, w);
          });
  GetList(root, "Predefined_Groups_of_Metrics", out.PredefinedGroups, "catalog",
          [](const json& e, ZindleCatalogGroup& g, const std::string& w) {
            if (!ExpectObject(e, w)) return;
            Get(e, "Group", g.Group, w);
            Get(e, "Metrics", g.Metrics, w);
          });
  return out;
}

// Keeps the results as name and text pairs in document order; interpreting the text is left to the
// caller.
ZindleTestResults DecodeTestResults(std::string_view document) {
  json root = parseWhole(document);
  ZindleTestResults out;
  if (!ExpectObject(root, "test results")) return out;
  GetList(root, "Test_Results", out.TestResults, "test results",
          [](const json& e, ZindleTestResult& r, const std::string& w) {
            if (!ExpectObject(e, w)) return;
            Get(e, "Test_Name", r.TestName, w);
            Get(e, "Result", r.Result, w);
          });
  return out;
}

// Splits "name:image" at the last colon: "main:app.exe" gives {"main", "app.exe"}, and "a:b:c"
// gives {"a:b", "c"}. Without a usable colon the whole symbol is the name and defaultImage is the
// image.
std::pair<std::string, std::string> ExtractNamesFromSymbolName(const std::string& symbol,
                                                               const std::string& defaultImage) {
  std::string name = symbol;
  std::string image = defaultImage;
  std::size_t colon = symbol.rfind(':');
  // "^(.*):([^:]+)$" where "." does not cross a line break: the split is at
  // the last colon, the image part is non-empty and the name part holds no
  // line feed.
  if (colon != std::string::npos && colon + 1 < symbol.size() &&
      symbol.find('\n') >= colon) {
    std::string before = symbol.substr(0, colon);
    // A colon just before the split means a "::" scope separator, so "ns::f" stays whole and takes
    // the default image.
    if (before.empty() || before.back() != ':') {
      name = before;
      image = symbol.substr(colon + 1);
    }
  }
  // Runs after the split so that it overrides either source of the image: "unknown:app.exe" also
  // yields {"unknown", "unknown"}.
  if (name == "unknown") image = "unknown";
  return {name, image};
}

// Returns the last path component on any host, treating both slash styles as separators.
// "C:\dir\a.exe" becomes "/dir/a.exe" and then "a.exe". Trailing slashes are removed first, so
// "dir/" gives "dir" instead of an empty name.
std::string GetFilenameFromFilepath(std::string_view input) {
  std::string_view trimmed = TrimUnicodeSpace(input);
  if (trimmed.empty()) return "";
  std::string p(trimmed);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Dropping the drive prefix makes "C:a.exe" give "a.exe", and leaves nothing of a bare "C:".
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p.erase(0, 2);
  } else if (p.size() >= 2 && p[0] == '/' && p[1] == '/') {
    // A network path loses its server and share, which are not file names: "//server/share/x"
    // becomes "/x". Both parts must be non-empty; otherwise the text is kept and split like an
    // ordinary path.
    std::size_t server = p.find('/', 2);
    if (server != std::string::npos && server > 2) {
      std::size_t share = p.find('/', server + 1);
      if (share == std::string::npos) share = p.size();
      if (share > server + 1) p.erase(0, share);
    }
  }
  std::size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // Nothing remains for inputs such as "/", "C:\" or "//server/share". A single backslash stands
  // for such a root, which keeps it apart from the empty string returned for blank input.
  if (name.empty()) return "\\";
  return name;
}

// Splits at the first run of whitespace, so "add x0, x1 // sum" gives {"add", "x0, x1"}. Blank
// text or a lone comment gives two empty strings.
std::pair<std::string, std::string> ZindleInstructionLine::GetOpcodeAndOperands() const {
  std::string_view text = TrimUnicodeSpace(Instruction);
  if (text.empty()) return {};
  // The comment is cut before the split; otherwise "ret // done" would report the comment as
  // operands.
  std::size_t comment = text.find("//");
  if (comment != std::string_view::npos) {
    text = TrimUnicodeSpace(text.substr(0, comment));
    if (text.empty()) return {};
  }
  std::size_t i = 0;
  while (i < text.size() && !isSpaceByte(static_cast<unsigned char>(text[i]))) ++i;
  std::string mnemonic(text.substr(0, i));
  while (i < text.size() && isSpaceByte(static_cast<unsigned char>(text[i]))) ++i;
  // An instruction without operands, such as "ret", ends here with an empty second part.
  if (i >= text.size()) return {mnemonic, ""};
  return {mnemonic, std::string(TrimUnicodeSpace(text.substr(i)))};
}

}  // namespace zindle::data_processing
