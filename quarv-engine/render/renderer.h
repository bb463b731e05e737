#pragma once
// The renderer contract and the records of a render request. Every renderer
// is made by a RendererFactory, configured once with its identity, and then
// initialised in a session with the tables its configuration names.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/manifest.h"

namespace lumetra::render {

class Session;

// One renderer of a render request, in request order.
struct RendererConfig {
  // The renderer type name, the key under which the factory knows it.
  std::string Name;
  // The identifier within the request; absent when the client gave none.
  std::optional<std::string> ID;
  // The configuration object as JSON text; its "data_source" key holds the
  // renderer's inputs and renderer dependencies.
  std::string ConfigJSON;

  // The identifier, or "undefined" without one.
  std::string GetDisplayID() const;
};

// One widget (visualisation) of a render request.
struct WidgetConfig {
  std::optional<std::string> ID;
  std::string ConfigJSON;
};

// What a renderer is configured with.
struct Config {
  RendererIdentity Identity;
  std::string JSON;
};

// A resolved input table.
struct TableRef {
  std::string Name;
  // The table is only announced; its data is still being transferred.
  bool Pending = false;
  bool operator==(const TableRef&) const = default;
};

// Input name to its resolved tables.
using TableRefMap = std::map<std::string, std::vector<TableRef>>;
// True when any reference of any input is pending.
bool IsPending(const TableRefMap& m);

// How many tables an output port produces.
enum class Cardinality : int {
  One = 0,     // one table for the whole content, associated with all runs
  PerRun = 1,  // one table per run of the content
};
inline constexpr Cardinality CardinalityOne = Cardinality::One;
inline constexpr Cardinality CardinalityPerRun = Cardinality::PerRun;

// One input or output of a renderer.
struct PortSpec {
  std::string Name;
  std::string Description;
  render::Cardinality Cardinality = CardinalityOne;
  cdf::ComponentType ComponentType;
};

struct PortList {
  std::vector<PortSpec> Ports;
  // The first port of that name, or null.
  const PortSpec* Get(const std::string& name) const;
};
using InputSpec = PortList;
using OutputSpec = PortList;

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Called once after construction; the renderer keeps the identity for
  // every manifest entry it records.
  virtual Error Configure(const Config& config) = 0;
  virtual InputSpec GetInputSpec() const = 0;
  virtual OutputSpec GetOutputSpec() const = 0;
  // Creates the renderer's tables in the session. `inputs` is absent when the
  // configuration declares no tables. An error that is or wraps
  // cdf::ComponentPendingTransfer() reports a component still in transfer.
  virtual Error Initialize(Session& session, const std::optional<TableRefMap>& inputs) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;
};

// Optional: closed with the session.
class RendererCloser {
 public:
  virtual ~RendererCloser() = default;
  virtual void Close() = 0;
};

// Optional: told once every renderer of the session has been visited.
class InitializeCompletionListener {
 public:
  virtual ~InitializeCompletionListener() = default;
  virtual void OnInitializeComplete(Session& session) = 0;
};

// Optional: handed the context of the session start just before Initialize.
// Work a renderer runs outside the database (a child program) ends when
// that context ends; the database work itself is never cancelled.
class StartContextReceiver {
 public:
  virtual ~StartContextReceiver() = default;
  virtual void SetStartContext(const Context& ctx) = 0;
};

class RendererFactory {
 public:
  virtual ~RendererFactory() = default;
  // A new, unconfigured renderer of that type name.
  virtual Result<std::shared_ptr<Renderer>> NewRenderer(const std::string& name) = 0;
};

// The resolved tables of each widget of a session. A widget whose tables
// could not be resolved is present with no map.
class WidgetDataSources {
 public:
  using Map = std::map<std::string, std::optional<TableRefMap>>;
  // "data sources for visualization '<id>' already exist" when the widget
  // already has a map.
  Error AddDataSources(const std::string& widget_id, std::optional<TableRefMap> sources);
  const Map& Get() const { return sourcesByWidget_; }

 private:
  Map sourcesByWidget_;
};

std::shared_ptr<WidgetDataSources> NewWidgetDataSources();

}  // namespace lumetra::render
