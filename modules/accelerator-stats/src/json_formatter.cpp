/*
 * Builds an ordered JSON tree from a StatsReport and turns it into text in one last step.
 * JsonFormatter::format fills the summary from the report's mode parts and batches, then the
 * descriptions from buildLegend and, when the option bit asks for it, the tasks from groupTasks.
 * The helpers return finished subtrees that are moved into their parent, and nothing is kept
 * between calls. Keys appear in the order of their first assignment, so moving an assignment
 * changes the document's layout.
 */
#include <nlohmann/json.hpp>

#include <string>

#include "accelerator-stats/stats_report.h"

namespace nxstats {
namespace {

using Json = nlohmann::ordered_json;

// Starts from an explicit array so that an empty list is written as [] and not as null, which a
// default-constructed Json would give. StatEntry::text is left out.
Json statsArray(const std::vector<StatEntry>& stats) {
    Json out = Json::array();
    for (const StatEntry& s : stats) {
        Json entry = Json::object();
        entry["name"] = s.name;
        entry["sum"] = s.sum;
        entry["avg"] = s.avg;
        entry["min"] = s.min;
        entry["max"] = s.max;
        out.push_back(std::move(entry));
    }
    return out;
}

Json operatorArray(const std::vector<OperatorSummary>& operators) {
    Json out = Json::array();
    for (const OperatorSummary& op : operators) {
        Json entry = Json::object();
        entry["op_uid"] = op.op_uid;
        entry["label"] = op.label;
        entry["total_nx_tasks"] = op.nx_tasks;
        entry["total_tasks"] = op.total_tasks;
        entry["stats"] = statsArray(op.stats);
        out.push_back(std::move(entry));
    }
    return out;
}

Json subOperatorArray(const std::vector<SubOperatorSummary>& subOperators) {
    Json out = Json::array();
    for (const SubOperatorSummary& sub : subOperators) {
        Json entry = Json::object();
        entry["op_uid"] = sub.op_uid;
        entry["sub_op_uid"] = sub.sub_op_uid;
        entry["label"] = sub.label;
        entry["total_nx_tasks"] = sub.nx_tasks;
        entry["total_tasks"] = sub.total_tasks;
        entry["stats"] = statsArray(sub.stats);
        out.push_back(std::move(entry));
    }
    return out;
}

/// The task group's label, or null for a mode without one.
const char* groupLabel(std::uint8_t mode) {
    switch (mode) {
        case 0:
            return "Batch";
        case 1:
            return "NE Statistics Structure";
        case 2:
            return "Unknown";
        default:
            return nullptr;
    }
}

// A mode part appears just when its total_tasks is not zero; nx_tasks or filled lists alone do not
// bring it in.
Json summary(const StatsReport& report) {
    Json out = Json::object();
    if (report.mode0.total_tasks != 0) {
        Json mode0 = Json::object();
        mode0["nx_tasks"] = report.mode0.nx_tasks;
        mode0["total_tasks"] = report.mode0.total_tasks;
        mode0["by_sub_op"] = subOperatorArray(report.mode0.by_sub_op);
        out["mode0"] = std::move(mode0);
    }
    if (report.mode1.total_tasks != 0) {
        Json mode1 = Json::object();
        mode1["nx_tasks"] = report.mode1.nx_tasks;
        mode1["total_tasks"] = report.mode1.total_tasks;
        mode1["global_stats"] = statsArray(report.mode1.global_stats);
        mode1["by_op"] = operatorArray(report.mode1.by_op);
        mode1["by_sub_op"] = subOperatorArray(report.mode1.by_sub_op);
        out["mode1"] = std::move(mode1);
    }
    // Batches are listed even with zero tasks. The keys for details are absent, not null, when a
    // batch has none.
    for (const BatchSummary& batch : report.batches) {
        Json entry = Json::object();
        entry["mode"] = modeName(batch.mode);
        entry["total_tasks"] = batch.total_tasks;
        entry["stats"] = statsArray(batch.stats);
        if (batch.details) {
            entry["api_labels"] = batch.details->api_labels;
            entry["tosa_ops"] = batch.details->tosa_ops;
            entry["batch_label"] = batch.details->batch_label;
            entry["op_uid"] = batch.details->op_uid;
        }
        // A second batch of the same number replaces the first in its place.
        out["batch_" + std::to_string(batch.batch_number)] = std::move(entry);
    }
    return out;
}

}  // namespace

JsonFormatter::~JsonFormatter() = default;

std::string JsonFormatter::format(const StatsReport& report, int options) const {
    Json document = Json::object();
    document["summary"] = summary(report);
    Json descriptions = Json::object();
    for (const LegendEntry& entry : buildLegend(report)) {
        descriptions[entry.name] = entry.text;
    }
    document["descriptions"] = std::move(descriptions);
    // groupTasks runs only in this branch, so its std::out_of_range for an oversized label number
    // cannot end a call without the listing.
    if ((options & listTasks) != 0) {
        Json tasks = Json::array();
        for (const TaskGroup& group : groupTasks(report)) {
            Json entry = Json::object();
            // A label without a batch or task number shows up as noLabelNumber, 4294967295.
            entry["batch"] = group.batch;
            entry["index"] = group.task;
            if (const char* label = groupLabel(group.mode)) {
                entry["label"] = label;
            }
            Json entries = Json::array();
            for (const TaskRecord* task : group.tasks) {
                Json item = Json::object();
                item["name"] = task->name;
                item["cycles"] = task->cycles;
                entries.push_back(std::move(item));
            }
            entry["entries"] = std::move(entries);
            tasks.push_back(std::move(entry));
        }
        document["tasks"] = std::move(tasks);
    }
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
}

}  // namespace nxstats
