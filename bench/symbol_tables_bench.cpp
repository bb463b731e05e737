// Loading a run's symbol, image and source-file tables against what the load
// cannot do without: DuckDB reading the same symbols file, and one find over
// the host directories that hold the sources.
//   bench_symbol_tables [rounds]
// Writes a symbols file of 200 000 symbols in the analyser's layout naming
// 20 000 source paths, spreads those sources over 3 host directories, then
// per round (default 3) times LoadSymbolTables (fresh schema; sources mapped
// through source-code.json), `SELECT count(*) FROM read_json_auto(...)` of
// the file, and `find <3 dirs> -type f`. Prints the medians and the ratios of
// the load to read_json_auto and to read_json_auto plus find.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/renderimpls/symboltables.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetra;
using clock_type = std::chrono::steady_clock;

constexpr int kSymbols = 200000;
constexpr int kPaths = 20000;
constexpr int kDirs = 3;

std::string SourcePath(int i) { return "/build/proj/mod" + std::to_string(i % 97) + "/src/file" + std::to_string(i) + ".c"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(clock_type::time_point a) { return std::chrono::duration<double>(clock_type::now() - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = fs::temp_directory_path() / ("lumetra-symbol-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "run");

  // The sources, each in one of the host directories (mod<k>/src/file<i>.c).
  std::vector<std::string> dirs;
  for (int d = 0; d < kDirs; ++d) dirs.push_back((root / ("host" + std::to_string(d))).string());
  for (int i = 0; i < kPaths; ++i) {
    const fs::path p = fs::path(dirs[i % kDirs]) / ("mod" + std::to_string(i % 97)) / "src" / ("file" + std::to_string(i) + ".c");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "int f" << i << ";\n";
  }
  // The symbols file in the analyser's layout.
  const fs::path symbols = root / "run" / "symbols.json";
  {
    std::ofstream out(symbols);
    out << "[";
    for (int i = 0; i < kSymbols; ++i) {
      out << (i ? "," : "") << "\n  {\n    \"id\": " << i + 1 << ",\n    \"name\": \"fn_" << i
          << "\",\n    \"inlined_into_symbol_name\": null,\n    \"inlined_into_symbol_id\": null,\n"
          << "    \"image_name\": \"lib" << i % 50 << ".so\",\n    \"image_id\": " << 3 + i % 50 << ",\n"
          << "    \"source_line_info\": {\n      \"source_file_id\": " << i % kPaths + 1
          << ",\n      \"source_file_path\": \"" << SourcePath(i % kPaths) << "\",\n      \"first_source_line\": "
          << i % 1000 << ",\n      \"last_source_line\": " << i % 1000 + 10 << "\n    }\n  }";
    }
    out << "\n]";
  }
  {
    std::ofstream out(root / "run" / "source-code.json");
    out << "{\"paths\":[";
    for (int d = 0; d < kDirs; ++d) out << (d ? "," : "") << "\"" << dirs[d] << "\"";
    out << "]}";
  }
  auto manifest = std::make_shared<cdf::Manifest>();
  manifest->Entries.push_back(cdf::ManifestEntry{"symbols.json", {"cr-collect-symbols", "1.1"}, false, false});
  manifest->Entries.push_back(cdf::ManifestEntry{"source-code.json", {"source-code", "1.0"}, false, false});
  cdf::OnDiskModel model((root / "run").string(), manifest, cdf::Metadata{});

  auto db = render::sql::DB::OpenInMemory({}, false);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", errors::TextOf(db.error()).c_str());
    return 1;
  }
  auto conn = (*db)->Connect(Context::Background());
  if (!conn.ok()) return 1;

  std::vector<double> load, read, find;
  for (int r = 0; r < rounds; ++r) {
    const std::string schema = "s" + std::to_string(r);
    (*conn)->Exec(Context::Background(), "CREATE SCHEMA " + schema + "; USE " + schema + ";");
    auto t = clock_type::now();
    int made = 0;
    Error err = renderimpls::LoadSymbolTables(**conn, model, {"symbols.json"},
                                              [&](const std::string& type) { return type + std::to_string(made++ / 3); });
    load.push_back(Seconds(t));
    if (err) {
      std::fprintf(stderr, "load: %s\n", errors::TextOf(err).c_str());
      return 1;
    }
    auto mapped = (*conn)->Query(Context::Background(),
                                 "SELECT count(*) FILTER (WHERE host_location IS NOT NULL) FROM source_files0");
    if (r == 0 && mapped.ok()) std::printf("mapped source files: %s of %d\n", mapped->Scalar().value_or("?").c_str(), kPaths);

    t = clock_type::now();
    auto rows = (*conn)->Query(Context::Background(), "SELECT count(*) FROM read_json_auto('" + symbols.string() + "')");
    read.push_back(Seconds(t));
    if (!rows.ok() || rows->Scalar() != std::to_string(kSymbols)) return 1;

    t = clock_type::now();
    std::string cmd = "find";
    for (const auto& d : dirs) cmd += " '" + d + "'";
    cmd += " -type f | wc -l > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
    find.push_back(Seconds(t));
  }
  const double l = Median(load), j = Median(read), f = Median(find);
  std::printf("LoadSymbolTables: %.3f s, read_json_auto: %.3f s, find: %.3f s\n", l, j, f);
  std::printf("ratio to read_json_auto: %.2f, ratio to read_json_auto + find: %.2f\n", l / j, l / (j + f));
  fs::remove_all(root);
  return 0;
}
