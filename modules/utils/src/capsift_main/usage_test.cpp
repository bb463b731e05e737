/*
 * Checks the printed help as text: header and headings, column layout, and the exact list of
 * options. The tests go through write_usage alone, mostly by way of a helper that splits its
 * output into lines, and tell line kinds apart by their leading blanks: one for a heading, two for
 * an option, forty for a continuation. Widths and columns are repeated here as literals, so a
 * change to the layout constants has to be made here too.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "utils/options.h"

namespace corlith {
namespace {

std::vector<std::string> usage_lines() {
    std::ostringstream out;
    write_usage(out);
    const std::string text = out.str();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline drops the newlines, and the final one does not produce an extra empty line.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Usage, HeaderAndSections) {
    const std::vector<std::string> lines = usage_lines();
    // Stops the test here if the output is too short for the fixed indexes below.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Usage: cr-analyze [Options] JUBREL Directory(ies)...");
    EXPECT_EQ(lines[2], "Options:");
    EXPECT_EQ(lines[3], " Output control:");

    std::vector<std::string> headings;
    std::vector<std::size_t> blank_lines;
    // Starts at the first heading, so the empty line that opens the output is not counted as a
    // gap.
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            blank_lines.push_back(i);
        } else if (lines[i][0] == ' ' && lines[i][1] != ' ') {
            headings.push_back(lines[i]);
        }
    }
    EXPECT_EQ(headings, (std::vector<std::string>{" Output control:", " Filtering and Grouping:", " Other options:",
                                                  " Troubleshooting options:"}));
    // One empty line, right before the second heading.
    ASSERT_EQ(blank_lines.size(), 1U);
    EXPECT_EQ(lines[blank_lines[0] + 1], " Filtering and Grouping:");
}

TEST(Usage, WidthAndAlignment) {
    for (const std::string& line : usage_lines()) {
        EXPECT_LE(line.size(), 92U) << line;
        // The size check comes first so that both index reads stay within the line.
        if (line.size() < 2 || line[0] != ' ' || line[1] != ' ') {
            continue;  // headings and the header block
        }
        // Must be fatal, because the next checks read columns 39 and 40.
        ASSERT_GT(line.size(), 40U) << line;
        // Together these two checks pin the description to column 40, which limits a syntax to 37
        // characters: 2 + 37 = 39 leaves just one blank.
        EXPECT_EQ(line[39], ' ') << line;
        EXPECT_NE(line[40], ' ') << line;
        if (line[2] == ' ') {
            // A continuation line: exactly 40 blanks, then text.
            EXPECT_EQ(line.find_first_not_of(' '), 40U) << line;
        } else {
            EXPECT_NE(line[2], ' ') << line;
        }
    }
}

TEST(Usage, ListsTheOptionsInOrderAndLeavesTheHiddenOnesOut) {
    std::vector<std::string> syntaxes;
    for (const std::string& line : usage_lines()) {
        // A non-blank at column 2 marks an entry's first line, so a wrapped description does not
        // add its option twice.
        if (line.size() > 40 && line.starts_with("  ") && line[2] != ' ') {
            // Columns 2 to 39 hold the syntax and its padding. For "--clean" the last non-blank is
            // at 6, so 7 characters are kept.
            const std::string head = line.substr(2, 38);
            syntaxes.push_back(head.substr(0, head.find_last_not_of(' ') + 1));
        }
    }
    const std::vector<std::string> expected = {
        "--print-results", "-o|--output <path>/--no-output", "--[no-]use-inlines", "--[no-]analyze-all-symbols",
        "--[no-]all-images", "--[no-]all-jitdumps", "--bottom-up", "--no-filter-callpaths",
        "--[no-]filter-kernel-addresses", "--no-backtrace", "--no-spe", "--no-cam", "--no-report", "--disassemble",
        "--annotate-source", "--[no-]-output-total-columns", "--[no-]-output-self-columns",
        "--pid <pid|name-regex>", "--tid <tid|name-regex>", "--core <id|name-regex>", "--between <[from]-[to]>",
        "--bin-durations <ns[,ns...]>", "--export-cam-parquet", "--group-by <group-1[,group-n]>",
        "--include-child-processes", "--list-images", "--output-list-images <file>", "--search-images <path>",
        "--search-jitdumps <path>", "-h|--help", "--metric-nesting-threshold <n>", "--clean", "--serialize",
        "-j|--num-threads <n>", "--all-columns", "--include-empty-columns", "--include-raw-counter",
        "--no-clamped-percentages", "--verbose"};
    // Comparing whole vectors catches a missing, added, renamed or reordered option alike.
    EXPECT_EQ(syntaxes, expected);

    std::ostringstream out;
    write_usage(out);
    for (const char* hidden : {"--no-clean", "--clean-report", "--no-serialize", "--upid", "--utid",
                               "--collect-images", "--collect-jitdumps", "--quarv-export"}) {
        // The trailing blank matches the padding after a syntax, so a longer option that merely
        // begins with a hidden name does not count as a hit.
        EXPECT_EQ(out.str().find(std::string(hidden) + " "), std::string::npos) << hidden;
    }
}

}  // namespace
}  // namespace corlith
