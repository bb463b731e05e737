/*
 * Drives the readers and writers of inlines.xml and sources.xml, first with literal XML and then
 * in a round trip through files the writers produced. Malformed input and write failures are
 * expected to arrive as codec exceptions, while a repeated uid is expected to trip an assertion,
 * so the two kinds are captured by different helpers. Each test works in its own scratch directory
 * and rewrites one path there, so a step sees only the file written just before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "analysis/images/inline_source_stores.h"
#include "core/codec/codec_exception.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using ::testing::HasSubstr;

// Runs f and turns an expected codec exception into its message so that callers can match on the
// text. An exception of another type is not caught here and fails the calling test.
std::string codec_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const codec_exception_t& e) {
        // A non-fatal check, because ASSERT macros cannot be used in a function that returns a
        // value; the message is still returned when the code differs.
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_db_metadata_file);
        return e.what();
    }
    return "";
}

TEST(inline_source_stores, read_inlines) {
    test::scratch_t scratch;
    const auto path = scratch.path() / "inlines.xml";
    test::write_text(path, "<?xml version=\"1.0\"?><inlines version=\"1\"><inline uid=\"0x1f\" name=\"a\"/>"
                           "<other/><inline uid=\"2\" name=\"_Z1bv\" unmangled_name=\"b()\"/></inlines>");
    const auto inlines = read_inlines_xml(path);
    // Three children are in the file but two are counted: the unknown element other is skipped.
    // The fatal check comes first because at() would throw on a missing uid.
    ASSERT_EQ(inlines.size(), 2U);
    // The uid 0x1f is read as hexadecimal, 1 * 16 + 15 = 31, while the plain 2 is read as decimal.
    EXPECT_EQ(inlines.at(31).name, "a");
    EXPECT_EQ(inlines.at(31).unmangled_name, "");
    EXPECT_EQ(inlines.at(2).unmangled_name, "b()");

    // A missing version is refused with the same text as a wrong one, and a uid of 0 with the same
    // text as a missing uid.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"<inlines version=\"2\"/>", "invalid version in inlines.xml"},
        {"<inlines/>", "invalid version in inlines.xml"},
        {"<other/>", "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline uid=\"0\" name=\"a\"/></inlines>", "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline name=\"a\"/></inlines>", "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline uid=\"1\"/></inlines>", "failed to parse inlines.xml"},
        {"<inlines", "could not be read, xml result: "},
    };
    for (const auto& [xml, failure] : bad) {
        SCOPED_TRACE(xml);
        test::write_text(path, xml);
        EXPECT_THAT(codec_text([&] { (void)read_inlines_xml(path); }), HasSubstr(failure));
    }
    // Both elements are well formed on their own; only the second use of uid 1 breaks the table,
    // which is why the assertion helper is used here.
    test::write_text(path, "<inlines version=\"1\"><inline uid=\"1\" name=\"a\"/><inline uid=\"1\" name=\"b\"/>"
                           "</inlines>");
    EXPECT_THAT(test::assertion_text([&] { (void)read_inlines_xml(path); }), HasSubstr("inserted"));
    EXPECT_THAT(codec_text([&] { (void)read_inlines_xml(scratch.path() / "missing.xml"); }),
                HasSubstr("missing.xml\" could not be read, xml result: 4"));
}

TEST(inline_source_stores, read_sources) {
    test::scratch_t scratch;
    const auto path = scratch.path() / "sources.xml";
    // The root's own path becomes entry 0, so one child gives two entries. Version 7 is accepted
    // here, unlike in inlines.xml, and modified is signed.
    test::write_text(path, "<sources version=\"7\" path=\"/img/a.out\" modified=\"-5\"><source path=\"x.c\" "
                           "uid=\"3\"/></sources>");
    const auto sources = read_sources_xml(path);
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_EQ(sources.at(0).path, "/img/a.out");
    EXPECT_EQ(sources.at(0).modified, -5);
    EXPECT_EQ(sources.at(3).path, "x.c");
    EXPECT_EQ(sources.at(3).modified, 0);

    // A child with uid 0 is refused because that key belongs to the root element.
    for (const std::string xml : {"<sources path=\"\"/>", "<sources/>",
                                  "<sources path=\"/a\"><source uid=\"3\"/></sources>",
                                  "<sources path=\"/a\"><source path=\"x\" uid=\"0\"/></sources>"}) {
        SCOPED_TRACE(xml);
        test::write_text(path, xml);
        EXPECT_THAT(codec_text([&] { (void)read_sources_xml(path); }), HasSubstr("failed to parse sources.xml"));
    }
    test::write_text(path, "<sources path=\"/a\"><source path=\"x\" uid=\"1\"/><source path=\"y\" uid=\"1\"/>"
                           "</sources>");
    EXPECT_THAT(test::assertion_text([&] { (void)read_sources_xml(path); }), HasSubstr("inserted"));
}

TEST(inline_source_stores, written_files_read_back) {
    test::scratch_t scratch;
    // The three entries cover different names, equal names, and characters that XML must escape.
    const inlined_subroutines_t inlines = {{7, {"_Z1fv", "f()"}},
                                           {9, {"same", "same"}},
                                           {11, {"a \"quoted\" & <odd> name", ""}}};
    write_inlines_xml(inlines, scratch.path());
    const std::string text = [&] {
        std::ifstream in(scratch.path() / "inlines.xml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><inlines version=\"1\">", 0), 0U) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto back = read_inlines_xml(scratch.path() / "inlines.xml");
    ASSERT_EQ(back.size(), 3U);
    EXPECT_EQ(back.at(7).unmangled_name, "f()");
    EXPECT_EQ(back.at(9).unmangled_name, "");  // equal names are written once
    EXPECT_EQ(back.at(11).name, "a \"quoted\" & <odd> name");

    // An empty table writes a root without children.
    write_inlines_xml({}, scratch.path());
    EXPECT_TRUE(read_inlines_xml(scratch.path() / "inlines.xml").empty());

    const auto described = scratch.path() / "libx.so";
    // The temporary stream is destroyed at the end of the statement, so the file exists and is
    // closed before its path is resolved below.
    std::ofstream(described) << "elf";
    write_sources_xml({{"/src/a.c", 3}, {"b.c", 4}}, scratch.path(), described, "inner.so");
    const auto sources = read_sources_xml(scratch.path() / "sources.xml");
    // Two table entries plus the root entry make three.
    ASSERT_EQ(sources.size(), 3U);
    // The inner name is appended as a further path component to the resolved path, so the
    // expectation must resolve links in the scratch path as well.
    EXPECT_EQ(sources.at(0).path, (std::filesystem::canonical(described) / "inner.so").string());
    EXPECT_GT(sources.at(0).modified, 1600000000);
    EXPECT_EQ(sources.at(3).path, "/src/a.c");
    EXPECT_EQ(sources.at(4).modified, 0);
}

TEST(inline_source_stores, writer_failures) {
    test::scratch_t scratch;
    EXPECT_THAT(codec_text([&] { write_sources_xml({}, scratch.path(), scratch.path() / "gone.so", ""); }),
                ::testing::StartsWith((scratch.path() / "gone.so").string() + " does not exist, cannot write sources.xml."));
    // The check of the described file comes before any output is created.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "sources.xml"));
    // The writer does not create the target directory; the failure surfaces as a codec exception.
    EXPECT_THAT(codec_text([&] { write_inlines_xml({{1, {"f", ""}}}, scratch.path() / "missing-dir"); }),
                HasSubstr("inlines.xml\" could not be written, xml result: 4"));
    // A link at the file's place is refused and its target left alone.
    std::ofstream(scratch.path() / "victim") << "keep";
    std::filesystem::create_symlink(scratch.path() / "victim", scratch.path() / "inlines.xml");
    EXPECT_THAT(codec_text([&] { write_inlines_xml({{1, {"f", ""}}}, scratch.path()); }),
                HasSubstr("could not be written"));
    // Had the writer followed the link, the XML would have replaced this text.
    std::ifstream in(scratch.path() / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
}  // namespace corlith::analysis::images
