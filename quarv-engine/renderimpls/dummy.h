#pragma once
// The dummy renderer: one table whose columns and rows come entirely from
// the configuration (`custom_table` 0.1.0, one table for the session). All
// faults of the configuration surface in Configure, before any table
// exists.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct DummyRendererColumnConfig {
  std::string Name;
  // "int", "float" or "string", in any letter case.
  std::string Type;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (Error err = r.Get("name", Name)) return err;
    return r.Get("type", Type);
  }
};

struct DummyRendererConfig {
  std::optional<std::vector<DummyRendererColumnConfig>> Schema;
  std::optional<std::vector<std::map<std::string, util::OrderedJSON>>> Content;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (Error err = r.Get("schema", Schema)) return err;
    return r.Get("content", Content);
  }
};

struct dummyRendererColumn {
  // The name as configured: the key of the column's values in the rows.
  std::string inputName;
  // The column name in the table.
  std::string name;
  // "int", "float" or "string".
  std::string valueType;
  // BIGINT, DOUBLE or VARCHAR.
  std::string sqlType;
};

class DummyRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "DummyRenderer"; }
  std::string Version() const override { return "0.1.0"; }

 private:
  render::Config config;
  DummyRendererConfig specificConfig;
  std::vector<dummyRendererColumn> columns;
  std::vector<std::vector<render::sql::Value>> rows;
};

}  // namespace lumetra::renderimpls
