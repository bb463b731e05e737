#pragma once
// Runs holding the analyser's report files for the profile renderers: flat
// function tables, call trees, call-path metric files, symbols, the target's
// CPU table and the profiling state, and sessions of the symbols, target
// information and profile renderers over them.

#include <string>
#include <vector>

#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls::testing {

inline constexpr const char* kOut = "tool/drevik/0/output/";

inline File FlatCSV(const std::string& content, const std::string& name = "functions-capture-metrics.csv") {
  return {std::string(kOut) + name, "cr-collect-flat-functions-csv", "1.1", content};
}
inline File SymbolsJSON(const std::string& content) {
  return {std::string(kOut) + "symbols.json", "cr-collect-symbols", "1.1", content};
}
inline File CallTreeJSON(const std::string& content, const std::string& name = "call_tree.json") {
  return {std::string(kOut) + name, "cr-collect-call-tree", "1.0", content};
}
inline File MetricsJSON(const std::string& name, const std::string& content) {
  return {std::string(kOut) + name, "cr-collect-metrics", "1.0", content};
}
inline File StateXML(int64_t stop_time, const std::string& unit = "nanoseconds", int64_t created = 1700000000000000) {
  return {"tool/drevik/0/state.xml", "state", "1.0",
          "<profiling_state version=\"1\" name=\"p\" created=\"" + std::to_string(created) + "\" stop_time=\"" +
              std::to_string(stop_time) + "\" application_mode=\"system\" time_unit=\"" + unit + "\"/>"};
}
inline File CPUsJSON(const std::string& cpu_name) {
  return {"collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "cr-collect-target-info-cpus", "1.0",
          R"j([{"core_number":0,"cluster_id":0,"midr":"0x41","name":")j" + cpu_name + R"j("}])j"};
}
inline std::vector<File> TargetInfo(const std::string& cpu_name = "Unknown CPU") {
  return {{"collector/cr-collect-target-info/cr-collect-target-info-os.json", "cr-collect-target-info-os", "1.1.0",
           R"j({"os_family":1,"os_description":"d","kernel_version":"k"})j"},
          {"collector/cr-collect-target-info/cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster",
           "1.0", R"j([{"id":0,"name":"c0"}])j"},
          CPUsJSON(cpu_name)};
}

// One symbol of symbols.json.
inline std::string Symbol(int64_t id, const std::string& name, int64_t image_id, const std::string& image) {
  return R"j({"id":)j" + std::to_string(id) + R"j(,"name":")j" + name + R"j(","image_id":)j" + std::to_string(image_id) +
         R"j(,"image_name":")j" + image + R"j(","source_line_info":null})j";
}

// The data_source binding of the per-run outputs of the symbols ("sym") and
// target information ("ti") renderers for `runs` runs.
inline std::string ProfileInputs(size_t runs, bool cpus = true, bool symbols = true) {
  auto refs = [&](const std::string& renderer, const std::string& output) {
    std::string list;
    for (size_t i = 0; i < runs; ++i)
      list += std::string(i ? "," : "") + R"j({"renderer_id":")j" + renderer + R"j(","output":")j" + output +
              R"j(","content_index":)j" + std::to_string(i) + "}";
    return "[" + list + "]";
  };
  std::string t;
  if (symbols) t += R"j("symbols":)j" + refs("sym", "symbols") + R"j(,"images":)j" + refs("sym", "images");
  if (cpus) t += std::string(t.empty() ? "" : ",") + R"j("target_info_cpus":)j" + refs("ti", "target_info_cpus");
  return R"j("data_source":{"tables":{)j" + t + "}}";
}

// The text of a renderer's failure without the session's prefix.
inline std::string WithoutPrefix(const std::string& text) {
  if (text.rfind("failed to initialize renderer '", 0) != 0 && text.rfind("failed to configure renderer '", 0) != 0)
    return text;
  const size_t end = text.find("': ");
  return end == std::string::npos ? text : text.substr(end + 3);
}

class ProfileFixture : public RenderFixture {
 protected:
  // Target information, symbols, then the profile renderer with `config`
  // (a JSON object's members without braces, the inputs added).
  render::RenderSessionStart StartProfile(const std::vector<run::RunID>& runs, const std::string& renderer,
                                          const std::string& config, std::optional<std::string> given = std::nullopt) {
    const std::string inputs = given ? *given : ProfileInputs(runs.size());
    std::string json = "{" + config;
    if (!inputs.empty()) json += std::string(config.empty() ? "" : ",") + inputs;
    json += "}";
    return Start(runs, {{"TargetInfoRenderer", std::string("ti"), "{}"},
                        {"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                        {renderer, std::string("p"), json}});
  }
  // The profile renderer's status ("" for success), the others must succeed.
  static std::string ProfileStatus(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 3) return "statuses: " + std::to_string(s.Statuses.size());
    for (size_t i = 0; i < 2; ++i)
      if (s.Statuses[i]) return "renderer " + std::to_string(i) + ": " + errors::TextOf(s.Statuses[i]);
    return s.Statuses[2] ? WithoutPrefix(errors::TextOf(s.Statuses[2])) : "";
  }
};

}  // namespace lumetra::renderimpls::testing
