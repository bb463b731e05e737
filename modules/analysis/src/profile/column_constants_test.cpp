/*
 * Pins the texts, labels and column descriptions of the reasons 0 to 6, and the behaviour of
 * numbers beyond them. Expected values are written as literals, so renumbering a reason or
 * rewording a label fails here instead of passing along with the constants.
 */
#include "analysis/profile/column_constants.h"

#include <gtest/gtest.h>

#include <sstream>

#include "modules/analysis/src/profile/profile_test_support.h"

namespace corlith::analysis::profile {
namespace {

TEST(ContextSwitchReasons, TextFormLabelAndDescriptionOfEveryReason) {
    const struct {
        std::uint32_t value;
        const char* text;
        const char* label;
    } cases[] = {{0, "scheduled", "Scheduled"},   {1, "contention", "Contention"}, {2, "wait_io", "Wait on IO"},
                 {3, "wait_event", "Wait on Event"}, {4, "stopped", "Stopped"},     {5, "exited", "Exited"},
                 {6, "idle", "Idle"}};
    for (const auto& c : cases) {
        // Casting from the number ties each text to its numeric value: 2 has to stream as wait_io
        // and carry the label "Wait on IO".
        const auto reason = static_cast<context_switch_reason_t>(c.value);
        std::ostringstream out;
        out << reason;
        EXPECT_EQ(out.str(), c.text);
        const reason_column_description_t column = describe_reason_column(reason);
        EXPECT_EQ(column.name, "Off-CPU");
        EXPECT_EQ(column.label, c.label);
        EXPECT_EQ(column.description,
                  std::string("Cumulative time (nanoseconds) that the process was not running on the CPU due to ") +
                      c.text);
        EXPECT_EQ(column.kind, 0U);
        EXPECT_FALSE(column.flag);
    }
}

TEST(ContextSwitchReasons, WaitOnIoAsTheReportShowsIt) {
    const auto column = describe_reason_column(context_switch_reason_t::wait_io);
    EXPECT_EQ(column.label, "Wait on IO");
    EXPECT_EQ(column.description,
              "Cumulative time (nanoseconds) that the process was not running on the CPU due to wait_io");
}

TEST(ContextSwitchReasons, UnknownValuesPrintButHaveNoColumn) {
    EXPECT_EQ(to_string(static_cast<context_switch_reason_t>(9)), "context_switch_reason_t(9)");
    EXPECT_EQ(to_string(static_cast<context_switch_reason_t>(7)), "context_switch_reason_t(7)");
    EXPECT_FALSE(context_switch_reason_name(static_cast<context_switch_reason_t>(7)));
    // 7 is the first number past the last reason; 0xFFFFFFFF shows that the largest 32-bit number
    // is refused as well and is not taken for a negative index.
    for (const std::uint32_t value : {7U, 8U, 0xFFFFFFFFU}) {
        EXPECT_EQ(test::assertion_text([&] { (void)describe_reason_column(static_cast<context_switch_reason_t>(value)); }),
                  "Invalid context switch reason");
    }
}

}  // namespace
}  // namespace corlith::analysis::profile
