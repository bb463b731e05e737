// The analysis guide, the common run_query guidance and the per-recipe query
// guides of generate_ai_insights. Their sizes count against the 24 KiB
// budget of the tool's result, next to the table schemas of the session.

#include "quarv-cli/service/mcpserver/insights/insights.h"

#include <string_view>

namespace lumetra::mcpserver::insights {

// The guides' markdown, compiled in from guides/*.md (CMakeLists.txt).
std::string_view EmbeddedAnalysisGuide();
std::string_view EmbeddedCommonRunQueryGuide();
std::string_view EmbeddedCacheSharingGuide();
std::string_view EmbeddedCodeHotspotsGuide();
std::string_view EmbeddedCpuMicroarchitectureGuide();
std::string_view EmbeddedInstructionMixGuide();
std::string_view EmbeddedMemoryAccessGuide();
std::string_view EmbeddedSyscallTraceSummaryGuide();
std::string_view EmbeddedSystemUtilizationGuide();
std::string_view EmbeddedZorskGuide();

const std::map<std::string, std::string>& recipeQueryGuides() {
  static const std::map<std::string, std::string> guides = {
      {"cache_sharing", std::string(EmbeddedCacheSharingGuide())},
      {"code_hotspots", std::string(EmbeddedCodeHotspotsGuide())},
      {"cpu_microarchitecture", std::string(EmbeddedCpuMicroarchitectureGuide())},
      {"instruction_mix", std::string(EmbeddedInstructionMixGuide())},
      {"memory_access", std::string(EmbeddedMemoryAccessGuide())},
      {"syscall_trace_summary", std::string(EmbeddedSyscallTraceSummaryGuide())},
      {"system_utilization", std::string(EmbeddedSystemUtilizationGuide())},
      {"zorsk", std::string(EmbeddedZorskGuide())},
  };
  return guides;
}

const std::string& analysisGuide() {
  static const std::string text(EmbeddedAnalysisGuide());
  return text;
}

const std::string& commonRunQueryGuidance() {
  static const std::string text(EmbeddedCommonRunQueryGuide());
  return text;
}

std::vector<std::string> SupportedRecipeNames() {
  std::vector<std::string> names;
  for (const auto& [name, guide] : recipeQueryGuides()) names.push_back(name);
  return names;  // std::map keeps byte order
}

}  // namespace lumetra::mcpserver::insights
