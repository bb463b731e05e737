#pragma once
// The CSV renderers: one CSV component of every run becomes one table per
// run (`flat_table` 1.0). `CSV` lets DuckDB detect the file's layout, except
// for the analyser's call-path files (component type "cr-collect"), whose
// dialect and column types are known; `ZORSKCSV` loads the zorsk tool's
// measurement files the same way and then renames their columns so that
// every measurement column states its unit.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CSVRendererConfig {
  // The logical path, within each run, of the CSV component to load.
  std::string Component;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("component", Component); }
};

// Column names of the zorsk files that are replaced wherever they occur
// (exact match), file name -> table name. Also the unit labels of those
// measurements.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> ZORSKColumnRelabels{{
    {"Lower Bound", "Lower bound [bytes]"},
    {"Upper Bound", "Upper bound [bytes]"},
    {"Optimum Datasize", "Optimum data size [bytes]"},
    {"Datasize Used", "Data size used [bytes]"},
    {"User override", "User override [bytes]"},
    {"% of Peak Theoretical BW", "% of Peak Theoretical"},
    {"Latency", "Latency [ns]"},
    {"LATENCY", "Latency [ns]"},
}};

// The component type of the analyser's call-path CSV files.
inline constexpr const char* kCallPathCSVComponentType = "cr-collect";

class CSVRenderer : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CSV"; }
  std::string Version() const override { return "1.0"; }

 protected:
  render::Config config;
  CSVRendererConfig specificConfig;
};

class ZORSKCSVRenderer final : public CSVRenderer {
 public:
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "ZORSKCSV"; }
};

// The new name of zorsk column `column` at `position` of a file whose last
// path element (without ".zst") is `base_name`; the name itself when
// nothing changes.
std::string zorskColumnName(std::string_view base_name, size_t position, const std::string& column);

}  // namespace lumetra::renderimpls
