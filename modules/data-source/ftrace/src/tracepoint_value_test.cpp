/*
 * Exercises the decoding of single fields of an ftrace record, the typed getters over the decoded
 * value, and a parser of key/value text. The field tests share one pattern: make_field describes
 * where and how a value lies in a hand-written byte record, and decode_tracepoint_field turns the
 * two into a variant. std::get throws on a different alternative, so those comparisons fix the
 * type as well as the value, while checks on index() pin the variant's order, with 0 meaning no
 * value. Malformed field descriptions are expected to raise assertion_failure_t, whose text
 * assertion_text captures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint.h"

namespace corlith::ds::ftrace {
namespace {

using vt = tracepoint_value_type_t;
using bytes_t = std::vector<std::uint8_t>;

// size is the width of one element in bytes, so count 4 with size 2 covers 8 bytes starting at
// offset. Several tests keep the default declared type for other value types; the dynamic array at
// offset 11, for example, still decodes as a string.
tracepoint_field_t make_field(vt value_type, std::uint32_t count, std::uint32_t size, bool is_signed,
                              std::uint32_t offset, std::string declared_type = "int") {
    tracepoint_field_t field;
    field.declared_type = std::move(declared_type);
    field.type = {value_type, count, size, is_signed};
    field.name = "f";
    field.offset = offset;
    return field;
}

bytes_t bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Only assertion_failure_t is caught, so any other exception leaves the helper and fails the test.
// The placeholder returned when nothing is thrown equals none of the expected texts, which makes a
// missing assertion show up as a readable mismatch.
template <typename Function>
std::string assertion_text(Function&& function) {
    try {
        function();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "<no assertion failure>";
}

TEST(DecodeTracepointField, ScalarsAreLittleEndianWithTheirSignedness) {
    // FE FF FF FF at offset 0 is -2 at signed widths 1, 2 and 4, and 0xFFFFFFFE as uint32. From
    // offset 4, the bytes 01 02 give 0x0201, and the eight bytes up to the end have 0x88 as their
    // highest, so the top bit is set and the signed and unsigned 64-bit reads differ in sign.
    const bytes_t record = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(std::get<std::int32_t>(decode_tracepoint_field(make_field(vt::integer, 1, 4, true, 0), record)), -2);
    EXPECT_EQ(std::get<std::uint32_t>(decode_tracepoint_field(make_field(vt::integer, 1, 4, false, 0), record)),
              0xFFFFFFFEU);
    EXPECT_EQ(std::get<std::int16_t>(decode_tracepoint_field(make_field(vt::integer, 1, 2, true, 0), record)), -2);
    EXPECT_EQ(std::get<std::uint16_t>(decode_tracepoint_field(make_field(vt::integer, 1, 2, false, 4), record)),
              0x0201U);
    EXPECT_EQ(std::get<std::uint64_t>(decode_tracepoint_field(make_field(vt::integer, 1, 8, false, 4), record)),
              0x8807060504030201ULL);
    EXPECT_EQ(std::get<std::int64_t>(decode_tracepoint_field(make_field(vt::integer, 1, 8, true, 4), record)),
              static_cast<std::int64_t>(0x8807060504030201ULL));
    EXPECT_EQ(std::get<std::int8_t>(decode_tracepoint_field(make_field(vt::integer, 1, 1, true, 0), record)), -2);
    // Unsigned one-byte integers decode as bytes: one byte is uint8.
    EXPECT_EQ(std::get<std::uint8_t>(decode_tracepoint_field(make_field(vt::integer, 1, 1, false, 0), record)), 0xFE);
    EXPECT_EQ(std::get<bool>(decode_tracepoint_field(make_field(vt::boolean, 1, 1, false, 4, "bool"), record)), true);
}

TEST(DecodeTracepointField, ArraysTakeTheirAlternative) {
    const bytes_t record = {0x01, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00};
    const auto u16 = decode_tracepoint_field(make_field(vt::integer, 4, 2, false, 0), record);
    // 17 is the position of the uint16 vector in the variant. Reordering the alternatives breaks
    // this check even when the decoded elements stay right.
    EXPECT_EQ(u16.index(), 17U);
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(u16), (std::vector<std::uint16_t>{1, 0xFFFF, 3, 0}));
    const auto i32 = decode_tracepoint_field(make_field(vt::integer, 2, 4, true, 0), record);
    // The first element is 01 00 FF FF, that is 0xFFFF0001, or -65535 as int32.
    EXPECT_EQ(std::get<std::vector<std::int32_t>>(i32), (std::vector<std::int32_t>{-65535, 3}));
    const auto i8 = decode_tracepoint_field(make_field(vt::integer, 3, 1, true, 1), record);
    EXPECT_EQ(std::get<std::vector<std::int8_t>>(i8), (std::vector<std::int8_t>{0, -1, -1}));
    const auto u8 = decode_tracepoint_field(make_field(vt::integer, 2, 1, false, 2), record);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(u8), (bytes_t{0xFF, 0xFF}));
    const auto flags = decode_tracepoint_field(make_field(vt::boolean, 3, 1, false, 0, "bool"), record);
    // The third byte is 0xFF, so a flag does not have to be exactly 1 to count as true.
    EXPECT_EQ(std::get<std::vector<bool>>(flags), (std::vector<bool>{true, false, true}));
    // A count of 1 selects the scalar alternative (index 9). The count of 0 below selects the
    // vector alternative (index 14) and gives an empty vector, which is distinct from the no-value
    // state.
    const auto u64 = decode_tracepoint_field(make_field(vt::integer, 1, 8, false, 0), record);
    EXPECT_EQ(u64.index(), 9U);
    const auto empty = decode_tracepoint_field(make_field(vt::integer, 0, 4, true, 0), record);
    EXPECT_EQ(empty.index(), 14U);
    EXPECT_TRUE(std::get<std::vector<std::int32_t>>(empty).empty());
}

TEST(DecodeTracepointField, FieldsOutsideTheRecordGiveNothing) {
    const bytes_t record(14, 0x11);
    // 12 + 4 = 16 passes the end of the 14-byte record. The field at offset 10 further down ends
    // exactly at 14 and still decodes.
    const tracepoint_field_t field = make_field(vt::integer, 1, 4, false, 12);
    EXPECT_EQ(decode_tracepoint_field(field, record).index(), 0U);
    // The getter reports the undecodable field as an empty optional, even in the lenient mode
    // selected by true.
    EXPECT_FALSE(get_tracepoint_uint32(true, field, record).has_value());
    EXPECT_EQ(decode_tracepoint_field(make_field(vt::integer, 1, 4, false, 10), record).index(), 8U);
    // An offset at the end of the record is outside even for no bytes.
    EXPECT_EQ(decode_tracepoint_field(make_field(vt::bytes, 1, 0, false, 14), record).index(), 0U);
    // 0xFFFFFFFF + 4 would wrap to 3 in 32-bit arithmetic and seem to lie inside the record, and
    // 0xFFFFFFFF elements of 8 bytes need 34359738360 bytes. The bounds check has to hold for both
    // without wrapping.
    EXPECT_EQ(decode_tracepoint_field(make_field(vt::integer, 1, 4, false, 0xFFFFFFFFU), record).index(), 0U);
    EXPECT_EQ(decode_tracepoint_field(make_field(vt::integer, 0xFFFFFFFFU, 8, false, 0), record).index(), 0U);
}

// A bytes field carries its length in size, with count 1. Length 1 collapses to a plain uint8,
// while lengths 0 and 2 stay vectors, so callers must expect both alternatives.
TEST(DecodeTracepointField, BytesOfOneByteAreAScalar) {
    const bytes_t record = {0xAB, 0xCD, 0xEF};
    EXPECT_EQ(std::get<std::uint8_t>(decode_tracepoint_field(make_field(vt::bytes, 1, 1, false, 1), record)), 0xCD);
    // Offset 1 is inside the 3-byte record, so zero bytes give an empty vector here, not the
    // missing value that the same request gives at the record's end.
    const auto none = decode_tracepoint_field(make_field(vt::bytes, 1, 0, false, 1), record);
    EXPECT_EQ(none.index(), 16U);
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(none).empty());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decode_tracepoint_field(make_field(vt::bytes, 1, 2, false, 1), record)),
              (bytes_t{0xCD, 0xEF}));
    // Units of an unusual size are bytes too.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decode_tracepoint_field(make_field(vt::integer, 1, 3, false, 0), record)),
              (bytes_t{0xAB, 0xCD, 0xEF}));
}

TEST(DecodeTracepointField, CharactersKeepInnerZerosButNotAFinalOne) {
    bytes_t record = bytes_of("bash");
    record.resize(16, 0);
    const tracepoint_field_t comm = make_field(vt::character, 16, 1, false, 0, "char");
    // The 16 bytes are "bash" and 12 zeros; just the last zero is dropped, leaving 15 characters.
    // The explicit length is needed because a std::string built from the bare literal would stop
    // at the first zero.
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(comm, record)), std::string("bash\0\0\0\0\0\0\0\0\0\0\0", 15));
    EXPECT_EQ(get_tracepoint_string(comm, record), std::string("bash\0\0\0\0\0\0\0\0\0\0\0", 15));

    const tracepoint_field_t single = make_field(vt::character, 1, 1, false, 0, "char");
    const bytes_t letter = {'A'};
    const bytes_t zero = {0};
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(single, letter)), "A");
    // The final-zero rule also applies to a single character: a lone zero becomes an empty string,
    // while 'A' above is kept.
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(single, zero)), "");
    // The first argument selects lenient conversion. With it a single character converts to bool
    // by being non-zero; without it the getter refuses.
    EXPECT_EQ(get_tracepoint_bool(true, single, zero), false);
    EXPECT_EQ(get_tracepoint_bool(true, single, letter), true);
    EXPECT_FALSE(get_tracepoint_bool(false, single, letter).has_value());
    // A longer character field is never a bool.
    EXPECT_FALSE(get_tracepoint_bool(true, comm, record).has_value());
}

TEST(DecodeTracepointField, DataLocationsPointIntoTheRecord) {
    bytes_t record(24, 0);
    std::memcpy(record.data() + 16, "hello", 5);
    // The field is a 4-byte little-endian word at offset 8: its low 16 bits are the position of
    // the data in the record and its high 16 bits the length. Setting byte 8 to 16 and byte 10 to
    // 5 gives 0x00050010, which selects the five bytes of "hello" at 16.
    const tracepoint_field_t field = make_field(vt::data_loc, 1, 4, false, 8, "char");
    record[8] = 16;
    record[10] = 5;
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(field, record)), "hello");
    // The length counting the terminating zero gives the exact text too.
    record[10] = 6;
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(field, record)), "hello");
    // 16 + 9 = 25 runs one byte past the 24-byte record, so the field has no value; the text is
    // not cut short to fit.
    record[10] = 9;
    EXPECT_EQ(decode_tracepoint_field(field, record).index(), 0U);
    // An empty text may start exactly at the record's end, position 24, but not at 25. This is
    // looser than the rule for the field's own offset, which must lie before the end.
    record[10] = 0;
    record[8] = 24;
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(field, record)), "");
    record[8] = 25;
    EXPECT_EQ(decode_tracepoint_field(field, record).index(), 0U);
    // The word itself needs bytes 8 to 11, and an 11-byte record ends before the last of them.
    EXPECT_EQ(decode_tracepoint_field(field, bytes_t(11, 0)).index(), 0U);
    // A wrong size or count is a broken description, not bad record data, so it raises an
    // assertion instead of giving no value.
    EXPECT_EQ(assertion_text([&] { (void)decode_tracepoint_field(make_field(vt::data_loc, 1, 2, false, 8), record); }),
              "size == 4");
    EXPECT_EQ(assertion_text([&] { (void)decode_tracepoint_field(make_field(vt::data_loc, 2, 4, false, 8), record); }),
              "tf.type.count == 1");
}

TEST(DecodeTracepointField, DynamicArraysStopAtTheFirstZero) {
    // Eight filler bytes put the text at offset 8 and the record's end at 13. From offset 8 the
    // text stops at the inner zero; from offset 11 there is no zero and the end of the record
    // closes it; offset 13 leaves nothing to read and gives no value.
    bytes_t record(8, 0x41);
    for (const char c : std::string("xx\0yy", 5)) {
        record.push_back(static_cast<std::uint8_t>(c));
    }
    const tracepoint_field_t field = make_field(vt::dynamic_array, 1, 0, false, 8, "char");
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(field, record)), "xx");
    EXPECT_EQ(decode_tracepoint_field(make_field(vt::dynamic_array, 1, 0, false, 13), record).index(), 0U);
    EXPECT_EQ(std::get<std::string>(decode_tracepoint_field(make_field(vt::dynamic_array, 1, 0, false, 11), record)),
              "yy");
    // The length comes from the data, so a dynamic array must be described with size 0.
    EXPECT_EQ(assertion_text([&] { (void)decode_tracepoint_field(make_field(vt::dynamic_array, 1, 4, false, 8), record); }),
              "tf.type.size == 0");
}

TEST(DecodeTracepointField, ImpossibleTypesAreInternalErrors) {
    // Eight bytes hold each of the fields below, so the failures come from the type description
    // and not from the bounds.
    const bytes_t record(8, 0);
    EXPECT_EQ(assertion_text([&] { (void)decode_tracepoint_field(make_field(vt::boolean, 1, 2, false, 0), record); }),
              "tf.type.size == 1");
    EXPECT_EQ(assertion_text([&] { (void)decode_tracepoint_field(make_field(vt::character, 1, 2, false, 0), record); }),
              "tf.type.size == 1");
    // The cast makes a value the decoder does not recognise, to reach its fallback for unknown
    // types.
    EXPECT_EQ(assertion_text([&] {
                  (void)decode_tracepoint_field(make_field(static_cast<vt>(6), 1, 1, false, 0), record);
              }),
              "unexpected tracepoint_value_type_t");
}

TEST(TracepointGetters, ConvertStrictlyOrLeniently) {
    // With all bits set, signed fields read as -1 and unsigned ones as their maximum. This makes
    // sign extension, zero extension and refusal tell apart in the results below.
    const bytes_t record = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto i8 = make_field(vt::integer, 1, 1, true, 0);
    const auto u8 = make_field(vt::integer, 1, 1, false, 0);
    const auto i16 = make_field(vt::integer, 1, 2, true, 0);
    const auto u16 = make_field(vt::integer, 1, 2, false, 0);
    const auto i32 = make_field(vt::integer, 1, 4, true, 0);
    const auto u32 = make_field(vt::integer, 1, 4, false, 0);
    const auto i64 = make_field(vt::integer, 1, 8, true, 0);
    const auto u64 = make_field(vt::integer, 1, 8, false, 0);
    const auto array = make_field(vt::integer, 2, 4, false, 0);

    EXPECT_EQ(get_tracepoint_int32(false, i8, record), -1);
    EXPECT_EQ(get_tracepoint_int32(false, i16, record), -1);
    EXPECT_EQ(get_tracepoint_int32(false, u8, record), 255);
    EXPECT_EQ(get_tracepoint_int32(false, u16, record), 65535);
    EXPECT_EQ(get_tracepoint_int32(false, i32, record), -1);
    // 4294967295 does not fit int32, so strict mode refuses it. Lenient mode keeps the 32 bits and
    // reads them as -1, but it still refuses a 64-bit source, because that would lose bits.
    EXPECT_FALSE(get_tracepoint_int32(false, u32, record).has_value());
    EXPECT_EQ(get_tracepoint_int32(true, u32, record), -1);
    EXPECT_FALSE(get_tracepoint_int32(true, i64, record).has_value());

    EXPECT_EQ(get_tracepoint_int64(false, i32, record), -1);
    EXPECT_EQ(get_tracepoint_int64(false, u32, record), 0xFFFFFFFFLL);
    EXPECT_EQ(get_tracepoint_int64(false, i64, record), -1);
    EXPECT_FALSE(get_tracepoint_int64(false, u64, record).has_value());
    EXPECT_EQ(get_tracepoint_int64(true, u64, record), -1);

    EXPECT_EQ(get_tracepoint_uint32(false, u8, record), 255U);
    EXPECT_EQ(get_tracepoint_uint32(false, u32, record), 0xFFFFFFFFU);
    EXPECT_FALSE(get_tracepoint_uint32(false, i8, record).has_value());
    // A lenient signed-to-unsigned conversion goes through the unsigned type of the source's own
    // width: int8 -1 becomes 255, not 0xFFFFFFFF. The int16 and 64-bit cases below follow the same
    // rule.
    EXPECT_EQ(get_tracepoint_uint32(true, i8, record), 255U);
    EXPECT_EQ(get_tracepoint_uint32(true, i16, record), 65535U);
    EXPECT_EQ(get_tracepoint_uint32(true, i32, record), 0xFFFFFFFFU);
    EXPECT_FALSE(get_tracepoint_uint32(true, u64, record).has_value());

    EXPECT_EQ(get_tracepoint_uint64(false, u64, record), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(get_tracepoint_uint64(false, u16, record), 65535U);
    EXPECT_FALSE(get_tracepoint_uint64(false, i64, record).has_value());
    EXPECT_EQ(get_tracepoint_uint64(true, i64, record), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(get_tracepoint_uint64(true, i8, record), 255U);

    // Lenient mode relaxes sign and width but does not pick an element out of an array.
    EXPECT_FALSE(get_tracepoint_uint32(true, array, record).has_value());
    EXPECT_FALSE(get_tracepoint_bool(true, array, record).has_value());
    EXPECT_EQ(get_tracepoint_bool(true, i32, record), true);
    EXPECT_FALSE(get_tracepoint_bool(false, i32, record).has_value());
    EXPECT_EQ(get_tracepoint_bool(true, u16, bytes_t{0, 0}), false);
    EXPECT_FALSE(get_tracepoint_string(i32, record).has_value());
}

TEST(DestroyTracepointFieldValue, ResetsToNothing) {
    // Starting from a string proves that the held alternative is replaced, since a default variant
    // would already have index 0.
    tracepoint_value_t value = std::string("text");
    destroy_tracepoint_field_value(value);
    EXPECT_EQ(value.index(), 0U);
}

// expected runs parallel to names. nullopt means the key was not found, whereas an empty view
// means that it was the last word and had no value after it.
struct key_value_case_t {
    std::string text;
    std::vector<std::string_view> names;
    std::vector<std::optional<std::string_view>> expected;
};

TEST(ParseKeyValueText, PairsWantedKeysWithTheFollowingWord) {
    // Spaces, tabs, '=', ',' and ':' all separate words, and a run of them counts as one. Words
    // are then taken strictly in pairs: "flag state=1" pairs flag with state and leaves 1 as a
    // key, so state is not found. When a key repeats, its last value wins, as in the case that
    // expects 3.
    const key_value_case_t cases[] = {
        {"state=1 cpu_id=0", {"state", "cpu_id"}, {"1", "0"}},
        {"cpu_id=0,state=2", {"state", "cpu_id"}, {"2", "0"}},
        {"state", {"state", "cpu_id"}, {"", std::nullopt}},
        {"flag state=1", {"flag", "state"}, {"state", std::nullopt}},
        {"state=1\tstate=3", {"state"}, {"3"}},
        {"a: 1  b::2 ,, c", {"a", "b", "c"}, {"1", "2", ""}},
        {"x=1 y", {"state"}, {std::nullopt}},
        {"", {"state"}, {std::nullopt}},
    };
    for (const key_value_case_t& c : cases) {
        SCOPED_TRACE(c.text);
        // There is one slot per name, created before the call, and each result is expected at the
        // index of its name.
        std::vector<std::optional<std::string_view>> values(c.names.size());
        parse_key_value_text(c.text, c.names, values);
        EXPECT_EQ(values, c.expected);
        for (const auto& value : values) {
            if (value.has_value() && !value->empty()) {
                // Views into the text itself.
                EXPECT_GE(value->data(), c.text.data());
                EXPECT_LE(value->data() + value->size(), c.text.data() + c.text.size());
            }
        }
    }
    // No names and no slots must be accepted as well; the call only has to return.
    std::vector<std::optional<std::string_view>> none;
    parse_key_value_text("state=1", {}, none);
}

}  // namespace
}  // namespace corlith::ds::ftrace
