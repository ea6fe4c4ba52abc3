// Relation functions of the handle interface on tables and their indexes:
// table information, index descriptions, creating, deleting and rebuilding
// indexes, and switching edit locks.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/access/CursorFixture.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace relation_index {

// Orders(Name, Menge) with the index ByMenge, made through the handle
// interface; the cases run on a local and on a remote session.
class QvlEngRelationIndexTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    // A failed ASSERT inside the base SetUp returns only from that function, so the failure has to
    // be asked for here. Without it the table would be created on a session that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CreateTable(u"Orders", {Column(u"Name", kQvlTypeWideString, 20), Column(u"Menge", kQvlTypeLongInt)}), 0);
    // The handle is opened once here, and the cases work on it. It belongs to SessHdl, so on a
    // remote session it means nothing to the local relation list.
    RltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(RltnHdl, 0);
    ASSERT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByMenge", u"Menge", false, 100, nullptr), 0);
  }

  // The cursor was built on a reference to a local session, so it has to go before that session is
  // deleted. FWriter is above 0 only when Append opened a second session for a remote case; at 0
  // there is nothing to delete. The base closes the session under test last.
  void TearDown() override {
    Cursor.reset();
    if (FWriter > 0) QvlSessDelete(FWriter);
    HandleDatabaseParamTest::TearDown();
  }

  // The specification starts zeroed, so fields not set here stay 0. Param is the length for wide
  // strings, such as 20 for Name, and stays 0 for a long integer.
  static TQvlFieldSpec Column(const char16_t* Name, int16_t Type, int32_t Param = 0) {
    TQvlFieldSpec spec{};
    SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
    spec.FldType = Type;
    spec.Param = Param;
    return spec;
  }
  // Returns the creation code unchanged, so a caller can also expect a failure. u16string::copy
  // writes no terminator; the zeroed info supplies it behind the name. The counts come from the
  // vectors, so an empty Keys passes a count of 0.
  int16_t CreateTable(const char16_t* Name, const std::vector<TQvlFieldSpec>& Fields, int16_t Level = 6,
                      const std::vector<TQvlKeySpec>& Keys = {}) {
    TQvlTableInfo info{};
    std::u16string(Name).copy(info.FileName, 256);
    info.Level = Level;
    info.Capacity = 100;
    return QvlSessCreateTable(SessHdl, &info, nullptr, static_cast<int16_t>(Fields.size()), Fields.data(),
                              static_cast<int16_t>(Keys.size()), Keys.data(), 0, nullptr, 0, nullptr);
  }

  // Usable only for an open relation in this process: the pointer from the list is dereferenced
  // directly, and the cast to a reference throws std::bad_cast if the relation is not a base
  // table. Cases that also run remotely therefore ask Remote() first.
  TQvlBaseTable& Table(int16_t Hdl) { return dynamic_cast<TQvlBaseTable&>(*GlobalRelationList().GetRelation(Hdl)); }

  // Rows go in through a cursor of a local session: the test's own, or for
  // a remote one a second session of this process on the same folder.
  int16_t Append(const std::u16string& Name, int32_t Menge) {
    // The cursor is made on the first row and kept for the following ones. A case that needs the
    // table without it resets Cursor itself; the next Append would then build a new one.
    if (!Cursor) {
      int16_t sessHdl = SessHdl;
      int16_t rltnHdl = RltnHdl;
      if (Remote()) {
        FWriter = QvlCreateSession(nullptr);
        sessHdl = FWriter;
        // EXPECT is used because ASSERT contains a plain return and does not compile in a function
        // that returns a value.
        EXPECT_EQ(QvlSessOpenDb(sessHdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
        rltnHdl = QvlSessOpenTable(sessHdl, u"Orders", nullptr, 15, 0, 0);
      }
      Cursor = std::make_unique<TQvlCursor>(0, *GetLocalSessionByHdl(sessHdl), TRelationList::GetRltnIdx(rltnHdl),
                                            u"Orders");
      Cursor->Open();
    }
    return cursor_core_test::AppendOrder(*Cursor, Name, Menge);
  }

  // The index description and the function's result.
  std::pair<int16_t, std::u16string> Desc(const char16_t* Name, int16_t MaxLen = 250, bool Readable = true) {
    // The buffer is zeroed and longer than the default MaxLen of 250, so the text is terminated
    // when it becomes a string. On a failing call the pair carries the code and whatever text was
    // written.
    char16_t buffer[256] = {};
    const int16_t rc = QvlRltnGetIndexDesc(RltnHdl, Name, buffer, MaxLen, Readable, false);
    return {rc, buffer};
  }

  // A null text buffer with length 0 asks for the code alone.
  int16_t LastErrorCode() {
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, nullptr, 0), 0);
    return code;
  }

  std::unique_ptr<TQvlCursor> Cursor;
  int16_t RltnHdl = 0;
  // Session number of the second, local session that writes rows in remote cases. It stays 0 until
  // Append needs it.
  int16_t FWriter = 0;
};

// Cases that look into the local catalog and its relations.
class QvlEngRelationIndexLocalTest : public QvlEngRelationIndexTest {};

TEST_P(QvlEngRelationIndexTest, TableInfoOfABaseTable) {
  TQvlTableInfo info{};
  ASSERT_EQ(QvlRltnGetTableInfo(RltnHdl, &info), 0);
  // The relation behind a remote handle is not in this process, so there is no FileName to compare
  // with; the table name has to appear somewhere in the server's answer.
  if (Remote()) {
    EXPECT_NE(std::u16string(info.FileName).find(u"Orders"), std::u16string::npos);
  } else {
    EXPECT_EQ(std::u16string(info.FileName), Table(RltnHdl).FileName());
  }
  EXPECT_EQ(info.Level, 6);
  EXPECT_EQ(std::u16string(info.Language), kQvlDefaultCollationName);
  EXPECT_EQ(info.EncryptionMethod, TQvlEncryptionMethod::temNone);
  EXPECT_EQ(info.Capacity, 100);

  // The default level in CreateTable is 6, so a table made with level 4 shows that the level is
  // read from the table. The same info is used again, and its 6 must be overwritten.
  ASSERT_EQ(CreateTable(u"Alt", {Column(u"Name", kQvlTypeWideString, 20)}, 4), 0);
  const int16_t alt = QvlSessOpenTable(SessHdl, u"Alt", nullptr, 15, 0, 0);
  ASSERT_GT(alt, 0);
  ASSERT_EQ(QvlRltnGetTableInfo(alt, &info), 0);
  EXPECT_EQ(info.Level, 4);
}

TEST_P(QvlEngRelationIndexTest, IndexDescriptionsTellPrimaryUniqueAndPlain) {
  // The result tells the kind of index: 0 is plain, 1 is unique and 2, further down, is primary. A
  // name without an index gives -16. A description that is too long is cut and still counts as
  // success: with MaxLen 3, "Menge" becomes "Men".
  EXPECT_EQ(Desc(u"ByMenge"), std::make_pair(int16_t{0}, std::u16string(u"Menge")));
  EXPECT_EQ(Desc(u"ByMenge", 3), std::make_pair(int16_t{0}, std::u16string(u"Men"))) << "cut to MaxLen";
  ASSERT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByName", u"Name", true, 0, nullptr), 0);
  EXPECT_EQ(Desc(u"ByName").first, 1);
  EXPECT_EQ(Desc(u"Nothing").first, -16);

  TQvlKeySpec key{};
  key.IsPrimaryKey = true;
  std::u16string(u"Nummer").copy(key.Fields, 255);
  ASSERT_EQ(CreateTable(u"Kunden", {Column(u"Nummer", kQvlTypeWideString, 10)}, 6, {key}), 0);
  const int16_t kunden = QvlSessOpenTable(SessHdl, u"Kunden", nullptr, 15, 0, 0);
  ASSERT_GT(kunden, 0);
  char16_t names[256] = {};
  // The name of the primary index is not assumed. The case fetches the list of names and asks each
  // index for its kind, then expects exactly one to answer 2.
  ASSERT_EQ(QvlRltnGetIndexNames(kunden, names, 250), 0);
  int primaries = 0;
  std::u16string list = names;
  // Splits the list at commas. For "A,B" the size is 3: the first pass takes "A" with end 1, the
  // second starts at 2, finds no comma, ends at 3 and takes "B", and start 4 leaves the loop. An
  // empty list gives one pass with an empty name, which the condition below skips.
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(u',', start), list.size());
    const std::u16string name = list.substr(start, end - start);
    char16_t desc[256] = {};
    if (!name.empty() && QvlRltnGetIndexDesc(kunden, name.c_str(), desc, 250, true, false) == 2) {
      ++primaries;
      EXPECT_EQ(std::u16string(desc), u"Nummer");
    }
    start = end + 1;
  }
  EXPECT_EQ(primaries, 1) << platform::rtl::StringToUtf8(list);
}

TEST_P(QvlEngRelationIndexTest, CreatingAnIndexFailsWithTheReasonAsLastError) {
  // A column that does not exist refuses the index with -18, and the lookup afterwards shows that
  // no half-made index stays under the name.
  EXPECT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByNothing", u"Nothing", false, 0, nullptr), -18);
  EXPECT_NE(LastErrorCode(), 0);
  EXPECT_EQ(Desc(u"ByNothing").first, -16);

  // The existing index must survive the refused creation: its description is still Menge, not the
  // Name of the second attempt.
  EXPECT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByMenge", u"Name", false, 0, nullptr), -18) << "the name is taken";
  EXPECT_NE(LastErrorCode(), 0);
  EXPECT_EQ(Desc(u"ByMenge").second, u"Menge");
}

TEST_P(QvlEngRelationIndexTest, DeletingAnIndex) {
  // This failing call is made on purpose. It leaves a last error behind, so the text compared
  // below proves that the failed deletion replaced it with its own reason.
  EXPECT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByNothing", u"Nothing", false, 0, nullptr), -18);
  ASSERT_NE(LastErrorCode(), 0);
  EXPECT_EQ(QvlRltnDeleteIndex(RltnHdl, u"Nothing"), -16);
  EXPECT_EQ(handles_test::LastErrorText(SessHdl), "Index \"Nothing\" was not found or is invalid")
      << "the unknown name is the reason, not the failure before";

  ASSERT_EQ(QvlRltnDeleteIndex(RltnHdl, u"ByMenge"), 0);
  EXPECT_EQ(Desc(u"ByMenge").first, -16);
  EXPECT_EQ(QvlRltnDeleteIndex(RltnHdl, u"ByMenge"), -16);
}

// The progress callback has no argument for caller data, so its count lives outside the function.
// A case sets it to 0 before the call it wants to count.
int32_t ProgressCalls = 0;
int16_t CountProgress(int32_t, int32_t) {
  ++ProgressCalls;
  return 0;
}

TEST_P(QvlEngRelationIndexTest, RefreshingOneOrAllIndexes) {
  // The rows go in against the index order: N1 gets Menge 20 and N20 gets Menge 1. The rebuild
  // therefore works on values that are not already ascending.
  for (int32_t n = 1; n <= 20; ++n) ASSERT_EQ(Append(u"N" + platform::rtl::IntToStr(n), 21 - n), 0);
  // The writing cursor is released first, so the rebuilds run without a cursor of this test on the
  // table.
  Cursor.reset();
  ProgressCalls = 0;
  EXPECT_EQ(QvlRltnRefreshIndex(RltnHdl, u"ByMenge", CountProgress), 0);
  if (Remote()) {
    EXPECT_EQ(ProgressCalls, 0) << "the callback is not sent to a server";
  } else {
    EXPECT_GT(ProgressCalls, 0);
  }
  // A name that matches no index is a failure, while a null name stands for all indexes and
  // succeeds. The record count at the end shows that rebuilding kept the 20 rows.
  EXPECT_EQ(QvlRltnRefreshIndex(RltnHdl, u"Nothing", nullptr), -16);
  EXPECT_EQ(QvlRltnRefreshIndex(RltnHdl, nullptr, nullptr), 0);
  EXPECT_EQ(QvlRltnRefreshIndex(RltnHdl, u"", nullptr), 0);
  EXPECT_EQ(Desc(u"ByMenge").first, 0);
  EXPECT_EQ(QvlRltnRecordCount(RltnHdl), 20);

}

TEST_P(QvlEngRelationIndexLocalTest, RefreshingAllReachesTheLinkTablesOfRelationColumns) {
  // Parts has to exist before T, because the relation column Teile of T refers to it by name.
  TQvlColumnDefs parts;
  catalog_test::AddRecordId(parts, u"Id");
  catalog_test::AddWide(parts, u"Name", 20);
  ASSERT_EQ(Catalog().CreateTable(u"Parts", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, parts, nullptr,
                                  nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  TQvlColumnDefs t;
  catalog_test::AddRecordId(t, u"Id");
  catalog_test::AddRelation(t, u"Teile", u"Parts");
  ASSERT_EQ(Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, t, nullptr,
                                  nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"T", nullptr, 15, 1, 0);
  ASSERT_GT(hdl, 0);
  // Column numbers count from 1, so 2 is Teile, which follows Id. Its definition holds the
  // relation index of the link table, which the session handle turns into the relation itself.
  const auto& column = dynamic_cast<const TQvlAdlColumnDef&>(Table(hdl).GetColumnDef(2));
  ASSERT_GT(column.LinkedRltnIdx, 0) << "the link table is open";
  TQvlRelation* link = GlobalRelationList().GetSessionRelation(SessHdl, column.LinkedRltnIdx);
  ASSERT_NE(link, nullptr);
  ASSERT_NE(link->GetIndexFile(link->FirstIndexNo()), nullptr);

  ProgressCalls = 0;
  EXPECT_EQ(QvlRltnRefreshIndex(hdl, nullptr, CountProgress), 0);
  EXPECT_TRUE(link->CheckIndexOpen(static_cast<TQvlIndexNo>(link->FirstIndexNo()), false));

  char16_t name[256] = {};
  ASSERT_EQ(QvlRltnGetRelationTableName(hdl, u"Teile", name, 250), 0);
  const String expected = Table(hdl).CalcRelTableFileName(u"Teile");
  EXPECT_EQ(std::u16string(name), expected);
  // The buffer still holds the full name from the call before. Comparing with three characters
  // thus also shows that a cut text gets its own terminator.
  ASSERT_EQ(QvlRltnGetRelationTableName(hdl, u"Teile", name, 3), 0);
  EXPECT_EQ(std::u16string(name), expected.substr(0, 3));
}

// T has the relation column Teile to Parts through the link table
// T!rel_Teile.
class QvlEngParentRltnTest : public QvlEngRelationIndexLocalTest {
 protected:
  // T is the one table opened by name. Opening it brings in Parts and the link table as well,
  // which is why both can be looked up by handle without opening them here.
  void SetUp() override {
    QvlEngRelationIndexLocalTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlColumnDefs parts;
    catalog_test::AddRecordId(parts, u"Id");
    catalog_test::AddWide(parts, u"Name", 20);
    ASSERT_EQ(Create(u"Parts", parts), 0);
    TQvlColumnDefs t;
    catalog_test::AddRecordId(t, u"Id");
    catalog_test::AddRelation(t, u"Teile", u"Parts");
    ASSERT_EQ(Create(u"T", t), 0);
    THdl = QvlSessOpenTable(SessHdl, u"T", nullptr, 15, 1, 0);
    ASSERT_GT(THdl, 0);
    PartsHdl = QvlSessFindRltnHdl(SessHdl, u"Parts");
    LinkHdl = QvlSessFindRltnHdl(SessHdl, u"T!rel_Teile");
    ASSERT_GT(PartsHdl, 0);
    ASSERT_GT(LinkHdl, 0);
  }
  int16_t Create(const String& Name, const TQvlColumnDefs& Columns) {
    return Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, Columns, nullptr,
                                 nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  }
  TQvlAdlModel& Model() { return *Catalog().AdlModel(); }
  // The parent of a relation depends on which one the model takes as primary, so a case calls this
  // before Parent. The ASSERT returns only from this helper; a failure is recorded, but the
  // calling case goes on.
  void Primary(int16_t Hdl) { ASSERT_EQ(Model().SetPrimaryRltnIdx(TRelationList::GetRltnIdx(Hdl)), 0); }

  // A positive Result is the handle of the parent, 0 means there is none, and a negative one is a
  // failure code. The two texts are the column or index descriptions on either side.
  struct TParent {
    int16_t Result;
    std::u16string Parent;
    std::u16string Child;
  };
  TParent Parent(int16_t Hdl, int16_t MaxLen = 250) {
    char16_t parent[256] = {};
    char16_t child[256] = {};
    const int16_t rc = QvlRltnGetParentRltn(Hdl, parent, child, MaxLen, MaxLen);
    return {rc, parent, child};
  }

  int16_t THdl = 0;
  int16_t PartsHdl = 0;
  int16_t LinkHdl = 0;
};

TEST_P(QvlEngParentRltnTest, ARelatedTableNamesTheRelationColumnOfItsLinkTableOwner) {
  Primary(THdl);
  // With T as primary the way leads from T over the link table to Parts. The answer for Parts
  // skips the link table and gives T, with the relation column as the parent's text.
  const TParent parts = Parent(PartsHdl);
  EXPECT_EQ(parts.Result, THdl) << "the parent past the link table";
  EXPECT_EQ(parts.Parent, u"Teile");
  EXPECT_EQ(parts.Child, u"");

  const TParent link = Parent(LinkHdl);
  EXPECT_EQ(link.Result, THdl);
  EXPECT_FALSE(link.Child.empty()) << "the model's index descriptions";
  EXPECT_FALSE(link.Parent.empty());
  EXPECT_EQ(Parent(THdl).Result, 0) << "the primary relation has no parent";

  // MaxLen counts characters without the terminator: "Teile" has 5, so 4 fails and 5 is enough.
  // Unlike index descriptions, these texts are refused instead of cut.
  EXPECT_EQ(Parent(PartsHdl, 4).Result, -103) << "Teile does not fit in 4 characters";
  EXPECT_EQ(Parent(PartsHdl, 5).Result, THdl);
}

TEST_P(QvlEngParentRltnTest, TheOwnerOfTheLinkTableNamesItsOwnColumn) {
  // The direction is turned round: Parts is now primary and T its child. Teile belongs to T, so it
  // appears as the child's text this time.
  Primary(PartsHdl);
  const TParent t = Parent(THdl);
  EXPECT_EQ(t.Result, PartsHdl);
  EXPECT_EQ(t.Child, u"Teile");
  EXPECT_EQ(t.Parent, u"");
}

TEST_P(QvlEngParentRltnTest, TheMasterLinkRestoresThePrimaryRelation) {
  Primary(PartsHdl);
  // The link is asked with another master than the model's primary relation. The index is kept
  // here and compared after a success, a failure and an empty answer, since each of them must
  // leave the model as it was.
  const TQvlRltnIdx primary = Model().PrimaryRltnIdx();
  char16_t parent[256] = {};
  char16_t child[256] = {};
  EXPECT_EQ(QvlRltnGetMasterLink(PartsHdl, THdl, parent, child, 250, 250), 2);
  EXPECT_EQ(std::u16string(parent), u"Teile");
  EXPECT_EQ(Model().PrimaryRltnIdx(), primary);

  EXPECT_EQ(QvlRltnGetMasterLink(PartsHdl, THdl, parent, child, 2, 2), -103) << "a failing inner call";
  EXPECT_EQ(Model().PrimaryRltnIdx(), primary);
  EXPECT_EQ(QvlRltnGetMasterLink(THdl, THdl, parent, child, 250, 250), 0) << "the master itself has no parent";
  EXPECT_EQ(Model().PrimaryRltnIdx(), primary);
  EXPECT_EQ(QvlRltnGetMasterLink(LinkHdl, PartsHdl, parent, child, 250, 250), 2);
  // Handle 0 gives -105 here, whereas QvlRltnGetParentRltn answers an invalid handle with -17.
  EXPECT_EQ(QvlRltnGetMasterLink(0, THdl, parent, child, 250, 250), -105);
}

TEST_P(QvlEngRelationIndexTest, EditLocksSwitch) {
  // The switch is tried in both directions, so the result does not depend on the initial state. On
  // a remote session only the return codes can be seen.
  EXPECT_EQ(QvlRltnActivateEditLocks(RltnHdl, false), 0);
  if (!Remote()) {
    EXPECT_FALSE(Table(RltnHdl).UseEditLocks());
  }
  EXPECT_EQ(QvlRltnActivateEditLocks(RltnHdl, true), 0);
  if (!Remote()) {
    EXPECT_TRUE(Table(RltnHdl).UseEditLocks());
  }
}

TEST_P(QvlEngRelationIndexTest, NamesCountsAndTheLocalOnlyStoredIndexName) {
  char16_t name[64] = {};
  ASSERT_EQ(QvlRltnGetName(RltnHdl, name, 60, false), 0);
  EXPECT_NE(std::u16string(name).find(u"Orders"), std::u16string::npos);
  char16_t cut[8] = {};
  ASSERT_EQ(QvlRltnGetName(RltnHdl, cut, 2, true), 0);
  EXPECT_EQ(std::u16string(cut).size(), 2u);
  EXPECT_EQ(QvlRltnRecordCount(RltnHdl), 0);
  char16_t real[64] = {};
  EXPECT_EQ(QvlRltnGetRealIndexName(RltnHdl, u"ByMenge", real, 60), Remote() ? -1 : 0)
      << "a remote session answers without a request";
  EXPECT_EQ(QvlRltnGetCheckCount(RltnHdl), 0);
  EXPECT_EQ(QvlRltnGetIntegrityRuleCount(RltnHdl), 0);
  TQvlIntegrityRuleSpec rule{};
  // The table has neither rules nor checks, and the two functions refuse with different codes: -10
  // for a rule, -16 for a check. Rules are numbered from 1 and checks from 0.
  EXPECT_EQ(QvlRltnGetIntegrityRuleSpec(RltnHdl, 1, &rule), -10);
  TQvlCheckSpec check{};
  EXPECT_EQ(QvlRltnGetCheckSpec(RltnHdl, 0, &check), -16);
}

TEST_P(QvlEngRelationIndexTest, InvalidHandles) {
  // A well-formed handle that carries the next session number. Together with 0 it covers a handle
  // without a session and one that leads to no relation.
  const int16_t other = TRelationList::CalcRltnHdl(static_cast<int16_t>(SessHdl + 1), 1);
  for (const int16_t hdl : {int16_t{0}, other}) {
    TQvlTableInfo info{};
    char16_t buffer[16] = {};
    EXPECT_EQ(QvlRltnGetTableInfo(hdl, &info), -17);
    EXPECT_EQ(QvlRltnGetIndexDesc(hdl, u"ByMenge", buffer, 10, true, false), -17);
    EXPECT_EQ(QvlRltnCreateIndex(hdl, u"X", u"Menge", false, 0, nullptr), -17);
    EXPECT_EQ(QvlRltnDeleteIndex(hdl, u"ByMenge"), -17);
    EXPECT_EQ(QvlRltnRefreshIndex(hdl, nullptr, nullptr), -17);
    EXPECT_EQ(QvlRltnGetRelationTableName(hdl, u"Teile", buffer, 10), -17);
    EXPECT_EQ(QvlRltnGetParentRltn(hdl, buffer, buffer, 10, 10), -17);
    EXPECT_EQ(QvlRltnActivateEditLocks(hdl, true), -105) << "edit locks answer with the session family's code";
  }
  // After closing, the number that worked before must be refused like one that never existed.
  ASSERT_EQ(QvlRltnClose(RltnHdl), 0);
  EXPECT_EQ(QvlRltnDeleteIndex(RltnHdl, u"ByMenge"), -17) << "a closed relation";
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngRelationIndexTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);
// These cases cast relations and read the catalog in this process, so they have no remote variant.
INSTANTIATE_TEST_SUITE_P(Local, QvlEngRelationIndexLocalTest, ::testing::Values(handles_test::THandleMode::Local),
                         handles_test::ModeName);
INSTANTIATE_TEST_SUITE_P(Local, QvlEngParentRltnTest, ::testing::Values(handles_test::THandleMode::Local),
                         handles_test::ModeName);

}  // namespace relation_index
}  // namespace
}  // namespace engine
