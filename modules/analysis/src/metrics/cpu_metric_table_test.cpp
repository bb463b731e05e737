// The CPU metric table as built from its data: the shape of every model's
// sets, the invariants the readers rely on, and the definition records the
// sets point at.

#include "analysis/metrics/cpu_metric_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace corlith::analysis::metrics {
namespace {

// The tests compare addresses of sets and definitions, so they need each call to yield the same
// table object rather than a copy.
const cpu_metric_table_t& table() { return cpu_metric_table(); }

// An unknown id is recorded as a failure and the caller gets an empty static entry, so the
// returned reference still binds to a live object. ADD_FAILURE is used because the ASSERT macros
// return void and cannot stand in a function that returns a reference.
const cpu_model_entry_t& model(std::string_view id) {
    const cpu_model_entry_t* entry = table().find_model(id);
    if (entry == nullptr) {
        ADD_FAILURE() << "no model " << id;
        static const cpu_model_entry_t none;
        return none;
    }
    return *entry;
}

// The key defaults to the any-revision set, the one that every model has. An unknown id still runs
// the set lookup on the empty entry from model(), so one wrong id can report two failures.
const cpu_metric_set_t& set_of(std::string_view id, cpu_revision_key_t key = cpu_revision_key_t::any()) {
    const cpu_metric_set_t* set = cpu_metric_table_t::find_set(model(id), key);
    if (set == nullptr) {
        ADD_FAILURE() << "no set " << key.first << "," << key.second << " of " << id;
        static const cpu_metric_set_t none;
        return none;
    }
    return *set;
}

// Visits in pre-order, a node before its children, with roots at depth 0. The visitor is handed
// down as an lvalue and not forwarded, so a single visitor gathers its state over the whole
// recursion and is never moved from halfway.
template <typename Visit>
void walk(const std::vector<metric_tree_node_t>& nodes, Visit&& visit, int depth = 0) {
    for (const metric_tree_node_t& node : nodes) {
        visit(node, depth);
        walk(node.children, visit, depth + 1);
    }
}

// Counts positions in the tree, not distinct definitions; that no definition occurs twice in a
// tree is checked separately.
std::size_t node_count(const cpu_metric_set_t& set) {
    std::size_t count = 0;
    walk(set.roots, [&](const metric_tree_node_t&, int) { ++count; });
    return count;
}

// Every definition with the one name it is entered under.
std::map<const metric_definition_t*, std::set<std::string_view>> names_of_definitions() {
    std::map<const metric_definition_t*, std::set<std::string_view>> names;
    for (const auto& [id, entry] : table().models()) {
        for (const auto& [key, set] : entry.revisions) {
            for (const auto& [name, definition] : set.metrics) {
                // The key is the address of the definition, so variants of one name stay apart:
                // metric_frontend_bound_3_definition and metric_frontend_bound_4_definition are
                // two keys, each with the name "frontend_bound". Models that share a definition
                // add the same name again, which the inner set collapses.
                names[definition].insert(name);
            }
        }
    }
    return names;
}

// One expected row per set, not per model. Rows of the same model must stand next to each other,
// because the order check below drops only consecutive repeats.
struct head_t {
    const char* model;
    cpu_revision_key_t key;
    std::size_t metrics;
    // Equal to the metrics count in every any-revision row. The two revision rows have 33 nodes
    // but only 3 names, since the name map of a revision set covers just the metrics that are its
    // own.
    std::size_t nodes;
    std::uint32_t slot_count;
    std::uint32_t extra_u32;
    std::uint64_t extra_u64;
};

// Every set of the table in the order the models are listed.
const head_t heads[] = {
    {"ORVANEv9_kovra_Wisk", {-1, 0}, 180, 180, 3, 0, 0},
    {"ORVANEv9_kovra_Gavok", {-1, 0}, 211, 211, 10, 0, 0},
    {"ORVANEv9_kovra_Tharn", {-1, 0}, 208, 208, 5, 0, 0},
    {"ORVANEv9_kovra_Zoret", {-1, 0}, 211, 211, 10, 0, 0},
    {"ORVANEv9_dromb_Zoret", {-1, 0}, 154, 154, 10, 0, 0},
    {"ORVANEv8_Calveth_Brisk", {-1, 0}, 9, 9, 0, 0, 0},
    {"ORVANEv8_Calveth_Cadlo", {-1, 0}, 9, 9, 0, 0, 0},
    {"ORVANEv8_Calveth_Dumat", {-1, 0}, 14, 14, 0, 0, 0},
    {"ORVANEv8_Calveth_Eblin", {-1, 0}, 9, 9, 0, 0, 0},
    {"ORVANEv8_Calveth_Fosk", {-1, 0}, 41, 41, 0, 0, 0},
    {"ORVANEv8_Calveth_Gimra", {-1, 0}, 31, 31, 0, 0, 0},
    {"ORVANEv8_Calveth_Hulde", {-1, 0}, 43, 43, 0, 0, 0},
    {"ORVANEv8_Calveth_Ivrel", {-1, 0}, 43, 43, 0, 0, 0},
    {"ORVANEv8_Olvaris_Jostra", {-1, 0}, 43, 43, 0, 0, 0},
    {"ORVANEv8_Calveth_Kurn", {-1, 0}, 31, 31, 0, 0, 0},
    {"ORVANEv8_Calveth_Lasko", {-1, 0}, 26, 26, 0, 0, 0},
    {"ORVANEv8_Calveth_Mirth", {-1, 0}, 45, 45, 0, 0, 0},
    {"ORVANEv8_Calveth_Nolbe", {-1, 0}, 49, 49, 0, 0, 0},
    {"ORVANEv8_Calveth_Obrin", {-1, 0}, 49, 49, 0, 0, 0},
    {"ORVANEv8_Calveth_Prell", {-1, 0}, 49, 49, 6, 0, 0},
    {"ORVANEv8_Calveth_Quorn", {-1, 0}, 49, 49, 6, 0, 0},
    {"ORVANEv8_Calveth_Rulvo", {-1, 0}, 49, 49, 6, 0, 0},
    {"ORVANEv9_Calveth_Sorvo", {-1, 0}, 79, 79, 1, 0, 0},
    {"ORVANEv8_Calveth_Telma", {-1, 0}, 47, 47, 8, 0, 0},
    {"ORVANEv9_Calveth_Udrin", {-1, 0}, 78, 78, 3, 0, 0},
    {"ORVANEv9_Calveth_Vasko", {-1, 0}, 78, 78, 3, 0, 0},
    {"ORVANEv8_Calveth_Welde", {-1, 0}, 60, 60, 5, 0, 0},
    {"ORVANEv8_Calveth_Yorvi", {-1, 0}, 60, 60, 8, 0, 0},
    {"ORVANEv9_Calveth_Zulen", {-1, 0}, 60, 60, 8, 0, 0},
    {"ORVANEv9_Calveth_Abrel", {-1, 0}, 60, 60, 5, 0, 0},
    {"ORVANEv9_Calveth_Bosra", {-1, 0}, 83, 83, 5, 0, 0},
    {"ORVANEv9_Calveth_Cendo", {-1, 0}, 83, 83, 5, 0, 0},
    {"ORVANEv9_Calveth_Dravin", {-1, 0}, 75, 75, 5, 0, 0},
    {"ORVANEv8_Calveth_Embru", {-1, 0}, 49, 49, 8, 0, 0},
    {"ORVANEv8_Calveth_Fintra", {-1, 0}, 49, 49, 8, 0, 0},
    {"ORVANEv9_Calveth_Gurlo", {-1, 0}, 93, 93, 10, 0, 0},
    {"ORVANEv9_Calveth_Harlo", {-1, 0}, 78, 78, 10, 0, 0},
    {"ORVANEv8R_Calveth_Ikran", {-1, 0}, 13, 13, 0, 0, 0},
    {"ORVANEv8R_Calveth_Jurra", {-1, 0}, 31, 31, 0, 0, 0},
    {"ORVANEv8R_Calveth_Kelmo", {-1, 0}, 31, 31, 0, 0, 0},
    {"ORVANEv8_Olvaris_Luvek", {-1, 0}, 39, 39, 5, 0, 0},
    {"ORVANEv8_Olvaris_Morva", {-1, 0}, 48, 48, 8, 4, 0},
    {"ORVANEv8_Olvaris_Nuvro", {-1, 0}, 45, 45, 5, 1, 3},
    {"ORVANEv8_Olvaris_Nuvro", {0, 0}, 3, 33, 5, 1, 3},
    {"ORVANEv8_Olvaris_Nuvro", {0, 3}, 3, 33, 5, 1, 3},
    {"ORVANEv9_Olvaris_Oskel", {-1, 0}, 56, 56, 8, 1, 3},
    {"ORVANEv9_Olvaris_Pemra", {-1, 0}, 78, 78, 10, 0, 0},
    {"ORVANEv9_Olvaris_Quisto", {-1, 0}, 75, 75, 5, 0, 0},
    {"ORVANEv9_Olvaris_Rendal", {-1, 0}, 78, 78, 10, 0, 0},
};

// Drives the check from the expected rows, so a set missing from the table shows up as a failed
// lookup; a surplus set is caught by the totals test instead.
TEST(CpuMetricTable, EverySetHasItsSizeAndItsModelsRecord) {
    std::vector<std::string_view> order;
    for (const head_t& head : heads) {
        SCOPED_TRACE(head.model);
        // A model with several sets enters the order once: the three rows of
        // ORVANEv8_Olvaris_Nuvro turn 49 rows into 47 names.
        if (order.empty() || order.back() != head.model) {
            order.emplace_back(head.model);
        }
        const cpu_model_entry_t& entry = model(head.model);
        // Must come before the reads below, which dereference the record. A null record ends the
        // whole test here, so the rows after it go unchecked.
        ASSERT_NE(entry.properties, nullptr);
        EXPECT_EQ(entry.properties->slot_count, head.slot_count);
        EXPECT_EQ(entry.properties->extra_u32, head.extra_u32);
        EXPECT_EQ(entry.properties->extra_u64, head.extra_u64);
        const cpu_metric_set_t& set = set_of(head.model, head.key);
        EXPECT_EQ(set.metrics.size(), head.metrics);
        EXPECT_EQ(node_count(set), head.nodes);
    }
    const auto listed = cpu_metric_table_model_order();
    // Compares whole sequences, so two swapped models fail even when all the names are present.
    EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()), order);
}

TEST(CpuMetricTable, TotalsOverTheWholeTable) {
    std::size_t sets = 0;
    std::size_t name_entries = 0;
    std::size_t nodes = 0;
    std::size_t extra_nodes = 0;
    // Holds each different name list once, which is how models with identical metrics are counted
    // a single time.
    std::set<std::vector<std::pair<std::string_view, const metric_definition_t*>>> distinct_name_lists;
    std::set<const cpu_model_properties_t*> records;
    for (const auto& [id, entry] : table().models()) {
        records.insert(entry.properties);
        for (const auto& [key, set] : entry.revisions) {
            ++sets;
            name_entries += set.metrics.size();
            std::vector<std::pair<std::string_view, const metric_definition_t*>> list(set.metrics.begin(),
                                                                                      set.metrics.end());
            // Equal maps need not iterate in the same order, so the lists are sorted before they
            // are compared. Without this, two equal maps could count as two distinct lists.
            std::sort(list.begin(), list.end());
            distinct_name_lists.insert(std::move(list));
            walk(set.roots, [&](const metric_tree_node_t& node, int depth) {
                ++nodes;
                // A node outside the main group has to be a root without children, so a reader
                // that skips such nodes never loses a subtree with them.
                if (!node.main_group) {
                    ++extra_nodes;
                    EXPECT_EQ(depth, 0) << id;
                    EXPECT_TRUE(node.children.empty()) << id;
                }
            });
        }
    }
    EXPECT_EQ(table().models().size(), 47U);
    EXPECT_EQ(records.size(), 47U);  // every model its own record
    EXPECT_EQ(sets, 49U);
    // The 60 nodes beyond the 3,085 name entries come from the two revision sets, each with 33
    // nodes and 3 names: 2 × 30 = 60.
    EXPECT_EQ(nodes, 3145U);
    EXPECT_EQ(extra_nodes, 537U);
    // Name maps of models that share their metrics are equal; the constant
    // name lists behind them hold 2,180 entries, the maps 3,085 in all.
    EXPECT_EQ(name_entries, 3085U);
    // Adds up the lengths of the distinct lists. An entry that occurs in two different lists
    // counts twice, so this is not the number of distinct name and definition pairs.
    std::size_t distinct_entries = 0;
    for (const auto& list : distinct_name_lists) {
        distinct_entries += list.size();
    }
    EXPECT_EQ(distinct_entries, 2180U);

    const auto names = names_of_definitions();
    EXPECT_EQ(names.size(), 289U);
    std::set<std::string_view> all_names;
    for (const auto& [definition, under] : names) {
        // Later checks take the first name of a definition as its only one, which holds just as
        // long as this does.
        EXPECT_EQ(under.size(), 1U) << "a definition under several names: " << *under.begin();
        all_names.insert(under.begin(), under.end());
    }
    // With one name per definition, 289 definitions under 222 names leave 67 that are further
    // variants of a name already taken.
    EXPECT_EQ(all_names.size(), 222U);
}

TEST(CpuMetricTable, TreesAgreeWithTheirNameMaps) {
    for (const auto& [id, entry] : table().models()) {
        for (const auto& [key, set] : entry.revisions) {
            SCOPED_TRACE(std::string(id) + " " + std::to_string(key.first) + "," + std::to_string(key.second));
            // A multiset keeps repeats, so a definition placed twice in one tree can be seen in
            // the count below; a plain set would hide it.
            std::multiset<const metric_definition_t*> in_tree;
            walk(set.roots, [&](const metric_tree_node_t& node, int) {
                // The assertion leaves only the lambda, not the test: a null definition is
                // reported and not inserted, and the walk goes on with the next node.
                ASSERT_NE(node.definition, nullptr);
                in_tree.insert(node.definition);
            });
            for (const metric_definition_t* definition : in_tree) {
                EXPECT_EQ(in_tree.count(definition), 1U) << "a definition twice in one tree";
            }
            // Only any-revision sets name every node of their tree. A revision set also holds
            // nodes that are missing from its own map, so the comparison would fail there.
            if (key.is_any()) {
                std::multiset<const metric_definition_t*> in_map;
                for (const auto& [name, definition] : set.metrics) {
                    in_map.insert(definition);
                }
                // Equality with multiplicity works in both directions: a node without a name, a
                // name without a node, and a definition entered under two names all fail.
                EXPECT_EQ(in_tree, in_map);
            }
        }
    }
}

TEST(CpuMetricTable, RevisionSetsOfTheOneModelThatHasThem) {
    constexpr std::string_view nuvro = "ORVANEv8_Olvaris_Nuvro";
    const cpu_model_entry_t& entry = model(nuvro);
    // Raw field pairs are collected instead of keys, because key equality ignores the second field
    // of an any-revision key. This way the stored key is pinned to exactly {-1, 0}. The ordered
    // set makes the visiting order irrelevant.
    std::set<std::pair<std::int32_t, std::int32_t>> keys;
    cpu_metric_table_t::visit_sets(entry, [&](const cpu_revision_key_t& key, const cpu_metric_set_t&) {
        keys.emplace(key.first, key.second);
    });
    EXPECT_EQ(keys, (std::set<std::pair<std::int32_t, std::int32_t>>{{-1, 0}, {0, 0}, {0, 3}}));
    for (const auto& [id, other] : table().models()) {
        if (id != nuvro) {
            // One set, and that one under the any-revision key: together the two checks rule out a
            // model that has only a set for a specific revision.
            EXPECT_EQ(other.revisions.size(), 1U) << id;
            EXPECT_NE(cpu_metric_table_t::find_set(other, cpu_revision_key_t::any()), nullptr) << id;
        }
    }

    const cpu_metric_set_t& any = set_of(nuvro);
    // The pool from which the revision trees may borrow. Anything in those trees must be either
    // one of their own three definitions or a member of this set.
    std::set<const metric_definition_t*> any_definitions;
    for (const auto& [name, definition] : any.metrics) {
        any_definitions.insert(definition);
    }
    struct revision_t {
        cpu_revision_key_t key;
        const metric_definition_t* bad_speculation;
        const metric_definition_t* frontend_bound;
        const metric_definition_t* retiring;
    };
    // The variant suffix does not follow the revision: {0, 0} uses retiring variant 2 while {0, 3}
    // uses variant 0. Match a definition by its address, not by its number.
    const revision_t revisions[] = {
        {{0, 0}, &metric_bad_speculation_1_definition, &metric_frontend_bound_1_definition,
         &metric_retiring_2_definition},
        {{0, 3}, &metric_bad_speculation_2_definition, &metric_frontend_bound_2_definition,
         &metric_retiring_0_definition},
    };
    for (const revision_t& revision : revisions) {
        SCOPED_TRACE(revision.key.second);
        const cpu_metric_set_t& set = set_of(nuvro, revision.key);
        const cpu_metric_set_t::metrics_map_t expected = {{"bad_speculation", revision.bad_speculation},
                                                         {"frontend_bound", revision.frontend_bound},
                                                         {"retiring", revision.retiring}};
        // The whole map is compared, so an extra name fails as well. A reader with a revision set
        // can therefore look up only these three by name; the other metrics of its tree have their
        // names in the any-revision set.
        EXPECT_EQ(set.metrics, expected);
        std::size_t own = 0;
        std::size_t borrowed = 0;
        walk(set.roots, [&](const metric_tree_node_t& node, int) {
            if (node.definition == revision.bad_speculation || node.definition == revision.frontend_bound ||
                node.definition == revision.retiring) {
                ++own;
            } else {
                EXPECT_EQ(any_definitions.count(node.definition), 1U);
                ++borrowed;
            }
        });
        EXPECT_EQ(own, 3U);
        // Adds up to the 33 nodes expected for each revision set. As the any-revision set has 45
        // definitions and a tree holds none twice, 15 of them do not occur in a revision tree.
        EXPECT_EQ(borrowed, 30U);
    }
    // The any-revision set has none of the three.
    for (const char* name : {"bad_speculation", "frontend_bound", "retiring"}) {
        EXPECT_EQ(cpu_metric_table_t::find_metric(any, name), nullptr) << name;
    }
    // Shows that the null results above come from the names and not from a lookup that fails on
    // this set altogether.
    EXPECT_EQ(cpu_metric_table_t::find_metric(any, "backend_bound"), &metric_backend_bound_1_definition);
}

TEST(CpuMetricTable, ExtraValuesAndSlotBasedMetrics) {
    // Models not listed here must have both extra values at zero.
    const std::map<std::string_view, std::pair<std::uint32_t, std::uint64_t>> extras = {
        {"ORVANEv8_Olvaris_Morva", {4, 0}},
        {"ORVANEv8_Olvaris_Nuvro", {1, 3}},
        {"ORVANEv9_Olvaris_Oskel", {1, 3}},
    };
    // These four definitions may occur only in models with a nonzero slot count. Other variants of
    // the same names are allowed without one, so the check goes by definition and not by name.
    const std::set<const metric_definition_t*> slot_based = {
        &metric_frontend_bound_0_definition, &metric_backend_bound_0_definition,
        &metric_bad_speculation_0_definition, &metric_retiring_1_definition};
    for (const auto& [id, entry] : table().models()) {
        const auto extra = extras.find(id);
        const std::pair<std::uint32_t, std::uint64_t> expected =
            extra == extras.end() ? std::pair<std::uint32_t, std::uint64_t>{0, 0} : extra->second;
        EXPECT_EQ(entry.properties->extra_u32, expected.first) << id;
        EXPECT_EQ(entry.properties->extra_u64, expected.second) << id;
        // The skip comes after the checks of the extra values, which apply to every model; only
        // the tree check is limited to models without a slot count.
        if (entry.properties->slot_count != 0) {
            continue;
        }
        for (const auto& [key, set] : entry.revisions) {
            walk(set.roots, [&](const metric_tree_node_t& node, int) {
                EXPECT_EQ(slot_based.count(node.definition), 0U) << id;
            });
        }
    }
}

TEST(CpuMetricTable, VariantsChosenPerModel) {
    struct case_t {
        const char* model;
        cpu_revision_key_t key;
        const char* name;
        // Null means that the model must not have the name at all.
        const metric_definition_t* definition;
    };
    const case_t cases[] = {
        {"ORVANEv9_kovra_Wisk", {-1, 0}, "branch_percentage", &metric_branch_percentage_0_definition},
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "branch_percentage", &metric_branch_percentage_2_definition},
        {"ORVANEv9_kovra_Wisk", {-1, 0}, "l2d_cache_miss_ratio", &metric_l2d_cache_miss_ratio_0_definition},
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "l2d_cache_miss_ratio", &metric_l2d_cache_miss_ratio_2_definition},
        {"ORVANEv9_kovra_Wisk", {-1, 0}, "integer_dp_percentage", &metric_integer_dp_percentage_1_definition},
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "integer_dp_percentage", &metric_integer_dp_percentage_0_definition},
        {"ORVANEv9_kovra_Wisk", {-1, 0}, "l2_prefetcher_accuracy_l1hwprf_exclusive",
         &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition},
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "l2_prefetcher_accuracy_l1hwprf_exclusive",
         &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_definition},
        {"ORVANEv8_Olvaris_Nuvro", {0, 3}, "bad_speculation", &metric_bad_speculation_2_definition},
        {"ORVANEv8_Olvaris_Nuvro", {0, 3}, "frontend_bound", &metric_frontend_bound_2_definition},
        {"ORVANEv8_Olvaris_Nuvro", {0, 3}, "retiring", &metric_retiring_0_definition},
        {"ORVANEv9_kovra_Zoret", {-1, 0}, "backend_cme_busy_bound", &metric_backend_cme_busy_bound_0_definition},
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "backend_cme_busy_bound", &metric_backend_cme_busy_bound_1_definition},
        {"ORVANEv8_Olvaris_Morva", {-1, 0}, "frontend_bound", &metric_frontend_bound_3_definition},
        {"ORVANEv9_Olvaris_Oskel", {-1, 0}, "frontend_bound", &metric_frontend_bound_4_definition},
        {"ORVANEv9_Olvaris_Oskel", {-1, 0}, "backend_bound", &metric_backend_bound_2_definition},
        {"ORVANEv8_Calveth_Brisk", {-1, 0}, "branch_mpki", &metric_branch_mpki_0_definition},
        {"ORVANEv8_Calveth_Fosk", {-1, 0}, "branch_mpki", &metric_branch_mpki_1_definition},
        // Names a model lacks.
        {"ORVANEv9_kovra_Gavok", {-1, 0}, "backend_busy_ls_bound", nullptr},
        {"ORVANEv8_Calveth_Embru", {-1, 0}, "sve_all_percentage", nullptr},
        {"ORVANEv8_Calveth_Brisk", {-1, 0}, "retiring", nullptr},
    };
    for (const case_t& c : cases) {
        // Variants of a metric share their name, so the address is what proves that the model got
        // the intended one.
        EXPECT_EQ(cpu_metric_table_t::find_metric(set_of(c.model, c.key), c.name), c.definition)
            << c.model << " " << c.name;
    }
}

TEST(CpuMetricTable, ModelsGivenAsOthersHaveEqualSets) {
    const std::pair<const char*, const char*> equal[] = {
        {"ORVANEv8_Calveth_Brisk", "ORVANEv8_Calveth_Cadlo"}, {"ORVANEv8_Calveth_Brisk", "ORVANEv8_Calveth_Eblin"},
        {"ORVANEv8_Calveth_Hulde", "ORVANEv8_Olvaris_Jostra"}, {"ORVANEv8_Calveth_Prell", "ORVANEv8_Calveth_Embru"},
        {"ORVANEv8R_Calveth_Jurra", "ORVANEv8R_Calveth_Kelmo"}, {"ORVANEv9_Calveth_Udrin", "ORVANEv9_Calveth_Vasko"},
    };
    // Takes itself as its first argument because a lambda has no name to call itself by. Nodes are
    // compared by position, so the same children in another order count as a different tree.
    const auto same_tree = [](const auto& self, const std::vector<metric_tree_node_t>& a,
                              const std::vector<metric_tree_node_t>& b) -> bool {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].definition != b[i].definition || a[i].main_group != b[i].main_group ||
                !self(self, a[i].children, b[i].children)) {
                return false;
            }
        }
        return true;
    };
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(set_of(a).metrics, set_of(b).metrics) << a << " " << b;
        EXPECT_TRUE(same_tree(same_tree, set_of(a).roots, set_of(b).roots)) << a << " " << b;
        // Equal metrics do not mean equal properties: ORVANEv8_Calveth_Prell has a slot count of 6
        // and ORVANEv8_Calveth_Embru one of 8. Sharing one record would give one of them the wrong
        // value.
        EXPECT_NE(model(a).properties, model(b).properties);
    }
    // The first roots of a model whose additional roots stand between its
    // main ones.
    const auto& roots = set_of("ORVANEv8_Olvaris_Luvek").roots;
    // Guards the index below; an empty list would otherwise be read out of bounds.
    ASSERT_GE(roots.size(), 2U);
    EXPECT_EQ(roots[0].definition, &metric_frontend_stalled_cycles_0_definition);
}

TEST(CpuMetricTable, LookupsMatchBytesExactly) {
    EXPECT_NE(table().find_model("ORVANEv9_kovra_Wisk"), nullptr);
    using namespace std::string_view_literals;
    // Covers case, trailing characters, a shortened id and the empty id. The sv suffix matters for
    // the last entry: it keeps the embedded NUL, whereas a view built from a plain char pointer
    // would stop there and equal the valid id.
    for (const std::string_view id :
         {"orvanev9_kovra_wisk"sv, "ORVANEv9_kovra_wisk"sv, "ORVANEv9_kovra_Wisk "sv, "ORVANEv9_kovra_Wisk_"sv,
          "ORVANEv9_kovra_Wis"sv, ""sv, "ORVANEv9_kovra_Wisk\0"sv}) {
        EXPECT_EQ(table().find_model(id), nullptr) << id;
    }
    const cpu_metric_set_t& wisk = set_of("ORVANEv9_kovra_Wisk");
    EXPECT_EQ(cpu_metric_table_t::find_metric(wisk, "ipc"), &metric_ipc_0_definition);
    EXPECT_EQ(cpu_metric_table_t::find_metric(wisk, "IPC"), nullptr);
    EXPECT_EQ(cpu_metric_table_t::find_metric(wisk, "ipc "), nullptr);
    // There is no fallback: a specific key that the model lacks gives null even though an
    // any-revision set exists. A caller that wants that set has to ask for it.
    EXPECT_EQ(cpu_metric_table_t::find_set(model("ORVANEv9_kovra_Wisk"), {0, 0}), nullptr);
}

TEST(CpuRevisionKey, AnyRevisionKeysAreEqualAndHashAlike) {
    const cpu_revision_key_hash_t hash;
    const cpu_revision_key_t any = cpu_revision_key_t::any();
    // A first field of -1 makes this an any-revision key, whatever the second field holds.
    const cpu_revision_key_t any_5{-1, 5};
    EXPECT_EQ(any, any_5);
    // Hash containers need equal keys to hash equally. Hashing the raw second field would put {-1,
    // 5} and {-1, 0} in different places and break the lookup at the end of this test.
    EXPECT_EQ(hash(any), hash(any_5));
    EXPECT_NE(any, (cpu_revision_key_t{0, 0}));
    EXPECT_NE((cpu_revision_key_t{0, 0}), (cpu_revision_key_t{0, 3}));
    EXPECT_EQ((cpu_revision_key_t{0, 3}), (cpu_revision_key_t{0, 3}));
    EXPECT_NE(hash({0, 0}), hash({0, 3}));
    // The any-revision hash: FNV-1a of the bytes of -1 and of 0, combined.
    const auto fnv = [](std::uint32_t v) {
        // Spells out the bytes from lowest to highest, so the expected value does not depend on
        // the byte order of the host.
        const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        return fnv1a_64(bytes, 4);
    };
    const auto combine = [](std::uint64_t s, std::uint64_t v) { return s ^ (v + 0x9e3779b9ULL + (s << 6) + (s >> 2)); };
    // The second field is combined with 0 first, and the result is then folded into the hash of
    // the first field; swapping the two steps changes the value. The second field enters as 0 for
    // any -1 key, so {-1, 5} gives the same result.
    EXPECT_EQ(hash(any), static_cast<std::size_t>(combine(fnv(0xFFFFFFFFU), combine(fnv(0), 0))));
    // The key from a counter name finds the any-revision set.
    EXPECT_EQ(cpu_metric_table_t::find_set(model("ORVANEv9_kovra_Wisk"), any_5), &set_of("ORVANEv9_kovra_Wisk"));
}

// --- the definition records behind the sets -----------------------------------

TEST(MetricCatalogue, KindsCyclesAndEventNames) {
    const auto names = names_of_definitions();
    std::map<metric_value_kind_t, std::size_t> kinds;
    std::size_t with_cycles = 0;
    // Pairs of code and name, gathered over all definitions. STALL_BACKEND_ILOCK counts twice,
    // since one variant has it at 0xE4 and another at 0x816C.
    std::set<std::pair<std::uint64_t, std::string_view>> pairs;
    std::map<std::string_view, const metric_definition_t*> first_of_name;
    for (const auto& [definition, under] : names) {
        ++kinds[definition->value_kind];
        ASSERT_NE(definition->event_name, nullptr);
        bool names_cycles = false;
        // Asks for 65,537 codes per definition, one past the 16-bit range, because the function
        // answers for single codes and offers no list. Over 289 definitions that is about 19
        // million calls, so keep the loop body cheap.
        for (std::uint64_t code = 0; code <= 0x10000; ++code) {
            const std::string_view name = definition->event_name(code);
            if (!name.empty()) {
                pairs.emplace(code, name);
                names_cycles = names_cycles || code == 0x11;
            }
        }
        // The low 32 bits of this code are 0x11. A function that narrowed its argument to 32 bits
        // would take it for the cycle counter and return a name.
        EXPECT_EQ(definition->event_name(0x1'0000'0011ULL), std::string_view()) << *under.begin();
        // The flag has to agree with the events in both directions: set exactly when the
        // definition names code 0x11.
        EXPECT_EQ(definition->uses_cycle_counter, names_cycles) << *under.begin();
        with_cycles += definition->uses_cycle_counter ? 1 : 0;
        // The variants of a name agree on group, unit, kind and cycles.
        const auto [first, inserted] = first_of_name.emplace(*under.begin(), definition);
        // emplace keeps the entry that is already there, so each later variant is compared with
        // the first one met. Which variant comes first depends on addresses, but that does not
        // affect whether they all agree.
        if (!inserted) {
            EXPECT_EQ(first->second->group, definition->group) << *under.begin();
            EXPECT_EQ(first->second->unit, definition->unit) << *under.begin();
            EXPECT_EQ(first->second->value_kind, definition->value_kind) << *under.begin();
            EXPECT_EQ(first->second->uses_cycle_counter, definition->uses_cycle_counter) << *under.begin();
        }
    }
    // The five kinds add up to all 289 definitions: 215 + 26 + 1 + 1 + 46.
    EXPECT_EQ(kinds[metric_value_kind_t::percentage], 215U);
    EXPECT_EQ(kinds[metric_value_kind_t::per_thousand_instructions], 26U);
    EXPECT_EQ(kinds[metric_value_kind_t::instructions_per_cycle], 1U);
    EXPECT_EQ(kinds[metric_value_kind_t::cycles_per_instruction], 1U);
    EXPECT_EQ(kinds[metric_value_kind_t::other_ratio], 46U);
    EXPECT_EQ(with_cycles, 35U);
    std::set<std::string_view> cycle_names;
    for (const auto& [definition, under] : names) {
        if (definition->uses_cycle_counter) {
            cycle_names.insert(under.begin(), under.end());
        }
    }
    // Fewer than the 35 definitions, because several variants of a name can each use the cycle
    // counter.
    EXPECT_EQ(cycle_names.size(), 20U);
    EXPECT_EQ(pairs.size(), 233U);

    // The two variants give the same event name to different codes, and each must leave the
    // other's code unnamed.
    EXPECT_EQ(metric_backend_stall_interlock_bound_0_definition.event_name(0xE4), "STALL_BACKEND_ILOCK");
    EXPECT_EQ(metric_backend_stall_interlock_bound_0_definition.event_name(0x816C), "");
    EXPECT_EQ(metric_backend_stall_interlock_bound_1_definition.event_name(0x816C), "STALL_BACKEND_ILOCK");
    EXPECT_EQ(metric_backend_stall_interlock_bound_1_definition.event_name(0xE4), "");

    const metric_event_name_fn_t stalled = metric_frontend_stalled_cycles_0_definition.event_name;
    EXPECT_EQ(stalled(0x23), "STALL_FRONTEND");
    EXPECT_EQ(stalled(0x11), "CPU_CYCLES");
    // An unnamed code gives a view with a null data pointer, not one over an empty literal, so the
    // result must not be passed on as a C string.
    EXPECT_EQ(stalled(0x24).data(), nullptr);
    EXPECT_EQ(stalled(0x24).size(), 0U);
    EXPECT_EQ(stalled(0).size(), 0U);
}

}  // namespace
}  // namespace corlith::analysis::metrics
