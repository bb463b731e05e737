// Resolution of metric counter names against the CPU metric table, from any
// number of threads and after main has returned.

#include "analysis/metrics/metric_counter_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/metrics/branch_metrics.h"
#include "analysis/metrics/frontend_stall_metrics.h"
#include "analysis/metrics/operation_mix_metrics.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/top_down_metrics.h"
#include "analysis/metrics/top_down_slot_metrics.h"

namespace corlith::analysis::metrics {
namespace {

// A model with only the any-revision set, and the model with explicit ones.
constexpr std::string_view m = "ORVANEv9_kovra_Wisk";
constexpr std::string_view n = "ORVANEv8_Olvaris_Nuvro";

std::string name(std::string_view model, std::string_view rest) { return std::string(model) + std::string(rest); }

const cpu_metric_set_t& set_of(std::string_view model, cpu_revision_key_t key) {
    const cpu_model_entry_t* entry = cpu_metric_table().find_model(model);
    const cpu_metric_set_t* set = entry == nullptr ? nullptr : cpu_metric_table_t::find_set(*entry, key);
    if (set == nullptr) {
        ADD_FAILURE() << "no set of " << model;
        static const cpu_metric_set_t none;
        return none;
    }
    return *set;
}

struct resolves_t {
    std::string counter;
    std::string_view model;
    cpu_revision_key_t key;
    const metric_definition_t* definition;
};

TEST(MetricCounterName, ResolvingNames) {
    const resolves_t cases[] = {
        {name(m, "_metric_ipc"), m, {-1, 0}, &metric_ipc_0_definition},
        {name(m, "_metric_ipc_common"), m, {-1, 0}, &metric_ipc_0_definition},
        {name(m, "_metric_backend_bound"), m, {-1, 0}, &metric_backend_bound_0_definition},
        {name(m, "_metric_ipc_7_7"), m, {-1, 0}, &metric_ipc_0_definition},
        {name(m, "_metric_ipc_4294967295_5"), m, {-1, 0}, &metric_ipc_0_definition},
        {name(m, "_metric_ipc_0_0"), m, {-1, 0}, &metric_ipc_0_definition},
        // Only in N's any-revision set: found through the fallback.
        {name(n, "_metric_ipc_0_3"), n, {-1, 0}, &metric_ipc_0_definition},
        {name(n, "_metric_ipc_+0_+3"), n, {-1, 0}, &metric_ipc_0_definition},
        {name(n, "_metric_retiring_0_3"), n, {0, 3}, &metric_retiring_0_definition},
        {name(n, "_metric_retiring_+0_+3"), n, {0, 3}, &metric_retiring_0_definition},
        {name(n, "_metric_retiring_0_0"), n, {0, 0}, &metric_retiring_2_definition},
        {name(n, "_metric_frontend_bound_0_0000000003"), n, {0, 3}, &metric_frontend_bound_2_definition},
        // A revision N does not have falls back to the any-revision set.
        {name(n, "_metric_backend_bound_5_5"), n, {-1, 0}, &metric_backend_bound_1_definition},
        // Without a revision a name N's any-revision set lacks comes from the
        // smallest explicit revision.
        {name(n, "_metric_retiring"), n, {0, 0}, &metric_retiring_2_definition},
        {name(n, "_metric_bad_speculation_common"), n, {0, 0}, &metric_bad_speculation_1_definition},
        {name(n, "_metric_backend_bound"), n, {-1, 0}, &metric_backend_bound_1_definition},
    };
    for (const resolves_t& c : cases) {
        SCOPED_TRACE(c.counter);
        const auto info = parse_metric_counter_name(c.counter);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->cpu_id, c.model);
        EXPECT_EQ(info->cpu_id.data(), c.counter.data());  // refers into the name
        EXPECT_EQ(info->revision.first, c.key.first);
        EXPECT_EQ(info->revision.second, c.key.second);
        EXPECT_EQ(info->definition, c.definition);
        const cpu_metric_set_t& set = set_of(c.model, c.key);
        EXPECT_EQ(info->roots.data(), set.roots.data());
        EXPECT_EQ(info->roots.size(), set.roots.size());
        EXPECT_EQ(info->properties, cpu_metric_table().find_model(c.model)->properties);
    }
}

TEST(MetricCounterName, NamesThatDoNotResolve) {
    const std::string cases[] = {
        name(m, "_metric_ipc_0_"),          // empty second number: whole tail is the name
        name(m, "_metric__0_3"),            // empty metric name
        name(m, "_metric_ipc_4294967296_0"),  // first number too large
        name(m, "_metric_ipc_99999999999_0"),
        name(m, "_metric_ipc_0_-3"),
        name(m, "_metric_ipc_++0_3"),
        name(m, "_metric_ipc_0x1_3"),
        name(m, "_metric_"),
        name(m, "_metric_rename_stall_int_ratio_7_7"),  // not in the fallback set either
        name(m, "_metric_IPC"),
        name(m, "_metric_ipc "),
        name(m, "metric_ipc"),
        name(n, "_metric_retiring_1_0"),  // falls back to any revision, which lacks it
        "_metric_ipc",
        "orvanev9_kovra_wisk_metric_ipc",
        "ORVANEv9_kovra_Wiskx_metric_ipc",
        "armv8_cortex_a78_metric_ipc",
        "_metric",
        "a_metri",
        "",
        "ipc",
    };
    for (const std::string& counter : cases) {
        EXPECT_FALSE(parse_metric_counter_name(counter).has_value()) << counter;
    }
}

TEST(MetricCounterName, SplitsAtTheFirstMarker) {
    // a_metric_b_metric_c asks model "a" for "b_metric_c": shown by a model
    // name that itself contains the marker's tail.
    const std::string twice = name(m, "_metric_ipc_metric_x");
    EXPECT_FALSE(parse_metric_counter_name(twice).has_value());
    const std::string counter = name(m, "_metric_ipc");
    const auto info = parse_metric_counter_name(std::string_view(counter));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->cpu_id.size(), m.size());

    // Against a table of our own whose model is "a" and whose metric is
    // "b_metric_c".
    cpu_metric_set_t set;
    set.metrics.emplace("b_metric_c", &metric_ipc_0_definition);
    cpu_model_entry_t entry;
    static const cpu_model_properties_t properties{};
    entry.properties = &properties;
    entry.revisions.emplace(cpu_revision_key_t::any(), std::move(set));
    cpu_metric_table_t::models_map_t models;
    models.emplace("a", std::move(entry));
    const cpu_metric_table_t own(std::move(models));
    const auto split = parse_metric_counter_name(own, "a_metric_b_metric_c");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->cpu_id, "a");
    EXPECT_EQ(split->definition, &metric_ipc_0_definition);
    EXPECT_EQ(split->properties, &properties);
    EXPECT_FALSE(parse_metric_counter_name(own, "a_metric_b").has_value());
}

TEST(MetricCounterName, NameLengthsUpToTheMarker) {
    // Every prefix of a resolving name that is shorter than the marker plus
    // one byte of metric does not resolve, nor does any truncation.
    const std::string counter = name(m, "_metric_frontend_stalled_cycles");
    for (std::size_t length = 0; length < counter.size(); ++length) {
        const std::string_view prefix(counter.data(), length);
        const auto info = parse_metric_counter_name(prefix);
        if (info) {
            // Only a shorter metric name of the same model may resolve.
            EXPECT_EQ(info->cpu_id, m) << prefix;
            EXPECT_NE(info->definition, &metric_frontend_stalled_cycles_0_definition) << prefix;
        }
    }
    EXPECT_TRUE(parse_metric_counter_name(counter).has_value());
}

TEST(MetricCounterName, ManyThreadsResolveWithoutALock) {
    const std::string names[] = {name(m, "_metric_ipc"), name(n, "_metric_retiring_0_3"),
                                 name(n, "_metric_ipc_+0_+3"), name(m, "_metric_nothing_0_1"),
                                 "ORVANEv8_Calveth_Brisk_metric_cpi_common"};
    const metric_definition_t* expected[] = {&metric_ipc_0_definition, &metric_retiring_0_definition,
                                             &metric_ipc_0_definition, nullptr, &metric_cpi_0_definition};
    std::atomic<std::size_t> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 100000; ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(t)) % std::size(names);
                const auto info = parse_metric_counter_name(names[k]);
                if ((info ? info->definition : nullptr) != expected[k]) {
                    wrong.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0U);
}

// Resolves a name on a new thread from an exit handler, after main has
// returned and static objects are being destroyed; a wrong answer ends the
// process with a failure status.
void resolve_at_exit() {
    std::thread reader([] {
        const auto info = parse_metric_counter_name("ORVANEv9_kovra_Gavok_metric_branch_percentage");
        if (!info || info->definition != &metric_branch_percentage_2_definition || info->roots.empty() ||
            info->properties->slot_count != 10) {
            std::_Exit(3);
        }
    });
    reader.join();
}

TEST(MetricCounterName, TableOutlivesMain) {
    ASSERT_TRUE(parse_metric_counter_name(name(m, "_metric_ipc")).has_value());
    ASSERT_EQ(std::atexit(resolve_at_exit), 0);
}

}  // namespace
}  // namespace corlith::analysis::metrics
