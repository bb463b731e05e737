#pragma once
// The SQL renderer: a table or view of the session defined by one SQL
// statement of the recipe. Placeholders in the statement name the bound
// input tables ({{table:port}} or {{table:port:index}}) and run components
// ({{path:relative/path}} or {{path:run-index:relative/path}}); what they
// insert is always quoted, and the statement is run by the session database
// under its own file sandbox. Configuration faults are catalogue messages.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::render {
class ContentMap;
}

namespace lumetra::renderimpls {

struct sqlRendererComponentTypeConfig {
  std::string Name;           // "name"
  std::string SchemaVersion;  // "schema_version"
  Error FromJSON(const util::JSONObjectReader& r);
};

struct sqlRendererPortConfig {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Cardinality;  // "cardinality": "one" (or empty) or "per_run"
  sqlRendererComponentTypeConfig ComponentType;  // "component_type"
  Error FromJSON(const util::JSONObjectReader& r);
};

struct sqlRendererConfig {
  bool Materialized = false;                    // "materialized"
  std::string SQL;                              // "sql"
  std::vector<sqlRendererPortConfig> Inputs;    // "inputs"
  std::optional<sqlRendererPortConfig> Output;  // "output"
  Error FromJSON(const util::JSONObjectReader& r);
};

// The port of a configuration entry; PORT_CARDINALITY_UNSUPPORTED for an
// unknown cardinality.
Result<render::PortSpec> buildSQLPortSpec(const sqlRendererPortConfig& port);
Result<render::InputSpec> buildSQLInputSpec(const std::vector<sqlRendererPortConfig>& inputs);
Result<render::OutputSpec> buildSQLOutputSpec(const sqlRendererPortConfig& output);

// The statement with every placeholder replaced; inserted values are never
// scanned again.
Result<std::string> resolveSQL(const std::string& sql, const render::TableRefMap& inputs,
                               const render::ContentMap* content);
Result<std::string> resolvePlaceholder(const std::string& placeholder, const render::TableRefMap& inputs,
                                       const render::ContentMap* content);
Result<std::string> resolveTablePlaceholder(const std::string& rest, const render::TableRefMap& inputs);
Result<std::string> resolvePathPlaceholder(const std::string& rest, const render::ContentMap* content);

// None when the text is exactly one statement that DuckDB can prepare on the
// connection; the catalogue message of the fault otherwise.
Error validateSingleSQLStatement(render::sql::Conn* conn, const std::string& sql);

class SQLRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return inputSpec_; }
  render::OutputSpec GetOutputSpec() const override { return outputSpec_; }
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "SQLRenderer"; }
  std::string Version() const override { return "1.0"; }

 private:
  render::Config config_;
  sqlRendererConfig specificConfig_;
  render::InputSpec inputSpec_;
  render::OutputSpec outputSpec_;
};

}  // namespace lumetra::renderimpls
