#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zindle::data_processing {

// Records of the counter tool's JSON documents. Keys are matched without
// regard to letter case (an exact match is preferred); missing keys and nulls
// leave a field empty.

struct ZindleModule {
  std::string Name;
  std::uint64_t Address = 0;
  std::string Path;
};

struct ZindleSection {
  std::string Section;
  std::int64_t Offset = 0;
  std::int64_t VirtualSize = 0;
};

struct ZindleModuleInfo {
  std::vector<ZindleSection> Sections;
  std::string Module;
  std::string PDBFile;
  std::string PEName;
};

struct ZindleSample {
  double Overhead = 0;
  std::int64_t Count = 0;
  std::string Symbol;
};

struct ZindleProgramCounter {
  std::uint64_t Address = 0;
  std::int64_t Count = 0;
  std::string InSymbol;
};

struct ZindleInstructionLine {
  std::string Address;
  std::string Instruction;
  // Splits Instruction into mnemonic and operands; a "//" comment is dropped.
  std::pair<std::string, std::string> GetOpcodeAndOperands() const;
};

struct ZindleDisassembledLine {
  std::vector<ZindleInstructionLine> Disassemble;
};

struct ZindleSourceCodeLine {
  std::int64_t LineNumber = 0;
  std::int64_t Hits = 0;
  std::string Filename;
  std::string InstructionAddress;
  ZindleDisassembledLine DisassembledLine;
};

struct ZindleAnnotation {
  std::string FunctionName;
  std::vector<std::shared_ptr<ZindleSourceCodeLine>> SourceCode;
};

struct ZindleChain {
  std::uint64_t Count = 0;
  std::vector<std::string> Frames;
};

struct ZindleCallchains {
  std::string Symbol;
  std::vector<ZindleChain> Chains;
};

struct ZindleEvent {
  std::string Type;
  std::vector<ZindleSample> Samples;
  std::uint64_t Interval = 0;
  std::int64_t PrintedSampleNum = 0;
  std::vector<ZindleProgramCounter> PCs;
  std::vector<ZindleAnnotation> Annotations;
  std::vector<ZindleCallchains> Callchains;
};

struct ZindleSamplingData {
  std::string PEFile;
  std::string PDBFile;
  std::int64_t SampleDisplayRow = 0;
  std::uint64_t SamplesGenerated = 0;
  std::uint64_t SamplesDropped = 0;
  std::uint64_t BaseAddress = 0;
  std::uint64_t RuntimeDelta = 0;
  std::vector<ZindleModule> Modules;
  std::vector<ZindleModuleInfo> ModulesInfo;
  std::vector<ZindleEvent> Events;

  // The first event whose type equals the name exactly, or nullptr.
  ZindleEvent* GetEventWithName(std::string_view name);
  const ZindleEvent* GetEventWithName(std::string_view name) const;
};

struct ZindleSampleData {
  ZindleSamplingData SamplingData;
};

struct ZindleCatalogEvent {
  std::string AliasName, RawIndex, EventType;
};
struct ZindleCatalogMetric {
  std::string Metric, Events, Formula, Unit, Description;
};
struct ZindleCatalogGroup {
  std::string Group, Metrics;
};
struct ZindleMetricList {
  std::vector<ZindleCatalogEvent> PredefinedEvents;
  std::vector<ZindleCatalogMetric> PredefinedMetrics;
  std::vector<ZindleCatalogGroup> PredefinedGroups;
};

struct ZindleTestResult {
  std::string TestName, Result;
};
struct ZindleTestResults {
  std::vector<ZindleTestResult> TestResults;
};

// A decoding failure; its text describes the offending value.
class DecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Loads the sample capture; throws common::ExitError (21 cannot open, 23 invalid).
ZindleSampleData LoadZindleSamples(const std::string& path);
// Decodes the first JSON value of the stream; throws ExitError 23.
ZindleSampleData LoadZindleSampleData(std::istream& in);

// The catalogue and the test results must each be exactly one JSON value.
// Throw DecodeError.
ZindleMetricList DecodeMetricList(std::string_view document);
ZindleTestResults DecodeTestResults(std::string_view document);

// Splits "name:image" into (symbol name, image name) with defaultImage for
// texts without an image suffix.
std::pair<std::string, std::string> ExtractNamesFromSymbolName(const std::string& symbol,
                                                               const std::string& defaultImage);

// Last element of a Windows or POSIX path.
std::string GetFilenameFromFilepath(std::string_view path);

}  // namespace zindle::data_processing
