#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/report/csv_printers.h"
#include "core/assertion.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using profile::global_symbol_uid_t;

/// A call-tree node made by the tests through the read-only view.
class test_node_t final : public call_tree_node_view_t {
public:
    test_node_t(std::vector<std::int64_t> totals, std::vector<std::int64_t> selfs)
        : totals_(std::move(totals)), selfs_(std::move(selfs)) {}
    /// Frees the subtree level by level: the deep chains of these tests would
    /// overflow the stack of a recursive destruction (under ThreadSanitizer
    /// even the main thread's).
    ~test_node_t() override {
        std::vector<std::unique_ptr<test_node_t>> pending;
        for (auto& [key, child] : children_) {
            if (child) pending.push_back(std::move(child));
        }
        while (!pending.empty()) {
            std::unique_ptr<test_node_t> node = std::move(pending.back());
            pending.pop_back();
            for (auto& [key, child] : node->children_) {
                if (child) pending.push_back(std::move(child));
            }
        }
    }

    test_node_t& add(std::uint64_t key, std::vector<std::int64_t> totals = {}, std::vector<std::int64_t> selfs = {}) {
        auto child = std::make_unique<test_node_t>(std::move(totals), std::move(selfs));
        test_node_t& ref = *child;
        keys_.push_back(global_symbol_uid_t{key});
        children_[global_symbol_uid_t{key}] = std::move(child);
        return ref;
    }
    /// A key listed for printing whose map entry holds no node.
    void add_null(std::uint64_t key) {
        keys_.push_back(global_symbol_uid_t{key});
        children_[global_symbol_uid_t{key}] = nullptr;
    }
    /// A key listed for printing that the child map does not hold.
    void add_dangling(std::uint64_t key) { keys_.push_back(global_symbol_uid_t{key}); }

    std::span<const global_symbol_uid_t> child_keys() const override { return keys_; }
    std::optional<const call_tree_node_view_t*> find_child(global_symbol_uid_t key) const override {
        const auto it = children_.find(key);
        if (it == children_.end()) {
            return std::nullopt;
        }
        return it->second.get();
    }
    std::span<const std::int64_t> total_values() const override { return totals_; }
    std::span<const std::int64_t> self_values() const override { return selfs_; }

private:
    std::vector<std::int64_t> totals_;
    std::vector<std::int64_t> selfs_;
    std::vector<global_symbol_uid_t> keys_;
    std::unordered_map<global_symbol_uid_t, std::unique_ptr<test_node_t>> children_;
};

/// Cells: column 0 the value itself, column 1 its share of the group total.
class value_provider_t final : public row_col_value_provider_t {
public:
    cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                           std::span<const std::int64_t> row_values) const override {
        if (row_values.empty()) {
            return {};
        }
        if (column_index == 0) {
            return cell_value_t::make_integer(row_values[0]);
        }
        return cell_value_t::make_number_percent(row_values[0], totals.empty() ? 0 : totals[0]);
    }
};

column_properties_t column(std::string title) {
    column_properties_t c;
    c.title = std::move(title);
    return c;
}

struct fixture_t {
    profile::global_symbol_table_t table;
    uid_to_symbol_names_wrapper_t names{table};
    symbol_lookup_t symbols = [this](global_symbol_uid_t uid) { return names(uid); };
    std::vector<column_properties_t> columns = {column("Samples"), column("Share")};
    value_provider_t provider;
    std::vector<std::int64_t> totals = {10};

    fixture_t() {
        for (std::uint64_t uid = 1; uid <= 9; ++uid) {
            table[global_symbol_uid_t{uid}] = {0, global_symbol_uid_t::unknown, "libx.so",
                                                std::string(1, static_cast<char>('A' + uid - 1)), ""};
        }
    }

    std::string print(std::span<const call_tree_group_t> groups, bool print_total, bool print_self,
                      column_filter_t filter = [](std::uint64_t) { return true; }) {
        std::ostringstream out;
        const call_paths_csv_settings_t settings(out, std::move(filter), false, print_total, print_self);
        print_call_paths_csv(settings, provider, columns, groups, symbols, totals);
        return out.str();
    }
};

const std::string branch = " \xE2\x94\x9C ";
const std::string last_branch = " \xE2\x94\x94 ";
const std::string continuation = " \xE2\x94\x82 ";

template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "<no assertion>";
}

TEST(tree_prefix, glyphs_levels_and_cache) {
    tree_prefix_builder_t builder;
    EXPECT_EQ(tree_prefix(builder, 0, true), "");
    EXPECT_EQ(builder.level_ends.size(), 0U);
    EXPECT_EQ(tree_prefix(builder, 1, false), branch);
    EXPECT_EQ(tree_prefix(builder, 2, true), continuation + last_branch);
    EXPECT_EQ(tree_prefix(builder, 3, false), continuation + "   " + branch);
    EXPECT_EQ(tree_prefix(builder, 1, true), last_branch);
    EXPECT_EQ(tree_prefix(builder, 2, false), "   " + branch);
    EXPECT_EQ(builder.level_ends.size(), 2U);
    // Same level and flag: the cached text, nothing pushed.
    const std::string* cached = &tree_prefix(builder, 2, false);
    EXPECT_EQ(*cached, "   " + branch);
    EXPECT_EQ(builder.level_ends.size(), 2U);
    EXPECT_EQ(assertion_text([&] { (void)tree_prefix(builder, 5, false); }),
              "(nesting_level - 1) <= prefixes.size()");
}

TEST(call_paths_csv, the_tree_of_the_example) {
    fixture_t f;
    test_node_t root({}, {});
    test_node_t& t = root.add(1, {10}, {1});
    test_node_t& a = t.add(2, {6}, {2});
    a.add(3, {4}, {4});
    t.add(4, {3}, {3});
    const call_tree_group_t groups[] = {{{}, &root}};
    EXPECT_EQ(f.print(groups, true, true),
              "\"Samples (Total)\",\"Samples (Self)\",\"Share (Total)\",\"Share (Self)\","
              "\"uid\",\"image\",\"symbol\",\"inlined from\",\"depth\",\"node id\",\"parent node id\"\n"
              "10,1,10,1,1,\"libx.so\",\"A\",,0,1,0\n"
              "6,2,6,2,2,\"libx.so\",\"" + branch + "B\",,1,2,1\n"
              "4,4,4,4,3,\"libx.so\",\"" + continuation + last_branch + "C\",,2,3,2\n"
              "3,3,3,3,4,\"libx.so\",\"" + last_branch + "D\",,1,4,1\n");
}

TEST(call_paths_csv, only_self_filter_and_unknown_child) {
    fixture_t f;
    test_node_t root({}, {});
    test_node_t& t = root.add(1, {10}, {1});
    t.add(0, {5}, {5});
    const call_tree_group_t groups[] = {{{}, &root}};
    EXPECT_EQ(f.print(groups, false, true, [](std::uint64_t i) { return i == 1; }),
              "\"Share\",\"uid\",\"image\",\"symbol\",\"inlined from\",\"depth\",\"node id\",\"parent node id\"\n"
              "1,1,\"libx.so\",\"A\",,0,1,0\n"
              "5,unknown,\"<Unknown image>\",\"" + last_branch + "<Unknown code>\",,1,2,1\n");
    EXPECT_EQ(f.print(groups, true, false, [](std::uint64_t i) { return i == 0; }),
              "\"Samples\",\"uid\",\"image\",\"symbol\",\"inlined from\",\"depth\",\"node id\",\"parent node id\"\n"
              "10,1,\"libx.so\",\"A\",,0,1,0\n"
              "5,unknown,\"<Unknown image>\",\"" + last_branch + "<Unknown code>\",,1,2,1\n");
}

TEST(call_paths_csv, sibling_leaves_reuse_the_cached_prefix) {
    fixture_t f;
    test_node_t root({}, {});
    test_node_t& t = root.add(1);
    t.add(2);
    t.add(3);
    t.add(4);
    const call_tree_group_t groups[] = {{{}, &root}};
    const std::string text = f.print(groups, true, false, [](std::uint64_t) { return false; });
    EXPECT_NE(text.find("\"" + branch + "B\",,1,2,1\n"), std::string::npos);
    EXPECT_NE(text.find("\"" + branch + "C\",,1,3,1\n"), std::string::npos);
    EXPECT_NE(text.find("\"" + last_branch + "D\",,1,4,1\n"), std::string::npos);
}

TEST(call_paths_csv, groups_print_their_keys_and_ids_continue) {
    fixture_t f;
    test_node_t first({}, {});
    first.add(1).add(2);
    test_node_t second({}, {});
    second.add(3);
    call_tree_group_key_t key_a;
    key_a.core = core_no_t{3};
    key_a.process_id = unique_process_id_t{0};
    key_a.thread_uid = unique_thread_id_t{~std::uint64_t{0}};
    call_tree_group_key_t key_b;
    key_b.process_id = unique_process_id_t{1234};
    const call_tree_group_t groups[] = {{key_a, &first}, {key_b, &second}};
    const std::string text = f.print(groups, true, false, [](std::uint64_t) { return false; });
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "Core: 3\nProcess ID: idle\nThread UID: system_wide\n"
              "1,\"libx.so\",\"A\",,0,1,0\n"
              "2,\"libx.so\",\"" + last_branch + "B\",,1,2,1\n"
              "Process ID: 1234\n"
              "3,\"libx.so\",\"C\",,0,3,0\n");
}

TEST(call_paths_csv, checks_and_errors) {
    fixture_t f;
    EXPECT_EQ(assertion_text([] {
                  std::ostringstream out;
                  const call_paths_csv_settings_t settings(
                      out, [](std::uint64_t) { return true; }, false, false, false);
              }),
              "print_totals || print_self");
    const call_tree_group_t no_root[] = {{{}, nullptr}};
    EXPECT_EQ(assertion_text([&] { (void)f.print(no_root, true, true); }), "root != nullptr");
    try {
        (void)f.print(no_root, true, true);
    } catch (const assertion_failure_t& e) {
        EXPECT_EQ(e.location().file_name(), "modules/analysis/include/analysis/report/call_stack.h");
    }

    test_node_t null_child({}, {});
    null_child.add_null(1);
    const call_tree_group_t with_null[] = {{{}, &null_child}};
    EXPECT_EQ(assertion_text([&] { (void)f.print(with_null, true, true); }), "child != nullptr");

    test_node_t dangling({}, {});
    dangling.add_dangling(1);
    const call_tree_group_t with_dangling[] = {{{}, &dangling}};
    try {
        (void)f.print(with_dangling, true, true);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }

    // A node reached twice is written once only.
    test_node_t shared_root({}, {});
    shared_root.add(1);
    const call_tree_group_t twice[] = {{{}, &shared_root}, {{}, &shared_root}};
    EXPECT_EQ(assertion_text([&] { (void)f.print(twice, true, true); }), "inserted");
}

/// Counts lines and keeps the last one; the bytes go nowhere else.
class tail_buffer_t final : public std::streambuf {
public:
    std::uint64_t lines = 0;
    std::string current;
    std::string last;

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            put(static_cast<char>(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string_view rest(s, static_cast<std::size_t>(n));
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            current.append(rest.substr(0, end));
            put('\n');
            rest.remove_prefix(end + 1);
        }
        current.append(rest);
        return n;
    }

private:
    void put(char c) {
        if (c == '\n') {
            ++lines;
            last.swap(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
};

struct chain_result_t {
    std::uint64_t lines = 0;
    std::string last;
    std::string error;
};

TEST(call_paths_csv, a_deep_chain_prints_on_a_small_stack) {
    // Every line carries its depth's drawing, so the output grows with the
    // square of the depth; 10000 levels is ~150 MB of text. A walk that
    // recursed per level would overflow the small stack used here.
    constexpr std::uint64_t depth = 10000;
    fixture_t f;
    test_node_t root({}, {});
    test_node_t* node = &root;
    for (std::uint64_t i = 0; i < depth; ++i) {
        node = &node->add(1 + i % 9, {1}, {1});
    }

    chain_result_t result;
    struct job_t {
        fixture_t* f;
        test_node_t* root;
        chain_result_t* result;
    } job{&f, &root, &result};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, testing::small_stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* j = static_cast<job_t*>(arg);
                      try {
                          tail_buffer_t buffer;
                          std::ostream out(&buffer);
                          const call_paths_csv_settings_t settings(out, [](std::uint64_t) { return true; }, false,
                                                                   true, false);
                          const call_tree_group_t groups[] = {{{}, j->root}};
                          print_call_paths_csv(settings, j->f->provider, j->f->columns, groups, j->f->symbols,
                                               j->f->totals);
                          j->result->lines = buffer.lines;
                          j->result->last = buffer.last;
                      } catch (const std::exception& e) {
                          j->result->error = e.what();
                      }
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.lines, depth + 1);
    std::string expected_prefix;
    for (std::uint64_t level = 1; level + 1 < depth; ++level) {
        expected_prefix += "   ";
    }
    expected_prefix += last_branch;
    const std::uint64_t last_uid = 1 + (depth - 1) % 9;
    const std::string name(1, static_cast<char>('A' + last_uid - 1));
    EXPECT_EQ(result.last, "1,1," + std::to_string(last_uid) + ",\"libx.so\",\"" + expected_prefix + name + "\",," +
                               std::to_string(depth - 1) + "," + std::to_string(depth) + "," +
                               std::to_string(depth - 1));
}

}  // namespace
}  // namespace corlith::analysis::report
