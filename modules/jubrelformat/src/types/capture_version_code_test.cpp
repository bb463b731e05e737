/*
 * Checks the decoder against a table of protocol numbers, then the packed bits, the comparison,
 * the failure on invalid classes and the printed text. The table also runs each number through
 * is_supported_protocol_version, so a change to the ranges in either function shows up here.
 */
#include "jubrelformat/types/capture_version_code.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "core/assertion.h"
#include "jubrelformat/types/protocol_version.h"

namespace corlith::jubrelformat::capture {
namespace {

using enum capture_version_class_t;

TEST(CaptureVersionCode, DecodesEveryNumbering) {
    struct case_t {
        std::int32_t protocol;
        capture_version_class_t version_class;
        std::uint32_t major, minor, patch, extra;
        bool supported;
    };
    // Many rows are neighbours on both sides of a limit, such as 969 and 970 or -749 and -750. In
    // the last row the magnitude 2147483648 splits into 21474 and 83648, hence version 836.4.8
    // with extra 21474.
    const case_t cases[] = {
        {942, regular, 9, 4, 2, 0, true},
        {940, regular, 9, 4, 0, 0, true},
        {969, regular, 9, 6, 9, 0, true},
        {970, regular, 9, 7, 0, 0, false},
        {939, regular, 9, 3, 9, 0, false},
        {600, regular, 6, 0, 0, 0, false},
        {99999, regular, 999, 9, 9, 0, false},
        {260, early_five, 5, 25, 2, 0, false},
        {1, early_five, 5, 1, 0, 0, false},
        {23, early_five, 5, 23, 0, 0, false},
        {230, early_five, 5, 23, 0, 0, false},
        {250, early_five, 5, 25, 0, 0, false},
        {0, unversioned, 0, 0, 0, 0, false},
        {24, unversioned, 0, 0, 0, 24, false},
        {251, unversioned, 0, 0, 0, 251, false},
        {599, unversioned, 0, 0, 0, 599, false},
        {100000, large_number, 0, 0, 0, 100000, false},
        {-1000, negative, 10, 0, 0, 0, true},
        {-101000, negative, 10, 0, 0, 1, true},
        {-201000, negative, 10, 0, 0, 2, true},
        {-999, negative, 9, 9, 9, 0, false},
        {-1001, negative, 10, 0, 1, 0, false},
        {-750, negative, 7, 5, 0, 0, false},
        {-749, unversioned, 0, 0, 0, static_cast<std::uint32_t>(-749), false},
        {-100749, unversioned, 0, 0, 0, static_cast<std::uint32_t>(-100749), false},
        // The magnitude of the most negative number does not fit 32 bits.
        {std::numeric_limits<std::int32_t>::min(), negative, 836, 4, 8, 21474, false},
    };
    for (const case_t& c : cases) {
        const capture_version_code_t code = decode_capture_version(c.protocol);
        // The protocol number is added to each message because the loop goes on after a failure,
        // and the values alone would not tell which row failed.
        EXPECT_EQ(code.version_class(), c.version_class) << c.protocol;
        EXPECT_EQ(code.major(), c.major) << c.protocol;
        EXPECT_EQ(code.minor(), c.minor) << c.protocol;
        EXPECT_EQ(code.patch(), c.patch) << c.protocol;
        EXPECT_EQ(code.extra(), c.extra) << c.protocol;
        EXPECT_EQ(is_supported_protocol_version(c.protocol), c.supported) << c.protocol;
    }
}

TEST(CaptureVersionCode, BitLayout) {
    // 942: class 4, major 9 at bit 3, minor 4 at bit 16, patch 2 at bit 24.
    EXPECT_EQ(decode_capture_version(942).bits(), 4U | (9U << 3) | (4U << 16) | (2U << 24));
    // Extra starts at bit 32, so the shifted constant has to be 64 bits wide; shifting a 32-bit
    // one that far is undefined.
    EXPECT_EQ(decode_capture_version(100000).bits(), 1U | (100000ULL << 32));
    EXPECT_EQ(decode_capture_version(-101000).bits(), 3U | (10U << 3) | (1ULL << 32));
}

TEST(CaptureVersionCode, ComparesOnlyTheVersion) {
    // The extra value 1 takes no part in the comparison, so this code equals plain 10.0.0.
    const capture_version_code_t code = decode_capture_version(-101000);  // 10.0.0 extra 1
    EXPECT_EQ(code.compare_version(10, 0, 0), std::strong_ordering::equal);
    // 929 is 9.2.9, which is less than 9.3.0 despite its larger patch, because the minor number is
    // compared first.
    EXPECT_EQ(decode_capture_version(929).compare_version(9, 3, 0), std::strong_ordering::less);
    EXPECT_EQ(decode_capture_version(930).compare_version(9, 3, 0), std::strong_ordering::equal);
    // 1000 is 10.0.0, and its major number outweighs the two nines that follow in 9.9.9.
    EXPECT_EQ(decode_capture_version(1000).compare_version(9, 9, 9), std::strong_ordering::greater);
    EXPECT_EQ(decode_capture_version(942), capture_version_code_t::make(regular, 9, 4, 2, 0));
}

TEST(CaptureVersionCode, ClassesOutsideTheEnumerationAreInternalErrors) {
    // The class fills the three bits below major, and the enumerators take 0 to 4, so these are
    // all the values left over.
    for (const std::uint64_t raw : {5U, 6U, 7U}) {
        const capture_version_code_t code = capture_version_code_t::from_bits(raw);
        EXPECT_THROW((void)code.version_class(), assertion_failure_t) << raw;
        // EXPECT_THROW discards the exception it catches, so the call is made again to look at the
        // message.
        try {
            (void)code.version_class();
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "Invalid capture_version_class_t");
        }
    }
}

TEST(CaptureVersionCode, PrintedForms) {
    std::ostringstream out;
    // Covers a code without extra, one with it, and a class value that has no name and is printed
    // as a number.
    out << decode_capture_version(942) << '|' << decode_capture_version(-101000) << '|'
        << static_cast<capture_version_class_t>(6);
    EXPECT_EQ(out.str(), "regular 9.4.2|negative 10.0.0 extra=1|capture_version_class_t(6)");
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
