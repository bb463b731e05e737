#pragma once
// The measurements the profile renderers know by name: the built-in
// measurement catalogue (position = base display order), the mapping of
// unit words, the measurement specifications made from profiler column
// names with the help of a CPU telemetry document, the display order of a
// render's measurements, the place of derived percentages in it, and the
// telemetry groups linked to the specifications.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/telemetry/telemetry.h"

namespace lumetra::renderimpls {

// ---- the catalogue ----

struct MeasurementCatalogEntry {
  // The measurement's name as the analyser writes it.
  std::string Name;
  std::string ShortDescription;
  render::MeasurementSpec Spec;
};

// The catalogue's specification of `identifier`: units passed through
// normalizeUnit, a copy of the tags, the aliases given (or none); every
// other field empty.
render::MeasurementSpec entry(const std::string& identifier, const std::string& units,
                              const std::vector<std::string>& tags,
                              std::optional<std::map<std::string, std::string>> aliases = std::nullopt);

// The 113 catalogue entries in order, built once and never changed.
const std::vector<MeasurementCatalogEntry>& measurementCatalog();

// 1-based position of an identifier in the catalogue; 0 when it has none.
int catalogBaseOrder(std::string_view identifier);

// Profiler column titles of the newest CPU family to the identifiers of
// their telemetry metrics, where the two differ.
const std::map<std::string, std::string>& smeMetricIDs();

// The product names carried by the telemetry documents of the newest CPU
// family, for which the analyser names columns after telemetry metrics.
// The product data is not part of this build: the list is empty.
const std::vector<std::string>& kovraCoreNames();
// Column-name prefixes of the CPU families' model names.
const std::vector<std::string>& cpuFamilyPrefixes();

// "mpki", "count" (number), "percent" (percent, number_percent), "samples"
// (sample_counter), compared trimmed and lower-cased; any other text is
// returned as given.
std::string normalizeUnit(std::string_view units);
// The text after the first ":" (the whole text without one), trimmed.
std::string titleAfterColon(std::string_view text);

// ---- specifications from names ----

// A deep copy.
render::MeasurementSpec cloneMeasurementSpec(const render::MeasurementSpec& spec);

// Appends the affiliation to identifier and name; "self" and "total" (in any
// case, trimmed) also add the tag "affiliation:<word>".
void AffiliateMeasurementSpec(render::MeasurementSpec& spec, const std::string& affiliation);

// The catalogue name to use for a column name, or "".
std::string FindBestCatalogMatch(const std::string& name, const std::string& affiliation);

// The telemetry metric of a column name (by its text after the first ":").
std::tuple<std::string, telemetry::Metric, bool> findTelemetryMetric(const std::string& name,
                                                                     const telemetry::Payload& spec);

// (text, ok) describing the telemetry metric of a column name.
using DescriptionBuilder = std::function<std::pair<std::string, bool>(const std::string&, const telemetry::Payload*)>;
std::pair<std::string, bool> buildMeasurementDescription(const std::string& name, const telemetry::Payload* spec);

// The catalogue's specification for a column name, copied and enriched from
// the telemetry document when one is given.
std::pair<render::MeasurementSpec, bool> LookupMeasurementSpec(const std::string& name, const std::string& affiliation,
                                                               const telemetry::Payload* spec);

// The metric of the newest CPU family for a title: by title, by title with
// "Ratio" read as "Percentage", then through smeMetricIDs.
std::tuple<std::string, telemetry::Metric, bool> findKovraMetric(const std::string& title,
                                                                 const telemetry::Payload& spec);
// The measurement description of a column of the newest CPU family, built
// from its telemetry metric.
std::pair<render::MeasurementSpec, bool> createKovraMeasurementSpec(const std::string& name,
                                                                    const std::string& affiliation,
                                                                    const std::string& units,
                                                                    const std::string& alias_key,
                                                                    const telemetry::Payload& spec);

// The measurement description under which a profiler column is registered: the
// catalogue's (enriched from telemetry) or an "unknown.measurement." one.
render::MeasurementSpec CreateMeasurementSpecFromName(const std::string& name, const std::string& affiliation,
                                                      const std::string& description, const std::string& units,
                                                      const telemetry::Payload* spec, const std::string& alias_key);
// The same with the family's product names given.
render::MeasurementSpec CreateMeasurementSpecFromName(const std::string& name, const std::string& affiliation,
                                                      const std::string& description, const std::string& units,
                                                      const telemetry::Payload* spec, const std::string& alias_key,
                                                      const std::vector<std::string>& kovra_core_names);

// ---- order and groups ----

enum class OrderPriority : int { Higher = 0, Lower = 1 };

struct measurementIDWithCatalogBaseOrder {
  int64_t ID = 0;
  int BaseOrder = 0;
};

// The ids once each in display order: catalogued measurements (by
// catalogue position) before the others, totals after non-totals.
Result<std::vector<int64_t>> OrderCorlithMeasurements(render::Session& session, const std::vector<int64_t>& ids);

// The ordered list with the derived percentage `computed` placed next to its
// base measurement; left out when it has none in the list.
Result<std::vector<int64_t>> insertComputedMetricInOrderedList(render::Session& session,
                                                               const std::vector<int64_t>& ordered, int64_t computed,
                                                               OrderPriority priority);

// The telemetry groups listing the metric, not yet stored (ID 0).
std::vector<render::MeasurementGroup> CreateGroupSpecsByTelemetryID(const std::string& metric_id,
                                                                    const telemetry::Payload* spec);

// Stores the telemetry groups of the specifications' metrics and appends
// their ids to the specifications' GroupIDs; on failure no specification
// changes.
Error UpsertAndLinkTelemetryGroups(std::vector<render::MeasurementSpec>& specs, const telemetry::Payload* spec,
                                   render::Session& session);

}  // namespace lumetra::renderimpls
