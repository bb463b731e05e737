/*
 * Exercises the tracepoint format parsers on small hand-written texts, from single lines up to
 * whole format files. Field tests build a line with a helper, split it into a key and value map,
 * and turn that map into a typed field, so a wrong result can come from either step. Whole-text
 * tests then check how lines combine: which key wins, which lines are skipped and which defaults
 * remain. Failures come in three kinds that the tests keep apart: assertion failures for broken
 * format rules, codec exceptions for texts without fields, and system errors for bad numbers.
 */
#include "data-source/ftrace/tracepoint.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "core/codec/codec_exception.h"

namespace corlith::ds::ftrace {
namespace {

using vt = tracepoint_value_type_t;

// Numbers are passed as text so that tests can supply malformed ones such as "0x8". No newline is
// appended, so callers that join several lines must add it themselves.
std::string field_line(const std::string& declaration, const std::string& offset, const std::string& size,
                       const std::string& is_signed = "1") {
    return "\tfield:" + declaration + ";\toffset:" + offset + ";\tsize:" + size + ";\tsigned:" + is_signed + ";";
}

tracepoint_field_t parse_line(const std::string& line) {
    return parse_field_declaration(split_format_line(line));
}

// Only assertion failures are caught; another exception type escapes and fails the calling test.
// The fallback text matches no expected message, so a missing failure shows up as a mismatch.
template <typename Function>
std::string assertion_text(Function&& function) {
    try {
        function();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "<no assertion failure>";
}

TEST(SplitFormatLine, SplitsTabSeparatedPairsAndKeepsTheFirstOfAKey) {
    // Covers several rules at once: a repeated key, spaces around a value, a doubled tab, a
    // doubled semicolon, a piece without a colon, and a colon inside a value, where the split
    // happens at the first one.
    const std::string line = "\tfield:int x;\tfield:long y;\toffset: 8 ;\t\tsize:4;;\tnovalue\tprint fmt: \"a:b\"";
    const format_line_map_t pairs = split_format_line(line);
    EXPECT_EQ(pairs.at("field"), "int x");
    EXPECT_EQ(pairs.at("offset"), "8");
    // One trailing ';' is dropped before trimming; a second one stays.
    EXPECT_EQ(pairs.at("size"), "4;");
    EXPECT_EQ(pairs.at("novalue"), "");
    EXPECT_EQ(pairs.at("print fmt"), "\"a:b\"");
    EXPECT_EQ(pairs.size(), 5U);
}

TEST(SplitFormatLine, TrimsControlAndHighBytesAsWhiteSpace) {
    // The input has no leading tab, and the bytes 0x01, 0x85 and 0xff as well as the carriage
    // returns must vanish from both key and value.
    const format_line_map_t pairs = split_format_line("\x01\x85name\r: \xff" "value\r");
    ASSERT_EQ(pairs.size(), 1U);
    EXPECT_EQ(pairs.begin()->first, "name");
    EXPECT_EQ(pairs.begin()->second, "value");
}

// One row of input and expected output. The size is the total written in the line, while unit_size
// is the expected width of one element; is_signed serves as both input and expectation.
struct declaration_case_t {
    std::string declaration;
    std::string size;
    vt value_type;
    std::uint32_t count;
    std::uint32_t unit_size;
    std::string declared_type;
    std::string name;
    bool is_signed = true;
};

TEST(ParseFieldDeclaration, ClassifiesDeclarations) {
    // A numeric length divides the total: "int arr[3]" with size 12 gives 3 units of 4. A length
    // that is not a number, as in "char c[N]" with size 7, leaves one unit of 7 bytes. "u8
    // triple[2]" with size 6 gives units of 3, a width with no integer type, so it is classed as
    // bytes.
    const declaration_case_t cases[] = {
        {"int x", "4", vt::integer, 1, 4, "int", "x"},
        {"int arr[3]", "12", vt::integer, 3, 4, "int", "arr"},
        {"unsigned short common_type", "2", vt::integer, 1, 2, "unsigned short", "common_type", false},
        {"char prev_comm[16]", "16", vt::character, 16, 1, "char", "prev_comm", false},
        {"bool flag", "1", vt::boolean, 1, 1, "bool", "flag"},
        {"bool flags[4]", "4", vt::boolean, 4, 1, "bool", "flags"},
        {"unsigned char c", "1", vt::integer, 1, 1, "unsigned char", "c", false},
        {"char c[0]", "0", vt::bytes, 1, 0, "char", "c"},
        {"char c[N]", "7", vt::bytes, 1, 7, "char", "c"},
        {"unsigned char data[TASK_COMM_LEN]", "16", vt::bytes, 1, 16, "unsigned char", "data", false},
        {"char data", "4080", vt::bytes, 1, 4080, "char", "data", false},
        {"u8 addr[6]", "6", vt::integer, 6, 1, "u8", "addr", false},
        {"u8 triple[2]", "6", vt::bytes, 2, 3, "u8", "triple", false},
        {"__data_loc char[] name", "4", vt::data_loc, 1, 4, "char", "name"},
        {"__data_loc u8[] buf", "4", vt::data_loc, 1, 4, "u8", "buf"},
        {"char buf[]", "0", vt::dynamic_array, 1, 0, "char", "buf"},
        // Kernels also write location fields without brackets.
        {"__data_loc cpumask_t cpumask", "4", vt::data_loc, 1, 4, "cpumask_t", "cpumask", false},
        {"single", "8", vt::integer, 1, 8, "single", "single"},
        {"int +x[+2]", "8", vt::integer, 2, 4, "int", "+x"},
    };
    for (const declaration_case_t& c : cases) {
        SCOPED_TRACE(c.declaration);
        // The offset is 8 in each row, which lets the last expectation of the loop use a constant.
        const tracepoint_field_t field = parse_line(field_line(c.declaration, "8", c.size, c.is_signed ? "1" : "0"));
        EXPECT_EQ(field.type.value_type, c.value_type);
        EXPECT_EQ(field.type.count, c.count);
        EXPECT_EQ(field.type.size, c.unit_size);
        EXPECT_EQ(field.type.is_signed, c.is_signed);
        EXPECT_EQ(field.declared_type, c.declared_type);
        EXPECT_EQ(field.name, c.name);
        EXPECT_EQ(field.offset, 8U);
    }
}

TEST(ParseFieldDeclaration, RejectsInconsistentDeclarations) {
    // 13 bytes cannot be split into 3 equal whole units, so the product check fails.
    EXPECT_EQ(assertion_text([] { (void)parse_line(field_line("int arr[3]", "0", "13")); }),
              "(unit_count * unit_size) == size");
    // A location field may have empty brackets or none, as the accepted cases above show, but not
    // a length, whether numeric or symbolic.
    EXPECT_EQ(assertion_text([] { (void)parse_line(field_line("__data_loc char[4] name", "0", "4")); }),
              "(!is_dataloc) || is_dynarray");
    EXPECT_EQ(assertion_text([] { (void)parse_line(field_line("__data_loc char[N] name", "0", "4")); }),
              "(!is_dataloc) || is_dynarray");
    // From here on each line lacks one of the four required keys, and the message has to name the
    // missing one.
    EXPECT_EQ(assertion_text([] { (void)parse_line("\tfield:int x;\toffset:8;\tsize:4;"); }),
              "Expected 'signed' in tracepoint format file");
    EXPECT_EQ(assertion_text([] { (void)parse_line("\toffset:8;\tsize:4;\tsigned:1;"); }),
              "Expected 'field' in tracepoint format file");
    EXPECT_EQ(assertion_text([] { (void)parse_line("\tfield:int x;\tsize:4;\tsigned:1;"); }),
              "Expected 'offset' in tracepoint format file");
    EXPECT_EQ(assertion_text([] { (void)parse_line("\tfield:int x;\toffset:8;\tsigned:1;"); }),
              "Expected 'size' in tracepoint format file");
}

TEST(ParseFieldDeclaration, NumbersThatAreNotDecimalFailInTheIntegerParser) {
    try {
        (void)parse_line(field_line("int x", "0x8", "4"));
        FAIL() << "no failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
        // Position 0 means that the message starts with the offending text, so a log shows which
        // number was bad.
        EXPECT_EQ(std::string(error.what()).find("0x8"), 0U);
    }
    // 4294967296 is 2 to the power 32, one more than a 32-bit size can hold, so it must be refused
    // and not wrapped to 0.
    EXPECT_THROW((void)parse_line(field_line("int x", "8", "4294967296")), std::system_error);
}

// Beyond a normal file, this text holds blank lines between fields, a second ID line near the end,
// and an extra tab-separated pair after the print format.
const char sched_switch_format[] =
    "name: sched_switch\n"
    "ID: 316\n"
    "format:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
    "\n"
    "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\n\n"
    "ID: 317\n"
    "print fmt: \"prev_comm=%s prev_pid=%d\", REC->prev_comm, REC->prev_pid\tignored: x\n";

TEST(ParseTracepointFormat, ReadsHeaderLinesAndFieldsInFileOrder) {
    const tracepoint_format_t format = parse_tracepoint_format(sched_switch_format);
    EXPECT_EQ(format.name, "sched_switch");
    // The file states 316 first and 317 later; the later line overwrites the earlier one.
    EXPECT_EQ(format.id, 317U);
    // The value ends at the tab, so the "ignored" pair is not part of it, while the quotes and the
    // arguments after them are kept.
    EXPECT_EQ(format.print_fmt, "\"prev_comm=%s prev_pid=%d\", REC->prev_comm, REC->prev_pid");
    ASSERT_EQ(format.fields.size(), 4U);
    EXPECT_EQ(format.fields[0].name, "common_type");
    EXPECT_EQ(format.fields[2].name, "prev_comm");
    EXPECT_EQ(format.fields[3].offset, 24U);
    ASSERT_NE(find_tracepoint_field(format, "prev_pid"), nullptr);
    EXPECT_EQ(find_tracepoint_field(format, "prev_pid")->type.size, 4U);
    // A prefix of an existing name must not match; the lookup compares whole names.
    EXPECT_EQ(find_tracepoint_field(format, "prev_pi"), nullptr);
    EXPECT_EQ(short_name(format), "sched_switch");
}

TEST(ParseTracepointFormat, ATextWithoutFieldLinesIsAnInvalidFormat) {
    const std::string text = "name: foo\nID: 12\nprint fmt: \"x\"\n";
    try {
        (void)parse_tracepoint_format(text);
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_tracepoint_format);
        // The message begins with the complete input text, so changing its wording or order breaks
        // this comparison.
        EXPECT_EQ(std::string(error.what()), text + ": Invalid tracepoint format");
    }
    EXPECT_THROW((void)parse_tracepoint_format(""), codec_exception_t);
}

TEST(ParseTracepointFormat, OnlyTheFirstKnownKeyOfALineApplies) {
    // "ID" is looked up before "name": the name on the same line is ignored.
    const tracepoint_format_t format =
        parse_tracepoint_format("name: first\nID: 5\tname: second\n" + field_line("int x", "0", "4") + "\n");
    // The second line sets the ID to 5 and is then finished, so the name from the first line
    // survives.
    EXPECT_EQ(format.id, 5U);
    EXPECT_EQ(format.name, "first");
}

TEST(ParseTracepointFormat, ABadIdFailsInTheSixtyFourBitParser) {
    // The digits before the letter are not accepted as 12; the whole value has to be a number.
    EXPECT_THROW((void)parse_tracepoint_format("ID: 12a\n" + field_line("int x", "0", "4")), std::system_error);
}

TEST(ShortName, CutsAtTheLastSlash) {
    tracepoint_format_t format;
    format.name = "sched/sched_switch";
    EXPECT_EQ(short_name(format), "sched_switch");
    format.name = "a/b/c";
    EXPECT_EQ(short_name(format), "c");
    format.name = "sched_switch";
    EXPECT_EQ(short_name(format), "sched_switch");
    // Nothing follows the last slash here, and an empty short name is an assertion failure, not a
    // valid result.
    format.name = "sched/";
    EXPECT_EQ(assertion_text([&] { (void)short_name(format); }), "Unexpected tracepoint format name");
}

// The commit and overwrite fields share offset 8, so fields may overlap. The space after "field:"
// has to be trimmed before the declaration is read.
const char kernel_header_page[] =
    "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
    "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";

TEST(ParseHeaderPageFormat, ReadsTheKernelPageHeader) {
    // Lines without a field, before or after the real ones, are skipped as long as at least one
    // field line is present.
    const std::vector<tracepoint_field_t> fields =
        parse_header_page_format(std::string("# page header\n") + kernel_header_page + "not a field line\n");
    ASSERT_EQ(fields.size(), 4U);
    EXPECT_EQ(fields[0].name, "timestamp");
    EXPECT_EQ(fields[0].type, (tracepoint_field_type_t{vt::integer, 1, 8, false}));
    EXPECT_EQ(fields[1].name, "commit");
    EXPECT_EQ(fields[1].type, (tracepoint_field_type_t{vt::integer, 1, 8, true}));
    EXPECT_EQ(fields[2].name, "overwrite");
    // The declared type is int but the size is 1, so the unit width follows the stated size and
    // not the C type name.
    EXPECT_EQ(fields[2].type, (tracepoint_field_type_t{vt::integer, 1, 1, true}));
    EXPECT_EQ(fields[3].name, "data");
    EXPECT_EQ(fields[3].type, (tracepoint_field_type_t{vt::bytes, 1, 4080, false}));
    EXPECT_EQ(fields[3].offset, 16U);
}

// Kernels differ in how they declare the page's overwrite flag: "int" with
// signed:1, or "char" with either signedness. A one-byte unit named exactly
// "char" is text whatever its signedness, which is kept as stated; any other
// one-byte name is an integer of the stated signedness.
TEST(ParseHeaderPageFormat, TheOverwriteFlagFollowsItsDeclaredTypeAndSignedness) {
    struct flag_case_t {
        std::string declaration;
        std::string is_signed;
        tracepoint_field_type_t type;
    };
    const flag_case_t cases[] = {
        {"char overwrite", "0", {vt::character, 1, 1, false}},
        {"char overwrite", "1", {vt::character, 1, 1, true}},
        {"int overwrite", "1", {vt::integer, 1, 1, true}},
        {"int overwrite", "0", {vt::integer, 1, 1, false}},
        {"unsigned char overwrite", "0", {vt::integer, 1, 1, false}},
        {"signed char overwrite", "1", {vt::integer, 1, 1, true}},
        {"bool overwrite", "0", {vt::boolean, 1, 1, false}},
    };
    for (const flag_case_t& c : cases) {
        SCOPED_TRACE(c.declaration + " signed:" + c.is_signed);
        // The flag line sits between fixed neighbours, so the checks also show that its variants
        // leave the data field after it unchanged.
        const std::string text = "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                                 "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
                                 "\tfield: " + c.declaration + ";\toffset:8;\tsize:1;\tsigned:" + c.is_signed + ";\n"
                                 "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";
        const std::vector<tracepoint_field_t> fields = parse_header_page_format(text);
        ASSERT_EQ(fields.size(), 4U);
        EXPECT_EQ(fields[2].name, "overwrite");
        EXPECT_EQ(fields[2].offset, 8U);
        EXPECT_EQ(fields[2].type, c.type);
        // This char field has a unit of 4080 bytes, not one, so it stays raw bytes even though its
        // type name is "char".
        EXPECT_EQ(fields[3].type, (tracepoint_field_type_t{vt::bytes, 1, 4080, false}));
    }
}

TEST(ParseHeaderPageFormat, ATextWithoutFieldLinesIsAnInvalidFormat) {
    try {
        (void)parse_header_page_format("nothing here\n");
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_tracepoint_format);
    }
}

// Two value shapes occur: a width such as "5 bits" and a code such as "type == 29". The last line
// has no colon and must not disturb the result.
const char kernel_header_event[] =
    "# compressed entry header\n"
    "\ttype_len    :    5 bits\n"
    "\ttime_delta  :   27 bits\n"
    "\tarray       :   32 bits\n"
    "\n"
    "\tpadding     : type == 29\n"
    "\ttime_extend : type == 30\n"
    "\ttime_stamp : type == 31\n"
    "\tdata max type_len  == 28\n";

TEST(ParseHeaderEventFormat, ReadsTheKernelText) {
    // The expected values are in the order of the text: three bit widths, then the codes for
    // padding, time_extend and time_stamp.
    EXPECT_EQ(parse_header_event_format(kernel_header_event), (header_event_format_t{5, 27, 32, 29, 30, 31}));
}

TEST(ParseHeaderEventFormat, DefaultsAndLaterLinesWin) {
    // Without any input the widths stay 0, while the three type codes already hold 29, 30 and 31.
    EXPECT_EQ(parse_header_event_format(""), (header_event_format_t{0, 0, 0, 29, 30, 31}));
    // The second type_len line replaces 4 with 6, and it also shows that the word "bits" is
    // optional.
    EXPECT_EQ(parse_header_event_format("\ttype_len: 4 bits\n\ttype_len: 6\n\tpadding: type == 7\n"),
              (header_event_format_t{6, 0, 0, 7, 30, 31}));
}

TEST(ParseHeaderEventFormat, RejectsTwoPairsOnALineAndBadTypeCodes) {
    // At most one pair per line is allowed in this text, unlike the format files, where a line
    // carries several.
    EXPECT_EQ(assertion_text([] { (void)parse_header_event_format("\ttype_len: 5 bits\tarray: 32 bits\n"); }),
              "field_map.size() < 2");
    EXPECT_EQ(assertion_text([] { (void)parse_header_event_format("\tpadding: type==29\n"); }),
              "invalid header_event type code");
}

TEST(ParseBitWidth, ReadsTheNumberBeforeBits) {
    EXPECT_EQ(parse_bit_width("5"), 5U);
    EXPECT_EQ(parse_bit_width("5bits"), 5U);
    EXPECT_EQ(parse_bit_width("27 bits"), 27U);
    EXPECT_EQ(parse_bit_width("123"), 123U);
    // With no leading digits the number parser itself fails, which gives a system error and not an
    // assertion failure.
    EXPECT_THROW((void)parse_bit_width("bits"), std::system_error);
    EXPECT_THROW((void)parse_bit_width("x bits"), std::system_error);
    EXPECT_THROW((void)parse_bit_width(""), std::system_error);
}

TEST(ParseTypeCode, NeedsTheSpacedForm) {
    EXPECT_EQ(parse_type_code("type == 29"), 29U);
    EXPECT_EQ(assertion_text([] { (void)parse_type_code("type =="); }), "invalid header_event type code");
    EXPECT_EQ(assertion_text([] { (void)parse_type_code("tipe == 29"); }), "invalid header_event type code");
    // With the trailing space the prefix is complete, so the failure moves on to the number
    // parser. Without that space, as in "type ==" above, the prefix check fails first.
    EXPECT_THROW((void)parse_type_code("type == "), std::system_error);
    EXPECT_THROW((void)parse_type_code("type == 2x"), std::system_error);
}

}  // namespace
}  // namespace corlith::ds::ftrace
