#pragma once
// Runs with a symbol list and the analyser's source-line and disassembly
// CSV files, rendered through the symbols renderer and the renderer under
// test.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls::testing {

inline constexpr const char* kSymbolsJSON = "tool/drevik/0/output/symbols.json";
inline constexpr const char* kOutputDir = "tool/drevik/0/output/";

// One symbol of a symbols.json in the analyser's record form.
struct Sym {
  int64_t id;
  std::string name;
  int64_t image_id;
  std::string image;
  std::string source;  // empty: no source line
};

inline std::string SymbolsJSON(const std::vector<Sym>& syms) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : syms) {
    nlohmann::json r{{"id", s.id}, {"name", s.name}, {"image_id", s.image_id}, {"image_name", s.image}};
    if (!s.source.empty())
      r["source_line_info"] = {
          {"source_file_id", 1}, {"source_file_path", s.source}, {"first_source_line", 1}, {"last_source_line", 9}};
    out.push_back(std::move(r));
  }
  return out.dump();
}

inline File SymbolsFile(const std::vector<Sym>& syms) {
  return File{kSymbolsJSON, "cr-collect-symbols", "1.1", SymbolsJSON(syms)};
}

// A CSV cell as the analyser writes it: quoted, inner quotes doubled.
inline std::string Cell(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The renderer configuration that takes the symbols renderer's tables of
// `runs` runs as inputs (the manifest names them table, table_1, ...).
inline std::string SymbolInputs(const std::vector<std::string>& ports, size_t runs = 1, const std::string& extra = "") {
  std::string tables;
  for (const auto& p : ports) {
    std::string names;
    for (size_t i = 0; i < runs; ++i)
      names += std::string(i ? "," : "") + "{\"name\":\"" + p + (i ? "_" + std::to_string(i) : "") + "\"}";
    tables += std::string(tables.empty() ? "" : ",") + "\"" + p + "\":[" + names + "]";
  }
  return "{" + extra + (extra.empty() ? "" : ",") + "\"data_source\":{\"tables\":{" + tables + "}}}";
}

}  // namespace lumetra::renderimpls::testing
