// XML data packets: the layout byte for byte against a golden file, the
// closing lines of an empty packet, and escaping that keeps the packet
// well-formed for an XML parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/client/external/XmlTable.h"
#include "platform/xml/XmlDocument.h"
#include "tests/engine/client/external/ExternalTestFiles.h"

using namespace engine;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using qvl_test::ReadBytes;
using qvl_test::TTempFolder;

namespace {

// Holds a column's definition together with the text WritePacket stores in it.
struct TColumn {
  String Name;
  int16_t Type;
  int32_t Width;
  String Value;
};

// Writes the same values into each of the rows. Columns and comment are set before Open, which
// checks the names; Close completes the packet, so the file can be parsed or compared only after
// it.
void WritePacket(const String& file, const std::vector<TColumn>& columns, int rows,
                 const String& comment = String()) {
  TXmlTable t;
  t.SetTableName(file);
  t.SetWriting(true);
  t.SetComment(comment);
  for (const TColumn& c : columns) t.AddColumn(c.Name, c.Type, c.Width);
  t.Open();
  for (int r = 0; r < rows; ++r) {
    t.Append();
    for (size_t i = 0; i < columns.size(); ++i)
      t.SetFieldString(static_cast<int32_t>(i), columns[i].Value);
    t.Post();
  }
  t.Close();
}

// One column of every engine type the packet knows, and a GUID column that
// it leaves out.
const std::vector<TColumn> kEveryType{
    {u"Größe", 1, 20, u"Zoll \"groß\""},
    {u"Small", 2, 0, u"-12"},
    {u"Amount", 3, 0, u"3,25"},
    {u"Tiny", 4, 0, u"7"},
    {u"Flag", 5, 0, u"True"},
    {u"Day", 6, 0, u"24.12.2023"},
    {u"Notes", 7, 0, u"R&D <x>"},
    {u"Kind", 8, 0, u"Blau"},
    {u"Id", 9, 0, u"42"},
    {u"Ref", 10, 0, u"5"},
    {u"Data", 11, 0, u"00FF"},
    {u"Rel", 12, 0, u"x"},
    {u"At", 13, 0, u"13:45"},
    {u"Count", 16, 0, u"100000"},
    {u"Stamp", 17, 0, u"24.12.2023 13:45:10.123"},
    {u"Wide", 18, 30, u"Ωmega"},
    {u"WideNotes", 19, 0, u"line"},
    {u"Big", 20, 0, u"9000000000"},
    {u"Key", 21, 38, u"{00000000-0000-0000-0000-000000000000}"},
    {u"EmptyDay", 6, 0, u""},
};

TEST(XmlTable, EveryTypeMatchesTheGoldenPacket) {
  TTempFolder dir;
  const String file = dir.Path("packet");
  // The file name has no extension, and the table adds .xml, which is why the comparison below
  // appends it.
  WritePacket(file, kEveryType, 1, u"Export März");
  EXPECT_EQ(ReadBytes(file + u".xml"),
            ReadBytes(platform::rtl::Utf8ToString(QVL_FIXTURES_DIR "/external/every_type.xml")));
}

TEST(XmlTable, EmptyPacketIsClosed) {
  TTempFolder dir;
  const String file = dir.Path("empty.xml");
  // No row is posted, yet ROWDATA must be both opened and closed, so these lines cannot depend on
  // a first Post.
  WritePacket(file, {{u"A", 16, 0, u""}}, 0);
  EXPECT_EQ(ReadBytes(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<DATAPACKET Version=\"2.0\">\r\n"
            "  <METADATA>\r\n"
            "    <FIELDS>\r\n"
            "      <FIELD attrname=\"A\" fieldtype=\"i4\" />\r\n"
            "    </FIELDS>\r\n"
            "  </METADATA>\r\n"
            "  <ROWDATA>\r\n"
            "  </ROWDATA>\r\n"
            "</DATAPACKET>\r\n");
}

TEST(XmlTable, MarkupInValuesAndCommentParses) {
  TTempFolder dir;
  const String file = dir.Path("a.xml");
  // A parser turns a raw tab or line break in an attribute into blanks. The value comes back
  // unchanged only if these are written as character references, along with the escaped markup and
  // quotes.
  const String value = u"R&D <x> \"q\" 'a'\ttab\r\nnext";
  // The comment text holds what XML forbids there: a double hyphen, a control character and a
  // hyphen right before the closing mark. The writer must alter it and not refuse it, as the
  // packet is expected to load.
  WritePacket(file, {{u"Text", 1, 40, value}, {u"Memo", 7, 0, u"-->"}}, 2,
              u"R&D <x> -- \x01 end-");
  // Loading is a check of its own, since a packet that is not well-formed would fail here before
  // any value is compared.
  const auto doc = platform::xml::TXmlDocument::LoadFromFile(file);
  const auto texts = doc->DocumentElement()->SelectNodes(u"/DATAPACKET/ROWDATA/ROW/@Text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]->Text(), value);
  const auto memos = doc->DocumentElement()->SelectNodes(u"/DATAPACKET/ROWDATA/ROW/@Memo");
  ASSERT_EQ(memos.size(), 2u);
  EXPECT_EQ(memos[1]->Text(), u"-->");
}

TEST(XmlTable, ColumnNamesThatCannotBeAttributesAreRefused) {
  TTempFolder dir;
  // Besides names that break XML's rules, RowState and ns:x are refused too, although a parser
  // would accept the first as an attribute name and the second depends on a declared prefix.
  for (const String& name : {String(u"1st"), String(u"two words"), String(u"a<b"), String(u""),
                             String(u"RowState"), String(u"ns:x")}) {
    TXmlTable t;
    t.SetTableName(dir.Path("bad.xml"));
    t.SetWriting(true);
    t.AddColumn(name, 1, 10);
    EXPECT_THROW(t.Open(), ETable) << StringToUtf8(name);
  }
  TXmlTable twice;
  twice.SetTableName(dir.Path("twice.xml"));
  twice.SetWriting(true);
  twice.AddColumn(u"A", 1, 10);
  // The second A has another type, so the refusal must rest on the name alone.
  twice.AddColumn(u"A", 16, 0);
  try {
    twice.Open();
    FAIL() << "no refusal";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"The column name \"A\" appears twice in the data packet");
  }
  // A GUID column is not written, so its name does not matter.
  WritePacket(dir.Path("guid.xml"), {{u"A", 1, 10, u"x"}, {u"not a name", 21, 38, u"{}"}}, 1);
}

TEST(XmlTable, ColumnNameWithAZeroCharacterIsRefusedBeforeTheFileIsMade) {
  TTempFolder dir;
  TXmlTable t;
  t.SetTableName(dir.Path("zero.xml"));
  t.SetWriting(true);
  t.AddColumn(u"A", 1, 10);
  // The explicit length of 5 keeps the characters after the zero. The zero is the third character,
  // counted from 1, and the message shows the name up to it.
  t.AddColumn(String(u"Na\0me", 5), 1, 10);
  try {
    t.Open();
    FAIL() << "no refusal";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"The column name \"Na\" holds a zero character (at 3)");
  }
  // The faulty name is the second column, so the names have to be checked through before the file
  // is created.
  EXPECT_FALSE(std::filesystem::exists(StringToUtf8(dir.Path("zero.xml"))));
}

TEST(XmlTable, ControlCharacterInValueIsRefusedWithoutHalfRow) {
  TTempFolder dir;
  const String file = dir.Path("a.xml");
  TXmlTable t;
  t.SetTableName(file);
  t.SetWriting(true);
  t.AddColumn(u"A", 1, 10);
  t.Open();
  t.Append();
  // XML 1.0 cannot carry this character even as a reference, so escaping is no way out. In a value
  // it is refused, because a silent change would lose data.
  t.SetFieldString(0, String(u"bell\x07"));
  try {
    t.Post();
    FAIL() << "no refusal";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"The value of column A holds a character XML cannot carry");
  }
  // Close must still write the closing lines after a refused Post. The load that follows fails if
  // part of the row had gone out.
  t.Close();
  EXPECT_NO_THROW(platform::xml::TXmlDocument::LoadFromFile(file));
}

TEST(XmlTable, PostWhenReadingIsRefused) {
  TTempFolder dir;
  const String file = dir.Path("a.xml");
  WritePacket(file, {{u"A", 16, 0, u"1"}}, 1);
  TXmlTable t;
  t.SetTableName(file);
  // Writing mode is left off, so the packet written above is opened for reading.
  t.AddColumn(u"A", 16, 0);
  t.Open();
  // The packet holds one row, so it cannot be at its end right after Open.
  EXPECT_FALSE(t.Eof());
  try {
    t.Post();
    FAIL() << "no refusal";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"Cannot post in non-writing mode");
    EXPECT_EQ(e.ErrorCode(), 0);
  }
}

}  // namespace
