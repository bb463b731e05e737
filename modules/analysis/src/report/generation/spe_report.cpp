/*
 * Turns raw SPE counters into report cells and builds the columns that show them. The counters lie
 * in flat arrays, one block of num_raw_spe_columns per cluster. The accessors turn their cluster
 * and raw column into a position, check it against both the totals and the row array, and then
 * read the row; the totals serve only for their size. The column factories pair such an accessor
 * with a column's texts and settings, while the histogram column stores its bucket layout as a
 * plain integer list that can be read back. The calculators at the end work on one block of
 * counters, r, instead of the whole array.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "analysis/report/generation/spe_report_columns.h"
#include "analysis/report/generation/spe_source_columns.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

/// cluster × 140 + k, or nothing when that does not fit 64 bits (an index
/// that no array can hold).
std::optional<std::uint64_t> real_counter_index(std::uint64_t cluster_index, spe_raw_column_t raw_column) noexcept {
    // The limit is tested by division because the product itself could wrap before any comparison.
    // Subtracting raw_column first leaves room for the later addition, so a cluster index that
    // passes gives an exact result.
    if (cluster_index > (std::numeric_limits<std::uint64_t>::max() - raw_column) / num_raw_spe_columns) {
        return std::nullopt;
    }
    // With 140 raw columns, cluster 1 and column 139 give 279, the last position in an array for
    // two clusters.
    return cluster_index * num_raw_spe_columns + raw_column;
}

// Fails with `text` unless the optional index lies inside `span`; an index
// beyond 64 bits lies outside every array.
#define SPE_CHECK_INDEX(index, span, text) \
    do {                                   \
        if (!(index) || *(index) >= (span).size()) { \
            CORLITH_FAIL(text);            \
        }                                  \
    } while (false)

/// The checked position of raw counter `raw_column` of the cluster in both
/// arrays.
std::uint64_t checked_counter_index(std::uint64_t cluster_index, std::uint64_t num_clusters,
                                    spe_raw_column_t raw_column, std::span<const counter_value_t> totals,
                                    std::span<const counter_value_t> row_values) {
    // The array checks alone would not catch this case: arrays longer than num_clusters requires
    // would let a cluster past the reported count be read.
    CORLITH_CHECK(cluster_index < num_clusters);
    const std::optional<std::uint64_t> real_index = real_counter_index(cluster_index, raw_column);
    // Totals are checked before the row, so if both arrays are too short the failure names totals.
    // The macro tests for an empty optional before it dereferences it.
    SPE_CHECK_INDEX(real_index, totals, "real_index < totals.size()");
    SPE_CHECK_INDEX(real_index, row_values, "real_index < row_values.size()");
    return *real_index;
}

}  // namespace

cell_value_t spe_simple_accessor_t::operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                               std::span<const counter_value_t> row_values) const {
    // The raw count goes into the cell unchanged, so a negative counter stays negative.
    return cell_value_t::make_integer(
        row_values[checked_counter_index(cluster_index, num_clusters, raw_column, totals, row_values)]);
}

cell_value_t spe_simple_percent_accessor_t::operator()(std::uint64_t num_clusters,
                                                       std::span<const counter_value_t> totals,
                                                       std::span<const counter_value_t> row_values) const {
    // The checks are written out here instead of using checked_counter_index so that a failure
    // text tells whether the value or the total position was outside.
    CORLITH_CHECK(cluster_index < num_clusters);
    const std::optional<std::uint64_t> real_index_value = real_counter_index(cluster_index, value_column);
    SPE_CHECK_INDEX(real_index_value, totals, "real_index_value < totals.size()");
    SPE_CHECK_INDEX(real_index_value, row_values, "real_index_value < row_values.size()");
    // The total position is worked out only after the value position has passed both arrays. If
    // both lie outside, the failure is therefore about the value.
    const std::optional<std::uint64_t> real_index_total = real_counter_index(cluster_index, total_column);
    SPE_CHECK_INDEX(real_index_total, totals, "real_index_total < totals.size()");
    SPE_CHECK_INDEX(real_index_total, row_values, "real_index_total < row_values.size()");
    // Value comes first, total second. The result is an empty cell when either is below one; 2 of
    // 5 gives a share, and 7 of 3 is kept without capping.
    return spe_share_cell({row_values[*real_index_value], row_values[*real_index_total]});
}

cell_value_t spe_latency_histogram_accessor_t::operator()(std::uint64_t num_clusters,
                                                          std::span<const counter_value_t> totals,
                                                          std::span<const counter_value_t> row_values) const {
    std::vector<std::int64_t> counts;
    counts.reserve(num_latency_buckets);
    // Starting from 0 keeps the maximum from going below zero, so a histogram with only negative
    // counts reports 0.
    std::int64_t maximum = 0;
    for (std::uint32_t bucket = 0; bucket < num_latency_buckets; ++bucket) {
        // Each bucket is checked on its own, so an array that ends in the middle of the histogram
        // fails at the first bucket it lacks. With first_counter 24 the loop reads columns 24 to
        // 37 of the cluster.
        const counter_value_t count = row_values[checked_counter_index(
            cluster_index, num_clusters, static_cast<spe_raw_column_t>(first_counter + bucket), totals, row_values)];
        counts.push_back(count);
        maximum = std::max(maximum, count);
    }
    return cell_value_t::make_histogram(std::move(counts), maximum);
}

cell_value_t spe_latency_bucket_accessor_t::operator()(std::uint64_t num_clusters,
                                                       std::span<const counter_value_t> totals,
                                                       std::span<const counter_value_t> row_values) const {
    // A bucket beyond the histogram would read another counter; the column
    // set-up never makes one.
    CORLITH_CHECK(bucket < num_latency_buckets);
    // For cluster 1, first_counter 24 and bucket 13 this reads position 140 + 37 = 177, the same
    // counter that the histogram accessor puts in its last bucket.
    return cell_value_t::make_integer(row_values[checked_counter_index(
        cluster_index, num_clusters, static_cast<spe_raw_column_t>(first_counter + bucket), totals, row_values)]);
}

#undef SPE_CHECK_INDEX

// The cluster and raw column are fixed in the accessor here, so the finished column needs only the
// cluster count and the two arrays when a cell is read. A type that a plain column may not have,
// such as histogram, fails an assertion.
spe_column_properties_t make_simple_column_accessor(spe_raw_column_t raw_column, std::uint64_t cluster_index,
                                                    std::string category, std::string group, std::string title,
                                                    std::string description, column_type_t type,
                                                    column_colour_preference_t colour_preference, bool show_in_summary,
                                                    std::optional<std::uint64_t> parent_column) {
    return spe_column_properties_t{
        make_spe_typed_column(std::move(category), std::move(group), std::move(title), std::move(description), type,
                              column_hierarchy_group_tag_t::spe, colour_preference, show_in_summary, parent_column),
        spe_simple_accessor_t{cluster_index, raw_column}};
}

// One fragment yields both descriptions: "loads" would become "The number of loads" and "The
// percentage of loads". It must therefore read well after either opening.
spe_column_properties_t make_simple_column_accessor_simple_percent(
    spe_raw_column_t value_column, spe_raw_column_t total_column, std::uint64_t cluster_index, std::string category,
    std::string group, std::string title, std::string_view description_fragment,
    column_colour_preference_t colour_preference, bool show_in_summary, std::optional<std::uint64_t> parent_column) {
    std::string count_description = "The number of ";
    count_description.append(description_fragment);
    std::string percent_description = "The percentage of ";
    percent_description.append(description_fragment);
    // These texts must be built before the return statement moves title away. count_description is
    // copied, not moved, because it also becomes the description of the column itself.
    column_properties_number_percent_t texts{"% " + title, std::move(percent_description), "# " + title,
                                             count_description};
    return spe_column_properties_t{
        make_spe_number_percent_column(std::move(category), std::move(group), std::move(title),
                                       std::move(count_description), column_hierarchy_group_tag_t::spe,
                                       colour_preference, std::move(texts), show_in_summary, parent_column),
        spe_simple_percent_accessor_t{cluster_index, value_column, total_column}};
}

// The widths are 1, 1, 2, 4 and so on up to 4096, which makes 14 buckets that together cover 0 up
// to 8192. Their number and order must match the counters that the histogram accessor reads.
std::vector<std::uint64_t> make_latency_histogram_buckets() {
    std::vector<std::uint64_t> buckets;
    buckets.reserve(num_latency_buckets);
    // Bucket 0 covers 0 up to 1 and stands outside the loop, because the power-of-two rule would
    // need a shift by -1.
    buckets.push_back(pack_histogram_bucket(0, 1));
    for (std::uint32_t bucket = 1; bucket < num_latency_buckets; ++bucket) {
        // Bucket i covers 2^(i-1) up to 2^i, straight after bucket i - 1.
        buckets.push_back(pack_histogram_bucket(0, std::uint32_t{1} << (bucket - 1)));
    }
    return buckets;
}

// The list in source holds the buckets first, then first_value, second_value and the flag as 0 or
// 1. A descriptor {{7}, 3, 9, true} becomes 7, 3, 9, 1. read_histogram_descriptor relies on this
// order, so both must change together.
column_properties_t make_histogram_column(spe_histogram_descriptor_t&& descriptor, std::string category,
                                          std::string group, std::string title, std::string description,
                                          std::optional<std::uint64_t> parent_column) {
    std::vector<std::int64_t> values;
    values.reserve(descriptor.buckets.size() + 3);
    for (const std::uint64_t bucket : descriptor.buckets) {
        values.push_back(static_cast<std::int64_t>(bucket));
    }
    values.push_back(descriptor.first_value);
    values.push_back(descriptor.second_value);
    values.push_back(descriptor.flag ? 1 : 0);
    // The parameter is an rvalue reference, so this empties the caller's object, and it may happen
    // only after the last value has been copied out.
    descriptor = {};

    column_properties_t column;
    column.source = std::move(values);
    column.cpu_name = std::move(category);
    column.group_name = std::move(group);
    column.title = std::move(title);
    column.description = std::move(description);
    column.parent_column_index = parent_column;
    column.type = column_type_t::histogram;
    column.hierarchy_group_tag = column_hierarchy_group_tag_t::spe;
    column.colour_preference = column_colour_preference_t{1};
    column.counts_for_row_filter = true;
    column.show_by_default = true;
    column.compatible_with_code_views = true;
    return column;
}

// Undoes the packing of make_histogram_column. The result is empty when source holds something
// other than an integer list, or a list too short for the three closing values.
std::optional<spe_histogram_descriptor_t> read_histogram_descriptor(const column_properties_t& column) {
    const auto* values = std::get_if<std::vector<std::int64_t>>(&column.source);
    if (values == nullptr || values->size() < 3) {
        return std::nullopt;
    }
    // The size check above keeps this unsigned subtraction from wrapping. A list of exactly three
    // values is accepted and describes no buckets.
    const std::size_t bucket_count = values->size() - 3;
    spe_histogram_descriptor_t descriptor;
    descriptor.buckets.reserve(bucket_count);
    for (std::size_t i = 0; i < bucket_count; ++i) {
        descriptor.buckets.push_back(static_cast<std::uint64_t>((*values)[i]));
    }
    // Both values narrow to 32 bits here, which loses nothing for lists packed from a descriptor.
    descriptor.first_value = static_cast<std::uint32_t>((*values)[bucket_count]);
    descriptor.second_value = static_cast<std::uint32_t>((*values)[bucket_count + 1]);
    descriptor.flag = (*values)[bucket_count + 2] != 0;
    return descriptor;
}

// ---------------------------------------------------------------------------
// Calculators

using namespace spe_formula;

namespace {

/// a − b, formed unsigned so that damaged counters wrap.
constexpr std::int64_t difference(std::int64_t a, std::int64_t b) noexcept {
    // Signed overflow would be undefined behaviour, whereas unsigned subtraction is defined for
    // all inputs: the smallest value minus 1 becomes the largest.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

cell_value_t sample_rate_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    const std::int64_t nanoseconds = r[1];
    const std::int64_t timed_samples = r[2];
    // Both counters must be positive: this avoids dividing by zero and keeps a negative rate out
    // of the report. Otherwise the default cell is returned.
    if (nanoseconds <= 0 || timed_samples <= 0) {
        return {};
    }
    // With 2,000,000 nanoseconds and 4 timed samples the mean interval is 500,000, which gives a
    // rate of 2,000 per second.
    const double mean_interval = static_cast<double>(nanoseconds) / static_cast<double>(timed_samples);
    return cell_value_t::make_floating(1'000'000'000.0 / mean_interval);
}

number_percent_value_t latency_overflow_count_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // With r[0] = 10 and r[3] = 7 this is 3 of 10. The difference turns negative if r[3] exceeds
    // r[0].
    return {difference(r[0], r[3]), r[0]};
}

cell_value_t mean_total_latency_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(r[5], r[3]);
}

cell_value_t mean_issue_latency_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(r[6], r[3]);
}

cell_value_t mean_translation_latency_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(r[7], r[3]);
}

cell_value_t mean_execution_latency_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // r[8] and r[9] are added because r[3] counts both kinds of sample. With r[3] = 10, r[4] = 4,
    // r[8] = 60 and r[9] = 80 the mean is taken of 140 over 10.
    return mean(sum<8, 9>(r), r[3]);
}

cell_value_t cumulative_execution_latency_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // The same sum as in the mean execution latency, left undivided.
    return plain(sum<8, 9>(r));
}

cell_value_t mean_execution_latency_non_sme_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // r[4] is the SME part of r[3], so the rest belongs to r[8]. In the example above that is 60
    // over 10 - 4 = 6, while the SME mean takes 80 over 4.
    const std::int64_t non_sme_samples = difference(r[3], r[4]);
    // Without this test, r[4] equal to or above r[3] would hand a zero or negative divisor to
    // mean.
    if (non_sme_samples <= 0) {
        return {};
    }
    return mean(r[8], non_sme_samples);
}

cell_value_t mean_execution_latency_sme_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(r[9], r[4]);
}

cell_value_t branch_mpki_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // The base is r[0], the same count that serves as the total for the operation shares below.
    return per_thousand_samples(r[50], r[0]);
}

number_percent_value_t data_processing_ops_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    // The four counters are not adjacent: 53, 55 and 56 are left out of the sum on purpose of the
    // index list, so it cannot be replaced by a range.
    return {sum<51, 52, 54, 57>(r), r[0]};
}

number_percent_value_t load_store_ops_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {sum<spe_raw::loads, spe_raw::stores>(r), r[0]};
}

}  // namespace corlith::analysis::report
