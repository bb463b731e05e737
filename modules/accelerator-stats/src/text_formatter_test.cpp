#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "accelerator-stats/stats_report.h"

namespace nxstats {
namespace {

StatEntry stat(std::string name, std::uint64_t sum, std::uint64_t avg, std::uint64_t min, std::uint64_t max,
               std::string text = "") {
    return {std::move(name), std::move(text), sum, avg, min, max};
}

TaskRecord task(std::string name, std::string label, std::uint64_t cycles, std::string legend = "",
                std::string text = "", std::uint8_t mode = 0) {
    TaskRecord t;
    t.name = std::move(name);
    t.label = std::move(label);
    t.cycles = cycles;
    t.legend = std::move(legend);
    t.text = std::move(text);
    t.detail = "never printed";
    t.mode = mode;
    return t;
}

/// Every section, with the entries each one skips or stops at.
StatsReport fullReport() {
    StatsReport r;
    r.tasks = {
        task("conv", "batch:0 task:0", 1500, "convolution", "first"),
        task("pool", "batch:0 task:0", 20, "pooling"),
        task("conv", "task:1 batch:0", 123456789),
    };
    r.mode0.nx_tasks = 2;
    r.mode0.total_tasks = 3;
    r.mode0.by_sub_op = {
        {{stat("cycles", 1234567, 617283, 1, 1234566, "per task")}, "conv2d", 1, 2, 1, 2},
        {{}, "empty", 1, 3, 0, 0},  // ends the listing
        {{}, "after", 1, 4, 5, 5},
    };
    r.mode1.by_op = {
        {{}, "skipped", 7, 0, 0},
        {{stat("a", 1, 1, 1, 1)}, "matmul", 8, 1, 1},
    };
    r.batches = {
        {{stat("longer_stat_name", 5, 2, 0, 3)}, BatchOperatorDetails{{"api"}, {"tosa"}, "b0", 1}, 0, 3, 0},
        {{}, std::nullopt, 1, 0, 1},  // nothing to show
        {{}, std::nullopt, 2, 1, 9},
    };
    return r;
}

const char* const fullReportText = R"(Legend:
  conv    : convolution
  pool    : pooling

Summary:
  mode=mode0
  nx_tasks=2
  total_tasks=3

  Sub-Operator #1:2 Summary:
    nx_tasks=1
    total_tasks=2
    label=conv2d
    stats:
      cycles  : sum=1234567  avg= 617283  min=      1  max=1234566   # per task

Summary:
  mode=mode1
  nx_tasks=0
  total_tasks=0

  Operator #8 Summary:
    nx_tasks=1
    total_tasks=1
    label=matmul
    stats:
      a       : sum=     1  avg=     1  min=     1  max=     1

Batch #0 Summary:
  mode=mode0
  total_tasks=3
  op_uid=1
  batch_label=b0
  stats:
    longer_stat_name: sum=     5  avg=     2  min=     0  max=     3

Batch #2 Summary:
  mode=unknown
  total_tasks=1

Batch #0: Task #0
OffsetBits  Name                    Cycles    
0     31:0  conv                    1500         # first
1     31:0  pool                    20        

Batch #0: Task #1
OffsetBits  Name                    Cycles    
0     31:0  conv                    123456789 
)";

TEST(TextFormatter, WritesEverySectionInOrder) {
    EXPECT_EQ(TextFormatter().format(fullReport(), listTasks), fullReportText);
}

TEST(TextFormatter, WritesTheTaskListingOnlyWithOptionBit0) {
    const std::string full = fullReportText;
    const std::string withoutListing = full.substr(0, full.find("Batch #0: Task #0"));
    EXPECT_EQ(TextFormatter().format(fullReport(), 0), withoutListing);
    EXPECT_EQ(TextFormatter().format(fullReport(), 2), withoutListing);
}

TEST(TextFormatter, AReportWithNothingToShowSaysSo) {
    const std::string none = "The report contains no valid task data\n";
    EXPECT_EQ(TextFormatter().format(StatsReport{}, listTasks), none);

    // One batch only: the batch section needs two.
    StatsReport oneBatch;
    oneBatch.batches = {{{stat("x", 1, 1, 1, 1)}, std::nullopt, 4, 9, 0}};
    EXPECT_EQ(TextFormatter().format(oneBatch, listTasks), none);

    // Empty batches and zero-count summaries with empty lists.
    StatsReport emptyBatches;
    emptyBatches.batches = {{{}, std::nullopt, 1, 0, 0}, {{}, std::nullopt, 2, 0, 1}};
    EXPECT_EQ(TextFormatter().format(emptyBatches, 0), none);
}

TEST(TextFormatter, StatisticsWidthsFollowTheLongestNameAndNumber) {
    StatsReport r;
    r.mode1.total_tasks = 1;
    r.mode1.global_stats = {stat("s", 99999, 0, 5, 12), stat("t", 1, 2, 3, 4, "note")};
    EXPECT_EQ(TextFormatter().format(r, 0),
              "Summary:\n"
              "  mode=mode1\n"
              "  nx_tasks=0\n"
              "  total_tasks=1\n"
              "  stats:\n"
              "    s       : sum= 99999  avg=     0  min=     5  max=    12\n"
              "    t       : sum=     1  avg=     2  min=     3  max=     4   # note\n"
              "\n");
    r.mode1.global_stats[1].max = 1234567;
    r.mode1.global_stats[0].name = "ninechars";
    EXPECT_EQ(TextFormatter().format(r, 0),
              "Summary:\n"
              "  mode=mode1\n"
              "  nx_tasks=0\n"
              "  total_tasks=1\n"
              "  stats:\n"
              "    ninechars: sum=  99999  avg=      0  min=      5  max=     12\n"
              "    t        : sum=      1  avg=      2  min=      3  max=1234567   # note\n"
              "\n");
}

TEST(TextFormatter, Mode0SummaryOfAnEmptySubOperatorListAndSummariesWithOnlyLists) {
    StatsReport r;
    r.mode0.by_sub_op = {{{}, "none", 3, 4, 0, 0}};
    // The list is not empty, so the summary is written; its first entry ends
    // the sub-operator listing at once.
    EXPECT_EQ(TextFormatter().format(r, 0),
              "Summary:\n"
              "  mode=mode0\n"
              "  nx_tasks=0\n"
              "  total_tasks=0\n"
              "\n");
}

TEST(TextFormatter, LegendNamesArePaddedToTheLongestButAtLeast8) {
    StatsReport r;
    r.tasks = {task("fully_connected", "", 1, "fc layer"), task("add", "", 1, "addition")};
    EXPECT_EQ(TextFormatter().format(r, 0),
              "Legend:\n"
              "  fully_connected: fc layer\n"
              "  add            : addition\n"
              "\n");
}

TEST(TextFormatter, TaskListingTitlesAndColumnWidths) {
    StatsReport r;
    r.tasks = {task("a_name_longer_than_twenty_four", "no numbers", 7),
               task("b", "batch:2 task:9", 0, "", "", 1)};
    EXPECT_EQ(TextFormatter().format(r, listTasks),
              "Batch #4294967295: Task #4294967295\n"
              "OffsetBits  Name                    Cycles  \n"
              "0     31:0  a_name_longer_than_twenty_four7       \n"
              "\n"
              "Batch #2: Task #9\n"
              "OffsetBits  Name                    Cycles  \n"
              "0     31:0  b                       0       \n");
}

TEST(TextFormatter, ALabelNumberPast32BitsEndsTheFormatting) {
    StatsReport r;
    r.tasks = {task("a", "batch:4294967296", 1)};
    EXPECT_THROW((void)TextFormatter().format(r, listTasks), std::out_of_range);
    EXPECT_NO_THROW((void)TextFormatter().format(r, 0));
}

}  // namespace
}  // namespace nxstats
