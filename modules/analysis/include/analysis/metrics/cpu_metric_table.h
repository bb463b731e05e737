#pragma once

// The CPU metric table: for every CPU model the analyser knows, its
// properties record and its metric sets, each a map from metric name to a
// definition record and a tree that arranges the set's metrics for the
// reports.
//
// The table is built once, on first use, and is never changed or destroyed
// afterwards, so any number of threads read it without a lock, and pointers
// into it stay valid until the process ends (also for code that runs from an
// exit handler or a static destructor).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

/// FNV-1a over bytes.
[[nodiscard]] constexpr std::uint64_t fnv1a_64(const unsigned char* data, std::size_t size,
                                               std::uint64_t hash = 0xcbf29ce484222325ULL) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

/// The CPU revision a metric set applies to. `first` -1 means any revision,
/// always stored and asked for as {-1, 0}.
struct cpu_revision_key_t {
    std::int32_t first = -1;
    std::int32_t second = 0;

    [[nodiscard]] static constexpr cpu_revision_key_t any() noexcept { return {-1, 0}; }
    [[nodiscard]] constexpr bool is_any() const noexcept { return first == -1; }

    /// Two any-revision keys are equal whatever their `second`.
    friend constexpr bool operator==(const cpu_revision_key_t& a, const cpu_revision_key_t& b) noexcept {
        if (a.is_any() || b.is_any()) {
            return a.is_any() && b.is_any();
        }
        return a.first == b.first && a.second == b.second;
    }
};

/// Agrees with the equality: an any-revision key hashes as {-1, 0}, so a key
/// such as {-1, 5} taken from a counter name finds the any-revision set.
struct cpu_revision_key_hash_t {
    [[nodiscard]] std::size_t operator()(const cpu_revision_key_t& key) const noexcept;
};

/// FNV-1a over the bytes of a name.
struct metric_name_hash_t {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
        return static_cast<std::size_t>(
            fnv1a_64(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
};

/// One node of a metric tree.
struct metric_tree_node_t {
    const metric_definition_t* definition = nullptr;
    /// Its sub-metrics, in order.
    std::vector<metric_tree_node_t> children;
    /// False for an additional metric, reported in a second group after the
    /// main one.
    bool main_group = true;
};

/// The metrics of one CPU model for one revision key.
struct cpu_metric_set_t {
    using metrics_map_t =
        std::unordered_map<std::string_view, const metric_definition_t*, metric_name_hash_t, std::equal_to<>>;

    metrics_map_t metrics;
    std::vector<metric_tree_node_t> roots;
};

/// One CPU model.
struct cpu_model_entry_t {
    using revisions_map_t = std::unordered_map<cpu_revision_key_t, cpu_metric_set_t, cpu_revision_key_hash_t>;

    const cpu_model_properties_t* properties = nullptr;
    revisions_map_t revisions;
};

/// The table itself: CPU model identifier -> model.
class cpu_metric_table_t {
public:
    using models_map_t =
        std::unordered_map<std::string_view, cpu_model_entry_t, metric_name_hash_t, std::equal_to<>>;

    explicit cpu_metric_table_t(models_map_t models) noexcept : models_(std::move(models)) {}
    cpu_metric_table_t(const cpu_metric_table_t&) = delete;
    cpu_metric_table_t& operator=(const cpu_metric_table_t&) = delete;

    /// The model whose identifier has exactly these bytes, or null.
    [[nodiscard]] const cpu_model_entry_t* find_model(std::string_view identifier) const noexcept;
    /// The model's set under `key`, or null.
    [[nodiscard]] static const cpu_metric_set_t* find_set(const cpu_model_entry_t& model,
                                                          cpu_revision_key_t key) noexcept;
    /// The set's definition for the metric name, or null.
    [[nodiscard]] static const metric_definition_t* find_metric(const cpu_metric_set_t& set,
                                                                std::string_view name) noexcept;

    /// Calls `visit(key, set)` for each of the model's sets, in no particular
    /// order.
    template <typename Visit>
    static void visit_sets(const cpu_model_entry_t& model, Visit&& visit) {
        for (const auto& [key, set] : model.revisions) {
            visit(key, set);
        }
    }

    [[nodiscard]] const models_map_t& models() const noexcept { return models_; }

private:
    models_map_t models_;
};

/// The analyser's table, built on the first call (thread-safe) and alive until
/// the process ends.
[[nodiscard]] const cpu_metric_table_t& cpu_metric_table();

/// The model identifiers in the order the table was built from.
[[nodiscard]] std::span<const std::string_view> cpu_metric_table_model_order() noexcept;

}  // namespace corlith::analysis::metrics
