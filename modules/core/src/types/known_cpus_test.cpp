#include "core/types/known_cpus.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith {
namespace {

// A small table: two rows share the PMU name "shared_pmu", one row has a PMU
// name of its own.
constexpr const char* fixture_table = R"({
  "rows": [
    {"counter_set_name": "ORVANEv8_Calveth_Brisk", "pmu_name": "brisk_pmu", "display_name": "Calveth-Brisk",
     "spe_pmu_name": "spe_0", "counter_count": 6, "architecture": "v8_a", "cpu_ids": ["0x41d0c", 4096],
     "events": [
       {"category": "Core", "name": "Cycles", "counter_name": "", "event_code": "0x11", "units": "cycles",
        "description": "Clock cycles"},
       {"category": "Core", "name": "Instructions", "event_code": 8, "multiplier": 2.0,
        "counter_class": "absolute", "counter_display": "hertz", "graph_rendering_type": "bar",
        "series_composition": "log10", "is_process_counter": "yes", "colour": "0x3adf43",
        "average_cores": true, "average_selection": false, "percentage": true}
     ]},
    {"counter_set_name": "Vendor_A1", "pmu_name": "shared_pmu", "display_name": "Vendor A1",
     "architecture": "v7_a", "cpu_ids": ["0x12345"]},
    {"counter_set_name": "Vendor_A2", "pmu_name": "shared_pmu", "display_name": "Vendor A2",
     "architecture": "v7_a", "cpu_ids": ["0x12345", "0x12346"]},
    {"counter_set_name": "ORVANEv9_Olvaris_Q7", "pmu_name": "", "display_name": "Olvaris-Special",
     "architecture": "v9"}
  ]
})";

class KnownCpuCatalog : public ::testing::Test {
protected:
    known_cpu_catalog_t table = known_cpu_catalog_t::from_json(fixture_table);
};

TEST(SplitCounterName, RemovesOnlyTheLastRecognisedSuffix) {
    struct case_t {
        std::string name;
        std::string expected;
    };
    const std::vector<case_t> cases{
        {"ORVANEv8_Calveth_Brisk_cnt3", "ORVANEv8_Calveth_Brisk"},
        {"X_user_cnt1", "X_user"},
        {"X_cnt", "X_cnt"},
        {"_ccnt", "_ccnt"},
        {"a_ccnt", "a"},
        {"a_freq", "a"},
        {"a_irq", "a"},
        {"a_softirq", "a"},
        {"a_system", "a"},
        {"a_user", "a"},
        {"a_cnt12", "a"},
        {"a_Cnt1", "a_Cnt1"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_counter_name(c.name), c.expected) << c.name;
    }
}

TEST_F(KnownCpuCatalog, SpecialNamesAndTablePasses) {
    struct case_t {
        std::string name;
        bool keep_shared;
        std::string expected;
    };
    const std::vector<case_t> cases{
        {"", true, ""},
        {"Other", false, "Other"},
        {"Other_1", false, "Other"},
        {"other", false, ""},
        {"Perf_Hardware", false, "Perf Hardware"},
        {"Perf_Hardware_cnt0", false, "Perf Hardware"},
        {"ORVANEv8_Calveth_Brisk_cnt2", false, "Calveth-Brisk"},
        {"orvanev8_calveth_brisk", false, "Calveth-Brisk"},
        {"CALVETH-BRISK", false, "Calveth-Brisk"},
        {"Brisk_PMU", false, "Calveth-Brisk"},
        {"brisk_pmu_cnt0", false, "Calveth-Brisk"},
        {"shared_pmu", true, "shared_pmu"},
        {"SHARED_PMU", true, "shared_pmu"},
        {"shared_pmu", false, ""},
        {"Vendor A2", false, "Vendor A2"},
        // A row's own entry wins over the naming pattern.
        {"ORVANEv9_Olvaris_Q7_cnt1", false, "Olvaris-Special"},
        {"ORVANEv8_Calveth_Z9_cnt0", false, "Calveth-Z9"},
        {"ORVANEv8R_Calveth_Kelmo", false, "Calveth-Kelmo"},
        {"ORVANE_Calveth-X1_extra", false, "Calveth-X1"},
        {"Olvaris-Q7", false, "Olvaris-Q7"},
        {"ORVANEv8_Olvaris_Morva_user", false, "Olvaris-Morva"},
        {"ORVANEv9_kovra_Ultra", false, "kovra-Ultra"},
        {"kovra Ultra", false, "kovra-Ultra"},
        {"kovra", false, "kovra"},
        {"kovra_Mega", false, "kovra"},
        {"ORVANE_kovra2-Pro", false, "kovra2-Pro"},
        {"kovra3__Nano tail", false, "kovra3-Nano"},
        {"kovra_Prolific", false, "kovra"},
        {"calveth-Z9", false, ""},
        {"Unknown_Core", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.canonical_cpu_name(c.name, c.keep_shared), c.expected)
            << c.name << " keep_shared=" << c.keep_shared;
    }
}

TEST_F(KnownCpuCatalog, SharedPmuNamesAreThoseOfSeveralRows) {
    EXPECT_EQ(table.shared_pmu_names(), std::vector<std::string>{"shared_pmu"});
    EXPECT_TRUE(table.is_shared_pmu_name("shared_pmu"));
    EXPECT_FALSE(table.is_shared_pmu_name("brisk_pmu"));
    EXPECT_FALSE(table.is_shared_pmu_name(""));
}

TEST_F(KnownCpuCatalog, CanonicalWithInfoFindsTheRow) {
    const canonical_cpu_t brisk = table.canonical_cpu_with_info("ORVANEv8_Calveth_Brisk_cnt0", false);
    EXPECT_EQ(brisk.name, "Calveth-Brisk");
    ASSERT_NE(brisk.cpu, nullptr);
    EXPECT_EQ(brisk.cpu->counter_set_name, "ORVANEv8_Calveth_Brisk");

    const canonical_cpu_t pattern_only = table.canonical_cpu_with_info("ORVANEv8_Calveth_Z9", false);
    EXPECT_EQ(pattern_only.name, "Calveth-Z9");
    EXPECT_EQ(pattern_only.cpu, nullptr);

    const canonical_cpu_t unknown = table.canonical_cpu_with_info("nothing", true);
    EXPECT_EQ(unknown.name, "");
    EXPECT_EQ(unknown.cpu, nullptr);

    // A shared PMU name is no row's counter-set or display name.
    const canonical_cpu_t shared = table.canonical_cpu_with_info("shared_pmu", true);
    EXPECT_EQ(shared.name, "shared_pmu");
    EXPECT_EQ(shared.cpu, nullptr);
}

TEST_F(KnownCpuCatalog, LookupsByIdAndName) {
    const known_cpu_t* by_id = table.find_by_id(0x12345);
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(by_id->counter_set_name, "Vendor_A1");
    ASSERT_NE(table.find_by_id(0x12346), nullptr);
    EXPECT_EQ(table.find_by_id(0x12346)->counter_set_name, "Vendor_A2");
    EXPECT_EQ(table.find_by_id(0x99999), nullptr);

    EXPECT_EQ(table.find_by_name(""), nullptr);
    ASSERT_NE(table.find_by_name("Vendor A2"), nullptr);
    EXPECT_EQ(table.find_by_name("Vendor A2")->counter_set_name, "Vendor_A2");
    EXPECT_EQ(table.find_by_name("vendor a2"), nullptr);
    EXPECT_EQ(table.find_by_name("Vendor_A1")->display_name, "Vendor A1");
}

TEST_F(KnownCpuCatalog, RowFieldsAreReadFromJson) {
    const known_cpu_t& row = table.rows().front();
    EXPECT_EQ(row.pmu_name, "brisk_pmu");
    EXPECT_EQ(row.spe_pmu_name, "spe_0");
    EXPECT_EQ(row.counter_count, 6u);
    EXPECT_EQ(row.architecture, cpu_architecture_t::v8_a);
    EXPECT_EQ(row.cpu_ids, (std::vector<std::uint32_t>{0x41d0c, 4096}));
    EXPECT_EQ(row.event_table.display_name, "Calveth-Brisk");
    ASSERT_EQ(row.event_table.events.size(), 2u);
    EXPECT_EQ(row.event_table.events[0].event_code, 0x11u);
    EXPECT_EQ(row.event_table.events[0].units, "cycles");
    EXPECT_EQ(row.event_table.events[1].event_code, 8u);
    EXPECT_DOUBLE_EQ(row.event_table.events[1].multiplier, 2.0);
    EXPECT_EQ(table.rows()[1].architecture, cpu_architecture_t::v7_a);

    // Display fields: the first event leaves them at their defaults.
    const known_cpu_event_t& plain = row.event_table.events[0];
    EXPECT_EQ(plain.counter_class, counter_class_t::delta);
    EXPECT_EQ(plain.counter_display, counter_display_t::accumulate);
    EXPECT_EQ(plain.graph_rendering_type, graph_rendering_type_t::filled);
    EXPECT_EQ(plain.series_composition, series_composition_t::stacked);
    EXPECT_EQ(plain.is_process_counter, is_process_counter_t::maybe);
    EXPECT_EQ(plain.colour, 0u);
    EXPECT_FALSE(plain.average_cores || plain.average_selection || plain.percentage);
    const known_cpu_event_t& styled = row.event_table.events[1];
    EXPECT_EQ(styled.counter_class, counter_class_t::absolute);
    EXPECT_EQ(styled.counter_display, counter_display_t::hertz);
    EXPECT_EQ(styled.graph_rendering_type, graph_rendering_type_t::bar);
    EXPECT_EQ(styled.series_composition, series_composition_t::log10);
    EXPECT_EQ(styled.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(styled.colour, 0x3adf43u);
    EXPECT_TRUE(styled.average_cores);
    EXPECT_FALSE(styled.average_selection);
    EXPECT_TRUE(styled.percentage);
}

TEST(KnownCpuCatalogJson, MalformedTablesAreInternalErrors) {
    const std::vector<std::string> bad{
        "not json",
        "[]",
        R"({"rows": {}})",
        R"({"rows": [{"display_name": "x", "architecture": "v8_a"}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v10"}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9", "cpu_ids": ["12"]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9", "cpu_ids": [-1]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9",
                      "cpu_ids": ["0x100000"]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9",
                      "events": [{"name": "n"}]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9",
                      "events": [{"category": "c", "name": "n", "counter_class": "sometimes"}]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9",
                      "events": [{"category": "c", "name": "n", "percentage": 1}]}]})",
        R"({"rows": [{"counter_set_name": "a", "display_name": "x", "architecture": "v9",
                      "events": [{"category": "c", "name": "n", "colour": "0x100000000"}]}]})",
    };
    for (const auto& text : bad) {
        EXPECT_THROW((void)known_cpu_catalog_t::from_json(text), assertion_failure_t) << text;
    }
}

TEST(BuiltInKnownCpus, EveryRowIsReachableByItsNames) {
    const known_cpu_catalog_t& table = known_cpu_table();
    ASSERT_FALSE(table.rows().empty());
    std::set<std::string> counter_sets;
    std::set<std::string> displays;
    for (const known_cpu_t& row : table.rows()) {
        EXPECT_TRUE(counter_sets.insert(row.counter_set_name).second) << row.counter_set_name;
        EXPECT_TRUE(displays.insert(row.display_name).second) << row.display_name;
        EXPECT_EQ(canonical_cpu_name(row.counter_set_name + "_cnt0", false), row.display_name);
        const canonical_cpu_t info = canonical_cpu_with_info(row.counter_set_name, false);
        EXPECT_EQ(info.cpu, &row) << row.counter_set_name;
        EXPECT_EQ(find_known_cpu_by_name(row.display_name), &row);
        for (std::uint32_t id : row.cpu_ids) {
            EXPECT_NE(find_known_cpu_by_id(id), nullptr);
        }
    }
    ASSERT_NE(find_known_cpu_by_name("ORVANEv9_kovra_Wisk"), nullptr);
    ASSERT_NE(find_known_cpu_by_name("ORVANEv8_Olvaris_Nuvro"), nullptr);
}

}  // namespace
}  // namespace corlith
