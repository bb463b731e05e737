#include "core/types/counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"

namespace corlith {
namespace {

template <typename T>
std::string text_of(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

counter_record_t sample_record() {
    counter_record_t record;
    auto& basic = record.common.basic_properties;
    basic.title = "Cycles";
    basic.name = "CPU cycles";
    basic.description = "Core clock cycles";
    basic.units = "cycles";
    basic.multiplier = 0.5;
    basic.device_type = {basic_device_type_t::cpu, ""};
    basic.counter_class = counter_class_t::delta;
    basic.counter_display = counter_display_t::hertz;
    basic.graph_rendering_type = graph_rendering_type_t::line;
    basic.series_composition = series_composition_t::overlay;
    basic.colour = 0;
    basic.is_process_counter = is_process_counter_t::yes;
    basic.core_count = 4;
    basic.average_cores = true;
    record.common.counter_name = "cpu_cycles";
    record.common.mode = counter_mode_t::per_core;
    record.device_instance = "dev0";
    record.key = mostek_key_t{-3};
    record.energy_counter_type = energy_counter_type_t::power;
    record.ebs_count = 1000;
    record.selected = true;
    return record;
}

TEST(CounterRecordText, FullRecordPrintsEveryMemberInOrder) {
    EXPECT_EQ(text_of(sample_record()),
              "{ common={ basic_properties={ title=Cycles, name=CPU cycles, description=Core clock cycles, "
              "units=cycles, activities=[], multiplier=0.5, device_type={ basic_device_type=cpu, name= }, "
              "counter_class=delta, counter_display=hertz, graph_rendering_type=line, series_composition=overlay, "
              "colour=0x0, is_process_counter=yes, core_count=4, average_cores=1, average_selection=0, "
              "percentage=0 }, counter_name=cpu_cycles, ftrace_regex=, ftrace_tracepoint_name=, "
              "ftrace_tracepoint_field=, event_code={}, mode=per_core, derived=0, metric=0 }, "
              "device_instance=dev0, key=-3, energy_counter_type=power, cluster_no={}, ebs_count=1000, "
              "alignment_supported=0, selected=1, from_ftrace=0, hidden_by_default=0, dynamic=0, "
              "available_in_live=1, high_resolution=0 }");
}

TEST(CounterRecordText, OutOfRangeValuesOptionalsAndActivities) {
    counter_record_t record = sample_record();
    record.common.basic_properties.counter_class = static_cast<counter_class_t>(7);
    record.common.mode = counter_mode_t::system_wide;
    record.common.event_code = 17;
    record.cluster_no = cluster_no_t{0};
    record.common.basic_properties.activities = {{"Idle", 0xff00}, {"Busy", 0xff}};
    record.common.basic_properties.colour = 0xABCDEF;
    const std::string text = text_of(record);
    EXPECT_NE(text.find("counter_class=counter_class_t(7)"), std::string::npos) << text;
    EXPECT_NE(text.find("mode=system_wide"), std::string::npos) << text;
    EXPECT_NE(text.find("event_code={17}"), std::string::npos) << text;
    EXPECT_NE(text.find("cluster_no={0}"), std::string::npos) << text;
    EXPECT_NE(text.find("activities=[{Idle, 0xff00}, {Busy, 0xff}]"), std::string::npos) << text;
    EXPECT_NE(text.find("colour=0xabcdef"), std::string::npos) << text;
}

TEST(CounterRecordText, PrintingLeavesStreamFormattingAlone) {
    std::ostringstream out;
    out << std::hex;
    out << sample_record();
    out << 255;
    EXPECT_TRUE(out.str().ends_with("ff")) << out.str();
    EXPECT_NE(out.str().find("core_count=4,"), std::string::npos);
    EXPECT_NE(out.str().find("ebs_count=1000,"), std::string::npos);
}

TEST(EnumerationText, FallbackFormsNameTheType) {
    struct case_t {
        std::string text;
        std::string expected;
    };
    const std::vector<case_t> cases{
        {text_of(static_cast<counter_display_t>(5)), "counter_display_t(5)"},
        {text_of(static_cast<series_composition_t>(-1)), "series_composition_t(-1)"},
        {text_of(static_cast<graph_rendering_type_t>(4)), "graph_rendering_type_t(4)"},
        {text_of(static_cast<energy_counter_type_t>(9)), "energy_counter_type_t(9)"},
        {text_of(static_cast<is_process_counter_t>(3)), "is_process_counter_t(3)"},
        {text_of(static_cast<basic_device_type_t>(5)), "basic_device_type_t(5)"},
        {text_of(static_cast<metric_event_type_t>(4)), "metric_event_type_t(4)"},
        {text_of(static_cast<counter_mode_t>(2)), "counter_mode_t(2)"},
        {text_of(graph_rendering_type_t::heatmap), "heatmap"},
        {text_of(metric_event_type_t::normalization_cycle_counter), "normalization_cycle_counter"},
        {text_of(basic_device_type_t::system_wide), "system_wide"},
        {text_of(warning_category_t::elf_dwarf), "elf_dwarf"},
        {text_of(warning_category_t::gpulayers_timeline), "gpulayers_timeline"},
        {text_of(static_cast<warning_category_t>(26)), "unknown"},
        {text_of(static_cast<warning_category_t>(-1)), "unknown"},
        {text_of(static_cast<warning_severity_t>(3)), "unknown"},
        {text_of(warning_severity_t::medium), "medium"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(StrongIdText, IdentifiersPrintTheirNumbers) {
    EXPECT_EQ(text_of(unique_process_id_t{0}), "idle");
    EXPECT_EQ(text_of(unique_thread_id_t{~std::uint64_t{0}}), "system_wide");
    EXPECT_EQ(text_of(unique_thread_id_t{42}), "42");
    EXPECT_EQ(text_of(vm_uid_t{7}), "7");
    EXPECT_EQ(text_of(mostek_key_t{-5}), "-5");
    EXPECT_EQ(text_of(capture_metadata_key_t{0}), "edition");
    EXPECT_EQ(text_of(capture_metadata_key_t{1}), "suite");
    EXPECT_EQ(text_of(capture_metadata_key_t{-2}), "-2");
    EXPECT_EQ(to_underlying_type(cluster_no_t{9}), 9u);

    std::ostringstream hex_stream;
    hex_stream << std::hex << cpu_id_t{0x41d0c} << ' ' << event_code_t{255};
    EXPECT_EQ(hex_stream.str(), "41d0c 255");
}

TEST(PidTidText, AbsentProcessIdPrintsEmptyBraces) {
    EXPECT_EQ(text_of(pid_tid_t{std::nullopt, 42}), "{ pid={}, tid=42 }");
    EXPECT_EQ(text_of(pid_tid_t{7, 8}), "{ pid=7, tid=8 }");
}

TEST(WarningText, PrintsNamesOfCategoryAndSeverity) {
    const warning_t warning{"Missing symbols", "libc.so has no symbols", warning_category_t::elf_dwarf,
                            warning_severity_t::high};
    std::ostringstream out;
    print_warning(out, warning);
    EXPECT_EQ(out.str(),
              "{ title=Missing symbols, description=libc.so has no symbols, category=elf_dwarf, severity=high }");
}

TEST(WarningOrder, SeverityFirstThenCategoryTitleDescription) {
    const warning_t high_first_category{"a", "a", warning_category_t::incompatible_chart, warning_severity_t::high};
    const warning_t medium_last_category{"z", "z", warning_category_t::gpulayers_timeline,
                                         warning_severity_t::medium};
    EXPECT_GT(warning_compare(high_first_category, medium_last_category), 0);
    EXPECT_LT(warning_compare(medium_last_category, high_first_category), 0);

    const warning_t by_description_a{"t", "alpha", warning_category_t::misc, warning_severity_t::low};
    const warning_t by_description_b{"t", "beta", warning_category_t::misc, warning_severity_t::low};
    EXPECT_FALSE(warning_equal(by_description_a, by_description_b));
    EXPECT_LT(warning_compare(by_description_a, by_description_b), 0);

    const warning_t prefix{"ab", "", warning_category_t::misc, warning_severity_t::low};
    const warning_t longer{"abc", "", warning_category_t::misc, warning_severity_t::low};
    EXPECT_LT(warning_compare(prefix, longer), 0);

    // Titles compare as unsigned bytes: 0xE9 sorts after 'z'.
    const warning_t high_byte{"\xE9", "", warning_category_t::misc, warning_severity_t::low};
    const warning_t ascii{"z", "", warning_category_t::misc, warning_severity_t::low};
    EXPECT_GT(warning_compare(high_byte, ascii), 0);

    const warning_t same = by_description_a;
    EXPECT_EQ(warning_compare(by_description_a, same), 0);
    EXPECT_TRUE(warning_equal(by_description_a, same));

    std::set<warning_t> sorted{high_first_category, medium_last_category, by_description_b, by_description_a,
                               same};
    ASSERT_EQ(sorted.size(), 4u);
    std::vector<warning_severity_t> severities;
    for (const auto& w : sorted) {
        severities.push_back(w.severity);
    }
    EXPECT_TRUE(std::is_sorted(severities.begin(), severities.end()));
}

TEST(WarningParsing, AcceptsExactlyTheCanonicalNames) {
    for (std::int32_t value = 0; value < 26; ++value) {
        const auto category = static_cast<warning_category_t>(value);
        EXPECT_EQ(parse_warning_category(enum_name(category)), category);
    }
    EXPECT_EQ(parse_warning_category("cam"), warning_category_t::cam);
    EXPECT_EQ(parse_warning_severity("low"), warning_severity_t::low);
    EXPECT_EQ(parse_warning_severity("high"), warning_severity_t::high);

    for (const std::string bad : {"Elf_dwarf", "elf_dwarf ", "", "unknown"}) {
        try {
            (void)parse_warning_category(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_db_metadata_file);
            EXPECT_EQ(std::string(e.what()), "Unexpected category value: Invalid db metadata file");
        }
    }
    try {
        (void)parse_warning_severity("High");
        ADD_FAILURE() << "accepted High";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_db_metadata_file);
        EXPECT_EQ(std::string(e.what()), "Unexpected severity value: Invalid db metadata file");
    }
}

TEST(DeviceTypePredicates, GenerationsByName) {
    struct case_t {
        basic_device_type_t type;
        std::string name;
        bool family;
        bool ruskel;
        bool kolbe;
        bool sundri;
    };
    using b = basic_device_type_t;
    const std::vector<case_t> cases{
        {b::gpu, "Vantor-T5", false, false, true, false},
        {b::gpu, "Vantor-Tab", false, false, false, true},
        {b::gpu, "Vantor-G5", false, false, false, true},
        {b::gpu, "Vantor-4a", false, true, false, false},
        {b::gpu, "Vantor-Ruskel", true, true, false, false},
        {b::gpu, "Vantor-Kolbe", true, false, true, false},
        {b::gpu, "Vantor-Sundri", true, false, false, true},
        {b::cpu, "Vantor-G5", false, false, false, false},
        {b::display, "Vantor-Tavash", true, false, false, false},
        {b::gpu, "Vantor-T", false, false, false, false},
        {b::gpu, "Vantor-G", false, false, false, false},
        {b::gpu, "Vantor-Gx", false, false, false, false},
        {b::gpu, "vantor-G5", false, false, false, false},
    };
    for (const auto& c : cases) {
        const device_type_t device{c.type, c.name};
        EXPECT_EQ(device.is_vantor_family_name(), c.family) << c.name;
        EXPECT_EQ(device.is_vantor_ruskel(), c.ruskel) << c.name;
        EXPECT_EQ(device.is_vantor_kolbe(), c.kolbe) << c.name;
        EXPECT_EQ(device.is_vantor_sundri_or_later(), c.sundri) << c.name;
        EXPECT_EQ(device.is_vantor_gpu(), c.ruskel || c.kolbe || c.sundri) << c.name;
    }
}

TEST(DeviceTypeOrder, BasicTypeThenNameBytewise) {
    std::set<device_type_t> types{{basic_device_type_t::video, "a"},
                                  {basic_device_type_t::gpu, "Vantor-T5"},
                                  {basic_device_type_t::gpu, "Vantor-G5"},
                                  {basic_device_type_t::gpu, "Vantor-G5"},
                                  {basic_device_type_t::cpu, "z"}};
    std::vector<device_type_t> ordered(types.begin(), types.end());
    const std::vector<device_type_t> expected{{basic_device_type_t::cpu, "z"},
                                              {basic_device_type_t::gpu, "Vantor-G5"},
                                              {basic_device_type_t::gpu, "Vantor-T5"},
                                              {basic_device_type_t::video, "a"}};
    EXPECT_EQ(ordered, expected);
}

}  // namespace
}  // namespace corlith
