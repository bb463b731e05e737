#pragma once

// The analysis of a statistics blob as both report formatters read it, and
// the two views they derive from it: task groups and the legend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nxstats {

/// One named statistic; `text` is shown beside it in the text report.
struct StatEntry {
    std::string name;
    std::string text;
    std::uint64_t sum = 0;
    std::uint64_t avg = 0;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

struct OperatorSummary {
    std::vector<StatEntry> stats;
    std::string label;
    std::uint64_t op_uid = 0;
    std::uint64_t nx_tasks = 0;
    std::uint64_t total_tasks = 0;
};

struct SubOperatorSummary {
    std::vector<StatEntry> stats;
    std::string label;
    std::uint64_t op_uid = 0;
    std::uint64_t sub_op_uid = 0;
    std::uint64_t nx_tasks = 0;
    std::uint64_t total_tasks = 0;
};

/// What a batch that belongs to one operator says about it.
struct BatchOperatorDetails {
    std::vector<std::string> api_labels;
    std::vector<std::string> tosa_ops;
    std::string batch_label;
    std::uint64_t op_uid = 0;
};

struct BatchSummary {
    std::vector<StatEntry> stats;
    std::optional<BatchOperatorDetails> details;
    std::uint64_t batch_number = 0;
    std::uint64_t total_tasks = 0;
    /// 0 Mode0, 1 Mode1; other values have no mode name.
    std::uint8_t mode = 0;
};

/// One accelerator task.
struct TaskRecord {
    std::string name;
    /// Printed after the task's row in the text listing.
    std::string text;
    /// Carried with the task; no report prints it.
    std::string detail;
    /// Description of the name for the legend.
    std::string legend;
    /// Free text that may hold "batch:" and "task:", each with a number.
    std::string label;
    std::uint64_t cycles = 0;
    /// 0 Mode0, 1 Mode1, 2 no mode.
    std::uint8_t mode = 0;
};

struct Mode0Part {
    std::vector<SubOperatorSummary> by_sub_op;
    std::uint64_t nx_tasks = 0;
    std::uint64_t total_tasks = 0;
};

struct Mode1Part {
    std::vector<StatEntry> global_stats;
    std::vector<OperatorSummary> by_op;
    std::vector<SubOperatorSummary> by_sub_op;
    std::uint64_t nx_tasks = 0;
    std::uint64_t total_tasks = 0;
};

struct StatsReport {
    Mode0Part mode0;
    Mode1Part mode1;
    std::vector<BatchSummary> batches;
    std::vector<TaskRecord> tasks;
};

/// Tasks of one (mode, batch number, task number), in report order.
struct TaskGroup {
    std::vector<const TaskRecord*> tasks;
    std::uint32_t batch = 0;
    std::uint32_t task = 0;
    std::uint8_t mode = 0;
};

struct LegendEntry {
    std::string name;
    std::string text;
};

/// Label number given when the key is missing or no digit follows it.
inline constexpr std::uint32_t noLabelNumber = 0xFFFFFFFFU;

/// The decimal number right after the first occurrence of `key` in
/// `label`, or noLabelNumber. Digits past 32 bits raise std::out_of_range
/// ("stoul argument out of range").
[[nodiscard]] std::uint32_t labelNumber(std::string_view label, std::string_view key);

/// Groups the report's tasks by (mode, "batch:" number, "task:" number);
/// groups in order of first occurrence.
[[nodiscard]] std::vector<TaskGroup> groupTasks(const StatsReport& report);

/// One entry per task name that first comes with a legend text.
[[nodiscard]] std::vector<LegendEntry> buildLegend(const StatsReport& report);

/// The name a batch's mode is shown with in both reports.
[[nodiscard]] const char* modeName(std::uint8_t mode);

/// Option bit asking the formatters for the per-task listing.
inline constexpr int listTasks = 1;

/// Turns a report into one text; implementations keep no state.
class Formatter {
public:
    virtual ~Formatter();
    [[nodiscard]] virtual std::string format(const StatsReport& report, int options) const = 0;
};

/// The plain-text report for people.
class TextFormatter : public Formatter {
public:
    ~TextFormatter() override;
    [[nodiscard]] std::string format(const StatsReport& report, int options) const override;
};

/// The JSON document for tools, keys in insertion order. A text that is not
/// valid UTF-8 raises the JSON library's error and gives no document.
class JsonFormatter : public Formatter {
public:
    ~JsonFormatter() override;
    [[nodiscard]] std::string format(const StatsReport& report, int options) const override;
};

}  // namespace nxstats
