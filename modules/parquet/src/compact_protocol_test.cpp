/*
 * Tests the compact protocol's writer against its reader: structs are written into a string, then
 * split into fields whose id, type and byte range are compared with what went in. The helpers
 * decode a field's bytes from that range and check that decoding stops exactly at its end. The
 * last test feeds the reader cut, malformed and too deeply nested bytes, each of which it must
 * refuse.
 */
#include "parquet/compact_protocol.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corlith::parquet::compact {
namespace {

// The outcome of one read; `end` starts at 0 and is moved by the reader to just past the struct's
// stop byte.
struct read_t {
    std::vector<field_t> fields;
    bool ok = false;
    std::size_t end = 0;
};

read_t read_all(const std::string& bytes) {
    read_t r;
    r.ok = read_fields(bytes, r.end, r.fields);
    return r;
}

// Decodes an integer field. Checking `i` against the field's end catches a reader that found the
// right value but the wrong extent, which would shift every field after it.
std::int64_t integer_at(const std::string& bytes, const field_t& f) {
    std::size_t i = f.value;
    std::uint64_t v = 0;
    EXPECT_TRUE(read_varint(bytes, i, v));
    EXPECT_EQ(i, f.end);
    return zigzag_decode(v);
}

// A binary field is a varint length and then that many bytes, so the length and the bytes together
// must fill the field's range.
std::string binary_at(const std::string& bytes, const field_t& f) {
    std::size_t i = f.value;
    std::uint64_t size = 0;
    EXPECT_TRUE(read_varint(bytes, i, size));
    EXPECT_EQ(i + size, f.end);
    return bytes.substr(i, size);
}

// Each integer field as written is read back under its id and type with its
// value, whatever the distance between ids (the delta in the header byte up
// to 15, a varint id beyond it and for ids that go down).
TEST(CompactProtocol, IntegersAndIdsReadBackAsWritten) {
    struct case_t {
        std::int16_t id;
        int type;
        std::int64_t value;
    };
    // The ids cover each way of writing one: 3 to 18 and 19 to 34 are steps of exactly 15, the
    // largest that fits in the header byte, 36 to 5 and the last step go down, and 6 to the
    // largest id is far beyond 15. The values 63 and 64 lie on both sides of a varint's one-byte
    // limit, as zigzag makes them 126 and 128.
    const std::vector<case_t> cases = {
        {1, kI32, 0},
        {2, kI32, -1},
        {3, kI32, 1},
        {18, kI32, std::numeric_limits<std::int32_t>::max()},
        {19, kI32, std::numeric_limits<std::int32_t>::min()},
        {34, kI64, std::numeric_limits<std::int64_t>::max()},
        {35, kI64, std::numeric_limits<std::int64_t>::min()},
        {36, kI64, -1234567890123},
        {5, kI16, std::numeric_limits<std::int16_t>::min()},
        {6, kI16, std::numeric_limits<std::int16_t>::max()},
        {std::numeric_limits<std::int16_t>::max(), kI32, 63},
        {-3, kI32, 64},
    };
    std::string bytes;
    writer_t w(bytes);
    for (const auto& c : cases) {
        if (c.type == kI32) w.i32(c.id, static_cast<std::int32_t>(c.value));
        if (c.type == kI64) w.i64(c.id, c.value);
        if (c.type == kI16) w.i16(c.id, static_cast<std::int16_t>(c.value));
    }
    w.stop();
    const read_t r = read_all(bytes);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.end, bytes.size());
    ASSERT_EQ(r.fields.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r.fields[k].id, cases[k].id);
        EXPECT_EQ(r.fields[k].type, cases[k].type);
        EXPECT_EQ(integer_at(bytes, r.fields[k]), cases[k].value);
    }
}

// Booleans, texts, nested structs and lists of every length class (the
// count in the header byte below 15, a varint count from 15 on) are read
// back and stepped over whole; the fields after them keep their ids.
TEST(CompactProtocol, BooleansTextsStructsAndListsReadBackAsWritten) {
    const std::string long_text(300, 'x');
    // 14 is the largest count the header byte holds and 15 the smallest that needs a varint, so
    // the two sides of that limit are both tried, besides an empty and a long list.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{14}, std::size_t{15},
                                    std::size_t{200}}) {
        SCOPED_TRACE(count);
        std::string bytes;
        writer_t w(bytes);
        w.boolean(1, true);
        w.boolean(2, false);
        w.binary(3, "");
        w.binary(4, long_text);
        w.begin_struct(5);
        w.i32(1, 7);
        // A struct inside a struct: id 21 after it is a step of 1 from 20, which holds only if the
        // writer restores the outer struct's last id when the inner one ends.
        w.begin_struct(20);
        w.binary(1, "inner");
        w.end_struct();
        w.i64(21, -8);
        w.end_struct();
        w.begin_list(6, kI32, count);
        for (std::size_t k = 0; k < count; ++k) w.element(static_cast<std::int32_t>(k) - 3);
        w.begin_list(7, kBinary, count);
        for (std::size_t k = 0; k < count; ++k) w.element(std::string(k % 5, 'a'));
        w.begin_list(8, kStruct, count);
        for (std::size_t k = 0; k < count; ++k) {
            w.begin_element();
            w.i32(1, static_cast<std::int32_t>(k));
            w.binary(17, "s");
            w.end_element();
        }
        w.i32(9, 99);
        w.stop();

        const read_t r = read_all(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.end, bytes.size());
        ASSERT_EQ(r.fields.size(), 9u);
        // A boolean's value is its type in the field header, with no bytes after it, so true and
        // false are expected as two different types.
        const std::vector<int> types = {kBoolTrue, kBoolFalse, kBinary, kBinary, kStruct, kList, kList, kList, kI32};
        for (std::size_t k = 0; k < types.size(); ++k) {
            EXPECT_EQ(r.fields[k].id, static_cast<std::int16_t>(k + 1));
            EXPECT_EQ(r.fields[k].type, types[k]);
        }
        EXPECT_EQ(binary_at(bytes, r.fields[2]), "");
        EXPECT_EQ(binary_at(bytes, r.fields[3]), long_text);
        EXPECT_EQ(integer_at(bytes, r.fields[8]), 99);

        // A struct field's value begins at its first inner field, so the same reader can be run on
        // it from there and must stop at the field's end.
        std::size_t at = r.fields[4].value;
        std::vector<field_t> inner;
        ASSERT_TRUE(read_fields(bytes, at, inner));
        EXPECT_EQ(at, r.fields[4].end);
        ASSERT_EQ(inner.size(), 3u);
        EXPECT_EQ(inner[0].id, 1);
        EXPECT_EQ(integer_at(bytes, inner[0]), 7);
        EXPECT_EQ(inner[1].id, 20);
        EXPECT_EQ(inner[1].type, kStruct);
        EXPECT_EQ(inner[2].id, 21);
        EXPECT_EQ(integer_at(bytes, inner[2]), -8);

        // The list of integers, element by element.
        at = r.fields[5].value;
        // The list's header byte holds the element type in its low four bits and the count in its
        // high four, where 15 says that the real count follows as a varint.
        const auto header = static_cast<std::uint8_t>(bytes[at++]);
        EXPECT_EQ(header & 0x0f, kI32);
        std::uint64_t n = header >> 4;
        if (count >= 15) {
            EXPECT_EQ(n, 15u);
            ASSERT_TRUE(read_varint(bytes, at, n));
        }
        ASSERT_EQ(n, count);
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t v = 0;
            ASSERT_TRUE(read_varint(bytes, at, v));
            EXPECT_EQ(zigzag_decode(v), static_cast<std::int64_t>(k) - 3);
        }
        EXPECT_EQ(at, r.fields[5].end);
    }
}

// A struct cut short anywhere, a type the protocol does not have and a
// count past the bytes there all fail to read, without reading past the
// bytes (the sanitizers watch) or counting to the count.
TEST(CompactProtocol, MalformedStructsAreRefused) {
    std::string whole;
    writer_t w(whole);
    w.i64(1, std::numeric_limits<std::int64_t>::min());
    w.binary(2, "text");
    w.begin_list(3, kStruct, 2);
    w.begin_element();
    w.i32(1, 5);
    w.end_element();
    w.begin_element();
    w.end_element();
    w.stop();
    ASSERT_TRUE(read_all(whole).ok);
    // Every proper prefix is tried, from no bytes at all to the whole struct without its final
    // stop byte.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(read_all(whole.substr(0, cut)).ok);
    }

    struct case_t {
        const char* what;
        std::string bytes;
    };
    // The lengths are given because the bytes contain NULs, at which a plain C string would end.
    // One literal is split in two since "a" and "b" are hex digits and would otherwise be read as
    // part of the escape before them.
    const std::vector<case_t> cases = {
        {"type 13", std::string("\x1d\x00", 2)},
        {"type 0 in a list", std::string("\x19\x10\x00", 3)},
        {"a text longer than the bytes", std::string("\x18\x7f" "ab\x00", 5)},
        {"a varint of eleven bytes", std::string("\x16\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 13)},
        {"2^60 booleans in a list", std::string("\x19\xf1\x80\x80\x80\x80\x80\x80\x80\x80\x10\x00", 12)},
        {"2^60 map entries", std::string("\x1b\x80\x80\x80\x80\x80\x80\x80\x80\x10\x55\x00", 12)},
        {"2^60 map entries of booleans", std::string("\x1b\x80\x80\x80\x80\x80\x80\x80\x80\x10\x11\x00", 12)},
        {"2^60 booleans in a set", std::string("\x1a\xf2\x80\x80\x80\x80\x80\x80\x80\x80\x10\x00", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(read_all(c.bytes).ok);
    }

    // Structs nested past 64 levels.
    std::string deep;
    writer_t d(deep);
    // Each struct is closed again, so the bytes are well formed and the depth of 80 is the only
    // reason to refuse them.
    for (int k = 0; k < 80; ++k) d.begin_struct(1);
    for (int k = 0; k < 80; ++k) d.end_struct();
    d.stop();
    EXPECT_FALSE(read_all(deep).ok);
}

}  // namespace
}  // namespace corlith::parquet::compact
