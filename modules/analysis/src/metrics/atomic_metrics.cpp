/*
 * Defines ratio metrics for atomic and exclusive memory instructions, each computed from two Arm
 * PMU event counts. A processor class supplies the event pair, while its base template selects
 * numerator and denominator by position in that pair and applies the scale. The exported
 * definitions then bind each processor to its description, unit and value kind through
 * make_metric_definition. Because operands are positions rather than names, the event list and the
 * plus() indices must be changed together.
 */
#include "analysis/metrics/atomic_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::complement_metric_processor_t;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

// Codes are Arm PMU event numbers paired with their architectural mnemonics. The _SPEC events
// count speculatively executed operations, so work that is later discarded is included and the
// ratios below do not describe retired instructions alone.
constexpr detail::metric_event_t inst_spec{0x001B, "INST_SPEC"};
constexpr detail::metric_event_t ldrex_spec{0x006C, "LDREX_SPEC"};
constexpr detail::metric_event_t strex_fail_spec{0x006E, "STREX_FAIL_SPEC"};
constexpr detail::metric_event_t strex_spec{0x006F, "STREX_SPEC"};
constexpr detail::metric_event_t ldst_spec{0x0072, "LDST_SPEC"};
constexpr detail::metric_event_t cas_near_pass{0x8171, "CAS_NEAR_PASS"};
constexpr detail::metric_event_t cas_near_spec{0x8172, "CAS_NEAR_SPEC"};
constexpr detail::metric_event_t cas_spec{0x8174, "CAS_SPEC"};
constexpr detail::metric_event_t lse_ld_spec{0x8175, "LSE_LD_SPEC"};
constexpr detail::metric_event_t lse_st_spec{0x8176, "LSE_ST_SPEC"};
constexpr detail::metric_event_t lse_ldst_spec{0x8177, "LSE_LDST_SPEC"};

// Each class: (numerator ÷ denominator) × scale, or (1 − numerator ÷
// denominator) × scale for the complements, with the operands numbered in
// the order of its events.

class metric_cas_near_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cas_spec, cas_near_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same events and operands as the near ratio but goes through the complement base, so far
// executions are derived by subtraction and need no event of their own. With 200 CAS operations of
// which 150 were near, near gives 75 and this gives (1 − 150 ÷ 200) × 100 = 25.
class metric_cas_far_ratio_0_processor_t final
    : public complement_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cas_spec, cas_near_spec}};
    using complement_metric_processor_t::complement_metric_processor_t;
};

// The denominator is near CAS operations, not all CAS operations. With 200 CAS, 150 near and 120
// near passes, the result is 120 ÷ 150 × 100 = 80; far operations have no influence on it.
class metric_cas_near_pass_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cas_near_spec, cas_near_pass}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Failures are whatever part of the near count did not pass: 150 near with 120 passes gives (1 −
// 120 ÷ 150) × 100 = 20. Keep the event pair equal to the one in the pass ratio, or the two
// results stop adding up to 100.
class metric_cas_near_fail_ratio_0_processor_t final
    : public complement_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cas_near_spec, cas_near_pass}};
    using complement_metric_processor_t::complement_metric_processor_t;
};

// Here the numerator comes first in the list, so the indices are plus(0) over plus(1), the reverse
// of the classes above. Reordering the events alone would still compile but would invert the
// ratio.
class metric_lse_atomics_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {lse_ldst_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// lse_ldst_spec, the numerator of the previous class, is the denominator here, so this is a share
// of LSE operations and not of all loads and stores.
class metric_lse_load_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {lse_ldst_spec, lse_ld_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counted from its own event instead of as a complement of the load ratio, so nothing here forces
// the load and store shares to total 100.
class metric_lse_store_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {lse_ldst_spec, lse_st_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Measured against all speculatively executed instructions: 5,000 load-exclusives in 1,000,000
// instructions give 0.5.
class metric_ldrex_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ldrex_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_strex_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {strex_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Relative to store-exclusives alone, so it shows how often an attempt fails regardless of how
// common attempts are: 50 failures in 1,000 attempts give 5.
class metric_strex_fail_percent_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {strex_spec, strex_fail_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same failure count as the percentage above, but over all instructions and with a scale
// of 1000: 500 failures in 2,000,000 instructions give 0.25. A high failure percentage can
// therefore sit beside a low value here when store-exclusives are rare.
class metric_strex_fail_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, strex_fail_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit requires initialization at compile time, so these objects are ready before any dynamic
// initializer runs. A const object at namespace scope has internal linkage unless an earlier
// declaration makes it extern, so a definition added here needs such a declaration to be reachable
// from other source files.
constinit const metric_definition_t metric_cas_near_ratio_0_definition =
    make_metric_definition<metric_cas_near_ratio_0_processor_t>(
        26,
        "This metric measures the ratio of compare and swap instructions speculatively executed locally to the PE to "
        "the total compare and swap instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cas_far_ratio_0_definition =
    make_metric_definition<metric_cas_far_ratio_0_processor_t>(
        26,
        "This metric measures the ratio of compare and swap instructions that did not execute locally to the PE to the "
        "total compare and swap instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cas_near_pass_ratio_0_definition =
    make_metric_definition<metric_cas_near_pass_ratio_0_processor_t>(
        26,
        "This metric measures the ratio of passed compare and swap instructions speculatively executed locally to the "
        "PE that updated the location accessed to the total near compare and swap instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cas_near_fail_ratio_0_definition =
    make_metric_definition<metric_cas_near_fail_ratio_0_processor_t>(
        26,
        "This metric measures the ratio of failed compare and swap instructions speculatively executed locally to the "
        "PE that do not update the location accessed to the total near compare and swap instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_lse_atomics_ratio_0_definition =
    make_metric_definition<metric_lse_atomics_ratio_0_processor_t>(
        20,
        "This metric measures the ratio of LSE atomics instructions speculatively executed locally to the PE to the "
        "total load and store instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_lse_load_ratio_0_definition =
    make_metric_definition<metric_lse_load_ratio_0_processor_t>(
        20,
        "This metric measures the ratio of LSE load instructions speculatively executed to the total LSE instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_lse_store_ratio_0_definition = make_metric_definition<
    metric_lse_store_ratio_0_processor_t>(
    20,
    "This metric measures the ratio of LSE store instructions speculatively executed to the total LSE instructions.",
    "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_ldrex_percentage_0_definition =
    make_metric_definition<metric_ldrex_percentage_0_processor_t>(
        20, "This metric measures load-exclusive instructions as a percentage of instructions speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_strex_percentage_0_definition =
    make_metric_definition<metric_strex_percentage_0_processor_t>(
        20, "This metric measures store-exclusive instructions as a percentage of instructions speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_strex_fail_percent_0_definition =
    make_metric_definition<metric_strex_fail_percent_0_processor_t>(
        20,
        "This metric measures the number of store-exclusive instructions that failed as a percentage of "
        "store-exclusive instructions speculatively executed",
        "percent", metric_value_kind_t::percentage);

// The unit and value kind differ from the other definitions because the processor scales by 1000.
// These settings are separate from the template argument, so a change of scale has to be repeated
// here.
constinit const metric_definition_t metric_strex_fail_mpki_0_definition =
    make_metric_definition<metric_strex_fail_mpki_0_processor_t>(
        20,
        "This metric measures the number of store-exclusive instructions that failed per thousand instructions "
        "speculatively executed",
        "failures", metric_value_kind_t::per_thousand_instructions);

}  // namespace corlith::analysis::metrics
