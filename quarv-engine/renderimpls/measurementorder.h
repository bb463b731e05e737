#pragma once
// The measurement name check of the metric processors and the measurement
// order table (measurement_order "1.0": measurement_id, order_index) that the
// profile renderers create and the percentage processor rewrites.

#include <cstdint>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::renderimpls {

struct DrilldownProcessorContext;

// True when the context's measurements table has a row of that name; a
// failing query counts as false.
bool IsColumnValid(const std::string& name, const DrilldownProcessorContext& ctx);

// Registers a measurement_order table for the renderer and runs and fills it
// with the ids at order indexes 0, 1, 2, ...; returns its name.
Result<std::string> createMeasurementOrderComponent(render::Session& session, const render::RendererIdentity& identity,
                                                    const std::vector<run::RunID>& runs,
                                                    const std::vector<int64_t>& ids);
// The ids of the table by ascending order index.
Result<std::vector<int64_t>> getMeasurementsInOrder(render::Session& session, const std::string& table);
// Empties the table and writes the ids at order indexes 0, 1, 2, ...
Error replaceAllMeasurements(render::Session& session, const std::string& table, const std::vector<int64_t>& ids);

}  // namespace lumetra::renderimpls
