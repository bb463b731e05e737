/*
 * Feeds the vipra swtrace protocol code with good and malformed input and compares results and
 * failure texts. The cases follow the order of a session: the preamble fixes version and field
 * sizes, the directory then collects message declarations by id, and a decoder built from a
 * declaration's arguments turns message bytes into values. The preamble's sizes matter later
 * because they decide how wide thread ids and pointers are. Failures are compared as prefixed
 * text, which keeps bad protocol data apart from broken internal checks.
 */
#include "data-source/vipra/swtproto/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::vipra {
namespace {

/// The text of the failure `call` raises, with "codec: " or "check: " before it.
std::string failure_of(const std::function<void()>& call) {
    // An exception of another type is not caught here and fails the running test.
    try {
        call();
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_vipra_data);
        const std::string what = error.what();
        // Keeps the text before the first colon, or the whole text if there is none, so details
        // after a colon are not compared.
        return "codec: " + what.substr(0, what.find(':'));
    } catch (const assertion_failure_t& failure) {
        return std::string("check: ") + failure.what();
    }
    return "no failure";
}

TEST(swtrace_arguments, types_and_names) {
    struct Case {
        const char* types;
        const char* names;
        field_size_t thread_id_size;
        field_size_t pointer_size;
        std::vector<argument_t> expected;
    };
    // The thread id size decides the kind of t (1 for four bytes, 2 for eight) and the pointer
    // size that of p. The types @ and t bring their own names, so in "@tI" the one declared name
    // goes to I.
    const auto four = field_size_t::four;
    const auto eight = field_size_t::eight;
    const Case cases[] = {
        {"@tI", "queue", four, eight, {{2, "timestamp"}, {1, "thread_id"}, {1, "queue"}}},
        {"@tI", "queue", eight, eight, {{2, "timestamp"}, {2, "thread_id"}, {1, "queue"}}},
        {"Ls", " a ,  b ", four, eight, {{2, "a"}, {6, "b"}}},
        {"p", "ptr", four, eight, {{2, "ptr"}}},
        {"p", "ptr", four, four, {{1, "ptr"}}},
        {"I", "a,", four, eight, {{1, "a"}}},
        {"ilF", "x,y,z", four, eight, {{3, "x"}, {4, "y"}, {5, "z"}}},
        {"I", "\x01\xC3name\xFF\t", four, eight, {{1, "name"}}},  // bytes 0x80 and up are blanks at the ends
        {"", "", four, eight, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " / " + c.names);
        EXPECT_EQ(parse_argument_types(c.types, c.names, c.thread_id_size, c.pointer_size), c.expected);
    }
}

TEST(swtrace_arguments, malformed_declarations) {
    struct Case {
        const char* types;
        const char* names;
        const char* failure;
    };
    // Names are matched to types that need one: "@" needs none, so "x" is already one too many,
    // while "II" with "a" runs out at the second type. In "Ix" the unknown type is reported, not
    // the missing second name.
    const Case cases[] = {
        {"LL", "a,,b", "codec: An empty name string was received"},
        {"I", "a,b", "codec: Too many names received"},
        {"II", "a", "codec: An empty name string was received"},
        {"I", "", "codec: An empty name string was received"},
        {"@", "x", "codec: Too many names received"},
        {"Ix", "a", "codec: An unexpected type was received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " / " + c.names);
        EXPECT_EQ(failure_of([&] {
                      (void)parse_argument_types(c.types, c.names, field_size_t::four, field_size_t::eight);
                  }),
                  c.failure);
    }
    // The casts give enum values without an enumerator. Such a size is a caller's error, so it
    // fails as a check and not as bad protocol data.
    EXPECT_EQ(failure_of([] { (void)parse_argument_types("t", "", static_cast<field_size_t>(2), field_size_t::four); }),
              "check: Invalid field_size_t");
    EXPECT_EQ(failure_of([] { (void)parse_argument_types("p", "x", field_size_t::four, static_cast<field_size_t>(6)); }),
              "check: Invalid field_size_t");
}

TEST(swtrace_preamble, versions_and_sizes) {
    directory_t v4;
    // Each setter returns the step to be read next, so the caller follows the return value and
    // need not know which version has which fields.
    EXPECT_EQ(set_protocol_version(v4, 4), preamble_step_t::pointer_size);
    EXPECT_EQ(set_pointer_size(v4, 8), preamble_step_t::thread_id_size);
    EXPECT_EQ(set_thread_id_size(v4, 8), preamble_step_t::directory);
    EXPECT_EQ(v4.pointer_size, field_size_t::eight);
    EXPECT_EQ(v4.thread_id_size, field_size_t::eight);

    // Version 3 has no thread-id size byte; t is then 4 bytes.
    directory_t v3;
    // Starts from eight so that the four expected below must have been written by the preamble
    // calls and cannot be a leftover.
    v3.thread_id_size = field_size_t::eight;
    EXPECT_EQ(set_protocol_version(v3, 3), preamble_step_t::pointer_size);
    EXPECT_EQ(set_pointer_size(v3, 4), preamble_step_t::directory);
    EXPECT_EQ(v3.thread_id_size, field_size_t::four);
    EXPECT_EQ(parse_argument_types("t", "", v3.thread_id_size, v3.pointer_size),
              (std::vector<argument_t>{{1, "thread_id"}}));

    directory_t d;
    EXPECT_EQ(failure_of([&] { (void)set_protocol_version(d, 5); }), "codec: Invalid version received");
    EXPECT_EQ(failure_of([&] { (void)set_protocol_version(d, 2); }), "codec: Invalid version received");
    (void)set_protocol_version(d, 4);
    // A wrong size in the preamble comes from the input, so it is a codec failure, unlike the same
    // kind of value handed to parse_argument_types.
    EXPECT_EQ(failure_of([&] { (void)set_pointer_size(d, 6); }), "codec: Invalid pointer size received");
    EXPECT_EQ(failure_of([&] { (void)set_thread_id_size(d, 2); }), "codec: Invalid thread id size received");
}

directory_t sized_directory(std::uint32_t count) {
    directory_t d;
    (void)set_protocol_version(d, 4);
    (void)set_pointer_size(d, 8);
    (void)set_thread_id_size(d, 4);
    // The result tells whether the directory is already complete, which at this point holds just
    // for a count of 0.
    EXPECT_EQ(start_directory(d, count), count == 0);
    return d;
}

bool declare(directory_t& d, std::uint32_t id, const char* name = "M", const char* types = "I",
             const char* names = "a") {
    d.current = {id, name, "display", types, names};
    // Returns true when this declaration fills the last open slot. With a count of 2 the first
    // call gives false and the second true, whatever the order of the ids.
    return add_directory_entry(d);
}

TEST(swtrace_directory, entries_fill_their_slots_once) {
    directory_t d = sized_directory(2);
    // Id 1 arrives before id 0; the slot is chosen by id, not by arrival.
    EXPECT_FALSE(declare(d, 1, "second"));
    EXPECT_TRUE(declare(d, 0, "first", "@s", "text"));
    // Stops the test on a wrong size, since the lines below index the entries.
    ASSERT_EQ(d.entries.size(), 2U);
    EXPECT_EQ(d.entries[0].name, "first");
    EXPECT_EQ(d.entries[0].display_name, "display");
    EXPECT_EQ(d.entries[0].args, (std::vector<argument_t>{{2, "timestamp"}, {6, "text"}}));
    EXPECT_EQ(d.entries[1].name, "second");

    directory_t twice = sized_directory(2);
    EXPECT_FALSE(declare(twice, 0));
    EXPECT_EQ(failure_of([&] { (void)declare(twice, 0); }), "check: entries[e.id] == directory_entry_t {}");

    // Also when the first declaration equals the empty entry.
    directory_t empty_first = sized_directory(2);
    EXPECT_FALSE(declare(empty_first, 0, "", "", ""));
    EXPECT_EQ(failure_of([&] { (void)declare(empty_first, 0, "", "", ""); }),
              "check: entries[e.id] == directory_entry_t {}");

    directory_t past = sized_directory(2);
    // Valid ids run from 0 to count - 1, so 2 is the first one outside a directory of two.
    EXPECT_EQ(failure_of([&] { (void)declare(past, 2); }), "check: e.id < entries.size()");

    // A count of 0 is complete at once; a huge count allocates nothing ahead.
    directory_t none = sized_directory(0);
    EXPECT_TRUE(none.entries.empty());
    directory_t huge = sized_directory(0xFFFFFFFF);
    // The greatest valid id for this count is accepted, yet entries stays empty while declarations
    // are missing, so its size does not show the announced count.
    EXPECT_FALSE(declare(huge, 0xFFFFFFFE));
    EXPECT_TRUE(huge.entries.empty());
}

TEST(swtrace_directory, message_ids_must_be_declared) {
    directory_t d = sized_directory(1);
    EXPECT_TRUE(declare(d, 0));
    EXPECT_EQ(failure_of([&] { check_message_id(d, 0); }), "no failure");
    // An id past the end is a codec failure in a message, but a check failure in a declaration.
    EXPECT_EQ(failure_of([&] { check_message_id(d, 1); }), "codec: Invalid message id received");
}

std::vector<std::uint8_t> le(std::uint64_t v, int width) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < width; ++i) {
        // Lowest byte first: le(3, 4) gives 3, 0, 0, 0. The width must not exceed 8, as shifting a
        // 64-bit value by 64 or more is undefined.
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

std::vector<swtrace_value_t> decode(const std::vector<argument_t>& args, const std::vector<std::uint8_t>& bytes) {
    message_decoder_t decoder = make_message_decoder(args);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool done = decoder.push(bytes[i]);
        // The decoder must report completion at the last byte and at no earlier one, so a wrongly
        // computed field length shows up at its byte index.
        EXPECT_EQ(done, i + 1 == bytes.size()) << "byte " << i;
    }
    return decoder.values();
}

TEST(swtrace_values, every_kind_decodes_little_endian) {
    std::vector<std::uint8_t> bytes;
    auto add = [&](const std::vector<std::uint8_t>& part) { bytes.insert(bytes.end(), part.begin(), part.end()); };
    add({0xAB});
    add(le(0xFFFFFFFF, 4));
    add(le(0x0102030405060708ULL, 8));
    // The same four bytes as for the u32 above; kind 3 reads them as -1, where kind 1 gives
    // 4294967295.
    add(le(0xFFFFFFFF, 4));
    add(le(0xFFFFFFFFFFFFFFFEULL, 8));
    double pi = 3.25;
    std::uint64_t bits = 0;
    // Copies the bit pattern of the double into an integer so that le can emit it. 3.25 has an
    // exact binary form, so comparing for equality is sound.
    std::memcpy(&bits, &pi, 8);
    add(le(bits, 8));
    // A text is a 4-byte length followed by that many bytes; a closing zero byte is counted in the
    // length.
    add(le(3, 4));
    add({'a', 'b', 'c'});  // last byte not zero: all three kept
    add(le(0, 4));         // empty text
    add(le(3, 4));
    add({'x', 'y', 0});  // the zero is not part of the text
    // The order must match that of the add calls, because the bytes carry no kinds or names.
    const std::vector<argument_t> args = {{0, "u8"}, {1, "u32"}, {2, "u64"}, {3, "i32"}, {4, "i64"},
                                          {5, "f"},  {6, "s1"},  {6, "s2"},  {6, "s3"}};
    const std::vector<swtrace_value_t> values = decode(args, bytes);
    ASSERT_EQ(values.size(), 9U);
    EXPECT_EQ(values[0], swtrace_value_t(std::uint8_t{0xAB}));
    EXPECT_EQ(values[1], swtrace_value_t(std::uint32_t{4294967295U}));
    EXPECT_EQ(values[2], swtrace_value_t(std::uint64_t{0x0102030405060708ULL}));
    EXPECT_EQ(values[3], swtrace_value_t(std::int32_t{-1}));
    EXPECT_EQ(values[4], swtrace_value_t(std::int64_t{-2}));
    EXPECT_EQ(values[5], swtrace_value_t(3.25));
    EXPECT_EQ(values[6], swtrace_value_t(std::string("abc")));
    EXPECT_EQ(values[7], swtrace_value_t(std::string()));
    EXPECT_EQ(values[8], swtrace_value_t(std::string("xy")));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The argument's kind is also the index of the alternative that holds the value, so the
        // order of alternatives in swtrace_value_t and the kind numbers must change together.
        EXPECT_EQ(values[i].index(), args[i].kind) << i;
    }
}

TEST(swtrace_values, declarations_without_arguments_and_unknown_kinds) {
    // An empty argument list is a valid parse result, but no decoder can be made from it; callers
    // have to handle such messages themselves.
    EXPECT_EQ(failure_of([] { (void)make_message_decoder({}); }), "check: !args.empty()");
    EXPECT_EQ(failure_of([] { (void)make_field_reader(7); }), "check: invalid type");
    // The bad kind follows a valid one and still fails on construction, before any byte is pushed.
    EXPECT_EQ(failure_of([] { (void)make_message_decoder({{1, "a"}, {9, "b"}}); }), "check: invalid type");
}

}  // namespace
}  // namespace corlith::ds::vipra
