#include "kessock/recordbuffer/record_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "kessock/capture/v1/processor.h"
#include "modules/kessock/src/testing/kessock_writer.h"

namespace corlith::kessock::recordbuffer {
namespace {

using codec::v1::data_store_params_t;
using codec::v1::type_and_version_t;

type_and_version_t layout(bool is_64bit, bool byte_swap = false) {
    type_and_version_t type;
    type.is_64bit = is_64bit;
    type.byte_swap = byte_swap;
    return type;
}

/// Bytes 0, 1, 2, ... so that a reader's first byte tells where it starts.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

std::string assertion_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "no assertion";
}

TEST(LinearRecordBuffer, CoversReadToWriteOffset) {
    const auto data = counting_bytes(200);
    linear_record_buffer_t buffer(layout(true), {0, 116, 16, 0, 0}, data);
    EXPECT_EQ(buffer.data_length(), 100u);
    EXPECT_EQ(buffer.position(), 0u);
    auto first = buffer.read_record(4);
    EXPECT_EQ(first.read_u8(), 16u);
    buffer.seek(92);
    ASSERT_TRUE(buffer.read_length_word());
    EXPECT_EQ(buffer.position(), 100u);
    EXPECT_FALSE(buffer.read_length_word());
    // Seeking beyond the reader leaves it at its end.
    buffer.seek(1000);
    EXPECT_EQ(buffer.position(), 184u);
    EXPECT_FALSE(buffer.read_length_word());
}

TEST(LinearRecordBuffer, RefusesOffsetsOutsideTheDataArea) {
    const auto data = counting_bytes(200);
    EXPECT_EQ(assertion_text([&] { linear_record_buffer_t(layout(true), {0, 201, 16, 0, 0}, data); }),
              "data_length <= buffer_reader.size()");
    EXPECT_EQ(assertion_text([&] { linear_record_buffer_t(layout(true), {0, 300, 201, 0, 0}, data); }),
              "n <= s.size()");
}

TEST(CircularRecordBuffer, ShapesOfTheRing) {
    struct case_t {
        const char* name;
        data_store_params_t params;
        std::size_t area;
        std::uint64_t data_length;
        std::uint64_t initial;
        std::uint64_t wrap;
        std::size_t head;
        std::size_t tail;
    };
    const std::vector<case_t> cases{
        {"unwrapped", {64, 248, 200, 0, 0}, 64, 48, 8, 56, 48, 0},
        {"wrapped", {64, 90, 40, 0, 0}, 64, 50, 40, 24, 24, 26},
        {"full", {64, 100, 100, 1, 0}, 64, 64, 36, 28, 28, 36},
        {"empty", {64, 100, 100, 0, 0}, 64, 0, 36, 28, 0, 0},
        {"no ring", {0, 100, 10, 1, 0}, 64, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = counting_bytes(c.area);
        circular_record_buffer_t buffer(layout(false), c.params, data);
        EXPECT_EQ(buffer.data_length(), c.data_length);
        EXPECT_EQ(buffer.initial_read_offset(), c.initial);
        EXPECT_EQ(buffer.wrap_offset(), c.wrap);
        EXPECT_EQ(buffer.head_reader().size(), c.head);
        EXPECT_EQ(buffer.tail_reader().size(), c.tail);
        if (c.head != 0) {
            EXPECT_EQ(buffer.head_reader().bytes()[0], c.initial);
        }
        if (c.tail != 0) {
            EXPECT_EQ(buffer.tail_reader().bytes()[0], 0u);
        }
        if (c.data_length == 0) {
            EXPECT_FALSE(buffer.read_length_word());
        }
    }
}

TEST(CircularRecordBuffer, PositionsRunFromHeadIntoTail) {
    const auto data = counting_bytes(64);
    circular_record_buffer_t buffer(layout(false), {64, 90, 40, 0, 0}, data);
    buffer.seek(24);
    EXPECT_EQ(buffer.position(), 24u);
    EXPECT_EQ(buffer.read_record(1).read_u8(), 0u);  // tail offset 0 is ring byte 0
    buffer.seek(23);
    EXPECT_EQ(buffer.read_record(1).read_u8(), 63u);
    EXPECT_EQ(buffer.position(), 24u);
    buffer.seek(30);
    EXPECT_EQ(buffer.read_record(1).read_u8(), 6u);
    // Beyond the end: nothing more.
    buffer.seek(1000);
    EXPECT_EQ(buffer.position(), 50u);
    EXPECT_FALSE(buffer.read_length_word());
}

TEST(CircularRecordBuffer, FillAtTheEndOfTheHeadIsSkipped) {
    // A full ring of 22 bytes whose oldest byte is at 9: the head part (ring
    // bytes 9..21) holds a 4-byte word, a 6-byte body and 3 fill bytes; the
    // next word is at ring byte 0.
    std::vector<std::uint8_t> bytes(22, 0);
    testing::byte_writer_t head(false, false);
    head.u32(6).u32(0x11111111).u16(0x2222).zeros(3);
    std::copy(head.bytes.begin(), head.bytes.end(), bytes.begin() + 9);
    testing::byte_writer_t tail(false, false);
    tail.u32(0xAAAA).u32(0xBBBB);
    std::copy(tail.bytes.begin(), tail.bytes.end(), bytes.begin());
    circular_record_buffer_t buffer(layout(false), {22, 31, 9, 0, 0}, bytes);
    ASSERT_EQ(buffer.data_length(), 22u);
    EXPECT_EQ(buffer.read_length_word(), 6u);
    (void)buffer.read_record(6);
    EXPECT_EQ(buffer.read_length_word(), 0xAAAAu);
    EXPECT_EQ(buffer.position(), 13u + 4u);
    EXPECT_EQ(buffer.read_length_word(), 0xBBBBu);
}

TEST(CircularRecordBuffer, RefusesInconsistentParameters) {
    const auto data = counting_bytes(64);
    EXPECT_EQ(assertion_text([&] { circular_record_buffer_t(layout(false), {128, 100, 0, 0, 0}, data); }),
              "file_contents_after_header.size() >= data_length");
    EXPECT_EQ(assertion_text([&] { circular_record_buffer_t(layout(false), {16, 40, 0, 0, 0}, data); }),
              "data_length <= data_store_params.buffer_length");
    EXPECT_EQ(assertion_text([&] { circular_record_buffer_t(layout(false), {128, 110, 100, 0, 0}, data); }),
              "n <= s.size()");
}

TEST(RecordBuffers, LengthWordsWidenTheFlagBit) {
    struct case_t {
        bool is_64bit;
        bool big_endian;
        std::uint64_t stored;
        std::uint64_t expected;
    };
    const std::uint64_t top = std::uint64_t{1} << 63;
    for (const case_t c : {case_t{false, false, 0x80000010u, top | 16}, case_t{false, true, 0x80000010u, top | 16},
                           case_t{false, false, 0x7FFFFFFFu, 0x7FFFFFFFu}, case_t{true, true, top | 16, top | 16},
                           case_t{true, false, 0x80000010u, 0x80000010u}}) {
        testing::byte_writer_t w(c.big_endian, c.is_64bit);
        w.word(c.stored);
        generic_record_buffer_t buffer(layout(c.is_64bit, c.big_endian), w.bytes);
        EXPECT_EQ(buffer.read_length_word(), c.expected) << c.stored;
        EXPECT_FALSE(buffer.read_length_word());
    }
}

TEST(RecordBuffers, GenericStreamEndsWhenLessThanAWordIsLeft) {
    const auto data = counting_bytes(11);
    generic_record_buffer_t buffer(layout(false), data);
    EXPECT_TRUE(buffer.read_length_word());
    (void)buffer.read_record(3);
    EXPECT_EQ(buffer.position(), 7u);
    EXPECT_TRUE(buffer.read_length_word());
    EXPECT_FALSE(buffer.read_length_word());
    EXPECT_EQ(assertion_text([&] { (void)buffer.read_record(1); }), "(offset + len) <= buffer.size()");
    // A take larger than any size does not wrap its bound.
    buffer.seek(0);
    EXPECT_EQ(assertion_text([&] { (void)buffer.read_record(~std::uint64_t{0}); }),
              "(offset + len) <= buffer.size()");
}

TEST(RecordBuffers, MadeByStoreType) {
    const auto data = counting_bytes(64);
    const data_store_params_t params{64, 32, 0, 0, 0};
    using capture::v1::make_record_buffer;
    EXPECT_NE(dynamic_cast<linear_record_buffer_t*>(make_record_buffer(1, layout(true), params, data).get()), nullptr);
    EXPECT_NE(dynamic_cast<circular_record_buffer_t*>(make_record_buffer(2, layout(true), params, data).get()),
              nullptr);
    for (std::uint32_t type : {3u, 4u, 5u}) {
        EXPECT_NE(dynamic_cast<generic_record_buffer_t*>(make_record_buffer(type, layout(true), params, data).get()),
                  nullptr);
    }
    for (std::uint32_t type : {0u, 6u}) {
        EXPECT_EQ(assertion_text([&] { (void)make_record_buffer(type, layout(true), params, data); }),
                  "Invalid or unsupported data_store_type_t value");
    }
}

}  // namespace
}  // namespace corlith::kessock::recordbuffer
