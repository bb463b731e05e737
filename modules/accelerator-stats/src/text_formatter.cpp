/*
 * Writes a report as plain text by appending one section after another to a single string: legend,
 * Mode 0 summary, Mode 1 summary, batches and, on request, the task listing. A section with
 * nothing to show appends nothing, so format() can recognise a report without content by the empty
 * string. The widths of the statistics, legend and cycles columns are measured over the data
 * before the first row is written, which lets the padding helpers line the rows up.
 */
#include <algorithm>
#include <string>

#include "accelerator-stats/stats_report.h"

namespace nxstats {
namespace {

// Text longer than the width is returned whole, never cut.
std::string padRight(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return out;
}

std::string padLeft(std::string_view text, std::size_t width) {
    std::string out;
    if (text.size() < width) {
        out.append(width - text.size(), ' ');
    }
    out += text;
    return out;
}

std::size_t digits(std::uint64_t value) { return std::to_string(value).size(); }

void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

void statsBlock(std::string& out, const std::vector<StatEntry>& stats, std::string_view indent) {
    if (stats.empty()) {
        return;
    }
    // These are minimum widths. All four number columns share one width, taken from the longest
    // number in the block: a single sum of 1234567 widens each of them to 7.
    std::size_t nameWidth = 8;
    std::size_t numberWidth = 6;
    for (const StatEntry& s : stats) {
        nameWidth = std::max(nameWidth, s.name.size());
        for (const std::uint64_t v : {s.sum, s.avg, s.min, s.max}) {
            numberWidth = std::max(numberWidth, digits(v));
        }
    }
    line(out, std::string(indent) + "stats:");
    for (const StatEntry& s : stats) {
        out += indent;
        out += "  ";
        out += padRight(s.name, nameWidth);
        out += ": sum=" + padLeft(std::to_string(s.sum), numberWidth);
        out += "  avg=" + padLeft(std::to_string(s.avg), numberWidth);
        out += "  min=" + padLeft(std::to_string(s.min), numberWidth);
        out += "  max=" + padLeft(std::to_string(s.max), numberWidth);
        if (!s.text.empty()) {
            out += "   # " + s.text;
        }
        out += '\n';
    }
}

/// The sub-operator blocks; the first one without tasks and statistics ends
/// the listing.
void subOperatorBlocks(std::string& out, const std::vector<SubOperatorSummary>& subOperators) {
    for (const SubOperatorSummary& sub : subOperators) {
        // Both conditions are needed: an entry with statistics but no tasks is still printed and
        // does not end the listing.
        if (sub.total_tasks == 0 && sub.stats.empty()) {
            break;
        }
        out += '\n';
        line(out, "  Sub-Operator #" + std::to_string(sub.op_uid) + ":" + std::to_string(sub.sub_op_uid) +
                      " Summary:");
        line(out, "    nx_tasks=" + std::to_string(sub.nx_tasks));
        line(out, "    total_tasks=" + std::to_string(sub.total_tasks));
        line(out, "    label=" + sub.label);
        statsBlock(out, sub.stats, "    ");
    }
}

void legendSection(std::string& out, const StatsReport& report) {
    const std::vector<LegendEntry> legend = buildLegend(report);
    if (legend.empty()) {
        return;
    }
    // Names are padded to at least 8 characters, so the colons line up even when all names are
    // short.
    std::size_t width = 8;
    for (const LegendEntry& e : legend) {
        width = std::max(width, e.name.size());
    }
    line(out, "Legend:");
    for (const LegendEntry& e : legend) {
        line(out, "  " + padRight(e.name, width) + ": " + e.text);
    }
    out += '\n';
}

void mode0Section(std::string& out, const Mode0Part& part) {
    // A part that counts no tasks but lists sub-operators still gets its summary, with
    // total_tasks=0.
    if (part.total_tasks == 0 && part.by_sub_op.empty()) {
        return;
    }
    line(out, "Summary:");
    line(out, "  mode=mode0");
    line(out, "  nx_tasks=" + std::to_string(part.nx_tasks));
    line(out, "  total_tasks=" + std::to_string(part.total_tasks));
    subOperatorBlocks(out, part.by_sub_op);
    out += '\n';
}

void mode1Section(std::string& out, const Mode1Part& part) {
    if (part.total_tasks == 0 && part.global_stats.empty() && part.by_op.empty() && part.by_sub_op.empty()) {
        return;
    }
    line(out, "Summary:");
    line(out, "  mode=mode1");
    line(out, "  nx_tasks=" + std::to_string(part.nx_tasks));
    line(out, "  total_tasks=" + std::to_string(part.total_tasks));
    statsBlock(out, part.global_stats, "  ");
    for (const OperatorSummary& op : part.by_op) {
        // Empty operators are skipped one by one, so later ones still appear, whereas an empty
        // entry in subOperatorBlocks() ends its list.
        if (op.total_tasks == 0 && op.stats.empty()) {
            continue;
        }
        out += '\n';
        line(out, "  Operator #" + std::to_string(op.op_uid) + " Summary:");
        line(out, "    nx_tasks=" + std::to_string(op.nx_tasks));
        line(out, "    total_tasks=" + std::to_string(op.total_tasks));
        line(out, "    label=" + op.label);
        statsBlock(out, op.stats, "    ");
    }
    subOperatorBlocks(out, part.by_sub_op);
    out += '\n';
}

void batchSection(std::string& out, const std::vector<BatchSummary>& batches) {
    // A single batch gets no section. The count includes empty batches, so with two batches of
    // which one is empty, the other is still printed.
    if (batches.size() < 2) {
        return;
    }
    for (const BatchSummary& batch : batches) {
        if (batch.total_tasks == 0 && batch.stats.empty()) {
            continue;
        }
        line(out, "Batch #" + std::to_string(batch.batch_number) + " Summary:");
        line(out, std::string("  mode=") + modeName(batch.mode));
        line(out, "  total_tasks=" + std::to_string(batch.total_tasks));
        // The two lines on operator and label appear only for batches that carry details.
        if (batch.details) {
            line(out, "  op_uid=" + std::to_string(batch.details->op_uid));
            line(out, "  batch_label=" + batch.details->batch_label);
        }
        statsBlock(out, batch.stats, "  ");
        out += '\n';
    }
}

void taskListing(std::string& out, const StatsReport& report) {
    const std::vector<TaskGroup> groups = groupTasks(report);
    std::uint64_t largest = 0;
    for (const TaskRecord& task : report.tasks) {
        largest = std::max(largest, task.cycles);
    }
    // The extra 1 leaves a space after the longest number: 123456789 has 9 digits and gives a
    // width of 10. The minimum of 8 leaves room for the "Cycles" heading.
    const std::size_t cyclesWidth = std::max<std::size_t>(8, digits(largest) + 1);
    bool first = true;
    for (const TaskGroup& group : groups) {
        // Puts a blank line between groups, but none before the first or after the last.
        if (!first) {
            out += '\n';
        }
        first = false;
        // A group whose label lacked a number prints noLabelNumber here as an ordinary number.
        line(out, "Batch #" + std::to_string(group.batch) + ": Task #" + std::to_string(group.task));
        line(out, padRight("Offset", 6) + padRight("Bits", 6) + padRight("Name", 24) + padRight("Cycles", cyclesWidth));
        // The offset column counts the tasks within their group, so it starts at 0 again under
        // each heading.
        std::size_t position = 0;
        for (const TaskRecord* task : group.tasks) {
            out += padRight(std::to_string(position++), 6);
            out += padRight("31:0", 6);
            out += padRight(task->name, 24);
            out += padRight(std::to_string(task->cycles), cyclesWidth);
            if (!task->text.empty()) {
                out += "   # " + task->text;
            }
            out += '\n';
        }
    }
}

}  // namespace

TextFormatter::~TextFormatter() = default;

std::string TextFormatter::format(const StatsReport& report, int options) const {
    std::string out;
    legendSection(out, report);
    mode0Section(out, report.mode0);
    mode1Section(out, report.mode1);
    batchSection(out, report.batches);
    // Tests a bit, so other bits set in `options` do not affect the listing.
    if ((options & listTasks) != 0) {
        taskListing(out, report);
    }
    // Comes after the listing, because tasks alone can make the text non-empty. Without the
    // listing option, a report that has only tasks and no legend text ends up here.
    if (out.empty()) {
        return "The report contains no valid task data\n";
    }
    return out;
}

}  // namespace nxstats
