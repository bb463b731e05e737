/*
 * Folds the samples, call chains and annotations of a capture into one symbol list and one call
 * tree, then writes them as JSON and CSV reports. Processing checks its arguments, resets the
 * state and takes the events in the requested order; within an event, chains create the symbols
 * and nodes before annotations are matched to them. Symbol ids link tree nodes to symbols, and
 * node ids link table rows to nodes. Counts are kept unsigned per event, and those of the primary
 * event are copied to signed fields before the tables are built. Export only reads this state, so
 * it comes last.
 */
#include "zindle-helper/data_processing/cr_sample_data.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "zindle-helper/common/common.h"

namespace zindle::data_processing {
namespace {

using common::ExitError;
using ojson = nlohmann::ordered_json;

constexpr const char* kInstRetired = "inst_retired";
// Serves both as a symbol name and as the image of symbols without a usable name.
constexpr const char* kUnknown = "unknown";

// Compares with max - b before adding, because a + b itself would wrap: with b = 10, an a above
// max - 10 gives max.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Clamps instead of casting alone, so a huge count does not turn negative in the reports.
std::int64_t toSigned(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// The empty string counts as blank too, since all_of holds for an empty range.
bool isBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  });
}

// Reads hexadecimal digits (either case, no prefix or sign) as a 64-bit number.
bool parseHex(const std::string& s, std::uint64_t& out) {
  // Sixteen digits fill 64 bits, so longer input passes only if at most 16 digits remain after its
  // leading zeros. "0" followed by 16 digits is accepted, "1" followed by 16 zeros is not, and a
  // run of zeros is accepted at any length.
  if (s.empty() || s.size() > 16) {
    // Leading zeros may make a valid number longer than 16 digits.
    std::size_t nz = s.find_first_not_of('0');
    if (s.empty() || (nz != std::string::npos && s.size() - nz > 16)) return false;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  // Written only on success, so the caller's value survives a bad digit.
  out = v;
  return true;
}

std::string hexLower(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

std::string columnTablePath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

ojson tableColumns(const std::vector<CRColumn>& columns) {
  ojson cols = ojson::array();
  for (const auto& c : columns) cols.push_back(ojson{{"name", c.Name}, {"units", c.Units}});
  return cols;
}

}  // namespace

// Adds missing names with zero counts and leaves existing counts alone, so it can run before each
// addition. Self and Total get the same names together, which is why looking in Self is enough.
void EventSampleCounts::init(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (Self.count(n) == 0) {
      Self[n] = 0;
      Total[n] = 0;
    }
  }
}

std::string FormatAddress(std::uint64_t address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, address);
  return buf;
}

// Names that are empty or mean a directory become "_"; in others each unsuitable byte is replaced
// one for one, so "a/b:c" becomes "a_b_c". Different images can therefore end up with the same
// result, which getSymbolsPerImage resolves.
std::string SafeImageFileComponent(const std::string& image) {
  if (image.empty() || image == "." || image == "..") return "_";
  std::string out = image;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps UTF-8 names intact.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  return out;
}

// Does not look for an existing child with the same symbol; addNativeChain does that first. The
// returned pointer stays valid while siblings are added, because a growing vector moves the
// unique_ptr and not the node, and CallFrameEntries depends on that.
CRCallTreeData* CRCallTreeData::AddChild(std::int64_t symbolID, std::int64_t& nodeCounter) {
  auto node = std::make_unique<CRCallTreeData>();
  node->ID = nodeCounter++;
  node->SymbolID = symbolID;
  Children.push_back(std::move(node));
  return Children.back().get();
}

// Recurses once per tree level and writes the structure only. The counts are in the two sample
// tables, whose call_frame_id matches the id written here.
ojson CRCallTreeData::ToJSON() const {
  ojson children = ojson::array();
  for (const auto& c : Children) children.push_back(c->ToJSON());
  return ojson{{"id", ID}, {"symbol_id", SymbolID}, {"children", std::move(children)}};
}

void CRCallTreeData::Export(const std::string& dir) const {
  utils::WriteToJSONFile(columnTablePath(dir, "call_tree_samples.json"), ToJSON());
}

void CRSampleTable::Export(const std::string& dir) const {
  ojson rows = ojson::array();
  for (const auto& r : Rows) rows.push_back(ojson{{"call_frame_id", r.CallFrameID}, {"column_data", r.ColumnData}});
  utils::WriteToJSONFile(columnTablePath(dir, Name + ".json"), ojson{{"columns", tableColumns(Columns)}, {"rows", rows}});
}

ojson SymbolToJSON(const CRSymbol& s) {
  return ojson{{"id", s.ID},
               {"name", s.Name},
               {"image_name", s.ImageName},
               {"image_id", s.ImageID},
               {"source_line_info",
                ojson{{"source_file_id", s.LineInfo.SourceFileID},
                      {"source_file_path", s.LineInfo.SourceFilePath},
                      {"first_source_line", s.LineInfo.FirstSourceLine},
                      {"last_source_line", s.LineInfo.LastSourceLine}}}};
}

namespace {

// Symbols per image in order of creation, images in order of first use,
// skipping "unknown"; each image gets a distinct safe file-name component.
struct ImageFiles {
  std::string image;
  std::string fileComponent;
  std::vector<const CRSymbol*> symbols;
};

// The result borrows raw pointers from the given symbols, so it must not outlive them. The index
// holds positions, not pointers, because the output vector may reallocate as it grows.
std::vector<ImageFiles> getSymbolsPerImage(const std::vector<std::shared_ptr<CRSymbol>>& symbols) {
  std::vector<ImageFiles> out;
  std::map<std::string, std::size_t> index;
  std::set<std::string> taken;
  for (const auto& s : symbols) {
    if (s->ImageName == kUnknown) continue;
    auto it = index.find(s->ImageName);
    if (it == index.end()) {
      // Two images that map to one file name get "~2", "~3", ... in order of
      // first use.
      std::string base = SafeImageFileComponent(s->ImageName);
      std::string component = base;
      // Each candidate is tested again, since an image may itself be called "a_b~2". If "a/b" and
      // "a:b" come first, they take "a_b" and "a_b~2", and that image becomes "a_b~2~2".
      for (int n = 2; taken.count(component) != 0; ++n) component = base + "~" + std::to_string(n);
      taken.insert(component);
      // The size is read before the push below, so it is the position the new entry will have.
      it = index.emplace(s->ImageName, out.size()).first;
      out.push_back(ImageFiles{s->ImageName, component, {}});
    }
    out[it->second].symbols.push_back(s.get());
  }
  return out;
}

}  // namespace

void CRSymbolData::Export(const std::string& dir) const {
  ojson arr = ojson::array();
  for (const auto& s : Symbols) arr.push_back(SymbolToJSON(*s));
  utils::WriteToJSONFile(columnTablePath(dir, "symbols.json"), arr);

  std::vector<std::vector<std::string>> functions{{"Periodic Samples", "uid", "image", "symbol", "inlined from"}};
  // Symbols of the "unknown" image are listed here and in symbols.json, though they get no
  // per-image files.
  for (const auto& s : Symbols)
    functions.push_back({std::to_string(s->SelfSampleCount), std::to_string(s->ID), s->ImageName, s->Name, ""});
  utils::WriteCSVToFile(columnTablePath(dir, "functions-capture-periodic_sampling.csv"), functions);

  auto images = getSymbolsPerImage(Symbols);
  for (const auto& img : images) {
    struct Hit {
      const ZindleSourceCodeLine* line;
      const CRSymbol* symbol;
    };
    std::vector<Hit> hits;
    for (const CRSymbol* s : img.symbols)
      for (const auto& l : s->AnnotationData->AnnotationLines) hits.push_back({l.get(), s});
    // A stable sort keeps lines with equal hits in symbol order and then annotation order, so the
    // same data gives the same file.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.line->Hits > b.line->Hits; });
    std::vector<std::vector<std::string>> rows{{"File", "Line No", "Inlined", "Periodic Samples", "Functions"}};
    for (const auto& h : hits)
      rows.push_back({h.line->Filename, std::to_string(h.line->LineNumber), "", std::to_string(h.line->Hits), h.symbol->Name});
    utils::WriteCSVToFile(columnTablePath(dir, "sources-capture-periodic_sampling-" + img.fileComponent + ".csv"), rows);
  }
  for (const auto& img : images) {
    std::vector<std::vector<std::string>> rows{{"Address", "Opcode", "Instruction", "Arguments", "Target Symbol",
                                                "Periodic Samples", "Source File", "Line No", "Inlined From Function",
                                                "Inlined Function Source File", "Inlined Function Line No"}};
    for (const CRSymbol* s : img.symbols) {
      if (s->DisasmInstructionInfos.empty()) continue;
      // A symbol's row comes before its instructions and has its name in the second cell, which
      // instruction rows leave empty; that tells the two kinds of row apart.
      rows.push_back({FormatAddress(s->BaseAddress), s->Name});
      for (const auto& ins : s->DisasmInstructionInfos) {
        // A hit count of zero becomes an empty cell, so only sampled instructions show a number.
        rows.push_back({FormatAddress(ins->Address), "", ins->Opcode ? *ins->Opcode : "", ins->Operands, "",
                        ins->HitCount == 0 ? "" : std::to_string(ins->HitCount), ins->Filename ? *ins->Filename : "",
                        std::to_string(ins->LineNumber), "", "", ""});
      }
    }
    utils::WriteCSVToFile(columnTablePath(dir, "disassembly-capture-periodic_sampling-" + img.fileComponent + ".csv"),
                          rows);
  }
}

SampleCollection::SampleCollection(SampleCollectionConfig config) : Config(config) { reset(); }

// Restores everything except Config, so one object can process several captures in turn. Replacing
// the tree frees its nodes, so the raw pointers in CallFrameEntries have to be cleared along with
// it. The table names set here matter as well: Export builds the file names from them.
void SampleCollection::reset() {
  SymbolIDs = utils::NameIDAllocator(1);
  ImageIDs = utils::NameIDAllocator(0);
  SourceFileIDs = utils::NameIDAllocator(0);
  CallTreeData = CRCallTreeData{};
  SelfSampleCount = CRSampleTable{"callpath_self_samples", {}, {}};
  TotalSampleCount = CRSampleTable{"callpath_total_samples", {}, {}};
  SymbolData = CRSymbolData{};
  SymbolEntries.clear();
  CallFrameEntries.clear();
  SamplesGenerated = 0;
  SamplesDropped = 0;
  ObservedEvents.clear();
  // Id 0 belongs to the root, so the first child gets 1.
  nodeCounter_ = 1;
}

// Null data is rejected by the first call, so the checks after it can use the pointer. They are
// needed because ProcessZindleEvents skips an absent event without an error, and because an event
// whose chains were all dropped as unknown leaves no symbols.
void SampleCollection::ProcessZindleSamples(const ZindleSampleData* data) {
  ProcessZindleEvents(data, {kInstRetired}, kInstRetired);
  if (data->SamplingData.GetEventWithName(kInstRetired) == nullptr)
    throw ExitError(22, "event inst_retired was not found in zindle sampling data");
  if (SymbolData.Symbols.empty())
    throw ExitError(22, "no valid symbols found in zindle sampling data for event inst_retired");
}

void SampleCollection::ProcessZindleEvents(const ZindleSampleData* data, const std::vector<std::string>& eventNames,
                                           const std::string& primaryEvent) {
  if (data == nullptr) throw ExitError(23, "missing zindle sampling data");
  const ZindleSamplingData& sd = data->SamplingData;
  std::string image = GetFilenameFromFilepath(sd.PEFile);
  if (image.empty()) throw ExitError(23, "unknown executable file in zindle sampling data");
  std::set<std::string> seen;
  for (const auto& n : eventNames)
    if (n.empty() || !seen.insert(n).second) throw ExitError(23, "event names must be nonempty and unique");
  // An empty primaryEvent is allowed: as no event name may be empty, it matches none and all main
  // counts become 0.
  if (eventNames.empty() || (!primaryEvent.empty() && seen.count(primaryEvent) == 0))
    throw ExitError(23, "primary event must belong to the requested event list");

  // Runs after the argument checks, so a call they reject leaves the previous result untouched. An
  // exception thrown further down leaves the collection partly filled.
  reset();
  SamplesGenerated = sd.SamplesGenerated;
  SamplesDropped = sd.SamplesDropped;
  // Both images are requested before any symbol, so their ids do not depend on which frame is seen
  // first.
  ImageIDs.GetID(image);
  ImageIDs.GetID(kUnknown);
  // This stores the address of a member, so the collection must stay at its place in memory for as
  // long as CallFrameEntries is used.
  CallFrameEntries[0] = &CallTreeData;

  for (const auto& name : eventNames) {
    const ZindleEvent* event = sd.GetEventWithName(name);
    if (event == nullptr) continue;
    // Has to come before the annotations, which attach only to symbols that already exist.
    processNativeEvent(*event, name, image);
    if (std::any_of(event->Samples.begin(), event->Samples.end(), [](const ZindleSample& s) { return s.Count > 0; }))
      ObservedEvents[name] = true;
    // Only the primary event supplies annotation lines and, through them, the disassembly. The
    // other events just widen the source line ranges of symbols already known.
    if (name == primaryEvent) {
      loadAnnotationData(*event, image);
    } else {
      for (const auto& a : event->Annotations) {
        auto it = SymbolEntries.find(SymbolIDs.GetID(a.FunctionName));
        if (it != SymbolEntries.end()) updateSymbolSourceLines(*it->second, a);
      }
    }
  }

  auto primaryOf = [&](const std::map<std::string, std::uint64_t>& m) {
    auto it = m.find(primaryEvent);
    return it == m.end() ? 0 : toSigned(it->second);
  };
  // Copying waits until all events are folded, so nodes and symbols that only another event
  // created are covered too; their main counts are 0.
  for (auto& [id, node] : CallFrameEntries) {
    node->SelfCount = primaryOf(node->EventSamples.Self);
    node->TotalCount = primaryOf(node->EventSamples.Total);
  }
  for (auto& s : SymbolData.Symbols) {
    s->SelfSampleCount = primaryOf(s->EventSamples.Self);
    s->TotalSampleCount = primaryOf(s->EventSamples.Total);
  }
  generateSampleTables();
}

// Splits each symbol's samples into those explained by call chains and the rest. With 10 samples
// and chains of 6 and 3, two paths are added with those counts, and the remaining 1 becomes a path
// of a single frame directly under the root.
void SampleCollection::processNativeEvent(const ZindleEvent& event, const std::string& name, const std::string& image) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::uint64_t> sums;
  for (const auto& s : event.Samples) {
    auto [it, inserted] = sums.try_emplace(s.Symbol, 0);
    if (inserted) order.push_back(s.Symbol);
    // The sign is tested first because a negative count cast to unsigned would look huge; the
    // second test keeps the sum from wrapping.
    if (s.Count < 0 || it->second > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(s.Count))
      throw ExitError(23, "invalid sample count for " + s.Symbol + " in event " + event.Type);
    it->second += static_cast<std::uint64_t>(s.Count);
  }
  std::unordered_map<std::string, std::uint64_t> used;
  for (const auto& cc : event.Callchains) {
    for (const auto& chain : cc.Chains) {
      auto sumIt = sums.find(cc.Symbol);
      std::uint64_t sum = sumIt == sums.end() ? 0 : sumIt->second;
      // The check below keeps the used count within the sum, so this subtraction cannot wrap, even
      // when several entries name the same symbol. A symbol without samples has sum 0, so any
      // chain with a count is an error for it.
      std::uint64_t remaining = sum - used[cc.Symbol];
      if (remaining < chain.Count)
        throw ExitError(23, "callchain count exceeds sample count for " + cc.Symbol + " in event " + event.Type);
      // Comes before the test for empty frames, so a chain without frames is accepted if its count
      // is 0.
      if (chain.Count == 0) continue;
      if (chain.Frames.empty())
        throw ExitError(23, "empty callchain for " + cc.Symbol + " in event " + event.Type);
      used[cc.Symbol] += chain.Count;
      std::vector<std::string> frames = chain.Frames;
      // Frame 0 is the innermost one. Giving it the name used by the samples makes the chain's
      // self count land on the same symbol as the leftover count below.
      frames[0] = cc.Symbol;
      addNativeChain(name, chain.Count, frames, image);
    }
  }
  // Walks the names in order of first appearance; the order of an unordered_map is unspecified and
  // would make ids vary.
  for (const auto& sym : order) {
    std::uint64_t rest = sums[sym] - used[sym];
    if (rest != 0) addNativeChain(name, rest, {sym}, image);
  }
}

// Judges the extracted name, not the raw frame. A bare address such as "0x1f2a" is unknown, while
// "0xyz" is not, because parseHex refuses it, and neither is "0x", which the length test stops.
bool SampleCollection::isUnknownNativeSymbol(const std::string& frame) const {
  std::string name = ExtractNamesFromSymbolName(frame, "").first;
  if (isBlank(name) || name == kUnknown) return true;
  std::uint64_t v;
  return name.size() > 2 && name[0] == '0' && name[1] == 'x' && parseHex(name.substr(2), v);
}

// Returns null only for an unknown frame while Config drops those. The symbol stays owned by this
// collection, so the pointer is good until the next reset.
CRSymbol* SampleCollection::ensureNativeSymbol(const std::string& frame, const std::string& image) {
  bool unknown = isUnknownNativeSymbol(frame);
  if (unknown && !Config.KeepUnknownSymbols) return nullptr;
  auto [name, img] = ExtractNamesFromSymbolName(frame, image);
  if (unknown) {
    // An address keeps its text as the symbol's name and only a blank name is replaced, but both
    // go to the "unknown" image.
    if (isBlank(name)) name = kUnknown;
    img = kUnknown;
  }
  // The id comes from the whole frame text, not from the extracted name, so the annotation code
  // has to look symbols up by the full function name as well.
  std::int64_t id = SymbolIDs.GetID(frame);
  std::int64_t imageID = ImageIDs.GetID(img);
  auto it = SymbolEntries.find(id);
  if (it != SymbolEntries.end()) return it->second.get();
  auto s = std::make_shared<CRSymbol>();
  s->ID = id;
  s->Name = name;
  s->ImageName = img;
  s->ImageID = imageID;
  SymbolEntries[id] = s;
  SymbolData.Symbols.push_back(s);
  return s.get();
}

void SampleCollection::addNativeChain(const std::string& event, std::uint64_t count,
                                      const std::vector<std::string>& frames, const std::string& image) {
  if (frames.empty()) return;
  // Drops the whole chain, root total included, when its innermost frame is unknown. Skipping just
  // that frame would credit its self count to the caller.
  if (isUnknownNativeSymbol(frames.front()) && !Config.KeepUnknownSymbols) return;
  CallTreeData.EventSamples.init({event});
  CallTreeData.EventSamples.Total[event] = saturatingAdd(CallTreeData.EventSamples.Total[event], count);
  CRCallTreeData* parent = &CallTreeData;
  CRSymbol* innermost = nullptr;
  std::unordered_set<std::int64_t> counted;
  // Goes from the outermost caller inwards: frames {c, b, a} give the path root, a, b, c, where
  // each total grows by the count and only c gets self samples. A dropped frame in the middle is
  // passed over, so its callee hangs under the nearest kept caller.
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    CRSymbol* symbol = ensureNativeSymbol(*f, image);
    if (symbol == nullptr) continue;
    symbol->EventSamples.init({event});
    CRCallTreeData* child = nullptr;
    for (auto& c : parent->Children) {
      if (c->SymbolID == symbol->ID) {
        child = c.get();
        break;
      }
    }
    if (child == nullptr) {
      child = parent->AddChild(symbol->ID, nodeCounter_);
      CallFrameEntries[child->ID] = child;
    }
    child->EventSamples.init({event});
    child->EventSamples.Total[event] = saturatingAdd(child->EventSamples.Total[event], count);
    parent = child;
    innermost = symbol;
    // With recursion a symbol may occur twice in a chain. For a, b, a both nodes of a grow, but
    // the symbol's total grows once; otherwise it could exceed the number of samples.
    if (counted.insert(symbol->ID).second)
      symbol->EventSamples.Total[event] = saturatingAdd(symbol->EventSamples.Total[event], count);
  }
  // After the loop parent is the node of the innermost frame, which alone receives the self count.
  parent->EventSamples.init({event});
  parent->EventSamples.Self[event] = saturatingAdd(parent->EventSamples.Self[event], count);
  if (innermost != nullptr)
    innermost->EventSamples.Self[event] = saturatingAdd(innermost->EventSamples.Self[event], count);
}

void SampleCollection::loadAnnotationData(const ZindleEvent& event, const std::string& image) {
  for (const auto& a : event.Annotations) {
    // Such a symbol was left out on purpose, so its absence should not cause the warning below.
    if (ExtractNamesFromSymbolName(a.FunctionName, image).first == kUnknown && !Config.KeepUnknownSymbols) continue;
    auto it = SymbolEntries.find(SymbolIDs.GetID(a.FunctionName));
    if (it == SymbolEntries.end()) {
      spdlog::warn("Symbol '{}' encountered in 'annotations' not found in 'samples'", a.FunctionName);
      continue;
    }
    updateSymbolSourceLines(*it->second, a);
    attachAnnotation(*it->second, a);
  }
}

void SampleCollection::updateSymbolSourceLines(CRSymbol& symbol, const ZindleAnnotation& annotation) {
  for (const auto& line : annotation.SourceCode) {
    if (symbol.LineInfo.SourceFilePath.empty()) {
      symbol.LineInfo.SourceFilePath = line->Filename;
      symbol.LineInfo.SourceFileID = SourceFileIDs.GetID(line->Filename);
    }
    if (symbol.LineInfo.FirstSourceLine == -1 || symbol.LineInfo.FirstSourceLine > line->LineNumber)
      symbol.LineInfo.FirstSourceLine = line->LineNumber;
    if (symbol.LineInfo.LastSourceLine < line->LineNumber) symbol.LineInfo.LastSourceLine = line->LineNumber;
  }
}

// The first annotation with lines wins. A later one is not attached, though the caller has already
// widened the line range with it.
void SampleCollection::attachAnnotation(CRSymbol& symbol, const ZindleAnnotation& annotation) {
  if (!symbol.AnnotationData->AnnotationLines.empty()) {
    spdlog::warn("Multiple annotations found for symbol '{}'", annotation.FunctionName);
    return;
  }
  symbol.AnnotationData->AnnotationLines = annotation.SourceCode;
  symbol.updateDisasmInstructions();
}

// Collects instructions in a map keyed by address, so the list comes out in ascending order
// whatever the order of the lines, and its first entry gives the base address. Without any valid
// instruction the base address stays 0.
void CRSymbol::updateDisasmInstructions() {
  DisasmInstructionInfos.clear();
  BaseAddress = 0;
  std::map<std::uint64_t, std::shared_ptr<DisasmInstructionInfo>> byAddress;
  utils::UniqueStringRegistry registry;
  for (const auto& line : AnnotationData->AnnotationLines) {
    std::uint64_t hitAddress = 0;
    // A bad address here skips the line with all its instructions, while a bad instruction address
    // further down skips that instruction alone.
    if (!parseHex(line->InstructionAddress, hitAddress)) {
      spdlog::warn("Invalid address {} found for symbol {}", line->InstructionAddress, Name);
      continue;
    }
    auto file = registry.GetString(line->Filename);
    for (const auto& ins : line->DisassembledLine.Disassemble) {
      std::uint64_t address = 0;
      if (!parseHex(ins.Address, address)) {
        spdlog::warn("Invalid address {} found for instruction {} for symbol {}", ins.Address, ins.Instruction, Name);
        continue;
      }
      if (byAddress.count(address) != 0) {
        spdlog::warn("Address {} was already in the address map", hexLower(address));
        continue;
      }
      auto [opcode, operands] = ins.GetOpcodeAndOperands();
      auto info = std::make_shared<DisasmInstructionInfo>();
      info->Address = address;
      // A line's hits belong to the one instruction at the line's own address. For a line at 40
      // with 5 hits, instructions at 3c, 40 and 44 get 0, 5 and 0.
      info->HitCount = address == hitAddress ? line->Hits : 0;
      info->Opcode = registry.GetString(opcode);
      info->Operands = operands;
      info->Filename = file;
      info->LineNumber = line->LineNumber;
      byAddress.emplace(address, std::move(info));
    }
  }
  for (auto& [address, info] : byAddress) DisasmInstructionInfos.push_back(info);
  if (!DisasmInstructionInfos.empty()) BaseAddress = DisasmInstructionInfos.front()->Address;
}

// Needs the main counts in place, so it runs last in processing. The root, recognised by symbol id
// 0, gets a row in the total table but none in the self table.
void SampleCollection::generateSampleTables() {
  std::vector<CRColumn> columns{{"Periodic Samples", "sample_counter"}};
  SelfSampleCount.Columns = columns;
  TotalSampleCount.Columns = columns;
  SelfSampleCount.Rows.clear();
  TotalSampleCount.Rows.clear();
  for (const auto& [id, node] : CallFrameEntries) {  // ascending node id
    if (node->SymbolID != 0) {
      if (SymbolEntries.count(node->SymbolID) == 0)
        throw ExitError(23, "symbol ID " + std::to_string(node->SymbolID) + " not found in symbol entries");
      SelfSampleCount.Rows.push_back({id, {node->SelfCount}});
    }
    TotalSampleCount.Rows.push_back({id, {node->TotalCount}});
  }
}

// The parts are written one after another, so an exception from one leaves the files written
// before it in the directory.
void SampleCollection::Export(const std::string& dir) const {
  SymbolData.Export(dir);
  CallTreeData.Export(dir);
  SelfSampleCount.Export(dir);
  TotalSampleCount.Export(dir);
}

}  // namespace zindle::data_processing
