#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "nerida-pipe/profiling/common/ProfilingException.h"
#include "nerida-pipe/profiling/common/SwTrace.h"

namespace orvane::pipe {
namespace {

using Bytes = std::vector<unsigned char>;

void AppendWord(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

/// A string in the declaration form: its length word (the text and the
/// terminator unless given) and the padded text field.
void AppendString(Bytes& out, const std::string& text, std::uint32_t length = 0) {
    AppendWord(out, length != 0 ? length : static_cast<std::uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

Bytes Declaration(std::uint32_t id, const std::string& name, const std::string& ui, const std::string& types,
                  const std::string& names) {
    Bytes out;
    AppendWord(out, id);
    for (const std::string* text : {&name, &ui, &types, &names}) {
        AppendString(out, *text);
    }
    return out;
}

TEST(SwTraceRead, FourEmptyStringsTake36Bytes) {
    const Bytes data = Declaration(7, "", "", "", "");
    ASSERT_EQ(data.size(), 36U);
    std::uint32_t offset = 0;
    const SwTraceDeclaration d = ReadSwTraceMessage(data.data(), offset, 36);
    EXPECT_EQ(offset, 36U);
    EXPECT_EQ(d.decl_id, 7U);
    EXPECT_EQ(d.decl_name, "");
    EXPECT_EQ(d.ui_name, "");
    EXPECT_TRUE(d.arg_types.empty());
    EXPECT_TRUE(d.arg_names.empty());
}

TEST(SwTraceRead, TextFieldSizeFollowsTheLength) {
    // decl_name of 4 characters takes 4 + 8 bytes, of 3 characters 4 + 4;
    // the declaration starts at an offset that is not word-aligned.
    struct Case {
        std::string name;
        std::uint32_t nameBytes;
    };
    for (const Case& c : {Case{"abcd", 12}, Case{"abc", 8}, Case{"", 8}, Case{"abcdefgh", 16}}) {
        Bytes data = {0xEE, 0xEE, 0xEE};
        const Bytes declaration = Declaration(1, c.name, "u", "", "");
        data.insert(data.end(), declaration.begin(), declaration.end());
        std::uint32_t offset = 3;
        const SwTraceDeclaration d =
            ReadSwTraceMessage(data.data(), offset, static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(d.decl_name, c.name);
        EXPECT_EQ(d.ui_name, "u");
        EXPECT_EQ(offset, 3 + 4 + c.nameBytes + 8 + 8 + 8) << c.name;
        EXPECT_EQ(PaddedSwTraceSize(c.name), c.nameBytes - 4) << c.name;
    }
}

TEST(SwTraceRead, ArgumentTypesAndNameSplitting) {
    struct Case {
        std::string names;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"", {}}, {",", {""}}, {"guid, value", {"guid", " value"}}};
    for (const Case& c : cases) {
        const Bytes data = Declaration(3, "declareLabel", "declare label", "ps", c.names);
        std::uint32_t offset = 0;
        const SwTraceDeclaration d = ReadSwTraceMessage(data.data(), offset, static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(d.arg_names, c.expected) << c.names;
        EXPECT_EQ(d.arg_types, (std::vector<char>{'p', 's'}));
        EXPECT_EQ(offset, data.size());
    }
}

TEST(SwTraceRead, HighBytesAndZeroBytesAreKeptAndSkippedByTheirPaddedSize) {
    const std::string high("\x80\xff\x00z", 4);
    const Bytes data = Declaration(2, high, "\xc3\xa9", "", "");
    std::uint32_t offset = 0;
    const SwTraceDeclaration d = ReadSwTraceMessage(data.data(), offset, static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(d.decl_name, high);
    EXPECT_EQ(d.ui_name, "\xc3\xa9");
    EXPECT_EQ(offset, 4 + 4 + PaddedSwTraceSize(high) + 4 + PaddedSwTraceSize("\xc3\xa9") + 8 + 8);
}

std::string ThrownMessage(const Bytes& data, std::uint32_t limit) {
    std::uint32_t offset = 0;
    try {
        (void)ReadSwTraceMessage(data.data(), offset, limit);
    } catch (const ProfilingException& error) {
        EXPECT_EQ(offset, 0U) << "offset moved on failure";
        return error.what();
    }
    return "";
}

std::string Suffix() {
    return R"( at function ReadSwTraceMessage \[nerida-pipe/profiling/common/SwTrace\.cpp:[0-9]+\])";
}

TEST(SwTraceRead, BadLengthsRaiseTheStringsMessage) {
    struct Case {
        int string;  // 0..3
        std::uint32_t length;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 0, "Error swTraceDeclNameLength is an invalid size"},
        {1, 0, "Error swTraceUINameLength is an invalid size"},
        {2, 0, "Error swTraceArgTypesLength is an invalid size"},
        {3, 0, "Error swTraceArgNamesLength is an invalid size"},
        {3, 1000, "Error swTraceArgNamesLength is an invalid size"},
    };
    for (const Case& c : cases) {
        Bytes data;
        AppendWord(data, 1);
        for (int i = 0; i < 4; ++i) {
            AppendString(data, "x", i == c.string ? c.length : 0);
        }
        if (c.length == 0) {
            // AppendString wrote the natural length; zero the chosen one.
            std::uint32_t at = 4 + 8 * static_cast<std::uint32_t>(c.string);
            data[at] = data[at + 1] = data[at + 2] = data[at + 3] = 0;
        }
        const std::string message = ThrownMessage(data, static_cast<std::uint32_t>(data.size()));
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message + Suffix()))) << message;
    }
}

TEST(SwTraceRead, UiNameLengthAtTheLimitPassesTheLengthCheckButNotTheDataEnd) {
    // The length check compares with the data length: a ui_name length equal
    // to it is not refused as a size, one more is. Both strings would run
    // past the data, which the reader refuses with the same message from its
    // bounds check, a different line.
    Bytes base;
    AppendWord(base, 1);
    AppendString(base, "n");
    const auto limit = static_cast<std::uint32_t>(base.size() + 4 + 8 + 8 + 8);
    std::vector<std::string> lines;
    for (const std::uint32_t length : {limit, limit + 1}) {
        Bytes data = base;
        AppendWord(data, length);
        data.resize(limit, 0);
        const std::string message = ThrownMessage(data, limit);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match,
                                     std::regex("Error swTraceUINameLength is an invalid size at function "
                                                R"(ReadSwTraceMessage \[nerida-pipe/profiling/common/SwTrace\.cpp:([0-9]+)\])")))
            << message;
        lines.push_back(match[1]);
    }
    EXPECT_NE(lines[0], lines[1]);
}

TEST(SwTraceRead, NothingIsReadPastTheLimit) {
    // Every cut of a valid declaration is refused without reading beyond the
    // cut (the buffer is exactly as long as the cut, for AddressSanitizer).
    const Bytes whole = Declaration(4, "declareEvent", "declare event", "@tp", "timestamp,threadId,eventGuid");
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Bytes data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        std::uint32_t offset = 0;
        EXPECT_THROW((void)ReadSwTraceMessage(data.data(), offset, static_cast<std::uint32_t>(cut)),
                     ProfilingException)
            << cut;
    }
}

TEST(SwTraceEncode, StringFormAndTheAsciiRule) {
    std::vector<std::uint32_t> words;
    ASSERT_TRUE(EncodeSwTraceString("abcd", words));
    EXPECT_EQ(words, (std::vector<std::uint32_t>{5, 0x64636261, 0}));
    ASSERT_TRUE(EncodeSwTraceString("", words));
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 0}));
    ASSERT_TRUE(EncodeSwTraceString("abc", words));
    EXPECT_EQ(words, (std::vector<std::uint32_t>{4, 0x00636261}));
    words = {1, 2, 3};
    EXPECT_FALSE(EncodeSwTraceString("ok\x80", words));
    EXPECT_TRUE(words.empty());
}

TEST(SwTraceBytes, LittleEndianWhateverTheHost) {
    const unsigned char in[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(ReadU32(in, 0), 67305985U);
    EXPECT_EQ(ReadU8(in, 2), 3U);
    EXPECT_EQ(ReadU16(in, 1), 0x0302U);
    EXPECT_EQ(ReadU64(in, 1), 0x0908070605040302ULL);
    unsigned char run[3] = {};
    ReadByteRun(in, 4, 3, run);
    EXPECT_EQ(run[0], 5);
    EXPECT_EQ(run[2], 7);

    unsigned char out[16] = {};
    WriteU16(out, 0, 4660);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    WriteU8(out, 2, 0xAB);
    WriteU32(out, 3, 0xDEADBEEF);
    WriteU64(out, 7, 0x0102030405060708ULL);
    EXPECT_EQ(ReadU8(out, 2), 0xAB);
    EXPECT_EQ(out[3], 0xEF);
    EXPECT_EQ(ReadU32(out, 3), 0xDEADBEEFU);
    EXPECT_EQ(out[7], 0x08);
    EXPECT_EQ(ReadU64(out, 7), 0x0102030405060708ULL);
    WriteByteRun(out, 1, 3, in);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[3], 3);
}

}  // namespace
}  // namespace orvane::pipe
