// Full-text functions of the handle interface: indexes of a table (count,
// description, creation, rebuilding, deletion) and the names behind the
// relation columns of keyword tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/access/CursorFixture.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace relation_full_text {

using handles_test::Column;

// Orders(Name, Menge) and Words(Word, Id) with the index ByWord, made and
// opened through the handle interface, so a remote session gets them too.
class QvlEngFullTextTest : public handles_test::HandleDatabaseParamTest {
 protected:
  // Tables are made with handle functions instead of the catalog, because in remote mode the
  // session's tables belong to a server. Words stays open for the whole test, which the full-text
  // creation and the name checks below build on.
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CreateTable(u"Orders", {Column(u"Name", kQvlTypeWideString, 20), Column(u"Menge", kQvlTypeLongInt)}), 0);
    RltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(RltnHdl, 0);
    ASSERT_EQ(CreateTable(u"Words", {Column(u"Word", kQvlTypeWideString, 40), Column(u"Id", kQvlTypeRecordId, 1)}), 0);
    WordsHdl = QvlSessOpenTable(SessHdl, u"Words", nullptr, 15, 0, 0);
    ASSERT_GT(WordsHdl, 0);
    ASSERT_EQ(QvlRltnCreateIndex(WordsHdl, u"ByWord", u"Word", false, 0, nullptr), 0);
  }

  // The zeroed structure ends the copied name and leaves the unset options at zero. The three
  // pairs of 0 and null after the fields mean that no further definitions are passed, so ByWord
  // has to be added in a separate call. The result is 0 on success.
  int16_t CreateTable(const char16_t* Name, const std::vector<TQvlFieldSpec>& Fields) {
    TQvlTableInfo info{};
    std::u16string(Name).copy(info.FileName, 256);
    info.Level = 6;
    info.Capacity = 100;
    return QvlSessCreateTable(SessHdl, &info, nullptr, static_cast<int16_t>(Fields.size()), Fields.data(), 0, nullptr,
                              0, nullptr, 0, nullptr);
  }

  int16_t RltnHdl = 0;
  int16_t WordsHdl = 0;
};

struct TProgress {
  int32_t Calls = 0;
};
// Param must point to a TProgress, since the cast from void* is unchecked. It answers 0 each time,
// and the rebuild that calls it finishes with 0.
int16_t CountProgress(int32_t, int32_t, void* Param) {
  ++static_cast<TProgress*>(Param)->Calls;
  return 0;
}

// The steps build on each other: one index is made, described, rebuilt and deleted, with the count
// read in between. An index that is not found gives -16 whether it was asked for by number or by
// name.
TEST_P(QvlEngFullTextTest, CreateDescribeRefreshDelete) {
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(RltnHdl), 0);
  ASSERT_EQ(QvlRltnCreateFullTextIndex2(RltnHdl, u"Text", u"Name", u"Words", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(RltnHdl), 1);

  TQvlFullTextIndexSpec spec{};
  // With one index, 1 is the sole valid number; 0 and 2 test both sides of the range.
  EXPECT_EQ(QvlRltnGetFulltextIndexSpec(RltnHdl, 0, &spec), -16) << "numbers start at 1";
  EXPECT_EQ(QvlRltnGetFulltextIndexSpec(RltnHdl, 2, &spec), -16);
  ASSERT_EQ(QvlRltnGetFulltextIndexSpec(RltnHdl, 1, &spec), 0);
  EXPECT_EQ(std::u16string(spec.Name), u"Text");
  EXPECT_EQ(std::u16string(spec.Fields), u"Name");
  EXPECT_EQ(std::u16string(spec.Dictionary), u"Words");
  EXPECT_FALSE(std::u16string(spec.Separators).empty()) << "the level's default separators";

  TProgress progress;
  EXPECT_EQ(QvlRltnRefreshFullTextIndex(RltnHdl, u"Text", CountProgress, &progress), 0);
  EXPECT_EQ(QvlRltnRefreshFullTextIndex(RltnHdl, u"Nothing", nullptr, nullptr), -16);

  // The count afterwards shows that a refused creation leaves no half-made index in the table.
  EXPECT_EQ(QvlRltnCreateFullTextIndex2(RltnHdl, u"Bad", u"Nothing", u"Words", nullptr, nullptr, nullptr), -18)
      << "an unknown column";
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(RltnHdl), 1);

  EXPECT_EQ(QvlRltnDeleteFulltextIndex(RltnHdl, u"Nothing"), -16);
  ASSERT_EQ(QvlRltnDeleteFulltextIndex(RltnHdl, u"Text"), 0);
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(RltnHdl), 0);
  EXPECT_EQ(QvlRltnDeleteFulltextIndex(RltnHdl, u"Text"), -16);
}

TEST_P(QvlEngFullTextTest, KeywordTableNamesAreZeroSeparated) {
  char16_t names[64];
  // The filler shows exactly how far each call writes. The calls are told at most 60 units
  // although the array has 64, so the unit after the result can be checked.
  std::fill(std::begin(names), std::end(names), u'x');
  ASSERT_EQ(QvlRltnFullTextIndexGetIndexNames(RltnHdl, names, 60), 0);
  EXPECT_EQ(names[0], 0) << "no relation columns: a single zero";
  EXPECT_EQ(names[1], u'x') << "nothing after the list";

  // Both relation columns lead to Words, to show that the list has one entry per column and does
  // not merge equal names.
  ASSERT_EQ(CreateTable(u"Docs", {Column(u"Id", kQvlTypeRecordId, 1), Column(u"Title", kQvlTypeWideString, 40),
                                   Column(u"Kw", kQvlTypeRelation, 0, u"Words"),
                                   Column(u"Kw2", kQvlTypeRelation, 0, u"Words")}),
            0);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"Docs", nullptr, 15, 1, 0);
  ASSERT_GT(hdl, 0);
  std::fill(std::begin(names), std::end(names), u'x');
  ASSERT_EQ(QvlRltnFullTextIndexGetIndexNames(hdl, names, 60), 0);
  // Words and its zero take 6 units, twice that is 12, and the closing zero makes 13. The next
  // unit must still be filler.
  EXPECT_EQ(std::u16string(names, 13), std::u16string(u"Words\0Words\0\0", 13));
  EXPECT_EQ(names[13], u'x');

  std::fill(std::begin(names), std::end(names), u'x');
  // Here the limit includes the zero: with 4, three letters and a zero are written and the fifth
  // unit stays untouched.
  ASSERT_EQ(QvlRltnFullTextIndexGetIndexNames(hdl, names, 4), 0);
  EXPECT_EQ(std::u16string(names, 5), std::u16string(u"Wor\0x", 5)) << "cut: the last unit copied is zeroed";

  // The relation names come back as one zero-terminated text from a
  // server: only the first name crosses.
  std::fill(std::begin(names), std::end(names), u'x');
  ASSERT_EQ(QvlRltnFullTextIndexGetRelationNames(hdl, WordsHdl, names, 60), 0);
  if (Remote()) {
    EXPECT_EQ(std::u16string(names, 4), std::u16string(u"Kw\0x", 4));
  } else {
    EXPECT_EQ(std::u16string(names, 8), std::u16string(u"Kw\0Kw2\0\0", 8));
  }
  std::fill(std::begin(names), std::end(names), u'x');
  // Unlike the table names above, the limit here does not include the final zero. With 4 a local
  // session writes K, w, zero, K and then a zero as the fifth unit, so the buffer needs room for
  // MaxLen + 1. The remote answer is short enough to fit either way.
  ASSERT_EQ(QvlRltnFullTextIndexGetRelationNames(hdl, WordsHdl, names, 4), 0);
  if (Remote()) {
    EXPECT_EQ(std::u16string(names, 4), std::u16string(u"Kw\0x", 4));
  } else {
    EXPECT_EQ(std::u16string(names, 5), std::u16string(u"Kw\0K\0", 5)) << "MaxLen units and a terminating zero";
  }
  std::fill(std::begin(names), std::end(names), u'x');
  // A table that no column relates to is not an error: the call answers 0 with an empty list,
  // locally and remotely.
  ASSERT_EQ(QvlRltnFullTextIndexGetRelationNames(hdl, RltnHdl, names, 60), 0);
  EXPECT_EQ(names[0], 0) << "no column relates to Orders";
}

// Docs(Id, Title, Body, Kw) with the relation column Kw to the dictionary
// Dict(Word, Id).
class QvlEngKeywordTableTest : public QvlEngFullTextTest {
 protected:
  // Builds on the parent's tables: Words stays available as a table that is open but that Kw does
  // not relate to. Dict comes before Docs because Kw refers to it.
  void SetUp() override {
    QvlEngFullTextTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CreateTable(u"Dict", {Column(u"Word", kQvlTypeWideString, 30), Column(u"Id", kQvlTypeRecordId, 1, u"Word")}),
              0)
        << platform::rtl::StringToUtf8(LastErrorText());
    ASSERT_EQ(CreateTable(u"Docs", {Column(u"Id", kQvlTypeRecordId, 1), Column(u"Title", kQvlTypeWideString, 60),
                                    Column(u"Body", kQvlTypeWideString, 200), Column(u"Kw", kQvlTypeRelation, 0, u"Dict")}),
              0);
    DocsHdl = QvlSessOpenTable(SessHdl, u"Docs", nullptr, 15, 1, 0);
    ASSERT_GT(DocsHdl, 0);
    // Rows go in through the local relation: the test's own, or for a remote
    // session that of a second session of this process on the same folder.
    int16_t writer = 0;
    // AddDoc works on relation objects of this process, so it needs a handle that the global
    // relation list can resolve. That is DocsHdl for a local session and the writer's handle for a
    // remote one.
    int16_t docsHdl = DocsHdl;
    if (Remote()) {
      writer = QvlCreateSession(nullptr);
      ASSERT_EQ(QvlSessOpenDb(writer, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
      docsHdl = QvlSessOpenTable(writer, u"Docs", nullptr, 15, 1, 0);
      ASSERT_GT(docsHdl, 0);
    }
    AddDoc(docsHdl, u"Apple pie", u"apple banana");
    AddDoc(docsHdl, u"Banana bread", u"banana cherry");
    AddDoc(docsHdl, u"Cherry tart", u"cherry date apple");
    // The writing session ends before the test body starts, so it does not hold Docs open during
    // the index creation. In local mode writer is still 0 and nothing is deleted.
    if (writer > 0) QvlSessDelete(writer);
  }
  // Title is column 2 and Body column 3. Kw is left as InitRecord set it, since no document has
  // keywords before the index is made.
  void AddDoc(int16_t Hdl, const String& Title, const String& Body) {
    TQvlRelation& docs = *GlobalRelationList().GetRelation(Hdl);
    std::vector<uint8_t> record(static_cast<size_t>(docs.GetRecordSize()), 0);
    ASSERT_EQ(docs.InitRecord(record.data(), true), 0);
    docs.SetWideString(record.data(), 2, Title, false);
    docs.SetWideString(record.data(), 3, Body, false);
    ASSERT_GT(docs.AppendRecord(record.data(), TQvlBlobDataList()), 0);
  }
  static TQvlFullTextDefinition Definition(const char16_t* Column) {
    TQvlFullTextDefinition def{};
    std::u16string(u"Dict").copy(def.IndexTable, 45);
    std::u16string(Column).copy(def.Relation, 41);
    const std::u16string fields(u"Title\0Body\0", 12);
    fields.copy(def.FieldList, fields.size());
    def.IncludeNewWords = true;
    // A value no run can count to, so the later check for 3 proves that the creation wrote the
    // field.
    def.RecordsRead = -1;
    return def;
  }
  // The limit of 250 is below the array's 256 zeroed units, so the text stays terminated.
  std::u16string LastErrorText() {
    char16_t text[256] = {};
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, text, 250), 0);
    return text;
  }

  int16_t DocsHdl = 0;
};

// The three titles have 6 words and the bodies 7, together 13, of which 7 differ. Apple in a title
// and apple in a body become one row, so case does not separate words. Titles alone would give 6
// rows and bodies alone 4.
TEST_P(QvlEngKeywordTableTest, TheOlderCreationFillsTheDictionaryAndTheCounters) {
  TQvlFullTextDefinition def = Definition(u"Kw");
  ASSERT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), 0) << platform::rtl::StringToUtf8(LastErrorText());
  EXPECT_EQ(def.RecordsRead, 3);
  EXPECT_GT(def.SizeOfIndexTable, 0);
  const int16_t dictHdl = QvlSessFindRltnHdl(SessHdl, u"Dict");
  ASSERT_GT(dictHdl, 0);
  EXPECT_EQ(QvlRltnRecordCount(dictHdl), 7) << "apple pie banana bread cherry tart date: titles and bodies both read";
}

// The definition is made anew before each change, so each call has one wrong name and its code can
// be traced to it. A column that does not fit gives -10, a table or handle that is not open -17.
TEST_P(QvlEngKeywordTableTest, TheOlderCreationChecksItsNames) {
  TQvlFullTextDefinition def = Definition(u"Title");
  EXPECT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), -10) << "not a relation column";
  EXPECT_NE(LastErrorText().find(u"Title"), std::u16string::npos) << platform::rtl::StringToUtf8(LastErrorText());
  def = Definition(u"Nothing");
  EXPECT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), -10);
  def = Definition(u"Kw");
  std::u16string(u"Nothing").copy(def.IndexTable, 45);
  EXPECT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), -17) << "the index table is not open";
  def = Definition(u"Kw");
  // Words is open, so this passes the check that failed above and reaches the one on the relation.
  // The added zeros make sure that nothing of the earlier name remains behind the new one.
  std::u16string(u"Words\0\0\0\0", 9).copy(def.IndexTable, 9);
  EXPECT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), -10) << "Kw does not relate to Words";
  EXPECT_EQ(QvlRltnCreateFullTextIndex(0, &def, nullptr), -17);
}

// Runs through handle 0 and a handle computed for a session number this test did not open. The
// deletion is the exception among these functions: it answers -105 where the others answer -17.
TEST_P(QvlEngFullTextTest, InvalidHandlesAndOtherRelations) {
  TQvlFullTextIndexSpec spec{};
  char16_t names[16] = {};
  for (const int16_t hdl : {int16_t{0}, TRelationList::CalcRltnHdl(static_cast<int16_t>(SessHdl + 1), 1)}) {
    EXPECT_EQ(QvlRltnGetFullTextIndexCount(hdl), -17);
    EXPECT_EQ(QvlRltnGetFulltextIndexSpec(hdl, 1, &spec), -17);
    EXPECT_EQ(QvlRltnCreateFullTextIndex2(hdl, u"Text", u"Name", u"Words", nullptr, nullptr, nullptr), -17);
    EXPECT_EQ(QvlRltnRefreshFullTextIndex(hdl, u"Text", nullptr, nullptr), -17);
    EXPECT_EQ(QvlRltnDeleteFulltextIndex(hdl, u"Text"), -105);
    EXPECT_EQ(QvlRltnFullTextIndexGetIndexNames(hdl, names, 10), -17);
    EXPECT_EQ(QvlRltnFullTextIndexGetRelationNames(hdl, WordsHdl, names, 10), -17);
  }
}

// Each test runs once against a local and once against a remote session, with the mode in its
// name.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngFullTextTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);
// The derived fixture is a suite of its own for gtest and needs its own instantiation; the
// parent's tests are not repeated under it.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngKeywordTableTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);

}  // namespace relation_full_text
}  // namespace
}  // namespace engine
