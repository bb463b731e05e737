// Every definition record against a second, independent transcription of its
// metric: the record's fields, its events and their order, the create
// contract, event naming, and the value of its formula over many random rows
// computed by an arithmetic of the test's own.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/metrics/atomic_metrics.h"
#include "analysis/metrics/backend_stall_metrics.h"
#include "analysis/metrics/branch_metrics.h"
#include "analysis/metrics/cache_hierarchy_metrics.h"
#include "analysis/metrics/cache_metrics.h"
#include "analysis/metrics/frontend_stall_metrics.h"
#include "analysis/metrics/matrix_engine_cache_metrics.h"
#include "analysis/metrics/matrix_engine_stall_metrics.h"
#include "analysis/metrics/matrix_engine_top_down_metrics.h"
#include "analysis/metrics/memory_system_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "analysis/metrics/operation_mix_metrics.h"
#include "analysis/metrics/pipeline_metrics.h"
#include "analysis/metrics/prefetcher_metrics.h"
#include "analysis/metrics/sve_sme_metrics.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/tlb_metrics.h"
#include "analysis/metrics/top_down_metrics.h"
#include "analysis/metrics/top_down_slot_metrics.h"
#include "metric_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::cell_value_t;
using report::number_variant_t;
using testing::capture_t;

// --- the test's own arithmetic ------------------------------------------------
// Integers wrap through 128-bit arithmetic, and a division is exact exactly
// when its 128-bit remainder is 0.

struct value_t {
    // The kind decides which of the two fields below counts. A value_t made with {} is empty,
    // which is how a missing operand and a division by zero are both expressed. Integer and
    // floating are kept apart because the final comparison does so too: integer 2 and floating 2.0
    // are different results.
    enum class kind_t { empty, integer, floating } kind = kind_t::empty;
    // Meaningful only for kind integer; the factories leave it 0 otherwise.
    std::int64_t integer = 0;
    // Meaningful only for kind floating. For an integer it stays 0.0, so reading it directly
    // instead of through as_double would silently give zero.
    double floating = 0.0;
};

// The way every counter, slot count and constant enters the arithmetic. Starting as integers
// matters: a formula whose divisions all come out exact must end as an integer as well.
value_t integer(std::int64_t v) { return {value_t::kind_t::integer, v, 0.0}; }
value_t floating(double v) { return {value_t::kind_t::floating, 0, v}; }
// Only for values that are not empty. An empty value would come back as its default 0.0 and look
// like a real zero, which is why arith rejects empties before it converts anything.
double as_double(const value_t& v) {
    // Above 2^53 a double cannot hold every integer, so the conversion rounds: 9007199254740993
    // becomes 9007199254740992. The loss belongs to the expected result, since the value is later
    // compared bit for bit.
    return v.kind == value_t::kind_t::integer ? static_cast<double>(v.integer) : v.floating;
}
// Reduces a 128-bit result to 64 bits modulo 2^64, which is two's complement wrapping without any
// signed 64-bit overflow along the way.
std::int64_t wrap(__int128 v) {
    // Going through the unsigned types makes the cut well defined. For example INT64_MAX + 1 is
    // 2^63 in 128 bits; the low 64 bits are 0x8000000000000000, which read as signed is INT64_MIN.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(v)));
}

// The one place where the expected semantics are fixed: empty operands, integer wrapping, exact
// against inexact division, and mixed arithmetic. The four operators below only pick `op`; any
// character other than '+', '-' and '*' means division.
value_t arith(const value_t& a, const value_t& b, char op) {
    // Emptiness is tested first and spreads outwards, so one missing operand empties every
    // expression that uses it. In (e[0] + e[2]) / e[1] a row without e[2] gives empty; the absent
    // term is not taken as 0.
    if (a.kind == value_t::kind_t::empty || b.kind == value_t::kind_t::empty) {
        return {};
    }
    // Only two integers stay in integer arithmetic. As soon as one side is floating, the code
    // below handles both as doubles, so a floating result does not turn back into an integer later
    // in the same formula.
    if (a.kind == value_t::kind_t::integer && b.kind == value_t::kind_t::integer) {
        // Widened before the operation, not after it. Two 64-bit values have a product of at most
        // 2^126 in magnitude, so sums, differences and products all fit in 128 bits and the wrap
        // happens once, in wrap().
        const __int128 x = a.integer;
        const __int128 y = b.integer;
        switch (op) {
            case '+':
                // Example: 2^62 + 2^62 is 2^63, which wraps to INT64_MIN. random_counter produces
                // values around 2^62 often enough for rows to reach this case.
                return integer(wrap(x + y));
            case '-':
                // Wraps at the lower end too: INT64_MIN - 1 becomes INT64_MAX. A difference may
                // also simply be negative, since counters are treated as signed.
                return integer(wrap(x - y));
            case '*':
                // Example: 2^62 * 5 is 2^64 + 2^62, and the low 64 bits leave 2^62. So the product
                // of cycles and slots can come out small, or as zero (2^62 * 4), and the division
                // that follows must then see that wrapped value.
                return integer(wrap(x * y));
            default:
                // A zero divisor gives empty, whatever the dividend, 0 / 0 included. The test has
                // to come before the remainder below, because x % 0 is undefined.
                if (y == 0) {
                    return {};
                }
                // An exact quotient stays an integer: 6 / 3 is integer 2, 0 / 5 is integer 0 and
                // -8 / 4 is integer -2. The choice shows in the end result: (8 / 4) * 100 is
                // integer 200, while (1 / 4) * 100 is floating 25.0.
                if (x % y == 0) {
                    // The wrap is needed for a single case, INT64_MIN / -1. Its quotient 2^63 does
                    // not fit in 64 bits and comes back as INT64_MIN; done in 64 bits, the
                    // division itself would overflow.
                    return integer(wrap(x / y));
                }
                // Both operands are converted to double first and then divided once, so 7 / 2 is
                // 3.5. For operands beyond 2^53 the two conversions round before the division
                // does, and a comparison by bits depends on doing it in just these steps.
                return floating(static_cast<double>(a.integer) / static_cast<double>(b.integer));
        }
    }
    // Reached when at least one operand is floating and neither is empty. An integer partner is
    // converted here, so 1 - 0.25 becomes 1.0 - 0.25.
    const double x = as_double(a);
    const double y = as_double(b);
    switch (op) {
        case '+':
            return floating(x + y);
        case '-':
            return floating(x - y);
        case '*':
            return floating(x * y);
        default:
            // The test is also true for -0.0, so a floating zero divisor gives empty just like an
            // integer one, and no infinity or NaN can come from dividing by zero. Such a zero
            // arises, for instance, when a slot override of 0.0 is multiplied by the cycles.
            return y == 0.0 ? value_t{} : floating(x / y);
    }
}

// These let the table below be written as ordinary expressions, with the usual C++ precedence and
// grouping from the left. Grouping is part of what is tested, because it can change both the
// rounding and the kind: (1 / 4) * 100 is floating 25.0, but (1 * 100) / 4 is integer 25.
value_t operator+(const value_t& a, const value_t& b) { return arith(a, b, '+'); }
value_t operator-(const value_t& a, const value_t& b) { return arith(a, b, '-'); }
value_t operator*(const value_t& a, const value_t& b) { return arith(a, b, '*'); }
// Unlike the built-in operator, this one accepts a zero divisor and answers empty, so a formula
// needs no guard of its own.
value_t operator/(const value_t& a, const value_t& b) { return arith(a, b, '/'); }
// The constants are integers on purpose. With e[1] equal to e[0], c1 - (e[1] / e[0]) is integer 1
// - 1 = 0 and the whole ratio ends as integer 0; a floating 1.0 would make it floating 0.0, which
// the comparison treats as different.
const value_t c1 = integer(1);
// Turns a ratio into a percentage. Most rows multiply by it last, while the rows with a fixed slot
// count write it first. Floating multiplication gives the same bits either way round; what matters
// is that the ratio is complete before it is scaled.
const value_t c100 = integer(100);
const value_t c1000 = integer(1000);
// Weighs the misprediction term in backend_bound_1 and backend_bound_2. There c3 / e[0] is formed
// before the multiplication by e[2], so with 3 cycles the factor is integer 1 and with 4 cycles it
// is floating 0.75.
const value_t c3 = integer(3);
const value_t c4 = integer(4);
// The fixed number of slots per cycle in the rows that do not take the slot operand: e[0] * c5 is
// the total number of slots, 320 for 64 cycles. c8 plays the same part in the other variants of
// those metrics.
const value_t c5 = integer(5);
const value_t c8 = integer(8);

// --- the transcription -------------------------------------------------------------

struct event_t {
    // Says which counter is meant, and is the number the lookup is asked for. It does not
    // determine the name: 0x10B is IMP_L2_PREFETCH_LATE in some rows and
    // IMP_L2_CACHE_PREFETCH_LATE in others.
    std::uint64_t code;
    // Compared exactly with what the row's own definition answers. A name does not determine the
    // code either: STALL_BACKEND_ILOCK stands for 0x816C in one row and for 0xE4 in another.
    // Merging such rows into one global table of names would lose these differences.
    std::string_view name;
};

/// Operands in the order of the events; `slots` the slot operand.
using formula_t = std::function<value_t(const std::vector<value_t>& e, const value_t& slots)>;

// One row of the table: everything the tests expect of a single definition. Rows are written as
// positional aggregates, so the order of the fields here is the order of the values in every row,
// and a new field belongs at the end with a default.
struct transcribed_t {
    // Serves as the test's name as well as a label in failure messages. GoogleTest requires
    // parameter names to be unique and made of letters, digits and underscores, so a repeated name
    // would stop the suite from being set up.
    std::string_view name;
    // Points to the record under test, which the table does not own. Everything else in the row is
    // written out by hand and must not be derived from this record, or the comparison would prove
    // nothing.
    const metric_definition_t* definition;
    // Decides whether looked_up_codes drops the first event, and which half of the cycle-key test
    // runs.
    bool uses_cycle_counter;  // then the first event is CPU_CYCLES from the cycle key
    // The order carries meaning three times over: e[i] in the formula is the i-th event, column i
    // of a random row feeds it, and the lookup must be asked in this order. Moving an event
    // therefore means renumbering the formula too. A code appears at most once per row.
    std::vector<event_t> events;
    // Compared with the record, and also mixed into the seed of the random rows, so changing a
    // group changes the numbers that row is tested with.
    unsigned group;
    std::string_view unit;
    metric_value_kind_t kind;
    // Computes the expected cell from value_t operands alone, without calling the processor. The
    // row backend_cme_busy_bound_1 ignores its operands and returns empty: its processor must
    // still build, and must then give an empty cell for every row.
    formula_t formula;
    // Set by the first four rows only; the default lets all the others end after the formula. When
    // it is false the formula is handed an empty slot operand, so a formula that used slots
    // without saying so would come out empty.
    bool uses_slots = false;
};

using k = metric_value_kind_t;
// Code 0x11 is the one event that does not go through the lookup. In each row that sets
// uses_cycle_counter it must stand first, because looked_up_codes removes the first entry without
// looking at its code.
const event_t cycles{0x11, "CPU_CYCLES"};
// This and the constants below are shorthand for the variants with a fixed slot count, which
// repeat the same few events. They are copied into the rows, so editing one of them changes each
// row that mentions it.
const event_t br_mis_pred{0x10, "BR_MIS_PRED"};
const event_t op_retired{0x3A, "OP_RETIRED"};
const event_t op_spec{0x3B, "OP_SPEC"};
const event_t stall_slot_backend{0x3D, "STALL_SLOT_BACKEND"};
const event_t stall_slot_frontend{0x3E, "STALL_SLOT_FRONTEND"};
const event_t stall_slot{0x3F, "STALL_SLOT"};

// The table sits in a function-local static, so it is built on the first call and shared
// afterwards. Rows are grouped by subject for the reader; the tests treat each row on its own, and
// the order of the rows has no effect.
const std::vector<transcribed_t>& transcription() {
    static const std::vector<transcribed_t> table{
        // Top-down level one (slot users).
        {"backend_bound_0", &metric_backend_bound_0_definition, true, {cycles, {0x3D, "STALL_SLOT_BACKEND"}}, 6,
         "percent", k::percentage, [](const auto& e, const auto& s) { return (e[1] / (s * e[0])) * c100; }, true},
        {"bad_speculation_0", &metric_bad_speculation_0_definition, true,
         {cycles, {0x3A, "OP_RETIRED"}, {0x3F, "STALL_SLOT"}, {0x3B, "OP_SPEC"}, {0x8162, "STALL_FRONTEND_FLUSH"}}, 3,
         "percent", k::percentage,
         [](const auto& e, const auto& s) {
             // Share of slots not stalled times share of operations not retired, plus the share of
             // cycles lost to flushes. With s = 4, 100 cycles, 300 retired, 100 stalled slots, 400
             // speculated and 25 flush cycles: (1 - 100/400) * (1 - 300/400) = 0.1875, giving
             // 18.75, plus 25/100 * 100 = 25, in all 43.75. Only the first term needs s, yet an
             // unknown slot count empties the whole result.
             return (((c1 - (e[2] / (s * e[0]))) * (c1 - (e[1] / e[3]))) * c100) + ((e[4] / e[0]) * c100);
         },
         true},
        {"frontend_bound_0", &metric_frontend_bound_0_definition, true,
         {cycles, {0x3E, "STALL_SLOT_FRONTEND"}, {0x8162, "STALL_FRONTEND_FLUSH"}}, 4, "percent", k::percentage,
         [](const auto& e, const auto& s) { return ((e[1] / (s * e[0])) - (e[2] / e[0])) * c100; }, true},
        {"retiring_1", &metric_retiring_1_definition, true,
         {cycles, {0x3A, "OP_RETIRED"}, {0x3F, "STALL_SLOT"}, {0x3B, "OP_SPEC"}}, 2, "percent", k::percentage,
         [](const auto& e, const auto& s) { return ((c1 - (e[2] / (e[0] * s))) * (e[1] / e[3])) * c100; }, true},
        // Throughput, latency and utilisation.
        {"cpi_0", &metric_cpi_0_definition, true, {cycles, {0x8, "INST_RETIRED"}}, 0, "cycles",
         k::cycles_per_instruction, [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"ipc_0", &metric_ipc_0_definition, true, {cycles, {0x8, "INST_RETIRED"}}, 1, "instructions",
         k::instructions_per_cycle, [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"iq_stall_lsu_percentage_0", &metric_iq_stall_lsu_percentage_0_definition, false,
         {{0x15E, "IMP_STALL_BACKEND_IQ_LS"}, {0x816B, "STALL_BACKEND_BUSY"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"iq_stall_mx_percentage_0", &metric_iq_stall_mx_percentage_0_definition, false,
         {{0x15D, "IMP_STALL_BACKEND_IQ_MX"}, {0x816B, "STALL_BACKEND_BUSY"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"iq_stall_sx_percentage_1", &metric_iq_stall_sx_percentage_1_definition, false,
         {{0x816B, "STALL_BACKEND_BUSY"}, {0x15C, "IMP_STALL_BACKEND_IQ_SX"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"iq_stall_vpu_percentage_0", &metric_iq_stall_vpu_percentage_0_definition, false,
         {{0x816B, "STALL_BACKEND_BUSY"}, {0x15F, "IMP_STALL_BACKEND_IQ_VX"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_port_utilization_0", &metric_branch_port_utilization_0_definition, true,
         {cycles, {0x3000, "IMP_OP_BRU_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"int_port_utilization_0", &metric_int_port_utilization_0_definition, true,
         {cycles, {0x3001, "IMP_OP_DPU_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"bus_read_requests_average_latency_0", &metric_bus_read_requests_average_latency_0_definition, false,
         {{0x8125, "BUS_REQ_RD_PERCYC"}, {0x818D, "BUS_REQ_RD"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"instruction_fetch_average_latency_0", &metric_instruction_fetch_average_latency_0_definition, false,
         {{0x8120, "INST_FETCH_PERCYC"}, {0x8124, "INST_FETCH"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"load_average_latency_0", &metric_load_average_latency_0_definition, false,
         {{0x13, "MEM_ACCESS"}, {0x8121, "MEM_ACCESS_RD_PERCYC"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"sve_fp_ops_per_cycle_0", &metric_sve_fp_ops_per_cycle_0_definition, true,
         {cycles, {0x80C0, "FP_SCALE_OPS_SPEC"}}, 24, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"fp_ops_per_cycle_0", &metric_fp_ops_per_cycle_0_definition, true,
         {cycles, {0x80C0, "FP_SCALE_OPS_SPEC"}, {0x80C1, "FP_FIXED_OPS_SPEC"}}, 24, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return (e[1] + e[2]) / e[0]; }},
        {"bus_access_average_count_0", &metric_bus_access_average_count_0_definition, false,
         {{0x61, "BUS_ACCESS_WR"}, {0x818F, "BUS_REQ"}, {0x60, "BUS_ACCESS_RD"}}, 25, "accesses", k::other_ratio,
         [](const auto& e, const auto&) { return (e[2] + e[0]) / e[1]; }},
        // Cache and memory system.
        {"l1d_cache_miss_ratio_1", &metric_l1d_cache_miss_ratio_1_definition, false,
         {{0x3, "L1D_CACHE_REFILL"}, {0x4, "L1D_CACHE"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l1d_cache_mpki_1", &metric_l1d_cache_mpki_1_definition, false,
         {{0x8, "INST_RETIRED"}, {0x3, "L1D_CACHE_REFILL"}}, 15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        {"l2_cache_miss_ratio_1", &metric_l2_cache_miss_ratio_1_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x16, "L2D_CACHE"}}, 16, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l2_cache_mpki_1", &metric_l2_cache_mpki_1_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x8, "INST_RETIRED"}}, 16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l2d_cache_miss_ratio_2", &metric_l2d_cache_miss_ratio_2_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x16, "L2D_CACHE"}}, 16, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l2d_cache_mpki_1", &metric_l2d_cache_mpki_1_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x8, "INST_RETIRED"}}, 16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l2d_cache_demand_mpki_0", &metric_l2d_cache_demand_mpki_0_definition, false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x53, "L2D_CACHE_REFILL_WR"}}, 16, "misses",
         k::per_thousand_instructions, [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l3_cache_miss_ratio_0", &metric_l3_cache_miss_ratio_0_definition, false,
         {{0x2A, "L3D_CACHE_REFILL"}, {0x2B, "L3D_CACHE"}}, 18, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l3_cache_mpki_0", &metric_l3_cache_mpki_0_definition, false,
         {{0x2A, "L3D_CACHE_REFILL"}, {0x8, "INST_RETIRED"}}, 18, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l1_prefetcher_accuracy_1", &metric_l1_prefetcher_accuracy_1_definition, false,
         {{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"}, {0x81BC, "L1D_CACHE_REFILL_HWPRF"}, {0x826C, "L1D_LFB_HIT_RW_FHWPRF"}},
         22, "prefetches", k::other_ratio, [](const auto& e, const auto&) { return (e[0] + e[2]) / e[1]; }},
        {"l2_prefetcher_accuracy_l1hwprf_exclusive_1", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_definition,
         false,
         {{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"}, {0x81BD, "L2D_CACHE_REFILL_HWPRF"}, {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}},
         16, "prefetches", k::other_ratio, [](const auto& e, const auto&) { return (e[0] + e[2]) / (e[1] + e[2]); }},
        {"l2_prefetcher_accuracy_l1hwprf_inclusive_0", &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition,
         false,
         {{0x179, "IMP_L2_CACHE_HIT_LINE_PF"}, {0x10B, "IMP_L2_PREFETCH_LATE"}, {0x81BD, "L2D_CACHE_REFILL_HWPRF"}},
         16, "prefetches", k::other_ratio, [](const auto& e, const auto&) { return (e[0] + e[1]) / (e[1] + e[2]); }},
        {"l2_prefetcher_accuracy_l1hwprf_inclusive_1", &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_definition,
         false,
         {{0x179, "IMP_L2_CACHE_HIT_LINE_PF"}, {0x10B, "IMP_L2_PREFETCH_LATE"}, {0x81BD, "L2D_CACHE_REFILL_HWPRF"}},
         16, "prefetches", k::other_ratio, [](const auto& e, const auto&) { return (e[0] + e[1]) / e[2]; }},
        {"l2_prefetcher_coverage_l1hwprf_exclusive_0", &metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_definition,
         false,
         {{0x17, "L2D_CACHE_REFILL"},
          {0x1B9, "IMP_L2D_CACHE_REFILL_L1HWPRF"},
          {0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"},
          {0x81BD, "L2D_CACHE_REFILL_HWPRF"},
          {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[2] + e[4]) / ((((e[0] - e[1]) + e[2]) - e[3]) + e[4]); }},
        {"l2_prefetcher_coverage_l1hwprf_inclusive_0", &metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_definition,
         false,
         {{0x17, "L2D_CACHE_REFILL"},
          {0x179, "IMP_L2_CACHE_HIT_LINE_PF"},
          {0x10B, "IMP_L2_PREFETCH_LATE"},
          {0x81BD, "L2D_CACHE_REFILL_HWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[1] + e[2]) / (((e[0] + e[1]) + e[2]) - e[3]); }},
        {"l2_prefetcher_timeliness_l1hwprf_inclusive_0",
         &metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_definition, false,
         {{0x179, "IMP_L2_CACHE_HIT_LINE_PF"}, {0x10B, "IMP_L2_PREFETCH_LATE"}}, 16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / (e[0] + e[1]); }},
        {"system_dram_mem_hit_ratio_0", &metric_system_dram_mem_hit_ratio_0_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x3008, "IMP_DRAM_ACCESS"}, {0x28, "L2I_CACHE_REFILL"}}, 23, "percent",
         k::percentage, [](const auto& e, const auto&) { return (e[1] / (e[0] + e[2])) * c100; }},
        {"system_l3_cache_hit_ratio_0", &metric_system_l3_cache_hit_ratio_0_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x8206, "L3D_CACHE_HIT"}, {0x28, "L2I_CACHE_REFILL"}}, 23, "percent",
         k::percentage, [](const auto& e, const auto&) { return (e[1] / (e[0] + e[2])) * c100; }},
        {"system_llc_cache_hit_ratio_0", &metric_system_llc_cache_hit_ratio_0_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x28, "L2I_CACHE_REFILL"}, {0x8207, "LL_CACHE_HIT"}}, 23, "percent",
         k::percentage, [](const auto& e, const auto&) { return (e[2] / (e[0] + e[1])) * c100; }},
        {"system_peer_cluster_cache_hit_ratio_0", &metric_system_peer_cluster_cache_hit_ratio_0_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x8190, "ISNP_HIT_RD"}, {0x28, "L2I_CACHE_REFILL"}, {0x81B4, "DSNP_HIT"}}, 23,
         "percent", k::percentage, [](const auto& e, const auto&) { return ((e[1] + e[3]) / (e[0] + e[2])) * c100; }},
        // Backend stall breakdown.
        {"backend_busy_bound_0", &metric_backend_busy_bound_0_definition, false, {{0x816B, "STALL_BACKEND_BUSY"},
         {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_busy_ls_bound_0", &metric_backend_busy_ls_bound_0_definition, false, {{0x24, "STALL_BACKEND"},
         {0xF1, "IMP_STALL_BACKEND_BUSY_LS"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_busy_vpu_arb_bound_0", &metric_backend_busy_vpu_arb_bound_0_definition, false, {{0xEF,
         "IMP_STALL_BACKEND_BUSY_VPU_ARB"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_core_bound_0", &metric_backend_core_bound_0_definition, false, {{0x24, "STALL_BACKEND"}, {0x816A,
         "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_core_other_bound_1", &metric_backend_core_other_bound_1_definition, false, {{0x1338,
         "IMP_STALL_BACKEND_CPUBOUND_OTHER"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_core_rename_bound_0", &metric_backend_core_rename_bound_0_definition, false, {{0x816A,
         "STALL_BACKEND_CPUBOUND"}, {0x816D, "STALL_BACKEND_RENAME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_core_spec_throttle_bound_0", &metric_backend_core_spec_throttle_bound_0_definition, false, {{0x3009,
         "IMP_STALL_BACKEND_SPEC_THROT"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_bound_1", &metric_backend_mem_bound_1_definition, false, {{0x24, "STALL_BACKEND"}, {0x8164,
         "STALL_BACKEND_MEMBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_cache_l1d_bound_0", &metric_backend_cache_l1d_bound_0_definition, false, {{0x4005,
         "STALL_BACKEND_MEM"}, {0x8165, "STALL_BACKEND_L1D"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / (e[1] + e[0])) * c100; }},
        {"backend_cache_l2d_bound_0", &metric_backend_cache_l2d_bound_0_definition, false, {{0x4005,
         "STALL_BACKEND_MEM"}, {0x8165, "STALL_BACKEND_L1D"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / (e[1] + e[0])) * c100; }},
        {"backend_mem_cache_bound_0", &metric_backend_mem_cache_bound_0_definition, false, {{0x4005,
         "STALL_BACKEND_MEM"}, {0x8165, "STALL_BACKEND_L1D"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return ((e[1] + e[0]) / e[2]) * c100; }},
        {"backend_mem_cache_bound_1", &metric_backend_mem_cache_bound_1_definition, false, {{0x4005,
         "STALL_BACKEND_MEM"}, {0x8165, "STALL_BACKEND_L1D"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return ((e[1] + e[0]) / e[2]) * c100; }},
        {"backend_mem_store_bound_0", &metric_backend_mem_store_bound_0_definition, false, {{0x8168,
         "STALL_BACKEND_ST"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_store_bound_1", &metric_backend_mem_store_bound_1_definition, false, {{0x8168,
         "STALL_BACKEND_ST"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_tlb_bound_0", &metric_backend_mem_tlb_bound_0_definition, false, {{0x8164,
         "STALL_BACKEND_MEMBOUND"}, {0x8167, "STALL_BACKEND_TLB"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_tlb_bound_1", &metric_backend_mem_tlb_bound_1_definition, false, {{0x8164,
         "STALL_BACKEND_MEMBOUND"}, {0x8167, "STALL_BACKEND_TLB"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_stall_interlock_bound_1", &metric_backend_stall_interlock_bound_1_definition, false, {{0x816C,
         "STALL_BACKEND_ILOCK"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_stall_interlock_ls_bound_0", &metric_backend_stall_interlock_ls_bound_0_definition, false, {{0xF2,
         "IMP_STALL_BACKEND_ILOCK_LS"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_stall_interlock_ptr_chase_bound_0", &metric_backend_stall_interlock_ptr_chase_bound_0_definition,
         false, {{0x24, "STALL_BACKEND"}, {0xF3, "IMP_STALL_BACKEND_ILOCK_LS_INTO_AGU"}}, 10, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_stall_interlock_vpu_bound_0", &metric_backend_stall_interlock_vpu_bound_0_definition, false, {{0xE6,
         "IMP_STALL_BACKEND_ILOCK_VPU"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_stalled_cycles_0", &metric_backend_stalled_cycles_0_definition, true, {cycles, {0x24,
         "STALL_BACKEND"}}, 7, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        // Frontend stall breakdown.
        {"frontend_stalled_cycles_0", &metric_frontend_stalled_cycles_0_definition, true, {cycles, {0x23,
         "STALL_FRONTEND"}}, 5, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"frontend_mem_bound_0", &metric_frontend_mem_bound_0_definition, false, {{0x8158, "STALL_FRONTEND_MEMBOUND"},
         {0x23, "STALL_FRONTEND"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"frontend_mem_cache_bound_0", &metric_frontend_mem_cache_bound_0_definition, false, {{0x8158,
         "STALL_FRONTEND_MEMBOUND"}, {0x8159, "STALL_FRONTEND_L1I"}, {0x815B, "STALL_FRONTEND_MEM"}}, 9, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return ((e[1] + e[2]) / e[0]) * c100; }},
        {"frontend_cache_l1i_bound_0", &metric_frontend_cache_l1i_bound_0_definition, false, {{0x8159,
         "STALL_FRONTEND_L1I"}, {0x815B, "STALL_FRONTEND_MEM"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / (e[0] + e[1])) * c100; }},
        {"frontend_cache_l2i_bound_0", &metric_frontend_cache_l2i_bound_0_definition, false, {{0x8159,
         "STALL_FRONTEND_L1I"}, {0x815B, "STALL_FRONTEND_MEM"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / (e[0] + e[1])) * c100; }},
        {"frontend_mem_tlb_bound_0", &metric_frontend_mem_tlb_bound_0_definition, false, {{0x815C,
         "STALL_FRONTEND_TLB"}, {0x8158, "STALL_FRONTEND_MEMBOUND"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"frontend_core_bound_0", &metric_frontend_core_bound_0_definition, false, {{0x8160,
         "STALL_FRONTEND_CPUBOUND"}, {0x23, "STALL_FRONTEND"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"frontend_core_flow_bound_0", &metric_frontend_core_flow_bound_0_definition, false, {{0x8161,
         "STALL_FRONTEND_FLOW"}, {0x8160, "STALL_FRONTEND_CPUBOUND"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"frontend_core_flush_bound_0", &metric_frontend_core_flush_bound_0_definition, false, {{0x8160,
         "STALL_FRONTEND_CPUBOUND"}, {0x8162, "STALL_FRONTEND_FLUSH"}}, 9, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"frontend_core_flush_machine_clear_bound_0", &metric_frontend_core_flush_machine_clear_bound_0_definition,
         false, {{0x8162, "STALL_FRONTEND_FLUSH"}, {0x3006, "IMP_STALL_FRONTEND_FLUSH_CLEAR"}}, 9, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"frontend_core_flush_resteer_bound_0", &metric_frontend_core_flush_resteer_bound_0_definition, false,
         {{0x3007, "IMP_STALL_FRONTEND_FLUSH_RESTEER"}, {0x8162, "STALL_FRONTEND_FLUSH"}}, 9, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"frontend_core_spec_throttle_bound_0", &metric_frontend_core_spec_throttle_bound_0_definition, false,
         {{0x3005, "IMP_STALL_FRONTEND_SPEC_THROT"}, {0x8160, "STALL_FRONTEND_CPUBOUND"}}, 9, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        // Backend stalls of the matrix engine.
        {"backend_core_cme_bound_1", &metric_backend_core_cme_bound_1_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_cme_busy_bound_0", &metric_backend_cme_busy_bound_0_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x816B, "STALL_BACKEND_BUSY"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_cme_busy_bound_1", &metric_backend_cme_busy_bound_1_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}}, 10, "percent", k::percentage,
         [](const auto&, const auto&) { return value_t{}; }},
        {"backend_cme_backpressure_bound_1", &metric_backend_cme_backpressure_bound_1_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x3201, "STALL_BACKEND_BUSY_CMEBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_cme_busy_arb_bound_1", &metric_backend_cme_busy_arb_bound_1_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x3202, "STALL_BACKEND_BUSY_CME_ARB"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_cme_cpu_bound_1", &metric_backend_cme_cpu_bound_1_definition, false, {{0x3203,
         "STALL_BACKEND_BUSY_CME_CPUBOUND"}, {0x3200, "STALL_BACKEND_BUSY_CME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_cme_bound_1", &metric_backend_mem_cme_bound_1_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_cme_barrier_bound_1", &metric_backend_mem_cme_barrier_bound_1_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x320D, "STALL_BACKEND_MEM_CME_BARRIER"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_cme_hazard_cpu_bound_1", &metric_backend_mem_cme_hazard_cpu_bound_1_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x320E, "STALL_BACKEND_MEM_CME_HZ_ON_CPU"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_cme_lsrt_full_bound_1", &metric_backend_mem_cme_lsrt_full_bound_1_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x320C, "STALL_BACKEND_MEM_CME_LSRT_FULL"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_cpu_hazard_cme_bound_1", &metric_backend_mem_cpu_hazard_cme_bound_1_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x320F, "STALL_BACKEND_MEM_CPU_HZ_ON_CME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        // Matrix engine top-down and utilisation.
        {"cme_backend_bound_0", &metric_cme_backend_bound_0_definition, false, {{0x324D, "CME_STALL_BACKEND"},
         {0x3246, "CME_CYCLES"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_frontend_bound_0", &metric_cme_frontend_bound_0_definition, false, {{0x3246, "CME_CYCLES"}, {0x324A,
         "CME_STALL_FRONTEND"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_retiring_0", &metric_cme_retiring_0_definition, false, {{0x324D, "CME_STALL_BACKEND"}, {0x3246,
         "CME_CYCLES"}, {0x324A, "CME_STALL_FRONTEND"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (((e[1] - e[2]) - e[0]) / e[1]) * c100; }},
        {"cme_backend_core_bound_0", &metric_cme_backend_core_bound_0_definition, false, {{0x324D,
         "CME_STALL_BACKEND"}, {0x324E, "CME_STALL_BACKEND_CORE"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_backend_mem_bound_0", &metric_cme_backend_mem_bound_0_definition, false, {{0x324F,
         "CME_STALL_BACKEND_MEM"}, {0x324D, "CME_STALL_BACKEND"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_backend_mem_cache_bound_0", &metric_cme_backend_mem_cache_bound_0_definition, false, {{0x324F,
         "CME_STALL_BACKEND_MEM"}, {0x3251, "CME_STALL_BACKEND_MEM_CACHE"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_backend_mem_store_bound_0", &metric_cme_backend_mem_store_bound_0_definition, false, {{0x324F,
         "CME_STALL_BACKEND_MEM"}, {0x3252, "CME_STALL_BACKEND_MEM_STORE"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_backend_prefetch_bound_0", &metric_cme_backend_prefetch_bound_0_definition, false, {{0x324D,
         "CME_STALL_BACKEND"}, {0x3250, "CME_STALL_BACKEND_PF"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_frontend_cpu_bound_0", &metric_cme_frontend_cpu_bound_0_definition, false, {{0x324A,
         "CME_STALL_FRONTEND"}, {0x324B, "CME_STALL_FRONTEND_CPU"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_frontend_other_bound_0", &metric_cme_frontend_other_bound_0_definition, false, {{0x324A,
         "CME_STALL_FRONTEND"}, {0x324C, "CME_STALL_FRONTEND_OTHER_CPU"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_ipc_0", &metric_cme_ipc_0_definition, false, {{0x3247, "CME_INST_RETIRED"}, {0x3246, "CME_CYCLES"}}, 27,
         "instructions", k::other_ratio,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_iq_dp0_stall_percentage_0", &metric_cme_iq_dp0_stall_percentage_0_definition, false, {{0x325D,
         "CME_DISPATCH_STALL_IQ_DP0"}, {0x324D, "CME_STALL_BACKEND"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_iq_dp1_stall_percentage_0", &metric_cme_iq_dp1_stall_percentage_0_definition, false, {{0x324D,
         "CME_STALL_BACKEND"}, {0x325E, "CME_DISPATCH_STALL_IQ_DP1"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_iq_load_stall_percentage_0", &metric_cme_iq_load_stall_percentage_0_definition, false, {{0x325F,
         "CME_DISPATCH_STALL_IQ_LD"}, {0x324D, "CME_STALL_BACKEND"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_alu_port_utilization_0", &metric_cme_alu_port_utilization_0_definition, false, {{0x3246, "CME_CYCLES"},
         {0x3260, "CME_OP_ALU_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"cme_mac_port_utilization_0", &metric_cme_mac_port_utilization_0_definition, false, {{0x3261,
         "CME_OP_MAC_ISSUE"}, {0x3246, "CME_CYCLES"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"cme_mmdp_port_utilization_0", &metric_cme_mmdp_port_utilization_0_definition, false, {{0x3246,
         "CME_CYCLES"}, {0x3264, "CME_OP_MMDP_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"cme_mmmv_port_utilization_0", &metric_cme_mmmv_port_utilization_0_definition, false, {{0x3265,
         "CME_OP_MMMV_ISSUE"}, {0x3246, "CME_CYCLES"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"cme_perm_port_utilization_0", &metric_cme_perm_port_utilization_0_definition, false, {{0x3262,
         "CME_OP_PERM_ISSUE"}, {0x3246, "CME_CYCLES"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"cme_st_port_utilization_0", &metric_cme_st_port_utilization_0_definition, false, {{0x3263,
         "CME_OP_ST_ISSUE"}, {0x3246, "CME_CYCLES"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"cme_alloc_cycles_ratio_1", &metric_cme_alloc_cycles_ratio_1_definition, true, {cycles, {0x3213,
         "CYCLES_CME_ALLOC"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_arb_pending_ratio_1", &metric_cme_arb_pending_ratio_1_definition, true, {cycles, {0x3214,
         "CYCLES_ARB_PENDING_CME"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        // Matrix engine cache, memory and prefetcher.
        {"cme_l1d_cache_hit_ratio_0", &metric_cme_l1d_cache_hit_ratio_0_definition, false, {{0x326F, "CME_L1D_CACHE"},
         {0x3270, "CME_L1D_CACHE_HIT"}}, 23, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_l1d_cache_miss_ratio_0", &metric_cme_l1d_cache_miss_ratio_0_definition, false, {{0x326F,
         "CME_L1D_CACHE"}, {0x327C, "CME_L1D_CACHE_REFILL"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_l1d_cache_mpki_0", &metric_cme_l1d_cache_mpki_0_definition, false, {{0x327C, "CME_L1D_CACHE_REFILL"},
         {0x3247, "CME_INST_RETIRED"}}, 27, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"cme_l3d_cache_hit_ratio_0", &metric_cme_l3d_cache_hit_ratio_0_definition, false, {{0x3287, "CME_L3D_CACHE"},
         {0x328E, "CME_L3D_CACHE_HIT"}}, 23, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_l3d_cache_miss_ratio_0", &metric_cme_l3d_cache_miss_ratio_0_definition, false, {{0x3287,
         "CME_L3D_CACHE"}, {0x3290, "CME_L3D_CACHE_REFILL"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_l3d_cache_mpki_0", &metric_cme_l3d_cache_mpki_0_definition, false, {{0x3247, "CME_INST_RETIRED"},
         {0x3290, "CME_L3D_CACHE_REFILL"}}, 27, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        {"cme_ll_cache_read_hit_ratio_0", &metric_cme_ll_cache_read_hit_ratio_0_definition, false, {{0x3295,
         "CME_LL_CACHE_MISS_RD"}, {0x3294, "CME_LL_CACHE_RD"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[1] - e[0]) / e[1]) * c100; }},
        {"cme_ll_cache_read_miss_ratio_0", &metric_cme_ll_cache_read_miss_ratio_0_definition, false, {{0x3295,
         "CME_LL_CACHE_MISS_RD"}, {0x3294, "CME_LL_CACHE_RD"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_ll_cache_read_mpki_0", &metric_cme_ll_cache_read_mpki_0_definition, false, {{0x3295,
         "CME_LL_CACHE_MISS_RD"}, {0x3247, "CME_INST_RETIRED"}}, 27, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"cme_system_dram_mem_hit_ratio_0", &metric_cme_system_dram_mem_hit_ratio_0_definition, false, {{0x327C,
         "CME_L1D_CACHE_REFILL"}, {0x32AC, "CME_DRAM_ACCESS"}}, 23, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_system_l3d_cache_hit_ratio_0", &metric_cme_system_l3d_cache_hit_ratio_0_definition, false, {{0x327C,
         "CME_L1D_CACHE_REFILL"}, {0x328E, "CME_L3D_CACHE_HIT"}}, 23, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_system_ll_cache_hit_ratio_0", &metric_cme_system_ll_cache_hit_ratio_0_definition, false, {{0x327C,
         "CME_L1D_CACHE_REFILL"}, {0x3296, "CME_LL_CACHE_HIT"}}, 23, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_l1_prefetcher_accuracy_0", &metric_cme_l1_prefetcher_accuracy_0_definition, false, {{0x32B2,
         "CME_L1D_CACHE_REFILL_HWPRF"}, {0x32AD, "CME_L1D_LFB_HIT_RW_FHWPRF"}, {0x3274,
         "CME_L1D_CACHE_HIT_RW_FHWPRF"}}, 22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[2] + e[1]) / e[0]; }},
        {"cme_l1_prefetcher_coverage_0", &metric_cme_l1_prefetcher_coverage_0_definition, false, {{0x3281,
         "CME_L1D_CACHE_REFILL_WR"}, {0x32AD, "CME_L1D_LFB_HIT_RW_FHWPRF"}, {0x3274, "CME_L1D_CACHE_HIT_RW_FHWPRF"},
         {0x3280, "CME_L1D_CACHE_REFILL_RD"}}, 22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[2] + e[1]) / (((e[2] + e[1]) + e[3]) + e[0]); }},
        {"cme_l1_prefetcher_timeliness_0", &metric_cme_l1_prefetcher_timeliness_0_definition, false, {{0x32AD,
         "CME_L1D_LFB_HIT_RW_FHWPRF"}, {0x3274, "CME_L1D_CACHE_HIT_RW_FHWPRF"}}, 22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / (e[1] + e[0]); }},
        {"cme_bus_access_average_length_0", &metric_cme_bus_access_average_length_0_definition, false, {{0x3267,
         "CME_BUS_REQ"}, {0x326B, "CME_BUS_ACCESS"}}, 27, "accesses", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"cme_load_percentage_0", &metric_cme_load_percentage_0_definition, false, {{0x3254, "CME_LD_SPEC"}, {0x3247,
         "CME_INST_RETIRED"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"cme_store_percentage_0", &metric_cme_store_percentage_0_definition, false, {{0x3259, "CME_ST_SPEC"},
         {0x3247, "CME_INST_RETIRED"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        // Pipeline and stall.
        {"lsu_port_utilization_0", &metric_lsu_port_utilization_0_definition, true, {cycles, {0x3003,
         "IMP_OP_LSU_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"std_port_utilization_0", &metric_std_port_utilization_0_definition, true, {cycles, {0x3004,
         "IMP_OP_STD_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"vpu_port_utilization_0", &metric_vpu_port_utilization_0_definition, true, {cycles, {0x3002,
         "IMP_OP_VPU_ISSUE"}}, 13, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"nonsve_fp_ops_per_cycle_0", &metric_nonsve_fp_ops_per_cycle_0_definition, true, {cycles, {0x80C1,
         "FP_FIXED_OPS_SPEC"}}, 24, "operations", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"sve_all_percentage_0", &metric_sve_all_percentage_0_definition, false, {{0x1B, "INST_SPEC"}, {0x8006,
         "SVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_percentage_1", &metric_branch_percentage_1_definition, false, {{0x76, "PC_WRITE_SPEC"}, {0x1B,
         "INST_SPEC"}, {0x7C, "ISB_SPEC"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] - e[2]) / e[1]) * c100; }},
        {"mcq_stall_percentage_0", &metric_mcq_stall_percentage_0_definition, false, {{0x160,
         "IMP_STALL_BACKEND_MCQ"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_core_other_bound_0", &metric_backend_core_other_bound_0_definition, false, {{0x1003,
         "IMP_STALL_BACKEND_PCRF"}, {0x1005, "IMP_STALL_BACKEND_RSTACK"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10,
         "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] + e[1]) / e[2]) * c100; }},
        {"rename_stall_flags_ratio_0", &metric_rename_stall_flags_ratio_0_definition, false, {{0x399,
         "IMP_STALL_BACKEND_RENAME_PDRF"}, {0x159, "IMP_STALL_BACKEND_RENAME_GRF"}, {0x158,
         "IMP_STALL_BACKEND_RENAME_FRF"}, {0x15A, "IMP_STALL_BACKEND_RENAME_VRF"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[2] / (((e[0] + e[1]) + e[2]) + e[3])) * c100; }},
        {"rename_stall_int_ratio_0", &metric_rename_stall_int_ratio_0_definition, false, {{0x399,
         "IMP_STALL_BACKEND_RENAME_PDRF"}, {0x159, "IMP_STALL_BACKEND_RENAME_GRF"}, {0x15A,
         "IMP_STALL_BACKEND_RENAME_VRF"}, {0x158, "IMP_STALL_BACKEND_RENAME_FRF"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / (((e[0] + e[1]) + e[2]) + e[3])) * c100; }},
        {"rename_stall_pred_ratio_0", &metric_rename_stall_pred_ratio_0_definition, false, {{0x399,
         "IMP_STALL_BACKEND_RENAME_PDRF"}, {0x159, "IMP_STALL_BACKEND_RENAME_GRF"}, {0x15A,
         "IMP_STALL_BACKEND_RENAME_VRF"}, {0x158, "IMP_STALL_BACKEND_RENAME_FRF"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / (((e[0] + e[1]) + e[2]) + e[3])) * c100; }},
        {"rename_stall_vec_ratio_0", &metric_rename_stall_vec_ratio_0_definition, false, {{0x399,
         "IMP_STALL_BACKEND_RENAME_PDRF"}, {0x159, "IMP_STALL_BACKEND_RENAME_GRF"}, {0x15A,
         "IMP_STALL_BACKEND_RENAME_VRF"}, {0x158, "IMP_STALL_BACKEND_RENAME_FRF"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[2] / (((e[0] + e[1]) + e[2]) + e[3])) * c100; }},
        {"rename_stall_flags_ratio_1", &metric_rename_stall_flags_ratio_1_definition, false, {{0x158,
         "IMP_STALL_BACKEND_RENAME_FRF"}, {0x816D, "STALL_BACKEND_RENAME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"rename_stall_int_ratio_1", &metric_rename_stall_int_ratio_1_definition, false, {{0x159,
         "IMP_STALL_BACKEND_RENAME_GRF"}, {0x816D, "STALL_BACKEND_RENAME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"rename_stall_pred_ratio_1", &metric_rename_stall_pred_ratio_1_definition, false, {{0x170,
         "IMP_STALL_BACKEND_RENAME_PDRF"}, {0x816D, "STALL_BACKEND_RENAME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"rename_stall_vec_ratio_1", &metric_rename_stall_vec_ratio_1_definition, false, {{0x15A,
         "IMP_STALL_BACKEND_RENAME_VRF"}, {0x816D, "STALL_BACKEND_RENAME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_cme_backpressure_bound_0", &metric_backend_cme_backpressure_bound_0_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x3201, "STALL_BACKEND_BUSY_CMEBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_cme_busy_arb_bound_0", &metric_backend_cme_busy_arb_bound_0_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x3202, "STALL_BACKEND_BUSY_CME_ARB"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_cme_cpu_bound_0", &metric_backend_cme_cpu_bound_0_definition, false, {{0x3203,
         "STALL_BACKEND_BUSY_CME_CPUBOUND"}, {0x3200, "STALL_BACKEND_BUSY_CME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_core_cme_bound_0", &metric_backend_core_cme_bound_0_definition, false, {{0x3200,
         "STALL_BACKEND_BUSY_CME"}, {0x816A, "STALL_BACKEND_CPUBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_cme_barrier_bound_0", &metric_backend_mem_cme_barrier_bound_0_definition, false, {{0x3210,
         "STALL_BACKEND_MEM_CME"}, {0x320D, "STALL_BACKEND_MEM_CME_BARRIER"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        // Top-down slot variants with a fixed slot count.
        {"retiring_0", &metric_retiring_0_definition, true, {cycles, op_retired, stall_slot, op_spec}, 2, "percent",
         k::percentage, [](const auto& e, const auto&) { return c100 * ((e[1] / e[3]) * (c1 - e[2] / (e[0] * c5))); }},
        {"retiring_2", &metric_retiring_2_definition, true, {cycles, op_retired, stall_slot, op_spec}, 2, "percent",
         k::percentage,
         [](const auto& e, const auto&) { return c100 * ((e[1] / e[3]) * (c1 - (e[2] - e[0]) / (e[0] * c5))); }},
        {"retiring_3", &metric_retiring_3_definition, true, {cycles, op_retired, stall_slot, op_spec}, 2, "percent",
         k::percentage, [](const auto& e, const auto&) { return c100 * ((e[1] / e[3]) * (c1 - e[2] / (e[0] * c8))); }},
        {"bad_speculation_1", &metric_bad_speculation_1_definition, true,
         {cycles, op_retired, stall_slot, op_spec, br_mis_pred}, 3, "percent", k::percentage,
         [](const auto& e, const auto&) {
             // This variant takes one cycle count off the stalled slots before dividing. With 64
             // cycles, 300 retired, 400 speculated, 144 stalled slots and 2 mispredictions: (144 -
             // 64) / 320 = 0.25, so the first term is 0.25 * 0.75 = 0.1875; the second is 2 * (4 /
             // 64) = 0.125; the sum 0.3125 times 100 gives 31.25.
             return c100 * ((c1 - e[1] / e[3]) * (c1 - (e[2] - e[0]) / (e[0] * c5)) + e[4] * (c4 / e[0]));
         }},
        {"bad_speculation_2", &metric_bad_speculation_2_definition, true,
         {cycles, op_retired, stall_slot, op_spec, br_mis_pred}, 3, "percent", k::percentage,
         [](const auto& e, const auto&) {
             // Like bad_speculation_1, but the stalled slots go in unreduced. For the same 64
             // cycles, 300 retired, 400 speculated and 2 mispredictions, 80 stalled slots are now
             // what gives 80 / 320 = 0.25 and so 31.25.
             return c100 * ((c1 - e[1] / e[3]) * (c1 - e[2] / (e[0] * c5)) + e[4] * (c4 / e[0]));
         }},
        {"bad_speculation_3", &metric_bad_speculation_3_definition, true,
         {cycles, op_retired, stall_slot, op_spec, br_mis_pred}, 3, "percent", k::percentage,
         [](const auto& e, const auto&) {
             // The same shape with eight slots per cycle: 64 cycles make 512 slots, so 128 stalled
             // slots give the quarter. The grouping e[4] * (c4 / e[0]) is kept in all three
             // variants; (e[4] * c4) / e[0] could round differently or change the kind, and the
             // comparison allows no tolerance.
             return c100 * ((c1 - e[1] / e[3]) * (c1 - e[2] / (e[0] * c8)) + e[4] * (c4 / e[0]));
         }},
        {"frontend_bound_1", &metric_frontend_bound_1_definition, true, {cycles, stall_slot_frontend, br_mis_pred}, 4,
         "percent", k::percentage,
         [](const auto& e, const auto&) { return c100 * ((e[1] - e[0]) / (e[0] * c5) - e[2] / e[0]); }},
        {"frontend_bound_2", &metric_frontend_bound_2_definition, true, {cycles, stall_slot_frontend, br_mis_pred}, 4,
         "percent", k::percentage, [](const auto& e,
         const auto&) { return c100 * (e[1] / (e[0] * c5) - e[2] / e[0]); }},
        {"frontend_bound_3", &metric_frontend_bound_3_definition, true, {cycles, stall_slot_frontend, br_mis_pred}, 4,
         "percent", k::percentage,
         [](const auto& e, const auto&) { return c100 * (e[1] / (e[0] * c8) - e[2] * (c4 / e[0])); }},
        {"frontend_bound_4", &metric_frontend_bound_4_definition, true, {cycles, stall_slot_frontend, br_mis_pred}, 4,
         "percent", k::percentage, [](const auto& e,
         const auto&) { return c100 * (e[1] / (e[0] * c8) - e[2] / e[0]); }},
        {"backend_bound_1", &metric_backend_bound_1_definition, true, {cycles, stall_slot_backend, br_mis_pred}, 6,
         "percent", k::percentage,
         [](const auto& e, const auto&) { return c100 * (e[1] / (e[0] * c5) - e[2] * (c3 / e[0])); }},
        {"backend_bound_2", &metric_backend_bound_2_definition, true, {cycles, stall_slot_backend, br_mis_pred}, 6,
         "percent", k::percentage,
         [](const auto& e, const auto&) { return c100 * (e[1] / (e[0] * c8) - e[2] * (c3 / e[0])); }},
        // Branches.
        {"branch_direct_ratio_0", &metric_branch_direct_ratio_0_definition, false,
         {{0x21, "BR_RETIRED"}, {0xD, "BR_IMMED_RETIRED"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_indirect_ratio_0", &metric_branch_indirect_ratio_0_definition, false,
         {{0x21, "BR_RETIRED"}, {0x811D, "BR_IND_RETIRED"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_misprediction_ratio_0", &metric_branch_misprediction_ratio_0_definition, false,
         {{0x21, "BR_RETIRED"}, {0x22, "BR_MIS_PRED_RETIRED"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_return_ratio_0", &metric_branch_return_ratio_0_definition, false,
         {{0x21, "BR_RETIRED"}, {0xE, "BR_RETURN_RETIRED"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"branch_mpki_1", &metric_branch_mpki_1_definition, false,
         {{0x22, "BR_MIS_PRED_RETIRED"}, {0x8, "INST_RETIRED"}}, 8, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        // Prefetchers.
        {"l1_prefetcher_accuracy_0", &metric_l1_prefetcher_accuracy_0_definition, false,
         {{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"}, {0x81BC, "L1D_CACHE_REFILL_HWPRF"}, {0x826C, "L1D_LFB_HIT_RW_FHWPRF"}},
         22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[0] + e[2]) / (e[1] + e[2]); }},
        {"l1_prefetcher_coverage_0", &metric_l1_prefetcher_coverage_0_definition, false,
         {{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"}, {0x42, "L1D_CACHE_REFILL_RD"}, {0x43, "L1D_CACHE_REFILL_WR"},
          {0x826C, "L1D_LFB_HIT_RW_FHWPRF"}},
         22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[0] + e[3]) / (((e[0] + e[3]) + e[1]) + e[2]); }},
        {"l1_prefetcher_timeliness_0", &metric_l1_prefetcher_timeliness_0_definition, false,
         {{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"}, {0x826C, "L1D_LFB_HIT_RW_FHWPRF"}}, 22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / (e[0] + e[1]); }},
        {"l2_prefetcher_accuracy_l1hwprf_exclusive_2", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition,
         false,
         {{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"}, {0x81BD, "L2D_CACHE_REFILL_HWPRF"}, {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[0] + e[2]) / e[1]; }},
        {"l2_prefetcher_coverage_l1hwprf_exclusive_1", &metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition,
         false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"}, {0x53, "L2D_CACHE_REFILL_WR"},
          {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[1] + e[3]) / (((e[1] + e[3]) + e[0]) + e[2]); }},
        {"l2_prefetcher_timeliness_l1hwprf_exclusive_0", &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition,
         false,
         {{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"}, {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}}, 16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / (e[0] + e[1]); }},
        // Cache levels.
        {"l1d_cache_miss_ratio_0", &metric_l1d_cache_miss_ratio_0_definition, false,
         {{0x42, "L1D_CACHE_REFILL_RD"}, {0x8140, "L1D_CACHE_RW"}, {0x43, "L1D_CACHE_REFILL_WR"}},
         15, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c100; }},
        {"l1d_cache_mpki_0", &metric_l1d_cache_mpki_0_definition, false,
         {{0x42, "L1D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x43, "L1D_CACHE_REFILL_WR"}},
         15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l1d_cache_demand_mpki_1", &metric_l1d_cache_demand_mpki_1_definition, false,
         {{0x42, "L1D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x43, "L1D_CACHE_REFILL_WR"}},
         15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l1i_cache_miss_ratio_0", &metric_l1i_cache_miss_ratio_0_definition, false,
         {{0x1, "L1I_CACHE_REFILL"}, {0x14, "L1I_CACHE"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l1i_cache_mpki_0", &metric_l1i_cache_mpki_0_definition, false,
         {{0x1, "L1I_CACHE_REFILL"}, {0x8, "INST_RETIRED"}}, 14, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l2_cache_miss_ratio_0", &metric_l2_cache_miss_ratio_0_definition, false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x53, "L2D_CACHE_REFILL_WR"}, {0x8148, "L2D_CACHE_RW"}},
         16, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] + e[1]) / e[2]) * c100; }},
        {"l2_cache_mpki_0", &metric_l2_cache_mpki_0_definition, false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x53, "L2D_CACHE_REFILL_WR"}},
         16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l2d_cache_miss_ratio_0", &metric_l2d_cache_miss_ratio_0_definition, false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x53, "L2D_CACHE_REFILL_WR"}, {0x8148, "L2D_CACHE_RW"}},
         16, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] + e[1]) / e[2]) * c100; }},
        {"l2d_cache_mpki_0", &metric_l2d_cache_mpki_0_definition, false,
         {{0x52, "L2D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x53, "L2D_CACHE_REFILL_WR"}},
         16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l2i_cache_miss_ratio_0", &metric_l2i_cache_miss_ratio_0_definition, false,
         {{0x28, "L2I_CACHE_REFILL"}, {0x27, "L2I_CACHE"}}, 16, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l2i_cache_mpki_0", &metric_l2i_cache_mpki_0_definition, false,
         {{0x28, "L2I_CACHE_REFILL"}, {0x8, "INST_RETIRED"}}, 16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l3_cache_miss_ratio_1", &metric_l3_cache_miss_ratio_1_definition, false,
         {{0xA2, "L3D_CACHE_REFILL_RD"}, {0xA0, "L3D_CACHE_RD"}}, 18, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l3_cache_mpki_1", &metric_l3_cache_mpki_1_definition, false,
         {{0xA2, "L3D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}}, 18, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"ll_cache_read_hit_ratio_0", &metric_ll_cache_read_hit_ratio_0_definition, false,
         {{0x36, "LL_CACHE_RD"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] - e[1]) / e[0]) * c100; }},
        {"ll_cache_read_miss_ratio_0", &metric_ll_cache_read_miss_ratio_0_definition, false,
         {{0x36, "LL_CACHE_RD"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"ll_cache_read_mpki_0", &metric_ll_cache_read_mpki_0_definition, false,
         {{0x8, "INST_RETIRED"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        // TLBs and page walks.
        {"dtlb_mpki_0", &metric_dtlb_mpki_0_definition, false,
         {{0x8, "INST_RETIRED"}, {0x34, "DTLB_WALK"}}, 15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        {"dtlb_walk_average_depth_0", &metric_dtlb_walk_average_depth_0_definition, false,
         {{0x8136, "DTLB_STEP"}, {0x34, "DTLB_WALK"}}, 15, "accesses", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"dtlb_walk_average_latency_0", &metric_dtlb_walk_average_latency_0_definition, false,
         {{0x8128, "DTLB_WALK_PERCYC"}, {0x34, "DTLB_WALK"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
        {"dtlb_walk_block_ratio_0", &metric_dtlb_walk_block_ratio_0_definition, false,
         {{0x8188, "DTLB_WALK_BLOCK"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"dtlb_walk_large_ratio_0", &metric_dtlb_walk_large_ratio_0_definition, false,
         {{0x8138, "DTLB_WALK_LARGE"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"dtlb_walk_page_ratio_0", &metric_dtlb_walk_page_ratio_0_definition, false,
         {{0x818A, "DTLB_WALK_PAGE"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"dtlb_walk_ratio_0", &metric_dtlb_walk_ratio_0_definition, false,
         {{0x25, "L1D_TLB"}, {0x34, "DTLB_WALK"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"dtlb_walk_small_ratio_1", &metric_dtlb_walk_small_ratio_1_definition, false,
         {{0x813A, "DTLB_WALK_SMALL"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"itlb_mpki_0", &metric_itlb_mpki_0_definition, false,
         {{0x35, "ITLB_WALK"}, {0x8, "INST_RETIRED"}}, 14, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"itlb_walk_average_depth_0", &metric_itlb_walk_average_depth_0_definition, false,
         {{0x35, "ITLB_WALK"}, {0x8137, "ITLB_STEP"}}, 14, "accesses", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"itlb_walk_average_latency_0", &metric_itlb_walk_average_latency_0_definition, false,
         {{0x35, "ITLB_WALK"}, {0x8129, "ITLB_WALK_PERCYC"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / e[0]; }},
        {"itlb_walk_block_ratio_0", &metric_itlb_walk_block_ratio_0_definition, false,
         {{0x26, "L1I_TLB"}, {0x8189, "ITLB_WALK_BLOCK"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"itlb_walk_large_ratio_0", &metric_itlb_walk_large_ratio_0_definition, false,
         {{0x8139, "ITLB_WALK_LARGE"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"itlb_walk_page_ratio_0", &metric_itlb_walk_page_ratio_0_definition, false,
         {{0x818B, "ITLB_WALK_PAGE"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"itlb_walk_ratio_0", &metric_itlb_walk_ratio_0_definition, false,
         {{0x35, "ITLB_WALK"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"itlb_walk_small_ratio_0", &metric_itlb_walk_small_ratio_0_definition, false,
         {{0x813B, "ITLB_WALK_SMALL"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l1d_tlb_miss_ratio_0", &metric_l1d_tlb_miss_ratio_0_definition, false,
         {{0x5, "L1D_TLB_REFILL"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l1d_tlb_mpki_0", &metric_l1d_tlb_mpki_0_definition, false,
         {{0x5, "L1D_TLB_REFILL"}, {0x8, "INST_RETIRED"}}, 15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l1i_tlb_miss_ratio_0", &metric_l1i_tlb_miss_ratio_0_definition, false,
         {{0x2, "L1I_TLB_REFILL"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l1i_tlb_mpki_0", &metric_l1i_tlb_mpki_0_definition, false,
         {{0x2, "L1I_TLB_REFILL"}, {0x8, "INST_RETIRED"}}, 14, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        {"l2_tlb_miss_ratio_0", &metric_l2_tlb_miss_ratio_0_definition, false,
         {{0x2D, "L2D_TLB_REFILL"}, {0x2F, "L2D_TLB"}}, 16, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"l2_tlb_mpki_0", &metric_l2_tlb_mpki_0_definition, false,
         {{0x2D, "L2D_TLB_REFILL"}, {0x8, "INST_RETIRED"}}, 16, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c1000; }},
        // Operation mix.
        {"branch_percentage_0", &metric_branch_percentage_0_definition, false,
         {{0x78, "BR_IMMED_SPEC"}, {0x7A, "BR_INDIRECT_SPEC"}, {0x1B, "INST_SPEC"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] + e[1]) / e[2]) * c100; }},
        {"branch_percentage_2", &metric_branch_percentage_2_definition, false,
         {{0x76, "PC_WRITE_SPEC"}, {0x1B, "INST_SPEC"}}, 8, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"crypto_percentage_0", &metric_crypto_percentage_0_definition, false,
         {{0x1B, "INST_SPEC"}, {0x77, "CRYPTO_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"fp16_percentage_0", &metric_fp16_percentage_0_definition, false,
         {{0x8014, "FP_HP_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"fp32_percentage_0", &metric_fp32_percentage_0_definition, false,
         {{0x8018, "FP_SP_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"fp64_percentage_0", &metric_fp64_percentage_0_definition, false,
         {{0x1B, "INST_SPEC"}, {0x801C, "FP_DP_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"integer_dp_percentage_0", &metric_integer_dp_percentage_0_definition, false,
         {{0x7D, "DSB_SPEC"}, {0x73, "DP_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[1] - e[0]) / e[2]) * c100; }},
        {"integer_dp_percentage_1", &metric_integer_dp_percentage_1_definition, false,
         {{0x73, "DP_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"scalar_fp_percentage_0", &metric_scalar_fp_percentage_0_definition, false,
         {{0x75, "VFP_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"simd_percentage_0", &metric_simd_percentage_0_definition, false,
         {{0x74, "ASE_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"sve_percentage_0", &metric_sve_percentage_0_definition, false,
         {{0x8056, "SVE_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"load_percentage_0", &metric_load_percentage_0_definition, false,
         {{0x70, "LD_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"store_percentage_0", &metric_store_percentage_0_definition, false,
         {{0x71, "ST_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"load_store_percentage_0", &metric_load_store_percentage_0_definition, false,
         {{0x1B, "INST_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"load_ls_percentage_1", &metric_load_ls_percentage_1_definition, false,
         {{0x70, "LD_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"store_ls_percentage_1", &metric_store_ls_percentage_1_definition, false,
         {{0x71, "ST_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"rc_ld_percentage_0", &metric_rc_ld_percentage_0_definition, false,
         {{0x90, "RC_LD_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"rc_st_percentage_0", &metric_rc_st_percentage_0_definition, false,
         {{0x91, "RC_ST_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"barrier_percentage_0", &metric_barrier_percentage_0_definition, false,
         {{0x7E, "DMB_SPEC"}, {0x7D, "DSB_SPEC"}, {0x1B, "INST_SPEC"}, {0x7C, "ISB_SPEC"}},
         28, "percent", k::percentage,
         [](const auto& e, const auto&) { return (((e[3] + e[1]) + e[0]) / e[2]) * c100; }},
        {"retired_ops_percent_0", &metric_retired_ops_percent_0_definition, false,
         {{0x3A, "OP_RETIRED"}, {0x3B, "OP_SPEC"}}, 2, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        // Atomics and exclusives.
        {"cas_near_ratio_0", &metric_cas_near_ratio_0_definition, false,
         {{0x8174, "CAS_SPEC"}, {0x8172, "CAS_NEAR_SPEC"}}, 26, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cas_far_ratio_0", &metric_cas_far_ratio_0_definition, false,
         {{0x8174, "CAS_SPEC"}, {0x8172, "CAS_NEAR_SPEC"}}, 26, "percent", k::percentage,
         [](const auto& e, const auto&) { return (c1 - (e[1] / e[0])) * c100; }},
        {"cas_near_pass_ratio_0", &metric_cas_near_pass_ratio_0_definition, false,
         {{0x8172, "CAS_NEAR_SPEC"}, {0x8171, "CAS_NEAR_PASS"}}, 26, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cas_near_fail_ratio_0", &metric_cas_near_fail_ratio_0_definition, false,
         {{0x8172, "CAS_NEAR_SPEC"}, {0x8171, "CAS_NEAR_PASS"}}, 26, "percent", k::percentage,
         [](const auto& e, const auto&) { return (c1 - (e[1] / e[0])) * c100; }},
        {"lse_atomics_ratio_0", &metric_lse_atomics_ratio_0_definition, false,
         {{0x8177, "LSE_LDST_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"lse_load_ratio_0", &metric_lse_load_ratio_0_definition, false,
         {{0x8177, "LSE_LDST_SPEC"}, {0x8175, "LSE_LD_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"lse_store_ratio_0", &metric_lse_store_ratio_0_definition, false,
         {{0x8177, "LSE_LDST_SPEC"}, {0x8176, "LSE_ST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"ldrex_percentage_0", &metric_ldrex_percentage_0_definition, false,
         {{0x6C, "LDREX_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"strex_percentage_0", &metric_strex_percentage_0_definition, false,
         {{0x6F, "STREX_SPEC"}, {0x1B, "INST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"strex_fail_percent_0", &metric_strex_fail_percent_0_definition, false,
         {{0x6F, "STREX_SPEC"}, {0x6E, "STREX_FAIL_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"strex_fail_mpki_0", &metric_strex_fail_mpki_0_definition, false,
         {{0x1B, "INST_SPEC"}, {0x6E, "STREX_FAIL_SPEC"}}, 20, "failures", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        // SVE predicates, streaming mode and ZA.
        {"sme_percentage_0", &metric_sme_percentage_0_definition, false,
         {{0x1B, "INST_SPEC"}, {0x835E, "SME_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"streaming_op_percentage_0", &metric_streaming_op_percentage_0_definition, false,
         {{0x3219, "SSVE_INST_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_fp_op_percentage_0", &metric_streaming_fp_op_percentage_0_definition, false,
         {{0x3220, "SSVE_FP_SPEC"}, {0x3219, "SSVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_int_op_percentage_0", &metric_streaming_int_op_percentage_0_definition, false,
         {{0x321F, "SSVE_INT_SPEC"}, {0x3219, "SSVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_ld_op_percentage_0", &metric_streaming_ld_op_percentage_0_definition, false,
         {{0x321C, "SSVE_LD_SPEC"}, {0x3219, "SSVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_ls_op_percentage_0", &metric_streaming_ls_op_percentage_0_definition, false,
         {{0x321B, "SSVE_LDST_SPEC"}, {0x3219, "SSVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_st_op_percentage_0", &metric_streaming_st_op_percentage_0_definition, false,
         {{0x321D, "SSVE_ST_SPEC"}, {0x3219, "SSVE_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"streaming_slow_inst_percentage_0", &metric_streaming_slow_inst_percentage_0_definition, false,
         {{0x3219, "SSVE_INST_SPEC"}, {0x32A4, "SSVE_SLOW_INSTR"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"sve_predicate_percentage_0", &metric_sve_predicate_percentage_0_definition, false,
         {{0x8074, "SVE_PRED_SPEC"}, {0x1B, "INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"sve_predicate_empty_percentage_0", &metric_sve_predicate_empty_percentage_0_definition, false,
         {{0x8075, "SVE_PRED_EMPTY_SPEC"}, {0x8074, "SVE_PRED_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"sve_predicate_full_percentage_0", &metric_sve_predicate_full_percentage_0_definition, false,
         {{0x8076, "SVE_PRED_FULL_SPEC"}, {0x8074, "SVE_PRED_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"sve_predicate_partial_percentage_0", &metric_sve_predicate_partial_percentage_0_definition, false,
         {{0x8077, "SVE_PRED_PARTIAL_SPEC"}, {0x8074, "SVE_PRED_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"za_active_cycles_ratio_1", &metric_za_active_cycles_ratio_1_definition, true,
         {cycles, {0x8380, "ZA_ACTIVE_CYCLES"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_fp_op_percentage_0", &metric_za_fp_op_percentage_0_definition, false,
         {{0x8352, "SME_FP_SPEC"}, {0x835E, "SME_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"za_int_op_percentage_0", &metric_za_int_op_percentage_0_definition, false,
         {{0x8378, "SME_INT_SPEC"}, {0x835E, "SME_INST_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"za_fp_addsub_percentage_0", &metric_za_fp_addsub_percentage_0_definition, false,
         {{0x8370, "SME_FP_ADDSUB_SPEC"}, {0x8352, "SME_FP_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"za_fp_dot_percentage_0", &metric_za_fp_dot_percentage_0_definition, false,
         {{0x8352, "SME_FP_SPEC"}, {0x8374, "SME_FP_DOT_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_fp_fma_percentage_0", &metric_za_fp_fma_percentage_0_definition, false,
         {{0x8352, "SME_FP_SPEC"}, {0x8372, "SME_FP_FMA_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_fp_mopa_percentage_0", &metric_za_fp_mopa_percentage_0_definition, false,
         {{0x8352, "SME_FP_SPEC"}, {0x8376, "SME_FP_MOPA_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_fp_other_percentage_0", &metric_za_fp_other_percentage_0_definition, false,
         {{0x32B0, "SME_FP_OTHER_SPEC"}, {0x8352, "SME_FP_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"za_int_dot_percentage_0", &metric_za_int_dot_percentage_0_definition, false,
         {{0x8378, "SME_INT_SPEC"}, {0x837C, "SME_INT_DOT_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_int_mopa_percentage_0", &metric_za_int_mopa_percentage_0_definition, false,
         {{0x8378, "SME_INT_SPEC"}, {0x837E, "SME_INT_MOPA_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_int_other_percentage_0", &metric_za_int_other_percentage_0_definition, false,
         {{0x8378, "SME_INT_SPEC"}, {0x32AF, "SME_INT_OTHER_SPEC"}}, 24, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        // Ratios and the memory system.
        {"backend_mem_cme_bound_0", &metric_backend_mem_cme_bound_0_definition, false,
         {{0x3210, "STALL_BACKEND_MEM_CME"}, {0x8164, "STALL_BACKEND_MEMBOUND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_cme_hazard_cpu_bound_0", &metric_backend_mem_cme_hazard_cpu_bound_0_definition, false,
         {{0x3210, "STALL_BACKEND_MEM_CME"}, {0x320E, "STALL_BACKEND_MEM_CME_HZ_ON_CPU"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_cme_lsrt_full_bound_0", &metric_backend_mem_cme_lsrt_full_bound_0_definition, false,
         {{0x3210, "STALL_BACKEND_MEM_CME"}, {0x320C, "STALL_BACKEND_MEM_CME_LSRT_FULL"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_mem_cpu_hazard_cme_bound_0", &metric_backend_mem_cpu_hazard_cme_bound_0_definition, false,
         {{0x3210, "STALL_BACKEND_MEM_CME"}, {0x320F, "STALL_BACKEND_MEM_CPU_HZ_ON_CME"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_alloc_cycles_ratio_0", &metric_cme_alloc_cycles_ratio_0_definition, true,
         {cycles, {0x3213, "CYCLES_CME_ALLOC"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"cme_arb_pending_ratio_0", &metric_cme_arb_pending_ratio_0_definition, true,
         {cycles, {0x3214, "CYCLES_ARB_PENDING_CME"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"sm_active_cycles_ratio_0", &metric_sm_active_cycles_ratio_0_definition, true,
         {cycles, {0x3212, "SM_ACTIVE_CYCLES"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"za_active_cycles_ratio_0", &metric_za_active_cycles_ratio_0_definition, true,
         {cycles, {0x8380, "ZA_ACTIVE"}}, 27, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"dtlb_walk_small_ratio_0", &metric_dtlb_walk_small_ratio_0_definition, false,
         {{0x813A, "DTLB_WALK_SMALL"}, {0x25, "L1D_TLB"}}, 15, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"itlb_walk_small_ratio_1", &metric_itlb_walk_small_ratio_1_definition, false,
         {{0x813B, "ITLB_WALK_SMALL"}, {0x26, "L1I_TLB"}}, 14, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"iq_stall_lsu_percentage_1", &metric_iq_stall_lsu_percentage_1_definition, false,
         {{0x15E, "IMP_STALL_BACKEND_IQ_LS"}, {0x816B, "STALL_BACKEND_BUSY"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"iq_stall_mx_percentage_1", &metric_iq_stall_mx_percentage_1_definition, false,
         {{0x15D, "IMP_STALL_BACKEND_IQ_MX"}, {0x816B, "STALL_BACKEND_BUSY"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"iq_stall_sx_percentage_0", &metric_iq_stall_sx_percentage_0_definition, false,
         {{0x816B, "STALL_BACKEND_BUSY"}, {0x15C, "IMP_STALL_BACKEND_IQ_SX"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"iq_stall_vpu_percentage_1", &metric_iq_stall_vpu_percentage_1_definition, false,
         {{0x816B, "STALL_BACKEND_BUSY"}, {0x15F, "IMP_STALL_BACKEND_IQ_VX"}}, 12, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"backend_stall_interlock_bound_0", &metric_backend_stall_interlock_bound_0_definition, false,
         {{0xE4, "STALL_BACKEND_ILOCK"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"backend_mem_bound_0", &metric_backend_mem_bound_0_definition, false,
         {{0x4005, "STALL_BACKEND_MEM"}, {0x24, "STALL_BACKEND"}}, 10, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"load_ls_percentage_0", &metric_load_ls_percentage_0_definition, false,
         {{0x70, "LD_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"store_ls_percentage_0", &metric_store_ls_percentage_0_definition, false,
         {{0x71, "ST_SPEC"}, {0x72, "LDST_SPEC"}}, 20, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"retired_insns_percent_0", &metric_retired_insns_percent_0_definition, false,
         {{0x8, "INST_RETIRED"}, {0x1B, "INST_SPEC"}}, 2, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / e[1]) * c100; }},
        {"branch_mpki_0", &metric_branch_mpki_0_definition, false,
         {{0x8, "INST_RETIRED"}, {0x10, "BR_MIS_PRED"}}, 8, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        {"ll_cache_demand_read_miss_ratio_0", &metric_ll_cache_demand_read_miss_ratio_0_definition, false,
         {{0x36, "LL_CACHE_RD"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c100; }},
        {"ll_cache_demand_read_mpki_0", &metric_ll_cache_demand_read_mpki_0_definition, false,
         {{0x8, "INST_RETIRED"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return (e[1] / e[0]) * c1000; }},
        {"ll_cache_demand_read_hit_ratio_0", &metric_ll_cache_demand_read_hit_ratio_0_definition, false,
         {{0x36, "LL_CACHE_RD"}, {0x37, "LL_CACHE_MISS_RD"}}, 19, "percent", k::percentage,
         [](const auto& e, const auto&) { return ((e[0] - e[1]) / e[0]) * c100; }},
        {"l2d_cache_miss_ratio_1", &metric_l2d_cache_miss_ratio_1_definition, false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x51, "L2D_CACHE_WR"}, {0x16, "L2D_CACHE"}}, 16, "percent", k::percentage,
         [](const auto& e, const auto&) { return (e[0] / (e[2] - e[1])) * c100; }},
        {"l1d_cache_demand_mpki_0", &metric_l1d_cache_demand_mpki_0_definition, false,
         {{0x42, "L1D_CACHE_REFILL_RD"}, {0x8, "INST_RETIRED"}, {0x43, "L1D_CACHE_REFILL_WR"}},
         15, "misses", k::per_thousand_instructions,
         [](const auto& e, const auto&) { return ((e[0] + e[2]) / e[1]) * c1000; }},
        {"l1_prefetcher_coverage_1", &metric_l1_prefetcher_coverage_1_definition, false,
         {{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"}, {0x42, "L1D_CACHE_REFILL_RD"}, {0x43, "L1D_CACHE_REFILL_WR"},
          {0x826C, "L1D_LFB_HIT_RW_FHWPRF"}},
         22, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[0] + e[3]) / ((e[0] + e[1]) + e[2]); }},
        {"l2_prefetcher_accuracy_l1hwprf_exclusive_0", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_definition,
         false,
         {{0x10B, "IMP_L2_CACHE_PREFETCH_LATE"}, {0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"},
          {0x179, "IMP_L2_CACHE_PREFETCH_USEFUL"}, {0x81BD, "L2D_CACHE_REFILL_HWPRF"},
          {0x826D, "L2D_LFB_HIT_RW_FHWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[1] + e[4]) / ((e[3] - e[2]) - ((e[0] + e[1]) + e[4])); }},
        {"l2_prefetcher_accuracy_l1hwprf_inclusive_2", &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_definition,
         false,
         {{0x10B, "IMP_L2_CACHE_PREFETCH_LATE"}, {0x179, "IMP_L2_CACHE_PREFETCH_USEFUL"},
          {0x81BD, "L2D_CACHE_REFILL_HWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[1] + e[0]) / e[2]; }},
        {"l2_prefetcher_coverage_l1hwprf_inclusive_1", &metric_l2_prefetcher_coverage_l1hwprf_inclusive_1_definition,
         false,
         {{0x17, "L2D_CACHE_REFILL"}, {0x10B, "IMP_L2_CACHE_PREFETCH_LATE"}, {0x179, "IMP_L2_CACHE_PREFETCH_USEFUL"},
          {0x81BD, "L2D_CACHE_REFILL_HWPRF"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return (e[2] + e[1]) / (((e[2] + e[1]) + e[0]) - e[3]); }},
        {"l2_prefetcher_timeliness_l1hwprf_inclusive_1", &metric_l2_prefetcher_timeliness_l1hwprf_inclusive_1_definition,
         false,
         {{0x10B, "IMP_L2_CACHE_PREFETCH_LATE"}, {0x179, "IMP_L2_CACHE_PREFETCH_USEFUL"}},
         16, "prefetches", k::other_ratio,
         [](const auto& e, const auto&) { return e[1] / (e[1] + e[0]); }},
        {"load_average_latency_1", &metric_load_average_latency_1_definition, false,
         {{0x8121, "MEM_ACCESS_RD_PERCYC"}, {0x66, "MEM_ACCESS_RD"}}, 21, "cycles", k::other_ratio,
         [](const auto& e, const auto&) { return e[0] / e[1]; }},
    };
    // Hands out a reference to the static table, so the tests neither rebuild it nor may change
    // it.
    return table;
}

// The codes in event order, the cycle counter included. For cpi_0 that is {0x11, 0x8}. The tests
// build their captures from this list, so index i means the same event in the capture, in a row of
// values and in the formula.
std::vector<std::uint64_t> codes_of(const transcribed_t& t) {
    std::vector<std::uint64_t> codes;
    for (const event_t& e : t.events) {
        codes.push_back(e.code);
    }
    return codes;
}

/// The events the lookup is asked for, in order: all but the cycle counter.
std::vector<std::uint64_t> looked_up_codes(const transcribed_t& t) {
    // Starts from the full list, so both helpers always agree on the order of the events.
    std::vector<std::uint64_t> codes = codes_of(t);
    if (t.uses_cycle_counter) {
        // Removes the first entry unconditionally, relying on the rule that a cycle user lists
        // CPU_CYCLES first; record_fields checks that rule. The list must not be empty here. For
        // cpi_0 the result is {0x8}, and for a row without the flag the list stays as it is.
        codes.erase(codes.begin());
    }
    return codes;
}

// Holds no state of its own: everything comes from the parameter. Each TEST_P below runs once for
// every row, so a failure names the metric it belongs to and does not hide the other rows.
class metric_definition_test : public ::testing::TestWithParam<transcribed_t> {};

// Compares the record's plain data and also checks the table itself, since two of its rules are
// used by the helpers without further tests.
TEST_P(metric_definition_test, record_fields) {
    const transcribed_t& t = GetParam();
    const metric_definition_t& d = *t.definition;
    EXPECT_EQ(d.group, t.group);
    EXPECT_EQ(d.unit, t.unit);
    EXPECT_EQ(d.value_kind, t.kind);
    EXPECT_EQ(d.uses_cycle_counter, t.uses_cycle_counter);
    // Only the presence of a text is required here. The exact wording is pinned for a few records,
    // in the last test of the file.
    EXPECT_FALSE(d.description.empty());
    // An ASSERT, because front() on an empty list in the next check would be undefined.
    ASSERT_FALSE(t.events.empty());
    // Works in both directions: a cycle user must start with 0x11, and a row that starts with 0x11
    // must be a cycle user. Without the first half, looked_up_codes would throw away a real event;
    // without the second, it would expect the lookup to be asked for the cycle counter.
    EXPECT_EQ(t.events.front().code == 0x11, t.uses_cycle_counter);
}

// Checks event_name from both sides: each event of the row has its exact name, and numbers outside
// the row get an empty one. The second half matters because an empty answer is how a definition
// says that an event is not its own.
TEST_P(metric_definition_test, event_naming_answers_exactly_the_events) {
    const transcribed_t& t = GetParam();
    for (const event_t& e : t.events) {
        // Covers the cycle counter as well. Although it is not looked up, a cycle user must still
        // be able to name it. std::hex makes the code in a failure message readable next to the
        // table.
        EXPECT_EQ(t.definition->event_name(e.code), e.name) << std::hex << e.code;
    }
    // Used as a set of the row's codes; the bool has no meaning of its own.
    std::map<std::uint64_t, bool> own;
    for (const event_t& e : t.events) {
        own[e.code] = true;
    }
    // Nine probes: the ends of the range, codes that many definitions use, and 0x11 with bit 32
    // set. The last one, 0x100000011, equals 0x11 in its low 32 bits, so a definition that cut the
    // number down before comparing would wrongly answer CPU_CYCLES.
    for (const std::uint64_t other : {std::uint64_t{0}, std::uint64_t{0x11}, std::uint64_t{0xFFFF}, std::uint64_t{0x8},
                                      std::uint64_t{0x3D}, std::uint64_t{0x17}, std::uint64_t{0x8162},
                                      std::uint64_t{0x11} | (std::uint64_t{1} << 32), ~std::uint64_t{0}}) {
        // A probe may well be one of the row's own events, and then a name is right. For cpi_0,
        // 0x11 and 0x8 are skipped and the other seven must answer empty.
        if (!own.contains(other)) {
            EXPECT_TRUE(t.definition->event_name(other).empty()) << std::hex << other;
        }
    }
}

// The good case: with every event and column present the create must succeed, and it must ask for
// exactly the expected events, each once and in table order.
TEST_P(metric_definition_test, builds_over_a_complete_capture_asking_events_in_order) {
    const transcribed_t& t = GetParam();
    const capture_t capture(codes_of(t));
    const cpu_model_properties_t properties{4, 0, 0};
    // Has to come before the check of `asked`, because it is this call that makes the definition
    // ask.
    EXPECT_NE(capture.make(*t.definition, &properties), nullptr);
    // Compares whole sequences, so an extra, repeated or swapped question fails as well as an
    // absent one. For bad_speculation_0 the sequence is 0x3A, 0x3F, 0x3B, 0x8162, with no 0x11 at
    // the front.
    EXPECT_EQ(capture.lookup.asked, looked_up_codes(t));
}

// Takes one event at a time out of the capture. The create must return nothing and also stop
// asking at once, so that events after the gap are not looked up in vain.
TEST_P(metric_definition_test, a_missing_event_stops_create_at_that_event) {
    const transcribed_t& t = GetParam();
    const std::vector<std::uint64_t> all = codes_of(t);
    // Differs from `all` only for cycle users, where it lacks the first entry. The loop walks
    // `all`, while the expected questions come from this list.
    const std::vector<std::uint64_t> asked_in_order = looked_up_codes(t);
    for (std::size_t missing = 0; missing < all.size(); ++missing) {
        // Taking 0x11 out would not leave a gap the lookup could report, so the expected sequence
        // below would have no end point.
        if (all[missing] == 0x11 && t.uses_cycle_counter) {
            continue;  // the cycle counter is not looked up; see the cycle-key test
        }
        // A fresh copy for every gap, so the events removed in earlier rounds are back and exactly
        // one is missing.
        std::vector<std::uint64_t> present = all;
        // The cast turns the unsigned index into the signed offset type that iterators use, which
        // avoids a sign conversion warning.
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(missing));
        // A new capture each time also means a new record of questions. A shared one would still
        // hold the questions from the previous gap.
        const capture_t capture(present);
        const cpu_model_properties_t properties{4, 0, 0};
        EXPECT_EQ(capture.make(*t.definition, &properties), nullptr) << std::hex << all[missing];
        // Asked: every looked-up event up to and including the missing one.
        std::vector<std::uint64_t> expected;
        // Builds the prefix of the questions that ends with the missing event. For
        // bad_speculation_0 without 0x3F that is {0x3A, 0x3F}; asking for 0x3B or 0x8162 as well
        // would be a failure.
        for (const std::uint64_t code : asked_in_order) {
            expected.push_back(code);
            // Tested after the push, so the missing event itself belongs to the prefix: the
            // definition can only learn of the gap by asking.
            if (code == all[missing]) {
                break;
            }
        }
        EXPECT_EQ(capture.lookup.asked, expected) << std::hex << all[missing];
    }
}

// Here the lookup still answers every event, but the key it gives has no column. That is a
// separate way to fail from an unknown event, and it must lead to the same result, no processor.
// The cycle counter takes its turn too, since it needs a column like any other event.
TEST_P(metric_definition_test, a_key_missing_from_the_columns_gives_no_processor) {
    const transcribed_t& t = GetParam();
    const std::vector<std::uint64_t> all = codes_of(t);
    for (std::size_t missing = 0; missing < all.size(); ++missing) {
        // Not const, unlike the captures above, because its column map is changed before the
        // create. It is rebuilt in each round so that just one column is missing.
        capture_t capture(all);
        // Drop the column of the event's key (the cycle key for CPU_CYCLES).
        const std::uint64_t position = capture.position.at(all[missing]);
        // The entry is found by its position, not by its key, so the same line serves both the
        // events and the cycle counter, whose key comes from elsewhere. Positions have to be
        // distinct for this to remove a single entry.
        std::erase_if(capture.columns, [&](const auto& entry) { return entry.second == position; });
        EXPECT_EQ(capture.make(*t.definition), nullptr) << std::hex << all[missing];
    }
}

// Two checks chosen by the flag: a definition that does not use cycles must build without the
// cycle column, and one that does must fail without it, even when the lookup could have supplied
// CPU_CYCLES by another way.
TEST_P(metric_definition_test, cycle_users_need_the_cycle_key_and_never_look_up_cycles) {
    const transcribed_t& t = GetParam();
    if (!t.uses_cycle_counter) {
        // The cycle key is not needed: a capture without it still builds.
        capture_t capture(codes_of(t));
        // Only the cycle column is dropped; the columns of the row's own events remain.
        capture.columns.erase(testing::cycle_key);
        EXPECT_NE(capture.make(*t.definition), nullptr);
        // The rest applies to cycle users only.
        return;
    }
    // The lookup would answer CPU_CYCLES under a key that has a column, but
    // the cycle counter's own key has none.
    const std::vector<std::uint64_t> events = codes_of(t);
    // Built by hand instead of through capture_t, because CPU_CYCLES needs an ordinary key here,
    // one that differs from the cycle key.
    std::map<std::uint64_t, std::uint32_t> keys;
    counter_key_columns_t columns;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // For cpi_0 this gives 0x11 the key 500 with column 0, and 0x8 the key 501 with column 1.
        // The test needs testing::cycle_key to lie outside the range that starts at 500; inside
        // it, the cycle key would have a column and the create could succeed.
        keys[events[i]] = static_cast<std::uint32_t>(500 + i);
        columns[static_cast<std::uint32_t>(500 + i)] = i;
    }
    // Records each question in `asked` and could answer 0x11, so a definition that wrongly took
    // the cycle counter from the lookup would succeed and be caught.
    testing::recording_lookup_t answering(keys);
    // Calls the record directly so that this lookup and this column map are used. The properties
    // are null: the create must come to its answer without needing a model.
    const auto processor = t.definition->make_processor(nullptr, answering, columns, testing::cycle_key);
    EXPECT_EQ(processor, nullptr);
    // Says which rule was broken if anything was asked: a question for 0x11 is reported here by
    // itself. The emptiness check after the loop is the stricter one and covers all other events.
    for (const std::uint64_t asked : answering.asked) {
        EXPECT_NE(asked, 0x11U);
    }
    // Fixes the order inside the create: the cycle key is checked first, and a failure there ends
    // it before a single question. Asking for the events first would also return nothing, but
    // would fail here.
    EXPECT_TRUE(answering.asked.empty()) << "the cycle key is resolved before any event";
}

// --- random rows against the transcription ------------------------------------

value_t operand_of(std::span<const std::int64_t> row, std::size_t i) {
    // A position past the end of the row is a missing value and becomes empty, not 0. With a row
    // of length 1, operand 0 is an integer and operand 1 is empty, so a quotient of the two is
    // empty as well.
    return i < row.size() ? integer(row[i]) : value_t{};
}

// Draws one counter value from a mix of ranges. A uniform 64-bit draw would almost never give a
// zero, an exact division or two equal values, and those are the cases where the kind of the
// result changes.
std::int64_t random_counter(std::mt19937_64& random) {
    // Zero brings up empty results, the small numbers often divide each other exactly, and the
    // negative ones check that signs are kept. -1 is also the divisor that overflows together with
    // INT64_MIN.
    constexpr std::int64_t small_values[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 100, 1000, -1, -2, -3};
    // Eight equally likely cases, two of which share the small values, so a quarter of all draws
    // come from that list.
    switch (random() % 8) {
        case 0:
        case 1:
            return small_values[random() % std::size(small_values)];
        case 2:
            // From -200 to 1799: ordinary small counts, about a tenth of them negative, whose
            // quotients are mostly not exact.
            return static_cast<std::int64_t>(random() % 2000) - 200;
        case 3:
            // From 0 to 999999, so percentages and rates look like those of real counters.
            return static_cast<std::int64_t>(random() % 1000000);
        case 4:
            // From 2^62 - 2 to 2^62 + 2, with either sign. One such value fits easily, but the sum
            // of two can pass 2^63 - 1, and a product with a small factor such as the slot count
            // wraps as well.
            return ((std::int64_t{1} << 62) + static_cast<std::int64_t>(random() % 5) - 2) *
                   (random() % 2 == 0 ? 1 : -1);
        case 5:
            // Any 64-bit pattern, read as signed, so about half of these are negative. Most of
            // them lie beyond 2^53, where the conversion to double rounds.
            return static_cast<std::int64_t>(random());
        case 6:
            // INT64_MIN or the value just above it. The first has no positive counterpart in 64
            // bits, so negating it or dividing it by -1 must wrap.
            return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(random() % 2);
        default:
            // Multiples of 1024 from 0 to 64512. Two of them often divide exactly, as in 3072 /
            // 1024 = 3, and they also yield equal operands and zeros more often than the wide
            // ranges do.
            return static_cast<std::int64_t>(random() % 64) * 1024;
    }
}

// Returns an empty string when the cell matches, otherwise a text saying what came and what was
// expected. The caller uses the emptiness as its verdict, so every failing path must return some
// text.
std::string mismatch(const cell_value_t& cell, const value_t& expected) {
    // Prepared before the switch because each of the three kinds may need it for its message.
    const std::string got = testing::describe(cell);
    switch (expected.kind) {
        case value_t::kind_t::empty:
            // Only an empty cell will do here. An integer 0 or a floating 0.0 in its place is a
            // mismatch, since "no value" and "zero" are different answers.
            return cell.is_empty() ? "" : got + " instead of empty";
        case value_t::kind_t::integer:
            // The type is tested before the value is read, so a floating cell is rejected even if
            // it holds the same number: 200.0 does not pass for integer 200.
            if (cell.get_type() == cell_value_t::type_t::integer && cell.get<std::int64_t>() == expected.integer) {
                return "";
            }
            return got + " instead of integer " + std::to_string(expected.integer);
        case value_t::kind_t::floating:
            // Doubles are compared by their bits, with no tolerance. A result that differs in the
            // last digit fails, and so does 0.0 against -0.0, while a NaN with the same bits
            // passes, which == would refuse. The processor must therefore round at the same steps
            // as the transcribed formula.
            if (cell.get_type() == cell_value_t::type_t::floating &&
                std::bit_cast<std::uint64_t>(cell.get<double>()) == std::bit_cast<std::uint64_t>(expected.floating)) {
                return "";
            }
            // Both numbers are put into words by the same helper, so the two sides of the message
            // are written alike.
            return got + " instead of " + testing::describe(cell_value_t{expected.floating});
    }
    // Reached only if the kind holds none of its three values. It gives the function a return on
    // every path, and since the text is not empty it would count as a failure.
    return "bad kind";
}

// Feeds the same random rows to the processor and to the transcribed formula and compares the
// cells. Row length, processor model and slot override vary as well, so missing operands and all
// the sources of the slot count are covered along with the numbers.
TEST_P(metric_definition_test, random_rows_match_the_transcribed_formula) {
    const transcribed_t& t = GetParam();
    // One complete capture serves all the processors below; only the model properties differ
    // between them.
    const capture_t capture(codes_of(t));
    // 0 stands for a model whose slot count is unknown. 4294967295 is the largest 32-bit value: it
    // has to be widened as unsigned, because read as signed it would become -1 and turn the
    // result's sign around.
    constexpr std::uint32_t slot_counts[] = {0, 1, 4, 8, 4294967295U};
    // A fixed seed per row makes every run use the same numbers, so a failure can be reproduced.
    // For cpi_0, with 2 events and group 0, it is 0x5eed + 262. Rows that have the same number of
    // events and the same group share a sequence, which does no harm because each is checked
    // against its own formula.
    std::mt19937_64 random(0x5eed + t.events.size() * 131 + t.group);
    std::vector<cpu_model_properties_t> models;
    std::vector<std::unique_ptr<i_metric_processor_t>> processors;
    // All models are stored before the first address is taken in the next loop. Creating the
    // processors in this loop would not do: a later push_back may move the vector's elements and
    // leave the earlier addresses pointing at freed memory.
    for (const std::uint32_t slots : slot_counts) {
        models.push_back({slots, 0, 0});
    }
    for (const cpu_model_properties_t& model : models) {
        // Processor i belongs to model i, and the same index later picks both. They are reused for
        // all rows, so a result that depended on an earlier row would show up as a mismatch.
        processors.push_back(capture.make(*t.definition, &model));
        // Must hold for the slot count 0 as well: an unknown count does not prevent the build, it
        // only empties the results that need it. It is an ASSERT because the loop below calls
        // through the pointer.
        ASSERT_NE(processors.back(), nullptr);
    }
    // The number of positions in a full row, one for each event, with the cycle counter included
    // at position 0 for cycle users.
    const std::size_t n = t.events.size();
    // This buffer and the operands are filled again in each round, every element of them, so
    // nothing carries over from one row to the next and no memory is allocated per row.
    std::vector<std::int64_t> row(n);
    std::vector<value_t> operands(n);
    // Counted so that the loop can end after five mismatches. A wrong formula would otherwise
    // report nearly every one of the 100000 rows.
    int failures = 0;
    constexpr int rows = 100000;
    for (int r = 0; r < rows && failures < 5; ++r) {
        // All n values are drawn even if the row is then cut short, so the storage is always full
        // and only the view of it changes.
        for (std::int64_t& v : row) {
            v = random_counter(random);
        }
        // Now and then a row that stops short of some positions.
        const std::size_t length = random() % 16 == 0 ? random() % (n + 1) : n;
        // A view of the first `length` values, where the length may be 0 and may also equal n. The
        // processor sees only this span, so reading a position past its end would be an error on
        // its side; it must treat such a position as missing.
        const std::span<const std::int64_t> used(row.data(), length);
        for (std::size_t i = 0; i < n; ++i) {
            // The operands are taken from the same shortened view, not from the full buffer, so
            // both sides agree on which values are missing.
            operands[i] = operand_of(used, i);
        }
        // Selects the processor and, through the same index, the slot count expected for it.
        const std::size_t model = random() % models.size();
        // Left as constructed it stands for "no override", and the count of the model applies.
        // Being declared inside the loop, it loses the override of the previous row.
        number_variant_t slot_override;
        // An unknown count of 0 becomes an empty operand, so every formula that uses it is empty.
        // It must not become integer 0, which would say that the count is known. The other counts
        // fit into 64 bits without loss.
        value_t slots = models[model].slot_count == 0 ? value_t{} : integer(models[model].slot_count);
        // Half of the rows keep the model's count, a quarter override it with an integer and a
        // quarter with a floating number.
        switch (random() % 4) {
            case 0: {
                // From 0 to 8. An override replaces even an unknown count, so a processor of the
                // model with 0 slots gives a number here. An override of 0 makes s * e[0] zero,
                // and the division by it gives empty.
                const std::int64_t v = static_cast<std::int64_t>(random() % 9);
                slot_override = v;
                // Keeps the expected side in step with the override. The integer kind matters:
                // with s = 4, 100 cycles and 400 stalled slots, 400 / (4 * 100) is exactly 1 and
                // backend_bound_0 is integer 100.
                slots = integer(v);
                break;
            }
            case 1: {
                // From 0.0 to 8.0 in steps of one half, all of which a double holds exactly, so
                // the override itself adds no rounding.
                const double v = static_cast<double>(random() % 17) / 2.0;
                slot_override = v;
                // Floating even when the number is whole. An override of 4.0 makes s * e[0]
                // floating and with it the final cell: the example of 400 stalled slots in 100
                // cycles now gives floating 100.0, not integer 100.
                slots = floating(v);
                break;
            }
            default:
                break;
        }
        // Metrics that take no slot operand get an empty one, while their processors are still
        // given the override below. That checks in passing that they ignore it: if one did use it,
        // its result would differ from the transcription.
        const value_t expected = t.formula(operands, t.uses_slots ? slots : value_t{});
        // Takes the shortened row and the override directly; the model's own count was fixed when
        // the processor was created.
        const cell_value_t got = processors[model]->evaluate(used, slot_override);
        const std::string difference = mismatch(got, expected);
        if (!difference.empty()) {
            ++failures;
            std::string values;
            // Prints only the values the processor was shown, so a short row can be recognised by
            // its length in the message.
            for (std::size_t i = 0; i < length; ++i) {
                values += std::to_string(row[i]) + " ";
            }
            // Not fatal, so the loop goes on to further rows and several examples of the same
            // error can be compared. The slot figure in the message is the count of the model, not
            // the override of this row.
            ADD_FAILURE() << t.name << ": row [" << values << "] slots " << models[model].slot_count << ": "
                          << difference;
        }
    }
}

// Connects the table with the tests above: each TEST_P runs for each row, so adding a row to the
// table is enough to give a definition all of these checks. A definition without a row is not
// tested by them.
INSTANTIATE_TEST_SUITE_P(all, metric_definition_test, ::testing::ValuesIn(transcription()),
                         [](const ::testing::TestParamInfo<transcribed_t>& info) {
                             // Names each instance after its metric instead of a running number,
                             // as in all/metric_definition_test.record_fields/cpi_0, which also
                             // makes it possible to select one metric with a test filter.
                             return std::string(info.param.name);
                         });

// Pins the wording of a few descriptions character by character, line breaks and final full stops
// included. Changing one of these texts in its record means changing it here as well.
TEST(metric_definition_descriptions_test, texts_that_readers_rely_on) {
    // The text holds one line break, between its two sentences. The neighbouring string literals
    // are joined by the compiler, so the split in the source does not appear in the text.
    EXPECT_EQ(metric_bad_speculation_0_definition.description,
              "This metric is the percentage of total slots that executed operations and didn't retire due to a "
              "pipeline flush.\nThis indicates cycles that were utilized but inefficiently.");
    // This text ends without a full stop, while the one for instructions per cycle below has one.
    // The comparison is exact, so evening out the two would fail.
    EXPECT_EQ(metric_cpi_0_definition.description,
              "This metric measures the number of cycles per instructions retired");
    EXPECT_EQ(metric_ipc_0_definition.description,
              "This metric measures the number of instructions retired per cycle.");
    // Two metrics that read different events, 0x15D and 0x15C, are expected to carry the same
    // text. The check compares the records with each other and leaves the wording itself open, so
    // both have to be changed together.
    EXPECT_EQ(metric_iq_stall_mx_percentage_0_definition.description,
              metric_iq_stall_sx_percentage_1_definition.description);
    EXPECT_EQ(metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition.description,
              "This metric measures L2D cache prefetcher accuracy treating L1 hardware prefetches as demand requests");
    // The same text for two different formulas: the first divides by late plus refilled
    // prefetches, the second by refilled ones alone. With 30 hits, 10 late and 40 refills the
    // results are 40 / 50 = 0.8 and 40 / 40 = 1, so the text alone does not tell a reader which
    // variant is shown.
    EXPECT_EQ(metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_definition.description,
              metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition.description);
    // Two line breaks here, the first in the middle of a sentence, after "missed". A tool that
    // reflowed the description would be noticed by this check.
    EXPECT_EQ(metric_system_peer_cluster_cache_hit_ratio_0_definition.description,
              "This metric measures the ratio of peer cluster cache hits to the total memory accesses that missed\n"
              "in the private L2 cache of the core.\nThis metric indicates that the workload is memory bound "
              "obtaining data from peer cores in the compute cluster.");
    EXPECT_EQ(metric_l1d_cache_mpki_1_definition.description,
              "This metric measures the number of level 1 data cache accesses missed per thousand instructions "
              "executed.");
}

}  // namespace
}  // namespace corlith::analysis::metrics
