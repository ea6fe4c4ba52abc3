// Delimited text tables: reading and writing lines in the three character
// sets, the quoting rules, the buffer boundaries of the scanner, and the
// refusal of a field that cannot be written without a quote character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/client/external/PlainTextTable.h"
#include "tests/engine/client/external/ExternalTestFiles.h"

using namespace engine;
using platform::rtl::String;
using qvl_test::ReadBytes;
using qvl_test::TTempFolder;
using qvl_test::WriteBytes;

namespace {

using qvl_test::TRows;

// Every row of the file, read through the table.
TRows ReadAll(const String& file, TQvlCharSet charSet, char sep, char quote, bool columnRow,
              std::vector<String>* names = nullptr) {
  // The character set, separator, quote and header switch are set before Open, which already needs
  // them to find the columns. ReadOpenedTable closes the table after the last row.
  TPlainTextTable t;
  t.SetTableName(file);
  t.SetCharSet(charSet);
  t.SetSeparator(sep);
  t.SetQuote(quote);
  t.SetColumnRow(columnRow);
  t.Open();
  return qvl_test::ReadOpenedTable(t, names);
}

// Writes the rows through the table, the counterpart of ReadAll. The columns are added before
// Open, since a header line can only come from names known by then. Close comes before a test
// looks at the bytes, so that buffered lines are in the file.
void WriteAll(const String& file, TQvlCharSet charSet, char sep, char quote, bool columnRow,
              const std::vector<String>& names, const TRows& rows) {
  TPlainTextTable t;
  t.SetTableName(file);
  t.SetWriting(true);
  t.SetCharSet(charSet);
  t.SetSeparator(sep);
  t.SetQuote(quote);
  t.SetColumnRow(columnRow);
  for (const String& n : names) t.AddColumn(n, 18, 40);
  t.Open();
  for (const auto& row : rows) {
    t.Append();
    // The column index comes from the row's own length, so a row must not have more texts than
    // there are names.
    for (size_t i = 0; i < row.size(); ++i) t.SetFieldString(static_cast<int32_t>(i), row[i]);
    t.Post();
  }
  t.Close();
}

// Gives the suffix of the parametrised test names, for which gtest accepts letters, digits and
// underscores.
const char* CharSetName(TQvlCharSet c) {
  return c == tcsAnsi ? "Ansi" : c == tcsOem ? "Oem" : "Utf8";
}

// Runs its tests once per character set. gtest builds a new fixture for each run, so the same file
// name can be used again without meeting an older file.
class TextCharSets : public ::testing::TestWithParam<TQvlCharSet> {
 protected:
  TTempFolder FDir;
};

TEST_P(TextCharSets, QuotedFieldsHoldSeparatorAndDoubledQuotes) {
  const String file = FDir.Path("a.txt");
  // Three fields come out: a without quotes, b;c whose separator is protected by the quotes, and
  // d"e, where the doubled quote stands for one.
  WriteBytes(file, "a;\"b;c\";\"d\"\"e\"\r\n");
  const TRows rows = ReadAll(file, GetParam(), ';', '"', false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<String>{u"a", u"b;c", u"d\"e"}));
}

TEST_P(TextCharSets, ColumnsWithoutHeaderAreNumbered) {
  const String file = FDir.Path("a.txt");
  // Without a header the names are made from the field count of the first line: four fields give
  // Column1 to Column4. That line must still come back as data, hence two rows.
  WriteBytes(file, "1;2;3;4\r\n5;6;7;8\r\n");
  std::vector<String> names;
  const TRows rows = ReadAll(file, GetParam(), ';', '"', false, &names);
  EXPECT_EQ(names, (std::vector<String>{u"Column1", u"Column2", u"Column3", u"Column4"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], u"1");
  EXPECT_EQ(rows[1][3], u"8");
}

TEST_P(TextCharSets, EmptyFieldIsWrittenAsNothing) {
  const String file = FDir.Path("a.txt");
  // The middle field leaves two adjoining commas and no pair of quotes, while x and y are quoted
  // although they need not be. The names A, B and C stay out of the file because the header is
  // off.
  WriteAll(file, GetParam(), ',', '"', false, {u"A", u"B", u"C"}, {{u"x", u"", u"y"}});
  EXPECT_EQ(ReadBytes(file), "\"x\",,\"y\"\r\n");
}

TEST_P(TextCharSets, BlankLinesBetweenRowsAreSkipped) {
  const String file = FDir.Path("a.txt");
  // Between the two rows stand a CR LF pair and then LF CR in reverse order. None of them may
  // yield an empty row.
  WriteBytes(file, "a;b\r\n\r\n\n\rc;d\r\n");
  const TRows rows = ReadAll(file, GetParam(), ';', '"', false);
  EXPECT_EQ(rows, (TRows{{u"a", u"b"}, {u"c", u"d"}}));
}

TEST_P(TextCharSets, WrittenTextReadsBack) {
  const String file = FDir.Path("a.txt");
  const std::vector<String> names{u"Name", u"Text"};
  // The first row needs the quoting rules at once: doubled quotes, a separator and a line break
  // inside one field. The second ends in an empty field, which must come back as an empty text and
  // not as a missing column.
  const TRows rows{{u"Grüße ÄÖÜäöüß", u"say \"hi\"; then\r\nleave"}, {u"x", u""}};
  WriteAll(file, GetParam(), ';', '"', true, names, rows);
  std::vector<String> read;
  EXPECT_EQ(ReadAll(file, GetParam(), ';', '"', true, &read), rows);
  EXPECT_EQ(read, names);
}

TEST_P(TextCharSets, UnquotedSeparatorOrLineBreakIsRefused) {
  const String file = FDir.Path("a.txt");
  // The table is made anew for each bad text on the same file, so the final comparison also shows
  // that opening for writing replaces the earlier content.
  for (const String& bad : {String(u"a;b"), String(u"a\rb"), String(u"a\nb")}) {
    TPlainTextTable t;
    t.SetTableName(file);
    t.SetWriting(true);
    t.SetCharSet(GetParam());
    // No quote character is set, and the accepted line indeed goes out as ok;fine without quotes.
    t.SetSeparator(';');
    t.AddColumn(u"A", 18, 10);
    t.AddColumn(u"B", 18, 10);
    t.Open();
    t.Append();
    t.SetFieldString(0, u"ok");
    t.SetFieldString(1, u"fine");
    t.Post();
    t.Append();
    // A good field stands before the bad one on purpose. If Post wrote field by field, "first;"
    // would already be in the file when the second field is refused.
    t.SetFieldString(0, u"first");
    t.SetFieldString(1, bad);
    try {
      t.Post();
      FAIL() << "no refusal";
    } catch (const ETable& e) {
      EXPECT_EQ(e.Message(), u"A field holding the separator or a line break needs a quote character");
      // Code 0 marks a refusal by the table itself, with no engine error behind it.
      EXPECT_EQ(e.ErrorCode(), 0);
    }
    t.Close();
    // Nothing of the refused line reached the file.
    EXPECT_EQ(ReadBytes(file), "ok;fine\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(All, TextCharSets, ::testing::Values(tcsAnsi, tcsOem, tcsUtf8),
                         [](const auto& info) { return std::string(CharSetName(info.param)); });

class TextFile : public ::testing::Test {
 protected:
  TTempFolder FDir;
};

TEST_F(TextFile, Utf8ByteOrderMarkIsSkipped) {
  const String file = FDir.Path("a.txt");
  // The three leading bytes are the UTF-8 byte order mark. Left in place, they would become part
  // of the first column name.
  WriteBytes(file, "\xEF\xBB\xBFK\xC3\xA4se;b\r\n");
  std::vector<String> names;
  EXPECT_EQ(ReadAll(file, tcsUtf8, ';', '"', true, &names), TRows{});
  EXPECT_EQ(names, (std::vector<String>{u"Käse", u"b"}));
  // The same file read without a header gives its line as data, so the mark has to be skipped on
  // this path too.
  EXPECT_EQ(ReadAll(file, tcsUtf8, ';', '"', false), (TRows{{u"Käse", u"b"}}));
}

TEST_F(TextFile, OemStoresUmlautsOnceThroughTheTable) {
  const String file = FDir.Path("a.txt");
  WriteAll(file, tcsOem, ';', 0, false, {u"A"}, {{u"Grüße ÄÖÜäöüß"}});
  // The literal is split after \xE1 because the following e is a hex digit and would be taken into
  // the escape. Each umlaut is one OEM byte, such as 81 for ü; a second conversion would change
  // these bytes.
  EXPECT_EQ(ReadBytes(file), "Gr\x81\xE1" "e \x8E\x99\x9A\x84\x94\x81\xE1\r\n");
  EXPECT_EQ(ReadAll(file, tcsOem, ';', 0, false), (TRows{{u"Grüße ÄÖÜäöüß"}}));
}

TEST_F(TextFile, AnsiWritesCodePage1252) {
  const String file = FDir.Path("a.txt");
  WriteAll(file, tcsAnsi, ';', 0, false, {u"A"}, {{u"ü€"}});
  // The euro sign tells code page 1252 from Latin-1: it is byte 80 here and has no place in
  // Latin-1.
  EXPECT_EQ(ReadBytes(file), "\xFC\x80\r\n");
}

TEST_F(TextFile, QuotedFieldSpansLinesAndTextAfterClosingQuoteIsSkipped) {
  const String file = FDir.Path("a.txt");
  // The first field keeps its line break, the junk up to the separator is dropped, and the blanks
  // around b are trimmed. The last quote is never closed, so the end of the file ends the field,
  // and the missing second column reads as empty.
  WriteBytes(file, "\"one\r\ntwo\"junk;  b  \r\n\"open");
  EXPECT_EQ(ReadAll(file, tcsAnsi, ';', '"', false),
            (TRows{{u"one\r\ntwo", u"b"}, {u"open", u""}}));
}

TEST_F(TextFile, ZeroByteReadsAsBlankAndFieldsAreTrimmed) {
  const String file = FDir.Path("a.txt");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The zero inside the field turns into a blank, while the tab, the blanks and the control
  // character at the edges are trimmed.
  WriteBytes(file, std::string("a\0b;\t c \x01\r\n", 11));
  EXPECT_EQ(ReadAll(file, tcsAnsi, ';', '"', false), (TRows{{u"a b", u"c"}}));
}

TEST_F(TextFile, FieldsAcrossTheReadBufferBoundary) {
  const String file = FDir.Path("a.txt");
  const size_t buffer = TTextFileParser::kBufferSize;
  // A quoted field whose doubled quote straddles the boundary, then a plain
  // field longer than the whole buffer.
  std::string quoted(buffer - 2, 'q');
  // The opening quote is at offset 0 and the q's fill offsets 1 to buffer - 2. The doubled quote
  // then lies at buffer - 1 and buffer, so the scanner must refill before it can tell an escaped
  // quote from a closing one.
  std::string bytes = "\"" + quoted + "\"\"x\";";
  const std::string longField(buffer + 100, 'p');
  bytes += longField + "\r\n";
  WriteBytes(file, bytes);
  const TRows rows = ReadAll(file, tcsAnsi, ';', '"', false);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0], platform::rtl::AsciiToString(quoted + "\"x"));
  EXPECT_EQ(rows[0][1].size(), longField.size());
}

TEST_F(TextFile, ManyLinesPassTheWriteBufferIntact) {
  const String file = FDir.Path("many.txt");
  TRows rows;
  // A line takes at least 29 bytes, so 20000 of them make more than 580000 bytes. A line lost, cut
  // or doubled when the buffer is emptied would show in the comparison.
  for (int i = 0; i < 20000; ++i) {
    const String n = platform::rtl::IntToStr(i);
    rows.push_back({u"Zeile " + n, u"\"" + n + u"\"", u"Grüße"});
  }
  WriteAll(file, tcsUtf8, ';', '"', false, {u"A", u"B", u"C"}, rows);
  EXPECT_EQ(ReadAll(file, tcsUtf8, ';', '"', false), rows);
}

TEST_F(TextFile, NameWithoutExtensionGetsTxt) {
  WriteAll(FDir.Path("plain"), tcsAnsi, ';', '"', false, {u"A"}, {{u"v"}});
  EXPECT_EQ(ReadBytes(FDir.Path("plain.txt")), "\"v\"\r\n");
}

TEST_F(TextFile, ZeroSeparatorIsRefused) {
  TPlainTextTable t;
  t.SetTableName(FDir.Path("a.txt"));
  t.SetWriting(true);
  // The setter takes the zero; the refusal comes from Open, and as the parser's exception type.
  t.SetSeparator(0);
  try {
    t.Open();
    FAIL() << "no refusal";
  } catch (const ETextFileParser& e) {
    EXPECT_EQ(e.Message(), u"Null-character is not allowed as a separator");
  }
}

TEST_F(TextFile, AppendNeedsWritingMode) {
  const String file = FDir.Path("a.txt");
  WriteBytes(file, "a\r\n");
  TPlainTextTable t;
  t.SetTableName(file);
  // SetWriting is not called, so the table opens for reading and Append has to refuse.
  t.SetSeparator(';');
  t.Open();
  try {
    t.Append();
    FAIL() << "no refusal";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"Must be in writing mode to append");
    EXPECT_EQ(e.ErrorCode(), 0);
  }
}

TEST_F(TextFile, MissingFileGivesTheStreamError) {
  TPlainTextTable t;
  t.SetTableName(FDir.Path("missing.txt"));
  t.SetSeparator(';');
  try {
    t.Open();
    FAIL() << "opened";
  } catch (const platform::rtl::EFOpenError& e) {
    // Only the start of the message is compared, as what follows it is not fixed by this test. The
    // stream's exception arrives under its own type.
    EXPECT_EQ(e.Message().rfind(u"Cannot open file stream ", 0), 0u);
  }
}

TEST_F(TextFile, SizeAndPositionFollowTheBytes) {
  const String file = FDir.Path("a.txt");
  WriteBytes(file, "ab;c\r\nd\r\n");
  TPlainTextTable t;
  t.SetTableName(file);
  t.SetSeparator(';');
  t.Open();
  // The size is counted in bytes, not rows: six for the first line and three for the second, line
  // ends included.
  EXPECT_EQ(t.GetSize(), 9);
  t.First();
  // The position is where reading stopped, so on the first row it is already 6. On the last row it
  // equals the size, yet Eof needs one more Next; a loop testing the position would lose that row.
  EXPECT_EQ(t.GetPosition(), 6);
  t.Next();
  EXPECT_EQ(t.GetPosition(), 9);
  t.Next();
  EXPECT_TRUE(t.Eof());
}

}  // namespace
