/*
 * Defines the destructors of both metric interfaces out of line, as defaulted.
 */
#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

i_metric_code_lookup_t::~i_metric_code_lookup_t() = default;

i_metric_processor_t::~i_metric_processor_t() = default;

}  // namespace corlith::analysis::metrics
