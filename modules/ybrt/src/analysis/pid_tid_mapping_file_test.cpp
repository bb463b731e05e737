/*
 * Runs the reader on small written files and on the output of the real ps command. Each text is
 * written to a temporary file and read back, and the resulting map and warnings are put in a fixed
 * order before they are compared. The fixed cases cover headers, name widths, trimming and bad
 * lines; the ps test parses the same text a second time by simpler means and compares line by
 * line.
 */
#include "ybrt/analysis/pid_tid_mapping_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/filesystem_utils.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;
using entries_t = std::map<std::uint64_t, std::pair<std::uint64_t, std::string>>;

// Gives an ordered map of plain pairs, so the comparison depends neither on the order of the
// reader's map nor on its entry type.
entries_t sorted(const pid_tid_map_t& map) {
    entries_t result;
    for (const auto& [tid, entry] : map) {
        result.emplace(tid, std::pair{entry.process_id, entry.name});
    }
    return result;
}

// Checks the title, severity and category that all these warnings share on the way, so the cases
// need to list only the descriptions.
std::vector<std::string> descriptions(const analysis::images::warning_tracker_t& warnings) {
    std::vector<std::string> result;
    for (const warning_t& warning : warnings.warnings) {
        EXPECT_EQ(warning.title, "File Parsing Warning");
        EXPECT_EQ(warning.severity, warning_severity_t::medium);
        EXPECT_EQ(warning.category, warning_category_t::ybrt);
        result.push_back(warning.description);
    }
    return result;
}

class PidTidMappingFile : public ::testing::Test {
protected:
    PidTidMappingFile() : dir_(create_temporary_directory("ybrt-pidmap-%%%%%%%%")) {}

    // Every call overwrites the same file. Binary mode keeps the bytes and line ends just as the
    // case gives them.
    fs::path write(const std::string& text) {
        const fs::path path = dir_.path() / "pidmap.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    temporary_directory_t dir_;
};

constexpr const char* cannot_read =
    "Failed to read line from PID/TID mapping file, YBRT trace will be processed without PID/TID information.";
constexpr const char* bad_header =
    "PID/TID mapping file header is not in the correct format ('ps -eLww -o pid,tid,comm'), YBRT trace will be "
    "processed without PID/TID information.";
constexpr const char* no_entries = "Failed to read any entries fom PID/TID mapping file.";
constexpr const char* bad_line = "Failed to parse line from PID/TID mapping file.";

TEST_F(PidTidMappingFile, Files) {
    struct case_t {
        const char* what;
        std::string text;
        entries_t entries;
        std::vector<std::string> warnings;
    };
    // Names are cut and trimmed as bytes. In the UTF-8 case the accented letters at both ends of
    // the field are lost, while the one in the middle stays; in the controls case the tab counts
    // towards the 15 columns and is trimmed only afterwards. "last-one-here-too" has 17 characters
    // and is cut to its first 15. Where a process id was not listed as a thread, an entry with an
    // empty name is expected for it.
    const std::vector<case_t> cases = {
        {"header with the padded command column",
         "    PID     TID COMMAND        \n    123     124 worker         \n",
         {{124, {123, "worker"}}, {123, {123, ""}}},
         {}},
        {"header without the padding: no names",
         "    PID     TID COMMAND\n    123     124 worker         \n",
         {{124, {123, ""}}, {123, {123, ""}}},
         {}},
        {"name column shorter than 15", "1 2 init\n", {{2, {1, ""}}, {1, {1, ""}}}, {}},
        {"data line first", "1 1 systemd              \n2 5 kthreadd       \n",
         {{1, {1, "systemd"}}, {5, {2, "kthreadd"}}, {2, {2, ""}}},
         {}},
        {"process listed as a thread keeps its name", "7 9 other          \n7 7 main           \n",
         {{9, {7, "other"}}, {7, {7, "main"}}},
         {}},
        {"header in the wrong order", "TID PID COMMAND\n1 2 x              \n", {}, {bad_header}},
        {"not a header, not a line", "PIDS\n3 4 later          \n", {{4, {3, "later"}}, {3, {3, ""}}}, {bad_line}},
        {"empty file", "", {}, {cannot_read}},
        {"header alone", "  PID   TID COMMAND        \n", {}, {no_entries}},
        {"header and bad lines", "  PID   TID\nx y\n", {}, {bad_line, no_entries}},
        {"UTF-8 at the ends of the field", "1 2 \xC3\xA9t\xC3\xA9 w\xC3\xA9          \n",
         {{2, {1, "t\xC3\xA9 w"}}, {1, {1, ""}}},
         {}},
        {"controls at the ends", "1 2 \tab\x01            \n", {{2, {1, "ab"}}, {1, {1, ""}}}, {}},
        {"no line end at the end", "5 6 last-one-here-too", {{6, {5, "last-one-here-t"}}, {5, {5, ""}}}, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        analysis::images::warning_tracker_t warnings;
        EXPECT_EQ(sorted(read_pid_tid_mapping_file(write(c.text), warnings)), c.entries);
        std::vector<std::string> expected = c.warnings;
        std::vector<std::string> seen = descriptions(warnings);
        // Both lists are sorted, so a case fixes which warnings appear and how often, but not
        // their order.
        std::sort(expected.begin(), expected.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
    }
}

// Thread 7 is claimed by two processes, which throws. That run adds no warning, so the tracker
// shared with the missing file ends up with just the one about opening.
TEST_F(PidTidMappingFile, DuplicateThreadAndMissingFile) {
    analysis::images::warning_tracker_t warnings;
    try {
        (void)read_pid_tid_mapping_file(write("1 7\n2 7\n"), warnings);
        FAIL() << "no exception";
    } catch (const ybrt_exception_t& error) {
        EXPECT_STREQ(error.what(), "Duplicate TID in pidmap.");
    }
    EXPECT_TRUE(read_pid_tid_mapping_file(dir_.path() / "absent", warnings).empty());
    EXPECT_EQ(descriptions(warnings),
              std::vector<std::string>{
                  "Failed to open PID/TID mapping file, YBRT trace will be processed without PID/TID information."});
}

// Uses the very command that the header warning names, so the reader is held to what ps prints on
// the machine running the test.
TEST_F(PidTidMappingFile, RealPsOutput) {
    FILE* pipe = ::popen("ps -eLww -o pid,tid,comm", "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, n);
    }
    // A nonzero status means that ps failed or was not found, and its text would then prove
    // nothing.
    ASSERT_EQ(::pclose(pipe), 0);
    analysis::images::warning_tracker_t warnings;
    const pid_tid_map_t map = read_pid_tid_mapping_file(write(text), warnings);
    EXPECT_TRUE(warnings.warnings.empty());
    std::istringstream lines(text);
    std::string line;
    // Takes the heading off, leaving only the thread lines for the loop.
    std::getline(lines, line);
    // Names come only when ps pads its command heading to the column width.
    const bool names = line.find("COMMAND        ") != std::string::npos;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::uint64_t pid = 0;
        std::uint64_t tid = 0;
        std::string comm;
        ASSERT_TRUE(fields >> pid >> tid) << line;
        // Skips the blanks before the name and takes the rest of the line, since a command name
        // can itself contain blanks.
        std::getline(fields >> std::ws, comm);
        ASSERT_TRUE(map.contains(tid)) << line;
        EXPECT_EQ(map.at(tid).process_id, pid) << line;
        // Shorter fields are left out, because a line without 15 characters of name is read as
        // having none.
        if (names && comm.size() >= 15) {
            EXPECT_EQ(map.at(tid).name, comm.substr(0, 15)) << line;
        }
        if (!names) {
            EXPECT_EQ(map.at(tid).name, "") << line;
        }
        ++count;
    }
    // Guards against a listing without threads, for which the loop would check nothing and pass.
    EXPECT_GT(count, 0U);
}

}  // namespace
}  // namespace corlith::ybrt
