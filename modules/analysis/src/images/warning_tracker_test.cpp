/*
 * Checks that the tracker stores equal warnings once, sorts them by severity, category, title and
 * description, and loses none when two threads add at once. The tests read the set without taking
 * the mutex, so the adding threads have to be joined before that.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "analysis/images/warning_tracker.h"

namespace corlith::analysis::images {
namespace {

TEST(warning_tracker, duplicates_are_kept_once_and_strings_are_moved) {
    warning_tracker_t tracker;
    std::string title = "Program Image Processing";
    std::string description = "no symbols";
    add_warning(tracker, std::move(title), std::move(description), warning_severity_t::medium,
                warning_category_t::elf_dwarf);
    EXPECT_TRUE(title.empty());
    EXPECT_TRUE(description.empty());
    // Equal to the first in all four fields, so the set stays at one entry.
    add_warning(tracker, "Program Image Processing", "no symbols", warning_severity_t::medium,
                warning_category_t::elf_dwarf);
    ASSERT_EQ(tracker.warnings.size(), 1U);
    EXPECT_EQ(tracker.warnings.begin()->category, warning_category_t::elf_dwarf);
    EXPECT_EQ(tracker.warnings.begin()->severity, warning_severity_t::medium);
}

TEST(warning_tracker, order_is_severity_category_title_description) {
    warning_tracker_t tracker;
    add_warning(tracker, "a", "z", warning_severity_t::medium, warning_category_t::incompatible_chart);
    add_warning(tracker, "z", "b", warning_severity_t::low, warning_category_t::gpulayers_timeline);
    add_warning(tracker, "z", "a", warning_severity_t::low, warning_category_t::gpulayers_timeline);
    // std::string compares bytes as unsigned, so 0xC3 sorts after 'z'. By title this warning would
    // come last of the low ones; its category puts it first.
    add_warning(tracker, "\xC3", "a", warning_severity_t::low, warning_category_t::elf_dwarf);
    std::vector<std::string> order;
    for (const auto& w : tracker.warnings) {
        order.push_back(w.title + w.description);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"\xC3" "a", "za", "zb", "az"}));
}

TEST(warning_tracker, concurrent_adds_lose_nothing) {
    warning_tracker_t tracker;
    const auto producer = [&](int thread) {
        for (int i = 0; i < 10000; ++i) {
            add_warning(tracker, "t" + std::to_string(thread), std::to_string(i), warning_severity_t::low,
                        warning_category_t::elf_dwarf);
        }
    };
    std::thread a(producer, 1);
    std::thread b(producer, 2);
    a.join();
    b.join();
    // The titles t1 and t2 with the numbers 0 to 9999 make 2 * 10000 distinct warnings, so a
    // smaller set would mean a lost insert.
    EXPECT_EQ(tracker.warnings.size(), 20000U);
}

}  // namespace
}  // namespace corlith::analysis::images
