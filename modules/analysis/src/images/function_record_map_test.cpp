/*
 * Checks the lookups of function_record_map_t and the way add_opcode_to_region builds spans, using
 * small hand-made records and regions. The helpers fill in just the fields a case depends on, and
 * make_map wraps them in a map with fixed inline and source tables. Expected failures are caught
 * as assertion text and matched by substring, so the wording of a check is part of what is tested.
 * The region tests feed opcodes through the real builder first and then query the spans it made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "analysis/images/function_record_map.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using ::testing::HasSubstr;

// The file offset trails the address by 0x800, so a lookup that mixed up the two would miss or
// return another offset. Addresses below 0x800 would wrap.
function_record_t record(std::uint64_t uid, std::uint64_t address, std::uint64_t size, std::string name = "",
                         std::vector<std::string> aliases = {}) {
    function_record_t r;
    r.uid = static_cast<symbol_uid_t>(uid);
    r.address = address;
    r.file_offset = address - 0x800;
    r.size = size;
    r.name = std::move(name);
    r.aliases = std::move(aliases);
    return r;
}

// The source table has an entry for uid 0 on purpose of the lookup rule: find_source_file(0) still
// has to return nullptr. The four trailing zeros are the file offset end, slot count and address
// bounds, on which the lookups tested here don't depend.
std::unique_ptr<function_record_map_t> make_map(std::vector<function_record_t> symbols,
                                                std::vector<function_region_t> regions = {}) {
    inlined_subroutines_t inlines = {{3, {"inl", "inl()"}}};
    source_files_t sources = {{0, {"/img", 0}}, {4, {"a.c", 0}}};
    return std::make_unique<function_record_map_t>(static_cast<image_instance_uid_t>(3),
                                                   image_description_t{"/m", "img", ""}, image_metadata_header_t{},
                                                   std::move(symbols), std::move(regions), std::move(inlines),
                                                   std::move(sources), 0, 0, 0, 0);
}

TEST(function_record_map, adjacent_functions_by_address_and_file_offset) {
    const auto map = make_map({record(1, 0x1000, 0x10), record(2, 0x1010, 0x10)});
    // 0x100f is the last byte of the first function and 0x1010 the first byte of the second. The
    // pair shows that an end is exclusive and that touching functions don't share a byte.
    const auto first = map->find_function_record_by_address(0x100f);
    ASSERT_NE(first.record, nullptr);
    EXPECT_EQ(first.record->uid, static_cast<symbol_uid_t>(1));
    EXPECT_EQ(first.offset, 0xfU);
    const auto second = map->find_function_record_by_address(0x1010);
    ASSERT_NE(second.record, nullptr);
    EXPECT_EQ(second.record->uid, static_cast<symbol_uid_t>(2));
    EXPECT_EQ(second.offset, 0U);
    const auto none = map->find_function_record_by_address(0x1020);
    EXPECT_EQ(none.record, nullptr);
    EXPECT_EQ(none.offset, 0x1020U);
    // Address 0x1010 less 0x800 puts the second record at file offset 0x810, so 0x811 is one byte
    // into it.
    const auto by_offset = map->find_function_record_by_file_offset(0x0811);
    ASSERT_NE(by_offset.record, nullptr);
    EXPECT_EQ(by_offset.record->uid, static_cast<symbol_uid_t>(2));
    EXPECT_EQ(by_offset.offset, 1U);
}

TEST(function_record_map, gaps_and_empty_functions_are_never_found) {
    const auto map = make_map({record(1, 0x1000, 0x10), record(3, 0x1018, 0), record(2, 0x1020, 0x10)});
    // The values cover the byte before the first function, both ends of the gap, the empty
    // function's own address, the first byte after the last function, and the largest 64-bit
    // value, for which no end is greater. Each comes back unchanged as the offset.
    for (std::uint64_t a : {0x0fffULL, 0x1010ULL, 0x1018ULL, 0x101fULL, 0x1030ULL, ~0ULL}) {
        const auto r = map->find_function_record_by_address(a);
        EXPECT_EQ(r.record, nullptr) << a;
        EXPECT_EQ(r.offset, a);
    }
    // The empty record at 0x1018 must not hide the function that follows it.
    EXPECT_EQ(map->find_function_record_by_address(0x1020).record->uid, static_cast<symbol_uid_t>(2));

    // With no records the indexes are empty, and even address 0 has to be a plain miss.
    const auto empty = make_map({});
    EXPECT_EQ(empty->find_function_record_by_address(0).record, nullptr);
    EXPECT_EQ(empty->find_function_record_by_file_offset(5).record, nullptr);
    const auto placeholder = make_empty_function_record_map(image_instance_uid_t::kernel, "kernel", std::nullopt);
    EXPECT_EQ(placeholder->min_address(), 0U);
    EXPECT_EQ(placeholder->max_address_end(), 0U);
    EXPECT_EQ(placeholder->description().image_name, "kernel");
    const auto with_id =
        make_empty_function_record_map(static_cast<image_instance_uid_t>(4), "x", build_id_from_hex("abcd"));
    EXPECT_EQ(with_id->header().build_id, build_id_from_hex("abcd"));
}

TEST(function_record_map, uid_lookups) {
    const auto map = make_map({record(1, 0x1000, 0x10)});
    EXPECT_EQ(map->find_symbol_by_uid(symbol_uid_t::unknown_symbol), nullptr);
    EXPECT_EQ(map->find_inlined_subroutine(0), nullptr);
    EXPECT_EQ(map->find_source_file(0), nullptr);
    EXPECT_EQ(map->find_symbol_by_uid(static_cast<symbol_uid_t>(1))->address, 0x1000U);
    EXPECT_EQ(map->find_inlined_subroutine(3)->name, "inl");
    EXPECT_EQ(map->find_source_file(4)->path, "a.c");
    // A uid that no record has fails a check instead of returning nullptr. The expected texts lack
    // the members' trailing underscores, as FUNCTION_RECORD_MAP_CHECK spells them out by hand.
    EXPECT_THAT(test::assertion_text([&] { (void)map->find_symbol_by_uid(static_cast<symbol_uid_t>(2)); }),
                HasSubstr("it != symbols_by_uid.end()"));
    EXPECT_THAT(test::assertion_text([&] { (void)map->find_inlined_subroutine(9); }),
                HasSubstr("it != inlined_subroutines.end()"));
    EXPECT_THAT(test::assertion_text([&] { (void)map->find_source_file(9); }), HasSubstr("it != source_files.end()"));
    // The repeated uid is found while the map is being constructed, so no lookup is needed to
    // raise it.
    EXPECT_THAT(test::assertion_text([&] { (void)make_map({record(1, 0x1000, 4), record(1, 0x2000, 4)}); }),
                HasSubstr("inserted"));
}

// Records are found by uid however they are numbered: 1 to n in any order
// (as the reader numbers them), with gaps, past n, or with a record of uid
// 0; a uid no record has, and one given twice, fail as before.
TEST(function_record_map, uid_lookups_for_any_numbering) {
    // The first two cases and the single record take the dense path. The others fall back to the
    // hash map: 5 is past a count of 3, 7 likewise, and 0 has no position in a table that starts
    // at 1.
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"1 to n in order", {1, 2, 3, 4}},
        {"1 to n out of order", {3, 1, 4, 2}},
        {"gaps", {2, 5, 9}},
        {"past the count", {1, 2, 7}},
        {"a record of uid 0", {0, 1, 2}},
        {"one record", {1}},
    };
    for (const auto& [name, uids] : cases) {
        SCOPED_TRACE(name);
        std::vector<function_record_t> records;
        for (std::size_t i = 0; i < uids.size(); ++i) {
            records.push_back(record(uids[i], 0x1000 + 0x10 * i, 0x10));
        }
        const auto map = make_map(records);
        for (std::size_t i = 0; i < uids.size(); ++i) {
            // A record of uid 0 is left out here; the lookup of unknown_symbol below covers the
            // null result.
            if (uids[i] == 0) {
                continue;
            }
            const function_record_t* found = map->find_symbol_by_uid(static_cast<symbol_uid_t>(uids[i]));
            ASSERT_NE(found, nullptr);
            // Compares addresses, not contents: the lookup must return the element inside the
            // map's own vector, and that vector must keep the order it was given.
            EXPECT_EQ(found, &map->symbols()[i]);
        }
        EXPECT_EQ(map->find_symbol_by_uid(symbol_uid_t::unknown_symbol), nullptr);
        // None of the cases uses these uids. 6 and 10 lie just past the small tables, and 1 << 40
        // would turn into 0 if a uid were cut to 32 bits anywhere on the way.
        for (const std::uint64_t absent : {std::uint64_t{6}, std::uint64_t{10}, std::uint64_t{1} << 40}) {
            if (std::find(uids.begin(), uids.end(), absent) == uids.end()) {
                const auto uid = static_cast<symbol_uid_t>(absent);
                EXPECT_THAT(test::assertion_text([&] { (void)map->find_symbol_by_uid(uid); }),
                            HasSubstr("it != symbols_by_uid.end()"));
            }
        }
    }
    // Three ways to meet a duplicate: 2, 2 fits the range and collides at the second record, 7, 7
    // leaves the dense path at once, and 1, 3, 1 collides at the third. All of them end in the
    // hash map's insertion check.
    for (const std::vector<std::uint64_t>& twice : {std::vector<std::uint64_t>{2, 2}, {7, 7}, {1, 3, 1}}) {
        std::vector<function_record_t> records;
        for (std::size_t i = 0; i < twice.size(); ++i) {
            records.push_back(record(twice[i], 0x1000 + 0x10 * i, 0x10));
        }
        EXPECT_THAT(test::assertion_text([&] { (void)make_map(records); }), HasSubstr("inserted"));
    }
}

TEST(function_record_map, unique_name_index) {
    // "dup" occurs at three addresses, so the third must not restore the name dropped at the
    // second. "same" is both name and alias of one record and stays, because the address doesn't
    // differ. Losing "dup" leaves alias "b" of the same record untouched.
    const auto map = make_map({record(1, 0x1000, 4, "dup"), record(2, 0x2000, 4, "same", {"same", "a"}),
                               record(3, 0x3000, 4, "dup", {"b"}), record(4, 0x4000, 4, "dup")});
    const auto index = map->build_unique_name_index();
    EXPECT_FALSE(index.contains("dup"));
    EXPECT_EQ(index.at("same"), 0x2000U);
    EXPECT_EQ(index.at("a"), 0x2000U);
    EXPECT_EQ(index.at("b"), 0x3000U);
    EXPECT_EQ(index.size(), 3U);
}

// The start is relative to the function. Span lists begin empty and are filled through
// add_opcode_to_region where a test needs them.
function_region_t region_of(instruction_family_t family, std::uint64_t size, std::uint64_t start = 0) {
    function_region_t r;
    r.family = family;
    r.size = size;
    r.start = start;
    return r;
}

// The size is set apart from the a64 template so that tests can pass sizes a family refuses.
// Opcodes made here share the template's payload, so touching ones merge unless a test changes a
// field.
opcode_properties_t opcode(symbol_pos_t pos, std::uint64_t size, bool has_properties = true) {
    opcode_properties_t op = test::a64_opcode(pos, 7);
    op.size = size;
    op.has_properties = has_properties;
    return op;
}

const test::bytes_t four_bytes = {0x1F, 0x20, 0x03, 0xD5};  // NOP

TEST(add_opcode_to_region, equal_neighbours_coalesce) {
    std::vector<function_region_t> regions = {region_of(instruction_family_t::a64, 12)};
    function_header_footer_t detector;
    // Each opcode begins where the span so far ends, at 4 and then 8, so the one span grows from 4
    // to 8 to 12 bytes in all three lists.
    for (symbol_pos_t pos : {0, 4, 8}) {
        add_opcode_to_region(regions, detector, opcode(pos, 4), four_bytes);
    }
    EXPECT_EQ(regions[0].opcode_count, 3U);
    ASSERT_EQ(regions[0].frame_location_spans.size(), 1U);
    ASSERT_EQ(regions[0].source_line_spans.size(), 1U);
    ASSERT_EQ(regions[0].inline_spans.size(), 1U);
    EXPECT_EQ(regions[0].source_line_spans[0].pos, 0U);
    EXPECT_EQ(regions[0].source_line_spans[0].size, 12U);
    // Shows that the instructions are also handed on to the detector.
    EXPECT_TRUE(detector.saw_isa64);
}

// A frame span keeps the return address, which is all a caller's lookup
// reads: instructions whose rows differ only in the canonical frame address
// or the frame pointer (a push, a pop) share one span, and one whose return
// address moves starts another.
TEST(add_opcode_to_region, frame_spans_follow_the_return_address_alone) {
    using type_t = frame_location_t::type_t;
    struct case_t {
        const char* name;
        void (*change)(frame_locations_t&);
        std::size_t spans;
    };
    // Each change is applied to a copy of the first opcode's rows, and spans is the number of
    // frame spans expected after both opcodes. The last two cases alter the offset and the type
    // separately, so a comparison of just one of them would be noticed.
    const case_t cases[] = {
        {"the same rows", [](frame_locations_t&) {}, 1},
        {"the canonical frame address moves",
         [](frame_locations_t& l) { l.cfa = {24, 7, type_t::register_plus_offset}; }, 1},
        {"the frame pointer is saved",
         [](frame_locations_t& l) { l.frame_pointer = {-16, 0, type_t::saved_at_cfa_offset}; }, 1},
        {"the return address moves",
         [](frame_locations_t& l) { l.return_address = {-16, 0, type_t::saved_at_cfa_offset}; }, 2},
        {"the return address changes its kind",
         [](frame_locations_t& l) { l.return_address.type = type_t::same_value; }, 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<function_region_t> regions = {region_of(instruction_family_t::a64, 8)};
        function_header_footer_t detector;
        opcode_properties_t first = opcode(0, 4);
        first.frame_locations.cfa = {16, 7, type_t::register_plus_offset};
        first.frame_locations.return_address = {-8, 0, type_t::saved_at_cfa_offset};
        opcode_properties_t second = first;
        // The second opcode touches the first, so position never forces a split and the payload
        // alone decides.
        second.pos = 4;
        c.change(second.frame_locations);
        add_opcode_to_region(regions, detector, first, four_bytes);
        add_opcode_to_region(regions, detector, second, four_bytes);
        const function_region_t& region = regions[0];
        ASSERT_EQ(region.frame_location_spans.size(), c.spans);
        for (const symbol_pos_t offset : {0, 4}) {
            const frame_location_span_t* span = function_record_map_t::find_frame_location_span(region, offset);
            ASSERT_NE(span, nullptr);
            // Where the two share a span their return addresses are equal, so the same expectation
            // holds for one span and for two.
            EXPECT_EQ(span->return_address, (offset == 0 ? first : second).frame_locations.return_address);
        }
    }
}

TEST(add_opcode_to_region, a_stretch_without_properties_splits_spans) {
    std::vector<function_region_t> regions = {region_of(instruction_family_t::a64, 12)};
    function_header_footer_t detector;
    add_opcode_to_region(regions, detector, opcode(0, 4), four_bytes);
    // This opcode is ignored, so the last span still ends at 4. The next one begins at 8, and
    // equal payloads don't merge across that hole.
    add_opcode_to_region(regions, detector, opcode(4, 4, false), four_bytes);
    add_opcode_to_region(regions, detector, opcode(8, 4), four_bytes);
    EXPECT_EQ(regions[0].opcode_count, 2U);
    EXPECT_EQ(regions[0].frame_location_spans.size(), 2U);
    EXPECT_EQ(regions[0].source_line_spans.size(), 2U);
    EXPECT_EQ(regions[0].inline_spans.size(), 2U);
    EXPECT_EQ(regions[0].inline_spans[1].pos, 8U);
}

TEST(add_opcode_to_region, checks) {
    function_header_footer_t detector;
    std::vector<function_region_t> none;
    EXPECT_THAT(test::assertion_text([&] { add_opcode_to_region(none, detector, opcode(0, 4), four_bytes); }),
                HasSubstr("!regions.empty()"));
    std::vector<function_region_t> a64 = {region_of(instruction_family_t::a64, 8)};
    // A size of 2 is valid in a t32 region but not in an a64 one, and 3 is valid in neither.
    EXPECT_THAT(test::assertion_text([&] { add_opcode_to_region(a64, detector, opcode(0, 2), four_bytes); }),
                HasSubstr("properties.size == instruction_size_t(4)"));
    std::vector<function_region_t> t32 = {region_of(instruction_family_t::t32, 8)};
    EXPECT_THAT(test::assertion_text([&] { add_opcode_to_region(t32, detector, opcode(0, 3), four_bytes); }),
                HasSubstr("(properties.size == instruction_size_t(2)) || (properties.size == instruction_size_t(4))"));
    std::vector<function_region_t> overlap = {region_of(instruction_family_t::a64, 8)};
    add_opcode_to_region(overlap, detector, opcode(0, 4), four_bytes);
    // The span so far covers 0 to 3. An opcode at 2 doesn't start at its end, 4, so it can't be
    // merged, and the order check then compares 4 <= 2 and fails.
    auto different = opcode(2, 4);
    different.source.line_no = 99;
    EXPECT_THAT(test::assertion_text([&] { add_opcode_to_region(overlap, detector, different, four_bytes); }),
                HasSubstr("last_end <= pos"));
}

TEST(function_record_map, regions_and_spans_by_offset) {
    // The regions cover function offsets 0 to 7, 8 to 10 and 11 to 16 without gaps, 17 bytes in
    // total, the size given to the record below.
    std::vector<function_region_t> regions = {region_of(instruction_family_t::a32, 8),
                                              region_of(instruction_family_t::data, 3, 8),
                                              region_of(instruction_family_t::t32, 6, 11)};
    function_header_footer_t detector;
    // The vector overload adds to the last region, which in regions is the t32 one. A vector
    // holding just the a32 region makes the opcode land there, and the result is copied back.
    std::vector<function_region_t> building = {regions[0]};
    add_opcode_to_region(building, detector, opcode(4, 4), four_bytes);
    regions[0] = building[0];
    auto r = record(1, 0x1000, 17);
    r.region_count = 3;
    const auto map = make_map({r}, regions);
    const function_record_t& f = map->symbols()[0];
    EXPECT_EQ(map->find_region_by_offset(f, 0), &map->regions()[0]);
    // 10 and 16 are the last bytes of their regions, and 17 is the first offset past the function.
    EXPECT_EQ(map->find_region_by_offset(f, 10), &map->regions()[1]);
    EXPECT_EQ(map->find_region_by_offset(f, 16), &map->regions()[2]);
    EXPECT_EQ(map->find_region_by_offset(f, 17), nullptr);
    const auto& first = map->regions()[0];
    // The single opcode sits at 4 to 7, so 3 and 8 are the nearest offsets on either side that no
    // span covers.
    EXPECT_EQ(function_record_map_t::find_frame_location_span(first, 3), nullptr);
    EXPECT_EQ(function_record_map_t::find_frame_location_span(first, 4), &first.frame_location_spans[0]);
    EXPECT_EQ(function_record_map_t::find_inline_span(first, 7), &first.inline_spans[0]);
    EXPECT_EQ(function_record_map_t::find_inline_span(first, 8), nullptr);
    auto broken = r;
    // The record still claims three regions but starts at index 2. Offset 20 isn't in region 2,
    // which ends at 17, so the search moves on to index 3, and at() throws because the table has
    // three entries.
    broken.first_region = 2;
    const auto bad = make_map({broken}, regions);
    EXPECT_THROW((void)bad->find_region_by_offset(bad->symbols()[0], 20), std::out_of_range);
}

}  // namespace
}  // namespace corlith::analysis::images
