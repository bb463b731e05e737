#pragma once

// A report group over plain columns for the report output tests: each cell
// is computed from the row's value at the column index.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/report/cell_value.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"

namespace corlith::analysis::report::testing {

/// Stack of the threads that prove a walk is not recursive per tree level:
/// 256 KiB, far below what thousands of levels would need. ThreadSanitizer
/// makes every frame several times larger, so its builds get four times as
/// much, still far below a recursive walk's need.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t small_stack_bytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr std::size_t small_stack_bytes = 1024 * 1024;
#else
inline constexpr std::size_t small_stack_bytes = 256 * 1024;
#endif
#else
inline constexpr std::size_t small_stack_bytes = 256 * 1024;
#endif

inline column_properties_t test_column(std::string title, column_type_t type,
                                       column_hierarchy_group_tag_t tag = column_hierarchy_group_tag_t::plain,
                                       std::string group_name = {}, bool code_views = false) {
    column_properties_t column;
    column.title = std::move(title);
    column.type = type;
    column.hierarchy_group_tag = tag;
    column.group_name = std::move(group_name);
    column.compatible_with_code_views = code_views;
    column.show_by_default = tag != column_hierarchy_group_tag_t::raw_counters;
    return column;
}

/// number and sample_counter: the value; percent: value × 100 / total as a
/// double (0 without a total); number_percent: (value, total); ratio: the
/// value / 2 as a double; histogram: the value in one bucket.
class test_group_t final : public report_group_value_provider_t {
public:
    explicit test_group_t(std::vector<column_properties_t> columns) : columns_(std::move(columns)) {}

    [[nodiscard]] cell_value_t get_value(std::uint64_t column, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row) const override {
        if (column >= row.size()) {
            return {};
        }
        const std::int64_t value = row[column];
        const std::int64_t total = column < totals.size() ? totals[column] : 0;
        switch (columns_.at(column).type) {
            case column_type_t::percent:
                return cell_value_t(total == 0 ? 0.0 : static_cast<double>(value) * 100.0 / static_cast<double>(total));
            case column_type_t::number_percent:
                return cell_value_t::make_number_percent(value, total);
            case column_type_t::ratio:
                return cell_value_t(static_cast<double>(value) / 2.0);
            case column_type_t::histogram:
                return cell_value_t::make_histogram({value}, value);
            default:
                return cell_value_t(value);
        }
    }
    [[nodiscard]] std::uint64_t column_count() const override { return columns_.size(); }
    [[nodiscard]] const column_properties_t& column_properties(std::uint64_t index) const override {
        return columns_.at(index);
    }

    std::vector<column_properties_t> columns_;
};

inline profile::global_symbol_uid_t uid(std::uint64_t value) { return profile::global_symbol_uid_t{value}; }

/// Adds an ordinary symbol of an image.
inline void add_test_symbol(report_profile_metadata_t& metadata, std::uint64_t id, std::string image,
                            std::string function, std::uint64_t order_key = 0) {
    add_report_symbol(metadata, uid(id), profile::global_symbol_uid_t::unknown, std::move(image),
                      std::move(function), {}, nullptr, order_key);
}

/// The record of an inlined subroutine for test symbols.
inline const images::inlined_subroutine_record_t& test_inline_record() {
    static const images::inlined_subroutine_record_t record{"inlined", ""};
    return record;
}

/// A samples report over test groups and a symbol table.
class test_report_t final : public samples_report_t {
public:
    [[nodiscard]] bool is_empty() const override { return empty; }
    samples_report_group_t* find_group(std::uint32_t) override { return nullptr; }
    [[nodiscard]] const report_profile_metadata_t& profile_metadata() const override { return metadata; }
    [[nodiscard]] std::set<profiling_report_group_t> group_list() const override {
        std::set<profiling_report_group_t> list;
        for (const auto& [group, values] : groups) {
            list.insert(group);
        }
        return list;
    }
    [[nodiscard]] const report_group_value_provider_t* find_group_values(
        profiling_report_group_t group) const override {
        const auto it = groups.find(group);
        return it == groups.end() ? nullptr : &it->second;
    }

    bool empty = false;
    report_profile_metadata_t metadata;
    std::map<profiling_report_group_t, test_group_t> groups;
};

/// Progress monitors that show nothing and record their labels.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    class monitor_t final : public percent_progress_monitor_t {
    public:
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t) override {}
        void complete() override {}
        void write_message(std::string_view) override {}
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        labels.emplace_back(name);
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>());
    }
    std::vector<std::string> labels;
};

}  // namespace corlith::analysis::report::testing
