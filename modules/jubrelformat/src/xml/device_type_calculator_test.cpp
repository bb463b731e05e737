#include "jubrelformat/xml/device_type_calculator.h"

#include <gtest/gtest.h>

#include <set>

#include "core/assertion.h"

namespace corlith::xml {
namespace {

using enum basic_device_type_t;

device_type_t device(basic_device_type_t type, const std::string& name) { return device_type_t{type, name}; }

TEST(DeviceTypeCalculator, ClassifiesNames) {
    struct case_t {
        const char* name;
        counter_mode_t mode;
        device_type_t expected;
    };
    const case_t cases[] = {
        {"ORVANE_Vantor-G00_CYCLES", counter_mode_t::per_core, device(gpu, "Vantor-G00")},
        {"Vantor-V00_FRAMES", counter_mode_t::per_core, device(video, "Vantor-V00")},
        {"Vantor-D00_X", counter_mode_t::system_wide, device(display, "Vantor-D00")},
        {"Skyrel-G00_Y", counter_mode_t::per_core, device(gpu, "Skyrel-G00")},
        {"ORVANE_Skyrel-V1_Y", counter_mode_t::per_core, device(gpu, "Skyrel-V1")},
        {"Vantor-T60", counter_mode_t::per_core, device(gpu, "Vantor-T60")},
        // An architecture name is a GPU even where its letters would say video.
        {"Vantor-Sundri_VIDEO", counter_mode_t::per_core, device(gpu, "Vantor-Sundri")},
        {"GPU_Cycles", counter_mode_t::system_wide, device(system_wide, "")},
        {"GPU_Cycles", counter_mode_t::per_core, device(cpu, "")},
        {"ORVANE_Other_X", counter_mode_t::per_core, device(cpu, "")},
        {"vantor-G00_X", counter_mode_t::system_wide, device(system_wide, "")},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(classify_device_name(c.name, c.mode), c.expected) << c.name;
    }
    try {
        (void)classify_device_name("GPU_Cycles", static_cast<counter_mode_t>(2));
        ADD_FAILURE() << "mode 2 accepted";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Unexpected counter_mode_t");
    }
    // A GPU-family name needs no valid mode.
    EXPECT_EQ(classify_device_name("Vantor-G00_X", static_cast<counter_mode_t>(2)), device(gpu, "Vantor-G00"));
}

TEST(DeviceTypeCalculator, RefinesArchitectureNamesByTheKnownGpus) {
    const known_gpu_names_t g00{device(gpu, "Vantor-G00")};
    EXPECT_EQ(refine_device_type(g00, device(gpu, "Vantor-Sundri")), device(gpu, "Vantor-G00"));
    EXPECT_EQ(refine_device_type({}, device(gpu, "Vantor-Sundri")), device(gpu, "Vantor-Sundri"));
    EXPECT_EQ(refine_device_type(g00, device(gpu, "Vantor-Tavash")), device(gpu, "Vantor-G00"));
    // Other names are not refined.
    EXPECT_EQ(refine_device_type(g00, device(gpu, "Vantor-G10")), device(gpu, "Vantor-G10"));

    const known_gpu_names_t mixed{device(gpu, "Vantor-400"), device(gpu, "Vantor-T60"), device(gpu, "Vantor-TA0"),
                                  device(gpu, "Vantor-T70")};
    EXPECT_EQ(refine_device_type(mixed, device(gpu, "Vantor-Ruskel")), device(gpu, "Vantor-400"));
    // The first Kolbe-class entry in set order.
    EXPECT_EQ(refine_device_type(mixed, device(gpu, "Vantor-Kolbe")), device(gpu, "Vantor-T60"));
    EXPECT_EQ(refine_device_type(mixed, device(gpu, "Vantor-Sundri")), device(gpu, "Vantor-TA0"));
    // A Ruskel device with no Ruskel-class GPU known stays as it is even when
    // later GPUs are known.
    EXPECT_EQ(refine_device_type(g00, device(gpu, "Vantor-Ruskel")), device(gpu, "Vantor-Ruskel"));
    EXPECT_EQ(refine_device_type(g00, device(gpu, "Vantor-Kolbe")), device(gpu, "Vantor-Kolbe"));
}

TEST(DeviceTypeCalculator, SetsModeAndCoreCounts) {
    struct case_t {
        const char* name;
        counter_mode_t mode;
        std::uint32_t record_cores;
        std::uint32_t cpu_cores;
        std::uint32_t gpu_cores;
        device_type_t expected_device;
        counter_mode_t expected_mode;
        std::uint32_t expected_cores;
    };
    const case_t cases[] = {
        {"cpu_cycles", counter_mode_t::per_core, 0, 8, 4, device(cpu, ""), counter_mode_t::per_core, 8},
        {"cpu_cycles", counter_mode_t::per_core, 0, 1, 4, device(cpu, ""), counter_mode_t::per_core, 1},
        {"cpu_cycles", counter_mode_t::per_core, 0, 0, 4, device(cpu, ""), counter_mode_t::per_core, 1},
        {"net_bytes", counter_mode_t::system_wide, 5, 8, 4, device(system_wide, ""), counter_mode_t::system_wide, 1},
        {"Vantor-V00_F", counter_mode_t::per_core, 5, 8, 4, device(video, "Vantor-V00"), counter_mode_t::system_wide, 1},
        {"Vantor-D00_F", counter_mode_t::per_core, 5, 8, 4, device(display, "Vantor-D00"),
         counter_mode_t::system_wide, 1},
        {"ORVANE_Vantor-G00_CYCLES", counter_mode_t::system_wide, 0, 8, 0, device(gpu, "Vantor-G00"),
         counter_mode_t::per_core, 1},
        {"ORVANE_Vantor-G00_CYCLES", counter_mode_t::system_wide, 0, 8, 12, device(gpu, "Vantor-G00"),
         counter_mode_t::per_core, 12},
        // The first GPU generation keeps its own core count.
        {"Vantor-400_X", counter_mode_t::per_core, 1, 8, 12, device(gpu, "Vantor-400"), counter_mode_t::system_wide, 1},
        {"Vantor-400_X", counter_mode_t::system_wide, 4, 8, 12, device(gpu, "Vantor-400"), counter_mode_t::per_core, 4},
        {"Vantor-Ruskel_X", counter_mode_t::per_core, 0, 8, 12, device(gpu, "Vantor-Ruskel"),
         counter_mode_t::system_wide, 1},
    };
    for (const case_t& c : cases) {
        counter_record_t record;
        record.common.counter_name = c.name;
        record.common.mode = c.mode;
        record.common.basic_properties.core_count = c.record_cores;
        calculate_device_type({}, record, c.cpu_cores, c.gpu_cores);
        EXPECT_EQ(record.common.basic_properties.device_type, c.expected_device) << c.name;
        EXPECT_EQ(record.common.mode, c.expected_mode) << c.name;
        EXPECT_EQ(record.common.basic_properties.core_count, c.expected_cores) << c.name << " " << c.record_cores;
    }
    // The refined name decides the row.
    counter_record_t record;
    record.common.counter_name = "Vantor-Sundri_X";
    calculate_device_type({device(gpu, "Vantor-G00")}, record, 4, 6);
    EXPECT_EQ(record.common.basic_properties.device_type, device(gpu, "Vantor-G00"));
    EXPECT_EQ(record.common.basic_properties.core_count, 6U);
}

TEST(DeviceTypeCalculator, KnownGpuNamesLeaveOutArchitecturesAndOthers) {
    std::vector<counter_record_t> records(4);
    records[0].common.counter_name = "ORVANE_Vantor-G00_CYCLES";
    records[1].common.counter_name = "Vantor-Sundri_X";
    records[2].common.counter_name = "Vantor-V00_F";
    records[3].common.counter_name = "cpu_cycles";
    capture_counters_t counters;
    counters.counter_names = {"Vantor-T60_Y", "Vantor-G00_Z", "Skyrel-G00_Q"};
    EXPECT_EQ(collect_known_gpu_names(records, counters),
              (known_gpu_names_t{device(gpu, "Vantor-G00"), device(gpu, "Vantor-T60")}));
}

gpu_product_table_t test_table() {
    return gpu_product_table_t({
        {2, "Vantor-T10", "Vantor-Kolbe", {0x6956}},
        {3, "Vantor-G00", "Vantor-Sundri", {0x1004}},
        {4, "Vantor-G10", "Vantor-Tavash", {0x0ABC, 0x2001}},
        {5, "Vantor-G00X", "Vantor-Sundri", {0x1004}},
    });
}

TEST(DeviceTypeCalculator, ProductsById) {
    const gpu_product_table_t table = test_table();
    const auto name_of = [&](std::uint32_t id) {
        const gpu_product_t* product = gpu_product_by_id(table, id);
        return product != nullptr ? product->product_name : std::string("none");
    };
    EXPECT_EQ(name_of(0x1234), "Vantor-G00");  // looked up as 0x1004, first row wins
    EXPECT_EQ(name_of(0x1004), "Vantor-G00");
    EXPECT_EQ(name_of(0x0ABC), "Vantor-G10");  // below 0x1000: as it is
    EXPECT_EQ(name_of(0x6956), "Vantor-T10");  // not masked
    EXPECT_EQ(name_of(0x2ff1), "Vantor-G10");  // 0x2001 in its second slot
    EXPECT_EQ(name_of(0x0ABD), "none");
    EXPECT_EQ(name_of(0x6906), "none");  // 0x6956 masked would be 0x6006
    EXPECT_EQ(name_of(0x10001004), "Vantor-G00");  // only the low 16 bits count
}

TEST(DeviceTypeCalculator, GenerationsOfCounterNames) {
    const gpu_product_table_t table = test_table();
    EXPECT_EQ(gpu_generation_of_counter_name(table, "ORVANE_Vantor-G00_CYCLES"), 3U);
    EXPECT_EQ(gpu_generation_of_counter_name(table, "Vantor-Kolbe_X"), 2U);
    EXPECT_EQ(gpu_generation_of_counter_name(table, "Vantor-Tavash_X"), 4U);
    EXPECT_EQ(gpu_generation_of_counter_name(table, "Vantor-G00X_X"), 5U);
    // The name must be followed by an underscore.
    EXPECT_EQ(gpu_generation_of_counter_name(table, "ORVANE_Vantor-G00"), 0U);
    EXPECT_EQ(gpu_generation_of_counter_name(table, "Vantor-G0_X"), 0U);
    EXPECT_EQ(gpu_generation_of_counter_name(table, "cpu_cycles"), 0U);
}

TEST(DeviceTypeCalculator, BuiltinTableIsWellFormed) {
    const gpu_product_table_t& table = builtin_gpu_product_table();
    ASSERT_EQ(table.rows().size(), 33U);
    std::set<std::uint16_t> ids;
    for (const gpu_product_t& product : table.rows()) {
        EXPECT_TRUE(product.product_name.starts_with("Vantor-")) << product.product_name;
        EXPECT_GE(product.generation, 2U);
        EXPECT_LE(product.generation, 6U);
        EXPECT_GE(product.product_ids.size(), 1U);
        EXPECT_LE(product.product_ids.size(), 2U);
        for (const std::uint16_t id : product.product_ids) {
            EXPECT_TRUE(ids.insert(id).second) << "id listed twice: " << id;
            // Every listed id is in its lookup form, so a lookup finds it.
            EXPECT_EQ(gpu_product_by_id(table, id), &product) << id;
        }
        EXPECT_EQ(gpu_generation_of_counter_name(table, "ORVANE_" + product.product_name + "_X") != 0, true);
    }
    EXPECT_THROW((void)gpu_product_table_t::from_json(R"({"products": [{"generation": 2}]})"), assertion_failure_t);
}

}  // namespace
}  // namespace corlith::xml
