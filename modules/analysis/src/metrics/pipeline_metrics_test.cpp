// The pipeline and stall metrics on hand-worked rows: the kind and value of
// each result, and event naming where one event name has two numbers.

#include "analysis/metrics/pipeline_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/metrics/metric_processor.h"
#include "metric_test_support.h"
#include "worked_row_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::cell_value_t;
using report::number_variant_t;
using testing::capture_t;
using testing::describe;

// The numbers are repeated because the event constants of the metrics are local to their own
// translation unit. A renumbered event has to change in both places.
constexpr std::uint64_t cycles = testing::cpu_cycles;
constexpr std::uint64_t inst_spec = 0x1B;
constexpr std::uint64_t pc_write_spec = 0x76;
constexpr std::uint64_t isb_spec = 0x7C;
constexpr std::uint64_t rename_frf = 0x158;
constexpr std::uint64_t rename_grf = 0x159;
constexpr std::uint64_t rename_vrf = 0x15A;
constexpr std::uint64_t stall_backend_mcq = 0x160;
constexpr std::uint64_t rename_pdrf = 0x399;
constexpr std::uint64_t imp_op_lsu_issue = 0x3003;
constexpr std::uint64_t stall_backend_cpubound = 0x816A;
constexpr std::uint64_t stall_backend_rename = 0x816D;

// Covers the events that the rows below count. 0x170 is listed beside rename_pdrf so that both
// events sharing that name are present in the capture.
const std::vector<std::uint64_t> all_events{cycles,
                                            inst_spec,
                                            pc_write_spec,
                                            isb_spec,
                                            rename_frf,
                                            rename_grf,
                                            rename_vrf,
                                            stall_backend_mcq,
                                            0x170,
                                            rename_pdrf,
                                            imp_op_lsu_issue,
                                            stall_backend_cpubound,
                                            stall_backend_rename};

// Holds no state; it only gives the parameterised test its row type.
class pipeline_worked_row_test : public ::testing::TestWithParam<testing::worked_row_t> {};

// The expected text names the kind as well as the value, so a right number in the wrong cell type
// also fails.
TEST_P(pipeline_worked_row_test, gives_the_worked_kind_and_value) {
    testing::expect_worked_row(all_events, GetParam());
}

// A quotient that comes out whole is expected as an integer: 200 / 100 is 2, and 6 / 6 scaled is
// 100. One with a fraction stays floating even if scaling makes it whole, so 6 / 24 x 100 is
// "double 25". Expected doubles divide first and scale afterwards, because the other order can
// round differently. The last row leaves out the denominator count and expects an empty cell.
const testing::worked_row_t worked_rows[] = {
    {"lsu_fraction",
     &metric_lsu_port_utilization_0_definition,
     {{imp_op_lsu_issue, 4806}, {cycles, 96138}},
     testing::double_text(4806.0 / 96138.0)},
    {"lsu_whole", &metric_lsu_port_utilization_0_definition, {{imp_op_lsu_issue, 200}, {cycles, 100}}, "integer 2"},
    {"flags_of_four_sums",
     &metric_rename_stall_flags_ratio_0_definition,
     {{rename_pdrf, 6}, {rename_grf, 6}, {rename_frf, 6}, {rename_vrf, 6}},
     "double 25"},
    {"flags_of_rename",
     &metric_rename_stall_flags_ratio_1_definition,
     {{rename_frf, 6}, {stall_backend_rename, 6}},
     "integer 100"},
    {"branch_negative",
     &metric_branch_percentage_1_definition,
     {{pc_write_spec, 53990}, {inst_spec, 55304}, {isb_spec, 88129}},
     testing::double_text((static_cast<double>(53990 - 88129) / 55304.0) * 100)},
    {"mcq_above_100",
     &metric_mcq_stall_percentage_0_definition,
     {{stall_backend_mcq, 70157}, {stall_backend_cpubound, 30057}},
     testing::double_text((70157.0 / 30057.0) * 100)},
    {"mcq_no_base", &metric_mcq_stall_percentage_0_definition, {{stall_backend_mcq, 5}}, "empty"},
};

// The last argument supplies the test names, which googletest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rows, pipeline_worked_row_test, ::testing::ValuesIn(worked_rows), testing::worked_row_name);

// Checks two of the rows against literal numbers, since the table computes its expected doubles
// with the same formula and would follow a mistake in it.
TEST(pipeline_metrics_test, worked_values_read_as_stated) {
    const capture_t capture(all_events);
    const auto branch = capture.make(metric_branch_percentage_1_definition);
    // Stops the test on a null processor, which the next statement would dereference.
    ASSERT_NE(branch, nullptr);
    const cell_value_t value =
        branch->evaluate(capture.row({{pc_write_spec, 53990}, {inst_spec, 55304}, {isb_spec, 88129}}), {});
    // The kind is asserted before get<double>, as a result can also be an integer or empty.
    ASSERT_EQ(value.get_type(), cell_value_t::type_t::floating);
    // The subtraction has to come out signed: 53990 - 88129 is -34139, whereas wrapped unsigned
    // arithmetic would give a huge positive value.
    EXPECT_NEAR(value.get<double>(), -61.73, 0.01);
    const auto mcq = capture.make(metric_mcq_stall_percentage_0_definition);
    ASSERT_NE(mcq, nullptr);
    const cell_value_t share =
        mcq->evaluate(capture.row({{stall_backend_mcq, 70157}, {stall_backend_cpubound, 30057}}), {});
    ASSERT_EQ(share.get_type(), cell_value_t::type_t::floating);
    EXPECT_NEAR(share.get<double>(), 233.41, 0.01);
}

// Lookup is limited to the events a definition lists. Each predicate ratio names its own PDRF
// number and returns an empty name for the other variant's.
TEST(pipeline_metrics_test, event_naming) {
    EXPECT_EQ(metric_vpu_port_utilization_0_definition.event_name(0x11), "CPU_CYCLES");
    EXPECT_EQ(metric_vpu_port_utilization_0_definition.event_name(0x3002), "IMP_OP_VPU_ISSUE");
    EXPECT_TRUE(metric_rename_stall_pred_ratio_1_definition.event_name(0x399).empty());
    EXPECT_EQ(metric_rename_stall_pred_ratio_1_definition.event_name(0x170), "IMP_STALL_BACKEND_RENAME_PDRF");
    EXPECT_EQ(metric_rename_stall_pred_ratio_0_definition.event_name(0x399), "IMP_STALL_BACKEND_RENAME_PDRF");
    EXPECT_TRUE(metric_rename_stall_pred_ratio_0_definition.event_name(0x170).empty());
}

TEST(pipeline_metrics_test, descriptions_that_readers_rely_on) {
    // The literals are split at other points than in the definition, but the joined text must
    // match character for character, line break included.
    EXPECT_EQ(metric_backend_cme_busy_arb_bound_0_definition.description,
              "This metric is the percentage of total cycles stalled in the backend because a CME unit is busy. "
              "The\ninstruction cannot be sent to the CME unit because it is waiting for arbitration.");
    // Both vector variants must read the same to users, although they divide by different things.
    EXPECT_EQ(metric_rename_stall_vec_ratio_0_definition.description,
              metric_rename_stall_vec_ratio_1_definition.description);
    EXPECT_EQ(metric_nonsve_fp_ops_per_cycle_0_definition.unit, "operations");
}

}  // namespace
}  // namespace corlith::analysis::metrics
