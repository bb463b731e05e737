/*
 * Turns the text that ps prints into a map from thread id to process id and thread name. The first
 * line decides whether names are read, or whether it is itself the first entry; once all lines are
 * read, each process id seen gets an entry too, unless a line already listed it as a thread. File
 * and line problems become warnings with whatever was read, possibly nothing, while a repeated
 * thread id throws.
 */
#include "ybrt/analysis/pid_tid_mapping_file.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {

namespace {

constexpr const char* warning_title = "File Parsing Warning";
constexpr const char* cannot_open =
    "Failed to open PID/TID mapping file, YBRT trace will be processed without PID/TID information.";
constexpr const char* cannot_read =
    "Failed to read line from PID/TID mapping file, YBRT trace will be processed without PID/TID information.";
constexpr const char* bad_header =
    "PID/TID mapping file header is not in the correct format ('ps -eLww -o pid,tid,comm'), YBRT trace will be "
    "processed without PID/TID information.";
constexpr const char* no_entries = "Failed to read any entries fom PID/TID mapping file.";
constexpr const char* bad_line = "Failed to parse line from PID/TID mapping file.";

/// The width of ps's command column.
constexpr std::size_t name_width = 15;

void warn(analysis::images::warning_tracker_t& warnings, const char* description) {
    analysis::images::add_warning(warnings, warning_title, description, warning_severity_t::medium,
                                  warning_category_t::ybrt);
}

/// Blanks, control characters and bytes from 0x80 up.
bool is_trimmed(char c) { return static_cast<signed char>(c) <= 0x20; }

std::string name_column(const std::string& line, std::streamoff at) {
    // tellg() gives -1 when the thread id ended the line, as in "1 2".
    if (at < 0) {
        return {};
    }
    std::size_t start = static_cast<std::size_t>(at);
    while (start < line.size() && line[start] == ' ') {
        ++start;
    }
    // A field shorter than 15 characters gives no name: "1 2 init" is an entry without one.
    if (line.size() - start < name_width) {
        return {};
    }
    std::size_t begin = start;
    std::size_t end = start + name_width;
    while (begin < end && is_trimmed(line[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed(line[end - 1])) {
        --end;
    }
    return line.substr(begin, end - begin);
}

}  // namespace

pid_tid_map_t read_pid_tid_mapping_file(const std::filesystem::path& path,
                                        analysis::images::warning_tracker_t& warnings) {
    pid_tid_map_t map;
    std::ifstream in(path);
    if (!in) {
        warn(warnings, cannot_open);
        return map;
    }
    std::string line;
    if (!std::getline(in, line)) {
        warn(warnings, cannot_read);
        return map;
    }
    // COMMAND and eight blanks fill the 15 columns of a name. The group stays unmatched without
    // that padding, and names are then not read.
    static const std::regex header(R"(^\s*PID\s+TID(\s+COMMAND\s{8})?($|\s+).*)", std::regex::ECMAScript);
    bool names = true;
    if (std::smatch match; std::regex_match(line, match, header)) {
        names = match[1].matched;
        if (!std::getline(in, line)) {
            warn(warnings, no_entries);
            return map;
        }
    } else if (line.size() >= 3 && line.find("PID") != std::string::npos && line.find("TID") != std::string::npos) {
        warn(warnings, bad_header);
        return map;
    }
    std::vector<std::uint64_t> process_ids;
    // The first line is already read, either as data or as the one after the header. A continue
    // goes to the getline below, so a bad line is skipped.
    do {
        std::istringstream fields(line);
        std::uint64_t process_id = 0;
        std::uint64_t thread_id = 0;
        if (!(fields >> process_id >> thread_id)) {
            warn(warnings, bad_line);
            continue;
        }
        std::string name = names ? name_column(line, fields.tellg()) : std::string();
        // Checked first because emplace would silently keep the older entry.
        if (map.contains(thread_id)) {
            throw ybrt_exception_t("Duplicate TID in pidmap.");
        }
        map.emplace(thread_id, counters::mapped_thread_t{process_id, std::move(name)});
        process_ids.push_back(process_id);
    } while (std::getline(in, line));
    // Waits until all lines are in: done earlier, "7 9 other" would add thread 7, and a later "7 7
    // main" would fail as a duplicate.
    for (const std::uint64_t process_id : process_ids) {
        map.try_emplace(process_id, counters::mapped_thread_t{process_id, {}});
    }
    if (map.empty()) {
        warn(warnings, no_entries);
    }
    return map;
}

}  // namespace corlith::ybrt
