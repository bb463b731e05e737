/*
 * Reads batch and task numbers out of task labels, groups the tasks by them and collects the
 * legend of a report. The groups hold pointers into report.tasks, so the report must outlive them
 * and its task list must not change meanwhile.
 */
#include "accelerator-stats/stats_report.h"

#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace nxstats {

std::uint32_t labelNumber(std::string_view label, std::string_view key) {
    const std::size_t at = label.find(key);
    if (at == std::string_view::npos) {
        return noLabelNumber;
    }
    std::size_t pos = at + key.size();
    if (pos >= label.size() || label[pos] < '0' || label[pos] > '9') {
        return noLabelNumber;
    }
    std::uint64_t value = 0;
    for (; pos < label.size() && label[pos] >= '0' && label[pos] <= '9'; ++pos) {
        value = value * 10 + static_cast<std::uint64_t>(label[pos] - '0');
        // Checking after each digit keeps `value` far below the 64-bit limit, however many digits
        // follow.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            throw std::out_of_range("stoul argument out of range");
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<TaskGroup> groupTasks(const StatsReport& report) {
    std::vector<TaskGroup> groups;
    std::map<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>, std::size_t> positions;
    for (const TaskRecord& task : report.tasks) {
        const std::uint32_t batch = labelNumber(task.label, "batch:");
        const std::uint32_t number = labelNumber(task.label, "task:");
        // groups.size() is the position a new group will get. For a known key nothing is inserted,
        // and `at` gives the position of the existing group.
        const auto [at, added] = positions.try_emplace({task.mode, batch, number}, groups.size());
        if (added) {
            groups.push_back({{}, batch, number, task.mode});
        }
        groups[at->second].tasks.push_back(&task);
    }
    return groups;
}

std::vector<LegendEntry> buildLegend(const StatsReport& report) {
    std::vector<LegendEntry> legend;
    std::set<std::string, std::less<>> named;
    for (const TaskRecord& task : report.tasks) {
        // A task without legend text does not claim its name, so a later task of that name can
        // still supply the entry.
        if (task.name.empty() || task.legend.empty() || named.contains(task.name)) {
            continue;
        }
        named.insert(task.name);
        legend.push_back({task.name, task.legend});
    }
    return legend;
}

Formatter::~Formatter() = default;

const char* modeName(std::uint8_t mode) {
    switch (mode) {
        case 0:
            return "mode0";
        case 1:
            return "mode1";
        default:
            return "unknown";
    }
}

}  // namespace nxstats
