/*
 * Checks the JSON files of the engine export against exact text, parsed values and thrown errors.
 * The fixture gives each test an empty directory; a test builds symbols or a call tree by hand,
 * runs the writers and reads the files back. Node ids in the tree file are the `call_frame_id`
 * values of the self and total files, so the three are written together from one set of roots. The
 * last tests cover what a small tree can't show: counts near the 64-bit limit, a chain a million
 * nodes deep, and writers killed in mid-run.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/report/engine_export.h"
#include "analysis/report/report_columns.h"
#include "core/assertion.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using testing::test_column;
using testing::test_group_t;
using testing::add_test_symbol;
using testing::uid;

// Members are public because the thread function in the deep-chain test calls `write_export`
// through an `EngineExport*`; a test class derived from the fixture can't reach protected members
// through a base pointer.
class EngineExport : public ::testing::Test {
public:
    void SetUp() override {
        // `mkdtemp` replaces the X characters in place, so the pattern must be a mutable string,
        // and `dir_` is taken from it only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "engine-export-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream's state isn't checked: a file that doesn't exist reads as an empty string, the
    // same as an empty file.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order; sorting lets tests compare with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    void write_export(const test_group_t& group, std::span<const std::int64_t> totals,
                      const call_path_roots_t& roots) {
        write_group_engine_export(dir_ / "tree.json", dir_ / "self.json", dir_ / "total.json", group, group.columns_,
                                  totals, roots);
    }

    std::filesystem::path dir_;
};

TEST_F(EngineExport, EmptySymbolTable) {
    write_symbols_json(dir_ / "symbols.json", {});
    EXPECT_EQ(read("symbols.json"), "[\n]");
}

// Ids sort as unsigned numbers: 2^63 + 1 must come last, while a signed comparison would see a
// negative value and put it first. A symbol without a name gets a placeholder, which includes the
// image name if there is one.
TEST_F(EngineExport, SymbolsInUnsignedOrderWithEscapesAndPlaceholders) {
    report_profile_metadata_t metadata;
    add_test_symbol(metadata, 7, "libc.so", "");
    add_test_symbol(metadata, 3, "", "");
    // The name holds one byte that is never valid in UTF-8, followed by a valid three-byte
    // character. Just the bad byte turns into `?`; the character after it must survive.
    add_test_symbol(metadata, (std::uint64_t{1} << 63) + 1, "C:\\lib\t\"x\"", "f\xff\xe2\x82\xac");
    add_test_symbol(metadata, 5, "libapp.so", "outer");
    add_report_symbol(metadata, uid(9), uid(5), "libapp.so", "outer", "inner", &testing::test_inline_record());
    // An inlined symbol whose parent is the reserved uid 0.
    add_report_symbol(metadata, uid(11), uid(5), "libapp.so", "outer", "inner", &testing::test_inline_record())
        .parent_uid = uid(0);
    const profile_symbols_t& symbols = metadata.symbols;
    write_symbols_json(dir_ / "symbols.json", symbols);
    const std::string text = read("symbols.json");

    const std::string first =
        "[\n  {\n    \"id\": 3,\n    \"name\": \"<Unknown code>\",\n    \"inlined_into_symbol_name\": null,\n"
        "    \"inlined_into_symbol_id\": null,\n    \"image_name\": \"\",\n    \"image_id\": 0,\n"
        "    \"source_line_info\": null\n  },\n  {\n    \"id\": 5,";
    // The prefix runs into the second entry, so it pins key order, indentation and the separator
    // between entries as well as the null fields.
    EXPECT_EQ(text.substr(0, first.size()), first);
    const nlohmann::json parsed = nlohmann::json::parse(text);
    ASSERT_EQ(parsed.size(), 6u);
    std::vector<std::uint64_t> ids;
    for (const auto& entry : parsed) {
        ids.push_back(entry["id"].is_null() ? 0 : entry["id"].get<std::uint64_t>());
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 5, 7, 9, 11, (std::uint64_t{1} << 63) + 1}));
    EXPECT_EQ(parsed[2]["name"], "<Unknown code in libc.so>");
    EXPECT_EQ(parsed[3]["name"], "inner");
    EXPECT_EQ(parsed[3]["inlined_into_symbol_name"], "outer");
    EXPECT_EQ(parsed[3]["inlined_into_symbol_id"], 5);
    EXPECT_TRUE(parsed[1]["inlined_into_symbol_name"].is_null());
    // A parent uid of 0 has no number.
    EXPECT_TRUE(parsed[4]["inlined_into_symbol_id"].is_null());
    EXPECT_EQ(parsed[5]["image_name"], "C:\\lib\t\"x\"");
    EXPECT_EQ(parsed[5]["name"], "f?\xe2\x82\xac");
    // Parsing undoes the escapes, so the raw text is searched too, to see them as they stand in
    // the file.
    EXPECT_NE(text.find("\"C:\\\\lib\\t\\\"x\\\"\""), std::string::npos);
}

// Four columns of which three are exported: the raw counter column is left out of the header and
// of each row. Node values and `totals` still have four entries, indexed by the full column list,
// so Share reads index 2 and not 1.
struct tree_fixture_t {
    tree_fixture_t()
        : group({test_column("Samples", column_type_t::sample_counter),
                 test_column("Raw", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters"),
                 test_column("Share", column_type_t::number_percent),
                 test_column("Hist \"h\"", column_type_t::histogram)}) {}
    test_group_t group;
    std::vector<std::int64_t> totals{3, 9, 3, 0};
};

// Ids are given in pre-order and run on across roots: root 0, its child 1, grandchild 2, second
// child 3, then the second root 4. Shares are cut to two decimals, not rounded: 2 of 3 is
// 66.666..., written as 66.66. A histogram value is wrapped in an array.
TEST_F(EngineExport, WorkedExampleByteExact) {
    tree_fixture_t f;
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>(std::vector<std::int64_t>{0, 0, 0, 0},
                                                       std::vector<std::int64_t>{3, 9, 3, 0});
    callpath_tree_node_t& a = root->child(uid(21));
    a.self = {1, 1, 1, 1};
    a.total = {2, 2, 2, 1};
    callpath_tree_node_t& a1 = a.child(uid(22));
    a1.self = {1, 0, 1, 0};
    a1.total = {1, 0, 1, 0};
    callpath_tree_node_t& b = root->child(uid(23));
    b.self = {1, 0, 1, 5};
    b.total = {1, 0, 1, 5};
    roots.emplace(call_path_root_key_t{}, std::move(root));
    auto second = std::make_unique<callpath_tree_node_t>(std::vector<std::int64_t>{0, 0, 0, 0},
                                                         std::vector<std::int64_t>{0, 0, 0, 0});
    roots.emplace(call_path_root_key_t{std::nullopt, std::nullopt, unique_thread_id_t{5}}, std::move(second));
    write_export(f.group, f.totals, roots);

    // Two roots give two objects one after the other, with no enclosing array or comma, so the
    // file as a whole is not one JSON document.
    EXPECT_EQ(read("tree.json"),
              "{\n\"id\": 0,\n\"symbol_id\": 0,\n\"children\": [\n{\n\"id\": 1,\n\"symbol_id\": 21,\n\"children\": [\n"
              "{\n\"id\": 2,\n\"symbol_id\": 22,\n\"children\": []\n}\n]\n},\n{\n\"id\": 3,\n\"symbol_id\": 23,\n"
              "\"children\": []\n}\n]\n}\n"
              "{\n\"id\": 4,\n\"symbol_id\": 0,\n\"children\": []\n}\n");
    const std::string total = read("total.json");
    EXPECT_EQ(total,
              "{\n  \"columns\": [\n    {\n      \"name\": \"Samples\",\n      \"units\": \"sample_counter\"\n    },"
              "\n    {\n      \"name\": \"Share\",\n      \"units\": \"number_percent\"\n    },"
              "\n    {\n      \"name\": \"Hist \\\"h\\\"\",\n      \"units\": \"histogram\"\n    }\n  ],\n  \"rows\": ["
              "\n    {\n      \"call_frame_id\": 0,\n      \"column_data\": [\n        3, 100, [0]\n      ]\n    },"
              "\n    {\n      \"call_frame_id\": 1,\n      \"column_data\": [\n        2, 66.66, [1]\n      ]\n    },"
              "\n    {\n      \"call_frame_id\": 2,\n      \"column_data\": [\n        1, 33.33, [0]\n      ]\n    },"
              "\n    {\n      \"call_frame_id\": 3,\n      \"column_data\": [\n        1, 33.33, [5]\n      ]\n    },"
              "\n    {\n      \"call_frame_id\": 4,\n      \"column_data\": [\n        0, 0, [0]\n      ]\n    }"
              "\n  ]\n}");
    const nlohmann::json self = nlohmann::json::parse(read("self.json"));
    ASSERT_EQ(self["rows"].size(), 5u);
    // Row 1 has self values {1, 1, 1, 1}: the second is the hidden raw counter, and the third is 1
    // of 3, or 33.33.
    EXPECT_EQ(self["rows"][1]["column_data"], nlohmann::json::parse("[1, 33.33, [1]]"));
    // Each top-level object of the tree file parses.
    std::istringstream tree(read("tree.json"));
    int objects = 0;
    // `std::ws` consumes the newline after an object. Without it, `peek` would see that newline
    // after the last object, and parsing the empty rest would throw.
    while (tree >> std::ws && tree.peek() != EOF) {
        nlohmann::json object;
        tree >> object;
        ++objects;
    }
    EXPECT_EQ(objects, 2);
}

TEST_F(EngineExport, NoRootAndChildlessRoot) {
    tree_fixture_t f;
    const std::vector<std::int64_t> no_totals{0, 0, 0, 0};
    // With no roots the tree file is an empty object, but the other two files keep their column
    // header and get an empty row list.
    write_export(f.group, no_totals, call_path_roots_t{});
    EXPECT_EQ(read("tree.json"), "{}");
    const std::string self = read("self.json");
    EXPECT_EQ(self.substr(0, 16), "{\n  \"columns\": [");
    EXPECT_EQ(self.substr(self.size() - 23), "\n  ],\n  \"rows\": [\n  ]\n}");
    EXPECT_TRUE(nlohmann::json::accept(self));

    call_path_roots_t roots;
    roots.emplace(call_path_root_key_t{}, std::make_unique<callpath_tree_node_t>(no_totals, no_totals));
    write_export(f.group, no_totals, roots);
    EXPECT_EQ(read("tree.json"), "{\n\"id\": 0,\n\"symbol_id\": 0,\n\"children\": []\n}\n");
    // Total 0: the share has no value.
    EXPECT_EQ(nlohmann::json::parse(read("total.json"))["rows"][0]["column_data"],
              nlohmann::json::parse("[0, null, [0]]"));
    // Two exports went to the same names; the second replaced the first and no helper file remains
    // beside the three.
    EXPECT_EQ(files(), (std::vector<std::string>{"self.json", "total.json", "tree.json"}));
}

// After the node at depth 3 the next one is at depth 1, so the writer must close three nodes and
// two child lists before the comma. Ids equal the symbol ids here: 1, 2 and 3 go down, 4 is the
// sibling of 1.
TEST_F(EngineExport, JumpFromDepthThreeToOne) {
    tree_fixture_t f;
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    callpath_tree_node_t& a = root->child(uid(1));
    a.child(uid(2)).child(uid(3));
    root->child(uid(4));
    roots.emplace(call_path_root_key_t{}, std::move(root));
    write_export(f.group, f.totals, roots);
    const std::string tree = read("tree.json");
    EXPECT_NE(tree.find("\"symbol_id\": 3,\n\"children\": []\n}\n]\n}\n]\n},\n{\n\"id\": 4,"), std::string::npos)
        << tree;
    EXPECT_TRUE(nlohmann::json::accept(tree));
}

TEST_F(EngineExport, AllColumnsHiddenAndUnknownType) {
    test_group_t hidden(
        {test_column("Raw", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters")});
    const std::vector<std::int64_t> totals{1};
    call_path_roots_t roots;
    roots.emplace(call_path_root_key_t{}, std::make_unique<callpath_tree_node_t>());
    write_export(hidden, totals, roots);
    // A row is still written for the root when no column is visible; its data is an indented blank
    // line, which is valid JSON as an empty array.
    EXPECT_EQ(read("self.json"),
              "{\n  \"columns\": [\n  ],\n  \"rows\": [\n    {\n      \"call_frame_id\": 0,\n"
              "      \"column_data\": [\n        \n      ]\n    }\n  ]\n}");

    test_group_t bad({test_column("Odd", static_cast<column_type_t>(9))});
    std::ostringstream out;
    callpath_json_files_t files{bad, bad.columns_, totals, nullptr, nullptr, {}, 0};
    // The value 9 is cast into the enum to get a type without a units name; the header writer must
    // throw instead of printing something for it.
    EXPECT_THROW(write_callpath_columns(files, out, bad.columns_), std::invalid_argument);
}

TEST_F(EngineExport, MissingChildAndNullChild) {
    tree_fixture_t f;
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    // `child_order` lists a child that `children` doesn't hold. The two must agree: a listed id
    // without an entry ends the export with `out_of_range`.
    root->child_order.push_back(uid(99));
    roots.emplace(call_path_root_key_t{}, std::move(root));
    EXPECT_THROW(write_export(f.group, f.totals, roots), std::out_of_range);
    // The failed export leaves no file behind.
    EXPECT_TRUE(files().empty());

    // Now the entry exists but is null, so the lookup succeeds and the assertion on the pointer is
    // what fails.
    roots.begin()->second->children.emplace(uid(99), nullptr);
    try {
        write_export(f.group, f.totals, roots);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "child != nullptr");
    }
}

// The share must come from exact integer arithmetic. As doubles, max - 1 and max both round to
// 2^63, which would give 100 and not 99.99; multiplying the count by 100 in 64 bits would
// overflow.
TEST_F(EngineExport, ExtremeCountsGiveExactShares) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    test_group_t group({test_column("Share", column_type_t::number_percent)});
    const std::vector<std::int64_t> totals{max};
    call_path_roots_t roots;
    roots.emplace(call_path_root_key_t{},
                  std::make_unique<callpath_tree_node_t>(std::vector<std::int64_t>{max / 3},
                                                         std::vector<std::int64_t>{max - 1}));
    write_export(group, totals, roots);
    EXPECT_EQ(nlohmann::json::parse(read("self.json"))["rows"][0]["column_data"][0].get<double>(), 33.33);
    EXPECT_EQ(nlohmann::json::parse(read("total.json"))["rows"][0]["column_data"][0].get<double>(), 99.99);
}

// Recursion with one call per level would overflow the small stack, so this passes only if the
// export and the destruction of the tree both work without it.
TEST_F(EngineExport, MillionDeepChainExportsOnASmallStack) {
    constexpr int depth = 1'000'000;
    test_group_t group({test_column("Samples", column_type_t::sample_counter)});
    const std::vector<std::int64_t> totals{depth};
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    callpath_tree_node_t* node = root.get();
    for (int i = 0; i < depth; ++i) {
        // Each level has one child with the same symbol, so the tree is a single chain; totals
        // fall from 1,000,000 at the top to 1 at the leaf.
        node = &node->child(uid(1));
        node->total = {depth - i};
        node->self = {0};
    }
    roots.emplace(call_path_root_key_t{}, std::move(root));
    struct job_t {
        EngineExport* self;
        test_group_t* group;
        const std::vector<std::int64_t>* totals;
        call_path_roots_t* roots;
        std::string error;
    } job{this, &group, &totals, &roots, {}};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, testing::small_stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* j = static_cast<job_t*>(arg);
                      try {
                          j->self->write_export(*j->group, *j->totals, *j->roots);
                          // Clearing here destroys the chain on the small stack as well, not on
                          // the main thread's larger one.
                          j->roots->clear();
                      } catch (const std::exception& e) {
                          // An exception must not leave the thread function, as that would end the
                          // process. Its text is kept and read after the join.
                          j->error = e.what();
                      }
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(job.error, "");
    const std::string tree = read("tree.json");
    std::size_t ids = 0;
    // The opening quote in the pattern keeps `"symbol_id": ` from matching, so each node counts
    // once; the root makes it depth + 1.
    for (std::size_t at = tree.find("\"id\": "); at != std::string::npos; at = tree.find("\"id\": ", at + 1)) {
        ++ids;
    }
    EXPECT_EQ(ids, static_cast<std::size_t>(depth) + 1);
    EXPECT_TRUE(tree.ends_with("}\n]\n}\n"));
}

/// Writes the whole export of version `v` (the version changes names and
/// values) into `dir`.
void write_versioned_export(const std::filesystem::path& dir, int v) {
    report_profile_metadata_t metadata;
    // The version is part of every image name, so the two symbol files differ throughout.
    for (std::uint64_t i = 1; i <= 20000; ++i) {
        add_test_symbol(metadata, i, "libv" + std::to_string(v) + ".so", "function_" + std::to_string(i));
    }
    test_group_t group({test_column("Samples", column_type_t::sample_counter)});
    const std::vector<std::int64_t> totals{1000};
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>(std::vector<std::int64_t>{0},
                                                       std::vector<std::int64_t>{1000});
    // Gives 1 + 200 + 200 * 200 = 40,201 nodes. The version changes counts but not the shape, so
    // the call tree file is the same for both versions.
    for (std::uint64_t a = 1; a <= 200; ++a) {
        callpath_tree_node_t& child = root->child(uid(a));
        child.total = {v + static_cast<std::int64_t>(a)};
        child.self = {v};
        for (std::uint64_t b = 1; b <= 200; ++b) {
            callpath_tree_node_t& leaf = child.child(uid(b));
            leaf.total = {v};
            leaf.self = {v};
        }
    }
    roots.emplace(call_path_root_key_t{}, std::move(root));
    write_symbols_json(dir / "symbols.json", metadata.symbols);
    write_group_engine_export(dir / "call_tree_samples.json", dir / "callpath_self_samples.json",
                              dir / "callpath_total_samples.json", group, group.columns_, totals, roots);
}

TEST_F(EngineExport, KilledWritersLeaveWholeFilesOnly) {
    const std::vector<std::string> names = {"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                                            "callpath_total_samples.json"};
    // For each file name, the full texts a reader may find: one per version, or a single one where
    // both versions write the same.
    std::map<std::string, std::set<std::string>> complete;
    for (int v = 0; v < 2; ++v) {
        std::filesystem::create_directories(dir_ / ("ref" + std::to_string(v)));
        write_versioned_export(dir_ / ("ref" + std::to_string(v)), v);
        for (const std::string& name : names) {
            complete[name].insert(read("ref" + std::to_string(v) + "/" + name));
        }
    }
    // A finished run leaves the final names and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "ref0"), std::filesystem::directory_iterator()),
              4);

    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    // The fixed seed repeats the same delays in each test run, though where a kill lands still
    // depends on timing.
    std::mt19937 random(12345);
    for (int run = 0; run < 20; ++run) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it can't go on into the rest of the test. It
            // starts with version 0 in even runs and 1 in odd ones, then alternates.
            for (int v = run % 2;; v = 1 - v) {
                write_versioned_export(out, v);
            }
        }
        ::usleep(static_cast<useconds_t>(random() % 400'000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting makes sure the writer is gone before its files are read, and reaps it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (const std::string& name : names) {
            // A final name may be absent if the kill came before that file was first finished.
            // `out` is kept between runs, so later writers replace files that already exist.
            if (!std::filesystem::exists(out / name)) {
                continue;
            }
            // Each file must be whole by itself; the four may come from different versions, since
            // a kill can fall between two of them.
            EXPECT_TRUE(complete[name].contains(read("out/" + name))) << "run " << run << ": " << name;
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::report
