#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zindle-helper/data_processing/zindle_sample_data.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::data_processing {

// Per-event self and total sample counts of a symbol or call-tree node.
struct EventSampleCounts {
  std::map<std::string, std::uint64_t> Self;
  std::map<std::string, std::uint64_t> Total;
  void init(const std::vector<std::string>& names);
};

struct CRColumn {
  std::string Name;
  std::string Units;
};

struct CRRow {
  std::int64_t CallFrameID = 0;
  std::vector<std::int64_t> ColumnData;
};

// A table of per-call-path values, written as "<Name>.json".
struct CRSampleTable {
  std::string Name;
  std::vector<CRColumn> Columns;
  std::vector<CRRow> Rows;
  void Export(const std::string& dir) const;
};

struct CRSymbolLineInfo {
  std::int64_t SourceFileID = 0;
  std::string SourceFilePath;
  std::int64_t FirstSourceLine = -1;
  std::int64_t LastSourceLine = -1;
};

struct CRAnnotationData {
  std::vector<std::shared_ptr<ZindleSourceCodeLine>> AnnotationLines;
};

struct DisasmInstructionInfo {
  std::uint64_t Address = 0;
  std::int64_t HitCount = 0;
  std::shared_ptr<const std::string> Opcode;
  std::string Operands;
  std::shared_ptr<const std::string> Filename;
  std::int64_t LineNumber = 0;
};

struct CRSymbol {
  std::int64_t ID = 0;
  std::string Name;
  std::string ImageName;
  std::int64_t ImageID = 0;
  CRSymbolLineInfo LineInfo;
  std::int64_t SelfSampleCount = 0;
  std::int64_t TotalSampleCount = 0;
  EventSampleCounts EventSamples;
  std::shared_ptr<CRAnnotationData> AnnotationData = std::make_shared<CRAnnotationData>();
  std::uint64_t BaseAddress = 0;
  std::vector<std::shared_ptr<DisasmInstructionInfo>> DisasmInstructionInfos;

  // Rebuilds the instruction list from the attached annotation lines.
  void updateDisasmInstructions();
};

struct CRCallTreeData {
  std::int64_t ID = 0;
  std::int64_t SymbolID = 0;
  std::vector<std::unique_ptr<CRCallTreeData>> Children;
  std::int64_t SelfCount = 0;
  std::int64_t TotalCount = 0;
  EventSampleCounts EventSamples;

  CRCallTreeData* AddChild(std::int64_t symbolID, std::int64_t& nodeCounter);
  nlohmann::ordered_json ToJSON() const;
  // Writes call_tree_samples.json.
  void Export(const std::string& dir) const;
};

// Symbols in order of creation; writes symbols.json and the CSV tables.
struct CRSymbolData {
  std::vector<std::shared_ptr<CRSymbol>> Symbols;
  void Export(const std::string& dir) const;
};

struct SampleCollectionConfig {
  bool KeepUnknownSymbols = false;
};

class SamplingConfig;

// Samples of a capture folded into the analyser's report model.
class SampleCollection {
public:
  explicit SampleCollection(SampleCollectionConfig config = {});

  // Samples mode: only "inst_retired". Throws common::ExitError.
  void ProcessZindleSamples(const ZindleSampleData* data);
  // Every named event; primary gives the symbols' and nodes' main counts.
  void ProcessZindleEvents(const ZindleSampleData* data, const std::vector<std::string>& eventNames,
                           const std::string& primaryEvent);

  // Samples mode report files; throws common::Error on write failures.
  void Export(const std::string& dir) const;
  // Metrics mode report files (estimated metrics).
  void ExportMetrics(const std::string& dir, const SamplingConfig& config) const;

  utils::NameIDAllocator SymbolIDs{1};
  utils::NameIDAllocator ImageIDs{0};
  utils::NameIDAllocator SourceFileIDs{0};
  CRCallTreeData CallTreeData;
  CRSampleTable SelfSampleCount;
  CRSampleTable TotalSampleCount;
  CRSymbolData SymbolData;
  std::unordered_map<std::int64_t, std::shared_ptr<CRSymbol>> SymbolEntries;
  std::map<std::int64_t, CRCallTreeData*> CallFrameEntries;
  SampleCollectionConfig Config;
  std::uint64_t SamplesGenerated = 0;
  std::uint64_t SamplesDropped = 0;
  std::map<std::string, bool> ObservedEvents;

private:
  void reset();
  void processNativeEvent(const ZindleEvent& event, const std::string& name, const std::string& image);
  bool isUnknownNativeSymbol(const std::string& frame) const;
  CRSymbol* ensureNativeSymbol(const std::string& frame, const std::string& image);
  void addNativeChain(const std::string& event, std::uint64_t count, const std::vector<std::string>& frames,
                      const std::string& image);
  void loadAnnotationData(const ZindleEvent& event, const std::string& image);
  void updateSymbolSourceLines(CRSymbol& symbol, const ZindleAnnotation& annotation);
  void attachAnnotation(CRSymbol& symbol, const ZindleAnnotation& annotation);
  void generateSampleTables();

  std::int64_t nodeCounter_ = 1;
};

inline SampleCollection NewSampleCollection(SampleCollectionConfig config) { return SampleCollection(config); }

// 16 lower-case hexadecimal digits, zero padded.
std::string FormatAddress(std::uint64_t address);

// File-name-safe form of an image name, used for the per-image report files.
std::string SafeImageFileComponent(const std::string& image);

nlohmann::ordered_json SymbolToJSON(const CRSymbol& symbol);

}  // namespace zindle::data_processing
