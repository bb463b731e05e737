/*
 * Pins how numbers are read from labels, how tasks fall into groups and which task supplies a
 * legend entry. The task() helper fills just the fields these functions read, with mode 0 and no
 * legend text unless given.
 */
#include "accelerator-stats/stats_report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nxstats {
namespace {

TaskRecord task(std::string name, std::string label, std::uint8_t mode = 0, std::string legend = "") {
    TaskRecord t;
    t.name = std::move(name);
    t.label = std::move(label);
    t.mode = mode;
    t.legend = std::move(legend);
    return t;
}

TEST(LabelNumber, ReadsTheDigitsRightAfterTheFirstKey) {
    struct Case {
        const char* label;
        const char* key;
        std::uint32_t expected;
    };
    // Reading stops at the first character that is no digit, so "007x" gives 7. The key must match
    // in case, and digits must follow it directly: a space already means no number. 4294967295 is
    // the largest number accepted.
    const Case cases[] = {
        {"batch:3", "batch:", 3},
        {"op task:1 batch:12", "batch:", 12},
        {"op task:1 batch:12", "task:", 1},
        {"batch:007x", "batch:", 7},
        {"batch:4294967295", "batch:", 4294967295U},
        {"batch:x batch:5", "batch:", noLabelNumber},  // only the first occurrence counts
        {"batch: 5", "batch:", noLabelNumber},
        {"batch:", "batch:", noLabelNumber},
        {"nothing here", "task:", noLabelNumber},
        {"", "batch:", noLabelNumber},
        {"Batch:5", "batch:", noLabelNumber},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(labelNumber(c.label, c.key), c.expected);
    }
}

TEST(LabelNumber, NumbersPast32BitsAreOutOfRange) {
    // The first number is one past the 32-bit limit. The second would not fit into 64 bits either,
    // so it shows that the limit is checked while the digits are read.
    for (const char* label : {"batch:4294967296", "batch:99999999999999999999999"}) {
        SCOPED_TRACE(label);
        try {
            (void)labelNumber(label, "batch:");
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "stoul argument out of range");
        }
    }
}

TEST(GroupTasks, GroupsByModeBatchAndTaskInOrderOfFirstOccurrence) {
    StatsReport report;
    // The order of the two keys within a label does not matter, and neither does the text between
    // them, so "c" and "f" join the group of "a".
    report.tasks = {
        task("a", "batch:3 task:1"),      // group 0
        task("b", "x"),                   // group 1: no numbers
        task("c", "task:1 and batch:3"),  // group 0 again
        task("d", "batch:3 task:1", 1),   // group 2: other mode
        task("e", "batch:x task:2"),      // group 3
        task("f", "batch:3task:1"),       // group 0
    };
    const std::vector<TaskGroup> groups = groupTasks(report);
    ASSERT_EQ(groups.size(), 4U);
    EXPECT_EQ(groups[0].batch, 3U);
    EXPECT_EQ(groups[0].task, 1U);
    EXPECT_EQ(groups[0].mode, 0);
    ASSERT_EQ(groups[0].tasks.size(), 3U);
    // Comparing addresses shows that the groups refer to the report's own records and not to
    // copies.
    EXPECT_EQ(groups[0].tasks[0], &report.tasks[0]);
    EXPECT_EQ(groups[0].tasks[1], &report.tasks[2]);
    EXPECT_EQ(groups[0].tasks[2], &report.tasks[5]);
    EXPECT_EQ(groups[1].batch, noLabelNumber);
    EXPECT_EQ(groups[1].task, noLabelNumber);
    EXPECT_EQ(groups[2].mode, 1);
    EXPECT_EQ(groups[2].tasks.at(0)->name, "d");
    // This is noLabelNumber written out, since "batch:x" has no digits. The task number 2 still
    // keeps "e" apart from "b", which has neither number.
    EXPECT_EQ(groups[3].batch, 4294967295U);
    EXPECT_EQ(groups[3].task, 2U);
}

TEST(BuildLegend, TheFirstTaskOfANameWithALegendTextGivesItsEntry) {
    StatsReport report;
    report.tasks = {
        task("conv", "", 0, ""),             // no legend text: nothing
        task("conv", "", 0, "convolution"),  // first legend for conv
        task("pool", "", 0, "pooling"),
        task("conv", "", 0, "other text"),   // conv already has its entry
        task("", "", 0, "nameless"),         // no name: nothing
    };
    // Entries come in the order in which names first bring a legend text, so "conv" stands before
    // "pool".
    const std::vector<LegendEntry> legend = buildLegend(report);
    ASSERT_EQ(legend.size(), 2U);
    EXPECT_EQ(legend[0].name, "conv");
    EXPECT_EQ(legend[0].text, "convolution");
    EXPECT_EQ(legend[1].name, "pool");
    EXPECT_EQ(legend[1].text, "pooling");
}

}  // namespace
}  // namespace nxstats
