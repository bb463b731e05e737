/*
 * Checks JsonFormatter by comparing its output byte for byte with expected documents, so key
 * order, indentation and the final newline count as much as the values. One large report covers
 * the ordinary paths together, and smaller ones cover empty input, batch details, the condition
 * for mode parts and two kinds of error. Several documents also go through Python's json module as
 * a second, independent reader. That helper needs a python3 on the path and a writable temporary
 * directory.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "accelerator-stats/stats_report.h"

namespace nxstats {
namespace {

// The fixed text would break the exact comparisons if the formatter ever wrote StatEntry::text.
StatEntry stat(std::string name, std::uint64_t sum, std::uint64_t avg, std::uint64_t min, std::uint64_t max) {
    return {std::move(name), "not in JSON", sum, avg, min, max};
}

// With the default empty legend a task adds nothing to the descriptions.
TaskRecord task(std::string name, std::string label, std::uint64_t cycles, std::uint8_t mode,
                std::string legend = "") {
    TaskRecord t;
    t.name = std::move(name);
    t.label = std::move(label);
    t.cycles = cycles;
    t.mode = mode;
    t.legend = std::move(legend);
    return t;
}

/// Python's json module reads the document and writes it back with the same
/// layout; equal text means it parsed and kept every key in our order.
std::string pythonRoundTrip(const std::string& document) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::filesystem::path in =
        std::filesystem::path(::testing::TempDir()) / ("nxstats-json-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(in, std::ios::binary) << document;
    // indent=2 and ensure_ascii=False mirror the arguments of the formatter's dump call; changing
    // the layout there means changing it here too. The path stands in single quotes for the shell.
    const std::string command =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
        "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False) + \"\\n\")' '" +
        in.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[4096];
        std::size_t got = 0;
        // Reads until end of file before pclose, so output longer than one block is collected
        // whole. If the pipe cannot be opened, the result stays empty and the caller's comparison
        // fails.
        while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) {
            out.append(block, got);
        }
        // A Python error, such as a document it cannot parse, gives a nonzero exit status and is
        // reported here with the command.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    std::filesystem::remove(in);
    return out;
}

// Most numbers differ from one another, so two swapped fields show up in the comparison with
// fullReportJson. Both must be edited together.
StatsReport fullReport() {
    StatsReport r;
    r.mode0.nx_tasks = 1;
    r.mode0.total_tasks = 2;
    r.mode0.by_sub_op = {{{}, "empty sub", 1, 2, 0, 0}};  // listed although empty
    r.mode1.nx_tasks = 3;
    r.mode1.total_tasks = 4;
    r.mode1.global_stats = {stat("g", 1, 2, 3, 4)};
    // The label holds é as its two UTF-8 bytes, which must come out unescaped.
    r.mode1.by_op = {{{stat("o", 5, 6, 7, 8)}, "op \xC3\xA9", 9, 10, 11}};
    r.mode1.by_sub_op = {{{}, "sub", 9, 12, 13, 14}};
    // Batch 3 has no tasks and is still listed. The last entry has mode 7, which is shown as
    // "unknown", and no details, so the api_labels and other detail keys of the first batch 12
    // must vanish with it.
    r.batches = {
        {{}, BatchOperatorDetails{{"vkCmdDispatchDataGraphARM"}, {"CONV2D", "RELU"}, "first", 15}, 12, 16, 0},
        {{stat("b", 17, 18, 19, 20)}, std::nullopt, 3, 0, 1},
        {{}, std::nullopt, 12, 21, 7},  // same number: replaces the first in its place
    };
    // conv and relu share one group because the order of "batch:" and "task:" in a label does not
    // matter. The empty label of u gives 4294967295 for both numbers, and x lacks just the task
    // number. Mode 3 has no group label, so the last group has no label key. Only conv and ne
    // bring a legend.
    r.tasks = {task("conv", "batch:12 task:0", 100, 0, "convolution"), task("relu", "task:0 batch:12", 5, 0),
               task("ne", "batch:3 task:1", 7, 1, "neural engine"), task("u", "", 8, 2), task("x", "batch:1", 9, 3)};
    return r;
}

const char* const fullReportJson = R"({
  "summary": {
    "mode0": {
      "nx_tasks": 1,
      "total_tasks": 2,
      "by_sub_op": [
        {
          "op_uid": 1,
          "sub_op_uid": 2,
          "label": "empty sub",
          "total_nx_tasks": 0,
          "total_tasks": 0,
          "stats": []
        }
      ]
    },
    "mode1": {
      "nx_tasks": 3,
      "total_tasks": 4,
      "global_stats": [
        {
          "name": "g",
          "sum": 1,
          "avg": 2,
          "min": 3,
          "max": 4
        }
      ],
      "by_op": [
        {
          "op_uid": 9,
          "label": "op é",
          "total_nx_tasks": 10,
          "total_tasks": 11,
          "stats": [
            {
              "name": "o",
              "sum": 5,
              "avg": 6,
              "min": 7,
              "max": 8
            }
          ]
        }
      ],
      "by_sub_op": [
        {
          "op_uid": 9,
          "sub_op_uid": 12,
          "label": "sub",
          "total_nx_tasks": 13,
          "total_tasks": 14,
          "stats": []
        }
      ]
    },
    "batch_12": {
      "mode": "unknown",
      "total_tasks": 21,
      "stats": []
    },
    "batch_3": {
      "mode": "mode1",
      "total_tasks": 0,
      "stats": [
        {
          "name": "b",
          "sum": 17,
          "avg": 18,
          "min": 19,
          "max": 20
        }
      ]
    }
  },
  "descriptions": {
    "conv": "convolution",
    "ne": "neural engine"
  },
  "tasks": [
    {
      "batch": 12,
      "index": 0,
      "label": "Batch",
      "entries": [
        {
          "name": "conv",
          "cycles": 100
        },
        {
          "name": "relu",
          "cycles": 5
        }
      ]
    },
    {
      "batch": 3,
      "index": 1,
      "label": "NE Statistics Structure",
      "entries": [
        {
          "name": "ne",
          "cycles": 7
        }
      ]
    },
    {
      "batch": 4294967295,
      "index": 4294967295,
      "label": "Unknown",
      "entries": [
        {
          "name": "u",
          "cycles": 8
        }
      ]
    },
    {
      "batch": 1,
      "index": 4294967295,
      "entries": [
        {
          "name": "x",
          "cycles": 9
        }
      ]
    }
  ]
}
)";

TEST(JsonFormatter, WritesTheWholeDocumentInKeyOrder) {
    const std::string document = JsonFormatter().format(fullReport(), listTasks);
    EXPECT_EQ(document, fullReportJson);
    EXPECT_EQ(pythonRoundTrip(document), document);
}

TEST(JsonFormatter, AnEmptyReportHasTwoEmptyObjects) {
    // listTasks & 0 is 0, so the listing is off and the tasks key must be missing.
    const std::string document = JsonFormatter().format(StatsReport{}, listTasks & 0);
    EXPECT_EQ(document, "{\n  \"summary\": {},\n  \"descriptions\": {}\n}\n");
    EXPECT_EQ(pythonRoundTrip(document), document);
    // With the listing asked for, the tasks key holds an empty array.
    EXPECT_EQ(JsonFormatter().format(StatsReport{}, listTasks),
              "{\n  \"summary\": {},\n  \"descriptions\": {},\n  \"tasks\": []\n}\n");
}

TEST(JsonFormatter, DetailsOfABatchFollowItsStatistics) {
    StatsReport r;
    // The empty tosa_ops list must still be written, as [], because the batch has details.
    r.batches = {{{}, BatchOperatorDetails{{"a", "b"}, {}, "label", 7}, 5, 1, 0}};
    const std::string document = JsonFormatter().format(r, 0);
    EXPECT_EQ(document,
              "{\n"
              "  \"summary\": {\n"
              "    \"batch_5\": {\n"
              "      \"mode\": \"mode0\",\n"
              "      \"total_tasks\": 1,\n"
              "      \"stats\": [],\n"
              "      \"api_labels\": [\n"
              "        \"a\",\n"
              "        \"b\"\n"
              "      ],\n"
              "      \"tosa_ops\": [],\n"
              "      \"batch_label\": \"label\",\n"
              "      \"op_uid\": 7\n"
              "    }\n"
              "  },\n"
              "  \"descriptions\": {}\n"
              "}\n");
    EXPECT_EQ(pythonRoundTrip(document), document);
}

// Fills both mode parts but leaves total_tasks at zero, so neither may appear, not even mode0 with
// its nx_tasks of 4. Raising total_tasks of mode1 to 1 then brings in that part alone.
TEST(JsonFormatter, AModeSummaryNeedsTasks) {
    StatsReport r;
    r.mode1.global_stats = {stat("g", 1, 1, 1, 1)};
    r.mode1.by_op = {{{}, "op", 1, 0, 0}};
    r.mode0.by_sub_op = {{{}, "sub", 1, 2, 0, 0}};
    r.mode0.nx_tasks = 4;
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(JsonFormatter().format(r, 0));
    EXPECT_TRUE(document.at("summary").empty());
    r.mode1.total_tasks = 1;
    const nlohmann::ordered_json withTasks = nlohmann::ordered_json::parse(JsonFormatter().format(r, 0));
    EXPECT_TRUE(withTasks.at("summary").contains("mode1"));
    EXPECT_FALSE(withTasks.at("summary").contains("mode0"));
}

TEST(JsonFormatter, InvalidUtf8GivesTheLibrarysErrorAndNoDocument) {
    // The bad bytes sit in a task name, which is also a key of the descriptions, in a batch detail
    // and in a statistic's name. They are a lead byte followed by a wrong byte, a byte that UTF-8
    // never uses and a sequence cut short. The unary plus turns each lambda into a function
    // pointer, giving the list a single element type.
    for (const auto& set : {+[](StatsReport& r) { r.tasks = {task("bad\xC3\x28", "", 1, 0, "legend")}; },
                            +[](StatsReport& r) { r.batches = {{{}, BatchOperatorDetails{{"\xFF"}, {}, "", 0}, 1, 1, 0}}; },
                            +[](StatsReport& r) {
                                r.mode1.total_tasks = 1;
                                r.mode1.global_stats = {stat("\xC3", 1, 1, 1, 1)};
                            }}) {
        StatsReport r;
        set(r);
        // format throws before the assignment happens, so the old value must survive.
        std::string document = "untouched";
        try {
            document = JsonFormatter().format(r, listTasks);
            ADD_FAILURE() << "no error";
        } catch (const nlohmann::json::type_error& error) {
            // 316 is the library's error id for invalid UTF-8 found while dumping.
            EXPECT_EQ(error.id, 316);
        }
        EXPECT_EQ(document, "untouched");
    }
}

TEST(JsonFormatter, ALabelNumberPast32BitsEndsTheFormatting) {
    StatsReport r;
    // 4294967296 is 2^32, one more than a 32-bit number can hold. The listing must be requested,
    // since the task groups are built only then.
    r.tasks = {task("a", "task:4294967296", 1, 0)};
    EXPECT_THROW((void)JsonFormatter().format(r, listTasks), std::out_of_range);
}

}  // namespace
}  // namespace nxstats
