#include "nerida-pipe/profiling/common/DirectoryDump.h"

#include <cstdio>
#include <utility>

#include "nerida-pipe/profiling/common/TimelineDirectoryCaptureCommandHandler.h"

namespace orvane::pipe {

namespace {

struct Column {
    const char* title;
    int width;
};

/// The cells centred on their widths, joined by " | ", with a line end.
std::string TableLine(const std::vector<Column>& columns, const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            line += " | ";
        }
        line += CentreAlign(cells[i], columns[i].width);
    }
    line += "\n";
    return line;
}

void PrintTable(std::ostream& out, const std::string& banner, const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> titles;
    for (const Column& column : columns) {
        titles.emplace_back(column.title);
    }
    const std::string header = TableLine(columns, titles);
    const int headerWidth = static_cast<int>(header.size());
    out << "\n\n" << CentreAlign(banner, headerWidth) << "\n" << std::string(header.size(), '=') << "\n" << header;
    for (const auto& cells : rows) {
        const std::string row = TableLine(columns, cells);
        out << std::string(row.size(), '-') << "\n" << row;
    }
}

std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

}  // namespace

std::string CentreAlign(const std::string& text, int width) {
    const long long missing = static_cast<long long>(width) - static_cast<long long>(text.size());
    if (missing <= 0) {
        return text;
    }
    const auto half = static_cast<std::size_t>(missing / 2);
    std::string result(half, ' ');
    result += text;
    result.append(half + static_cast<std::size_t>(missing % 2), ' ');
    return result;
}

void DumpDirectory(const TimelineDirectoryCaptureCommandHandler& handler, std::ostream& out) {
    const std::vector<Column> columns = {
        {"decl_id", 12}, {"decl_name", 20}, {"ui_name", 20}, {"arg_types", 16}, {"arg_names", 80}};
    std::vector<std::vector<std::string>> rows;
    for (const SwTraceDeclaration& declaration : handler.GetDeclarations()) {
        std::string types;
        for (const char type : declaration.arg_types) {
            types += type;
            types += ' ';
        }
        std::string names;
        for (const std::string& name : declaration.arg_names) {
            names += name;
            names += ' ';
        }
        rows.push_back({std::to_string(declaration.decl_id), declaration.decl_name, declaration.ui_name,
                        std::move(types), std::move(names)});
    }
    PrintTable(out, "SW DIRECTORY", columns, rows);
    out.flush();
}

void DumpCounterDirectory(const ICounterDirectory& counterDirectory, std::ostream& out) {
    std::vector<std::vector<std::string>> devices;
    for (const auto& [uid, device] : counterDirectory.GetDevices()) {
        if (device) {
            devices.push_back({device->m_Name, std::to_string(device->m_Uid), std::to_string(device->m_Cores)});
        }
    }
    PrintTable(out, "DEVICES", {{"Device name", 20}, {"UID", 13}, {"Cores", 10}}, devices);

    std::vector<std::vector<std::string>> counterSets;
    for (const auto& [uid, counterSet] : counterDirectory.GetCounterSets()) {
        if (counterSet) {
            counterSets.push_back(
                {counterSet->m_Name, std::to_string(counterSet->m_Uid), std::to_string(counterSet->m_Count)});
        }
    }
    PrintTable(out, "COUNTER SETS", {{"Counter set name", 20}, {"UID", 13}, {"Count", 10}}, counterSets);

    const Counters& counters = counterDirectory.GetCounters();
    for (const auto& category : counterDirectory.GetCategories()) {
        if (!category) {
            continue;
        }
        PrintTable(out, "CATEGORY", {{"Name", 20}, {"Event Count", 14}},
                   {{category->m_Name, std::to_string(category->m_Counters.size())}});
        std::vector<std::vector<std::string>> rows;
        for (const std::uint16_t uid : category->m_Counters) {
            const auto found = counters.find(uid);
            if (found == counters.end() || !found->second) {
                continue;
            }
            const Counter& counter = *found->second;
            rows.push_back({counter.m_Name, counter.m_Description, counter.m_Units, std::to_string(counter.m_Uid),
                            std::to_string(counter.m_MaxCounterUid), std::to_string(counter.m_Class),
                            std::to_string(counter.m_Interpolation), Fixed(counter.m_Multiplier),
                            std::to_string(counter.m_CounterSetUid), std::to_string(counter.m_DeviceUid)});
        }
        PrintTable(out, "EVENTS IN CATEGORY: " + category->m_Name,
                   {{"Counter Name", 20},
                    {"Description", 50},
                    {"Units", 14},
                    {"UID", 6},
                    {"Max UID", 10},
                    {"Class", 8},
                    {"Interpolation", 14},
                    {"Multiplier", 20},
                    {"Counter set UID", 16},
                    {"Device UID", 14}},
                   rows);
    }
    out << "\n";
    out.flush();
}

}  // namespace orvane::pipe
