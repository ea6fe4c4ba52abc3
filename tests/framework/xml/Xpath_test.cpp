// XPath selection through the framework's class functions.
#include "framework/xml/Xpath.h"

#include <gtest/gtest.h>

namespace {

using framework::TXPath;
using platform::xml::IXmlNode;
using platform::xml::TXmlDocument;

TEST(TXPathTest, SelectionFromNodeAndDocument) {
  const auto doc = TXmlDocument::LoadFromXml(
      "<config><folder id=\"shared\"><standard>%APPDATA%</standard></folder>"
      "<folder id=\"private\"><standard>/p</standard></folder></config>");
  const IXmlNode root = doc->DocumentElement();
  // A path that begins with a slash starts at the document, whichever node is passed, so both
  // calls must reach the same underlying node; comparing the handles shows that.
  const IXmlNode byDoc = TXPath::SelectNode(doc, u"/config/folder[@id='private']");
  const IXmlNode byRoot = TXPath::SelectNode(root, u"/config/folder[@id='private']");
  ASSERT_TRUE(byDoc && byRoot);
  EXPECT_EQ(byDoc->Handle(), byRoot->Handle());
  EXPECT_EQ(TXPath::SelectNodeText(byDoc, u"standard"), u"/p");
  EXPECT_EQ(TXPath::SelectNodes(doc, u"folder").size(), 2u);  // relative to the document element
  // Finding nothing is no error: the text is empty and the node null, and an empty starting node
  // likewise gives null, an empty list or empty text. The unclosed predicate in the last line
  // raises instead.
  EXPECT_EQ(TXPath::SelectNodeText(root, u"folder/missing"), u"");
  EXPECT_EQ(TXPath::SelectNode(root, u"nothing"), nullptr);
  EXPECT_EQ(TXPath::SelectNode(IXmlNode(), u"folder"), nullptr);
  EXPECT_TRUE(TXPath::SelectNodes(IXmlNode(), u"folder").empty());
  EXPECT_EQ(TXPath::SelectNodeText(IXmlNode(), u"folder"), u"");
  EXPECT_THROW(TXPath::SelectNode(root, u"folder[@id="), platform::xml::EXmlError);
}

}  // namespace
