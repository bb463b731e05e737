/*
 * Derives branch metrics from retired-event counts: four percentages of all retired branches, plus
 * mispredictions per thousand instructions. Each processor class picks two events and the index of
 * the numerator and the denominator, and inherits the division and scaling. The matching
 * definition attaches the text, unit and value kind shown to users.
 */
#include "analysis/metrics/branch_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

constexpr detail::metric_event_t inst_retired{0x0008, "INST_RETIRED"};
constexpr detail::metric_event_t br_immed_retired{0x000D, "BR_IMMED_RETIRED"};
constexpr detail::metric_event_t br_return_retired{0x000E, "BR_RETURN_RETIRED"};
// Common denominator of the four percentage metrics. It is listed first in each of them, which is
// why they all use plus(1) over plus(0).
constexpr detail::metric_event_t br_retired{0x0021, "BR_RETIRED"};
constexpr detail::metric_event_t br_mis_pred_retired{0x0022, "BR_MIS_PRED_RETIRED"};
constexpr detail::metric_event_t br_ind_retired{0x811D, "BR_IND_RETIRED"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_branch_direct_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {br_retired, br_immed_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// With 200 indirect branches among 1000 retired the result is 20. Going by its description this
// count includes function returns, so the return ratio is a part of it and the two shouldn't be
// added.
class metric_branch_indirect_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {br_retired, br_ind_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Relates mispredictions to branches, not to instructions: 4000 out of 200000 branches gives 2.
class metric_branch_misprediction_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {br_retired, br_mis_pred_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Isolates the returns. With 50 returns among 1000 branches the result is 5.
class metric_branch_return_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {br_retired, br_return_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Here the numerator comes first and the scale is 1000. The same 4000 mispredictions over 1000000
// instructions give 4, so code with few branches can have a high misprediction ratio and still a
// low value here.
class metric_branch_mpki_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {br_mis_pred_retired, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// Initialised at compile time because of constinit, so reading it never depends on the order in
// which translation units start up.
constinit const metric_definition_t metric_branch_direct_ratio_0_definition =
    make_metric_definition<metric_branch_direct_ratio_0_processor_t>(
        8,
        "This metric measures the ratio of direct branches retired to the total number of branches architecturally "
        "executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_branch_indirect_ratio_0_definition =
    make_metric_definition<metric_branch_indirect_ratio_0_processor_t>(
        8,
        "This metric measures the ratio of indirect branches retired, including function returns, to the total number "
        "of branches architecturally executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_branch_misprediction_ratio_0_definition =
    make_metric_definition<metric_branch_misprediction_ratio_0_processor_t>(
        8,
        "This metric measures the ratio of branches mispredicted to the total number of branches architecturally "
        "executed. This gives an indication of the effectiveness of the branch prediction unit.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_branch_return_ratio_0_definition =
    make_metric_definition<metric_branch_return_ratio_0_processor_t>(
        8,
        "This metric measures the ratio of branches retired that are function returns to the total number of branches "
        "architecturally executed.",
        "percent", metric_value_kind_t::percentage);

// The unit and value kind differ from the percentages above because the processor scales by 1000;
// these three have to change together.
constinit const metric_definition_t metric_branch_mpki_1_definition =
    make_metric_definition<metric_branch_mpki_1_processor_t>(
        8, "This metric measures the number of branch mispredictions per thousand instructions executed.", "misses",
        metric_value_kind_t::per_thousand_instructions);

}  // namespace corlith::analysis::metrics
