// Table creation of the handle interface: column, key, check and
// foreign-key records become a table that reads back through the relation
// functions; refused column types, encryption and invalid sessions.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/tables/access/CursorFixture.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace table_def {

// Builds table descriptions as packed records, hands them to the creation and restructure
// functions as counts with pointers, then opens the table and compares what it reports with what
// was asked for. Small builders fill zeroed records, and the fixtures turn vectors of them into
// one call. Tests run once on a local and once on a remote session, sharing SessHdl and Db from
// the fixture base. Checks that look into a TQvlRelation need a handle opened by a local session
// of this process, so remote runs skip them or go through TLocalView.
TQvlFieldSpec Field(const char16_t* Name, int16_t Type, int32_t Param = 0, uint8_t Options = 0,
                    const char16_t* SelectOrLink = u"", const char16_t* Formula = u"") {
  // Zeroing matters for members not set below: No stays 0, which in a restructure describes a new
  // column instead of one carried over.
  TQvlFieldSpec spec{};
  // The record is packed, so its texts are written by byte offset and length rather than through a
  // char16_t pointer that might be misaligned. ExpectColumnsAsDescribed reads Name back with the
  // same offset and the same 41.
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, SelectOrLink);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256, Formula);
  spec.FldType = Type;
  spec.Param = Param;
  spec.Options = Options;
  return spec;
}

// u16string::copy writes no terminating null. The texts end properly because the record starts
// zeroed and the names used here are shorter than the arrays.
TQvlTableInfo Info(const char16_t* FileName, int16_t Level = 6) {
  TQvlTableInfo info{};
  std::u16string(FileName).copy(info.FileName, 256);
  std::u16string(u"Quorvel").copy(info.Language, 41);
  info.Level = Level;
  info.Capacity = 100;
  return info;
}

// Primary keys in these tests get an empty Name, so they are later found by how their index is
// described and not by name.
TQvlKeySpec Key(const char16_t* Name, const char16_t* Fields, bool Primary) {
  TQvlKeySpec key{};
  key.IsPrimaryKey = Primary;
  std::u16string(Name).copy(key.Name, 40);
  std::u16string(Fields).copy(key.Fields, 255);
  return key;
}

class QvlEngTableDefTest : public handles_test::HandleDatabaseParamTest {
 protected:
  // Each vector becomes a count and a pointer, with the count narrowed to int16_t. An empty vector
  // gives count 0, and its data() may then be null. The records stay owned by the caller and need
  // to live only for the call.
  int16_t Create(const TQvlTableInfo& TableInfo, const std::vector<TQvlFieldSpec>& Fields,
                 const std::vector<TQvlKeySpec>& Keys = {}, const std::vector<TQvlCheckSpec>& Checks = {},
                 const std::vector<TQvlIntegrityRuleSpec>& Rules = {}, const char16_t* Password = nullptr) {
    return QvlSessCreateTable(SessHdl, &TableInfo, Password, static_cast<int16_t>(Fields.size()), Fields.data(),
                              static_cast<int16_t>(Keys.size()), Keys.data(), static_cast<int16_t>(Checks.size()),
                              Checks.data(), static_cast<int16_t>(Rules.size()), Rules.data());
  }
  // Returns the text and drops the code. The zeroed buffer is larger than the 250 passed on, so
  // the text is terminated when the string is built from it. EXPECT is used because ASSERT needs a
  // function returning void.
  std::u16string LastError() {
    char16_t text[256] = {};
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, text, 250), 0);
    return text;
  }
  // Both helpers return void because they use ASSERT. A fatal failure inside one ends that helper,
  // not the calling test.
  void ExpectColumnsAsDescribed(int16_t hdl, const std::vector<TQvlFieldSpec>& fields);
  void ExpectDescribedConstraintsAndKeys(int16_t hdl, const TQvlIntegrityRuleSpec& rule);

};

TEST_P(QvlEngTableDefTest, ATableOfEveryColumnTypeReadsBack) {
  // GNo is the primary key because the rule ToGroup below names it as the master index, and it has
  // the same type as Grp, the column that refers to it.
  ASSERT_EQ(Create(Info(u"Groups"), {Field(u"GNo", kQvlTypeLongInt)}, {Key(u"", u"GNo", true)}), 0)
      << platform::rtl::StringToUtf8(LastError());
  ASSERT_GT(QvlSessOpenTable(SessHdl, u"Groups", nullptr, 15, 0, 0), 0) << "a foreign key's parent is open";
  // Positions count here: ExpectColumnsAsDescribed looks at columns 1, 2, 10 and 18 by number, so
  // a column inserted in the middle shifts those checks. Grp carries Options 32, which makes it
  // nullable and so fits the set-null delete action of the rule.
  const std::vector<TQvlFieldSpec> fields = {
      Field(u"Code", kQvlTypeString, 10),
      Field(u"Name", kQvlTypeWideString, 20, 32, u"Quorvel_CS"),
      Field(u"Short", kQvlTypeInt16),
      Field(u"Price", kQvlTypeFloat, 2),
      Field(u"Small", kQvlTypeByte),
      Field(u"Done", kQvlTypeBoolean),
      Field(u"Day", kQvlTypeDate),
      Field(u"Memo", kQvlTypeMemo),
      Field(u"Kind", kQvlTypeEnum, 0, 0, u"A,B,C"),
      Field(u"Id", kQvlTypeRecordId, 1, 32),
      Field(u"Pic", kQvlTypeBlob),
      Field(u"At", kQvlTypeTime, 3),
      Field(u"Grp", kQvlTypeLongInt, 0, 32),
      Field(u"Stamp", kQvlTypeDateTime),
      Field(u"Text", kQvlTypeWideMemo),
      Field(u"Big", kQvlTypeInt64),
      Field(u"Uid", kQvlTypeGuid),
      Field(u"Twice", kQvlTypeLongInt, 0, 32, u"", u"Grp * 2"),
  };
  TQvlCheckSpec check{};
  std::u16string(u"ShortPositive").copy(check.Name, 41);
  std::u16string(u"Short > 0").copy(check.SearchCondition, 256);
  TQvlIntegrityRuleSpec rule{};
  std::u16string(u"ToGroup").copy(rule.Name, 41);
  std::u16string(u"Groups").copy(rule.MasterTable, 45);
  std::u16string(u"GNo").copy(rule.MasterIndexSpec, 256);
  std::u16string(u"Grp").copy(rule.IndexSpec, 256);
  // Two different actions are chosen so that a mix-up of update and delete shows when the rule is
  // read back.
  rule.UpdateAction = static_cast<int16_t>(TQvlReferentialAction::traCascade);
  rule.DeleteAction = static_cast<int16_t>(TQvlReferentialAction::traSetNull);
  TQvlTableInfo items = Info(u"Items");
  // Overwrites the shorter "Quorvel" from Info, so no old characters are left behind it. The
  // table's language differs from the collation of column Name, which lets the later check tell an
  // inherited collation from an own one.
  std::u16string(u"Quorvel_CI").copy(items.Language, 41);
  ASSERT_EQ(Create(items, fields, {Key(u"", u"Code", true)}, {check}, {rule}), 0)
      << platform::rtl::StringToUtf8(LastError());

  const int16_t hdl = QvlSessOpenTable(SessHdl, u"Items", nullptr, 15, 0, 0);
  ASSERT_GT(hdl, 0) << platform::rtl::StringToUtf8(LastError());
  // The helper looks the handle up in this process's relation list, which suits a local session's
  // handle. The second helper uses handle functions and runs in both modes.
  if (!Remote()) ExpectColumnsAsDescribed(hdl, fields);
  ExpectDescribedConstraintsAndKeys(hdl, rule);
}

// The columns as the local relation holds them.
void QvlEngTableDefTest::ExpectColumnsAsDescribed(int16_t hdl, const std::vector<TQvlFieldSpec>& fields) {
  // The result is dereferenced unchecked, so hdl has to be an open relation of a local session.
  TQvlRelation& relation = *GlobalRelationList().GetRelation(hdl);
  ASSERT_EQ(relation.ColumnCount(), static_cast<int32_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    // Relation columns count from 1 and the vector from 0: fields[0] is compared with column 1,
    // fields[17] with column 18.
    const TQvlColumnDef& column = relation.GetColumnDef(static_cast<int32_t>(i + 1));
    const int16_t type = fields[i].FldType;  // a copy: the record is packed
    EXPECT_EQ(column.ColumnType(), type) << i;
    EXPECT_EQ(column.Name, FieldSpecText(fields[i], offsetof(TQvlFieldSpec, Name), 41));
  }
  EXPECT_FALSE(relation.GetColumnDef(1).DataType->Nullable()) << "Options 0";
  EXPECT_TRUE(relation.GetColumnDef(2).DataType->Nullable()) << "Options 32";
  // Id was described with Options 32, just like the nullable Name, so the column type wins over
  // the option here.
  EXPECT_FALSE(relation.GetColumnDef(10).DataType->Nullable()) << "a record id is never nullable";
  // dynamic_cast gives null for another column class; the two ASSERTs stop before the pointers are
  // used.
  const auto* code = dynamic_cast<const TQvlStringType*>(relation.GetColumnDef(1).DataType);
  const auto* name = dynamic_cast<const TQvlStringType*>(relation.GetColumnDef(2).DataType);
  ASSERT_NE(code, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(code->CollationName(), u"Quorvel_CI") << "the table's language";
  EXPECT_EQ(name->CollationName(), u"Quorvel_CS") << "the column's own collation";
  EXPECT_FALSE(relation.GetColumnDef(18).CalculationSource().empty()) << "a computed column";
}

// What the relation functions read back, locally and through a server alike.
void QvlEngTableDefTest::ExpectDescribedConstraintsAndKeys(int16_t hdl, const TQvlIntegrityRuleSpec& rule) {
  TQvlTableInfo info{};
  ASSERT_EQ(QvlRltnGetTableInfo(hdl, &info), 0);
  // Level and capacity are the values Info fills in, 6 and 100.
  EXPECT_EQ(info.Level, 6);
  EXPECT_EQ(info.Capacity, 100);

  ASSERT_EQ(QvlRltnGetCheckCount(hdl), 1);
  TQvlCheckSpec back{};
  // Checks are addressed from 0, while the integrity rule below is addressed from 1. With one
  // entry of each, the wrong base would miss it.
  ASSERT_EQ(QvlRltnGetCheckSpec(hdl, 0, &back), 0);
  EXPECT_EQ(std::u16string(back.Name), u"ShortPositive");
  EXPECT_EQ(std::u16string(back.SearchCondition), u"Short > 0");
  ASSERT_EQ(QvlRltnGetIntegrityRuleCount(hdl), 1);
  TQvlIntegrityRuleSpec rb{};
  ASSERT_EQ(QvlRltnGetIntegrityRuleSpec(hdl, 1, &rb), 0);
  EXPECT_EQ(std::u16string(rb.Name), u"ToGroup");
  EXPECT_EQ(std::u16string(rb.MasterTable), u"Groups");
  EXPECT_EQ(rb.UpdateAction, rule.UpdateAction);
  EXPECT_EQ(rb.DeleteAction, rule.DeleteAction);

  char16_t names[512] = {};
  ASSERT_EQ(QvlRltnGetIndexNames(hdl, names, 500), 0);
  int primaries = 0;
  const std::u16string list = names;
  // Walks a comma-separated list. For "AB,C" the first name spans 0 to 2, then start is 3; find
  // gives npos, which min turns into the size 4, so the last name is taken too and start becomes
  // 5, ending the loop.
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::min(list.find(u',', start), list.size());
    char16_t desc[256] = {};
    // The answer 2 is what marks the primary index here, and its description is the column list
    // "Code". Other indexes in the list are passed over.
    if (QvlRltnGetIndexDesc(hdl, list.substr(start, end - start).c_str(), desc, 250, true, false) == 2) {
      ++primaries;
      EXPECT_EQ(std::u16string(desc), u"Code");
    }
    start = end + 1;
  }
  EXPECT_EQ(primaries, 1) << platform::rtl::StringToUtf8(list);
}

TEST_P(QvlEngTableDefTest, ColumnTypesThatAreNotAcceptedNameTheColumn) {
  // The refused type is in the second column, after an acceptable one, so the error text has to
  // name the right column. The table must not exist afterwards, even though its first column was
  // fine.
  for (const int16_t type : {int16_t{0}, int16_t{14}, int16_t{15}, int16_t{22}, int16_t{-3}}) {
    EXPECT_EQ(Create(Info(u"Bad"), {Field(u"Fine", kQvlTypeLongInt), Field(u"Odd", type)}), -14) << type;
    EXPECT_NE(LastError().find(u"Odd"), std::u16string::npos) << platform::rtl::StringToUtf8(LastError());
    EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Bad"), 0);
  }
}

TEST_P(QvlEngTableDefTest, AnEncryptedTableOpensWithItsPasswordOnly) {
  TQvlTableInfo info = Info(u"Secret");
  // The method belongs to the table information, while the password travels as a separate argument
  // of the create call.
  info.EncryptionMethod = TQvlEncryptionMethod::temRijndael;
  ASSERT_EQ(Create(info, {Field(u"Name", kQvlTypeWideString, 20)}, {}, {}, {}, u"geheim"), 0)
      << platform::rtl::StringToUtf8(LastError());
  // The wrong password is tried first, which also shows that a refused attempt does not block the
  // correct one after it.
  EXPECT_EQ(QvlSessOpenTable(SessHdl, u"Secret", u"falsch", 15, 0, 0), -12);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"Secret", u"geheim", 15, 0, 0);
  ASSERT_GT(hdl, 0);
  TQvlTableInfo back{};
  ASSERT_EQ(QvlRltnGetTableInfo(hdl, &back), 0);
  EXPECT_EQ(back.EncryptionMethod, TQvlEncryptionMethod::temRijndael);
}

// No is the column's number in the table before the restructure; the place in the vector is its
// number afterwards. Carried(3, "C") as second entry moves old column 3 to column 2 with its data.
TQvlFieldSpec Carried(int16_t No, const char16_t* Name, int16_t Type, int32_t Param) {
  TQvlFieldSpec spec = Field(Name, Type, Param);
  spec.No = No;
  return spec;
}

TQvlCheckSpec Check(const char16_t* Name, const char16_t* Condition) {
  TQvlCheckSpec check{};
  std::u16string(Name).copy(check.Name, 41);
  std::u16string(Condition).copy(check.SearchCondition, 256);
  return check;
}

class QvlEngRestructureTest : public QvlEngTableDefTest {
 protected:
  // Only columns and checks are forwarded; the other lists go in as 0 and null, and no password is
  // given.
  int16_t Restructure(int16_t Hdl, const TQvlTableInfo& TableInfo, const std::vector<TQvlFieldSpec>& Fields,
                      const std::vector<TQvlCheckSpec>& Checks = {}) {
    return QvlRltnRestructure(Hdl, &TableInfo, nullptr, static_cast<int16_t>(Fields.size()), Fields.data(), 0,
                              nullptr, static_cast<int16_t>(Checks.size()), Checks.data(), 0, nullptr, nullptr);
  }
};

// The relation of table Name through a local session of this process: the
// test's own session, or for a remote one a second session on the same
// folder (rows reach a remote table only through the table functions).
class TLocalView {
 public:
  // RltnHdl: the table as the local test session has it open.
  TLocalView(bool Remote, int16_t RltnHdl, const String& Db, const char16_t* Name) : FRltnHdl(RltnHdl) {
    // A local view borrows the test's handle and leaves FOwn at 0, so the destructor deletes
    // nothing.
    if (!Remote) return;
    FOwn = QvlCreateSession(nullptr);
    // EXPECT stands here because ASSERT cannot be used in a constructor.
    EXPECT_EQ(QvlSessOpenDb(FOwn, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    FRltnHdl = QvlSessOpenTable(FOwn, Name, nullptr, 15, 0, 0);
    EXPECT_GT(FRltnHdl, 0);
  }
  // Only a session the view opened itself is deleted. The view's scope therefore decides how long
  // the second session has the table open.
  ~TLocalView() {
    if (FOwn > 0) QvlSessDelete(FOwn);
  }
  TQvlRelation& Relation() const { return *GlobalRelationList().GetRelation(FRltnHdl); }

 private:
  int16_t FOwn = 0;
  int16_t FRltnHdl = 0;
};

TEST_P(QvlEngRestructureTest, CarriedColumnsKeepTheirData) {
  ASSERT_EQ(Create(Info(u"R"), {Field(u"A", kQvlTypeWideString, 10), Field(u"B", kQvlTypeWideString, 10),
                                Field(u"C", kQvlTypeWideString, 10), Field(u"D", kQvlTypeWideString, 10)}),
            0);
  // In remote mode the table stays unopened until the rows are written through the view's own
  // session.
  int16_t hdl = Remote() ? int16_t{0} : QvlSessOpenTable(SessHdl, u"R", nullptr, 15, 0, 0);
  {
    // The enclosing block ends the view, and with it the second session, before the remote session
    // opens the table.
    const TLocalView view(Remote(), hdl, Db, u"R");
    TQvlRelation& r = view.Relation();
    std::vector<uint8_t> record(static_cast<size_t>(r.GetRecordSize()), 0);
    for (const std::u16string row : {u"1", u"2"}) {
      ASSERT_EQ(r.InitRecord(record.data(), true), 0);
      // Values join the column letter and the row: row 1 holds a1, b1, c1, d1. Any column taken
      // from the wrong place is then visible.
      for (int16_t f = 1; f <= 4; ++f) r.SetWideString(record.data(), f, std::u16string(1, u"abcd"[f - 1]) + row, false);
      ASSERT_GT(r.AppendRecord(record.data(), TQvlBlobDataList()), 0);
    }
  }
  if (Remote()) hdl = QvlSessOpenTable(SessHdl, u"R", nullptr, 15, 0, 0);
  ASSERT_GT(hdl, 0);
  // B is left out and so dropped, C and D move up one place, and E, with No 0, is new.
  const std::vector<TQvlFieldSpec> fields = {Carried(1, u"A", kQvlTypeWideString, 10),
                                             Carried(3, u"C", kQvlTypeWideString, 10),
                                             Carried(4, u"D", kQvlTypeWideString, 10),
                                             Field(u"E", kQvlTypeLongInt)};
  ASSERT_EQ(Restructure(hdl, Info(u"R"), fields), 0) << platform::rtl::StringToUtf8(LastError());
  ASSERT_EQ(QvlRltnRecordCount(hdl), 2);
  if (Remote()) {
    ASSERT_EQ(QvlRltnClose(hdl), 0) << "the server lets go of the file";
  }

  const TLocalView view(Remote(), hdl, Db, u"R");
  TQvlRelation& r = view.Relation();
  // Four columns before and after, since B went and E came; the name of column 2 is what shows the
  // change.
  ASSERT_EQ(r.ColumnCount(), 4);
  EXPECT_EQ(r.GetFieldName(2), u"C");
  // A new buffer, since the record layout changed with the columns.
  std::vector<uint8_t> record(static_cast<size_t>(r.GetRecordSize()), 0);
  for (int32_t recNo = 1; recNo <= 2; ++recNo) {
    ASSERT_EQ(r.ReadRecord(recNo, record.data()), 0);
    const std::u16string row(1, static_cast<char16_t>(u'0' + recNo));
    String value;
    r.GetWideString(record.data(), 1, value);
    EXPECT_EQ(value, u"a" + row);
    r.GetWideString(record.data(), 2, value);
    EXPECT_EQ(value, u"c" + row) << "old column 3 is now column 2";
    r.GetWideString(record.data(), 3, value);
    EXPECT_EQ(value, u"d" + row);
  }
}

TEST_P(QvlEngRestructureTest, ChecksBelowLevelFourAreRefusedAndCrossingLevelFiveSwapsBrackets) {
  ASSERT_EQ(Create(Info(u"K"), {Field(u"Code", kQvlTypeString, 10)}), 0);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"K", nullptr, 15, 0, 0);
  ASSERT_GT(hdl, 0);
  const std::vector<TQvlFieldSpec> fields = {Carried(1, u"Code", kQvlTypeString, 10)};
  // Brackets appear both around the column and inside the literal, so the test can tell a
  // conversion of names from a blind replacement of characters.
  const TQvlCheckSpec check = Check(u"NotNone", u"[Code] <> '[none]'");

  // The level of the new description decides: the table itself was made at level 6, and the
  // request for level 3 with a check is refused.
  EXPECT_EQ(Restructure(hdl, Info(u"K", 3), fields, {check}), -21);
  EXPECT_NE(LastError().find(u"Checks"), std::u16string::npos) << platform::rtl::StringToUtf8(LastError());
  EXPECT_EQ(QvlRltnGetCheckCount(hdl), 0) << "the table is unchanged";

  ASSERT_EQ(Restructure(hdl, Info(u"K", 4), fields, {check}), 0) << platform::rtl::StringToUtf8(LastError());
  TQvlTableInfo info{};
  ASSERT_EQ(QvlRltnGetTableInfo(hdl, &info), 0);
  EXPECT_EQ(info.Level, 4);
  ASSERT_EQ(QvlRltnGetCheckCount(hdl), 1);
  TQvlCheckSpec back{};
  ASSERT_EQ(QvlRltnGetCheckSpec(hdl, 0, &back), 0);
  EXPECT_EQ(std::u16string(back.SearchCondition), u"{Code} <> '[none]'") << "the literal keeps its brackets";

  // The way back from level 4 to 6, now with braces in the literal, which must also stay as they
  // are while the column's braces become brackets.
  const TQvlCheckSpec braces = Check(u"NotNone", u"{Code} <> '{none}'");
  ASSERT_EQ(Restructure(hdl, Info(u"K", 6), fields, {braces}), 0) << platform::rtl::StringToUtf8(LastError());
  ASSERT_EQ(QvlRltnGetCheckSpec(hdl, 0, &back), 0);
  EXPECT_EQ(std::u16string(back.SearchCondition), u"[Code] <> '{none}'");
}

TEST_P(QvlEngRestructureTest, RefusedColumnTypesAndInvalidHandles) {
  ASSERT_EQ(Create(Info(u"K"), {Field(u"Code", kQvlTypeString, 10)}), 0);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"K", nullptr, 15, 0, 0);
  ASSERT_GT(hdl, 0);
  // Restructuring answers -21 for an unaccepted type, where creating a table answers -14; both
  // name the column in the error text.
  EXPECT_EQ(Restructure(hdl, Info(u"K"), {Carried(1, u"Code", kQvlTypeString, 10), Field(u"Odd", 0)}), -21);
  EXPECT_NE(LastError().find(u"Odd"), std::u16string::npos);
  EXPECT_EQ(Restructure(0, Info(u"K"), {Field(u"A", kQvlTypeLongInt)}), -17);
  // A handle calculated for the session number after the test's own gets the same answer as handle
  // 0.
  const int16_t other = TRelationList::CalcRltnHdl(static_cast<int16_t>(SessHdl + 1), 1);
  EXPECT_EQ(Restructure(other, Info(u"K"), {Field(u"A", kQvlTypeLongInt)}), -17);
}

TEST_P(QvlEngTableDefTest, InvalidSessionsAndClosedDatabases) {
  const TQvlTableInfo info = Info(u"T");
  const TQvlFieldSpec field = Field(u"A", kQvlTypeLongInt);
  EXPECT_EQ(QvlSessCreateTable(0, &info, nullptr, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr), -105);
  EXPECT_EQ(QvlSessCreateTable(static_cast<int16_t>(SessHdl + 1), &info, nullptr, 1, &field, 0, nullptr, 0, nullptr,
                               0, nullptr),
            -105);
  // The session itself stays valid; without an open database it gets the same -105 as an unknown
  // session.
  ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
  EXPECT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr), -105);
}

// A level-6 table whose first column is the record-id column "_XXX" keeps
// its rows in a B+ tree file keyed by id. It is made through SQL and
// through the table functions alike, then filled, rolled back and reopened.
class QvlEngIdKeyedTableTest : public QvlEngTableDefTest {
 protected:
  // Expected answers in these tests are 0 for CREATE TABLE and 1 for a statement that changes one
  // row.
  int32_t Exec(const char16_t* Sql) { return handles_test::ExecSql(SessHdl, Sql); }
  int32_t Rows(const char16_t* Sql) { return handles_test::QueryRows(SessHdl, Sql); }
  // The first Int32 of a table's data file: 20012002 marks a B+ tree file.
  int32_t DataFileMagic(const char16_t* Table) const {
    std::ifstream in(Folder.Path(String(u"db/") + Table + u".qvlt"), std::ios::binary);
    // Zeroed first, so a file that is missing yields 0 and the comparison fails.
    uint8_t bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    // Puts the bytes together lowest first: E2 5B 31 01 gives 0x01315BE2, which is 20012002. The
    // top byte is widened to uint32_t because shifting an int by 24 could run into the sign bit.
    return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24);
  }
};

TEST_P(QvlEngIdKeyedTableTest, MadeFilledRolledBackAndReopened) {
  ASSERT_EQ(Exec(u"CREATE TABLE Stock ([_XXX] AUTOINC, Name VARCHAR(20))"), 0) << platform::rtl::StringToUtf8(LastError());
  ASSERT_EQ(Create(Info(u"Store"), {Field(u"_XXX", kQvlTypeRecordId, 1), Field(u"Name", kQvlTypeString, 20)}), 0)
      << platform::rtl::StringToUtf8(LastError());
  for (const char16_t* table : {u"Stock", u"Store"}) {
    const std::u16string t = table;
    SCOPED_TRACE(platform::rtl::StringToUtf8(t));
    EXPECT_EQ(DataFileMagic(table), 20012002);
    // The rows get ids 1, 2 and 3 in this order, which the conditions on _XXX below rely on.
    for (const char16_t* name : {u"a", u"b", u"c"})
      ASSERT_EQ(Exec((u"INSERT INTO " + t + u" (Name) VALUES ('" + name + u"')").c_str()), 1);
    ASSERT_EQ(QvlSessBeginTransaction(SessHdl), 0);
    EXPECT_EQ(Exec((u"INSERT INTO " + t + u" (Name) VALUES ('d')").c_str()), 1);
    EXPECT_EQ(Exec((u"DELETE FROM " + t + u" WHERE [_XXX] = 2").c_str()), 1);
    EXPECT_EQ(Exec((u"UPDATE " + t + u" SET Name = 'z' WHERE [_XXX] = 1").c_str()), 1);
    // Three rows plus one inserted minus one deleted is again three. The count after the cancel is
    // the same, so the rollback is really proved by the id and name checks after reopening.
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t).c_str()), 3);
    ASSERT_EQ(QvlSessCancelTransaction(SessHdl), 0);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t).c_str()), 3);
  }
  ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
  // The remote session names the database as "db@.", the local one by its folder path.
  ASSERT_EQ(QvlSessOpenDb(SessHdl, Remote() ? u"db@." : Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  for (const char16_t* table : {u"Stock", u"Store"}) {
    const std::u16string t = table;
    SCOPED_TRACE(platform::rtl::StringToUtf8(t));
    EXPECT_EQ(DataFileMagic(table), 20012002);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t).c_str()), 3);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t + u" WHERE [_XXX] = 1 AND Name = 'a'").c_str()), 1);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t + u" WHERE [_XXX] = 2 AND Name = 'b'").c_str()), 1);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t + u" WHERE [_XXX] = 3 AND Name = 'c'").c_str()), 1);
    EXPECT_EQ(Exec((u"INSERT INTO " + t + u" (Name) VALUES ('e')").c_str()), 1);
    // Asks for an id above 3 and not for exactly 4, so the test does not depend on whether the
    // cancelled insert used up a number.
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t + u" WHERE [_XXX] > 3").c_str()), 1);
    EXPECT_EQ(Rows((u"SELECT Name FROM " + t).c_str()), 4);
  }
}

// Each parameterised fixture needs its own instantiation; a derived one does not inherit that of
// its base.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngTableDefTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngIdKeyedTableTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngRestructureTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);

}  // namespace table_def
}  // namespace
}  // namespace engine
