/*
 * Adds derived columns to the raw counters of the metrics group and decides which samples count
 * towards them. The constructor runs build, which matches captured counters to known metrics,
 * sorts them, and appends metric columns and then percent columns after the raw ones. It also
 * records which columns belong to EBS metrics and the period limits of strobing metrics.
 * account_sample relies on those two records to accept, trim or drop a sample, so build has to
 * finish before any accounting. Afterwards get_value computes derived cells on demand from the
 * accumulated raw values.
 */
#include "analysis/report/generation/backtrace_report_metrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "analysis/cells/number_variant.h"
#include "analysis/db/read/metadata/metric_code_lookup.h"
#include "analysis/metrics/metric_counter_name.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace {

constexpr std::uint64_t no_column = ~std::uint64_t{0};

using metrics::cpu_revision_key_t;
using metrics::metric_definition_t;
using metrics::metric_value_kind_t;

/// Byte-wise, the shorter text first when one is a prefix of the other.
bool bytes_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// The row's position in the catalogue; rows outside it sort last.
std::uint64_t row_position(const known_cpu_catalog_t& cpus, const known_cpu_t* row) noexcept {
    const auto& rows = cpus.rows();
    if (row >= rows.data() && row < rows.data() + rows.size()) {
        return static_cast<std::uint64_t>(row - rows.data());
    }
    return std::numeric_limits<std::uint64_t>::max();
}

const std::string& counter_title(const metric_entry_t& entry) {
    return entry.counter->counter_record.common.basic_properties.title;
}

const std::string& counter_name_text(const metric_entry_t& entry) {
    return entry.counter->counter_record.common.basic_properties.name;
}

/// The pre-order index of the entry's definition in its version's tree.
std::uint64_t hierarchy_index(const metric_entry_t& entry, const version_to_hroot_t& version_to_hroot, bool is_a) {
    static const version_hierarchy_map_t none;
    const auto cpu = version_to_hroot.find(entry.cpu_id);
    const version_hierarchy_map_t& versions = cpu == version_to_hroot.end() ? none : cpu->second;
    const auto vit = versions.find(entry.version);
    if (vit == versions.end()) {
        CORLITH_FAIL(is_a ? "vit != a_version_to_hroot.end()" : "vit != b_version_to_hroot.end()");
    }
    const auto pit = vit->second.find(entry.definition);
    CORLITH_CHECK(pit != vit->second.end());
    return pit->second.index;
}

// The missing flag is set but never reset here, so one flag can gather the result of many lookups
// and be tested once at the end. The no_column returned on failure must not be used before that
// test.
std::uint64_t checked_column(const std::unordered_map<std::uint32_t, std::uint64_t>& columns, std::uint32_t key,
                             bool& missing) {
    const auto it = columns.find(key);
    if (it == columns.end()) {
        missing = true;
        return no_column;
    }
    return it->second;
}

/// One (CPU row, PMU event) of the percent columns with the counter columns
/// that carry the event.
struct event_item_t {
    const known_cpu_t* row = nullptr;
    const known_cpu_event_t* event = nullptr;
    std::unordered_set<std::uint64_t> columns;
};

void write_pair(std::ostream& out, const std::pair<std::uint64_t, std::int64_t>& pair) {
    out << "(column ";
    if (pair.first == no_column) {
        out << "none";
    } else {
        out << pair.first;
    }
    out << ", value " << pair.second << ')';
}

}  // namespace

// A revision that matches any sorts ahead of specific ones, and two such revisions are equal. The
// rest compare by first and then second, so (1, 5) comes before (2, 0).
bool metric_version_less_t::operator()(const cpu_revision_key_t& a, const cpu_revision_key_t& b) const noexcept {
    if (a.is_any() || b.is_any()) {
        return a.is_any() && !b.is_any();
    }
    const auto af = static_cast<std::uint32_t>(a.first);
    const auto bf = static_cast<std::uint32_t>(b.first);
    if (af != bf) {
        return af < bf;
    }
    return static_cast<std::uint32_t>(a.second) < static_cast<std::uint32_t>(b.second);
}

// Orders entries by CPU name, CPU row and then position in the metric tree; the remaining keys
// only break ties. The tree position matters most to build, because it puts a parent metric ahead
// of its descendants and so lets a child find the parent's column.
bool metric_entry_less(const metric_entry_t& a, const metric_entry_t& b, const version_to_hroot_t& version_to_hroot,
                       const known_cpu_catalog_t& cpus) {
    if (a.cpu_name != b.cpu_name) {
        return bytes_less(a.cpu_name, b.cpu_name);
    }
    if (a.cpu_model != b.cpu_model) {
        // The two pointers differ here, so at most one is null. The entry without a known CPU row
        // goes first.
        if (a.cpu_model == nullptr || b.cpu_model == nullptr) {
            return a.cpu_model == nullptr;
        }
        const std::uint64_t pa = row_position(cpus, a.cpu_model);
        const std::uint64_t pb = row_position(cpus, b.cpu_model);
        // Two different rows that both lie outside the catalogue share the same position, so the
        // comparison falls through to the metric tree.
        if (pa != pb) {
            return pa < pb;
        }
    }
    const std::uint64_t ia = hierarchy_index(a, version_to_hroot, true);
    const std::uint64_t ib = hierarchy_index(b, version_to_hroot, false);
    if (ia != ib) {
        return ia < ib;
    }
    if (a.definition->group != b.definition->group) {
        return a.definition->group < b.definition->group;
    }
    if (counter_title(a) != counter_title(b)) {
        return bytes_less(counter_title(a), counter_title(b));
    }
    return bytes_less(counter_name_text(a), counter_name_text(b));
}

// Numbers a metric tree in pre-order and returns the next free number. At each level the main
// group nodes and their subtrees come first. Starting at 0 with a plain node A and a main node B
// that has a child C, B gets 0, C gets 1, A gets 2, and the result is 3.
std::uint64_t number_hierarchy(std::span<const metrics::metric_tree_node_t> items, const metric_definition_t* parent,
                               std::uint64_t next, metric_hierarchy_map_t& map) {
    for (const bool main_group : {true, false}) {
        for (const metrics::metric_tree_node_t& item : items) {
            if (item.main_group != main_group) {
                continue;
            }
            const bool inserted =
                map.emplace(item.definition,
                            metric_hierarchy_record_t{parent, next, static_cast<std::uint8_t>(main_group ? 1 : 0)})
                    .second;
            // A definition may occur only once in a tree, since the map holds a single parent and
            // index for it.
            CORLITH_CHECK(inserted);
            // The children start right after their parent and hand back the number for the next
            // sibling, which keeps a whole subtree in one unbroken range.
            next = number_hierarchy(item.children, item.definition, next + 1, map);
        }
    }
    return next;
}

column_colour_preference_t classify_metric_colour(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, so the lambda takes each
    // character as unsigned.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading space makes an ending match whole words after some other text: "L1 Hits" counts,
    // "Hits" alone does not. The names must equal the full text, so "Backend Bound" matches but
    // "Backend Bound Core" does not.
    constexpr std::string_view good_endings[] = {" hits", " hit percentage", " hit percent"};
    constexpr std::string_view good_names[] = {"retiring", "instructions per cycle", "retired operations percentage"};
    constexpr std::string_view bad_endings[] = {" misses",          " miss percentage", " miss percent",
                                                " walk percentage", " walk percent",    " stalled cycles",
                                                " stall cycles"};
    constexpr std::string_view bad_names[] = {"backend bound", "bad speculation", "frontend bound",
                                              "cycles per instruction"};
    const auto any_ending = [&](const auto& endings) {
        return std::any_of(std::begin(endings), std::end(endings),
                           [&](std::string_view ending) { return ends_with(lower, ending); });
    };
    const auto any_name = [&](const auto& names) {
        return std::any_of(std::begin(names), std::end(names), [&](std::string_view name) { return lower == name; });
    };
    if (any_ending(good_endings) || any_name(good_names)) {
        return column_colour_preference_t::higher_is_better;
    }
    if (any_ending(bad_endings) || any_name(bad_names)) {
        return column_colour_preference_t::lower_is_better;
    }
    return column_colour_preference_t::no_preference;
}

// The second term wins when the sample period is below seven strobe periods. With a strobe period
// of 2000, a sample period of 1000000 gives min(8000, 501000) = 8000, and one of 10000 gives
// min(8000, 6000) = 6000.
std::uint64_t metric_period_limit(std::uint64_t sample_period, std::uint64_t strobe_period) noexcept {
    return std::min(4 * strobe_period, (sample_period + strobe_period) / 2);
}

// Sums the event's columns in the row and in the totals and pairs the sums as number and percent.
// Row values 20 and 10 against totals 200 and 100 give 30 of 300. If one of the columns is absent
// the cell is empty rather than a partial sum.
cell_value_t metric_percent_of_total(const std::unordered_set<std::uint64_t>& columns,
                                     std::span<const std::int64_t> totals, std::span<const std::int64_t> row) {
    if (columns.empty()) {
        return {};
    }
    std::int64_t value = 0;
    std::int64_t total = 0;
    for (const std::uint64_t column : columns) {
        // Spans shorter than the group's counter columns hold no value for
        // the event.
        if (column >= row.size() || column >= totals.size()) {
            return {};
        }
        value = number_variant_detail::wrapping_add(value, row[column]);
        total = number_variant_detail::wrapping_add(total, totals[column]);
    }
    // A zero sum also gives an empty cell here, unlike the samples percentage below, which shows
    // zero as a value.
    if (value <= 0 || total < 1) {
        return {};
    }
    return cell_value_t::make_number_percent(value, total);
}

// A row value of 25 against a total of 200 gives 12.5. Testing the total before the division rules
// out dividing by zero.
cell_value_t samples_percent_of_total(std::uint64_t sample_column, std::span<const std::int64_t> totals,
                                      std::span<const std::int64_t> row) {
    if (sample_column >= row.size() || sample_column >= totals.size()) {
        return {};
    }
    const std::int64_t v = row[sample_column];
    if (v < 0) {
        return {};
    }
    const std::int64_t t = totals[sample_column];
    if (t <= 0) {
        return {};
    }
    return to_cell_value(number_variant_divide(v, t) * 100.0);
}

// Each triple replaces one counter with multiplier * counter / divisor before the metric is
// evaluated. A counter of 300 with multiplier 1000 and divisor 600 becomes 500. A missing column,
// a negative multiplier or a divisor below 1 makes the whole cell empty.
cell_value_t evaluate_scaled_metric(const metrics::i_metric_processor_t& processor,
                                    std::span<const scaling_triple_t> scaling, std::span<const std::int64_t> row) {
    // Without scaling the processor can read the row directly, which saves a copy for each cell.
    if (scaling.empty()) {
        return processor.evaluate(row);
    }
    std::vector<std::int64_t> scaled(row.begin(), row.end());
    for (const scaling_triple_t& triple : scaling) {
        if (triple.scaled >= row.size() || triple.multiplier >= row.size() || triple.divisor >= row.size()) {
            return {};
        }
        // Inputs come from the original row, not from the scaled copy, so the order of the triples
        // does not matter and a rescaled counter never feeds another scaling.
        const std::int64_t multiplier = row[triple.multiplier];
        const std::int64_t divisor = row[triple.divisor];
        if (multiplier < 0 || divisor < 1) {
            return {};
        }
        // The product is formed in double because two large counters could overflow a 64-bit
        // integer product.
        const double value =
            static_cast<double>(multiplier) * static_cast<double>(row[triple.scaled]) / static_cast<double>(divisor);
        // Converting a double outside the range of int64 is undefined, so the result is clamped
        // first. The limit is 2^63 itself because the largest int64, one less, has no exact
        // double. Values in range are truncated towards zero, so 2.9 is stored as 2.
        constexpr double limit = 9223372036854775808.0;  // 2^63
        std::int64_t stored = 0;
        if (value <= -limit) {
            stored = std::numeric_limits<std::int64_t>::min();
        } else if (value >= limit) {
            stored = std::numeric_limits<std::int64_t>::max();
        } else {
            stored = static_cast<std::int64_t>(value);
        }
        scaled[triple.scaled] = stored;
    }
    return processor.evaluate(scaled);
}

// Delegates with the model's counters and the built-in CPU and metric tables; the other
// constructor takes these sources from its caller. The temporary holding them lives until the
// delegated construction, including build, is done.
backtrace_report_group_metrics_t::backtrace_report_group_metrics_t(const backtrace_report_contents_t& contents,
                                                                   profiling_report_group_t key,
                                                                   const per_group_column_info_t& columns)
    : backtrace_report_group_metrics_t(
          contents, key, columns,
          metric_group_sources_t{contents.model.counters(), known_cpu_table(), metrics::cpu_metric_table()}) {}

backtrace_report_group_metrics_t::backtrace_report_group_metrics_t(const backtrace_report_contents_t& contents,
                                                                   profiling_report_group_t key,
                                                                   const per_group_column_info_t& columns,
                                                                   const metric_group_sources_t& sources)
    : backtrace_report_group_base_t(contents, key, columns) {
    build(sources);
}

backtrace_report_group_metrics_t::~backtrace_report_group_metrics_t() {
    percent_columns_.clear();
    ebs_columns_.clear();
    period_limits_.clear();
    metric_columns_.clear();
}

// Fills the metric columns, percent columns, EBS columns and period limits in one pass from the
// constructor. Derived columns are numbered by their place in the vectors, after the raw columns,
// so the order in which they are appended is the order the report shows and later lookups depend
// on.
void backtrace_report_group_metrics_t::build(const metric_group_sources_t& sources) {
    const per_group_column_info_t& column_info = columns_;
    std::uint64_t max_column_uid = 0;
    for (const auto& [index, column] : column_info.columns) {
        max_column_uid = std::max(max_column_uid, index + 1);
    }
    // Requires raw column indices without gaps. Keys are unique, so the highest index plus one
    // equals the map's size only for 0, 1, 2 and so on; indices 0, 1 and 3 give 4 against a size
    // of 3 and fail.
    if (max_column_uid != column_info.columns.size()) {
        CORLITH_FAIL("to_underlying_type(max_column_uid) == column_info.get_columns().size()");
    }
    const auto& counter_key_columns = column_info.counter_key_columns;
    // No counter keys means no inputs for a metric, so the group keeps just its raw columns.
    if (counter_key_columns.empty()) {
        return;
    }
    const std::uint64_t n = column_info.column_count;

    // Metric entries, one per counter that names a metric of the table.
    std::set<std::string> cpu_display_names;
    // The columns of an event are a set, so a column reached through several metrics or VMs is
    // summed once in the percentage instead of once per reader.
    std::map<std::pair<const known_cpu_t*, const known_cpu_event_t*>, std::unordered_set<std::uint64_t>> event_map;
    version_to_hroot_t version_to_hroot;
    std::vector<metric_entry_t> entries;
    for (const auto& counter : sources.counters.metrics) {
        const std::string& counter_name = counter.counter_record.common.counter_name;
        const auto info = metrics::parse_metric_counter_name(sources.table, counter_name);
        // Counters without a definition are skipped here, which is why the sorting and the column
        // loop can use entry.definition without a null test.
        if (!info || info->definition == nullptr) {
            CORLITH_LOG(warn) << "Capture contains metric with ID " << counter_name
                              << ", but no matching processor was found. Some data may be missing.";
            continue;
        }
        const canonical_cpu_t cpu = sources.cpus.canonical_cpu_with_info(info->cpu_id, true);
        // A CPU outside the catalogue falls back to its plain name. Its metrics can still get
        // columns, but it adds no percent columns, since those need the catalogue's event table.
        std::string display_name = cpu.cpu != nullptr ? cpu.cpu->display_name : cpu.name;
        if (!display_name.empty()) {
            cpu_display_names.insert(display_name);
        }
        if (cpu.cpu != nullptr) {
            for (const auto& [vm, properties] : counter.per_vm) {
                for (const auto& [code, event] : properties.events) {
                    const auto column = counter_key_columns.find(static_cast<std::uint32_t>(event.key));
                    if (column == counter_key_columns.end()) {
                        continue;
                    }
                    for (const known_cpu_event_t& description : cpu.cpu->event_table.events) {
                        // An event code can match more than one description in the table; each
                        // match becomes its own entry and later its own percent column.
                        if (description.event_code && *description.event_code == code) {
                            event_map[{cpu.cpu, &description}].insert(column->second);
                        }
                    }
                }
            }
        }
        version_hierarchy_map_t& versions = version_to_hroot[std::string(info->cpu_id)];
        // The tree is numbered once per CPU and revision, however many counters share them. This
        // has to happen before the sort, which looks up every entry's position.
        if (!versions.contains(info->revision)) {
            metric_hierarchy_map_t numbered;
            (void)number_hierarchy(info->roots, nullptr, 0, numbered);
            versions.emplace(info->revision, std::move(numbered));
        }
        entries.push_back(metric_entry_t{std::move(display_name), cpu.cpu, std::string(info->cpu_id), info->revision,
                                         info->definition, info->properties, &counter});
    }
    // The sort is stable, so entries that compare equal keep their capture order. That decides
    // which of two counters for the same metric comes first and gets the column.
    std::stable_sort(entries.begin(), entries.end(), [&](const metric_entry_t& a, const metric_entry_t& b) {
        return metric_entry_less(a, b, version_to_hroot, sources.cpus);
    });

    // The metric columns, in entry order.
    std::map<std::string, std::unordered_map<const metric_definition_t*, std::uint64_t>, std::less<>> cpu_columns;
    for (const metric_entry_t& entry : entries) {
        const auto& basic = entry.counter->counter_record.common.basic_properties;
        const std::string& counter_name = entry.counter->counter_record.common.counter_name;
        // A counter is tried once for each of its VM instances. They share one definition, so the
        // first instance that passes the checks below takes the column and later ones are turned
        // away as repeats.
        for (const auto& [vm, properties] : entry.counter->per_vm) {
            const metrics::metric_code_lookup_from_properties_t lookup(properties);
            auto processor = entry.definition->make_processor(entry.metric_parameter, lookup, counter_key_columns,
                                                              properties.sampling_event_key);
            if (processor == nullptr) {
                continue;
            }
            // A counter key that the group has no column for is missing
            // data, not a reason to give up the report.
            bool missing = false;
            const std::uint64_t sampling_column =
                checked_column(counter_key_columns, properties.sampling_event_key, missing);
            std::vector<scaling_triple_t> scaling;
            for (const auto& [code, event] : properties.events) {
                // Only events with a normalization key are scaled: the event's own column is
                // multiplied by the sampling column and divided by the column of that key.
                if (event.normalization_cycle_key) {
                    const std::uint64_t scaled =
                        checked_column(counter_key_columns, static_cast<std::uint32_t>(event.key), missing);
                    const std::uint64_t divisor =
                        checked_column(counter_key_columns, *event.normalization_cycle_key, missing);
                    scaling.push_back(scaling_triple_t{scaled, sampling_column, divisor});
                }
            }
            std::vector<std::uint64_t> ebs;
            // These columns are gathered locally and enter ebs_columns_ only when the metric
            // really gets a column, so a skipped metric does not change how samples are
            // classified.
            if (properties.ebs_based) {
                ebs.push_back(sampling_column);
                for (const auto& [code, event] : properties.events) {
                    ebs.push_back(checked_column(counter_key_columns, static_cast<std::uint32_t>(event.key), missing));
                    if (event.normalization_cycle_key) {
                        ebs.push_back(checked_column(counter_key_columns, *event.normalization_cycle_key, missing));
                    }
                }
            }
            // Tested before the definition is claimed in cpu_columns, so a later instance or
            // counter with complete data can still provide this metric.
            if (missing) {
                CORLITH_LOG(warn) << "Capture contains metric with ID " << counter_name
                                  << ", but some of its counters have no column. Some data may be missing.";
                continue;
            }

            column_type_t type = column_type_t::number;
            column_colour_preference_t colour = column_colour_preference_t::no_preference;
            switch (entry.definition->value_kind) {
                case metric_value_kind_t::percentage:
                    type = column_type_t::percent;
                    colour = classify_metric_colour(basic.name);
                    break;
                case metric_value_kind_t::per_thousand_instructions:
                    type = column_type_t::mpki;
                    colour = column_colour_preference_t::lower_is_better;
                    break;
                case metric_value_kind_t::instructions_per_cycle:
                    colour = column_colour_preference_t::higher_is_better;
                    break;
                case metric_value_kind_t::cycles_per_instruction:
                    colour = column_colour_preference_t::lower_is_better;
                    break;
                default:
                    colour = classify_metric_colour(basic.name);
                    break;
            }

            auto& columns_of_cpu = cpu_columns[entry.cpu_id];
            // Valid only while nothing is appended between here and the push_back below: with 10
            // raw columns and 3 metric columns so far, the new one is 13.
            const std::uint64_t index = n + metric_columns_.size();
            if (columns_of_cpu.contains(entry.definition)) {
                // Two counters naming one metric of one CPU: the first keeps
                // the column.
                CORLITH_LOG(warn) << "Capture contains metric with ID " << counter_name
                                  << " more than once for one CPU. Only the first is shown.";
                continue;
            }
            const bool inserted = columns_of_cpu.emplace(entry.definition, index).second;
            CORLITH_CHECK(inserted);

            const auto version_it = version_to_hroot.find(entry.cpu_id);
            if (version_it == version_to_hroot.end()) {
                CORLITH_FAIL("vit != version_to_hroot.end()");
            }
            const auto vit = version_it->second.find(entry.version);
            if (vit == version_it->second.end()) {
                CORLITH_FAIL("vit != version_to_hroot.end()");
            }
            const auto pit = vit->second.find(entry.definition);
            CORLITH_CHECK(pit != vit->second.end());

            std::optional<std::uint64_t> parent_column;
            // Climbs to the nearest ancestor that has a column. If A contains B, B contains C, and
            // B was skipped, C is placed under A. The sort has put ancestors first, so their
            // columns are already registered; if none is found the column stays at the top level.
            for (const metric_definition_t* ancestor = pit->second.parent; ancestor != nullptr;) {
                if (const auto found = columns_of_cpu.find(ancestor); found != columns_of_cpu.end()) {
                    parent_column = found->second;
                    break;
                }
                const auto ppit = vit->second.find(ancestor);
                CORLITH_CHECK(ppit != vit->second.end());
                ancestor = ppit->second.parent;
            }
            // A metric without a preference of its own takes its parent's. The parent may have
            // inherited in the same way, so a preference can pass down several levels.
            if (colour == column_colour_preference_t::no_preference && parent_column) {
                if (*parent_column < n) {
                    CORLITH_FAIL("*parent_column_index >= column_info.get_columns().size()");
                }
                colour = metric_columns_[*parent_column - n].column.colour_preference;
            }

            // The CPU name is only given when the capture has at least two distinct CPU names;
            // with one it would repeat the same text on every column.
            std::string category = cpu_display_names.size() >= 2 ? entry.cpu_name : std::string();
            column_properties_t column = make_raw_profile_column(
                std::move(category), std::string(basic.title), std::string(basic.name),
                std::string(entry.definition->description), parent_column, type,
                pit->second.kind != 0 ? column_hierarchy_group_tag_t::metric_top_down
                                      : column_hierarchy_group_tag_t::metric_other,
                colour, true, false);
            column.show_by_default = true;
            metric_columns_.push_back(metric_column_t{std::move(column), std::move(processor), std::move(scaling)});

            // Only strobing metrics set a limit, keyed by their sampling column. account_sample
            // drops a non-EBS sample whose value in that column is above it.
            if (properties.strobe_period != 0) {
                period_limits_[sampling_column] =
                    metric_period_limit(properties.sample_period, properties.strobe_period);
            }
            ebs_columns_.insert(ebs.begin(), ebs.end());
        }
    }
    if (metric_columns_.empty()) {
        return;
    }

    // One percent column per PMU event the metrics read.
    std::vector<event_item_t> items;
    items.reserve(event_map.size());
    for (auto& [key, columns] : event_map) {
        items.push_back(event_item_t{key.first, key.second, std::move(columns)});
    }
    // Sorts by category, event name and CPU name, so that one event on several CPUs ends up in
    // adjacent columns. Iterating the map alone would follow pointer values, which can change from
    // run to run.
    std::stable_sort(items.begin(), items.end(), [](const event_item_t& a, const event_item_t& b) {
        if (a.event->category != b.event->category) {
            return bytes_less(a.event->category, b.event->category);
        }
        if (a.event->name != b.event->name) {
            return bytes_less(a.event->name, b.event->name);
        }
        return bytes_less(a.row->display_name, b.row->display_name);
    });
    for (event_item_t& item : items) {
        // Category "Cache" and event "Refill" give "Cache: Refill", and with two or more CPU names
        // "Cache: Refill (CPU A)".
        std::string title = item.event->category + ": " + item.event->name;
        if (cpu_display_names.size() >= 2) {
            title += " (" + item.row->display_name + ")";
        }
        // The texts are built from the title here because the call below moves the title away.
        column_properties_number_percent_t texts{"% " + title,
                                                 "The percentage of the cumulative total across all items for this "
                                                 "event",
                                                 "# " + title, "The cumulative total for this event"};
        column_properties_t column = make_report_column(
            std::move(texts), std::string(item.row->display_name), "Percent of Total", std::move(title),
            std::string(item.event->description), std::nullopt, column_hierarchy_group_tag_t::plain,
            column_colour_preference_t::no_preference, false, false);
        percent_columns_.push_back(percent_column_t{
            std::move(column), [columns = std::move(item.columns)](std::span<const std::int64_t> totals,
                                                                   std::span<const std::int64_t> row) {
                return metric_percent_of_total(columns, totals, row);
            }});
    }

    // Without a sample column there is nothing to take a percentage of, so the column is left out.
    // It goes last, after the event columns.
    if (column_info.sample_column_index != no_column) {
        column_properties_t column = make_raw_profile_column(
            std::string(), "Metrics", "Percentage of Total Samples",
            "The cumulative total across all processes for counter 'Samples' collected in this function and from all "
            "calls to other functions, where 'Samples' is 'A sample of the current call stack or PC value'.",
            std::nullopt, column_type_t::percent, column_hierarchy_group_tag_t::plain,
            column_colour_preference_t::lower_is_better, false, false);
        column.show_by_default = false;
        percent_columns_.push_back(
            percent_column_t{std::move(column), [sample = column_info.sample_column_index](
                                                    std::span<const std::int64_t> totals,
                                                    std::span<const std::int64_t> row) {
                                 return samples_percent_of_total(sample, totals, row);
                             }});
    }
}

// Indices fall into three ranges: raw counters, then metrics, then percent columns. With 10, 4 and
// 3 of them, 0 to 9 are raw, 10 to 13 metrics, 14 to 16 percent, and 17 fails. An empty row gives
// an empty cell before the index is looked at.
cell_value_t backtrace_report_group_metrics_t::get_value(std::uint64_t column_index,
                                                         std::span<const std::int64_t> totals,
                                                         std::span<const std::int64_t> row_values) const {
    if (row_values.empty()) {
        return {};
    }
    const std::uint64_t n = columns_.column_count;
    const std::uint64_t m = metric_columns_.size();
    const std::uint64_t p = percent_columns_.size();
    if (column_index < n) {
        if (column_index >= row_values.size()) {
            return {};
        }
        return cell_value_t(row_values[column_index]);
    }
    if (column_index < n + m) {
        const metric_column_t& metric = metric_columns_[column_index - n];
        return evaluate_scaled_metric(*metric.processor, metric.scaling, row_values);
    }
    if (column_index < n + m + p) {
        const percent_column_t& percent = percent_columns_[column_index - n - m];
        return percent.cell(totals, row_values);
    }
    CORLITH_FAIL("Invalid column index");
}

std::uint64_t backtrace_report_group_metrics_t::column_count() const {
    return columns_.column_count + metric_columns_.size() + percent_columns_.size();
}

// Uses the same ranges as get_value, and the two must stay in step. Each subtraction follows a
// test that the index is large enough, so the unsigned values cannot wrap.
const column_properties_t& backtrace_report_group_metrics_t::column_properties(std::uint64_t column_index) const {
    const std::uint64_t n = columns_.column_count;
    if (column_index < n) {
        const auto it = columns_.columns.find(column_index);
        if (it != columns_.columns.end()) {
            return it->second;
        }
        CORLITH_FAIL("Invalid column index");
    }
    if (column_index - n < metric_columns_.size()) {
        return metric_columns_[column_index - n].column;
    }
    const std::uint64_t k = column_index - n - metric_columns_.size();
    if (k < percent_columns_.size()) {
        return percent_columns_[k].column;
    }
    CORLITH_FAIL("Invalid column index");
}

// Writes the whole sample on one line and then each pair on its own line, tagged by how it is
// classified. The EBS test comes first, so a sample column that is also an EBS column is tagged
// EBS.
void backtrace_report_group_metrics_t::log_mixed_sample(decoded_sample_t sample) const {
    std::ostringstream text;
    text << "Unexpected mix of EBS and strobing metrics counters: [";
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (i > 0) {
            text << ", ";
        }
        write_pair(text, sample[i]);
    }
    text << ']';
    CORLITH_LOG(warn) << text.str();
    for (const auto& pair : sample) {
        std::ostringstream line;
        if (ebs_columns_.contains(pair.first)) {
            line << "    EBS: ";
        } else if (pair.first == columns_.sample_column_index) {
            line << "    CYC: ";
        } else {
            line << "    STR: ";
        }
        write_pair(line, pair);
        CORLITH_LOG(warn) << line.str();
    }
}

// Looks at the entire sample before adding anything, because a value added to totals and row is
// not taken back. The outcome is one of three: everything is added, only the samples column is
// raised, or nothing is added. The result is true in each case, so a dropped sample does not stop
// the caller.
bool backtrace_report_group_metrics_t::account_sample(decoded_sample_t sample, const sample_accounting_t& accounting,
                                                      std::vector<std::int64_t>& totals,
                                                      std::vector<std::int64_t>& row) const {
    std::uint64_t n_ebs = 0;
    std::uint64_t n_not_ebs = 0;
    bool negative = false;
    bool over_limit = false;
    bool has_sample = false;
    bool has_other = false;
    std::int64_t nesting = 0;
    for (const auto& [column, value] : sample) {
        if (column == no_column) {
            continue;
        }
        const bool is_sample = column == columns_.sample_column_index;
        negative = negative || value < 0;
        if (ebs_columns_.contains(column)) {
            // The sample column on its own does not count towards either kind, so it can accompany
            // EBS or strobing counters without making the sample mixed.
            ++n_ebs;
        } else if (!is_sample) {
            ++n_not_ebs;
        }
        if (const auto limit = period_limits_.find(column); limit != period_limits_.end()) {
            // A negative value is dropped as negative; compare the rest
            // unsigned so that no limit wraps.
            if (value >= 0 && static_cast<std::uint64_t>(value) > limit->second) {
                over_limit = true;
            }
        }
        if (is_sample) {
            has_sample = true;
        } else {
            has_other = true;
        }
        if (columns_.return_counter_columns.contains(column)) {
            // The nesting depth is the largest return counter value in the sample and stays 0 when
            // there is none.
            nesting = std::max(nesting, value);
        }
    }

    if (n_ebs > 0 && n_not_ebs > 0) {
        // A sample the capture should not hold: it is left out rather than
        // ending the load. The first one of a load is shown in full.
        const std::uint64_t seen =
            accounting.refused_samples == nullptr ? 0 : accounting.refused_samples->fetch_add(1);
        if (seen == 0) {
            log_mixed_sample(sample);
        }
        return true;
    }

    const auto add_all = [&] {
        for (const auto& [column, value] : sample) {
            add_column_value(column, value, totals, row);
        }
    };
    // EBS samples return from here, ahead of the tests for the period limit, negative values,
    // changed leaf and nesting, none of which apply to them.
    if (n_ebs > 0) {
        if (has_sample) {
            add_column_value(columns_.sample_column_index, 1, totals, row);
        }
        add_all();
        return true;
    }
    // A sample whose only column is the sample column is dropped too, since it has no counter to
    // attribute.
    if (over_limit || negative || !has_other) {
        return true;
    }
    // This comes before the leaf and nesting test on purpose: a sample that fails that test still
    // raises the samples column, and only its counters are left out.
    if (has_sample) {
        add_column_value(columns_.sample_column_index, 1, totals, row);
    }
    // A depth equal to the threshold is still accepted. With a threshold of 2, a depth of 2 adds
    // the counters and a depth of 3 does not.
    if (accounting.leaf_changed || nesting > accounting.metric_nesting_threshold) {
        return true;
    }
    add_all();
    return true;
}

}  // namespace corlith::analysis::report
