/*
 * Tests the XML reader twice, by calling parseXML directly and by running scripts that load it
 * with require. The direct tests compare the printed tree or the error text, and the fixture for
 * scripts compares JSON or the message of the caught exception. Nested and Flat build documents of
 * an exact depth and element count, so that both sides of each limit can be tried.
 */
#include "quarv-engine/scriptutils/xml.h"

#include <gtest/gtest.h>

namespace lumetra::scriptutils {
namespace {

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// The root counts as one element, so the loop starts at 1: Flat(3) is "<r><c/><c/></r>".
std::string Flat(int elements) {
  std::string s = "<r>";
  for (int i = 1; i < elements; ++i) s += "<c/>";
  return s + "</r>";
}

TEST(ParseXML, BuildsNodesAndDropsText) {
  // The declaration, the comment, the CDATA section and the trailing newline must leave no trace,
  // while the entity in the attribute is decoded to a plain ampersand. Fields are expected in key
  // order because ValueMap is sorted.
  auto r = parseXML("<?xml version=\"1.0\"?><!-- c --><root a=\"1\">text<one x=\"&amp;\"/> more <two/><![CDATA[x]]></root>\n");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(FormatValue(*r), "map[attributes:map[a:1] children:[map[attributes:map[x:&] children:[] name:one] "
                             "map[attributes:map[] children:[] name:two]] name:root]");
}

TEST(ParseXML, Refusals) {
  struct Case {
    std::string doc;
    const char* want;
  };
  // Each level repeats the one before ten times, so lol3 would expand to a hundred copies of lol.
  // The expected error shows that the document type declaration is refused first.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>";
  const Case cases[] = {
      {"<a/><b/>", "multiple XML roots"},
      {"x<r/>", "text outside XML root"},
      {"<?xml version=\"1.0\"?> x <r/>", "text outside XML root"},
      {"<!-- c --><a/><!-- d --><b/>", "multiple XML roots"},
      {"<r/>tail", "text outside XML root"},
      {"<r>", "incomplete XML document"},
      {"", "incomplete XML document"},
      {"<r a=\"1\" a=\"2\"/>", "duplicate XML attribute \"a\""},
      {"<!DOCTYPE r><r/>", "XML directives are not supported"},
      {laughs, "XML directives are not supported"},
      {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", "XML directives are not supported"},
      {"<r xmlns=\"u\"/>", "XML namespaces are not supported"},
      {"<p:r/>", "XML namespaces are not supported"},
      {"<r p:a=\"1\"/>", "XML namespaces are not supported"},
      {"<r xmlns:p=\"u\"/>", "XML namespaces are not supported"},
      {Nested(65), "XML structure exceeds limits"},
      {Flat(100001), "XML structure exceeds limits"},
      {std::string(kMaxXMLBytes + 1, ' '), "XML exceeds 8 MiB"},
      {"<r>&unknown;</r>", "XML syntax error on line 1: undefined entity"},
      {"<r></s>", "XML syntax error on line 1: mismatched tag"},
  };
  for (const auto& c : cases) {
    auto r = parseXML(c.doc);
    // The document is cut to 80 characters in the failure message because some cases are megabytes
    // long.
    EXPECT_EQ(errors::TextOf(r.error()), c.want) << c.doc.substr(0, 80);
  }
  // The largest accepted sizes, one below the refused cases above, which pins both limits as
  // inclusive.
  EXPECT_TRUE(parseXML(Nested(64)).ok());
  EXPECT_TRUE(parseXML(Flat(100000)).ok());
}

class XMLModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module has to be registered before Enable is called for the interpreter that will load
    // it.
    RegisterXML(registry_);
    ASSERT_EQ(registry_.Enable(interp_), nullptr);
  }
  // Returns the text of the script's last value. EXPECT is used because ASSERT can't return from a
  // function with a result, so a failed run yields an empty string.
  std::string Run(std::string_view src) {
    auto r = interp_.RunScript(src, "/opt/tools/xml.js");
    EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
    return r.ok() ? r->ToText() : "";
  }
  ModuleRegistry registry_;
  Interpreter interp_;
};

TEST_F(XMLModule, ScriptsParseThroughRequire) {
  // Declares xml and tryParse for the later Run calls, which work because they share the fixture's
  // interpreter and its global scope.
  Run("const xml = require('lumetra/xml');"
      "function tryParse(doc) { try { return JSON.stringify(xml.parse(doc)); } catch (e) { return e.message; } }");
  EXPECT_EQ(Run("tryParse('<root>a<one k=\"v\"/>b<two/>c</root>')"),
            R"({"attributes":{},"children":[{"attributes":{"k":"v"},"children":[],"name":"one"},)"
            R"({"attributes":{},"children":[],"name":"two"}],"name":"root"})");
  // Requiring the module again must give the same exports object, not a fresh one.
  EXPECT_EQ(Run("require('lumetra/xml') === xml"), "true");
  struct Case {
    const char* doc;
    const char* want;
  };
  // The documents are JavaScript expressions, not plain text, so the large ones are built in the
  // script with repeat.
  const Case cases[] = {
      {"'<a/><b/>'", "multiple XML roots"},
      {"'x<r/>'", "text outside XML root"},
      {"'<r>'", "incomplete XML document"},
      {"'<r a=\"1\" a=\"2\"/>'", "duplicate XML attribute \"a\""},
      {"'<e>'.repeat(65) + '</e>'.repeat(65)", "XML structure exceeds limits"},
      {"'<!DOCTYPE r><r/>'", "XML directives are not supported"},
      {"'<p:r/>'", "XML namespaces are not supported"},
      {"' '.repeat(8 * 1024 * 1024 + 1)", "XML exceeds 8 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(std::string("tryParse(") + c.doc + ")"), c.want) << c.doc;
  EXPECT_EQ(Run("try { require('lumetra/none') } catch (e) { e.message }"), "Cannot find module 'lumetra/none'");
}

}  // namespace
}  // namespace lumetra::scriptutils
