// The XML table import on a real database: the four modes on one fixture,
// null keys, line ends, hex blobs, field errors ignored, a bad key stopping
// one table only, two elements for one table, wide text kept whole, the
// element list with its progress, the hooks, and opening documents.
#include "addons/db_maintenance/uQZDEXMLSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "addons/db_maintenance/tools.h"
#include "engine/client/handles/QvlEng.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/client/components/TableTestSupport.h"

namespace engine::components {
namespace {
namespace xml_import_test {

using platform::data::ixPrimary;
using platform::data::ixUnique;
using platform::data::TBlobField;
using platform::data::TField;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;
using platform::xml::TXmlDocument;
using tolmund::IXmlDocument;
using tolmund::IXmlNode;
using tolmund::TQZDEXMLImportMode;
using tolmund::TXMLImportOptions;

std::string Utf8(const String& s) { return StringToUtf8(s); }

// A stream on a byte vector.
class TBytes final : public platform::rtl::TStream {
 public:
  int32_t Read(void* buffer, int32_t count) override {
    // Caps the read at the bytes left: with 5 bytes, position 3 and count 4 this gives 2. A
    // position past the end gives a negative number, which the next line turns into 0, the sign
    // for end of data.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(Data.size()) - FPos));
    if (n <= 0) return 0;
    std::memcpy(buffer, Data.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // Grows the vector only when the write ends behind its last byte. A shorter write over longer
    // content keeps the old tail, so a writer that replaces the content has to cut it with
    // SetSize. After a seek past the end, the resize fills the gap with zeros.
    if (Data.size() < static_cast<size_t>(FPos + count)) Data.resize(static_cast<size_t>(FPos + count));
    std::memcpy(Data.data() + FPos, buffer, static_cast<size_t>(count));
    FPos += count;
    return count;
  }
  // The position is not held to the content: one past the end is kept, Read then returns 0 and
  // Write grows the vector. An origin other than beginning or current counts from the end, where
  // offset 0 is just behind the last byte.
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override {
    if (origin == platform::rtl::TSeekOrigin::soBeginning) FPos = offset;
    else if (origin == platform::rtl::TSeekOrigin::soCurrent) FPos += offset;
    else FPos = static_cast<int64_t>(Data.size()) + offset;
    return FPos;
  }
  // Leaves the position alone, so after shrinking below it Read returns 0 until a seek moves back.
  void SetSize(int64_t size) override { Data.resize(static_cast<size_t>(size)); }

  std::vector<uint8_t> Data;

 private:
  int64_t FPos = 0;
};

// gtest builds a new fixture object for every test, so each one runs the constructor and starts
// from its own Pupils definition without rows. Tests that need rows call Seed first, then Import,
// and read the result back through Rows or a table opened anew.
class XmlImportTest : public table_test_support::TTableDatabaseTest {
 protected:
  XmlImportTest() {
    auto pupils = NewTable(u"Pupils");
    TQvlFieldDefs& fields = pupils->FieldDefsQvl();
    fields.Add(u"Nr", TQvlDataType::dtInteger, 0, true);
    fields.Add(u"Name", TQvlDataType::dtWideString, 40, false);
    fields.Add(u"Town", TQvlDataType::dtString, 30, false);
    fields.Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    fields.Add(u"Born", TQvlDataType::dtDate, 0, false);
    fields.Add(u"Note", TQvlDataType::dtMemo, 0, false);
    fields.Add(u"Remark", TQvlDataType::dtWideMemo, 0, false);
    fields.Add(u"Photo", TQvlDataType::dtBlob, 0, false);
    // The secondary index is defined before the primary one on purpose for the key search: code
    // that simply took the first index would use Name as the key instead of Nr.
    pupils->IndexDefs().Add(u"ByName", u"Name", 0);
    pupils->IndexDefs().Add(u"Primary", u"Nr", ixPrimary | ixUnique);
    pupils->CreateTable();
  }

  // Pupils 1 Anna 10, 2 Bert 20, 3 Carl 30.
  void Seed() {
    auto table = Open(u"Pupils");
    const struct {
      int32_t Nr;
      const char16_t* Name;
      int32_t Amount;
    } rows[] = {{1, u"Anna", 10}, {2, u"Bert", 20}, {3, u"Carl", 30}};
    for (const auto& row : rows) {
      table->Append();
      table->FieldByName(u"Nr").SetAsInteger(row.Nr);
      table->FieldByName(u"Name").SetAsString(row.Name);
      table->FieldByName(u"Amount").SetAsInteger(row.Amount);
      table->Post();
    }
  }

  // Hands the caller a table object of its own, already open. Several can exist for one table, so
  // tests limit their lifetime with a block where the next step needs the table released.
  std::unique_ptr<TQvlTable> Open(const String& name) {
    auto table = NewTable(name);
    table->Open();
    return table;
  }

  // The "tables" element of an import text.
  IXmlNode Tables(const std::string& xml) {
    // The document is kept in the fixture so that it outlives this call while the caller works on
    // the returned node. The next call replaces it, so nodes of an earlier text should not be used
    // after that.
    Document = TXmlDocument::LoadFromXml(xml);
    return tolmund::XMLImportTablesNode(Document);
  }

  // The one name serves twice: it opens the table and is the value looked for in the elements'
  // tablename attribute. An elementIndex of -1 means no position, so the first element of that
  // name is taken; 0 and above pick the element at that position, which must still carry the name.
  bool Import(const String& table, const std::string& xml, TQZDEXMLImportMode mode, int32_t elementIndex = -1,
              const TXMLImportOptions& options = {}) {
    auto component = Open(table);
    const IXmlNode tables = Tables(xml);
    return tolmund::ImportTableFromXML(*component, tables, u"tablename", options, mode, Variant(table), elementIndex);
  }

  // Shows null as "-" so that a cleared field differs from one holding an empty text.
  static std::string Text(const TField& field) { return field.IsNull() ? "-" : Utf8(field.AsString()); }

  // The rows of a table in record order, as the named fields' texts joined
  // by "|" ("-" for null).
  std::vector<std::string> Rows(const String& name, std::initializer_list<const char16_t*> fields) {
    // Reads through a newly opened table, not the one the import used, so the expectations check
    // what was stored.
    auto table = Open(name);
    std::vector<std::string> rows;
    for (table->First(); !table->Eof(); table->Next()) {
      std::string row;
      for (const char16_t* field : fields) {
        // The separator depends on the text so far, not on the field's number: an empty but not
        // null first field leaves no leading "|". The tests therefore name a filled field or a
        // null one first.
        if (!row.empty()) row += "|";
        row += Text(table->FieldByName(field));
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::vector<std::string> PupilRows() { return Rows(u"Pupils", {u"Nr", u"Name", u"Amount"}); }

  IXmlDocument Document;
};

// One file for every mode: row 1 exists (its Amount omitted), row 4 is new.
std::string ModeFile(const char* mode) {
  // Table and field names differ in case from the definition, so every mode also relies on names
  // matching without case. The missing AMOUNT in row 1 is what separates the two replacing modes:
  // 10 stays in one and becomes null in the other.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tables>\n  <table tablename=\"pupils\" importmode=\"") +
         mode +
         "\">\n"
         "    <row><NR>1</NR><NAME>Anna neu</NAME></row>\n"
         "    <row><NR>4</NR><NAME>Dora</NAME><AMOUNT>40</AMOUNT></row>\n"
         "  </table>\n</tables>\n";
}

// Runs one file against the same three rows once per mode. Row 1 shows what happens to a found
// key, row 4 to a new one, and rows 2 and 3, absent from the file, show that only IOCLEAR removes
// stored rows.
TEST_F(XmlImportTest, TheFourModesKeepReplaceClearOrSkip) {
  struct TCase {
    const char* Mode;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      // Found rows kept, new ones appended.
      {"IOADD", {"1|Anna|10", "2|Bert|20", "3|Carl|30", "4|Dora|40"}},
      // Any other text is IOADD.
      {"unbekannt", {"1|Anna|10", "2|Bert|20", "3|Carl|30", "4|Dora|40"}},
      // Found rows updated, omitted fields kept.
      {"ioAddedReplace", {"1|Anna neu|10", "2|Bert|20", "3|Carl|30", "4|Dora|40"}},
      // Found rows updated with omitted fields cleared; new rows skipped.
      {"IOEXCLUSIVEREPLACE", {"1|Anna neu|-", "2|Bert|20", "3|Carl|30"}},
      // The table emptied first, then every row appended.
      {"IOCLEAR", {"1|Anna neu|-", "4|Dora|40"}},
  };
  for (const TCase& c : cases) {
    {
      // The loop shares one database, so the last case's rows must go first; otherwise Seed would
      // post Nr 1 again and break the unique primary index. The block ends the table object's life
      // before Seed opens its own.
      auto table = Open(u"Pupils");
      table->EmptyTable();
    }
    Seed();
    const TQZDEXMLImportMode mode = tolmund::StrToXMLImportMode(platform::rtl::Utf8ToString(c.Mode));
    // True is expected for IOEXCLUSIVEREPLACE as well, although row 4 is skipped: a row left out
    // by the mode does not count as a failure.
    EXPECT_TRUE(Import(u"Pupils", ModeFile(c.Mode), mode)) << c.Mode;
    EXPECT_EQ(PupilRows(), c.Expected) << c.Mode;
  }
}

// Case is ignored but blanks are not trimmed, so " IOCLEAR" is an unknown text. Unknown and empty
// texts fall back to ioAdd, the mode that keeps stored rows unchanged, so a mistyped mode cannot
// empty a table.
TEST_F(XmlImportTest, ModeTexts) {
  struct TCase {
    const char16_t* Text;
    TQZDEXMLImportMode Mode;
  };
  const TCase cases[] = {
      {u"IOCLEAR", TQZDEXMLImportMode::ioClear},
      {u"ioclear", TQZDEXMLImportMode::ioClear},
      {u"IOADD", TQZDEXMLImportMode::ioAdd},
      {u"IoAddedReplace", TQZDEXMLImportMode::ioAddedReplace},
      {u"IOEXCLUSIVEREPLACE", TQZDEXMLImportMode::ioExclusiveReplace},
      {u" IOCLEAR", TQZDEXMLImportMode::ioAdd},
      {u"", TQZDEXMLImportMode::ioAdd},
  };
  for (const TCase& c : cases) EXPECT_EQ(tolmund::StrToXMLImportMode(c.Text), c.Mode) << Utf8(c.Text);
  // Pins the number behind the last mode, so inserting or reordering modes shows up here. The hook
  // test below also prints a mode as its number.
  EXPECT_EQ(static_cast<int>(TQZDEXMLImportMode::ioExclusiveReplace), 3);
}

TEST_F(XmlImportTest, AClearWithoutRowsEmptiesTheTable) {
  Seed();
  // The element has no rows, yet its presence alone is enough to empty the table. Without a
  // matching element the same mode keeps the rows, as ATableWithoutElementIsLeftAlone shows.
  EXPECT_TRUE(Import(u"Pupils", "<tables><t tablename=\"Pupils\"/></tables>", TQZDEXMLImportMode::ioClear));
  EXPECT_TRUE(PupilRows().empty());
}

TEST_F(XmlImportTest, ATableKeyedByAutoIncrementHasNullKeys) {
  {
    // The creating object lives only in this block, so the table is released before Import opens
    // it.
    auto notes = NewTable(u"Notes");
    notes->FieldDefsQvl().Add(u"Id", TQvlDataType::dtAutoInc, 0, false);
    notes->FieldDefsQvl().Add(u"Text", TQvlDataType::dtWideString, 40, false);
    notes->IndexDefs().Add(u"Primary", u"Id", ixPrimary | ixUnique);
    notes->CreateTable();
  }
  const std::string file =
      "<tables><t tablename=\"Notes\">"
      "<r><ID>7</ID><TEXT>eins</TEXT></r><r><TEXT>zwei</TEXT></r>"
      "</t></tables>";
  // The key's element is never read: every row is new.
  EXPECT_TRUE(Import(u"Notes", file, TQZDEXMLImportMode::ioAdd));
  // The 7 of the file does not arrive: the database numbers the rows 1 and 2 itself.
  EXPECT_EQ(Rows(u"Notes", {u"Id", u"Text"}), (std::vector<std::string>{"1|eins", "2|zwei"}));
  EXPECT_TRUE(Import(u"Notes", file, TQZDEXMLImportMode::ioAddedReplace));
  // Replacing appends here too. The stored rows all have an Id, so a null key finds none of them,
  // and 2 rows become 2 + 2 = 4.
  EXPECT_EQ(Rows(u"Notes", {u"Text"}).size(), 4U);
  EXPECT_TRUE(Import(u"Notes", file, TQZDEXMLImportMode::ioExclusiveReplace));
  // ioExclusiveReplace skips new rows, and without a usable key every row of the file is new, so
  // the four rows stay as they were.
  EXPECT_EQ(Rows(u"Notes", {u"Text"}), (std::vector<std::string>{"eins", "zwei", "eins", "zwei"}));
}

TEST_F(XmlImportTest, NullKeysLocateStoredNullKeys) {
  {
    auto codes = NewTable(u"Codes");
    codes->FieldDefsQvl().Add(u"Code", TQvlDataType::dtWideString, 10, false);
    codes->FieldDefsQvl().Add(u"Text", TQvlDataType::dtWideString, 40, false);
    codes->IndexDefs().Add(u"ByCode", u"Code", 0);
    codes->CreateTable();
  }
  // No primary index: the first index is the key. A row without the key's
  // element has a null key and finds the stored row without code.
  EXPECT_TRUE(Import(u"Codes", "<tables><t tablename=\"Codes\"><r><TEXT>ohne</TEXT></r></t></tables>",
                     TQZDEXMLImportMode::ioAdd));
  // The second file updates the row of the first instead of adding one, because the null key is
  // looked up like any other value. This differs from Notes, where no stored key is null.
  EXPECT_TRUE(Import(u"Codes", "<tables><t tablename=\"Codes\"><r><TEXT>ersetzt</TEXT></r></t></tables>",
                     TQZDEXMLImportMode::ioAddedReplace));
  EXPECT_EQ(Rows(u"Codes", {u"Code", u"Text"}), (std::vector<std::string>{"-|ersetzt"}));
}

TEST_F(XmlImportTest, TextValuesGetCrLfLineEnds) {
  // The parser hands CR LF of the file over as LF; both arrive as CR LF.
  const std::string file =
      "<tables><t tablename=\"Pupils\"><r><NR>1</NR>"
      "<NAME>A\r\nB</NAME><NOTE>Zeile 1\nZeile 2</NOTE><REMARK>eins\r\nzwei\ndrei</REMARK>"
      "</r></t></tables>";
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioAdd));
  auto table = Open(u"Pupils");
  EXPECT_EQ(Utf8(table->FieldByName(u"Name").AsString()), "A\r\nB");
  EXPECT_EQ(Utf8(table->FieldByName(u"Note").AsString()), "Zeile 1\r\nZeile 2");
  // One value with mixed ends: the parser makes both of them LF, so each becomes exactly one CR LF
  // and no CR is doubled.
  EXPECT_EQ(Utf8(table->FieldByName(u"Remark").AsString()), "eins\r\nzwei\r\ndrei");
}

TEST_F(XmlImportTest, WideFieldsKeepEveryCharacterAnsiFieldsTakeTheCodePage) {
  const std::string file =
      "<tables><t tablename=\"Pupils\"><r><NR>1</NR>"
      "<NAME>Paweł Łódź</NAME><TOWN>Łódź Köln</TOWN><NOTE>ł und ä</NOTE><REMARK>Grüße aus Łódź</REMARK>"
      "</r></t></tables>";
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioAdd));
  auto table = Open(u"Pupils");
  EXPECT_EQ(Utf8(table->FieldByName(u"Name").AsString()), "Paweł Łódź");
  EXPECT_EQ(Utf8(table->FieldByName(u"Remark").AsString()), "Grüße aus Łódź");
  // Town and Note are the non-wide types. Ł, ź and ł have no place in the code page and become
  // "?", one for one, while ó, ö and ä survive. The same word in the wide Name field keeps all its
  // letters.
  EXPECT_EQ(Utf8(table->FieldByName(u"Town").AsString()), "?ód? Köln");
  EXPECT_EQ(Utf8(table->FieldByName(u"Note").AsString()), "? und ä");
}

TEST_F(XmlImportTest, BlobsAreHexDigitsAndABadDigitLeavesTheBlob) {
  auto photo = [&] {
    auto table = Open(u"Pupils");
    // The cast is valid because the constructor defines Photo as dtBlob. Each call opens the table
    // anew, so it returns the stored bytes after the latest import.
    return static_cast<TBlobField&>(table->FieldByName(u"Photo")).AsBytes();
  };
  const auto file = [](const char* hex) {
    return std::string("<tables><t tablename=\"Pupils\"><r><NR>1</NR><PHOTO>") + hex + "</PHOTO></r></t></tables>";
  };
  EXPECT_TRUE(Import(u"Pupils", file("00ff10Ab"), TQZDEXMLImportMode::ioAdd));
  const std::vector<uint8_t> stored = photo();
  // The stored bytes may carry the blob's header word; the content ends them.
  ASSERT_GE(stored.size(), 4U);
  EXPECT_EQ(std::vector<uint8_t>(stored.end() - 4, stored.end()), (std::vector<uint8_t>{0x00, 0xFF, 0x10, 0xAB}));

  // The valid leading "00" is not stored either: one bad digit rejects the whole value and the old
  // blob stays. The import still reports success, since a field error does not stop the table.
  EXPECT_TRUE(Import(u"Pupils", file("00GG"), TQZDEXMLImportMode::ioAddedReplace));
  EXPECT_EQ(photo(), stored);
  // Three digits make one whole byte, AB, and the single C is dropped. The content shrinks from 4
  // bytes to 1, hence the size 3 below the first one, whatever header comes before the content.
  EXPECT_TRUE(Import(u"Pupils", file("ABC"), TQZDEXMLImportMode::ioAddedReplace));
  const std::vector<uint8_t> odd = photo();
  ASSERT_FALSE(odd.empty());
  EXPECT_EQ(odd.back(), 0xAB);
  EXPECT_EQ(odd.size(), stored.size() - 3);
}

// HexStringToBytes reports a bad digit by returning false, HexStringToStream by throwing. Both
// read pairs from the left, so "123" gives 0x12 and the last digit is lost without an error.
TEST_F(XmlImportTest, HexDecoding) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(tolmund::HexStringToBytes(u"0aFf", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_TRUE(tolmund::HexStringToBytes(u"123", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12}));
  // An empty text is a success with no bytes, and the vector still holding 0x12 from the call
  // before must come back empty.
  EXPECT_TRUE(tolmund::HexStringToBytes(u"", bytes));
  EXPECT_TRUE(bytes.empty());
  // A blank is a bad digit, not a separator to be skipped.
  EXPECT_FALSE(tolmund::HexStringToBytes(u"12 4", bytes));
  EXPECT_FALSE(tolmund::HexStringToBytes(u"x1", bytes));

  TBytes stream;
  // Starts with more bytes than the result has, so the expectation of exactly {1, 2} shows that
  // the old tail is cut off and not just overwritten.
  stream.Data = {9, 9, 9, 9, 9};
  tolmund::HexStringToStream(u"0102", stream);
  EXPECT_EQ(stream.Data, (std::vector<uint8_t>{1, 2}));
  // The stream is left at its start, so a reader gets the content without seeking first.
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_THROW(tolmund::HexStringToStream(u"01zz", stream), platform::rtl::EConvertError);
  // "01" is valid, but nothing of the failed text shows in the stream: its former content is
  // unchanged after the exception.
  EXPECT_EQ(stream.Data, (std::vector<uint8_t>{1, 2}));
}

TEST_F(XmlImportTest, FieldErrorsLeaveTheFieldAndTheRowIsPosted) {
  const std::string file =
      "<tables><t tablename=\"Pupils\"><r><NR>1</NR>"
      "<NAME>Anna</NAME><AMOUNT>viel</AMOUNT><BORN>2023-03-15</BORN>"
      "</r><r><NR>2</NR><NAME>Bert</NAME><BORN>20230315T00:00:00000</BORN></r></t></tables>";
  // "viel" is no integer, and 2023-03-15 is not in the form the import reads, which is that of the
  // second row, 20230315T00:00:00000. Both fields stay null, the row is posted with the rest, and
  // the result is still true.
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioAdd));
  EXPECT_EQ(Rows(u"Pupils", {u"Nr", u"Name", u"Amount", u"Born"}),
            (std::vector<std::string>{"1|Anna|-|-", "2|Bert|-|15.03.2023"}));
}

// A value that cannot be read is ignored in an ordinary field but not in the key, since the row
// could not be located without it. February 2023 has 28 days, so the 29th in the second row is no
// date.
TEST_F(XmlImportTest, ABadDateTimeKeyStopsThatTableOnly) {
  {
    auto visits = NewTable(u"Visits");
    visits->FieldDefsQvl().Add(u"Stamp", TQvlDataType::dtDateTime, 0, true);
    visits->FieldDefsQvl().Add(u"Who", TQvlDataType::dtWideString, 40, false);
    visits->IndexDefs().Add(u"Primary", u"Stamp", ixPrimary | ixUnique);
    visits->CreateTable();
  }
  const std::string file =
      "<tables>"
      "<t tablename=\"Visits\" importmode=\"IOADD\">"
      "<r><STAMP>20230228T10:00:00000</STAMP><WHO>vorher</WHO></r>"
      "<r><STAMP>20230229T10:00:00000</STAMP><WHO>kaputt</WHO></r>"
      "<r><STAMP>20230301T10:00:00000</STAMP><WHO>nachher</WHO></r>"
      "</t>"
      "<t tablename=\"Pupils\" importmode=\"IOADD\"><r><NR>5</NR><NAME>Emil</NAME></r></t>"
      "</tables>";
  EXPECT_FALSE(Import(u"Visits", file, TQZDEXMLImportMode::ioAdd, 0));
  // Nothing is rolled back: the row posted before the bad key stays, and the valid row after it is
  // not reached.
  EXPECT_EQ(Rows(u"Visits", {u"Who"}), (std::vector<std::string>{"vorher"}));
  // The failure leaves no trace in the document, so the next element of the same text imports
  // normally.
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioAdd, 1));
  EXPECT_EQ(PupilRows(), (std::vector<std::string>{"5|Emil|-"}));
}

TEST_F(XmlImportTest, EachElementOfOneTableImportsInItsOwnTurn) {
  const std::string file =
      "<tables>"
      "<t tablename=\"Pupils\" importmode=\"IOADD\"><r><NR>5</NR><NAME>Emil</NAME></r></t>"
      "<t tablename=\"Other\" importmode=\"IOADD\"/>"
      "<t tablename=\"PUPILS\" importmode=\"IOADD\"><r><NR>6</NR><NAME>Frida</NAME></r></t>"
      "</tables>";
  tolmund::TQZDEXMLImportNodeHolderList entries;
  tolmund::ReadXMLImportNodes(Tables(file), u"tablename;importmode", entries);
  ASSERT_EQ(entries.Count(), 3);
  // The index passed to Import is the element's position among all elements, so Other has to be
  // counted although it is skipped. Here i takes the values 0 and 2 for Pupils, found without
  // regard to case.
  for (int32_t i = 0; i < entries.Count(); ++i) {
    if (!platform::rtl::SameText(entries.Items(i)[0], u"Pupils")) continue;
    EXPECT_TRUE(Import(u"Pupils", file, tolmund::StrToXMLImportMode(entries.Items(i)[1]), i));
  }
  EXPECT_EQ(PupilRows(), (std::vector<std::string>{"5|Emil|-", "6|Frida|-"}));
  // An element of another table at that position imports nothing.
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioClear, 1));
  EXPECT_EQ(PupilRows().size(), 2U);
  // Without a position the first element of the name is taken.
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioClear));
  EXPECT_EQ(PupilRows(), (std::vector<std::string>{"5|Emil|-"}));
}

TEST_F(XmlImportTest, ATableWithoutElementIsLeftAlone) {
  Seed();
  EXPECT_TRUE(Import(u"Pupils", "<tables><t tablename=\"Unbekannt\"><r><NR>9</NR></r></t></tables>",
                     TQZDEXMLImportMode::ioClear));
  EXPECT_EQ(PupilRows().size(), 3U);
  auto table = Open(u"Pupils");
  // A null node, which is what a document without a tables element yields, is treated like a
  // missing element: true, and no clearing.
  EXPECT_TRUE(tolmund::ImportTableFromXML(*table, nullptr, u"tablename", {}, TQZDEXMLImportMode::ioClear,
                                          Variant(String(u"Pupils"))));
  EXPECT_FALSE(table->IsEmpty());
}

TEST_F(XmlImportTest, TheElementListReadsTheAttributesInOrderWithProgress) {
  const std::string file =
      "<tables>\n"
      "  <!-- comment -->\n"
      "  <a tablename=\"Pupils\" importmode=\"IOCLEAR\"/>\n"
      "  <b tablename=\"Visits\"/>\n"
      "  <c importmode=\"IOADD\" tablename=\"Notes\"/>\n"
      "</tables>";
  tolmund::TQZDEXMLImportNodeHolderList entries;
  // An entry from before, which must not survive the read: the count expected below is 3, not 4.
  entries.Add().Add(u"old");
  std::vector<std::pair<int32_t, int32_t>> progress;
  tolmund::ReadXMLImportNodes(Tables(file), u"tablename;importmode", entries,
                              [&](int32_t index, int32_t last) { progress.emplace_back(index, last); });
  ASSERT_EQ(entries.Count(), 3);
  // Each entry holds one text per requested name, in the order of the request. The third element
  // has its attributes the other way round, and the missing one in the second becomes an empty
  // text, so index 1 is valid for every entry.
  const char* expected[3][2] = {{"Pupils", "IOCLEAR"}, {"Visits", ""}, {"Notes", "IOADD"}};
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(entries.Items(i).Count(), 2U);
    EXPECT_EQ(Utf8(entries.Items(i)[0]), expected[i][0]);
    EXPECT_EQ(Utf8(entries.Items(i)[1]), expected[i][1]);
  }
  // The second number is the last index, not the count: three elements give 2. The comment and the
  // line breaks between the elements are not counted.
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(entries.IndexOf(u"visits"), 1);
  EXPECT_EQ(entries.IndexOf(u"Unbekannt"), -1);
  EXPECT_THROW(entries.Items(3), platform::rtl::EListError);

  // A null node is no error; it empties the list.
  tolmund::ReadXMLImportNodes(nullptr, u"tablename", entries);
  EXPECT_EQ(entries.Count(), 0);
}

TEST_F(XmlImportTest, HooksOverridesAndExcludedFields) {
  Seed();
  const std::string file =
      "<tables><t tablename=\"Pupils\">"
      "<r><NR>1</NR><NAME>Anna neu</NAME><TOWN>Bonn</TOWN></r>"
      "<r><NR>4</NR><NAME>Dora</NAME><TOWN>Köln</TOWN></r>"
      "</t></tables>";
  // Keys have the form table>field and match without regard to case. An override wins over the
  // file, as Town shows, and also fills fields the file lacks, such as Amount and Born. The entry
  // for Other must have no effect here.
  tolmund::TXMLImportOverrides overrides;
  overrides[u"PUPILS>Amount"] = Variant(int32_t{99});
  // A field name in double brackets stands for that field's value in the current row, so Town
  // becomes 1 and 4 instead of Bonn and Köln.
  overrides[u"Pupils>Town"] = Variant(String(u"[[Nr]]"));
  overrides[u"Pupils>Born"] = Variant(String(u"01.02.2020"));
  overrides[u"Other>Amount"] = Variant(int32_t{1});
  platform::rtl::TStringList excluded;
  // An excluded field is not read from the file: Anna keeps her old name, and the new row 4 gets a
  // null one.
  excluded.Add(u"name");
  std::vector<std::string> newRecords;
  std::vector<std::string> changes;
  std::vector<std::pair<int32_t, int32_t>> progress;
  TXMLImportOptions options;
  // The options hold plain pointers, so both objects must live until the import has returned.
  options.Overrides = &overrides;
  options.ExcludedFields = &excluded;
  options.OnNewRecord = [&](const Variant& table, StringView keyFields, const Variant& keyValues,
                            TQZDEXMLImportMode mode) {
    // The key values arrive as an array even for a single key field, hence Items()[0].
    newRecords.push_back(Utf8(platform::rtl::VarToStr(table)) + " " + Utf8(String(keyFields)) + "=" +
                         Utf8(keyValues.Items()[0].AsString()) + " " + std::to_string(static_cast<int>(mode)));
  };
  options.OnFieldChanged = [&](const Variant&, StringView field, const Variant& now, const Variant& old,
                               const Variant& keyValues, StringView) {
    changes.push_back(Utf8(keyValues.Items()[0].AsString()) + ":" + Utf8(String(field)) + " " +
                      Utf8(platform::rtl::VarToStr(old)) + ">" + Utf8(platform::rtl::VarToStr(now)));
  };
  options.OnProgress = [&](int32_t index, int32_t last) { progress.emplace_back(index, last); };
  EXPECT_TRUE(Import(u"Pupils", file, TQZDEXMLImportMode::ioAddedReplace, -1, options));
  // Overrides reach only the rows named in the file: 2 and 3 keep their amounts and have no date.
  EXPECT_EQ(Rows(u"Pupils", {u"Nr", u"Name", u"Town", u"Amount", u"Born"}),
            (std::vector<std::string>{"1|Anna|1|99|01.02.2020", "2|Bert|-|20|-", "3|Carl|-|30|-",
                                      "4|-|4|99|01.02.2020"}));
  // Called for the appended row 4 but not for the found row 1. The 2 at the end is ioAddedReplace.
  EXPECT_EQ(newRecords, (std::vector<std::string>{"Pupils Nr=4 2"}));
  // The changes come in the order of the table's fields, Town, Amount, Born, not in that of the
  // override entries. A null old value prints as nothing before ">", and the new row reports its
  // fields as well.
  EXPECT_EQ(changes, (std::vector<std::string>{"1:Town >1", "1:Amount 10>99", "1:Born >01.02.2020", "4:Town >4",
                                               "4:Amount >99", "4:Born >01.02.2020"}));
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}}));
}

TEST_F(XmlImportTest, KeyFieldsComeFromThePrimaryIndex) {
  auto table = Open(u"Pupils");
  EXPECT_EQ(Utf8(tolmund::GetPrimaryKeyFields(*table)), "Nr");
  // Whole names between semicolons are compared, without case. "N" is only a part of "Nr" and so
  // is no key field.
  EXPECT_TRUE(tolmund::IsKeyField(u"nr", u"Nr"));
  EXPECT_TRUE(tolmund::IsKeyField(u"B", u"a;b"));
  EXPECT_FALSE(tolmund::IsKeyField(u"N", u"Nr"));
}

TEST_F(XmlImportTest, OpeningDocuments) {
  IXmlDocument document;
  // A missing file is an empty document without tables.
  ASSERT_TRUE(tolmund::OpenXMLImportDocument(Folder.Dir + u"fehlt.xml", tolmund::TXMLImportDocumentMode::xdmLoad,
                                             document));
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(tolmund::XMLImportTablesNode(document), nullptr);

  // The elements are not closed, so the text is not well-formed. Unlike a missing file, this makes
  // opening fail.
  Folder.Write(u"kaputt.xml", "<tables><t>");
  EXPECT_FALSE(tolmund::OpenXMLImportDocument(Folder.Dir + u"kaputt.xml", tolmund::TXMLImportDocumentMode::xdmLoad,
                                              document));

  Folder.Write(u"gut.xml", ModeFile("IOADD"));
  ASSERT_TRUE(tolmund::OpenXMLImportDocument(Folder.Dir + u"gut.xml", tolmund::TXMLImportDocumentMode::xdmLoad,
                                             document));
  EXPECT_NE(tolmund::XMLImportTablesNode(document), nullptr);

  ASSERT_TRUE(tolmund::OpenXMLImportDocument(Folder.Dir + u"neu.xml", tolmund::TXMLImportDocumentMode::xdmCreate,
                                             document));
  // A created file holds the declaration and no root element, so there is no tables node to be
  // found in it.
  EXPECT_EQ(Folder.Read(u"neu.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(tolmund::XMLImportTablesNode(document), nullptr);
  // Creating fails when the file cannot be written; the folder in this path does not exist.
  EXPECT_FALSE(tolmund::OpenXMLImportDocument(Folder.Dir + u"fehlt/neu.xml",
                                              tolmund::TXMLImportDocumentMode::xdmCreate, document));

  // A well-formed document with another root opens without error. The lookup then gives null,
  // which the import takes as nothing to do.
  Folder.Write(u"anders.xml", "<root/>");
  ASSERT_TRUE(tolmund::OpenXMLImportDocument(Folder.Dir + u"anders.xml", tolmund::TXMLImportDocumentMode::xdmLoad,
                                             document));
  EXPECT_EQ(tolmund::XMLImportTablesNode(document), nullptr);
}

}  // namespace xml_import_test
}  // namespace
}  // namespace engine::components
