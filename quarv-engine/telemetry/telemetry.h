#pragma once
// CPU telemetry specifications: for each supported CPU model, the JSON
// document that describes its hardware events, the metrics derived from
// them and the groups that bundle metrics. The documents are data tables
// compiled into the engine (data/public); a catalog finds a model's
// document by its exact name, parses it once and keeps the parsed form for
// every later caller.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/runspec/telemetrylookup.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::telemetry {

struct ProductConfiguration {
  std::string ProductName;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const ProductConfiguration&) const = default;
};

struct Event {
  std::string Code;
  std::string Title;
  std::string Description;
  bool Common = false;
  bool Architectural = false;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Event&) const = default;
};

struct Metric {
  std::string Title;
  std::string Formula;
  std::string Description;
  std::string Units;
  std::vector<std::string> Events;
  std::vector<std::string> Samples;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Metric&) const = default;
};

struct MetricGroup {
  std::string Title;
  std::string Description;
  std::vector<std::string> Metrics;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const MetricGroup&) const = default;
};

struct Groups {
  std::map<std::string, MetricGroup> Metrics;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Groups&) const = default;
};

// One parsed telemetry document. Maps are kept in ascending key order, so
// every query that visits metrics or groups does so in the same order on
// every run.
struct Payload {
  telemetry::ProductConfiguration ProductConfiguration;
  std::map<std::string, Event> Events;
  std::map<std::string, Metric> Metrics;
  telemetry::Groups Groups;

  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Payload&) const = default;

  // The first metric (ascending identifier) whose title, trimmed of white
  // space, equals `name` without regard to case; `name` itself is not
  // trimmed. Not found: empty identifier, empty metric, false.
  std::tuple<std::string, Metric, bool> FindMetricByName(std::string_view name) const;
  // The groups listing the metric identifier (exact comparison), each once,
  // in ascending group name order.
  std::vector<std::string> GetGroupNamesByMetricID(std::string_view metric_id) const;
  // The description of the group of that exact name.
  std::pair<std::string, bool> GetGroupDescriptionByName(std::string_view group_name) const;
};

// Decodes a document. Member names match without regard to case, unknown
// members are ignored, a member of the wrong JSON type fails.
Result<Payload> ParseTelemetryJSON(std::string_view text);

// Whether the two UTF-8 texts are equal under simple case folding (letters of
// the Latin, Greek and Cyrillic alphabets).
bool EqualFold(std::string_view a, std::string_view b);

// The telemetry documents of one build: the model table (model name to its
// own document text), the generic document and the model names it serves.
// Parsed documents are cached by model name, shared by all callers and
// never changed; two first requests racing for one name may both parse.
class TelemetryCatalog final : public runspec::TelemetrySpecificationLookup {
 public:
  // The generic names are kept only when the generic text is not empty.
  TelemetryCatalog(std::map<std::string, std::string> models, std::vector<std::string> generic_models,
                   std::string generic_text);

  // A catalog from the three data tables: a JSON object from model name to
  // that model's document (an object), a JSON list of generic model names,
  // and the generic document's text (empty when it could not be read).
  static Result<std::shared_ptr<TelemetryCatalog>> FromTables(std::string_view models_json,
                                                              std::string_view generic_models_json,
                                                              std::string generic_text);

  // A catalog from a directory laid out as data/public: "models.json",
  // "generic-models.json" and "generic-calveth.json" (the last may be
  // missing, which leaves the generic list unused).
  static Result<std::shared_ptr<TelemetryCatalog>> FromDirectory(const std::string& dir);

  // The parsed document of a model: the model table first, then the generic
  // list. An unknown name gives no document and no error; a parse failure
  // gives the error and caches nothing.
  Result<std::shared_ptr<const Payload>> GetTelemetryData(const std::string& model) const;
  // Every model name of both tables, ascending by byte order; a new list per
  // call.
  std::vector<std::string> SupportedCPUModels() const;
  // The document text of a model, by its exact name.
  std::optional<std::string> SpecificationText(const std::string& cpu_name) const override;

 private:
  const std::string* textOf(const std::string& model) const;

  std::map<std::string, std::string> models_;
  std::vector<std::string> genericModels_;
  std::string genericText_;

  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const Payload>> cache_;
};

// The catalog built from the data tables compiled into the engine.
std::shared_ptr<const TelemetryCatalog> BuiltinCatalog();
// The catalog the process uses: the built-in one unless another was
// installed. The reference stays valid for the life of the process.
const TelemetryCatalog& ProcessCatalog();
// Replaces the process catalog (a daemon started with its own data tables,
// tests); catalogs once installed are kept for the life of the process, so
// references handed out earlier stay valid.
void InstallProcessCatalog(std::shared_ptr<const TelemetryCatalog> catalog);

// The process catalog's operations.
Result<std::shared_ptr<const Payload>> GetTelemetryData(const std::string& model);
std::vector<std::string> SupportedCPUModels();

// The embedded data tables.
std::string_view EmbeddedModelsTable();
std::string_view EmbeddedGenericModelsTable();
std::string_view EmbeddedGenericDocument();

}  // namespace lumetra::telemetry
