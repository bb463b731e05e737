// The column block of one CPU cluster of an SPE report group, in report
// order, and its load/store group. The texts are what readers of the CSV and
// JSON files match, so they are kept exactly as the viewers know them.

#include <string>
#include <utility>

#include "analysis/report/generation/spe_report_columns.h"
#include "analysis/report/generation/spe_source_columns.h"

namespace corlith::analysis::report {

namespace {

// The three preferences are told apart by number alone, so a changed value here alters what is
// passed on for each column below that names it.
constexpr column_colour_preference_t higher_is_better{0};
constexpr column_colour_preference_t lower_is_better{1};
constexpr column_colour_preference_t no_preference{2};
constexpr column_hierarchy_group_tag_t spe_tag = column_hierarchy_group_tag_t::spe;

// The trailing space belongs to the text. share_by_rule strips exactly these 14 characters from a
// description, and the late-prefetch texts are appended straight after it, so dropping the space
// would leave a stray blank in one place and run two words together in the other.
constexpr std::string_view number_of = "The number of ";

using parent_t = std::optional<std::uint64_t>;
// A column at the top level. Absence needs a value of its own because index 0 is a usable parent:
// it is the first column of a list that started empty.
constexpr parent_t no_parent = std::nullopt;

/// Appends the columns of one cluster; each append returns the index of the
/// new column, which later columns name as their parent.
class block_builder_t {
public:
    // The name is kept as a view and the list as a reference, so the caller's string and list must
    // both outlive the builder. Nothing is appended until one of the methods below is called.
    block_builder_t(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns)
        : cluster_index_(cluster_index), cluster_name_(cluster_name), columns_(columns) {}

    /// Raw counter `k` as an integer cell.
    std::uint64_t raw(spe_raw_column_t k, std::string_view group, std::string title, std::string description,
                      column_type_t type, column_colour_preference_t colour, bool summary, parent_t parent) {
        // The counter number goes directly to the accessor with no formula, so the cell is the
        // plain count and has no percentage beside it. Most callers write the number as a literal,
        // so renumbering the counters means editing those calls too.
        return append(make_simple_column_accessor(k, cluster_index_, category(), std::string(group),
                                                  std::move(title), std::move(description), type, colour, summary,
                                                  parent));
    }

    /// The share of raw counter `v` in raw counter `t`; the description is
    /// "The number of " followed by `fragment`.
    std::uint64_t share(spe_raw_column_t v, spe_raw_column_t t, std::string_view group, std::string title,
                        std::string_view fragment, column_colour_preference_t colour, bool summary, parent_t parent) {
        // The fragment must not itself start with "The number of ", or the opening would appear
        // twice. The parent is independent of `t`: callers that nest a share under another column
        // pass that column's counter as `t` themselves.
        return append(make_simple_column_accessor_simple_percent(v, t, cluster_index_, category(), std::string(group),
                                                                 std::move(title), fragment, colour, summary,
                                                                 parent));
    }

    // Appends a column with one value that `formula` works out for this cluster. It serves means,
    // rates and sums for which no single raw counter is read, and it takes the full description
    // because no text is derived from it.
    template <spe_typed_formula Formula>
    std::uint64_t typed(std::string_view group, std::string title, std::string description, column_type_t type,
                        column_colour_preference_t colour, bool summary, Formula formula, parent_t parent) {
        return append(make_processor_column_accessor(cluster_index_, category(), std::string(group),
                                                     std::move(title), std::move(description), type, spe_tag, colour,
                                                     summary, formula, parent));
    }

    /// A share column with its four texts given.
    template <spe_share_formula Formula>
    std::uint64_t share_of(std::string_view group, std::string title, std::string description,
                           column_properties_number_percent_t texts, column_colour_preference_t colour, bool summary,
                           Formula formula, parent_t parent) {
        // The four texts are taken as given and not checked against the title or description.
        // Callers use this directly when the percentage has another base than the count's wording
        // suggests, or when the two headings differ from the title.
        return append(make_processor_column_accessor(cluster_index_, category(), std::string(group),
                                                     std::move(title), std::move(description), spe_tag, colour,
                                                     std::move(texts), summary, formula, parent));
    }

    /// A share column whose description is "The number of " d: its texts
    /// are "% " title, "The percentage of " d, "# " title and the
    /// description.
    template <spe_share_formula Formula>
    std::uint64_t share_by_rule(std::string_view group, std::string title, std::string description,
                                column_colour_preference_t colour, bool summary, Formula formula, parent_t parent) {
        // This view and the fragment cut from it point into `description`, so they may be used
        // only until that string is moved away in the return statement.
        const std::string_view text = description;
        // "The number of samples where X" becomes "samples where X", which gives "The percentage
        // of samples where X" below. A description without the opening is used whole, so it would
        // read "The percentage of " followed by its own first word, capital included.
        const std::string_view fragment = text.starts_with(number_of) ? text.substr(number_of.size()) : text;
        // Built as a separate step before the call because it copies `title` and `description`,
        // which the call then moves from. Folding it into the argument list would leave the order
        // of copying and moving open, and the headings could come out empty.
        column_properties_number_percent_t texts{"% " + title, "The percentage of " + std::string(fragment),
                                                 "# " + title, description};
        return share_of(group, std::move(title), std::move(description), std::move(texts), colour, summary, formula,
                        parent);
    }

    /// A latency histogram and its 14 bucket columns; returns the index of
    /// the histogram column.
    std::uint64_t latency_histogram(spe_latency_kind_t kind, std::string title, parent_t parent) {
        // One starting counter serves the histogram and its buckets, so both views of the
        // distribution read from the same place. The buckets differ from one another only in the
        // number passed along with it.
        const spe_raw_column_t first = latency_histogram_first_counter(kind);
        spe_histogram_descriptor_t descriptor{make_latency_histogram_buckets(), 14, 1, false};
        // The histogram goes in before its buckets because they name its index as their parent. If
        // it lands at index 20, the buckets follow from 21 on, with nothing between them.
        const std::uint64_t histogram = append(spe_column_properties_t{
            make_histogram_column(std::move(descriptor), category(), "Latency", std::move(title),
                                  "Shows the distribution of latencies across all samples, as powers of 2", parent),
            spe_latency_histogram_accessor_t{cluster_index_, first}});
        // Any kind other than issue takes the execution wording, here and in the phrase below. A
        // further kind would need its own branch in both places, or its columns would carry
        // execution titles.
        const std::string_view label_prefix =
            kind == spe_latency_kind_t::issue ? "Issue Latency: " : "Execution Latency: ";
        const std::string_view phrase_prefix =
            kind == spe_latency_kind_t::issue ? "issue latency " : "execution latency ";
        // The label and phrase tables are both indexed by the bucket number, so each needs at
        // least num_latency_buckets entries, in the same order as the buckets.
        for (std::uint64_t bucket = 0; bucket < num_latency_buckets; ++bucket) {
            std::string bucket_title(label_prefix);
            bucket_title.append(latency_bucket_labels[bucket]);
            std::string description = "The number of sampled operations with ";
            description.append(phrase_prefix).append(latency_bucket_phrases[bucket]);
            // The indices of the bucket columns are dropped since nothing is nested below them.
            // Both strings are built afresh on each pass, so moving them out here does not affect
            // the next bucket.
            append(spe_column_properties_t{
                make_spe_typed_column(category(), "Latency", std::move(bucket_title), std::move(description),
                                      column_type_t::number, spe_tag, no_preference, true, histogram),
                spe_latency_bucket_accessor_t{cluster_index_, first, bucket}});
        }
        return histogram;
    }

    /// A load/store class column: the share of class N among loads, stores
    /// and memory copies.
    template <spe_share_formula Formula>
    std::uint64_t load_store_class(std::string title, std::string_view operation, Formula formula, parent_t parent) {
        // `operation` completes both sentences and must bring its own article: "a load operation"
        // gives "The number of samples where the sampled operation was a load operation".
        std::string description = "The number of samples where the sampled operation was ";
        description.append(operation);
        // The base named here is load/store/memcpy operations, not samples. That is why the text
        // is spelled out: share_by_rule would turn the description into "The percentage of samples
        // where", which names the wrong base.
        std::string percent = "The percentage of sample load/store/memcpy operations where the sampled operation was ";
        percent.append(operation);
        // The description is copied, not moved, because it is used twice: as the last of these
        // texts and as the column's own description in the call below.
        column_properties_number_percent_t texts{"% " + title, std::move(percent), "# " + title, description};
        return share_of("Load/Store", std::move(title), std::move(description), std::move(texts), no_preference, true,
                        formula, parent);
    }

    [[nodiscard]] std::string_view cluster_name() const noexcept { return cluster_name_; }

private:
    // Each column gets its own copy of the cluster name as its category, so the columns of several
    // clusters can sit in one list and still be told apart.
    [[nodiscard]] std::string category() const { return std::string(cluster_name_); }

    // The index is a position in the whole list, not in this cluster's block: with 100 columns
    // already present, the next one gets 100. Parents are therefore right for later clusters too,
    // but only while nothing is inserted, removed or reordered in front of them.
    std::uint64_t append(spe_column_properties_t&& column) {
        // Growing the list may move its elements, which is why methods hand out indices instead of
        // references to columns.
        columns_.push_back(std::move(column));
        return columns_.size() - 1;
    }

    std::uint64_t cluster_index_;
    std::string_view cluster_name_;
    // Shared with the caller and with other builders. No running count is kept beside it, so
    // columns added from elsewhere between two calls are allowed for in the next index.
    spe_column_list_t& columns_;
};

// With a cluster called "big", the first column is titled "Samples (big)" when `clustered` is set
// and plain "Samples" otherwise. The name still becomes the category in both cases.
void add_basic_columns(block_builder_t& block, bool clustered) {
    std::string title = "Samples";
    std::string description = "Number of samples.";
    if (clustered) {
        title = "Samples (" + std::string(block.cluster_name()) + ")";
        description = "Number of samples for CPUs of type " + std::string(block.cluster_name());
    }
    // The summary flag is the inverse of `clustered`: the sample count is marked for the summary
    // only when the block is not one of several CPU types.
    block.raw(spe_raw::samples, "Basic", std::move(title), std::move(description), column_type_t::sample_counter,
              lower_is_better, !clustered, no_parent);
    block.typed("Basic", "Samples/Sec",
                "Approximate sample rate. The sum of time since the last sample (in nS) divided by the number of "
                "samples.",
                column_type_t::number, no_preference, false, sample_rate, no_parent);
}

// Each mean is appended ahead of its cumulative figure because that figure names the mean as its
// parent. The four means and the overflow share are top-level columns; the rest of the group hangs
// below one of the means.
void add_latency_columns(block_builder_t& block) {
    constexpr std::string_view g = "Latency";
    constexpr auto number = column_type_t::number;
    // For whole cycles, the title's ">= 4096" and the description's "greater than 4095" are the
    // same limit. These samples have no known latency, which is why the mean and cumulative texts
    // below speak only of samples that did not overflow.
    block.share_by_rule(g, "Samples with Latency >= 4096",
                        "The number of samples where the total latency for the sample is unknown because it is "
                        "greater than 4095 cycles.",
                        lower_is_better, true, latency_overflow_count, no_parent);

    const std::uint64_t total = block.typed(
        g, "Total Latency",
        "The mean \"total latency\" value for all samples where the latency did not overflow. In Cycles.", number,
        no_preference, true, mean_total_latency, no_parent);
    // This cumulative column is marked for the summary, while those for issue and translation
    // latency are not. The flags are set one by one, so they can't be inferred from the matching
    // titles.
    block.raw(5, g, "Total Latency [Cumulative]",
              "The cumulative \"total latency\" value for all samples where the latency did not overflow. In Cycles.",
              number, lower_is_better, true, total);

    const std::uint64_t issue = block.typed(
        g, "Issue Latency",
        "The mean \"issue latency\" value for all samples where the latency did not overflow. In Cycles.", number,
        no_preference, true, mean_issue_latency, no_parent);
    block.raw(6, g, "Issue Latency [Cumulative]",
              "The cumulative \"issue latency\" value for all samples where the latency did not overflow. In Cycles.",
              number, lower_is_better, false, issue);
    // The distribution hangs below the mean, next to the cumulative column, and its buckets hang
    // one level further down. The returned index is dropped because nothing else is nested under
    // the histogram.
    block.latency_histogram(spe_latency_kind_t::issue, "Issue Latency Distribution", issue);

    const std::uint64_t translation = block.typed(
        g, "Translation Latency",
        "The mean \"translation latency\" value for all samples where the latency did not overflow. In Cycles.",
        number, no_preference, true, mean_translation_latency, no_parent);
    block.raw(7, g, "Translation Latency [Cumulative]",
              "The cumulative \"translation latency\" value for all samples where the latency did not overflow. In "
              "Cycles.",
              number, lower_is_better, false, translation);

    // Parent of four columns appended directly below it: the cumulative figure, the two means
    // split by SME use, and the distribution. Unlike the other three means, it has a colour
    // preference: lower is better.
    const std::uint64_t execution = block.typed(
        g, "Execution Latency",
        "The mean \"execution latency\" value for all samples where the latency did not overflow. In Cycles.",
        number, lower_is_better, true, mean_execution_latency, no_parent);
    // Computed by a formula, whereas the other cumulative latencies are read with `raw`. The raw
    // execution counters used in this group, 8 and 9, are split into non-SME and SME operations.
    block.typed(g, "Execution Latency [Cumulative]",
                "The cumulative \"execution latency\" value for all samples where the latency did not overflow. In "
                "Cycles.",
                number, lower_is_better, true, cumulative_execution_latency, execution);
    const std::uint64_t non_sme = block.typed(
        g, "Execution Latency (non-SME Operations)",
        "The mean \"execution latency\" value for all samples where the latency did not overflow and that are non "
        "executed on the SMCU/coprocessor. In Cycles.",
        number, lower_is_better, true, mean_execution_latency_non_sme, execution);
    const std::uint64_t sme = block.typed(
        g, "Execution Latency (SME Operations)",
        "The mean \"execution latency\" value for all samples where the latency did not overflow and that are "
        "executed on the SMCU/coprocessor. In Cycles.",
        number, lower_is_better, true, mean_execution_latency_sme, execution);
    // The split adds one level: each of these two raw sums sits below its own mean, which in turn
    // sits below the overall execution latency. Both means must already be in the list at this
    // point.
    block.raw(8, g, "Execution Latency (non-SME Operations) [Cumulative]",
              "The cumulative \"execution latency\" value for all samples where the latency did not overflow and "
              "that are not executed on the SMCU/coprocessor. In Cycles.",
              number, lower_is_better, true, non_sme);
    block.raw(9, g, "Execution Latency (SME Operations) [Cumulative]",
              "The cumulative \"execution latency\" value for all samples where the latency did not overflow and "
              "that are executed on the SMCU/coprocessor. In Cycles.",
              number, lower_is_better, true, sme);
    block.latency_histogram(spe_latency_kind_t::execution, "Execution Latency Distribution", execution);
}

// The retirement shares and the branch total are measured against counter 0, while the branch
// details are measured against a branch counter. A percentage can therefore be compared with its
// siblings but not directly with its parent.
void add_retirement_and_branch_columns(block_builder_t& block) {
    constexpr std::string_view r = "Retiring";
    block.share(38, 0, r, "Retired Normally", "samples where the sampled operation completed normally",
                higher_is_better, true, no_parent);
    block.share(39, 0, r, "Retired with Exception",
                "samples where the sampled operation completed with a synchronous exception", lower_is_better, true,
                no_parent);
    block.share(40, 0, r, "Not Retired", "samples where the sampled operation was not retired", lower_is_better,
                true, no_parent);

    // Counter 41 is the numerator here and the base of the branch shares right below. With 1000 in
    // counter 0, 200 branches and 10 mispredictions, this column shows 20% and "Mispredicted
    // Branches" shows 5%.
    const std::uint64_t branches =
        block.share(41, 0, "Operation Mix", "Branch Operations",
                    "samples where the sampled operation was a branch operation", no_preference, true, no_parent);
    constexpr std::string_view b = "Branch";
    // Nested under the branches but counted per 1000 sampled operations, not per 1000 branches: 10
    // mispredictions in 1000 operations give 10, however many of those operations were branches.
    block.typed(b, "Branch MPKI", "The number of mispredicted branches per 1000 sampled operations",
                column_type_t::mpki, no_preference, true, branch_mpki, branches);
    block.share(50, 41, b, "Mispredicted Branches", "all branch operations that were mispredicted", lower_is_better,
                true, branches);
    block.share(42, 41, b, "Calls", "samples where the sampled operation was a branch-with-link operation",
                no_preference, true, branches);
    block.share(43, 41, b, "Returns", "samples where the sampled operation was a return operation", no_preference,
                true, branches);
    block.share(44, 41, b, "Other Branches",
                "samples where the sampled operation was neither a branch-with-link nor a return operation",
                no_preference, false, branches);
    // Counter 45 becomes the base for the two columns below, so "Not Taken" and "Mispredicted" are
    // shares of conditional branches, not of all branches. The parent and the base have to be
    // changed together.
    const std::uint64_t conditional =
        block.share(45, 41, b, "Conditional Branches",
                    "samples where the sampled operation was a conditional branch operation", no_preference, true,
                    branches);
    block.share(46, 45, b, "Conditional Branches: Not Taken",
                "samples where the sampled operation was a conditional branch operation that was not taken",
                no_preference, true, conditional);
    block.share(47, 45, b, "Conditional Branches: Mispredicted",
                "sampled conditional branch operations that were mispredicted", lower_is_better, true, conditional);
    // The same step down as for conditional branches: 48 is measured against all branches, then 49
    // against 48.
    const std::uint64_t indirect =
        block.share(48, 41, b, "Indirect Branches",
                    "samples where the sampled operation was an indirect branch operation", no_preference, true,
                    branches);
    block.share(49, 48, b, "Indirect Branches: Mispredicted", "indirect branch operations that were mispredicted",
                lower_is_better, true, indirect);
}

void add_data_processing_columns(block_builder_t& block) {
    // This total comes from a formula, not one raw counter. Its description speaks of samples, so
    // share_by_rule can derive the percentage text, which it could not do for the kinds below.
    const std::uint64_t data_processing = block.share_by_rule(
        "Operation Mix", "Data Processing Operations",
        "The number of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation",
        no_preference, true, data_processing_ops, no_parent);
    constexpr std::string_view d = "Data Processsing";
    // Adds one kind of data processing operation under the total. The percentage text is passed in
    // full because its base is data processing operations, while the description counts samples.
    // It returns the index so that a kind with details can be their parent.
    const auto kind = [&](std::string title, std::string description, std::string_view percent_description,
                          auto formula) {
        // Copies are taken here because the title and description are moved away in the call that
        // follows.
        column_properties_number_percent_t texts{"% " + title, std::string(percent_description), "# " + title,
                                                 description};
        return block.share_of(d, std::move(title), std::move(description), std::move(texts), no_preference, true,
                              formula, data_processing);
    };
    kind("FP Operations",
         "The number of samples where the sampled operation was a floating-point data processing operation other "
         "than ASIMD/SVE/SME operations",
         "The percentage of data processing operations that were floating-point operations other than ASIMD/SVE/SME "
         "operations",
         dp_share_t<51>{});
    const std::uint64_t asimd =
        kind("ASIMD Operations",
             "The number of samples where the sampled operation was an Advanced SIMD data processing operation",
             "The percentage of data processing operations that were ASIMD operations", dp_share_t<52>{});
    // From here the base is the kind itself, no longer all data processing. With 400 data
    // processing operations, 100 of them ASIMD and 60 of those FP, the parent shows 25% and this
    // column 60%.
    block.share(53, 52, d, "ASIMD Operations: FP",
                "Advanced SIMD data processing operations that operated on floating-point types", no_preference, true,
                asimd);
    // Both details below use counter 54 as their base. Working on floating-point types and running
    // in streaming mode do not exclude each other, so the two percentages need not add up to 100.
    const std::uint64_t sve =
        kind("SVE Operations",
             "The number of samples where the sampled operation was an SVE data processing operation",
             "The percentage of data processing operations that were SVE operations", dp_share_t<54>{});
    block.share(55, 54, d, "SVE Operations: FP", "SVE data processing operations that operated on floating-point types",
                no_preference, true, sve);
    block.share(56, 54, d, "SVE Operations: Streaming",
                "SVE data processing operations that operated in SSVE streaming mode", no_preference, true, sve);
    const std::uint64_t sme =
        kind("SME Operations",
             "The number of samples where the sampled operation was an SME data processing operation",
             "The percentage of data processing operations that were SME operations", dp_share_t<57>{});
    block.share(58, 57, d, "SME Operations: FP", "SME data processing operations that operated on floating-point types",
                no_preference, true, sme);
}

void add_trailing_columns(block_builder_t& block) {
    // Start of a chain in which each counter is the base of the next: 59 of 0, 60 of 59, 61 of 60.
    // With counts of 1000, 100, 40 and 10, the columns show 10%, 40% and 25%.
    const std::uint64_t other = block.share(
        59, 0, "Operation Mix", "Other Operations",
        "samples where the sampled operation was not a branch/load/store/data processing opteration", no_preference,
        true, no_parent);
    const std::uint64_t conditionals = block.share(
        60, 59, "Misc", "Other Operations: Conditionals",
        "samples where the sampled operation was a conditional operation (other than a branch)", no_preference, true,
        other);
    block.share(61, 60, "Misc", "Other Conditionals: Not Taken",
                "samples where the sampled operation was a conditional operation (other than a branch), and was not "
                "taken",
                no_preference, true, conditionals);

    // A plain count without a percentage, yet its counter 132 is the base for both shares below.
    // The partial text excludes empty predicates, so those two describe separate cases.
    const std::uint64_t predicated = block.raw(
        132, "SVE", "Predicated Operations",
        "The number of samples where the sampled operation was an SVE operation that uses the predicate registers",
        column_type_t::number, no_preference, true, no_parent);
    block.share(133, 132, "SVE", "Predicated Operations: Partial Predicate",
                "SVE operations that uses the predicate registers where the predicate register was not full (and was "
                "not empty)",
                lower_is_better, true, predicated);
    block.share(134, 132, "SVE", "Predicated Operations: Empty Predicate",
                "SVE operations that uses the predicate registers where the predicate register was empty",
                lower_is_better, true, predicated);

    constexpr std::string_view t = "TLB";
    block.typed(t, "TLB: Access", "The number of samples where the sampled operation caused a TLB access",
                column_type_t::number, no_preference, true, tlb_accesses, no_parent);
    // The texts are written out because the base is TLB accesses, while the description speaks of
    // samples and lacks the opening that share_by_rule strips. The column stands at the top level,
    // beside the access count and not below it.
    const std::uint64_t walk = block.share_of(
        t, "TLB: Walk", "Samples where the sampled operation caused a TLB walk",
        {"% TLB: Walk", "The percentage of TLB accesses that caused a TLB walk", "# TLB: Walk",
         "The number of TLB accesses that caused a TLB walk"},
        lower_is_better, true, tlb_walks, no_parent);
    // Averages only over accesses that led to a walk, which is why it sits under the walk column
    // and not under the access count.
    block.typed(t, "TLB: Walk Cost",
                "The average number of cycles latency attributed to translation latency for TLB accesses that caused "
                "a TLB walk",
                column_type_t::number, lower_is_better, true, mean_tlb_walk_cost, walk);
    block.typed(t, "TLB Walk PKI", "The number of DTLB walks per 1000 sampled operations", column_type_t::mpki,
                no_preference, true, tlb_walk_pki, no_parent);

    // The last column of a cluster's block. The next cluster's columns follow directly after it
    // when the same list is used again.
    block.raw(139, "Misc", "In Transaction",
              "The number of samples where the sampled operation was within a transaction", column_type_t::number,
              no_preference, true, no_parent);
}

}  // namespace

// Appends the load/store columns below one that already exists: `load_store_column` must be the
// index of a column in this same list. The function returns no index, so later code can't nest
// further columns under the ones added here.
void add_load_store_group_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                  spe_column_list_t& columns, std::uint64_t load_store_column) {
    // A second builder on the same list does not disturb the caller's one, because positions are
    // read from the list at each append.
    block_builder_t block(cluster_index, cluster_name, columns);
    constexpr std::string_view ldst = "Load/Store";
    constexpr std::string_view source = "Load Source";
    constexpr auto number = column_type_t::number;
    const parent_t p = load_store_column;

    // Parent of the load details: cost, source, alignment and the two "Load Other" shares. These
    // are filed under other groups, so the parent link and not the group name ties them to the
    // loads.
    const std::uint64_t loads = block.load_store_class("Load Operations", "a load operation",
                                                       compute_np_of_ldst_ops<spe_raw::loads>(), p);
    block.typed(source, "L1D Cache MPKI", "The number of L1D cache misses per 1000 sampled operations",
                column_type_t::mpki, no_preference, true, l1d_miss_mpki, loads);
    // The count is an estimate in cycles and the percentage is taken of all execution cycles, so
    // neither text can be derived from the other. The two columns after it explain the estimate
    // and hang below it.
    const std::uint64_t slowdown = block.share_of(
        source, "Loads: L1C Miss Slowdown",
        "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
        "theoretical peak performance (where all loads hit in the L1 cache).",
        {"% Loads: L1C Miss Slowdown",
         "The percentage of all execution cycles where the cycle is counted as an estimated wasted load cycle.",
         "# Loads: L1C Miss Slowdown",
         "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
         "theoretical peak performance."},
        lower_is_better, true, l1c_miss_slowdown, loads);
    // A ratio to the peak, so no loss reads 1x, not 0: a cost of 2500 cycles against a peak of
    // 1000 would be 2.5x.
    block.typed(source, "Loads: L1C Miss Slowdown (Multiplier)",
                "The estimated cost of loads that miss accessing the L1C cache compared to the theoretical peak "
                "performance. Given as a multiple of the theoretical peak, where 1x is best.",
                number, lower_is_better, true, l1c_miss_slowdown_multiplier, slowdown);
    block.typed(source, "Loads: L1C Miss Slowdown (Theoretical peak)",
                "The theoretical cumulative cycle count if all loads were sourced from L1C", number, no_preference,
                false, l1c_theoretical_peak, slowdown);

    // The mean comes first and is the parent of the count and of the cumulative cost. If 10 of 100
    // loads miss and cost 800 of 1000 cycles, the three columns show 80 cycles, 10% and 80%. Late
    // prefetches below follow the same pattern.
    const std::uint64_t misses = block.typed(
        source, "Load Cost: L1C Misses",
        "The mean cost in cycles of all load operations where the data was sourced from outside L1C", number,
        lower_is_better, true, mean_cost_l1c_misses, loads);
    block.share_of(source, "Loads: L1C Misses",
                   "The number of load operations where the data was sourced from outside L1C",
                   {"% Loads: L1C Misses",
                    "The percentage of load operations where the data was sourced from outside L1C",
                    "# Loads: L1C Misses", "The number of load operations where the data was sourced from outside L1C"},
                   lower_is_better, true, loads_l1c_misses, misses);
    // The percentage is of the cost of all loads, not of their number. The two headings leave out
    // the "[Cumulative]" of the title, which share_by_rule would have carried over into both.
    block.share_of(source, "Load Cost: L1C Misses [Cumulative]",
                   "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C",
                   {"% Load Cost: L1C Misses",
                    "The percentage of the total cumulative cost in cycles of all load operations where the data was "
                    "sourced from outside L1C",
                    "# Load Cost: L1C Misses",
                    "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C"},
                   lower_is_better, true, cost_l1c_misses, misses);

    // The common ending of the late-prefetch texts. It starts in lower case and without an
    // article, so that each opening, such as "The number of " or "The percentage of ", can be put
    // directly in front.
    constexpr std::string_view late = "load operations where the load was stalled having to wait for an outstanding "
                                      "prefetch operation to complete";
    // Kept as named strings because each is used twice, as the column's description and as its
    // count text, and the two must stay the same.
    const std::string late_loads = std::string(number_of).append(late);
    const std::string late_cost = std::string("The cumulative cost in cycles of all ").append(late);
    const std::uint64_t prefetches =
        block.typed(source, "Load Cost: Late Prefetches", std::string("The mean cost in cycles of all ").append(late),
                    number, lower_is_better, true, mean_cost_late_prefetches, loads);
    block.share_of(source, "Loads: Late Prefetches", late_loads,
                   {"% Loads: Late Prefetches", std::string("The percentage of ").append(late),
                    "# Loads: Late Prefetches", late_loads},
                   lower_is_better, true, loads_late_prefetches, prefetches);
    block.share_of(source, "Load Cost: Late Prefetches [Cumulative]", late_cost,
                   {"% Load Cost: Late Prefetches",
                    std::string("The percentage of the total cumulative cost in cycles of all ").append(late),
                    "# Load Cost: Late Prefetches", late_cost},
                   lower_is_better, true, cost_late_prefetches, prefetches);

    // These calls add to the same list, so their place here decides where the columns appear in
    // the report. The indices already held, `loads` among them, stay right only as long as the
    // calls add at the end.
    add_load_source_columns(cluster_index, cluster_name, columns, loads);
    add_load_alignment_columns(cluster_index, cluster_name, columns, loads);

    // The base is the load counter, matching the parent, so the figure is a share of loads and not
    // of all load/store operations.
    block.share(112, spe_raw::loads, "Load Other", "Loads: Data Snooped",
                "loads that snooped data from a cache outside the cache hierarchy of the sampled CPU", no_preference,
                true, loads);
    block.share(113, spe_raw::loads, "Load Other", "Loads: Hit Modified",
                "loads that accessed modified data in a cache",
                no_preference, true, loads);

    // Placed after the last load column so that the load details stay together. The two calls
    // below need its index as their parent.
    const std::uint64_t stores = block.load_store_class("Store Operations", "a store operation",
                                                        compute_np_of_ldst_ops<spe_raw::stores>(), p);
    add_store_source_columns(cluster_index, cluster_name, columns, stores);
    add_store_alignment_columns(cluster_index, cluster_name, columns, stores);

    // This and the following classes sort by the kind of access, not by direction. A general
    // purpose load counts both here and under "Load Operations", so the shares at this level are
    // not meant to add up to 100%.
    block.load_store_class("Load/Store: General Purpose", "a general purpose load/store operation",
                           compute_np_of_ldst_ops<64>(), p);
    block.load_store_class("Load/Store: ASIMD/FP", "an Advanced SIMD or Floating-Point load/store operation",
                           compute_np_of_ldst_ops<65>(), p);
    // Counter 66 appears in the template argument and again as the base of the two shares below.
    // They have to name the same counter, or the details would no longer be shares of their
    // parent.
    const std::uint64_t sme_sve =
        block.load_store_class("Load/Store: SME/SVE", "an SME or SVE load/store operation",
                               compute_np_of_ldst_ops<66>(), p);
    block.share(67, 66, ldst, "Load/Store: SME/SVE Scatter/Gather",
                "SME/SVE load/store operations that used scatter/gather", no_preference, true, sme_sve);
    block.share(68, 66, ldst, "Load/Store: SSVE", "SME/SVE load/store operations that used Streaming SVE",
                no_preference, true, sme_sve);
    // The three details below all use counter 69 as their base, so they are shares of the atomic
    // or exclusive operations, not of all loads and stores.
    const std::uint64_t atomic = block.load_store_class(
        "Load/Store: Atomic/Exclusive", "an Atomic or Exclusive load/store operation", compute_np_of_ldst_ops<69>(), p);
    block.share(70, 69, ldst, "Load/Store: Atomic", "load/store operations that were atomic", no_preference, true,
                atomic);
    block.share(71, 69, ldst, "Load/Store: Acquire/Release", "load/store operations that used acquire/release",
                no_preference, true, atomic);
    block.share(72, 69, ldst, "Load/Store: Exclusive",
                "load/store operations that used older exclusive monitor accesses",
                no_preference, true, atomic);
    // The children of this column are measured against all load/store operations, not against the
    // column itself. With 1000 load/store operations, 50 of them here and 20 of those memset, the
    // memset column shows 2%, not 40%.
    const std::uint64_t other =
        block.load_store_class("Load/Store: Other", "any other load/store operation", other_load_store_ops, p);
    block.load_store_class("Load/Store: GCS memory access", "a GCS load/store operation", compute_np_of_ldst_ops<73>(),
                           other);
    block.load_store_class("Load/Store: MTE Allocation Tag access", "an MTE Allocation Tag load/store operation",
                           compute_np_of_ldst_ops<74>(), other);
    block.load_store_class("Load/Store: NVE2 virtual MRS/MSR access",
                           "a virtualized MRS/MSR that was converted to a load/store operation",
                           compute_np_of_ldst_ops<75>(), other);
    block.load_store_class("Load/Store: memset", "a memset operation", compute_np_of_ldst_ops<77>(), other);
    block.load_store_class("Load/Store: memcpy", "a memcpy operation", compute_np_of_ldst_ops<78>(), other);
    // Counter 76 comes after 77 and 78, which leaves the catch-all at the end of its siblings.
    // Column order follows the order of the calls, not the counter numbers.
    block.load_store_class("Load/Store: Unspecified", "some other unspecified load/store operation",
                           compute_np_of_ldst_ops<76>(), other);
}

// Appends a whole cluster block to whatever the list already holds, so calling it once per cluster
// lines the blocks up one after another. The order of the calls in the body is the order of the
// columns in the report.
void add_spe_cluster_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             bool clustered) {
    // The count is added to the present size because `reserve` takes a total, not an increase. It
    // only prepares storage here: if the block grew beyond the constant, the appends would still
    // work, at the cost of further reallocation.
    columns.reserve(columns.size() + spe_cluster_column_count);
    block_builder_t block(cluster_index, cluster_name, columns);
    add_basic_columns(block, clustered);
    add_latency_columns(block);
    add_retirement_and_branch_columns(block);
    add_data_processing_columns(block);
    // The total has to be appended before the group call, which needs its index as the parent of
    // the load/store classes.
    const std::uint64_t load_store = block.share_by_rule(
        "Operation Mix", "Load/Store Operations",
        "The number of samples where the sampled operation was a load or store operation", no_preference, true,
        load_store_ops, no_parent);
    add_load_store_group_columns(cluster_index, cluster_name, columns, load_store);
    // The same builder carries on behind the columns that the load/store group added through its
    // own builder.
    add_trailing_columns(block);
}

}  // namespace corlith::analysis::report
