/*
 * Prints the command-line help as two columns, option syntax on the left and its description
 * wrapped on the right. The text lives in one static table of sections, built on the first call
 * and shared by later ones. write_usage walks that table in order, pads each syntax to the
 * description column and has wrap cut the description to the space that is left. Order and wording
 * on screen therefore come from the table, while the layout comes from the two constants and the
 * printing loop.
 */
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/options.h"

namespace corlith {

namespace {

// Zero-based column where descriptions start, so an option and its two-blank indent have columns 0
// to 39, the last of them blank.
constexpr std::size_t description_column = 40;
// Upper limit for a whole output line, which leaves 92 - 40 = 52 characters for each piece of
// description.
constexpr std::size_t line_width = 92;

// Holds views only and owns no text. The table fills them from string literals, which live as long
// as the program; a view of a temporary string would dangle.
struct usage_entry_t {
    std::string_view syntax;
    std::string_view description;
};

// The heading carries its own single leading blank, whereas entry syntaxes are stored without
// indent because write_usage adds two blanks.
struct usage_section_t {
    std::string_view heading;
    std::vector<usage_entry_t> entries;
};

const std::vector<usage_section_t>& usage_sections() {
    // A function-local static is built once, on first use, and its initialization is thread-safe,
    // so the returned reference stays valid for later calls. Sections and entries are printed in
    // exactly this order.
    static const std::vector<usage_section_t> sections = {
        {" Output control:",
         {
             {"--print-results", "Print the analysis results to the console."},
             {"-o|--output <path>/--no-output",
              "Enable or disable CSV output. <path> is the directory the CSV files are written to. "
              "Default is the current directory unless --no-output is given."},
             {"--[no-]use-inlines",
              "Attribute samples to the inlined function instead of the function it was inlined into. "
              "Default is --no-use-inlines."},
             {"--[no-]analyze-all-symbols",
              "Analyze all symbols, including those without samples. Default is --analyze-all-symbols."},
             {"--[no-]all-images",
              "Use all image files found in the capture's images directory, or only those named in the "
              "capture's session description. Default is --all-images."},
             {"--[no-]all-jitdumps",
              "Use all jitdump files found in the capture, or only those named in the capture's session "
              "description. Default is --all-jitdumps."},
             {"--bottom-up", "Call paths start at the leaf function instead of the root."},
             {"--no-filter-callpaths", "Keep the early start-up entries above \"main\" in call paths."},
             {"--[no-]filter-kernel-addresses",
              "Drop kernel frames from the top of a stack down to the first user-space frame, unless the "
              "whole stack is in the kernel. Default is on for application profiles and off for "
              "system-wide profiles."},
             {"--no-backtrace", "Skip periodic, EBS and metric samples."},
             {"--no-spe", "Skip SPE samples."},
             {"--no-cam", "Skip CAM analysis."},
             {"--no-report", "Skip all report types."},
             {"--disassemble",
              "Write the disassembly of every image and symbol with samples, one file per image and "
              "sample source."},
             {"--annotate-source", "Write the results per source line."},
             {"--[no-]-output-total-columns", "Include the cumulative total columns in call-path outputs."},
             {"--[no-]-output-self-columns", "Include the self-value columns in call-path outputs."},
         }},
        {" Filtering and Grouping:",
         {
             {"--pid <pid|name-regex>",
              "Select processes by id or by a regular expression over their names. A leading \"!\" excludes "
              "the process id instead. May be given more than once."},
             {"--tid <tid|name-regex>",
              "Select threads by id or by a regular expression over their names. A leading \"!\" excludes "
              "the thread id instead. May be given more than once."},
             {"--core <id|name-regex>",
              "Select cores by number or by a regular expression over their names. A leading \"!\" excludes "
              "the core instead. May be given more than once."},
             {"--between <[from]-[to]>",
              "Only use samples between the two times, in nanoseconds from the start of the capture. "
              "Either end may be left out."},
             {"--bin-durations <ns[,ns...]>",
              "Write binned timeline Parquet tables for the given bin durations in nanoseconds; 0 writes "
              "the unbinned counters."},
             {"--export-cam-parquet", "Write the CAM analysis as Parquet files."},
             {"--group-by <group-1[,group-n]>",
              "Group the results by core, process, thread or none, as a comma-separated list. Default is "
              "by thread."},
             {"--include-child-processes", "With --pid, also select the child processes of the selected processes."},
         }},
        {" Other options:",
         {
             {"--list-images", "List the executable images and jitdump files that the samples use."},
             {"--output-list-images <file>", "Write the list of images and jitdump files to a JSON file."},
             {"--search-images <path>",
              "Search this directory and its subdirectories for program images. May be given more than once."},
             {"--search-jitdumps <path>",
              "Search this directory (top level only) for jitdump files. May be given more than once."},
             {"-h|--help", "Print this help page and exit."},
         }},
        {" Troubleshooting options:",
         {
             {"--metric-nesting-threshold <n>",
              "Threshold for filtering metric samples taken in nested functions. Default is 1."},
             {"--clean", "Delete the existing analysis data of the capture first."},
             {"--serialize", "Do not post-process the capture and its images in parallel."},
             {"-j|--num-threads <n>", "Size of the thread pool; 0 means one thread per processor."},
             {"--all-columns", "Include columns that are zero throughout and the raw PMU counter columns."},
             {"--include-empty-columns", "Include requested columns that were not collected."},
             {"--include-raw-counter", "Include the raw PMU counter columns in the CSV output."},
             {"--no-clamped-percentages", "Show percentages without clamping them to 0-100."},
             {"--verbose", "Log debug information."},
         }},
    };
    return sections;
}

/// Splits a description into lines that fit beside the syntax column.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    // Greedy wrapping: words are added to the current line until the next one would not fit. An
    // empty text gives an empty vector, not one empty line.
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        // The last word has no blank after it, so it runs to the end of the text.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view word = text.substr(start, end - start);
        // The 1 is the blank that would join the word to the line. With width 7, "aaa bbb cc"
        // gives "aaa bbb" (3 + 1 + 3 = 7 still fits) and then "cc" (7 + 1 + 2 = 10 does not). The
        // empty-line check lets a word longer than the width stand on a line of its own, uncut and
        // over the limit, without an empty line before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is appended.
            line.clear();
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
        // Skips the one blank that was found. After the last word this is one past the text size,
        // which ends the loop.
        start = end + 1;
    }
    // The loop stores a line only when the next word overflows it, so the final line is still held
    // here.
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

// Begins with an empty line and ends each line with a plain newline; nothing here flushes the
// stream.
void write_usage(std::ostream& out) {
    out << '\n' << "Usage: cr-analyze [Options] JUBREL Directory(ies)...\n" << "Options:\n";
    const std::vector<usage_section_t>& sections = usage_sections();
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const usage_section_t& section = sections[index];
        // The test is on position, not on the heading, so inserting or moving a section changes
        // which one gets the gap.
        if (index == 1) {
            out << '\n';  // only the second heading is set apart
        }
        out << section.heading << '\n';
        for (const usage_entry_t& entry : section.entries) {
            std::string head = "  " + std::string(entry.syntax);
            // Pads to 40 characters but keeps at least one blank after the syntax. "--clean" with
            // its indent is 9 long and gets 31 blanks; a syntax of 38 characters would make the
            // head 41 long and push its first description line one column right.
            head.resize(std::max(head.size() + 1, description_column), ' ');
            const std::vector<std::string> lines = wrap(entry.description, line_width - description_column);
            // The syntax is printed together with the first description line, so an entry with an
            // empty description would not appear at all. Later lines get 40 blanks in its place.
            for (std::size_t i = 0; i < lines.size(); ++i) {
                out << (i == 0 ? head : std::string(description_column, ' ')) << lines[i] << '\n';
            }
        }
    }
}

}  // namespace corlith
