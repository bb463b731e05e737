/*
 * Turns the text perf map of one process into code-load events for a jitdump collector. The
 * process id comes from the file name, since a line holds just a start, a size and a name. Events
 * still pending from an earlier file are flushed before the new header replaces the old one. The
 * new events stay pending, so the caller flushes after the last file.
 */
#include "jitdump/perf_map_parser.h"

#include <charconv>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/logging/log.h"

namespace corlith::jitdump {

namespace {

// An unsigned hexadecimal number after optional white space, with an
// optional 0x prefix; advances `at` past it.
std::optional<std::uint64_t> read_hex(std::string_view line, std::size_t& at) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    // from_chars accepts no 0x prefix in base 16 and would stop after the 0, so the prefix is
    // stepped over by hand.
    if (line.size() - at >= 2 && line[at] == '0' && (line[at + 1] == 'x' || line[at + 1] == 'X')) at += 2;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), value, 16);
    if (error != std::errc{}) return std::nullopt;
    at = static_cast<std::size_t>(end - line.data());
    return value;
}

}  // namespace

std::optional<std::uint32_t> perf_map_pid_from_file_name(const std::filesystem::path& path) {
    static const std::regex pattern("^perf-(\\d+)\\.map$");
    const std::string name = path.filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) return std::nullopt;
    const std::string digits = match[1].str();
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid, 10);
    // The pattern admits digits of any length: 4294967295 still fits, 4294967296 throws.
    if (error == std::errc::result_out_of_range) throw std::out_of_range("perf map pid out of range: " + digits);
    if (error != std::errc{}) return std::nullopt;
    return pid;
}

void read_perf_map(const std::filesystem::path& path, default_jitdump_event_collector_t& collector) {
    std::ifstream in(path);
    if (!in) return;
    const std::optional<std::uint32_t> pid = perf_map_pid_from_file_name(path);
    if (!pid) {
        CORLITH_LOG(warn) << "Will not parse file [" << path << "] as a perf map. File name does not include a PID";
        return;
    }
    flush_pending_events(collector);
    jitdump_file_header_t header;
    header.pid = *pid;
    collector.set_current_file_header(header);

    std::unordered_map<std::string, std::uint64_t> name_counts;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        const auto start = read_hex(line, at);
        if (!start) continue;
        const auto size = read_hex(line, at);
        // `at` is on the separator after the size, so a name needs one more character: "40000 10 "
        // gives at 8 and length 9 and is skipped.
        if (!size || at + 1 >= line.size()) continue;
        std::string name = line.substr(at + 1);
        std::uint64_t& seen = name_counts[name];
        jit_code_load_t load;
        load.pid = load.tid = *pid;
        load.vma = load.code_addr = *start;
        load.code_size = *size;
        // Three lines named N become N, N [ver 1] and N [ver 2].
        load.name = seen == 0 ? name : name + " [ver " + std::to_string(seen) + "]";
        ++seen;
        collector.on_code_load(jitdump_record_header_t{}, load);
    }
}

}  // namespace corlith::jitdump
