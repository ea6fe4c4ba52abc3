// XML documents: no DTD or external entity is ever read, errors carry the
// parser's message, nodes keep their document alive.
#include "platform/xml/XmlDocument.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/os/TempDir.h"

namespace {

using namespace platform::xml;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

// Loads XML from text and from files, then checks what the nodes hold and how failures are
// reported. Documents come from the two TXmlDocument load functions, nodes are found by XPath from
// a starting node, and failures arrive as EXmlError. The first test builds a document with a real
// external DTD and entity on disk, so that reading either would leave a visible trace.
TEST(TXmlDocumentTest, LocalDtdAndExternalEntityAreNotRead) {
  const String dir = platform::os::CreateUniqueTempDir(u"xml");
  const std::string d = StringToUtf8(dir);
  // The unnamed stream closes at the end of the statement, so the content is on disk before
  // parsing starts.
  std::ofstream(d + "secret.txt") << "SECRET";
  // If the DTD were loaded, its default attribute would appear on <a>.
  std::ofstream(d + "outer.dtd") << "<!ATTLIST a leaked CDATA \"DTD\">";
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE a SYSTEM \"file://" + d + "outer.dtd\" [\n"
      "  <!ENTITY ext SYSTEM \"file://" + d + "secret.txt\">\n"
      "]>\n"
      "<a><b>&ext;</b><c>plain</c></a>";
  std::ofstream(d + "doc.xml") << xml;
  // Both ways of loading must behave alike, hence the same checks for each.
  for (const IXmlDocument& doc : {TXmlDocument::LoadFromXml(xml), TXmlDocument::LoadFromFile(dir + u"doc.xml")}) {
    const IXmlNode root = doc->DocumentElement();
    // The document must still load; the entity is left out, not treated as an error.
    ASSERT_TRUE(root);
    EXPECT_EQ(root->NodeName(), u"a");
    EXPECT_EQ(root->Text().find(u"SECRET"), String::npos);
    EXPECT_TRUE(root->SelectNodes(u"@leaked").empty());
    EXPECT_EQ(root->SelectNodes(u"c").at(0)->Text(), u"plain");
  }
  platform::os::DeleteTree(dir);
}

TEST(TXmlDocumentTest, AFileThatCannotBeOpenedIsToldInGerman) {
  struct TCase {
    const char16_t* Name;
    const char16_t* Message;
  };
  // The German sentence depends on the cause, an empty name or a missing file; the parser's own
  // message follows in brackets.
  for (const TCase& c : {TCase{u"", u"Es ist keine Datei angegeben. (Cannot open file \"\".)"},
                         TCase{u"/nonexistent/x.xml", u"Die Datei \"/nonexistent/x.xml\" ist nicht vorhanden. "
                                                      u"(Cannot open file \"/nonexistent/x.xml\".)"}}) {
    try {
      TXmlDocument::LoadFromFile(c.Name);
      ADD_FAILURE() << StringToUtf8(c.Name);
    } catch (const EXmlError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(TXmlDocumentTest, BadInputRaisesWithTheParserMessage) {
  // In turn: no content, an element left open, a wrong end tag, and text without a root element.
  const char* bad[] = {"", "<a>", "<a></b>", "text"};
  for (const char* text : bad) EXPECT_THROW(TXmlDocument::LoadFromXml(text), EXmlError) << text;
  EXPECT_THROW(TXmlDocument::LoadFromFile(u"/nonexistent/x.xml"), EXmlError);
  try {
    TXmlDocument::LoadFromXml("<a></b>");
  } catch (const EXmlError& e) {
    EXPECT_FALSE(e.Message().empty());
  }
}

TEST(TXmlDocumentTest, XPathRelativeToNodeAndErrors) {
  // Declared outside the block so that it outlives the document variable.
  IXmlNode item;
  {
    const IXmlDocument doc = TXmlDocument::LoadFromXml("<r><x><y>1</y><y>2</y></x><y>3</y></r>");
    const IXmlNode x = doc->DocumentElement()->SelectNodes(u"x").at(0);
    const IXmlNodeList ys = x->SelectNodes(u"y");
    ASSERT_EQ(ys.size(), 2u);
    EXPECT_EQ(ys[1]->Text(), u"2");
    // A path starting with // searches from the document's root, so it also finds the y outside x:
    // three, not two.
    EXPECT_EQ(x->SelectNodes(u"//y").size(), 3u);
    EXPECT_TRUE(x->SelectNodes(u"count(y)").empty());  // not a node set
    // A malformed expression raises, unlike the valid one above that merely yields no nodes.
    EXPECT_THROW(x->SelectNodes(u"y[["), EXmlError);
    item = ys[0];
  }
  EXPECT_EQ(item->Text(), u"1");  // the node keeps its document
}

}  // namespace
