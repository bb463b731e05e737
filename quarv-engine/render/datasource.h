#pragma once
// Data sources of renderers and widgets: the tables a configuration names
// under "data_source", resolved against the session manifest and checked
// against a renderer's ports; and how a pending renderer announces its
// outputs.
//
// Configuration form:
//   {"data_source": {"tables": {"<input>": [<source>, ...]},
//                    "renderers": [{"renderer_id": "<id>"}, ...]}}
// where a source is {"name": "<table>"} (exactly that one member) or
// {"renderer_id": "<id>", "output": "<port>", "content_index": <n>}.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::render {

class Session;
using RendererList = std::vector<std::shared_ptr<Renderer>>;

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual Result<TableRef> Resolve(Session& session, const RendererList& renderers) const = 0;
};

// A table named directly; the name is looked up by ValidateDataSources.
class TableRefSource final : public DataSource {
 public:
  explicit TableRefSource(std::string name) : Name(std::move(name)) {}
  Result<TableRef> Resolve(Session& session, const RendererList& renderers) const override;
  std::string Name;
};

// An output of another renderer of the request, for the run at
// ContentIndex of the session's content.
class OutputTableRef final : public DataSource {
 public:
  OutputTableRef(std::string renderer_id, std::string output, int content_index)
      : RendererID(std::move(renderer_id)), Output(std::move(output)), ContentIndex(content_index) {}
  Result<TableRef> Resolve(Session& session, const RendererList& renderers) const override;
  std::string RendererID;
  std::string Output;
  int ContentIndex = 0;
};

// Input name to its data sources, in configuration order.
using DataSourcesMap = std::map<std::string, std::vector<std::shared_ptr<const DataSource>>>;

struct RendererDependency {
  std::string RendererID;
};

// What one renderer's configuration declares; each part absent when the
// configuration does not have it.
struct Dependencies {
  std::optional<DataSourcesMap> Tables;
  std::optional<std::vector<RendererDependency>> Renderers;
};

// The decode hook of configuration texts: turns a JSON object decoded as a
// data source into its normal form ({"name"} or {"renderer_id", "output",
// "content_index"}), or fails with "invalid DataSource format: map[...]".
// Every other value passes unchanged.
Result<util::OrderedJSON> DataSourceDecodeHook(const util::OrderedJSON& value, std::type_index target);

// The "data_source"/"tables" part of a configuration text; absent for an
// empty text or a configuration without one. Errors: "failed to parse data
// sources from config: <cause>".
Result<std::optional<DataSourcesMap>> ParseDataSourcesFromConfig(const std::string& config);
// Tables and renderer dependencies; both absent for an empty text. Errors:
// "failed to parse dependencies from config: <cause>".
Result<Dependencies> ParseDependenciesFromConfig(const std::string& config);

// Resolves every data source; inputs with no sources get no entry. The
// first failure ends the call.
Result<TableRefMap> ResolveDataSources(Session& session, const DataSourcesMap& sources, const RendererList& renderers);

// Checks resolved inputs against the manifest and the input ports.
Error ValidateDataSources(const Manifest& manifest, const TableRefMap& inputs, const InputSpec& spec);

// Port names are identifiers, unique within the list, and every port has a
// component type name.
Error ValidatePortSpec(const std::vector<PortSpec>& ports);
Error ValidatePortSpecs(const Renderer& renderer);

// Records the outputs of a pending renderer as pending manifest entries.
void emitPendingRendererOutputSpec(Session& session, const OutputSpec& spec, int index,
                                   const std::optional<std::string>& id, const std::string& name);
void addPendingRendererOutputEntry(Manifest& manifest, const cdf::ComponentType& type, int index,
                                   const std::optional<std::string>& id, const std::string& name,
                                   const std::vector<run::RunID>& runs, bool pending);
bool hasMatchingRendererOutput(const Manifest& manifest, const cdf::ComponentType& type, int index,
                               const std::optional<std::string>& id, const std::string& name,
                               const std::vector<run::RunID>& runs);

// Renderer identifiers and port names are identifiers: a letter or "_",
// then letters, digits and "_".
bool IsValidIdentifier(const std::string& s);

}  // namespace lumetra::render
