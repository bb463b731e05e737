// The functions and call-path CSV files read back with DuckDB the way the
// engine reads them.

#include <duckdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/report/csv_printers.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using profile::global_symbol_uid_t;

/// One query result as texts (no value for NULL).
struct table_t {
    // query() appends to both vectors and does not clear them, so each query needs a fresh
    // table_t.
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// Owns one in-memory database, which is what a null path opens, and one connection to it. Copying
// is disabled because two owners would release the same handles twice.
class duckdb_t {
public:
    duckdb_t() {
        if (duckdb_open(nullptr, &db_) != DuckDBSuccess || duckdb_connect(db_, &connection_) != DuckDBSuccess) {
            throw std::runtime_error("cannot open DuckDB");
        }
    }
    ~duckdb_t() {
        // The connection is closed before the database it belongs to.
        duckdb_disconnect(&connection_);
        duckdb_close(&db_);
    }
    duckdb_t(const duckdb_t&) = delete;
    duckdb_t& operator=(const duckdb_t&) = delete;

    /// Runs `sql` with `path` bound to its one parameter; an error text on
    /// failure.
    std::string query(const std::string& sql, const std::string& path, table_t& table) {
        duckdb_prepared_statement statement = nullptr;
        if (duckdb_prepare(connection_, sql.c_str(), &statement) != DuckDBSuccess) {
            // The error text is owned by the statement, so it is copied into a string before the
            // statement is destroyed. The statement has to be destroyed even when preparing
            // failed.
            std::string error = duckdb_prepare_error(statement);
            duckdb_destroy_prepare(&statement);
            return "prepare: " + error;
        }
        // Parameter numbers start at 1 in DuckDB, so this is the first question mark in the query.
        duckdb_bind_varchar(statement, 1, path.c_str());
        duckdb_result result;
        const bool ok = duckdb_execute_prepared(statement, &result) == DuckDBSuccess;
        std::string error;
        if (!ok) {
            // This text lives inside the result, so it is copied before duckdb_destroy_result
            // runs. The result is released after a failed execution too, and the table is then
            // left as it was.
            error = duckdb_result_error(&result);
        } else {
            const idx_t columns = duckdb_column_count(&result);
            const idx_t rows = duckdb_row_count(&result);
            for (idx_t c = 0; c < columns; ++c) {
                table.names.emplace_back(duckdb_column_name(&result, c));
            }
            for (idx_t r = 0; r < rows; ++r) {
                std::vector<std::optional<std::string>> row;
                for (idx_t c = 0; c < columns; ++c) {
                    // Testing for NULL first keeps it apart from a value that merely has no text:
                    // the former becomes an empty optional, the latter the marker below.
                    if (duckdb_value_is_null(&result, c, r)) {
                        row.emplace_back();
                    } else {
                        // Nested values (as sniff_csv gives) have no text here.
                        char* text = duckdb_value_varchar(&result, c, r);
                        row.emplace_back(text != nullptr ? text : "<nested>");
                        // DuckDB allocates the text, so it is released with duckdb_free once the
                        // row holds its own copy.
                        duckdb_free(text);
                    }
                }
                table.rows.push_back(std::move(row));
            }
        }
        duckdb_destroy_result(&result);
        duckdb_destroy_prepare(&statement);
        return error;
    }

private:
    duckdb_database db_ = nullptr;
    duckdb_connection connection_ = nullptr;
};

// Gives the form in which the tests expect names with line breaks to come back. Each break
// character becomes one space, so "return\r\n" ends in two spaces, not one.
std::string flattened(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// Supplies a private directory, six symbols with awkward names, the unknown uid and two columns.
// The names contain quotes, commas and line breaks, which a CSV writer has to quote or replace,
// and the last pair is empty to reach the placeholder texts.
class report_csv_duckdb_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "report-csv-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real directory name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const std::vector<std::pair<std::string, std::string>> names = {
            {"lib\"quoted\".so", "say \"hi\""},
            {"lib,comma.so", "a, b"},
            {"libop.so", "operator\"\"_x"},
            {"lib\nline.so", "multi\nline"},
            {"lib\rcr.so", "carriage\rreturn\r\n"},
            {"", ""},
        };
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Uids run from 1 to 6 in the order of the list, so uids_[i] carries names[i].
            const global_symbol_uid_t uid{i + 1};
            // Even positions, that is uids 1, 3 and 5, also get an inlining symbol with quotes, a
            // comma and a line break. The others leave it empty, so both outcomes of the last text
            // column are covered.
            symbols_[uid] = {0, global_symbol_uid_t::unknown, names[i].first, names[i].second,
                             i % 2 == 0 ? "outer \"x\",\ny" : ""};
            uids_.push_back(uid);
        }
        // The unknown uid goes last and has no entry in symbols_, so the printers also have to
        // write a row for a function without stored names.
        uids_.push_back(global_symbol_uid_t::unknown);
        columns_.resize(2);
        // Only the first column has a group name, so the headers are tested both with and without
        // the group prefix.
        columns_[0].group_name = "Raw \"Counters\"";
        columns_[0].title = "Cycles, all";
        columns_[1].title = "Multi\nline\rtitle";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    profile::global_symbol_table_t symbols_;
    // Has to be declared after symbols_: members are initialised in declaration order, and this
    // one is built from that table.
    uid_to_symbol_names_wrapper_t names_{symbols_};
    std::vector<global_symbol_uid_t> uids_;
    std::vector<column_properties_t> columns_;
};

// Prints the functions table, loads the file with DuckDB and compares each row with the names from
// the fixture. The first metric is the uid times 100, so uid 3 must show 300 and a shifted or
// swapped row is noticed.
TEST_F(report_csv_duckdb_test, functions_csv_reads_back_row_for_row) {
    const fs::path path = dir_ / "functions.csv";
    {
        // The inner block ends the stream's life, which flushes and closes the file before DuckDB
        // opens it.
        std::ofstream out(path, std::ios::binary);
        csv_functions_printer_t printer(out, [](std::uint64_t) { return true; }, false);
        printer.print(functions_table_t{
            uids_, columns_,
            [](global_symbol_uid_t uid, std::uint64_t column) {
                return column == 0 ? cell_value_t::make_integer(static_cast<std::int64_t>(uid) * 100)
                                   : cell_value_t::make_floating(0.5);
            },
            [this](global_symbol_uid_t uid) { return names_(uid); }});
    }

    duckdb_t db;
    table_t sniffed;
    // The sniffer has to accept the file without any hints. It describes the detected format in a
    // single row.
    ASSERT_EQ(db.query("SELECT * FROM sniff_csv(?)", path.string(), sniffed), "");
    ASSERT_EQ(sniffed.rows.size(), 1U);

    table_t table;
    // The types are spelled out, so the value checks do not depend on what the sniffer infers from
    // a handful of rows.
    ASSERT_EQ(db.query("SELECT * FROM read_csv(?, types := ['BIGINT', 'DOUBLE', 'VARCHAR', 'VARCHAR', 'VARCHAR', "
                       "'VARCHAR'])",
                       path.string(), table),
              "");
    // Metric columns come first, then the four symbol columns. Line breaks in a title turn into
    // spaces, while quotes and commas survive unchanged.
    EXPECT_EQ(table.names, (std::vector<std::string>{"Raw \"Counters\": Cycles, all", "Multi line title", "uid",
                                                     "image", "symbol", "inlined from"}));
    // A line break that split a record would change the row count. Stopping here also keeps the
    // loop from indexing rows that do not exist.
    ASSERT_EQ(table.rows.size(), uids_.size());
    for (std::size_t r = 0; r < uids_.size(); ++r) {
        SCOPED_TRACE(r);
        const auto& row = table.rows[r];
        ASSERT_EQ(row.size(), 6U);
        const symbol_info_t info = names_(uids_[r]);
        EXPECT_EQ(row[0], std::to_string(static_cast<std::int64_t>(uids_[r]) * 100));
        EXPECT_EQ(row[1], "0.5");
        EXPECT_EQ(row[2], symbol_uid_text(uids_[r]));
        EXPECT_EQ(row[3], info.image_name.empty() ? "<Unknown image>" : flattened(std::string(info.image_name)));
        // A function without a name is expected under a placeholder built from its flattened image
        // name, so the image text matters in this column as well.
        EXPECT_EQ(row[4], info.name.empty() ? unknown_code_name(flattened(std::string(info.image_name)))
                                            : flattened(std::string(info.name)));
        if (info.inlined_into_symbol_name.empty()) {
            // An empty inlining symbol reads back as NULL, not as an empty string.
            EXPECT_EQ(row[5], std::nullopt);
        } else {
            EXPECT_EQ(row[5], flattened(std::string(info.inlined_into_symbol_name)));
        }
    }
}

// A metric whose value is no number reads back as NULL, never as a number
// or as text in a DOUBLE column.
TEST_F(report_csv_duckdb_test, non_finite_doubles_read_back_as_null) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.25};
    const fs::path path = dir_ / "non-finite.csv";
    {
        std::ofstream out(path, std::ios::binary);
        csv_functions_printer_t printer(out, [](std::uint64_t) { return true; }, false);
        printer.print(functions_table_t{
            uids_, columns_,
            [&](global_symbol_uid_t uid, std::uint64_t column) {
                // The uid modulo 4 selects the value: uid 3 gets 0.25, uid 4 wraps round to NaN,
                // and uids 1 and 2 get the two infinities.
                return column == 0 ? cell_value_t::make_integer(static_cast<std::int64_t>(uid))
                                   : cell_value_t::make_floating(values[static_cast<std::size_t>(uid) % 4]);
            },
            [this](global_symbol_uid_t uid) { return names_(uid); }});
    }
    duckdb_t db;
    table_t table;
    ASSERT_EQ(db.query("SELECT * FROM read_csv(?, types := ['BIGINT', 'DOUBLE', 'VARCHAR', 'VARCHAR', 'VARCHAR', "
                       "'VARCHAR'])",
                       path.string(), table),
              "");
    ASSERT_EQ(table.rows.size(), uids_.size());
    for (std::size_t r = 0; r < uids_.size(); ++r) {
        const auto uid = static_cast<std::size_t>(uids_[r]);
        // Remainder 3 is the slot of 0.25, the one finite value, and the other three must be NULL.
        // Using the uid that was printed keeps this in step with the callback above.
        if (uid % 4 == 3) {
            EXPECT_EQ(table.rows[r][1], "0.25") << r;
        } else {
            EXPECT_EQ(table.rows[r][1], std::nullopt) << r;
        }
    }
}

/// A chain of nodes under one root, each node's values its depth.
class chain_node_t final : public call_tree_node_view_t {
public:
    explicit chain_node_t(std::int64_t value) : values_{value} {}
    // The keys are kept in a vector because the unordered map has no dependable order, and the
    // expected rows rely on children being printed in the order they were added.
    std::span<const global_symbol_uid_t> child_keys() const override { return keys_; }
    // An absent key gives nullopt, which is distinct from a present key with a pointer to its
    // node.
    std::optional<const call_tree_node_view_t*> find_child(global_symbol_uid_t key) const override {
        const auto it = children_.find(key);
        if (it == children_.end()) {
            return std::nullopt;
        }
        return it->second.get();
    }
    std::span<const std::int64_t> total_values() const override { return values_; }
    std::span<const std::int64_t> self_values() const override { return values_; }

    // Returns the new child so that a test can build the next level on it. The node lives on the
    // heap, so the reference survives later additions to the same parent. A key should be added
    // once per parent: a second call would list it twice and destroy the first child.
    chain_node_t& add(global_symbol_uid_t key, std::int64_t value) {
        keys_.push_back(key);
        auto& child = children_[key];
        child = std::make_unique<chain_node_t>(value);
        return *child;
    }

private:
    std::vector<std::int64_t> values_;
    std::vector<global_symbol_uid_t> keys_;
    std::unordered_map<global_symbol_uid_t, std::unique_ptr<chain_node_t>> children_;
};

// Ignores the column and the totals and returns the row's first value, or 0 for an empty row, so
// the printed metric is simply the number stored in the node.
class plain_provider_t final : public row_col_value_provider_t {
public:
    cell_value_t get_value(std::uint64_t, std::span<const std::int64_t>,
                           std::span<const std::int64_t> row_values) const override {
        return cell_value_t::make_integer(row_values.empty() ? 0 : row_values[0]);
    }
};

// Prints a small tree and checks rows, tree drawing and node ids. Total and self come from the
// same values here, so this test does not tell those two columns apart.
TEST_F(report_csv_duckdb_test, call_path_csv_reads_back_row_for_row) {
    // Root → uid 1 → (uid 2 → uid 3, uid 4), then every other symbol at the top.
    chain_node_t root(0);
    chain_node_t& top = root.add(uids_[0], 1);
    chain_node_t& middle = top.add(uids_[1], 2);
    middle.add(uids_[2], 3);
    top.add(uids_[3], 2);
    for (std::size_t i = 4; i < uids_.size(); ++i) {
        root.add(uids_[i], 1);
    }
    // Printing order with the drawing expected in front of each symbol.
    const std::string branch = " \xE2\x94\x9C ";
    const std::string last = " \xE2\x94\x94 ";
    const std::string down = " \xE2\x94\x82 ";
    // The prefix depends on later siblings. uids_[1] is followed by uids_[3] and gets branch; its
    // child uids_[2] gets down for that still open level, then last. Top-level symbols have no
    // drawing.
    const std::vector<std::pair<global_symbol_uid_t, std::string>> expected = {
        {uids_[0], ""}, {uids_[1], branch}, {uids_[2], down + last}, {uids_[3], last},
        {uids_[4], ""}, {uids_[5], ""},     {uids_[6], ""}};

    const fs::path path = dir_ / "callpaths.csv";
    {
        std::ofstream out(path, std::ios::binary);
        // The filter admits column 0 alone. It is printed once as total and once as self, which
        // with the seven fixed columns makes the nine expected below.
        const call_paths_csv_settings_t settings(out, [](std::uint64_t i) { return i == 0; }, false, true, true);
        const call_tree_group_t groups[] = {{{}, &root}};
        const symbol_lookup_t lookup = [this](global_symbol_uid_t uid) { return names_(uid); };
        print_call_paths_csv(settings, plain_provider_t{}, columns_, groups, lookup, {});
    }

    duckdb_t db;
    // The file has to read the same with and without null_padding, the option that fills short
    // rows with NULL. No types are given, so detection is exercised too.
    for (const std::string sql : {"SELECT * FROM read_csv(?)", "SELECT * FROM read_csv(?, null_padding = true)"}) {
        SCOPED_TRACE(sql);
        table_t table;
        ASSERT_EQ(db.query(sql, path.string(), table), "");
        EXPECT_EQ(table.names,
                  (std::vector<std::string>{"Raw \"Counters\": Cycles, all (Total)",
                                            "Raw \"Counters\": Cycles, all (Self)",
                                            "uid", "image", "symbol", "inlined from", "depth", "node id",
                                            "parent node id"}));
        ASSERT_EQ(table.rows.size(), expected.size());
        for (std::size_t r = 0; r < expected.size(); ++r) {
            SCOPED_TRACE(r);
            const auto& row = table.rows[r];
            ASSERT_EQ(row.size(), 9U);
            const symbol_info_t info = names_(expected[r].first);
            EXPECT_EQ(row[2], symbol_uid_text(expected[r].first));
            EXPECT_EQ(row[3], info.image_name.empty() ? "<Unknown image>" : flattened(std::string(info.image_name)));
            // The drawing is part of the symbol text only; the image column before it stays plain.
            EXPECT_EQ(row[4], expected[r].second + (info.name.empty()
                                                        ? unknown_code_name(flattened(std::string(info.image_name)))
                                                        : flattened(std::string(info.name))));
            if (info.inlined_into_symbol_name.empty()) {
                EXPECT_EQ(row[5], std::nullopt);
            } else {
                EXPECT_EQ(row[5], flattened(std::string(info.inlined_into_symbol_name)));
            }
            // Node ids count from 1 in printing order, so row 0 has id 1 and the seventh row id 7.
            EXPECT_EQ(row[7], std::to_string(r + 1));
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::report
