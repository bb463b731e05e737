#pragma once
// The reference measurements of a render session: a catalogue of the
// measurements its renderers produce (stable slug identifier, name,
// descriptions, units, tags, aliases by source, the table columns holding
// the values, groups), kept in six tables of the session's schema.
// Renderers register measurements and groups while they initialise, look
// them up, and create views listing the measurements present in tables.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::render {

// Lower-case words of letters and digits joined by ".".
using SlugIdentifier = std::string;

struct ColumnRef {
  std::string Table;
  std::string Column;
  std::optional<std::string> RendererID;
  bool operator==(const ColumnRef&) const = default;
};

struct MeasurementSpec {
  SlugIdentifier Identifier;
  std::string Name;
  std::string ShortDescription;
  std::string Description;
  std::string Units;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Aliases;  // alias source -> alias
  std::vector<ColumnRef> ColumnRefs;
  std::vector<int64_t> GroupIDs;

  // True when some tag equals `tag` exactly.
  bool HasTag(const std::string& tag) const;
  bool operator==(const MeasurementSpec&) const = default;
};

struct MeasurementGroup {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool operator==(const MeasurementGroup&) const = default;
};

class MeasurementsService {
 public:
  virtual ~MeasurementsService() = default;
  // Releases the prepared statements; always succeeds.
  virtual Error Close() = 0;
  // Records a "drilldown_measurements" manifest entry and creates the view
  // of that name over `tables`; the name is given even when the view fails.
  virtual std::pair<std::string, Error> CreateDrilldownMeasurementsViewByTableRefs(
      const Context& ctx, Manifest& manifest, const std::vector<std::string>& tables,
      const RendererIdentity& identity, const std::vector<run::RunID>& runs) = 0;
  // A view of the measurements with a column in one of `tables`.
  virtual Error CreateViewByTableRefs(const Context& ctx, const std::string& view_name,
                                      const std::vector<std::string>& tables) = 0;
  virtual Result<MeasurementSpec> GetByID(const Context& ctx, int64_t id) = 0;
  // Every requested id, or "measurement id <id> not found".
  virtual Result<std::map<int64_t, MeasurementSpec>> GetByIDs(const Context& ctx, const std::vector<int64_t>& ids) = 0;
  virtual Result<MeasurementGroup> GetGroupByID(const Context& ctx, int64_t id) = 0;
  virtual Result<int64_t> LookupGroupByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<int64_t> LookupIDByIdentifier(const Context& ctx, const SlugIdentifier& identifier) = 0;
  virtual Result<int64_t> LookupIDByName(const Context& ctx, const std::string& name) = 0;
  // One id per MeasurementSpec, in input order; the catalogue is unchanged on
  // failure.
  virtual Result<std::vector<int64_t>> Upsert(const Context& ctx, const std::vector<MeasurementSpec>& specs) = 0;
  // Adds an alias unless the measurement has one for `source` already.
  virtual Error UpsertAlias(const Context& ctx, int64_t measurement_id, const std::string& source,
                            const std::string& alias) = 0;
  // One id per group, in input order; an existing name keeps its id and
  // takes the new description.
  virtual Result<std::vector<int64_t>> UpsertGroups(const Context& ctx, const std::vector<MeasurementGroup>& groups) = 0;
};

class Hub {
 public:
  virtual ~Hub() = default;
  virtual Error Close() = 0;
  virtual MeasurementsService& Measurements() = 0;
};

}  // namespace lumetra::render

namespace lumetra::render::reference {

// Creates the catalogue in the session's current schema (when missing),
// records its tables in `manifest` and gives the session's hub.
Result<std::shared_ptr<Hub>> NewHub(std::shared_ptr<Database> db, Manifest& manifest);

// "CPU: Cycles" -> "cpu.cycles"; a title without letters or digits gives "".
SlugIdentifier GenerateSlugIdentifierFromTitle(const std::string& title);

// The MeasurementSpec of a measurement a renderer writes into `table` (columns
// "measurement_id" and "measurement_value").
MeasurementSpec NewRendererMeasurementSpec(const std::string& table, const SlugIdentifier& identifier,
                                           const std::string& name, const std::string& units,
                                           const std::optional<std::string>& renderer_id,
                                           const std::string& description, const std::string& short_description,
                                           const std::vector<std::string>& tags,
                                           const std::vector<std::string>& more_tags);

}  // namespace lumetra::render::reference
