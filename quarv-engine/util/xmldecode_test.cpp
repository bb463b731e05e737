#include "quarv-engine/util/xmldecode.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(DecodeXMLTest, IdentityRecordFromRootAttributes) {
  auto rec = DecodeXML<XMLIdentity>(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n<state version=\"20260924\" name=\"Capture &amp; more\" edition=\"pro\" created=\"1700000000\" "
      "stop_time=\"12\"><child version=\"other\"/></state>");
  ASSERT_TRUE(rec.ok()) << rec.error()->Text();
  EXPECT_EQ(rec->Version, "20260924");
  EXPECT_EQ(rec->Name, "Capture & more");
  EXPECT_EQ(rec->Edition, "pro");
  EXPECT_EQ(rec->Created, "1700000000");
}

TEST(DecodeXMLTest, AbsentAttributesKeepZeroValues) {
  auto rec = DecodeXML<XMLIdentity>(R"(<package name="p" edition=""/>)");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Name, "p");
  EXPECT_EQ(rec->Version, "");
  EXPECT_EQ(rec->Edition, "");
  EXPECT_EQ(rec->Created, "");
}

TEST(DecodeXMLTest, MalformedDocumentsFail) {
  for (const char* doc : {"", "<state version=\"1\">", "<state version=1/>", "not xml", "<a></b>"}) {
    auto rec = DecodeXML<XMLIdentity>(doc);
    ASSERT_FALSE(rec.ok()) << doc;
    EXPECT_NE(rec.error()->Text().find("XML syntax error"), std::string::npos) << rec.error()->Text();
  }
}

TEST(ParseXMLDocumentTest, KeepsElementsAttributesAndText) {
  auto root = ParseXMLDocument(R"(<r a="1" b="2">hi<c x="y">t</c><c/></r>)");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Name, "r");
  ASSERT_EQ(root->Attributes.size(), 2u);
  EXPECT_EQ(*root->Attribute("b"), "2");
  EXPECT_EQ(root->Attribute("z"), nullptr);
  EXPECT_EQ(root->Text, "hi");
  ASSERT_EQ(root->Children.size(), 2u);
  EXPECT_EQ(root->Children[0].Text, "t");
  EXPECT_EQ(*root->Children[0].Attribute("x"), "y");
}

}  // namespace
}  // namespace lumetra::util
