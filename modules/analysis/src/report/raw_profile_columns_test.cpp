/*
 * Checks the column, title, quoted-list and blank-text helpers of the raw profile metadata, and
 * that destroying the metadata empties it. Failing checks are tested through the text and source
 * file carried by assertion_failure_t, so the wording of a check and the file it stands in are
 * part of what is tested. The column cases go from the innermost call outwards:
 * make_raw_profile_column, then try_add_column, then add_raw_profile_column. The title cases build
 * columns with a short helper and compare both the bytes written and the returned width.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "analysis/report/raw_profile_metadata.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

// Runs `f` and returns the message of the assertion it raises. The fixed text for a run without
// one makes a missing failure show up as an ordinary string mismatch. Exceptions of other types
// are not caught and go on to the test framework.
template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "<no assertion>";
}

// Works like assertion_text but returns the file named in the assertion's location, which tells
// apart two checks that could fail in the same call.
template <typename F>
std::string assertion_file(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return std::string(e.location().file_name());
    }
    return "<no assertion>";
}

// This must match the source text of the checked condition character by character. Reordering its
// terms, or renaming the parameter `type`, changes the message and fails the tests that compare
// with it.
const std::string type_message =
    "(type == column_type_t::sample_counter) || (type == column_type_t::number) || (type == column_type_t::mpki) || "
    "(type == column_type_t::percent)";
// The condition reads as an implication: a column that is compatible with code views has to be a
// sample counter or carry the spe tag.
const std::string code_view_message =
    "(!compatible_with_code_views) || (type == column_type_t::sample_counter) || (hierarchy_group_tag == "
    "column_hierarchy_group_tag_t::spe)";

// Fixes the texts, the parent index and the colour, so that a test varies just the four values the
// checks and the row filter rule depend on.
column_properties_t make(column_type_t type, column_hierarchy_group_tag_t tag, bool row_filter, bool code_views) {
    return make_raw_profile_column("cpu", "group", "title", "description", std::nullopt, type, tag,
                                   column_colour_preference_t{3}, row_filter, code_views);
}

TEST(raw_profile_columns, make_takes_the_texts_and_stores_the_fields) {
    std::string cpu = "A";
    std::string group = "G";
    std::string title = "T";
    std::string description = "D";
    const column_properties_t column = make_raw_profile_column(
        std::move(cpu), std::move(group), std::move(title), std::move(description), std::uint64_t{4},
        column_type_t::percent, column_hierarchy_group_tag_t::plain, column_colour_preference_t{7}, true, false);
    // The texts are taken by rvalue reference and must be left empty, so reading the moved-from
    // strings is deliberate here.
    EXPECT_TRUE(cpu.empty() && group.empty() && title.empty() && description.empty());
    EXPECT_EQ(column.cpu_name, "A");
    EXPECT_EQ(column.group_name, "G");
    EXPECT_EQ(column.title, "T");
    EXPECT_EQ(column.description, "D");
    // No argument sets aux_text or source, so these two lines pin their starting state: empty text
    // and the first alternative of the variant.
    EXPECT_TRUE(column.aux_text.empty());
    EXPECT_EQ(column.source.index(), 0U);
    EXPECT_EQ(column.parent_column_index, std::optional<std::uint64_t>(4));
    EXPECT_EQ(column.type, column_type_t::percent);
    EXPECT_EQ(column.colour_preference, column_colour_preference_t{7});
    EXPECT_TRUE(column.counts_for_row_filter);
    EXPECT_FALSE(column.compatible_with_code_views);
}

TEST(raw_profile_columns, make_checks_type_and_code_views) {
    using tag_t = column_hierarchy_group_tag_t;
    // Each of these types is missing from the four accepted ones. Code views are off, so the type
    // check alone can fail.
    for (const column_type_t bad : {column_type_t::number_percent, column_type_t::ratio, column_type_t::histogram}) {
        EXPECT_EQ(assertion_text([&] { (void)make(bad, tag_t::plain, false, false); }), type_message);
    }
    // `number` passes the type check, and the plain tag then breaks the code view rule. The same
    // call with the spe tag, further down, is accepted.
    EXPECT_EQ(assertion_text([] { (void)make(column_type_t::number, tag_t::plain, false, true); }), code_view_message);
    // The check is written in the header, inside make_raw_profile_column, so the location names
    // the header and not the .cpp file.
    EXPECT_EQ(assertion_file([] { (void)make(column_type_t::number, tag_t::plain, false, true); }),
              "modules/analysis/include/analysis/report/raw_profile_metadata.h");
    EXPECT_NO_THROW((void)make(column_type_t::number, tag_t::spe, false, true));
    // A sample counter satisfies the code view rule by its type, so every tag listed must pass,
    // including the values 3 and 4 that are given as plain numbers.
    for (const tag_t tag : {tag_t::plain, tag_t::raw_counters, tag_t::spe, tag_t{3}, tag_t{4}}) {
        EXPECT_NO_THROW((void)make(column_type_t::sample_counter, tag, false, true));
    }
    // The remaining accepted types pass with the plain tag as long as code views are off.
    for (const column_type_t good : {column_type_t::number, column_type_t::percent, column_type_t::mpki}) {
        EXPECT_NO_THROW((void)make(good, tag_t::plain, true, false));
    }
}

// The raw_counters tag overrides the argument: asking for true still gives false. With the plain
// and spe tags a true argument is stored as given.
TEST(raw_profile_columns, row_filter_flag_is_false_whenever_the_tag_is_1) {
    using tag_t = column_hierarchy_group_tag_t;
    EXPECT_FALSE(make(column_type_t::number, tag_t::raw_counters, true, false).counts_for_row_filter);
    EXPECT_FALSE(make(column_type_t::number, tag_t::raw_counters, false, false).counts_for_row_filter);
    EXPECT_TRUE(make(column_type_t::number, tag_t::plain, true, false).counts_for_row_filter);
    EXPECT_TRUE(make(column_type_t::number, tag_t::spe, true, false).counts_for_row_filter);
    EXPECT_FALSE(make(column_type_t::number, tag_t::plain, false, false).counts_for_row_filter);
}

TEST(raw_profile_columns, groups_and_try_add) {
    raw_profile_column_groups_t groups;
    // The pair holds a reference, so `group` names the entry inside `groups` and not a copy; later
    // additions through it change the map.
    auto [group, created] = find_or_add_column_group(groups, 5);
    EXPECT_TRUE(created);
    EXPECT_TRUE(group.columns.empty() && group.event_columns.empty() && group.return_counter_columns.empty());
    EXPECT_EQ(group.metric_sample_counter_uid, profile::backtrace_column_uid_t::invalid);
    // Pins the numeric value of `invalid` to all bits set, 2^64 - 1, which leaves 0 free to be an
    // ordinary uid.
    EXPECT_EQ(static_cast<std::uint64_t>(profile::backtrace_column_uid_t::invalid), ~std::uint64_t{0});
    auto again = find_or_add_column_group(groups, 5);
    EXPECT_FALSE(again.second);
    // Equal addresses prove that the second call found the first entry and did not build another
    // one.
    EXPECT_EQ(&again.first, &group);

    const profile::backtrace_column_uid_t uid{9};
    auto first = try_add_column(group.columns, uid, "", "G", "First", "", column_type_t::number,
                                column_hierarchy_group_tag_t::plain, column_colour_preference_t{0}, true, false);
    EXPECT_TRUE(first.second);
    std::string title = "Second";
    // The uid is already present, so the call returns the stored column and leaves its arguments
    // alone. That is why `title` can still be read after std::move.
    auto second = try_add_column(group.columns, uid, "", "G", std::move(title), "", column_type_t::number,
                                 column_hierarchy_group_tag_t::plain, column_colour_preference_t{0}, true, false);
    EXPECT_FALSE(second.second);
    EXPECT_EQ(second.first.title, "First");
    EXPECT_EQ(title, "Second");  // left with the caller
    EXPECT_EQ(group.columns.size(), 1U);

    // A failing check adds nothing.
    EXPECT_EQ(assertion_text([&] {
                  (void)try_add_column(group.columns, profile::backtrace_column_uid_t{10}, "", "", "x", "",
                                       column_type_t::ratio, column_hierarchy_group_tag_t::plain,
                                       column_colour_preference_t{0}, false, false);
              }),
              type_message);
    EXPECT_EQ(group.columns.size(), 1U);
}

// The three trailing flags are flag_a, code views and flag_b. The first column passes true, false,
// true: flag_b selects the raw_counters tag, and that in turn switches the row filter off although
// flag_a is true.
TEST(raw_profile_columns, add_raw_profile_column_sets_tag_and_flags_and_rejects_repeats) {
    raw_profile_metadata_t metadata;
    std::string group_name = "Metrics";
    std::string title = "Cycles";
    std::string description = "d";
    add_raw_profile_column(metadata, 1, profile::backtrace_column_uid_t{3}, std::move(group_name), std::move(title),
                           std::move(description), column_type_t::number, column_colour_preference_t{4}, true,
                           false, true);
    // The function promises empty strings after a successful add, which is more than the language
    // promises for a moved-from string.
    EXPECT_TRUE(group_name.empty() && title.empty() && description.empty());
    const column_properties_t& column = metadata.column_groups.at(1).columns.at(profile::backtrace_column_uid_t{3});
    EXPECT_TRUE(column.cpu_name.empty());
    EXPECT_EQ(column.group_name, "Metrics");
    EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::raw_counters);
    EXPECT_FALSE(column.counts_for_row_filter);

    // With flag_b false, flag_a reaches the column unchanged and the tag is plain.
    add_raw_profile_column(metadata, 1, profile::backtrace_column_uid_t{4}, "", "Plain", "", column_type_t::mpki,
                           column_colour_preference_t{4}, true, false, false);
    const column_properties_t& plain = metadata.column_groups.at(1).columns.at(profile::backtrace_column_uid_t{4});
    EXPECT_EQ(plain.hierarchy_group_tag, column_hierarchy_group_tag_t::plain);
    EXPECT_TRUE(plain.counts_for_row_filter);

    // The message is the checked expression itself, here the name of a local variable in
    // add_raw_profile_column, so renaming that variable breaks this comparison.
    EXPECT_EQ(assertion_text([&] {
                  add_raw_profile_column(metadata, 1, profile::backtrace_column_uid_t{4}, "", "Again", "",
                                         column_type_t::mpki, column_colour_preference_t{4}, true, false, false);
              }),
              "inserted");
    // A repeat is reported by add_raw_profile_column, in the .cpp file; try_add_column underneath
    // merely returns false for it.
    EXPECT_EQ(assertion_file([&] {
                  add_raw_profile_column(metadata, 1, profile::backtrace_column_uid_t{4}, "", "Again", "",
                                         column_type_t::mpki, column_colour_preference_t{4}, true, false, false);
              }),
              "modules/analysis/src/report/raw_profile_metadata.cpp");
}

// Sets the three texts a title is made of and leaves the other fields at their defaults.
column_properties_t titled(std::string cpu, std::string group, std::string title) {
    column_properties_t column;
    column.cpu_name = std::move(cpu);
    column.group_name = std::move(group);
    column.title = std::move(title);
    return column;
}

TEST(raw_profile_columns, column_title_table) {
    struct title_case_t {
        const char* name;
        column_properties_t column;
        bool include_cpu;
        // Smallest width wanted; 0 asks for no padding.
        std::uint64_t minimum_width;
        std::string text;
        // Expected return value, counted in bytes and including any padding.
        std::uint64_t width;
    };
    // All cases use the separator ": ". The first adds up as 1 + 2 + 12 + 2 + 6 = 23. The
    // right-aligned one needs 20 bytes and is given 10 spaces in front to reach 30. In "sep longer
    // than rest" only ":" follows the group, which is shorter than the separator, so the group is
    // written again. The UTF-8 cases count the accented letter as two bytes.
    const title_case_t cases[] = {
        {"cpu, group, title", titled("A", "Raw Counters", "Cycles"), true, 0, "A: Raw Counters: Cycles", 23},
        {"cpu not asked for", titled("A", "Raw Counters", "Cycles"), false, 0, "Raw Counters: Cycles", 20},
        {"right aligned", titled("A", "Raw Counters", "Cycles"), false, 30, "          Raw Counters: Cycles", 30},
        {"empty cpu", titled("", "G", "T"), true, 0, "G: T", 4},
        {"blank cpu", titled(" \t", "G", "T"), true, 0, "G: T", 4},
        {"periodic samples", titled("", "Periodic Samples", "Periodic Samples"), false, 0, "Periodic Samples", 16},
        {"title starts with group and sep", titled("", "Metrics", "Metrics: IPC"), false, 0, "Metrics: IPC", 12},
        {"blanks before sep", titled("", "Metrics", "Metrics  : IPC"), false, 0, "Metrics  : IPC", 14},
        {"hash form", titled("", "Metrics", "# Metrics : x"), false, 0, "# Metrics : x", 13},
        {"percent form", titled("", "Metrics", "%Metrics: x"), false, 0, "%Metrics: x", 11},
        {"group continues with a letter", titled("", "Metrics", "Metricsx: y"), false, 0, "Metrics: Metricsx: y", 20},
        {"title equal to group", titled("", "Metrics", "Metrics"), false, 0, "Metrics: Metrics", 16},
        {"group of spaces", titled("", "   ", "T"), false, 0, "T", 1},
        {"trimmed parts", titled(" A ", " G\t", "  T  "), true, 0, "A: G: T", 7},
        {"utf-8 title kept", titled("", "", "Temp\xC3\xA9rature"), false, 0, "Temp\xC3\xA9rature", 12},
        {"utf-8 last char kept", titled("", "Raw", "Caf\xC3\xA9"), false, 0, "Raw: Caf\xC3\xA9", 10},
        {"sep longer than rest", titled("", "Metrics", "Metrics:"), false, 0, "Metrics: Metrics:", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        EXPECT_EQ(write_column_title(c.column, out, c.include_cpu, ": ", c.minimum_width), c.width);
        EXPECT_EQ(out.str(), c.text);
    }
}

// A minimum width of 10 would call for padding, so the empty stream shows that the separator is
// checked before anything is written.
TEST(raw_profile_columns, empty_separator_fails_before_writing) {
    std::ostringstream out;
    EXPECT_EQ(assertion_text([&] { (void)write_column_title(titled("A", "G", "T"), out, true, "", 10); }),
              "!sep.empty()");
    EXPECT_TRUE(out.str().empty());
}

TEST(raw_profile_columns, quoted_lists) {
    // The texts are held in a set, so {"c", "a", "b"} comes out in sorted order.
    const struct {
        std::set<std::string> texts;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{"a"}, "\"a\""},
        {{"a", "b"}, "\"a\" and \"b\""},
        {{"c", "a", "b"}, "\"a\", \"b\" and \"c\""},
        {{"a", "b", "c", "d"}, "\"a\", \"b\", \"c\" and \"d\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        write_quoted_list(out, c.texts);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(raw_profile_columns, blank_bytes_are_controls_and_spaces_only) {
    // Text without any byte counts as blank.
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(std::string(" \t\r\n\x01\x1f ", 7)));
    // The length is given because a string built from the literal alone would stop at the zero
    // byte and be empty, which would test the wrong thing.
    EXPECT_TRUE(is_blank(std::string("\0", 1)));
    // Bytes from 0x80 up are negative where char is signed; they must not be taken for control
    // bytes.
    EXPECT_FALSE(is_blank("\xC3\xA9"));
    EXPECT_FALSE(is_blank(" x "));
    // 0x7f is a control character in ASCII but does not count as blank here.
    EXPECT_FALSE(is_blank("\x7f"));
}

// Puts one entry in every container first, so that a container left out of the destroy function
// would be noticed.
TEST(raw_profile_columns, destroy_empties_every_member) {
    raw_profile_metadata_t metadata;
    metadata.images.emplace(1, raw_profile_image_t{"a", "", 1});
    metadata.bare_symbol_uids.insert(profile::global_symbol_uid_t{3});
    metadata.kernel_symbols.push_back({});
    metadata.image_symbols.push_back({});
    metadata.jit_symbols.push_back({});
    (void)find_or_add_column_group(metadata.column_groups, 1);
    raw_profile_metadata_destroy(metadata);
    EXPECT_TRUE(metadata.images.empty() && metadata.bare_symbol_uids.empty() && metadata.kernel_symbols.empty() &&
                metadata.image_symbols.empty() && metadata.jit_symbols.empty() && metadata.column_groups.empty());
    // Capacity 0 shows that the storage was released; clear() alone would leave the capacity as it
    // was.
    EXPECT_EQ(metadata.kernel_symbols.capacity(), 0U);
}

}  // namespace
}  // namespace corlith::analysis::report
