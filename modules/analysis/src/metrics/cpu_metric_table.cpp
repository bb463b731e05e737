/*
 * Expands cpu_metric_sets.inc three times, into a flat row list, the model properties and the
 * model identifiers, then builds a nested lookup table from the rows on first use. Rows must come
 * in a fixed order: a model, then its sets, each followed by its name rows and then its tree rows.
 * Callers obtain the table from cpu_metric_table() and narrow down through find_model, find_set
 * and find_metric, where a null result means no entry.
 */
#include "analysis/metrics/cpu_metric_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "analysis/metrics/atomic_metrics.h"
#include "analysis/metrics/backend_stall_metrics.h"
#include "analysis/metrics/branch_metrics.h"
#include "analysis/metrics/cache_hierarchy_metrics.h"
#include "analysis/metrics/cache_metrics.h"
#include "analysis/metrics/frontend_stall_metrics.h"
#include "analysis/metrics/matrix_engine_cache_metrics.h"
#include "analysis/metrics/matrix_engine_stall_metrics.h"
#include "analysis/metrics/matrix_engine_top_down_metrics.h"
#include "analysis/metrics/memory_system_metrics.h"
#include "analysis/metrics/operation_mix_metrics.h"
#include "analysis/metrics/pipeline_metrics.h"
#include "analysis/metrics/prefetcher_metrics.h"
#include "analysis/metrics/sve_sme_metrics.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/tlb_metrics.h"
#include "analysis/metrics/top_down_metrics.h"
#include "analysis/metrics/top_down_slot_metrics.h"
#include "core/assertion.h"

namespace corlith::analysis::metrics {

// Keys for which is_any() holds are replaced by the one any() key before hashing, so they all hash
// alike whatever their fields contain.
std::size_t cpu_revision_key_hash_t::operator()(const cpu_revision_key_t& key) const noexcept {
    const cpu_revision_key_t stored = key.is_any() ? cpu_revision_key_t::any() : key;
    const auto bytes_hash = [](std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        // Bytes are taken lowest first by shifting, so the hash doesn't depend on the machine's
        // byte order; 1 becomes 1, 0, 0, 0.
        const unsigned char bytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
        return fnv1a_64(bytes, sizeof bytes);
    };
    const auto combine = [](std::uint64_t seed, std::uint64_t v) {
        return seed ^ (v + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
    };
    // The mixing is not symmetric, so swapping first and second normally changes the hash.
    return static_cast<std::size_t>(combine(bytes_hash(stored.first), combine(bytes_hash(stored.second), 0)));
}

const cpu_model_entry_t* cpu_metric_table_t::find_model(std::string_view identifier) const noexcept {
    const auto found = models_.find(identifier);
    return found == models_.end() ? nullptr : &found->second;
}

// Makes a single lookup and doesn't retry with the any() key; a caller wanting such a fallback has
// to ask for it.
const cpu_metric_set_t* cpu_metric_table_t::find_set(const cpu_model_entry_t& model,
                                                     cpu_revision_key_t key) noexcept {
    const auto found = model.revisions.find(key);
    return found == model.revisions.end() ? nullptr : &found->second;
}

const metric_definition_t* cpu_metric_table_t::find_metric(const cpu_metric_set_t& set,
                                                           std::string_view name) noexcept {
    const auto found = set.metrics.find(name);
    return found == set.metrics.end() ? nullptr : found->second;
}

namespace {

// The data file read as a flat list of rows.
enum class row_kind_t : std::uint8_t { model, set, name, node };

// The meaning of a and b depends on kind: a set row holds its revision pair there, a node row its
// depth in a.
struct row_t {
    row_kind_t kind;
    std::string_view text;
    std::int32_t a = 0;
    std::int32_t b = 0;
    bool main_group = true;
    const metric_definition_t* definition = nullptr;
};

#define TABLE_MODEL(id, slots, extra32, extra64) {row_kind_t::model, #id},
#define TABLE_SET(first, second) {row_kind_t::set, {}, (first), (second)},
// The name text omits the version: m = l1d_cache_mpki and v = 1 give the text "l1d_cache_mpki" and
// the object metric_l1d_cache_mpki_1_definition.
#define TABLE_NAME(m, v) {row_kind_t::name, #m, 0, 0, true, &metric_##m##_##v##_definition},
#define TABLE_NODE(depth, m, v) {row_kind_t::node, #m, (depth), 0, true, &metric_##m##_##v##_definition},
#define TABLE_EXTRA(depth, m, v) {row_kind_t::node, #m, (depth), 0, false, &metric_##m##_##v##_definition},
constexpr row_t rows[] = {
#include "cpu_metric_sets.inc"
};
#undef TABLE_MODEL
#undef TABLE_SET
#undef TABLE_NAME
#undef TABLE_NODE
#undef TABLE_EXTRA

// The properties records and identifiers, one per model.
#define TABLE_SET(first, second)
// The other row kinds expand to nothing, so both arrays below get one element per model, in file
// order.
#define TABLE_NAME(m, v)
#define TABLE_NODE(depth, m, v)
#define TABLE_EXTRA(depth, m, v)
#define TABLE_MODEL(id, slots, extra32, extra64) cpu_model_properties_t{(slots), (extra32), (extra64)},
constexpr cpu_model_properties_t model_properties[] = {
#include "cpu_metric_sets.inc"
};
#undef TABLE_MODEL
#define TABLE_MODEL(id, slots, extra32, extra64) std::string_view(#id),
constexpr std::string_view model_identifiers[] = {
#include "cpu_metric_sets.inc"
};
#undef TABLE_MODEL
#undef TABLE_SET
#undef TABLE_NAME
#undef TABLE_NODE
#undef TABLE_EXTRA

static_assert(std::size(model_properties) == std::size(model_identifiers));

// Builds the nodes of one depth from rows[next] on, while the rows are tree
// rows of at least that depth.
std::vector<metric_tree_node_t> build_level(std::size_t& next, std::int32_t depth) {
    std::vector<metric_tree_node_t> level;
    // A shallower row ends the level and is left for the caller. Depths 0, 1, 1, 0 give two roots,
    // the first with two children.
    while (next < std::size(rows) && rows[next].kind == row_kind_t::node && rows[next].a >= depth) {
        const row_t& row = rows[next];
        // Fails when a depth is skipped, for example when a row of depth 2 directly follows one of
        // depth 0.
        CORLITH_CHECK(row.a == depth);
        ++next;
        metric_tree_node_t node;
        node.definition = row.definition;
        node.main_group = row.main_group;
        // Moves next past the whole subtree, so the loop resumes at the following sibling.
        node.children = build_level(next, depth + 1);
        level.push_back(std::move(node));
    }
    return level;
}

const cpu_metric_table_t* build_table() {
    cpu_metric_table_t::models_map_t models(8);
    models.max_load_factor(1.0F);
    std::size_t next = 0;
    std::size_t model_index = 0;
    while (next < std::size(rows)) {
        CORLITH_CHECK(rows[next].kind == row_kind_t::model);
        const std::string_view identifier = rows[next].text;
        ++next;
        cpu_model_entry_t entry;
        // Pairs the model with its properties by position; model_index must advance once per model
        // row.
        entry.properties = &model_properties[model_index];
        entry.revisions = cpu_model_entry_t::revisions_map_t(8);
        entry.revisions.max_load_factor(1.0F);
        while (next < std::size(rows) && rows[next].kind == row_kind_t::set) {
            const cpu_revision_key_t key{rows[next].a, rows[next].b};
            ++next;
            cpu_metric_set_t set;
            set.metrics = cpu_metric_set_t::metrics_map_t(8);
            set.metrics.max_load_factor(1.0F);
            while (next < std::size(rows) && rows[next].kind == row_kind_t::name) {
                set.metrics.emplace(rows[next].text, rows[next].definition);
                ++next;
            }
            // Name rows must come before tree rows: one placed after them ends the set and trips
            // the model check above.
            set.roots = build_level(next, 0);
            entry.revisions.emplace(key, std::move(set));
        }
        models.emplace(identifier, std::move(entry));
        ++model_index;
    }
    CORLITH_CHECK(model_index == std::size(model_properties));
    return new cpu_metric_table_t(std::move(models));
}

}  // namespace

const cpu_metric_table_t& cpu_metric_table() {
    // Never destroyed: readers may run after main returns.
    static const cpu_metric_table_t* const table = build_table();
    return *table;
}

// Gives the order of the data file, independent of the table's own iteration order.
std::span<const std::string_view> cpu_metric_table_model_order() noexcept { return model_identifiers; }

}  // namespace corlith::analysis::metrics
